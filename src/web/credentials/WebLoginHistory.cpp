#include "web/credentials/WebLoginHistory.h"

#include "platform/Clock.h"

namespace quorvel {

WebLoginQueue::Standing WebLoginHistory::standing(const LoginThrottleKey& key) const {
  const auto found = times_.find(key);
  if (found == times_.end()) return WebLoginQueue::Standing::fresh;
  const SteadyTime now = clock_.steadyNow();
  const Times& times = found->second;
  if (times.loggedInAt && now - *times.loggedInAt < window_) return WebLoginQueue::Standing::loggedIn;
  if (times.refusedAt) {
    const auto since = now - *times.refusedAt;
    if (since < WebLoginQueue::kRetryAfter) return WebLoginQueue::Standing::impatient;
    if (since <= WebLoginQueue::kRetryAfter + WebLoginQueue::kComeBackWithin)
      return WebLoginQueue::Standing::returned;
  }
  return WebLoginQueue::Standing::fresh;
}

void WebLoginHistory::recordLogin(const LoginThrottleKey& key, const std::string& hostName) {
  record(key, &Times::loggedInAt);
  if (!hostName.empty() && loggedInHostNames_.size() < kMaxLoggedInHostNames)
    loggedInHostNames_.insert(hostName);
}

void WebLoginHistory::clear() {
  times_.clear();
  loggedInHostNames_.clear();
}

void WebLoginHistory::record(const LoginThrottleKey& key, std::optional<SteadyTime> Times::*event) {
  const SteadyTime now = clock_.steadyNow();
  // What no standing reads any more goes, at most once a second, so a flood of addresses leaves no
  // more behind than the last minute's.
  if (now - lastPruneAt_ >= std::chrono::seconds(1)) {
    lastPruneAt_ = now;
    const auto stale = [now](const std::optional<SteadyTime>& at, std::chrono::nanoseconds read) {
      return !at || now - *at > read;
    };
    std::erase_if(times_, [&](const auto& entry) {
      return stale(entry.second.loggedInAt, window_) &&
             stale(entry.second.refusedAt, WebLoginQueue::kRetryAfter + WebLoginQueue::kComeBackWithin);
    });
  }
  times_[key].*event = now;
}

}  // namespace quorvel
