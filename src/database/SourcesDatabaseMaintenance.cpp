// Upkeep of the database file: checkpoints, PRAGMA optimize, optimisation of the full-text indexes,
// incremental and full vacuum, the switch to incremental auto-vacuum, size metrics, and the online
// backup. No action throws except the backup; every SQLite failure becomes a failed result.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseMaintenance.h"
#include "database/LibraryFileSystem.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// These keys keep upkeep state in defaults_, outside the database file. The asynchronous forms at
// the end hand the Locked actions to performWrite; those actions assert the database queue and
// work on the write connection, db_. The two "if due" actions compare a stored time, in seconds
// since 1970, with the clock and store a new one only after success, so a failed run is due again
// at the next call. A stored time of 0 or less counts as never run. The pending flag is true while
// the file is not yet in incremental auto-vacuum mode.
constexpr std::string_view kLastPragmaOptimizeAtKey = "dbMaintenance.lastPragmaOptimizeAt";
constexpr std::string_view kLastFTSOptimizeAtKey = "dbMaintenance.lastFTSOptimizeAt";
constexpr std::string_view kLastIncrementalVacuumAtKey = "dbMaintenance.lastIncrementalVacuumAt";
constexpr std::string_view kPendingAutoVacuumActivationKey = "dbMaintenance.pendingAutoVacuumActivation";
constexpr std::string_view kDeletedEstimateKey = "dbMaintenance.deletedEstimateSinceFTSOptimize";

// Both intervals are in seconds, since they are compared with differences of secondsSince1970:
// 86400 is one day and 604800 is seven.
constexpr double kPragmaOptimizeInterval = 86400;
constexpr double kFTSOptimizeInterval = 604800;
// The deleted-row count makes the optimisation due by itself, while the free-page ratio and the
// reclaimable bytes must both be reached. With pages of 4096 bytes, 20000 free pages are 81920000
// bytes, above the byte limit: in a file of 200000 pages the ratio is 0.1 and the run is due, in
// one of 400000 pages it is 0.05 and these two limits do not make it due.
constexpr std::int64_t kFTSOptimizeDeletedRows = 5000;
constexpr double kFTSOptimizeFreelistRatio = 0.08;
constexpr std::int64_t kFTSOptimizeReclaimableBytes = 67108864;

// The reads that search the tables through their indexes, by the first column of a longer key:
// planned (prepared, never run) on the write connection before PRAGMA optimize, which then judges
// the statistics of these tables too. The write connection's own statements find rows by their
// whole key and plan without statistics.
constexpr const char* kStatisticsReads[] = {
    "SELECT 1 FROM items WHERE source_id = ?",
    "SELECT 1 FROM item_tags WHERE item_id = ?",
    "SELECT 1 FROM item_summaries WHERE item_id = ?",
    "SELECT 1 FROM chunks WHERE item_id = ?",
};

// A file of 600 pages is copied in three steps of 250, 250 and 100 pages. SQLite holds its read
// lock on the source only during a step, so a smaller number gives other users of the file more
// gaps, at the cost of more calls.
constexpr int kBackupPagesPerStep = 250;

// A checkpoint that copies what the log holds into the database file and empties the log. SQLite
// answers OK also when a reader kept it from copying every frame: its row's first column, busy,
// says so. Nothing when the whole log was folded in; else why not, in words.
std::optional<std::string> foldLogIntoDatabase(sqlite3* db) {
  Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  if (!checkpoint.ok()) return SourcesDatabase::sqliteMessage(db);
  if (checkpoint.step() != SQLITE_ROW) return SourcesDatabase::sqliteMessage(db);
  if (sqlite3_column_int(checkpoint, 0) == 0) return std::nullopt;
  // With 120 pages in the log and 90 copied back, the text reads "a reader kept 30 of the log's
  // 120 pages from being folded in".
  return "a reader kept " +
         std::to_string(sqlite3_column_int(checkpoint, 1) - sqlite3_column_int(checkpoint, 2)) +
         " of the log's " + std::to_string(sqlite3_column_int(checkpoint, 1)) + " pages from being folded in";
}

// What the copy's connection says of the failed call, or SQLite's own words for its code when the
// connection has nothing recorded ("database or disk is full" for SQLITE_FULL).
std::string backupFailureMessage(sqlite3* target, int code) {
  if (sqlite3_errcode(target) != SQLITE_OK) return SourcesDatabase::sqliteMessage(target);
  return sqlite3_errstr(code);
}
// The limit counts busy answers, not waits: the first 50 are each followed by a 50 ms sleep and
// the 51st ends the backup, so a blocked backup gives up after about 2.5 seconds of waiting.
constexpr int kBackupBusyRetryLimit = 51;
constexpr auto kBackupBusyWait = std::chrono::milliseconds(50);

// A file that cannot be examined counts as 0 bytes, so a missing "-wal" file reads as an empty log
// in the metrics.
std::int64_t fileSize(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

double secondsNow(const platform::Clock& clock) { return secondsSince1970(clock.wallNow()); }

}  // namespace

// The lower-case word becomes part of the action name in the result, such as "checkpoint_passive".
// The return after the switch catches a value outside the enumeration and falls back to passive,
// the mode that waits for nobody.
std::string_view toString(SQLiteCheckpointMode mode) {
  switch (mode) {
    case SQLiteCheckpointMode::passive:
      return "passive";
    case SQLiteCheckpointMode::restart:
      return "restart";
    case SQLiteCheckpointMode::truncate:
      return "truncate";
  }
  return "passive";
}

std::string_view pragmaText(SQLiteCheckpointMode mode) {
  switch (mode) {
    case SQLiteCheckpointMode::passive:
      return "PASSIVE";
    case SQLiteCheckpointMode::restart:
      return "RESTART";
    case SQLiteCheckpointMode::truncate:
      return "TRUNCATE";
  }
  return "PASSIVE";
}

std::string_view pragmaName(MaintenancePragma pragma) {
  switch (pragma) {
    case MaintenancePragma::pageSize:
      return "page_size";
    case MaintenancePragma::pageCount:
      return "page_count";
    case MaintenancePragma::freelistCount:
      return "freelist_count";
    case MaintenancePragma::autoVacuum:
      return "auto_vacuum";
  }
  return "page_size";
}

// In this and the following factories the description is composed first, because the message is
// then moved into the error and would be unspecified afterwards.
DatabaseBackupError DatabaseBackupError::checkpointFailed(std::string message) {
  const std::string description = "Unable to checkpoint WAL before backup: " + message;
  return DatabaseBackupError(Kind::checkpointFailed, std::nullopt, std::move(message), description);
}

DatabaseBackupError DatabaseBackupError::openDestinationFailed(std::string message) {
  const std::string description = "Unable to open destination database for backup: " + message;
  return DatabaseBackupError(Kind::openDestinationFailed, std::nullopt, std::move(message), description);
}

DatabaseBackupError DatabaseBackupError::backupInitFailed(std::string message) {
  const std::string description = "Unable to start SQLite backup: " + message;
  return DatabaseBackupError(Kind::backupInitFailed, std::nullopt, std::move(message), description);
}

// The code is kept as a value beside the text, so that a caller can tell a full disk from a lock
// without parsing the description.
DatabaseBackupError DatabaseBackupError::backupStepFailed(std::int32_t code, std::string message) {
  const std::string description = "SQLite backup failed (step): code=" + std::to_string(code) + " " + message;
  return DatabaseBackupError(Kind::backupStepFailed, code, std::move(message), description);
}

DatabaseBackupError DatabaseBackupError::backupFinishFailed(std::int32_t code, std::string message) {
  const std::string description =
      "SQLite backup failed (finish): code=" + std::to_string(code) + " " + message;
  return DatabaseBackupError(Kind::backupFinishFailed, code, std::move(message), description);
}

DatabaseBackupError DatabaseBackupError::moveFailed(std::string underlyingDescription) {
  const std::string description = "Unable to finalize backup file: " + underlyingDescription;
  return DatabaseBackupError(Kind::moveFailed, std::nullopt, std::move(underlyingDescription), description);
}

DatabaseBackupError DatabaseBackupError::databaseUnavailable() {
  return DatabaseBackupError(Kind::databaseUnavailable, std::nullopt, {},
                             "Database is not available for backup.");
}

// ---- Locked actions ------------------------------------------------------------------------------

DatabaseMaintenanceActionResult SourcesDatabase::runMaintenanceStatement(
    std::string action, std::string_view sql, std::chrono::system_clock::time_point startedAt,
    std::chrono::steady_clock::time_point t0) {
  // A closed database is reported as a failed result, not thrown, so callers such as
  // optimizeStatisticsLocked may get here without checking db_ themselves.
  sqlite3* db = db_.load();
  if (db == nullptr)
    return {std::move(action), startedAt, elapsedMilliseconds(t0), false, "database_unavailable"};
  // sqlite3_exec needs text that ends in NUL, which a string_view does not promise, hence the
  // copy.
  const std::string text(sql);
  // Without a callback the rows of the statement are dropped and just the return code decides. For
  // a checkpoint this means that the busy column is not looked at: a log that readers kept from
  // being copied completely still gives "ok". Use foldLogIntoDatabase where the whole log must
  // have been folded in.
  const bool ok = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  return {std::move(action), startedAt, elapsedMilliseconds(t0), ok,
          ok ? std::string("ok") : sqliteMessage(db)};
}

std::int64_t SourcesDatabase::pragmaIntLocked(MaintenancePragma pragma) {
  debugAssertOnDBQueue("pragmaIntLocked(name:)");
  Statement statement(db_.load(), "PRAGMA " + std::string(pragmaName(pragma)) + ";");
  if (!statement.ok() || statement.step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(statement, 0);
}

DatabaseMaintenanceActionResult SourcesDatabase::runCheckpointLocked(SQLiteCheckpointMode mode) {
  debugAssertOnDBQueue("runCheckpointLocked(mode:)");
  const auto startedAt = clock_->wallNow();
  const auto t0 = clock_->steadyNow();
  std::string action = "checkpoint_" + std::string(toString(mode));
  if (db_.load() == nullptr) return {std::move(action), startedAt, 0, false, "database_unavailable"};
  return runMaintenanceStatement(
      std::move(action), "PRAGMA wal_checkpoint(" + std::string(pragmaText(mode)) + ");", startedAt, t0);
}

// The result is dropped, so the caller learns nothing of a failure. Passive copies what it can
// without waiting for readers or writers; truncate waits for them as far as the busy handler
// allows and then cuts the log file to zero bytes.
void SourcesDatabase::checkpointWALOnDBQueue(bool truncate) {
  debugAssertOnDBQueue("checkpointWALOnDBQueue(truncate:)");
  runCheckpointLocked(truncate ? SQLiteCheckpointMode::truncate : SQLiteCheckpointMode::passive);
}

void SourcesDatabase::checkpointLargeWALLocked() noexcept {
  sqlite3* db = db_.load();
  // Autocommit is off while this connection has a transaction open. A checkpoint would fail then,
  // so the attempt is left to a later call and does not use up the retry interval.
  if (db == nullptr || !dbFileURL_ || sqlite3_get_autocommit(db) == 0) return;
  std::error_code missing;
  // The error_code form keeps a missing log file from throwing, which in a noexcept function would
  // end the program.
  const std::uintmax_t size = fs::file_size(dbFileURL_->string() + "-wal", missing);
  if (missing || size < kLargeWALBytes) return;
  const auto now = clock_->steadyNow();
  if (lastLargeWALCheckpoint_ && now - *lastLargeWALCheckpoint_ < kLargeWALCheckpointRetry) return;
  // Noted before the attempt, so one that fails or is stopped by readers also holds back the next
  // until the retry interval has passed. The steady clock keeps that wait independent of changes
  // to the system time.
  lastLargeWALCheckpoint_ = now;
  // Busy readers make it stop where they read; the next large write tries again.
  runCheckpointLocked(SQLiteCheckpointMode::truncate);
}

void SourcesDatabase::refreshStatisticsAfterLargeChangesLocked() noexcept {
  sqlite3* db = db_.load();
  if (db == nullptr || sqlite3_get_autocommit(db) == 0) return;
  // The mark grows with what the connection has changed, so a long index session refreshes the
  // statistics a handful of times, not once every few batches.
  const std::int64_t mark = std::max(kStatisticsRefreshChangedRows, changedRowsAtLastOptimize_);
  // Suppose the fixed minimum were 1000 rows: the first refresh comes at 1000 changes, the mark
  // stays 1000 and the second comes at 2000; from there the mark equals the last count, giving
  // 4000, 8000 and so on.
  if (sqlite3_total_changes64(db) - changedRowsAtLastOptimize_ < mark) return;
  optimizeStatisticsLocked();
}

std::shared_future<bool> SourcesDatabase::optimizeAndCheckpointForQuit() {
  // The task and the returned future share the promise, since this function returns before the
  // task has run. The future must not be waited for on the database queue, because the task that
  // fulfils it could then never start. It yields true also when there was nothing to fold: no open
  // database, or writes already ended.
  auto done = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> finished = done->get_future().share();
  dbQueue_->post([this, done] {
    bool folded = true;
    // A library that takes no more writes (replaced, or taken by another copy) is left as it is:
    // no checkpoint is tried, so none fails.
    if (storageHealth_->writesEnded()) {
      LogInfo("[SourcesDatabase] The library takes no more writes: the quit leaves its files as they are",
              LogCategory::database);
    } else if (sqlite3* db = db_.load()) {
      if (sqlite3_total_changes64(db) != changedRowsAtLastOptimize_) optimizeStatisticsLocked();
      // The program's own readers hold no snapshot meanwhile; another program's may.
      std::optional<std::string> failure;
      withReadQueuesHeld([&] { failure = foldLogIntoDatabase(db); });
      folded = !failure;
      if (!folded) {
        LogError("[SourcesDatabase] The last checkpoint before the quit failed (" + *failure +
                     "): the library's log stays beside it for its next start",
                 LogCategory::database);
      }
    }
    done->set_value(folded);
  });
  return finished;
}

// Takes the change by value, completes it with the outcome of the fold and passes it on to the
// storage health. The three checks before the fold record why it is not even tried. Writes end in
// each case, whether or not the log could be folded in.
void SourcesDatabase::foldLogAndEndWritesLocked(LibraryFileChange change) {
  debugAssertOnDBQueue("foldLogAndEndWritesLocked()");
  sqlite3* db = db_.load();
  if (db == nullptr) {
    change.foldFailure = "the library is not open";
  } else if (fileSystem_->libraryWritesEnded()) {
    change.foldFailure = "the library took no more writes already";
  } else if (sqlite3_get_autocommit(db) == 0) {
    change.foldFailure = "a write of the library's was still open";
  } else {
    // Through the connections' own log and shared memory, which stay theirs while they are open,
    // whatever has become of the names.
    withReadQueuesHeld([&] { change.foldFailure = foldLogIntoDatabase(db); });
  }
  change.folded = !change.foldFailure;
  if (change.folded) {
    LogInfo("[SourcesDatabase] What the library's log held is in its file now; nothing more is written to it",
            LogCategory::database);
  } else {
    LogError("[SourcesDatabase] What the library's log holds could not be folded into its file (" +
                 *change.foldFailure + "); nothing more is written to it",
             LogCategory::database);
  }
  // This must follow the fold, which itself writes to the database file. The change is moved away
  // in the next statement, so everything logged from it has to be logged before.
  fileSystem_->endWrites();
  storageHealth_->noteLibraryFileChange(std::move(change));
  storageHealth_->noteRefusedWrite(StorageFault::replaced);
}

DatabaseMaintenanceActionResult SourcesDatabase::optimizeStatisticsLocked() {
  debugAssertOnDBQueue("optimizeStatisticsLocked()");
  const auto startedAt = clock_->wallNow();
  const auto t0 = clock_->steadyNow();
  sqlite3* db = db_.load();
  for (const char* read : kStatisticsReads) {
    if (db == nullptr) break;
    // Stays null when preparing fails, and sqlite3_finalize accepts null, so a failed read needs
    // no branch of its own.
    sqlite3_stmt* planned = nullptr;
    // A table missing here is one the reads cannot search either.
    sqlite3_prepare_v2(db, read, -1, &planned, nullptr);
    sqlite3_finalize(planned);
  }
  auto result = runMaintenanceStatement("pragma_optimize", "PRAGMA optimize;", startedAt, t0);
  // A failure is noted too: the next try waits for the next large change or the quit.
  if (db != nullptr) changedRowsAtLastOptimize_ = sqlite3_total_changes64(db);
  return result;
}

DatabaseMaintenanceActionResult SourcesDatabase::runPragmaOptimizeIfDueLocked() {
  debugAssertOnDBQueue("runPragmaOptimizeIfDueLocked()");
  const auto startedAt = clock_->wallNow();
  const auto t0 = clock_->steadyNow();
  const double now = secondsSince1970(startedAt);
  const double last = defaults_->doubleValue(kLastPragmaOptimizeAtKey);
  // With a last run at 1000000, a call at 1050000 is skipped because 50000 is less than 86400, and
  // one at 1086400 runs. If the clock was set back the difference is negative and the call is
  // skipped too. A skipped run is reported as a success, with the reason in the details.
  if (last > 0 && now - last < kPragmaOptimizeInterval) {
    return {"pragma_optimize", startedAt, elapsedMilliseconds(t0), true, "skipped_not_due"};
  }
  auto result = optimizeStatisticsLocked();
  if (result.success) defaults_->setDouble(kLastPragmaOptimizeAtKey, now);
  return result;
}

DatabaseMaintenanceActionResult SourcesDatabase::runFTSOptimizeIfDueLocked() {
  debugAssertOnDBQueue("runFTSOptimizeIfDueLocked()");
  const auto startedAt = clock_->wallNow();
  const auto t0 = clock_->steadyNow();
  sqlite3* db = db_.load();
  if (db == nullptr)
    return {"fts_optimize", startedAt, elapsedMilliseconds(t0), false, "database_unavailable"};

  const DatabaseMaintenanceMetrics metrics = collectDatabaseMaintenanceMetricsLocked();
  const std::int64_t estimate = deletedEstimateSinceFTSOptimize();
  const double now = secondsSince1970(startedAt);
  const double last = defaults_->doubleValue(kLastFTSOptimizeAtKey);
  // Each condition is enough by itself, apart from the two free-page limits, which go together. A
  // file never optimised before is due at once.
  const bool due = last <= 0 || estimate >= kFTSOptimizeDeletedRows ||
                   (metrics.freelistRatio >= kFTSOptimizeFreelistRatio &&
                    metrics.reclaimableBytes >= kFTSOptimizeReclaimableBytes) ||
                   now - last >= kFTSOptimizeInterval;
  if (!due) return {"fts_optimize", startedAt, elapsedMilliseconds(t0), true, "skipped_not_due"};

  // Inserting the word 'optimize' into the column named like the table is the command form of
  // SQLite's full-text tables. It stores no row but merges the index's segments into one. The
  // content index is added only when it is enabled.
  std::vector<std::string_view> statements = {
      "INSERT INTO search_index(search_index) VALUES('optimize');",
      "INSERT INTO title_fuzzy_index(title_fuzzy_index) VALUES('optimize');",
  };
  if (isContentIndexEnabled())
    statements.push_back("INSERT INTO content_index(content_index) VALUES('optimize');");
  for (std::string_view sql : statements) {
    const std::string text(sql);
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      // Leaving here keeps the estimate and the stored time as they were, so the next call finds
      // the work still due and goes through the indexes from the first again.
      return {"fts_optimize", startedAt, elapsedMilliseconds(t0), false, sqliteMessage(db)};
    }
  }
  resetDeletedEstimateAfterFTSOptimizeLocked();
  defaults_->setDouble(kLastFTSOptimizeAtKey, now);
  return {"fts_optimize", startedAt, elapsedMilliseconds(t0), true, "ok"};
}

DatabaseMaintenanceActionResult SourcesDatabase::runIncrementalVacuumLocked(std::int64_t pages) {
  debugAssertOnDBQueue("runIncrementalVacuumLocked(pages:)");
  const auto startedAt = clock_->wallNow();
  const auto t0 = clock_->steadyNow();
  // SQLite takes a count below 1 as "free the whole list". Raising it to 1 keeps a request for 0
  // or -5 pages from turning into an unbounded run.
  const std::int64_t count = pages < 1 ? 1 : pages;
  auto result = runMaintenanceStatement(
      "incremental_vacuum", "PRAGMA incremental_vacuum(" + std::to_string(count) + ");", startedAt, t0);
  if (result.success) defaults_->setDouble(kLastIncrementalVacuumAtKey, secondsNow(*clock_));
  return result;
}

bool SourcesDatabase::ensureAutoVacuumConfiguredForIncrementalLocked() {
  debugAssertOnDBQueue("ensureAutoVacuumConfiguredForIncrementalLocked()");
  sqlite3* db = db_.load();
  bool configured = false;
  if (db != nullptr) {
    if (sqlite3_exec(db, "PRAGMA auto_vacuum = INCREMENTAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      LogWarning("[Maintenance] Unable to set auto_vacuum=INCREMENTAL: " + sqliteMessage(db),
                 LogCategory::database);
    } else {
      configured = pragmaIntLocked(MaintenancePragma::autoVacuum) == 2;
    }
  }
  defaults_->setBool(kPendingAutoVacuumActivationKey, !configured);
  return configured;
}

// An empty task is run synchronously on each read queue: when it returns, the reads queued ahead
// of it have finished. It does not stop reads queued later.
void SourcesDatabase::drainReadQueuesLocked() {
  debugAssertOnDBQueue("drainReadQueuesLocked()");
  for (const auto& reader : readers_) reader->queue->sync([] {});
  dbReadPipelineQueue_->sync([] {});
}

DatabaseMaintenanceActionResult SourcesDatabase::runFullVacuumExclusiveLocked() {
  debugAssertOnDBQueue("runFullVacuumExclusiveLocked()");
  const auto startedAt = clock_->wallNow();
  const auto t0 = clock_->steadyNow();
  sqlite3* db = db_.load();
  if (db == nullptr)
    return {"full_vacuum", startedAt, elapsedMilliseconds(t0), false, "database_unavailable"};

  // The return value is not needed here. Even when the mode does not change yet, the request stays
  // with this connection and the VACUUM below applies it.
  ensureAutoVacuumConfiguredForIncrementalLocked();
  // Draining comes before closing, so that no queued read loses its handle midway. The handles are
  // closed because a connection that is still reading would keep VACUUM from getting the lock it
  // needs.
  drainReadQueuesLocked();
  closeReadHandlesLocked();

  // From here to the reopening there must be no early return, or the read handles would stay
  // closed. A failed checkpoint therefore fills in the result and falls through, and VACUUM is not
  // tried.
  DatabaseMaintenanceActionResult result{"full_vacuum", startedAt, 0, false, std::nullopt};
  const auto checkpoint = runCheckpointLocked(SQLiteCheckpointMode::truncate);
  if (!checkpoint.success) {
    result.details = "checkpoint_failed:" + checkpoint.details.value_or("");
  } else {
    const bool vacuumed = sqlite3_exec(db, "VACUUM;", nullptr, nullptr, nullptr) == SQLITE_OK;
    result.success = vacuumed;
    result.details = fullVacuumResultDetailsLocked(vacuumed);
  }
  result.durationMs = elapsedMilliseconds(t0);
  reopenReadHandlesLocked();
  return result;
}

// Reads the mode again after a VACUUM, the moment at which a requested change takes effect, and
// updates the pending flag. "ok_pending_activation" goes with a successful result: the file was
// compacted but is still not incremental. After a failed VACUUM the flag is left alone.
std::string SourcesDatabase::fullVacuumResultDetailsLocked(bool vacuumSucceeded) {
  if (!vacuumSucceeded) return sqliteMessage(db_.load());
  const bool incremental = pragmaIntLocked(MaintenancePragma::autoVacuum) == 2;
  defaults_->setBool(kPendingAutoVacuumActivationKey, !incremental);
  return incremental ? "ok" : "ok_pending_activation";
}

DatabaseMaintenanceMetrics SourcesDatabase::collectDatabaseMaintenanceMetricsLocked() {
  debugAssertOnDBQueue("collectDatabaseMaintenanceMetricsLocked()");
  DatabaseMaintenanceMetrics metrics;
  const std::int64_t pageSize = pragmaIntLocked(MaintenancePragma::pageSize);
  const std::int64_t pageCount = pragmaIntLocked(MaintenancePragma::pageCount);
  const std::int64_t freelistCount = pragmaIntLocked(MaintenancePragma::freelistCount);
  metrics.autoVacuumMode = pragmaIntLocked(MaintenancePragma::autoVacuum);
  // A page size that could not be read arrives as 0 and becomes 1, so the reclaimable bytes then
  // equal the number of free pages.
  metrics.pageSize = pageSize < 2 ? 1 : pageSize;
  metrics.pageCount = pageCount < 0 ? 0 : pageCount;
  metrics.freelistCount = freelistCount < 0 ? 0 : freelistCount;
  if (dbFileURL_) {
    metrics.dbBytes = fileSize(*dbFileURL_);
    metrics.walBytes = fileSize(dbFileURL_->string() + "-wal");
  }
  // With 500 free pages of 4096 bytes in a file of 10000 pages, 2048000 bytes are reclaimable and
  // the ratio is 0.05. A page count of 0 gives a ratio of 0 and no division by zero.
  metrics.reclaimableBytes = metrics.freelistCount * metrics.pageSize;
  metrics.freelistRatio = metrics.pageCount < 1 ? 0.0
                                                : static_cast<double>(metrics.freelistCount) /
                                                      static_cast<double>(metrics.pageCount);
  return metrics;
}

std::int64_t SourcesDatabase::deletedEstimateSinceFTSOptimize() {
  debugAssertOnDBQueue("deletedEstimateSinceFTSOptimize()");
  return defaults_->integer(kDeletedEstimateKey);
}

void SourcesDatabase::resetDeletedEstimateAfterFTSOptimizeLocked() {
  debugAssertOnDBQueue("resetDeletedEstimateAfterFTSOptimizeLocked()");
  defaults_->setInteger(kDeletedEstimateKey, 0);
}

// ---- Online backup -------------------------------------------------------------------------------

void SourcesDatabase::exportDatabaseOnDBQueue(const fs::path& destination) {
  debugAssertOnDBQueue("exportDatabaseOnDBQueue(to:)");
  sqlite3* db = db_.load();
  if (db == nullptr) throw DatabaseBackupError::databaseUnavailable();

  // A bare file name has no folder to create (and create_directories refuses an empty path).
  if (!destination.parent_path().empty()) fs::create_directories(destination.parent_path());
  // The copy is built beside the destination, "library.db.tmp" for "library.db", so that the final
  // rename stays within one file system and needs no second copy.
  const fs::path temporary = destination.parent_path() / (destination.filename().string() + ".tmp");
  std::error_code ignored;
  // A file left by an interrupted export would otherwise be opened as an existing database.
  // Removing a file that does not exist is not an error.
  fs::remove(temporary, ignored);
  fs::remove(destination, ignored);

  sqlite3* target = nullptr;
  // Through the library's file layer, where a test has writes fail as on a full disk.
  const int openCode = sqlite3_open_v2(temporary.c_str(), &target,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                       fileSystem_->name());
  if (openCode != SQLITE_OK || target == nullptr) {
    const std::string message =
        openCode != SQLITE_OK && target != nullptr ? sqliteMessage(target) : "open failed";
    // SQLite usually hands back a connection even when opening fails. It carries the message, read
    // just above, and has to be closed all the same.
    if (target != nullptr) sqlite3_close_v2(target);
    throw DatabaseBackupError::openDestinationFailed(message);
  }
  struct Closer {
    // A reference, not a copy: setting target to null after the explicit close also tells this
    // guard that nothing is left to close. On every throw below, the guard closes the copy.
    sqlite3*& connection;
    ~Closer() {
      if (connection != nullptr) sqlite3_close_v2(connection);
    }
  } closer{target};

  const auto checkpoint = runCheckpointLocked(SQLiteCheckpointMode::truncate);
  if (!checkpoint.success) throw DatabaseBackupError::checkpointFailed(checkpoint.details.value_or(""));

  sqlite3_backup* backup = sqlite3_backup_init(target, "main", db, "main");
  // sqlite3_backup_init records its error on the destination connection, so the message is read
  // from target and not from db.
  if (backup == nullptr) throw DatabaseBackupError::backupInitFailed(sqliteMessage(target));

  int busyAnswers = 0;
  while (true) {
    const int code = backupStepForTesting_ ? backupStepForTesting_(backup, kBackupPagesPerStep)
                                           : sqlite3_backup_step(backup, kBackupPagesPerStep);
    if (code == SQLITE_DONE) break;
    if (code == SQLITE_OK) continue;
    // The counter covers the whole backup and is not set back by a step that succeeds. Busy and
    // locked are worth another try because the backup object stays usable after them; any other
    // code ends the loop at once.
    if ((code == SQLITE_BUSY || code == SQLITE_LOCKED) && ++busyAnswers < kBackupBusyRetryLimit) {
      clock_->sleepBlocking(kBackupBusyWait);
      continue;
    }
    // SQLite records a failed step on the copy's connection only as the backup finishes; read
    // before, the message is "not an error" whatever the disk answered.
    sqlite3_backup_finish(backup);
    throw DatabaseBackupError::backupStepFailed(code, backupFailureMessage(target, code));
  }
  // Finishing releases the backup object whatever it returns, so it must not be used again, and it
  // must come before the copy's connection is closed.
  if (const int finish = sqlite3_backup_finish(backup); finish != SQLITE_OK) {
    throw DatabaseBackupError::backupFinishFailed(finish, backupFailureMessage(target, finish));
  }

  // The copy is closed before it is moved into place, so the finished file never has an open
  // connection (or a journal beside it) at the destination.
  sqlite3_close_v2(target);
  target = nullptr;
  std::error_code moveError;
  fs::rename(temporary, destination, moveError);
  if (moveError) throw DatabaseBackupError::moveFailed(moveError.message());
}

}  // namespace quorvel

namespace quorvel {

// ---- Asynchronous forms ---------------------------------------------------------------------------

// Plain functions that hand back the bridge's awaitable rather than coroutines awaiting it: g++ 12
// destroys a temporary of a co_await expression twice when it has a destructor (a lambda holding a
// path), which freed the export's destination twice.

asio::awaitable<DatabaseMaintenanceMetrics> SourcesDatabase::databaseMaintenanceMetrics() {
  return performWrite([this] { return collectDatabaseMaintenanceMetricsLocked(); });
}

asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabase::runCheckpoint(SQLiteCheckpointMode mode) {
  return performWrite([this, mode] { return runCheckpointLocked(mode); });
}

// Uses the passive mode, so going to sleep does not wait for a reader; what cannot be copied stays
// in the log.
asio::awaitable<void> SourcesDatabase::checkpointWALForSleep() {
  return performWrite([this] { checkpointWALOnDBQueue(false); });
}

asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabase::runPragmaOptimizeIfDue() {
  return performWrite([this] { return runPragmaOptimizeIfDueLocked(); });
}

asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabase::runFTSOptimizeIfDue() {
  return performWrite([this] { return runFTSOptimizeIfDueLocked(); });
}

asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabase::runIncrementalVacuum(std::int64_t pages) {
  return performWrite([this, pages] { return runIncrementalVacuumLocked(pages); });
}

asio::awaitable<DatabaseMaintenanceActionResult> SourcesDatabase::runFullVacuumExclusive() {
  return performWrite([this] { return runFullVacuumExclusiveLocked(); });
}

asio::awaitable<bool> SourcesDatabase::ensureAutoVacuumConfiguredForIncremental() {
  return performWrite([this] { return ensureAutoVacuumConfiguredForIncrementalLocked(); });
}

// The path is moved into the task, which may run after the caller's argument is gone. This form
// goes through performWriteThrowing because the export reports its failures as exceptions, where
// the other actions return a result.
asio::awaitable<void> SourcesDatabase::exportDatabase(std::filesystem::path destination) {
  return performWriteThrowing(
      [this, destination = std::move(destination)] { exportDatabaseOnDBQueue(destination); });
}

}  // namespace quorvel
