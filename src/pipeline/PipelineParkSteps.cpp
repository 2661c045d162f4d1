/*
 * Keeps the parked generation and the park's end as a pair that is set and cleared together, and
 * judges the pair by comparing it with the loop's current generation. A record left by a replaced
 * loop therefore counts for nothing, and an empty one matches no generation.
 */
#include "pipeline/PipelineParkSteps.h"

#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"

namespace quorvel {

using ParkSteps = StrictPipelineOrchestrator::ParkSteps;

bool ParkSteps::beginPark(StrictPipelineOrchestrator& self, const ProcessingLoopRun& run) {
  CoreSteps::assertOnQueue(self, "beginPark(generation:)");
  PipelineOrchestratorState& s = self.state();
  if (run.generation != s.processingGeneration || run.isCancelled()) return false;
  s.parkedProcessingGeneration = run.generation;
  s.parkedUntilUptime = CoreSteps::uptime(self) + PipelineOrchestratorState::parkedIdleSleepNanoseconds;
  return true;
}

void ParkSteps::endPark(StrictPipelineOrchestrator& self, std::uint64_t generation) {
  PipelineOrchestratorState& s = self.state();
  // If generation 7 wakes after generation 8 has parked, its late call leaves the record of 8
  // alone.
  if (s.parkedProcessingGeneration != generation) return;
  s.parkedProcessingGeneration.reset();
  s.parkedUntilUptime.reset();
}

void ParkSteps::cancelCurrentParkIfNeeded(StrictPipelineOrchestrator& self) {
  PipelineOrchestratorState& s = self.state();
  if (!noAdmissibleWorkParked(self)) return;
  if (s.processingTask) s.processingTask->cancel();
  s.processingTask.reset();
  // Cancelling does not change the current generation, so a record left in place would go on
  // reporting a park that has no task behind it.
  endPark(self, s.processingGeneration);
}

bool ParkSteps::currentParkIsWithinContract(const StrictPipelineOrchestrator& self,
                                            std::chrono::steady_clock::time_point nowUptime) {
  const PipelineOrchestratorState& s = self.state();
  // An absent end counts as the earliest uptime there is.
  return noAdmissibleWorkParked(self) &&
         nowUptime <= s.parkedUntilUptime.value_or(std::chrono::steady_clock::time_point{});
}

bool ParkSteps::noAdmissibleWorkParked(const StrictPipelineOrchestrator& self) {
  const PipelineOrchestratorState& s = self.state();
  return s.parkedProcessingGeneration == s.processingGeneration;
}

}  // namespace quorvel
