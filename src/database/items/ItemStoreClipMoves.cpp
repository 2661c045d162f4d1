// Moving a browser clip's row into another source (how the timeline moves Browser Clips to another
// Set). The row keeps its id, so summaries, tags, chunks and chat references stay with it; it takes
// the UUID it would have had if it had been clipped there, and links naming the old UUID keep
// resolving through an alias.
#include "database/items/ItemStore.h"

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

// Both keys must match, so an id paired with an outdated item_id finds nothing rather than the
// wrong clip. The reads below depend on this column order: UUID 0, metadata 1, state 2.
constexpr std::string_view kSelectClipSql =
    "SELECT stable_uuid, metadata_json, processing_state FROM items WHERE id = ? AND item_id = ? LIMIT 1";
constexpr std::string_view kMoveClipSql =
    "UPDATE items SET source_id = ?, stable_uuid = ? WHERE id = ? AND item_id = ?";

constexpr std::string_view kMoveRequiresExactArguments =
    "Browser Clip move requires exact item, destination source, stable ID, and namespace";

}  // namespace

// Arguments are checked before the savepoint opens; every later read and write runs inside it, and
// each failure detected here leaves as an exception. The row is read first because the alias, the
// metadata merge and the state reset all need its values from before the move.
void ItemStore::moveBrowserClipItemThrowing(std::int64_t itemId, std::int64_t newSourceId,
                                            std::string_view stableId, std::string_view sourceNamespace,
                                            std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection(
      "moveBrowserClipItemThrowing(itemId:newSourceId:stableId:namespace:operation:)");
  // Prefix for the step labels in errors: an operation of "move" reports a failed prepare as
  // "move.select.prepare".
  const std::string name(operation);
  const std::string trimmedStableId = trimWhitespaceAndNewlines(stableId);
  const std::string trimmedNamespace = trimWhitespaceAndNewlines(sourceNamespace);
  // The check uses the trimmed copies, so a stable id or namespace made up only of whitespace
  // counts as missing.
  if (itemId < 1 || newSourceId < 1 || trimmedStableId.empty() || trimmedNamespace.empty()) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, name, std::nullopt,
                         std::string(kMoveRequiresExactArguments));
  }
  // With itemId 7 and stable id "abc", an error reads "Browser Clip 7/abc no longer matches".
  const std::string clip = "Browser Clip " + std::to_string(itemId);

  database_.withStrictMutationSavepoint(operation, [&] {
    std::optional<std::string> oldUUID;
    // Stays an empty object when the stored metadata is NULL, so the namespace can still be set on
    // it.
    nlohmann::json metadata = nlohmann::json::object();
    PipelineProcessingState state = PipelineProcessingState::pending;
    {
      // The enclosing block ends the SELECT statement's lifetime before the same row is updated.
      const std::string select = name + ".select";
      Statement statement(db, kSelectClipSql);
      if (!statement.ok()) {
        throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, select + ".prepare", db);
      }
      database_.internals().withStrictBindingScope(statement, select, [&] {
        database_.strictTrackedBindInt64(statement, 1, itemId);
        database_.bindText(trimmedStableId, statement, 2);
      });
      const int code = statement.step();
      // No row on the first step means the id and item_id pair does not exist; this is reported
      // apart from a real SQLite failure, which is handled next.
      if (code == SQLITE_DONE) {
        throw makeWriteError(DBWriteErrorKind::noRowReturned, select + ".step", connectionErrorCode(db),
                             clip + "/" + trimmedStableId + " no longer matches");
      }
      if (code != SQLITE_ROW) {
        throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, select + ".step", db);
      }

      // A NULL or blank UUID leaves oldUUID unset, and then no alias is written.
      if (sqlite3_column_type(statement, 0) != SQLITE_NULL) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const std::string uuid = trimWhitespaceAndNewlines(
            std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))));
        if (!uuid.empty()) oldUUID = uuid;
      }

      if (sqlite3_column_type(statement, 1) != SQLITE_NULL) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        // The column is not NULL here, so missing text is a failed read. Going on would replace
        // the stored metadata with an object holding only the namespace.
        if (text == nullptr) {
          throw makeWriteError(DBWriteErrorKind::invalidInput, name + ".metadata.read", std::nullopt,
                               clip + " metadata could not be read");
        }
        const std::string_view stored(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)));
        try {
          // An object is required because a key is assigned on the result later. A decode error is
          // rethrown with the clip named in it.
          metadata =
              decodeJSONContainerThrowing(stored, StrictJSONContainerShape::object, name + ".metadata");
        } catch (const DBWriteError&) {
          throw makeWriteError(DBWriteErrorKind::invalidInput, name + ".metadata.decode", std::nullopt,
                               clip + " has invalid metadata JSON");
        }
      }

      // SQLite returns 0 for a NULL column, so a NULL state is judged as raw value 0.
      const std::int64_t rawState = sqlite3_column_int64(statement, 2);
      const auto decoded = pipelineProcessingStateFromRawValue(rawState);
      if (!decoded) {
        throw makeWriteError(DBWriteErrorKind::invalidInput, name + ".processingState.read", std::nullopt,
                             clip + " has invalid processing state " + std::to_string(rawState));
      }
      state = *decoded;
      database_.finishStrictSingleRowSelect(statement, select);
    }

    std::optional<std::string> destinationNamespace = database_.sources().lookupSourceNamespace(newSourceId);
    // A destination with no namespace on record, say source 42, uses "source:42". The
    // sourceNamespace argument plays no part in the UUID; it goes only into the metadata.
    if (!destinationNamespace) destinationNamespace = "source:" + std::to_string(newSourceId);
    // As a clip stored there would get it: one that names another item, or named one that is gone,
    // is given to no other.
    const std::string newUUID = unclaimedStableUUIDLocked(trimmedStableId, *destinationNamespace, itemId);

    const std::int64_t moved =
        database_.executeUpdateThrowing(kMoveClipSql, name + ".source", [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, newSourceId);
          database_.bindText(newUUID, statement, 2);
          database_.strictTrackedBindInt64(statement, 3, itemId);
          database_.bindText(trimmedStableId, statement, 4);
        });
    // Zero changed rows means the pair no longer matched; throwing here keeps the alias, metadata
    // and state steps from running.
    if (moved != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, name + ".source", std::nullopt,
                           clip + "/" + trimmedStableId + " was not moved");
    }

    if (oldUUID && *oldUUID != newUUID) insertStableUUIDAliasLocked(*oldUUID, itemId);

    // Only this key changes; the other keys decoded above are written back as they were.
    metadata["namespace"] = trimmedNamespace;
    updateItemMetadataJSONThrowing(itemId, metadata, name + ".metadata");

    // Work that was running in the old Set has no worker in the new one; it starts again there.
    if (const auto fallback = fallbackState(state)) {
      database_.processing().setItemProcessingStateThrowing(itemId, *fallback, name + ".recoverInProgress");
    }
  });
}

}  // namespace quorvel
