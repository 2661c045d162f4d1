// The stage notices of the program's stage work on the orchestrator's queue over a real library
// file and the manual clock: recorded transitions with their back-pressure and notices, the
// coalesced progress notice from the stored counts (read back whole by the processing queue
// manager), the mixed-mode started notice and the title-queue idle probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/ProcessingQueueManager.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OnlineSourceCostWarningPolicy.h"
#include "database/ItemNotifications.h"
#include "pipeline/ProductionStageWorkTestSupport.h"
#include "support/AutomationLogEvents.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::folderNote;
using testing_support::ProductionStageWorkWorld;
using State = PipelineProcessingState;
using Work = ProductionPipelineStageWork;

// The expected log values and paths below contain this id as text ("5", "note-5.md"), so they
// depend on the value.
constexpr std::int64_t kItem = 5;

// The filter for noticeNames, which returns the matching notices in the order they were posted.
// The tests compare whole lists, so a stage notice missing here would go unnoticed. The progress
// notice is left out because it comes later from a batch and is counted separately.
const std::vector<std::string_view> kStageNotices = {quorvelItemProcessingStateChanged,
                                                     quorvelDidUpdateSummary, quorvelDidUpdateModelTitle,
                                                     quorvelDidUpdateTags, quorvelItemProcessingComplete};

// Operations start on the orchestrator's queue and run until they end or wait for the manual
// clock. Nothing moves that clock but the test, so a sleeping operation stays suspended until
// advance() reaches its time, and delays can be checked to the millisecond.
class StageNoticesTest : public ::testing::Test, protected ProductionStageWorkWorld {
 protected:
  // An operation started in a pipeline task on the orchestrator's queue; the flag says it ended.
  std::shared_ptr<bool> startOnQueue(std::function<asio::awaitable<void>()> operation) {
    // The flag is shared because the operation may still be asleep when this function returns; the
    // caller can then look at it again after moving the clock.
    auto done = std::make_shared<bool>(false);
    PipelineTask::start(orchestrator->queue().executor(),
                        [operation = std::move(operation), done](const PipelineTask::Mark&) {
                          return markDone(operation(), done);
                        });
    // This runs what is ready but does not move the clock. A false flag after it therefore means
    // that the operation is waiting for time to pass.
    manual.runUntilIdle();
    return done;
  }
  // Records a transition for an item that the test has already stored in the state to be
  // announced. The operation has to end without sleeping, so a test may not use this for more than
  // ten transitions within one second of clock time.
  void record(PipelineStage stage, std::int64_t id = kItem) {
    Item item = storedItem(id);
    PipelineStageAIContext context = stageContext(id, stage);
    EXPECT_TRUE(*startOnQueue([this, stage, item, context] {
      return work->recordSuccessfulTransition(*orchestrator, stage, item, context);
    }));
  }
  void schedule() {
    onQueue([this] { work->scheduleNotificationBatch(*orchestrator); });
  }
  // The clock jumps first and the handlers run afterwards, so all of them see the time at the end
  // of the jump. Tests that look for an exact moment therefore advance in two parts, such as 99 ms
  // and then 1 ms.
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    manual.runUntilIdle();
  }
  std::size_t progressNotices() const { return noticesNamed(quorvelProcessingProgress).size(); }
  std::vector<nlohmann::json> automationEvents(std::string_view kind) {
    // Work still queued is finished first, so that log lines on their way are in the file before
    // it is read.
    manual.runUntilIdle();
    return testing_support::automationLogEvents(dir / "automation.jsonl", kind);
  }

 private:
  // The flag is taken by value, so the coroutine keeps it alive on its own. It is set only after
  // the operation has ended; an exception leaves it false.
  static asio::awaitable<void> markDone(asio::awaitable<void> operation, std::shared_ptr<bool> done) {
    co_await std::move(operation);
    *done = true;
  }
};

// ---- Transitions ------------------------------------------------------------------------------------

TEST_F(StageNoticesTest, FinishingTagsPostsTheTagsNoticeThenTheCompletion) {
  addItem(folderNote(kItem, State::complete));
  // A number chosen by the test shows that the notices carry the current generation and not a
  // default.
  state().processingGeneration = 7;
  record(PipelineStage::tags);
  const std::vector<std::string> names = noticeNames(kStageNotices);
  EXPECT_EQ(names, (std::vector<std::string>{std::string(quorvelDidUpdateTags),
                                             std::string(quorvelItemProcessingComplete)}));
  // The tags notice names the file as well as the item, while the completion notice below has only
  // the item and the generation.
  EXPECT_EQ(
      noticesNamed(quorvelDidUpdateTags)[0].userInfo,
      (nlohmann::json{{"itemId", kItem}, {"filepath", "/Notes/note-5.md"}, {"processingGeneration", 7}}));
  EXPECT_EQ(noticesNamed(quorvelItemProcessingComplete)[0].userInfo,
            (nlohmann::json{{"itemId", kItem}, {"processingGeneration", 7}}));
  EXPECT_TRUE(noticesNamed(quorvelDidUpdateTags)[0].onMainQueue);

  const std::vector<nlohmann::json> events = automationEvents("pipelineStageProgress");
  ASSERT_EQ(events.size(), 1u);
  // All values in this log are text, the numbers included. The display name "note.md" differs from
  // the file name in the path, so the path is not where it comes from.
  EXPECT_EQ(events[0], (nlohmann::json{{"itemId", "5"},
                                       {"sourceId", "1"},
                                       {"displayName", "note.md"},
                                       {"stage", "tags"},
                                       {"processingState", "8"},
                                       {"onlineInFlight", "0"}}));
}

TEST_F(StageNoticesTest, FinishingEmbeddingsPostsOnlyTheStateChangeToTwo) {
  addItem(folderNote(kItem, State::embeddingsComplete));
  record(PipelineStage::embeddings);
  // The list must match as a whole, so this also proves that neither a model stage's notice nor
  // the completion is sent.
  EXPECT_EQ(noticeNames(kStageNotices),
            (std::vector<std::string>{std::string(quorvelItemProcessingStateChanged)}));
  EXPECT_EQ(noticesNamed(quorvelItemProcessingStateChanged)[0].userInfo.at("processingState"), 2);
}

TEST_F(StageNoticesTest, EachModelStagePostsItsOwnNotice) {
  // The item stays in the same state for both calls, so it is the stage passed in, and not the
  // stored state, that decides which notice goes out.
  addItem(folderNote(kItem, State::titleComplete));
  record(PipelineStage::summary);
  record(PipelineStage::title);
  EXPECT_EQ(noticeNames(kStageNotices), (std::vector<std::string>{std::string(quorvelDidUpdateSummary),
                                                                  std::string(quorvelDidUpdateModelTitle)}));
}

TEST_F(StageNoticesTest, AStaleRunRecordsNothing) {
  addItem(folderNote(kItem, State::complete));
  // The run is made stale before the transition is recorded. The operation still ends normally, as
  // record() expects, but it leaves no trace.
  registry.invalidateSet(kSetId, {SourceRunDomain::pipeline}, "test");
  record(PipelineStage::tags);
  // A batch would be posted after 100 ms, so 200 ms is long enough for a wrongly scheduled
  // progress notice to show up.
  advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(noticeNames(kStageNotices).empty());
  EXPECT_EQ(progressNotices(), 0u);
  EXPECT_TRUE(state().transitionTimestamps.empty());
  EXPECT_TRUE(automationEvents("pipelineStageProgress").empty());
}

TEST_F(StageNoticesTest, OnlyAnOnlineTransitionCountsWithTheCostMeter) {
  addItems({folderNote(kItem, State::complete), folderNote(6, State::complete)});
  OnlineSourceCostWarningRegistration registration;
  registration.sourceId = kFolderSource;
  registration.setId = kSetId;
  // The total and the threshold are far above what two requests at 0.01 can reach, so no cost
  // warning comes into play.
  registration.totalItemCount = 600;
  registration.thresholdUSD = 1000;
  run(meter.registerSource(registration));
  // Both items have a cost on record before their transitions. What differs between them later is
  // only the mode.
  for (const std::int64_t id : {kItem, std::int64_t{6}}) {
    run(meter.recordRequestCost({kFolderSource, id, PipelineStage::tags}, 0.01));
  }
  const auto sampled = [this] {
    // The count is read from the stored settings, so the meter has to write its state there first.
    // If nothing is stored, the null value equals no number and the check fails.
    run(meter.flushNow());
    const std::optional<std::vector<std::uint8_t>> bytes =
        defaults.data(OnlineSourceCostWarningMeter::kStoreKey);
    if (!bytes) return nlohmann::json();
    return nlohmann::json::parse(bytes->begin(),
                                 bytes->end())["sources"]["1"]["stageStates"]["tags"]["sampledItemCount"];
  };

  record(PipelineStage::tags, kItem);
  EXPECT_EQ(sampled(), 1);
  // In mixed mode the second transition does not reach the meter, so the sampled count stays at 1
  // although item 6 has a cost of its own.
  setAIMode(AIOperationalMode::mixed);
  record(PipelineStage::tags, 6);
  EXPECT_EQ(sampled(), 1);
  // The notices are posted all the same.
  EXPECT_EQ(noticeNames(kStageNotices).size(), 4u);
}

TEST_F(StageNoticesTest, TheEleventhTransitionWithinOneSecondSleeps) {
  for (int index = 0; index < 10; ++index) {
    EXPECT_TRUE(*startOnQueue([this] { return work->enforceBackpressure(*orchestrator); })) << index;
  }
  // The clock has not moved since the loop began, so ten timestamps lie within the last second and
  // the window is full.
  const std::shared_ptr<bool> eleventh =
      startOnQueue([this] { return work->enforceBackpressure(*orchestrator); });
  EXPECT_FALSE(*eleventh);
  // The sleep lasts 120 ms: at 119 ms the operation is still waiting, and one more millisecond
  // ends it.
  advance(std::chrono::milliseconds(119));
  EXPECT_FALSE(*eleventh);
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(*eleventh);
}

TEST_F(StageNoticesTest, TransitionsOneSecondApartNeverSleep) {
  for (int index = 0; index < 15; ++index) {
    EXPECT_TRUE(*startOnQueue([this] { return work->enforceBackpressure(*orchestrator); })) << index;
    clock.advance(std::chrono::milliseconds(1000));
  }
  // A timestamp that is exactly one second old no longer counts. Each call drops the one before it
  // and adds its own, so one is left after 15 calls; if the edge still counted, two would be left.
  EXPECT_EQ(state().transitionTimestamps.size(), 1u);
}

TEST_F(StageNoticesTest, TheStartedNoticeComesOnlyForAnItemOfAMixedSet) {
  addItem(folderNote(kItem, State::summaryInProgress));
  const auto started = [this] {
    return startOnQueue([this] {
      return work->postProcessingStartedIfNeededForCurrentMode(*orchestrator, kItem, "/Notes/note-5.md",
                                                               State::summaryInProgress);
    });
  };
  // The world starts in online mode, where the call ends without posting anything. The same call
  // posts once the mode is mixed.
  started();
  EXPECT_TRUE(noticesNamed(quorvelItemProcessingStateChanged).empty());
  setAIMode(AIOperationalMode::mixed);
  started();
  const auto posted = noticesNamed(quorvelItemProcessingStateChanged);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].userInfo.at("processingState"), 3);
}

// ---- Progress ---------------------------------------------------------------------------------------

TEST(StageProgressPayloadTest, CountsBecomeTheEighteenKeys) {
  // The five groups add up to 10 items. A stage counts as done for each item at or past its
  // finished state, so the counts overlap from stage to stage.
  const ProcessingStateCounts counts = {{State::pending, 2},
                                        {State::embeddingInProgress, 1},
                                        {State::embeddingsComplete, 3},
                                        {State::summaryComplete, 1},
                                        {State::complete, 3}};
  FailedItemCounts failed;
  // The failure counts are passed in apart from the state counts and do not change the totals:
  // there are still 10 items.
  failed.failed = {{PipelineStage::title, 2}};
  failed.noContent = {{PipelineStage::embeddings, 1}};
  failed.ocrFailed = 4;
  failed.ocrNoContent = 5;
  const nlohmann::json payload = Work::progressPayload(counts, failed);
  // Embeddings are done for 3 + 1 + 3 = 7 items, summaries for 1 + 3 = 4, titles and tags for the
  // 3 complete ones. Pending for embeddings are 2 + 1 = 3, outstanding for the models 7 - 3 = 4,
  // and overall is 3 / 10. The keys of stateCounts are state numbers, while those of failedCounts
  // and noContentCounts are stage numbers, so "4" means summaryComplete in one and the title stage
  // in the other.
  EXPECT_EQ(payload, (nlohmann::json{{"embeddingDone", 7},
                                     {"embeddingTotal", 10},
                                     {"summariesDone", 4},
                                     {"summariesTotal", 10},
                                     {"titleDone", 3},
                                     {"titleTotal", 10},
                                     {"tagsDone", 3},
                                     {"tagsTotal", 10},
                                     {"totalItems", 10},
                                     {"completedItems", 3},
                                     {"embeddingPending", 3},
                                     {"llmOutstanding", 4},
                                     {"overall", 0.3},
                                     {"stateCounts", {{"0", 2}, {"1", 1}, {"2", 3}, {"4", 1}, {"8", 3}}},
                                     {"failedCounts", {{"4", 2}}},
                                     {"noContentCounts", {{"0", 1}}},
                                     {"ocrFailed", 4},
                                     {"ocrNoContent", 5}}));
  EXPECT_EQ(payload.size(), 18u);

  const nlohmann::json empty = Work::progressPayload({}, {});
  EXPECT_EQ(empty.at("totalItems"), 0);
  EXPECT_EQ(empty.at("llmOutstanding"), 0);
  // An empty library counts as finished. The share is set to 1.0, as 0 / 0 would have no usable
  // value.
  EXPECT_EQ(empty.at("overall"), 1.0);
  EXPECT_EQ(empty.at("stateCounts"), nlohmann::json::object());
  EXPECT_EQ(empty.at("failedCounts"), nlohmann::json::object());
}

TEST_F(StageNoticesTest, TheProgressNoticeCarriesTheStoredCountsAndTheManagerReadsItWhole) {
  std::vector<testing_support::PipelineItemSeed> seeds;
  std::int64_t id = 10;
  for (const auto& [state, count] : std::vector<std::pair<State, int>>{{State::pending, 2},
                                                                       {State::embeddingInProgress, 1},
                                                                       {State::embeddingsComplete, 3},
                                                                       {State::summaryComplete, 1},
                                                                       {State::complete, 3}}) {
    // Ids run on from 10, so 10 and 11 are pending and 12 is the item in embeddingInProgress. The
    // update below relies on this order.
    for (int index = 0; index < count; ++index) seeds.push_back(folderNote(id++, state));
  }
  addItems(seeds);
  // One failed at its title, one finished without text at its embeddings, one failed text recognition.
  exec(
      "UPDATE items SET failed_at_stage = 4, failure_kind = 1 WHERE id = 10;"
      "UPDATE items SET failed_at_stage = 0, failure_kind = 2 WHERE id = 11;"
      "UPDATE items SET failed_at_stage = -1, failure_kind = 1 WHERE id = 12;");
  std::unique_ptr<ProcessingQueueManager> manager;
  // The manager is created on the main queue and before the batch is scheduled, so it is already
  // listening when the notice is posted there.
  onMain([&] {
    ProcessingQueueManager::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.database = &db.db();
    manager = std::make_unique<ProcessingQueueManager>(options);
  });

  schedule();
  advance(std::chrono::milliseconds(100));
  const auto posted = noticesNamed(quorvelProcessingProgress);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].onMainQueue);
  // The failure columns set above leave the states alone, so the items are counted here just as
  // they were seeded.
  EXPECT_EQ(posted[0].userInfo.at("stateCounts"),
            (nlohmann::json{{"0", 2}, {"1", 1}, {"2", 3}, {"4", 1}, {"8", 3}}));
  EXPECT_EQ(posted[0].userInfo.at("overall"), 0.3);
  // Kind 1 at stage 4 is counted as failed and kind 2 at stage 0 as without content. The row with
  // stage -1 appears in neither map but in ocrFailed.
  EXPECT_EQ(posted[0].userInfo.at("failedCounts"), (nlohmann::json{{"4", 1}}));
  EXPECT_EQ(posted[0].userInfo.at("noContentCounts"), (nlohmann::json{{"0", 1}}));
  EXPECT_EQ(posted[0].userInfo.at("ocrFailed"), 1);

  onMain([&] {
    const ProcessingQueueManager::Progress& progress = manager->progress();
    EXPECT_EQ(progress.totalItems, 10);
    EXPECT_EQ(progress.completedItems, 3);
    EXPECT_EQ(progress.embeddingPendingCount, 3);
    EXPECT_EQ(progress.llmOutstandingCount, 4);
    EXPECT_EQ(progress.embeddingProgress, (ProcessingProgressPair{7, 10}));
    EXPECT_EQ(progress.summariesProgress, (ProcessingProgressPair{4, 10}));
    EXPECT_EQ(progress.titleProgress, (ProcessingProgressPair{3, 10}));
    EXPECT_EQ(progress.tagsProgress, (ProcessingProgressPair{3, 10}));
    EXPECT_DOUBLE_EQ(progress.overallProgress, 0.3);
    // Only states that have items appear in the map, so there are five entries and none with a
    // zero.
    EXPECT_EQ(progress.stateCounts.size(), 5u);
    EXPECT_EQ(progress.stateCounts.at(State::embeddingsComplete), 3);
    EXPECT_EQ(progress.failedCounts, (std::map<PipelineStage, std::int64_t>{{PipelineStage::title, 1}}));
    EXPECT_EQ(progress.noContentCounts,
              (std::map<PipelineStage, std::int64_t>{{PipelineStage::embeddings, 1}}));
    EXPECT_EQ(progress.ocrFailedCount, 1);
    // The manager is destroyed while still on the main queue, where it was created and read, and
    // not by the test's own thread at the end of the scope.
    manager.reset();
  });
}

TEST_F(StageNoticesTest, ABatchWaitsAndABurstIsCountedAtMostFourTimesASecondEndingWithItsLast) {
  schedule();
  advance(std::chrono::milliseconds(99));
  EXPECT_EQ(progressNotices(), 0u);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(progressNotices(), 1u);

  // A transition every 10 ms for two seconds: the counts are read at most once in 250 ms.
  std::vector<std::chrono::steady_clock::time_point> posts;
  std::size_t seen = progressNotices();
  // 200 rounds of 10 ms make 2 s, in which a gap of 250 ms leaves room for at most 2000 / 250 = 8
  // posts. The clock moves in small steps so that each post gets its time to within 10 ms.
  for (int i = 0; i < 200; ++i) {
    schedule();
    advance(std::chrono::milliseconds(10));
    if (progressNotices() != seen) {
      seen = progressNotices();
      posts.push_back(clock.steadyNow());
    }
  }
  // The lower bound shows that a steady stream of transitions does not put the notice off until
  // the stream ends. It is an assertion that stops the test, as the loop below needs posts to
  // compare.
  ASSERT_GE(posts.size(), 7u);
  EXPECT_LE(posts.size(), 8u);
  for (std::size_t i = 1; i < posts.size(); ++i) {
    EXPECT_GE(posts[i] - posts[i - 1], std::chrono::milliseconds(250));
  }
  // The burst's last transition is posted within the interval, and nothing after it.
  advance(std::chrono::milliseconds(250));
  // Nothing may be left waiting once the burst is over, or the next transition could find a batch
  // marked as waiting that never comes.
  EXPECT_TRUE(state().pendingNotifications.empty());
  EXPECT_FALSE(state().notificationBatchWaiting);
  const std::size_t afterBurst = progressNotices();
  // The last transition may have been posted in the loop's final step or only after it, so zero or
  // one further notice is right.
  EXPECT_LE(afterBurst - seen, 1u);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(progressNotices(), afterBurst);

  // After a quiet spell a transition is posted 100 ms later again.
  schedule();
  advance(std::chrono::milliseconds(99));
  EXPECT_EQ(progressNotices(), afterBurst);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(progressNotices(), afterBurst + 1);
}

// ---- Title-queue idle probe -------------------------------------------------------------------------

TEST_F(StageNoticesTest, AnItemWaitingForItsTitleHoldsTheIdleNoticeBack) {
  // Items that have not finished their embeddings do not hold the title queue back, so the probe
  // reports it idle although the library still has work.
  addItems({folderNote(1, State::pending), folderNote(2, State::embeddingInProgress)});
  onQueue([this] { work->scheduleTitleQueueIdleProbeIfNeeded(*orchestrator); });
  EXPECT_EQ(noticesNamed(quorvelTitleQueueIdle).size(), 1u);
  // The token has to be cleared when a probe ends, because a token in flight keeps the next probe
  // from starting.
  EXPECT_FALSE(state().titleQueueIdleProbeInFlightToken);

  addItem(folderNote(3, State::summaryComplete));
  onQueue([this] { work->scheduleTitleQueueIdleProbeIfNeeded(*orchestrator); });
  // The notices are collected over the whole test, so an unchanged count of 1 means that the
  // second probe posted nothing.
  EXPECT_EQ(noticesNamed(quorvelTitleQueueIdle).size(), 1u);
}

TEST_F(StageNoticesTest, ASecondProbeForTheSameGenerationsStartsNothing) {
  // Both calls are made in one handler on the queue, so the first probe cannot finish in between
  // and the second finds it in flight.
  onQueue([this] {
    work->scheduleTitleQueueIdleProbeIfNeeded(*orchestrator);
    work->scheduleTitleQueueIdleProbeIfNeeded(*orchestrator);
  });
  EXPECT_EQ(noticesNamed(quorvelTitleQueueIdle).size(), 1u);

  // A probe whose generations changed while it read posts nothing.
  onQueue([this] {
    // The generation changes in the same handler that starts the probe, before its answer can come
    // back. The library is empty, so without the change this probe would have posted a second
    // notice.
    work->scheduleTitleQueueIdleProbeIfNeeded(*orchestrator);
    ++state().processingGeneration;
  });
  EXPECT_EQ(noticesNamed(quorvelTitleQueueIdle).size(), 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
