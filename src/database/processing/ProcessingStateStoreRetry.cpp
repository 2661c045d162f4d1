// The pipeline's retry and failure bookkeeping on an item row: per-stage counters and next-attempt
// times, the one failure mark (a stage's ready state, or -1 for OCR, with kind and reason), the
// terminal embedding failure and the release of stages left in progress. Single-row writes touch
// only their named columns: no state change, no state time, no transition-log row.
#include "database/processing/ProcessingStateStore.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <string>

#include "core/diagnostics/LogManager.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"

namespace quorvel {

namespace {

// Reads and writes an item row's retry counters, next-attempt times and failure mark. Lenient
// writes go through runLenientItemWrite, which logs a failed step and tells the caller nothing;
// the strict ones demand the write queue and report failure by exception. Per-stage SQL takes its
// column names from retryColumns, while reads pass from one SELECT to readPipelineControlInfo by
// column position. The item has one failure mark, so marking replaces whatever was there and
// clearing names the stage it expects to find. The terminal embedding failure combines a guarded
// state change, chunk removal and mark in one transaction.
constexpr std::string_view kSelectControlInfoSql =
    "SELECT embedding_retry_count, embedding_retry_not_before, summary_retry_count, "
    "summary_retry_not_before, title_retry_count, title_retry_not_before, tags_retry_count, "
    "tags_retry_not_before, failed_at_stage, failure_reason FROM items WHERE id = ? LIMIT 1";
// Shared by the stage and OCR marks, which differ only in the number bound first. Nothing guards
// the old value, so a new failure replaces an earlier one, even one left by another stage.
constexpr std::string_view kMarkFailureSql =
    "UPDATE items SET failed_at_stage = ?, failure_kind = ?, failure_reason = ? WHERE id = ?";
// The second condition keeps a stage from wiping another's mark: clearing title on an item marked
// for OCR matches no row. A row without a mark does not match either, since comparing NULL with =
// is never true.
constexpr std::string_view kClearFailureAtSql =
    "UPDATE items SET failed_at_stage = NULL, failure_kind = NULL, failure_reason = NULL WHERE id = ? AND "
    "failed_at_stage = ?";
// Each in-progress state steps back by one to its ready state, so 3 becomes 2 and may be claimed
// again. The WHERE list and the CASE arms must name the same states: the CASE has no ELSE, so a
// state listed only in WHERE would become NULL.
constexpr std::string_view kResetAllInProgressSql =
    "UPDATE items SET processing_state = CASE processing_state WHEN 1 THEN 0 WHEN 3 THEN 2 WHEN 5 THEN 4 "
    "WHEN 7 THEN 6 END WHERE processing_state IN (1, 3, 5, 7)";

// The guard admits only the item as the caller claimed it: same row, source, content and state, with
// the source still in the namespace and Set the caller saw (no Set matches only a NULL set_id).
constexpr std::string_view kTerminalCasStateSql =
    "UPDATE items SET processing_state = ?, processing_state_updated_at = ? WHERE id = ? AND source_id = ? "
    "AND content = ? AND processing_state = ? AND EXISTS (SELECT 1 FROM sources s WHERE s.id = "
    "items.source_id AND s.namespace = ? AND ((? IS NULL AND s.set_id IS NULL) OR s.set_id = ?))";
// Deletes by item alone, so it may run only after the guarded state change has matched; otherwise
// it would drop the chunks of an item that someone else has since changed.
constexpr std::string_view kTerminalDeleteChunksSql = "DELETE FROM chunks WHERE item_id = ?";
// Mark and deadline go in one statement, so the row never holds one without the other. The
// embedding retry count is left as it stood.
constexpr std::string_view kTerminalWriteCompositeSql =
    "UPDATE items SET failed_at_stage = ?, failure_kind = ?, failure_reason = ?, embedding_retry_not_before "
    "= ? WHERE id = ?";

// Root of the step names given to the write helpers, for example
// "pipeline.terminalEmbeddingFailure.casState", so an error tells which of the steps failed.
constexpr std::string_view kTerminalOperation = "pipeline.terminalEmbeddingFailure";

// Column names cannot be bound as parameters, so they are spliced in; they come only from the
// literals in retryColumns. Values stay bound, in the order count, deadline, id.
std::string updateRetryStateSql(PipelineStage stage) {
  const RetryColumns columns = retryColumns(stage);
  return "UPDATE items SET " + std::string(columns.count) + " = ?, " + std::string(columns.notBefore) +
         " = ? WHERE id = ?";
}

std::string setRetryNotBeforeSql(PipelineStage stage) {
  return "UPDATE items SET " + std::string(retryColumns(stage).notBefore) + " = ? WHERE id = ?";
}

// The addition happens inside the UPDATE, so no separate read can go stale, and RETURNING hands
// back the new value: a count of 2 yields 3. The same statement drops the deadline, so a caller
// that wants a backoff must set it after incrementing, not before.
std::string incrementRetryCountSql(PipelineStage stage) {
  const std::string count(retryColumns(stage).count);
  return "UPDATE items SET " + count + " = " + count + " + 1, " + std::string(retryColumns(stage).notBefore) +
         " = NULL WHERE id = ? RETURNING " + count;
}

std::string clearRetryStateSql(PipelineStage stage) {
  const RetryColumns columns = retryColumns(stage);
  return "UPDATE items SET " + std::string(columns.count) + " = 0, " + std::string(columns.notBefore) +
         " = NULL WHERE id = ?";
}

// The number stored in failed_at_stage for a stage. Marking and clearing must both use it, and
// readPipelineControlInfo turns it back into a stage through readyStateMapping.
std::int64_t readyStateRaw(PipelineStage stage) { return rawValue(readyState(stage)); }

// One statement of a lenient write on the write connection: a statement that does not prepare is
// skipped silently; a step that does not finish is logged as "<prefix><id>: <message>".
void runLenientItemWrite(SourcesDatabase& database, std::string_view signature, std::string_view sql,
                         std::string_view failurePrefix, std::int64_t itemId,
                         const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3* db = database.internals().writeConnection(signature);
  Statement statement(db, sql);
  if (!statement.ok()) return;
  bind(statement);
  // An UPDATE that matches no row also ends in SQLITE_DONE, so an unknown item id passes here
  // without a log entry. Callers that must know use the throwing variants, which check the
  // changed-row count.
  if (statement.step() != SQLITE_DONE) {
    LogError(std::string(failurePrefix) + std::to_string(itemId) + ": " + SourcesDatabase::sqliteMessage(db),
             LogCategory::database);
  }
}

// Builds the error but leaves the throw to the caller. With item 42 and "retry deadline" the
// message reads "item 42 retry deadline was not updated".
DBWriteError notUpdatedError(std::string_view operation, std::int64_t itemId, std::string_view what) {
  return makeWriteError(DBWriteErrorKind::noRowReturned, std::string(operation), std::nullopt,
                        "item " + std::to_string(itemId) + " " + std::string(what) + " was not updated");
}

}  // namespace

// The single place that ties a stage to its two columns. The returned text becomes part of SQL
// statements, so it must remain a fixed literal and match the schema exactly.
RetryColumns retryColumns(PipelineStage stage) {
  switch (stage) {
    case PipelineStage::embeddings:
      return {"embedding_retry_count", "embedding_retry_not_before"};
    case PipelineStage::summary:
      return {"summary_retry_count", "summary_retry_not_before"};
    case PipelineStage::title:
      return {"title_retry_count", "title_retry_not_before"};
    case PipelineStage::tags:
      return {"tags_retry_count", "tags_retry_not_before"};
  }
  // Reached only by a value outside the four enumerators. Leaving out a default label lets the
  // compiler warn when a new stage has no case.
  return {"embedding_retry_count", "embedding_retry_not_before"};
}

std::optional<double> columnRetrySeconds(sqlite3_stmt* statement, int index) {
  // Checked before the read because SQLite converts NULL to 0.0, which would hide the difference
  // between no value and a stored zero.
  if (sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
  const double seconds = sqlite3_column_double(statement, index);
  // Zero and negative times count as no deadline, so a value that comes back is positive.
  if (!(seconds > 0)) return std::nullopt;
  return seconds;
}

// Reads ten adjacent columns starting at the given index, in the order of kSelectControlInfoSql; a
// query that embeds them further along passes its own offset. With an offset of 0 the failure
// stage is column 8 and the reason column 9. A NULL counter reads as 0. Reordering the SELECT
// without changing this function would swap fields silently.
PipelineControlInfo readPipelineControlInfo(sqlite3_stmt* statement, int first) {
  PipelineControlInfo info;
  info.embeddingRetryCount = sqlite3_column_int64(statement, first);
  info.embeddingRetryNotBefore = columnRetrySeconds(statement, first + 1);
  info.summaryRetryCount = sqlite3_column_int64(statement, first + 2);
  info.summaryRetryNotBefore = columnRetrySeconds(statement, first + 3);
  info.titleRetryCount = sqlite3_column_int64(statement, first + 4);
  info.titleRetryNotBefore = columnRetrySeconds(statement, first + 5);
  info.tagsRetryCount = sqlite3_column_int64(statement, first + 6);
  info.tagsRetryNotBefore = columnRetrySeconds(statement, first + 7);
  // A NULL would otherwise read as 0, which is a processing state in its own right, and an item
  // without a mark could appear to have failed there.
  if (sqlite3_column_type(statement, first + 8) != SQLITE_NULL) {
    const auto& mapping = readyStateMapping();
    const auto found = mapping.find(sqlite3_column_int64(statement, first + 8));
    // A number with no entry in the mapping leaves failedStage unset while the reason below is
    // still filled in. An unset stage therefore does not prove that the row has no failure mark.
    if (found != mapping.end()) info.failedStage = found->second;
  }
  info.failureReasonInternal = columnNullableText(statement, first + 9);
  return info;
}

// ---- The record ----------------------------------------------------------------------------------

std::int64_t PipelineControlInfo::retryCount(PipelineStage stage) const {
  switch (stage) {
    case PipelineStage::embeddings:
      return embeddingRetryCount;
    case PipelineStage::summary:
      return summaryRetryCount;
    case PipelineStage::title:
      return titleRetryCount;
    case PipelineStage::tags:
      return tagsRetryCount;
  }
  // A value outside the four stages counts as never retried.
  return 0;
}

namespace {

// The stage's next-attempt seconds of a row that carries all four (control information, header).
template <class Row>
std::optional<double> stageRetryNotBeforeSeconds(const Row& row, PipelineStage stage) {
  // Works on any row type with these four field names, which lets the control information and the
  // candidate header share one switch without a common base class.
  switch (stage) {
    case PipelineStage::embeddings:
      return row.embeddingRetryNotBefore;
    case PipelineStage::summary:
      return row.summaryRetryNotBefore;
    case PipelineStage::title:
      return row.titleRetryNotBefore;
    case PipelineStage::tags:
      return row.tagsRetryNotBefore;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> PipelineControlInfo::retryNotBeforeSeconds(PipelineStage stage) const {
  return stageRetryNotBeforeSeconds(*this, stage);
}

std::optional<double> PipelineCandidateHeader::retryNotBeforeSeconds(PipelineStage stage) const {
  return stageRetryNotBeforeSeconds(*this, stage);
}

// Converts the stored seconds for ordinary deadlines. The terminal marker does not fit a DbDate,
// so test for it on the raw seconds, as isTerminalEmbeddingFailure does.
std::optional<DbDate> PipelineControlInfo::retryNotBefore(PipelineStage stage) const {
  const std::optional<double> seconds = retryNotBeforeSeconds(stage);
  if (!seconds) return std::nullopt;
  return dateFromSecondsSince1970(*seconds);
}

// Judged from the embedding deadline alone, not from the failure mark. Any write to that column,
// such as incrementRetryCountThrowing or clearRetryStateStrict for embeddings, replaces the marker
// this test reads, even though the mark itself stays.
bool PipelineControlInfo::isTerminalEmbeddingFailure() const {
  return EmbeddingTerminalFailure::isTerminalRetry(embeddingRetryNotBefore);
}

// An empty result covers a missing handle, a statement that does not prepare, a failed step and an
// absent row alike, so it is no proof that the item is gone.
std::optional<PipelineControlInfo> ProcessingStateStore::pipelineControlInfo(std::int64_t itemId) {
  database_.debugAssertOnDBOrReadQueue("pipelineControlInfo(itemId:)");
  // Declared before the statement so that it is destroyed after it: the statement is finalised
  // while the handle is still held.
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return std::nullopt;
  Statement statement(lease.get(), kSelectControlInfoSql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;

  return readPipelineControlInfo(statement, 0);
}

// ---- Counters and next-attempt times -------------------------------------------------------------

void ProcessingStateStore::updateRetryState(std::int64_t itemId, PipelineStage stage, std::int64_t count,
                                            std::optional<DbDate> notBefore) {
  // The count is stored as given, not added to the old one, so a caller working from an earlier
  // read can overwrite a newer count. incrementRetryCountThrowing avoids that.
  runLenientItemWrite(database_, "updateRetryState(itemId:stage:count:notBefore:)",
                      updateRetryStateSql(stage), "Failed to update retry state for item ", itemId,
                      [&](sqlite3_stmt* statement) {
                        sqlite3_bind_int64(statement, 1, count);
                        database_.bindOptionalDate(notBefore, statement, 2);
                        sqlite3_bind_int64(statement, 3, itemId);
                      });
}

std::int64_t ProcessingStateStore::incrementRetryCountThrowing(std::int64_t itemId, PipelineStage stage,
                                                               std::string_view operation) {
  database_.debugAssertOnDBQueue("incrementRetryCountThrowing(itemId:stage:operation:)");
  // The value is the count after the increment. An absent item produces no RETURNING row, so there
  // is no count to hand back.
  return database_.executeReturningInt64Throwing(
      incrementRetryCountSql(stage), operation,
      [&](sqlite3_stmt* statement) { database_.strictTrackedBindInt64(statement, 1, itemId); });
}

void ProcessingStateStore::clearRetryStateStrict(std::int64_t itemId, PipelineStage stage,
                                                 std::string_view operation) {
  // Callers are strict mutations already on the write queue; the check keeps any other caller off
  // the write connection.
  database_.debugAssertOnDBQueue("clearRetryStateStrict(itemId:stage:operation:)");
  // The changed-row count is ignored, so an absent item is no error here. In completeStageThrowing
  // the preceding state change has already shown that the row exists.
  database_.executeUpdateThrowing(clearRetryStateSql(stage), operation, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindInt64(statement, 1, itemId);
  });
}

void ProcessingStateStore::setRetryNotBefore(std::int64_t itemId, PipelineStage stage,
                                             std::optional<DbDate> notBefore) {
  // Touches the deadline only and keeps the count, so the number of attempts so far survives a new
  // backoff.
  runLenientItemWrite(database_, "setRetryNotBefore(itemId:stage:notBefore:)", setRetryNotBeforeSql(stage),
                      "Failed to set retry backoff for item ", itemId, [&](sqlite3_stmt* statement) {
                        database_.bindOptionalDate(notBefore, statement, 1);
                        sqlite3_bind_int64(statement, 2, itemId);
                      });
}

void ProcessingStateStore::setRetryNotBeforeThrowing(std::int64_t itemId, PipelineStage stage,
                                                     std::optional<DbDate> notBefore,
                                                     std::string_view operation) {
  database_.debugAssertOnDBQueue("setRetryNotBeforeThrowing(itemId:stage:notBefore:operation:)");
  const std::int64_t changed =
      database_.executeUpdateThrowing(setRetryNotBeforeSql(stage), operation, [&](sqlite3_stmt* statement) {
        database_.bindOptionalDate(notBefore, statement, 1);
        database_.strictTrackedBindInt64(statement, 2, itemId);
      });
  // SQLite counts a matched row as changed even when the value is the same, so setting an equal
  // deadline twice passes. A count of 0 means that no row has this id.
  if (changed != 1) throw notUpdatedError(operation, itemId, "retry deadline");
}

// ---- Failure marks -------------------------------------------------------------------------------

void ProcessingStateStore::markPipelineFailureThrowing(std::int64_t itemId, PipelineStage stage,
                                                       std::string_view reason, FailureKind kind,
                                                       std::string_view operation) {
  database_.debugAssertOnDBQueue("markPipelineFailureThrowing(itemId:stage:reason:kind:operation:)");
  const std::int64_t changed =
      database_.executeUpdateThrowing(kMarkFailureSql, operation, [&](sqlite3_stmt* statement) {
        // Binding order follows kMarkFailureSql: stage, kind, reason, id. The clearing statement
        // starts with the id instead, so the two lambdas are not interchangeable.
        database_.strictTrackedBindInt64(statement, 1, readyStateRaw(stage));
        database_.strictTrackedBindInt64(statement, 2, rawValue(kind));
        database_.bindText(reason, statement, 3);
        database_.strictTrackedBindInt64(statement, 4, itemId);
      });
  // A lost mark must not look recorded, so the caller gets an exception when the item no longer
  // exists.
  if (changed != 1) throw notUpdatedError(operation, itemId, "pipeline failure");
}

void ProcessingStateStore::clearPipelineFailure(std::int64_t itemId, PipelineStage stage) {
  // Only a mark set for this same stage goes away; retry count and deadline stay, as those belong
  // to the clearRetryState statement.
  runLenientItemWrite(database_, "clearPipelineFailure(itemId:stage:)", kClearFailureAtSql,
                      "Failed to clear pipeline failure for item ", itemId, [&](sqlite3_stmt* statement) {
                        sqlite3_bind_int64(statement, 1, itemId);
                        sqlite3_bind_int64(statement, 2, readyStateRaw(stage));
                      });
}

void ProcessingStateStore::markOCRFailure(std::int64_t itemId, std::string_view reason, FailureKind kind) {
  runLenientItemWrite(database_, "markOCRFailure(itemId:reason:kind:)", kMarkFailureSql,
                      "Failed to mark OCR failure for item ", itemId, [&](sqlite3_stmt* statement) {
                        // This number is no stage's ready state, so clearPipelineFailure cannot
                        // remove an OCR mark by accident. Marking OCR does replace a stage failure
                        // already on the row.
                        sqlite3_bind_int64(statement, 1, kOCRFailureStage);
                        sqlite3_bind_int64(statement, 2, rawValue(kind));
                        database_.bindText(reason, statement, 3);
                        sqlite3_bind_int64(statement, 4, itemId);
                      });
}

void ProcessingStateStore::clearOCRFailure(std::int64_t itemId) {
  runLenientItemWrite(database_, "clearOCRFailure(itemId:)", kClearFailureAtSql,
                      "Failed to clear OCR failure for item ", itemId, [&](sqlite3_stmt* statement) {
                        sqlite3_bind_int64(statement, 1, itemId);
                        // If a stage failure has replaced the OCR mark in the meantime, the
                        // numbers differ and that newer mark stays.
                        sqlite3_bind_int64(statement, 2, kOCRFailureStage);
                      });
}

// ---- Terminal embedding failure ------------------------------------------------------------------

bool ProcessingStateStore::persistTerminalEmbeddingFailureStrict(
    std::int64_t itemId, std::string_view expectedContent, std::int64_t expectedSourceId,
    std::string_view expectedSourceNamespace, std::optional<std::string_view> expectedSetId,
    std::string_view reason) {
  database_.debugAssertOnDBQueue(
      "persistTerminalEmbeddingFailureStrict(itemId:expectedContent:expectedSourceId:expectedSourceNamespace:"
      "expectedSetId:reason:)");
  const std::string name(kTerminalOperation);
  // Becomes true only after the last step, so false means the claim no longer held and nothing was
  // written; errors leave as exceptions.
  bool written = false;
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the item between the guard and the steps that rely on it.
  database_.withTransaction(TransactionMode::immediate, name, [&] {
    const std::int64_t claimed = database_.executeUpdateThrowing(
        kTerminalCasStateSql, name + ".casState", [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, rawValue(PipelineProcessingState::pending));
          // The state really moves here, so its time moves too, unlike in the single-row writes
          // above.
          database_.strictTrackedBindDouble(statement, 2, secondsSince1970(database_.clock().wallNow()));
          database_.strictTrackedBindInt64(statement, 3, itemId);
          database_.strictTrackedBindInt64(statement, 4, expectedSourceId);
          // Bound whole, embedded NULs included: content that differs after a NUL is other content.
          database_.strictTrackedBindText(
              statement, 5, expectedContent.data() ? expectedContent.data() : "",
              static_cast<int>(std::min<std::size_t>(expectedContent.size(), INT_MAX)), SQLITE_TRANSIENT);
          database_.strictTrackedBindInt64(statement, 6,
                                           rawValue(PipelineProcessingState::embeddingInProgress));
          database_.bindText(expectedSourceNamespace, statement, 7);
          // The SQL mentions the Set twice, so the same value fills both places. For "A" the IS
          // NULL arm is false and equality decides; with no Set the first arm requires a NULL
          // set_id, and the equality against NULL can never be true.
          for (int index : {8, 9}) {
            if (expectedSetId) {
              database_.bindText(*expectedSetId, statement, index);
            } else {
              database_.strictTrackedBindNull(statement, index);
            }
          }
        });
    // Someone changed the item, its source or its state after the claim. Stopping here keeps the
    // chunks and leaves the mark to whoever owns the item now.
    if (claimed != 1) return;

    // The count is not checked, because an item whose embedding failed may have no chunks at all.
    database_.executeUpdateThrowing(
        kTerminalDeleteChunksSql, name + ".deleteChunks",
        [&](sqlite3_stmt* statement) { database_.strictTrackedBindInt64(statement, 1, itemId); });

    const std::string composite = name + ".writeComposite";
    // The item is back in pending like any waiting item, so the marker written here is what
    // isTerminalEmbeddingFailure can recognise it by.
    const std::int64_t marked =
        database_.executeUpdateThrowing(kTerminalWriteCompositeSql, composite, [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, readyStateRaw(PipelineStage::embeddings));
          database_.strictTrackedBindInt64(statement, 2, rawValue(FailureKind::failed));
          database_.bindText(reason, statement, 3);
          // Written as stored seconds: the marker lies beyond what a DbDate can carry.
          database_.strictTrackedBindDouble(statement, 4, EmbeddingTerminalFailure::kRetryNotBeforeSeconds);
          database_.strictTrackedBindInt64(statement, 5, itemId);
        });
    // The guard has just matched this row under the same lock, so any other count breaks the
    // assumption of the whole body; throwing leaves before written is set.
    if (marked != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, composite, std::nullopt,
                           "terminal item disappeared during transaction");
    }
    written = true;
  });
  return written;
}

// ---- Stages left in progress ---------------------------------------------------------------------

std::int64_t ProcessingStateStore::resetInProgressStates() {
  // There is no item filter, so this must run while no stage is working: a running stage would
  // lose its claim, and its completion would then find the ready state and return false.
  database_.debugAssertOnDBQueue("resetInProgressStates()");
  sqlite3* db = database_.internals().writeHandle();
  Statement statement(db, kResetAllInProgressSql);
  if (!statement.ok() || statement.step() != SQLITE_DONE) {
    LogError("Failed to reset in-progress pipeline states: " + SourcesDatabase::sqliteMessage(db),
             LogCategory::database);
    // A return of 0 means either that nothing was in progress or that the statement failed; only
    // the log tells them apart.
    return 0;
  }
  // Counts the rows of the latest finished write on this connection, so it must be read before
  // anything else writes through it.
  return sqlite3_changes64(db);
}

}  // namespace quorvel
