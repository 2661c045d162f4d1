/*
 * Builds query text for the advanced search editor, either by joining strings or by parsing a
 * draft, editing the tree and rendering it back. applyBuilderToken and canonicalQuery take a
 * draft, collapse its white space and pass it, where a filter may have to go, to the text forms of
 * replaceFiltersInPlace and removeFilters. Those two share one recursive walk,
 * builderEditMatchingLeaves, and differ in the callback that decides what a matching leaf becomes.
 * renderExpression then writes the edited tree. A draft that does not parse skips the tree edit,
 * and the token or date clause is joined to it as text.
 */
#include "ui/search/SearchAdvancedQueryBuilder.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "core/text/IcuText.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "search/SearchParser.h"

namespace quorvel {

namespace {

using QueryBuilder = SearchAdvancedQueryBuilder;
using BuilderFamily = QueryBuilder::BuilderFilterFamily;
using BuilderFamilies = QueryBuilder::FilterFamilies;
using BuilderPrecedence = QueryBuilder::RenderPrecedence;

constexpr std::string_view kBuilderDatePattern = "yyyy-MM-dd";
// Has to stay a string literal: its data() goes to icu::Locale, which reads up to the terminating
// NUL that a string_view in general does not promise.
constexpr std::string_view kBuilderPosixLocale = "en_US_POSIX";

// Compiled once; a Regex may be shared between threads.
const Regex& builderWhitespaceRun() {
  static const Regex pattern("\\s+");
  return pattern;
}

// One hit anywhere in a value is enough to quote it. The colon counts because a plain term whose
// value is "tag:x" would, if written bare, read back as a tag filter.
const Regex& builderQuotedValueCharacters() {
  static const Regex pattern("[\\s:()]");
  return pattern;
}

// The tree-side counterpart of builderTokenReplacementFamilies: a token replaces a leaf only if
// both functions name the same family, so a new kind of filter has to be added to both. Plain
// terms and the operators and, or and not have no family, which keeps them out of every edit.
std::optional<BuilderFamily> builderLeafFamily(const SearchExpression& expression) {
  const SearchExpression::Node& node = expression.node();
  if (const auto* term = std::get_if<SearchTerm>(&node)) {
    switch (term->field) {
      case SearchField::title:
        return BuilderFamily::title;
      case SearchField::tag:
        return BuilderFamily::tag;
      case SearchField::any:
        return std::nullopt;
    }
    return std::nullopt;
  }
  if (std::holds_alternative<DayShortcut>(node)) return BuilderFamily::day;
  if (std::holds_alternative<DateComparison>(node)) return BuilderFamily::date;
  if (const auto* flag = std::get_if<SearchFlag>(&node)) {
    // Any flag other than starred counts as YouTube here, and builderFlagToken makes the same
    // two-way choice, so a third flag needs a change in both places.
    return *flag == SearchFlag::starred ? BuilderFamily::flagStarred : BuilderFamily::flagYouTube;
  }
  if (std::holds_alternative<SearchFailureStage>(node)) return BuilderFamily::failure;
  return std::nullopt;
}

// What is left of an and or or node once its children were edited.
std::optional<SearchExpression> builderRecombine(SearchExpression::Kind kind,
                                                 std::vector<SearchExpression> children) {
  return kind == SearchExpression::Kind::and_ ? SearchExpression::all(std::move(children))
                                              : SearchExpression::any(std::move(children));
}

// The pointer leads into the expression's own node and is good only while that expression lives
// unchanged. Null means the node is neither an and nor an or.
const std::vector<SearchExpression>* builderMembersOf(const SearchExpression& expression) {
  const SearchExpression::Node& node = expression.node();
  if (const auto* all = std::get_if<SearchAnd>(&node)) return &all->members;
  if (const auto* either = std::get_if<SearchOr>(&node)) return &either->members;
  return nullptr;
}

// Walks the tree children first, left to right; `leaf` decides what becomes of a matching leaf.
template <class LeafEdit>
QueryBuilder::ExpressionEdit builderEditMatchingLeaves(const SearchExpression& expression,
                                                       BuilderFamilies families, LeafEdit& leaf) {
  // The members are rebuilt into a new vector, so the input tree stays as it was. A child whose
  // edit returned nothing is left out, and its operator goes with it when the rest is rendered: "a
  // AND tag:x" without its tag filter is written "a".
  if (const std::vector<SearchExpression>* members = builderMembersOf(expression)) {
    std::vector<SearchExpression> remaining;
    remaining.reserve(members->size());
    bool changed = false;
    for (const SearchExpression& member : *members) {
      QueryBuilder::ExpressionEdit edited = builderEditMatchingLeaves(member, families, leaf);
      // The child is edited before the flags are combined, so a change found early does not stop
      // the later siblings from being visited.
      changed = changed || edited.changed;
      if (edited.expression) remaining.push_back(std::move(*edited.expression));
    }
    return {builderRecombine(expression.kind(), std::move(remaining)), changed};
  }
  if (const auto* negation = std::get_if<SearchNot>(&expression.node())) {
    QueryBuilder::ExpressionEdit edited = builderEditMatchingLeaves(negation->operand(), families, leaf);
    // A negation without an operand means nothing, so it disappears together with it. When the
    // leaf is replaced instead, the negation stays around the new one: "NOT tag:a" edited with
    // "tag:b" becomes "NOT tag:b".
    if (!edited.expression) return {std::nullopt, edited.changed};
    return {SearchExpression::not_(std::move(*edited.expression)), edited.changed};
  }
  // The leaf counts as changed even if the callback puts an equal filter back, so callers read the
  // flag as "something matched", not as "the text differs".
  if (QueryBuilder::matchesFilterFamilies(expression, families)) return {leaf(), true};
  return {expression, false};
}

// The parsed tree of a text, or nothing when the text is empty, has errors or parses to nothing.
std::optional<SearchExpression> builderCleanParse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  SearchParser::Result parsed = SearchParser::parse(text);
  // A parse with errors counts as no tree at all, even if it produced one, because rendering a
  // partial tree could drop words the user typed.
  if (!parsed.errors.empty()) return std::nullopt;
  return std::move(parsed.expression);
}

std::string builderDayShortcutToken(DayShortcut shortcut) { return "day:" + std::string(rawValue(shortcut)); }

std::string builderFlagToken(SearchFlag flag) {
  return flag == SearchFlag::starred ? "is:starred" : "is:youtube";
}

// An ICU calendar holds its current time as state, so the work is done on a clone and the caller's
// calendar is not moved. If cloning fails the date comes back as it was, which still falls on the
// same day when isoDate writes it with that calendar.
QueryBuilder::Date builderStartOfDay(QueryBuilder::Date date, const icu::Calendar& calendar) {
  std::unique_ptr<icu::Calendar> copy(calendar.clone());
  if (!copy) return date;
  return startOfLocalDay(*copy, date);
}

QueryBuilder::Date builderDateOf(std::chrono::sys_seconds seconds) {
  return std::chrono::time_point_cast<QueryBuilder::Date::duration>(seconds);
}

}  // namespace

// Works on raw text before any parsing, so runs inside quotes shrink too: title:"a  b" with two
// spaces becomes title:"a b" with one.
std::string SearchAdvancedQueryBuilder::normalizeWhitespace(std::string_view text) {
  return trimWhitespaceAndNewlines(builderWhitespaceRun().replaceAll(text, " "));
}

// Trimming comes before the test for quotes, so " cats " is written as cats, while "deep work"
// keeps its inner space and needs the quotes.
std::string SearchAdvancedQueryBuilder::formatTermValue(std::string_view value) {
  std::string trimmed = trimWhitespaceAndNewlines(value);
  // An empty value still needs an operand of its own: the quotes keep "title:" from swallowing the
  // next word and a plain term from leaving a gap between two operators.
  if (trimmed.empty()) return "\"\"";
  if (!builderQuotedValueCharacters().containsMatch(trimmed)) return trimmed;
  return "\"" + trimmed + "\"";
}

std::string SearchAdvancedQueryBuilder::renderTerm(const SearchTerm& term) {
  switch (term.field) {
    case SearchField::title:
      return "title:" + formatTermValue(term.value);
    case SearchField::tag:
      return "tag:" + formatTermValue(term.value);
    case SearchField::any:
      return formatTermValue(term.value);
  }
  return formatTermValue(term.value);
}

// The "==" after the switch is reached only by a value outside the listed operators.
std::string_view SearchAdvancedQueryBuilder::comparatorToken(DateComparisonOperator op) {
  switch (op) {
    case DateComparisonOperator::equal:
      return "==";
    case DateComparisonOperator::greater:
      return ">";
    case DateComparisonOperator::greaterOrEqual:
      return ">=";
    case DateComparisonOperator::less:
      return "<";
    case DateComparisonOperator::lessOrEqual:
      return "<=";
  }
  return "==";
}

SearchAdvancedQueryBuilder::RenderPrecedence SearchAdvancedQueryBuilder::precedence(
    const SearchExpression& expression) {
  // Every kind that is not an operator is a leaf, the tightest level, so a leaf never gets
  // parentheses in renderExpression.
  switch (expression.kind()) {
    case SearchExpression::Kind::or_:
      return BuilderPrecedence::or_;
    case SearchExpression::Kind::and_:
      return BuilderPrecedence::and_;
    case SearchExpression::Kind::not_:
      return BuilderPrecedence::not_;
    default:
      return BuilderPrecedence::leaf;
  }
}

// Each operator passes its own precedence down, and a child adds parentheses only if it is
// strictly looser. In "(a OR b) AND NOT c" the or node (0) sits under the and (1) and is wrapped,
// while the not node (2) is not. Equal levels stay bare, so an and inside an and is written flat,
// and a not inside a not becomes "NOT NOT a".
std::string SearchAdvancedQueryBuilder::renderExpression(const SearchExpression& expression,
                                                         std::optional<RenderPrecedence> parentPrecedence) {
  const SearchExpression::Node& node = expression.node();
  std::string text;
  if (const auto* term = std::get_if<SearchTerm>(&node)) {
    text = renderTerm(*term);
  } else if (const auto* shortcut = std::get_if<DayShortcut>(&node)) {
    text = builderDayShortcutToken(*shortcut);
  } else if (const auto* comparison = std::get_if<DateComparison>(&node)) {
    // The field is not written: "modified" comes back as "date", which names the same time.
    text = "date" + std::string(comparatorToken(comparison->op)) +
           isoDate(builderDateOf(comparison->date), *utcCalendar());
  } else if (const auto* flag = std::get_if<SearchFlag>(&node)) {
    text = builderFlagToken(*flag);
  } else if (const auto* stage = std::get_if<SearchFailureStage>(&node)) {
    text = "failed:" + std::string(rawValue(*stage));
  } else if (const auto* negation = std::get_if<SearchNot>(&node)) {
    text = "NOT " + renderExpression(negation->operand(), BuilderPrecedence::not_);
  } else if (const std::vector<SearchExpression>* members = builderMembersOf(expression)) {
    const bool isAnd = expression.kind() == SearchExpression::Kind::and_;
    const std::string_view separator = isAnd ? " AND " : " OR ";
    const BuilderPrecedence own = isAnd ? BuilderPrecedence::and_ : BuilderPrecedence::or_;
    for (std::size_t i = 0; i < members->size(); ++i) {
      if (i > 0) text += separator;
      text += renderExpression((*members)[i], own);
    }
  }
  if (parentPrecedence && precedence(expression) < *parentPrecedence) return "(" + text + ")";
  return text;
}

// Returns an empty string if ICU cannot build the formatter, so a clause made from it would then
// end right after its comparator.
std::string SearchAdvancedQueryBuilder::isoDate(Date date, const icu::Calendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale posix(kBuilderPosixLocale.data());
  icu::SimpleDateFormat format(toUnicode(kBuilderDatePattern), posix, status);
  if (U_FAILURE(status)) return {};
  // setCalendar copies the calendar, so its type and zone decide the day that is written.
  format.setCalendar(calendar);
  // Rounds down rather than towards zero, which matters before 1970: half a millisecond before the
  // epoch becomes -1 and is written as 1969-12-31 at offset zero, where a plain cast would give 0
  // and 1970-01-01.
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(date).time_since_epoch().count();
  icu::UnicodeString text;
  format.format(static_cast<UDate>(milliseconds), text);
  return toUtf8(text);
}

std::unique_ptr<icu::Calendar> SearchAdvancedQueryBuilder::utcCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale posix(kBuilderPosixLocale.data());
  std::unique_ptr<icu::TimeZone> zero(icu::TimeZone::createTimeZone("GMT"));
  auto calendar = std::make_unique<icu::GregorianCalendar>(*zero, posix, status);
  if (U_SUCCESS(status)) return calendar;
  // ICU calls do nothing when handed a status that already holds a failure, so it has to be reset
  // before the second attempt.
  status = U_ZERO_ERROR;
  calendar = std::make_unique<icu::GregorianCalendar>(posix, status);
  return calendar;
}

// Case is folded first, so "Date>=2024-01-05" matches. The name must be followed directly by a
// comparator: "date:2024" and a single "=" as in "date=2024" do not match. Any hit gives the same
// answer, so the order of the prefixes does not matter.
bool SearchAdvancedQueryBuilder::looksLikeDateComparatorToken(std::string_view token) {
  static constexpr std::array<std::string_view, 10> kPrefixes = {
      "date>=",     "date<=",     "date==",     "date>",     "date<",
      "modified>=", "modified<=", "modified==", "modified>", "modified<",
  };
  const std::string folded = unicodeLowercased(token);
  for (std::string_view prefix : kPrefixes) {
    if (std::string_view(folded).starts_with(prefix)) return true;
  }
  return false;
}

// Looks only at how the token starts. Day shortcuts and date comparisons return the same pair of
// families, so choosing either one replaces the other instead of leaving two time filters in the
// draft. A plain word gets the empty set, which makes applyBuilderToken append it.
SearchAdvancedQueryBuilder::FilterFamilies SearchAdvancedQueryBuilder::builderTokenReplacementFamilies(
    std::string_view token) {
  const std::string folded = unicodeLowercased(token);
  const std::string_view text = folded;
  if (text.starts_with("title:")) return {BuilderFamily::title};
  if (text.starts_with("tag:")) return {BuilderFamily::tag};
  if (text.starts_with("day:")) return {BuilderFamily::day, BuilderFamily::date};
  if (text.starts_with("is:starred")) return {BuilderFamily::flagStarred};
  if (text.starts_with("is:youtube")) return {BuilderFamily::flagYouTube};
  if (text.starts_with("failed:")) return {BuilderFamily::failure};
  if (looksLikeDateComparatorToken(token)) return {BuilderFamily::date, BuilderFamily::day};
  return {};
}

bool SearchAdvancedQueryBuilder::matchesFilterFamilies(const SearchExpression& expression,
                                                       FilterFamilies families) {
  const std::optional<BuilderFamily> family = builderLeafFamily(expression);
  return family && families.contains(*family);
}

SearchAdvancedQueryBuilder::ExpressionEdit SearchAdvancedQueryBuilder::removeFilters(
    const SearchExpression& expression, FilterFamilies families) {
  auto remove = []() -> std::optional<SearchExpression> { return std::nullopt; };
  return builderEditMatchingLeaves(expression, families, remove);
}

SearchAdvancedQueryBuilder::TextEdit SearchAdvancedQueryBuilder::removeFilters(std::string_view text,
                                                                               FilterFamilies families) {
  std::optional<SearchExpression> parsed = builderCleanParse(text);
  if (!parsed) return {std::string(text), false};
  ExpressionEdit edited = removeFilters(*parsed, families);
  // With no tree left the text is empty, and canonicalQuery relies on this to return the date
  // clause alone.
  if (!edited.expression) return {std::string(), edited.changed};
  return {normalizeWhitespace(renderExpression(*edited.expression)), edited.changed};
}

// The caller sets the flag to false before the walk; if it is already true, the matching leaves
// are all dropped and nothing is put in. Because the callback refers to one flag for the whole
// recursion, "first" means leftmost in the entire tree, not first within each group.
SearchAdvancedQueryBuilder::ExpressionEdit SearchAdvancedQueryBuilder::replaceFiltersInPlace(
    const SearchExpression& expression, FilterFamilies families, const SearchExpression& replacement,
    bool& didInsertReplacement) {
  auto replaceFirst = [&]() -> std::optional<SearchExpression> {
    if (didInsertReplacement) return std::nullopt;
    didInsertReplacement = true;
    return replacement;
  };
  return builderEditMatchingLeaves(expression, families, replaceFirst);
}

SearchAdvancedQueryBuilder::TextEdit SearchAdvancedQueryBuilder::replaceFiltersInPlace(
    std::string_view text, FilterFamilies families, std::string_view replacementToken) {
  std::optional<SearchExpression> parsed = builderCleanParse(text);
  if (!parsed) return {std::string(text), false};
  // The token is parsed before the draft is touched, so a token that does not parse leaves the
  // draft as it was.
  const std::optional<SearchExpression> replacement = builderCleanParse(replacementToken);
  if (!replacement) return {std::string(text), false};
  bool inserted = false;
  ExpressionEdit edited = replaceFiltersInPlace(*parsed, families, *replacement, inserted);
  // With no match the original text is returned rather than a rendering of the tree, so the user's
  // own parentheses and spelling survive. This differs from removeFilters, which renders even when
  // nothing was removed.
  if (!edited.changed) return {std::string(text), false};
  if (!edited.expression) return {std::string(replacementToken), true};
  return {normalizeWhitespace(renderExpression(*edited.expression)), true};
}

// With the draft "tag:a OR cats", the token "tag:b" finds a tag leaf and gives "tag:b OR cats",
// while "title:x" finds no title leaf and gives "tag:a OR cats title:x". A draft that is empty or
// does not parse also reports no change and falls through to the plain joining below.
std::string SearchAdvancedQueryBuilder::applyBuilderToken(std::string_view baseText, std::string_view token) {
  const std::string base = normalizeWhitespace(baseText);
  const std::string normalizedToken = normalizeWhitespace(token);
  if (normalizedToken.empty()) return base;
  const FilterFamilies families = builderTokenReplacementFamilies(normalizedToken);
  if (!families.empty()) {
    TextEdit replaced = replaceFiltersInPlace(base, families, normalizedToken);
    if (replaced.changed) return std::move(replaced.text);
  }
  if (base.empty()) return normalizedToken;
  return base + " " + normalizedToken;
}

// For the draft "a OR b" and the clause "date>=2024-01-05" the result is "(a OR b) AND
// date>=2024-01-05"; without the parentheses the AND would bind to b alone. If the draft does not
// parse, removeFilters hands it back whole and it is wrapped as it stands, date filters included.
// Without a clause the draft is neither parsed nor rendered.
std::string SearchAdvancedQueryBuilder::canonicalQuery(std::string_view baseText,
                                                       std::optional<std::string_view> dateClause) {
  const std::string base = normalizeWhitespace(baseText);
  if (!dateClause || dateClause->empty()) return base;
  const TextEdit remaining = removeFilters(base, {BuilderFamily::day, BuilderFamily::date});
  if (remaining.text.empty()) return std::string(*dateClause);
  return "(" + remaining.text + ") AND " + std::string(*dateClause);
}

// The same calendar finds the start of the day and writes it, and the two must agree. For 23:30
// UTC on 10 March 2024 and a calendar two hours ahead, local time is 01:30 on the 11th and the
// clause is "date>=2024-03-11"; writing that local midnight in UTC would give the 10th.
std::string SearchAdvancedQueryBuilder::fromDateClause(Date date, const icu::Calendar& calendar) {
  return "date>=" + isoDate(builderStartOfDay(date, calendar), calendar);
}

std::string SearchAdvancedQueryBuilder::betweenDateClause(Date start, Date end,
                                                          const icu::Calendar& calendar) {
  // The moments are put in order before they are cut to days. Two moments on one day give the same
  // day on both sides. The clause needs no parentheses of its own in canonicalQuery, since it is
  // joined there by another AND.
  const Date earlier = end < start ? end : start;
  const Date later = end < start ? start : end;
  return "date>=" + isoDate(builderStartOfDay(earlier, calendar), calendar) +
         " AND date<=" + isoDate(builderStartOfDay(later, calendar), calendar);
}

}  // namespace quorvel
