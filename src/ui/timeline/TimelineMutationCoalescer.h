// Turns a burst of item-change notices of one source run into one snapshot reload: keeps at most
// one pending intent, merges each further intent of the same run into it and hands the merged
// intent to its handler once the debounce interval has passed after the last accepted intent. An
// intent of another run flushes the pending one at once. The timeline table owns one; this class
// knows nothing of tables or snapshots. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sources/SourceChangeNotices.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class Timer;
}  // namespace platform

class TimelineMutationCoalescer {
 public:
  // What the table submits for one items-mutated notice: the event's seven fields as they stand.
  using MutationIntent = ItemsMutatedEvent;

  using FlushHandler = std::function<void(const MutationIntent&)>;

  struct Options {
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
    platform::Clock* clock = nullptr;          // the system clock when null
  };

  // The handler runs on the main queue, never from inside the constructor.
  TimelineMutationCoalescer(std::uint64_t debounceNanoseconds, FlushHandler flushHandler, Options options);
  // Stops the wait; a pending intent is dropped without a flush.
  ~TimelineMutationCoalescer();
  TimelineMutationCoalescer(const TimelineMutationCoalescer&) = delete;
  TimelineMutationCoalescer& operator=(const TimelineMutationCoalescer&) = delete;

  // Ignores an intent that needs no reload or changes nothing. Otherwise merges it into the
  // pending one of the same source run, or first flushes a pending intent of another run (so the
  // handler may run before this returns), and restarts the full wait.
  void submit(const MutationIntent& intent);
  // Drops the pending intent unflushed and stops the wait.
  void cancel();

 private:
  static bool canCoalesce(const MutationIntent& pending, const MutationIntent& incoming);
  void flushPending();
  void assertOnMainQueue(std::string_view operation) const;

  const std::uint64_t debounceNanoseconds_;
  const FlushHandler flushHandler_;
  platform::MainQueue& mainQueue_;
  std::optional<MutationIntent> pending_;
  std::unique_ptr<platform::Timer> debounceTimer_;
  // Bumped by every accepted submit and every cancel, wrapping: a wait whose expiry was already
  // queued when a newer submit or a cancel ran finds a newer value and does nothing.
  std::uint64_t debounceGeneration_ = 0;
  // Waits hold it weakly, so one that fires after the coalescer is gone does nothing.
  std::shared_ptr<TimelineMutationCoalescer*> liveness_;
};

}  // namespace quorvel
