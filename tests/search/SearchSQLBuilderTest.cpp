// The SQL builders: how values are quoted for FTS5, which match text and id subqueries a tree gives
// in each scope, how negations without an FTS5 form become set differences, which filters are
// accepted or refused where they stand, and the bounds of date comparisons and day shortcuts.
#include "search/SearchSQLBuilder.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/Schema.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "search/SearchParser.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Expr = SearchExpression;
using Op = DateComparisonOperator;
using Stage = SearchFailureStage;

// Builds a leaf directly, without the parser, so a case can hold values such as a blank or text
// with inner quotes.
Expr any(std::string value) { return Expr::term(SearchField::any, std::move(value)); }
Expr title(std::string value) { return Expr::term(SearchField::title, std::move(value)); }
Expr tag(std::string value) { return Expr::term(SearchField::tag, std::move(value)); }

// Keeps only the tree of the parse result; anything else the parser reports is not seen by the
// cases that use it.
std::optional<Expr> parsed(const std::string& text) { return SearchParser::parse(text).expression; }

// The text of a plain term in the scopes that search title, AI title, tags and summary.
std::string allFields(const std::string& v) {
  // The result is compared character by character, so the inner pair of parentheses round the two
  // titles matters. The value must already be in its FTS5 form: for c++ the caller passes it with
  // its double quotes.
  return "((title:" + v + " OR ai_title:" + v + ") OR tags:" + v + " OR summary:" + v + ")";
}
// The inner pair of allFields on its own. It is what plain terms give in the titles scope and what
// a title term gives whatever the scope.
std::string titleFields(const std::string& v) { return "(title:" + v + " OR ai_title:" + v + ")"; }

// Errors are compared as whole values, so both the kind of error and its message have to agree.
SearchParserError refused(const char* message) { return SearchParserError::unexpectedToken(message); }

// These four must equal the builder's messages exactly, including the lower-case "day" where the
// other three start with a capital.
constexpr const char* kFlagRefused = "Flag filters only support AND combinations";
constexpr const char* kDateRefused = "Date filters only support AND combinations";
constexpr const char* kDayRefused = "day filters only support AND combinations";
constexpr const char* kFailureRefused = "Failure filters only support AND combinations";

// One placeholder for one match text. The larger expected statements are pieced together from
// this, and their parameters are listed in the order in which the placeholders appear from left to
// right.
constexpr const char* kIndexMatch = "SELECT rowid AS id FROM search_index WHERE search_index MATCH ?";
// Two placeholders: the first takes the text for search_index, the second the text for
// content_index. Each use therefore adds two parameters to the expected list.
constexpr const char* kBothIndexesMatch =
    "SELECT id FROM (SELECT rowid AS id FROM search_index WHERE search_index MATCH ? UNION SELECT rowid AS "
    "id FROM content_index WHERE content_index MATCH ?)";

// Midnight UTC at the start of 5 March; the next constant is exactly 86400 seconds later.
constexpr std::int64_t kMarch5th2024 = 1709596800;
constexpr std::int64_t kMarch6th2024 = 1709683200;
// 2024-03-10T20:00Z, noon in Los Angeles on the day its clocks spring forward.
constexpr std::int64_t kNow = 1710100800;
// Local midnights, not UTC ones: 10 March begins at 08:00Z, eight hours behind UTC, and 11 March
// at 07:00Z, seven hours behind, because the clocks change in between.
constexpr std::int64_t kLosAngelesMarch10th = 1710057600;
constexpr std::int64_t kLosAngelesMarch11th = 1710140400;

// Gives the tests a builder whose present and time zone are fixed, so day shortcuts do not depend
// on when or where the tests run.
class SearchSQLBuilderTest : public ::testing::Test {
 protected:
  // The calendar takes ownership of the zone that createTimeZone allocates, so the zone is not
  // deleted here.
  SearchSQLBuilderTest() {
    UErrorCode status = U_ZERO_ERROR;
    losAngeles_ = std::make_unique<icu::GregorianCalendar>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8("America/Los_Angeles")), status);
    EXPECT_TRUE(U_SUCCESS(status));
  }

  // Makes a new builder for each call and uses it at once. The builder gets the fixture's clock
  // and a bare pointer to its calendar, which the fixture still owns, so a clock moved between two
  // calls affects the second.
  SearchSQLComponents build(SearchScope scope, std::optional<Expr> expression) {
    return SearchSQLBuilder(scope, std::move(expression), clock_, losAngeles_.get()).build();
  }
  SearchSQLComponents build(SearchScope scope, const std::string& text) { return build(scope, parsed(text)); }

  // Must stay above clock_, which is constructed from it: members are initialised in the order of
  // their declaration.
  platform::ManualExecutor executor_;
  platform::ManualClock clock_{executor_, std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  std::unique_ptr<icu::Calendar> losAngeles_;
};

// A plain word stays bare, and letters such as é and the underscore count as plain. Other text is
// put in double quotes with inner quotes doubled, since FTS5 would read characters such as - or :
// as syntax. A final star stays outside the quotes to keep its meaning as a prefix search: e-ma*
// becomes "e-ma"*.
TEST(FormatFTSValueTest, QuotesEverythingButPlainWords) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // An empty expected text means that the value has no letter or digit to look for. The builders
  // rely on this to leave such a term out of the tree instead of sending FTS5 an empty phrase.
  const std::vector<Case> cases = {
      {"foo", "foo"},
      {"e-mail", "\"e-mail\""},
      {"v1.2", "\"v1.2\""},
      {"c++", "\"c++\""},
      {"-foo", "\"-foo\""},
      // The operator words are only operators in upper case.
      {"AND", "\"AND\""},
      {"OR", "\"OR\""},
      {"NOT", "\"NOT\""},
      {"and", "and"},
      {"NEAR", "NEAR"},
      {"10:30", "\"10:30\""},
      {"machine learning", "\"machine learning\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"foo*", "foo*"},
      {"e-ma*", "\"e-ma\"*"},
      {"AND*", "\"AND\"*"},
      // Nothing the index keeps: the term drops out.
      {"*", ""},
      {"**", ""},
      {"&", ""},
      {"&*", ""},
      {" \u2013 ", ""},
      {"\U0001F389", ""},
      {"x&y", "\"x&y\""},
      {"  ", ""},
      {"", ""},
      {"\n\t foo \u00a0", "foo"},
      {"café", "café"},
      {"a_b", "a_b"},
      {"(x)", "\"(x)\""},
      {"a^b", "\"a^b\""},
      {"\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFTSValue(c.value), c.expected) << c.value;
}

// Only plain terms follow the scope; a title or tag term keeps its own columns, so title x gives
// both title columns even in the tags scope. The full, semantic and deep scopes give the same text
// here.
TEST_F(SearchSQLBuilderTest, TextPartsInEachScope) {
  struct Case {
    SearchScope scope;
    std::optional<Expr> expression;
    std::string expected;
  };
  // Blank members go before the rest are joined, and a group left with one member loses its own
  // parentheses. In the OR of a, a blank and (b AND an empty term), the inner group shrinks to b
  // and the whole becomes a OR b. Members of one group are joined flat, so a b c gives one pair of
  // parentheses round three parts.
  const std::vector<Case> cases = {
      {SearchScope::full, Expr::and_({any("  "), any("foo")}),
       "((title:foo OR ai_title:foo) OR tags:foo OR summary:foo)"},
      {SearchScope::titles, parsed("a OR b"), "((title:a OR ai_title:a) OR (title:b OR ai_title:b))"},
      {SearchScope::tags, parsed("foo"), "tags:foo"},
      {SearchScope::semantic, parsed("foo"), allFields("foo")},
      {SearchScope::deep, parsed("foo"), allFields("foo")},
      {SearchScope::titles, any("machine learning"),
       "(title:\"machine learning\" OR ai_title:\"machine learning\")"},
      {SearchScope::full, tag("machine learning"), "tags:\"machine learning\""},
      {SearchScope::full, tag("10:30"), "tags:\"10:30\""},
      {SearchScope::full, tag("say \"hi\""), "tags:\"say \"\"hi\"\"\""},
      {SearchScope::full, parsed("foo*"), allFields("foo*")},
      {SearchScope::titles, parsed("title:e-mail"), "(title:\"e-mail\" OR ai_title:\"e-mail\")"},
      {SearchScope::tags, title("x"), titleFields("x")},
      {SearchScope::titles, tag("x"), "tags:x"},
      {SearchScope::full, parsed("a b c"),
       "(" + allFields("a") + " AND " + allFields("b") + " AND " + allFields("c") + ")"},
      {SearchScope::full, Expr::or_({any("a"), any(" "), Expr::and_({any("b"), any("")})}),
       "(" + allFields("a") + " OR " + allFields("b") + ")"},
      {SearchScope::tags, parsed("a (b OR c)"), "(tags:a AND (tags:b OR tags:c))"},
  };
  for (const Case& c : cases) {
    const SearchSQLComponents components = build(c.scope, c.expression);
    EXPECT_EQ(components.ftsClause, c.expected) << c.expected;
    // These trees can all be written as one FTS5 expression, so the result has a match text and no
    // id subquery.
    EXPECT_FALSE(components.idMatch.has_value()) << c.expected;
    EXPECT_TRUE(components.errors.empty()) << c.expected;
    EXPECT_FALSE(components.hasFilters()) << c.expected;
  }
}

// Emptiness has to pass upwards through groups and negations.
TEST_F(SearchSQLBuilderTest, NothingToSearchGivesEmptyComponents) {
  // The last entry is the one to watch: a negated blank term counts as nothing to search, not as a
  // search for everything. An OR without members is treated in the same way.
  const std::vector<std::optional<Expr>> expressions = {
      std::nullopt, any("   "), Expr::and_({any(""), tag(" ")}), Expr::or_({}), Expr::not_(any("\t"))};
  for (const auto& expression : expressions) {
    for (SearchScope scope : kSearchScopes) {
      // Comparing with a default-constructed value covers every field at once, so a stray filter,
      // error or empty match text would fail too.
      EXPECT_EQ(build(scope, expression), SearchSQLComponents{});
      // The deep builder takes no scope, and it reports an empty search as no value rather than as
      // a statement with empty SQL.
      EXPECT_EQ(DeepSearchSQLBuilder(expression).build(), std::nullopt);
    }
  }
}

// NOT in FTS5 takes two operands, so a negation can stay in the match text only if its AND group
// has something positive to stand on the left.
TEST_F(SearchSQLBuilderTest, NegationBesidePositiveMembersStaysFullText) {
  struct Case {
    SearchScope scope;
    std::optional<Expr> expression;
    std::string expected;
  };
  // The positives are joined first, then each negation is wrapped round the result in the order
  // typed. NOT c a NOT d b thus becomes a AND b, then that NOT c, then that NOT d, which explains
  // the parentheses piling up on the left.
  const std::vector<Case> cases = {
      {SearchScope::full, parsed("notes NOT trip"),
       "(" + allFields("notes") + " NOT " + allFields("trip") + ")"},
      // Positives come first whatever the order typed.
      {SearchScope::full, parsed("NOT trip notes"),
       "(" + allFields("notes") + " NOT " + allFields("trip") + ")"},
      {SearchScope::titles, parsed("NOT trip notes"),
       "(" + titleFields("notes") + " NOT " + titleFields("trip") + ")"},
      {SearchScope::tags, parsed("a NOT b NOT c"), "((tags:a NOT tags:b) NOT tags:c)"},
      {SearchScope::tags, parsed("NOT c a NOT d b"), "(((tags:a AND tags:b) NOT tags:c) NOT tags:d)"},
      {SearchScope::tags, parsed("a NOT (b OR c)"), "(tags:a NOT (tags:b OR tags:c))"},
      {SearchScope::tags, parsed("(a NOT b) OR c"), "((tags:a NOT tags:b) OR tags:c)"},
      // A negation of nothing adds nothing.
      {SearchScope::tags, Expr::and_({tag("a"), Expr::not_(tag(" "))}), "tags:a"},
  };
  for (const Case& c : cases) {
    const SearchSQLComponents components = build(c.scope, c.expression);
    EXPECT_EQ(components.ftsClause, c.expected) << c.expected;
    EXPECT_FALSE(components.idMatch.has_value()) << c.expected;
  }
}

// Where no positive member stands beside the negation, FTS5 cannot express it. The builder then
// subtracts the matches from all row ids of search_index, and the text part moves from ftsClause
// to idMatch.
TEST_F(SearchSQLBuilderTest, NegationWithoutPositivePartnerBecomesIdMatch) {
  // The parenthesis opened here is left open, so each expected statement has to close one for
  // every time it uses this prefix.
  const std::string except = "SELECT id FROM (SELECT rowid AS id FROM search_index EXCEPT ";
  struct Case {
    SearchScope scope;
    std::optional<Expr> expression;
    DeepSearchSQLMatch expected;
  };
  // AND becomes INTERSECT, OR becomes UNION, and the parameters follow the tree from left to
  // right. A double negation is not cancelled out: it gives two nested subtractions round a single
  // match, hence one parameter. In the last case the inner AND holds only a negation, so even the
  // positive tag beside that group is written as an id subquery.
  const std::vector<Case> cases = {
      {SearchScope::full, parsed("NOT notes"), {except + kIndexMatch + ")", {allFields("notes")}}},
      {SearchScope::titles, parsed("NOT notes"), {except + kIndexMatch + ")", {titleFields("notes")}}},
      {SearchScope::tags, parsed("NOT notes"), {except + kIndexMatch + ")", {"tags:notes"}}},
      {SearchScope::full,
       parsed("budget OR NOT notes"),
       {std::string("SELECT id FROM (") + kIndexMatch + " UNION " + except + kIndexMatch + "))",
        {allFields("budget"), allFields("notes")}}},
      {SearchScope::tags,
       Expr::and_({Expr::not_(tag("a")), Expr::not_(tag("b"))}),
       {"SELECT id FROM (" + except + kIndexMatch + ") INTERSECT " + except + kIndexMatch + "))",
        {"tags:a", "tags:b"}}},
      {SearchScope::tags,
       Expr::not_(Expr::not_(tag("a"))),
       {except + except + kIndexMatch + "))", {"tags:a"}}},
      // One inexpressible member takes the whole text part with it, written member by member.
      {SearchScope::tags,
       Expr::and_({tag("a"), Expr::or_({tag("b"), Expr::not_(tag("c"))})}),
       {std::string("SELECT id FROM (") + kIndexMatch + " INTERSECT SELECT id FROM (" + kIndexMatch +
            " UNION " + except + kIndexMatch + ")))",
        {"tags:a", "tags:b", "tags:c"}}},
      {SearchScope::tags,
       Expr::and_({tag("a"), Expr::and_({Expr::not_(tag("b"))})}),
       {std::string("SELECT id FROM (") + kIndexMatch + " INTERSECT " + except + kIndexMatch + "))",
        {"tags:a", "tags:b"}}},
  };
  for (const Case& c : cases) {
    const SearchSQLComponents components = build(c.scope, c.expression);
    EXPECT_EQ(components.ftsClause, std::nullopt) << c.expected.sql;
    EXPECT_EQ(components.idMatch, c.expected) << c.expected.sql;
    EXPECT_TRUE(components.errors.empty()) << c.expected.sql;
  }
}

// The cases show that the direct parent of a filter decides. In an AND group, or standing alone,
// it is accepted, even if that group itself lies under OR or NOT; directly under OR or NOT it is
// refused.
TEST_F(SearchSQLBuilderTest, FiltersAreAcceptedOnlyWhereTheyRestrictTheWholeSearch) {
  const auto barText = allFields("bar");
  struct Case {
    std::string text;
    // No value means only that there is no match text. The id subquery is not compared in this
    // test, so NOT (is:youtube foo) says nothing here about what becomes of foo.
    std::optional<std::string> ftsClause;
    bool requireStarred;
    bool requireYouTube;
    std::vector<Stage> failureStages;
    std::vector<SearchParserError> errors;
  };
  // A refused filter drops out and adds one error, in the order typed, while the rest of the
  // search is still built: bar OR day:week OR is:starred keeps the text for bar and reports two
  // errors. Failure stages are collected as typed, so a repeated stage appears twice.
  const std::vector<Case> cases = {
      {"is:starred", std::nullopt, true, false, {}, {}},
      {"is:starred foo", allFields("foo"), true, false, {}, {}},
      {"is:starred OR foo", allFields("foo"), false, false, {}, {refused(kFlagRefused)}},
      {"(is:starred foo) OR bar", "(" + allFields("foo") + " OR " + barText + ")", true, false, {}, {}},
      {"NOT (is:youtube foo)", std::nullopt, false, true, {}, {}},
      {"NOT is:youtube", std::nullopt, false, false, {}, {refused(kFlagRefused)}},
      {"is:starred OR is:youtube",
       std::nullopt,
       false,
       false,
       {},
       {refused(kFlagRefused), refused(kFlagRefused)}},
      {"is:youtube failed:ocr", std::nullopt, false, true, {Stage::ocr}, {}},
      {"failed:ocr failed:tags", std::nullopt, false, false, {Stage::ocr, Stage::tags}, {}},
      {"failed:ocr failed:ocr", std::nullopt, false, false, {Stage::ocr, Stage::ocr}, {}},
      {"failed:ocr OR bar", barText, false, false, {}, {refused(kFailureRefused)}},
      {"NOT failed:titles", std::nullopt, false, false, {}, {refused(kFailureRefused)}},
      {"date>2024-03-05 OR bar", barText, false, false, {}, {refused(kDateRefused)}},
      {"NOT day:today", std::nullopt, false, false, {}, {refused(kDayRefused)}},
      {"bar OR day:week OR is:starred",
       barText,
       false,
       false,
       {},
       {refused(kDayRefused), refused(kFlagRefused)}},
  };
  for (const Case& c : cases) {
    const SearchSQLComponents components = build(SearchScope::full, c.text);
    EXPECT_EQ(components.ftsClause, c.ftsClause) << c.text;
    EXPECT_EQ(components.requireStarred, c.requireStarred) << c.text;
    EXPECT_EQ(components.requireYouTube, c.requireYouTube) << c.text;
    EXPECT_EQ(components.failureStages, c.failureStages) << c.text;
    EXPECT_EQ(components.errors, c.errors) << c.text;
    // Refused day and date filters leave no bound behind.
    EXPECT_TRUE(components.datePredicates.empty()) << c.text;
  }
}

// Filters never enter the match text, so the scope makes no difference to a search made of filters
// alone.
TEST_F(SearchSQLBuilderTest, FiltersAloneGiveNoTextInAnyScope) {
  const auto expression = parsed("is:starred day:week");
  for (SearchScope scope : kSearchScopes) {
    const SearchSQLComponents components = build(scope, expression);
    EXPECT_EQ(components.ftsClause, std::nullopt);
    EXPECT_EQ(components.idMatch, std::nullopt);
    EXPECT_TRUE(components.hasFilters());
    EXPECT_TRUE(components.requireStarred);
    // One day shortcut gives two bounds, a start and an end.
    EXPECT_EQ(components.datePredicates.size(), 2u);
    EXPECT_TRUE(components.errors.empty());
  }
  // The deep builder leaves filters out of its statement, so nothing remains to match.
  EXPECT_EQ(DeepSearchSQLBuilder(expression).build(), std::nullopt);
}

// A filter does not count as the positive partner of a negation. With is:starred taken out, NOT a
// stands alone and needs the id subquery, while the filter stays in force beside it.
TEST_F(SearchSQLBuilderTest, FiltersBesideANegationKeepTheirEffect) {
  const SearchSQLComponents components = build(SearchScope::tags, "is:starred NOT a");
  EXPECT_TRUE(components.requireStarred);
  EXPECT_TRUE(components.errors.empty());
  EXPECT_EQ(components.ftsClause, std::nullopt);
  // Has to stop the test on failure, because the next check reads through the optional.
  ASSERT_TRUE(components.idMatch.has_value());
  EXPECT_EQ(components.idMatch->parameters, (std::vector<std::string>{"tags:a"}));
}

// These days are cut at UTC midnight although the fixture's calendar is set to Los Angeles; only
// the day shortcuts follow the calendar.
TEST_F(SearchSQLBuilderTest, DateComparisonsCoverWholeUtcDays) {
  struct Case {
    std::string text;
    std::vector<DatePredicate> expected;
  };
  // Every comparison is turned into "at or after" or "before" a midnight. After 5 March starts at
  // 1709683200, the first second of 6 March, and up to 5 March ends just before that same value;
  // equality needs both ends. The last case has bounds that no moment can meet, and they are still
  // passed on without an error.
  const std::vector<Case> cases = {
      {"date>2024-03-05", {{Op::greaterOrEqual, kMarch6th2024}}},
      {"date<2024-03-05", {{Op::less, kMarch5th2024}}},
      {"date==2024-03-05", {{Op::greaterOrEqual, kMarch5th2024}, {Op::less, kMarch6th2024}}},
      {"date>=2024-03-05", {{Op::greaterOrEqual, kMarch5th2024}}},
      {"date<=2024-03-05", {{Op::less, kMarch6th2024}}},
      {"date>2024-03-05 date<2024-03-06 foo",
       {{Op::greaterOrEqual, kMarch6th2024}, {Op::less, kMarch6th2024}}},
  };
  for (const Case& c : cases) {
    const SearchSQLComponents components = build(SearchScope::full, c.text);
    EXPECT_EQ(components.datePredicates, c.expected) << c.text;
    EXPECT_TRUE(components.errors.empty()) << c.text;
  }
}

// All three shortcuts end at the next local midnight, not at the present moment; only their start
// differs.
TEST_F(SearchSQLBuilderTest, DayShortcutsUseTheInjectedClockAndCalendar) {
  struct Case {
    std::string text;
    std::int64_t start;
  };
  // 1709539200 is local midnight on 4 March, six days before the clock's date, and 1707552000 is
  // local midnight on 10 February, 29 days before it. Both lie before the clock change, so they
  // fall at 08:00Z.
  const std::vector<Case> cases = {
      // Local midnight in Los Angeles, not UTC midnight; the day is 23 hours long.
      {"day:today", kLosAngelesMarch10th},
      {"day:week", 1709539200},
      {"day:month", 1707552000},
  };
  for (const Case& c : cases) {
    const SearchSQLComponents components = build(SearchScope::full, c.text);
    // The start is not a constant, and an integer of that kind in braces would be a narrowing
    // conversion to double, so it is cast.
    EXPECT_EQ(components.datePredicates,
              (std::vector<DatePredicate>{{Op::greaterOrEqual, static_cast<double>(c.start)},
                                          {Op::less, static_cast<double>(kLosAngelesMarch11th)}}))
        << c.text;
  }
  // Checks the test's own constants: 1710140400 - 1710057600 = 82800. Adding a fixed 86400 to the
  // start would land at 01:00 on 11 March.
  EXPECT_EQ(kLosAngelesMarch11th - kLosAngelesMarch10th, 23 * 3600);

  // The present is read at build time: an hour before the Los Angeles midnight is still 9 March.
  clock_.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(kLosAngelesMarch10th - 3600)));
  // 9 March is an ordinary day of 24 hours, so here the start does lie 86400 seconds before the
  // end.
  EXPECT_EQ(
      build(SearchScope::full, "day:today").datePredicates,
      (std::vector<DatePredicate>{{Op::greaterOrEqual, static_cast<double>(kLosAngelesMarch10th - 86400)},
                                  {Op::less, static_cast<double>(kLosAngelesMarch10th)}}));
}

// In a deep search a word may stand in either index, so AND and NOT cannot be left to one FTS5
// expression: they are worked out on sets of ids drawn from both.
TEST_F(SearchSQLBuilderTest, DeepMatchSearchesBothIndexesAndSubtractsFromLiveItems) {
  // Negation starts from the items that are not deleted, where both NULL and 0 mark a live item.
  // As above, the parenthesis stays open for the case to close.
  const std::string liveExcept =
      "SELECT id FROM (SELECT id FROM items WHERE (deleted IS NULL OR deleted = 0) EXCEPT ";
  struct Case {
    std::optional<Expr> expression;
    DeepSearchSQLMatch expected;
  };
  // A plain term adds two parameters, the second limited to the content column; a title or tag
  // term needs search_index alone and adds one. So foo NOT bar has four parameters, and the OR of
  // a title and a tag has two.
  const std::vector<Case> cases = {
      {parsed("foo NOT bar"),
       {std::string("SELECT id FROM (") + kBothIndexesMatch + " INTERSECT " + liveExcept + kBothIndexesMatch +
            "))",
        {allFields("foo"), "content:foo", allFields("bar"), "content:bar"}}},
      {Expr::or_({title("a"), tag("b")}),
       {"SELECT id FROM (SELECT rowid AS id FROM search_index WHERE search_index MATCH ? UNION SELECT rowid "
        "AS id FROM search_index WHERE search_index MATCH ?)",
        {"(title:a OR ai_title:a)", "tags:b"}}},
      {parsed("NOT notes"), {liveExcept + kBothIndexesMatch + ")", {allFields("notes"), "content:notes"}}},
      // Blank terms and filters drop out; one member left stands alone.
      {Expr::and_({any(" "), Expr::flag(SearchFlag::starred), tag("machine learning")}),
       {kIndexMatch, {"tags:\"machine learning\""}}},
      {parsed("c++"), {kBothIndexesMatch, {allFields("\"c++\""), "content:\"c++\""}}},
      {parsed("\"AND\""), {kBothIndexesMatch, {allFields("\"AND\""), "content:\"AND\""}}},
      {parsed("e-ma*"), {kBothIndexesMatch, {allFields("\"e-ma\"*"), "content:\"e-ma\"*"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DeepSearchSQLBuilder(c.expression).build(), c.expected) << c.expected.sql;
}

// The full-text indexes as the schema creates them, with item n at row id n, and the items table's
// deletion mark; item 5 is deleted and, as the store keeps it, has no index rows.
class BuiltQueryDatabase {
 public:
  // Notes stands in the titles of items 2 and 4, and trip only in the AI title of item 4. Money
  // stands only in the content of item 3, which separates the deep scope from the others.
  BuiltQueryDatabase() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec(std::string(schema::kCreateSearchIndex));
    exec(std::string(schema::kCreateContentIndex));
    exec("CREATE TABLE items (id INTEGER PRIMARY KEY, deleted INTEGER);");
    // Item 5 has a row here but none in the indexes, so a deep negation that ignored the deletion
    // mark would wrongly return it.
    exec("INSERT INTO items (id, deleted) VALUES (1, NULL), (2, 0), (3, NULL), (4, NULL), (5, 1);");
    exec(
        "INSERT INTO search_index (rowid, item_id, title, ai_title, tags, summary) VALUES "
        "(1, 1, 'E-mail tips', '', '', ''), (2, 2, 'Release v1.2 notes', 'Version notes', '', ''), "
        "(3, 3, 'Budget plan', '', 'machine learning ai', ''), (4, 4, 'Travel notes', 'Trip', '', '');");
    exec(
        "INSERT INTO content_index (rowid, item_id, content) VALUES (1, 1, 'how to write e-mail'), "
        "(2, 2, 'c++ code here'), (3, 3, 'money AND time'), (4, 4, 'rome, paris');");
  }
  // SQLite refuses to close a connection that still has open statements, so ids() must finalise
  // whatever it prepares.
  ~BuiltQueryDatabase() { sqlite3_close(db_); }

  // The ids the statement gives, ascending; nothing with the SQLite error when it fails.
  std::optional<std::vector<std::int64_t>> ids(const std::string& select,
                                               const std::vector<std::string>& texts,
                                               std::string* error) const {
    sqlite3_stmt* statement = nullptr;
    // The outer SELECT lets a plain match and a compound of set operations run in the same way,
    // and the ordering makes the result comparable with a fixed list.
    const std::string sql = "SELECT id FROM (" + select + ") ORDER BY id";
    // When preparing fails, SQLite leaves the statement null, so there is nothing to finalise on
    // this path.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Parameters count from 1 in SQLite, hence i + 1.
      sqlite3_bind_text(statement, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<std::int64_t> result;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) result.push_back(sqlite3_column_int64(statement, 0));
    // The match texts are bound values, so FTS5 parses them only when the statement is stepped; a
    // badly quoted text shows up here, not at prepare. The message is read before another call on
    // the connection can replace it.
    if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    // A failed statement must not look like one without rows: cases that expect an empty list
    // would otherwise pass on broken SQL.
    if (rc != SQLITE_DONE) return std::nullopt;
    return result;
  }

 private:
  // SQLite allocates the message, so it has to be released with sqlite3_free, which accepts null
  // when there was no error.
  void exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
  }

  sqlite3* db_ = nullptr;
};

TEST_F(SearchSQLBuilderTest, BuiltTextsAndMatchesRunOnTheIndexes) {
  BuiltQueryDatabase database;
  // Takes the one form the builders gave: the deep statement, the match text or the id subquery.
  // An empty search gives an empty list without touching the database. Filters and errors are not
  // looked at.
  const auto run = [&](SearchScope scope, const std::optional<Expr>& expression,
                       std::string* error) -> std::optional<std::vector<std::int64_t>> {
    if (scope == SearchScope::deep) {
      const auto match = DeepSearchSQLBuilder(expression).build();
      if (!match) return std::vector<std::int64_t>{};
      return database.ids(match->sql, match->parameters, error);
    }
    const SearchSQLComponents components = build(scope, expression);
    if (components.ftsClause) {
      return database.ids("SELECT rowid AS id FROM search_index WHERE search_index MATCH ?",
                          {*components.ftsClause}, error);
    }
    if (components.idMatch)
      return database.ids(components.idMatch->sql, components.idMatch->parameters, error);
    return std::vector<std::int64_t>{};
  };
  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::vector<SearchScope> scopes;
    std::string text;
    // When a tree is given, the text serves only as a label in failure messages.
    Ids expected;
    // Instead of the parsed text, for values the language cannot spell.
    std::optional<Expr> tree = std::nullopt;
  };
  // The words in the cases that use this list give the same ids whether or not tags, summary and
  // content are searched.
  const std::vector<SearchScope> textScopes = {SearchScope::full, SearchScope::titles, SearchScope::deep};
  // For the last case, notes NOT trip leaves item 2; tips OR notes finds 1, 2 and 4, so its
  // negation leaves 3; together that is 2 and 3. Cases that expect nothing still have a point:
  // they show that odd input such as -foo or 10.5 becomes a statement that runs.
  const std::vector<Case> cases = {
      {{SearchScope::titles}, "title:e-mail", {1}},
      {{SearchScope::full}, "v1.2", {2}},
      {textScopes, "e-ma*", {1}},
      {{SearchScope::deep}, "c++", {2}},
      {{SearchScope::deep}, "\"AND\"", {3}},
      {{SearchScope::full}, "money", {}},
      {{SearchScope::deep}, "money", {3}},
      {{SearchScope::tags}, "\"machine learning\"", {3}},
      {{SearchScope::tags}, "tag:\"machine learning\"", {3}},
      {{SearchScope::full, SearchScope::tags, SearchScope::deep}, "-foo", {}},
      {{SearchScope::full, SearchScope::tags, SearchScope::deep}, "10.5", {}},
      {{SearchScope::full, SearchScope::tags, SearchScope::deep}, "tag:foo,AND", {}},
      {{SearchScope::full, SearchScope::deep}, "*", {}},
      {{SearchScope::full, SearchScope::deep}, "\"10:30\"", {}},
      {{SearchScope::full, SearchScope::tags, SearchScope::deep}, "say \"hi\"", {}, any("say \"hi\"")},
      {{SearchScope::full}, "AND OR e-mail", {1}, Expr::or_({any("AND"), any("e-mail")})},
      {{SearchScope::deep}, "AND OR e-mail", {1, 3}, Expr::or_({any("AND"), any("e-mail")})},
      {textScopes, "NOT notes", {1, 3}},
      {textScopes, "notes NOT trip", {2}},
      {textScopes, "NOT trip notes", {2}},
      {textScopes, "budget OR NOT notes", {1, 3}},
      {textScopes, "NOT NOT notes", {2, 4}},
      {textScopes, "NOT (notes OR budget)", {1}},
      {textScopes, "notes NOT trip NOT release", {}},
      {textScopes, "(notes NOT trip) OR NOT (tips OR notes)", {2, 3}},
  };
  for (const Case& c : cases) {
    for (SearchScope scope : c.scopes) {
      std::string error;
      EXPECT_EQ(run(scope, c.tree ? c.tree : parsed(c.text), &error), c.expected)
          << rawValue(scope) << " " << c.text << ": " << error;
    }
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
