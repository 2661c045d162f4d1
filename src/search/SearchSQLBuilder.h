// The two pure builders that turn a parsed query into the pieces of the strict search's statement:
// the FTS5 match text of search_index with the filters that are not full-text, and, for the deep
// scope, a subquery of matching item ids over search_index and content_index. They run no SQL and
// keep nothing beyond one build.
#pragma once

#include <unicode/calendar.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "search/SearchDates.h"
#include "search/SearchExpression.h"
#include "search/SearchQuery.h"

namespace quorvel {

// A SELECT whose one column, id, holds item row ids, and the texts bound to its placeholders from
// left to right.
struct DeepSearchSQLMatch {
  std::string sql;
  std::vector<std::string> parameters;

  bool operator==(const DeepSearchSQLMatch&) const = default;
};

struct SearchSQLComponents {
  // Bound to "search_index MATCH ?".
  std::optional<std::string> ftsClause;
  // All must hold.
  std::vector<DatePredicate> datePredicates;
  bool requireStarred = false;
  bool requireYouTube = false;
  // Repeats kept.
  std::vector<SearchFailureStage> failureStages;
  // Filter combinations the builder refused; the query's own parse errors are not among them.
  std::vector<SearchParserError> errors;
  // FTS5 has no form for a negation without a positive partner in its conjunction ("NOT a",
  // "a OR NOT b"). A text part holding one is given instead as the search_index row ids it
  // matches, in the scope's fields, with the negation as the set difference from every row of
  // search_index; ftsClause is then absent.
  std::optional<DeepSearchSQLMatch> idMatch;

  // Whether a non-text filter is present; the text part and the errors do not count.
  bool hasFilters() const;

  bool operator==(const SearchSQLComponents&) const = default;
};

// A value as one FTS5 string: bare when it is made only of ASCII letters and digits, "_" and
// characters above U+007F and is none of the operator words AND, OR and NOT; otherwise enclosed in
// double quotes with inner double quotes doubled. One trailing "*" after a non-empty rest stays
// outside the quotes as the prefix mark. Surrounding white space is trimmed; a blank value gives
// the empty string, and the term holding it drops out of the query, as does a value holding nothing
// the index keeps (holdsIndexedToken: a lone "&", a dash, an emoji), which no row could match.
std::string formatFTSValue(std::string_view value);

class SearchSQLBuilder {
 public:
  // Day shortcuts take the present from clock and the days from calendar (the user's current
  // calendar when none is given); both need only outlive build().
  SearchSQLBuilder(SearchScope scope, std::optional<SearchExpression> expression,
                   const platform::Clock& clock = platform::Clock::system(),
                   const icu::Calendar* calendar = nullptr);

  // Once per builder. Without an expression the components are the empty ones.
  SearchSQLComponents build();

 private:
  // Where a node stands; only the immediate parent counts for the filters.
  enum class Context { topLevel, andMember, orMember, notOperand };

  // The text part of a node as FTS5 can write it. A negation has no FTS5 form of its own: it is
  // carried up as its operand's text until a conjunction with a positive partner absorbs it as
  // "(P NOT N)"; anywhere else it makes the whole text part inexpressible in FTS5.
  struct Fragment {
    enum class Kind { none, text, negation, inexpressible };
    Kind kind = Kind::none;
    // The text, or the negated operand's text.
    std::string text;
  };

  Fragment collect(const SearchExpression& expression, Context context);
  // The text part as search_index row ids; filters give nothing here.
  std::optional<DeepSearchSQLMatch> matchIds(const SearchExpression& expression) const;
  void handle(SearchFlag flag, Context context);
  void handle(const DateComparison& date, Context context);
  void handle(DayShortcut day, Context context);
  void handle(SearchFailureStage stage, Context context);
  std::optional<std::string> render(const SearchTerm& term) const;
  std::string renderTitleField(const std::string& value) const;
  std::string renderDefaultField(const std::string& value) const;

  SearchScope scope_;
  std::optional<SearchExpression> expression_;
  const platform::Clock& clock_;
  const icu::Calendar* calendar_;
  // Made on the first day shortcut when no calendar was given.
  std::unique_ptr<icu::Calendar> currentCalendar_;
  SearchSQLComponents components_;
};

class DeepSearchSQLBuilder {
 public:
  explicit DeepSearchSQLBuilder(std::optional<SearchExpression> expression);

  // Nothing without an expression or when no term with a value is left.
  std::optional<DeepSearchSQLMatch> build() const;

 private:
  std::optional<SearchExpression> expression_;
};

}  // namespace quorvel
