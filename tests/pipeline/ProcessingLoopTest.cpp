// The processing loop's passes in the test world: the common gates in their order, the gate
// notice and its automation event, the kick branch's answers to the preflight, the periodic duties
// and the waits between passes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineGateSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using GateSteps = StrictPipelineOrchestrator::GateSteps;
using Gate = StrictPipelineOrchestrator::GateStatus;

class ProcessingLoopTest : public ::testing::Test, protected testing_support::PipelineWorld {
 protected:
  ProcessingLoopTest() {
    create();
    scriptPreflight(LocalWorkPreflight::localOnly());
  }

  void kick() {
    onQueue([&] { orchestrator->kick(); });
  }
  void startLoop() {
    onQueue([&] { CoreSteps::ensureProcessingLoop(*orchestrator, false); });
  }
};

TEST_F(ProcessingLoopTest, BeforeTheFirstRenderEveryPassWaitsForTheUserInterfaceAndPostsOnce) {
  kick();
  clock.advance(1s);
  EXPECT_EQ(gateStatus(), (Gate{"Waiting for UI", "waiting for first timeline render", false}));
  ASSERT_EQ(gateNotices.size(), 1u);
  EXPECT_TRUE(gateNotices[0].onMainQueue);
  EXPECT_EQ(gateNotices[0].payload, (json{{"reason", "Waiting for UI"},
                                          {"detail", "waiting for first timeline render"},
                                          {"retryPending", false}}));
  EXPECT_EQ(gateEvents(), (std::vector<json>{{{"reason", "Waiting for UI"},
                                              {"detail", "waiting for first timeline render"},
                                              {"retryPending", "0"}}}));
  // The preflight is not reached while the start-up gate holds.
  EXPECT_EQ(preflights(), 0u);
}

TEST_F(ProcessingLoopTest, AfterTheRenderTheDetailCountsDownTheMinimumDelayInWholeMilliseconds) {
  kick();
  // Passes come every 200 ms from creation; the one at 1.2 s is the first to see the render.
  clock.advance(1200ms - 1ms);
  state().startupTimelineReady = true;
  clock.advance(1ms);
  EXPECT_EQ(gateStatus(), (Gate{"Waiting for UI", "minimum delay 300ms", false}));
}

TEST_F(ProcessingLoopTest, ABlankDetailIsPublishedAsNoDetail) {
  onQueue([&] { GateSteps::updateGateStatus(*orchestrator, "Idle", " \n ", false); });
  EXPECT_EQ(gateStatus(), (Gate{"Idle", std::nullopt, false}));
  ASSERT_EQ(gateNotices.size(), 1u);
  EXPECT_FALSE(gateNotices[0].payload.contains("detail"));
  EXPECT_EQ(gateEvents(),
            (std::vector<json>{{{"reason", "Idle"}, {"detail", "none"}, {"retryPending", "0"}}}));

  // The same gate again, padded differently, announces nothing.
  onQueue([&] { GateSteps::updateGateStatus(*orchestrator, "Idle", std::nullopt, false); });
  EXPECT_EQ(gateNotices.size(), 1u);
}

TEST_F(ProcessingLoopTest, AMaintenanceHoldWinsOverAPendingKickWhichTheFirstPassAfterwardsHandles) {
  openGates();
  state().maintenanceHoldCount = 1;
  state().pendingKick = true;
  startLoop();
  clock.advance(1s);
  EXPECT_EQ(gateStatus(), (Gate{"Maintenance", "database optimization", false}));
  EXPECT_EQ(preflights(), 0u);

  state().maintenanceHoldCount = 0;
  clock.advance(200ms);
  EXPECT_EQ(preflights(), 1u);
  EXPECT_FALSE(state().pendingKick);
  EXPECT_EQ(gateReason(), "Idle");
}

struct LoopPauseCase {
  std::string name;
  LaneLimits limits;
  ThrottleMode mode;
  std::string reason;
};

class ProcessingLoopPauseTable : public ProcessingLoopTest,
                                 public ::testing::WithParamInterface<LoopPauseCase> {};

TEST_P(ProcessingLoopPauseTable, BothWorkLanesClosedPauseTheLoop) {
  openGates();
  state().cachedLimits = GetParam().limits;
  state().cachedMode = GetParam().mode;
  startLoop();
  const std::uint64_t kickVersion = state().kickVersion;
  EXPECT_EQ(gateStatus(), (Gate{GetParam().reason, std::nullopt, false}));
  // The pause marks a kick and goes on at once to the kick branch, which waits.
  EXPECT_TRUE(state().pendingKick);
  EXPECT_EQ(kickVersion, 1u);
  clock.advance(1s);
  EXPECT_EQ(state().kickVersion, kickVersion);
  EXPECT_EQ(preflights(), 0u);
  EXPECT_EQ(stageWork.count("refreshOCRMetrics"), 6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessingLoopPauseTable,
    ::testing::Values(LoopPauseCase{"OnlyOCR", {0, 0, 2}, ThrottleMode::balanced, "Paused (scrolling)"},
                      LoopPauseCase{"GovernorPaused", {0, 0, 0}, ThrottleMode::paused, "Paused"},
                      // No governor reading has arrived yet.
                      LoopPauseCase{"NoReadingYet", {0, 0, 0}, ThrottleMode::balanced, "Paused (scrolling)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcessingLoopTest, ASetSwitchHoldsNewWorkWhileItDrains) {
  openGates();
  state().isSetSwitchDraining = true;
  state().drainingOutgoingPipelineSetId = "old";
  stageWork.setSwitchDrainWork = true;
  startLoop();
  EXPECT_EQ(gateStatus(), (Gate{"Switching Set", "waiting for in-flight work", false}));

  stageWork.setSwitchDrainWork = false;
  clock.advance(200ms);
  EXPECT_EQ(gateStatus(), (Gate{"Switching Set", "finalizing", false}));
  EXPECT_EQ(stageWork.count("refreshOCRMetrics"), 0);
}

TEST_F(ProcessingLoopTest, APassPastTheGatesPurgesExpiredWorkRequestsThenReachesTheLanes) {
  openGates();
  const auto now = clock.wallNow();
  state().forcedLLM = {{1, now}, {2, now + 1s}, {3, now - 1s}};
  state().frontLLMQueue = {1, 2, 1, 3, 4};
  state().boostedPaths = {{"/a", now}, {"/b", now + 1s}};
  kick();

  EXPECT_EQ(state().forcedLLM,
            (std::map<std::int64_t, std::chrono::system_clock::time_point>{{2, now + 1s}}));
  EXPECT_EQ(state().frontLLMQueue, std::vector<std::int64_t>{2});
  EXPECT_EQ(state().boostedPaths,
            (std::map<std::string, std::chrono::system_clock::time_point>{{"/b", now + 1s}}));
  // The lanes found nothing to do.
  EXPECT_EQ(stageWork.calls,
            (std::vector<std::string>{"refreshOCRMetrics", "selfHealEmbeddingsInvariantIfNeeded",
                                      "selfHealPipelineInvariantsIfNeeded periodic",
                                      "scheduleTitleQueueIdleProbeIfNeeded"}));
  EXPECT_EQ(gateStatus(), (Gate{"Idle", std::nullopt, false}));
  EXPECT_EQ(preflightLimits, (std::vector<LaneLimits>{{8, 2, 1}}));
}

TEST_F(ProcessingLoopTest, AStalePreflightRunsTheKickBranchAgainAtOnce) {
  openGates();
  scriptPreflight({LocalWorkPreflight::stale(), LocalWorkPreflight::localOnly()});
  kick();
  EXPECT_EQ(preflights(), 2u);
  EXPECT_FALSE(state().pendingKick);
  EXPECT_EQ(gateReason(), "Idle");
}

TEST_F(ProcessingLoopTest, ASecondStalePreflightInARowGoesOnToTheLanes) {
  openGates();
  scriptPreflight({LocalWorkPreflight::stale(), LocalWorkPreflight::stale(), LocalWorkPreflight::none()});
  kick();
  EXPECT_EQ(preflights(), 2u);
  EXPECT_FALSE(state().pendingKick);
  EXPECT_EQ(stageWork.count("refreshOCRMetrics"), 1);
  EXPECT_EQ(gateReason(), "Idle");
  EXPECT_EQ(state().parkedProcessingGeneration, std::nullopt);

  // The next kick's check starts afresh: stale once more is checked again.
  scriptPreflight({LocalWorkPreflight::stale(), LocalWorkPreflight::none()});
  kick();
  // The lanes' idle wait ends before the kick branch runs.
  clock.advance(200ms);
  EXPECT_EQ(preflights(), 4u);
  ASSERT_EQ(state().parkedProcessingGeneration, state().processingGeneration);
}

TEST_F(ProcessingLoopTest, ATerminallyPausedPreflightEndsTheLoop) {
  openGates();
  state().helperReady = true;
  scriptPreflight(LocalWorkPreflight::terminalPaused());
  kick();
  EXPECT_EQ(gateStatus(), (Gate{"Local AI paused", std::nullopt, false}));
  EXPECT_FALSE(state().processingTask);
  EXPECT_FALSE(state().helperReady);
  EXPECT_FALSE(state().pendingKick);
  clock.advance(1s);
  EXPECT_EQ(preflights(), 1u);
}

TEST_F(ProcessingLoopTest, AnIdlePreflightParksTheLoopForThirtySeconds) {
  openGates();
  scriptPreflight(LocalWorkPreflight::none());
  kick();
  EXPECT_EQ(gateStatus(), (Gate{"Idle", std::nullopt, false}));
  EXPECT_FALSE(state().pendingKick);
  ASSERT_EQ(state().parkedProcessingGeneration, 1u);
  EXPECT_EQ(state().parkedUntilUptime, clock.steadyNow() + 30s);

  // The park ends after exactly 30 s; the pass then reaches the lanes without a kick.
  clock.advance(30s - 1ns);
  EXPECT_EQ(state().parkedProcessingGeneration, 1u);
  EXPECT_EQ(stageWork.count("refreshOCRMetrics"), 0);
  clock.advance(1ns);
  EXPECT_EQ(state().parkedProcessingGeneration, std::nullopt);
  EXPECT_EQ(stageWork.count("refreshOCRMetrics"), 1);
  EXPECT_EQ(preflights(), 1u);
}

TEST_F(ProcessingLoopTest, ABackOffOfThePreflightWaitsAtMostTwoSeconds) {
  openGates();
  scriptPreflight(LocalWorkPreflight::backingOff(clock.wallNow() + 12300ms));
  kick();
  EXPECT_EQ(gateStatus(), (Gate{"Local AI unavailable", "retry in 13s", true}));
  EXPECT_TRUE(state().pendingKick);
  ASSERT_EQ(preflights(), 1u);
  clock.advance(2s - 1ns);
  EXPECT_EQ(preflights(), 1u);
  clock.advance(1ns);
  EXPECT_EQ(preflights(), 2u);
  EXPECT_EQ(gateStatus(), (Gate{"Local AI unavailable", "retry in 11s", true}));
}

TEST_F(ProcessingLoopTest, WorkNeedingTheHelperGoesOnToTheLanesInOnlineMode) {
  openGates();
  scriptPreflight(LocalWorkPreflight::helperRequired());
  kick();
  EXPECT_FALSE(state().pendingKick);
  EXPECT_EQ(stageWork.count("refreshOCRMetrics"), 1);
  EXPECT_EQ(gateReason(), "Idle");
}

TEST_F(ProcessingLoopTest, ASupersededLoopEndsAtItsNextPassWithoutPublishing) {
  openGates();
  kick();
  const PipelineTask first = *state().processingTask;
  // A newer generation starts while the first loop waits between passes, which is not cancelled.
  state().processingTask.reset();
  startLoop();
  const PipelineTask second = *state().processingTask;
  const std::size_t notices = gateNotices.size();
  state().lastGateStatus = Gate{"Something else", std::nullopt, false};

  clock.advance(200ms);
  EXPECT_TRUE(first.isFinished());
  EXPECT_FALSE(first.isCancelled());
  ASSERT_TRUE(state().processingTask);
  EXPECT_EQ(*state().processingTask, second);
  // Only the second loop's pass published ("Idle").
  EXPECT_EQ(gateNotices.size(), notices + 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
