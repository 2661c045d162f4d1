// The orchestrator's notice observers and its copy of the runtime governor's limits and mode.
// Internal to src/pipeline/.
#pragma once

#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::ObserverSteps {
 public:
  ObserverSteps() = delete;

  // Once, from the bootstrap.
  static void registerObservers(StrictPipelineOrchestrator& self);
  // At most one governor reading at a time.
  static void scheduleGovernorSnapshotRefresh(StrictPipelineOrchestrator& self);
};

}  // namespace quorvel
