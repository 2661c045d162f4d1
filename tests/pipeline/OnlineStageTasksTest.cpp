// Online stage tasks and the cancellation of work in flight through the program's stage work over a
// real library file: the task map and its tokens, the run against the fake model service held at a
// gate, the recovery of items left in progress, the cancellation of one Set's work and the drain of
// a Set switch with its time-out, all on virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/online/OpenRouterClient.h"
#include "core/diagnostics/LogManager.h"
#include "pipeline/PipelineLaneSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineTask.h"
#include "pipeline/ProductionStageWorkTestSupport.h"
#include "pipeline/StageExecutionTestSupport.h"
#include "support/PrintedLines.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::anyLineContains;
using testing_support::FakeGate;
using testing_support::FakeReply;
using testing_support::PipelineItemSeed;
using testing_support::ProductionStageWorkWorld;
using State = PipelineProcessingState;
using namespace std::chrono_literals;

// These two constants repeat literals of the constructor's SQL, where source 3 belongs to Set
// 'other'. Change both places together, or the registered identity and the stored rows drift
// apart.
constexpr std::int64_t kOtherSource = 3;
constexpr const char* kOtherSet = "other";

// Gives an operation without a result the value true once it has ended, because drive takes a
// function whose awaitable yields bool.
asio::awaitable<bool> finished(asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

// A task that only waits to be cancelled.
asio::awaitable<void> waitForCancellation(platform::Clock* clock) {
  // The hour is virtual time that no test here advances to, so the sleep ends by cancellation
  // alone. That is why tests cancel the tasks they placed and then run the queue until idle.
  co_await PipelineTask::sleepUnlessCancelled(*clock, std::chrono::hours(1));
}

class OnlineStageTasksTest : public ::testing::Test, protected ProductionStageWorkWorld {
 protected:
  OnlineStageTasksTest() {
    // The database row and the registry identity below describe the same source. Items refer to
    // the row through their source id, while stage work is checked against the token that the
    // registry hands out, so a test with a second Set needs both.
    exec(
        "INSERT INTO sets (id, name, created_at) VALUES ('other', 'Other', 11);"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(3, 'folder', 'folder:other', 'other', 'Other', 1, 0);");
    otherToken =
        registry
            .registerIdentity(SourceIdentity(kOtherSource, "folder:other",
                                             SourceLifecycleOwnership::set(kOtherSet), "folder", true, false))
            ->pipeline;
  }

  PipelineItemSeed note(std::int64_t id, State state, std::int64_t source = kFolderSource) {
    PipelineItemSeed seed = testing_support::folderNote(id, state);
    seed.source = source;
    return seed;
  }
  std::string stateOf(std::int64_t id) {
    return query("SELECT processing_state FROM items WHERE id = " + std::to_string(id));
  }

  // Goes through the real start on the orchestrator's queue and returns its answer, which is false
  // when the item already has an entry. The admission claim is default-made and stands for no
  // credit probe, so the probe test goes through the lane step instead.
  bool start(std::int64_t itemId, PipelineStage stage, SourceRunToken token) {
    return onQueue([&] {
      return work->startOnlineStageTask(*orchestrator, itemId, token.sourceId, token, stage,
                                        LaneLimits{8, 2, 1}, OnlineAdaptiveAdmissionClaim{});
    });
  }
  // An entry whose task only waits to be cancelled.
  PipelineTask placeEntry(std::int64_t itemId, const SourceRunToken& token) {
    // Writes the map entry directly instead of calling startOnlineStageTask, so no stage runs and
    // no request is sent. The task does not call finishOnlineStageTask when it ends: the entry
    // stays until a test finishes it or a cancellation removes it.
    return onQueue([&] {
      PipelineTask task =
          PipelineTask::start(orchestrator->queue().executor(),
                              [this](const PipelineTask::Mark&) { return waitForCancellation(&clock); });
      // Tokens come from the orchestrator's own counter, so the first entry of a test gets 1 and
      // the next gets 2; the tests rely on these numbers. An existing entry would be replaced
      // without its task being cancelled.
      state().onlineStageTasks.insert_or_assign(
          itemId, OnlineStageTask{ProductionPipelineStageWork::nextOnlineStageTaskToken(*orchestrator),
                                  token.sourceId, token, task});
      return task;
    });
  }
  std::size_t entries() {
    return onQueue([&] { return state().onlineStageTasks.size(); });
  }

  // Drives the operation to its end while output is captured, so the returned lines include what
  // it logged along the way.
  std::vector<std::string> runPrinting(const std::function<asio::awaitable<void>()>& operation) {
    return testing_support::printedLines([&] {
      std::function<asio::awaitable<bool>()> wrapped = [operation] { return finished(operation()); };
      drive(std::move(wrapped));
    });
  }
  // Returns when onSetChanged has ended, which can be before the drain has. A test that follows
  // the drain must then advance the clock and run the queue itself.
  void switchSet(std::string newSetId, std::optional<std::string> outgoing) {
    runOnOrchestrator(orchestrator->onSetChanged(std::move(newSetId), std::move(outgoing)));
  }
  std::vector<std::string> drainPhases() {
    std::vector<std::string> phases;
    // Builds entries such as "start:1" in the order of the events. The generation has to be logged
    // as a string: value() with a string default throws when the stored value is a number.
    for (const nlohmann::json& event : automationEvents("queueDrain")) {
      phases.push_back(event.value("phase", "") + ":" + event.value("generation", ""));
    }
    return phases;
  }

  SourceRunToken otherToken;
  testing_support::ScopedLogLevel logs{LogLevel::full};
};

// ---- The task map -------------------------------------------------------------------------------

TEST_F(OnlineStageTasksTest, OneTaskPerItemAndALateFinishLeavesTheNewerEntry) {
  // The first entry holds token 1, so the start that follows is refused and must leave that entry
  // as it is.
  const PipelineTask first = placeEntry(1, folderToken);
  EXPECT_FALSE(start(1, PipelineStage::summary, folderToken));
  EXPECT_EQ(entries(), 1U);
  EXPECT_EQ(onQueue([&] { return state().onlineStageTasks.at(1).token; }), 1U);

  // Token 1 matches the entry, which is removed, and the next one gets token 2. When the same
  // finish arrives again, 1 no longer equals 2 and the entry stays. Without the comparison, a slow
  // old run would free the slot of a newer one.
  onQueue([&] { work->finishOnlineStageTask(*orchestrator, 1, 1); });
  const PipelineTask second = placeEntry(1, folderToken);
  // The first run's finish, late, with its own token.
  onQueue([&] { work->finishOnlineStageTask(*orchestrator, 1, 1); });
  EXPECT_EQ(onQueue([&] { return state().onlineStageTasks.at(1).token; }), 2U);
  // Finishing an entry takes it out of the map but does not cancel its task, so both tasks are
  // still asleep here and have to be ended by hand.
  first.cancel();
  second.cancel();
  manual.runUntilIdle();
}

TEST_F(OnlineStageTasksTest, TheLanesCreditProbeIsReleasedOnceByTheTaskThatTookIt) {
  openGates();
  addItem(note(1, State::pending));
  // The run fails at its claim, before any request could report on the probe.
  exec(
      "CREATE TRIGGER refuse_claim BEFORE UPDATE OF processing_state ON items WHEN new.processing_state = 1 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // A payment failure (402) is reported first. Once the clock has moved 60 seconds, the lane
  // step's next admission is granted as a credit probe, which the "creditProbe" event counted
  // below confirms.
  run(testing_support::PipelineWorld::concurrency.reportFailure(
      std::make_exception_ptr(OpenRouterClient::OpenRouterError(
          402, "body", std::nullopt, std::string("failed"), std::nullopt, std::nullopt)),
      1.0, clock.wallNow(), std::nullopt));
  clock.advance(60s);
  const ProcessingLoopRun loopRun{state().processingGeneration,
                                  std::make_shared<const std::atomic<bool>>(false)};
  runOnOrchestrator(StrictPipelineOrchestrator::LaneSteps::laneStep(*orchestrator, loopRun, clock.wallNow(),
                                                                    state().cachedLimits));
  // The failed run's pause, then the release.
  clock.advance(2s);
  manual.runUntilIdle();
  EXPECT_EQ(entries(), 0U);
  const auto outcomes = [&](const std::string& outcome) {
    int count = 0;
    for (const nlohmann::json& data : automationEvents("onlineAdaptive")) {
      if (data.value("outcome", "") == outcome) ++count;
    }
    return count;
  };
  // One probe taken must give exactly one release. The run failed before a request existed, so no
  // answer could settle the probe; a count of 0 would mean it is still held, and 2 that it was
  // given back twice.
  EXPECT_EQ(outcomes("creditProbe"), 1);
  EXPECT_EQ(outcomes("creditProbeReleased"), 1);
}

TEST_F(OnlineStageTasksTest, ATaskForADeletedItemFinishesWithoutRunningTheStage) {
  // No item 42 was added, yet the start succeeds: the missing row is noticed inside the task, not
  // at the start. The task must still remove its entry, or the slot would stay taken.
  EXPECT_TRUE(start(42, PipelineStage::summary, folderToken));
  EXPECT_TRUE(driveUntil([&] { return entries() == 0; }));
  EXPECT_TRUE(chatBodies().empty());
}

TEST_F(OnlineStageTasksTest, AFailedRunKeepsItsSlotForTwoSeconds) {
  // The claim's write fails, before the service is asked anything.
  addItem(note(1, State::embeddingsComplete));
  addChunk(1);
  exec(
      "CREATE TRIGGER refuse_claim BEFORE UPDATE OF processing_state ON items WHEN new.processing_state = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_TRUE(start(1, PipelineStage::summary, folderToken));
  // Running until idle does not move the virtual clock, so the claim has failed by now while the
  // pause after it has not begun to elapse. The entry that is still there blocks another start for
  // the item.
  manual.runUntilIdle();
  EXPECT_EQ(entries(), 1U);
  // Checks both sides of the limit: at 1999 ms the entry is still there, and one more millisecond
  // makes 2000 and frees it.
  clock.advance(1999ms);
  manual.runUntilIdle();
  EXPECT_EQ(entries(), 1U);
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_EQ(entries(), 0U);
  EXPECT_TRUE(chatBodies().empty());
}

TEST_F(OnlineStageTasksTest, CancellingAllWorkEmptiesTheMapAndRecoversTheClaimedItem) {
  addItem(note(1, State::embeddingsComplete));
  addChunk(1);
  FakeGate held;
  FakeReply reply = FakeReply::json(200, openrouter_test::Fake::chatCompletion("A short summary of it."));
  // The gate goes in front of the other steps, so the server receives the request but sends
  // nothing of the answer until the gate opens. This keeps the task in flight for as long as the
  // test needs.
  reply.script.insert(reply.script.begin(), FakeReply::Step{FakeReply::Step::Kind::gate, {}, {}, held});
  server.enqueue(openrouter_test::kChatPath, reply);
  EXPECT_TRUE(start(1, PipelineStage::summary, folderToken));
  // The stage holds the item in progress while its request waits at the gate.
  ASSERT_TRUE(driveUntil([&] { return stateOf(1) == "3" && chatBodies().size() == 1; }));
  // The handle is copied now because the cancellation empties the map, after which the task could
  // no longer be reached through its entry.
  const PipelineTask running = onQueue([&] { return state().onlineStageTasks.at(1).task; });

  const std::vector<std::string> lines =
      runPrinting([this] { return work->cancelInFlightWork(*orchestrator); });
  EXPECT_EQ(entries(), 0U);
  EXPECT_TRUE(running.isCancelled());
  EXPECT_TRUE(anyLineContains(lines, "Recovered 1 items from in-progress states"));
  // The claim had moved the item from 2 to 3. Going back to 2 makes it ready for the summary stage
  // again instead of leaving it in progress with no task behind it.
  EXPECT_EQ(stateOf(1), "2");

  // A newer entry for the item; the cancelled task's late answer stores nothing and removes nothing.
  const PipelineTask newer = placeEntry(1, folderToken);
  held.open();
  EXPECT_TRUE(driveUntil([&] { return running.isFinished(); }));
  EXPECT_EQ(stateOf(1), "2");
  EXPECT_EQ(query("SELECT count(*) FROM item_summaries"), "0");
  // Token numbering goes on after the map was emptied: the cancelled run had 1 and this entry has
  // 2. If the count began again at 1, the late finish would match the newer entry and remove it.
  EXPECT_EQ(onQueue([&] { return state().onlineStageTasks.at(1).token; }), 2U);
  newer.cancel();
  manual.runUntilIdle();
}

// ---- Recovery and one Set's cancellation ---------------------------------------------------------

TEST_F(OnlineStageTasksTest, RecoveryMovesEveryInProgressItemBackToItsReadyState) {
  // The four in-progress states are spread over two sources, as recovery without a Set id must
  // reach items of both. Each state falls by one step, from 1, 3, 5 and 7 to 0, 2, 4 and 6.
  addItems({note(1, State::embeddingInProgress), note(2, State::summaryInProgress),
            note(3, State::titleInProgress, kOtherSource), note(4, State::tagsInProgress, kOtherSource)});
  std::vector<std::string> lines = runPrinting([this] { return work->recoverOrphanedItems(*orchestrator); });
  EXPECT_EQ(
      query(
          "SELECT group_concat(processing_state, ',') FROM (SELECT processing_state FROM items ORDER BY id)"),
      "0,2,4,6");
  EXPECT_TRUE(anyLineContains(lines, "Recovered 4 items from in-progress states"));
  // A second pass finds nothing in progress and prints no recovery line, so repeating the recovery
  // does no harm.
  lines = runPrinting([this] { return work->recoverOrphanedItems(*orchestrator); });
  EXPECT_FALSE(anyLineContains(lines, "Recovered"));
}

TEST_F(OnlineStageTasksTest, CancellingOneSetsWorkResetsOnlyItsSourcesItems) {
  // Item 2 gets no map entry on purpose. It is reset all the same, from 5 to 4, which shows that
  // the reset goes by the stored state of the Set's items and not by the tasks in the map.
  addItems({note(1, State::summaryInProgress), note(2, State::titleInProgress),
            note(3, State::summaryInProgress, kOtherSource)});
  // A blank Set id does nothing.
  const PipelineTask mine = placeEntry(1, folderToken);
  const PipelineTask theirs = placeEntry(3, otherToken);
  runPrinting([this] { return work->cancelInFlightWork(*orchestrator, "  "); });
  EXPECT_EQ(entries(), 2U);

  const std::vector<std::string> lines =
      runPrinting([this] { return work->cancelInFlightWork(*orchestrator, "work"); });
  EXPECT_TRUE(mine.isCancelled());
  EXPECT_FALSE(theirs.isCancelled());
  EXPECT_EQ(entries(), 1U);
  EXPECT_EQ(stateOf(1), "2");
  EXPECT_EQ(stateOf(2), "4");
  EXPECT_EQ(stateOf(3), "3");
  EXPECT_TRUE(anyLineContains(lines, "Recovered 2 outgoing Set item(s) after drain timeout"));
  theirs.cancel();
  manual.runUntilIdle();
}

TEST_F(OnlineStageTasksTest, AStaleTokenIsSkippedAndOnlyLocalWorkStopsTheLoop) {
  addItem(note(1, State::summaryInProgress));
  const PipelineTask stale = placeEntry(1, folderToken);
  // After this the entry's token is no longer current. The cancellation still stops the task, but
  // it skips the row: the item stays at 3, as work under an outdated token must not change it.
  registry.invalidateSet("work", {SourceRunDomain::pipeline}, "test");
  runPrinting([this] { return work->cancelInFlightWork(*orchestrator, "work"); });
  EXPECT_TRUE(stale.isCancelled());
  EXPECT_EQ(stateOf(1), "3");

  // Local work of the Set: the loop's own task is cancelled.
  const PipelineTask loop = onQueue([&] {
    PipelineTask task =
        PipelineTask::start(orchestrator->queue().executor(),
                            [this](const PipelineTask::Mark&) { return waitForCancellation(&clock); });
    // Sets up a running loop with local work for item 5 of Set 'other'. Such work has no task of
    // its own in the online map, so cancelling the loop is the way to stop it, and the loop's
    // handle must be cleared as well.
    state().processingTask = task;
    state().activeLocalStageTokens[5] = otherToken;
    return task;
  });
  runPrinting([this] { return work->cancelInFlightWork(*orchestrator, "other"); });
  EXPECT_TRUE(loop.isCancelled());
  EXPECT_FALSE(onQueue([&] { return state().processingTask.has_value(); }));
  onQueue([&] { state().activeLocalStageTokens.clear(); });
}

// ---- The drain of a Set switch -------------------------------------------------------------------

TEST_F(OnlineStageTasksTest, ASwitchWithoutWorkCompletesAtOnceAndKicks) {
  const std::uint64_t kicks = onQueue([&] { return state().kickVersion; });
  switchSet("next", std::nullopt);
  manual.runUntilIdle();
  EXPECT_FALSE(onQueue([&] { return state().isSetSwitchDraining; }));
  EXPECT_EQ(drainPhases(), (std::vector<std::string>{"start:1", "completed:1"}));
  EXPECT_GT(onQueue([&] { return state().kickVersion; }), kicks);
  // With no outgoing Set named, the switch invalidates no tokens, so the folder's token is still
  // current.
  EXPECT_TRUE(registry.isCurrent(folderToken));
}

TEST_F(OnlineStageTasksTest, WorkEndingWithinTheTimeoutCompletesTheDrainOnTheNextPoll) {
  const PipelineTask task = placeEntry(1, folderToken);
  switchSet("other", "work");
  clock.advance(1s);
  manual.runUntilIdle();
  EXPECT_TRUE(onQueue([&] { return state().isSetSwitchDraining; }));
  // Removing the entry is all the drain waits for. The drain does not notice at once, but at its
  // next poll 200 ms later, and the task itself is never cancelled.
  onQueue([&] { work->finishOnlineStageTask(*orchestrator, 1, 1); });
  clock.advance(200ms);
  manual.runUntilIdle();
  EXPECT_FALSE(onQueue([&] { return state().isSetSwitchDraining; }));
  EXPECT_FALSE(task.isCancelled());
  // The outgoing Set's tokens are invalidated even though its work ended in time.
  EXPECT_FALSE(registry.isCurrent(folderToken));
  EXPECT_EQ(drainPhases(), (std::vector<std::string>{"start:1", "completed:1"}));
  task.cancel();
  manual.runUntilIdle();
}

TEST_F(OnlineStageTasksTest, WorkStillRunningAtThreeSecondsIsCancelledForTheOutgoingSetOnly) {
  addItem(note(1, State::summaryInProgress));
  const PipelineTask mine = placeEntry(1, folderToken);
  const PipelineTask theirs = placeEntry(3, otherToken);
  std::vector<std::string> lines = testing_support::printedLines([&] {
    switchSet("other", "work");
    // Fifteen polls of 200 ms reach the 3000 ms limit, and the sixteenth leaves room for what
    // follows it. The clock moves in single steps so that each poll can run and set its next wait
    // before time goes on.
    for (int poll = 0; poll < 16; ++poll) {
      clock.advance(200ms);
      manual.runUntilIdle();
    }
  });
  // The logged count of 2 covers the tasks of both Sets, while the cancellation that follows
  // reaches just the outgoing one.
  EXPECT_TRUE(
      anyLineContains(lines,
                      "StrictPipelineOrchestrator: Set switch drain timed out; cancelling in-flight work "
                      "[setSwitchGeneration=1 elapsedMs=3000 onlineStageTasks=2 fileIOInFlight=0]"));
  EXPECT_TRUE(mine.isCancelled());
  EXPECT_FALSE(theirs.isCancelled());
  EXPECT_EQ(stateOf(1), "2");
  EXPECT_FALSE(registry.isCurrent(folderToken));
  EXPECT_TRUE(registry.isCurrent(otherToken));
  EXPECT_EQ(drainPhases(), (std::vector<std::string>{"start:1", "timeout:1", "completed:1"}));
  theirs.cancel();
  manual.runUntilIdle();
}

TEST_F(OnlineStageTasksTest, AnotherSetsTaskDoesNotDelayANamedDrain) {
  // The drain names 'work' as outgoing, so an entry of 'other' does not count as work to wait for,
  // and the drain completes without any clock advance.
  const PipelineTask theirs = placeEntry(3, otherToken);
  switchSet("other", "work");
  manual.runUntilIdle();
  EXPECT_FALSE(onQueue([&] { return state().isSetSwitchDraining; }));
  EXPECT_EQ(drainPhases(), (std::vector<std::string>{"start:1", "completed:1"}));
  EXPECT_FALSE(theirs.isCancelled());
  theirs.cancel();
  manual.runUntilIdle();
}

TEST_F(OnlineStageTasksTest, ASecondSwitchSupersedesTheFirstDrain) {
  const PipelineTask task = placeEntry(1, folderToken);
  switchSet("other", "work");
  // One poll has passed with item 1 still in the map, so the first drain is waiting again when the
  // second switch arrives.
  clock.advance(200ms);
  manual.runUntilIdle();
  // The outgoing Set is now 'other', which has no entry, so generation 2 completes at once
  // although item 1 is still running. The clock does not move here, so the first drain's wait is
  // cut short rather than running to its next poll.
  switchSet("work", "other");
  manual.runUntilIdle();
  // The first drain ends cancelled, without a completion of its own; the second completes at once.
  EXPECT_EQ(drainPhases(), (std::vector<std::string>{"start:1", "start:2", "completed:2", "cancelled:1"}));
  EXPECT_FALSE(task.isCancelled());
  task.cancel();
  manual.runUntilIdle();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
