// The store side of file-identity repair: the reads that match rows to files on disk, and the
// rebind that moves a row to a file's new identity instead of deleting and inserting it, so that
// everything keyed by the row id stays attached and links with the old UUID keep resolving.
#include "database/items/ItemStore.h"

#include "core/identity/StableItemIdentity.h"
#include "core/json/JsonText.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/sources/SourceStore.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace quorvel {

namespace {

// listFilesystemIdentityRows reads these columns by position, 0 to 20, so a column added or moved
// here has to be moved there too. The counts are subqueries rather than joins: an item with no
// chunks still comes out, with 0, and an item with 3 chunks and 2 tags stays one row instead of
// six. A NULL `deleted` counts as live. The tags counted as 'llm' are counted again in the total.
constexpr std::string_view kListIdentityRowsSql =
    "SELECT i.id, i.source_id, i.item_id, i.stable_uuid, i.display_name, COALESCE(i.title, ''), "
    "i.metadata_json, i.content_hash, i.modified_at, i.last_indexed, i.processing_state, "
    "COALESCE(i.is_starred, 0), i.starred_at, i.title_model, i.title_model_ts, i.tags_llm_ts, "
    "(SELECT COUNT(*) FROM chunks c WHERE c.item_id = i.id) AS chunk_count, "
    "(SELECT COUNT(*) FROM item_summaries s WHERE s.item_id = i.id) AS summary_count, "
    "(SELECT COUNT(*) FROM item_full_summaries fs WHERE fs.item_id = i.id) AS full_summary_count, "
    "(SELECT COUNT(*) FROM item_tags it WHERE it.item_id = i.id AND it.source = 'llm') AS llm_tag_count, "
    "(SELECT COUNT(*) FROM item_tags t WHERE t.item_id = i.id) AS total_tag_count "
    "FROM items i WHERE i.source_id = ? AND (i.deleted IS NULL OR i.deleted = 0) ORDER BY i.id ASC";
// The path is compared exactly with the text stored in the metadata. A row whose metadata is NULL
// or lacks the key yields NULL and never matches, although the listing would give such a row its
// display name as path. Without an ORDER BY, which row wins when several share a path is not
// defined.
constexpr std::string_view kIdentityForPathSql =
    "SELECT id, item_id, content_hash FROM items WHERE source_id = ? AND json_extract(metadata_json, "
    "'$.filepath') = ? AND (deleted IS NULL OR deleted = 0) LIMIT 1";

// The conflict check deliberately ignores `deleted`: the table's uniqueness of (source_id, item_id)
// counts soft-deleted rows too, so such a row would make the update fail anyway.
constexpr std::string_view kConflictSql = "SELECT id FROM items WHERE source_id = ? AND item_id = ? LIMIT 1";
// The source is part of the condition, so a row id that belongs to another source reads as not
// found, and so does a soft-deleted row.
constexpr std::string_view kLoadSql =
    "SELECT item_id, stable_uuid, metadata_json FROM items WHERE id = ? AND source_id = ? AND (deleted IS "
    "NULL OR deleted = 0) LIMIT 1";
// The moment of the rebind is recorded as the row's last indexing: the row has its file at hand
// then, and a file born later on the same number is another file. Where the file's own birth time
// is known it is recorded too, and tells that without asking any clock.
constexpr std::string_view kUpdateSql =
    "UPDATE items SET item_id = ?, stable_uuid = ?, display_name = ?, metadata_json = ?, last_indexed = ?, "
    "file_born_at = ? WHERE id = ? AND source_id = ?";
// The expected stable id sits in the condition, so a row that has meanwhile taken another id gives
// no result, just like one that is gone.
constexpr std::string_view kMetadataPrecheckSql =
    "SELECT metadata_json FROM items WHERE id = ? AND source_id = ? AND item_id = ? AND (deleted IS NULL OR "
    "deleted = 0) LIMIT 1";

// Moves a row's stable id out of the way of the others of one rebind; the UUID goes with it, as it
// follows the stable id.
constexpr std::string_view kAsideSql =
    "UPDATE items SET item_id = ?, stable_uuid = NULL WHERE id = ? AND source_id = ?";

constexpr std::string_view kRebindName =
    "rebindFilesystemItemIdentity(sourceId:itemRowId:expectedStableId:newStableId:newFilepath:namespace:"
    "failureHandler:)";
constexpr std::string_view kArgumentsIncomplete = "filesystem identity arguments must be complete";
constexpr std::string_view kRowsRepeated = "filesystem identity rebinds must name distinct rows";

// Folds NULL, empty and whitespace-only text into "absent", and strips the rest: " ab " becomes
// "ab". For a stored UUID this means a blank one counts as no UUID at all, so it is neither kept
// nor turned into an alias.
std::optional<std::string> trimmedNonBlank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Unlike the item decoders, a stored zero is a real date here: only NULL is no date.
std::optional<DbDate> columnOptionalDate(sqlite3_stmt* statement, int column) {
  // The type has to be asked first: SQLite reads NULL as 0.0 through the double accessor, which
  // would turn a missing date into the start of 1970.
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return dateFromSecondsSince1970(sqlite3_column_double(statement, column));
}

// Owns its strings, so it does not depend on how long the views passed to trimIdentity live.
struct TrimmedIdentity {
  std::string expectedStableId;
  std::string newStableId;
  std::string newFilepath;
  std::string sourceNamespace;

  // Meant for values already trimmed: a field of spaces only has become empty by then and counts
  // as missing.
  bool complete() const {
    return !expectedStableId.empty() && !newStableId.empty() && !newFilepath.empty() &&
           !sourceNamespace.empty();
  }
};

// The four values are plain strings filled in by position, so the order here must follow the order
// of the members; the compiler would not notice a swap.
TrimmedIdentity trimIdentity(std::string_view expectedStableId, std::string_view newStableId,
                             std::string_view newFilepath, std::string_view sourceNamespace) {
  return {trimWhitespaceAndNewlines(expectedStableId), trimWhitespaceAndNewlines(newStableId),
          trimWhitespaceAndNewlines(newFilepath), trimWhitespaceAndNewlines(sourceNamespace)};
}

// Stored stable ids are trimmed, so one that starts with a space is no file's; the row id keeps the
// rows of one rebind apart.
std::string asideStableId(std::int64_t rowId) { return " identity-rebind-aside:" + std::to_string(rowId); }

}  // namespace

// ---- Reads ---------------------------------------------------------------------------------------

std::vector<ItemStore::FilesystemIdentityRow> ItemStore::listFilesystemIdentityRows(std::int64_t sourceId) {
  database_.debugAssertOnReadQueue("listFilesystemIdentityRows(sourceId:)");
  std::vector<FilesystemIdentityRow> rows;
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kListIdentityRowsSql);
  // A statement that cannot be prepared gives an empty list, the same answer as for a source
  // without live items.
  if (!statement.ok()) return rows;
  sqlite3_bind_int64(statement, 1, sourceId);
  // Anything other than a row ends the loop, an error as well as the normal end, and the rows read
  // up to then are returned.
  while (statement.step() == SQLITE_ROW) {
    FilesystemIdentityRow row;
    row.id = sqlite3_column_int64(statement, 0);
    row.sourceId = sqlite3_column_int64(statement, 1);
    row.itemId = columnNullableText(statement, 2).value_or("");
    row.stableUUID = trimmedNonBlank(columnNullableText(statement, 3));
    row.displayName = columnNullableText(statement, 4).value_or("");
    row.title = columnNullableText(statement, 5).value_or("");
    row.metadataJSON = columnNullableText(statement, 6);
    // The display name stands in as the path until the metadata offers a better one. A rebind
    // writes the new path into both places, so for a rebound row the two agree.
    row.filepath = row.displayName;
    if (const auto metadata = Item::decodeMetadata(row.metadataJSON)) {
      const auto path = metadata->find("filepath");
      // The type is checked before get_ref, which throws when the value is not a string. A path
      // such as 5 or null in the metadata therefore leaves the display name in place.
      if (path != metadata->end() && path->is_string()) {
        const auto& text = path->get_ref<const std::string&>();
        // Blankness only decides whether the path is used; the text itself is kept untrimmed,
        // since spaces can be part of a file name.
        if (!isBlank(text)) row.filepath = text;
      }
    }
    row.contentHash = trimmedNonBlank(columnNullableText(statement, 7));
    // Unlike the optional dates below, a NULL here reads as 0 and becomes the start of 1970.
    row.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 8));
    row.lastIndexed = columnOptionalDate(statement, 9);
    row.processingState = sqlite3_column_int64(statement, 10);
    // Only exactly 1 counts as starred; the query has already turned NULL into 0.
    row.isStarred = sqlite3_column_int64(statement, 11) == 1;
    row.starredAt = columnOptionalDate(statement, 12);
    row.titleModel = trimmedNonBlank(columnNullableText(statement, 13));
    row.titleModelTS = columnOptionalDate(statement, 14);
    row.tagsLLMTS = columnOptionalDate(statement, 15);
    row.chunkCount = sqlite3_column_int64(statement, 16);
    row.summaryCount = sqlite3_column_int64(statement, 17);
    row.fullSummaryCount = sqlite3_column_int64(statement, 18);
    row.llmTagCount = sqlite3_column_int64(statement, 19);
    row.totalTagCount = sqlite3_column_int64(statement, 20);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Finds the live row whose metadata names this path. No result can mean that no row matches, that
// the query failed, or that the matching row has a blank stable id. The path is not trimmed, so it
// must be spelled as it was stored.
std::optional<ItemStore::FilesystemPathIdentityLookup> ItemStore::filesystemIdentityForPath(
    std::int64_t sourceId, std::string_view filepath) {
  database_.debugAssertOnReadQueue("filesystemIdentityForPath(sourceId:filepath:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kIdentityForPathSql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sourceId);
  // An empty view may carry a null pointer, which SQLite would bind as NULL instead of as empty
  // text. The length is passed because a view need not end in a zero byte, and SQLITE_TRANSIENT
  // makes SQLite take its own copy.
  sqlite3_bind_text(statement, 2, filepath.data() != nullptr ? filepath.data() : "",
                    static_cast<int>(filepath.size()), SQLITE_TRANSIENT);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  FilesystemPathIdentityLookup lookup;
  lookup.rowId = sqlite3_column_int64(statement, 0);
  lookup.stableId = columnNullableText(statement, 1).value_or("");
  // A row without a usable stable id cannot serve as the expected side of a rebind, which refuses
  // blank ids, so it is reported as no match.
  if (isBlank(lookup.stableId)) return std::nullopt;
  lookup.contentHash = trimmedNonBlank(columnNullableText(statement, 2));
  return lookup;
}

// ---- Rebind --------------------------------------------------------------------------------------

bool ItemStore::rebindFilesystemItemIdentity(std::int64_t sourceId, std::int64_t itemRowId,
                                             std::string_view expectedStableId, std::string_view newStableId,
                                             std::string_view newFilepath, std::string_view sourceNamespace,
                                             const WriteFailureHandler& failureHandler) {
  database_.internals().writeConnection(kRebindName);
  const TrimmedIdentity identity = trimIdentity(expectedStableId, newStableId, newFilepath, sourceNamespace);
  // Incomplete arguments return false without a call to the failure handler; the handler is only
  // passed on to the write unit below.
  if (sourceId < 1 || itemRowId < 1 || !identity.complete()) return false;
  // The locked step compares and stores the ids as given, so they must be trimmed before they
  // reach it. No birth time is given here, so that member keeps its default.
  const std::vector<FilesystemIdentityRebind> rebinds = {
      {itemRowId, identity.expectedStableId, identity.newStableId, identity.newFilepath}};
  // This path skips the strict metadata check: metadata that does not decode to an object does not
  // stop the rebind here.
  return writeunit::runStrictMutationReportingFailure(
      database_, std::string(writeunit::kRebindFilesystemItemIdentity), failureHandler,
      [&] { rebindFilesystemItemIdentitiesLocked(sourceId, rebinds, identity.sourceNamespace); });
}

bool ItemStore::rebindFilesystemItemIdentityThrowing(std::int64_t sourceId, std::int64_t itemRowId,
                                                     std::string_view expectedStableId,
                                                     std::string_view newStableId,
                                                     std::string_view newFilepath,
                                                     std::string_view sourceNamespace,
                                                     std::string_view operation) {
  database_.debugAssertOnDBQueue(
      "rebindFilesystemItemIdentityThrowing(sourceId:itemRowId:expectedStableId:newStableId:newFilepath:"
      "namespace:operation:)");
  // Trimming and checking are left to the list form. With a single entry the locked step needs no
  // aside pass.
  return rebindFilesystemItemIdentitiesThrowing(
      sourceId,
      {{itemRowId, std::string(expectedStableId), std::string(newStableId), std::string(newFilepath)}},
      sourceNamespace, operation);
}

// Works in three stages: trim and check the whole list, check the stored metadata of each row,
// then run all changes in one write unit. Bad arguments or unfit metadata therefore throw before
// that unit begins.
bool ItemStore::rebindFilesystemItemIdentitiesThrowing(std::int64_t sourceId,
                                                       const std::vector<FilesystemIdentityRebind>& rebinds,
                                                       std::string_view sourceNamespace,
                                                       std::string_view operation) {
  database_.debugAssertOnDBQueue(
      "rebindFilesystemItemIdentitiesThrowing(sourceId:rebinds:namespace:operation:)");
  std::vector<FilesystemIdentityRebind> trimmed;
  trimmed.reserve(rebinds.size());
  std::unordered_set<std::int64_t> rowIds;
  std::string trimmedNamespace;
  // The source id and the namespace are checked inside the loop, once per entry, so an empty list
  // skips these checks as well.
  for (const FilesystemIdentityRebind& rebind : rebinds) {
    const TrimmedIdentity identity =
        trimIdentity(rebind.expectedStableId, rebind.newStableId, rebind.newFilepath, sourceNamespace);
    if (sourceId < 1 || rebind.itemRowId < 1 || !identity.complete()) {
      throw makeWriteError(DBWriteErrorKind::invalidInput, std::string(operation), std::nullopt,
                           std::string(kArgumentsIncomplete));
    }
    // Each row is planned from its state before any change, so two entries for one row would
    // contradict each other. With row 7 going to "a" and again to "b", the second insert reports a
    // duplicate and the list is refused.
    if (!rowIds.insert(rebind.itemRowId).second) {
      throw makeWriteError(DBWriteErrorKind::invalidInput, std::string(operation), std::nullopt,
                           std::string(kRowsRepeated));
    }
    trimmed.push_back({rebind.itemRowId, identity.expectedStableId, identity.newStableId,
                       identity.newFilepath, rebind.newFileBornAt});
    trimmedNamespace = identity.sourceNamespace;
  }
  // Nothing to move counts as success, and no write unit is started.
  if (trimmed.empty()) return true;
  // The suffix lets a failure found by this check be told apart from one in the arguments.
  for (const FilesystemIdentityRebind& rebind : trimmed) {
    validateFilesystemItemMetadataForStrictRebind(sourceId, rebind.itemRowId, rebind.expectedStableId,
                                                  std::string(operation) + ".metadata");
  }
  return writeunit::throwingKeptFailure([&](const WriteFailureHandler& keep) {
    return writeunit::runStrictMutationReportingFailure(
        database_, std::string(writeunit::kRebindFilesystemItemIdentity), keep,
        [&] { rebindFilesystemItemIdentitiesLocked(sourceId, trimmed, trimmedNamespace); });
  });
}

// Every check before the first change, so that a refused row leaves the others untouched even
// outside a savepoint; then the ids aside, the new ones set, and the aliases.
void ItemStore::rebindFilesystemItemIdentitiesLocked(std::int64_t sourceId,
                                                     const std::vector<FilesystemIdentityRebind>& rebinds,
                                                     std::string_view sourceNamespace) {
  sqlite3* db = database_.internals().writeConnection(kRebindName);
  const std::string name(writeunit::kRebindFilesystemItemIdentity);
  std::unordered_set<std::int64_t> reboundRows;
  // Collected in full before the checks, because the present owner of a wanted id may come later
  // in the list.
  for (const FilesystemIdentityRebind& rebind : rebinds) reboundRows.insert(rebind.itemRowId);

  // The UUID follows the source row's namespace, not the caller's text, so it matches what an
  // upsert of the same file would derive.
  std::optional<std::string> uuidNamespace = database_.sources().lookupSourceNamespace(sourceId);
  // Source 12 without a namespace of its own gets "source:12". The namespace passed by the caller
  // goes only into the metadata.
  if (!uuidNamespace) uuidNamespace = "source:" + std::to_string(sourceId);

  // What the checking loop works out for one row and the writing loops use later. Entry i belongs
  // to rebinds[i], so both lists must keep the same order and length.
  struct Prepared {
    std::optional<std::string> oldUUID;
    std::string newUUID;
    std::string metadataText;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(rebinds.size());
  for (const FilesystemIdentityRebind& rebind : rebinds) {
    const std::string rowText = std::to_string(rebind.itemRowId);
    {
      const std::string conflict = name + ".conflict";
      Statement statement(db, kConflictSql);
      if (!statement.ok()) {
        throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, conflict + ".prepare", db);
      }
      database_.internals().withStrictBindingScope(statement, conflict, [&] {
        database_.strictTrackedBindInt64(statement, 1, sourceId);
        database_.bindText(rebind.newStableId, statement, 2);
      });
      const int code = statement.step();
      // No row means the id is free. A row that is the item itself is fine too: a file can move to
      // a new path and keep its stable id.
      if (code == SQLITE_ROW) {
        const std::int64_t owner = sqlite3_column_int64(statement, 0);
        database_.finishStrictSingleRowSelect(statement, conflict);
        // A row of the same rebind gives its id up before this one takes it.
        if (owner != rebind.itemRowId && !reboundRows.contains(owner)) {
          // SQLite has not failed at this point, so the constraint code is supplied by hand.
          throw makeWriteError(DBWriteErrorKind::constraintFailed, conflict, SQLITE_CONSTRAINT,
                               "Stable ID already owned by row " + std::to_string(owner));
        }
      } else if (code != SQLITE_DONE) {
        throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, conflict + ".step", db);
      }
    }

    Prepared row;
    std::optional<std::string> storedMetadata;
    {
      const std::string load = name + ".load";
      Statement statement(db, kLoadSql);
      if (!statement.ok()) {
        throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, load + ".prepare", db);
      }
      database_.internals().withStrictBindingScope(statement, load, [&] {
        database_.strictTrackedBindInt64(statement, 1, rebind.itemRowId);
        database_.strictTrackedBindInt64(statement, 2, sourceId);
      });
      const int code = statement.step();
      // Tested apart from the other codes, so that a row that is gone is reported as missing and
      // not as a database error.
      if (code == SQLITE_DONE) {
        throw makeWriteError(DBWriteErrorKind::noRowReturned, load + ".step", connectionErrorCode(db),
                             "Item row " + rowText + " not found");
      }
      if (code != SQLITE_ROW) {
        throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, load + ".step", db);
      }
      // The values are copied into strings while the statement still stands on its row; the
      // pointers SQLite hands out do not outlast that.
      const std::string storedStableId = columnNullableText(statement, 0).value_or("");
      row.oldUUID = trimmedNonBlank(columnNullableText(statement, 1));
      storedMetadata = columnNullableText(statement, 2);
      database_.finishStrictSingleRowSelect(statement, load);
      // Only the expected id is trimmed: a stored id with stray spaces is not the row the caller
      // planned for.
      if (storedStableId != rebind.expectedStableId) {
        throw makeWriteError(DBWriteErrorKind::constraintFailed, name + ".currentStableId", SQLITE_CONSTRAINT,
                             "Expected " + rebind.expectedStableId + ", found " + storedStableId);
      }
    }

    // Starts from the stored object so that its other keys survive; only the path and the
    // namespace are replaced. Metadata that is absent or does not decode starts from an empty
    // object.
    nlohmann::json metadata = Item::decodeMetadata(storedMetadata).value_or(nlohmann::json::object());
    metadata["filepath"] = rebind.newFilepath;
    metadata["namespace"] = std::string(sourceNamespace);
    try {
      // The JSON writer throws a type_error for text that is not UTF-8, which a file path can be.
      // It is turned into a write error here, before any row has changed.
      row.metadataText = jsonTextEscapingSlashes(metadata);
    } catch (const nlohmann::json::type_error&) {
      throw makeWriteError(DBWriteErrorKind::invalidInput, name + ".metadata.encode", std::nullopt,
                           "Failed encoding metadata JSON");
    }
    // The UUID follows the stable id unless it names another item already, or named one that is
    // gone (whose file had that number before): then the row keeps the UUID it has, so that no UUID
    // given out changes items.
    row.newUUID = StableItemIdentity::uuidString(rebind.newStableId, *uuidNamespace);
    if (!isStableUUIDFreeForLocked(row.newUUID, rebind.itemRowId)) {
      // A fresh unclaimed UUID is made only for a row that has none to keep. When the old one is
      // kept, old and new are equal and the alias step at the end passes the row by.
      row.newUUID = row.oldUUID
                        ? *row.oldUUID
                        : unclaimedStableUUIDLocked(rebind.newStableId, *uuidNamespace, rebind.itemRowId);
    }
    prepared.push_back(std::move(row));
  }

  // Needed when rows trade ids. If row 7 goes from "A" to "B" and row 9 from "B" to "A", writing
  // "B" to row 7 first would break the uniqueness of the id within the source while row 9 still
  // holds it. With both set aside first, either order works. A single row cannot meet this: the
  // conflict check found its new id free or its own.
  if (rebinds.size() > 1) {
    for (const FilesystemIdentityRebind& rebind : rebinds) {
      const std::int64_t changed =
          database_.executeUpdateThrowing(kAsideSql, name + ".aside", [&](sqlite3_stmt* s) {
            database_.bindText(asideStableId(rebind.itemRowId), s, 1);
            database_.strictTrackedBindInt64(s, 2, rebind.itemRowId);
            database_.strictTrackedBindInt64(s, 3, sourceId);
          });
      // The row was found while checking, so any count other than one means it is no longer where
      // it was; the exception stops the rebind there.
      if (changed != 1) {
        throw makeWriteError(DBWriteErrorKind::noRowReturned, name + ".aside", std::nullopt,
                             "item " + std::to_string(rebind.itemRowId) + " was not updated");
      }
    }
  }

  std::unordered_set<std::string> newUUIDs;
  // Read once, so all rows of one rebind carry the same time.
  const DbDate reboundAt = database_.clock().wallNow();
  for (std::size_t i = 0; i < rebinds.size(); ++i) {
    const FilesystemIdentityRebind& rebind = rebinds[i];
    const Prepared& row = prepared[i];
    // The values are bound in the order of the placeholders in kUpdateSql. The full new path
    // becomes the display name as well, which is what the listing falls back on.
    const std::int64_t changed =
        database_.executeUpdateThrowing(kUpdateSql, name + ".update", [&](sqlite3_stmt* s) {
          database_.bindText(rebind.newStableId, s, 1);
          database_.bindText(row.newUUID, s, 2);
          database_.bindText(rebind.newFilepath, s, 3);
          database_.bindText(row.metadataText, s, 4);
          database_.strictTrackedBindDouble(s, 5, secondsSince1970(reboundAt));
          // The column is set on each rebind, known birth time or not, so the birth time of the
          // previous file does not stay behind on the row.
          database_.bindOptionalDate(rebind.newFileBornAt, s, 6);
          database_.strictTrackedBindInt64(s, 7, rebind.itemRowId);
          database_.strictTrackedBindInt64(s, 8, sourceId);
        });
    if (changed != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, name + ".update", std::nullopt,
                           "item " + std::to_string(rebind.itemRowId) + " was not updated");
    }
    // The set must be complete before the alias loop reads it, which is why aliases wait for a
    // loop of their own.
    newUUIDs.insert(row.newUUID);
  }

  // An old UUID another of the rows now has is that row's own, not an alias of this one.
  for (std::size_t i = 0; i < rebinds.size(); ++i) {
    const Prepared& row = prepared[i];
    // Three cases need no alias: the row had no UUID, it kept its UUID, or another row of this
    // rebind now has it. If row 7 went from u1 to u2 and row 9 from u2 to u3, u1 becomes an alias
    // of row 7, while u2 is not claimed for row 9.
    if (row.oldUUID && *row.oldUUID != row.newUUID && !newUUIDs.contains(*row.oldUUID)) {
      claimStableUUIDAliasLocked(*row.oldUUID, rebinds[i].itemRowId);
    }
  }
}

// A strict caller must not have a row's metadata silently replaced by an object of two keys, as
// the lenient rebind does with metadata that is not an object.
void ItemStore::validateFilesystemItemMetadataForStrictRebind(std::int64_t sourceId, std::int64_t itemRowId,
                                                              std::string_view expectedStableId,
                                                              std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection(
      "validateFilesystemItemMetadataForStrictRebind(sourceId:itemRowId:expectedStableId:operation:)");
  // The list form passes ids already trimmed, for which this changes nothing. The stored id is
  // compared as it is, so one with stray spaces does not match.
  const std::string expected = trimWhitespaceAndNewlines(expectedStableId);
  const std::string name(operation);
  Statement statement(db, kMetadataPrecheckSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, name + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(statement, name, [&] {
    database_.strictTrackedBindInt64(statement, 1, itemRowId);
    database_.strictTrackedBindInt64(statement, 2, sourceId);
    database_.bindText(expected, statement, 3);
  });
  const int code = statement.step();
  // One answer for several causes: the row is gone, soft-deleted, in another source, or has a
  // different stable id.
  if (code == SQLITE_DONE) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, name + ".step", connectionErrorCode(db),
                         "Filesystem item no longer matches its exact identity");
  }
  if (code != SQLITE_ROW) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, name + ".step", db);
  }
  // NULL passes, as there is no metadata to lose. For any other value a null text pointer means
  // that SQLite could not produce the text, not that the column is empty.
  if (sqlite3_column_type(statement, 0) != SQLITE_NULL) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (text == nullptr) {
      throw makeWriteError(DBWriteErrorKind::invalidInput, name + ".read", std::nullopt,
                           "Filesystem item metadata could not be read");
    }
    // Called only for its exceptions; the decoded value is dropped. A stored "[1]" fails with the
    // ".shape" suffix, and an empty or malformed text with ".decode". The length is asked after
    // the text has been fetched, so it counts the bytes of that same UTF-8 form.
    decodeJSONContainerThrowing(
        std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))),
        StrictJSONContainerShape::object, name);
  }
  database_.finishStrictSingleRowSelect(statement, name);
}

}  // namespace quorvel
