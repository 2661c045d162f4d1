// Item rows in memory: the row decoders shared by every item query, and the two reads of one
// visible item by its row id (read queues, and the write queue for read-then-write callers).
#include "database/items/ItemStore.h"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

// The schema allows NULL in several text columns although every writer binds text; a NULL reads
// as empty text rather than failing the whole item.

// Any stored number, zero and negative values included, is a date here: only NULL means none.
std::optional<DbDate> columnOptionalDate(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return dateFromSecondsSince1970(sqlite3_column_double(statement, column));
}

constexpr const char* kVisibleItemByIdSql =
    "SELECT id, source_id, item_id, display_name, title, content, created_at, modified_at, word_count, "
    "metadata_json, is_starred, starred_at, deleted, deleted_at FROM items "
    "WHERE id = ? AND (deleted IS NULL OR deleted = 0) LIMIT 1";

// Never logs: a failed prepare or step, a missing row and a soft-deleted row all give nothing.
// Kept prepared on each connection: the pipeline reads each item it takes several times.
std::optional<Item> visibleItemById(ReusableStatements& kept, std::int64_t itemId, sqlite3* handle) {
  ReusableStatements::Lease statement = kept.take(handle, kVisibleItemByIdSql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return ItemStore::decodeItemWithStarAndDeletion(statement);
}

}  // namespace

Item ItemStore::decodeItem(sqlite3_stmt* from) {
  Item item;
  item.id = sqlite3_column_int64(from, 0);
  item.sourceId = sqlite3_column_int64(from, 1);
  item.itemId = columnText(from, 2);
  item.displayName = columnText(from, 3);
  item.title = columnText(from, 4);
  item.content = columnText(from, 5);
  item.createdAt = dateFromSecondsSince1970(sqlite3_column_double(from, 6));
  item.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(from, 7));
  item.wordCount = sqlite3_column_int64(from, 8);
  item.metadata = Item::decodeMetadata(columnNullableText(from, 9));
  // The ten columns carry no star or deletion state, and every caller selects visible rows only.
  item.isStarred = false;
  item.starredAt = std::nullopt;
  item.isDeleted = false;
  item.deletedAt = std::nullopt;
  return item;
}

Item ItemStore::decodeItemWithStarAndDeletion(sqlite3_stmt* from) {
  Item item = decodeItem(from);
  item.isStarred = sqlite3_column_type(from, 10) != SQLITE_NULL && sqlite3_column_int64(from, 10) == 1;
  item.starredAt = columnOptionalDate(from, 11);
  item.isDeleted = sqlite3_column_type(from, 12) != SQLITE_NULL && sqlite3_column_int64(from, 12) == 1;
  item.deletedAt = columnOptionalDate(from, 13);
  return item;
}

std::optional<Item> ItemStore::getItemById(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getItemById(itemId:)");
  ReadLease lease = database_.internals().readLease();
  return visibleItemById(database_.reusableStatements(), itemId, lease.get());
}

std::optional<Item> ItemStore::getItemByIdForMutation(std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("getItemByIdForMutation(itemId:)");
  return visibleItemById(database_.reusableStatements(), itemId, db);
}

}  // namespace quorvel
