// Hard deletion of item rows. The full-text tables cannot take part in a foreign-key cascade, so an
// item's rows there are deleted first, by rowid; everything else that hangs off the item goes with
// the one DELETE of its row through the schema's cascades. Every deleted row feeds the estimate that
// makes the full-text optimisation due.
#include "core/TextUtils.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

constexpr std::string_view kDeleteSearchRowSql = "DELETE FROM search_index WHERE rowid = ?";
constexpr std::string_view kDeleteFuzzyRowSql = "DELETE FROM title_fuzzy_index WHERE rowid = ?";
constexpr std::string_view kDeleteContentRowSql = "DELETE FROM content_index WHERE rowid = ?";
constexpr std::string_view kDeleteItemByIdSql = "DELETE FROM items WHERE id = ?";
constexpr std::string_view kDeleteItemByStableIdSql = "DELETE FROM items WHERE source_id = ? AND item_id = ?";

// Thrown inside a lenient deletion's savepoint only to roll it back; never leaves this file.
constexpr std::string_view kLenientDeleteOperation = "deleteItem";

}  // namespace

void SourcesDatabase::removeFromSearchIndicesThrowing(const std::vector<std::int64_t>& itemIds,
                                                      std::string_view operation) {
  const std::string name(operation);
  const bool contentIndexed = isContentIndexEnabled();
  for (const std::int64_t itemId : itemIds) {
    const auto bindId = [itemId, this](sqlite3_stmt* statement) {
      strictTrackedBindInt64(statement, 1, itemId);
    };
    executeUpdateThrowing(kDeleteSearchRowSql, name + ".fts", bindId);
    executeUpdateThrowing(kDeleteFuzzyRowSql, name + ".fuzzy", bindId);
    if (contentIndexed) executeUpdateThrowing(kDeleteContentRowSql, name + ".content", bindId);
  }
}

void SourcesDatabase::removeFromSearchIndicesLocked(const std::vector<std::int64_t>& itemIds) {
  sqlite3* db = writeConnection("removeFromSearchIndicesLocked(itemIds:)");
  if (itemIds.empty()) return;
  std::vector<std::string_view> tables = {kDeleteSearchRowSql, kDeleteFuzzyRowSql};
  if (isContentIndexEnabled()) tables.push_back(kDeleteContentRowSql);
  for (const std::string_view sql : tables) {
    Statement statement(db, sql);
    if (!statement.ok()) continue;
    for (const std::int64_t itemId : itemIds) {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
      sqlite3_bind_int64(statement, 1, itemId);
      statement.step();
    }
  }
}

void SourcesDatabase::deleteItemWithArtifactsThrowing(std::int64_t itemId, std::string_view operation) {
  const std::string name(operation);
  withStrictMutationSavepoint(operation, [&] {
    removeFromSearchIndicesThrowing({itemId}, name + ".searchIndices");
    const std::int64_t deleted =
        executeUpdateThrowing(kDeleteItemByIdSql, name + ".item",
                              [&](sqlite3_stmt* statement) { strictTrackedBindInt64(statement, 1, itemId); });
    if (deleted != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, name, std::nullopt,
                           "item " + std::to_string(itemId) + " was not deleted");
    }
    recordStrictDeletedEstimateLocked(1);
  });
}

void SourcesDatabase::deleteItem(std::int64_t itemId) {
  sqlite3* db = writeConnection("deleteItem(itemId:)");
  bool deleted = false;
  // One savepoint around the index rows and the row: an item whose DELETE does not finish must not
  // stay behind unfindable by search.
  try {
    withSavepoint(kLenientDeleteOperation, [&] {
      removeFromSearchIndicesLocked({itemId});
      Statement statement(db, kDeleteItemByIdSql);
      bool finished = false;
      if (statement.ok()) {
        sqlite3_bind_int64(statement, 1, itemId);
        finished = statement.step() == SQLITE_DONE;
      }
      if (!finished) {
        throw makeWriteError(DBWriteErrorKind::stepFailed, std::string(kLenientDeleteOperation), std::nullopt,
                             "item row was not deleted");
      }
      deleted = sqlite3_changes64(db) > 0;
    });
  } catch (const DBWriteError&) {
    return;
  }
  if (deleted) incrementDeletedEstimateLocked(1);
}

void SourcesDatabase::deleteItem(std::int64_t sourceId, std::string_view itemId) {
  sqlite3* db = writeConnection("deleteItem(sourceId:itemId:)");
  // Rows hold the trimmed id the upsert stored; an untrimmed id would never find its row.
  const std::string stableId = trimWhitespaceAndNewlines(itemId);
  if (stableId.empty()) return;
  const std::optional<std::int64_t> rowId = existingItemRowId(sourceId, stableId);
  if (!rowId) return;
  bool deleted = false;
  try {
    withSavepoint(kLenientDeleteOperation, [&] {
      removeFromSearchIndicesLocked({*rowId});
      Statement statement(db, kDeleteItemByStableIdSql);
      bool finished = false;
      if (statement.ok()) {
        sqlite3_bind_int64(statement, 1, sourceId);
        sqlite3_bind_text(statement, 2, stableId.data(), static_cast<int>(stableId.size()), SQLITE_TRANSIENT);
        finished = statement.step() == SQLITE_DONE;
      }
      if (!finished) {
        throw makeWriteError(DBWriteErrorKind::stepFailed, std::string(kLenientDeleteOperation), std::nullopt,
                             "item row was not deleted");
      }
      deleted = sqlite3_changes64(db) > 0;
    });
  } catch (const DBWriteError&) {
    return;
  }
  if (deleted) incrementDeletedEstimateLocked(1);
}

}  // namespace quorvel
