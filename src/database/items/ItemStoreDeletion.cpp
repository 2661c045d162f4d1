// Hard deletion of item rows. The full-text tables cannot take part in a foreign-key cascade, so an
// item's rows there are deleted first, by rowid; everything else that hangs off the item goes with
// the one DELETE of its row through the schema's cascades. Every deleted row feeds the estimate that
// makes the full-text optimisation due.
#include "database/items/ItemStore.h"

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kDeleteItemByIdSql = "DELETE FROM items WHERE id = ?";
constexpr std::string_view kDeleteItemByStableIdSql = "DELETE FROM items WHERE source_id = ? AND item_id = ?";

// Thrown inside a lenient deletion's savepoint only to roll it back; never leaves this file.
constexpr std::string_view kLenientDeleteOperation = "deleteItem";

}  // namespace

void ItemStore::removeFromSearchIndicesThrowing(const std::vector<std::int64_t>& itemIds,
                                                std::string_view operation) {
  const std::string name(operation);
  const bool contentIndexed = database_.isContentIndexEnabled();
  for (const std::int64_t itemId : itemIds) {
    const auto bindId = [itemId, this](sqlite3_stmt* statement) {
      database_.strictTrackedBindInt64(statement, 1, itemId);
    };
    database_.executeUpdateThrowing(SearchIndexStore::kDeleteSearchRowSql, name + ".fts", bindId);
    database_.executeUpdateThrowing(SearchIndexStore::kDeleteFuzzyRowSql, name + ".fuzzy", bindId);
    if (contentIndexed)
      database_.executeUpdateThrowing(SearchIndexStore::kDeleteContentRowSql, name + ".content", bindId);
  }
}

void ItemStore::deleteItemWithArtifactsThrowing(std::int64_t itemId, std::string_view operation) {
  const std::string name(operation);
  database_.withStrictMutationSavepoint(operation, [&] {
    removeFromSearchIndicesThrowing({itemId}, name + ".searchIndices");
    const std::int64_t deleted = database_.executeUpdateThrowing(
        kDeleteItemByIdSql, name + ".item",
        [&](sqlite3_stmt* statement) { database_.strictTrackedBindInt64(statement, 1, itemId); });
    if (deleted != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, name, std::nullopt,
                           "item " + std::to_string(itemId) + " was not deleted");
    }
    database_.internals().recordStrictDeletedEstimateLocked(1);
  });
}

void ItemStore::deleteItem(std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("deleteItem(itemId:)");
  bool deleted = false;
  // One savepoint around the index rows and the row: an item whose DELETE does not finish must not
  // stay behind unfindable by search.
  try {
    database_.withSavepoint(kLenientDeleteOperation, [&] {
      database_.searchIndex().removeFromSearchIndicesLocked({itemId});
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
  if (deleted) database_.internals().incrementDeletedEstimateLocked(1);
}

void ItemStore::deleteItem(std::int64_t sourceId, std::string_view itemId) {
  sqlite3* db = database_.internals().writeConnection("deleteItem(sourceId:itemId:)");
  // Rows hold the trimmed id the upsert stored; an untrimmed id would never find its row.
  const std::string stableId = trimWhitespaceAndNewlines(itemId);
  if (stableId.empty()) return;
  const std::optional<std::int64_t> rowId = database_.existingItemRowId(sourceId, stableId);
  if (!rowId) return;
  bool deleted = false;
  try {
    database_.withSavepoint(kLenientDeleteOperation, [&] {
      database_.searchIndex().removeFromSearchIndicesLocked({*rowId});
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
  if (deleted) database_.internals().incrementDeletedEstimateLocked(1);
}

}  // namespace quorvel
