// The processing pipeline as the program's database maintenance reaches it: the program's
// orchestrator once it has one; until then nothing is in flight, so a hold is granted at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "maintenance/MaintenancePipeline.h"

namespace quorvel {

class StrictPipelineOrchestrator;

class ProgramMaintenancePipeline final : public MaintenancePipeline {
 public:
  // Asked at every call; nothing while the program has no orchestrator.
  using OrchestratorLookup = std::function<std::shared_ptr<StrictPipelineOrchestrator>()>;

  // StrictPipelineOrchestrator::sharedIfCreated() when empty.
  explicit ProgramMaintenancePipeline(OrchestratorLookup lookup = {});

  asio::awaitable<Snapshot> maintenanceSnapshot() override;
  asio::awaitable<bool> acquireMaintenanceHold(std::chrono::duration<double> timeout) override;
  // Gives a hold back to the orchestrator that granted it, if one did.
  asio::awaitable<void> releaseMaintenanceHold() override;
  void kick() override;

 private:
  OrchestratorLookup lookup_;
  std::mutex mutex_;
  // The orchestrator of each hold granted and not yet given back, none for a hold granted while
  // there was no orchestrator: one made later never granted it, and must not lose a hold that
  // someone else took.
  std::vector<std::shared_ptr<StrictPipelineOrchestrator>> holders_;
};

}  // namespace quorvel
