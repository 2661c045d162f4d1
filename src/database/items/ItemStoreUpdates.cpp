// The single-row writers that change one or two columns of an existing item (star, metadata,
// last-indexed stamp, content, title, file path) and the refresh of a browser clip that arrives
// again. Lenient writers serve callers that can live with a lost write; strict writers serve
// mutations that must roll back as a whole when any row is not written.
#include "core/json/JsonText.h"
#include "database/items/ItemStore.h"

#include <cmath>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// Only live rows match, and a NULL in deleted counts as live. For a soft-deleted item the update
// changes no row, so setItemStarred returns false and setItemStarredThrowing throws. The other
// statements below have no such filter and also write to soft-deleted rows.
constexpr std::string_view kSetStarSql =
    "UPDATE items SET is_starred = ?, starred_at = ? WHERE id = ? AND (deleted IS NULL OR deleted = 0)";
constexpr std::string_view kSetMetadataSql = "UPDATE items SET metadata_json = ? WHERE id = ?";
constexpr std::string_view kSetLastIndexedByIdSql = "UPDATE items SET last_indexed = ? WHERE id = ?";
// In items, id is the row number and item_id is the text id an item has within its source, so the
// source is needed to tell apart equal text ids from two sources.
constexpr std::string_view kSetLastIndexedByStableIdSql =
    "UPDATE items SET last_indexed = ? WHERE source_id = ? AND item_id = ?";
// Content, word count and hash change in one statement, so a row never holds new text beside the
// hash of the old.
constexpr std::string_view kSetContentSql =
    "UPDATE items SET content = ?, word_count = ?, content_hash = ? WHERE id = ?";
// The path is kept in display_name. COALESCE leaves the stored birth date alone when NULL is
// bound, so a caller that doesn't know the date can't erase it.
constexpr std::string_view kSetFilepathSql =
    "UPDATE items SET display_name = ?, metadata_json = ?, file_born_at = COALESCE(?, file_born_at) "
    "WHERE id = ?";
constexpr std::string_view kSetTitleSql = "UPDATE items SET title = ?, modified_at = ? WHERE id = ?";

constexpr std::string_view kMetadataNotUtf8 = "metadata JSON was not valid UTF-8";
constexpr std::string_view kItemMetadataNotUtf8 = "item metadata was not valid UTF-8";

// nlohmann's error id for a string that is not UTF-8.
constexpr int kInvalidUtf8ErrorId = 316;

// Walks arrays and objects to any depth; iterating an object yields its values, not its keys. For
// {"a": [1, NaN]} the object leads to the array, 1 passes, NaN fails, and the false travels up
// through both levels. Integers, strings, booleans, null and empty containers pass.
bool holdsOnlyFiniteNumbers(const json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_array() || value.is_object()) {
    for (const auto& member : value) {
      if (!holdsOnlyFiniteNumbers(member)) return false;
    }
  }
  return true;
}

// The stored text of a metadata object. The writer would turn a non-finite number into null
// silently, so such a value is refused as unwritable instead of being stored changed.
std::string serializeMetadataThrowing(const json& metadata, std::string_view operation,
                                      std::string_view notUtf8Message) {
  const std::string name(operation);
  // A default-constructed json is null, not an empty object, so it is refused here as well. An
  // empty object is accepted.
  if (!metadata.is_object()) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, name + ".serialize", std::nullopt,
                         "metadata is not a JSON object");
  }
  if (!holdsOnlyFiniteNumbers(metadata)) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, name + ".serialize", std::nullopt,
                         "metadata holds a number that is not finite");
  }
  // Each json exception leaves as a DBWriteError, the one type updateItemMetadataJSON catches. The
  // suffix tells the cases apart: with operation "import", bad UTF-8 is reported under
  // "import.encode" and other refusals under "import.serialize".
  try {
    return jsonTextEscapingSlashes(metadata);
  } catch (const json::exception& error) {
    if (error.id == kInvalidUtf8ErrorId) {
      throw makeWriteError(DBWriteErrorKind::invalidInput, name + ".encode", std::nullopt,
                           std::string(notUtf8Message));
    }
    throw makeWriteError(DBWriteErrorKind::invalidInput, name + ".serialize", std::nullopt, error.what());
  }
}

// Builds the error without throwing it, so that the throw stays visible at each caller's check of
// the row count.
DBWriteError notUpdated(std::string_view operation, std::string message) {
  return makeWriteError(DBWriteErrorKind::noRowReturned, std::string(operation), std::nullopt,
                        std::move(message));
}

}  // namespace

// ---- Star ------------------------------------------------------------------------------------------

bool ItemStore::setItemStarred(std::int64_t itemId, bool starred, DbDate at) {
  sqlite3* db = database_.internals().writeConnection("setItemStarred(itemId:starred:at:)");
  Statement statement(db, kSetStarSql);
  if (!statement.ok()) return false;
  database_.strictTrackedBindInt64(statement, 1, starred ? 1 : 0);
  // Unstarring passes no date, so the argument at matters only when starred is true. Starring an
  // item that already has a star replaces its starred_at with the new time.
  database_.bindOptionalDate(starred ? std::optional<DbDate>(at) : std::nullopt, statement, 2);
  database_.strictTrackedBindInt64(statement, 3, itemId);
  if (statement.step() != SQLITE_DONE) return false;
  // SQLite reports the count of the latest finished write on this connection, so it has to be read
  // before another write runs there. It counts matched rows, not altered values: setting a star
  // that is already set still returns true, while an unknown id returns false.
  return sqlite3_changes64(db) > 0;
}

void ItemStore::setItemStarredThrowing(std::int64_t itemId, bool starred, DbDate at,
                                       std::string_view operation) {
  const std::int64_t changed =
      database_.executeUpdateThrowing(kSetStarSql, operation, [&](sqlite3_stmt* statement) {
        database_.strictTrackedBindInt64(statement, 1, starred ? 1 : 0);
        database_.bindOptionalDate(starred ? std::optional<DbDate>(at) : std::nullopt, statement, 2);
        database_.strictTrackedBindInt64(statement, 3, itemId);
      });
  if (changed != 1)
    throw notUpdated(operation, "item " + std::to_string(itemId) + " star state was not updated");
}

// ---- Metadata, last-indexed stamp --------------------------------------------------------------------

void ItemStore::updateItemMetadataJSON(std::int64_t itemId, const nlohmann::json& metadata) {
  sqlite3* db = database_.internals().writeConnection("updateItemMetadataJSON(itemId:metadata:)");
  std::string text;
  try {
    // Serialized before the statement is prepared, so metadata that is refused leaves the stored
    // text as it was. The caller gets no sign of it.
    text = serializeMetadataThrowing(metadata, "updateItemMetadataJSON", kMetadataNotUtf8);
  } catch (const DBWriteError&) {
    return;
  }
  Statement statement(db, kSetMetadataSql);
  if (!statement.ok()) return;
  database_.bindText(text, statement, 1);
  database_.strictTrackedBindInt64(statement, 2, itemId);
  // The result is dropped: a failed step and an id without a row look the same to the caller as a
  // successful write. Callers that need to know use the throwing variant.
  statement.step();
}

void ItemStore::updateItemMetadataJSONThrowing(std::int64_t itemId, const nlohmann::json& metadata,
                                               std::string_view operation) {
  database_.internals().writeConnection("updateItemMetadataJSONThrowing(itemId:metadata:operation:)");
  // Refused metadata throws here, before the update runs. The text replaces the whole stored
  // object and nothing is merged, so the caller must pass every key that is to survive.
  const std::string text = serializeMetadataThrowing(metadata, operation, kMetadataNotUtf8);
  const std::int64_t changed =
      database_.executeUpdateThrowing(kSetMetadataSql, operation, [&](sqlite3_stmt* statement) {
        database_.bindText(text, statement, 1);
        database_.strictTrackedBindInt64(statement, 2, itemId);
      });
  if (changed != 1)
    throw notUpdated(operation, "item " + std::to_string(itemId) + " metadata was not updated");
}

void ItemStore::setLastIndexedThrowing(std::int64_t itemId, DbDate date, std::string_view operation) {
  database_.internals().writeConnection("setLastIndexedThrowing(itemId:date:operation:)");
  const std::int64_t changed =
      database_.executeUpdateThrowing(kSetLastIndexedByIdSql, operation, [&](sqlite3_stmt* statement) {
        // The stamp is stored as a floating-point number of seconds since 1970.
        database_.strictTrackedBindDouble(statement, 1, secondsSince1970(date));
        database_.strictTrackedBindInt64(statement, 2, itemId);
      });
  if (changed != 1) throw notUpdated(operation, "item " + std::to_string(itemId) + " was not updated");
}

void ItemStore::setLastIndexedThrowing(std::int64_t sourceId, std::string_view stableId, DbDate date,
                                       std::string_view operation) {
  database_.internals().writeConnection("setLastIndexedThrowing(sourceId:stableId:date:operation:)");
  // Rows hold the trimmed id the upsert stored; an untrimmed id would never match its own row.
  const std::string trimmed = trimWhitespaceAndNewlines(stableId);
  // The trimmed id serves both the match and the message: source 7 with " a.md " looks for "a.md"
  // and, when no row has it, reports "source item 7/a.md was not updated".
  const std::int64_t changed =
      database_.executeUpdateThrowing(kSetLastIndexedByStableIdSql, operation, [&](sqlite3_stmt* statement) {
        database_.strictTrackedBindDouble(statement, 1, secondsSince1970(date));
        database_.strictTrackedBindInt64(statement, 2, sourceId);
        database_.bindText(trimmed, statement, 3);
      });
  if (changed != 1) {
    throw notUpdated(operation,
                     "source item " + std::to_string(sourceId) + "/" + trimmed + " was not updated");
  }
}

// ---- Content -------------------------------------------------------------------------------------------

void ItemStore::updateItemContent(std::int64_t itemId, std::string_view content, std::int64_t wordCount) {
  sqlite3* db = database_.internals().writeConnection("updateItemContent(itemId:content:wordCount:)");
  const std::string stored = ProcessingStateStore::stripDataURIImages(content);
  // The hash covers the text after stripping, the same text that goes into the content column, not
  // the argument. The word count is stored as the caller gave it and is not recomputed here.
  const std::string hash = computeContentHash(stored);
  {
    // The inner scope destroys the statement before the index refresh starts.
    Statement statement(db, kSetContentSql);
    if (statement.ok()) {
      database_.bindText(stored, statement, 1);
      database_.strictTrackedBindInt64(statement, 2, wordCount);
      database_.bindText(hash, statement, 3);
      database_.strictTrackedBindInt64(statement, 4, itemId);
      statement.step();
    }
  }
  // The index row mirrors whatever the row now holds, also when this update did not get through.
  database_.searchIndex().refreshContentIndexRow(itemId);
}

// The row is written first and its index row second, with no savepoint opened here. A caller that
// needs both or neither must already be inside one, since a failure in the index step comes after
// the row was updated.
void ItemStore::updateItemContentThrowing(std::int64_t itemId, std::string_view content,
                                          std::int64_t wordCount, std::string_view operation) {
  database_.internals().writeConnection("updateItemContentThrowing(itemId:content:wordCount:operation:)");
  const std::string stored = ProcessingStateStore::stripDataURIImages(content);
  const std::string hash = computeContentHash(stored);
  const std::int64_t changed =
      database_.executeUpdateThrowing(kSetContentSql, operation, [&](sqlite3_stmt* statement) {
        database_.bindText(stored, statement, 1);
        database_.strictTrackedBindInt64(statement, 2, wordCount);
        database_.bindText(hash, statement, 3);
        database_.strictTrackedBindInt64(statement, 4, itemId);
      });
  if (changed != 1) throw notUpdated(operation, "item " + std::to_string(itemId) + " was not updated");
  database_.searchIndex().refreshContentIndexRowStrict(itemId, std::string(operation) + ".contentIndex");
}

// ---- File path, title, browser-clip refresh
// ----------------------------------------------------------------

void ItemStore::updateItemFilepathThrowing(std::int64_t itemId, std::string_view filepath,
                                           const nlohmann::json& metadata, std::string_view operation,
                                           std::optional<DbDate> fileBornAt) {
  // Serializing first means that bad metadata throws before the path is touched. Path and metadata
  // then go into the row in a single statement, so they can't disagree through a half-finished
  // write.
  const std::string text = serializeMetadataThrowing(metadata, operation, kItemMetadataNotUtf8);
  const std::int64_t changed =
      database_.executeUpdateThrowing(kSetFilepathSql, operation, [&](sqlite3_stmt* statement) {
        database_.bindText(filepath, statement, 1);
        database_.bindText(text, statement, 2);
        database_.bindOptionalDate(fileBornAt, statement, 3);
        database_.strictTrackedBindInt64(statement, 4, itemId);
      });
  if (changed != 1)
    throw notUpdated(operation, "item " + std::to_string(itemId) + " filepath was not updated");
}

// Writes the title and modified_at; metadata_json is left alone. The savepoint ties the row to its
// search entry, so a failed refresh of the entry also takes back the new title.
void ItemStore::updateItemMetadataThrowing(std::int64_t itemId, std::string_view title, DbDate modifiedAt,
                                           std::string_view operation) {
  const std::string name(operation);
  database_.withStrictMutationSavepoint(operation, [&] {
    const std::int64_t changed =
        database_.executeUpdateThrowing(kSetTitleSql, name + ".item", [&](sqlite3_stmt* statement) {
          database_.bindText(title, statement, 1);
          database_.strictTrackedBindDouble(statement, 2, secondsSince1970(modifiedAt));
          database_.strictTrackedBindInt64(statement, 3, itemId);
        });
    if (changed != 1) throw notUpdated(name, "item " + std::to_string(itemId) + " metadata was not updated");
    const std::string hint = currentLanguageHint();
    // The refresh is given the id but not the title, so it has to come after the update to pick up
    // the new one.
    database_.searchIndex().refreshFTSRowStrict(itemId, hint, name + ".searchIndex");
  });
}

// The savepoint joins the path, title and star writes, and updateItemMetadataThrowing nests its
// own inside. Step names grow with the nesting: operation "clip" reports a failed title update as
// "clip.metadata.item". The star update skips soft-deleted rows, so for such a row a requested
// star makes the whole refresh throw, while the same call without one goes through. A newly set
// star takes modifiedAt as its time.
void ItemStore::refreshBrowserItemThrowing(std::int64_t itemId, std::string_view filepath,
                                           const nlohmann::json& metadata, std::string_view title,
                                           DbDate modifiedAt, bool requestedStar,
                                           std::string_view operation) {
  const std::string name(operation);
  database_.withStrictMutationSavepoint(operation, [&] {
    updateItemFilepathThrowing(itemId, filepath, metadata, name + ".filepath");
    updateItemMetadataThrowing(itemId, title, modifiedAt, name + ".metadata");
    // Only a star is carried over: the user may have unstarred the stored clip on purpose.
    if (requestedStar) setItemStarredThrowing(itemId, true, modifiedAt, name + ".star");
  });
}

}  // namespace quorvel
