/*
 * Drives a virtual clock by hand and, in the last case, a real one, through the sleeps and timers
 * they hand out. With a ManualExecutor underneath, spawned coroutines and wait handlers run only
 * when the test calls advance or runUntilIdle, so deadlines of seconds or hours cost no real
 * waiting. Handlers write into locals captured by reference, and the expectations read them once
 * the driving call has returned. The real clock needs a running asio loop instead, so that case
 * gives it a thread and gets the result back through a promise.
 */
#include "platform/Clock.h"

#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

class ManualClockTest : public ::testing::Test {
 protected:
  // The order of these members matters: clock_ is built on manual_, and start_ is read from
  // clock_. Destruction runs the other way, so the clock goes before its executor.
  ManualExecutor manual_;
  ManualClock clock_{manual_};
  steady_clock::time_point start_ = clock_.steadyNow();

  // Virtual time since the fixture was built, which lets expectations be plain durations whatever
  // instant the clock starts at.
  nanoseconds elapsed() const { return clock_.steadyNow() - start_; }
};

TEST_F(ManualClockTest, ATenSecondSleepEndsWhenVirtualTimeReachesIt) {
  // Stays empty until the sleep ends, so "not woken yet" differs from "woken at zero".
  std::optional<nanoseconds> wokeAt;
  coSpawn(manual_.executor(), [&]() -> asio::awaitable<void> {
    co_await clock_.sleep(manual_.executor(), 10s);
    wokeAt = elapsed();
  });

  clock_.advance(9s);
  EXPECT_EQ(wokeAt, std::nullopt);
  EXPECT_EQ(clock_.pendingTimers(), 1u);

  clock_.advance(1s);
  EXPECT_EQ(wokeAt, nanoseconds(10s));
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(ManualClockTest, WaitsFireInDeadlineOrderWithTiesInTheOrderTheyBegan) {
  struct Case {
    std::string name;
    nanoseconds delay;
  };
  // The delays are out of order on purpose. b1 and b2 tie at 2s with another wait begun between
  // them, edge falls exactly on the end of the 5s advance, and late lies one second past it.
  const std::vector<Case> cases = {
      {"c", 3s}, {"a", 1s}, {"b1", 2s}, {"late", 6s}, {"b2", 2s}, {"zero", 0s}, {"edge", 5s},
  };
  // Keeps the timers alive through the advance, since destroying one would end its wait with an
  // error and the handlers expect none.
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<std::pair<std::string, nanoseconds>> fired;
  for (const Case& c : cases) {
    timers.push_back(clock_.makeTimer(manual_.executor()));
    timers.back()->expiresAfter(c.delay);
    timers.back()->asyncWait([&, name = c.name](std::error_code error) {
      EXPECT_FALSE(error) << name;
      fired.emplace_back(name, elapsed());
    });
  }

  // A single advance crosses six deadlines. Each handler reads the clock as it runs, so a must
  // record 1s rather than 5s: time has to stop at each deadline on the way.
  clock_.advance(5s);

  const std::vector<std::pair<std::string, nanoseconds>> expected = {{"zero", 0s}, {"a", 1s}, {"b1", 2s},
                                                                     {"b2", 2s},   {"c", 3s}, {"edge", 5s}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(clock_.pendingTimers(), 1u);
  EXPECT_EQ(elapsed(), nanoseconds(5s));
}

TEST_F(ManualClockTest, AWaitBegunDuringAdvanceFiresInTheSameAdvanceWhenDue) {
  auto first = clock_.makeTimer(manual_.executor());
  auto second = clock_.makeTimer(manual_.executor());
  auto beyond = clock_.makeTimer(manual_.executor());
  std::vector<std::pair<std::string, nanoseconds>> fired;
  // first fires at 1s and starts the others from there, so second is due at 1s + 2s = 3s, inside
  // the 5s advance, and beyond at 11s, outside it.
  first->expiresAfter(1s);
  first->asyncWait([&](std::error_code) {
    fired.emplace_back("first", elapsed());
    second->expiresAfter(2s);
    second->asyncWait([&](std::error_code) { fired.emplace_back("second", elapsed()); });
    beyond->expiresAfter(10s);
    beyond->asyncWait([&](std::error_code) { fired.emplace_back("beyond", elapsed()); });
  });

  clock_.advance(5s);

  const std::vector<std::pair<std::string, nanoseconds>> expected = {{"first", 1s}, {"second", 3s}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(clock_.pendingTimers(), 1u);
}

TEST_F(ManualClockTest, AdvanceFirstRunsJobsThatBeginWaits) {
  // The sleep is only begun once the spawned task first runs, inside advance.
  bool woke = false;
  coSpawn(manual_.executor(), [&]() -> asio::awaitable<void> {
    co_await clock_.sleep(manual_.executor(), 2s);
    woke = true;
  });
  // Works only if waiting jobs run before time moves. Were the sleep begun after the move, it
  // would be due at 4s and woke would stay false.
  clock_.advance(2s);
  EXPECT_TRUE(woke);
}

TEST_F(ManualClockTest, EndingAWaitEarlyGivesOperationAborted) {
  struct Case {
    const char* how;
    // Takes the owning pointer by reference so that one of the cases can destroy the timer itself.
    void (*end)(std::unique_ptr<Timer>& timer);
  };
  // The 1u results count the waits that were ended. Setting a new expiry ends a wait too, even
  // when it equals the old one.
  const Case cases[] = {
      {"cancel", [](std::unique_ptr<Timer>& timer) { EXPECT_EQ(timer->cancel(), 1u); }},
      {"expiresAfter", [](std::unique_ptr<Timer>& timer) { EXPECT_EQ(timer->expiresAfter(1s), 1u); }},
      {"expiresAt", [](std::unique_ptr<Timer>& timer) { EXPECT_EQ(timer->expiresAt(timer->expiry()), 1u); }},
      {"destroy", [](std::unique_ptr<Timer>& timer) { timer.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto timer = clock_.makeTimer(manual_.executor());
    timer->expiresAfter(10s);
    std::vector<std::error_code> results;
    timer->asyncWait([&](std::error_code error) { results.push_back(error); });

    c.end(timer);
    // Delivers the handler, which in the destroy case runs after its timer is gone. Collecting
    // results in a vector would also expose a second call.
    manual_.runUntilIdle();

    EXPECT_EQ(results, (std::vector<std::error_code>{asio::error::operation_aborted}));
    EXPECT_EQ(clock_.pendingTimers(), 0u);
  }
}

TEST_F(ManualClockTest, AwaitedWaitThrowsWhenCancelled) {
  auto timer = clock_.makeTimer(manual_.executor());
  timer->expiresAfter(1h);
  std::optional<std::error_code> thrown;
  coSpawn(manual_.executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await timer->wait();
    } catch (const std::system_error& error) {
      thrown = error.code();
    }
  });
  // Brings the coroutine to its wait first; a cancel before that would find no wait to end.
  manual_.runUntilIdle();
  timer->cancel();
  manual_.runUntilIdle();

  EXPECT_EQ(thrown, std::error_code(asio::error::operation_aborted));
}

TEST_F(ManualClockTest, TheShorterSleepOfARaceCancelsTheLonger) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::size_t> winner;
  coSpawn(manual_.executor(), [&]() -> asio::awaitable<void> {
    // The result is a variant whose index names the operand that finished first, here 1 for the
    // second sleep. The losing sleep is cancelled before the race completes, which is why no timer
    // is left pending.
    auto result = co_await (clock_.sleep(10s) || clock_.sleep(1s));
    winner = result.index();
  });

  clock_.advance(1s);

  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(ManualClockTest, TimerMadeOnAQueueRunsItsHandlerOnTheQueue) {
  SerialQueue queue("debounce", manual_);
  queue.setSpecific(7, 70);
  auto timer = clock_.makeTimer(queue.executor());
  timer->expiresAfter(300ms);
  // The outer optional tells whether the handler ran at all, the inner one whether key 7 was found
  // where it ran.
  std::optional<std::pair<bool, std::optional<std::intptr_t>>> seen;
  timer->asyncWait(
      [&](std::error_code) { seen.emplace(queue.isCurrent(), SerialQueue::currentSpecific(7)); });

  clock_.advance(300ms);

  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->first);
  EXPECT_EQ(seen->second, 70);
}

TEST(ManualClockWallTest, WallMovesWithSteadyTimeUntilSetOnItsOwn) {
  ManualExecutor manual;
  const system_clock::time_point startWall = system_clock::time_point(1'700'000'000s);
  ManualClock clock(manual, startWall);
  const steady_clock::time_point startSteady = clock.steadyNow();

  clock.advance(90s);
  EXPECT_EQ(clock.wallNow(), startWall + 90s);
  EXPECT_EQ(clock.steadyNow(), startSteady + 90s);

  // A day backwards, to show that setting the wall time leaves steady time at 90s. The next
  // advance then moves both by 5s, the wall from its new value.
  const system_clock::time_point jumped = startWall - 24h;
  clock.setWallNow(jumped);
  EXPECT_EQ(clock.wallNow(), jumped);
  EXPECT_EQ(clock.steadyNow(), startSteady + 90s);

  clock.advance(5s);
  EXPECT_EQ(clock.wallNow(), jumped + 5s);
  EXPECT_EQ(clock.steadyNow(), startSteady + 95s);
}

TEST(SystemClockTest, ASleepEndsOnARealLoopNoEarlierThanAsked) {
  asio::io_context loop(1);
  // Keeps run() from returning for lack of work before the coroutine is spawned.
  auto work = asio::make_work_guard(loop);
  std::thread loopThread([&loop] { loop.run(); });
  Clock& clock = Clock::system();

  std::promise<nanoseconds> slept;
  auto future = slept.get_future();
  coSpawn(loop.get_executor(), [&]() -> asio::awaitable<void> {
    steady_clock::time_point before = clock.steadyNow();
    co_await clock.sleep(10ms);
    slept.set_value(clock.steadyNow() - before);
  });

  // A deadlock guard only; the sleep itself is 10 ms.
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  EXPECT_GE(future.get(), nanoseconds(10ms));
  // Must come before the join: while the guard is held, run() does not return and the join would
  // block forever.
  work.reset();
  loopThread.join();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
