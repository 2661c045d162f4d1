/*
 * Prepares the pieces of the item reads' SQL and runs two small lookups itself. A list of keys is
 * made distinct, given one parameter mark per value and then bound in the same order, so marks and
 * values must come from the same slice. Statements that name an index get a second attempt without
 * it. Nothing here keeps state between calls; failures come back as an empty optional, a zero or a
 * statement that is not ok.
 */
#include "database/ItemReadSupport.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

#include "core/text/TextUtils.h"
#include "database/Statement.h"

namespace quorvel::detail {

std::vector<std::int64_t> distinctIds(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> result;
  result.reserve(ids.size());
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t id : ids) {
    // insert reports true only for a value not yet seen, so 7, 3, 7 gives 7, 3.
    if (seen.insert(id).second) result.push_back(id);
  }
  return result;
}

std::vector<std::string> distinctTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> result;
  // The views point into the caller's strings, not into result, whose growth may move its strings.
  std::set<std::string_view> seen;
  for (const std::string& text : texts) {
    if (seen.insert(text).second) result.push_back(text);
  }
  return result;
}

std::string placeholders(std::size_t count) {
  std::string text;
  text.reserve(count * 2);
  // A count of 3 gives "?,?,?", and 0 gives empty text.
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

namespace {

// The text without any INDEXED BY clause.
std::string withoutIndexHints(std::string_view sql) {
  static constexpr std::string_view kHint = " INDEXED BY ";
  std::string plain(sql);
  // The erased part includes the space before the hint but not the one after the name: "items
  // INDEXED BY idx_a WHERE" becomes "items WHERE". The search resumes at the cut, so further hints
  // go too. Only this exact spelling, upper case with single spaces, is found.
  for (std::size_t at = plain.find(kHint); at != std::string::npos; at = plain.find(kHint, at)) {
    std::size_t end = at + kHint.size();
    while (end < plain.size() && (std::isalnum(static_cast<unsigned char>(plain[end])) || plain[end] == '_'))
      ++end;
    plain.erase(at, end - at);
  }
  return plain;
}

}  // namespace

Statement prepareIndexed(sqlite3* handle, std::string_view sql) {
  Statement statement(handle, sql);
  // Without a connection a second attempt could not succeed either.
  if (statement.ok() || handle == nullptr) return statement;
  return Statement(handle, withoutIndexHints(sql));
}

ReusableStatements::Lease takeIndexed(ReusableStatements& statements, sqlite3* handle, std::string_view sql) {
  ReusableStatements::Lease statement = statements.take(handle, sql);
  if (statement.ok() || handle == nullptr) return statement;
  return statements.take(handle, withoutIndexHints(sql));
}

int bindTextCopy(sqlite3_stmt* statement, int index, std::string_view text) {
  // Without a NUL, find gives npos and the whole size wins; "ab", NUL, "cd" binds 2 bytes.
  const std::size_t length = std::min(text.size(), text.find('\0'));
  // SQLite binds NULL for a null pointer, whatever the length, hence the literal.
  return sqlite3_bind_text64(statement, index, text.data() != nullptr ? text.data() : "", length,
                             SQLITE_TRANSIENT, SQLITE_UTF8);
}

void bindInt64s(sqlite3_stmt* statement, int firstIndex, std::span<const std::int64_t> values) {
  int index = firstIndex;
  for (std::int64_t value : values) sqlite3_bind_int64(statement, index++, value);
}

void bindTexts(sqlite3_stmt* statement, int firstIndex, std::span<const std::string> values) {
  int index = firstIndex;
  for (const std::string& value : values) bindTextCopy(statement, index++, value);
}

std::optional<double> columnOptionalDouble(sqlite3_stmt* statement, int column) {
  // Asked first because SQLite reads a NULL column as 0.0.
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(statement, column);
}

std::vector<std::string> normalizedNamespaces(const std::vector<std::string>& namespaces) {
  std::vector<std::string> result;
  for (const std::string& sourceNamespace : namespaces) {
    std::string trimmed = trimWhitespaceAndNewlines(sourceNamespace);
    if (!trimmed.empty()) result.push_back(std::move(trimmed));
  }
  return result;
}

// Compares the text untrimmed, as passed.
std::optional<std::int64_t> sourceIdForNamespace(sqlite3* handle, std::string_view sourceNamespace) {
  Statement statement(handle, "SELECT id FROM sources WHERE namespace = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, sourceNamespace);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

std::int64_t scalarCount(sqlite3* handle, std::string_view sql) {
  Statement statement(handle, sql);
  if (!statement.ok() || statement.step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(statement, 0);
}

}  // namespace quorvel::detail
