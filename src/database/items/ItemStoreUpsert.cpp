// The only way an item row comes into being or is refreshed from its source: one statement keyed by
// (source_id, item_id) that inserts or updates (reviving a soft-deleted row), with the item's UUID,
// normalised content and its hash, followed by the item's full-text rows. Also the UUID aliases
// and the small reads ingestion makes to skip unchanged items.
#include "database/items/ItemStore.h"

#include "core/diagnostics/LogManager.h"
#include "core/identity/StableItemIdentity.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/search_index/SearchIndexStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// Placeholders are matched to the column list by position, so a column added here must get the
// same position in bindUpsertParameters. On a conflict the stored UUID and star fields win, while
// the deletion marks are cleared whatever was bound. A birth time is replaced only by a real one:
// with 500 stored, an incoming NULL leaves 500 and an incoming 700 gives 700. RETURNING yields the
// row id for an insert and an update alike.
constexpr std::string_view kUpsertItemSql =
    "INSERT INTO items (source_id, item_id, stable_uuid, display_name, title, content, created_at, "
    "modified_at, "
    "word_count, metadata_json, is_starred, starred_at, deleted, deleted_at, content_hash, file_born_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(source_id, item_id) DO UPDATE SET "
    "stable_uuid = COALESCE(items.stable_uuid, excluded.stable_uuid), "
    "display_name = excluded.display_name, title = excluded.title, content = excluded.content, "
    "created_at = excluded.created_at, modified_at = excluded.modified_at, word_count = excluded.word_count, "
    "metadata_json = excluded.metadata_json, content_hash = excluded.content_hash, "
    "file_born_at = COALESCE(excluded.file_born_at, items.file_born_at), "
    "is_starred = items.is_starred, starred_at = items.starred_at, deleted = 0, deleted_at = NULL "
    "RETURNING id";

// Both sync-info readers run this text, and syncInfoFromRow reads its columns by index, so the
// order of the select list is fixed. Deleted rows are not filtered out; the caller gets the mark
// and decides.
constexpr std::string_view kSyncInfoSql =
    "SELECT id, modified_at, deleted, content_hash FROM items WHERE source_id = ? AND item_id = ? LIMIT 1";

// The statement must be standing on a row. SQLite turns a NULL number into 0, so a row without
// modified_at reads as the start of 1970 and one without a deletion mark as live; a missing hash
// stays absent instead of becoming empty text.
ItemStore::ItemSyncInfo syncInfoFromRow(sqlite3_stmt* statement) {
  ItemStore::ItemSyncInfo info;
  info.id = sqlite3_column_int64(statement, 0);
  info.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 1));
  info.isDeleted = sqlite3_column_int64(statement, 2) == 1;
  info.contentHash = columnNullableText(statement, 3);
  return info;
}

}  // namespace

// The stored hash covers the content after stripDataURIImages has run, so text to be compared with
// it must go through the same step first.
std::string ItemStore::computeContentHash(std::string_view text) { return platform::sha256Hex(text); }

// Both upserts start here. A refusal is returned, not thrown, so that the lenient form can answer
// with a failure and the strict form can throw its own error. Once refusal is set, the remaining
// fields are not filled in and must not be bound.
ItemStore::PreparedUpsert ItemStore::prepareUpsertInput(const Item& item) {
  PreparedUpsert prepared;
  if (item.sourceId < 1) {
    prepared.refusal = PreparedUpsert::Refusal::sourceId;
    return prepared;
  }
  // Trimming comes before the emptiness check, so an id made only of whitespace is refused too.
  // The UUID, the conflict key and the lookups all work on this trimmed form.
  prepared.itemId = trimWhitespaceAndNewlines(item.itemId);
  if (prepared.itemId.empty()) {
    prepared.refusal = PreparedUpsert::Refusal::itemId;
    return prepared;
  }
  // The hash is taken from the stripped text and not from item.content, so the content and
  // content_hash columns describe the same bytes.
  prepared.content = ProcessingStateStore::stripDataURIImages(item.content);
  prepared.contentHash = computeContentHash(prepared.content);
  std::optional<std::string> sourceNamespace = database_.sources().lookupSourceNamespace(item.sourceId);
  // A source with no namespace, or an empty one, gets one made from its row id, such as
  // "source:7". Without it, equal item ids in two such sources would be given the same input for
  // their UUIDs.
  if (!sourceNamespace || sourceNamespace->empty())
    sourceNamespace = "source:" + std::to_string(item.sourceId);
  prepared.stableUUID = StableItemIdentity::uuidString(prepared.itemId, *sourceNamespace);
  // A row that is new to the pair must not take a UUID that names another item (an alias left when
  // that item's file number went to this file) or named one that is gone (whose file had this
  // number): links holding it would change items. A stored row keeps its UUID whatever is bound
  // here.
  const std::optional<std::int64_t> owner = stableUUIDOwnerLocked(prepared.stableUUID);
  // A UUID that nobody holds and that is not retired is used as derived, without a further query.
  // If row 12 holds it, it is kept only when this pair is already row 12; for row 30 or a new pair
  // an unclaimed one is made. A retired UUID without an owner is replaced as well.
  if (owner || isStableUUIDRetiredLocked(prepared.stableUUID)) {
    const std::optional<std::int64_t> existing = database_.existingItemRowId(item.sourceId, prepared.itemId);
    if (!owner || !existing || *owner != *existing) {
      prepared.stableUUID = unclaimedStableUUIDLocked(prepared.itemId, *sourceNamespace, existing);
    }
  }
  return prepared;
}

// Item id, UUID, content and hash come from prepared, because the raw item still has the untrimmed
// id and unstripped content. The metadata is passed in as text since the two upserts encode it
// differently, one of them throwing on failure.
void ItemStore::bindUpsertParameters(sqlite3_stmt* statement, const Item& item,
                                     const PreparedUpsert& prepared,
                                     const std::optional<std::string>& metadataJSON) {
  database_.strictTrackedBindInt64(statement, 1, item.sourceId);
  database_.bindText(prepared.itemId, statement, 2);
  database_.bindText(prepared.stableUUID, statement, 3);
  database_.bindText(item.displayName, statement, 4);
  database_.bindText(item.title, statement, 5);
  database_.bindText(prepared.content, statement, 6);
  database_.strictTrackedBindDouble(statement, 7, secondsSince1970(item.createdAt));
  database_.strictTrackedBindDouble(statement, 8, secondsSince1970(item.modifiedAt));
  database_.strictTrackedBindInt64(statement, 9, item.wordCount);
  // NULL is a real value here: the conflict clause copies metadata_json without COALESCE, so
  // refreshing an item that has no metadata clears what the row had.
  if (metadataJSON) {
    database_.bindText(*metadataJSON, statement, 10);
  } else {
    database_.strictTrackedBindNull(statement, 10);
  }
  // The star and deletion values in positions 11 to 14 take effect only when the row is inserted.
  // For a stored row the conflict clause keeps its own star and revives it, even if item.isDeleted
  // is true.
  database_.strictTrackedBindInt64(statement, 11, item.isStarred ? 1 : 0);
  database_.bindOptionalDate(item.starredAt, statement, 12);
  database_.strictTrackedBindInt64(statement, 13, item.isDeleted ? 1 : 0);
  database_.bindOptionalDate(item.deletedAt, statement, 14);
  database_.bindText(prepared.contentHash, statement, 15);
  database_.bindOptionalDate(item.fileBornAt, statement, 16);
}

// The language comes from the settings at the moment of the call, not from the item, so rows
// written before and after a settings change can be indexed under different hints.
std::string ItemStore::currentLanguageHint() const {
  return std::string(rawValue(LanguageSettings::current(database_.defaults())));
}

// The lenient form: refusals and SQL errors come back in the result. Success means that the row
// was written and carries its id; the outcome of the two index refreshes is not part of the
// answer.
UpsertItemResult ItemStore::upsertItem(const Item& item) {
  sqlite3* db = database_.internals().writeConnection("upsertItem(_:)");
  const PreparedUpsert prepared = prepareUpsertInput(item);
  if (prepared.refusal) {
    return UpsertItemResult::failure(
        makeWriteError(DBWriteErrorKind::invalidInput, "upsertItem", std::nullopt,
                       *prepared.refusal == PreparedUpsert::Refusal::sourceId ? "sourceId must be > 0"
                                                                              : "itemId must not be empty"));
  }

  Statement statement(db, kUpsertItemSql);
  if (!statement.ok()) {
    const std::string message = SourcesDatabase::sqliteMessage(db);
    LogError("Error preparing upsert item: " + message, LogCategory::database);
    // Without a connection there is no error code to read, so the code is left out.
    return UpsertItemResult::failure(
        makeWriteError(DBWriteErrorKind::prepareFailed, "upsertItem.prepare",
                       db ? std::optional<std::int32_t>(sqlite3_errcode(db)) : std::nullopt, message));
  }
  // Outside a strict binding scope a failed bind is not recorded: the lenient form ignores it.
  bindUpsertParameters(statement, item, prepared, item.metadataJSON());

  const int code = statement.step();
  if (code == SQLITE_ROW) {
    // The id has to be read before the reset, which ends access to the row's columns. The reset in
    // turn finishes the upsert before the index refreshes run their own work.
    const std::int64_t rowId = sqlite3_column_int64(statement, 0);
    statement.reset();
    const std::string hint = currentLanguageHint();
    database_.searchIndex().refreshFTSRow(rowId, hint);
    database_.searchIndex().refreshContentIndexRow(rowId);
    return UpsertItemResult::success(rowId);
  }

  // Code and message are copied first because later calls on this connection, including the source
  // check below, can overwrite them.
  const std::int32_t errorCode = sqlite3_errcode(db);
  const std::string message = SourcesDatabase::sqliteMessage(db);
  statement.reset();
  LogError("Error upserting item (source_id=" + std::to_string(item.sourceId) +
               ", item_id=" + prepared.itemId + "): code=" + std::to_string(errorCode) + " " + message,
           LogCategory::database);
  // The source lookup only adds to the log, telling a missing parent row from another broken
  // constraint. The caller gets constraintFailed with the first message either way.
  if (errorCode == SQLITE_CONSTRAINT) {
    Statement check(db, "SELECT id FROM sources WHERE id = ? LIMIT 1");
    if (check.ok()) {
      sqlite3_bind_int64(check, 1, item.sourceId);
      const bool exists = check.step() == SQLITE_ROW;
      LogError(std::string("FK check: source row exists? ") + (exists ? "yes" : "no") +
                   " for source_id=" + std::to_string(item.sourceId),
               LogCategory::database);
    }
    return UpsertItemResult::failure(
        makeWriteError(DBWriteErrorKind::constraintFailed, "upsertItem.step", SQLITE_CONSTRAINT, message));
  }
  // A finished statement without a row leaves no id to hand back or to index, so it counts as a
  // failure even though SQLite reported no error.
  if (code == SQLITE_DONE) {
    return UpsertItemResult::failure(makeWriteError(DBWriteErrorKind::noRowReturned, "upsertItem.returning",
                                                    errorCode, "UPSERT completed without RETURNING row"));
  }
  return UpsertItemResult::failure(
      makeWriteError(DBWriteErrorKind::stepFailed, "upsertItem.step", errorCode, message));
}

// The strict form: row, full-text row and content index row are written in one savepoint, so an
// exception from a later step also takes back the item row. Each step adds its suffix to the
// operation name; "import" fails as "import.item" or "import.searchIndex".
std::int64_t ItemStore::upsertItemThrowing(const Item& item, std::string_view operation) {
  const std::string name(operation);
  return database_.withStrictMutationSavepoint(operation, [&] {
    // Preparation runs inside the savepoint because its UUID ownership check must hold for the
    // same state that the upsert then writes to.
    const PreparedUpsert prepared = prepareUpsertInput(item);
    if (prepared.refusal) {
      throw makeWriteError(DBWriteErrorKind::invalidInput, name, std::nullopt,
                           *prepared.refusal == PreparedUpsert::Refusal::sourceId
                               ? "sourceId must be greater than zero"
                               : "itemId must not be empty");
    }
    // Metadata that cannot be encoded throws here, before the row is touched; absent metadata
    // stays empty and is bound as NULL.
    std::optional<std::string> metadataJSON;
    if (item.metadata) metadataJSON = encodeJSONContainerThrowing(*item.metadata, name + ".metadata");
    const std::int64_t rowId = database_.executeReturningInt64Throwing(
        kUpsertItemSql, name + ".item",
        [&](sqlite3_stmt* s) { bindUpsertParameters(s, item, prepared, metadataJSON); });
    const std::string hint = currentLanguageHint();
    database_.searchIndex().refreshFTSRowStrict(rowId, hint, name + ".searchIndex");
    database_.searchIndex().refreshContentIndexRowStrict(rowId, name + ".contentIndex");
    return rowId;
  });
}

// Repeating a call is harmless: if the alias already belongs to item 5, a call for 5 returns
// quietly, while a call for 8 throws constraintFailed and leaves the owner alone. A blank alias is
// ignored.
void ItemStore::insertStableUUIDAliasLocked(std::string_view aliasUUID, std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("insertStableUUIDAliasLocked(aliasUUID:itemId:)");
  const std::string alias = trimWhitespaceAndNewlines(aliasUUID);
  if (alias.empty()) return;
  // The error state is read when the lambda is called, so it must be called directly after the
  // failing step, before other work on the connection.
  auto failure = [db](DBWriteErrorKind kind, std::string operation, std::optional<std::string> message = {}) {
    return makeWriteError(kind, std::move(operation),
                          db ? std::optional<std::int32_t>(sqlite3_errcode(db)) : std::nullopt,
                          message ? *message : SourcesDatabase::sqliteMessage(db));
  };

  {
    Statement insert(db, "INSERT OR IGNORE INTO stable_uuid_aliases(alias_uuid, item_id) VALUES (?, ?)");
    if (!insert.ok()) throw failure(DBWriteErrorKind::prepareFailed, "stableUUIDAlias.insert.prepare");
    database_.internals().withStrictBindingScope(insert, "stableUUIDAlias.insert", [&] {
      database_.bindText(alias, insert, 1);
      database_.strictTrackedBindInt64(insert, 2, itemId);
    });
    if (insert.step() != SQLITE_DONE)
      throw failure(DBWriteErrorKind::stepFailed, "stableUUIDAlias.insert.step");
    // OR IGNORE reports a duplicate as success with zero changed rows. One changed row means the
    // alias is new; zero leads to the owner lookup below.
    if (sqlite3_changes64(db) > 0) return;
  }

  Statement owner(db, "SELECT item_id FROM stable_uuid_aliases WHERE alias_uuid = ? LIMIT 1");
  if (!owner.ok()) throw failure(DBWriteErrorKind::prepareFailed, "stableUUIDAlias.owner.prepare");
  database_.internals().withStrictBindingScope(owner, "stableUUIDAlias.owner",
                                               [&] { database_.bindText(alias, owner, 1); });
  const int code = owner.step();
  if (code == SQLITE_ROW) {
    const std::int64_t ownerId = sqlite3_column_int64(owner, 0);
    database_.finishStrictSingleRowSelect(owner, "stableUUIDAlias.owner");
    if (ownerId == itemId) return;
    throw makeWriteError(DBWriteErrorKind::constraintFailed, "stableUUIDAlias.owner", SQLITE_CONSTRAINT,
                         "alias is already owned by item " + std::to_string(ownerId));
  }
  // The insert was skipped, yet no row holds the alias, so something other than a duplicate
  // stopped it. Returning normally would claim an alias that was not stored.
  if (code == SQLITE_DONE) {
    throw failure(DBWriteErrorKind::noRowReturned, "stableUUIDAlias.owner.step",
                  "ignored alias insert has no owner");
  }
  throw failure(DBWriteErrorKind::stepFailed, "stableUUIDAlias.owner.step");
}

// The lenient lookup: a blank id, a statement that does not prepare and a missing row all give
// nothing, so an empty answer does not prove that the item is new.
std::optional<ItemStore::ItemSyncInfo> ItemStore::getItemSyncInfoBySourceAndId(std::int64_t sourceId,
                                                                               std::string_view itemId) {
  database_.debugAssertOnDBOrReadQueue("getItemSyncInfoBySourceAndId(sourceId:itemId:)");
  // Ids are stored trimmed by the upsert; an untrimmed lookup would report a stored item as new.
  const std::string trimmed = trimWhitespaceAndNewlines(itemId);
  if (trimmed.empty()) return std::nullopt;
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  Statement statement(lease.get(), kSyncInfoSql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sourceId);
  sqlite3_bind_text(statement, 2, trimmed.data(), static_cast<int>(trimmed.size()), SQLITE_TRANSIENT);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return syncInfoFromRow(statement);
}

// Reads through the write connection, so it sees rows the running mutation has written but not yet
// committed. Unlike the lenient lookup, an empty answer here means a blank id or no row; SQL
// failures throw.
std::optional<ItemStore::ItemSyncInfo> ItemStore::getItemSyncInfoForMutationThrowing(
    std::int64_t sourceId, std::string_view itemId, std::string_view operation) {
  sqlite3* db =
      database_.internals().writeConnection("getItemSyncInfoForMutationThrowing(sourceId:itemId:operation:)");
  const std::string trimmed = trimWhitespaceAndNewlines(itemId);
  if (trimmed.empty()) return std::nullopt;
  const std::string name(operation);
  ReusableStatements::Lease statement = database_.reusableStatements().take(db, kSyncInfoSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, name + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(statement, name, [&] {
    database_.strictTrackedBindInt64(statement, 1, sourceId);
    database_.bindText(trimmed, statement, 2);
  });
  const int code = statement.step();
  if (code == SQLITE_DONE) return std::nullopt;
  if (code != SQLITE_ROW) {
    throw EngineInternals::keptStatementFailure(
        db, kSyncInfoSql, name,
        makeWriteError(DBWriteErrorKind::stepFailed, name + ".step", sqlite3_errcode(db),
                       SourcesDatabase::sqliteMessage(db)));
  }
  // The row is copied into info before the select is finished, because column values are no longer
  // valid after that.
  ItemSyncInfo info = syncInfoFromRow(statement);
  database_.finishStrictSingleRowSelect(statement, name);
  return info;
}

// Nothing is returned for a missing row, a NULL hash or a failed read, so a caller should take it
// as "unknown" and not as a match. Rows marked deleted still answer.
std::optional<std::string> ItemStore::getItemContentHash(std::int64_t itemId) {
  database_.debugAssertOnDBOrReadQueue("getItemContentHash(itemId:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return std::nullopt;
  // Kept prepared: the pipeline compares the hash before it reuses a stage's output.
  ReusableStatements::Lease statement =
      database_.reusableStatements().take(lease.get(), "SELECT content_hash FROM items WHERE id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return columnNullableText(statement, 0);
}

// The same answer by source and item id, for read queues only. The id is trimmed as the upsert
// does, otherwise " a.md" would miss the stored "a.md".
std::optional<std::string> ItemStore::getItemContentHash(std::int64_t sourceId, std::string_view itemId) {
  database_.debugAssertOnReadQueue("getItemContentHash(sourceId:itemId:)");
  const std::string trimmed = trimWhitespaceAndNewlines(itemId);
  if (trimmed.empty()) return std::nullopt;
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(),
                      "SELECT content_hash FROM items WHERE source_id = ? AND item_id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sourceId);
  sqlite3_bind_text(statement, 2, trimmed.data(), static_cast<int>(trimmed.size()), SQLITE_TRANSIENT);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return columnNullableText(statement, 0);
}

}  // namespace quorvel
