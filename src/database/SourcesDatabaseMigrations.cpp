// Brings a file of any older schema to version 5 in two rollback-safe groups (schema, then data)
// and keeps the per-source key-value table. Every step leaves a file that already shows its effect
// unchanged, so an interrupted upgrade simply runs again at the next start.
#include <array>
#include <chrono>

#include "core/diagnostics/LogManager.h"
#include "core/identity/StableItemIdentity.h"
#include "database/EngineInternals.h"
#include "database/Schema.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

// runMigrations compares this number with the file's user_version to choose a path. Below 4 it
// runs group B, then group C, each in a transaction of its own; at 4 it skips both groups; above 4
// it only adds later columns and leaves the number alone. The number is written last, so a run
// that stops midway is repeated at the next start, where columnExists, IF NOT EXISTS and the WHERE
// clauses pass over what is already done.
constexpr std::int32_t kTargetSchemaVersion = SourcesDatabase::kSupportedSchemaVersion;

// Tables whose columns the migrations may look up; PRAGMA table_info takes a name, not a parameter,
// so only these names ever reach it.
constexpr std::array<std::string_view, 6> kMigratedTables = {"items",   "chunks",        "item_tags",
                                                             "sources", "chat_sessions", "chat_messages"};

// The three parts are joined into one statement: items, title_model and TEXT give "ALTER TABLE
// items ADD COLUMN title_model TEXT;". SQLite refuses to add a NOT NULL column without a default
// that is not null, so a definition with NOT NULL must bring one. A table named here must also be
// in kMigratedTables.
struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// The operation name travels with the SQL into executeSQLThrowing, so each statement of group B
// can be told apart when it fails.
struct GroupBStatement {
  std::string_view sql;
  std::string_view operation;
};

// Group B in order: a column addition, or a statement run under its own operation name.
struct GroupBStep {
  // Exactly one of the two members is set. runMigrationGroupB looks at the column and, when there
  // is none, uses the statement without checking it.
  std::optional<ColumnAddition> column;
  std::optional<GroupBStatement> statement;
};

// The order matters: an index follows the column or table it covers, as idx_sources_set_id follows
// sources.set_id. Change the array size, here and in the signature, together with the entries: too
// many do not compile, but with too few the rest of the array is filled with empty steps, and
// running one would read a statement that is not there.
const std::array<GroupBStep, 59>& groupBSteps() {
  static const std::array<GroupBStep, 59> steps = {{
      {ColumnAddition{"items", "title_model", "TEXT"}, {}},
      {ColumnAddition{"items", "title_model_ts", "REAL"}, {}},
      {ColumnAddition{"items", "stable_uuid", "TEXT"}, {}},
      {ColumnAddition{"items", "tags_llm_ts", "REAL"}, {}},
      {ColumnAddition{"items", "processing_state", "INTEGER NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"items", "processing_state_updated_at", "REAL NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"items", "embedding_retry_count", "INTEGER NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"items", "embedding_retry_not_before", "REAL"}, {}},
      {ColumnAddition{"items", "summary_retry_count", "INTEGER NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"items", "summary_retry_not_before", "REAL"}, {}},
      {ColumnAddition{"items", "title_retry_count", "INTEGER NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"items", "title_retry_not_before", "REAL"}, {}},
      {ColumnAddition{"items", "tags_retry_count", "INTEGER NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"items", "tags_retry_not_before", "REAL"}, {}},
      {ColumnAddition{"items", "failed_at_stage", "INTEGER"}, {}},
      {ColumnAddition{"items", "failure_kind", "INTEGER"}, {}},
      {ColumnAddition{"items", "failure_reason", "TEXT"}, {}},
      {ColumnAddition{"items", "content_hash", "TEXT"}, {}},
      {ColumnAddition{"items", "is_starred", "INTEGER NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"items", "starred_at", "REAL"}, {}},
      {ColumnAddition{"items", "deleted", "INTEGER NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"items", "deleted_at", "REAL"}, {}},
      {ColumnAddition{"chunks", "embedding_normalized", "INTEGER NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"chunks", "embedding_model_id", "TEXT"}, {}},
      {ColumnAddition{"chunks", "embedding_dimensions", "INTEGER"}, {}},
      {ColumnAddition{"item_tags", "source", "TEXT"}, {}},
      {ColumnAddition{"item_tags", "confidence", "REAL"}, {}},
      {ColumnAddition{"sources", "set_id", "TEXT"}, {}},
      {ColumnAddition{"sources", "is_active", "INTEGER DEFAULT 0"}, {}},
      {ColumnAddition{"sources", "is_internal", "INTEGER NOT NULL DEFAULT 0"}, {}},
      {ColumnAddition{"chat_sessions", "set_id", "TEXT"}, {}},
      {{},
       GroupBStatement{"CREATE INDEX IF NOT EXISTS idx_sources_set_id ON sources(set_id);",
                       "migrations.groupB.idx_sources_set_id"}},
      {{},
       GroupBStatement{"CREATE INDEX IF NOT EXISTS idx_sources_set_active ON sources(set_id, is_active);",
                       "migrations.groupB.idx_sources_set_active"}},
      {{},
       GroupBStatement{"CREATE INDEX IF NOT EXISTS idx_chat_sessions_set_updated ON chat_sessions(set_id, "
                       "updated_at DESC);",
                       "migrations.groupB.idx_chat_sessions_set_updated"}},
      {ColumnAddition{"chat_sessions", "source_ids_json", "TEXT NOT NULL DEFAULT '[]'"}, {}},
      {ColumnAddition{"chat_sessions", "source_set_sig", "TEXT NOT NULL DEFAULT ''"}, {}},
      {ColumnAddition{"chat_sessions", "seed_chunk_ids", "TEXT NOT NULL DEFAULT '[]'"}, {}},
      {ColumnAddition{"chat_sessions", "expansion_chunk_ids", "TEXT NOT NULL DEFAULT '[]'"}, {}},
      {ColumnAddition{"chat_sessions", "context_type", "TEXT NOT NULL DEFAULT 'unknown'"}, {}},
      {ColumnAddition{"chat_sessions", "context_metadata", "TEXT NOT NULL DEFAULT '{}'"}, {}},
      {ColumnAddition{"chat_sessions", "citation_numbers_json", "TEXT NOT NULL DEFAULT '[]'"}, {}},
      {ColumnAddition{"chat_sessions", "similarity_scores_json", "TEXT NOT NULL DEFAULT '[]'"}, {}},
      {ColumnAddition{"chat_sessions", "pinned_at", "REAL"}, {}},
      {ColumnAddition{"chat_messages", "context", "TEXT NOT NULL DEFAULT ''"}, {}},
      {{}, GroupBStatement{schema::kCreateChatContextPayloads, "migrations.groupB.chat_context_payloads"}},
      {ColumnAddition{"chat_messages", "context_payload_id", "INTEGER"}, {}},
      {ColumnAddition{"chat_messages", "citations_json", "TEXT NOT NULL DEFAULT '[]'"}, {}},
      {{},
       GroupBStatement{schema::kCreateChatContextPayloadsIndex,
                       "migrations.groupB.idx_chat_context_payloads_session"}},
      {{}, GroupBStatement{"DROP TABLE IF EXISTS hour_summaries;", "migrations.groupB.drop_hour_summaries"}},
      {{},
       GroupBStatement{"CREATE UNIQUE INDEX IF NOT EXISTS idx_items_stable_uuid ON items(stable_uuid);",
                       "migrations.groupB.idx_items_stable_uuid"}},
      {{},
       GroupBStatement{"CREATE INDEX IF NOT EXISTS idx_items_starred ON items(is_starred);",
                       "migrations.groupB.idx_items_starred"}},
      {{},
       GroupBStatement{"CREATE INDEX IF NOT EXISTS idx_items_deleted ON items(deleted);",
                       "migrations.groupB.idx_items_deleted"}},
      // The pipeline's state indexes, over columns added above.
      {{},
       GroupBStatement{schema::kPipelineStateIndexStatements[0],
                       "migrations.groupB.idx_items_state_modified"}},
      {{},
       GroupBStatement{schema::kPipelineStateIndexStatements[1], "migrations.groupB.idx_items_source_state"}},
      {{},
       GroupBStatement{schema::kPipelineStateIndexStatements[2], "migrations.groupB.idx_items_failed_stage"}},
      {{},
       GroupBStatement{schema::kPipelineStateIndexStatements[3], "migrations.groupB.idx_items_ocr_pending"}},
      {{},
       GroupBStatement{schema::kPipelineStateIndexStatements[4],
                       "migrations.groupB.idx_items_source_coverage"}},
      {{},
       GroupBStatement{schema::kPipelineStateIndexStatements[5],
                       "migrations.groupB.idx_item_tags_item_source"}},
      {{},
       GroupBStatement{schema::kPipelineStateIndexStatements[6], "migrations.groupB.idx_items_chunk_guard"}},
  }};
  return steps;
}

// Deletes rows naming at least one namespace that no source has. The namespaces of a row are the
// pieces of source_namespaces between "|" separators, empty pieces ignored.
std::string pruneOrphanedRowsSql(std::string_view table) {
  // The recursion cuts one piece off the front per round. For "|a|b|" the first substr drops the
  // leading separator and leaves "a|b|"; the rounds give "a", then "b", and stop at an empty rest.
  // If sources has "a" but not "b", the row goes, although one of its namespaces still exists. The
  // text must begin with "|", since its first character is dropped unseen. A NULL text yields no
  // piece and the row stays. The table name is pasted in, so pass fixed names only.
  return "DELETE FROM " + std::string(table) +
         " WHERE rowid IN ("
         " WITH RECURSIVE split(row_id, piece, rest) AS ("
         "  SELECT rowid, '', substr(source_namespaces, 2) FROM " +
         std::string(table) +
         "  UNION ALL"
         "  SELECT row_id,"
         "         CASE WHEN instr(rest, '|') > 0 THEN substr(rest, 1, instr(rest, '|') - 1) ELSE rest END,"
         "         CASE WHEN instr(rest, '|') > 0 THEN substr(rest, instr(rest, '|') + 1) ELSE '' END"
         "  FROM split WHERE rest <> ''"
         " )"
         " SELECT DISTINCT row_id FROM split"
         " WHERE piece <> '' AND piece NOT IN (SELECT namespace FROM sources)"
         ");";
}

// Columns added since version 5 that a file of that version lacks. A nullable column an older
// program does not read keeps the file at version 5, which that program still opens; every start
// adds what is missing, after the groups, so that a new file has them last.
void addColumnsSinceVersion5(SourcesDatabase& database) {
  // When the row's file was born, as the file system said when the row was bound to it.
  database.addColumnIfMissing("items", "file_born_at", "ALTER TABLE items ADD COLUMN file_born_at REAL;");
}

}  // namespace

// Runs the preamble at each start whatever the version, then picks the path by user_version. An
// exception from a throwing step leaves the function before the version is written.
void SourcesDatabase::runMigrations() {
  const auto started = clock_->steadyNow();
  for (std::string_view text : schema::kPreambleTexts) executeSQL(text);
  // A file already at this version gets the indexes over upgraded columns here; a file that still
  // lacks a column gets its index in group B, right after the column.
  if (columnExists("items", "title_model")) executeSQL(schema::kPipelineStateIndexStatements[4]);
  if (columnExists("item_tags", "source")) executeSQL(schema::kPipelineStateIndexStatements[5]);
  if (columnExists("items", "content_hash")) executeSQL(schema::kPipelineStateIndexStatements[6]);
  // The return value is not used: a file that cannot switch yet is marked as pending in the
  // defaults, and the migration goes on without it.
  ensureAutoVacuumConfiguredForIncrementalLocked();
  if (migrationStepForTesting_) migrationStepForTesting_(*this);

  const std::int32_t version = currentMigrationUserVersion();
  // This also takes in a file with a number above the target, say 6: it gets the later columns,
  // and its number is not lowered.
  if (version > 4) {
    addColumnsSinceVersion5(*this);
    Log("[Migration] Skipping transactional groups (user_version=" + std::to_string(version) +
            ", target=" + std::to_string(kTargetSchemaVersion) +
            ", elapsed=" + std::to_string(elapsedMilliseconds(started)) + "ms)",
        LogCategory::database);
    return;
  }
  Log("[Migration] Running transactional groups (user_version=" + std::to_string(version) + " -> " +
          std::to_string(kTargetSchemaVersion) + ")",
      LogCategory::database);
  // At this point the version is 4 or less. A file at 4 needs neither group and goes straight to
  // the later columns and the new number, while one at 0 to 3 goes through both.
  if (version != 4) {
    auto groupStart = clock_->steadyNow();
    // An immediate transaction takes the write lock at its start, so another writer shows up here
    // and not halfway through the group.
    withTransaction(TransactionMode::immediate, "migrations.groupB.schema", [this] { runMigrationGroupB(); });
    Log("[Migration] Group B complete (" + std::to_string(elapsedMilliseconds(groupStart)) + "ms)",
        LogCategory::database);
    groupStart = clock_->steadyNow();
    // The data group has its own transaction after the schema has been committed. If it fails, the
    // new columns stay, the version stays old, and the next start finds the columns present and
    // repeats the data steps.
    withTransaction(TransactionMode::immediate, "migrations.groupC.data", [this] { runMigrationGroupC(); });
    Log("[Migration] Group C complete (" + std::to_string(elapsedMilliseconds(groupStart)) + "ms)",
        LogCategory::database);
  }
  addColumnsSinceVersion5(*this);
  // Must stay the last write. Set any earlier, it would make the next start skip the groups
  // although a step had failed.
  setMigrationUserVersion(kTargetSchemaVersion);
  Log("[Migration] Set user_version=" + std::to_string(kTargetSchemaVersion) + " (total " +
          std::to_string(elapsedMilliseconds(started)) + "ms)",
      LogCategory::database);
}

// Walks the steps in their listed order. A column that exists is skipped by addColumnIfMissing; a
// statement is run each time and has to tolerate its own earlier effect, through IF NOT EXISTS or
// IF EXISTS.
void SourcesDatabase::runMigrationGroupB() {
  for (const GroupBStep& step : groupBSteps()) {
    if (step.column) {
      addColumnIfMissing(step.column->table, step.column->column,
                         "ALTER TABLE " + std::string(step.column->table) + " ADD COLUMN " +
                             std::string(step.column->column) + " " + std::string(step.column->definition) +
                             ";");
    } else {
      executeSQLThrowing(step.statement->sql, step.statement->operation);
    }
  }
}

void SourcesDatabase::runMigrationGroupC() {
  backfillEmbeddingMetadata();
  // The accepted states are 0 to 8. NULL, -1 and 9 all become 0, while 8 stays, so a second run
  // finds nothing to change.
  executeSQLThrowing(
      "UPDATE items SET processing_state = 0 WHERE processing_state IS NULL OR processing_state < 0 OR "
      "processing_state > 8;",
      "migrations.normalizeProcessingStates");
  backfillStableUUIDs();
  pruneOrphanedMultiSourceSummaryCaches();
}

// Answers false for a table outside the list, for a table that does not exist (table_info then
// gives no rows) and for a failed query, as well as for a missing column. The comparison is
// case-sensitive, though SQLite's own column names are not, so spell the name as the schema does.
bool SourcesDatabase::columnExists(std::string_view table, std::string_view column) {
  // A table left out of the list would look as if it lacked the column, and addColumnIfMissing
  // would then fail on a second run with a duplicate column.
  if (std::find(kMigratedTables.begin(), kMigratedTables.end(), table) == kMigratedTables.end()) return false;
  Statement statement(db_.load(), "PRAGMA table_info(" + std::string(table) + ");");
  if (!statement.ok()) return false;
  while (statement.step() == SQLITE_ROW) {
    // Column 1 of a table_info row is the name; column 0 is just its position.
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    if (name != nullptr && column == name) return true;
  }
  return false;
}

void SourcesDatabase::addColumnIfMissing(std::string_view table, std::string_view column,
                                         std::string_view ddl) {
  if (columnExists(table, column)) return;
  // The operation name spells out the target, for example
  // "migrations.addColumn.items.title_model", so an error says which column could not be added.
  executeSQLThrowing(ddl, "migrations.addColumn." + std::string(table) + "." + std::string(column));
}

// Fills in just what is missing: a dimension above 0 or a model id that is not empty stays as it
// is, and chunks without an embedding are left out. The dimension is the blob's length in bytes
// divided by 4, so 4096 bytes give 1024. Vectors without a model id all get the same fixed name.
void SourcesDatabase::backfillEmbeddingMetadata() {
  executeSQLThrowing(
      "UPDATE chunks SET embedding_dimensions = (length(embedding) / 4) WHERE embedding IS NOT NULL AND "
      "(embedding_dimensions IS NULL OR embedding_dimensions <= 0);",
      "migrations.backfillEmbeddingMetadata.dimensions");
  executeSQLThrowing(
      "UPDATE chunks SET embedding_model_id = 'mxbai-embed-large-v1' WHERE embedding IS NOT NULL AND "
      "(embedding_model_id IS NULL OR embedding_model_id = '');",
      "migrations.backfillEmbeddingMetadata.model");
}

// Gives items without a stable_uuid one made from their item_id and the namespace of their source.
// Group B has already put a unique index on the column: many NULLs may stand side by side there,
// but two equal values make the update fail, and the exception rolls back the whole data group.
void SourcesDatabase::backfillStableUUIDs() {
  sqlite3* db = internals().writeConnection("backfillStableUUIDs()");
  // Reads the connection's last error when it is called, not when it is defined, so it has to be
  // called right after the call that failed, before another one overwrites the error.
  auto failure = [db](DBWriteErrorKind kind, const char* operation) {
    return makeWriteError(kind, operation,
                          db ? std::optional<std::int32_t>(sqlite3_errcode(db)) : std::nullopt,
                          sqliteMessage(db));
  };
  Statement select(
      db,
      "SELECT i.id, i.item_id, s.namespace, i.source_id FROM items i LEFT JOIN sources s ON s.id = "
      "i.source_id WHERE i.stable_uuid IS NULL OR i.stable_uuid = ''");
  if (!select.ok()) throw failure(DBWriteErrorKind::prepareFailed, "migrations.backfillStableUUIDs.select");
  Statement update(db, "UPDATE items SET stable_uuid = ? WHERE id = ?");
  if (!update.ok()) throw failure(DBWriteErrorKind::prepareFailed, "migrations.backfillStableUUIDs.update");

  std::int64_t updated = 0;
  // The rows are updated while the select is still open on the same connection. This works out
  // because a row that has received its value no longer meets the select's condition and is not
  // handed out again.
  while (select.step() == SQLITE_ROW) {
    // Without an item_id there is nothing to derive an identity from. The row keeps its empty
    // value and is looked at again if the group is repeated.
    if (sqlite3_column_type(select, 1) == SQLITE_NULL) continue;
    const std::int64_t rowId = sqlite3_column_int64(select, 0);
    const std::string stableId(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                               static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
    // The left join keeps items whose source row is gone. For them the namespace is NULL and a
    // substitute is built from the number, such as "source:7" for source_id 7, so equal item ids
    // of two lost sources still go in with different namespaces.
    const std::string sourceNamespace =
        sqlite3_column_type(select, 2) == SQLITE_NULL
            ? "source:" + std::to_string(sqlite3_column_int64(select, 3))
            : std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                          static_cast<std::size_t>(sqlite3_column_bytes(select, 2)));
    const std::string uuid = StableItemIdentity::uuidString(stableId, sourceNamespace);
    // A statement that has been stepped must be reset before new values can be bound; without this
    // the second row would fail at the bind.
    sqlite3_reset(update);
    sqlite3_clear_bindings(update);
    if (sqlite3_bind_text(update, 1, uuid.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_int64(update, 2, rowId) != SQLITE_OK) {
      throw failure(DBWriteErrorKind::bindFailed, "migrations.backfillStableUUIDs.bind");
    }
    if (update.step() != SQLITE_DONE)
      throw failure(DBWriteErrorKind::stepFailed, "migrations.backfillStableUUIDs.step");
    ++updated;
  }
  // The cache is dropped just when a row was changed, so a repeated run that finds nothing leaves
  // it in place.
  if (updated > 0) sources().clearSourceNamespaceCache();
}

void SourcesDatabase::pruneOrphanedMultiSourceSummaryCaches() {
  sqlite3* db = internals().writeConnection("pruneOrphanedMultiSourceSummaryCaches()");
  executeSQLThrowing(pruneOrphanedRowsSql("multi_source_daily_summaries"),
                     "migrations.pruneOrphanedMultiSourceDailySummaries");
  // sqlite3_changes64 speaks of the latest finished change on the connection, so the count must be
  // read before the second DELETE replaces it.
  const std::int64_t daily = sqlite3_changes64(db);
  executeSQLThrowing(pruneOrphanedRowsSql("multi_source_daypart_summaries"),
                     "migrations.pruneOrphanedMultiSourceDaypartSummaries");
  const std::int64_t daypart = sqlite3_changes64(db);
  if (daily > 0 || daypart > 0) {
    LogInfo("[Migration] Pruned orphaned multi-source cache rows (daily=" + std::to_string(daily) +
                ", daypart=" + std::to_string(daypart) + ")",
            LogCategory::database);
  }
}

void SourcesDatabase::setMigrationUserVersion(std::int32_t version) {
  debugAssertOnDBQueue("setMigrationUserVersion(_:)");
  executeSQLThrowing("PRAGMA user_version = " + std::to_string(version) + ";",
                     "migrations.userVersion.write");
}

// ---- Key-value table --------------------------------------------------------------------------

std::optional<std::int64_t> SourcesDatabase::getSourceIdByNamespaceRead(std::string_view sourceNamespace) {
  // No value means that there is no such source or that the query failed; the caller cannot tell
  // which. The lease lasts until the function returns, so the statement, declared after it, is
  // finalised before the connection is given back.
  debugAssertOnReadQueue("getSourceIdByNamespaceRead(_:)");
  ReadLease lease = internals().readLease();
  Statement statement(lease.get(), "SELECT id FROM sources WHERE namespace = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  // Text is bound as the writes bind it: an empty view is empty text (not NULL, which matches
  // nothing), and text is cut at the same NUL on both sides.
  bindText(sourceNamespace, statement, 1);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

// Looks up the source first, then the key in its rows. An unknown namespace, an unknown key, a
// stored NULL and a failed query all give no value, whereas stored empty text gives an empty
// string.
std::optional<std::string> SourcesDatabase::getKV(std::string_view sourceNamespace, std::string_view key) {
  debugAssertOnReadQueue("getKV(sourceNamespace:key:)");
  const auto sourceId = getSourceIdByNamespaceRead(sourceNamespace);
  if (!sourceId) return std::nullopt;
  ReadLease lease = internals().readLease();
  Statement statement(lease.get(), "SELECT v FROM orchestrator_kv WHERE source_id = ? AND k = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, *sourceId);
  bindText(key, statement, 2);
  if (statement.step() != SQLITE_ROW || sqlite3_column_type(statement, 0) == SQLITE_NULL) return std::nullopt;
  // The length comes from SQLite and not from the first NUL, so the text is returned in its full
  // stored length.
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
}

void SourcesDatabase::setKVThrowing(std::int64_t sourceId, std::string_view key, std::string_view value,
                                    std::string_view operation) {
  debugAssertOnDBQueue("setKVThrowing(sourceId:key:value:operation:)");
  // The row is inserted from a SELECT on sources, so an unknown source inserts nothing instead of
  // leaving values without an owner. An existing key has its value and time replaced through ON
  // CONFLICT. Keep the WHERE before that clause: without one SQLite can read ON as part of a join.
  const std::int64_t changed = executeUpdateThrowing(
      "INSERT INTO orchestrator_kv (source_id, k, v, updated_at) "
      "SELECT id, ?, ?, CAST(strftime('%s','now') AS REAL) FROM sources WHERE id = ? "
      "ON CONFLICT(source_id, k) DO UPDATE SET v = excluded.v, updated_at = excluded.updated_at",
      operation, [&](sqlite3_stmt* statement) {
        // The parameters follow the question marks of the statement: key, value, then the source
        // id in the WHERE clause, not the order of the columns in the INSERT.
        bindText(key, statement, 1);
        bindText(value, statement, 2);
        strictTrackedBindInt64(statement, 3, sourceId);
      });
  // An insert and an update of an existing key both count as one change. A count of 0 therefore
  // means that the SELECT found no source with this id, and the caller gets an exception, not a
  // silently lost value.
  if (changed != 1) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, std::string(operation), std::nullopt,
                         "source " + std::to_string(sourceId) + " was not available for KV update");
  }
}

}  // namespace quorvel
