// The advanced search editor's query builder: rendering with the fewest parentheses, term values,
// builder tokens replacing filters in place, the canonical query with a date clause, and the date
// clauses, each under a time zone far east and one far west of UTC.
#include "ui/search/SearchAdvancedQueryBuilder.h"

#include <gtest/gtest.h>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/SearchParser.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Builder = SearchAdvancedQueryBuilder;
using Expr = SearchExpression;
using Family = Builder::BuilderFilterFamily;

// These helpers build leaves with the raw value; trimming and quoting are left to
// renderExpression, which is what the tests examine. The any field is written as a bare word,
// without a prefix.
Expr any(std::string value) { return Expr::term(SearchField::any, std::move(value)); }
Expr title(std::string value) { return Expr::term(SearchField::title, std::move(value)); }
Expr tag(std::string value) { return Expr::term(SearchField::tag, std::move(value)); }

// The calendar takes ownership of the zone passed to it. ICU answers an unknown zone id with a GMT
// zone instead of an error, so the status check does not catch a misspelt id.
std::unique_ptr<icu::Calendar> calendarIn(const char* zoneId) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

// The instant of a wall-clock time in the calendar's zone.
Builder::Date localTime(const icu::Calendar& calendar, int year, int month, int day, int hour, int minute) {
  // Working on a clone keeps the caller's calendar as it was. A new calendar holds the current
  // time, and clear drops it; otherwise the present milliseconds would stay in the result, since
  // set does not touch them.
  std::unique_ptr<icu::Calendar> copy(calendar.clone());
  copy->clear();
  // ICU counts months from 0, so March, passed as 3, is stored as 2.
  copy->set(year, month - 1, day, hour, minute, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate milliseconds = copy->getTime(status);
  EXPECT_TRUE(U_SUCCESS(status));
  // UDate is a double counting milliseconds since the epoch, hence the step through a
  // floating-point duration before the cast to the builder's own unit.
  return Builder::Date(std::chrono::duration_cast<Builder::Date::duration>(
      std::chrono::duration<double, std::milli>(milliseconds)));
}

// Runs each test with the process's default zone set to the parameter, so nothing that should be
// written in UTC follows the machine's zone.
class SearchAdvancedQueryBuilderTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // createDefault hands over a copy that the caller owns, kept here until TearDown.
    saved_.reset(icu::TimeZone::createDefault());
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(GetParam())));
  }
  // adoptDefault becomes the owner, so the pointer is released, not just read; otherwise the zone
  // would be freed twice.
  void TearDown() override { icu::TimeZone::adoptDefault(saved_.release()); }

  std::unique_ptr<icu::TimeZone> saved_;
};

TEST_P(SearchAdvancedQueryBuilderTest, RendersWithTheFewestParenthesesThatKeepTheMeaning) {
  struct Case {
    Expr expression;
    const char* text;
  };
  // NOT binds tightest, then AND, then OR. An OR inside an AND therefore needs parentheses and an
  // AND inside an OR does not, while a nested AND in an AND is written flat.
  const Case cases[] = {
      {Expr::or_({Expr::and_({any("a"), any("b")}), any("c")}), "a AND b OR c"},
      {Expr::and_({Expr::or_({any("a"), any("b")}), any("c")}), "(a OR b) AND c"},
      {Expr::not_(Expr::and_({any("a"), any("b")})), "NOT (a AND b)"},
      {Expr::not_(Expr::or_({any("a"), any("b")})), "NOT (a OR b)"},
      {Expr::and_({Expr::not_(any("a")), any("b")}), "NOT a AND b"},
      {Expr::not_(Expr::not_(any("a"))), "NOT NOT a"},
      {Expr::and_({Expr::and_({any("a"), any("b")}), any("c")}), "a AND b AND c"},
      {Expr::or_({Expr::or_({any("a"), any("b")}), Expr::not_(any("c"))}), "a OR b OR NOT c"},
      {Expr::or_({Expr::day(DayShortcut::week), Expr::flag(SearchFlag::youtube)}), "day:week OR is:youtube"},
      {Expr::and_({Expr::flag(SearchFlag::starred), Expr::failure(SearchFailureStage::embeddings)}),
       "is:starred AND failed:embeddings"},
  };
  for (const Case& c : cases) EXPECT_EQ(Builder::renderExpression(c.expression), c.text) << c.text;
}

TEST_P(SearchAdvancedQueryBuilderTest, TermValuesAreQuotedOnlyWhenTheLanguageWouldSplitThem) {
  struct Case {
    Expr term;
    const char* text;
  };
  // A space, a tab, a colon or parentheses inside a value force quotes, and "c++" needs none.
  // Blanks around a plain word are trimmed. An empty value is written as a pair of quotes, so that
  // the term does not vanish from the text.
  const Case cases[] = {
      {tag("c++"), "tag:c++"},     {title("machine learning"), "title:\"machine learning\""},
      {any("a:b"), "\"a:b\""},     {any("(x)"), "\"(x)\""},
      {any("  plain  "), "plain"}, {title("tab\there"), "title:\"tab\there\""},
      {title(""), "title:\"\""},   {tag(""), "tag:\"\""},
      {any(""), "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Builder::renderExpression(c.term), c.text) << c.text;
}

TEST_P(SearchAdvancedQueryBuilderTest, RenderedTextParsesBackToTheSameTree) {
  // The trees are compared, not the texts, because rendering may change the wording: terms
  // separated by a space come back joined by AND. The dates sit on a leap day and on the last day
  // of a year, where a shift of one day would also change the month or the year.
  const char* texts[] = {"a OR b c",         "NOT (a OR b) tag:\"x y\"", "title:\"\" foo",
                         "date<=2024-02-29", "modified==2023-12-31",     "failed:ocr OR day:month"};
  for (const char* text : texts) {
    const SearchParser::Result first = SearchParser::parse(text);
    // The expression is dereferenced below, so a text that fails to parse has to stop the test
    // here.
    ASSERT_TRUE(first.errors.empty() && first.expression) << text;
    const std::string rendered = Builder::renderExpression(*first.expression);
    const SearchParser::Result again = SearchParser::parse(rendered);
    EXPECT_TRUE(again.errors.empty()) << rendered;
    EXPECT_EQ(again.expression, first.expression) << text << " -> " << rendered;
  }
}

TEST_P(SearchAdvancedQueryBuilderTest, ParsedDatesRenderAsTheSameDayWhateverTheZone) {
  // Two things happen to the untouched filter: "modified" is rendered as "date", and its day must
  // survive. Midnight UTC on 2024-01-01 is still 2023-12-31 at eight hours behind, so formatting
  // such an instant in the local zone would show the wrong day.
  EXPECT_EQ(Builder::applyBuilderToken("modified>=2024-01-01 title:a", "title:b"),
            "date>=2024-01-01 AND title:b");
  EXPECT_EQ(Builder::canonicalQuery("date>=2024-01-01 x", std::nullopt), "date>=2024-01-01 x");
  // The flag tells whether a filter was removed, not whether the text is the same: no title filter
  // is found, so it is false, yet the text is rendered again with AND.
  EXPECT_EQ(Builder::removeFilters("date>=2024-01-01 x", {Family::title}),
            (Builder::TextEdit{"date>=2024-01-01 AND x", false}));
  EXPECT_EQ(Builder::removeFilters("date<2024-12-31 OR date==2025-01-01", {}).text,
            "date<2024-12-31 OR date==2025-01-01");
}

TEST_P(SearchAdvancedQueryBuilderTest, BuilderTokensReplaceFiltersOfTheirKindInPlace) {
  struct Case {
    const char* base;
    const char* token;
    const char* result;
  };
  // A parsed base with a filter of the token's kind is edited as a tree: in "title:foo OR
  // title:bar" the first title becomes "title:baz", the second is dropped, and the OR with one
  // operand collapses to it. With no such filter the token is appended after a space and the base
  // is not rendered again, so "foo" gives "foo is:youtube" without AND. Starred and YouTube count
  // as different kinds, whereas day and date replace each other.
  const Case cases[] = {
      {"modified>=2024-01-01 title:a", "title:b", "date>=2024-01-01 AND title:b"},
      {"title:foo bar", "title:baz", "title:baz AND bar"},
      {"title:foo OR title:bar", "title:baz", "title:baz"},
      {"NOT is:starred", "is:starred", "NOT is:starred"},
      {"is:starred", "is:starred", "is:starred"},
      {"day:today", "date>=2024-01-01", "date>=2024-01-01"},
      {"date<2024-05-01", "day:month", "day:month"},
      {"day:today", "day:week", "day:week"},
      {"foo", "is:youtube", "foo is:youtube"},
      {"", "day:week", "day:week"},
      {"foo (", "is:starred", "foo ( is:starred"},
      {"foo", "title:\"\"", "foo title:\"\""},
      {"title:foo", "title:\"\"", "title:\"\""},
      {"tag:a tag:b x", "tag:\"\"", "tag:\"\" AND x"},
      {"failed:ocr OR x", "failed:tags", "failed:tags OR x"},
      {"is:youtube", "is:starred", "is:youtube is:starred"},
      // A token that does not parse is appended as typed; an empty one leaves the base normalised.
      {"a  b", "title:", "a b title:"},
      {"  a \n b ", "   ", "a b"},
      // Only the first of several matching filters takes the token's place.
      {"day:week x date>2024-01-01", "day:today", "day:today AND x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Builder::applyBuilderToken(c.base, c.token), c.result) << c.base << " + " << c.token;
  }
}

TEST_P(SearchAdvancedQueryBuilderTest, TokenFamiliesAreReadFromTheTokensPrefix) {
  struct Case {
    const char* token;
    Builder::FilterFamilies families;
  };
  // Prefixes match in any letter case. Day and date tokens each name both families, which keeps a
  // day shortcut and an explicit date from standing side by side. "dates>2024" shows that the name
  // must match as a whole, and an unknown flag has no family.
  const Case cases[] = {
      {"Title:x", {Family::title}},
      {"tag:\"\"", {Family::tag}},
      {"DAY:week", {Family::day, Family::date}},
      {"is:starred", {Family::flagStarred}},
      {"is:YouTube", {Family::flagYouTube}},
      {"failed:ocr", {Family::failure}},
      {"date>2024-01-01", {Family::date, Family::day}},
      {"Modified<=2024-01-01", {Family::date, Family::day}},
      {"dates>2024", {}},
      {"is:archived", {}},
      {"foo", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Builder::builderTokenReplacementFamilies(c.token), c.families) << c.token;
}

TEST_P(SearchAdvancedQueryBuilderTest, CanonicalQueryGivesTheDateClauseThePlaceOfDayAndDateFilters) {
  struct Case {
    const char* base;
    std::optional<const char*> clause;
    const char* result;
  };
  // With a clause, day and date filters leave the base first, and what remains is put in
  // parentheses before the AND. "title:x OR day:week" loses its second operand and becomes
  // "(title:x)"; "NOT day:week" loses everything, so the clause stands alone. A missing or empty
  // clause only has white space collapsed, and a day filter then stays.
  const Case cases[] = {
      {"a   b", std::nullopt, "a b"},
      {"  foo \n  bar ", std::nullopt, "foo bar"},
      {"day:today", std::nullopt, "day:today"},
      {"a b", "", "a b"},
      {"a b", "date>=2024-01-01", "(a AND b) AND date>=2024-01-01"},
      {"day:today", "date>=2024-01-01", "date>=2024-01-01"},
      {"title:x OR day:week", "date>=2024-01-01", "(title:x) AND date>=2024-01-01"},
      {"", "date>=2025-03-05", "date>=2025-03-05"},
      {"budget", "date>=2025-03-05", "(budget) AND date>=2025-03-05"},
      {"day:today budget", "date>=2025-03-05", "(budget) AND date>=2025-03-05"},
      {"NOT day:week", "date>=2024-01-01", "date>=2024-01-01"},
      // Text that does not parse is kept as typed inside the parentheses.
      {"foo (", "date>=2024-01-01", "(foo () AND date>=2024-01-01"},
  };
  for (const Case& c : cases) {
    // The conversion keeps a missing clause apart from an empty one, so both cases reach
    // canonicalQuery as written in the table.
    const std::optional<std::string_view> clause =
        c.clause ? std::optional<std::string_view>(*c.clause) : std::nullopt;
    EXPECT_EQ(Builder::canonicalQuery(c.base, clause), c.result) << c.base;
  }
}

TEST_P(SearchAdvancedQueryBuilderTest, PickerClausesWriteTheDayOfTheCallersCalendar) {
  // The picker's calendar is varied separately from the process's default zone, which gives six
  // pairings; the result must follow the calendar in each.
  for (const char* zone : {"Pacific/Kiritimati", "Etc/GMT+8", "UTC"}) {
    const std::unique_ptr<icu::Calendar> calendar = calendarIn(zone);
    // Late in the evening and just after midnight: the local day, never the UTC one.
    const Builder::Date march10Late = localTime(*calendar, 2025, 3, 10, 23, 30);
    // In Kiritimati, 14 hours ahead, this is 10:15 on March 2 in UTC. In Etc/GMT+8 the late time
    // above is 07:30 on March 11 in UTC. Each would give a wrong day if UTC were used.
    const Builder::Date march3Early = localTime(*calendar, 2025, 3, 3, 0, 15);
    EXPECT_EQ(Builder::fromDateClause(march10Late, *calendar), "date>=2025-03-10") << zone;
    // The bounds arrive in reverse and must be put in order, or the range would match nothing.
    EXPECT_EQ(Builder::betweenDateClause(march10Late, march3Early, *calendar),
              "date>=2025-03-03 AND date<=2025-03-10")
        << zone;
    EXPECT_EQ(Builder::betweenDateClause(march3Early, march10Late, *calendar),
              "date>=2025-03-03 AND date<=2025-03-10")
        << zone;
    EXPECT_EQ(Builder::betweenDateClause(march3Early, march3Early, *calendar),
              "date>=2025-03-03 AND date<=2025-03-03")
        << zone;
  }
}

TEST_P(SearchAdvancedQueryBuilderTest, FiltersAreRemovedBottomUpAndEmptyOperatorsCollapse) {
  const Builder::FilterFamilies dates{Family::day, Family::date};
  // Removing the day leaves the NOT empty, so the NOT goes too, and the OR is left with one
  // operand and becomes plain "x".
  Builder::ExpressionEdit edited =
      Builder::removeFilters(Expr::or_({Expr::not_(Expr::day(DayShortcut::today)), any("x")}), dates);
  EXPECT_TRUE(edited.changed);
  EXPECT_EQ(edited.expression, any("x"));
  // Here the AND shrinks to "y" but the NOT still has an operand and stays.
  edited = Builder::removeFilters(Expr::not_(Expr::and_({Expr::day(DayShortcut::week), any("y")})), dates);
  EXPECT_EQ(edited.expression, Expr::not_(any("y")));
  edited = Builder::removeFilters(Expr::and_({Expr::day(DayShortcut::week), Expr::day(DayShortcut::month)}),
                                  dates);
  EXPECT_TRUE(edited.changed);
  // Nothing remains, which is reported as no expression together with changed being true.
  EXPECT_FALSE(edited.expression);
  // A plain word that happens to read "day" is no filter.
  edited = Builder::removeFilters(any("day"), dates);
  EXPECT_FALSE(edited.changed);
  EXPECT_EQ(Builder::removeFilters("", dates), (Builder::TextEdit{"", false}));
  EXPECT_EQ(Builder::removeFilters("day:week", dates), (Builder::TextEdit{"", true}));
  // Text that does not parse cannot be searched for filters, so it comes back as it was with the
  // flag false.
  EXPECT_EQ(Builder::removeFilters("a (", dates), (Builder::TextEdit{"a (", false}));
}

// The signs of the Etc zones are reversed: Etc/GMT+8 is eight hours behind UTC. With Kiritimati at
// 14 hours ahead, the two runs are 22 hours apart.
INSTANTIATE_TEST_SUITE_P(Zones, SearchAdvancedQueryBuilderTest,
                         testing::Values("Pacific/Kiritimati", "Etc/GMT+8"));

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
