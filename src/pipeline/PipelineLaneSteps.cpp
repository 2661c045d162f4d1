#include "pipeline/PipelineLaneSteps.h"

#include "pipeline/PipelineGateSteps.h"
#include "pipeline/PipelineOrchestratorState.h"

namespace quorvel {

// Until the lanes dispatch work, every pass that reaches them finds nothing to do.
asio::awaitable<LoopPassOutcome> StrictPipelineOrchestrator::LaneSteps::laneStep(
    StrictPipelineOrchestrator& self, ProcessingLoopRun /*run*/,
    std::chrono::system_clock::time_point /*now*/, LaneLimits /*limits*/) {
  GateSteps::updateGateStatus(self, GateSteps::kIdle, std::nullopt, false);
  co_return LoopPassOutcome::wait(PipelineOrchestratorState::idleSleepNanoseconds);
}

}  // namespace quorvel
