/*
 * Passes each maintenance call straight to the database and hands back the database's own
 * awaitable. The methods are plain functions, not coroutines, so they add no frame, checks or
 * error handling, and an asio awaitable does no work until it is awaited.
 */
#include "maintenance/MaintenanceEngine.h"

#include "database/SourcesDatabase.h"

namespace quorvel {

asio::awaitable<DatabaseMaintenanceMetrics> SourcesDatabaseMaintenanceEngine::databaseMaintenanceMetrics() {
  return database_.databaseMaintenanceMetrics();
}

asio::awaitable<bool> SourcesDatabaseMaintenanceEngine::ensureAutoVacuumConfiguredForIncremental() {
  return database_.ensureAutoVacuumConfiguredForIncremental();
}

asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabaseMaintenanceEngine::runCheckpoint(
    SQLiteCheckpointMode mode) {
  return database_.runCheckpoint(mode);
}

asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabaseMaintenanceEngine::runPragmaOptimizeIfDue() {
  return database_.runPragmaOptimizeIfDue();
}

asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabaseMaintenanceEngine::runFTSOptimizeIfDue() {
  return database_.runFTSOptimizeIfDue();
}

// The page count goes through unchanged, so any limit on it has to be set by the caller or the
// database.
asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabaseMaintenanceEngine::runIncrementalVacuum(
    std::int64_t pages) {
  return database_.runIncrementalVacuum(pages);
}

asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabaseMaintenanceEngine::runFullVacuumExclusive() {
  return database_.runFullVacuumExclusive();
}

}  // namespace quorvel
