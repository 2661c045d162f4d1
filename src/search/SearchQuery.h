// One committed search as the search controller builds it and the searches read it: the scope, the
// options, the text with its parsed tree and parse errors, and the entry a recent search leaves.
// Plain immutable values that cross threads freely.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/SearchExpression.h"

namespace quorvel {

// Which text of an item is searched. The raw values, which are also the case names, are the stored
// form (recent searches, the selected-scope setting) and the form accepted from outside.
enum class SearchScope {
  semantic,  // embedding search; the SQL builders treat it like full
  titles,    // title and AI title
  tags,      // tags only
  full,      // title, AI title, tags and summary
  deep,      // as full, and the item's content
};

// allCases: the declaration order.
inline constexpr std::array<SearchScope, 5> kSearchScopes = {
    SearchScope::semantic, SearchScope::titles, SearchScope::tags, SearchScope::full, SearchScope::deep,
};

std::string_view rawValue(SearchScope scope);
std::string_view toString(SearchScope scope);
// "Semantic", "Titles", "Tags", "Summary", "Content".
std::string_view displayName(SearchScope scope);
// Exact, case-sensitive match of a raw value.
std::optional<SearchScope> searchScopeFromRawValue(std::string_view raw);
// How user input and stored strings are read: trimmed of white space and line breaks and lower-cased,
// then "tags", "summary" and "full" give full, "content" and "deep" give deep, and any other text
// goes through the raw values. Nothing for an absent value or an unknown one (the empty text
// included); callers choose their own default.
std::optional<SearchScope> searchScopeFromUserFacingRaw(std::optional<std::string_view> raw);

// The longest query any search road runs, in user-perceived characters (trimmed): the web and
// loopback routes answer longer ones 400 with the message, the desktop field shows it. A query of
// thousands of terms costs its searches seconds and gigabytes.
inline constexpr std::int64_t kMaxSearchQueryCharacters = 500;
inline constexpr std::string_view kSearchQueryTooLongMessage = "Query too long (max 500 characters).";
// What the search field says of a query without a word or filter a search can look for (the index
// keeps neither punctuation nor symbols), and of a syntax problem the parser gave no words for.
inline constexpr std::string_view kSearchQueryNothingToSearchMessage =
    "Nothing to search for: the query has no words, only punctuation or symbols.";
inline constexpr std::string_view kSearchQuerySyntaxMessage = "The query could not be read.";

// A problem the parser met, or one the SQL builders report about a tree.
struct SearchParserError {
  enum class Kind {
    unexpectedToken,       // text: a fixed message or the offending token
    invalidDate,           // text: what followed the date operator
    unknownField,          // text: the keyword with its colon and the value as typed ("is:bogus")
    unmatchedParenthesis,  // no text
    emptyList,             // no text; reserved, the parser reports an empty list as a missing value
  };

  Kind kind = Kind::unexpectedToken;
  // Empty for the two cases without text.
  std::string text;

  static SearchParserError unexpectedToken(std::string text) {
    return {Kind::unexpectedToken, std::move(text)};
  }
  static SearchParserError invalidDate(std::string text) { return {Kind::invalidDate, std::move(text)}; }
  static SearchParserError unknownField(std::string text) { return {Kind::unknownField, std::move(text)}; }
  static SearchParserError unmatchedParenthesis() { return {Kind::unmatchedParenthesis, {}}; }
  static SearchParserError emptyList() { return {Kind::emptyList, {}}; }

  bool operator==(const SearchParserError&) const = default;
};

struct SearchOptions {
  // Whether the fuzzy title pass may add results to a text search.
  bool fuzzyTitlesEnabled = false;

  // Fuzzy titles off.
  static SearchOptions empty() { return {}; }

  bool operator==(const SearchOptions&) const = default;
};

struct SearchQuery {
  // As the user typed it.
  std::string text;
  SearchScope scope = SearchScope::full;
  SearchOptions options;
  // Absent when the text has no usable token.
  std::optional<SearchExpression> parsed;
  // Every problem the parser met, in the order met; empty for a clean parse.
  std::vector<SearchParserError> errors;

  // The text without leading and trailing white space and line breaks: the form every plain-text
  // fallback, log line and emptiness test uses.
  std::string normalizedText() const;
  // A copy with another scope; the tree is carried over, not parsed again.
  SearchQuery updatingScope(SearchScope newScope) const;
  // No text, scope full, no options, no tree, no errors.
  static SearchQuery empty() { return {}; }

  // Field by field; error lists compare element by element, so their order counts.
  bool operator==(const SearchQuery&) const = default;
};

struct RecentSearchEntry {
  std::string text;
  SearchScope scope = SearchScope::full;
  std::chrono::system_clock::time_point lastUsed{};

  bool operator==(const RecentSearchEntry&) const = default;
};

}  // namespace quorvel
