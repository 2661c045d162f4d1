/*
 * Passes maintenance's snapshot, hold, release and kick on to the orchestrator the lookup returns
 * at that moment, and acts as an idle pipeline when it returns none. Each granted hold leaves one
 * entry in holders_ and each release takes one back, so a release goes to an orchestrator recorded
 * at a grant, not to the one current by then.
 */
#include "app/composition/ProgramMaintenancePipeline.h"

#include <utility>

#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

ProgramMaintenancePipeline::ProgramMaintenancePipeline(OrchestratorLookup lookup)
    : lookup_(lookup ? std::move(lookup) : OrchestratorLookup(&StrictPipelineOrchestrator::sharedIfCreated)) {
}

asio::awaitable<MaintenancePipeline::Snapshot> ProgramMaintenancePipeline::maintenanceSnapshot() {
  const std::shared_ptr<StrictPipelineOrchestrator> orchestrator = lookup_();
  if (!orchestrator) co_return Snapshot{};
  asio::awaitable<StrictPipelineOrchestrator::MaintenanceSnapshot> read = orchestrator->maintenanceSnapshot();
  const StrictPipelineOrchestrator::MaintenanceSnapshot snapshot = co_await std::move(read);
  co_return Snapshot{snapshot.onlineStageTasks, snapshot.fileIOInFlight};
}

asio::awaitable<bool> ProgramMaintenancePipeline::acquireMaintenanceHold(
    std::chrono::duration<double> timeout) {
  const std::shared_ptr<StrictPipelineOrchestrator> orchestrator = lookup_();
  bool held = true;
  if (orchestrator) {
    asio::awaitable<bool> acquire = orchestrator->acquireMaintenanceHold(timeout);
    held = co_await std::move(acquire);
  }
  if (held) {
    std::lock_guard lock(mutex_);
    // Null is pushed too, or the release of such a hold would pop another hold's entry.
    holders_.push_back(orchestrator);
  }
  co_return held;
}

asio::awaitable<void> ProgramMaintenancePipeline::releaseMaintenanceHold() {
  std::shared_ptr<StrictPipelineOrchestrator> orchestrator;
  {
    std::lock_guard lock(mutex_);
    // A release without a hold does nothing.
    if (holders_.empty()) co_return;
    // The newest entry goes first: with [null, A], the first release reaches A and the second
    // calls nobody.
    orchestrator = std::move(holders_.back());
    holders_.pop_back();
  }
  if (!orchestrator) co_return;
  asio::awaitable<void> release = orchestrator->releaseMaintenanceHold();
  co_await std::move(release);
}

void ProgramMaintenancePipeline::kick() {
  if (const std::shared_ptr<StrictPipelineOrchestrator> orchestrator = lookup_()) orchestrator->kick();
}

}  // namespace quorvel
