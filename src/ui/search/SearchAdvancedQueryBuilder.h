// Writes search-language text for the advanced search editor: renders parsed trees back as text with
// the fewest parentheses that keep their meaning, puts a builder token into a draft (in place of a
// filter of the same kind when the draft has one) and folds a date filter into a draft. Pure static
// functions that keep no state; callable on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/calendar.h>

#include "search/SearchExpression.h"

namespace quorvel {

class SearchAdvancedQueryBuilder {
 public:
  using Date = std::chrono::system_clock::time_point;

  // ---- What the editor calls ---------------------------------------------------------------------

  // The text Apply runs: the draft with its white space collapsed and, with a non-empty date clause,
  // its own day and date filters dropped and the rest parenthesised before " AND " and the clause.
  static std::string canonicalQuery(std::string_view baseText, std::optional<std::string_view> dateClause);
  // The draft after a builder button: the token replaces the draft's first filter of its kind where
  // it stood (later ones are dropped), or is appended after one space.
  static std::string applyBuilderToken(std::string_view baseText, std::string_view token);
  // "date>=" and the day of the date in the calendar.
  static std::string fromDateClause(Date date, const icu::Calendar& calendar);
  // The earlier day first, whichever order the dates come in.
  static std::string betweenDateClause(Date start, Date end, const icu::Calendar& calendar);

  // ---- The format's building blocks, public so that their rules are testable ----------------------

  // The kinds of leaf filter one builder token replaces.
  enum class BuilderFilterFamily : std::uint8_t { title, tag, day, date, flagStarred, flagYouTube, failure };
  // A set of families, one bit per family.
  class FilterFamilies {
   public:
    constexpr FilterFamilies() = default;
    constexpr FilterFamilies(std::initializer_list<BuilderFilterFamily> families) {
      for (BuilderFilterFamily family : families) bits_ |= bit(family);
    }
    constexpr bool contains(BuilderFilterFamily family) const { return (bits_ & bit(family)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    bool operator==(const FilterFamilies&) const = default;

   private:
    static constexpr std::uint8_t bit(BuilderFilterFamily family) {
      return static_cast<std::uint8_t>(1u << static_cast<unsigned>(family));
    }
    std::uint8_t bits_ = 0;
  };

  // From loosest to tightest binding.
  enum class RenderPrecedence : std::uint8_t { or_ = 0, and_ = 1, not_ = 2, leaf = 3 };

  // A tree after filters were taken out: nothing when no part of it is left.
  struct ExpressionEdit {
    std::optional<SearchExpression> expression;
    bool changed = false;
  };
  struct TextEdit {
    std::string text;
    bool changed = false;
    bool operator==(const TextEdit&) const = default;
  };

  // Every run of white space (line breaks included) becomes one space; both ends are trimmed.
  static std::string normalizeWhitespace(std::string_view text);
  // Trimmed; quoted when it holds white space, ":", "(" or ")", and an empty value is written "".
  static std::string formatTermValue(std::string_view value);
  static std::string renderTerm(const SearchTerm& term);
  static std::string_view comparatorToken(DateComparisonOperator op);
  // Parenthesised only where the parent binds tighter than the node; never at the top.
  static std::string renderExpression(const SearchExpression& expression,
                                      std::optional<RenderPrecedence> parentPrecedence = std::nullopt);
  static RenderPrecedence precedence(const SearchExpression& expression);
  // "yyyy-MM-dd" in the calendar's own zone, with ASCII digits whatever the locale.
  static std::string isoDate(Date date, const icu::Calendar& calendar);
  // Gregorian at offset zero: the calendar the search language reads its dates in.
  static std::unique_ptr<icu::Calendar> utcCalendar();
  static bool looksLikeDateComparatorToken(std::string_view token);
  static FilterFamilies builderTokenReplacementFamilies(std::string_view token);
  // True for a leaf whose family is in the set; never for terms of any field or for operators.
  static bool matchesFilterFamilies(const SearchExpression& expression, FilterFamilies families);
  static ExpressionEdit removeFilters(const SearchExpression& expression, FilterFamilies families);
  // A text that does not parse comes back unchanged; one that does is always re-rendered.
  static TextEdit removeFilters(std::string_view text, FilterFamilies families);
  // The first matching leaf becomes the replacement, every later one is dropped; the flag, shared
  // across the walk, tells whether the replacement was put in.
  static ExpressionEdit replaceFiltersInPlace(const SearchExpression& expression, FilterFamilies families,
                                              const SearchExpression& replacement,
                                              bool& didInsertReplacement);
  // Unchanged when the text or the token does not parse, or when nothing matched.
  static TextEdit replaceFiltersInPlace(std::string_view text, FilterFamilies families,
                                        std::string_view replacementToken);
};

}  // namespace quorvel
