/*
 * Exercises serial queues on their own thread, on a pool, on an asio loop and on a manual
 * executor, along with the main and global queues. The tests post jobs or hand one over with sync,
 * and read what the jobs wrote only after a drain, sync, join, future or pump has ordered the two.
 * The parameterized tests repeat the same checks for both real-thread backends, while manual
 * executors run jobs on the test's own thread. The death tests pin the fatal messages for a sync
 * that could never finish and for an exception that leaves a posted job.
 */
#include "platform/SerialQueue.h"

#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/Threading.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::waitOrDie;
using namespace std::chrono_literals;

// A type of its own, so that a test can tell that sync rethrows the job's exception itself and not
// some other runtime_error.
struct QueueTestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Queues that run on real threads: one with its own thread, one borrowing a pool's threads.
struct RealBackend {
  const char* name;
  // A plain function pointer, so the factories below must be lambdas without captures. The
  // own-thread one ignores the pool.
  std::unique_ptr<SerialQueue> (*make)(GlobalQueue& pool);
};

class RealQueueTest : public ::testing::TestWithParam<RealBackend> {
 protected:
  // Declared before queue_ so that it is destroyed after it; a pool-backed queue needs these
  // threads until it is gone.
  GlobalQueue pool_{4};
  std::unique_ptr<SerialQueue> queue_ = GetParam().make(pool_);
};

TEST_P(RealQueueTest, PostKeepsEachPostersOrderAndRunsOneJobAtATime) {
  constexpr int kPosters = 4;
  constexpr int kJobsEach = 500;
  std::vector<std::vector<int>> seen(kPosters);  // touched only on the queue
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;

  std::vector<std::thread> posters;
  for (int poster = 0; poster < kPosters; ++poster) {
    posters.emplace_back([&, poster] {
      for (int i = 0; i < kJobsEach; ++i) {
        queue_->post([&, poster, i] {
          // A previous value other than zero means that another job was between its add and its
          // subtract, so two jobs overlapped.
          if (running.fetch_add(1) != 0) overlapped = true;
          seen[poster].push_back(i);
          running.fetch_sub(1);
        });
      }
    });
  }
  // Joining first makes sure that every job has been posted. A drain begun earlier could finish
  // before the last posts arrived, and the reads below would race with them.
  for (auto& poster : posters) poster.join();
  queue_->drain();

  EXPECT_FALSE(overlapped);
  for (int poster = 0; poster < kPosters; ++poster) {
    ASSERT_EQ(seen[poster].size(), std::size_t{kJobsEach}) << "poster " << poster;
    // Only the order within one poster is promised; how the four posters interleave is left open.
    for (int i = 0; i < kJobsEach; ++i) ASSERT_EQ(seen[poster][i], i) << "poster " << poster;
  }
}

TEST_P(RealQueueTest, SyncRunsOnTheQueueAfterEarlierPosts) {
  std::vector<int> log;
  for (int i = 0; i < 100; ++i) queue_->post([&log, i] { log.push_back(i); });
  queue_->setSpecific(1, 11);

  // All values are taken inside one job and carried back together, since the same calls made on
  // the test thread give the opposite answers, as the checks at the end show.
  struct Seen {
    std::size_t logged;
    bool onQueue;
    std::thread::id thread;
    std::optional<std::intptr_t> specific;
    SerialQueue* current;
  };
  Seen seen = queue_->sync([&] {
    return Seen{log.size(), queue_->isCurrent(), std::this_thread::get_id(), SerialQueue::currentSpecific(1),
                SerialQueue::current()};
  });

  EXPECT_EQ(seen.logged, 100u);
  EXPECT_TRUE(seen.onQueue);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.specific, 11);
  EXPECT_EQ(seen.current, queue_.get());
  EXPECT_FALSE(queue_->isCurrent());
  EXPECT_EQ(SerialQueue::current(), nullptr);
  EXPECT_EQ(SerialQueue::currentSpecific(1), std::nullopt);
}

TEST_P(RealQueueTest, SyncReturnsValuesAndRethrows) {
  EXPECT_EQ(queue_->sync([] { return 42; }), 42);
  // A move-only result shows that sync moves the value out and never needs a copy.
  EXPECT_EQ(*queue_->sync([] { return std::make_unique<std::string>("moved"); }), "moved");
  std::string stored = "on the queue";
  // Equal addresses show that a returned reference still names the original string and not a copy.
  EXPECT_EQ(&queue_->sync([&]() -> std::string& { return stored; }), &stored);
  bool ran = false;
  queue_->sync([&] { ran = true; });
  EXPECT_TRUE(ran);

  EXPECT_THROW(queue_->sync([]() -> int { throw QueueTestError("bad row"); }), QueueTestError);
  // The queue goes on after a job threw.
  EXPECT_EQ(queue_->sync([] { return 7; }), 7);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, RealQueueTest,
    ::testing::Values(RealBackend{"OwnThread",
                                  [](GlobalQueue&) { return SerialQueue::withOwnThread("test.own"); }},
                      RealBackend{"Pool",
                                  [](GlobalQueue& pool) {
                                    return std::make_unique<SerialQueue>("test.pool", pool.executor());
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialQueueTest, OwnThreadIsNamedAfterTheLabel) {
  auto queue = SerialQueue::withOwnThread("qiv.quorvel.db.write");
  std::string name = queue->sync([] {
    // Linux limits a thread name to 15 characters plus the terminator. The 20-character label is
    // therefore cut to its first 15, which end at the dot after db; pthread_setname_np would
    // refuse the full label.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return std::string(buffer);
  });
  EXPECT_EQ(name, "qiv.quorvel.db.");
}

TEST(SerialQueueTest, DestroyingAnOwnThreadQueueRunsWhatWasPostedFirst) {
  auto queue = SerialQueue::withOwnThread("test.drain");
  std::promise<void> gate;
  // A shared_future can be copied, so the job below can hold the gate by value.
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> ran = 0;
  // The first job holds the queue so the rest are still waiting when destruction begins.
  queue->post([opened, &ran] {
    opened.wait();
    ++ran;
  });
  for (int i = 0; i < 100; ++i) queue->post([&ran] { ++ran; });

  // The gate has to open before the reset: destruction waits for the posted jobs, and the first
  // would otherwise block it forever. The gated job and the 100 after it give 101.
  gate.set_value();
  queue.reset();
  EXPECT_EQ(ran.load(), 101);
}

TEST(SerialQueueTest, SyncFromAJobOnALoopOntoAnotherQueueOfTheSameLoopRunsInline) {
  asio::io_context loop(1);
  // Keeps run from returning while the loop has no jobs. It is released at the end, without which
  // the join would never return.
  auto work = asio::make_work_guard(loop);
  std::thread loopThread([&loop] { loop.run(); });
  SerialQueue first("first", loop.get_executor());
  SerialQueue second("second", loop.get_executor());

  std::promise<std::pair<int, bool>> result;
  auto future = result.get_future();
  first.post([&] {
    // The loop's only thread is busy with this very job, so the inner one can finish only by
    // running inline. It yields 5 only if both queues count as current meanwhile, and the next
    // line checks that first alone is the innermost again.
    int value = second.sync([&] { return first.isCurrent() && second.isCurrent() ? 5 : -1; });
    result.set_value({value, SerialQueue::current() == &first});
  });
  EXPECT_EQ(waitOrDie(future), std::make_pair(5, true));

  work.reset();
  loopThread.join();
}

TEST(SerialQueueTest, OwnerSyncOntoAManualQueueRunsInlineAfterEarlierPosts) {
  ManualExecutor manual;
  SerialQueue queue("test.manual", manual);
  std::vector<std::string> log;
  queue.post([&] { log.push_back("first"); });
  queue.post([&] { log.push_back("second"); });

  // The sync runs the two waiting jobs first and then its own, all on this thread. The job posted
  // afterwards stays queued until the executor is pumped.
  std::thread::id ranOn = queue.sync([&] {
    log.push_back("sync");
    return std::this_thread::get_id();
  });
  queue.post([&] { log.push_back("after"); });

  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "sync"}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  manual.runUntilIdle();
  EXPECT_EQ(log.back(), "after");
}

TEST(SerialQueueTest, NestedSyncAnswersForTheInnermostQueue) {
  constexpr int kWriteKey = 1;
  constexpr int kReadKey = 2;
  ManualExecutor manual;
  SerialQueue write("db.write", manual);
  SerialQueue read("db.read", manual);
  write.setSpecific(kWriteKey, 11);
  read.setSpecific(kReadKey, 22);

  struct Where {
    SerialQueue* current;
    std::optional<std::intptr_t> write;
    std::optional<std::intptr_t> read;
    bool operator==(const Where&) const = default;
  };
  auto here = [&] {
    return Where{SerialQueue::current(), SerialQueue::currentSpecific(kWriteKey),
                 SerialQueue::currentSpecific(kReadKey)};
  };
  std::vector<Where> seen;
  write.post([&] {
    seen.push_back(here());
    // currentSpecific looks at the innermost queue only: inside this sync the write key gives
    // nothing although the write queue's job is still in progress, and the value 11 is back once
    // the sync returns.
    read.sync([&] { seen.push_back(here()); });
    seen.push_back(here());
  });
  manual.runUntilIdle();
  seen.push_back(here());

  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (Where{&write, 11, std::nullopt}));
  EXPECT_EQ(seen[1], (Where{&read, std::nullopt, 22}));
  EXPECT_EQ(seen[2], (Where{&write, 11, std::nullopt}));
  EXPECT_EQ(seen[3], (Where{nullptr, std::nullopt, std::nullopt}));
}

TEST(SerialQueueDeathTest, SyncOntoTheCallersOwnQueueIsFatal) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // matters because threads are involved. GoogleTest restores its flags after each test, so every
  // death test sets this itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = SerialQueue::withOwnThread("db.write");
        queue->sync([&] { queue->sync([] {}); });
      },
      "Fatal error: SerialQueue.sync onto its own queue: db.write");
  // The same rule holds without a real thread: the queue is recognised as the caller's own while
  // its job is being pumped.
  EXPECT_DEATH(
      {
        ManualExecutor manual;
        SerialQueue queue("db.read", manual);
        queue.post([&] { queue.sync([] {}); });
        manual.runUntilIdle();
      },
      "Fatal error: SerialQueue.sync onto its own queue: db.read");
}

TEST(SerialQueueDeathTest, SyncOntoAQueueWaitingBehindTheCallersQueueIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // inner's jobs go through outer, which is busy running the caller: this would never return.
  EXPECT_DEATH(
      {
        ManualExecutor manual;
        SerialQueue outer("outer", manual);
        SerialQueue inner("inner", outer.executor());
        outer.post([&] { inner.sync([] {}); });
        manual.runUntilIdle();
      },
      "Fatal error: SerialQueue.sync cannot reach its queue from here: inner");
}

// A posted job has no waiting caller to rethrow to, as sync has, so the process ends with the
// queue's label and the exception's text.
TEST(SerialQueueDeathTest, AnExceptionEscapingAPostedJobIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = SerialQueue::withOwnThread("sources");
        queue->post([] { throw QueueTestError("bad bookmark"); });
        queue->drain();
      },
      "Fatal error: Uncaught exception on queue sources: bad bookmark");
}

TEST(MainQueueTest, RunWaitsWhileEmptyAndRunsJobsOnTheCallingThreadUntilStop) {
  MainQueue main;
  std::atomic<bool> ranAsMain = false;
  std::thread::id ranOn;
  // The post may land before or after run begins; in the second case run has to wait on an empty
  // queue instead of returning.
  std::thread poster([&] {
    main.post([&] {
      ranAsMain = main.isCurrent();
      ranOn = std::this_thread::get_id();
      main.stop();
    });
  });
  EXPECT_EQ(main.run(), 0);
  poster.join();

  EXPECT_TRUE(ranAsMain);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(main.isCurrent());
}

TEST(MainQueueTest, StopBeforeRunEndsTheNextRun) {
  MainQueue main;
  // The stop is remembered until a run uses it up. If it stayed set, the second run below would
  // return before its job.
  main.stop();
  EXPECT_EQ(main.run(), 0);
  // And the loop can run again afterwards.
  bool ran = false;
  main.post([&] {
    ran = true;
    main.stop();
  });
  main.run();
  EXPECT_TRUE(ran);
}

TEST(MainQueueTest, OnAManualExecutorItIsCurrentOnlyInsideItsJobs) {
  ManualExecutor manual;
  MainQueue main(manual);
  SerialQueue other("other", manual);
  std::vector<bool> seen;
  main.post([&] { seen.push_back(main.isCurrent()); });
  other.post([&] { seen.push_back(main.isCurrent()); });
  // Posted last so that both earlier jobs run before the loop ends. This run also executes the
  // other queue's job, because both queues share the executor.
  main.post([&] { main.stop(); });

  EXPECT_EQ(main.run(), 0);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_FALSE(main.isCurrent());
}

TEST(GlobalQueueTest, RunsJobsConcurrentlyOffTheCallingThread) {
  GlobalQueue pool(2);
  std::latch bothStarted(2);
  std::promise<std::thread::id> first;
  std::promise<std::thread::id> second;
  auto firstRan = first.get_future();
  auto secondRan = second.get_future();
  // Each job waits for the other: only a pool running both at once finishes.
  pool.post([&] {
    bothStarted.arrive_and_wait();
    first.set_value(std::this_thread::get_id());
  });
  pool.post([&] {
    bothStarted.arrive_and_wait();
    second.set_value(std::this_thread::get_id());
  });
  std::thread::id a = waitOrDie(firstRan);
  std::thread::id b = waitOrDie(secondRan);
  // Both jobs are held at the latch at the same moment, so one thread cannot have run them both.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::this_thread::get_id());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
