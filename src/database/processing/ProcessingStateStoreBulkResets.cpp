// Bulk pipeline resets: a re-embed of every item or of one Set, a language reprocess of one Set, the
// counts shown before either is confirmed, and the repair that keeps the demo library complete. A
// reset first fixes its items in a temporary scope table on the write connection, then changes
// them with one set-based statement per table, so a library of any size costs a handful of
// statements and the readers see it either before or after the whole reset.
#include "database/processing/ProcessingStateStore.h"

#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/processing/ExtractionPlaceholders.h"
#include "database/search_index/SearchIndexStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Crypto.h"

namespace quorvel {

namespace {

// Shared by newScopeTableName, which builds the name, and isScopeTableName, which tests it, so the
// two cannot drift apart.
constexpr std::string_view kScopeTablePrefix = "temp_reset_scope_";
// A UUID in text form has 36 characters; dropping its 4 hyphens leaves these 32 digits.
constexpr std::size_t kScopeTableHexDigits = 32;

// These names do double duty: they name the transaction and start the operation label of its
// steps. A failed CREATE during a full re-embed, for instance, is reported as
// "reembedReset.all.scope.createScope".
constexpr std::string_view kReembedAllTransaction = "reembedReset.all";
constexpr std::string_view kReembedSetTransaction = "reembedReset.set";
constexpr std::string_view kLanguageReprocessTransaction = "languageReprocessReset";

// Demo content is recognised by its metadata flag. Metadata that is not valid JSON would make
// json_extract fail the whole statement, so such a row simply counts as no demo item.
constexpr std::string_view kIsDemoItem =
    "COALESCE(CASE WHEN json_valid(i.metadata_json) THEN json_extract(i.metadata_json, "
    "'$.bundled_demo_item') END, 0) = 1";
// A NULL deleted flag counts as live. Like the demo test, this fragment works only in a statement
// that gives items the alias i.
constexpr std::string_view kIsLiveItem = "COALESCE(i.deleted, 0) = 0";

// Every state time the bulk resets write: now in whole seconds, from SQLite itself.
constexpr std::string_view kNowWholeSeconds = "CAST(strftime('%s','now') AS INTEGER)";
// The four retry pairs and the failure mark, emptied by every bulk reset.
constexpr std::string_view kClearRetryAndFailure =
    "embedding_retry_count = 0, embedding_retry_not_before = NULL, summary_retry_count = 0, "
    "summary_retry_not_before = NULL, title_retry_count = 0, title_retry_not_before = NULL, "
    "tags_retry_count = 0, tags_retry_not_before = NULL, failed_at_stage = NULL, failure_kind = NULL, "
    "failure_reason = NULL";

// Not demo content; deleted items included (a re-embed removes their chunks too).
std::string notDemo() { return "NOT " + std::string(kIsDemoItem); }

// Text the AI stages can work on: present, not blank, and no extraction placeholder.
std::string hasRealText() {
  // The codes are space, tab, line feed, vertical tab, form feed and carriage return. They are
  // listed because SQLite's one-argument TRIM strips spaces only, so content of just line breaks
  // would otherwise pass as text. The placeholder test compares the untrimmed content.
  return "i.content IS NOT NULL AND TRIM(i.content, char(32, 9, 10, 11, 12, 13)) != '' AND i.content NOT "
         "IN " +
         extractionPlaceholderSqlList();
}

// Items of active, non-internal sources, not deleted, with real text; "FROM" onwards.
std::string languageReprocessItems(bool withSet) {
  // The inner join drops items whose source row is missing. A NULL is_internal counts as not
  // internal, but a NULL is_active fails the test and leaves the item out.
  std::string sql =
      " FROM items i JOIN sources s ON s.id = i.source_id WHERE s.is_active = 1 AND COALESCE(s.is_internal, "
      "0) = 0 AND " +
      std::string(kIsLiveItem) + " AND " + hasRealText();
  // A caller that passes true has to bind the Set id as parameter 1.
  if (withSet) sql += " AND s.set_id = ?";
  return sql;
}

// Counts live items only, while the re-embed scope also takes deleted ones. With 10 live and 2
// deleted items outside the demo content, this yields 10 and the reset later reports 12.
std::string reembedAdvisoryCountSql(bool withSet) {
  std::string sql = "SELECT COUNT(*) FROM items i WHERE " + std::string(kIsLiveItem) + " AND " + notDemo();
  if (withSet) sql += " AND i.source_id IN (SELECT id FROM sources WHERE set_id = ?)";
  return sql;
}

// The scope table's name is made here and nowhere else: a fixed prefix and the 32 hex digits of a
// random UUID. It is checked again wherever it is spliced into SQL, so no other text can get there.
std::string newScopeTableName() {
  std::string name(kScopeTablePrefix);
  for (char c : platform::randomUuidString()) {
    if (c == '-') continue;
    // Upper case is required, because isScopeTableName accepts A to F but not a to f. The cast to
    // unsigned char keeps toupper defined for negative char values.
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

// SQLite cannot bind a table name as a parameter, so the name has to be spliced into the SQL text
// and this exact match guards that. A valid name has 49 characters: the 17 of the prefix and 32
// upper-case hex digits.
bool isScopeTableName(std::string_view name) {
  if (!name.starts_with(kScopeTablePrefix)) return false;
  const std::string_view digits = name.substr(kScopeTablePrefix.size());
  if (digits.size() != kScopeTableHexDigits) return false;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// "temp.<name>", after the check above.
std::string scopeTable(const std::string& name, std::string_view operation) {
  // Throwing here means a bad name stops the operation before any SQL has been built from it.
  if (!isScopeTableName(name)) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, std::string(operation) + ".scopeName", std::nullopt,
                         "not a reset scope table name");
  }
  return "temp." + name;
}

// "IN (SELECT item_id FROM temp.<name>)".
std::string inScope(const std::string& table) { return "IN (SELECT item_id FROM " + table + ")"; }

// Returns the trimmed text, so a Set id with stray spaces around it still matches the stored one.
// Empty and whitespace-only input both become nullopt, which lets callers treat them as no id.
std::optional<std::string> nonBlank(std::string_view text) {
  std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Column 0 of the first row, or 0 when there is no connection, no statement or no row.
std::int64_t countOrZero(sqlite3* connection, const std::string& sql, const std::optional<std::string>& set) {
  // A failure is indistinguishable from a true zero here, which suits counts that are only shown.
  // The set argument must hold a value exactly when the SQL contains the Set placeholder.
  if (connection == nullptr) return 0;
  Statement statement(connection, sql);
  if (!statement.ok()) return 0;
  if (set) detail::bindTextCopy(statement, 1, *set);
  if (statement.step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(statement, 0);
}

// A DBWriteError goes to the shared write-failure log with its own details; other exceptions leave
// only their message.
void logBulkResetFailure(std::string_view transaction, const std::exception& error) {
  if (const auto* writeError = dynamic_cast<const DBWriteError*>(&error)) {
    writeunit::logWriteFailure(transaction, *writeError);
    return;
  }
  LogError(std::string(transaction) + " failed: " + error.what(), LogCategory::database);
}

}  // namespace

// ---- Scope table -----------------------------------------------------------------------------------

void ProcessingStateStore::withMaterializedResetScope(
    std::string_view operation, const std::function<void(const std::string& tableName)>& populate,
    const std::function<void(const std::string& tableName, const std::vector<std::int64_t>& itemIds)>& body) {
  // Everything from here to the drop has to run on the write connection, because a temp table is
  // visible only to the connection that created it. Populate and body receive the bare table name
  // and qualify it through scopeTable, which checks it again.
  const std::string prefix(operation);
  const std::string name = newScopeTableName();
  const std::string table = scopeTable(name, prefix);
  try {
    // The primary key keeps each item in the scope once and gives the later IN lookups and the
    // ordered read an index to work from.
    database_.executeSQLThrowing("CREATE TEMP TABLE " + name + " (item_id INTEGER PRIMARY KEY)",
                                 prefix + ".createScope");
    populate(name);
    // The ids are read before body runs, so they describe the scope as it was populated, whatever
    // the body then changes.
    const std::vector<std::int64_t> itemIds = orderedResetScopeItemIds(name, prefix + ".readScope");
    body(name, itemIds);
    database_.executeSQLThrowing("DROP TABLE " + table, prefix + ".dropScope");
  } catch (...) {
    // The failure may have come from the CREATE itself, when there is no table yet, hence IF
    // EXISTS. The inner try keeps a failing cleanup from replacing the error in flight.
    try {
      database_.executeSQLThrowing("DROP TABLE IF EXISTS " + table, prefix + ".cleanupScope");
    } catch (...) {
      // The first error is the one worth reporting; the rollback that follows removes the table too.
    }
    // The inner handler has ended by now, so this rethrows the original exception, and the
    // surrounding transaction sees it and does not commit.
    throw;
  }
}

std::vector<std::int64_t> ProcessingStateStore::orderedResetScopeItemIds(const std::string& tableName,
                                                                         std::string_view operation) {
  const std::string prefix(operation);
  const std::string table = scopeTable(tableName, prefix);
  // A read connection would not find the temp table, nor see the uncommitted rows, so this SELECT
  // uses the write connection.
  sqlite3* db = database_.internals().writeConnection("orderedResetScopeItemIds(tableName:operation:)");
  Statement statement(db, "SELECT item_id FROM " + table + " ORDER BY item_id ASC");
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, prefix + ".prepare", db);
  }
  std::vector<std::int64_t> itemIds;
  for (;;) {
    const int result = statement.step();
    if (result == SQLITE_DONE) break;
    // A busy or failing step throws instead of ending the loop, so a partial list is never
    // returned as the full scope.
    if (result != SQLITE_ROW) {
      throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, prefix + ".step", db);
    }
    itemIds.push_back(sqlite3_column_int64(statement, 0));
  }
  return itemIds;
}

// Fills the scope from an explicit id list. Selecting from items, instead of inserting the values
// directly, drops ids that have no row. Given 5, 0, -3, 5 and 9 where item 9 does not exist, the
// filter leaves 5, 5, 9, the duplicates collapse to 5, 9, and only 5 is inserted.
void ProcessingStateStore::materializeResetScope(const std::vector<std::int64_t>& itemIds,
                                                 const std::string& tableName, std::string_view operation) {
  database_.debugAssertOnDBQueue("materializeResetScope(itemIds:into:operation:)");
  const std::string step = std::string(operation) + ".insertExisting";
  const std::string table = scopeTable(tableName, step);
  std::vector<std::int64_t> positive;
  for (std::int64_t id : itemIds) {
    if (id > 0) positive.push_back(id);
  }
  const std::vector<std::int64_t> ids = detail::distinctIds(positive);
  for (std::span<const std::int64_t> slice : detail::slicesOf(ids)) {
    // Each slice gets a statement of its own with one placeholder per id, which bounds the number
    // of bound parameters however long the list is.
    const std::string sql = "INSERT OR IGNORE INTO " + table +
                            " (item_id) SELECT id FROM items WHERE id IN (" +
                            detail::placeholders(slice.size()) + ")";
    database_.executeUpdateThrowing(sql, step, [&](sqlite3_stmt* statement) {
      for (std::size_t index = 0; index < slice.size(); ++index) {
        // SQLite numbers parameters from 1, the slice from 0.
        database_.strictTrackedBindInt64(statement, static_cast<int>(index) + 1, slice[index]);
      }
    });
  }
}

// ---- Re-embed --------------------------------------------------------------------------------------

std::int64_t ProcessingStateStore::reembedResetAdvisoryCount(std::optional<std::string_view> setId) {
  database_.debugAssertOnDBOrReadQueue("reembedResetAdvisoryCount(setId:)");
  // A missing id and a blank one both give nullopt here, and the count then spans all Sets.
  const std::optional<std::string> set = setId ? nonBlank(*setId) : std::nullopt;
  // The lease has to stay in scope until the count is done, since countOrZero works on the
  // connection it holds.
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  return countOrZero(lease.get(), reembedAdvisoryCountSql(set.has_value()), set);
}

ProcessingResetMutationResult ProcessingStateStore::resetAllItemsToPendingForReembed(
    bool clearAIPipelineContent) {
  database_.debugAssertOnDBQueue("resetAllItemsToPendingForReembed(clearAIPipelineContent:)");
  return runMaterializedReset(kReembedAllTransaction, "SELECT i.id FROM items i WHERE " + notDemo(),
                              std::nullopt, [&](const std::string& tableName) {
                                resetMaterializedItemsToPendingForReembedStrict(tableName,
                                                                                clearAIPipelineContent);
                              });
}

ProcessingResetMutationResult ProcessingStateStore::resetItemsToPendingForReembed(
    std::string_view setId, bool clearAIPipelineContent) {
  database_.debugAssertOnDBQueue("resetItemsToPendingForReembed(setId:clearAIPipelineContent:)");
  std::optional<std::string> set = nonBlank(setId);
  // A blank id would otherwise widen a reset of one Set to the whole library.
  if (!set) {
    LogError(std::string(kReembedSetTransaction) + " refused: the Set id is blank", LogCategory::database);
    return ProcessingResetMutationResult::failed();
  }
  // Sources are matched by Set alone: unlike the language reprocess, this also takes in items of
  // inactive and internal sources. The single placeholder is bound from the id passed along here.
  return runMaterializedReset(
      kReembedSetTransaction,
      "SELECT i.id FROM items i WHERE i.source_id IN (SELECT id FROM sources WHERE set_id = ?) AND " +
          notDemo(),
      std::move(set), [&](const std::string& tableName) {
        resetMaterializedItemsToPendingForReembedStrict(tableName, clearAIPipelineContent);
      });
}

ProcessingResetMutationResult ProcessingStateStore::runMaterializedReset(
    std::string_view transaction, std::string_view populateSql, std::optional<std::string> setId,
    const std::function<void(const std::string& scopeTableName)>& reset) {
  // Populates the scope, runs the reset and drops the table inside one immediate transaction,
  // which takes the write lock at the start, so no other writer can change items between choosing
  // and resetting them. populateSql must select one column of item ids and contain a placeholder
  // exactly when setId has a value.
  const std::string name(transaction);
  ProcessingResetMutationResult result = ProcessingResetMutationResult::failed();
  try {
    database_.withTransaction(TransactionMode::immediate, name, [&] {
      withMaterializedResetScope(
          name + ".scope",
          [&](const std::string& tableName) {
            // There is no OR IGNORE, so a populateSql that returned the same id twice would
            // violate the primary key and fail the whole reset.
            const std::string sql = "INSERT INTO " + scopeTable(tableName, name + ".populate") +
                                    " (item_id) " + std::string(populateSql);
            database_.executeUpdateThrowing(sql, name + ".populate", [&](sqlite3_stmt* statement) {
              if (setId) database_.bindText(*setId, statement, 1);
            });
          },
          [&](const std::string& tableName, const std::vector<std::int64_t>& itemIds) {
            // The strict reset reports trouble by throwing, so the success result below is
            // assigned only once its statements have gone through.
            reset(tableName);
            result = ProcessingResetMutationResult{true, static_cast<std::int64_t>(itemIds.size()), itemIds};
          });
    });
  } catch (const std::exception& error) {
    // Dropping the table or committing can still fail after result was set to success, so this
    // path returns a fresh failure instead of that variable.
    logBulkResetFailure(name, error);
    return ProcessingResetMutationResult::failed();
  }
  return result;
}

void ProcessingStateStore::resetMaterializedItemsToPendingForReembedStrict(const std::string& scopeTableName,
                                                                           bool clearAIPipelineContent) {
  // Needs a populated scope table and an open transaction: its statements depend on each other,
  // and a throw halfway must undo the earlier ones.
  const std::string scope = inScope(scopeTable(scopeTableName, "reembedReset.scope"));
  const auto run = [&](const std::string& sql, std::string_view operation) {
    database_.executeUpdateThrowing(sql, operation);
  };

  run("DELETE FROM chunks WHERE item_id " + scope, "reembedReset.scope.clearChunks");
  if (clearAIPipelineContent) {
    run("DELETE FROM item_summaries WHERE item_id " + scope, "reembedReset.scope.clearSummaries");
    run("DELETE FROM item_full_summaries WHERE item_id " + scope, "reembedReset.scope.clearFullSummaries");
    // Only tags whose source is 'llm' go; tags from other sources stay on the item.
    run("DELETE FROM item_tags WHERE source = 'llm' AND item_id " + scope, "reembedReset.scope.clearTags");
    // With no live filter here, deleted items lose these stamps too, whereas the state update
    // below leaves them alone.
    run("UPDATE items SET title_model = NULL, title_model_ts = NULL, tags_llm_ts = NULL WHERE id " + scope,
        "reembedReset.scope.clearTitles");
  }
  // State 0 sends an item back to the start of the pipeline. Deleted items in the scope have lost
  // their chunks but keep their state, so they are not queued for work.
  run("UPDATE items AS i SET processing_state = 0, processing_state_updated_at = " +
          std::string(kNowWholeSeconds) + ", last_indexed = NULL, " + std::string(kClearRetryAndFailure) +
          " WHERE i.id " + scope + " AND " + std::string(kIsLiveItem),
      "reembedReset.scope.resetVisibleItems");

  if (clearAIPipelineContent) {
    // Titles, tags and summaries are gone from items, so the index rows that still hold them would
    // keep finding items by text they no longer have.
    std::optional<std::string> language = database_.searchIndexLanguage();
    // The language stored with the index wins, so a rebuild keeps it; the current setting steps in
    // only when none is stored or it is empty.
    if (!language || language->empty()) {
      language = std::string(rawValue(LanguageSettings::current(database_.defaults())));
    }
    SearchIndexStore& index = database_.searchIndex();
    index.storeSearchIndexLanguage(*language);
    // This covers the whole index even when one Set was reset. It runs inside the reset's
    // transaction, so a failure here also takes back the changes to the items.
    index.rebuildSearchIndexLocked(*language);
  }
}

// ---- Language reprocess ----------------------------------------------------------------------------

std::int64_t ProcessingStateStore::languageReprocessAdvisoryCount(std::string_view setId) {
  database_.debugAssertOnDBOrReadQueue("languageReprocessAdvisoryCount(setId:)");
  const std::optional<std::string> set = nonBlank(setId);
  // A blank id gives 0 here and is refused by the reset itself, so neither ever widens to other
  // Sets.
  if (!set) return 0;
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  // Built from the same fragment as the reset's scope, so the number shown matches the items reset
  // unless the data changes in between.
  return countOrZero(lease.get(), "SELECT COUNT(*)" + languageReprocessItems(true), set);
}

std::int64_t ProcessingStateStore::countItemsEligibleForLanguageReprocess() {
  database_.debugAssertOnReadQueue("countItemsEligibleForLanguageReprocess()");
  // With no current Set the filter is left out and eligible items of all Sets are counted.
  const std::optional<std::string> set = database_.sources().currentDataSetIdFromDefaults(false);
  ReadLease lease = database_.internals().readLease();
  return countOrZero(lease.get(), "SELECT COUNT(*)" + languageReprocessItems(set.has_value()), set);
}

ProcessingResetMutationResult ProcessingStateStore::resetAllItemsForLanguageReprocess(std::string_view setId,
                                                                                      std::string_view lang) {
  database_.debugAssertOnDBQueue("resetAllItemsForLanguageReprocess(setId:lang:)");
  const std::optional<std::string> set = nonBlank(setId);
  if (!set) return ProcessingResetMutationResult::failed();

  // The language takes no part in choosing items; it only decides which summaries the reset
  // deletes.
  return runMaterializedReset(kLanguageReprocessTransaction, "SELECT i.id" + languageReprocessItems(true),
                              set, [&](const std::string& tableName) {
                                resetMaterializedItemsForLanguageReprocessStrict(tableName, lang);
                              });
}

void ProcessingStateStore::resetMaterializedItemsForLanguageReprocessStrict(const std::string& scopeTableName,
                                                                            std::string_view lang) {
  const std::string scope = inScope(scopeTable(scopeTableName, "languageReprocessReset.scope"));
  // Summaries in other languages survive: a reprocess for "de" deletes the "de" rows and leaves
  // the "en" ones.
  database_.executeUpdateThrowing("DELETE FROM item_summaries WHERE lang = ? AND item_id " + scope,
                                  "languageReprocessReset.scope.clearSummaries",
                                  [&](sqlite3_stmt* statement) { database_.bindText(lang, statement, 1); });
  // Unlike the summaries, generated tags are removed whatever the language. The chunks are not
  // touched, and the state chosen below relies on that: an item with 12 chunks goes to state 2,
  // one with none to 0. No live filter is needed there, as the scope was populated with live items
  // only.
  database_.executeUpdateThrowing("DELETE FROM item_tags WHERE source = 'llm' AND item_id " + scope,
                                  "languageReprocessReset.scope.clearTags");
  // Items that keep their chunks resume after embedding; the others start again from the beginning.
  database_.executeUpdateThrowing(
      "UPDATE items SET title_model = NULL, title_model_ts = NULL, tags_llm_ts = NULL, processing_state = "
      "CASE WHEN EXISTS (SELECT 1 FROM chunks c WHERE c.item_id = items.id) THEN 2 ELSE 0 END, "
      "processing_state_updated_at = " +
          std::string(kNowWholeSeconds) + ", " + std::string(kClearRetryAndFailure) + " WHERE id " + scope,
      "languageReprocessReset.scope.resetItems");
}

// ---- Demo repair -----------------------------------------------------------------------------------

std::int64_t ProcessingStateStore::repairBundledDemoItemsProcessingState(std::string_view setId) {
  sqlite3* db = database_.internals().writeConnection("repairBundledDemoItemsProcessingState(setId:)");
  const std::optional<std::string> set = nonBlank(setId);
  // A return of 0 can mean a blank id, no connection, a failed statement or simply nothing to
  // repair.
  if (!set || db == nullptr) return 0;
  Statement statement(db, "UPDATE items AS i SET processing_state = ?, processing_state_updated_at = " +
                              std::string(kNowWholeSeconds) + ", " + std::string(kClearRetryAndFailure) +
                              " WHERE i.source_id IN (SELECT id FROM sources WHERE set_id = ?) AND " +
                              std::string(kIsLiveItem) + " AND " + std::string(kIsDemoItem) +
                              " AND i.processing_state != ?");
  if (!statement.ok()) return 0;
  // Bound twice, as the new state and as the state to skip. Items already complete therefore keep
  // their state time, and a repeated call changes nothing.
  const std::int64_t complete = rawValue(PipelineProcessingState::complete);
  sqlite3_bind_int64(statement, 1, complete);
  detail::bindTextCopy(statement, 2, *set);
  sqlite3_bind_int64(statement, 3, complete);
  if (statement.step() != SQLITE_DONE) return 0;
  // Counts the rows of the UPDATE just run, so it has to be read before another write on this
  // connection. With 5 live demo items of which 2 are not complete, the first call returns 2 and
  // the next 0.
  return sqlite3_changes64(db);
}

}  // namespace quorvel
