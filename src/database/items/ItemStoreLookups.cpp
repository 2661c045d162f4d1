// The small questions asked about one item by an identifier the caller already holds (file path,
// URL, Mail message id, stable id, UUID or alias, row id), and the ownership checks that fence
// writes. Lookups are lenient: every SQLite failure is the not-found answer, nothing is logged,
// and a failed bind leaves a NULL that matches no row.
#include "database/items/ItemStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

// The house limit on the ids bound into one IN list.
constexpr std::size_t kMaxIdsPerStatement = 900;

// The trailing blank lets callers append their WHERE clause directly. Rows selected with it go to
// decodeItemWithStarAndDeletion, so a change to the columns or their order has to be matched
// there.
constexpr const char* kItemColumns =
    "SELECT id, source_id, item_id, display_name, title, content, created_at, modified_at, word_count, "
    "metadata_json, is_starred, starred_at, deleted, deleted_at FROM items ";

// Column 0 of the first row as a row id; nothing when the statement fails or returns no row.
std::optional<std::int64_t> firstRowId(Statement& statement) {
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  // A row whose column is NULL comes back as 0, not as nothing, because SQLite converts NULL to 0
  // here. A caller that reads a nullable column has to reject 0 itself, as the alias lookup does
  // with its test for ids below 1.
  return sqlite3_column_int64(statement, 0);
}

// The query must have the wanted id in column 0 and the text as its only parameter. The caller
// keeps the read lease that the handle came from until this returns.
std::optional<std::int64_t> rowIdByText(sqlite3* handle, const char* sql, std::string_view text) {
  Statement statement(handle, sql);
  if (!statement.ok()) return std::nullopt;
  detail::bindTextCopy(statement, 1, text);
  return firstRowId(statement);
}

// Column 0 of the first row of a query bound to a source id and a stable id, as a date; NULL, zero
// and below are no date.
std::optional<DbDate> dateOfVisibleRow(SourcesDatabase& database, const char* sql, std::int64_t sourceId,
                                       std::string_view stableId) {
  // Declared before the statement on purpose: locals are destroyed in reverse order, so the
  // statement goes away while the connection is still leased.
  ReadLease lease = database.internals().readLease();
  Statement statement(lease.get(), sql);
  if (!statement.ok()) return std::nullopt;
  // The binding order is fixed, so each query passed in must name the source id as its first
  // parameter and the stable id as its second.
  sqlite3_bind_int64(statement, 1, sourceId);
  detail::bindTextCopy(statement, 2, stableId);
  // A missing row and a row without a usable date give the same empty answer; callers cannot tell
  // the two apart.
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return SourcesDatabase::columnDate(statement, 0);
}

}  // namespace

// ---- Single-row lookups on the read queues ----------------------------------------------------

bool ItemStore::isBundledDemoItem(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("isBundledDemoItem(itemId:)");
  ReadLease lease = database_.internals().readLease();
  // No visible filter: a soft-deleted demo item is still part of the demo library.
  Statement statement(lease.get(),
                      "SELECT 1 FROM items WHERE id = ? AND "
                      "COALESCE(json_extract(metadata_json, '$.bundled_demo_item'), 0) = 1 LIMIT 1");
  if (!statement.ok()) return false;
  sqlite3_bind_int64(statement, 1, itemId);
  // The existence of a row is the answer. In the query, COALESCE turns missing metadata or a
  // missing flag into 0, while a JSON true and a JSON 1 both extract as 1 and match. Metadata that
  // is not valid JSON makes the step fail, which reads as false.
  return statement.step() == SQLITE_ROW;
}

// Works by looking for counterexamples: each query counts the rows that are not demo items, and
// the first count above zero settles the answer. An id that has no row adds nothing to the count
// and so does not make the answer false.
bool ItemStore::areAllBundledDemoItems(const std::vector<std::int64_t>& itemIds) {
  database_.debugAssertOnReadQueue("areAllBundledDemoItems(itemIds:)");
  std::set<std::int64_t> unique;
  for (std::int64_t id : itemIds) {
    // Ids below 1 are dropped rather than failing the check, and the set removes repeats: 5, 5, 0,
    // -2 leaves just 5 to be asked about.
    if (id >= 1) unique.insert(id);
  }
  // Without this return an empty set would skip the loop below and come out as true.
  if (unique.empty()) return false;
  // The slices address ids by position, which a set does not offer.
  const std::vector<std::int64_t> ids(unique.begin(), unique.end());

  ReadLease lease = database_.internals().readLease();
  // Sliced so that no list outgrows SQLite's parameter limit; every slice must count no
  // non-demo row.
  for (std::size_t start = 0; start < ids.size(); start += kMaxIdsPerStatement) {
    // The last slice takes what is left: 2000 ids are asked in slices of 900, 900 and 200,
    // starting at 0, 900 and 1800.
    const std::size_t count = std::min(kMaxIdsPerStatement, ids.size() - start);
    std::string sql = "SELECT COUNT(*) FROM items WHERE id IN (";
    // Adds one placeholder per id of this slice, so three ids give "IN (?,?,?". The ids themselves
    // are bound, not written into the text.
    for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
    // COALESCE matters here: for a row without the flag, NULL != 1 would be NULL, the row would go
    // uncounted, and an ordinary item would pass as a demo item.
    sql += ") AND COALESCE(json_extract(metadata_json, '$.bundled_demo_item'), 0) != 1";
    Statement statement(lease.get(), sql);
    if (!statement.ok()) return false;
    for (std::size_t i = 0; i < count; ++i) {
      // SQLite numbers parameters from 1 while the slice counts from 0; in the second slice,
      // parameter 1 receives ids[900].
      sqlite3_bind_int64(statement, static_cast<int>(i + 1), ids[start + i]);
    }
    // COUNT(*) yields a row even when nothing matches, so anything other than a row is a failure,
    // and a failure is answered with false.
    if (statement.step() != SQLITE_ROW || sqlite3_column_int64(statement, 0) != 0) return false;
  }
  return true;
}

std::optional<std::string> ItemStore::getItemDataSetId(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getItemDataSetId(itemId:)");
  ReadLease lease = database_.internals().readLease();
  if (!lease) return std::nullopt;
  // Kept prepared: the pipeline asks for the Set of each item it takes.
  ReusableStatements::Lease statement = database_.reusableStatements().take(
      lease.get(),
      "SELECT s.set_id FROM items i JOIN sources s ON s.id = i.source_id WHERE i.id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  // No row means that the item does not exist or that its source_id has no source to join. The
  // query has no deleted filter, so a soft-deleted item still reports its Set.
  if (statement.step() != SQLITE_ROW || sqlite3_column_type(statement, 0) == SQLITE_NULL) return std::nullopt;
  std::string setId = trimWhitespaceAndNewlines(columnText(statement, 0));
  // A set_id made up of whitespace counts as no Set, just like NULL.
  if (setId.empty()) return std::nullopt;
  return setId;
}

// The counterpart of itemRowId for the read queue; both trim the stable id the same way and treat
// a blank one as not found. There is no deleted filter, so the row id of a soft-deleted item is
// returned as well.
std::optional<std::int64_t> ItemStore::itemRowIdRead(std::int64_t sourceId, std::string_view stableId) {
  database_.debugAssertOnReadQueue("itemRowIdRead(sourceId:stableId:)");
  const std::string trimmed = trimWhitespaceAndNewlines(stableId);
  if (trimmed.empty()) return std::nullopt;
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), "SELECT id FROM items WHERE source_id = ? AND item_id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sourceId);
  detail::bindTextCopy(statement, 2, trimmed);
  return firstRowId(statement);
}

std::optional<DbDate> ItemStore::getLastIndexed(std::string_view filepath) {
  database_.debugAssertOnReadQueue("getLastIndexed(filepath:)");
  ReadLease lease = database_.internals().readLease();
  // The path is kept inside the metadata JSON, not in a column of its own. If several visible rows
  // carry the same path, LIMIT 1 without an ORDER BY leaves open which of them answers.
  Statement statement(lease.get(),
                      "SELECT last_indexed FROM items WHERE json_extract(metadata_json, '$.filepath') = ? "
                      "AND (deleted IS NULL OR deleted = 0) LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  detail::bindTextCopy(statement, 1, filepath);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  // NULL, zero and below are no date.
  return SourcesDatabase::columnDate(statement, 0);
}

std::optional<DbDate> ItemStore::lastStoredAt(std::int64_t sourceId, std::string_view stableId) {
  database_.debugAssertOnReadQueue("lastStoredAt(sourceId:stableId:)");
  // MAX with two arguments is SQLite's scalar function: it compares two columns of one row and
  // returns NULL if either is NULL, hence the COALESCE around each. With last_indexed 1700 and no
  // processing time the result is 1700; with neither it is 0, which dateOfVisibleRow reports as no
  // date.
  return dateOfVisibleRow(
      database_,
      "SELECT MAX(COALESCE(last_indexed, 0), COALESCE(processing_state_updated_at, 0)) FROM items "
      "WHERE source_id = ? AND item_id = ? AND (deleted IS NULL OR deleted = 0) LIMIT 1",
      sourceId, stableId);
}

std::optional<DbDate> ItemStore::boundFileBornAt(std::int64_t sourceId, std::string_view stableId) {
  database_.debugAssertOnReadQueue("boundFileBornAt(sourceId:stableId:)");
  return dateOfVisibleRow(
      database_,
      "SELECT file_born_at FROM items WHERE source_id = ? AND item_id = ? AND (deleted IS "
      "NULL OR deleted = 0) LIMIT 1",
      sourceId, stableId);
}

std::optional<std::int64_t> ItemStore::itemIdForFile(std::string_view filepath) {
  database_.debugAssertOnReadQueue("itemIdForFile(filepath:)");
  ReadLease lease = database_.internals().readLease();
  return rowIdByText(lease.get(),
                     "SELECT id FROM items WHERE json_extract(metadata_json, '$.filepath') = ? "
                     "AND (deleted IS NULL OR deleted = 0) LIMIT 1",
                     filepath);
}

std::optional<std::int64_t> ItemStore::itemIdForURLString(std::string_view urlString) {
  database_.debugAssertOnReadQueue("itemIdForURLString(_:)");
  ReadLease lease = database_.internals().readLease();
  // An item may hold the URL as its display name or under either of two metadata keys, and a match
  // in one place is enough. If different items match in different places, none of the places takes
  // precedence.
  Statement statement(
      lease.get(),
      "SELECT id FROM items WHERE (display_name = ? OR json_extract(metadata_json, '$.url') = ? "
      "OR json_extract(metadata_json, '$.original_url') = ?) "
      "AND (deleted IS NULL OR deleted = 0) LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  // Each question mark is a parameter of its own, so the same text is bound three times; a place
  // left unbound would compare with NULL and match nothing.
  for (int index = 1; index <= 3; ++index) detail::bindTextCopy(statement, index, urlString);
  return firstRowId(statement);
}

std::optional<std::int64_t> ItemStore::itemIdForMailMessageId(std::string_view messageId) {
  database_.debugAssertOnReadQueue("itemIdForMailMessageId(_:)");
  ReadLease lease = database_.internals().readLease();
  // The message id is compared as given, without trimming or normalising, so callers must pass it
  // in the form in which the metadata holds it.
  return rowIdByText(lease.get(),
                     "SELECT id FROM items WHERE json_extract(metadata_json, '$.message_id') = ? "
                     "AND (deleted IS NULL OR deleted = 0) LIMIT 1",
                     messageId);
}

std::optional<Note> ItemStore::getItemByFilepath(std::string_view filepath) {
  database_.debugAssertOnReadQueue("getItemByFilepath(filepath:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(
      lease.get(),
      "SELECT id, json_extract(metadata_json, '$.filepath') as filepath, title, content, "
      "modified_at, word_count FROM items WHERE json_extract(metadata_json, '$.filepath') = ? "
      "AND (deleted IS NULL OR deleted = 0) LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  detail::bindTextCopy(statement, 1, filepath);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  // The column numbers below follow this method's own SELECT, not kItemColumns: modified_at is
  // column 4 here and word_count column 5.
  Note note;
  note.id = sqlite3_column_int64(statement, 0);
  note.filepath = columnText(statement, 1);
  // The path lookup knows no namespace, and no creation time: it reports the time of the read.
  note.title = columnText(statement, 2);
  note.content = columnText(statement, 3);
  note.createdAt = database_.clock().wallNow();
  note.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 4));
  note.wordCount = sqlite3_column_int64(statement, 5);
  return note;
}

std::optional<std::string> ItemStore::getSourceNamespaceForFile(std::string_view filepath) {
  database_.debugAssertOnReadQueue("getSourceNamespaceForFile(filepath:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(),
                      "SELECT s.namespace FROM items i JOIN sources s ON i.source_id = s.id "
                      "WHERE json_extract(i.metadata_json, '$.filepath') = ? "
                      "AND (i.deleted IS NULL OR i.deleted = 0) LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  detail::bindTextCopy(statement, 1, filepath);
  // The NULL test keeps a source without a namespace from being reported as one whose namespace is
  // an empty string.
  if (statement.step() != SQLITE_ROW || sqlite3_column_type(statement, 0) == SQLITE_NULL) return std::nullopt;
  return columnText(statement, 0);
}

std::optional<Item> ItemStore::getItemByStableId(std::string_view itemId, std::int64_t sourceId) {
  database_.debugAssertOnReadQueue("getItemByStableId(itemId:sourceId:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), std::string(kItemColumns) +
                                       "WHERE item_id = ? AND source_id = ? "
                                       "AND (deleted IS NULL OR deleted = 0) LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  // The stable id comes first here and the source id second, the reverse of the order in
  // dateOfVisibleRow and itemRowIdRead. The stable id is also bound untrimmed, unlike in
  // itemRowIdRead.
  detail::bindTextCopy(statement, 1, itemId);
  sqlite3_bind_int64(statement, 2, sourceId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return decodeItemWithStarAndDeletion(statement);
}

std::optional<Item> ItemStore::getItemByStableUUID(std::string_view stableUUID) {
  database_.debugAssertOnReadQueue("getItemByStableUUID(_:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), std::string(kItemColumns) +
                                       "WHERE stable_uuid = ? AND (deleted IS NULL OR deleted = 0) LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  if (detail::bindTextCopy(statement, 1, stableUUID) != SQLITE_OK) return std::nullopt;
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return decodeItemWithStarAndDeletion(statement);
}

std::optional<Item> ItemStore::getItemByStableUUIDOrAlias(std::string_view uuidOrAlias) {
  database_.debugAssertOnReadQueue("getItemByStableUUIDOrAlias(_:)");
  // A direct match wins over an alias, so the alias table is read only when no visible item
  // carries the text as its own UUID.
  if (auto item = getItemByStableUUID(uuidOrAlias)) return item;
  // Only the alias lookup trims: a UUID with blanks around it is found through an alias row alone.
  const std::string trimmed = trimWhitespaceAndNewlines(uuidOrAlias);
  if (trimmed.empty()) return std::nullopt;
  std::optional<std::int64_t> aliasedId;
  {
    // The inner scope gives the lease back before getItemById is called, so no connection is held
    // here across a call to another lookup.
    ReadLease lease = database_.internals().readLease();
    aliasedId = rowIdByText(lease.get(),
                            "SELECT item_id FROM stable_uuid_aliases WHERE alias_uuid = ? LIMIT 1", trimmed);
  }
  // Catches an alias row whose item_id is NULL, which arrives here as 0.
  if (!aliasedId || *aliasedId < 1) return std::nullopt;
  // Visible items only: an alias of a soft-deleted item finds nothing.
  return getItemById(*aliasedId);
}

// ---- Row ids on the write queue -----------------------------------------------------------------

std::optional<std::int64_t> ItemStore::itemRowId(std::int64_t sourceId, std::string_view stableId) {
  database_.debugAssertOnDBQueue("itemRowId(sourceId:stableId:)");
  const std::string trimmed = trimWhitespaceAndNewlines(stableId);
  if (trimmed.empty()) return std::nullopt;
  return database_.existingItemRowId(sourceId, trimmed);
}

// ---- Ownership check of writes ------------------------------------------------------------------

bool ItemStore::visibleItemBelongsToSourceForMutationThrowing(std::int64_t itemId, std::int64_t sourceId,
                                                              std::string_view operation) {
  // Unlike the lookups above, this check throws on SQLite failures, so false means one thing: no
  // visible item with this id belongs to the source.
  sqlite3* db = database_.internals().writeConnection(
      "visibleItemBelongsToSourceForMutationThrowing(itemId:sourceId:operation:)");
  const std::string name(operation);
  // The write connection sees the uncommitted changes of the mutation this check guards.
  Statement statement(
      db, "SELECT 1 FROM items WHERE id = ? AND source_id = ? AND COALESCE(deleted, 0) = 0 LIMIT 1");
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, name + ".prepare", db);
  }
  // The operation name goes along with the bindings and is also the prefix of the errors thrown
  // here, as in "name.prepare" and "name.step", which shows which mutation was being checked.
  database_.internals().withStrictBindingScope(statement, name, [&] {
    database_.strictTrackedBindInt64(statement, 1, itemId);
    database_.strictTrackedBindInt64(statement, 2, sourceId);
  });
  const int code = statement.step();
  if (code == SQLITE_ROW) {
    database_.finishStrictSingleRowSelect(statement, name);
    return true;
  }
  // Covers an unknown id, an item of another source and a soft-deleted item alike.
  if (code == SQLITE_DONE) return false;
  throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, name + ".step", db);
}

// ---- Source namespaces ----------------------------------------------------------------------------

constexpr std::string_view kItemFenceSql = "SELECT 1 FROM items WHERE id = ? AND source_id = ? LIMIT 1";

// The looser of the two ownership checks: its query does not look at the deleted column, so a
// soft-deleted item still belongs to its source. Use visibleItemBelongsToSourceForMutationThrowing
// where the item must also be visible.
bool ItemStore::itemBelongsToSource(std::int64_t itemId, std::int64_t sourceId, std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection("itemBelongsToSource(itemId:sourceId:operation:)");
  // The suffix sets failures of this check apart from those of the operation itself: for an
  // operation named "save", a failed step is reported as "save.itemFence.step".
  const std::string fence = std::string(operation) + ".itemFence";
  // The statement is borrowed from the reusable ones by its SQL text, and the failure path at the
  // end passes the same constant, so both must keep using kItemFenceSql.
  ReusableStatements::Lease statement = database_.reusableStatements().take(db, kItemFenceSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, fence + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(statement, fence, [&] {
    database_.strictTrackedBindInt64(statement, 1, itemId);
    database_.strictTrackedBindInt64(statement, 2, sourceId);
  });
  const int code = statement.step();
  if (code == SQLITE_ROW) {
    database_.finishStrictSingleRowSelect(statement, fence);
    return true;
  }
  if (code == SQLITE_DONE) return false;
  // The arguments are evaluated before the call, so SQLite's error code and message are read from
  // the connection before keptStatementFailure can do anything with it.
  throw EngineInternals::keptStatementFailure(
      db, kItemFenceSql, fence,
      makeWriteError(DBWriteErrorKind::stepFailed, fence + ".step", sqlite3_errcode(db),
                     SourcesDatabase::sqliteMessage(db)));
}

}  // namespace quorvel
