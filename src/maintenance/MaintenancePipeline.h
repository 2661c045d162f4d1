// The processing pipeline as database maintenance sees it: what it has in flight, and the hold
// that keeps it from starting new work while the whole file is rewritten. The program answers
// through the pipeline's orchestrator; the maintenance library does not depend on the pipeline.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

namespace quorvel {

class MaintenancePipeline {
 public:
  // Read together, so that the two counts describe one moment.
  struct Snapshot {
    std::int64_t onlineStageTasks = 0;
    std::int64_t fileIOInFlight = 0;
  };

  virtual ~MaintenancePipeline() = default;

  virtual asio::awaitable<Snapshot> maintenanceSnapshot() = 0;
  // True with the hold held once the pipeline has drained; false, holding nothing, when it did
  // not drain in time. Only a true answer is released.
  virtual asio::awaitable<bool> acquireMaintenanceHold(std::chrono::duration<double> timeout) = 0;
  virtual asio::awaitable<void> releaseMaintenanceHold() = 0;
  // There may be work again; returns at once.
  virtual void kick() = 0;
};

}  // namespace quorvel
