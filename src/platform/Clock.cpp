/*
 * Gives coroutines and callbacks timed waits over two kinds of time. Timer::wait turns the
 * callback form into an awaitable, and both sleeps are built on it. The system timer hands its
 * work to asio, while manual timers file their waits in a mutex-guarded map shared with their
 * clock, from which advance() takes them in key order. Manual handlers are posted to the timer's
 * executor rather than called in place, so none runs while the mutex is held.
 */
#include "platform/Clock.h"

#include "platform/FatalError.h"
#include "platform/ManualExecutor.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel::platform {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

asio::awaitable<void> Timer::wait() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [this](auto handler) {
        // Read the slot before the handler is moved from below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // asyncWait takes a copyable function; the coroutine's handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        if (slot.is_connected()) {
          // Cancelling the coroutine only cancels the timer; the resulting operation_aborted then
          // reaches the coroutine through the same asyncWait callback as a normal expiry.
          slot.assign([this](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) cancel();
          });
        }
        asyncWait([shared, slot](std::error_code error) mutable {
          // The cancellation handler points at this timer: unhook it before the coroutine goes on.
          if (slot.is_connected()) slot.clear();
          // Post, not dispatch: see runOn. A wait from the timer's own executor costs one hop.
          auto executor = asio::get_associated_executor(*shared);
          // An error passed to the handler comes out of co_await as std::system_error; an empty
          // one simply resumes.
          asio::post(executor, [shared, error] { (*shared)(error); });
        });
      },
      asio::use_awaitable);
}

asio::awaitable<void> Clock::sleep(asio::any_io_executor executor, nanoseconds duration) {
  // The timer lives in this coroutine's frame, so destroying the suspended coroutine also destroys
  // the timer.
  std::unique_ptr<Timer> timer = makeTimer(std::move(executor));
  timer->expiresAfter(duration);
  co_await timer->wait();
}

asio::awaitable<void> Clock::sleep(nanoseconds duration) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await sleep(std::move(executor), duration);
}

Clock& Clock::system() {
  // Initialised once even under concurrent first calls, and never deleted, so code still running
  // at exit can use it.
  static SystemClock* const instance = new SystemClock();
  return *instance;
}

// ---- SystemClock

namespace {

// asio's own timer already ends pending waits when the expiry changes, so plain forwarding meets
// the Timer contract.
class SystemTimer final : public Timer {
 public:
  explicit SystemTimer(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  std::size_t expiresAfter(nanoseconds duration) override { return timer_.expires_after(duration); }
  std::size_t expiresAt(steady_clock::time_point deadline) override { return timer_.expires_at(deadline); }
  steady_clock::time_point expiry() const override { return timer_.expiry(); }
  void asyncWait(std::function<void(std::error_code)> handler) override {
    timer_.async_wait(std::move(handler));
  }
  std::size_t cancel() override { return timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

steady_clock::time_point SystemClock::steadyNow() const { return steady_clock::now(); }

system_clock::time_point SystemClock::wallNow() const { return system_clock::now(); }

void SystemClock::sleepBlocking(nanoseconds duration) {
  if (duration > nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

std::unique_ptr<Timer> SystemClock::makeTimer(asio::any_io_executor executor) {
  return std::make_unique<SystemTimer>(std::move(executor));
}

// ---- ManualClock

namespace detail {

// The mutex guards every field here, including the id counters. Timers and clock hold this state
// jointly.
struct ManualClockState {
  using Handler = std::function<void(std::error_code)>;
  struct Wait {
    // Tells cancel() whose wait this is, as one timer may have several in the map.
    std::uint64_t timerId;
    Handler handler;
    asio::any_io_executor executor;
  };
  // Ordered by deadline, then by the order the waits began.
  using WaitKey = std::pair<steady_clock::time_point, std::uint64_t>;

  mutable std::mutex mutex;
  steady_clock::time_point steadyNow;
  // The wall clock reads wallAnchor plus the steady time elapsed since steadyAnchor.
  system_clock::time_point wallAnchor;
  steady_clock::time_point steadyAnchor;
  std::map<WaitKey, Wait> waits;
  // Also keeps keys unique: without it a second wait on an equal deadline would not be inserted.
  std::uint64_t nextWaitSequence = 0;
  std::uint64_t nextTimerId = 0;

  // The caller holds the mutex. With wallAnchor at 12:00:00 and steadyNow 90 s past steadyAnchor,
  // this gives 12:01:30.
  system_clock::time_point wallNowLocked() const {
    return wallAnchor + std::chrono::duration_cast<system_clock::duration>(steadyNow - steadyAnchor);
  }
};

}  // namespace detail

namespace {

using detail::ManualClockState;

// 2025-01-01 00:00:00 UTC: a fixed date keeps test output stable.
constexpr std::chrono::seconds kDefaultStartWall{1735689600};
// Far from zero, so "never" (a default time_point) stays distinguishable from "now".
constexpr std::chrono::hours kStartSteady{1000};

// Caps at the latest time point instead of overflowing: a base 10 ns below the maximum plus 20 ns
// gives the maximum.
steady_clock::time_point saturatingAdd(steady_clock::time_point base, nanoseconds duration) {
  if (duration > nanoseconds::zero() && base > steady_clock::time_point::max() - duration) {
    return steady_clock::time_point::max();
  }
  return base + duration;
}

// Takes the wait by value, already out of the map, so a handler is posted once, whether by expiry
// or by cancellation.
void complete(ManualClockState::Wait wait, std::error_code error) {
  asio::post(wait.executor, [handler = std::move(wait.handler), error] { handler(error); });
}

class ManualTimer final : public Timer {
 public:
  ManualTimer(std::shared_ptr<ManualClockState> state, asio::any_io_executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {
    std::lock_guard lock(state_->mutex);
    id_ = state_->nextTimerId++;
    // A wait begun before any expiry is set therefore completes at once.
    expiry_ = state_->steadyNow;
  }

  // The waits sit in the shared state, not in the timer, so they would otherwise outlive it and
  // still fire.
  ~ManualTimer() override { cancel(); }

  std::size_t expiresAfter(nanoseconds duration) override {
    // cancel() takes the same non-recursive mutex, so it must come before the lock below.
    std::size_t cancelled = cancel();
    std::lock_guard lock(state_->mutex);
    expiry_ = saturatingAdd(state_->steadyNow, duration);
    return cancelled;
  }

  std::size_t expiresAt(steady_clock::time_point deadline) override {
    std::size_t cancelled = cancel();
    expiry_ = deadline;
    return cancelled;
  }

  steady_clock::time_point expiry() const override { return expiry_; }

  void asyncWait(std::function<void(std::error_code)> handler) override {
    ManualClockState::Wait wait{id_, std::move(handler), executor_};
    {
      std::lock_guard lock(state_->mutex);
      // A deadline equal to now counts as passed. The wait is moved from only inside this branch,
      // so it is still whole for complete() below.
      if (expiry_ > state_->steadyNow) {
        state_->waits.emplace(ManualClockState::WaitKey{expiry_, state_->nextWaitSequence++},
                              std::move(wait));
        return;
      }
    }
    complete(std::move(wait), {});
  }

  std::size_t cancel() override {
    std::vector<ManualClockState::Wait> cancelled;
    {
      std::lock_guard lock(state_->mutex);
      // The map is ordered by deadline, not by timer, so finding this timer's waits takes a full
      // pass.
      for (auto it = state_->waits.begin(); it != state_->waits.end();) {
        if (it->second.timerId == id_) {
          cancelled.push_back(std::move(it->second));
          it = state_->waits.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& wait : cancelled) complete(std::move(wait), asio::error::operation_aborted);
    return cancelled.size();
  }

 private:
  std::shared_ptr<ManualClockState> state_;
  asio::any_io_executor executor_;
  std::uint64_t id_ = 0;
  steady_clock::time_point expiry_;
};

}  // namespace

ManualClock::ManualClock(ManualExecutor& executor, std::optional<system_clock::time_point> startWall)
    : executor_(executor), state_(std::make_shared<ManualClockState>()) {
  state_->steadyNow = steady_clock::time_point(kStartSteady);
  // With both steady values equal, the wall clock starts exactly at wallAnchor.
  state_->steadyAnchor = state_->steadyNow;
  state_->wallAnchor = startWall.value_or(system_clock::time_point(kDefaultStartWall));
}

ManualClock::~ManualClock() {
  // Waits that never fired hold their coroutines, and those hold their timers, which hold the
  // state: drop them outside the lock (a dying timer cancels through it) to break the cycle.
  std::map<ManualClockState::WaitKey, ManualClockState::Wait> abandoned;
  {
    std::lock_guard lock(state_->mutex);
    // These handlers are destroyed without being called, so their waits end with no error code.
    abandoned.swap(state_->waits);
  }
}

steady_clock::time_point ManualClock::steadyNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->steadyNow;
}

system_clock::time_point ManualClock::wallNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->wallNowLocked();
}

std::unique_ptr<Timer> ManualClock::makeTimer(asio::any_io_executor executor) {
  return std::make_unique<ManualTimer>(state_, std::move(executor));
}

void ManualClock::advance(nanoseconds duration) {
  if (duration < nanoseconds::zero()) fatalError("ManualClock.advance by a negative duration");
  // Jobs already posted may be about to begin waits that fall inside this window.
  executor_.runUntilIdle();
  steady_clock::time_point end;
  {
    std::lock_guard lock(state_->mutex);
    // Computed after the first drain, since a drained job may itself have moved now through
    // sleepBlocking().
    end = saturatingAdd(state_->steadyNow, duration);
  }
  // Takes one wait per round and looks again, because handlers can add or cancel waits. Advancing
  // 10 s with waits at 3 s and 12 s fires the first at 3 s; if its handler sleeps 5 s, that wait
  // fires at 8 s, and the one at 12 s stays.
  while (true) {
    ManualClockState::Wait due;
    {
      std::lock_guard lock(state_->mutex);
      auto first = state_->waits.begin();
      if (first == state_->waits.end() || first->first.first > end) break;
      // sleepBlocking() may have carried now past this deadline; the maximum keeps time from
      // stepping back. A wait due at 1 s after a 5 s blocking sleep fires with now at 5 s.
      state_->steadyNow = std::max(state_->steadyNow, first->first.first);
      due = std::move(first->second);
      state_->waits.erase(first);
    }
    complete(std::move(due), {});
    // Runs with the mutex released, as handlers read the clock and begin waits, which lock it.
    executor_.runUntilIdle();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->steadyNow = end;
  }
  executor_.runUntilIdle();
}

void ManualClock::sleepBlocking(nanoseconds duration) {
  if (duration <= nanoseconds::zero()) return;
  std::lock_guard lock(state_->mutex);
  state_->steadyNow = saturatingAdd(state_->steadyNow, duration);
}

void ManualClock::setWallNow(system_clock::time_point wallNow) {
  std::lock_guard lock(state_->mutex);
  state_->wallAnchor = wallNow;
  // Both anchors move together. Otherwise, 10 s after the start, setting 09:00:00 would read
  // 09:00:10. Waits are keyed by steady time, so a wall jump neither fires nor delays them.
  state_->steadyAnchor = state_->steadyNow;
}

// Counts waits, not timers: two waits on one timer count as two, and a timer nobody waits on
// counts as none.
std::size_t ManualClock::pendingTimers() const {
  std::lock_guard lock(state_->mutex);
  return state_->waits.size();
}

}  // namespace quorvel::platform
