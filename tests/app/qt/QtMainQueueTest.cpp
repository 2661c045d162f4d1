// The main queue on the Qt GUI loop: order and thread of posted jobs, main-thread checks, timers and
// coroutines on it, stopping the loop, and what happens to jobs once the queue is gone.
#include "app/qt/QtMainQueue.h"

#include "platform/Clock.h"
#include "platform/Coroutines.h"

#include "QtLoopTestSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

using testing_support::runLoopUntil;

// Checks that jobs posted to the main queue, or to its loop executor, run on the Qt event loop of
// the thread the tests run on. A test typically posts work that writes to its local variables,
// runs the loop with runLoopUntil() or exec(), then reads those variables back. Nothing posted
// runs until the loop does, so posting can finish before a test starts waiting. Cases that end the
// process, or that install the shared queue, run in a child process and are judged by its message
// or exit code.
class QtMainQueueTest : public testing::Test {
 protected:
  // The application has to exist before a QtMainQueue is made. A threadsafe death test runs its
  // test again from the start in the child, so this makes the child's application too.
  void SetUp() override { testing_support::qtApplication(); }
};

TEST_F(QtMainQueueTest, JobsPostedFromAnotherThreadRunInOrderOnTheGuiThreadAsTheMainQueue) {
  QtMainQueue queue;
  platform::MainQueue& main = queue.mainQueue();
  const std::thread::id gui = std::this_thread::get_id();
  std::vector<int> viaMain;
  std::vector<int> viaLoop;
  // Atomic so that the count stays defined even if a job did run on a wrong thread.
  std::atomic<int> offGuiOrNotCurrent = 0;
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      main.post([&, i] {
        viaMain.push_back(i);
        if (std::this_thread::get_id() != gui || !main.isCurrent()) ++offGuiOrNotCurrent;
      });
      asio::post(queue.loopExecutor(), [&, i] {
        viaLoop.push_back(i);
        if (std::this_thread::get_id() != gui || !main.isCurrent()) ++offGuiOrNotCurrent;
      });
    }
  });
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // would terminate the program. Both routes then hold 200 waiting jobs. Order is checked within
  // each route, not between the two.
  poster.join();
  ASSERT_TRUE(runLoopUntil([&] { return viaMain.size() == 200 && viaLoop.size() == 200; }));

  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(viaMain[i], i);
    EXPECT_EQ(viaLoop[i], i);
  }
  EXPECT_EQ(offGuiOrNotCurrent, 0);
}

TEST_F(QtMainQueueTest, IsCurrentOnTheGuiThreadAlsoInQtHandlersAndNotOnOtherThreads) {
  QtMainQueue queue;
  platform::MainQueue& main = queue.mainQueue();
  std::optional<bool> inQtHandler;
  // Qt calls this handler itself, with no posted job running, so isCurrent() has to hold for the
  // thread and not just inside the queue's own jobs.
  QTimer::singleShot(0, [&] { inQtHandler = main.isCurrent(); });
  ASSERT_TRUE(runLoopUntil([&] { return inQtHandler.has_value(); }));
  EXPECT_TRUE(*inQtHandler);

  // Starts as true so that the check passes only if the thread really wrote false; join() puts
  // that write before the read.
  bool onOtherThread = true;
  std::thread([&] { onOtherThread = main.isCurrent(); }).join();
  EXPECT_FALSE(onOtherThread);
}

TEST_F(QtMainQueueTest, ClockSleepsAndTimersOnTheMainQueueCompleteThere) {
  QtMainQueue queue;
  platform::MainQueue& main = queue.mainQueue();
  platform::SystemClock clock;
  const std::thread::id gui = std::this_thread::get_id();

  std::atomic<bool> slept = false;
  bool resumedOnMain = false;
  std::chrono::steady_clock::duration waited{};
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await clock.sleep(20ms);
    waited = std::chrono::steady_clock::now() - start;
    resumedOnMain = main.isCurrent() && main.queue().isCurrent() && std::this_thread::get_id() == gui;
    // Set last: the wait below ends on it, so waited and resumedOnMain are already filled in.
    slept = true;
  });

  std::unique_ptr<platform::Timer> fired = clock.makeTimer(main.executor());
  std::unique_ptr<platform::Timer> cancelled = clock.makeTimer(queue.loopExecutor());
  // Optional, because a default error_code already means success: an empty value tells "not called
  // yet" from "completed without error".
  std::optional<std::error_code> firedWith;
  std::optional<std::error_code> cancelledWith;
  bool handlersOnGui = true;
  fired->expiresAfter(10ms);
  fired->asyncWait([&](std::error_code error) {
    firedWith = error;
    handlersOnGui = handlersOnGui && std::this_thread::get_id() == gui;
  });
  // One hour is far past the ten-second limit of runLoopUntil(), so this wait can complete in time
  // only through cancel(), which gives operation_aborted.
  cancelled->expiresAfter(1h);
  cancelled->asyncWait([&](std::error_code error) {
    cancelledWith = error;
    handlersOnGui = handlersOnGui && std::this_thread::get_id() == gui;
  });
  QTimer::singleShot(0, [&] { cancelled->cancel(); });

  ASSERT_TRUE(runLoopUntil([&] { return slept && firedWith && cancelledWith; }));
  EXPECT_TRUE(resumedOnMain);
  EXPECT_GE(waited, 20ms);
  EXPECT_EQ(*firedWith, std::error_code());
  EXPECT_EQ(*cancelledWith, asio::error::operation_aborted);
  EXPECT_TRUE(handlersOnGui);
}

TEST_F(QtMainQueueTest, StopEndsTheLoopAfterTheRunningJob) {
  QtMainQueue queue;
  platform::MainQueue& main = queue.mainQueue();
  bool finishedJob = false;
  main.post([&] {
    // Stopping comes before the flag is set, so finishedJob shows that the running job still goes
    // on to its end.
    main.stop();
    finishedJob = true;
  });
  // exec() is called directly because runLoopUntil() would end the loop by itself. The deadline
  // exits with 1, so a result of 0 means that stop() ended it.
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  deadline.start(10s);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(finishedJob);
}

TEST_F(QtMainQueueTest, JobsLeftWhenTheQueueGoesAreDroppedUnrun) {
  // Counts the jobs still alive: each holds a copy, so two waiting jobs make the count 3, and it
  // is back at 1 once both are destroyed.
  auto sentinel = std::make_shared<int>(0);
  bool ran = false;
  asio::any_io_executor survivor;
  {
    QtMainQueue queue;
    survivor = queue.loopExecutor();
    queue.mainQueue().post([&ran, sentinel] { ran = true; });
    asio::post(queue.loopExecutor(), [&ran, sentinel] { ran = true; });
  }
  EXPECT_EQ(sentinel.use_count(), 1) << "the waiting jobs were destroyed with the queue";
  // An executor copy that outlives the queue drops what is posted to it.
  asio::post(survivor, [&ran, sentinel] { ran = true; });
  EXPECT_EQ(sentinel.use_count(), 1);
  // Gives anything still pending on the loop a chance to run before ran is checked.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST_F(QtMainQueueTest, AnExceptionEscapingAJobIsAFatalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The condition never holds, so without the fatal error the loop ends after 5 s, the statement
  // returns and EXPECT_DEATH fails.
  EXPECT_DEATH(
      {
        QtMainQueue queue;
        asio::post(queue.loopExecutor(), [] { throw std::runtime_error("boom"); });
        runLoopUntil([] { return false; }, 5s);
      },
      "Fatal error: Uncaught exception on the Qt main loop: boom");
}

TEST_F(QtMainQueueTest, MadeOffTheGuiThreadIsAFatalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SetUp() has already made the application, so here it is the thread alone that makes the
  // constructor fail.
  EXPECT_DEATH(std::thread([] { QtMainQueue queue; }).join(),
               "Fatal error: QtMainQueue made off the GUI thread or before the application");
}

// In a fresh process: the shared main queue can be installed only once per process.
TEST_F(QtMainQueueTest, InstallSharedMakesItTheProgramsMainQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries both results out of the child: 0 only if shared() is the installed queue
  // and the job ran as current on it. _Exit skips static destructors and exit handlers.
  EXPECT_EXIT(
      {
        platform::MainQueue& installed = QtMainQueue::installShared();
        bool ranAsShared = false;
        platform::MainQueue::shared().post([&] { ranAsShared = platform::MainQueue::shared().isCurrent(); });
        const bool ran = runLoopUntil([&] { return ranAsShared; }, 5s);
        std::_Exit(&platform::MainQueue::shared() == &installed && ran ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
