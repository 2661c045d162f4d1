// What the web server's login road remembers of each throttle key beside its failures: when it last
// gave the right password and when it was last refused for load, from which the login queue reads
// how a login stands as it comes (WebLoginQueue::Standing); and the host names a right password was
// given under, which count as the server's own from then on (LoginThrottleKey). Kept in memory,
// on the server's queue, and forgotten with the failed logins.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "web/credentials/LoginThrottleKey.h"
#include "web/credentials/WebLoginQueue.h"

namespace quorvel {

namespace platform {
class Clock;
}  // namespace platform

class WebLoginHistory {
 public:
  // Bounded, so that no one who knows the password can grow the names without end.
  static constexpr std::size_t kMaxLoggedInHostNames = 64;

  // A login counts for its key's standing for the window (the throttle's).
  WebLoginHistory(platform::Clock& clock, std::chrono::seconds window) : clock_(clock), window_(window) {}

  // loggedIn within the window, returned within kComeBackWithin after kRetryAfter of a refusal,
  // impatient sooner than kRetryAfter after one, fresh otherwise.
  WebLoginQueue::Standing standing(const LoginThrottleKey& key) const;
  void recordRefusal(const LoginThrottleKey& key) { record(key, &Times::refusedAt); }
  // The right password, given under the host name (empty for none).
  void recordLogin(const LoginThrottleKey& key, const std::string& hostName);
  // The address's key with the host name when it is the server's own (serverOwn) or one a right
  // password was given under; with the empty name, which all other names share, otherwise.
  LoginThrottleKey keyOf(const IPAddress& address, const std::string& hostName, bool serverOwn) const {
    const bool own = serverOwn || loggedInHostNames_.contains(hostName);
    return LoginThrottleKey{address, own ? hostName : std::string()};
  }
  void clear();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Times {
    std::optional<SteadyTime> refusedAt;
    std::optional<SteadyTime> loggedInAt;
  };

  void record(const LoginThrottleKey& key, std::optional<SteadyTime> Times::*event);

  platform::Clock& clock_;
  std::chrono::seconds window_;
  std::unordered_map<LoginThrottleKey, Times> times_;
  SteadyTime lastPruneAt_{};
  std::unordered_set<std::string> loggedInHostNames_;
};

}  // namespace quorvel
