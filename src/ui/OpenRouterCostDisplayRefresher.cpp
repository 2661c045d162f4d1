/*
 * Runs a coroutine on the main queue that sleeps one interval and then calls refreshOnce(), until
 * it is stopped, its sleep throws or the refresher is gone. The loop owns copies of the sleep and
 * the interval and shares two things with the object: a flag that stop() sets and a weakly held
 * pointer that the destructor nulls. The coroutine can therefore outlast the refresher without
 * touching it.
 */
#include "ui/OpenRouterCostDisplayRefresher.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"

namespace quorvel {

OpenRouterCostDisplayRefresher::OpenRouterCostDisplayRefresher(std::uint64_t intervalNanoseconds,
                                                               ReadValues readValues, ShouldSkip shouldSkip,
                                                               ApplyValues applyValues, Options options)
    : intervalNanoseconds_(intervalNanoseconds),
      readValues_(std::move(readValues)),
      shouldSkip_(shouldSkip ? std::move(shouldSkip) : ShouldSkip([] { return false; })),
      applyValues_(std::move(applyValues)),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      sleep_(std::move(options.sleep)),
      liveness_(std::make_shared<OpenRouterCostDisplayRefresher*>(this)) {
  // The default sleep captures the clock pointer and not this, because the loop's copy may outlast
  // the refresher. The clock itself has to outlive the loop.
  if (!sleep_) {
    platform::Clock* clock = clock_;
    sleep_ = [clock](std::uint64_t nanoseconds) {
      return clock->sleep(std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanoseconds)));
    };
  }
}

OpenRouterCostDisplayRefresher::~OpenRouterCostDisplayRefresher() { *liveness_ = nullptr; }

void OpenRouterCostDisplayRefresher::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError("OpenRouterCostDisplayRefresher." + std::string(operation) +
                         " ran off the main queue");
  }
}

void OpenRouterCostDisplayRefresher::start() {
  assertOnMainQueue("start()");
  if (task_) return;
  // Each run gets a flag of its own, so a start() right after a stop() cannot revive the old loop,
  // whose flag stays set.
  auto state = std::make_shared<LoopState>();
  platform::TaskHandle handle = platform::coSpawn(
      mainQueue_->executor(), runLoop(std::weak_ptr(liveness_), state, sleep_, intervalNanoseconds_));
  task_ = Task{std::move(handle), std::move(state)};
}

void OpenRouterCostDisplayRefresher::stop() {
  assertOnMainQueue("stop()");
  if (!task_) return;
  // The flag takes effect at once; asio's cancel, delivered in a later job, ends the sleep.
  task_->state->cancelled = true;
  task_->handle.cancel();
  task_.reset();
}

void OpenRouterCostDisplayRefresher::refreshOnce() {
  assertOnMainQueue("refreshOnce()");
  if (shouldSkip_()) return;
  Values values = readValues_();
  if (lastAppliedValues_ == values) return;
  // Remembered before the hand-over, so a nested refreshOnce() from inside applyValues_ that reads
  // the same figures stops at the comparison above.
  lastAppliedValues_ = values;
  applyValues_(values);
}

// Static, with parameters taken by value, so the coroutine frame holds no reference into the
// refresher.
asio::awaitable<void> OpenRouterCostDisplayRefresher::runLoop(
    std::weak_ptr<OpenRouterCostDisplayRefresher*> refresher, std::shared_ptr<LoopState> state, Sleep sleep,
    std::uint64_t intervalNanoseconds) {
  while (!state->cancelled) {
    try {
      co_await sleep(intervalNanoseconds);
    } catch (...) {
      // A cancelled or failed sleep ends the loop.
      co_return;
    }
    if (state->cancelled) co_return;
    const Liveness alive = refresher.lock();
    // A released refresher has nothing left to refresh, so the loop does not outlive it.
    if (!alive || *alive == nullptr) co_return;
    (*alive)->refreshOnce();
  }
}

}  // namespace quorvel
