/*
 * Tracks deletions by operation id and, separately, keeps one atomic flag for the whole process. A
 * deletion enters through begin, changes phase in markAwaitingSnapshot and leaves when
 * snapshotDidApply finds none of its items visible, so it is dropped only if the calls come in
 * that order. The flag is set by one call, and the waiting coroutines poll it on the given clock.
 */
#include "ui/timeline/TimelineLoadStates.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "platform/Clock.h"
#include "platform/Coroutines.h"

namespace quorvel {

void TimelineItemRemovalOverlayTracker::begin(std::set<std::int64_t> itemIds,
                                              const std::string& operationId) {
  if (itemIds.empty()) return;
  operations_[operationId] = Operation{std::move(itemIds), Phase::deleting};
}

void TimelineItemRemovalOverlayTracker::markAwaitingSnapshot(const std::string& operationId) {
  // Uses find, as operator[] would insert an empty operation for an id that begin never recorded.
  const auto found = operations_.find(operationId);
  if (found != operations_.end()) found->second.phase = Phase::awaitingSnapshot;
}

void TimelineItemRemovalOverlayTracker::snapshotDidApply(const std::function<bool(std::int64_t)>& isVisible) {
  std::erase_if(operations_, [&](const auto& entry) {
    const Operation& operation = entry.second;
    // Items may be out of view while their deletion still runs, so invisibility alone does not end
    // it.
    if (operation.phase == Phase::deleting) return false;
    // A finished operation on items 4 and 7 stays while 7 is visible and goes once both are gone.
    return std::none_of(operation.itemIds.begin(), operation.itemIds.end(), isVisible);
  });
}

std::int64_t TimelineItemRemovalOverlayTracker::activeItemCount() const {
  // The set merges overlapping operations: {1, 2} and {2, 3} count as 3 items, not 4.
  std::set<std::int64_t> ids;
  for (const auto& [operationId, operation] : operations_)
    ids.insert(operation.itemIds.begin(), operation.itemIds.end());
  return static_cast<std::int64_t>(ids.size());
}

namespace {

std::atomic<bool>& firstSnapshotRendered() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void TimelineStartupReadiness::markTimelineFirstSnapshotRendered() { firstSnapshotRendered().store(true); }

bool TimelineStartupReadiness::canOpenChatHistory() { return firstSnapshotRendered().load(); }

std::optional<std::string> TimelineStartupReadiness::chatHistoryDisabledReason() {
  if (canOpenChatHistory()) return std::nullopt;
  return std::string(kPreparingReason);
}

asio::awaitable<bool> TimelineStartupReadiness::waitUntilReady(std::uint64_t timeoutNanoseconds,
                                                               platform::Clock& clock) {
  auto waiting = waitUntilReady(timeoutNanoseconds, clock, &TimelineStartupReadiness::canOpenChatHistory);
  co_return co_await std::move(waiting);
}

asio::awaitable<bool> TimelineStartupReadiness::waitUntilReady(std::uint64_t timeoutNanoseconds,
                                                               platform::Clock& clock,
                                                               std::function<bool()> isReady) {
  if (isReady()) co_return true;
  // Measured as time passed since the start, so that no timeout (up to the largest) overflows the
  // clock's time points.
  const auto start = clock.steadyNow();
  // The clamp keeps the cast from turning a huge timeout into a negative limit, which would end
  // the wait at once.
  const std::chrono::nanoseconds limit(static_cast<std::int64_t>(
      std::min<std::uint64_t>(timeoutNanoseconds, std::numeric_limits<std::int64_t>::max())));
  try {
    // The limit is tested between sleeps, so a 250 ms timeout ends at about 300 ms.
    while (!isReady() && clock.steadyNow() - start < limit) {
      auto poll = clock.sleep(std::chrono::nanoseconds(kPollIntervalNanoseconds));
      co_await std::move(poll);
    }
  } catch (const std::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
  // Asks again, so a flag set during the last sleep still counts.
  co_return isReady();
}

}  // namespace quorvel
