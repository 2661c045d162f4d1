/*
 * Each accepted intent passes through submit into a single pending slot, and flushPending empties
 * that slot into the handler. Two routes lead there: the timer's expiry, and an intent that cannot
 * join the pending one. The slot, timer and generation counter have no lock, so submit and cancel
 * stop the program when called off the main queue.
 */
#include "ui/timeline/TimelineMutationCoalescer.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"

namespace quorvel {

namespace {

// A count that would pass the largest value stays there: never negative, never a trap.
std::int64_t saturatingCountSum(std::int64_t a, std::int64_t b) {
  // Compares by subtraction, because the sum itself could overflow, which is undefined for signed
  // values. With a at the maximum less 1 and b at 3, the result is the maximum.
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

TimelineMutationCoalescer::TimelineMutationCoalescer(std::uint64_t debounceNanoseconds,
                                                     FlushHandler flushHandler, Options options)
    : debounceNanoseconds_(debounceNanoseconds),
      flushHandler_(std::move(flushHandler)),
      mainQueue_(options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared()),
      liveness_(std::make_shared<TimelineMutationCoalescer*>(this)) {
  platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::Clock::system();
  debounceTimer_ = clock.makeTimer(mainQueue_.executor());
}

TimelineMutationCoalescer::~TimelineMutationCoalescer() {
  // Dropped before the timer is cancelled, so a wait whose callback still runs cannot reach the
  // destroyed object.
  liveness_.reset();
  debounceTimer_->cancel();
}

void TimelineMutationCoalescer::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_.isCurrent()) {
    platform::fatalError("TimelineMutationCoalescer." + std::string(operation) + " ran off the main queue");
  }
}

void TimelineMutationCoalescer::submit(const MutationIntent& intent) {
  assertOnMainQueue("submit(_:)");
  if (!intent.requiresSnapshotReload || intent.changedCount < 1) return;

  // A different run reaches the timeline now rather than after this run's burst.
  if (pending_ && !canCoalesce(*pending_, intent)) flushPending();

  if (pending_) {
    // Starts from the newer intent, so the fields not combined below take its values; pending 2
    // and incoming 3 changes give 5.
    MutationIntent merged = intent;
    merged.changedCount = saturatingCountSum(pending_->changedCount, intent.changedCount);
    merged.requiresSnapshotReload = pending_->requiresSnapshotReload || intent.requiresSnapshotReload;
    pending_ = std::move(merged);
  } else {
    pending_ = intent;
  }

  const std::uint64_t generation = ++debounceGeneration_;
  // Restarting the expiry ends the earlier wait as cancelled: trailing-edge debounce.
  debounceTimer_->expiresAfter(std::chrono::nanoseconds(debounceNanoseconds_));
  debounceTimer_->asyncWait([weak = std::weak_ptr(liveness_), generation](std::error_code error) {
    // A restarted or cancelled wait arrives here with an error and must not flush.
    if (error) return;
    const std::shared_ptr<TimelineMutationCoalescer*> alive = weak.lock();
    if (!alive) return;
    TimelineMutationCoalescer& self = **alive;
    if (self.debounceGeneration_ != generation) return;
    self.flushPending();
  });
}

void TimelineMutationCoalescer::cancel() {
  assertOnMainQueue("cancel()");
  ++debounceGeneration_;
  pending_.reset();
  debounceTimer_->cancel();
}

// All four fields must match: the same source under a new lifecycle generation is already another
// run, and its counts are not mixed with the old one's.
bool TimelineMutationCoalescer::canCoalesce(const MutationIntent& pending, const MutationIntent& incoming) {
  return pending.setId == incoming.setId && pending.sourceNamespace == incoming.sourceNamespace &&
         pending.sourceId == incoming.sourceId &&
         pending.sourceLifecycleGeneration == incoming.sourceLifecycleGeneration;
}

void TimelineMutationCoalescer::flushPending() {
  if (!pending_) return;
  // Cleared before the call, so an intent submitted from inside the handler starts a new burst.
  const MutationIntent intent = std::move(*pending_);
  // Moving the value out leaves the optional engaged, so without the reset the next submit would
  // merge into a moved-from intent.
  pending_.reset();
  if (flushHandler_) flushHandler_(intent);
}

}  // namespace quorvel
