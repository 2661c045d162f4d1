// Where every wait, timer, debounce and back-off reads time. Services take a Clock& from their
// constructor: Clock::system() in the program, a ManualClock in tests, whose advance() moves
// virtual time and fires timers in deadline order without the test waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace quorvel::platform {

class ManualExecutor;

namespace detail {
struct ManualClockState;
}

// A one-shot timer made by a Clock, in the manner of asio's steady_timer: any number of waits on
// the current expiry; changing the expiry or cancelling ends pending waits with
// asio::error::operation_aborted. Destroying it cancels its waits.
class Timer {
 public:
  virtual ~Timer() = default;

  // Both return how many pending waits they cancelled.
  virtual std::size_t expiresAfter(std::chrono::nanoseconds duration) = 0;
  virtual std::size_t expiresAt(std::chrono::steady_clock::time_point deadline) = 0;
  virtual std::chrono::steady_clock::time_point expiry() const = 0;

  // The handler runs on the timer's executor: with no error at the expiry (at once, through the
  // executor, if it has passed), or with operation_aborted when cancelled.
  virtual void asyncWait(std::function<void(std::error_code)> handler) = 0;
  virtual std::size_t cancel() = 0;

  // Returns at the expiry, resuming on the awaiting coroutine's executor; throws
  // std::system_error(operation_aborted) when cancelled, including through the coroutine's
  // cancellation slot, which cancels every wait on this timer from the coroutine's executor: so
  // await it from the timer's executor.
  asio::awaitable<void> wait();
};

class Clock {
 public:
  virtual ~Clock() = default;

  // For intervals and stalls.
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  // For every date stored or compared.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Handlers of the timer run on executor.
  virtual std::unique_ptr<Timer> makeTimer(asio::any_io_executor executor) = 0;

  // co_await clock.sleep(executor, duration), from a coroutine running on executor. Ends early
  // with std::system_error(operation_aborted) when the coroutine is cancelled.
  asio::awaitable<void> sleep(asio::any_io_executor executor, std::chrono::nanoseconds duration);
  // The same on the awaiting coroutine's own executor.
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration);

  // Blocks the calling thread for the duration (a short, bounded back-off on a queue that must
  // not yield, such as a retry inside one database job). A manual clock moves its time forward
  // instead, without firing waits, so such back-offs cost tests nothing.
  virtual void sleepBlocking(std::chrono::nanoseconds duration) = 0;

  // The real clocks; never destroyed.
  static Clock& system();
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steadyNow() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  std::unique_ptr<Timer> makeTimer(asio::any_io_executor executor) override;
  void sleepBlocking(std::chrono::nanoseconds duration) override;
};

// Virtual time for tests, on a ManualExecutor that the test thread drives. Thread-safe to read.
class ManualClock final : public Clock {
 public:
  // Starts at a fixed steady time and, unless given, at 2025-01-01 00:00:00 UTC.
  explicit ManualClock(ManualExecutor& executor,
                       std::optional<std::chrono::system_clock::time_point> startWall = std::nullopt);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  std::chrono::steady_clock::time_point steadyNow() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  // The timer's handlers are posted to executor (the manual executor or a strand over it).
  std::unique_ptr<Timer> makeTimer(asio::any_io_executor executor) override;

  // Moves both clocks forward by duration, firing due waits one at a time in deadline order
  // (equal deadlines in the order the waits began), with now at each deadline and the manual
  // executor drained after each, so waits begun by those handlers fire too when due. Ends with
  // now = start + duration and the executor drained. Owner thread of the executor only.
  void advance(std::chrono::nanoseconds duration);
  // Moves both clocks forward from any thread; due waits fire at the next advance().
  void sleepBlocking(std::chrono::nanoseconds duration) override;
  // Jumps the wall clock alone (a user changing the system date).
  void setWallNow(std::chrono::system_clock::time_point wallNow);

  // Waits begun and not yet fired or cancelled.
  std::size_t pendingTimers() const;

 private:
  ManualExecutor& executor_;
  // Shared with the timers, so either may go first.
  std::shared_ptr<detail::ManualClockState> state_;
};

}  // namespace quorvel::platform
