// Which queries semantic search takes, the needle it embeds and the window their date terms impose,
// for parsed texts and for queries without a tree; and which queries may go to the model to have a
// time reference read out of them.
#include "search/SemanticSearchPlanning.h"

#include <gtest/gtest.h>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "search/SearchParser.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Reason = SemanticSearchPlan::FallbackReason;
using Expr = SearchExpression;

// 2024-03-10T20:00:00Z.
const std::chrono::system_clock::time_point kReference{std::chrono::seconds(1710100800)};

constexpr std::int64_t kFeb10th2024 = 1707523200;
constexpr std::int64_t kMar4th2024 = 1709510400;
constexpr std::int64_t kMar5th2024 = 1709596800;
constexpr std::int64_t kMar8th2024 = 1709856000;
constexpr std::int64_t kMar10th2024 = 1710028800;
constexpr std::int64_t kMar11th2024 = 1710115200;
constexpr std::int64_t kMar12th2024 = 1710201600;
// Midnights in Los Angeles on the day its clocks spring forward and the day after.
constexpr std::int64_t kMar10th2024LosAngeles = 1710057600;
constexpr std::int64_t kMar11th2024LosAngeles = 1710140400;

DbDate at(std::int64_t secondsSince1970) { return DbDate(std::chrono::seconds(secondsSince1970)); }

std::unique_ptr<icu::Calendar> calendarIn(const char* zone) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

SearchQuery parsedQuery(const std::string& text, SearchScope scope = SearchScope::semantic) {
  SearchParser::Result result = SearchParser::parse(text);
  return {text, scope, SearchOptions::empty(), std::move(result.expression), std::move(result.errors)};
}

SearchQuery handBuilt(std::string text, std::optional<Expr> tree, SearchScope scope = SearchScope::semantic) {
  return {std::move(text), scope, SearchOptions::empty(), std::move(tree), {}};
}

SemanticSearchPlan semantic(std::string needle, std::optional<ModifiedAtWindow> window = std::nullopt) {
  return {true, std::move(needle), std::move(window), Reason::none};
}

SemanticSearchPlan refused(Reason reason) { return SemanticSearchPlan::fallback(reason); }

ModifiedAtWindow window(std::optional<DbDate> start, std::optional<DbDate> endExclusive) {
  return {start, endExclusive};
}

std::string describe(const SemanticSearchPlan& plan) {
  std::ostringstream out;
  auto seconds = [](const std::optional<DbDate>& date) {
    return date ? std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count())
                : std::string("-");
  };
  out << "{use " << plan.shouldUseSemantic << ", needle \"" << plan.needle << "\", window ";
  if (plan.modifiedAtWindow) {
    out << "[" << seconds(plan.modifiedAtWindow->start) << ", "
        << seconds(plan.modifiedAtWindow->endExclusive) << ")";
  } else {
    out << "none";
  }
  out << ", reason " << static_cast<int>(plan.fallbackReason) << "}";
  return out.str();
}

Expr any(std::string value) { return Expr::term(SearchField::any, std::move(value)); }

TEST(SemanticSearchPlanningTest, PlansParsedTexts) {
  struct Case {
    std::string text;
    SemanticSearchPlan expected;
    SearchScope scope = SearchScope::semantic;
    const char* zone = "UTC";
  };
  const std::vector<Case> cases = {
      // The scope is looked at before anything else, the empty text included.
      {"", refused(Reason::nonSemanticScope), SearchScope::titles},
      {"budget", refused(Reason::nonSemanticScope), SearchScope::full},
      {"budget", refused(Reason::nonSemanticScope), SearchScope::tags},
      {"budget", refused(Reason::nonSemanticScope), SearchScope::deep},
      {"", refused(Reason::emptyQuery)},
      {" \n\t ", refused(Reason::emptyQuery)},
      {"budget (alpha", refused(Reason::parseErrors)},
      // Plain words keep their order and lose the operator between them.
      {"budget", semantic("budget")},
      {"alpha beta", semantic("alpha beta")},
      {"  alpha   AND beta ", semantic("alpha beta")},
      {"\"budget plan\" taxes", semantic("budget plan taxes")},
      {"(alpha beta) gamma", semantic("alpha beta gamma")},
      // Date comparisons name whole UTC days.
      {"budget date>=2024-03-10", semantic("budget", window(at(kMar10th2024), std::nullopt))},
      {"date<=2024-03-10 budget", semantic("budget", window(std::nullopt, at(kMar11th2024)))},
      {"budget date==2024-03-10", semantic("budget", window(at(kMar10th2024), at(kMar11th2024)))},
      {"budget date>2024-03-10", semantic("budget", window(at(kMar11th2024), std::nullopt))},
      {"budget modified<2024-03-10", semantic("budget", window(std::nullopt, at(kMar10th2024)))},
      // The calendar moves day shortcuts, never date comparisons.
      {"budget date>=2024-03-10", semantic("budget", window(at(kMar10th2024), std::nullopt)),
       SearchScope::semantic, "America/Los_Angeles"},
      {"budget day:today", semantic("budget", window(at(kMar10th2024LosAngeles), at(kMar11th2024LosAngeles))),
       SearchScope::semantic, "America/Los_Angeles"},
      {"budget day:today", semantic("budget", window(at(kMar10th2024), at(kMar11th2024)))},
      {"budget day:week", semantic("budget", window(at(kMar4th2024), at(kMar11th2024)))},
      {"budget day:month", semantic("budget", window(at(kFeb10th2024), at(kMar11th2024)))},
      // Several date terms intersect: the latest start and the earliest end.
      {"budget date>=2024-03-01 date>=2024-03-05 date<2024-03-20 date<=2024-03-10",
       semantic("budget", window(at(kMar5th2024), at(kMar11th2024)))},
      {"budget day:week date>=2024-03-08", semantic("budget", window(at(kMar8th2024), at(kMar11th2024)))},
      // Days that do not overlap leave a window that finds nothing, and the plan keeps it.
      {"budget date>=2024-03-12 date<=2024-03-10",
       semantic("budget", window(at(kMar12th2024), at(kMar11th2024)))},
      // Days beyond the years the modified time can hold keep their meaning at its ends.
      {"budget date>=3000-01-01", semantic("budget", window(DbDate::max(), std::nullopt))},
      {"budget date<3000-01-01", semantic("budget", window(std::nullopt, DbDate::max()))},
      {"budget date>=1600-01-01", semantic("budget", window(DbDate::min(), std::nullopt))},
      {"budget date<1600-01-01", semantic("budget", window(std::nullopt, DbDate::min()))},
      // Date terms without a word leave nothing to embed.
      {"date==2024-03-10", refused(Reason::dateOnly)},
      {"day:week", refused(Reason::dateOnly)},
      {"day:today date>2024-03-01", refused(Reason::dateOnly)},
      // Anything but words, AND and dates is left to the text search, at any depth.
      {"budget OR taxes", refused(Reason::structuredQuery)},
      {"NOT budget", refused(Reason::structuredQuery)},
      {"title:budget", refused(Reason::structuredQuery)},
      {"tag:x", refused(Reason::structuredQuery)},
      {"is:starred", refused(Reason::structuredQuery)},
      {"failed:ocr", refused(Reason::structuredQuery)},
      {"budget (is:youtube alpha)", refused(Reason::structuredQuery)},
      {"budget day:today (alpha OR beta)", refused(Reason::structuredQuery)},
  };
  for (const Case& c : cases) {
    const SearchQuery query = parsedQuery(c.text, c.scope);
    const SemanticSearchPlan plan = SemanticSearchPlanning::plan(query, kReference, *calendarIn(c.zone));
    EXPECT_EQ(plan, c.expected) << "\"" << c.text << "\" in " << c.zone << ": " << describe(plan)
                                << " expected " << describe(c.expected);
  }
}

TEST(SemanticSearchPlanningTest, PlansHandBuiltTreesAndQueriesWithoutTree) {
  struct Case {
    const char* name;
    SearchQuery query;
    SemanticSearchPlan expected;
  };
  SearchQuery blankWithError = handBuilt("   ", std::nullopt);
  blankWithError.errors = {SearchParserError::unexpectedToken("x")};
  SearchQuery errorWithoutTree = handBuilt("budget", std::nullopt);
  errorWithoutTree.errors = {SearchParserError::unmatchedParenthesis()};

  const std::vector<Case> cases = {
      // Emptiness is tested before the parser's errors.
      {"blank with error", blankWithError, refused(Reason::emptyQuery)},
      {"error without tree", errorWithoutTree, refused(Reason::parseErrors)},
      // Without a tree the text itself is the needle unless it reads as the search language; the
      // keyword must start a word, in any case.
      {"Title: notes", handBuilt("Title: notes", std::nullopt), refused(Reason::structuredQuery)},
      {"MODIFIED>2024", handBuilt("MODIFIED>2024", std::nullopt), refused(Reason::structuredQuery)},
      {"TAG:x", handBuilt("notes TAG:x", std::nullopt), refused(Reason::structuredQuery)},
      {"Is:starred", handBuilt("(Is:starred)", std::nullopt), refused(Reason::structuredQuery)},
      {"day:", handBuilt("day:week", std::nullopt), refused(Reason::structuredQuery)},
      {"failed:", handBuilt("failed:ocr", std::nullopt), refused(Reason::structuredQuery)},
      {"date==", handBuilt("date==x", std::nullopt), refused(Reason::structuredQuery)},
      {"modified<=", handBuilt("modified<=x", std::nullopt), refused(Reason::structuredQuery)},
      {"subtitle: notes", handBuilt("subtitle: notes", std::nullopt), semantic("subtitle: notes")},
      {"update>2024", handBuilt(" update>2024\n", std::nullopt), semantic("update>2024")},
      // A letter outside ASCII is part of the word, so no keyword starts after it.
      {"\u00e9title: notes", handBuilt("\u00e9title: notes", std::nullopt), semantic("\u00e9title: notes")},
      {"date without operator", handBuilt("date: 2024", std::nullopt), semantic("date: 2024")},
      {"trimmed", handBuilt("  budget plan \n", std::nullopt), semantic("budget plan")},
      // Trees the parser would not build.
      {"and without members", handBuilt("budget", Expr::and_({})), refused(Reason::emptyQuery)},
      {"blank terms only", handBuilt("budget", Expr::and_({any("  "), any("\n")})),
       refused(Reason::emptyQuery)},
      {"blank terms dropped, others trimmed",
       handBuilt("budget", Expr::and_({any(" alpha "), any("\t"),
                                       Expr::and_({Expr::day(DayShortcut::today), any("beta\n")})})),
       semantic("alpha beta", window(at(kMar10th2024), at(kMar11th2024)))},
      {"date term with blank term", handBuilt("budget", Expr::and_({any(" "), Expr::day(DayShortcut::week)})),
       refused(Reason::dateOnly)},
      {"title term deep inside",
       handBuilt("budget", Expr::and_({any("a"), Expr::and_({Expr::term(SearchField::title, "b")})})),
       refused(Reason::structuredQuery)},
      {"tag term", handBuilt("budget", Expr::term(SearchField::tag, "b")), refused(Reason::structuredQuery)},
      {"failure", handBuilt("budget", Expr::failure(SearchFailureStage::tags)),
       refused(Reason::structuredQuery)},
      // The tree decides, not the text.
      {"plain tree under a structured-looking text", handBuilt("title:x", any("x")), semantic("x")},
  };
  const auto utc = calendarIn("UTC");
  for (const Case& c : cases) {
    const SemanticSearchPlan plan = SemanticSearchPlanning::plan(c.query, kReference, *utc);
    EXPECT_EQ(plan, c.expected) << c.name << ": " << describe(plan) << " expected " << describe(c.expected);
  }
}

TEST(SemanticSearchPlanningTest, ExtractionOnlyForPlainTextWithoutWindow) {
  const auto utc = calendarIn("UTC");
  auto planned = [&](const SearchQuery& query) {
    return SemanticSearchPlanning::plan(query, kReference, *utc);
  };
  // A plan that would let extraction run, to show that the query alone refuses it.
  const SemanticSearchPlan open = semantic("budget");

  SearchQuery withError = handBuilt("budget", any("budget"));
  withError.errors = {SearchParserError::unexpectedToken(")")};

  struct Case {
    const char* name;
    SearchQuery query;
    SemanticSearchPlan plan;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"plain words", parsedQuery("budget last week"), planned(parsedQuery("budget last week")), true},
      {"no tree", handBuilt("budget last week", std::nullopt),
       planned(handBuilt("budget last week", std::nullopt)), true},
      {"nested conjunction", handBuilt("budget", Expr::and_({any("a"), Expr::and_({any("b")})})), open, true},
      // A date term gives the plan a window: the query already says when.
      {"day shortcut", parsedQuery("budget day:today"), planned(parsedQuery("budget day:today")), false},
      {"date comparison", parsedQuery("budget date<2024-03-01"),
       planned(parsedQuery("budget date<2024-03-01")), false},
      {"operator", parsedQuery("budget OR x"), planned(parsedQuery("budget OR x")), false},
      {"and without members", handBuilt("budget", Expr::and_({})), open, false},
      {"or tree with an open plan", handBuilt("budget", Expr::or_({any("a"), any("b")})), open, false},
      {"date term in the tree without a window",
       handBuilt("budget", Expr::and_({any("a"), Expr::day(DayShortcut::week)})), open, false},
      {"structured-looking text", handBuilt("title: budget", any("budget")), open, false},
      {"structured-looking text without tree", handBuilt("is:starred", std::nullopt), open, false},
      {"other scope", handBuilt("budget", any("budget"), SearchScope::full), open, false},
      {"parse errors", withError, open, false},
      {"blank text", handBuilt(" \n", any("budget")), open, false},
      {"refused plan", handBuilt("budget", any("budget")), refused(Reason::dateOnly), false},
      {"plan with window", handBuilt("budget", any("budget")),
       semantic("budget", window(std::nullopt, at(kMar10th2024))), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SemanticSearchPlanning::shouldRunNaturalLanguageTemporalExtraction(c.query, c.plan), c.expected)
        << c.name;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
