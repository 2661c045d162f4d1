// The history sheet's pure presentation: categories, search, filtering and counts, the time
// sections in a fixed zone around midnight and a daylight-saving change, and the rows' derived
// values.
#include "ui/chat/ChatHistoryPresentation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Entry = ChatViewAdapter::HistoryEntry;
using Presentation = ChatHistorySheetPresentation;
using Time = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// Builds a history entry from only the values a test cares about. The default type "all" belongs
// to the library category, whose caption "Library" is searchable too, so search tests that must
// not match the caption pass another type such as "tag". Without an explicit time the entry sits
// at the clock's epoch, and without a pin time it counts as unpinned.
Entry entry(std::int64_t id, std::string title, std::string preview = "", std::string type = "all",
            Time updatedAt = {}, std::optional<Time> pinnedAt = std::nullopt) {
  Entry made;
  made.id = id;
  made.rawTitle = std::move(title);
  made.preview = std::move(preview);
  // Stored as given, without a check, so tests can pass types that no category knows.
  made.contextTypeRaw = std::move(type);
  made.contextMetadataJSON = "{}";
  made.updatedAt = updatedAt;
  made.pinnedAt = pinnedAt;
  return made;
}

// Adds a time of day to midnight UTC of the given date. The result is an absolute instant, so
// local days must be converted by hand: utc(2026, 1, 14, 23h) is already midnight of 15 January in
// Zurich.
Time utc(int year, unsigned month, unsigned day, std::chrono::seconds time) {
  return Time(std::chrono::sys_days(std::chrono::year(year) / month / day)) + time;
}

// The calendar adopts the time zone that createTimeZone allocates, so nothing here deletes it. ICU
// answers an unrecognised zone name with a GMT-like zone instead of an error, so the status check
// covers the calendar's construction and not the spelling of the name.
std::unique_ptr<icu::Calendar> zurichCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar =
      std::make_unique<icu::GregorianCalendar>(icu::TimeZone::createTimeZone("Europe/Zurich"), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

// Keeps the order of the entries, so comparing the result checks sorting as well as membership.
std::vector<std::int64_t> ids(const std::vector<Entry>& entries) {
  std::vector<std::int64_t> result;
  for (const Entry& one : entries) result.push_back(one.id);
  return result;
}

// Each section as its group and ids.
std::vector<std::pair<ChatHistoryTimeGroup, std::vector<std::int64_t>>> layout(
    const std::vector<ChatHistorySectionModel>& sections) {
  std::vector<std::pair<ChatHistoryTimeGroup, std::vector<std::int64_t>>> result;
  for (const auto& section : sections) result.emplace_back(section.group, ids(section.entries));
  return result;
}

TEST(ChatHistoryPresentationTest, CategoriesMapStoredTypesAndCarryTheirLabels) {
  EXPECT_EQ(rawValue(ChatHistoryScopeCategory::notes), "notes");
  EXPECT_EQ(label(ChatHistoryScopeCategory::notes), "Items");
  // The context category is the fallback for types without a scope of their own, which is why it
  // has no label, no filter and no tint.
  EXPECT_EQ(label(ChatHistoryScopeCategory::context), "");
  EXPECT_FALSE(isFilterable(ChatHistoryScopeCategory::context));
  EXPECT_FALSE(showsRowLabel(ChatHistoryScopeCategory::context));
  EXPECT_TRUE(isFilterable(ChatHistoryScopeCategory::help));
  EXPECT_FALSE(tint(ChatHistoryScopeCategory::context).has_value());
  EXPECT_EQ(tint(ChatHistoryScopeCategory::library), (TimelineColor{0.04, 0.52, 1.0, 1}));

  // Stored types are matched exactly and with their case: "daypart" is a day, while "Daypart"
  // falls back to context just like an empty or unknown type. Singular and plural forms such as
  // "item" and "items" share one category.
  const struct {
    std::string stored;
    ChatHistoryScopeCategory category;
  } cases[] = {
      {"all", ChatHistoryScopeCategory::library},     {"item", ChatHistoryScopeCategory::notes},
      {"items", ChatHistoryScopeCategory::notes},     {"search", ChatHistoryScopeCategory::search},
      {"day", ChatHistoryScopeCategory::day},         {"daypart", ChatHistoryScopeCategory::day},
      {"tag", ChatHistoryScopeCategory::tag},         {"help", ChatHistoryScopeCategory::help},
      {"", ChatHistoryScopeCategory::context},        {"Daypart", ChatHistoryScopeCategory::context},
      {"unknown", ChatHistoryScopeCategory::context},
  };
  for (const auto& one : cases) {
    // The stored type is streamed into the failure message because all rows share this one
    // expectation.
    EXPECT_EQ(Presentation::scopeCategory(entry(1, "t", "", one.stored)), one.category) << one.stored;
  }
  EXPECT_EQ(title(ChatHistoryTimeGroup::pinned), "Pinned");
  EXPECT_EQ(symbolName(ChatHistoryTimeGroup::pinned), std::optional<std::string_view>("star.fill"));
  EXPECT_FALSE(symbolName(ChatHistoryTimeGroup::today).has_value());
}

TEST(ChatHistoryPresentationTest, SearchIsATrimmedCaseFoldedSubstringOfTitlePreviewAndCaption) {
  // Typed "tag" so that its caption is not "Library"; the negative caption check further down
  // depends on that.
  const Entry budget = entry(1, "Budget review", "numbers", "tag");
  const Entry plans = entry(2, "Q3 plan drafts", "", "tag");
  const Entry library = entry(3, "Weekly", "hello", "all");
  const Entry cafe = entry(4, "Caf\u00e9 notes", "", "tag");
  // A query of nothing but whitespace is empty after trimming and matches every entry.
  EXPECT_TRUE(Presentation::matchesSearch(budget, "  \n", "en_US"));
  EXPECT_TRUE(Presentation::matchesSearch(budget, " budget ", "en_US"));
  EXPECT_TRUE(Presentation::matchesSearch(budget, "NUMBERS", "en_US"));
  // The query has to appear as one contiguous piece: "plan draft" lies inside "Q3 plan drafts",
  // but the same words in reverse order do not, so this is no word-by-word search.
  EXPECT_TRUE(Presentation::matchesSearch(plans, "plan draft", "en_US"));
  EXPECT_FALSE(Presentation::matchesSearch(plans, "draft plan", "en_US"));
  // Neither "Weekly" nor "hello" contains the query; the match comes from the category's label.
  EXPECT_TRUE(Presentation::matchesSearch(library, "Library", "en_US"));
  EXPECT_FALSE(Presentation::matchesSearch(budget, "Library", "en_US"));
  // Folding removes differences of case but not accents, so a plain e does not find the accented
  // one.
  EXPECT_FALSE(Presentation::matchesSearch(cafe, "cafe", "en_US"));
  EXPECT_TRUE(Presentation::matchesSearch(cafe, "CAF\u00c9", "en_US"));
  // Full folding: the sharp s finds "ss".
  EXPECT_TRUE(Presentation::matchesSearch(entry(5, "Stra\u00dfe", "", "tag"), "STRASSE", "de_DE"));
  // A Turkish user's dotless i finds the capital I; elsewhere it does not.
  const Entry istanbul = entry(6, "ISTANBUL trip", "", "tag");
  EXPECT_TRUE(Presentation::matchesSearch(istanbul, "\u0131stanbul", "tr_TR"));
  EXPECT_FALSE(Presentation::matchesSearch(istanbul, "\u0131stanbul", "en_US"));
  EXPECT_TRUE(Presentation::matchesSearch(istanbul, "istanbul", "en_US"));
}

TEST(ChatHistoryPresentationTest, FilteringAndCountsFollowTheSearchAndIgnoreTheSelection) {
  // Four of the five titles contain "budget". Entry 4 has the same category as entry 3 but not the
  // word, and the type of entry 5 is unknown, so it lands in context.
  const std::vector<Entry> entries = {entry(1, "Budget plan", "", "all"),
                                      entry(2, "Budget day", "", "daypart"),
                                      entry(3, "Budget doc", "", "items"), entry(4, "Other", "", "items"),
                                      entry(5, "Budget loose", "", "nonsense")};
  EXPECT_TRUE(Presentation::filteredEntries({}, "", std::nullopt).empty());
  EXPECT_TRUE(Presentation::scopeCounts({}, "").empty());

  // Matches stay in input order, and the context entry 5 is included because no scope is selected.
  EXPECT_EQ(ids(Presentation::filteredEntries(entries, "budget", std::nullopt)),
            (std::vector<std::int64_t>{1, 2, 3, 5}));
  // Search and scope must both hold: entry 4 is in the scope but lacks the word, so only entry 3
  // remains. With an empty search both come back.
  EXPECT_EQ(ids(Presentation::filteredEntries(entries, "budget", ChatHistoryScopeCategory::notes)),
            (std::vector<std::int64_t>{3}));
  EXPECT_EQ(ids(Presentation::filteredEntries(entries, "", ChatHistoryScopeCategory::notes)),
            (std::vector<std::int64_t>{3, 4}));
  // A context session shows only without a selected scope.
  EXPECT_TRUE(Presentation::filteredEntries(entries, "loose", ChatHistoryScopeCategory::library).empty());

  // The counts add up to the four matches. Context is counted although it cannot be selected, and
  // categories without a match are absent from the map instead of being present with zero.
  const std::map<ChatHistoryScopeCategory, int> expected = {{ChatHistoryScopeCategory::library, 1},
                                                            {ChatHistoryScopeCategory::day, 1},
                                                            {ChatHistoryScopeCategory::notes, 1},
                                                            {ChatHistoryScopeCategory::context, 1}};
  EXPECT_EQ(Presentation::scopeCounts(entries, "budget"), expected);
  EXPECT_TRUE(Presentation::scopeCounts(entries, "zzz").empty());
}

TEST(ChatHistoryPresentationTest, SectionsAroundMidnight) {
  auto calendar = zurichCalendar();
  // 2026-01-15 12:00 in Zurich (UTC+1); today starts at 2026-01-14 23:00 UTC.
  const Time now = utc(2026, 1, 15, 11h);
  const Time startOfToday = utc(2026, 1, 14, 23h);
  const Time startOfYesterday = utc(2026, 1, 13, 23h);
  const Time startOfTomorrow = utc(2026, 1, 15, 23h);
  // The times sit exactly on the day boundaries or one second before them, and the input is
  // deliberately unsorted, so both the grouping and the sorting inside a group are exercised.
  const std::vector<Entry> entries = {
      entry(1, "at start of today", "", "all", startOfToday),
      entry(2, "a second before", "", "all", startOfToday - 1s),
      entry(3, "start of yesterday", "", "all", startOfYesterday),
      entry(4, "before yesterday", "", "all", startOfYesterday - 1s),
      entry(5, "tomorrow", "", "all", startOfTomorrow),
      entry(6, "pinned today", "", "all", now, utc(2026, 1, 10, 0h)),
      entry(7, "same time as 1", "", "all", startOfToday),
      entry(8, "pinned later", "", "all", startOfYesterday, utc(2026, 1, 12, 0h)),
      entry(9, "pinned same time", "", "all", startOfYesterday, utc(2026, 1, 12, 0h)),
      entry(10, "just before tomorrow", "", "all", startOfTomorrow - 1s),
  };
  using G = ChatHistoryTimeGroup;
  // Pinned entries leave their day group and sort by pin time, newest first: 8 and 9 were pinned
  // on 12 January, 6 on 10 January, although 6 was updated last. Equal times put the higher id
  // first, hence 9 before 8 and 7 before 1. A day includes its start but not its end, so entry 5,
  // at the start of tomorrow, is no longer today. Whatever is neither today nor yesterday goes to
  // earlier, even when it lies in the future.
  const auto expected = std::vector<std::pair<G, std::vector<std::int64_t>>>{
      {G::pinned, {9, 8, 6}}, {G::today, {10, 7, 1}}, {G::yesterday, {2, 3}}, {G::earlier, {5, 4}}};
  EXPECT_EQ(layout(Presentation::sections(entries, *calendar, now)), expected);

  EXPECT_TRUE(Presentation::sections({}, *calendar, now).empty());
  const std::vector<Entry> onlyPinned = {entry(1, "p", "", "all", now, now)};
  // Groups without entries are left out, not returned empty.
  EXPECT_EQ(layout(Presentation::sections(onlyPinned, *calendar, now)),
            (std::vector<std::pair<G, std::vector<std::int64_t>>>{{G::pinned, {1}}}));
}

TEST(ChatHistoryPresentationTest, SectionsFollowCalendarDaysAcrossADaylightSavingChange) {
  auto calendar = zurichCalendar();
  using G = ChatHistoryTimeGroup;
  // 2026-03-29 has 23 hours in Zurich: it starts at 23:00 UTC the day before and ends at 22:00 UTC.
  const Time shortDayNoon = utc(2026, 3, 29, 10h);
  // Entry 2 detects a day end computed as start plus 24 hours: that would give 23:00 UTC on 29
  // March and wrongly keep 22:00 UTC in today.
  const std::vector<Entry> aroundShortDayEnd = {
      entry(1, "last second of the short day", "", "all", utc(2026, 3, 29, 22h) - 1s),
      entry(2, "first second of the next day", "", "all", utc(2026, 3, 29, 22h)),
      entry(3, "first second of the short day", "", "all", utc(2026, 3, 28, 23h))};
  EXPECT_EQ(layout(Presentation::sections(aroundShortDayEnd, *calendar, shortDayNoon)),
            (std::vector<std::pair<G, std::vector<std::int64_t>>>{{G::today, {1, 3}}, {G::earlier, {2}}}));
  // The day after: yesterday is the short day, 23 hours long.
  const Time nextDayNoon = utc(2026, 3, 30, 10h);
  // Here entry 2 detects the opposite mistake. Today starts at 22:00 UTC on 29 March; 24 hours
  // earlier is 22:00 UTC on 28 March, which would pull 22:59:59 UTC into yesterday, although the
  // short day only starts at 23:00 UTC.
  const std::vector<Entry> aroundShortDayStart = {
      entry(1, "start of the short day", "", "all", utc(2026, 3, 28, 23h)),
      entry(2, "a second before it", "", "all", utc(2026, 3, 28, 23h) - 1s),
      entry(3, "start of today", "", "all", utc(2026, 3, 29, 22h))};
  EXPECT_EQ(layout(Presentation::sections(aroundShortDayStart, *calendar, nextDayNoon)),
            (std::vector<std::pair<G, std::vector<std::int64_t>>>{
                {G::today, {3}}, {G::yesterday, {1}}, {G::earlier, {2}}}));
}

TEST(ChatHistoryPresentationTest, RowValues) {
  using Row = ChatHistoryRowPresentation;
  // With an empty title the trimmed preview becomes the display title, and the row then has no
  // preview line because it would repeat that title.
  const Entry hello = entry(1, "", "  Hello ", "all");
  EXPECT_EQ(hello.displayTitle(), "Hello");
  EXPECT_FALSE(Row::previewLine(hello).has_value());
  // The comparison with the title respects case, so "hello" under "Hello" is still shown.
  EXPECT_EQ(Row::previewLine(entry(2, "Hello", "hello", "all")), std::optional<std::string>("hello"));
  EXPECT_EQ(Row::previewLine(entry(3, "Title", "\n body \n", "all")), std::optional<std::string>("body"));
  EXPECT_FALSE(Row::previewLine(entry(4, " ", " ", "all")).has_value());

  // Icons are finer than categories: "item" and "items" share a category but have different
  // symbols. Empty and unknown types share the chat bubbles.
  const struct {
    std::string stored;
    std::string_view symbol;
  } symbols[] = {{"all", "book"},
                 {"help", "questionmark.circle"},
                 {"item", "doc.text"},
                 {"items", "doc.on.doc"},
                 {"day", "calendar"},
                 {"daypart", "calendar"},
                 {"tag", "tag"},
                 {"search", "magnifyingglass"},
                 {"", "bubble.left.and.bubble.right"},
                 {"other", "bubble.left.and.bubble.right"}};
  for (const auto& one : symbols) {
    EXPECT_EQ(Row::symbolName(entry(1, "t", "", one.stored).contextType()), one.symbol) << one.stored;
  }

  const Entry unpinned = entry(5, "t");
  // The presence of a pin time makes an entry pinned; its value, here one second after the epoch,
  // does not matter.
  const Entry pinned = entry(6, "t", "", "all", {}, Time{} + 1s);
  // Each of the three flags is enough on its own to show the actions, and a pinned entry shows
  // them with all flags off.
  EXPECT_FALSE(Row::showsActions(false, false, false, unpinned));
  EXPECT_TRUE(Row::showsActions(true, false, false, unpinned));
  EXPECT_TRUE(Row::showsActions(false, true, false, unpinned));
  EXPECT_TRUE(Row::showsActions(false, false, true, unpinned));
  EXPECT_TRUE(Row::showsActions(false, false, false, pinned));
  EXPECT_EQ(Row::pinSymbolName(pinned), "star.fill");
  EXPECT_EQ(Row::pinToolTip(pinned), "Unpin chat");
  EXPECT_EQ(Row::pinMenuText(pinned), "Unpin");
  EXPECT_EQ(Row::pinToolTip(unpinned), "Pin chat");
  EXPECT_EQ(Row::pinMenuText(unpinned), "Pin");

  // Renaming starts from the trimmed title, then from the trimmed preview, and from an empty text
  // when both are blank, so no placeholder ends up in the field.
  EXPECT_EQ(Row::initialRenameTitle(entry(7, "  Named ", "preview")), "Named");
  EXPECT_EQ(Row::initialRenameTitle(entry(8, " ", " preview \n")), "preview");
  EXPECT_EQ(Row::initialRenameTitle(entry(9, "", "")), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
