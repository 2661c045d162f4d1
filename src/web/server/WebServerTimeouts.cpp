// Time limits of request handlers and the health answer.
#include "web/server/WebServer.h"

#include <exception>
#include <utility>

#include "platform/TimeoutRace.h"

namespace quorvel {

// This text reaches the client as the error of the 504 answer.
WebLoginRecords::WebRequestTimeoutError::WebRequestTimeoutError() : std::runtime_error("Request timed out.") {}

asio::awaitable<HTTPResponse> WebServer::withRequestTimeout(double seconds,
                                                            asio::awaitable<HTTPResponse> operation) {
  // Written so that a NaN limit also becomes the millisecond.
  const double limitSeconds = seconds > 0.001 ? seconds : 0.001;
  // Whole nanoseconds: a limit of 1.5 becomes 1,500,000,000, and zero or a negative one becomes
  // 1,000,000.
  const std::chrono::nanoseconds limit(static_cast<std::uint64_t>(limitSeconds * 1e9));
  auto racing = platform::raceWithTimeout(*clock_, limit, std::move(operation),
                                          std::make_exception_ptr(WebRequestTimeoutError()));
  co_return co_await std::move(racing);
}

asio::awaitable<HTTPResponse> WebServer::withStandardLocalRouteTimeout(
    asio::awaitable<HTTPResponse> operation) {
  // Stays 500 for every failure but the timeout.
  int statusCode = 500;
  std::string failure;
  try {
    auto timed = withRequestTimeout(standardLocalRouteTimeoutSeconds, std::move(operation));
    co_return co_await std::move(timed);
  } catch (const WebRequestTimeoutError& timeout) {
    // The timeout's handler has to stand before the one for std::exception: the error derives from
    // std::runtime_error, so the general handler would take it and answer 500.
    statusCode = 504;
    failure = timeout.what();
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "Request failed.";
  }
  co_return HTTPResponse::json(APIErrorResponse{std::move(failure)}, statusCode, {});
}

// Looks at nothing but the version, so it answers 200 whatever the state of the listeners or
// stores.
HTTPResponse WebServer::handleHealth() const {
  const AppVersionInfo version = appVersion_ ? *appVersion_ : AppVersion::current();
  return HTTPResponse::json(HealthResponse{true, version.releaseIdentifier()}, 200, {});
}

}  // namespace quorvel
