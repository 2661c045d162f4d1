/*
 * Turns a profile id and its properties into one HTTP POST and reduces the outcome to a bool.
 * identify builds the request through makeRequest, then awaits the client's send. An exception
 * from either step is caught and logged by the same helper, so the caller sees false instead.
 */
#include "analytics/ZuviRezedProfileIdentifier.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "analytics/ZuviRezedRequest.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"

namespace quorvel {

namespace {

constexpr std::chrono::seconds kProfileRequestTimeout{60};

void logProfileIdentifyFailure(const std::exception_ptr& error) {
  LogWarning(std::string(LiveZuviRezedProfileIdentifier::kIdentifyFailedPrefix) + describeException(error),
             LogCategory::debug);
}

}  // namespace

platform::HttpRequest LiveZuviRezedProfileIdentifier::makeRequest(
    const BackendServicesConfig::AnalyticsEndpoint& endpoint, std::string_view profileId,
    const nlohmann::json& properties) {
  nlohmann::json payload = nlohmann::json::object();
  payload["profileId"] = std::string(profileId);
  // Null or another non-object becomes {}, so the service is sent an object in each case.
  payload["properties"] = properties.is_object() ? properties : nlohmann::json::object();
  // Each inner pair starts with a string, which makes nlohmann read the list as an object and not
  // as an array.
  const nlohmann::json body{{"type", "identify"}, {"payload", std::move(payload)}};

  platform::HttpRequest request;
  request.method = "POST";
  request.url = ZuviRezedRequest::trackURL(endpoint);
  request.headers = ZuviRezedRequest::headers(endpoint.credentials);
  // Throws on text that is not UTF-8, before anything is sent.
  request.body = body.dump();
  request.idleTimeout = kProfileRequestTimeout;
  return request;
}

std::string LiveZuviRezedProfileIdentifier::userAgent() { return ZuviRezedRequest::userAgent(); }

asio::awaitable<bool> LiveZuviRezedProfileIdentifier::identify(
    BackendServicesConfig::AnalyticsEndpoint endpoint, std::string profileId, nlohmann::json properties) {
  std::optional<platform::HttpRequest> request;
  try {
    request = makeRequest(endpoint, profileId, properties);
  } catch (...) {
    logProfileIdentifyFailure(std::current_exception());
    co_return false;
  }
  // Carries the exception out of the catch block, so that logging and returning happen after the
  // handler has ended.
  std::exception_ptr failure;
  int status = 0;
  try {
    auto sending = http_.send(std::move(*request));
    const platform::HttpResponse response = co_await std::move(sending);
    status = response.status();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logProfileIdentifyFailure(failure);
    co_return false;
  }
  // 204 counts as taken, 304 does not.
  co_return status >= 200 && status <= 299;
}

}  // namespace quorvel
