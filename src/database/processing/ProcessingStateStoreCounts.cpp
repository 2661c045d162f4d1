// The status bar's and the pipeline's tallies (items per state, failure marks per stage, OCR work
// still waiting) and the two bulk retries behind the status bar's retry menus. The reads and the
// retries are silent: a failing statement gives the empty or zero answer, without a log line.
#include "database/processing/ProcessingStateStore.h"

#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

namespace {

// Each of the few sources leads, its items counted from the source-and-state index alone; the
// failure marks and the images waiting for their text come from indexes that hold only those rows.
// The indexes are named, so that no statistics turn these reads into passes over every item. The
// states are counted per source, in the order the index already holds them, and added up here: a
// grouping by state alone would sort every item of the library on each read (about three times
// the cost of the count at 100,000 items).
constexpr std::string_view kStateCountsSql =
    "SELECT i.processing_state, COUNT(*) FROM sources s CROSS JOIN items i INDEXED BY idx_items_source_state "
    "ON i.source_id = s.id AND s.is_active = 1 AND s.is_internal = 0";
constexpr std::string_view kStateCountsTailSql =
    " WHERE (i.deleted IS NULL OR i.deleted = 0) GROUP BY s.id, i.processing_state";

constexpr std::string_view kFailedCountsSql =
    "SELECT i.failed_at_stage, i.failure_kind, COUNT(*) FROM items i INDEXED BY idx_items_failed_stage "
    "INNER JOIN sources s ON s.id = i.source_id AND s.is_active = 1";
// The built-in help belongs to no Set yet is processed whatever Set is current, so its failures are
// the user's to see and to retry (the retries reach them too).
constexpr std::string_view kFailedCountsSetFilterSql = " AND (s.set_id = ? OR s.is_internal = 1)";
constexpr std::string_view kFailedCountsTailSql =
    " WHERE i.failed_at_stage IS NOT NULL GROUP BY i.failed_at_stage, i.failure_kind";

// The placeholder is compared as the OCR index's own condition, so that only its rows are read.
constexpr std::string_view kOCRWorkloadSql =
    "SELECT COALESCE(SUM(CASE WHEN i.processing_state = 0 THEN 1 ELSE 0 END), 0) AS pending_count, "
    "COALESCE(SUM(CASE WHEN i.processing_state = 1 THEN 1 ELSE 0 END), 0) AS in_progress_count FROM items i "
    "INDEXED BY idx_items_ocr_pending INNER JOIN sources s ON s.id = i.source_id AND s.is_active = 1 WHERE i.processing_state IN (0, 1) AND "
    "i.content = '[Image - OCR pending]'";

// Parameters: the state the items are set to, then the mark they carry.
std::string retrySql(RetryColumns columns) {
  return "UPDATE items SET failed_at_stage = NULL, failure_kind = NULL, failure_reason = NULL, "
         "processing_state = ?, " +
         std::string(columns.count) + " = 0, " + std::string(columns.notBefore) +
         " = NULL WHERE failed_at_stage = ? AND source_id IN (SELECT id FROM sources WHERE is_active = 1)";
}

// The current Set appended as the join's Set condition; without one every Set counts.
Statement prepareWithSetFilter(sqlite3* connection, std::string_view head, std::string_view setFilter,
                               std::string_view tail, const std::optional<std::string>& currentSet) {
  std::string sql(head);
  if (currentSet) sql += setFilter;
  sql += tail;
  Statement statement = detail::prepareIndexed(connection, sql);
  if (statement.ok() && currentSet) detail::bindTextCopy(statement, 1, *currentSet);
  return statement;
}

std::string setScope(const std::optional<std::string>& currentSet) {
  return currentSet ? "set " + *currentSet : std::string("every set");
}

// One bulk retry on the write connection. Bound as 64-bit integers like every other state and mark.
std::int64_t runRetry(SourcesDatabase& database, std::string_view signature, RetryColumns columns,
                      std::int64_t state, std::int64_t mark) {
  database.debugAssertOnDBQueue(signature);
  sqlite3* db = database.internals().writeHandle();
  Statement statement(db, retrySql(columns));
  if (!statement.ok()) return 0;
  sqlite3_bind_int64(statement, 1, state);
  sqlite3_bind_int64(statement, 2, mark);
  if (statement.step() != SQLITE_DONE) return 0;
  return sqlite3_changes64(db);
}

}  // namespace

ProcessingStateCounts ProcessingStateStore::processingStateCounts() {
  database_.debugAssertOnReadQueue("processingStateCounts()");
  const std::optional<std::string> currentSet = database_.sources().currentDataSetIdFromDefaults(false);
  ReadLease lease = database_.internals().readLease();
  if (!lease) return {};
  DatabaseReading before = readDatabaseReading(database_, lease.get(), setScope(currentSet));
  if (auto unchanged = stateCountsMemo_.valueIfUnchanged(before)) return std::move(*unchanged);
  Statement statement = prepareWithSetFilter(lease.get(), kStateCountsSql, " AND s.set_id = ?",
                                             kStateCountsTailSql, currentSet);
  if (!statement.ok()) return {};

  ProcessingStateCounts counts;
  int code = SQLITE_ROW;
  while ((code = statement.step()) == SQLITE_ROW) {
    // Numbers outside 0 to 8 (possible in a table upgraded without the CHECK) read as pending, so
    // their rows join pending's rather than replace it.
    counts[pipelineProcessingStateFrom(sqlite3_column_int64(statement, 0))] +=
        sqlite3_column_int64(statement, 1);
  }
  // Only an answer read to its end stands for the database as it is.
  if (code == SQLITE_DONE) stateCountsMemo_.record(std::move(before), counts);
  return counts;
}

FailedItemCounts ProcessingStateStore::failedItemCountsByStage() {
  database_.debugAssertOnReadQueue("failedItemCountsByStage()");
  const std::optional<std::string> currentSet = database_.sources().currentDataSetIdFromDefaults(false);
  ReadLease lease = database_.internals().readLease();
  if (!lease) return {};
  DatabaseReading before = readDatabaseReading(database_, lease.get(), setScope(currentSet));
  if (auto unchanged = failedCountsMemo_.valueIfUnchanged(before)) return std::move(*unchanged);
  Statement statement = prepareWithSetFilter(lease.get(), kFailedCountsSql, kFailedCountsSetFilterSql,
                                             kFailedCountsTailSql, currentSet);
  if (!statement.ok()) return {};

  FailedItemCounts counts;
  const auto& stages = readyStateMapping();
  int code = SQLITE_ROW;
  while ((code = statement.step()) == SQLITE_ROW) {
    const std::int64_t mark = sqlite3_column_int64(statement, 0);
    // A NULL kind, or any kind but noContent, is a plain failure. Rows of one stage with a NULL kind
    // and with kind 1 fall into the same bucket and are added up.
    const bool noContent =
        failureKindFrom(sqlite3_column_type(statement, 1) == SQLITE_NULL
                            ? std::nullopt
                            : std::optional<std::int64_t>(sqlite3_column_int64(statement, 1))) ==
        FailureKind::noContent;
    const std::int64_t count = sqlite3_column_int64(statement, 2);
    if (mark == kOCRFailureStage) {
      (noContent ? counts.ocrNoContent : counts.ocrFailed) += count;
      continue;
    }
    const auto stage = stages.find(mark);
    if (stage == stages.end()) continue;
    (noContent ? counts.noContent : counts.failed)[stage->second] += count;
  }
  if (code == SQLITE_DONE) failedCountsMemo_.record(std::move(before), counts);
  return counts;
}

OCRWorkloadMetrics ProcessingStateStore::ocrWorkloadMetrics() {
  database_.debugAssertOnReadQueue("ocrWorkloadMetrics()");
  ReadLease lease = database_.internals().readLease();
  Statement statement = detail::prepareIndexed(lease.get(), kOCRWorkloadSql);
  if (!statement.ok() || statement.step() != SQLITE_ROW) return {};
  return {sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1)};
}

std::int64_t ProcessingStateStore::retryFailedItems(PipelineStage stage) {
  const std::int64_t ready = rawValue(readyState(stage));
  return runRetry(database_, "retryFailedItems(stage:)", retryColumns(stage), ready, ready);
}

std::int64_t ProcessingStateStore::retryOCRFailures() {
  return runRetry(database_, "retryOCRFailures()", retryColumns(PipelineStage::embeddings),
                  rawValue(PipelineProcessingState::pending), kOCRFailureStage);
}

}  // namespace quorvel
