// The caption and header texts: stored chat scopes read leniently, day keys and hour ranges in the
// display formats, counts and info lines, tag summary bodies, and, on a real database file, the top
// tags, subtitles and item headers. Dates are Berlin's in English, the shared test date cache.
#include "ui/sidebar/SummaryLabelBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "support/AwaitResult.h"
#include "ui/timeline/TimelineTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Builder = SummaryLabelBuilder;
using Type = ChatSessionContextType;
using Availability = RestoredContextState::Availability;

// Fixed Berlin and English display settings, so the expected texts don't depend on the machine's
// own locale or zone. The argument changes how hours are written; dates keep the weekday form,
// such as "Monday, 03. March 2025".
SummaryLabelFormat berlinFormat(TimeDisplayFormat time = TimeDisplayFormat::twentyFourHour) {
  SummaryLabelFormat format;
  format.dateFormat = DateDisplayFormat::weekdayDottedLong;
  format.timeFormat = time;
  format.localeId = "en_US";
  format.timeZoneId = "Europe/Berlin";
  format.timeStrings = &testing_support::berlinCache();
  return format;
}

// Takes the metadata as raw stored text rather than parsed JSON, so the cases can also pass text
// that doesn't parse.
std::string caption(Type type, const std::string& metadata) {
  return Builder::chatContextDescription(type, metadata, berlinFormat());
}

// Metadata that is broken or lacks a field falls back to a generic caption for its type. Dayparts
// degrade in steps: hours 6 and 11.7 read as 6 and 11, and the end hour counts in full, giving
// 06:00–11:59. A reversed range such as 12 to 6 loses only its hours, while a missing end hour
// gives up the date too and reads "Selected time range".
TEST(SummaryLabelBuilder, StoredContextCaptions) {
  struct Case {
    Type type;
    std::string metadata;
    std::string expected;
  };
  // The item id rows fix how a list is counted. A list of strings is read entry by entry, so " 3
  // ", "4 " and "x" give 2 items; a list of numbers counts 2.5 as well and gives 3. A list mixing
  // numbers and strings counts as 0, and a single number or numeric string counts as one item.
  const std::vector<Case> cases = {
      {Type::all, "{}", "Chatting with: Library"},
      {Type::help, "{}", "Chatting with: tessaro Documentation"},
      {Type::tag, "{}", "Chatting with: Tag"},
      {Type::tag, "not json", "Chatting with: Tag"},
      {Type::tag, R"(["a"])", "Chatting with: Tag"},
      {Type::tag, R"({"name": 5})", "Chatting with: #5"},
      {Type::tag, R"({"name": " travel "})", "Chatting with: #travel"},
      {Type::day, "{}", "Chatting with: Selected day"},
      {Type::day, "not json", "Chatting with: Selected day"},
      {Type::day, R"({"date": "2025-03"})", "Chatting with: Selected day"},
      {Type::day, R"({"date": "2025-03-03"})", "Chatting with: Day Monday, 03. March 2025"},
      {Type::items, "{}", "Chatting with: 0 items"},
      {Type::items, "not json", "Chatting with: 0 items"},
      {Type::items, R"({"itemIds": [" 3 ", "4 ", "x"]})", "Chatting with: 2 items"},
      {Type::items, R"({"itemIds": 7})", "Chatting with: 1 item"},
      {Type::items, R"({"itemIds": "7"})", "Chatting with: 1 item"},
      {Type::items, R"({"itemIds": [1, 2.5, 3]})", "Chatting with: 3 items"},
      {Type::items, R"({"itemIds": [1, "2"]})", "Chatting with: 0 items"},
      {Type::item, R"({"title": "   "})", "Chatting with: Current item"},
      {Type::item, R"({"title": " Plan "})", "Chatting with: Item \"Plan\""},
      {Type::search, R"({"query": "budget", "itemIds": [1, 2, 3]})",
       "Chatting with: Search \"budget\" - 3 items"},
      {Type::search, R"({"query": " ", "itemIds": [1]})", "Chatting with: Search results - 1 item"},
      {Type::daypart, R"({"date": "2025-03-03", "startHour": 6, "endHour": 11})",
       "Chatting with: Monday, 03. March 2025 06:00\u201311:59"},
      {Type::daypart, R"({"date": "2025-03-03", "startHour": "6", "endHour": 11.7})",
       "Chatting with: Monday, 03. March 2025 06:00\u201311:59"},
      {Type::daypart, R"({"date": "2025-03-03", "startHour": 12, "endHour": 6})",
       "Chatting with: Monday, 03. March 2025"},
      {Type::daypart, R"({"date": " someday ", "startHour": 23, "endHour": 23})",
       "Chatting with: someday 23:00\u201323:59"},
      {Type::daypart, R"({"startHour": 6, "endHour": 11})", "Chatting with:  06:00\u201311:59"},
      {Type::daypart, R"({"date": "2025-03-03", "startHour": 6})", "Chatting with: Selected time range"},
      {Type::unknown, R"({"name": "x"})", "Chatting with: Context unknown"},
  };
  for (const Case& c : cases) {
    // The type and metadata are printed on failure because all rows share this one line; the loop
    // goes on after a mismatch.
    EXPECT_EQ(caption(c.type, c.metadata), c.expected) << toString(c.type) << " " << c.metadata;
  }
}

TEST(SummaryLabelBuilder, RestoredSessionDisplayFollowsAvailability) {
  const auto display = [](std::optional<RestoredContextState> state) {
    return Builder::chatContextDisplay(state, berlinFormat());
  };
  using Display = Builder::ChatContextDisplay;
  // With no restored state at all the caption is the library's, the same as for the type that
  // covers everything.
  EXPECT_EQ(display(std::nullopt), (Display{"Chatting with: Library", std::nullopt}));
  EXPECT_EQ(display(RestoredContextState{Type::tag, R"({"name": "a"})", Availability::available}),
            (Display{"Chatting with: #a", std::nullopt}));
  // Partial availability keeps the normal caption, with its count of 2, and only adds the warning
  // as the second text.
  EXPECT_EQ(
      display(RestoredContextState{Type::items, R"({"itemIds": [1, 2]})", Availability::partiallyAvailable}),
      (Display{"Chatting with: 2 items", "Some items may be missing."}));
  // Once the context is missing, the stored title "a" is no longer shown. The second text depends
  // on the type: a single item is left without notes, whereas a day falls back to the library.
  EXPECT_EQ(
      display(RestoredContextState{Type::item, R"({"title": "a"})", Availability::missing}),
      (Display{"Chatting with: Context no longer available", "Original item missing, so no notes are used"}));
  EXPECT_EQ(display(RestoredContextState{Type::day, "{}", Availability::missing}),
            (Display{"Chatting with: Context no longer available", "Library, since original items missing"}));
  // Unknown availability wins over readable metadata: the tag name "a" is there but must not
  // appear.
  EXPECT_EQ(display(RestoredContextState{Type::tag, R"({"name": "a"})", Availability::unknown}),
            (Display{"Chatting with: Context unknown", std::nullopt}));
}

TEST(SummaryLabelBuilder, LenientValueReaders) {
  const nlohmann::json big = 1e30;
  const nlohmann::json huge = "99999999999999999999";
  const nlohmann::json plusMinus = "+-5";
  const nlohmann::json plus = " +5 ";
  const nlohmann::json negative = -7.9;
  const nlohmann::json flag = true;
  const nlohmann::json fraction = 2.5;
  // The readers take pointers, which is why the values above are named variables; a null pointer
  // reads as no value.
  EXPECT_EQ(Builder::storedIntValue(nullptr), std::nullopt);
  // 1e30 is far outside the 64-bit range. It has to be refused before conversion, because casting
  // such a double to an integer is undefined behaviour in C++.
  EXPECT_EQ(Builder::storedIntValue(&big), std::nullopt);
  // Twenty digits, one more than the largest 64-bit signed value has, so the text must be refused
  // rather than wrapped or clamped.
  EXPECT_EQ(Builder::storedIntValue(&huge), std::nullopt);
  EXPECT_EQ(Builder::storedIntValue(&plusMinus), std::nullopt);
  EXPECT_EQ(Builder::storedIntValue(&plus), 5);
  // Fractions are cut toward zero: -7.9 gives -7, where rounding down would give -8.
  EXPECT_EQ(Builder::storedIntValue(&negative), -7);
  // A boolean is not taken as 1, and the string reader below refuses it as well.
  EXPECT_EQ(Builder::storedIntValue(&flag), std::nullopt);
  EXPECT_EQ(Builder::storedStringValue(&fraction), "2.5");
  EXPECT_EQ(Builder::storedStringValue(&flag), std::nullopt);
  // "42" is valid JSON but not an object, so it yields an empty result just as empty text does.
  EXPECT_TRUE(Builder::decodeStoredContextMetadata("42").empty());
  EXPECT_TRUE(Builder::decodeStoredContextMetadata("").empty());
  EXPECT_EQ(Builder::decodeStoredContextMetadata(R"({"a": 1, "b": [2]})").size(), 2u);
}

TEST(SummaryLabelBuilder, DayKeysAndHourRanges) {
  const SummaryLabelFormat format = berlinFormat();
  EXPECT_EQ(Builder::formatStoredDayKey(" 2025-03-03 ", format), "Monday, 03. March 2025");
  // The doubled dash leaves an empty piece that is skipped, so three numbers remain. A space
  // inside the key, as in "2025- 03-03" below, is still refused.
  EXPECT_EQ(Builder::formatStoredDayKey("2025--03-03", format), "Monday, 03. March 2025");
  for (const char* bad : {"", "  ", "2025-03", "2025-03-03-01", "2025-0x-03", "2025- 03-03", "a-b-c"}) {
    EXPECT_EQ(Builder::formatStoredDayKey(bad, format), std::nullopt) << bad;
  }
  EXPECT_EQ(Builder::timeRangeText(23, 23, format), "23:00\u201323:59");
  // Hour 0 is written as 12 AM, and the inclusive end hour 5 runs to 5:59.
  EXPECT_EQ(Builder::timeRangeText(0, 5, berlinFormat(TimeDisplayFormat::twelveHourUpper)),
            "12:00 AM\u20135:59 AM");
  // Reversed and out-of-range hours give empty text. The extreme values guard the order of work:
  // adding one to INT64_MAX before checking the range would overflow, and as start and end are
  // equal there, comparing them alone would not reject the pair.
  for (const auto& [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {12, 6}, {-1, 5}, {6, 24}, {INT64_MAX, INT64_MAX}, {0, INT64_MIN}}) {
    EXPECT_EQ(Builder::timeRangeText(start, end, format), "") << start << " " << end;
  }
}

TEST(SummaryLabelBuilder, NamesCountsAndInfoLines) {
  EXPECT_EQ(Builder::daypartName(0, 5), "night");
  EXPECT_EQ(Builder::daypartName(6, 11), "morning");
  EXPECT_EQ(Builder::daypartName(12, 17), "afternoon");
  EXPECT_EQ(Builder::daypartName(18, 23), "evening");
  // Both hours decide the name: 0 to 6 starts like the night but ends an hour later, and gets
  // "evening" as the fallback.
  EXPECT_EQ(Builder::daypartName(0, 6), "evening");
  EXPECT_EQ(Builder::itemCountLabel(0), "0 items");
  EXPECT_EQ(Builder::itemCountLabel(1), "1 item");
  EXPECT_EQ(Builder::itemCountLabel(12), "12 items");
  EXPECT_EQ(Builder::composeInfoLine("7 items", {"travel", "budget"}),
            "7 items \u2022 Top tags: travel, budget");
  // Without tags the bullet and the "Top tags" label go too.
  EXPECT_EQ(Builder::composeInfoLine("7 items", {}), "7 items");
}

TEST(SummaryLabelBuilder, TagMarkdownKeepsPresentSectionsUntrimmed) {
  // A blank section is dropped together with its heading, so the text starts directly at the next
  // one.
  EXPECT_EQ(Builder::composeTagMarkdown(" ", "C", std::nullopt), "### Chronology\nC");
  // Blankness is only a test: a section that is kept retains its own spaces and line breaks, and a
  // blank line separates it from the next heading.
  EXPECT_EQ(Builder::composeTagMarkdown(" S ", std::nullopt, "O\n"),
            "### Current Status\n S \n\n### Open Questions\nO\n");
  EXPECT_EQ(Builder::composeTagMarkdown(std::nullopt, "\n", ""), "");
}

TEST(SummaryLabelBuilder, SourceKindsAndHeaderTitles) {
  // The kind is matched without regard to case or outer spaces.
  EXPECT_EQ(Builder::itemHeaderTitle(" Gmail "), "Item (Mail)");
  EXPECT_EQ(Builder::itemHeaderTitle("chrome"), "Item (Browser Clip)");
  EXPECT_EQ(Builder::itemHeaderTitle("RSS"), "Item (RSS)");
  // An unrecognised kind gets the plain title, the same as no kind at all, and its raw name is not
  // shown.
  EXPECT_EQ(Builder::itemHeaderTitle("mystery"), "Item");
  EXPECT_EQ(Builder::itemHeaderTitle(std::nullopt), "Item");
  EXPECT_EQ(Builder::sourceKindLabel("helpdocs"), "Documentation");
}

// Items 1 to 6 of a mail source; tags counted 4, 3, 3, 2, 1, 1 over them.
class SummaryLabelBuilderDatabase : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  // The titles and paths are uneven on purpose of the subtitle test: item 1 has a title, item 2
  // only blanks and a file path, and items 3 to 6 neither. The update sets one time for all items,
  // so it must come after their insert.
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'gmail', 'mail1', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, metadata_json) VALUES"
        "  (1, 1, 'a', 'A', 'Alpha', NULL), (2, 1, 'b', 'B', '  ', '{\"filepath\": \"/x/Notes/Plan.md\"}'),"
        "  (3, 1, 'c', 'Shown', '', NULL), (4, 1, 'd', 'D', '', NULL), (5, 1, 'e', 'E', '', NULL),"
        "  (6, 1, 'f', 'F', '', NULL);"
        "INSERT INTO tags(id, name) VALUES (1, 'four'), (2, 'threeA'), (3, 'threeB'), (4, 'two'),"
        "  (5, 'oneA'), (6, 'oneB');"
        "UPDATE items SET modified_at = 1740999600;"
        "INSERT INTO item_tags(item_id, tag_id) VALUES (1, 1), (2, 1), (3, 1), (4, 1),"
        "  (1, 2), (2, 2), (3, 2), (4, 3), (5, 3), (6, 3), (1, 4), (2, 4), (5, 5), (6, 6);");
  }

  // Loads the items in the order of the given ids. Each id must exist, since the lookup result is
  // dereferenced directly.
  std::vector<Item> items(std::vector<std::int64_t> ids) {
    return db.onReadQueue([&] {
      std::vector<Item> found;
      for (std::int64_t id : ids) found.push_back(*db->items().getItemById(id));
      return found;
    });
  }
};

TEST_F(SummaryLabelBuilderDatabase, TopTagsAreTheFiveMostUsed) {
  std::vector<Item> all = items({1, 2, 3, 4, 5, 6});
  all.push_back(Item{});  // no row id: skipped
  const std::vector<std::string> tags = db.onReadQueue([&] { return Builder::topTagsSync(db.db(), all); });
  // Six tags are in use, so one of the two used once has to fall out.
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0], "four");
  // Tags with equal counts may come in either order, so the check accepts both.
  EXPECT_TRUE((tags[1] == "threeA" && tags[2] == "threeB") || (tags[1] == "threeB" && tags[2] == "threeA"));
  EXPECT_EQ(tags[3], "two");
  EXPECT_TRUE(tags[4] == "oneA" || tags[4] == "oneB");
  EXPECT_TRUE(db.onReadQueue([&] { return Builder::topTagsSync(db.db(), {}); }).empty());
}

TEST_F(SummaryLabelBuilderDatabase, SubtitlesPreferModelTitleThenTitleThenFileNameThenDisplayName) {
  db.onWriteQueue([&] { db->knowledge().setModelTitle(4, "Model title", DbDate{}); });
  // A blank model title must count as none: item 5 has no title or path either, so its subtitle
  // goes all the way to the display name "E".
  db.onWriteQueue([&] { db->knowledge().setModelTitle(5, "   ", DbDate{}); });
  const auto subtitle = [&](std::int64_t id) {
    const Item item = items({id}).front();
    return db.onReadQueue([&] { return Builder::subtitleSync(db.db(), item); });
  };
  EXPECT_EQ(subtitle(1), "Alpha");
  // The title of two spaces is passed over, and /x/Notes/Plan.md is reduced to its name without
  // folder or extension.
  EXPECT_EQ(subtitle(2), "Plan");
  EXPECT_EQ(subtitle(3), "Shown");
  EXPECT_EQ(subtitle(4), "Model title");
  EXPECT_EQ(subtitle(5), "E");
}

TEST_F(SummaryLabelBuilderDatabase, ItemHeaderNamesTheSourceKindAndMissingItemsHaveNone) {
  EXPECT_EQ(db.onReadQueue([&] { return Builder::itemHeaderDisplaySync(db.db(), 2); }),
            (ItemHeaderDisplay{"Item (Mail)", "Plan"}));
  // No item has id 99, so the result is no header rather than one with empty texts.
  EXPECT_EQ(db.onReadQueue([&] { return Builder::itemHeaderDisplaySync(db.db(), 99); }), std::nullopt);
}

// Every item was modified at 11:00 UTC on 3 March 2025, the same day in the zones tests run in; the
// daypart of every hour of that day therefore holds them all as well.
TEST_F(SummaryLabelBuilderDatabase, AggregateInfoCountsTheItemsOfEverySourceInOneRead) {
  // The same second that SetUp writes to modified_at; the two must change together or the day
  // holds no items.
  const auto at = dateFromSecondsSince1970(1740999600);
  // The namespace "absent" belongs to no source and adds nothing to the count.
  const Builder::AggregateInfo day =
      testing_support::awaitResult(Builder::aggregateInfoForDay(db.db(), at, {"mail1", "absent"}));
  // Compares only the start of the line, because the order of the tied tags after "four" is not
  // fixed.
  EXPECT_EQ(day.info.rfind("6 items \u2022 Top tags: four, ", 0), 0u) << day.info;
  EXPECT_FALSE(day.allBundledDemo);
  const Builder::AggregateInfo daypart =
      testing_support::awaitResult(Builder::aggregateInfoForDaypart(db.db(), at, 0, 23, {"mail1"}));
  // Equality covers the whole line, so the tied tags must also come out in the same order for the
  // day and the daypart.
  EXPECT_EQ(daypart, day);
  // An empty namespace list means no sources, not all of them.
  const Builder::AggregateInfo none =
      testing_support::awaitResult(Builder::aggregateInfoForDay(db.db(), at, {}));
  EXPECT_EQ(none, (Builder::AggregateInfo{"0 items", false}));
  EXPECT_EQ(testing_support::awaitResult(Builder::itemHeaderDisplay(db.db(), 1)),
            (ItemHeaderDisplay{"Item (Mail)", "Alpha"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
