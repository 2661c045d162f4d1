// The JSON login and logout, the session store and the throttle of failed logins, with the one
// login queue that every password check of the server goes through.
#include "web/server/WebServer.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "core/json/StrictJson.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

constexpr std::string_view kPasswordNotConfiguredMessage = "Password not configured.";
constexpr std::string_view kInvalidLoginRequestMessage = "Invalid request.";
constexpr std::string_view kInvalidPasswordMessage = "Invalid password.";

HTTPResponse loginErrorResponse(std::string_view message, int statusCode, HTTPHeaders headers = {}) {
  return HTTPResponse::json(WebServer::ErrorResponse{std::string(message)}, statusCode, std::move(headers));
}

}  // namespace

WebServer::LoginRequest WebLoginRecords::LoginRequest::fromJSON(const nlohmann::json& value) {
  return {strictjson::requiredText(value, "password")};
}

nlohmann::json WebLoginRecords::LoginResponse::toJSON() const { return {{"token", token}}; }

nlohmann::json WebLoginRecords::OK::toJSON() const { return {{"ok", ok}}; }

nlohmann::json WebLoginRecords::HealthResponse::toJSON() const { return {{"ok", ok}, {"appVersion", appVersion}}; }

IPAddress WebLoginRecords::loginThrottleKey(const IPAddress& remoteAddress) {
  if (remoteAddress.family() == IPAddress::Family::v4 || remoteAddress.mappedIPv4()) return remoteAddress;
  std::array<std::uint8_t, 16> prefix{};
  const auto bytes = remoteAddress.bytes();
  std::copy(bytes.begin(), bytes.begin() + 8, prefix.begin());
  return IPAddress::v6(prefix);
}

std::string WebLoginRecords::sessionCookieHeaderValue(std::string_view token) {
  std::string value(sessionCookieName);
  value += '=';
  value += token;
  value += "; Path=/; HttpOnly; SameSite=Lax; Max-Age=";
  value += std::to_string(sessionLifetime.count());
  return value;
}

std::string WebLoginRecords::expiredSessionCookieHeaderValue() {
  return std::string(sessionCookieName) + "=deleted; Path=/; Max-Age=0";
}

std::int64_t WebServer::secondsUntilWindowFrees(SteadyTime now, SteadyTime oldest,
                                                std::chrono::seconds window) {
  const auto remaining = std::chrono::ceil<std::chrono::seconds>(window - (now - oldest));
  return std::max<std::int64_t>(1, remaining.count());
}

// ---- login

asio::awaitable<HTTPResponse> WebServer::handleLogin(const HTTPRequest& request,
                                                     const IPAddress& remoteAddress) {
  // Read before the turn (it is pure), used only after the throttle: a throttled client's body
  // decides nothing.
  std::optional<std::string> password;
  if (auto body = readWebJSONRecord<LoginRequest>(request.body)) password = std::move(body->password);
  return loginResponse(remoteAddress, std::move(password));
}

asio::awaitable<HTTPResponse> WebServer::loginResponse(IPAddress remoteAddress,
                                                       std::optional<std::string> password) {
  auto attempt = attemptPasswordLogin(std::move(remoteAddress), std::move(password));
  const PasswordLoginOutcome outcome = co_await std::move(attempt);
  switch (outcome.kind) {
    case PasswordLoginOutcome::Kind::passwordNotConfigured:
      co_return loginErrorResponse(kPasswordNotConfiguredMessage, 500);
    case PasswordLoginOutcome::Kind::throttled: {
      const std::string seconds = std::to_string(outcome.retryAfterSeconds);
      co_return loginErrorResponse("Too many login attempts. Try again in " + seconds + "s.", 429,
                                   {{"Retry-After", seconds}});
    }
    case PasswordLoginOutcome::Kind::invalidRequest:
      co_return loginErrorResponse(kInvalidLoginRequestMessage, 400);
    case PasswordLoginOutcome::Kind::wrongPassword:
      co_return loginErrorResponse(kInvalidPasswordMessage, 401);
    case PasswordLoginOutcome::Kind::loggedIn:
      break;
  }
  co_return HTTPResponse::json(LoginResponse{outcome.token}, 200,
                               {{"Set-Cookie", sessionCookieHeaderValue(outcome.token)}});
}

asio::awaitable<WebServer::PasswordLoginOutcome> WebServer::attemptPasswordLogin(
    IPAddress remoteAddress, std::optional<std::string> password) {
  // Detached from the caller, so a client that goes away mid-check cannot leave the turn taken or a
  // failure unrecorded.
  auto login = passwordLoginInTurn(std::move(remoteAddress), std::move(password));
  co_return co_await platform::detachedFromCancellation(platform::awaitOn(queue_->executor(), std::move(login)));
}

asio::awaitable<WebServer::PasswordLoginOutcome> WebServer::passwordLoginInTurn(
    IPAddress remoteAddress, std::optional<std::string> password) {
  co_await takeLoginTurn();
  std::optional<PasswordLoginOutcome> outcome;
  std::exception_ptr error;
  try {
    auto turn = passwordLoginTurn(std::move(remoteAddress), std::move(password));
    outcome.emplace(co_await std::move(turn));
  } catch (...) {
    error = std::current_exception();
  }
  releaseLoginTurn();
  if (error) std::rethrow_exception(error);
  co_return std::move(*outcome);
}

asio::awaitable<WebServer::PasswordLoginOutcome> WebServer::passwordLoginTurn(
    IPAddress remoteAddress, std::optional<std::string> password) {
  using Kind = PasswordLoginOutcome::Kind;
  WebServerPasswordStore* store = passwordStore_;

  auto loadHash = [store] { return store->loadPasswordHash().has_value(); };
  const bool configured = co_await platform::runOn(passwordCheckExecutor_, std::move(loadHash));
  if (!configured) co_return PasswordLoginOutcome{Kind::passwordNotConfigured, 0, {}};

  const IPAddress throttleKey = loginThrottleKey(remoteAddress);
  if (const std::optional<std::int64_t> retryAfter = loginRetryAfterSeconds(throttleKey)) {
    co_return PasswordLoginOutcome{Kind::throttled, *retryAfter, {}};
  }
  if (!password) co_return PasswordLoginOutcome{Kind::invalidRequest, 0, {}};

  const std::uint64_t generation = sessionGenerationNow();
  // Reads the hash again: it may have changed or gone since the first read.
  auto verify = [store, typed = std::move(*password)] { return store->verifyPassword(typed); };
  const bool matches = co_await platform::runOn(passwordCheckExecutor_, std::move(verify));
  // Every session ended while the check ran (a new password, the listener stopped): a check
  // against the old state opens nothing, and counts as no failure.
  const PasswordLoginOutcome raced{Kind::wrongPassword, 0, {}};
  if (!matches) {
    if (generation != sessionGenerationNow()) co_return raced;
    recordLoginFailure(throttleKey);
    co_return PasswordLoginOutcome{Kind::wrongPassword, 0, {}};
  }
  std::string token = generateSessionToken();
  {
    // The generation is read again with the session's insertion, under one lock: an end of all
    // sessions either comes after the insertion, and ends this one too, or is seen here.
    std::lock_guard lock(sessionsMutex_);
    if (generation != sessionGeneration_) co_return raced;
    sessions_[token] = clock_->wallNow() + sessionLifetime;
  }
  loginFailures_.erase(throttleKey);
  co_return PasswordLoginOutcome{Kind::loggedIn, 0, std::move(token)};
}

asio::awaitable<void> WebServer::takeLoginTurn() {
  if (!loginTurnTaken_) {
    loginTurnTaken_ = true;
    co_return;
  }
  auto initiation = [this](auto handler) {
    loginTurnWaiters_.push_back(platform::resumptionOf<>(std::move(handler)));
  };
  auto waiting =
      asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  co_await std::move(waiting);
}

void WebServer::releaseLoginTurn() {
  if (loginTurnWaiters_.empty()) {
    loginTurnTaken_ = false;
    return;
  }
  // The turn passes straight on, so no login that arrives meanwhile can slip in ahead.
  std::function<void()> next = std::move(loginTurnWaiters_.front());
  loginTurnWaiters_.pop_front();
  next();
}

std::optional<std::int64_t> WebServer::loginRetryAfterSeconds(const IPAddress& throttleKey) {
  const auto found = loginFailures_.find(throttleKey);
  if (found == loginFailures_.end()) return std::nullopt;
  const SteadyTime now = clock_->steadyNow();
  const SteadyTime cutoff = now - loginRateLimitWindow;
  std::vector<SteadyTime>& recent = found->second;
  std::erase_if(recent, [cutoff](SteadyTime time) { return time < cutoff; });
  if (recent.size() < loginRateLimitMaxFailures) {
    if (recent.empty()) loginFailures_.erase(found);
    return std::nullopt;
  }
  return secondsUntilWindowFrees(now, *std::min_element(recent.begin(), recent.end()), loginRateLimitWindow);
}

void WebServer::recordLoginFailure(const IPAddress& throttleKey) {
  const SteadyTime now = clock_->steadyNow();
  const SteadyTime cutoff = now - loginRateLimitWindow;
  std::vector<SteadyTime>& times = loginFailures_[throttleKey];
  std::erase_if(times, [cutoff](SteadyTime time) { return time < cutoff; });
  times.push_back(now);
}

// ---- sessions

std::vector<std::string> WebServer::sessionTokenCandidates(const HTTPRequest& request) {
  std::vector<std::string> candidates;
  if (std::optional<std::string> bearer = request.bearerToken()) candidates.push_back(std::move(*bearer));
  const std::map<std::string, std::string> cookies = request.cookies();
  for (const std::string_view name : {sessionCookieName, legacySessionCookieName}) {
    const auto found = cookies.find(std::string(name));
    if (found != cookies.end()) candidates.push_back(found->second);
  }
  return candidates;
}

asio::awaitable<std::optional<std::string>> WebServer::validatedSessionToken(const HTTPRequest& request) {
  return firstValidSessionToken(sessionTokenCandidates(request));
}

asio::awaitable<std::optional<std::string>> WebServer::firstValidSessionToken(
    std::vector<std::string> candidates) {
  co_return firstValidSessionTokenNow(candidates);
}

asio::awaitable<bool> WebServer::validateSessionToken(std::string token) {
  co_return validateSessionTokenNow(token);
}

asio::awaitable<HTTPResponse> WebServer::handleLogout(const HTTPRequest& request) {
  return logoutResponse(sessionTokenCandidates(request));
}

asio::awaitable<HTTPResponse> WebServer::logoutResponse(std::vector<std::string> candidates) {
  const bool ended = endSessionOf(candidates);
  // Only the current cookie is expired, also when the legacy one named the session.
  HTTPHeaders headers;
  if (ended) headers.emplace("Set-Cookie", expiredSessionCookieHeaderValue());
  co_return HTTPResponse::json(OK{true}, 200, std::move(headers));
}

asio::awaitable<void> WebServer::endAllSessions() {
  endEverySession();
  auto onQueue = [this] { forgetLoginFailuresAndWriteCounts(); };
  co_await platform::runOn(*queue_, std::move(onQueue));
}

std::optional<std::string> WebServer::firstValidSessionTokenNow(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (validateSessionTokenNow(candidate)) return candidate;
  }
  return std::nullopt;
}

bool WebServer::validateSessionTokenNow(const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard lock(sessionsMutex_);
  const auto found = sessions_.find(token);
  if (found == sessions_.end()) return false;
  if (found->second > clock_->wallNow()) return true;
  sessions_.erase(found);
  return false;
}

bool WebServer::endSessionOf(const std::vector<std::string>& candidates) {
  const std::optional<std::string> token = firstValidSessionTokenNow(candidates);
  if (!token) return false;
  std::lock_guard lock(sessionsMutex_);
  sessions_.erase(*token);
  return true;
}

std::uint64_t WebServer::sessionGenerationNow() {
  std::lock_guard lock(sessionsMutex_);
  return sessionGeneration_;
}

void WebServer::endEverySession() {
  std::lock_guard lock(sessionsMutex_);
  sessions_.clear();
  ++sessionGeneration_;
}

void WebServer::endAllSessionsOnQueue() {
  endEverySession();
  forgetLoginFailuresAndWriteCounts();
}

void WebServer::forgetLoginFailuresAndWriteCounts() {
  loginFailures_.clear();
  writeRateLimitTimestamps_.clear();
  lastWriteRateLimitPruneAt_.clear();
}

}  // namespace quorvel
