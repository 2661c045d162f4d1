// The stall watchdog's checks and recovery, its period on the clock, and the state dump.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineWatchdogSteps.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using RecoverySteps = StrictPipelineOrchestrator::RecoverySteps;
using WatchdogSteps = StrictPipelineOrchestrator::WatchdogSteps;
using RecoveryState = StrictPipelineOrchestrator::LocalAIRecoveryState;

// Runs single watchdog checks on a pipeline whose clock, last loop tick and last progress are set
// by hand, and counts the forced recoveries. Each test first moves the clock and then renews the
// tick or the progress time, which decides whether a check sees a stalled loop, stalled progress
// or neither. The check writes to the same times when it finds the pipeline idle, backing off or
// in need of recovery, so their order matters. One test leaves the checks to the watchdog's own
// timer. The constant is the call the stage work records for each recovery.
constexpr const char* kRecovery = "selfHealPipelineInvariantsIfNeeded watchdog forced";

class WatchdogTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  WatchdogTest() {
    create();
    // Checks run on these cached limits; the tests that let the governor be read say so.
    state().cachedLimits = {8, 2, 1};
  }

  Orchestrator& o() { return *orchestrator; }
  void addCandidate() { addItem(testing_support::folderNote(1)); }
  void evaluate() { runOnOrchestrator(WatchdogSteps::evaluateWatchdog(o())); }
  // Passes `after` from the last progress with the loop ticking.
  void tickingFor(std::chrono::nanoseconds after) {
    // The clock has to move first. With the tick set before the advance, the loop would look
    // stalled as well and the test could not tell the two causes apart.
    clock.advance(after);
    state().lastLoopTickUptime = clock.steadyNow();
  }
  int recoveries() const { return stageWork.count(kRecovery); }
};

TEST_F(WatchdogTest, WhileSleepingOrDrainingACheckTouchesNothing) {
  addCandidate();
  clock.advance(700s);
  // Cleared first, so that a refresh begun by the check would show. The 700 s and the waiting note
  // would otherwise be ground enough for a recovery.
  state().governorRefreshInFlight = false;
  for (bool* flag : {&state().systemSleeping, &state().isSetSwitchDraining}) {
    *flag = true;
    evaluate();
    EXPECT_FALSE(state().governorRefreshInFlight);
    EXPECT_EQ(state().governorReadCountForTesting, 0);
    EXPECT_EQ(recoveries(), 0);
    *flag = false;
  }
}

TEST_F(WatchdogTest, ClosedLanesOnlyRefreshTheGovernor) {
  addCandidate();
  clock.advance(700s);
  state().governorRefreshInFlight = false;
  // With both leading limits at zero no stage could take the waiting note, so a recovery could not
  // help; the check only asks for new limits.
  state().cachedLimits = {0, 0, 3};
  // Held, the reading starts no loop, whose passes would ask again.
  state().maintenanceHoldCount = 1;
  evaluate();
  EXPECT_EQ(state().governorReadCountForTesting, 1);
  EXPECT_EQ(recoveries(), 0);
}

TEST_F(WatchdogTest, AnIdlePipelineCountsAsProgress) {
  clock.advance(700s);
  evaluate();
  // Idle time is written off: a note arriving now has the whole threshold before it counts as
  // stuck.
  EXPECT_EQ(state().lastProgressUptime, clock.steadyNow());
  EXPECT_EQ(recoveries(), 0);
}

TEST_F(WatchdogTest, WaitingWorkRecoversOnlyAfterTheModesProgressThreshold) {
  struct Case {
    AIOperationalMode mode;
    std::chrono::seconds quiet;
  };
  for (const Case& c : {Case{AIOperationalMode::online, 599s}, Case{AIOperationalMode::mixed, 179s}}) {
    SCOPED_TRACE(rawValue(c.mode));
    // Each mode gets a world of its own, because the mode is set before the orchestrator is
    // created and the quiet time must start from zero.
    testing_support::PipelineItemsWorld world;
    world.setAIMode(c.mode);
    world.create();
    world.state().cachedLimits = {8, 2, 1};
    world.addItem(testing_support::folderNote(1));
    const auto check = [&](std::chrono::seconds after) {
      world.clock.advance(after);
      // The fresh tick rules out a stalled loop, leaving the progress threshold as the only cause.
      world.state().lastLoopTickUptime = world.clock.steadyNow();
      world.runOnOrchestrator(WatchdogSteps::evaluateWatchdog(*world.orchestrator));
      return world.stageWork.count(kRecovery);
    };
    // The thresholds lie at 600 s online and 180 s in mixed mode: 599 + 2 = 601 and 179 + 2 = 181
    // recover. It also shows that a check finding waiting work leaves the progress time alone, or
    // the two extra seconds would not be enough.
    EXPECT_EQ(check(c.quiet), 0);
    EXPECT_EQ(check(2s), 1);
  }
}

TEST_F(WatchdogTest, ALoopThatStoppedTickingRecoversDespiteRecentProgress) {
  addCandidate();
  clock.advance(21s);
  // Only progress is renewed; the tick stays 21 s old, which is enough to call the loop stalled.
  state().lastProgressUptime = clock.steadyNow();
  evaluate();
  EXPECT_EQ(recoveries(), 1);
}

TEST_F(WatchdogTest, AStaleItemInProgressRecoversWithoutCandidates) {
  addItem(testing_support::folderNote(1, PipelineProcessingState::summaryInProgress));
  tickingFor(1s);
  // Tick and progress are both fresh and no note is waiting, so the item left in progress is the
  // only ground for recovery.
  state().lastProgressUptime = clock.steadyNow();
  evaluate();
  EXPECT_EQ(recoveries(), 1);
}

TEST_F(WatchdogTest, MixedModeBackingOffCountsAsAlive) {
  setAIMode(AIOperationalMode::mixed);
  addCandidate();
  clock.advance(700s);
  onQueue([&] {
    RecoverySteps::transitionLocalAIRecoveryState(o(), RecoveryState::tracking(1, clock.wallNow() + 60s));
  });
  evaluate();
  EXPECT_EQ(recoveries(), 0);
  // Both times are renewed during the back-off, so the time spent waiting does not count as a
  // stall once it ends.
  EXPECT_EQ(state().lastLoopTickUptime, clock.steadyNow());
  EXPECT_EQ(state().lastProgressUptime, clock.steadyNow());
}

TEST_F(WatchdogTest, ARecoveryDumpsRepairsCancelsAndRestartsTheLoop) {
  addCandidate();
  state().helperReady = true;
  tickingFor(601s);
  const std::uint64_t generation = state().processingGeneration;
  const testing_support::ScopedLogLevel everyLine(LogLevel::full);
  ::testing::internal::CaptureStdout();
  evaluate();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Watchdog state: Watchdog recovery (loopStalled=false, progressStalled=true, "
                     "hasCandidates=true, inProgress=0, staleInProgress=0)\npendingKick="),
            std::string::npos)
      << log;
  // Only the last two calls matter: the repair comes first, then the cancellation of the work in
  // flight.
  const std::vector<std::string> calls(stageWork.calls.end() - 2, stageWork.calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{kRecovery, "cancelInFlightWork"}));
  EXPECT_TRUE(state().processingTask);
  // The new generation shows that the loop was started afresh, and the renewed progress time gives
  // it a full threshold before the next recovery.
  EXPECT_EQ(state().processingGeneration, generation + 1);
  EXPECT_EQ(state().lastProgressUptime, clock.steadyNow());
}

TEST_F(WatchdogTest, ALocalAIRetryDuringTheRepairLeavesTheWorkAlone) {
  addCandidate();
  // The epoch changes while the repair runs. The check notices this afterwards and skips both the
  // cancellation and the restart of the loop.
  stageWork.onSelfHealPipelineInvariants = [](StrictPipelineOrchestrator& self) {
    ++self.state().localAIRecoveryEpoch;
  };
  tickingFor(601s);
  evaluate();
  EXPECT_EQ(recoveries(), 1);
  EXPECT_EQ(stageWork.count("cancelInFlightWork"), 0);
  EXPECT_FALSE(state().processingTask);
}

TEST_F(WatchdogTest, TheDumpShowsTheFlagsAndElapsedTimesToOneDecimal) {
  clock.advance(20s);
  // 12.34 s is printed as 12.3s, and a whole 7 s keeps its decimal as 7.0s.
  state().lastLoopTickUptime = clock.steadyNow() - 12340ms;
  state().lastProgressUptime = clock.steadyNow() - 7s;
  state().pendingKick = false;
  state().helperReady = true;
  state().kickVersion = 4;
  const testing_support::ScopedLogLevel everyLine(LogLevel::full);
  ::testing::internal::CaptureStdout();
  WatchdogSteps::logStateDump(o(), "why");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Watchdog state: why\npendingKick=false helperReady=true kickVersion=4\n"
                     "lastLoopTick=12.3s ago\nlastProgress=7.0s ago"),
            std::string::npos)
      << log;
}

// A gate that lasts keeps the waiting work where it is: one recovery per threshold, not one per
// check.
TEST_F(WatchdogTest, AStuckPipelineIsRecoveredOncePerThresholdOnTheWatchdogsPeriod) {
  addCandidate();
  state().governorRefreshInFlight = false;
  onQueue([&] { WatchdogSteps::startWatchdogIfNeeded(o()); });
  // The argument is a total from one fixed starting point, not a further wait, so successive calls
  // continue the same timeline. Steps of 5 s let the timer's checks run along the way rather than
  // after one long jump.
  const auto checksUntil = [&](std::chrono::seconds total) {
    while (clock.steadyNow() - (state().startupEarliestUptime - 1500ms) < total) clock.advance(5s);
    return recoveries();
  };
  EXPECT_EQ(checksUntil(600s), 0);
  EXPECT_EQ(checksUntil(605s), 1);
  EXPECT_EQ(checksUntil(610s), 1);
  EXPECT_EQ(checksUntil(1205s), 1);
  // The first recovery renews the progress time, so the second needs another full threshold: it is
  // seen at 605 + 605 = 1210 s, and not yet at 1205 s.
  EXPECT_EQ(checksUntil(1210s), 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
