// The retrieval plan of a chat question's temporal intent: which kinds open a window, which fall
// back to the legacy date-range parser, the notices and how their days are counted in the zone the
// extraction's prompt named.
#include "knowledge/chat/ChatTemporalIntentExtractor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Date = std::chrono::system_clock::time_point;
using Kind = ChatTemporalIntent::Kind;
using AppliesTo = ChatTemporalIntent::AppliesTo;

// Most tests pass this zone together with bounds at midnight UTC, so the day a notice prints is
// the very day handed to utcDay.
constexpr std::string_view utc = "UTC";

// Gives midnight UTC at the start of the day, widened without loss to the clock's finer time
// point. The date is not validated: with chrono's arithmetic utcDay(2026, 2, 31) would quietly
// become 3 March, so pass real dates.
Date utcDay(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
}

// Omitted bounds stay nullopt, meaning open on that side. Start comes before end, so an intent
// with only an end has to spell out std::nullopt for the start.
ChatTemporalIntent intentOf(Kind kind, AppliesTo appliesTo, std::optional<Date> start = std::nullopt,
                            std::optional<Date> end = std::nullopt) {
  return ChatTemporalIntent{kind, appliesTo, start, end};
}

TEST(ChatTemporalRetrievalPlanTest, WindowOnSavedNotesIsFilledFirstAndAnnounced) {
  // A start with no end leaves the window open. The notice words the open side as "now" instead of
  // printing today's date, which lets the whole text be compared without depending on the clock.
  const ChatTemporalRetrievalPlan fromMay = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::window, AppliesTo::itemModifiedAt, utcDay(2026, 5, 1)), utc);
  EXPECT_EQ(fromMay.intent, Kind::window);
  // This is an ASSERT because the next line dereferences the optional window; carrying on with an
  // empty one would be undefined behaviour.
  ASSERT_TRUE(fromMay.usesWindow());
  EXPECT_EQ(*fromMay.modifiedAtWindow, (ModifiedAtWindow{utcDay(2026, 5, 1), std::nullopt}));
  EXPECT_FALSE(fromMay.shouldUseLegacyRegexFallback);
  EXPECT_TRUE(fromMay.shouldSuppressLegacyRegex);
  EXPECT_FALSE(fromMay.prefersNewestBeforeEnd);
  EXPECT_EQ(fromMay.notice,
            "Retrieval note: Retrieval was restricted first to notes modified between 2026-05-01 and now. "
            "Sources inside that Modified window are listed first; additional out-of-window semantic "
            "matches follow only as backfill.");

  const ChatTemporalRetrievalPlan untilJune = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::window, AppliesTo::itemModifiedAt, std::nullopt, utcDay(2026, 6, 29)), utc);
  EXPECT_EQ(*untilJune.modifiedAtWindow, (ModifiedAtWindow{std::nullopt, utcDay(2026, 6, 29)}));
  // An open start reads "the beginning". The end is printed as given, 2026-06-29, without stepping
  // back a day as the as-of notice does. The full stop in the searched text pins that the sentence
  // ends right after the date.
  EXPECT_NE(untilJune.notice->find("between the beginning and 2026-06-29."), std::string::npos);

  const ChatTemporalRetrievalPlan week = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::window, AppliesTo::itemModifiedAt, utcDay(2026, 6, 22), utcDay(2026, 6, 29)), utc);
  EXPECT_NE(week.notice->find("between 2026-06-22 and 2026-06-29."), std::string::npos);
}

TEST(ChatTemporalRetrievalPlanTest, AsOfPrefersTheNewestBeforeTheEnd) {
  // The end is an exclusive bound: a question about 1 May arrives with an end of 2 May 00:00, so
  // that all of 1 May lies before it. The notice therefore names both days, 2026-05-02 as the
  // limit and 2026-05-01 as the date asked about.
  const ChatTemporalRetrievalPlan asOf = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::asOf, AppliesTo::itemModifiedAt, std::nullopt, utcDay(2026, 5, 2)), utc);
  EXPECT_EQ(asOf.intent, Kind::asOf);
  EXPECT_EQ(*asOf.modifiedAtWindow, (ModifiedAtWindow{std::nullopt, utcDay(2026, 5, 2)}));
  EXPECT_TRUE(asOf.prefersNewestBeforeEnd);
  EXPECT_TRUE(asOf.shouldSuppressLegacyRegex);
  EXPECT_FALSE(asOf.shouldUseLegacyRegexFallback);
  EXPECT_EQ(asOf.notice,
            "Retrieval note: Retrieval preferred notes modified before 2026-05-02 for the requested as-of "
            "date 2026-05-01. Any later sources follow only as semantic backfill and may reflect "
            "information after the requested date.");

  // A start is optional for as-of, but when present it is kept as the lower bound of the window.
  const ChatTemporalRetrievalPlan bounded = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::asOf, AppliesTo::itemModifiedAt, utcDay(2026, 4, 1), utcDay(2026, 5, 2)), utc);
  EXPECT_EQ(*bounded.modifiedAtWindow, (ModifiedAtWindow{utcDay(2026, 4, 1), utcDay(2026, 5, 2)}));
  // Across the turn of the year the as-of day is still the calendar day before the end.
  const ChatTemporalRetrievalPlan newYear = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::asOf, AppliesTo::itemModifiedAt, std::nullopt, utcDay(2026, 1, 1)), utc);
  EXPECT_NE(newYear.notice->find("before 2026-01-01 for the requested as-of date 2025-12-31."),
            std::string::npos);
}

TEST(ChatTemporalRetrievalPlanTest, KindsWithoutAWindow) {
  const ChatTemporalRetrievalPlan fallback = ChatTemporalRetrievalPlan::legacyRegexFallback();
  // The lambda is called on the spot so that the plan can be const although a field is set after
  // default construction. It stands for the outcome with neither a window nor the legacy parser.
  const ChatTemporalRetrievalPlan suppressedOnly = [] {
    ChatTemporalRetrievalPlan plan;
    plan.shouldSuppressLegacyRegex = true;
    return plan;
  }();
  // The expected value is a whole plan compared with ==, so a row checks more than the two flags.
  struct Case {
    const char* name;
    ChatTemporalIntent intent;
    ChatTemporalRetrievalPlan expected;
  };
  // Takes the plan by value, so the shared suppressedOnly stays unchanged from row to row.
  auto withKind = [](ChatTemporalRetrievalPlan plan, Kind kind) {
    plan.intent = kind;
    return plan;
  };
  // Two outcomes are told apart here. A window or as-of on itemModifiedAt that lacks the bound it
  // needs (either date for a window, the end for as-of) yields the plain fallback plan. A question
  // about content dates, or an unclear one, suppresses the legacy parser and keeps its own kind,
  // even with both dates present, because those dates do not describe when a note was modified.
  const Case cases[] = {
      {"none", intentOf(Kind::none, AppliesTo::itemModifiedAt, utcDay(2026, 5, 1)),
       ChatTemporalRetrievalPlan::none()},
      {"window without dates", intentOf(Kind::window, AppliesTo::itemModifiedAt), fallback},
      {"window on content dates",
       intentOf(Kind::window, AppliesTo::contentEventDate, utcDay(2026, 5, 1), utcDay(2026, 6, 1)),
       withKind(suppressedOnly, Kind::window)},
      {"window unclear", intentOf(Kind::window, AppliesTo::unclear, utcDay(2026, 5, 1)),
       withKind(suppressedOnly, Kind::window)},
      {"as-of without end", intentOf(Kind::asOf, AppliesTo::itemModifiedAt, utcDay(2026, 5, 1)), fallback},
      {"as-of on content dates",
       intentOf(Kind::asOf, AppliesTo::contentEventDate, std::nullopt, utcDay(2026, 5, 2)),
       withKind(suppressedOnly, Kind::asOf)},
      {"content period", intentOf(Kind::contentPeriod, AppliesTo::contentEventDate, utcDay(2026, 5, 1)),
       withKind(suppressedOnly, Kind::contentPeriod)},
      {"failed extraction",
       intentOf(Kind::legacyRegexFallback, AppliesTo::itemModifiedAt, utcDay(2026, 5, 1)), fallback},
  };
  for (const Case& c : cases) {
    // The rows share the same EXPECT lines, so the name is what identifies the failing row.
    SCOPED_TRACE(c.name);
    const ChatTemporalRetrievalPlan plan = ChatTemporalIntentExtractor::plan(c.intent, utc);
    EXPECT_EQ(plan, c.expected);
    EXPECT_FALSE(plan.usesWindow());
    // Planning the same intent twice must give equal plans, so a result may not depend on earlier
    // calls.
    EXPECT_EQ(plan, ChatTemporalIntentExtractor::plan(c.intent, utc));
  }
  // The loop compares against these factory results, so a wrong flag in a factory could match on
  // both sides. These checks pin the flags themselves.
  EXPECT_TRUE(fallback.shouldUseLegacyRegexFallback);
  EXPECT_FALSE(fallback.shouldSuppressLegacyRegex);
  EXPECT_FALSE(ChatTemporalRetrievalPlan::none().shouldSuppressLegacyRegex);
}

TEST(ChatTemporalRetrievalPlanTest, RecencyAndChronologyGiveTheirHintsWhateverTheirDates) {
  // Both dates are set on purpose: with Kind::window the same bounds would open a window, but here
  // the kind decides and they are ignored.
  const ChatTemporalRetrievalPlan recent = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::preferRecent, AppliesTo::itemModifiedAt, utcDay(2026, 5, 1), utcDay(2026, 6, 1)), utc);
  EXPECT_FALSE(recent.usesWindow());
  EXPECT_TRUE(recent.shouldSuppressLegacyRegex);
  EXPECT_EQ(recent.notice,
            "Temporal hint: The user is asking about current or latest state. Prefer the newest relevant "
            "sources when sources conflict, mention dates when relevant, and flag possibly outdated "
            "material.");
  const ChatTemporalRetrievalPlan chronology = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::chronology, AppliesTo::itemModifiedAt, utcDay(2026, 5, 1)), utc);
  EXPECT_FALSE(chronology.usesWindow());
  EXPECT_EQ(chronology.notice,
            "Temporal hint: The user is asking for a chronology. Use the Modified dates on sources to "
            "order the answer and state dates when relevant.");
}

// A day named to the model is a local day: its first instant in Los Angeles is 07:00 UTC in May,
// and the notice must name that day, not the UTC day before or after.
TEST(ChatTemporalRetrievalPlanTest, DaysAreCountedInThePromptsZone) {
  constexpr std::string_view losAngeles = "America/Los_Angeles";
  // Los Angeles is seven hours behind UTC in May, so 07:00 UTC is local midnight.
  const Date mayFirst = utcDay(2026, 5, 1) + std::chrono::hours(7);
  const Date maySecond = utcDay(2026, 5, 2) + std::chrono::hours(7);
  const ChatTemporalRetrievalPlan window = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::window, AppliesTo::itemModifiedAt, mayFirst, maySecond), losAngeles);
  EXPECT_NE(window.notice->find("between 2026-05-01 and 2026-05-02."), std::string::npos);
  // The instant just before this end is 06:59:59 UTC on 2 May, still 2 May in UTC but already 1
  // May in Los Angeles. Stepping back an instant and formatting in UTC would name the wrong day.
  const ChatTemporalRetrievalPlan asOf = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::asOf, AppliesTo::itemModifiedAt, std::nullopt, maySecond), losAngeles);
  EXPECT_NE(asOf.notice->find("before 2026-05-02 for the requested as-of date 2026-05-01."),
            std::string::npos);
  // The night the clocks go forward has 23 hours; the as-of day is still the day before.
  const Date marchNinth = utcDay(2026, 3, 9) + std::chrono::hours(7);
  // Local midnight on 9 March is 07:00 UTC, but on 8 March it was 08:00 UTC. Subtracting a flat 24
  // hours would land on 8 March 07:00 UTC, which is 23:00 on 7 March locally, and the notice would
  // say 2026-03-07.
  const ChatTemporalRetrievalPlan springForward = ChatTemporalIntentExtractor::plan(
      intentOf(Kind::asOf, AppliesTo::itemModifiedAt, std::nullopt, marchNinth), losAngeles);
  EXPECT_NE(springForward.notice->find("before 2026-03-09 for the requested as-of date 2026-03-08."),
            std::string::npos);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
