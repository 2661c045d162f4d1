// Folding a duplicate row of a folder or vault source into the row that describes the same file
// and survives. What the duplicate owns moves over, the better of each pair of model outputs is
// kept, the duplicate's UUID keeps resolving through an alias, and then the duplicate row goes.
// Everything happens in one strict mutation, so a failure at any step leaves both rows as they were.
#include "database/items/ItemStore.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {

namespace {

// Prefix of the operation names in this merge's errors: operationName("loadRow") gives
// "mergeDuplicateFilesystemItems.loadRow", so a failure names its step.
constexpr std::string_view kMergeName = "mergeDuplicateFilesystemItems";
constexpr std::string_view kMergeMethod =
    "mergeDuplicateFilesystemItems(sourceId:canonicalRowId:duplicateRowId:failureHandler:)";
constexpr std::string_view kArgumentsInvalid = "filesystem merge identities must be distinct and positive";

// The source is part of the condition, so a row id from another source is not found, and neither
// is a soft-deleted row. Counting chunks in a subquery keeps the result at one row per item.
constexpr std::string_view kLoadRowSql =
    "SELECT id, source_id, item_id, stable_uuid, title_model, title_model_ts, tags_llm_ts, processing_state, "
    "processing_state_updated_at, last_indexed, COALESCE(is_starred, 0), starred_at, "
    "(SELECT COUNT(*) FROM chunks c WHERE c.item_id = items.id) AS chunk_count "
    "FROM items WHERE id = ? AND source_id = ? AND (deleted IS NULL OR deleted = 0) LIMIT 1";
// The ten placeholders are bound by position in updateMergedCanonicalItemLocked; a change to the
// column order here has to be made there too.
constexpr std::string_view kUpdateCanonicalSql =
    "UPDATE items SET is_starred = ?, starred_at = ?, title_model = ?, title_model_ts = ?, tags_llm_ts = ?, "
    "last_indexed = ?, processing_state = ?, processing_state_updated_at = ? WHERE id = ? AND source_id = ?";

// Set-based moves and deletes; each binds its row ids (canonical first where it names both).
constexpr std::string_view kDeleteDuplicateChunksSql = "DELETE FROM chunks WHERE item_id = ?";
constexpr std::string_view kMoveChunksSql = "UPDATE chunks SET item_id = ? WHERE item_id = ?";
constexpr std::string_view kMoveTransitionsSql =
    "UPDATE pipeline_transitions SET item_id = ? WHERE item_id = ?";
// Copying with OR IGNORE lets a tag that collides with one the canonical row already has be
// skipped, so the canonical's confidence stands. A plain UPDATE of item_id would fail on that
// collision. The skipped rows stay with the duplicate until the next statement deletes them.
constexpr std::string_view kCopyTagsSql =
    "INSERT OR IGNORE INTO item_tags(item_id, tag_id, source, confidence) SELECT ?, tag_id, source, "
    "confidence FROM item_tags WHERE item_id = ?";
constexpr std::string_view kDeleteDuplicateTagsSql = "DELETE FROM item_tags WHERE item_id = ?";
// An alias whose move would break a constraint is left where it is instead of failing the merge.
constexpr std::string_view kRetargetAliasesSql =
    "UPDATE OR IGNORE stable_uuid_aliases SET item_id = ? WHERE item_id = ?";
constexpr std::string_view kDeleteDuplicateItemSql = "DELETE FROM items WHERE id = ? AND source_id = ?";

// The upsert below conflicts on item_id alone, so an item has at most one type row and LIMIT 1
// drops nothing.
constexpr std::string_view kLoadTypeSql =
    "SELECT type, confidence, method FROM item_types WHERE item_id = ? LIMIT 1";
constexpr std::string_view kUpsertTypeSql =
    "INSERT INTO item_types(item_id, type, confidence, method) VALUES (?, ?, ?, ?) ON CONFLICT(item_id) DO "
    "UPDATE SET type = excluded.type, confidence = excluded.confidence, method = excluded.method";
constexpr std::string_view kDeleteDuplicateTypeSql = "DELETE FROM item_types WHERE item_id = ?";

// The summary statements per table, all constants, so no table name is ever spliced into SQL.
struct SummaryTableStatements {
  // Used only to build operation names for errors; it does not enter the SQL.
  std::string_view name;
  std::string_view load;
  std::string_view upsert;
  std::string_view deleteDuplicate;
};

// The load lists its columns in the order loadSummaryRowsLocked reads them, and the upsert takes
// the item id followed by those same columns. On a conflict of item and language all four values
// are replaced together, so a hash never ends up beside the summary of another row.
constexpr SummaryTableStatements kItemSummariesStatements = {
    "item_summaries",
    "SELECT lang, inputs_hash, summary, confidence, updated_at FROM item_summaries WHERE item_id = ?",
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence, updated_at) VALUES (?, ?, "
    "?, "
    "?, ?, ?) ON CONFLICT(item_id, lang) DO UPDATE SET inputs_hash = excluded.inputs_hash, summary = "
    "excluded.summary, confidence = excluded.confidence, updated_at = excluded.updated_at",
    "DELETE FROM item_summaries WHERE item_id = ?",
};
// Column and placeholder order must match the set above, since the same load and upsert code
// serves both tables.
constexpr SummaryTableStatements kItemFullSummariesStatements = {
    "item_full_summaries",
    "SELECT lang, inputs_hash, summary, confidence, updated_at FROM item_full_summaries WHERE item_id = ?",
    "INSERT INTO item_full_summaries(item_id, lang, inputs_hash, summary, confidence, updated_at) VALUES (?, "
    "?, ?, ?, ?, ?) ON CONFLICT(item_id, lang) DO UPDATE SET inputs_hash = excluded.inputs_hash, summary = "
    "excluded.summary, confidence = excluded.confidence, updated_at = excluded.updated_at",
    "DELETE FROM item_full_summaries WHERE item_id = ?",
};

std::string operationName(std::string_view suffix) {
  return std::string(kMergeName) + "." + std::string(suffix);
}

// sqlite3_column_double turns NULL into 0.0, so the type is checked first; otherwise a missing
// time or confidence would look like a real zero in the comparisons of the merge.
std::optional<double> columnOptionalDouble(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(statement, column);
}

// Writes an absent value back as NULL, the counterpart of columnOptionalDouble, so a missing time
// stays missing after the merge.
void bindOptionalDouble(SourcesDatabase& database, sqlite3_stmt* statement, int index,
                        std::optional<double> value) {
  if (value) {
    database.strictTrackedBindDouble(statement, index, *value);
  } else {
    database.strictTrackedBindNull(statement, index);
  }
}

// Runs one of the set-based statements. Whatever fails (prepare, bind or step) is stepFailed under
// the operation name as given, as it would be for plain SQL text, with the connection's error.
void runRowIdStatement(SourcesDatabase& database, std::string_view sql, std::string_view operation,
                       std::initializer_list<std::int64_t> rowIds) {
  sqlite3* db = database.internals().writeConnection("mergeDuplicateFilesystemItems.runRowIdStatement");
  // The error code and message are read when the lambda is called, not here, so they describe the
  // call that has just failed. It has to run before anything else uses the connection.
  auto failure = [&] {
    return makeWriteError(DBWriteErrorKind::stepFailed, std::string(operation), connectionErrorCode(db),
                          SourcesDatabase::sqliteMessage(db));
  };
  Statement statement(db, sql);
  if (!statement.ok()) throw failure();
  int index = 1;
  // The list order is the placeholder order. For the moves, {canonical, duplicate} fills SET
  // item_id and then WHERE item_id; swapped, the canonical's rows would go to the row that is
  // about to be deleted.
  for (const std::int64_t rowId : rowIds) {
    if (sqlite3_bind_int64(statement, index++, rowId) != SQLITE_OK) throw failure();
  }
  // Only completion is checked, not the number of rows changed, because a duplicate without
  // chunks, tags or aliases is normal.
  if (statement.step() != SQLITE_DONE) throw failure();
}

}  // namespace

std::optional<double> ItemStore::maxOptionalDouble(std::optional<double> first,
                                                   std::optional<double> second) {
  // A missing value loses to any present one, and two missing values stay missing: none and 5 give
  // 5, 3 and 5 give 5.
  if (!first) return second;
  if (!second) return first;
  return std::max(*first, *second);
}

bool ItemStore::mergeDuplicateFilesystemItems(std::int64_t sourceId, std::int64_t canonicalRowId,
                                              std::int64_t duplicateRowId,
                                              const WriteFailureHandler& failureHandler) {
  database_.internals().writeConnection(kMergeMethod);
  // Refused arguments answer false without a call to the failure handler. Equal ids have to be
  // stopped here, because the steps below would delete the very row that is meant to survive.
  if (sourceId < 1 || canonicalRowId < 1 || duplicateRowId < 1 || canonicalRowId == duplicateRowId)
    return false;

  const std::string name(kMergeName);
  return writeunit::runStrictMutationReportingFailure(database_, name, failureHandler, [&] {
    // Both rows are read before the first write, so every choice below compares the values as they
    // were before the merge.
    const std::optional<FilesystemMergeItemRow> canonical =
        loadFilesystemMergeItemRowLocked(sourceId, canonicalRowId);
    const std::optional<FilesystemMergeItemRow> duplicate =
        loadFilesystemMergeItemRowLocked(sourceId, duplicateRowId);
    // A row that is soft-deleted or belongs to another source counts as missing too. The throw
    // ends the mutation before anything has been changed.
    if (!canonical || !duplicate) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, operationName("load"), std::nullopt,
                           "Missing canonical or duplicate row");
    }

    const std::optional<std::string> titleModel = KnowledgeStore::preferredAIString(
        canonical->titleModel, canonical->titleModelTS, duplicate->titleModel, duplicate->titleModelTS);
    // A title that stays the canonical's keeps the later time of the two; a title taken from the
    // duplicate carries its own time.
    std::optional<double> titleModelTS =
        duplicate->titleModelTS ? duplicate->titleModelTS : canonical->titleModelTS;
    // The test compares texts, so the same title on both rows takes this branch as well: "A" at 10
    // and "A" at 20 become "A" at 20. Without the branch, a title from the duplicate that has no
    // time takes the canonical's time.
    if (titleModel == canonical->titleModel) {
      titleModelTS = maxOptionalDouble(canonical->titleModelTS, duplicate->titleModelTS);
    }
    // Each field is settled on its own, so the result can mix the two rows: state 2 updated at 100
    // and state 1 updated at 150 give state 2 at 150. One starred row is enough to star the
    // result.
    updateMergedCanonicalItemLocked(
        sourceId, canonicalRowId, canonical->isStarred || duplicate->isStarred,
        maxOptionalDouble(canonical->starredAt, duplicate->starredAt), titleModel, titleModelTS,
        maxOptionalDouble(canonical->tagsLLMTS, duplicate->tagsLLMTS),
        maxOptionalDouble(canonical->lastIndexed, duplicate->lastIndexed),
        std::max(canonical->processingState, duplicate->processingState),
        std::max(canonical->processingStateUpdatedAt, duplicate->processingStateUpdatedAt));

    // From here on the duplicate's belongings are moved or dropped. This has to come before its
    // row is deleted, since the schema's cascades would take what still hangs off it.
    mergeSummaryTableLocked(ItemSummaryTable::itemSummaries, canonicalRowId, duplicateRowId);
    mergeSummaryTableLocked(ItemSummaryTable::itemFullSummaries, canonicalRowId, duplicateRowId);

    // Chunks of two rows are never mixed: embeddings of two versions of a file would both match.
    if (canonical->chunkCount > 0 || duplicate->chunkCount == 0) {
      // Reached when the canonical row has chunks of its own or there is nothing to move: with 5
      // canonical and 8 duplicate chunks the 8 are deleted, and with none on either side the
      // statement changes no row.
      runRowIdStatement(database_, kDeleteDuplicateChunksSql, operationName("chunks.deleteDuplicate"),
                        {duplicateRowId});
    } else {
      // Only a canonical row without chunks takes over the duplicate's, and then it takes the
      // whole set.
      runRowIdStatement(database_, kMoveChunksSql, operationName("chunks.move"),
                        {canonicalRowId, duplicateRowId});
    }

    // Nothing is chosen between here: the transitions of both rows end up under the canonical row.
    runRowIdStatement(database_, kMoveTransitionsSql, operationName("pipelineTransitions"),
                      {canonicalRowId, duplicateRowId});

    // The copy must precede the delete, which would otherwise leave nothing to copy.
    runRowIdStatement(database_, kCopyTagsSql, operationName("itemTags.insertOrIgnore"),
                      {canonicalRowId, duplicateRowId});
    runRowIdStatement(database_, kDeleteDuplicateTagsSql, operationName("itemTags.deleteDuplicate"),
                      {duplicateRowId});

    mergeItemTypeLocked(canonicalRowId, duplicateRowId);

    // The duplicate's own aliases move first: a row may hold its current UUID as an alias too
    // (a rebind there and back), and the alias insert below would take that for a third owner.
    runRowIdStatement(database_, kRetargetAliasesSql, operationName("uuidAliases.retarget"),
                      {canonicalRowId, duplicateRowId});
    // A canonical row without a UUID also differs here, so the duplicate's UUID still becomes an
    // alias. When both rows carry the same UUID no alias is needed, as the canonical row answers
    // to it already.
    if (duplicate->stableUUID && !duplicate->stableUUID->empty() &&
        duplicate->stableUUID != canonical->stableUUID) {
      claimStableUUIDAliasLocked(*duplicate->stableUUID, canonicalRowId);
    }

    // No foreign-key cascade reaches the full-text tables, so without this step the duplicate's
    // search rows would stay behind after its item row has gone.
    removeFromSearchIndicesThrowing({duplicateRowId}, operationName("searchIndex"));

    const std::int64_t deleted = database_.executeUpdateThrowing(
        kDeleteDuplicateItemSql, operationName("deleteDuplicateItem"), [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, duplicateRowId);
          database_.strictTrackedBindInt64(statement, 2, sourceId);
        });
    // Any count other than one throws, which also undoes the moves made above.
    if (deleted != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, operationName("deleteDuplicateItem"),
                           std::nullopt,
                           "duplicate item " + std::to_string(duplicateRowId) + " was not deleted");
    }
    // Recorded only once the deletion is confirmed, so that the estimate counts a row that really
    // went.
    database_.internals().recordStrictDeletedEstimateLocked(1);

    // The canonical row's title, tags and summaries may have changed above; its search row must
    // not keep offering the old texts.
    const std::string hint = currentLanguageHint();
    database_.searchIndex().refreshFTSRowStrict(canonicalRowId, hint, operationName("canonicalSearchIndex"));
  });
}

bool ItemStore::mergeDuplicateFilesystemItemsThrowing(std::int64_t sourceId, std::int64_t canonicalRowId,
                                                      std::int64_t duplicateRowId,
                                                      std::string_view operation) {
  database_.debugAssertOnDBQueue(
      "mergeDuplicateFilesystemItemsThrowing(sourceId:canonicalRowId:duplicateRowId:operation:)");
  // The merge itself would answer such arguments with a bare false and give its handler nothing,
  // so they are checked here first and become an invalidInput error under the caller's operation
  // name.
  if (sourceId < 1 || canonicalRowId < 1 || duplicateRowId < 1 || canonicalRowId == duplicateRowId) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, std::string(operation), std::nullopt,
                         std::string(kArgumentsInvalid));
  }
  // Runs the merge above with keep as its failure handler, so both forms share one sequence of
  // steps and a change there applies to both.
  return writeunit::throwingKeptFailure([&](const WriteFailureHandler& keep) {
    return mergeDuplicateFilesystemItems(sourceId, canonicalRowId, duplicateRowId, keep);
  });
}

// ---- Steps of the merge, each inside its strict mutation -------------------------------------------

std::optional<ItemStore::FilesystemMergeItemRow> ItemStore::loadFilesystemMergeItemRowLocked(
    std::int64_t sourceId, std::int64_t rowId) {
  sqlite3* db = database_.internals().writeConnection("loadFilesystemMergeItemRowLocked(sourceId:rowId:)");
  const std::string operation = operationName("loadRow");
  Statement statement(db, kLoadRowSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, operation + ".prepare", db);
  }
  // The row id is bound first and the source id second, the reverse of this method's parameter
  // order.
  database_.internals().withStrictBindingScope(statement, operation, [&] {
    database_.strictTrackedBindInt64(statement, 1, rowId);
    database_.strictTrackedBindInt64(statement, 2, sourceId);
  });
  const int code = statement.step();
  // No matching row is an answer, not an error, at this level; the merge decides what a missing
  // row means. A step that fails throws instead, so the two cannot be confused.
  if (code == SQLITE_DONE) return std::nullopt;
  if (code != SQLITE_ROW) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, operation + ".step", db);
  }
  FilesystemMergeItemRow row;
  row.id = sqlite3_column_int64(statement, 0);
  row.sourceId = sqlite3_column_int64(statement, 1);
  row.itemId = columnNullableText(statement, 2).value_or("");
  row.stableUUID = columnNullableText(statement, 3);
  row.titleModel = columnNullableText(statement, 4);
  row.titleModelTS = columnOptionalDouble(statement, 5);
  row.tagsLLMTS = columnOptionalDouble(statement, 6);
  // SQLite reads a NULL integer as 0, so a row without a state enters the merge's maximum as 0.
  row.processingState = sqlite3_column_int64(statement, 7);
  // A missing time becomes 0 here, unlike the optional times around it, because the merge takes a
  // plain maximum of the two and the update writes a plain number. It loses to any positive time.
  row.processingStateUpdatedAt = columnOptionalDouble(statement, 8).value_or(0);
  row.lastIndexed = columnOptionalDouble(statement, 9);
  // Only a stored 1 counts as starred; the query has already turned NULL into 0.
  row.isStarred = sqlite3_column_int64(statement, 10) == 1;
  row.starredAt = columnOptionalDouble(statement, 11);
  row.chunkCount = sqlite3_column_int64(statement, 12);
  // The columns are copied into the row before the statement is finished, because SQLite keeps
  // column text valid only until the next step, reset or finalize.
  database_.finishStrictSingleRowSelect(statement, operation);
  return row;
}

void ItemStore::updateMergedCanonicalItemLocked(
    std::int64_t sourceId, std::int64_t canonicalRowId, bool isStarred, std::optional<double> starredAt,
    const std::optional<std::string>& titleModel, std::optional<double> titleModelTS,
    std::optional<double> tagsLLMTS, std::optional<double> lastIndexed, std::int64_t processingState,
    double processingStateUpdatedAt) {
  database_.internals().writeConnection(
      "updateMergedCanonicalItemLocked(sourceId:canonicalRowId:isStarred:starredAt:titleModel:"
      "titleModelTS:tagsLLMTS:lastIndexed:processingState:processingStateUpdatedAt:)");
  const std::string operation = operationName("updateCanonical");
  const std::int64_t changed =
      database_.executeUpdateThrowing(kUpdateCanonicalSql, operation, [&](sqlite3_stmt* statement) {
        database_.strictTrackedBindInt64(statement, 1, isStarred ? 1 : 0);
        bindOptionalDouble(database_, statement, 2, starredAt);
        // A blank title is stored as NULL, so the column holds either a usable title or nothing.
        // The title's time is still bound as given.
        if (titleModel && !isBlank(*titleModel)) {
          database_.bindText(*titleModel, statement, 3);
        } else {
          database_.strictTrackedBindNull(statement, 3);
        }
        bindOptionalDouble(database_, statement, 4, titleModelTS);
        bindOptionalDouble(database_, statement, 5, tagsLLMTS);
        bindOptionalDouble(database_, statement, 6, lastIndexed);
        database_.strictTrackedBindInt64(statement, 7, processingState);
        database_.strictTrackedBindDouble(statement, 8, processingStateUpdatedAt);
        // The last two placeholders belong to the WHERE clause: row id first, then source id.
        database_.strictTrackedBindInt64(statement, 9, canonicalRowId);
        database_.strictTrackedBindInt64(statement, 10, sourceId);
      });
  // The update names one row by id and source, so any other count means the canonical row was not
  // there to receive the merged values. Throwing keeps the duplicate from being deleted in that
  // case.
  if (changed != 1) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, operation, std::nullopt,
                         "canonical item " + std::to_string(canonicalRowId) + " was not updated");
  }
}

namespace {

// False selects the item_summaries set, so a further value of ItemSummaryTable would need its own
// case here; the callers pass only whether the table is itemFullSummaries.
const SummaryTableStatements& statementsFor(bool fullSummaries) {
  return fullSummaries ? kItemFullSummariesStatements : kItemSummariesStatements;
}

}  // namespace

void ItemStore::mergeSummaryTableLocked(ItemSummaryTable table, std::int64_t canonicalRowId,
                                        std::int64_t duplicateRowId) {
  const SummaryTableStatements& statements = statementsFor(table == ItemSummaryTable::itemFullSummaries);
  const std::vector<ItemSummarySnapshot> canonicalRows = loadSummaryRowsLocked(table, canonicalRowId);
  const std::vector<ItemSummarySnapshot> duplicateRows = loadSummaryRowsLocked(table, duplicateRowId);
  // Without duplicate rows there is nothing to compare or delete, and the canonical's summaries
  // stay untouched.
  if (duplicateRows.empty()) return;

  // Holds the summary that currently stands for each language on the canonical row.
  std::map<std::string, ItemSummarySnapshot> standing;
  for (const ItemSummarySnapshot& row : canonicalRows) standing.insert_or_assign(row.lang, row);
  for (const ItemSummarySnapshot& candidate : duplicateRows) {
    const auto existing = standing.find(candidate.lang);
    // Languages are settled one at a time. If the canonical row has "en" and the duplicate has
    // "en" and "de", "de" is copied outright, while "en" is replaced only when the duplicate's is
    // the preferred candidate.
    if (existing == standing.end() ||
        KnowledgeStore::isPreferredSummaryCandidate(existing->second, candidate)) {
      upsertSummaryRowLocked(table, canonicalRowId, candidate);
      // Keeps the map in step with the table, so a later candidate of the same language would be
      // compared with the row just written.
      standing.insert_or_assign(candidate.lang, candidate);
    }
  }
  // Runs after the loop, when the winning summaries are already stored under the canonical row;
  // what is deleted is the originals and the losers.
  runRowIdStatement(database_, statements.deleteDuplicate,
                    operationName(std::string(statements.name) + ".deleteDuplicate"), {duplicateRowId});
}

std::vector<ItemStore::ItemSummarySnapshot> ItemStore::loadSummaryRowsLocked(ItemSummaryTable table,
                                                                             std::int64_t itemRowId) {
  sqlite3* db = database_.internals().writeConnection("loadSummaryRowsLocked(table:itemRowId:)");
  const SummaryTableStatements& statements = statementsFor(table == ItemSummaryTable::itemFullSummaries);
  const std::string operation = operationName(std::string(statements.name) + ".load");
  Statement statement(db, statements.load);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, operation + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(
      statement, operation, [&] { database_.strictTrackedBindInt64(statement, 1, itemRowId); });
  std::vector<ItemSummarySnapshot> rows;
  for (;;) {
    const int code = statement.step();
    if (code == SQLITE_DONE) break;
    // A failing step throws rather than returning the rows read so far: the merge deletes the
    // duplicate's summaries afterwards, and any that were not loaded would be lost.
    if (code != SQLITE_ROW) {
      throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, operation + ".step", db);
    }
    ItemSummarySnapshot row;
    row.lang = columnNullableText(statement, 0).value_or("");
    row.inputsHash = columnNullableText(statement, 1).value_or("");
    row.summary = columnNullableText(statement, 2).value_or("");
    // Confidence stays optional so that a missing one is written back as NULL, whereas a missing
    // update time becomes 0.
    row.confidence = columnOptionalDouble(statement, 3);
    row.updatedAt = columnOptionalDouble(statement, 4).value_or(0);
    rows.push_back(std::move(row));
  }
  return rows;
}

void ItemStore::upsertSummaryRowLocked(ItemSummaryTable table, std::int64_t itemRowId,
                                       const ItemSummarySnapshot& row) {
  database_.internals().writeConnection("upsertSummaryRowLocked(table:itemRowId:row:)");
  const SummaryTableStatements& statements = statementsFor(table == ItemSummaryTable::itemFullSummaries);
  // The item id takes the first placeholder, so the loaded columns follow from the second on: lang
  // is column 0 when read, as columns count from 0, and placeholder 2 when written, as
  // placeholders count from 1.
  database_.executeUpdateThrowing(statements.upsert, operationName(std::string(statements.name) + ".upsert"),
                                  [&](sqlite3_stmt* statement) {
                                    database_.strictTrackedBindInt64(statement, 1, itemRowId);
                                    database_.bindText(row.lang, statement, 2);
                                    database_.bindText(row.inputsHash, statement, 3);
                                    database_.bindText(row.summary, statement, 4);
                                    bindOptionalDouble(database_, statement, 5, row.confidence);
                                    database_.strictTrackedBindDouble(statement, 6, row.updatedAt);
                                  });
}

void ItemStore::mergeItemTypeLocked(std::int64_t canonicalRowId, std::int64_t duplicateRowId) {
  const std::optional<ItemTypeSnapshot> canonical = loadItemTypeRowLocked(canonicalRowId);
  const std::optional<ItemTypeSnapshot> duplicate = loadItemTypeRowLocked(duplicateRowId);
  // The canonical's type, if it has one, stays as it is when the duplicate has none.
  if (!duplicate) return;
  // Stands in for a missing confidence, so that any real value beats it. It must be lowest() and
  // not min(), which for a double is the smallest positive normal number.
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  // The strict comparison leaves ties with the canonical row: 0.8 against 0.8 keeps its type, as
  // do two missing confidences, while a missing one against 0.2 loses. A canonical row without a
  // type always loses, which is why dereferencing canonical below is valid.
  const bool duplicateWins =
      !canonical || canonical->confidence.value_or(kLowest) < duplicate->confidence.value_or(kLowest);
  // Written in both cases; when the canonical row wins, its own values are put back.
  upsertItemTypeRowLocked(canonicalRowId, duplicateWins ? *duplicate : *canonical);
  runRowIdStatement(database_, kDeleteDuplicateTypeSql, operationName("itemType.deleteDuplicate"),
                    {duplicateRowId});
}

std::optional<ItemStore::ItemTypeSnapshot> ItemStore::loadItemTypeRowLocked(std::int64_t itemRowId) {
  sqlite3* db = database_.internals().writeConnection("loadItemTypeRowLocked(itemRowId:)");
  const std::string operation = operationName("itemType.load");
  Statement statement(db, kLoadTypeSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, operation + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(
      statement, operation, [&] { database_.strictTrackedBindInt64(statement, 1, itemRowId); });
  const int code = statement.step();
  // An item without a type is normal, so the end of the result gives an empty optional, and
  // mergeItemTypeLocked handles it for either row.
  if (code == SQLITE_DONE) return std::nullopt;
  if (code != SQLITE_ROW) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, operation + ".step", db);
  }
  ItemTypeSnapshot row;
  row.type = columnNullableText(statement, 0).value_or("");
  // Left optional, because a confidence of 0 and a missing one rank differently when the two types
  // are compared.
  row.confidence = columnOptionalDouble(statement, 1);
  row.method = columnNullableText(statement, 2);
  database_.finishStrictSingleRowSelect(statement, operation);
  return row;
}

void ItemStore::upsertItemTypeRowLocked(std::int64_t itemRowId, const ItemTypeSnapshot& row) {
  database_.internals().writeConnection("upsertItemTypeRowLocked(itemRowId:row:)");
  database_.executeUpdateThrowing(kUpsertTypeSql, operationName("itemType.upsert"),
                                  [&](sqlite3_stmt* statement) {
                                    database_.strictTrackedBindInt64(statement, 1, itemRowId);
                                    database_.bindText(row.type, statement, 2);
                                    bindOptionalDouble(database_, statement, 3, row.confidence);
                                    // An empty method is stored as NULL, just like a missing one,
                                    // so the column has a single form for "no method".
                                    if (row.method && !row.method->empty()) {
                                      database_.bindText(*row.method, statement, 4);
                                    } else {
                                      database_.strictTrackedBindNull(statement, 4);
                                    }
                                  });
}

}  // namespace quorvel
