// The values of one search: scopes and how user input names them, failure stages and day shortcuts,
// the tree's all/any builders and structural equality, the committed query with its derived members,
// and the equalities of the fuzzy record and the recent-search entry.
#include "search/SearchQuery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "search/SearchExpression.h"
#include "search/SearchResults.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Expr = SearchExpression;

// Field any leaves the term unbound to title or tag. The by-value parameter is moved on, so a
// literal argument builds its string once.
Expr word(std::string value) { return Expr::term(SearchField::any, std::move(value)); }

// Kind and, for terms, the value: enough to tell the cases below apart in a failure message.
std::string brief(const std::optional<Expr>& expression) {
  // A builder that gave back no tree prints as "none", which sets it apart from an empty and/or
  // node, since that still prints a kind number.
  if (!expression) return "none";
  std::string text = "kind " + std::to_string(static_cast<int>(expression->kind()));
  // get_if yields null for kinds other than a term, so those print their number alone. Children
  // are left out: and_({a, b}) and and_({b, a}) give the same text, and the row's name has to tell
  // them apart.
  if (const auto* term = std::get_if<SearchTerm>(&expression->node())) text += " " + term->value;
  return text;
}

// Holds the scope tables to one another: the order of kSearchScopes, the raw value in both
// directions, and the display name. The last two are separate vocabularies: full is shown as
// "Summary" and deep as "Content".
TEST(SearchScopeTest, CasesRawValuesAndDisplayNames) {
  struct Row {
    SearchScope scope;
    const char* raw;
    const char* displayName;
  };
  const std::vector<Row> rows = {
      {SearchScope::semantic, "semantic", "Semantic"},
      {SearchScope::titles, "titles", "Titles"},
      {SearchScope::tags, "tags", "Tags"},
      {SearchScope::full, "full", "Summary"},
      {SearchScope::deep, "deep", "Content"},
  };
  // Fatal on purpose: the loop indexes kSearchScopes with positions from rows, so a length
  // mismatch has to end the test before an element past the end is read.
  ASSERT_EQ(kSearchScopes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(kSearchScopes[i], rows[i].scope) << "order at " << i;
    EXPECT_EQ(rawValue(rows[i].scope), rows[i].raw);
    EXPECT_EQ(toString(rows[i].scope), rows[i].raw);
    EXPECT_EQ(displayName(rows[i].scope), rows[i].displayName);
    EXPECT_EQ(searchScopeFromRawValue(rows[i].raw), rows[i].scope);
  }
  // Raw values match exactly, with no case folding, trimming or prefix matching. "summary" and
  // "content" are display names in lower case, so they are refused here although the user-facing
  // reader below accepts those words.
  for (const char* other : {"", "Full", "summary", "content", " deep", "tag"}) {
    EXPECT_EQ(searchScopeFromRawValue(other), std::nullopt) << other;
  }
}

// The lenient reader for typed input: it trims, ignores case and takes raw values as well as
// display names. " Summary " becomes "summary" and gives full; "TAGS" also gives full, so user
// input does not reach the tags scope this way.
TEST(SearchScopeTest, UserFacingRawFoldsTagsAndDisplayNames) {
  struct Row {
    std::optional<std::string> input;
    std::optional<SearchScope> expected;
  };
  // Trimming touches the ends alone, so "sum mary" stays unknown, and "title" shows that a near
  // miss is not completed to "titles". Blank, unknown and absent input share one result, nullopt,
  // with no default scope put in.
  const std::vector<Row> rows = {
      {" Summary ", SearchScope::full},
      {"TAGS", SearchScope::full},
      {"tags", SearchScope::full},
      {"full", SearchScope::full},
      {"Content", SearchScope::deep},
      {"\tdeep\n", SearchScope::deep},
      {"semantic", SearchScope::semantic},
      {"SEMANTIC", SearchScope::semantic},
      {"Titles", SearchScope::titles},
      // Unicode white space (no-break and ideographic spaces, line separator) is trimmed too.
      {"\u00A0titles\u3000\u2028", SearchScope::titles},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"bogus", std::nullopt},
      {"title", std::nullopt},
      {"sum mary", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    // The view borrows the string held in rows, which outlives the call. Both branches of the
    // conditional need the same optional type, hence the explicit wrapping.
    const std::optional<std::string_view> input =
        row.input ? std::optional<std::string_view>(*row.input) : std::nullopt;
    // The "<absent>" text keeps the nullopt row distinct from the empty-string row in a failure
    // message.
    EXPECT_EQ(searchScopeFromUserFacingRaw(input), row.expected) << row.input.value_or("<absent>");
  }
  // The raw-value initializer keeps the tags scope that user-facing reads fold away.
  EXPECT_EQ(searchScopeFromRawValue("tags"), SearchScope::tags);
}

TEST(SearchFailureStageTest, RawValuesMatchExactly) {
  // The rows stand in the order of kSearchFailureStages, which the loop compares position by
  // position; a new or moved stage has to be changed here too.
  const std::vector<std::pair<SearchFailureStage, const char*>> rows = {
      {SearchFailureStage::ocr, "ocr"},
      {SearchFailureStage::embeddings, "embeddings"},
      {SearchFailureStage::summaries, "summaries"},
      {SearchFailureStage::titles, "titles"},
      {SearchFailureStage::tags, "tags"},
  };
  ASSERT_EQ(kSearchFailureStages.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(kSearchFailureStages[i], rows[i].first) << "order at " << i;
    EXPECT_EQ(rawValue(rows[i].first), rows[i].second);
    EXPECT_EQ(searchFailureStageFromRawValue(rows[i].second), rows[i].first);
  }
  // Stages get no lenient reading: "OCR" fails on case, " ocr" on its space, and the singular
  // "summary" is not the raw value "summaries".
  for (const char* other : {"OCR", "Tags", "summary", "", " ocr"}) {
    EXPECT_EQ(searchFailureStageFromRawValue(other), std::nullopt) << other;
  }
}

TEST(DayShortcutTest, RawValuesMatchExactly) {
  const std::vector<std::pair<DayShortcut, const char*>> rows = {
      {DayShortcut::today, "today"}, {DayShortcut::week, "week"}, {DayShortcut::month, "month"}};
  // As with the scopes, the sizes must agree before the loop may index the array.
  ASSERT_EQ(kDayShortcuts.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(kDayShortcuts[i], rows[i].first) << "order at " << i;
    EXPECT_EQ(rawValue(rows[i].first), rows[i].second);
    EXPECT_EQ(dayShortcutFromRawValue(rows[i].second), rows[i].first);
  }
  for (const char* other : {"Week", "yesterday", ""}) {
    EXPECT_EQ(dayShortcutFromRawValue(other), std::nullopt) << other;
  }
}

// all() and any() tidy a list into a tree: no members give nullopt, one member is returned bare,
// more become a single and/or node. The expected trees use and_() and or_() directly, which keep
// the members they are given, even none or one.
TEST(SearchExpressionTest, AllAndAnyBuildFromLists) {
  const Expr a = word("a");
  const Expr b = word("b");
  const Expr c = word("c");
  struct Row {
    const char* name;
    std::optional<Expr> actual;
    std::optional<Expr> expected;
  };
  // Each builder tidies members of its own kind and leaves the other kind as it is. In the
  // recursive row, the inner and_({and_({}), a}) loses its empty child, shrinks to a, and joins b
  // as and_({a, b}). A nested node that still has two members is not flattened into its parent, so
  // the grouping survives.
  const std::vector<Row> rows = {
      {"all of nothing", Expr::all({}), std::nullopt},
      {"any of nothing", Expr::any({}), std::nullopt},
      {"all of one is that member", Expr::all({a}), a},
      {"any of one is that member", Expr::any({a}), a},
      {"all of an empty and", Expr::all({Expr::and_({})}), std::nullopt},
      {"any of an empty or", Expr::any({Expr::or_({})}), std::nullopt},
      {"inner and stays one member", Expr::all({Expr::and_({a, b}), c}), Expr::and_({Expr::and_({a, b}), c})},
      {"inner or stays one member", Expr::any({Expr::or_({a, b}), c}), Expr::or_({Expr::or_({a, b}), c})},
      {"empty and in the middle is dropped", Expr::all({a, Expr::and_({}), b}), Expr::and_({a, b})},
      {"inner and of one collapses", Expr::all({Expr::and_({a})}), a},
      {"normalised recursively", Expr::all({Expr::and_({Expr::and_({}), a}), b}), Expr::and_({a, b})},
      {"all leaves an or alone", Expr::all({Expr::or_({}), a}), Expr::and_({Expr::or_({}), a})},
      {"any leaves an and alone", Expr::any({Expr::and_({}), a}), Expr::or_({Expr::and_({}), a})},
      {"order kept", Expr::all({b, a, c}), Expr::and_({b, a, c})},
      {"other kinds untouched", Expr::any({Expr::not_(Expr::and_({})), Expr::flag(SearchFlag::starred)}),
       Expr::or_({Expr::not_(Expr::and_({})), Expr::flag(SearchFlag::starred)})},
  };
  for (const Row& row : rows) {
    // Compares the optionals with ==, where two absent trees are equal and an absent one differs
    // from any present one. The message goes through brief() for a readable form of the trees.
    EXPECT_TRUE(row.actual == row.expected)
        << row.name << ": got " << brief(row.actual) << ", expected " << brief(row.expected);
  }
}

TEST(SearchExpressionTest, EqualityIsStructural) {
  const Expr a = word("a");
  const Expr b = word("b");
  // Seconds count from the Unix epoch, so day(0) and day(86400) are midnight UTC on two successive
  // days.
  const auto day = [](std::int64_t seconds) {
    return std::chrono::sys_seconds(std::chrono::seconds(seconds));
  };
  // Separately built trees with the same shape are equal, whatever their storage.
  EXPECT_TRUE(Expr::not_(Expr::and_({a, b})) == Expr::not_(Expr::and_({word("a"), word("b")})));
  EXPECT_TRUE(Expr::date({DateComparison::Field::modified, DateComparisonOperator::less, day(86400)}) ==
              Expr::date({DateComparison::Field::modified, DateComparisonOperator::less, day(86400)}));

  // The two sides of a pair differ in one respect, so a comparison that skipped it would call them
  // equal: member order, nesting depth, kind, member count, field, letter case, operator or date.
  // Equality does no logical simplification: a double negation is not its operand, and a repeated
  // member counts.
  const std::vector<std::pair<Expr, Expr>> unequal = {
      {Expr::and_({a, b}), Expr::and_({b, a})},
      {Expr::and_({a, b}), Expr::and_({Expr::and_({a, b})})},
      {Expr::and_({a, b}), Expr::or_({a, b})},
      {Expr::and_({a, b}), Expr::and_({a, b, b})},
      {Expr::not_(a), Expr::not_(b)},
      {Expr::not_(Expr::not_(a)), Expr::not_(a)},
      {Expr::term(SearchField::title, "a"), Expr::term(SearchField::tag, "a")},
      {Expr::term(SearchField::any, "a"), Expr::term(SearchField::any, "A")},
      {Expr::day(DayShortcut::week), Expr::day(DayShortcut::month)},
      {Expr::flag(SearchFlag::starred), Expr::flag(SearchFlag::youtube)},
      {Expr::failure(SearchFailureStage::ocr), Expr::failure(SearchFailureStage::tags)},
      {Expr::date({DateComparison::Field::modified, DateComparisonOperator::less, day(0)}),
       Expr::date({DateComparison::Field::modified, DateComparisonOperator::lessOrEqual, day(0)})},
      {Expr::date({DateComparison::Field::modified, DateComparisonOperator::less, day(0)}),
       Expr::date({DateComparison::Field::modified, DateComparisonOperator::less, day(86400)})},
  };
  for (std::size_t i = 0; i < unequal.size(); ++i) {
    EXPECT_FALSE(unequal[i].first == unequal[i].second) << "pair " << i;
  }
}

TEST(SearchExpressionTest, CopiesShareNothingMutable) {
  // Held in an optional so that the source tree can be destroyed partway through the test while
  // the copy lives on.
  std::optional<Expr> original = Expr::not_(Expr::and_({word("a"), word("b")}));
  const Expr copy = *original;
  // From here on the copy is read with its source gone, so it must keep its nested nodes alive by
  // itself.
  original.reset();
  EXPECT_TRUE(copy == Expr::not_(Expr::and_({word("a"), word("b")})));
  EXPECT_EQ(copy.kind(), Expr::Kind::not_);
  // std::get throws if the node is not a negation, which also fails the test, since the kind check
  // above does not stop it.
  EXPECT_EQ(std::get<SearchNot>(copy.node()).operand().kind(), Expr::Kind::and_);
}

// The empty query is a usable value with full as its scope. It has neither a tree nor errors, so a
// missing tree alone does not mean that parsing failed.
TEST(SearchQueryTest, EmptyQuery) {
  const SearchQuery empty = SearchQuery::empty();
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.normalizedText(), "");
  EXPECT_EQ(empty.scope, SearchScope::full);
  EXPECT_EQ(empty.options, SearchOptions::empty());
  EXPECT_FALSE(empty.options.fuzzyTitlesEnabled);
  EXPECT_FALSE(empty.parsed.has_value());
  EXPECT_TRUE(empty.errors.empty());
}

// The normalized text is derived on request and the typed text stays untouched: "  foo bar\t\n"
// reads as "foo bar" while text keeps its spaces, tab and newline. White space between words is
// kept.
TEST(SearchQueryTest, NormalizedTextTrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  foo bar\t\n", "foo bar"},
      {"\u3000\u00A0tag:x\u2028", "tag:x"},
      {"\r\n", ""},
      {"inner  spaces stay", "inner  spaces stay"},
  };
  for (const auto& [text, expected] : rows) {
    const SearchQuery query{text, SearchScope::full, SearchOptions::empty(), std::nullopt, {}};
    EXPECT_EQ(query.normalizedText(), expected) << text;
    EXPECT_EQ(query.text, text);
  }
}

TEST(SearchQueryTest, UpdatingScopeKeepsEverythingElse) {
  // No member is left at its empty value, so one that updatingScope dropped or reset would show.
  // Tree and errors are set side by side by hand; nothing here is parsed.
  const SearchQuery query{
      "  foo (bar",
      SearchScope::titles,
      SearchOptions{true},
      Expr::and_({word("foo"), word("bar")}),
      {SearchParserError::unmatchedParenthesis(), SearchParserError::unexpectedToken("x")}};
  const SearchQuery deep = query.updatingScope(SearchScope::deep);
  EXPECT_EQ(deep.scope, SearchScope::deep);
  EXPECT_EQ(deep.text, query.text);
  EXPECT_EQ(deep.options, query.options);
  EXPECT_TRUE(deep.parsed == query.parsed);
  EXPECT_EQ(deep.errors, query.errors);
  // updatingScope returns a new query and leaves the one it is called on as it was.
  EXPECT_EQ(query.scope, SearchScope::titles);
  // Going back to the first scope must restore a fully equal query, which also covers any member
  // not compared singly above.
  EXPECT_TRUE(deep.updatingScope(SearchScope::titles) == query);
}

TEST(SearchQueryTest, EqualityComparesEveryFieldAndErrorOrder) {
  const std::vector<SearchParserError> errors = {SearchParserError::unmatchedParenthesis(),
                                                 SearchParserError::invalidDate("2024-13-45")};
  const SearchQuery base{"foo", SearchScope::full, SearchOptions::empty(), std::nullopt, errors};
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_TRUE(base == (SearchQuery{"foo", SearchScope::full, SearchOptions::empty(), std::nullopt, errors}));

  struct Row {
    const char* name;
    SearchQuery other;
  };
  // One member changes per row. The "text" row adds a trailing space that normalizing would trim,
  // so equality goes by the text as typed, and two queries with the same normalized text can
  // differ.
  const std::vector<Row> rows = {
      {"errors reordered",
       {"foo", SearchScope::full, SearchOptions::empty(), std::nullopt, {errors[1], errors[0]}}},
      {"one error fewer", {"foo", SearchScope::full, SearchOptions::empty(), std::nullopt, {errors[0]}}},
      {"text", {"foo ", SearchScope::full, SearchOptions::empty(), std::nullopt, errors}},
      {"scope", {"foo", SearchScope::deep, SearchOptions::empty(), std::nullopt, errors}},
      {"options", {"foo", SearchScope::full, SearchOptions{true}, std::nullopt, errors}},
      {"absent and present tree", {"foo", SearchScope::full, SearchOptions::empty(), word("foo"), errors}},
  };
  for (const Row& row : rows) EXPECT_FALSE(base == row.other) << row.name;
}

TEST(SearchParserErrorTest, EqualityComparesCaseAndText) {
  using E = SearchParserError;
  EXPECT_EQ(E::unmatchedParenthesis(), E::unmatchedParenthesis());
  EXPECT_EQ(E::emptyList(), E::emptyList());
  EXPECT_EQ(E::unknownField("is:x"), E::unknownField("is:x"));
  // The first two pairs carry the same text "x" under different cases, and the third the same case
  // with different text, so neither part alone decides equality.
  const std::vector<std::pair<E, E>> unequal = {
      {E::unexpectedToken("x"), E::invalidDate("x")},
      {E::unexpectedToken("x"), E::unknownField("x")},
      {E::unexpectedToken("x"), E::unexpectedToken("y")},
      {E::unmatchedParenthesis(), E::emptyList()},
  };
  for (const auto& [left, right] : unequal) EXPECT_NE(left, right) << left.text << " / " << right.text;
}

TEST(SearchResultsTest, FuzzyInfoAndRecentEntryCompareEveryField) {
  using Fuzzy = SearchResults::FuzzyInfo;
  const Fuzzy fuzzy{true, false, std::string("Too short"), 3};
  EXPECT_EQ(fuzzy, (Fuzzy{true, false, std::string("Too short"), 3}));
  // Every variant changes a single member of the record above, including the message being absent
  // instead of different.
  for (const Fuzzy& other :
       {Fuzzy{false, false, std::string("Too short"), 3}, Fuzzy{true, true, std::string("Too short"), 3},
        Fuzzy{true, false, std::nullopt, 3}, Fuzzy{true, false, std::string("Other"), 3},
        Fuzzy{true, false, std::string("Too short"), 4}}) {
    EXPECT_NE(fuzzy, other);
  }

  const auto at = [](std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  };
  const RecentSearchEntry entry{"foo", SearchScope::titles, at(100)};
  EXPECT_EQ(entry, (RecentSearchEntry{"foo", SearchScope::titles, at(100)}));
  // The text is compared with its letter case, so "Foo" and "foo" are different entries; below, a
  // change of scope or of one second is enough as well.
  EXPECT_NE(entry, (RecentSearchEntry{"Foo", SearchScope::titles, at(100)}));
  EXPECT_NE(entry, (RecentSearchEntry{"foo", SearchScope::full, at(100)}));
  EXPECT_NE(entry, (RecentSearchEntry{"foo", SearchScope::titles, at(101)}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
