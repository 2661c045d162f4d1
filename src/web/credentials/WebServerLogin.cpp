// The JSON login and logout, the session store and the throttle of failed logins, with the one
// login queue that every password check of the server goes through.
#include "web/server/WebServer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <utility>

#include <asio/this_coro.hpp>

#include "core/json/StrictJson.h"
#include "core/secrets/KeyringLockedText.h"
#include "core/text/TextUtils.h"
#include "platform/Bcrypt.h"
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

nlohmann::json WebLoginRecords::HealthResponse::toJSON() const {
  return {{"ok", ok}, {"appVersion", appVersion}};
}

std::string WebLoginRecords::loginKeyringLockedMessage() {
  return keyringLockedReadText("the server password", "log in again");
}

std::string WebLoginRecords::loginThrottledMessage(std::int64_t retryAfterSeconds) {
  return "Too many login attempts. Try again in " + std::to_string(retryAfterSeconds) + "s.";
}

IPAddress WebLoginRecords::loginThrottleAddress(const IPAddress& remoteAddress) {
  if (remoteAddress.family() == IPAddress::Family::v4 || remoteAddress.mappedIPv4()) return remoteAddress;
  std::array<std::uint8_t, 16> prefix{};
  const auto bytes = remoteAddress.bytes();
  std::copy(bytes.begin(), bytes.begin() + 8, prefix.begin());
  return IPAddress::v6(prefix);
}

std::string WebLoginRecords::loginHostName(const HTTPRequest& request) {
  const std::optional<std::string> host = request.header("host");
  if (!host) return {};
  const std::optional<std::string_view> name = WebServer::hostWithoutPort(asciiTrimmedView(*host));
  if (!name) return {};
  std::string lowered = asciiLowercased(*name);
  // "localhost." and "localhost" name one host.
  if (lowered.size() > 1 && lowered.back() == '.') lowered.pop_back();
  return lowered;
}

namespace {

// The IPv4 address inside a mapped one, the address itself otherwise: a dual-stack listener's own
// end is mapped where the name a browser used is not.
IPAddress unmappedAddress(const IPAddress& address) {
  if (const auto inside = address.mappedIPv4()) return IPAddress::v4(*inside);
  return address;
}

}  // namespace

bool WebLoginRecords::isServerOwnHostName(std::string_view name,
                                          const std::optional<IPAddress>& localAddress) {
  if (name.empty()) return false;
  if (name == "localhost") return true;
  if (localAddress) {
    std::string_view literal = name;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
      literal = literal.substr(1, literal.size() - 2);
    if (const std::optional<IPAddress> address = IPAddress::parse(literal))
      return unmappedAddress(*address) == unmappedAddress(*localAddress);
  }
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return false;
  const std::string machine = asciiLowercased(buffer);
  return name == machine || name == machine + ".local";
}

std::string WebLoginRecords::sessionCookieNameFor(std::uint16_t port) {
  std::string name(sessionCookieName);
  if (port != 0) name += "_" + std::to_string(port);
  return name;
}

std::string WebLoginRecords::sessionCookieHeaderValue(std::string_view token, std::uint16_t port) {
  std::string value = sessionCookieNameFor(port);
  value += '=';
  value += token;
  value += "; Path=/; HttpOnly; SameSite=Lax; Max-Age=";
  value += std::to_string(sessionLifetime.count());
  return value;
}

std::string WebLoginRecords::expiredSessionCookieHeaderValue(std::uint16_t port) {
  return sessionCookieNameFor(port) + "=deleted; Path=/; Max-Age=0";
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
  return loginResponse(remoteAddress, loginNameOf(request), std::move(password));
}

WebLoginRecords::LoginName WebLoginRecords::loginNameOf(const HTTPRequest& request) {
  std::string host = loginHostName(request);
  const bool serverOwn = isServerOwnHostName(host, request.localAddress);
  return {std::move(host), serverOwn, request.localPort};
}

asio::awaitable<HTTPResponse> WebServer::loginResponse(IPAddress remoteAddress, LoginName name,
                                                       std::optional<std::string> password) {
  const std::uint16_t listenerPort = name.listenerPort;
  auto attempt = attemptPasswordLogin(std::move(remoteAddress), std::move(name), std::move(password));
  const PasswordLoginOutcome outcome = co_await std::move(attempt);
  switch (outcome.kind) {
    case PasswordLoginOutcome::Kind::passwordNotConfigured:
      co_return loginErrorResponse(kPasswordNotConfiguredMessage, 500);
    case PasswordLoginOutcome::Kind::keyringLocked:
      co_return loginErrorResponse(loginKeyringLockedMessage(), 503);
    case PasswordLoginOutcome::Kind::throttled:
      co_return loginErrorResponse(loginThrottledMessage(outcome.retryAfterSeconds), 429,
                                   {{"Retry-After", std::to_string(outcome.retryAfterSeconds)}});
    case PasswordLoginOutcome::Kind::invalidRequest:
      co_return loginErrorResponse(kInvalidLoginRequestMessage, 400);
    case PasswordLoginOutcome::Kind::wrongPassword:
      co_return loginErrorResponse(kInvalidPasswordMessage, 401);
    case PasswordLoginOutcome::Kind::busy:
      co_return loginQueueFullAPIResponse(outcome.retryAfterSeconds);
    case PasswordLoginOutcome::Kind::loggedIn:
      break;
  }
  co_return HTTPResponse::json(LoginResponse{outcome.token}, 200,
                               {{"Set-Cookie", sessionCookieHeaderValue(outcome.token, listenerPort)}});
}

asio::awaitable<WebServer::PasswordLoginOutcome> WebServer::attemptPasswordLogin(
    IPAddress remoteAddress, LoginName name, std::optional<std::string> password) {
  return platform::awaitOn(queue_->executor(), passwordLoginOnQueue(std::move(remoteAddress), std::move(name),
                                                                    std::move(password)));
}

asio::awaitable<WebServer::PasswordLoginOutcome> WebServer::passwordLoginOnQueue(
    IPAddress remoteAddress, LoginName name, std::optional<std::string> password) {
  using Kind = PasswordLoginOutcome::Kind;
  // The caller's cancellation (its client gone) ends only the wait for a place, which watches for
  // it: a check that has begun runs to its end, so its place is given back and the failure it
  // finds is recorded.
  co_await asio::this_coro::throw_if_cancelled(false);
  const LoginThrottleKey throttleKey =
      loginHistory_.keyOf(loginThrottleAddress(remoteAddress), name.host, name.serverOwn);
  // A throttled address is answered at once: its logins take no place from others.
  if (const std::optional<std::int64_t> retryAfter = loginRetryAfterSeconds(throttleKey)) {
    co_return PasswordLoginOutcome{Kind::throttled, *retryAfter, {}};
  }
  auto entering = loginQueue_.enter(throttleKey, loginHistory_.standing(throttleKey));
  const WebLoginQueue::Place place = co_await std::move(entering);
  if (place != WebLoginQueue::Place::taken) {
    // Refused for load: a client that failed recently is refused first, and each such refusal
    // counts toward its throttle as a failure, so a flood's addresses soon come to be answered 429
    // at once and stop taking places from the others. One whose client went was refused by no one.
    if (place != WebLoginQueue::Place::clientGone) {
      if (loginFailedRecently(throttleKey)) recordLoginFailure(throttleKey);
      loginHistory_.recordRefusal(throttleKey);
    }
    co_return PasswordLoginOutcome{Kind::busy, WebLoginQueue::kRetryAfter.count(), {}};
  }
  std::optional<PasswordLoginOutcome> outcome;
  std::exception_ptr error;
  try {
    auto turn = passwordLoginTurn(throttleKey, std::move(password));
    outcome.emplace(co_await std::move(turn));
  } catch (...) {
    error = std::current_exception();
  }
  loginQueue_.leave(throttleKey);
  if (error) std::rethrow_exception(error);
  if (outcome->kind == Kind::loggedIn) {
    // The name the right password was given under is the server's own from now on, for its own
    // count: wrong passwords under other names never lock it out.
    loginHistory_.recordLogin(throttleKey, name.host);
  }
  co_return std::move(*outcome);
}

asio::awaitable<WebServer::PasswordLoginOutcome> WebServer::passwordLoginTurn(
    LoginThrottleKey throttleKey, std::optional<std::string> password) {
  using Kind = PasswordLoginOutcome::Kind;
  // Failures recorded while this login waited count.
  if (const std::optional<std::int64_t> retryAfter = loginRetryAfterSeconds(throttleKey)) {
    co_return PasswordLoginOutcome{Kind::throttled, *retryAfter, {}};
  }

  enum class Check { notConfigured, keyringLocked, invalidRequest, mismatch, match };
  const std::uint64_t generation = sessionGenerationNow();
  // One job on a check thread: the stored hash, then the typed password against it. A keyring that
  // keeps the entry back is told apart from one that holds none, which the owner would set again.
  auto check = [store = passwordStore_, typed = std::move(password)] {
    const WebServerPasswordStore::HashRead stored = store->readPasswordHash();
    if (!stored.hash) return stored.keyringRefused ? Check::keyringLocked : Check::notConfigured;
    if (!typed) return Check::invalidRequest;
    return platform::Bcrypt::verify(*typed, *stored.hash) ? Check::match : Check::mismatch;
  };
  const Check checked = co_await platform::runOn(passwordCheckExecutor_, std::move(check));
  if (checked == Check::notConfigured) co_return PasswordLoginOutcome{Kind::passwordNotConfigured, 0, {}};
  if (checked == Check::keyringLocked) co_return PasswordLoginOutcome{Kind::keyringLocked, 0, {}};
  if (checked == Check::invalidRequest) co_return PasswordLoginOutcome{Kind::invalidRequest, 0, {}};
  // Every session ended while the check ran (a new password, the listener stopped): a check
  // against the old state opens nothing, and counts as no failure.
  const PasswordLoginOutcome raced{Kind::wrongPassword, 0, {}};
  if (checked == Check::mismatch) {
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

std::optional<std::int64_t> WebServer::loginRetryAfterSeconds(const LoginThrottleKey& throttleKey) {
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

bool WebServer::loginFailedRecently(const LoginThrottleKey& throttleKey) const {
  const auto found = loginFailures_.find(throttleKey);
  if (found == loginFailures_.end()) return false;
  const SteadyTime cutoff = clock_->steadyNow() - loginRateLimitWindow;
  return std::any_of(found->second.begin(), found->second.end(),
                     [cutoff](SteadyTime time) { return time >= cutoff; });
}

void WebServer::recordLoginFailure(const LoginThrottleKey& throttleKey) {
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
  const std::string listenerCookie = sessionCookieNameFor(request.localPort);
  for (const std::string_view name :
       {std::string_view(listenerCookie), sessionCookieName, legacySessionCookieName}) {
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
  return logoutResponse(sessionTokenCandidates(request), request.localPort);
}

asio::awaitable<HTTPResponse> WebServer::logoutResponse(std::vector<std::string> candidates,
                                                        std::uint16_t listenerPort) {
  const bool ended = endSessionOf(candidates);
  // Only the listener's cookie is expired, also when another one named the session.
  HTTPHeaders headers;
  if (ended) headers.emplace("Set-Cookie", expiredSessionCookieHeaderValue(listenerPort));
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

namespace {

// Outside the sessions' lock: an end posts the close of a connection.
void endSessionWork(const std::vector<WebSessionWork::End>& ends) {
  for (const WebSessionWork::End& end : ends) end();
}

}  // namespace

bool WebServer::validateSessionTokenNow(const std::string& token) {
  if (token.empty()) return false;
  std::vector<WebSessionWork::End> ended;
  {
    std::lock_guard lock(sessionsMutex_);
    const auto found = sessions_.find(token);
    if (found == sessions_.end()) return false;
    if (found->second > clock_->wallNow()) return true;
    sessions_.erase(found);
    ended = sessionWork_.takeSession(token);
  }
  endSessionWork(ended);
  return false;
}

bool WebServer::endSessionOf(const std::vector<std::string>& candidates) {
  const std::optional<std::string> token = firstValidSessionTokenNow(candidates);
  if (!token) return false;
  std::vector<WebSessionWork::End> ended;
  {
    std::lock_guard lock(sessionsMutex_);
    sessions_.erase(*token);
    ended = sessionWork_.takeSession(*token);
  }
  endSessionWork(ended);
  return true;
}

std::optional<SessionBoundWork> WebServer::bindToSession(const std::string& token, WebSessionWork::Kind kind,
                                                         std::function<void()> end) {
  std::vector<WebSessionWork::End> ended;
  std::optional<SessionBoundWork> bound;
  {
    // Under the sessions' lock, so the session's end either comes later, and ends this work too,
    // or came before, and the work does not join it.
    std::lock_guard lock(sessionsMutex_);
    const auto found = sessions_.find(token);
    if (found == sessions_.end() || found->second <= clock_->wallNow()) return std::nullopt;
    bound.emplace(SessionBoundWork{sessionWork_.bind(token, kind, std::move(end), ended), found->second});
  }
  endSessionWork(ended);
  return bound;
}

std::uint64_t WebServer::sessionGenerationNow() {
  std::lock_guard lock(sessionsMutex_);
  return sessionGeneration_;
}

void WebServer::endEverySession() {
  std::vector<WebSessionWork::End> ended;
  {
    std::lock_guard lock(sessionsMutex_);
    sessions_.clear();
    ++sessionGeneration_;
    ended = sessionWork_.takeAll();
  }
  endSessionWork(ended);
}

void WebServer::endAllSessionsOnQueue() {
  endEverySession();
  forgetLoginFailuresAndWriteCounts();
}

void WebServer::forgetLoginFailuresAndWriteCounts() {
  loginFailures_.clear();
  loginHistory_.clear();
  writeRateLimitTimestamps_.clear();
  lastWriteRateLimitPruneAt_.clear();
}

}  // namespace quorvel
