// What the timeline remembers between a change that will alter its rows and the snapshot that shows
// the result: the deletions whose items are still on screen, and the process-wide fact that the
// first snapshot was shown, which the chat's history waits for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quorvel {

namespace platform {
class Clock;
}

// Item deletions not yet gone from the table, by operation id. A deletion counts from the user's
// confirmation on; once the database is done it waits for a snapshot without its items.
class TimelineItemRemovalOverlayTracker {
 public:
  // An empty set records nothing; an operation under the same id is replaced.
  void begin(std::set<std::int64_t> itemIds, const std::string& operationId);
  // An unknown id changes nothing.
  void markAwaitingSnapshot(const std::string& operationId);
  // Running deletions stay; finished ones stay only while one of their items is still visible (the
  // snapshot shown holds it).
  void snapshotDidApply(const std::function<bool(std::int64_t)>& isVisible);
  // Distinct item ids over all operations.
  std::int64_t activeItemCount() const;

  bool operator==(const TimelineItemRemovalOverlayTracker&) const = default;

 private:
  enum class Phase { deleting, awaitingSnapshot };
  struct Operation {
    std::set<std::int64_t> itemIds;
    Phase phase = Phase::deleting;
    bool operator==(const Operation&) const = default;
  };
  std::map<std::string, Operation> operations_;
};

// Set once, by the first snapshot the timeline shows, and never cleared. Readable from any thread.
class TimelineStartupReadiness {
 public:
  TimelineStartupReadiness() = delete;

  static constexpr std::string_view kPreparingReason = "Preparing timeline\u2026";
  static constexpr std::uint64_t kPollIntervalNanoseconds = 100'000'000;

  static void markTimelineFirstSnapshotRendered();
  static bool canOpenChatHistory();
  // Why the chat's history is not offered yet; none once the timeline is ready.
  static std::optional<std::string> chatHistoryDisabledReason();
  // Polls every 100 ms until the flag is set or the timeout has passed on the clock's steady time,
  // and answers the flag; true at once when it is already set. A cancellation of the awaiting task
  // ends the wait at once with the flag as it stands.
  static asio::awaitable<bool> waitUntilReady(std::uint64_t timeoutNanoseconds, platform::Clock& clock);
  // The same wait on another readiness flag (a test's).
  static asio::awaitable<bool> waitUntilReady(std::uint64_t timeoutNanoseconds, platform::Clock& clock,
                                              std::function<bool()> isReady);
};

}  // namespace quorvel
