// The requests other parts of the program make of the pipeline: forced and front-queued work,
// visibility boosts, pending language-model work, source cancellation and quiescence, the holds,
// the Set switch, the current Set and the source membership read; and the installation point of
// the program's pipeline control.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineRequestSteps.h"
#include "platform/Coroutines.h"
#include "sources/ProcessingPipelineControl.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using RequestSteps = StrictPipelineOrchestrator::RequestSteps;
using State = PipelineOrchestratorState;
using Ids = std::vector<std::int64_t>;

// Calls the pipeline's request operations on an orchestrator in manual mode and checks what they
// leave in its state: the front queue, expiry times, hold counts, tasks and the loop's generation.
// Nothing moves by itself, so a wait is started as a task and then carried on by advancing the
// clock, cancelling it or changing the state it polls. Running stages are imitated by tasks that
// sleep until cancelled. The last two tests use no orchestrator but replace the program-wide
// control, and each has to install null again before it ends.
class WorkRequestsTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  WorkRequestsTest() { create(); }

  Orchestrator& o() { return *orchestrator; }

  // An online stage task of the item that runs until it is cancelled.
  void addOnlineTask(std::int64_t itemId, SourceRunToken token) {
    // The task only needs to exist and react to cancellation. Its entry carries the token's source
    // and generation, by which a cancellation picks its tasks.
    const PipelineTask task = PipelineTask::start(state().queue->executor(),
                                                  [this](const PipelineTask::Mark&) { return idle(clock); });
    // The map is keyed by item, so a second task for the same id would replace the first entry
    // without cancelling its task.
    state().onlineStageTasks.insert_or_assign(
        itemId, OnlineStageTask{++state().onlineStageTaskToken, token.sourceId, token, task});
  }

  // An hour is far longer than these tests advance the clock, so the task ends through
  // cancellation. That surfaces as a system_error, which is swallowed to let the coroutine finish
  // normally.
  static asio::awaitable<void> idle(platform::Clock& clock) {
    try {
      co_await clock.sleep(std::chrono::hours(1));
    } catch (const std::system_error&) {
    }
  }

  // Runs the operation as a task of the main queue; its answer once it has ended.
  template <class T>
  struct Started {
    // Empty until the operation has ended, which lets a test tell "still waiting" from an answer
    // of false.
    std::optional<T> answer;
    platform::TaskHandle task;
  };
  template <class T>
  std::shared_ptr<Started<T>> start(asio::awaitable<T> operation) {
    // Shared between the caller and the coroutine, so the answer has a place to go even if the
    // caller drops its pointer first.
    auto started = std::make_shared<Started<T>>();
    // The lambda captures nothing and takes everything as parameters, because parameters are kept
    // in the coroutine's frame, while captures would die with the lambda when start returns.
    auto body = [](std::shared_ptr<Started<T>> into, asio::awaitable<T> op) -> asio::awaitable<void> {
      into->answer = co_await std::move(op);
    };
    started->task = platform::coSpawn(main.executor(), body(started, std::move(operation)));
    // An operation that has nothing to wait for has its answer by the time start returns.
    manual.runUntilIdle();
    return started;
  }
};

TEST_F(WorkRequestsTest, FrontRequestsGoToTheHeadLastIdFirstAndTheLatestExpiryWins) {
  const State::Date now = clock.wallNow();
  onQueue([&] { RequestSteps::enqueueLLM(o(), {1, 2, 3}, true, true); });
  // Each id is put at the head in turn: 1, then 2 1, then 3 2 1.
  EXPECT_EQ(state().frontLLMQueue, (Ids{3, 2, 1}));
  EXPECT_EQ(state().forcedLLM.at(2), now + 600s);
  onQueue([&] { RequestSteps::enqueueLLM(o(), {2}, false, true); });
  // An id that is already queued moves to the head instead of appearing twice.
  EXPECT_EQ(state().frontLLMQueue, (Ids{2, 3, 1}));
  // A shorter request replaces a longer one.
  EXPECT_EQ(state().forcedLLM.at(2), now + 30s);
  EXPECT_EQ(state().forcedLLM.at(1), now + 600s);

  const std::uint64_t version = state().kickVersion;
  // Cleared first, so that a kick from the empty request would show.
  state().pendingKick = false;
  onQueue([&] { RequestSteps::enqueueLLM(o(), {}, true, true); });
  EXPECT_EQ(state().kickVersion, version);
  EXPECT_FALSE(state().pendingKick);
  EXPECT_EQ(state().forcedLLM.size(), 3u);

  // Id 9 was never requested and is passed over.
  onQueue([&] { RequestSteps::cancelLLMRequests(o(), {2, 9}); });
  EXPECT_EQ(state().frontLLMQueue, (Ids{3, 1}));
  EXPECT_FALSE(state().forcedLLM.contains(2));
}

TEST_F(WorkRequestsTest, PromotingNoPathClearsVisibilityKeepsLiveBoostsAndNeverKicks) {
  const State::Date now = clock.wallNow();
  onQueue([&] { RequestSteps::promoteVisible(o(), {"/a"}); });
  EXPECT_EQ(state().boostedPaths.at("/a"), now + 10s);
  // A boost that ran out a second ago; the next call, even with no paths, must drop it.
  state().boostedPaths["/old"] = now - 1s;
  clock.advance(4s);
  const std::uint64_t version = state().kickVersion;
  onQueue([&] { RequestSteps::promoteVisible(o(), {}); });
  EXPECT_TRUE(state().visibilityStart.empty());
  // The live boost keeps its first expiry: 4 s have passed, and it still ends 10 s after the first
  // call.
  EXPECT_EQ(state().boostedPaths, (std::map<std::string, State::Date>{{"/a", now + 10s}}));
  EXPECT_EQ(state().kickVersion, version);
  // Seen again, the boost runs 10 s from this call.
  onQueue([&] { RequestSteps::promoteVisible(o(), {"/a"}); });
  EXPECT_EQ(state().boostedPaths.at("/a"), now + 14s);
}

TEST_F(WorkRequestsTest, OnlyItemsBetweenEmbeddedAndTaggingArePendingLanguageModelWork) {
  // The first two still lack their embeddings and the third is finished, so none of them waits for
  // the language model.
  addItems({testing_support::folderNote(1, PipelineProcessingState::pending),
            testing_support::folderNote(2, PipelineProcessingState::embeddingInProgress),
            testing_support::folderNote(3, PipelineProcessingState::complete)});
  EXPECT_FALSE(runOnOrchestrator(RequestSteps::hasPendingLLM(o())));
  addItem(testing_support::folderNote(4, PipelineProcessingState::titleComplete));
  EXPECT_TRUE(runOnOrchestrator(RequestSteps::hasPendingLLM(o())));
}

TEST_F(WorkRequestsTest, CancellingASourceCancelsItsTasksOfTheGenerationAndDropsItsRequests) {
  addItems({testing_support::folderNote(1), testing_support::folderNote(2)});
  testing_support::PipelineItemSeed help = testing_support::folderNote(3);
  help.source = kHelpSource;
  addItem(help);
  SourceRunToken nextGeneration = folderToken;
  // The same source in its next generation, to tell cancelling one generation from cancelling all
  // of them.
  ++nextGeneration.sourceGeneration;

  struct Case {
    std::optional<std::uint64_t> generation;
    bool olderCancelled;
    bool newerCancelled;
  };
  for (const Case& c : {Case{std::nullopt, true, true}, Case{folderToken.sourceGeneration, true, false}}) {
    SCOPED_TRACE(c.generation ? "one generation" : "every generation");
    addOnlineTask(10, folderToken);
    addOnlineTask(11, nextGeneration);
    addOnlineTask(12, helpToken);
    // Notes 1 and 2 belong to the folder source and 3 to the help source, so only 3 may keep its
    // request. The requests go even when just one generation is cancelled.
    onQueue([&] { RequestSteps::enqueueLLM(o(), {1, 3, 2}, false, true); });
    runOnOrchestrator(RequestSteps::cancelSource(o(), kFolderSource, c.generation));
    // Cancelling does not remove the entries, so the tasks can still be looked up by item.
    EXPECT_EQ(state().onlineStageTasks.at(10).task.isCancelled(), c.olderCancelled);
    EXPECT_EQ(state().onlineStageTasks.at(11).task.isCancelled(), c.newerCancelled);
    EXPECT_FALSE(state().onlineStageTasks.at(12).task.isCancelled());
    EXPECT_EQ(state().frontLLMQueue, (Ids{3}));
    EXPECT_EQ(state().forcedLLM.size(), 1u);
    // The tasks left running are cancelled and allowed to end before the map is emptied, so the
    // next round starts without them.
    for (const auto& entry : state().onlineStageTasks) entry.second.task.cancel();
    manual.runUntilIdle();
    state().onlineStageTasks.clear();
  }

  const testing_support::ScopedLogLevel everyLine(LogLevel::full);
  ::testing::internal::CaptureStdout();
  runOnOrchestrator(RequestSteps::cancelSource(o(), 5, std::nullopt));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "[SourceLifecycle] pipeline cancelled sourceId=5 activeTasks=0 generation=any"),
            std::string::npos);
}

TEST_F(WorkRequestsTest, CancellingASourceWithALocalStageRestartsTheLoop) {
  onQueue([&] { CoreSteps::ensureProcessingLoop(o(), false); });
  const std::uint64_t generation = state().processingGeneration;
  // Marks a local stage as running for the folder source. Such a stage has no online task to
  // cancel, so the loop itself is replaced, which shows as a new generation.
  state().activeLocalStageTokens[1] = folderToken;
  runOnOrchestrator(RequestSteps::cancelSource(o(), kFolderSource, std::nullopt));
  EXPECT_EQ(state().processingGeneration, generation + 1);
  // Another source's local stage is left alone.
  runOnOrchestrator(RequestSteps::cancelSource(o(), kHelpSource, std::nullopt));
  EXPECT_EQ(state().processingGeneration, generation + 1);
}

TEST_F(WorkRequestsTest, QuiescenceAnswersWithinOnePollOfTheLastStageEnding) {
  // With a zero timeout the answer is false although no task of the source is running.
  EXPECT_FALSE(*start(RequestSteps::waitForSourceQuiescence(o(), kFolderSource, std::nullopt, 0s))->answer);

  addOnlineTask(10, folderToken);
  const auto begun = clock.steadyNow();
  auto waiting = start(RequestSteps::waitForSourceQuiescence(o(), kFolderSource, std::nullopt, 5s));
  clock.advance(1s);
  // Emptying the map wakes nobody; the waiting operation finds out at its next poll.
  onQueue([&] { state().onlineStageTasks.clear(); });
  while (!waiting->answer) clock.advance(1ms);
  EXPECT_TRUE(*waiting->answer);
  // One second passed before the stage ended, which leaves 25 ms for the poll that notices it. The
  // clock moves in 1 ms steps so that this bound is measured finely enough.
  EXPECT_LE(clock.steadyNow() - begun, 1025ms);
}

TEST_F(WorkRequestsTest, QuiescenceEndsAtTheDeadlineOrAtOnceWhenTheCallerIsCancelled) {
  addOnlineTask(10, folderToken);
  auto timedOut =
      start(RequestSteps::waitForSourceQuiescence(o(), kFolderSource, folderToken.sourceGeneration, 1s));
  clock.advance(1s);
  ASSERT_TRUE(timedOut->answer);
  EXPECT_FALSE(*timedOut->answer);

  // With 60 s allowed and the clock standing still, only the cancellation can bring this answer.
  auto cancelled = start(orchestrator->waitForSourceQuiescence(kFolderSource, std::nullopt, 60s));
  cancelled->task.cancel();
  manual.runUntilIdle();
  ASSERT_TRUE(cancelled->answer);
  EXPECT_FALSE(*cancelled->answer);
  // Another generation's work does not count.
  EXPECT_TRUE(
      *start(RequestSteps::waitForSourceQuiescence(o(), kFolderSource, folderToken.sourceGeneration + 1, 1s))
           ->answer);
}

TEST_F(WorkRequestsTest, AMaintenanceHoldHoldsTheLoopUntilTheLastRelease) {
  EXPECT_TRUE(runOnOrchestrator(RequestSteps::acquireMaintenanceHold(o(), 2s)));
  // The kick is accepted but starts no loop while a hold is in force.
  onQueue([&] { o().kick(); });
  EXPECT_FALSE(state().processingTask);
  EXPECT_TRUE(runOnOrchestrator(RequestSteps::acquireMaintenanceHold(o(), 2s)));
  onQueue([&] { RequestSteps::releaseMaintenanceHold(o()); });
  EXPECT_FALSE(state().processingTask);
  // The count goes from 2 to 1 to 0, and reaching 0 starts the loop without another kick.
  onQueue([&] { RequestSteps::releaseMaintenanceHold(o()); });
  EXPECT_TRUE(state().processingTask);
  // A release without a hold leaves the count at 0. At -1 the next hold would only bring it back
  // to 0 and hold nothing.
  onQueue([&] { RequestSteps::releaseMaintenanceHold(o()); });
  EXPECT_EQ(state().maintenanceHoldCount, 0);
}

TEST_F(WorkRequestsTest, TheMaintenanceSnapshotCountsOnlineTasksAndFileReadsInFlight) {
  using Snapshot = StrictPipelineOrchestrator::MaintenanceSnapshot;
  // An answer that has not come reads as -1, so it cannot pass for a count of zero.
  auto read = [&] {
    const auto answer = start(orchestrator->maintenanceSnapshot());
    return std::pair{answer->answer.value_or(Snapshot{-1, -1}).onlineStageTasks,
                     answer->answer.value_or(Snapshot{-1, -1}).fileIOInFlight};
  };
  EXPECT_EQ(read(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  onQueue([&] {
    addOnlineTask(10, folderToken);
    addOnlineTask(11, folderToken);
    state().fileIOInFlight = 3;
  });
  EXPECT_EQ(read(), (std::pair<std::int64_t, std::int64_t>{2, 3}));
  onQueue([&] {
    for (const auto& entry : state().onlineStageTasks) entry.second.task.cancel();
    state().onlineStageTasks.clear();
    state().fileIOInFlight = 0;
  });
}

TEST_F(WorkRequestsTest, AHoldThatCannotDrainCancelsTheWorkAndGivesUpAfterOneMoreSecond) {
  // A read that never ends, so the pipeline cannot drain.
  state().fileIOInFlight = 1;
  const auto begun = clock.steadyNow();
  auto hold = start(orchestrator->acquireMaintenanceHold(2s));
  while (!hold->answer) clock.advance(100ms);
  EXPECT_FALSE(*hold->answer);
  // The 2 s asked for pass first, then the work is cancelled and gets 1 s more: 2 + 1 = 3 s in
  // all.
  EXPECT_EQ(clock.steadyNow() - begun, 3s);
  // A hold that fails gives back its count, or the loop would stay held with nobody to release it.
  EXPECT_EQ(state().maintenanceHoldCount, 0);
  EXPECT_EQ(stageWork.count("cancelInFlightWork"), 1);
}

TEST_F(WorkRequestsTest, ACancelledHoldStillCancelsTheWorkAndGivesItsHoldBack) {
  state().fileIOInFlight = 1;
  auto hold = start(orchestrator->acquireMaintenanceHold(2s));
  clock.advance(100ms);
  // The hold counts from the moment it is asked for, not once the work has drained, so
  // cancellation has something to give back.
  ASSERT_EQ(state().maintenanceHoldCount, 1);
  hold->task.cancel();
  manual.runUntilIdle();
  ASSERT_TRUE(hold->answer);
  EXPECT_FALSE(*hold->answer);
  EXPECT_EQ(state().maintenanceHoldCount, 0);
  EXPECT_EQ(stageWork.count("cancelInFlightWork"), 1);
  state().fileIOInFlight = 0;
}

TEST_F(WorkRequestsTest, ManualHoldsCountAndNeverGoBelowZero) {
  run(orchestrator->beginManualSummaryHold());
  run(orchestrator->beginManualSummaryHold());
  run(orchestrator->endManualSummaryHold());
  EXPECT_EQ(state().manualLLMHoldCount, 1);
  run(orchestrator->endManualSummaryHold());
  // One end more than there were begins. The count stays at 0, and the loop is running again once
  // the last hold is gone.
  run(orchestrator->endManualSummaryHold());
  EXPECT_EQ(state().manualLLMHoldCount, 0);
  EXPECT_TRUE(state().processingTask);
}

TEST_F(WorkRequestsTest, ASetSwitchEmptiesTheRequestsAndStartsOneDrain) {
  onQueue([&] { RequestSteps::enqueueLLM(o(), {1}, true, true); });
  state().boostedPaths["/a"] = clock.wallNow() + 5s;
  state().sourceInternalCache[1] = false;
  // The new Set comes first and the outgoing one second. The spaces around B are trimmed, as the
  // event's setId shows.
  run(orchestrator->onSetChanged(" B ", "A"));
  EXPECT_EQ(state().drainingOutgoingPipelineSetId, "A");
  EXPECT_TRUE(state().isSetSwitchDraining);
  EXPECT_TRUE(state().forcedLLM.empty() && state().frontLLMQueue.empty() && state().boostedPaths.empty() &&
              state().sourceInternalCache.empty());
  ASSERT_EQ(stageWork.drains.size(), 1u);
  // The drain carries the generation of the switch, here the first, and the Set being left.
  EXPECT_EQ(stageWork.drains[0], (std::pair<std::uint64_t, std::optional<std::string>>{1, "A"}));
  const std::vector<nlohmann::json> events = automationEvents("epochTransition");

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{
                           {"subsystem", "pipeline.setSwitch"}, {"from", "0"}, {"to", "1"}, {"setId", "B"}}));

  // While A still drains, a switch to C takes A's pipeline tokens.
  ASSERT_TRUE(registry.isCurrent(folderToken));
  // Set by hand so that the Set still draining is the one the folder token belongs to. The next
  // switch overtakes that drain, and the token stops being current.
  state().drainingOutgoingPipelineSetId = "work";
  run(orchestrator->onSetChanged("C", "B"));
  EXPECT_FALSE(registry.isCurrent(folderToken));
  EXPECT_EQ(state().drainingOutgoingPipelineSetId, "B");

  // The same Set on both sides: nothing drains, but the maps are emptied and a drain still runs.
  onQueue([&] { RequestSteps::enqueueLLM(o(), {1}, true, true); });
  // Once trimmed, both sides are B, so no outgoing Set is recorded.
  run(orchestrator->onSetChanged("B", " B"));
  EXPECT_EQ(state().drainingOutgoingPipelineSetId, std::nullopt);
  EXPECT_TRUE(state().forcedLLM.empty());
  EXPECT_EQ(stageWork.drains.size(), 3u);

  // A blank new Set is ignored: there is no fourth drain, and the generation stays at 3 after the
  // three switches above.
  run(orchestrator->onSetChanged("  ", "B"));
  EXPECT_EQ(stageWork.drains.size(), 3u);
  EXPECT_EQ(state().setSwitchGeneration, 3u);
}

TEST_F(WorkRequestsTest, TheCurrentSetIsTheTrimmedStoredIdOrEmpty) {
  const std::string key(AIOperationalModeSettings::kCurrentSetIdKey);
  // A missing key and one holding only white space both read as an empty id, so callers have a
  // single case for "no Set".
  defaults.remove(key);
  EXPECT_EQ(RequestSteps::currentSetIdentifier(o()), "");
  defaults.setString(key, " \n");
  EXPECT_EQ(RequestSteps::currentSetIdentifier(o()), "");
  defaults.setString(key, " A ");
  EXPECT_EQ(RequestSteps::currentSetIdentifier(o()), "A");
}

TEST_F(WorkRequestsTest, TheMembershipFilterKeepsOnlyLiveItemsOfTheSource) {
  addItems({testing_support::folderNote(1), testing_support::folderNote(2), testing_support::folderNote(3)});
  testing_support::PipelineItemSeed help = testing_support::folderNote(4);
  help.source = kHelpSource;
  addItem(help);
  exec("UPDATE items SET deleted = 1 WHERE id = 2;");
  const std::set<std::int64_t> kept = run(db.db().performPipelineRead([&] {
    return RequestSteps::itemsOfSource(db.db(), {1, 2, 3, 4, 99}, kFolderSource);
  }));
  // Note 2 is marked deleted, 4 belongs to the help source and 99 does not exist, which leaves 1
  // and 3.
  EXPECT_EQ(kept, (std::set<std::int64_t>{1, 3}));
}

// A control of the program's choosing, standing in for the pipeline.
class CountingControl final : public ProcessingPipelineControl {
 public:
  void kick() override { ++kicks; }
  // The co_return makes this a coroutine, so the ids are recorded when the operation is awaited,
  // not when it is called.
  asio::awaitable<void> enqueueLLM(std::vector<std::int64_t> noteIds, bool, bool front) override {
    enqueued.insert(enqueued.end(), noteIds.begin(), noteIds.end());
    fronts += front ? 1 : 0;
    co_return;
  }
  int kicks = 0;
  int fronts = 0;
  std::vector<std::int64_t> enqueued;
};

TEST(ProcessingPipelineControlTest, TheInstalledControlAnswersUntilTheStandInComesBack) {
  auto control = std::make_shared<CountingControl>();
  ProcessingPipelineControl::install(control);
  ProcessingPipelineControl::shared().kick();
  EXPECT_EQ(control->kicks, 1);
  // Installing null brings the default control back. The installed control is shared by the whole
  // program, so leaving this out would let later tests reach the counting one.
  ProcessingPipelineControl::install(nullptr);
  EXPECT_NE(&ProcessingPipelineControl::shared(), control.get());
}

// The main window takes its control before the launch installs the pipeline: its work requests
// must still reach the pipeline once it runs.
TEST(ProcessingPipelineControlTest, TheCurrentControlTakenBeforeInstallationReachesTheLaterPipeline) {
  // Taken before anything is installed. The reference stays the same throughout and passes each
  // call to whatever control is installed at that moment.
  ProcessingPipelineControl& current = ProcessingPipelineControl::current();
  asio::io_context context;
  auto control = std::make_shared<CountingControl>();
  ProcessingPipelineControl::install(control);
  current.kick();
  asio::co_spawn(context, current.enqueueLLM({4, 7}, true, true), asio::detached);
  // The request is a coroutine that has only been handed to the context; running it to the end is
  // what delivers the ids.
  context.run();
  ProcessingPipelineControl::install(nullptr);
  // This kick comes after the control was taken out again, so the count below stays at 1.
  current.kick();
  EXPECT_EQ(control->kicks, 1);
  EXPECT_EQ(control->enqueued, (std::vector<std::int64_t>{4, 7}));
  EXPECT_EQ(control->fronts, 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
