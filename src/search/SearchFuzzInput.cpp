/*
 * Runs one text through the parser and then through both SQL builders, and returns a message for
 * the first check that fails. The parser's tree goes on to the builders even when the parse
 * reported errors, so half-formed queries are exercised too. Each statement that comes back is
 * split into words, which are compared with a fixed list, and its placeholders are counted against
 * its bound values. The clock and calendar are function statics, built on the first call that
 * reaches them and shared by later ones.
 */
#include "search/SearchFuzzInput.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <vector>

#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "search/SearchParser.h"
#include "search/SearchQuery.h"
#include "search/SearchSQLBuilder.h"

namespace quorvel {

namespace {

// Every word the builders write into a statement; the rest of its text is spaces and parentheses.
const std::set<std::string_view>& searchSQLWords() {
  static const std::set<std::string_view> words = {
      "SELECT", "id",        "FROM",   "rowid",         "AS",    "search_index", "WHERE", "MATCH", "?",
      "UNION",  "INTERSECT", "EXCEPT", "content_index", "items", "deleted",      "IS",    "NULL",  "OR",
      "=",      "0"};
  return words;
}

// Words are compared whole and case-sensitively, so a builder that starts writing a new keyword,
// column or table needs it added to the list first.
std::optional<std::string> checkSearchSQL(const DeepSearchSQLMatch& match, std::string_view builder) {
  std::size_t placeholders = 0;
  std::size_t start = 0;
  const std::string& sql = match.sql;
  while (start < sql.size()) {
    // Without another separator the word runs to the end of the text. "(id = ?)" gives an empty
    // piece, which is skipped, then "id", "=" and "?", so one placeholder.
    const std::size_t end = std::min(sql.find_first_of(" ()", start), sql.size());
    if (end > start) {
      const std::string_view word = std::string_view(sql).substr(start, end - start);
      if (!searchSQLWords().contains(word))
        return std::string(builder) + " wrote \"" + std::string(word) + "\" into its SQL";
      if (word == "?") ++placeholders;
    }
    start = end + 1;
  }
  if (placeholders != match.parameters.size()) {
    return std::string(builder) + " bound " + std::to_string(match.parameters.size()) + " values to " +
           std::to_string(placeholders) + " placeholders";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkSearchInput(std::string_view input) {
  // Every road refuses a longer query before it is parsed (the desktop field, the web and loopback
  // routes): what is past the bound is text no search runs.
  if (characterCount(trimWhitespaceAndNewlines(input)) > kMaxSearchQueryCharacters) return std::nullopt;
  const SearchParser::Result first = SearchParser::parse(input);
  const SearchParser::Result second = SearchParser::parse(input);
  if (first.expression != second.expression || first.errors != second.errors)
    return "two parses of one text differ";

  // A fixed day (2025-01-01) for the day shortcuts, so one input always builds the same statement.
  static platform::ManualExecutor executor;
  static const platform::ManualClock clock(executor);
  static const std::unique_ptr<icu::Calendar> calendar = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto made = std::make_unique<icu::GregorianCalendar>(*icu::TimeZone::getGMT(), status);
    // On failure the half-made calendar stays with made, which frees it, and the builder is handed
    // a null pointer.
    return std::unique_ptr<icu::Calendar>(U_SUCCESS(status) ? made.release() : nullptr);
  }();
  constexpr std::array<SearchScope, 5> kScopes = {SearchScope::semantic, SearchScope::titles,
                                                  SearchScope::tags, SearchScope::full, SearchScope::deep};
  for (const SearchScope scope : kScopes) {
    SearchSQLBuilder builder(scope, first.expression, clock, calendar.get());
    const SearchSQLComponents components = builder.build();
    if (components.idMatch) {
      // A scope may give a match text or a row id statement, or neither, but not both.
      if (components.ftsClause) return "both a match text and a row id statement";
      if (auto failure = checkSearchSQL(*components.idMatch, "the search builder")) return failure;
    }
  }
  // This builder takes no scope, so one run per input is enough.
  if (const auto deep = DeepSearchSQLBuilder(first.expression).build()) {
    if (auto failure = checkSearchSQL(*deep, "the deep builder")) return failure;
  }
  return std::nullopt;
}

}  // namespace quorvel
