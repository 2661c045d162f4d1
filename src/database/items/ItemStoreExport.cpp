// The three reads behind the Markdown export: how many items can be exported, the ids to export
// newest first, and everything the export writes of given items, with their UUID and the address
// their source opens them at. They cover the whole library, skipping only deleted rows.
#include "database/items/ItemStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/identity/StableItemIdentity.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

using detail::scalarCount;

// TRIM without a second argument removes spaces only: content of line breaks alone is exportable.
constexpr const char* kVisibleCountSql = "SELECT COUNT(*) FROM items WHERE (deleted IS NULL OR deleted = 0)";
// Shares the deleted test of the total count, so empty rows are a subset of the counted ones and
// can be subtracted from them. NULL content counts as empty too.
constexpr const char* kEmptyCountSql =
    "SELECT COUNT(*) FROM items WHERE (deleted IS NULL OR deleted = 0) "
    "AND (content IS NULL OR LENGTH(TRIM(content)) = 0)";

// A stored UUID wins and is only trimmed and lowercased, not checked for form: " 3F2A " gives
// "3f2a". Otherwise one is derived from the stable id and the namespace, and with a blank stable
// id there is none.
std::optional<std::string> exportUUID(const std::string& storedUUID, const std::string& stableId,
                                      const std::optional<std::string>& sourceNamespace) {
  const std::string trimmed = trimWhitespaceAndNewlines(storedUUID);
  if (!trimmed.empty()) return asciiLowercased(trimmed);
  if (isBlank(stableId)) return std::nullopt;
  // An absent namespace is passed on as absent, not as empty text. The view borrows from
  // sourceNamespace, which outlives the call.
  return StableItemIdentity::uuidString(
      stableId, sourceNamespace ? std::optional<std::string_view>(*sourceNamespace) : std::nullopt);
}

}  // namespace

MarkdownExportCounts ItemStore::getMarkdownExportCounts() {
  database_.debugAssertOnReadQueue("getMarkdownExportCounts()");
  ReadLease lease = database_.internals().readLease();
  MarkdownExportCounts counts;
  counts.totalItems = scalarCount(lease.get(), kVisibleCountSql);
  counts.emptyItems = scalarCount(lease.get(), kEmptyCountSql);
  // With 10 visible and 3 empty items this gives 7. The counts come from two statements, and the
  // floor keeps a mismatch such as 2 and 3 from giving -1.
  counts.exportableItems = std::max<std::int64_t>(counts.totalItems - counts.emptyItems, 0);
  return counts;
}

// Empty items are listed as well, so the list can be longer than exportableItems. Items with equal
// modification times come in no fixed order.
std::vector<std::int64_t> ItemStore::listAllItemIdsForMarkdownExport() {
  database_.debugAssertOnReadQueue("listAllItemIdsForMarkdownExport()");
  ReadLease lease = database_.internals().readLease();
  Statement statement(
      lease.get(), "SELECT id FROM items WHERE (deleted IS NULL OR deleted = 0) ORDER BY modified_at DESC");
  std::vector<std::int64_t> ids;
  // A failed prepare looks the same to the caller as a library without items.
  if (!statement.ok()) return ids;
  while (statement.step() == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
  return ids;
}

// Rows follow the slices, not the order of itemIds, so callers should match them by itemId. Ids
// that are unknown, deleted or without a source row yield no row.
std::vector<MarkdownExportRow> ItemStore::loadMarkdownExportRows(const std::vector<std::int64_t>& itemIds) {
  database_.debugAssertOnReadQueue("loadMarkdownExportRows(itemIds:)");
  if (itemIds.empty()) return {};
  // A repeated id that fell into two slices would otherwise be exported twice.
  const std::vector<std::int64_t> ids = detail::distinctIds(itemIds);
  ReadLease lease = database_.internals().readLease();
  std::vector<MarkdownExportRow> rows;
  for (const auto& slice : detail::slicesOf(ids)) {
    // Column positions are read by number below, so a new column belongs at the end or every later
    // index shifts. The namespace and the content hash stay nullable because their absence is
    // carried into the row.
    Statement statement(
        lease.get(),
        "SELECT i.id, i.source_id, COALESCE(i.item_id, ''), COALESCE(i.stable_uuid, ''), COALESCE(s.type, "
        "''), "
        "s.namespace, COALESCE(i.display_name, ''), COALESCE(i.title, ''), COALESCE(i.title_model, ''), "
        "COALESCE(i.content, ''), COALESCE(i.metadata_json, ''), i.content_hash, i.modified_at "
        "FROM items i JOIN sources s ON s.id = i.source_id WHERE i.id IN (" +
            detail::placeholders(slice.size()) + ") AND (i.deleted IS NULL OR i.deleted = 0)");
    // Only this slice's items are missing from the result; the other slices still run.
    if (!statement.ok()) continue;
    detail::bindInt64s(statement, 1, slice);
    // A step error ends the slice with what was read.
    while (statement.step() == SQLITE_ROW) {
      MarkdownExportRow row;
      row.itemId = sqlite3_column_int64(statement, 0);
      const std::int64_t sourceId = sqlite3_column_int64(statement, 1);
      row.stableId = columnText(statement, 2);
      row.sourceType = columnText(statement, 4);
      row.sourceNamespace = columnNullableText(statement, 5);
      // Needs stableId and sourceNamespace already set, hence column 3 is read after 5.
      row.stableUUID = exportUUID(columnText(statement, 3), row.stableId, row.sourceNamespace);
      row.displayName = columnText(statement, 6);
      row.title = columnText(statement, 7);
      row.aiTitle = columnText(statement, 8);
      row.content = columnText(statement, 9);
      row.metadataJSON = columnText(statement, 10);
      // A NULL or whitespace-only hash leaves contentHash unset.
      if (auto hash = columnNullableText(statement, 11)) {
        std::string trimmed = trimWhitespaceAndNewlines(*hash);
        if (!trimmed.empty()) row.contentHash = std::move(trimmed);
      }
      // SQLite reads a NULL time as 0, which becomes the start of 1970.
      row.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 12));
      // Without a type or a matching adapter the row is still exported, with originalURL left as
      // it was constructed.
      if (!row.sourceType.empty()) {
        if (const SourceAdapter* adapter = database_.sources().adapter(row.sourceType)) {
          // The adapter reads the item as the store would hand it out: created now, no word count,
          // not starred or deleted.
          Item item;
          item.id = row.itemId;
          item.sourceId = sourceId;
          item.itemId = row.stableId;
          item.displayName = row.displayName;
          item.title = row.title;
          item.content = row.content;
          item.createdAt = database_.clock().wallNow();
          item.modifiedAt = row.modifiedAt;
          item.wordCount = 0;
          item.metadata = Item::decodeMetadata(row.metadataJSON);
          row.originalURL = adapter->openURL(item);
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace quorvel
