// Item headers for the timeline, the semantic search and the web API: by ids, by modification-time
// window, by page and counted. All lenient: a failure gives an empty list or zero, never an error
// or a log line. No statement reads content.
#include "database/items/ItemStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

using detail::bindInt64s;
using detail::bindTextCopy;
using detail::bindTexts;
using detail::placeholders;
using detail::slicesOf;

constexpr std::string_view kUntitledNote = "Untitled Note";
constexpr std::string_view kVisible = "(i.deleted IS NULL OR i.deleted = 0)";

// The path of a by-id header: a non-empty "filepath" string of the metadata object as stored,
// else the trimmed display name, else nothing.
std::optional<std::string> resolvedPath(const std::optional<std::string>& metadataJSON,
                                        const std::string& displayName) {
  if (metadataJSON) {
    const nlohmann::json metadata = platform::parseBoundedJson(*metadataJSON);
    if (metadata.is_object()) {
      const auto found = metadata.find("filepath");
      if (found != metadata.end() && found->is_string()) {
        std::string path = found->get<std::string>();
        if (!path.empty()) return path;
      }
    }
  }
  std::string trimmed = trimWhitespaceAndNewlines(displayName);
  if (!trimmed.empty()) return trimmed;
  return std::nullopt;
}

// The file name of a file-system path without its final extension ("report.final" for
// "/Docs/report.final.pdf"); a trailing separator does not make the name empty.
std::string fileStem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::filesystem::path(std::string(path)).filename().stem().string();
}

std::string normalizedTitle(const std::string& storedTitle, const std::optional<std::string>& path) {
  std::string trimmed = trimWhitespaceAndNewlines(storedTitle);
  if (!trimmed.empty()) return trimmed;
  if (path) {
    std::string stem = fileStem(*path);
    if (!stem.empty()) return stem;
  }
  return std::string(kUntitledNote);
}

std::map<std::int64_t, std::string> invert(const std::map<std::string, std::int64_t>& namespaceToSourceId) {
  std::map<std::int64_t, std::string> inverted;
  for (const auto& [sourceNamespace, sourceId] : namespaceToSourceId) inverted[sourceId] = sourceNamespace;
  return inverted;
}

void sortNewestFirst(std::vector<ItemHeader>& headers) {
  std::sort(headers.begin(), headers.end(), [](const ItemHeader& a, const ItemHeader& b) {
    return a.modifiedAt != b.modifiedAt ? a.modifiedAt > b.modifiedAt : a.itemId < b.itemId;
  });
}

// The window and page query over the items of some sources. With up to 900 sources it is one
// statement with the paging in SQL; beyond that each slice returns its first offset + limit rows
// and the merged, re-sorted list is paged here, which selects the same rows.
struct HeaderQuery {
  std::optional<double> start;
  std::optional<double> endExclusive;
  std::optional<std::int64_t> limit;   // already raised to at least 1
  std::optional<std::int64_t> offset;  // already raised to at least 0; only with a limit
  // Walk the modification-time index newest first and stop at the page's end, instead of reading
  // every row of the sources and sorting them: the unary plus keeps the planner off the source
  // index. Only worth it when the sources hold enough of the items (pageWalkPays).
  bool walkNewestFirst = false;
};

// With facts, a walked page also reads the listing facts of its rows into them; a sorted one does
// not, as its sort would carry those columns for every row of the sources.
std::vector<ItemHeader> headersOfSources(sqlite3* handle, ReusableStatements& statements,
                                         const std::vector<std::int64_t>& sourceIds,
                                         const std::map<std::int64_t, std::string>& namespaceBySourceId,
                                         const HeaderQuery& query,
                                         ItemStore::TimelineBulkInfoMap* facts = nullptr) {
  const auto slices = slicesOf(sourceIds);
  const bool singleStatement = slices.size() <= 1;
  std::vector<ItemHeader> headers;
  const bool walk = query.walkNewestFirst && singleStatement;
  if (!walk) facts = nullptr;
  constexpr int kFirstListingColumn = 6;
  // A page that is not walked reads the sources' rows through their index and sorts them: the unary
  // plus keeps the planner from walking the date index for the order, which it does when its
  // statistics say a source holds its share of a library that one other source nearly fills.
  const bool sortSourcesRows = query.limit && !walk && !query.start && !query.endExclusive;
  for (const auto& slice : slices) {
    std::string sql =
        "SELECT i.id, i.display_name AS filepath, COALESCE(i.title, '') AS title, i.modified_at, "
        "i.word_count, i.source_id" +
        (facts != nullptr ? ", " + std::string(detail::kTimelineListingColumns) +
                                " FROM items i LEFT JOIN sources s ON i.source_id = s.id WHERE "
                          : std::string(" FROM items i WHERE ")) +
        std::string(walk ? "+" : "") + "i.source_id IN (" + placeholders(slice.size()) + ") AND " +
        std::string(kVisible);
    if (query.start) sql += " AND i.modified_at >= ?";
    if (query.endExclusive) sql += " AND i.modified_at < ?";
    // Equal times go by id, the order the date index holds them in, so the walk, the sort and the
    // merge of slices give the same pages whatever index a plan reads.
    sql += sortSourcesRows ? " ORDER BY +i.modified_at DESC, i.id" : " ORDER BY i.modified_at DESC, i.id";
    std::optional<std::int64_t> sliceLimit;
    std::optional<std::int64_t> sliceOffset;
    if (query.limit) {
      if (singleStatement) {
        sliceLimit = query.limit;
        sliceOffset = query.offset;
      } else {
        const std::int64_t offset = query.offset.value_or(0);
        sliceLimit = offset > std::numeric_limits<std::int64_t>::max() - *query.limit
                         ? std::numeric_limits<std::int64_t>::max()
                         : *query.limit + offset;
      }
      sql += sliceOffset ? " LIMIT ? OFFSET ?" : " LIMIT ?";
    }
    ReusableStatements::Lease statement = statements.take(handle, sql);
    if (!statement.ok()) {
      if (singleStatement) return {};
      continue;
    }
    int index = 1;
    bindInt64s(statement, index, slice);
    index += static_cast<int>(slice.size());
    if (query.start) sqlite3_bind_double(statement, index++, *query.start);
    if (query.endExclusive) sqlite3_bind_double(statement, index++, *query.endExclusive);
    if (sliceLimit) sqlite3_bind_int64(statement, index++, *sliceLimit);
    if (sliceOffset) sqlite3_bind_int64(statement, index++, *sliceOffset);
    while (statement.step() == SQLITE_ROW) {
      ItemHeader header = ItemHeader::fromSearchRow(statement);
      const auto found = namespaceBySourceId.find(sqlite3_column_int64(statement, 5));
      if (found != namespaceBySourceId.end()) header.sourceNamespace = found->second;
      if (facts != nullptr)
        detail::applyTimelineListingRow((*facts)[*header.itemId], statement, kFirstListingColumn);
      headers.push_back(std::move(header));
    }
  }
  if (!singleStatement) {
    sortNewestFirst(headers);
    if (query.limit) {
      const auto offset = static_cast<std::size_t>(
          std::min<std::int64_t>(query.offset.value_or(0), static_cast<std::int64_t>(headers.size())));
      headers.erase(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(offset));
      if (static_cast<std::uint64_t>(*query.limit) < headers.size()) {
        headers.resize(static_cast<std::size_t>(*query.limit));
      }
    }
  }
  return headers;
}

// Each namespace in order through one prepared lookup, reset for each; a namespace without a
// source row is skipped. Answers the source ids once each, with the namespace of each id.
std::pair<std::vector<std::int64_t>, std::map<std::int64_t, std::string>> resolveOneByOne(
    sqlite3* handle, ReusableStatements& statements, const std::vector<std::string>& namespaces) {
  std::vector<std::int64_t> sourceIds;
  std::map<std::int64_t, std::string> namespaceBySourceId;
  ReusableStatements::Lease statement =
      statements.take(handle, "SELECT id FROM sources WHERE namespace = ? LIMIT 1");
  if (!statement.ok()) return {};
  for (const std::string& sourceNamespace : namespaces) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    bindTextCopy(statement, 1, sourceNamespace);
    if (statement.step() != SQLITE_ROW) continue;
    const std::int64_t sourceId = sqlite3_column_int64(statement, 0);
    if (namespaceBySourceId.emplace(sourceId, sourceNamespace).second) sourceIds.push_back(sourceId);
  }
  return {std::move(sourceIds), std::move(namespaceBySourceId)};
}

// Whether walking the modification-time index newest first beats reading the sources' rows and
// sorting them. The walk reads about (offset + limit) * items / sourceRows rows, the sort reads
// sourceRows; so it pays once the sources hold at least sqrt((offset + limit) * items) rows. The
// count stops there, so deciding costs no more than that many entries of the covering source index;
// the largest row id stands in for the number of items (never fewer, so a doubt keeps the sort).
bool pageWalkPays(sqlite3* handle, ReusableStatements& statements, std::span<const std::int64_t> sourceIds,
                  const HeaderQuery& query) {
  if (!query.limit) return false;
  ReusableStatements::Lease largest = statements.take(handle, "SELECT MAX(id) FROM items");
  if (!largest.ok() || largest.step() != SQLITE_ROW) return false;
  const double items = static_cast<double>(sqlite3_column_int64(largest, 0));
  const double pageEnd = static_cast<double>(*query.limit) + static_cast<double>(query.offset.value_or(0));
  const double needed = std::ceil(std::sqrt(pageEnd * items));
  if (needed > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) return false;
  ReusableStatements::Lease counted =
      statements.take(handle, "SELECT COUNT(*) FROM (SELECT 1 FROM items WHERE source_id IN (" +
                                  placeholders(sourceIds.size()) + ") LIMIT ?)");
  if (!counted.ok()) return false;
  bindInt64s(counted, 1, sourceIds);
  const auto threshold = static_cast<std::int64_t>(needed);
  sqlite3_bind_int64(counted, static_cast<int>(sourceIds.size()) + 1, threshold);
  return counted.step() == SQLITE_ROW && sqlite3_column_int64(counted, 0) >= threshold;
}

}  // namespace

// ---- By ids, on a read queue ----------------------------------------------------------------------

std::vector<ItemHeader> ItemStore::getItemHeadersByIdsRead(const std::vector<std::int64_t>& itemIds) {
  database_.debugAssertOnReadQueue("getItemHeadersByIdsRead(itemIds:)");
  if (itemIds.empty()) return {};
  const std::vector<std::int64_t> ids = detail::distinctIds(itemIds);
  ReadLease lease = database_.internals().readLease();
  std::vector<ItemHeader> headers;
  for (const auto& slice : slicesOf(ids)) {
    Statement statement(lease.get(),
                        "SELECT i.id, i.title, i.display_name, i.modified_at, i.word_count, s.namespace, "
                        "i.metadata_json FROM items i LEFT JOIN sources s ON i.source_id = s.id "
                        "WHERE i.id IN (" +
                            placeholders(slice.size()) + ") AND " + std::string(kVisible));
    // A batch that cannot be prepared contributes nothing; the others still run.
    if (!statement.ok()) continue;
    bindInt64s(statement, 1, slice);
    while (statement.step() == SQLITE_ROW) {
      ItemHeader header;
      const std::int64_t rowId = sqlite3_column_int64(statement, 0);
      header.id = ItemHeader::noteId(rowId);
      header.type = ItemType::note;
      header.itemId = rowId;
      header.filepath = resolvedPath(columnNullableText(statement, 6), columnText(statement, 2));
      header.title = normalizedTitle(columnText(statement, 1), header.filepath);
      header.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 3));
      header.wordCount = sqlite3_column_int64(statement, 4);
      header.sourceNamespace = columnNullableText(statement, 5);
      headers.push_back(std::move(header));
    }
  }
  sortNewestFirst(headers);
  return headers;
}

// ---- Asynchronous forms on the user-interface read queue ------------------------------------------

asio::awaitable<std::vector<ItemHeader>> ItemStore::loadItemHeaders(std::vector<std::int64_t> itemIds,
                                                                    std::vector<std::string> namespaces) {
  if (itemIds.empty() || namespaces.empty()) return detail::readyValue(std::vector<ItemHeader>{});
  // Namespaces are matched exactly as given: " n" is not "n".
  auto block = [this, ids = detail::distinctIds(itemIds), names = detail::distinctTexts(namespaces)] {
    ReadLease lease = database_.internals().readLease();
    std::vector<ItemHeader> headers;
    // An item has one source, so each (id, namespace) pair matches at most one row and the slices
    // of both lists together give what one statement would.
    for (const auto& nameSlice : slicesOf(names)) {
      for (const auto& idSlice : slicesOf(ids)) {
        Statement statement(lease.get(),
                            "SELECT i.id, i.display_name AS filepath, COALESCE(i.title, '') AS title, "
                            "i.modified_at, i.word_count, s.namespace FROM items i "
                            "JOIN sources s ON s.id = i.source_id WHERE i.id IN (" +
                                placeholders(idSlice.size()) + ") AND s.namespace IN (" +
                                placeholders(nameSlice.size()) + ") AND " + std::string(kVisible));
        if (!statement.ok()) continue;
        bindInt64s(statement, 1, idSlice);
        bindTexts(statement, static_cast<int>(idSlice.size()) + 1, nameSlice);
        while (statement.step() == SQLITE_ROW) {
          ItemHeader header = ItemHeader::fromSearchRow(statement);
          header.sourceNamespace = columnNullableText(statement, 5);
          headers.push_back(std::move(header));
        }
      }
    }
    return headers;
  };
  return database_.performRead(std::move(block));
}

asio::awaitable<std::vector<ItemHeader>> ItemStore::listItemHeadersModifiedAtWindow(
    std::vector<std::string> sourceNamespaces, ModifiedAtWindow modifiedAtWindow,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  std::vector<std::string> names = detail::normalizedNamespaces(sourceNamespaces);
  if (names.empty()) return detail::readyValue(std::vector<ItemHeader>{});
  if (!modifiedAtWindow.start && !modifiedAtWindow.endExclusive) {
    return detail::readyValue(std::vector<ItemHeader>{});
  }
  HeaderQuery query;
  if (modifiedAtWindow.start) query.start = secondsSince1970(*modifiedAtWindow.start);
  if (modifiedAtWindow.endExclusive) query.endExclusive = secondsSince1970(*modifiedAtWindow.endExclusive);
  if (limit) {
    query.limit = std::max<std::int64_t>(*limit, 1);
    // Without a limit an offset has no paging clause to go into.
    if (offset) query.offset = std::max<std::int64_t>(*offset, 0);
  }
  auto block = [this, names = std::move(names), query] {
    ReadLease lease = database_.internals().readLease();
    const NamespaceSourceIds resolved = SearchIndexStore::resolveNamespaceSourceIds(names, lease.get());
    if (resolved.sourceIds.empty()) return std::vector<ItemHeader>{};
    return headersOfSources(lease.get(), database_.reusableStatements(), resolved.sourceIds,
                            invert(resolved.namespaceToSourceId), query);
  };
  return database_.performRead(std::move(block));
}

std::vector<ItemHeader> ItemStore::listItemHeadersPageRead(const std::vector<std::string>& sourceNamespaces,
                                                           std::int64_t offset, std::int64_t limit) {
  database_.debugAssertOnReadQueue("listItemHeadersPageRead(sourceNamespaces:offset:limit:)");
  return readHeadersPage(sourceNamespaces, offset, limit, nullptr);
}

std::pair<std::vector<ItemHeader>, ItemStore::TimelineBulkInfoMap> ItemStore::listTimelineListingPageRead(
    const std::vector<std::string>& sourceNamespaces, std::int64_t offset, std::int64_t limit,
    std::string_view lang, bool includeSummaryText) {
  database_.debugAssertOnReadQueue("listTimelineListingPageRead(sourceNamespaces:offset:limit:lang:)");
  TimelineBulkInfoMap facts;
  std::vector<ItemHeader> headers = readHeadersPage(sourceNamespaces, offset, limit, &facts);
  std::vector<std::int64_t> ids;
  ids.reserve(headers.size());
  for (const ItemHeader& header : headers) ids.push_back(*header.itemId);
  if (facts.empty()) return {std::move(headers), getTimelineListingInfo(ids, lang, includeSummaryText)};
  // A walked page lists each row once.
  ReadLease lease = database_.internals().readLease();
  for (const auto& slice : slicesOf(ids))
    detail::readTimelineSummaryFacts(lease.get(), database_.reusableStatements(), slice, lang,
                                     includeSummaryText, facts);
  return {std::move(headers), std::move(facts)};
}

std::vector<ItemHeader> ItemStore::readHeadersPage(const std::vector<std::string>& sourceNamespaces,
                                                   std::int64_t offset, std::int64_t limit,
                                                   TimelineBulkInfoMap* facts) {
  const std::vector<std::string> names = detail::normalizedNamespaces(sourceNamespaces);
  if (names.empty()) return {};
  HeaderQuery query;
  query.limit = std::max<std::int64_t>(limit, 1);
  query.offset = std::max<std::int64_t>(offset, 0);
  ReadLease lease = database_.internals().readLease();
  ReusableStatements& statements = database_.reusableStatements();
  auto [sourceIds, namespaceBySourceId] = resolveOneByOne(lease.get(), statements, names);
  if (sourceIds.empty()) return {};
  if (sourceIds.size() <= detail::kMaxIdsPerStatement) {
    // The decision depends on the sources, where the page ends and the rows.
    std::string scope = std::to_string(*query.limit) + "+" + std::to_string(*query.offset);
    for (const std::int64_t sourceId : sourceIds) scope.append(",").append(std::to_string(sourceId));
    DatabaseReading before = readDatabaseReading(database_, lease.get(), std::move(scope));
    if (auto known = pageWalkMemo_.valueIfUnchanged(before)) {
      query.walkNewestFirst = *known;
    } else {
      query.walkNewestFirst = pageWalkPays(lease.get(), statements, sourceIds, query);
      pageWalkMemo_.record(std::move(before), query.walkNewestFirst);
    }
  }
  return headersOfSources(lease.get(), statements, sourceIds, namespaceBySourceId, query, facts);
}

std::int64_t ItemStore::countItemHeadersRead(const std::vector<std::string>& sourceNamespaces) {
  database_.debugAssertOnReadQueue("countItemHeadersRead(sourceNamespaces:)");
  const std::vector<std::string> names = detail::normalizedNamespaces(sourceNamespaces);
  if (names.empty()) return 0;
  ReadLease lease = database_.internals().readLease();
  // The count does not depend on the namespaces' order or repeats.
  std::vector<std::string> scopeNames = names;
  std::sort(scopeNames.begin(), scopeNames.end());
  scopeNames.erase(std::unique(scopeNames.begin(), scopeNames.end()), scopeNames.end());
  std::string scope;
  for (const std::string& name : scopeNames) scope.append(name).push_back('\n');
  DatabaseReading before = readDatabaseReading(database_, lease.get(), std::move(scope));
  if (auto unchanged = headerCountMemo_.valueIfUnchanged(before)) return *unchanged;
  ReusableStatements& statements = database_.reusableStatements();
  const std::vector<std::int64_t> sourceIds = resolveOneByOne(lease.get(), statements, names).first;
  std::int64_t total = 0;
  // Distinct source ids, so the slices count disjoint rows. The sources' rows are counted from
  // the covering source index and their deleted rows, found through the deleted index, taken
  // off: no row of the table is read, where testing each row's flag read all of them.
  for (const auto& slice : slicesOf(sourceIds)) {
    const std::string list = placeholders(slice.size());
    ReusableStatements::Lease statement = statements.take(
        lease.get(), "SELECT (SELECT COUNT(*) FROM items WHERE source_id IN (" + list +
                         ")) - (SELECT COUNT(*) FROM items i WHERE +i.source_id IN (" + list + ") AND NOT " +
                         std::string(kVisible) + " AND (i.deleted > 0 OR i.deleted < 0))");
    if (!statement.ok()) return 0;
    bindInt64s(statement, 1, slice);
    bindInt64s(statement, static_cast<int>(slice.size()) + 1, slice);
    if (statement.step() != SQLITE_ROW) return total;
    total += sqlite3_column_int64(statement, 0);
  }
  headerCountMemo_.record(std::move(before), total);
  return total;
}

asio::awaitable<std::vector<ItemHeader>> ItemStore::listItemHeadersPageAsync(
    std::vector<std::string> sourceNamespaces, std::int64_t offset, std::int64_t limit) {
  std::vector<std::string> names = detail::normalizedNamespaces(sourceNamespaces);
  if (names.empty()) return detail::readyValue(std::vector<ItemHeader>{});
  auto block = [this, names = std::move(names), offset, limit] {
    return listItemHeadersPageRead(names, offset, limit);
  };
  return database_.performRead(std::move(block));
}

asio::awaitable<std::int64_t> ItemStore::countItemHeadersAsync(std::vector<std::string> sourceNamespaces) {
  std::vector<std::string> names = detail::normalizedNamespaces(sourceNamespaces);
  if (names.empty()) return detail::readyValue<std::int64_t>(0);
  auto block = [this, names = std::move(names)] { return countItemHeadersRead(names); };
  return database_.performRead(std::move(block));
}

// ---- Namespace resolution -------------------------------------------------------------------------

}  // namespace quorvel
