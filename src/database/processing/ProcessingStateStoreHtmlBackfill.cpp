// The HTML-extraction candidates of database maintenance: the items of a Set whose text came from
// saved HTML (HTML files of watched folders, clips the local web server received) and may be
// extracted again, for the idle backfill and for a targeted re-extraction of items the user picked.
// Read-only on any database queue; any failure reads as no candidates, unlogged.
#include "database/processing/ProcessingStateStore.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"

namespace quorvel {

namespace {

// Column 4 (modified_at) is read only to merge the slices of the targeted query.
constexpr std::string_view kCandidateSelect =
    "SELECT i.id, s.type, json_extract(i.metadata_json, '$.filepath') AS filepath, "
    "COALESCE(json_extract(i.metadata_json, '$.url'), json_extract(i.metadata_json, '$.canonical_url')) AS "
    "url, "
    "i.modified_at "
    "FROM items i JOIN sources s ON s.id = i.source_id AND s.set_id = ? AND s.is_active = 1 "
    "WHERE (i.deleted IS NULL OR i.deleted = 0) "
    "AND COALESCE(json_extract(i.metadata_json, '$.bundled_demo_item'), 0) != 1 "
    "AND ((s.type = 'folder' AND (LOWER(COALESCE(json_extract(i.metadata_json, '$.filepath'), '')) LIKE "
    "'%.html' OR LOWER(COALESCE(json_extract(i.metadata_json, '$.filepath'), '')) LIKE '%.htm')) "
    "OR (s.type = 'chrome' AND LOWER(COALESCE(json_extract(i.metadata_json, '$.browser'), '')) IN ('web "
    "access', 'server')))";

// Version 3 is extracted; of those only items whose source file was missing come back, once their
// retry time (bound: now in whole seconds) has passed.
constexpr std::string_view kNotYetExtracted =
    " AND (CAST(COALESCE(json_extract(i.metadata_json, '$.htmlExtractionVersion'), 0) AS INTEGER) < 3 "
    "OR (CAST(COALESCE(json_extract(i.metadata_json, '$.htmlExtractionVersion'), 0) AS INTEGER) = 3 "
    "AND LOWER(COALESCE(json_extract(i.metadata_json, '$.htmlExtractionSelectionReason'), '')) = "
    "'source_file_missing' "
    "AND CAST(COALESCE(json_extract(i.metadata_json, '$.htmlExtractionRetryAfter'), 0) AS REAL) <= ?))";

// The id breaks ties so that a long id list, merged from slices, orders as one statement would.
constexpr std::string_view kBackfillOrder =
    " ORDER BY LENGTH(COALESCE(i.content, '')) ASC, i.modified_at DESC, i.id DESC LIMIT ?";
constexpr std::string_view kNewestModifiedFirst = " ORDER BY i.modified_at DESC, i.id DESC LIMIT ?";

std::optional<std::string> trimmedMetadataText(sqlite3_stmt* statement, int column) {
  std::optional<std::string> text = columnNullableText(statement, column);
  if (!text) return std::nullopt;
  return trimWhitespaceAndNewlines(*text);
}

// A row's modified_at as SQLite orders values: NULL, then numbers, then text, then blobs.
struct SortKey {
  int storageClass = 0;
  double number = 0;
  std::string bytes;

  static SortKey of(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_NULL:
        return {};
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        return {1, sqlite3_column_double(statement, column), {}};
      case SQLITE_TEXT:
        return {2, 0, columnText(statement, column)};
      default: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        return {3, 0, data == nullptr ? std::string() : std::string(data, size)};
      }
    }
  }

  bool operator<(const SortKey& other) const {
    if (storageClass != other.storageClass) return storageClass < other.storageClass;
    if (storageClass == 1) return number < other.number;
    return bytes < other.bytes;
  }
};

struct Row {
  HTMLExtractionBackfillCandidate candidate;
  SortKey modifiedAt;
};

// Steps the statement to its end. Nothing when a step fails: a partial list would look complete.
std::optional<std::vector<Row>> readRows(sqlite3_stmt* statement) {
  std::vector<Row> rows;
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    Row row;
    row.candidate.itemId = sqlite3_column_int64(statement, 0);
    row.candidate.sourceType = columnText(statement, 1);
    row.candidate.filepath = trimmedMetadataText(statement, 2);
    row.candidate.url = trimmedMetadataText(statement, 3);
    row.modifiedAt = SortKey::of(statement, 4);
    rows.push_back(std::move(row));
  }
  if (code != SQLITE_DONE) return std::nullopt;
  return rows;
}

std::vector<HTMLExtractionBackfillCandidate> candidatesOf(std::vector<Row> rows) {
  std::vector<HTMLExtractionBackfillCandidate> candidates;
  candidates.reserve(rows.size());
  for (Row& row : rows) candidates.push_back(std::move(row.candidate));
  return candidates;
}

// The Set the queries filter on; nothing for a blank one.
std::optional<std::string> trimmedSetId(std::string_view setId) {
  std::string trimmed = trimWhitespaceAndNewlines(setId);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::vector<HTMLExtractionBackfillCandidate> ProcessingStateStore::listHTMLExtractionBackfillCandidates(
    std::string_view setId, std::int64_t limit) {
  database_.debugAssertOnDBOrReadQueue("listHTMLExtractionBackfillCandidates(setId:limit:)");
  const std::optional<std::string> set = trimmedSetId(setId);
  // SQLite reads a negative LIMIT as no limit at all.
  if (!set || limit <= 0) return {};
  const double now = std::floor(secondsSince1970(database_.clock().wallNow()));

  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  Statement statement(lease.get(), std::string(kCandidateSelect) + std::string(kNotYetExtracted) +
                                       std::string(kBackfillOrder));
  if (!statement.ok()) return {};
  detail::bindTextCopy(statement, 1, *set);
  sqlite3_bind_double(statement, 2, now);
  sqlite3_bind_int64(statement, 3, limit);
  std::optional<std::vector<Row>> rows = readRows(statement);
  if (!rows) return {};
  return candidatesOf(std::move(*rows));
}

std::vector<HTMLExtractionBackfillCandidate> ProcessingStateStore::listHTMLExtractionBackfillCandidates(
    const std::vector<std::int64_t>& itemIds, std::string_view setId, std::int64_t limit) {
  database_.debugAssertOnDBOrReadQueue("listHTMLExtractionBackfillCandidates(itemIds:setId:limit:)");
  const std::optional<std::string> set = trimmedSetId(setId);
  if (!set || limit <= 0) return {};
  std::vector<std::int64_t> ids;
  for (std::int64_t id : itemIds) {
    if (id > 0) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return {};

  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  // Each slice gives its newest rows up to the limit; the newest of those across all slices are
  // the newest of the whole list.
  std::vector<Row> merged;
  for (std::span<const std::int64_t> slice : detail::slicesOf(ids)) {
    Statement statement(lease.get(), std::string(kCandidateSelect) + " AND i.id IN (" +
                                         detail::placeholders(slice.size()) + ")" +
                                         std::string(kNewestModifiedFirst));
    if (!statement.ok()) return {};
    detail::bindTextCopy(statement, 1, *set);
    detail::bindInt64s(statement, 2, slice);
    sqlite3_bind_int64(statement, static_cast<int>(slice.size()) + 2, limit);
    std::optional<std::vector<Row>> rows = readRows(statement);
    if (!rows) return {};
    std::move(rows->begin(), rows->end(), std::back_inserter(merged));
  }
  std::sort(merged.begin(), merged.end(), [](const Row& a, const Row& b) {
    if (b.modifiedAt < a.modifiedAt) return true;
    if (a.modifiedAt < b.modifiedAt) return false;
    return a.candidate.itemId > b.candidate.itemId;
  });
  if (merged.size() > static_cast<std::size_t>(limit)) merged.resize(static_cast<std::size_t>(limit));
  return candidatesOf(std::move(merged));
}

}  // namespace quorvel
