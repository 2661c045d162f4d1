// Small helpers shared by the item store's list and count reads: id slices for IN lists,
// placeholder text, lenient column reads and the namespace rules of the header queries. Internal
// to the database folder.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/ReusableStatements.h"
#include "database/Statement.h"

namespace quorvel {
struct TimelineBulkInfo;
}

namespace quorvel::detail {

// The house limit on values bound into one IN list; SQLite's own limit is far higher, but a list
// beyond it would make the whole statement fail and the read come back empty.
inline constexpr std::size_t kMaxIdsPerStatement = 900;

// Each id once, in the order of its first appearance, so that a repeated id yields one row
// whichever slice it would have fallen in.
std::vector<std::int64_t> distinctIds(const std::vector<std::int64_t>& ids);
std::vector<std::string> distinctTexts(const std::vector<std::string>& texts);

// Consecutive slices of at most kMaxIdsPerStatement values.
template <class T>
std::vector<std::span<const T>> slicesOf(const std::vector<T>& values) {
  std::vector<std::span<const T>> slices;
  for (std::size_t start = 0; start < values.size(); start += kMaxIdsPerStatement) {
    const std::size_t count = std::min(kMaxIdsPerStatement, values.size() - start);
    slices.emplace_back(values.data() + start, count);
  }
  return slices;
}

// "?,?,?" for count values.
std::string placeholders(std::size_t count);

// Binds a transient copy cut at the first NUL, as the writers bind, so a key matches what was
// stored; an empty view binds empty text, never NULL.
int bindTextCopy(sqlite3_stmt* statement, int index, std::string_view text);
void bindInt64s(sqlite3_stmt* statement, int firstIndex, std::span<const std::int64_t> values);
void bindTexts(sqlite3_stmt* statement, int firstIndex, std::span<const std::string> values);

std::optional<double> columnOptionalDouble(sqlite3_stmt* statement, int column);

// Each namespace trimmed of white space and line breaks, blank ones dropped; order and duplicates
// kept.
std::vector<std::string> normalizedNamespaces(const std::vector<std::string>& namespaces);

// "SELECT id FROM sources WHERE namespace = ? LIMIT 1"; nothing when the statement fails or finds
// no row.
std::optional<std::int64_t> sourceIdForNamespace(sqlite3* handle, std::string_view sourceNamespace);

// Column 0 of the first row as an integer; 0 when the statement fails to prepare or gives no row.
std::int64_t scalarCount(sqlite3* handle, std::string_view sql);

// A read that must reach the items through its index whatever statistics the planner holds names
// the index with INDEXED BY. Prepared as written; when an index it names is missing (a file whose
// upgrade could not make it), prepared again without naming any, so the read still answers.
Statement prepareIndexed(sqlite3* handle, std::string_view sql);
// The same for a statement kept prepared on the connection (the polls that run while nothing
// happens): the kept form is the one that prepared, so a file without the index prepares the
// failing text again each time only as long as the index is missing.
ReusableStatements::Lease takeIndexed(ReusableStatements& statements, sqlite3* handle, std::string_view sql);

// An awaitable that completes with the value without suspending: inputs that can yield nothing
// answer before the start-up is awaited.
template <class T>
asio::awaitable<T> readyValue(T value) {
  co_return value;
}

// The columns of an item's row a listing shows beside its header, over "items i LEFT JOIN sources
// s ON i.source_id = s.id"; applyTimelineListingRow reads them, from column first on, into info.
inline constexpr std::string_view kTimelineListingColumns =
    "i.title_model, s.namespace, s.type, i.metadata_json, i.stable_uuid, i.processing_state, i.is_starred, "
    "i.failure_kind";
void applyTimelineListingRow(TimelineBulkInfo& info, sqlite3_stmt* row, int first);
// The summary facts of the ids (at most kMaxIdsPerStatement) in the language, into infos.
void readTimelineSummaryFacts(sqlite3* handle, ReusableStatements& statements,
                              std::span<const std::int64_t> ids, std::string_view lang,
                              bool includeSummaryText,
                              std::unordered_map<std::int64_t, TimelineBulkInfo>& infos);

}  // namespace quorvel::detail
