// The processing queue manager on the test world's manual executor: progress notices on both paths
// (with and without "totalItems"), the integer-keyed dictionaries, the OCR backlog, the visible
// items with their promotion, and the weakly held observers.
#include "ai/ProcessingQueueManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using State = PipelineProcessingState;
using Stage = PipelineStage;

// Records what the status bar would read when told.
class RecordingObserver final : public ProcessingQueueObserver {
 public:
  // Runs once per notification. The stored Progress is a copy taken at that moment, so a test can
  // check each step on its own even after later notices have changed the manager.
  void processingQueueManagerDidUpdate(ProcessingQueueManager& manager) override {
    seen.push_back(manager.progress());
    // Kept only to compare identity; the tests never call through it.
    managers.push_back(&manager);
  }
  std::vector<ProcessingQueueManager::Progress> seen;
  std::vector<ProcessingQueueManager*> managers;
};

// The world is a base class, so the main queue, notification centre, clock and manual executor are
// built before the manager and destroyed after it.
class ProcessingQueueManagerTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  ProcessingQueueManagerTest() {
    ProcessingQueueManager::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    // The paths come in by value, so the coroutine owns them however late it is run. The set is
    // recorded when the coroutine body runs, not when updateVisibleItems() returns, which lets a
    // test see the gap between the two.
    options.promoteVisible = [this](std::set<std::string> paths) -> asio::awaitable<void> {
      promotions.push_back(std::move(paths));
      co_return;
    };
    // The manager is tied to the main queue, so it is created and given its observer there. sync()
    // blocks until the lambda is done, which makes capturing the local options by reference sound.
    main.queue().sync([&] {
      manager = std::make_unique<ProcessingQueueManager>(std::move(options));
      manager->addObserver(observer);
    });
  }
  ~ProcessingQueueManagerTest() override {
    // Released on the main queue while the world still exists. A test that has already reset the
    // manager gets here with a null pointer, and resetting that does nothing.
    main.queue().sync([&] { manager.reset(); });
  }

  // The pipeline posts from its own queue; the manager applies it in a main-queue job.
  void postProgress(const json& userInfo) {
    center.post(quorvelProcessingProgress, userInfo);
    // Posting only queues the job. Running the executor until idle means a caller can read
    // progress() straight after this returns.
    manual.runUntilIdle();
  }
  ProcessingQueueManager::Progress progress() {
    return main.queue().sync([&] { return manager->progress(); });
  }

  // This is the strong reference that keeps the observer alive, since the manager holds observers
  // weakly. It also lets a test read what was seen after the manager is gone.
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::vector<std::set<std::string>> promotions;
  std::unique_ptr<ProcessingQueueManager> manager;
};

// ---- Progress notices ----------------------------------------------------------------------------

TEST_F(ProcessingQueueManagerTest, TotalItemsAloneFillsThePairsAndKeepsTheStateCounts) {
  // Without totalItems the counts come from the states. This first notice plants 6 pending items,
  // which the second notice, carrying no stateCounts, has to leave alone.
  postProgress({{"stateCounts", {{"0", 6}}}});
  postProgress({{"totalItems", 10}, {"completedItems", 4}});

  const auto p = progress();
  // No pending or outstanding counts were sent, so they read as 0 and the done value is total
  // minus 0, that is 10 of 10. The tags pair instead takes completedItems, 4 of 10.
  EXPECT_EQ(p.embeddingProgress, (ProcessingProgressPair{10, 10}));
  EXPECT_EQ(p.summariesProgress, (ProcessingProgressPair{10, 10}));
  EXPECT_EQ(p.titleProgress, (ProcessingProgressPair{10, 10}));
  EXPECT_EQ(p.tagsProgress, (ProcessingProgressPair{4, 10}));
  EXPECT_TRUE(p.isProcessing);
  EXPECT_TRUE(p.failedCounts.empty());
  EXPECT_TRUE(p.noContentCounts.empty());
  EXPECT_EQ(p.stateCounts, (std::map<State, std::int64_t>{{State::pending, 6}}));
  EXPECT_EQ(p.totalItems, 10);
  EXPECT_EQ(p.completedItems, 4);
  EXPECT_EQ(observer->seen.size(), 2u);
}

TEST_F(ProcessingQueueManagerTest, TotalItemsPathDefaultsFollowPendingAndOutstandingWork) {
  // With totalItems 10 and embeddingPending 3 the embedding pair becomes 10 - 3 = 7 of 10. The
  // embeddingTotal of 99 must have no effect here, since on this path totalItems is the total of
  // each pair.
  postProgress({{"totalItems", 10},
                {"completedItems", 10},
                {"embeddingPending", 3},
                {"llmOutstanding", -2},
                {"overall", 0.75},
                {"ocrFailed", 2},
                {"ocrNoContent", 1},
                {"embeddingTotal", 99}});
  auto p = progress();
  EXPECT_EQ(p.embeddingProgress, (ProcessingProgressPair{7, 10}));
  EXPECT_EQ(p.summariesProgress, (ProcessingProgressPair{10, 10})) << "negative outstanding counts as 0";
  EXPECT_EQ(p.titleProgress, (ProcessingProgressPair{10, 10}));
  EXPECT_EQ(p.tagsProgress, (ProcessingProgressPair{10, 10}));
  EXPECT_DOUBLE_EQ(p.overallProgress, 0.75);
  // False although the embedding pair stands at 7 of 10: on this path an open embedding pair does
  // not keep processing on once completedItems has reached totalItems.
  EXPECT_FALSE(p.isProcessing);
  EXPECT_EQ(p.embeddingPendingCount, 3);
  // The raw value is stored unchanged; the floor at 0 applies only where the done counts are
  // derived from it.
  EXPECT_EQ(p.llmOutstandingCount, -2);
  EXPECT_EQ(p.ocrFailedCount, 2);
  EXPECT_EQ(p.ocrNoContentCount, 1);

  // The default for summaries and titles is 8 - 5 = 3. titleDone is an integer and replaces it
  // with 2, while summariesDone is a string and so leaves the 3 standing. ocrFailed is missing,
  // which sets the earlier 2 back to 0.
  postProgress({{"totalItems", 8},
                {"completedItems", 1},
                {"llmOutstanding", 5},
                {"titleDone", 2},
                {"summariesDone", "6"},
                {"overall", 1}});
  p = progress();
  EXPECT_EQ(p.summariesProgress, (ProcessingProgressPair{3, 8})) << "a value of the wrong type is absent";
  EXPECT_EQ(p.titleProgress, (ProcessingProgressPair{2, 8}));
  EXPECT_DOUBLE_EQ(p.overallProgress, 1.0) << "an integer counts as a number";
  EXPECT_EQ(p.ocrFailedCount, 0);
}

TEST_F(ProcessingQueueManagerTest, IntegerKeyedDictionariesMapOntoStatesAndStages) {
  // Key "8" is complete. "42" is an integer but no known state, and its 3 items land under
  // pending. "x", "4.0" and "+2" do not read as integer keys and are dropped, as is key "2", whose
  // value is a string. For stages an unknown number is dropped instead of mapped: "1" and "-1"
  // leave no entry. A count of 0 is kept.
  postProgress({{"totalItems", 8},
                {"stateCounts", {{"8", 5}, {"42", 3}, {"x", 1}, {"4.0", 9}, {"+2", 9}, {"2", "7"}}},
                {"failedCounts", {{"0", 2}, {"1", 7}, {"6", 1}}},
                {"noContentCounts", {{"4", 3}, {"-1", 5}, {"2", 0}}}});
  const auto p = progress();
  EXPECT_EQ(p.stateCounts, (std::map<State, std::int64_t>{{State::pending, 3}, {State::complete, 5}}));
  EXPECT_EQ(p.failedCounts, (std::map<Stage, std::int64_t>{{Stage::embeddings, 2}, {Stage::tags, 1}}));
  EXPECT_EQ(p.noContentCounts, (std::map<Stage, std::int64_t>{{Stage::summary, 0}, {Stage::title, 3}}));

  // Absent dictionaries: the failure counts empty, the state counts as they were.
  postProgress({{"totalItems", 8}});
  EXPECT_TRUE(progress().failedCounts.empty());
  EXPECT_EQ(progress().stateCounts.size(), 2u);
}

TEST_F(ProcessingQueueManagerTest, WithoutTotalItemsTheStateCountsGiveTheTotals) {
  // Plants values the next notice must either replace (the total of 20) or keep (the 4 pending and
  // 6 outstanding).
  postProgress({{"totalItems", 20}, {"embeddingPending", 4}, {"llmOutstanding", 6}});
  // 5.0 is a floating-point number, so totalItems counts as absent and the other path runs. The
  // total is then the sum of the states, 3 + 2 = 5, and the completed items are the 2 under key
  // "8".
  postProgress({{"totalItems", 5.0},
                {"stateCounts", {{"0", 3}, {"8", 2}}},
                {"embeddingDone", 3},
                {"embeddingTotal", 3},
                {"titleDone", 1},
                {"titleTotal", 2},
                {"overall", 0.5}});
  auto p = progress();
  EXPECT_EQ(p.totalItems, 5);
  EXPECT_EQ(p.completedItems, 2);
  EXPECT_EQ(p.embeddingProgress, (ProcessingProgressPair{3, 3}));
  EXPECT_EQ(p.titleProgress, (ProcessingProgressPair{1, 2}));
  EXPECT_EQ(p.summariesProgress, (ProcessingProgressPair{0, 0}));
  // The title pair, at 1 of 2, is what holds processing open; the embedding pair is complete and
  // the pairs without keys are 0 of 0.
  EXPECT_TRUE(p.isProcessing);
  EXPECT_DOUBLE_EQ(p.overallProgress, 0.5);
  EXPECT_EQ(p.embeddingPendingCount, 4) << "kept on this path";
  EXPECT_EQ(p.llmOutstandingCount, 6);

  // No state counts: the totals stay; every pair complete ends processing.
  postProgress({{"tagsDone", 2}, {"tagsTotal", 2}});
  p = progress();
  EXPECT_EQ(p.totalItems, 5);
  EXPECT_EQ(p.completedItems, 2);
  EXPECT_FALSE(p.isProcessing);

  // Without a complete count the completed items are 0.
  postProgress({{"stateCounts", {{"3", 4}}}});
  // The completed count is derived anew whenever state counts arrive, so the 2 from before does
  // not survive a dictionary that lacks key "8".
  EXPECT_EQ(progress().completedItems, 0);
  EXPECT_EQ(progress().totalItems, 4);
}

TEST_F(ProcessingQueueManagerTest, NoticesApplyInArrivalOrderEachWholeBeforeObserversRun) {
  // All three are posted before the executor runs, so they wait together. Had the manager merged
  // them, or told observers only after the last, the first snapshot would not show a total of 3.
  center.post(quorvelProcessingProgress, json{{"totalItems", 3}, {"completedItems", 1}});
  center.post(quorvelProcessingProgress, json{{"totalItems", 4}, {"completedItems", 4}});
  center.post(quorvelProcessingProgress, std::string("not an object"));
  manual.runUntilIdle();
  ASSERT_EQ(observer->seen.size(), 3u);
  EXPECT_EQ(observer->seen[0].totalItems, 3);
  EXPECT_EQ(observer->seen[0].tagsProgress, (ProcessingProgressPair{1, 3}));
  EXPECT_TRUE(observer->seen[0].isProcessing);
  EXPECT_EQ(observer->seen[1].totalItems, 4);
  EXPECT_EQ(observer->seen[1].tagsProgress, (ProcessingProgressPair{4, 4}));
  EXPECT_FALSE(observer->seen[1].isProcessing);
  // A payload that is no object reads as empty user info.
  EXPECT_EQ(observer->seen[2].tagsProgress, (ProcessingProgressPair{0, 0}));
  // Empty user info takes the path without totalItems: the pairs fall to 0 of 0, but with no state
  // counts the total of 4 stays.
  EXPECT_EQ(observer->seen[2].totalItems, 4);
}

TEST_F(ProcessingQueueManagerTest, NoticeQueuedForAReleasedManagerIsIgnored) {
  center.post(quorvelProcessingProgress, json{{"totalItems", 3}});
  // The job for the notice is already queued when the manager goes. It must find the manager gone
  // instead of using a dangling pointer, and it must tell no observer.
  main.queue().sync([&] { manager.reset(); });
  manual.runUntilIdle();
  EXPECT_TRUE(observer->seen.empty());
}

// ---- OCR -------------------------------------------------------------------------------------------

TEST_F(ProcessingQueueManagerTest, OCRMetricsClampEndAndCountFromTheDoneSoFar) {
  postProgress({{"totalItems", 1}, {"ocrFailed", 3}, {"ocrNoContent", 2}});
  // Drops the snapshot of the setup notice, so the counts below cover OCR calls only.
  observer->seen.clear();

  // -4 is raised to 0, and with nothing pending or in progress the update ends OCR by itself.
  // Ending clears the failed count of 3 but keeps the no-content count of 2.
  onMain([&] { manager->updateOCRMetrics(-4, 0); });
  ASSERT_EQ(observer->seen.size(), 1u) << "the end inside the update notifies once";
  auto p = progress();
  EXPECT_EQ(p.ocrPendingCount, 0);
  EXPECT_EQ(p.ocrInProgress, 0);
  EXPECT_FALSE(p.isOCRProcessing);
  EXPECT_EQ(p.ocrFailedCount, 0);
  EXPECT_EQ(p.ocrNoContentCount, 2);

  onMain([&] { manager->updateOCRMetrics(3, 2); });
  p = progress();
  // The total is done plus pending plus in progress: 0 + 3 + 2 = 5.
  EXPECT_EQ(p.ocrProgress, (ProcessingProgressPair{0, 5}));
  EXPECT_TRUE(p.isOCRProcessing);
  EXPECT_EQ(p.ocrPendingCount, 3);
  EXPECT_EQ(p.ocrInProgress, 2);

  onMain([&] { manager->endOCR(); });
  // One notification each for the clamped update, the update to 3 and 2, and this end.
  EXPECT_EQ(observer->seen.size(), 3u);
  p = progress();
  EXPECT_FALSE(p.isOCRProcessing);
  EXPECT_EQ(p.ocrProgress, (ProcessingProgressPair{0, 0}));
  EXPECT_EQ(p.ocrNoContentCount, 2);
}

TEST_F(ProcessingQueueManagerTest, ARecognisedImageAdvancesTheDoneCountWithinTheTotal) {
  onMain([&] { manager->updateOCRMetrics(2, 1); });
  observer->seen.clear();

  onMain([&] { manager->recordOCRCompletion(); });
  ASSERT_EQ(observer->seen.size(), 1u);
  EXPECT_EQ(progress().ocrProgress, (ProcessingProgressPair{1, 3}));
  // The total starts at 0 + 2 + 1 = 3 and one image is already done. These three calls go to 2 of
  // 3, 3 of 3, and then, as a fourth would pass the total, 4 of 4.
  onMain([&] {
    manager->recordOCRCompletion();
    manager->recordOCRCompletion();
    manager->recordOCRCompletion();
  });
  // Done never passes the total, which grows with it.
  EXPECT_EQ(progress().ocrProgress, (ProcessingProgressPair{4, 4}));

  // After the end, one more recognition starts the display again.
  onMain([&] { manager->endOCR(); });
  onMain([&] { manager->recordOCRCompletion(); });
  const ProcessingQueueManager::Progress p = progress();
  EXPECT_EQ(p.ocrProgress, (ProcessingProgressPair{1, 1}));
  EXPECT_TRUE(p.isOCRProcessing);
}

// ---- Visible items and observers ------------------------------------------------------------------

TEST_F(ProcessingQueueManagerTest, VisibleItemsAreStoredNotifiedThenPromoted) {
  const std::set<std::string> paths = {"/notes/a.md", "/notes/b.md"};
  // sync() runs the lambda without draining the manual executor, so the promotion is still queued
  // at the checks below. onMain() would already have run it.
  main.queue().sync([&] { manager->updateVisibleItems(paths); });
  EXPECT_EQ(observer->seen.size(), 1u);
  EXPECT_TRUE(promotions.empty()) << "the promotion starts after the observers were told";
  manual.runUntilIdle();
  EXPECT_EQ(promotions, std::vector<std::set<std::string>>{paths});
  EXPECT_EQ(main.queue().sync([&] { return manager->visibleItemPaths(); }), paths);
}

TEST_F(ProcessingQueueManagerTest, PromotionIsNotAwaited) {
  bool resumed = false;
  onMain([&] {
    // Replaces the fixture's callback with one that suspends for an hour of virtual time. It
    // writes to a local by reference, so the clock has to be advanced before the test returns.
    manager->setPromoteVisible([&](std::set<std::string>) -> asio::awaitable<void> {
      co_await clock.sleep(std::chrono::hours(1));
      resumed = true;
    });
    manager->updateVisibleItems({"/x"});
  });
  // The observer has been told while the promotion still sleeps, so updateVisibleItems() cannot be
  // waiting for it.
  EXPECT_EQ(observer->seen.size(), 1u);
  EXPECT_FALSE(resumed);
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(resumed);
}

TEST_F(ProcessingQueueManagerTest, ObserversAreHeldWeaklyAndOnce) {
  auto second = std::make_shared<RecordingObserver>();
  onMain([&] {
    // The fixture's constructor added this observer already, which makes this the second time.
    manager->addObserver(observer);
    manager->addObserver(second);
    // endOCR() notifies even when no OCR is under way, so it serves as a plain trigger here and
    // below.
    manager->endOCR();
  });
  EXPECT_EQ(observer->seen.size(), 1u) << "added twice, told once";
  EXPECT_EQ(observer->managers[0], manager.get());
  EXPECT_EQ(second->seen.size(), 1u);

  const std::weak_ptr<RecordingObserver> gone = second;
  second.reset();
  // By now one entry has expired and the other is removed, so this notification has nobody to
  // reach and must get past the dead entry.
  onMain([&] {
    manager->removeObserver(observer.get());
    manager->endOCR();
  });
  EXPECT_TRUE(gone.expired()) << "the manager does not keep an observer alive";
  EXPECT_EQ(observer->seen.size(), 1u);
}

TEST(ProcessingQueueManagerDeathTest, OffTheMainQueueIsFatal) {
  // In this style the child process runs the test binary afresh instead of carrying on from a bare
  // fork, which matters once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The manager is also constructed off the main queue here. The expected message names
  // updateOCRMetrics, so a death in the constructor would not satisfy the test.
  EXPECT_DEATH(
      {
        testing_support::AIRuntimeWorld world;
        ProcessingQueueManager::Options options;
        options.mainQueue = &world.main;
        options.notificationCenter = &world.center;
        ProcessingQueueManager manager(std::move(options));
        manager.updateOCRMetrics(1, 1);
      },
      testing_support::fatalMessage(
          "ProcessingQueueManager.updateOCRMetrics(pending:inProgress:) ran off the main queue"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
