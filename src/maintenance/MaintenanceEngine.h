// The database as a maintenance run uses it: the size figures read once per run and the upkeep
// actions, each reporting its own outcome. SourcesDatabaseMaintenanceEngine is the program's, over
// the engine's asynchronous maintenance operations; tests script the figures and outcomes.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "database/DatabaseMaintenance.h"

namespace quorvel {

class SourcesDatabase;

class MaintenanceEngine {
 public:
  virtual ~MaintenanceEngine() = default;

  // None of these throws; a failed action says so in its result.
  virtual asio::awaitable<DatabaseMaintenanceMetrics> databaseMaintenanceMetrics() = 0;
  virtual asio::awaitable<bool> ensureAutoVacuumConfiguredForIncremental() = 0;
  virtual asio::awaitable<DatabaseMaintenanceActionResult> runCheckpoint(SQLiteCheckpointMode mode) = 0;
  virtual asio::awaitable<DatabaseMaintenanceActionResult> runPragmaOptimizeIfDue() = 0;
  virtual asio::awaitable<DatabaseMaintenanceActionResult> runFTSOptimizeIfDue() = 0;
  virtual asio::awaitable<DatabaseMaintenanceActionResult> runIncrementalVacuum(std::int64_t pages) = 0;
  virtual asio::awaitable<DatabaseMaintenanceActionResult> runFullVacuumExclusive() = 0;
};

// The engine's own operations, which wait for its start-up and run on its write queue.
class SourcesDatabaseMaintenanceEngine final : public MaintenanceEngine {
 public:
  // The database outlives the adapter.
  explicit SourcesDatabaseMaintenanceEngine(SourcesDatabase& database) : database_(database) {}

  asio::awaitable<DatabaseMaintenanceMetrics> databaseMaintenanceMetrics() override;
  asio::awaitable<bool> ensureAutoVacuumConfiguredForIncremental() override;
  asio::awaitable<DatabaseMaintenanceActionResult> runCheckpoint(SQLiteCheckpointMode mode) override;
  asio::awaitable<DatabaseMaintenanceActionResult> runPragmaOptimizeIfDue() override;
  asio::awaitable<DatabaseMaintenanceActionResult> runFTSOptimizeIfDue() override;
  asio::awaitable<DatabaseMaintenanceActionResult> runIncrementalVacuum(std::int64_t pages) override;
  asio::awaitable<DatabaseMaintenanceActionResult> runFullVacuumExclusive() override;

 private:
  SourcesDatabase& database_;
};

}  // namespace quorvel
