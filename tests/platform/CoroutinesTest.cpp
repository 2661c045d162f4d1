#include "platform/Coroutines.h"

#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "support/Threading.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/error.hpp>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::waitOrDie;
using namespace std::chrono_literals;

struct WorkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(CoroutinesTest, RunOnResumesOnTheCallersQueueOnAManualExecutor) {
  ManualExecutor manual;
  MainQueue main(manual);
  SerialQueue worker("worker", manual);
  struct Seen {
    bool startedOnMain = false;
    bool jobOnWorkerOnly = false;
    int value = 0;
    bool resumedOnMainOnly = false;
  } seen;

  coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    seen.startedOnMain = main.isCurrent();
    seen.value = co_await runOn(worker, [&] {
      seen.jobOnWorkerOnly = worker.isCurrent() && !main.isCurrent();
      return 7;
    });
    seen.resumedOnMainOnly = main.isCurrent() && !worker.isCurrent();
  });
  manual.runUntilIdle();

  EXPECT_TRUE(seen.startedOnMain);
  EXPECT_TRUE(seen.jobOnWorkerOnly);
  EXPECT_EQ(seen.value, 7);
  EXPECT_TRUE(seen.resumedOnMainOnly);
}

TEST(CoroutinesTest, RunOnResumesOnTheCallersThread) {
  GlobalQueue pool(2);
  auto home = SerialQueue::withOwnThread("test.home");
  auto other = SerialQueue::withOwnThread("test.other");
  std::thread::id homeThread = home->sync([] { return std::this_thread::get_id(); });

  struct Hop {
    std::thread::id ranOn;
    std::thread::id resumedOn;
    bool resumedOnHome;
  };
  std::promise<std::vector<Hop>> done;
  auto hops = done.get_future();
  coSpawn(*home, [&]() -> asio::awaitable<void> {
    std::vector<Hop> seen;
    auto threadId = [] { return std::this_thread::get_id(); };
    // Onto another queue, then onto the bare pool executor.
    std::thread::id ranOn = co_await runOn(*other, threadId);
    seen.push_back(
        {ranOn, std::this_thread::get_id(), home->isCurrent() && SerialQueue::current() == home.get()});
    ranOn = co_await runOn(pool.executor(), threadId);
    seen.push_back(
        {ranOn, std::this_thread::get_id(), home->isCurrent() && SerialQueue::current() == home.get()});
    done.set_value(seen);
  });

  std::vector<Hop> seen = waitOrDie(hops);
  ASSERT_EQ(seen.size(), 2u);
  for (const Hop& hop : seen) {
    EXPECT_NE(hop.ranOn, homeThread);
    EXPECT_EQ(hop.resumedOn, homeThread);
    EXPECT_TRUE(hop.resumedOnHome);
  }
  EXPECT_EQ(seen[0].ranOn, other->sync([] { return std::this_thread::get_id(); }));
}

TEST(CoroutinesTest, RunOnRethrowsOnTheCallersQueue) {
  ManualExecutor manual;
  SerialQueue home("home", manual);
  SerialQueue worker("worker", manual);
  std::optional<std::string> caught;
  bool caughtOnHome = false;

  coSpawn(home, [&]() -> asio::awaitable<void> {
    try {
      co_await runOn(worker, []() -> int { throw WorkError("disk full"); });
    } catch (const WorkError& error) {
      caught = error.what();
      caughtOnHome = home.isCurrent();
    }
  });
  manual.runUntilIdle();

  EXPECT_EQ(caught, "disk full");
  EXPECT_TRUE(caughtOnHome);
}

TEST(CoroutinesTest, RunOnCarriesMoveOnlyVoidAndReferenceResults) {
  ManualExecutor manual;
  SerialQueue home("home", manual);
  SerialQueue worker("worker", manual);
  std::string ownedByWorker = "worker state";
  std::unique_ptr<int> moved;
  bool voidRan = false;
  std::string copied;

  coSpawn(home, [&]() -> asio::awaitable<void> {
    moved = co_await runOn(worker, [] { return std::make_unique<int>(42); });
    co_await runOn(worker, [&] { voidRan = true; });
    copied = co_await runOn(worker, [&]() -> const std::string& { return ownedByWorker; });
  });
  manual.runUntilIdle();

  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(*moved, 42);
  EXPECT_TRUE(voidRan);
  EXPECT_EQ(copied, "worker state");
}

TEST(CoroutinesTest, ACoroutineOnAQueueSeesTheQueuesSpecifics) {
  ManualExecutor manual;
  SerialQueue queue("db.write", manual);
  queue.setSpecific(1, 11);
  std::vector<std::optional<std::intptr_t>> specifics;
  std::vector<SerialQueue*> currents;

  coSpawn(queue, [&]() -> asio::awaitable<void> {
    specifics.push_back(SerialQueue::currentSpecific(1));
    currents.push_back(SerialQueue::current());
    co_await yieldNow();
    specifics.push_back(SerialQueue::currentSpecific(1));
    currents.push_back(SerialQueue::current());
  });
  manual.runUntilIdle();

  EXPECT_EQ(specifics, (std::vector<std::optional<std::intptr_t>>{11, 11}));
  EXPECT_EQ(currents, (std::vector<SerialQueue*>{&queue, &queue}));
}

TEST(CoroutinesTest, YieldNowLetsJobsAlreadyWaitingRunFirst) {
  ManualExecutor manual;
  SerialQueue queue("queue", manual);
  std::vector<std::string> log;

  coSpawn(queue, [&]() -> asio::awaitable<void> {
    queue.post([&] { log.push_back("posted"); });
    log.push_back("before");
    co_await yieldNow();
    log.push_back("after");
  });
  manual.runUntilIdle();

  EXPECT_EQ(log, (std::vector<std::string>{"before", "posted", "after"}));
}

TEST(CoroutinesTest, CancellingASleepingTaskEndsItQuietly) {
  ManualExecutor manual;
  ManualClock clock(manual);
  SerialQueue queue("queue", manual);
  bool passedTheSleep = false;
  std::optional<std::error_code> seenByCatcher;

  // One task lets the cancellation escape (the usual case), one catches it.
  TaskHandle escaping = coSpawn(queue, [&]() -> asio::awaitable<void> {
    co_await clock.sleep(1h);
    passedTheSleep = true;
  });
  TaskHandle catching = coSpawn(queue, [&]() -> asio::awaitable<void> {
    try {
      co_await clock.sleep(1h);
    } catch (const std::system_error& error) {
      seenByCatcher = error.code();
    }
  });
  manual.runUntilIdle();
  EXPECT_EQ(clock.pendingTimers(), 2u);
  EXPECT_FALSE(escaping.isFinished());

  escaping.cancel();
  catching.cancel();
  manual.runUntilIdle();

  EXPECT_TRUE(escaping.isFinished());
  EXPECT_TRUE(catching.isFinished());
  EXPECT_FALSE(passedTheSleep);
  EXPECT_EQ(seenByCatcher, std::error_code(asio::error::operation_aborted));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(CoroutinesTest, CompletionResumesTheWaiterOnItsOwnQueueOnceTheTaskEndsInAnyWay) {
  ManualExecutor manual;
  ManualClock clock(manual);
  MainQueue main(manual);
  SerialQueue worker("worker", manual);
  std::vector<std::string> log;

  TaskHandle returning = coSpawn(worker, [&]() -> asio::awaitable<void> {
    co_await clock.sleep(1s);
    log.push_back("returned");
  });
  TaskHandle cancelled = coSpawn(worker, [&]() -> asio::awaitable<void> { co_await clock.sleep(1h); });
  auto wait = [&](TaskHandle task, std::string name) -> asio::awaitable<void> {
    co_await task.completion();
    log.push_back(name + (main.isCurrent() ? " seen on main" : " seen elsewhere"));
  };
  coSpawn(main.executor(), wait(returning, "returning"));
  coSpawn(main.executor(), wait(cancelled, "cancelled"));
  manual.runUntilIdle();
  EXPECT_TRUE(log.empty());

  clock.advance(1s);
  cancelled.cancel();
  manual.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"returned", "returning seen on main", "cancelled seen on main"}));

  // Afterwards, and for an empty handle, the wait ends at once.
  coSpawn(main.executor(), wait(returning, "again"));
  coSpawn(main.executor(), wait(TaskHandle(), "empty"));
  manual.runUntilIdle();
  EXPECT_EQ(log.size(), 5u);
}

TEST(CoroutinesTest, ATaskDestroyedUnfinishedReleasesItsWaiters) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  {
    ManualExecutor manual;
    ManualClock clock(manual);
    TaskHandle sleeper = coSpawn(manual.executor(), [&]() -> asio::awaitable<void> { co_await clock.sleep(1h); });
    coSpawn(manual.executor(), [sleeper, held = std::move(held)]() -> asio::awaitable<void> {
      co_await sleeper.completion();
    });
    manual.runUntilIdle();
  }
  // The waiter held the task's handle; a cycle through the task's state would keep it forever.
  EXPECT_TRUE(watched.expired());
}

TEST(CoroutinesDeathTest, AnExceptionEscapingATaskIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualExecutor manual;
        coSpawn(manual.executor(), []() -> asio::awaitable<void> {
          co_await yieldNow();
          throw WorkError("lost write");
        });
        manual.runUntilIdle();
      },
      "Fatal error: Uncaught exception in a task: lost write");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
