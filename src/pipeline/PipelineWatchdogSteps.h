// The pipeline's two watchdogs. Internal to src/pipeline/.
#pragma once

#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::WatchdogSteps {
 public:
  WatchdogSteps() = delete;

  static void startWatchdogIfNeeded(StrictPipelineOrchestrator& self);
  static void startLivenessWatchdogIfNeeded(StrictPipelineOrchestrator& self);
};

}  // namespace quorvel
