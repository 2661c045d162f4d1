// The batcher of processed item ids on a manual executor and clock: windows of 100 ms, batches of
// at most 50, each handed over in a task of its own on the handler's executor.
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "sources/mail/MailTitleBatcher.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Ids = std::vector<std::int64_t>;

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(last - first + 1));
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

class MailTitleBatcherTest : public ::testing::Test {
 protected:
  // Awaits the enqueue from a task of its own, as the coordinator's observer does, and runs the
  // queues until it has returned.
  void enqueue(std::int64_t id) {
    bool returned = false;
    platform::coSpawn(manual.executor(), [this, id, &returned]() -> asio::awaitable<void> {
      auto enqueueing = batcher->enqueue(id, handler());
      co_await std::move(enqueueing);
      returned = true;
    });
    manual.runUntilIdle();
    ASSERT_TRUE(returned);
  }

  // Records each batch and whether it ran on the handler's queue; a held batch stays in its
  // handler for an hour of the clock.
  MailTitleBatcher::BatchHandler handler() {
    return [this](Ids ids) -> asio::awaitable<void> {
      batches.push_back(ids);
      ranOnHandlerQueue.push_back(handlerQueue.isCurrent());
      if (holdBatches) {
        co_await clock.sleep(1h);
        finished.push_back(ids);
      }
    };
  }

  platform::ManualExecutor manual;
  platform::ManualClock clock{manual};
  platform::SerialQueue handlerQueue{"test.mail-title-handler", manual};
  std::unique_ptr<MailTitleBatcher> batcher =
      std::make_unique<MailTitleBatcher>(manual.executor(), handlerQueue.executor(), clock);
  std::vector<Ids> batches;
  std::vector<Ids> finished;
  std::vector<bool> ranOnHandlerQueue;
  bool holdBatches = false;
};

TEST_F(MailTitleBatcherTest, OneIdAloneIsHandedOverAWindowLaterInABatchOfOne) {
  enqueue(7);
  clock.advance(99ms);
  EXPECT_TRUE(batches.empty());
  clock.advance(1ms);
  EXPECT_EQ(batches, (std::vector<Ids>{{7}}));
  EXPECT_EQ(ranOnHandlerQueue, (std::vector<bool>{true}));

  // The window has ended: nothing more comes, and the next id opens a window of its own.
  clock.advance(1s);
  enqueue(8);
  clock.advance(100ms);
  EXPECT_EQ(batches, (std::vector<Ids>{{7}, {8}}));
}

TEST_F(MailTitleBatcherTest, AnIdGivenThreeTimesInAWindowIsHandledOnceAndLaterIdsDoNotExtendTheWindow) {
  enqueue(3);
  clock.advance(30ms);
  enqueue(3);
  enqueue(1);
  clock.advance(60ms);
  enqueue(3);
  // 100 ms after the window's first id, not after its last.
  clock.advance(10ms);
  EXPECT_EQ(batches, (std::vector<Ids>{{1, 3}}));
  clock.advance(1s);
  EXPECT_EQ(batches.size(), 1U);
}

TEST_F(MailTitleBatcherTest, FiftyDistinctIdsAreHandedOverAtOnceAndTheWindowThenTakesOnlyLaterIds) {
  for (std::int64_t id = 1; id <= 49; ++id) enqueue(id);
  EXPECT_TRUE(batches.empty());
  enqueue(50);
  EXPECT_EQ(batches, (std::vector<Ids>{range(1, 50)}));

  clock.advance(20ms);
  enqueue(51);
  enqueue(52);
  clock.advance(79ms);
  EXPECT_EQ(batches.size(), 1U);
  clock.advance(1ms);
  EXPECT_EQ(batches, (std::vector<Ids>{range(1, 50), {51, 52}}));
}

TEST_F(MailTitleBatcherTest, AWindowEmptiedByAFullBatchHandsNothingOver) {
  for (std::int64_t id = 101; id <= 150; ++id) enqueue(id);
  clock.advance(1s);
  EXPECT_EQ(batches, (std::vector<Ids>{range(101, 150)}));
}

TEST_F(MailTitleBatcherTest, BatchesRunInTasksOfTheirOwnAndMayOverlap) {
  holdBatches = true;
  enqueue(1);
  clock.advance(100ms);
  // The first batch is still in its handler; the batcher takes ids and hands over the next one.
  enqueue(2);
  clock.advance(100ms);
  EXPECT_EQ(batches, (std::vector<Ids>{{1}, {2}}));
  EXPECT_TRUE(finished.empty());
  clock.advance(1h);
  EXPECT_EQ(finished, (std::vector<Ids>{{1}, {2}}));
}

TEST_F(MailTitleBatcherTest, ABatcherGoneDuringItsWindowDropsItsIds) {
  enqueue(5);
  clock.advance(50ms);
  batcher.reset();
  clock.advance(1s);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(clock.pendingTimers(), 0U);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
