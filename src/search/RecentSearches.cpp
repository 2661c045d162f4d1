/*
 * Runs the SQL behind the recent-search list on SQLite. Recording a search does an upsert and then
 * a trim inside one write-connection call, so the list is back at its limit after each recorded
 * text. Fetching reads a bounded, newest-first list and turns rows into entries, and clearing
 * deletes the rows. The write functions assert the database queue and the fetch asserts a read
 * queue before touching anything.
 */
#include "search/RecentSearches.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"

namespace quorvel {

namespace {

// The conflict clause needs a unique index over query and scope, without which SQLite refuses to
// prepare the statement. Repeating a search refreshes its time instead of adding a row, while the
// same text in two scopes keeps two rows.
constexpr std::string_view kRecordSql =
    "INSERT INTO recent_searches (query, scope, last_used)\n"
    "VALUES (?, ?, strftime('%s','now'))\n"
    "ON CONFLICT(query, scope) DO UPDATE SET last_used=excluded.last_used";

// With five rows and a limit of 3, the inner select picks the three newest and the other two go. A
// limit of 0 empties the table, and SQLite reads a negative one as no bound, so nothing is
// deleted.
constexpr std::string_view kTrimSql =
    "DELETE FROM recent_searches\n"
    "WHERE rowid NOT IN (\n"
    "SELECT rowid FROM recent_searches ORDER BY last_used DESC LIMIT ?\n"
    ")";

constexpr std::string_view kFetchSql =
    "SELECT query, scope, last_used\n"
    "FROM recent_searches\n"
    "ORDER BY last_used DESC\n"
    "LIMIT ?";

constexpr std::string_view kClearSql = "DELETE FROM recent_searches;";

}  // namespace

void recordRecentSearch(SourcesDatabase& db, std::string_view query, SearchScope scope, std::int32_t limit) {
  db.debugAssertOnDBQueue("recordRecentSearch(query:scope:limit:)");
  const std::string trimmed = trimWhitespaceAndNewlines(query);
  if (trimmed.empty()) return;
  db.withWriteConnection("recordRecentSearch(query:scope:limit:)", [&](sqlite3* connection) {
    // A statement that cannot be prepared is skipped without a line; a failed step is logged with
    // the connection's message, read before the statement is finalised.
    Statement upsert(connection, kRecordSql);
    if (upsert.ok()) {
      db.bindText(trimmed, upsert, 1);
      db.bindText(rawValue(scope), upsert, 2);
      if (upsert.step() != SQLITE_DONE) {
        LogError("Error recording recent search: " + SourcesDatabase::sqliteMessage(connection),
                 LogCategory::database);
      }
    }

    Statement trim(connection, kTrimSql);
    if (trim.ok()) {
      sqlite3_bind_int(trim, 1, limit);
      if (trim.step() != SQLITE_DONE) {
        LogError("Error trimming recent searches: " + SourcesDatabase::sqliteMessage(connection),
                 LogCategory::database);
      }
    }
  });
}

std::vector<RecentSearchEntry> fetchRecentSearches(SourcesDatabase& db, std::int32_t limit) {
  db.debugAssertOnReadQueue("fetchRecentSearches(limit:)");
  std::vector<RecentSearchEntry> entries;
  db.withReadConnection([&](sqlite3* connection) {
    Statement statement(connection, kFetchSql);
    if (!statement.ok()) return;
    sqlite3_bind_int(statement, 1, limit);
    while (statement.step() == SQLITE_ROW) {
      std::optional<std::string> text = columnNullableText(statement, 0);
      std::optional<std::string> scopeText = columnNullableText(statement, 1);
      if (!text || !scopeText) continue;
      // Older rows may hold "tags" or a scope this program no longer knows; the reader's rules map
      // the first to full and leave the second out.
      const std::optional<SearchScope> scope = searchScopeFromUserFacingRaw(*scopeText);
      // Skipped rows still count against the SQL limit: ten fetched rows with two unknown scopes
      // give eight entries.
      if (!scope) continue;
      entries.push_back(RecentSearchEntry{std::move(*text), *scope,
                                          dateFromSecondsSince1970(sqlite3_column_double(statement, 2))});
    }
  });
  return entries;
}

void clearRecentSearches(SourcesDatabase& db) {
  db.debugAssertOnDBQueue("clearRecentSearches()");
  db.executeSQL(kClearSql);
}

}  // namespace quorvel
