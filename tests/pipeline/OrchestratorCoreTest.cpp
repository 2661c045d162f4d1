// The orchestrator's core in its test world: creation and bootstrap, what a kick does in each
// state of the loop, the stall restart, the liveness entry and the database wrappers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineParkSteps.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using ParkSteps = StrictPipelineOrchestrator::ParkSteps;
using RecoverySteps = StrictPipelineOrchestrator::RecoverySteps;
using RecoveryState = StrictPipelineOrchestrator::LocalAIRecoveryState;
using Mode = StrictPipelineOrchestrator::StartupMode;

class OrchestratorCoreTest : public ::testing::Test, protected testing_support::PipelineWorld {
 protected:
  // Runs the kick on the queue, so its direct effects on the state are visible when this returns.
  // Calling orchestrator->kick() from the test itself only posts it.
  void kick() {
    onQueue([&] { orchestrator->kick(); });
  }
  std::uint64_t generation() { return state().processingGeneration; }
  bool hasLoop() { return state().processingTask.has_value(); }
};

TEST_F(OrchestratorCoreTest, ManualCreationStartsNothingAndHoldsTheInitialState) {
  // Taken before creation, since the start-up and tick times are expected relative to it. The 60
  // seconds that follow would expose a loop started by mistake: the last tick must still equal
  // this moment.
  const auto created = clock.steadyNow();
  create(Mode::manual);
  clock.advance(60s);

  PipelineOrchestratorState& s = state();
  EXPECT_FALSE(s.processingTask);
  EXPECT_EQ(s.processingGeneration, 0u);
  EXPECT_FALSE(s.pendingKick);
  EXPECT_EQ(s.kickVersion, 0u);
  EXPECT_EQ(s.cachedLimits, (LaneLimits{0, 0, 0}));
  EXPECT_EQ(s.cachedMode, ThrottleMode::balanced);
  EXPECT_EQ(s.localAIRecoveryState, RecoveryState::tracking(0, std::nullopt));
  EXPECT_EQ(s.throttledPacingDelay, 2500ms);
  EXPECT_EQ(s.startupEarliestUptime, created + 1500ms);
  EXPECT_EQ(s.lastLoopTickUptime, created);
  EXPECT_EQ(s.lastProgressUptime, created);
  EXPECT_EQ(s.lastGateStatus, std::nullopt);
  EXPECT_TRUE(stageWork.calls.empty());
  EXPECT_TRUE(gateNotices.empty());
}

TEST_F(OrchestratorCoreTest, AutomaticCreationBootstrapsOnceAndStartsTheLoop) {
  // This hold exists before the orchestrator does, so finding no held source afterwards shows that
  // the bootstrap replaced the holds with those that still have a reason.
  run(holds.applyHold(99));
  create(Mode::automatic);
  manual.runUntilIdle();

  EXPECT_EQ(stageWork.count("recoverOrphanedItems"), 1);
  // No cost warning is pending: nothing stays held.
  EXPECT_EQ(run(holds.heldSources()), std::set<std::int64_t>{});
  EXPECT_EQ(generation(), 1u);
  EXPECT_TRUE(hasLoop());
  EXPECT_EQ(gateReason(), "Waiting for UI");

  // Ten more seconds with the gate still closed must neither repeat the recovery nor start another
  // generation.
  clock.advance(10s);
  EXPECT_EQ(stageWork.count("recoverOrphanedItems"), 1);
  EXPECT_EQ(generation(), 1u);
}

TEST_F(OrchestratorCoreTest, AKickMadeOffTheQueueRunsOnItInCallOrder) {
  create();
  orchestrator->kick();
  orchestrator->kick();
  // Neither kick has touched the state yet. Once the queue runs, both count, giving version 2, but
  // the second finds the loop of the first and the generation stays at 1.
  EXPECT_FALSE(state().pendingKick);
  EXPECT_FALSE(hasLoop());
  manual.runUntilIdle();
  EXPECT_EQ(state().kickVersion, 2u);
  EXPECT_EQ(generation(), 1u);
}

TEST_F(OrchestratorCoreTest, AKickWhileTheSystemSleepsStartsNothingAndKeepsThePendingKick) {
  create();
  // A refused kick is remembered in pendingKick but does not raise kickVersion, so the version
  // tells kicks that were acted on from those that were put off.
  state().systemSleeping = true;
  kick();
  EXPECT_FALSE(hasLoop());
  EXPECT_TRUE(state().pendingKick);
  EXPECT_EQ(state().kickVersion, 0u);
}

TEST_F(OrchestratorCoreTest, AKickUnderAMaintenanceHoldKeepsTheKickVersionAndStartsNothing) {
  create();
  state().maintenanceHoldCount = 1;
  kick();
  EXPECT_FALSE(hasLoop());
  EXPECT_TRUE(state().pendingKick);
  EXPECT_EQ(state().kickVersion, 0u);
}

TEST_F(OrchestratorCoreTest, AKickWhileTheLoopRunsKeepsItsGeneration) {
  create();
  kick();
  ASSERT_EQ(generation(), 1u);
  // Keeps a copy of the handle, because equal handles mean the same task. The generation number
  // alone would not show that the task behind it was left in place.
  const PipelineTask loop = *state().processingTask;
  clock.advance(1s);
  kick();
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(state().kickVersion, 2u);
  EXPECT_EQ(*state().processingTask, loop);
  EXPECT_FALSE(loop.isCancelled());
}

TEST_F(OrchestratorCoreTest, AKickWhileParkedReplacesTheLoopWhoseEndLeavesTheNewHandle) {
  create();
  openGates();
  // With no local work reported, the loop parks itself under its own generation. The next kick
  // depends on that, since a loop that is running without being parked would be kept.
  scriptPreflight(LocalWorkPreflight::none());
  kick();
  ASSERT_EQ(state().parkedProcessingGeneration, 1u);
  const PipelineTask parked = *state().processingTask;
  const std::size_t noticesBefore = gateNotices.size();

  scriptPreflight(LocalWorkPreflight::localOnly());
  kick();
  EXPECT_TRUE(parked.isCancelled());
  // The parked loop has run to its end by now, including its clean-up. That clean-up must leave
  // processingTask alone, because the handle already belongs to generation 2; clearing it would
  // make a live loop look absent.
  EXPECT_TRUE(parked.isFinished());
  EXPECT_EQ(generation(), 2u);
  ASSERT_TRUE(hasLoop());
  const PipelineTask successor = *state().processingTask;
  EXPECT_FALSE(successor == parked);
  EXPECT_EQ(state().parkedProcessingGeneration, std::nullopt);

  clock.advance(30s);
  EXPECT_EQ(generation(), 2u);
  ASSERT_TRUE(hasLoop());
  EXPECT_EQ(*state().processingTask, successor);
  // The successor is idle as the parked loop was: nothing new to announce.
  EXPECT_EQ(gateNotices.size(), noticesBefore);
}

TEST_F(OrchestratorCoreTest, AKickInMixedModeStopsAtATerminalPause) {
  setAIMode(AIOperationalMode::mixed);
  create();
  kick();
  ASSERT_TRUE(hasLoop());
  const PipelineTask loop = *state().processingTask;
  onQueue([&] {
    RecoverySteps::transitionLocalAIRecoveryState(*orchestrator, RecoveryState::terminalPaused(5, "broken"));
  });

  // Unlike the back-off case, a terminal pause has no retry time to wait for: the kick is used up,
  // the running loop is cancelled and its handle is cleared. The gate shows the reason given with
  // the pause.
  kick();
  EXPECT_FALSE(state().pendingKick);
  EXPECT_FALSE(hasLoop());
  EXPECT_TRUE(loop.isCancelled());
  EXPECT_EQ(gateStatus(), (StrictPipelineOrchestrator::GateStatus{"Local AI paused", "broken", false}));
}

TEST_F(OrchestratorCoreTest, AKickInMixedModeShowsABackOffAndEnsuresTheLoop) {
  setAIMode(AIOperationalMode::mixed);
  create();
  // The wait is 12,300 ms and the gate must say 13s, so the remaining time is rounded up to whole
  // seconds. The kick stays pending and a loop is ensured, since this pause ends by itself.
  onQueue([&] {
    RecoverySteps::transitionLocalAIRecoveryState(
        *orchestrator, RecoveryState::tracking(1, clock.wallNow() + std::chrono::milliseconds(12'300)));
  });

  kick();
  EXPECT_TRUE(state().pendingKick);
  EXPECT_TRUE(hasLoop());
  EXPECT_TRUE(gatePosted({"Local AI unavailable", "retry in 13s", true}));
}

TEST_F(OrchestratorCoreTest, AStallRestartNeedsMoreThanTwentySecondsSinceTheLastTick) {
  create();
  kick();
  ASSERT_EQ(generation(), 1u);
  const PipelineTask loop = *state().processingTask;

  // Exactly 20 seconds is not yet a stall. The same call one millisecond beyond that cancels the
  // loop and starts generation 2. Moving the recorded tick instead of the clock keeps the loop
  // from ticking in between.
  state().lastLoopTickUptime = clock.steadyNow() - 20s;
  onQueue([&] { CoreSteps::ensureProcessingLoop(*orchestrator, true); });
  EXPECT_EQ(generation(), 1u);
  EXPECT_FALSE(loop.isCancelled());

  state().lastLoopTickUptime = clock.steadyNow() - 20s - 1ms;
  onQueue([&] { CoreSteps::ensureProcessingLoop(*orchestrator, true); });
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(loop.isCancelled());
  EXPECT_TRUE(hasLoop());
}

TEST_F(OrchestratorCoreTest, ACancelledTaskNotYetClearedCountsAsNoLoop) {
  create();
  kick();
  // The handle is still stored after the cancel, so checking for its presence is not enough. The
  // loop must be replaced here even though the call passes false and no stall is involved.
  state().processingTask->cancel();
  onQueue([&] { CoreSteps::ensureProcessingLoop(*orchestrator, false); });
  EXPECT_EQ(generation(), 2u);
  EXPECT_FALSE(state().processingTask->isCancelled());
}

TEST_F(OrchestratorCoreTest, TheLivenessEntryCountsAParkAndALocalAIWaitAsLife) {
  create();
  openGates();
  scriptPreflight(LocalWorkPreflight::none());
  kick();
  ASSERT_EQ(state().parkedProcessingGeneration, 1u);
  clock.advance(10s);
  // An hour is far beyond the 20-second stall limit, so without the exception for a park this call
  // would replace the loop. Instead both times are brought up to now and the generation stays.
  state().lastLoopTickUptime = clock.steadyNow() - 1h;
  runOnOrchestrator(CoreSteps::ensureProcessingLoopForLivenessWatchdog(*orchestrator));
  EXPECT_EQ(state().lastLoopTickUptime, clock.steadyNow());
  EXPECT_EQ(state().lastProgressUptime, clock.steadyNow());
  EXPECT_EQ(generation(), 1u);

  // Not parked, but local AI backs off in mixed mode.
  onQueue([&] { ParkSteps::endPark(*orchestrator, 1); });
  // A back-off that ends in one minute is a known reason for silence in mixed mode, so the tick is
  // refreshed again and generation 1 survives.
  setAIMode(AIOperationalMode::mixed);
  onQueue([&] {
    RecoverySteps::transitionLocalAIRecoveryState(*orchestrator,
                                                  RecoveryState::tracking(1, clock.wallNow() + 1min));
  });
  state().lastLoopTickUptime = clock.steadyNow() - 1h;
  runOnOrchestrator(CoreSteps::ensureProcessingLoopForLivenessWatchdog(*orchestrator));
  EXPECT_EQ(state().lastLoopTickUptime, clock.steadyNow());
  EXPECT_EQ(generation(), 1u);

  // Neither, and no helper request is in flight: the stalled loop is replaced.
  setAIMode(AIOperationalMode::online);
  // The back-off is still recorded, but in online mode it no longer excuses the silence. With the
  // park over too, the same hour without a tick now leads to generation 2.
  state().lastLoopTickUptime = clock.steadyNow() - 1h;
  runOnOrchestrator(CoreSteps::ensureProcessingLoopForLivenessWatchdog(*orchestrator));
  EXPECT_EQ(generation(), 2u);
}

TEST_F(OrchestratorCoreTest, EachDatabaseWrapperRunsOnItsQueue) {
  create();
  SourcesDatabase& database = db.db();
  // Each callback asks, from inside, whether it is on the expected queue. Pipeline reads and reads
  // for the UI have separate queues, so a mix-up of the two wrappers would fail here.
  EXPECT_TRUE(run(CoreSteps::read(*orchestrator,
                                  [](SourcesDatabase& d) { return d.dbReadPipelineQueue().isCurrent(); })));
  EXPECT_TRUE(
      run(CoreSteps::uiRead(*orchestrator, [](SourcesDatabase& d) { return d.dbReadQueue().isCurrent(); })));
  // The write also has to receive the very same database object, not just run on the write queue.
  EXPECT_TRUE(run(CoreSteps::write(*orchestrator, [&database](SourcesDatabase& d) {
    return &d == &database && d.dbQueue().isCurrent();
  })));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
