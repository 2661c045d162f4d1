// The per-address write limits of the browser interface: a sliding window per bucket, trimmed for
// the writing address on each write and for the whole bucket at most once a minute.
#include "web/server/WebServer.h"

#include <algorithm>
#include <utility>

#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

// The two chat buckets have equal limits but do not share them, since the timestamps are kept per
// bucket.
WebServer::WriteRateLimitRule WebLoginRecords::rule(WriteRateLimitBucket bucket) {
  using std::chrono::seconds;
  switch (bucket) {
    case WriteRateLimitBucket::itemStar:
      return {120, seconds(60)};
    case WriteRateLimitBucket::clip:
      return {10, seconds(60)};
    case WriteRateLimitBucket::chatCreateSession:
    case WriteRateLimitBucket::chatSendMessage:
      return {20, seconds(60)};
  }
  // Reached only by a value outside the enumeration.
  return {20, seconds(60)};
}

// Gives nothing when the write may go ahead, otherwise the seconds to wait. The job keeps its own
// copy of the address.
asio::awaitable<std::optional<std::int64_t>> WebServer::consumeWriteRateLimit(WriteRateLimitBucket bucket,
                                                                              IPAddress remoteAddress) {
  auto onQueue = [this, bucket, remoteAddress] {
    return consumeWriteRateLimitOnQueue(bucket, remoteAddress);
  };
  co_return co_await platform::runOn(*queue_, std::move(onQueue));
}

// Reads and changes the maps without a lock, so it has to run on queue_.
std::optional<std::int64_t> WebServer::consumeWriteRateLimitOnQueue(WriteRateLimitBucket bucket,
                                                                    const IPAddress& remoteAddress) {
  const WriteRateLimitRule bucketRule = rule(bucket);
  const SteadyTime now = clock_->steadyNow();
  // Must come before the reference below is taken: pruning can erase this address's entry or the
  // whole bucket.
  pruneWriteRateLimitBucketIfNeeded(bucket, now, bucketRule);

  const SteadyTime cutoff = now - bucketRule.window;
  std::vector<SteadyTime>& recent = writeRateLimitTimestamps_[bucket][remoteAddress];
  // A write exactly as old as the window is kept and still counts.
  std::erase_if(recent, [cutoff](SteadyTime time) { return time < cutoff; });
  // For clips, the tenth write finds nine times and is recorded; the eleventh finds ten and is
  // refused.
  if (recent.size() < bucketRule.limit) {
    recent.push_back(now);
    return std::nullopt;
  }
  // Refused writes are not counted, so retrying does not push the wait further out.
  return secondsUntilWindowFrees(now, *std::min_element(recent.begin(), recent.end()), bucketRule.window);
}

void WebServer::pruneWriteRateLimitBucketIfNeeded(WriteRateLimitBucket bucket, SteadyTime now,
                                                  const WriteRateLimitRule& bucketRule) {
  const auto pruned = lastWriteRateLimitPruneAt_.find(bucket);
  if (pruned != lastWriteRateLimitPruneAt_.end() && now - pruned->second < writeRateLimitPruneInterval)
    return;
  // Noted even if the bucket turns out to hold nothing, so the next look is also an interval away.
  lastWriteRateLimitPruneAt_[bucket] = now;

  const auto found = writeRateLimitTimestamps_.find(bucket);
  if (found == writeRateLimitTimestamps_.end()) return;
  const SteadyTime cutoff = now - bucketRule.window;
  auto& addresses = found->second;
  for (auto entry = addresses.begin(); entry != addresses.end();) {
    std::vector<SteadyTime>& times = entry->second;
    // The newest time decides: once it has left the window the address goes, so addresses that
    // wrote only once do not pile up.
    if (times.empty() || *std::max_element(times.begin(), times.end()) < cutoff) {
      entry = addresses.erase(entry);
      continue;
    }
    std::erase_if(times, [cutoff](SteadyTime time) { return time < cutoff; });
    ++entry;
  }
  if (found->second.empty()) writeRateLimitTimestamps_.erase(found);
}

}  // namespace quorvel
