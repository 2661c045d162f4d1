// Trailing-edge throttling onto the main queue: values may be submitted from any thread, and at most
// one per interval reaches the flush function, always the newest; values submitted in between are
// dropped. The first value of a burst waits one full interval, and the timer stops at the first
// tick that finds nothing pending, so an idle throttler holds no timer. Each delivery is a main-queue
// job of its own, run after the tick that took the value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace quorvel {

template <class T>
class CoalescingMainActorThrottler {
 public:
  using Flush = std::function<void(T)>;

  struct Options {
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
    platform::Clock* clock = nullptr;          // the system clock when null
  };

  CoalescingMainActorThrottler(std::uint64_t intervalNanoseconds, Options options)
      : interval_(static_cast<std::int64_t>(intervalNanoseconds)),
        mainQueue_(options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared()),
        clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
        liveness_(std::make_shared<CoalescingMainActorThrottler*>(this)) {}
  // Stops a running timer; a value a tick already took is still delivered.
  ~CoalescingMainActorThrottler() {
    liveness_.reset();
    cancel();
  }
  CoalescingMainActorThrottler(const CoalescingMainActorThrottler&) = delete;
  CoalescingMainActorThrottler& operator=(const CoalescingMainActorThrottler&) = delete;

  // The flush of a submit that finds the timer running is not kept: the timer goes on delivering to
  // the function it was started with.
  void submit(T value, Flush flush) {
    {
      const std::lock_guard lock(mutex_);
      pending_ = std::move(value);
      if (timer_) return;
    }
    startTimer(std::move(flush));
  }

  // Drops the pending value and stops the timer; the next submit starts afresh.
  void cancel() {
    std::shared_ptr<platform::Timer> taken;
    {
      const std::lock_guard lock(mutex_);
      pending_.reset();
      consecutiveIdleTicks_ = 0;
      taken = std::move(timer_);
      timer_.reset();
    }
    if (taken) release(std::move(taken));
  }

  bool isRunning() const {
    const std::lock_guard lock(mutex_);
    return timer_ != nullptr;
  }

 private:
  void startTimer(Flush flush) {
    // Made outside the lock: of two submits racing here, the first to take the lock installs its
    // timer and the other drops its own before it ever ran.
    std::shared_ptr<platform::Timer> timer = clock_.makeTimer(mainQueue_.executor());
    timer->expiresAfter(interval_);
    {
      const std::lock_guard lock(mutex_);
      if (timer_) return;
      timer_ = timer;
      consecutiveIdleTicks_ = 0;
    }
    arm(timer.get(), std::make_shared<const Flush>(std::move(flush)));
  }

  void arm(platform::Timer* timer, std::shared_ptr<const Flush> flush) {
    timer->asyncWait(
        [weak = std::weak_ptr(liveness_), timer, flush = std::move(flush)](std::error_code error) mutable {
          if (error) return;
          const std::shared_ptr<CoalescingMainActorThrottler*> alive = weak.lock();
          if (alive) (*alive)->tick(timer, std::move(flush));
        });
  }

  // On the main queue. The timer is alive here: it is either still held, or its release was queued
  // behind this tick.
  void tick(platform::Timer* timer, std::shared_ptr<const Flush> flush) {
    std::optional<T> value;
    std::shared_ptr<platform::Timer> stopped;
    {
      const std::lock_guard lock(mutex_);
      if (timer_.get() != timer) return;
      if (pending_) {
        value = std::move(pending_);
        pending_.reset();
        consecutiveIdleTicks_ = 0;
      } else if (++consecutiveIdleTicks_ >= 1) {
        stopped = std::move(timer_);
        timer_.reset();
        consecutiveIdleTicks_ = 0;
      }
    }
    if (stopped) {
      release(std::move(stopped));
      return;
    }
    if (value) {
      mainQueue_.post([flush, delivered = std::move(*value)]() mutable { (*flush)(std::move(delivered)); });
    }
    timer->expiresAt(timer->expiry() + interval_);
    arm(timer, std::move(flush));
  }

  // Cancels the timer; on the main queue, after any tick of it already queued.
  void release(std::shared_ptr<platform::Timer> timer) {
    mainQueue_.post([timer = std::move(timer)] { timer->cancel(); });
  }

  const std::chrono::nanoseconds interval_;
  platform::MainQueue& mainQueue_;
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<T> pending_;
  std::shared_ptr<platform::Timer> timer_;
  std::int64_t consecutiveIdleTicks_ = 0;
  std::shared_ptr<CoalescingMainActorThrottler*> liveness_;
};

}  // namespace quorvel
