// The park of the processing loop: a record that its generation sleeps for 30 s because there is
// nothing it may do, which a kick consults to replace the parked loop at once and the liveness
// watchdog to tell a park from a stall. Internal to src/pipeline/.
#pragma once

#include <chrono>
#include <cstdint>

#include "pipeline/PipelineLoopSteps.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::ParkSteps {
 public:
  ParkSteps() = delete;

  // Records the run's generation as parked until uptime + 30 s; false, recording nothing, when the
  // run is no longer current or is cancelled.
  static bool beginPark(StrictPipelineOrchestrator& self, const ProcessingLoopRun& run);
  // Clears the record only when it belongs to the generation.
  static void endPark(StrictPipelineOrchestrator& self, std::uint64_t generation);
  // A parked current loop is cancelled, forgotten and its park ended.
  static void cancelCurrentParkIfNeeded(StrictPipelineOrchestrator& self);
  // The current generation is parked and nowUptime is not past the park's end.
  static bool currentParkIsWithinContract(const StrictPipelineOrchestrator& self,
                                          std::chrono::steady_clock::time_point nowUptime);
  // The park record names the current generation.
  static bool noAdmissibleWorkParked(const StrictPipelineOrchestrator& self);
};

}  // namespace quorvel
