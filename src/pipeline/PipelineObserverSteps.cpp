#include "pipeline/PipelineObserverSteps.h"

namespace quorvel {

// Until the orchestrator observes its notices it learns nothing from them: the governor's limits,
// the first render and sleep and wake reach its state only through whoever sets them.
void StrictPipelineOrchestrator::ObserverSteps::registerObservers(StrictPipelineOrchestrator& /*self*/) {}

void StrictPipelineOrchestrator::ObserverSteps::scheduleGovernorSnapshotRefresh(
    StrictPipelineOrchestrator& /*self*/) {}

}  // namespace quorvel
