/*
 * Exercises how a coroutine leaves its queue for work elsewhere and comes back, and how results,
 * exceptions and cancellation travel with it. A case spawns a task on a home queue, hops away with
 * runOn for a plain function or awaitOn for a coroutine, and records where each part ran. Cases on
 * a ManualExecutor are stepped by hand, with a ManualClock where time matters; those on real
 * threads pass results back through promises. Cancellation enters through a task's handle and
 * surfaces as a system_error with operation_aborted at an await, so the coroutines note the code
 * where they catch it.
 */
#include "platform/Coroutines.h"

#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "support/Threading.h"

#include <atomic>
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

// A type of its own, so that catching it shows the exception crossed the queues with its type
// intact.
struct WorkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(CoroutinesTest, RunOnResumesOnTheCallersQueueOnAManualExecutor) {
  ManualExecutor manual;
  MainQueue main(manual);
  SerialQueue worker("worker", manual);
  // The defaults are the failing values, so a coroutine that never gets to the end fails the
  // expectations.
  struct Seen {
    bool startedOnMain = false;
    bool jobOnWorkerOnly = false;
    int value = 0;
    bool resumedOnMainOnly = false;
  } seen;

  coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    seen.startedOnMain = main.isCurrent();
    seen.value = co_await runOn(worker, [&] {
      // Both queues sit on the same executor, so a thread id would not tell them apart. Asking
      // both shows that main is not still marked current while the worker's job runs.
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
  // Taken before the task starts, as the reference that the ids seen by the coroutine are compared
  // with.
  std::thread::id homeThread = home->sync([] { return std::this_thread::get_id(); });

  struct Hop {
    std::thread::id ranOn;
    std::thread::id resumedOn;
    bool resumedOnHome;
  };
  std::promise<std::vector<Hop>> done;
  auto hops = done.get_future();
  // The closure refers to locals of the test, which stay valid because the test waits for the
  // promise, and setting it is the coroutine's last use of them.
  coSpawn(*home, [&]() -> asio::awaitable<void> {
    std::vector<Hop> seen;
    auto threadId = [] { return std::this_thread::get_id(); };
    // Onto another queue, then onto the bare pool executor.
    std::thread::id ranOn = co_await runOn(*other, threadId);
    seen.push_back(
        {ranOn, std::this_thread::get_id(), home->isCurrent() && SerialQueue::current() == home.get()});
    // A bare executor has no queue identity, so only the threads can be compared for this hop.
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
  // Being off the home thread is not enough for the first hop: it must have run on the other
  // queue's own thread. The pool hop has no such check, as either of its two threads may take the
  // job.
  EXPECT_EQ(seen[0].ranOn, other->sync([] { return std::this_thread::get_id(); }));
}

// Each way a coroutine awaits work elsewhere, as the hop it takes there and back; home is the
// executor of the coroutine's queue.
struct AwayHop {
  const char* name;
  // A plain function pointer, so the lambdas in the table capture nothing. The executors and the
  // value are passed by value and live in the coroutine's frame across its suspensions.
  asio::awaitable<int> (*hop)(asio::any_io_executor elsewhere, asio::any_io_executor home, int value);
};

const AwayHop kAwayHops[] = {
    {"runOn",
     [](asio::any_io_executor elsewhere, asio::any_io_executor, int value) -> asio::awaitable<int> {
       co_return co_await runOn(std::move(elsewhere), [value] { return value; });
     }},
    {"awaitOn",
     [](asio::any_io_executor elsewhere, asio::any_io_executor, int value) -> asio::awaitable<int> {
       // Captures nothing and takes its value as a parameter, so the body's frame holds all it
       // needs when it runs on the other executor.
       auto body = [](int inner) -> asio::awaitable<int> { co_return inner; };
       co_return co_await awaitOn(std::move(elsewhere), body(value));
     }},
    {"completion",
     [](asio::any_io_executor elsewhere, asio::any_io_executor home, int value) -> asio::awaitable<int> {
       // The task first waits for a job of the waiting coroutine's queue, so that it ends only
       // after the coroutine waits for it, and resumes it from elsewhere.
       auto task = [](asio::any_io_executor inner, int& into, int result) -> asio::awaitable<void> {
         co_await runOn(std::move(inner), [] {});
         into = result;
       };
       // completion() gives no value, so the task writes its result here by reference. That is
       // valid because this frame stays suspended until the task has ended.
       int seen = 0;
       co_await coSpawn(elsewhere, task(std::move(home), seen, value)).completion();
       co_return seen;
     }},
};

// The thread that hands the coroutine back keeps nothing of its queue: a queue with a thread of
// its own may go the moment its coroutine is back (the sanitizer build sees any later touch).
TEST(CoroutinesTest, AQueueWithItsOwnThreadMayGoAsSoonAsItsCoroutineIsBack) {
  // Shared by all rounds, while the home queue is made anew in each, so the handing thread
  // outlives the queues it hands back to.
  auto elsewhere = SerialQueue::withOwnThread("test.elsewhere");
  for (const AwayHop& away : kAwayHops) {
    SCOPED_TRACE(away.name);
    for (int round = 0; round < 1000; ++round) {
      auto home = SerialQueue::withOwnThread("test.home");
      std::promise<int> back;
      std::future<int> resumed = back.get_future();
      coSpawn(*home, [&]() -> asio::awaitable<void> {
        const int value = co_await away.hop(elsewhere->executor(), home->executor(), round);
        // Rounds count from 0, so -1 matches none of them, and resuming on the wrong queue fails
        // the same assertion as a wrong value.
        back.set_value(home->isCurrent() ? value : -1);
      });
      ASSERT_EQ(waitOrDie(resumed), round);
      // Runs as soon as the value arrives, when the elsewhere thread may still be finishing its
      // side of the hand-over. The many rounds give that overlap a chance to occur.
      home.reset();
    }
  }
}

// An executor over a queue's that counts its copies let go on one thread.
class WatchedExecutor {
 public:
  // Shared by all copies of one watched executor. The count is atomic because copies may be
  // destroyed on several threads; the thread id is set before the first copy exists and only read
  // afterwards.
  struct Watch {
    std::thread::id thread;
    std::atomic<int> copiesLetGo = 0;
  };

  WatchedExecutor(asio::any_io_executor inner, std::shared_ptr<Watch> watch) noexcept
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  // Asio requires executors to copy, move and compare without throwing. The defaulted moves also
  // leave the source's watch_ null, which the destructor relies on.
  WatchedExecutor(const WatchedExecutor&) noexcept = default;
  WatchedExecutor(WatchedExecutor&&) noexcept = default;
  WatchedExecutor& operator=(const WatchedExecutor&) noexcept = default;
  WatchedExecutor& operator=(WatchedExecutor&&) noexcept = default;
  // A moved-from copy holds nothing and is not counted.
  ~WatchedExecutor() {
    if (watch_ && std::this_thread::get_id() == watch_->thread) ++watch_->copiesLetGo;
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute(std::forward<Function>(function));
  }
  // Limited to the properties that any_io_executor itself supports, so that Asio's compile-time
  // checks get the same answer for the wrapper as for the executor inside.
  template <class Property>
  requires asio::can_query<const asio::any_io_executor&, Property>::value decltype(auto) query(
      const Property& property) const {
    return asio::query(inner_, property);
  }
  // Wraps the adjusted executor again with the same watch. Returning the inner one bare would let
  // copies made from it escape the count.
  template <class Property>
  requires asio::can_require<const asio::any_io_executor&, Property>::value WatchedExecutor
  require(const Property& property)
  const { return WatchedExecutor(asio::require(inner_, property), watch_); }
  template <class Property>
  requires asio::can_prefer<const asio::any_io_executor&, Property>::value WatchedExecutor
  prefer(const Property& property)
  const { return WatchedExecutor(asio::prefer(inner_, property), watch_); }
  // The watch takes part in equality, so wrappers of the same queue with different watches are not
  // equal.
  friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.watch_ == b.watch_;
  }
  friend bool operator!=(const WatchedExecutor& a, const WatchedExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<Watch> watch_;
};

// The same, seen without a race: no copy of the waiting coroutine's executor is let go on the
// thread that ran the work and handed the coroutine back.
TEST(CoroutinesTest, TheThreadThatHandsACoroutineBackKeepsNoCopyOfItsExecutor) {
  auto home = SerialQueue::withOwnThread("test.home");
  auto elsewhere = SerialQueue::withOwnThread("test.elsewhere");
  auto watch = std::make_shared<WatchedExecutor::Watch>();
  // The watched thread is the one that does the work, because letting go of a copy there is what
  // must not happen.
  watch->thread = elsewhere->sync([] { return std::this_thread::get_id(); });
  const asio::any_io_executor watchedHome = WatchedExecutor(home->executor(), watch);
  for (const AwayHop& away : kAwayHops) {
    SCOPED_TRACE(away.name);
    std::promise<int> back;
    std::future<int> resumed = back.get_future();
    coSpawn(watchedHome, [&]() -> asio::awaitable<void> {
      // The hop gets the plain home executor for its own use, so copies it makes of that one are
      // not counted. Only the waiting coroutine's executor, the one it was spawned on, is wrapped.
      back.set_value(co_await away.hop(elsewhere->executor(), home->executor(), 7));
    });
    EXPECT_EQ(waitOrDie(resumed), 7);
    // The result can arrive while the job on elsewhere is still winding up, so the queue is
    // drained before the count is read. exchange(0) then clears it for the next way of hopping.
    elsewhere->drain();
    EXPECT_EQ(watch->copiesLetGo.exchange(0), 0);
  }
}

TEST(CoroutinesTest, RunOnRethrowsOnTheCallersQueue) {
  ManualExecutor manual;
  SerialQueue home("home", manual);
  SerialQueue worker("worker", manual);
  // Empty if nothing was caught, which an empty message could not be told from.
  std::optional<std::string> caught;
  bool caughtOnHome = false;

  coSpawn(home, [&]() -> asio::awaitable<void> {
    try {
      // The declared int makes this a job with a result, though it only throws; left to deduction,
      // the lambda would return void.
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
    // A unique_ptr cannot be copied, so this compiles only if the result is moved all the way
    // back.
    moved = co_await runOn(worker, [] { return std::make_unique<int>(42); });
    co_await runOn(worker, [&] { voidRan = true; });
    // The explicit return type keeps the result a reference; without it the lambda would return a
    // string by value and the reference case would go untested.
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
    // Suspends and resumes as a later job, so the queue must be current again by then. The second
    // pair of entries checks that.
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
    // Posted before "before" is logged, yet it cannot run until the coroutine gives up the queue
    // at its yield, since a serial queue runs one job at a time.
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
  // Both tasks must be inside their sleeps before the cancel, which the two pending timers
  // confirm.
  manual.runUntilIdle();
  EXPECT_EQ(clock.pendingTimers(), 2u);
  EXPECT_FALSE(escaping.isFinished());

  escaping.cancel();
  catching.cancel();
  // The tasks are checked only after this run, which lets the cancelled sleeps resume them and the
  // exceptions unwind them. The one that escapes ends its task without being treated as an
  // uncaught failure.
  manual.runUntilIdle();

  EXPECT_TRUE(escaping.isFinished());
  EXPECT_TRUE(catching.isFinished());
  EXPECT_FALSE(passedTheSleep);
  EXPECT_EQ(seenByCatcher, std::error_code(asio::error::operation_aborted));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// What the body on the other queue and the caller that awaits it saw of a cancellation.
struct CancelledHop {
  std::optional<std::error_code> seenByBody;
  std::optional<std::error_code> seenByCaller;
  bool bodyRanAfterItsWait = false;
  bool callerRanAfterTheHop = false;
  // Virtual time at which the caller caught the cancellation; empty if it never did.
  std::optional<std::chrono::steady_clock::time_point> callerResumedAt;
};

// Notes the cancellation and throws it on, so that it also reaches the coroutine awaiting this
// one. The clock and the record are held by reference and must outlive the frame.
asio::awaitable<void> sleepingBody(Clock& clock, CancelledHop& seen) {
  try {
    co_await clock.sleep(1h);
  } catch (const std::system_error& error) {
    seen.seenByBody = error.code();
    throw;
  }
  seen.bodyRanAfterItsWait = true;
}

// Takes the executor by value because the frame outlives the call that creates it. The
// cancellation is swallowed after being recorded, so the coroutine ends normally.
asio::awaitable<void> callerOfSleepingBody(asio::any_io_executor elsewhere, Clock& clock, CancelledHop& seen) {
  try {
    co_await awaitOn(std::move(elsewhere), sleepingBody(clock, seen));
    seen.callerRanAfterTheHop = true;
  } catch (const std::system_error& error) {
    seen.seenByCaller = error.code();
    seen.callerResumedAt = clock.steadyNow();
  }
}

TEST(CoroutinesTest, CancellingTheCallerOfAwaitOnEndsTheWaitOfItsBodyOnTheOtherQueue) {
  ManualExecutor manual;
  ManualClock clock(manual);
  MainQueue main(manual);
  SerialQueue worker("worker", manual);
  const auto start = clock.steadyNow();
  CancelledHop direct;
  CancelledHop nested;
  TaskHandle directCaller = coSpawn(main.executor(), callerOfSleepingBody(worker.executor(), clock, direct));
  // Through a second hop: main awaits a coroutine on the worker that awaits one on main.
  auto outer = [&]() -> asio::awaitable<void> {
    co_await awaitOn(worker.executor(), callerOfSleepingBody(main.executor(), clock, nested));
  };
  TaskHandle nestedCaller = coSpawn(main.executor(), outer);
  // Carries both chains to their innermost sleeps, one of them on the worker and the other back on
  // main, hence two pending timers.
  manual.runUntilIdle();
  ASSERT_EQ(clock.pendingTimers(), 2u);

  directCaller.cancel();
  nestedCaller.cancel();
  manual.runUntilIdle();

  for (const CancelledHop* seen : {&direct, &nested}) {
    EXPECT_EQ(seen->seenByBody, std::error_code(asio::error::operation_aborted));
    EXPECT_EQ(seen->seenByCaller, std::error_code(asio::error::operation_aborted));
    // Resumed before the hour the body was waiting for.
    EXPECT_EQ(seen->callerResumedAt, start);
  }
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_TRUE(directCaller.isFinished());
  EXPECT_TRUE(nestedCaller.isFinished());

  // Goes past the one-hour deadlines, so a body or caller that was still waiting somewhere would
  // wake now and set its flag.
  clock.advance(2h);
  for (const CancelledHop* seen : {&direct, &nested}) {
    EXPECT_FALSE(seen->bodyRanAfterItsWait);
    EXPECT_FALSE(seen->callerRanAfterTheHop);
  }
}

TEST(CoroutinesTest, ACancelledCallerReachesABodyOnABarePoolThroughAStrand) {
  GlobalQueue pool(3);
  auto home = SerialQueue::withOwnThread("test.home");
  std::promise<void> waiting;
  auto bodyWaits = waiting.get_future();
  std::promise<std::error_code> ended;
  auto callerEnded = ended.get_future();
  // The body's timer runs on the body's executor; a day stands for a wait that never ends.
  auto body = [&]() -> asio::awaitable<void> {
    // Asks for the executor that the body was really given, so that its timer belongs to the same
    // one.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Signals just before the sleep begins, so the cancel may land on either side of that moment.
    // The caller must see operation_aborted both ways.
    waiting.set_value();
    co_await Clock::system().sleep(executor, std::chrono::hours(24));
  };
  TaskHandle caller = coSpawn(*home, [&]() -> asio::awaitable<void> {
    try {
      co_await awaitOn(pool.executor(), body());
      // An empty code means the body ended normally; the test then fails on the comparison instead
      // of waiting for an answer.
      ended.set_value({});
    } catch (const std::system_error& error) {
      ended.set_value(error.code());
    }
  });
  testing_support::waitOrDie(bodyWaits);
  caller.cancel();
  EXPECT_EQ(testing_support::waitOrDie(callerEnded), std::error_code(asio::error::operation_aborted));
}

TEST(CoroutinesTest, ABodyInASynchronousStepFinishesItAndStopsAtItsNextAwait) {
  ManualExecutor manual;
  ManualClock clock(manual);
  MainQueue main(manual);
  SerialQueue worker("worker", manual);
  SerialQueue store("store", manual);
  bool bodyStarted = false;
  bool written = false;
  bool bodyRanOn = false;
  std::optional<std::error_code> seenByCaller;
  auto body = [&]() -> asio::awaitable<void> {
    bodyStarted = true;
    // The write goes to a third queue, which leaves a moment when the body has started but the
    // write has not run.
    co_await runOn(store, [&] { written = true; });
    co_await clock.sleep(1s);
    bodyRanOn = true;
  };
  TaskHandle caller = coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await awaitOn(worker.executor(), body());
    } catch (const std::system_error& error) {
      seenByCaller = error.code();
    }
  });
  // Cancelled while the body's write waits on its queue.
  ASSERT_TRUE(manual.runUntil([&] { return bodyStarted; }));
  // Confirms that the run stopped inside that moment; were the write already done, the cancel
  // would not be tested against a step in progress.
  ASSERT_FALSE(written);
  caller.cancel();
  manual.runUntilIdle();
  // Reaches the time at which the body's one-second sleep would have ended, so a body that had
  // ignored the cancel would go on and set bodyRanOn.
  clock.advance(1s);

  EXPECT_TRUE(written);
  EXPECT_FALSE(bodyRanOn);
  EXPECT_EQ(seenByCaller, std::error_code(asio::error::operation_aborted));
}

TEST(CoroutinesTest, DetachedWorkRunsToItsEndThoughItsCallerIsCancelled) {
  ManualExecutor manual;
  ManualClock clock(manual);
  MainQueue main(manual);
  SerialQueue worker("worker", manual);
  // Three states: empty if the body never got past its sleep, otherwise what it was told about its
  // cancellation.
  std::optional<bool> cancelledInside;
  std::optional<int> value;
  std::optional<std::error_code> callersNextAwait;
  auto body = [&]() -> asio::awaitable<int> {
    co_await clock.sleep(1h);
    cancelledInside = co_await isCancelled();
    co_return 5;
  };
  TaskHandle caller = coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    // Only the wrapped await is shielded. The yield after it is the first await outside the
    // shield, so the cancel made during the hour surfaces there.
    value = co_await detachedFromCancellation(awaitOn(worker.executor(), body()));
    try {
      co_await yieldNow();
    } catch (const std::system_error& error) {
      callersNextAwait = error.code();
    }
  });
  manual.runUntilIdle();
  caller.cancel();
  manual.runUntilIdle();
  // The cancel has been delivered, yet the body still sleeps: no value has come back and its timer
  // is still pending.
  EXPECT_FALSE(value);
  EXPECT_EQ(clock.pendingTimers(), 1u);

  clock.advance(1h);
  EXPECT_EQ(cancelledInside, false);
  EXPECT_EQ(value, 5);
  // The caller itself stays cancelled.
  EXPECT_EQ(callersNextAwait, std::error_code(asio::error::operation_aborted));
  EXPECT_TRUE(caller.isFinished());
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
  // The handle is taken by value, so the waiter's frame keeps its own copy. The closure itself
  // must outlive the coroutines made from it, because they reach clock-side locals such as log
  // through it.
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
  // The first task logs its own line before its waiter does. The cancelled one throws out of its
  // sleep and logs nothing, so only its waiter's line appears.
  EXPECT_EQ(log, (std::vector<std::string>{"returned", "returning seen on main", "cancelled seen on main"}));

  // Afterwards, and for an empty handle, the wait ends at once.
  coSpawn(main.executor(), wait(returning, "again"));
  coSpawn(main.executor(), wait(TaskHandle(), "empty"));
  manual.runUntilIdle();
  // The three earlier lines plus one from each of these two waits.
  EXPECT_EQ(log.size(), 5u);
}

TEST(CoroutinesTest, ATaskDestroyedUnfinishedReleasesItsWaiters) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  {
    ManualExecutor manual;
    ManualClock clock(manual);
    TaskHandle sleeper = coSpawn(manual.executor(), [&]() -> asio::awaitable<void> { co_await clock.sleep(1h); });
    // Moves the only strong reference into the waiter's closure, so watched expires just when the
    // waiter's state is destroyed.
    coSpawn(manual.executor(), [sleeper, held = std::move(held)]() -> asio::awaitable<void> {
      co_await sleeper.completion();
    });
    // Runs until the waiter is suspended on the sleeper. Leaving the scope then destroys the clock
    // and the executor with both tasks unfinished.
    manual.runUntilIdle();
  }
  // The waiter held the task's handle; a cycle through the task's state would keep it forever.
  EXPECT_TRUE(watched.expired());
}

TEST(CoroutinesDeathTest, AnExceptionEscapingATaskIsFatal) {
  // This style starts the test binary afresh for the dying child instead of carrying on from a
  // bare fork, which is the sounder choice in a program that also uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualExecutor manual;
        coSpawn(manual.executor(), []() -> asio::awaitable<void> {
          // Puts the throw in a resumed step of the task rather than in its first one.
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
