#include "pipeline/PipelineWatchdogSteps.h"

namespace quorvel {

// No watchdog runs yet: a stalled loop is replaced only through the liveness entry's callers.
void StrictPipelineOrchestrator::WatchdogSteps::startWatchdogIfNeeded(StrictPipelineOrchestrator& /*self*/) {}

void StrictPipelineOrchestrator::WatchdogSteps::startLivenessWatchdogIfNeeded(
    StrictPipelineOrchestrator& /*self*/) {}

}  // namespace quorvel
