/*
 * Walks a parsed search tree and turns it into SQL pieces by two routes. The first writes one FTS5
 * match string from the leaves up while setting filters aside as plain fields; if a negation is
 * left without a positive partner, it walks the tree again and gives a set of row ids instead. The
 * second, for deep search, goes straight to an id set over both indexes. Both id sets come from
 * one recursive template and differ in how a term is matched and which rows a negation subtracts
 * from. Within them, search text travels only as bound parameters.
 */
#include "search/SearchSQLBuilder.h"

#include <utility>
#include <variant>

#include "core/text/TextUtils.h"
#include "search/SearchIndexTokens.h"

namespace quorvel {

namespace {

constexpr std::string_view kFlagFiltersMessage = "Flag filters only support AND combinations";
constexpr std::string_view kDateFiltersMessage = "Date filters only support AND combinations";
constexpr std::string_view kDayFiltersMessage = "day filters only support AND combinations";
constexpr std::string_view kFailureFiltersMessage = "Failure filters only support AND combinations";

constexpr std::string_view kSearchIndexMatch =
    "SELECT rowid AS id FROM search_index WHERE search_index MATCH ?";
// Takes two parameters, the search_index text first and the content_index text second; deepMatch
// must list them in that order.
constexpr std::string_view kBothIndexesMatch =
    "SELECT id FROM (SELECT rowid AS id FROM search_index WHERE search_index MATCH ? UNION SELECT "
    "rowid AS id FROM content_index WHERE content_index MATCH ?)";
// Ends inside an open parenthesis that except() closes after appending the operand. It has no
// placeholder of its own, so the operand's parameters keep their positions. The same holds for
// kIndexedRowsExcept.
constexpr std::string_view kLiveItemsExcept =
    "SELECT id FROM (SELECT id FROM items WHERE (deleted IS NULL OR deleted = 0) EXCEPT ";
constexpr std::string_view kIndexedRowsExcept =
    "SELECT id FROM (SELECT rowid AS id FROM search_index EXCEPT ";

bool isBareCharacter(unsigned char c) {
  // Bytes above 0x7F are the parts of UTF-8 sequences, which FTS5 takes into bare words.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// FTS5 recognises its operator words in upper case only, so "or" may stay bare while "OR" must be
// quoted to be searched as a word.
bool canStayBare(std::string_view text) {
  if (text.empty() || text == "AND" || text == "OR" || text == "NOT") return false;
  for (char c : text) {
    if (!isBareCharacter(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Doubling is how an FTS5 string escapes a quote: say"hi becomes "say""hi". Without it the inner
// quote would end the string and the rest would be read as query syntax.
std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (char c : text) {
    if (c == '"') result += '"';
    result += c;
  }
  result += '"';
  return result;
}

// A column filter binds to the one value after it, so the value is repeated for each column. The
// parentheses keep this OR together when the caller joins the text with AND or NOT, which bind
// tighter.
std::string titleFieldText(const std::string& value) {
  return "(title:" + value + " OR ai_title:" + value + ")";
}

std::string allFieldsText(const std::string& value) {
  return "(" + titleFieldText(value) + " OR tags:" + value + " OR summary:" + value + ")";
}

// Members that give nothing drop out; one left stands for itself.
std::optional<DeepSearchSQLMatch> combine(std::vector<DeepSearchSQLMatch> members, std::string_view op) {
  if (members.empty()) return std::nullopt;
  if (members.size() == 1) return std::move(members.front());
  DeepSearchSQLMatch combined;
  // SQLite gives compound operators equal precedence, groups them from the left and takes no
  // parenthesised member, so each group is wrapped in a SELECT of its own. For a AND (b OR c), the
  // UNION of b and c is one wrapped member of the outer INTERSECT.
  combined.sql = "SELECT id FROM (";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) {
      combined.sql += ' ';
      combined.sql += op;
      combined.sql += ' ';
    }
    combined.sql += members[i].sql;
    // Parameters are appended in the same order as the SQL of their members, which keeps the n-th
    // text on the n-th placeholder.
    for (std::string& parameter : members[i].parameters) combined.parameters.push_back(std::move(parameter));
  }
  combined.sql += ')';
  return combined;
}

DeepSearchSQLMatch except(std::string_view allRows, DeepSearchSQLMatch operand) {
  operand.sql = std::string(allRows) + operand.sql + ")";
  return operand;
}

// The row ids an expression matches as one set expression: terms through matchTerm, and as
// INTERSECT, or as UNION, not as the set difference from allRowsExcept + operand + ")". Filters
// give nothing; they reach the statement as components.
template <typename MatchTerm>
std::optional<DeepSearchSQLMatch> collectIdSet(const SearchExpression& expression, const MatchTerm& matchTerm,
                                               std::string_view allRowsExcept) {
  auto members = [&](const std::vector<SearchExpression>& list, std::string_view op) {
    std::vector<DeepSearchSQLMatch> matches;
    for (const SearchExpression& member : list) {
      if (auto match = collectIdSet(member, matchTerm, allRowsExcept)) matches.push_back(std::move(*match));
    }
    return combine(std::move(matches), op);
  };
  switch (expression.kind()) {
    case SearchExpression::Kind::term:
      return matchTerm(std::get<SearchTerm>(expression.node()));
    case SearchExpression::Kind::and_:
      return members(std::get<SearchAnd>(expression.node()).members, "INTERSECT");
    case SearchExpression::Kind::or_:
      return members(std::get<SearchOr>(expression.node()).members, "UNION");
    case SearchExpression::Kind::not_: {
      auto operand = collectIdSet(std::get<SearchNot>(expression.node()).operand(), matchTerm, allRowsExcept);
      // A negation of nothing also gives nothing. Subtracting an empty operand would instead
      // select every row and, inside a UNION, swamp the other members.
      if (!operand) return std::nullopt;
      return except(allRowsExcept, std::move(*operand));
    }
    case SearchExpression::Kind::day:
    case SearchExpression::Kind::date:
    case SearchExpression::Kind::flag:
    case SearchExpression::Kind::failure:
      return std::nullopt;
  }
  return std::nullopt;
}

// Ignores the scope: title and tag terms look in search_index alone, while an unqualified term
// looks in both indexes. For cat it binds "((title:cat OR ai_title:cat) OR tags:cat OR
// summary:cat)" and then "content:cat".
std::optional<DeepSearchSQLMatch> deepMatch(const SearchTerm& term) {
  const std::string value = formatFTSValue(term.value);
  if (value.empty()) return std::nullopt;
  switch (term.field) {
    case SearchField::title:
      return DeepSearchSQLMatch{std::string(kSearchIndexMatch), {titleFieldText(value)}};
    case SearchField::tag:
      return DeepSearchSQLMatch{std::string(kSearchIndexMatch), {"tags:" + value}};
    case SearchField::any:
      return DeepSearchSQLMatch{std::string(kBothIndexesMatch), {allFieldsText(value), "content:" + value}};
  }
  return std::nullopt;
}

}  // namespace

bool SearchSQLComponents::hasFilters() const {
  return !datePredicates.empty() || requireStarred || requireYouTube || !failureStages.empty();
}

std::string formatFTSValue(std::string_view value) {
  const std::string trimmed = trimWhitespaceAndNewlines(value);
  if (trimmed.empty()) return {};
  // A trailing star after something is FTS5's prefix mark and must stay outside the quotes.
  std::string_view rest = trimmed;
  // A lone "*" is not a prefix mark, since nothing would be left to prefix; it goes on to the
  // token test as plain text.
  const bool prefix = rest.size() > 1 && rest.back() == '*';
  if (prefix) rest.remove_suffix(1);
  // FTS5 reads a phrase without a token as one that no row holds, which would make the whole
  // conjunction around it find nothing.
  if (!holdsIndexedToken(rest)) return {};
  // Examples: cat* stays cat*, c++ becomes "c++", and red car* becomes "red car"* with the star
  // outside, where FTS5 applies it to the last token of the phrase.
  std::string result = canStayBare(rest) ? std::string(rest) : quoted(rest);
  if (prefix) result += '*';
  return result;
}

SearchSQLBuilder::SearchSQLBuilder(SearchScope scope, std::optional<SearchExpression> expression,
                                   const platform::Clock& clock, const icu::Calendar* calendar)
    : scope_(scope), expression_(std::move(expression)), clock_(clock), calendar_(calendar) {}

SearchSQLComponents SearchSQLBuilder::build() {
  components_ = {};
  if (!expression_) return components_;
  // This walk also fills the filters and errors in components_, so it has to run whichever form
  // the text part ends up taking.
  const Fragment fragment = collect(*expression_, Context::topLevel);
  switch (fragment.kind) {
    case Fragment::Kind::none:
      break;
    case Fragment::Kind::text:
      components_.ftsClause = fragment.text;
      break;
    case Fragment::Kind::negation:
    case Fragment::Kind::inexpressible:
      // The whole tree is rendered again as ids, not just the part FTS5 could not write. Filters
      // are skipped this time because the first walk has already recorded them.
      components_.idMatch = matchIds(*expression_);
      break;
  }
  return components_;
}

// Returns the text part of a subtree and, as a side effect, records its filters. The context
// passed down tells a filter what its direct parent is; the fragment kind passed up tells the
// parent whether the text can still be written for FTS5.
SearchSQLBuilder::Fragment SearchSQLBuilder::collect(const SearchExpression& expression, Context context) {
  using Kind = Fragment::Kind;
  switch (expression.kind()) {
    case SearchExpression::Kind::term: {
      auto text = render(std::get<SearchTerm>(expression.node()));
      if (!text) return {};
      return {Kind::text, std::move(*text)};
    }
    case SearchExpression::Kind::and_: {
      std::vector<std::string> positives;
      std::vector<std::string> negations;
      bool expressible = true;
      // Every member is visited, even once the text is known to be inexpressible, so that every
      // filter is handled.
      for (const SearchExpression& member : std::get<SearchAnd>(expression.node()).members) {
        Fragment fragment = collect(member, Context::andMember);
        switch (fragment.kind) {
          case Kind::none:
            break;
          case Kind::text:
            positives.push_back(std::move(fragment.text));
            break;
          case Kind::negation:
            negations.push_back(std::move(fragment.text));
            break;
          case Kind::inexpressible:
            expressible = false;
            break;
        }
      }
      if (!expressible) return {Kind::inexpressible, {}};
      if (positives.empty()) {
        // Only filters or dropped terms were found, so there is no text part and the filters stand
        // alone. Negations without a positive go up as inexpressible instead.
        if (negations.empty()) return {};
        return {Kind::inexpressible, {}};
      }
      std::string text;
      if (positives.size() == 1) {
        text = std::move(positives.front());
      } else {
        text = "(";
        for (std::size_t i = 0; i < positives.size(); ++i) {
          if (i > 0) text += " AND ";
          text += positives[i];
        }
        text += ")";
      }
      // Each negation wraps the text built so far, wherever it stood among the members. With
      // positives a and b and negations c and d, the text grows from "(a AND b)" to "((a AND b)
      // NOT c)" to "(((a AND b) NOT c) NOT d)".
      for (const std::string& negation : negations) text = "(" + text + " NOT " + negation + ")";
      return {Kind::text, std::move(text)};
    }
    case SearchExpression::Kind::or_: {
      std::vector<std::string> texts;
      bool expressible = true;
      for (const SearchExpression& member : std::get<SearchOr>(expression.node()).members) {
        Fragment fragment = collect(member, Context::orMember);
        if (fragment.kind == Kind::text) {
          // A filter in this position has already recorded an error and returned none, so the
          // remaining alternatives still form the text. A negated alternative, by contrast, makes
          // the whole OR inexpressible.
          texts.push_back(std::move(fragment.text));
        } else if (fragment.kind != Kind::none) {
          expressible = false;
        }
      }
      if (!expressible) return {Kind::inexpressible, {}};
      if (texts.empty()) return {};
      if (texts.size() == 1) return {Kind::text, std::move(texts.front())};
      std::string text = "(";
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) text += " OR ";
        text += texts[i];
      }
      text += ")";
      return {Kind::text, std::move(text)};
    }
    case SearchExpression::Kind::not_: {
      Fragment operand = collect(std::get<SearchNot>(expression.node()).operand(), Context::notOperand);
      switch (operand.kind) {
        case Kind::none:
          return {};
        case Kind::text:
          // No NOT is written yet: the bare operand text goes up, and the enclosing AND places it
          // after its positives.
          return {Kind::negation, std::move(operand.text)};
        case Kind::negation:
        // A double negation is not cancelled out; it goes to the id route, which nests one set
        // difference inside another.
        case Kind::inexpressible:
          return {Kind::inexpressible, {}};
      }
      return {};
    }
    case SearchExpression::Kind::day:
      handle(std::get<DayShortcut>(expression.node()), context);
      return {};
    case SearchExpression::Kind::date:
      handle(std::get<DateComparison>(expression.node()), context);
      return {};
    case SearchExpression::Kind::flag:
      handle(std::get<SearchFlag>(expression.node()), context);
      return {};
    case SearchExpression::Kind::failure:
      handle(std::get<SearchFailureStage>(expression.node()), context);
      return {};
  }
  return {};
}

// Uses render, so unqualified terms follow the scope's fields as they do in the match string. A
// sole "NOT a" becomes all search_index row ids EXCEPT those matching a, with one bound text.
std::optional<DeepSearchSQLMatch> SearchSQLBuilder::matchIds(const SearchExpression& expression) const {
  auto matchTerm = [this](const SearchTerm& term) -> std::optional<DeepSearchSQLMatch> {
    auto text = render(term);
    if (!text) return std::nullopt;
    return DeepSearchSQLMatch{std::string(kSearchIndexMatch), {std::move(*text)}};
  };
  return collectIdSet(expression, matchTerm, kIndexedRowsExcept);
}

void SearchSQLBuilder::handle(SearchFlag flag, Context context) {
  // The components can express only requirements that hold together, so a filter under OR or NOT
  // is refused: an error is recorded and the requirement stays unset. The other filter handlers
  // follow the same rule.
  if (context == Context::orMember || context == Context::notOperand) {
    components_.errors.push_back(SearchParserError::unexpectedToken(std::string(kFlagFiltersMessage)));
    return;
  }
  switch (flag) {
    case SearchFlag::starred:
      components_.requireStarred = true;
      break;
    case SearchFlag::youtube:
      components_.requireYouTube = true;
      break;
  }
}

void SearchSQLBuilder::handle(const DateComparison& date, Context context) {
  if (context == Context::orMember || context == Context::notOperand) {
    components_.errors.push_back(SearchParserError::unexpectedToken(std::string(kDateFiltersMessage)));
    return;
  }
  // One comparison may expand to several predicates; they are appended to those already there, and
  // all of them must hold.
  for (const DatePredicate& predicate : utcDayPredicates(date))
    components_.datePredicates.push_back(predicate);
}

void SearchSQLBuilder::handle(DayShortcut day, Context context) {
  if (context == Context::orMember || context == Context::notOperand) {
    components_.errors.push_back(SearchParserError::unexpectedToken(std::string(kDayFiltersMessage)));
    return;
  }
  const icu::Calendar* calendar = calendar_;
  if (!calendar) {
    // Made at most once per builder, so several day shortcuts in one query share the same
    // calendar. A calendar given by the caller takes precedence.
    if (!currentCalendar_) currentCalendar_ = makeCurrentCalendar();
    calendar = currentCalendar_.get();
  }
  const auto range = dayShortcutRange(day, *calendar, clock_.wallNow());
  if (!range) return;
  // The day becomes a half-open interval, start included and end excluded, so an item stamped
  // exactly at the end does not count for this shortcut.
  components_.datePredicates.push_back(
      {DateComparisonOperator::greaterOrEqual, static_cast<double>(range->start.time_since_epoch().count())});
  components_.datePredicates.push_back(
      {DateComparisonOperator::less, static_cast<double>(range->endExclusive.time_since_epoch().count())});
}

void SearchSQLBuilder::handle(SearchFailureStage stage, Context context) {
  if (context == Context::orMember || context == Context::notOperand) {
    components_.errors.push_back(SearchParserError::unexpectedToken(std::string(kFailureFiltersMessage)));
    return;
  }
  components_.failureStages.push_back(stage);
}

// An explicit title or tag field overrides the scope; only an unqualified term is rendered by it.
// Nothing is returned for a value that formats to the empty string, because a column filter
// without a value is a syntax error in FTS5.
std::optional<std::string> SearchSQLBuilder::render(const SearchTerm& term) const {
  const std::string value = formatFTSValue(term.value);
  if (value.empty()) return std::nullopt;
  switch (term.field) {
    case SearchField::title:
      return renderTitleField(value);
    case SearchField::tag:
      return "tags:" + value;
    case SearchField::any:
      return renderDefaultField(value);
  }
  return std::nullopt;
}

std::string SearchSQLBuilder::renderTitleField(const std::string& value) const {
  return titleFieldText(value);
}

std::string SearchSQLBuilder::renderDefaultField(const std::string& value) const {
  switch (scope_) {
    case SearchScope::titles:
      return renderTitleField(value);
    case SearchScope::tags:
      return "tags:" + value;
    case SearchScope::semantic:
    case SearchScope::full:
    // Deep shares the search_index columns with full here; the content column is reached only
    // through DeepSearchSQLBuilder.
    case SearchScope::deep:
      break;
  }
  return allFieldsText(value);
}

DeepSearchSQLBuilder::DeepSearchSQLBuilder(std::optional<SearchExpression> expression)
    : expression_(std::move(expression)) {}

// Changes no member, so repeated calls give the same result. Filters are passed over without an
// error here; SearchSQLBuilder is what records or refuses them.
std::optional<DeepSearchSQLMatch> DeepSearchSQLBuilder::build() const {
  if (!expression_) return std::nullopt;
  return collectIdSet(*expression_, deepMatch, kLiveItemsExcept);
}

}  // namespace quorvel
