#include "search/SemanticSearchPlanning.h"

#include "core/net/Url.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "search/SearchDates.h"
#include "search/SearchIndexTokens.h"

#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvel {

namespace SemanticSearchPlanning {

namespace {

using Reason = SemanticSearchPlan::FallbackReason;
using Op = DateComparisonOperator;

template <class>
inline constexpr bool kAlwaysFalse = false;

// The nanosecond clock of DbDate spans only the years 1677 to 2262, while a date comparison may name
// any year the parser reads. A bound beyond that span keeps its meaning at the span's end: a start
// after every representable instant admits nothing, an end after them all excludes nothing.
DbDate saturatedDate(std::int64_t seconds) {
  using std::chrono::duration_cast;
  constexpr std::int64_t kMaxSeconds =
      duration_cast<std::chrono::seconds>(DbDate::max().time_since_epoch()).count();
  constexpr std::int64_t kMinSeconds =
      duration_cast<std::chrono::seconds>(DbDate::min().time_since_epoch()).count();
  if (seconds >= kMaxSeconds) return DbDate::max();
  if (seconds <= kMinSeconds) return DbDate::min();
  return DbDate(duration_cast<DbDate::duration>(std::chrono::seconds(seconds)));
}

DbDate saturatedDate(double seconds) {
  // Whole seconds of a day boundary; the comparison keeps values past int64 out of the cast.
  if (seconds >= 9.0e18) return DbDate::max();
  if (seconds <= -9.0e18) return DbDate::min();
  return saturatedDate(static_cast<std::int64_t>(seconds));
}

DbDate saturatedDate(std::chrono::sys_seconds instant) {
  return saturatedDate(static_cast<std::int64_t>(instant.time_since_epoch().count()));
}

// Walks a parsed expression, gathering the words to embed and the bounds its date terms impose.
class Collector {
 public:
  Collector(std::chrono::system_clock::time_point referenceDate, const icu::Calendar& calendar)
      : referenceDate_(referenceDate), calendar_(calendar) {}

  void visit(const SearchExpression& expression) {
    if (!isSupported) return;
    std::visit(
        [&](const auto& node) {
          using Node = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<Node, SearchTerm>) {
            if (node.field == SearchField::any) {
              terms.push_back(node.value);
            } else {
              isSupported = false;
            }
          } else if constexpr (std::is_same_v<Node, SearchAnd>) {
            for (const SearchExpression& member : node.members) visit(member);
          } else if constexpr (std::is_same_v<Node, SearchOr> || std::is_same_v<Node, SearchNot> ||
                               std::is_same_v<Node, SearchFlag> || std::is_same_v<Node, SearchFailureStage>) {
            isSupported = false;
          } else if constexpr (std::is_same_v<Node, DayShortcut>) {
            hasDatePredicate = true;
            // A calendar that cannot compute the days leaves the shortcut without bounds; it still
            // counts as a date term.
            if (const std::optional<DayRange> range = dayShortcutRange(node, calendar_, referenceDate_)) {
              apply(saturatedDate(range->start), saturatedDate(range->endExclusive));
            }
          } else if constexpr (std::is_same_v<Node, DateComparison>) {
            hasDatePredicate = true;
            apply(utcDayPredicates(node));
          } else {
            static_assert(kAlwaysFalse<Node>, "every node of the tree must be handled");
          }
        },
        expression.node());
  }

  // Absent only when no date term gave a bound.
  std::optional<ModifiedAtWindow> window() const {
    if (!lowerBound_ && !upperBound_) return std::nullopt;
    return ModifiedAtWindow{lowerBound_, upperBound_};
  }

  std::vector<std::string> terms;
  bool isSupported = true;
  bool hasDatePredicate = false;

 private:
  // Several date terms intersect: the latest start and the earliest end win. Nothing checks that the
  // result is non-empty; an empty window simply finds nothing.
  void raiseLower(DbDate date) {
    if (!lowerBound_ || date > *lowerBound_) lowerBound_ = date;
  }
  void lowerUpper(DbDate date) {
    if (!upperBound_ || date < *upperBound_) upperBound_ = date;
  }

  void apply(DbDate lower, DbDate upper) {
    raiseLower(lower);
    lowerUpper(upper);
  }

  void apply(const std::vector<DatePredicate>& predicates) {
    for (const DatePredicate& predicate : predicates) {
      switch (predicate.op) {
        case Op::greater:
        case Op::greaterOrEqual:
          raiseLower(saturatedDate(predicate.value));
          break;
        case Op::less:
        case Op::lessOrEqual:
          lowerUpper(saturatedDate(predicate.value));
          break;
        case Op::equal:
          break;
      }
    }
  }

  const std::chrono::system_clock::time_point referenceDate_;
  const icu::Calendar& calendar_;
  std::optional<DbDate> lowerBound_;
  std::optional<DbDate> upperBound_;
};

// Whether a text that the parser did not turn into a tree still reads as the search language. The
// keyword must start a word, so "subtitle:" is no title prefix.
bool looksLikeStructuredQuery(std::string_view text) {
  static const Regex kFieldPrefix("\\b(tag|title|is|day|failed):");
  static const Regex kDateComparison("\\b(date|modified)(==|>=|<=|>|<)");
  const std::string lowered = lowercasedIgnoringLocale(text);
  return kFieldPrefix.containsMatch(lowered) || kDateComparison.containsMatch(lowered);
}

// Plain words joined by AND, nested to any depth. An AND without members is not plain: there is no
// text in it to read a time reference from.
bool isPlainTextExpression(const SearchExpression& expression) {
  if (const auto* term = std::get_if<SearchTerm>(&expression.node())) {
    return term->field == SearchField::any;
  }
  if (const auto* conjunction = std::get_if<SearchAnd>(&expression.node())) {
    if (conjunction->members.empty()) return false;
    for (const SearchExpression& member : conjunction->members) {
      if (!isPlainTextExpression(member)) return false;
    }
    return true;
  }
  return false;
}

// The words to embed; a word holding nothing the text index keeps (a lone "&") asks for nothing
// here either, so a query of nothing else falls back to the text search, which finds nothing.
std::string joinedNeedle(const std::vector<std::string>& terms) {
  std::string needle;
  for (const std::string& term : terms) {
    const std::string trimmed = trimWhitespaceAndNewlines(term);
    if (trimmed.empty() || !holdsIndexedToken(trimmed)) continue;
    if (!needle.empty()) needle += ' ';
    needle += trimmed;
  }
  return trimWhitespaceAndNewlines(needle);
}

}  // namespace

SemanticSearchPlan plan(const SearchQuery& query, std::chrono::system_clock::time_point referenceDate,
                        const icu::Calendar& calendar) {
  if (query.scope != SearchScope::semantic) return SemanticSearchPlan::fallback(Reason::nonSemanticScope);
  const std::string text = query.normalizedText();
  if (text.empty()) return SemanticSearchPlan::fallback(Reason::emptyQuery);
  if (!query.errors.empty()) return SemanticSearchPlan::fallback(Reason::parseErrors);

  if (!query.parsed) {
    if (looksLikeStructuredQuery(text)) return SemanticSearchPlan::fallback(Reason::structuredQuery);
    return {true, text, std::nullopt, Reason::none};
  }

  Collector collector(referenceDate, calendar);
  collector.visit(*query.parsed);
  if (!collector.isSupported) return SemanticSearchPlan::fallback(Reason::structuredQuery);

  std::string needle = joinedNeedle(collector.terms);
  if (!needle.empty()) return {true, std::move(needle), collector.window(), Reason::none};
  return SemanticSearchPlan::fallback(collector.hasDatePredicate ? Reason::dateOnly : Reason::emptyQuery);
}

bool shouldRunNaturalLanguageTemporalExtraction(const SearchQuery& query, const SemanticSearchPlan& plan) {
  if (query.scope != SearchScope::semantic) return false;
  if (!plan.shouldUseSemantic || plan.modifiedAtWindow) return false;
  if (!query.errors.empty()) return false;
  const std::string text = query.normalizedText();
  if (text.empty() || looksLikeStructuredQuery(text)) return false;
  return !query.parsed || isPlainTextExpression(*query.parsed);
}

}  // namespace SemanticSearchPlanning

}  // namespace quorvel
