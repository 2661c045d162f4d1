// The flat timeline snapshot: rows of days, dayparts latest first and items latest first, header
// texts in the display formats the settings hold, readiness, tags and content signatures, and the
// equality and hashing the timeline table relies on. Days and hours are Berlin's, the date cache's.
#include "ui/timeline/FlatTimelineSnapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/time/DateStringCache.h"
#include "core/time/DateTimeFormat.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"
#include "ui/timeline/TimelineTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Snapshot = FlatTimelineSnapshot;
using testing_support::berlinCache;
using testing_support::berlinTime;

// Midnight in Berlin. The day row and its daypart rows are expected to carry this same date, not
// the time of an item.
const Snapshot::Date kMarch14 = berlinTime(2025y / 3 / 14, 0h);

// Id, string id and title all derive from the number: 7 gives "note:7" and "Item 7". The time text
// is fixed to the 24-hour format here, so the settings of a test change the headers but not this
// text.
TimelineItem itemAt(std::int64_t id, Snapshot::Date time, bool hasSummary = false) {
  TimelineItem item;
  item.id = "note:" + std::to_string(id);
  item.itemId = id;
  item.time = time;
  item.timeString = berlinCache().timeString(time, TimeDisplayFormat::twentyFourHour);
  item.title = "Item " + std::to_string(id);
  item.icon = "doc.text";
  item.hasSummary = hasSummary;
  return item;
}

// A readable outline of the rows: "D:<key>", "P:<key>:<start>-<end>", "I:<id>".
std::vector<std::string> outline(const Snapshot& snapshot) {
  // A row answers with a non-null pointer for the one kind it holds, so it adds a single line.
  // Hours are written as stored, and the end hour is inclusive: the evening reads 18-23.
  std::vector<std::string> lines;
  for (const Snapshot::Row& row : snapshot.rows) {
    if (const auto* day = row.day()) lines.push_back("D:" + day->dayKey);
    if (const auto* part = row.daypart())
      lines.push_back("P:" + part->dayKey + ":" + std::to_string(part->startHour) + "-" +
                      std::to_string(part->endHour));
    if (const auto* item = row.item()) lines.push_back("I:" + item->id);
  }
  return lines;
}

class FlatTimelineSnapshotTest : public ::testing::Test {
 protected:
  // Formats are taken from the settings at each build, so a test has to store them before calling
  // this.
  Snapshot build(const std::vector<Snapshot::DayItems>& days) {
    return Snapshot::build(days, defaults, berlinCache());
  }

  // The settings file lies in this folder, so the folder is declared first and outlives the
  // settings object.
  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
};

TEST_F(FlatTimelineSnapshotTest, DaypartsRunLatestFirstWithTheirHeaderTexts) {
  // Input order 05:59, 06:00, 23:59: night, morning and evening, shown evening first.
  const Snapshot snapshot =
      build({{kMarch14,
              {itemAt(1, berlinTime(2025y / 3 / 14, 5h + 59min)), itemAt(2, berlinTime(2025y / 3 / 14, 6h)),
               itemAt(3, berlinTime(2025y / 3 / 14, 23h + 59min))}}});
  // Hours 5, 6 and 23 fall into 0-5, 6-11 and 18-23. The afternoon, 12-17, holds no item and gets
  // no header.
  EXPECT_EQ(outline(snapshot),
            (std::vector<std::string>{"D:2025-03-14", "P:2025-03-14:18-23", "I:note:3", "P:2025-03-14:6-11",
                                      "I:note:2", "P:2025-03-14:0-5", "I:note:1"}));
  EXPECT_TRUE(snapshot.hasChanges);
  const auto* day = snapshot.rows[0].day();
  ASSERT_NE(day, nullptr);
  EXPECT_EQ(day->displayTitle, "Friday, 14. March 2025");
  EXPECT_EQ(day->date, kMarch14);
  // With one item per daypart, headers and items alternate after the day row: headers at 1, 3 and
  // 5, items at 2, 4 and 6.
  const auto* evening = snapshot.rows[1].daypart();
  const auto* night = snapshot.rows[5].daypart();
  ASSERT_NE(evening, nullptr);
  ASSERT_NE(night, nullptr);
  EXPECT_EQ(evening->title, "Evening");
  // The inclusive end hour 23 is shown as its last minute, 23:59, and not as the start of the next
  // part.
  EXPECT_EQ(evening->rangeText, "18:00\u201323:59");
  EXPECT_EQ(evening->date, kMarch14);
  EXPECT_EQ(night->title, "Night");
  EXPECT_EQ(night->rangeText, "00:00\u201305:59");
  EXPECT_EQ(snapshot.rows[3].daypart()->title, "Morning");
  EXPECT_EQ(snapshot.rows[2].item()->dayKey, "2025-03-14");
}

TEST_F(FlatTimelineSnapshotTest, HeadersFollowTheFormatsInTheSettings) {
  // Both formats are stored before the build; the day title follows the date format and the range
  // text the time format.
  defaults.setString(DateTimeFormatSettings::kTimeFormatKey, "twelveHourUpper");
  defaults.setString(DateTimeFormatSettings::kDateFormatKey, "yearMonthDayWeekdayDashes");
  const Snapshot snapshot = build({{kMarch14, {itemAt(1, berlinTime(2025y / 3 / 14, 19h))}}});
  ASSERT_EQ(snapshot.rows.size(), 3u);
  EXPECT_EQ(snapshot.rows[0].day()->displayTitle, "2025-03-14 Friday");
  // The item at 19:00 belongs to 18-23, which in the twelve-hour format runs from 6:00 PM to 11:59
  // PM.
  EXPECT_EQ(snapshot.rows[1].daypart()->rangeText, "6:00 PM\u201311:59 PM");
}

TEST_F(FlatTimelineSnapshotTest, EmptyInputAndEmptyDaysGiveNoRows) {
  const Snapshot empty = build({});
  EXPECT_TRUE(empty.rows.empty());
  // A snapshot without rows still counts as a change, so an emptied timeline can be told from one
  // with nothing new.
  EXPECT_TRUE(empty.hasChanges);
  // A day without items does not even get its day header.
  EXPECT_TRUE(build({{kMarch14, {}}}).rows.empty());
}

TEST_F(FlatTimelineSnapshotTest, EqualTimesKeepInputOrderInsideADaypart) {
  const auto noon = berlinTime(2025y / 3 / 14, 12h);
  // 9 is a minute later and comes first. The three items at noon keep the order 7, 5, 6. Sorting
  // by time upwards and reversing the list would give 6, 5, 7, so the descending sort itself has
  // to be stable.
  const Snapshot snapshot =
      build({{kMarch14, {itemAt(7, noon), itemAt(5, noon), itemAt(9, noon + 1min), itemAt(6, noon)}}});
  EXPECT_EQ(outline(snapshot), (std::vector<std::string>{"D:2025-03-14", "P:2025-03-14:12-17", "I:note:9",
                                                         "I:note:7", "I:note:5", "I:note:6"}));
}

TEST_F(FlatTimelineSnapshotTest, OneSummarisedMorningItemReadiesTheDayAndTheMorningOnly) {
  const Snapshot snapshot = build({{kMarch14,
                                    {itemAt(1, berlinTime(2025y / 3 / 14, 2h)),
                                     itemAt(2, berlinTime(2025y / 3 / 14, 8h), /*hasSummary=*/true),
                                     itemAt(3, berlinTime(2025y / 3 / 14, 20h))}}});
  // One day row plus three pairs of header and item. The headers' positions below depend on this
  // count, hence the assertion.
  ASSERT_EQ(snapshot.rows.size(), 7u);
  // One item with a summary is enough for the day, while a daypart looks at its own items alone.
  EXPECT_TRUE(snapshot.rows[0].day()->isReady);
  EXPECT_FALSE(snapshot.rows[1].daypart()->isReady);  // evening
  EXPECT_TRUE(snapshot.rows[3].daypart()->isReady);   // morning
  EXPECT_FALSE(snapshot.rows[5].daypart()->isReady);  // night
  // The counterpart: a day whose single item has no summary is not ready.
  EXPECT_FALSE(build({{kMarch14, {itemAt(1, berlinTime(2025y / 3 / 14, 2h))}}}).rows[0].day()->isReady);
}

// The day a date belongs to and its hour come from the cache's zone: 01:30 UTC on the night clocks
// move forward is 03:30 in Berlin.
TEST_F(FlatTimelineSnapshotTest, HoursAreTheDateCachesZone) {
  // In Berlin the clock jumps from 02:00 to 03:00 at 01:00 UTC on this date, so 01:30 UTC is
  // already two hours behind local time: 03:30.
  const Snapshot::Date utc = std::chrono::sys_days{2024y / 3 / 31} + 1h + 30min;
  const Snapshot snapshot = build({{berlinTime(2024y / 3 / 31, 0h), {itemAt(1, utc)}}});
  EXPECT_EQ(outline(snapshot), (std::vector<std::string>{"D:2024-03-31", "P:2024-03-31:0-5", "I:note:1"}));
  EXPECT_EQ(snapshot.rows[2].item()->timeString, "03:30");
}

TEST_F(FlatTimelineSnapshotTest, OnlyAnExplicitSourceMakesATagExplicit) {
  TimelineItem item = itemAt(1, berlinTime(2025y / 3 / 14, 9h));
  // A model source, no source and the explicit one. The tags keep their order, and a missing
  // confidence stays missing instead of becoming zero.
  item.tags = {
      {"model", "llm", 0.9}, {"bare", std::nullopt, std::nullopt}, {"mine", "explicit", std::nullopt}};
  const Snapshot snapshot = build({{kMarch14, {item}}});
  const auto* row = snapshot.rows[2].item();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->tags,
            (std::vector<Snapshot::TagInfo>{
                {"model", false, 0.9}, {"bare", false, std::nullopt}, {"mine", true, std::nullopt}}));
}

// What the table compares: the signature only follows what a row shows, equality and hashing
// every field.
TEST_F(FlatTimelineSnapshotTest, SignaturesFollowWhatARowShows) {
  TimelineItem base = itemAt(1, berlinTime(2025y / 3 / 14, 9h));
  base.tags = {{"alpha", "llm", 0.5}};
  // Row 2 is the item itself, behind the day and daypart headers of a snapshot with a single item.
  const auto rowOf = [&](const TimelineItem& item) { return build({{kMarch14, {item}}}).rows[2]; };
  const Snapshot::Row baseRow = rowOf(base);
  // Two separate builds from equal input compare equal, so nothing that belongs to one build may
  // enter the comparison.
  EXPECT_EQ(build({{kMarch14, {base}}}), build({{kMarch14, {base}}}));

  // One edit of the base item, with the expectation whether the content signature moves with it.
  struct Change {
    std::string name;
    std::function<void(TimelineItem&)> apply;
    bool changesSig;
  };
  // The first five edits leave the signature alone, the last five change it. Raising the tag's
  // confidence from 0.5 to 0.7, for example, makes the rows unequal under the same signature. A
  // new field belongs in this table with its expected side.
  const std::vector<Change> changes = {
      {"confidence", [](TimelineItem& i) { i.tags[0].confidence = 0.7; }, false},
      {"tag source", [](TimelineItem& i) { i.tags[0].source = "explicit"; }, false},
      {"url", [](TimelineItem& i) { i.itemURL = "https://example.org/"; }, false},
      {"color", [](TimelineItem& i) { i.color.red = 0.25; }, false},
      {"empty content", [](TimelineItem& i) { i.isEmptyContent = true; }, false},
      {"tag name", [](TimelineItem& i) { i.tags[0].name = "beta"; }, true},
      {"title", [](TimelineItem& i) { i.title = "Other"; }, true},
      {"star", [](TimelineItem& i) { i.isStarred = true; }, true},
      {"state", [](TimelineItem& i) { i.processingState = 8; }, true},
      {"uuid", [](TimelineItem& i) { i.stableUUID = "u"; }, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Starts from the base again each time, so the edits do not add up.
    TimelineItem changed = base;
    change.apply(changed);
    const Snapshot::Row row = rowOf(changed);
    EXPECT_NE(row, baseRow);
    // Compares two truths: the signatures differ exactly where the table says so, which catches a
    // missing change as well as an unwanted one.
    EXPECT_EQ(row.contentSig() != baseRow.contentSig(), change.changesSig);
  }

  // Rows differing only in their signature are unequal.
  Snapshot::Row resigned = baseRow;
  // Raises the signature in a copy and leaves the shown fields as they are, so the signature alone
  // has to make the difference.
  std::get<Snapshot::ItemRow>(resigned.value).contentSig += 1;
  EXPECT_NE(resigned, baseRow);
  // Unequal values may share a hash in general. This line asks that the signature enters the hash;
  // the next one asks for what hashed containers require, equal hashes for equal rows.
  EXPECT_NE(std::hash<Snapshot::Row>{}(resigned), std::hash<Snapshot::Row>{}(baseRow));
  EXPECT_EQ(std::hash<Snapshot::Row>{}(rowOf(base)), std::hash<Snapshot::Row>{}(baseRow));
}

// 0.0 and -0.0 compare equal but differ in their sign bit. A hash taken from the raw bits would
// separate two equal tags and break lookups in hashed containers. A missing confidence must remain
// distinct from zero in both respects.
TEST(FlatTimelineSnapshotTagInfo, ZeroConfidencesCompareAndHashAlike) {
  const Snapshot::TagInfo positive{"t", false, 0.0};
  const Snapshot::TagInfo negative{"t", false, -0.0};
  const Snapshot::TagInfo absent{"t", false, std::nullopt};
  EXPECT_EQ(positive, negative);
  EXPECT_EQ(std::hash<Snapshot::TagInfo>{}(positive), std::hash<Snapshot::TagInfo>{}(negative));
  EXPECT_NE(positive, absent);
  EXPECT_NE(std::hash<Snapshot::TagInfo>{}(positive), std::hash<Snapshot::TagInfo>{}(absent));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
