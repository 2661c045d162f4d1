/*
 * Checks the numbers behind an item row: where its parts sit, how a not yet complete item is
 * faded, and how a chat relevance score turns into text and colour. Geometry cases pass text
 * widths in as plain numbers, so no font is measured. The parts depend on each other: star and
 * citation badge push the title from the left, while the time field bounds title, ring and chips
 * from the right. Only the last test needs stored settings, which it keeps in a temporary folder.
 */
#include "ui/timeline/TimelineItemCellLayout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

constexpr double kRowWidth = 600;
constexpr double kRowHeight = 28;

// The title starts at 40 without a star, and the 12 wide star moves it to 52.
TEST(TimelineItemCellGeometryTest, TitleStartsAfterTheStarOrWhereTheStarWouldBe) {
  const auto starred = timelineItemCellGeometry(kRowWidth, kRowHeight, true, 0, 100, false);
  const auto plain = timelineItemCellGeometry(kRowWidth, kRowHeight, false, 0, 100, false);
  EXPECT_EQ(starred.title.x, 52);
  EXPECT_EQ(plain.title.x, 40);
  EXPECT_EQ(starred.star.width, 12);
  EXPECT_EQ(plain.star.width, 0);
  EXPECT_EQ(starred.icon, (TimelineRect{12, 6, 16, 16}));
}

// 76 is the field's 64 plus a margin of 12 at the trailing edge, whatever the row width.
TEST(TimelineItemCellGeometryTest, TimeFieldFillsTheLastSeventySixPoints) {
  for (double width : {300.0, 600.0, 1234.5}) {
    const auto geometry = timelineItemCellGeometry(width, kRowHeight, true, 0, 40, false);
    EXPECT_EQ(geometry.time.x, width - 76) << width;
    EXPECT_EQ(geometry.time.width, 64) << width;
    EXPECT_EQ(width - (geometry.time.x + geometry.time.width), 12) << width;
  }
}

TEST(TimelineItemCellGeometryTest, CitationBadgePushesTheTitleBehindIt) {
  EXPECT_EQ(timelineCitationBadgeText(3), "(#3)");
  EXPECT_EQ(timelineCitationBadgeText(std::nullopt), "");
  const auto geometry = timelineItemCellGeometry(kRowWidth, kRowHeight, true, 30, 100, false);
  EXPECT_EQ(geometry.citation.x, 52);
  EXPECT_EQ(geometry.title.x, 52 + 30 + 8);
  const auto unstarred = timelineItemCellGeometry(kRowWidth, kRowHeight, false, 30, 100, false);
  EXPECT_EQ(unstarred.title.x, 40 + 30 + 8);
}

// In a 600 wide row the time starts at 524, so a long title ends at 516 and gets 516 - 52 = 464.
// In a 100 wide row the time starts at 24, left of the title, and the width stops at 0 instead of
// going negative.
TEST(TimelineItemCellGeometryTest, TitleIsAsWideAsItsTextButStopsBeforeTheTime) {
  const auto shortTitle = timelineItemCellGeometry(kRowWidth, kRowHeight, true, 0, 100, false);
  EXPECT_EQ(shortTitle.title.width, 100);
  const auto longTitle = timelineItemCellGeometry(kRowWidth, kRowHeight, true, 0, 5000, false);
  EXPECT_EQ(longTitle.title.x + longTitle.title.width, longTitle.time.x - 8);
  const auto narrow = timelineItemCellGeometry(100, kRowHeight, true, 0, 5000, false);
  EXPECT_EQ(narrow.title.width, 0);
}

// With the time at 524 the ring spans 510 to 518 and the chips end at 504, which leaves gaps of 6.
// Without a score the chips end at 518.
TEST(TimelineItemCellGeometryTest, RingSitsBeforeTheTimeAndMovesTheChipsBack) {
  const auto withScore = timelineItemCellGeometry(kRowWidth, kRowHeight, true, 0, 100, true);
  ASSERT_TRUE(withScore.relevanceRing);
  EXPECT_EQ(*withScore.relevanceRing, (TimelineRect{withScore.time.x - 14, 10, 8, 8}));
  EXPECT_EQ(withScore.chipRunEnd, withScore.time.x - 20);
  // An odd height puts the ring at 13.5 - 4 = 9.5, which is rounded to the whole point 10.
  const auto odd = timelineItemCellGeometry(kRowWidth, 27, true, 0, 100, true);
  EXPECT_EQ(odd.relevanceRing->y, std::round(13.5 - 4));
  const auto withoutScore = timelineItemCellGeometry(kRowWidth, kRowHeight, true, 0, 100, false);
  EXPECT_FALSE(withoutScore.relevanceRing);
  EXPECT_EQ(withoutScore.chipRunEnd, withoutScore.time.x - 6);
}

// The icon spans 12 to 28 across and 6 to 22 down. The dot ends flush with it at 28 but 2 above
// its bottom, at 20.
TEST(TimelineItemCellGeometryTest, DotSitsOnTheIconsLowerTrailingCorner) {
  const auto geometry = timelineItemCellGeometry(kRowWidth, kRowHeight, false, 0, 10, false);
  EXPECT_EQ(geometry.dot, (TimelineRect{22, 14, 6, 6}));
  EXPECT_EQ(geometry.dot.y + geometry.dot.height, geometry.icon.y + geometry.icon.height - 2);
}

// State 8 alone counts as complete; the higher 9 and the negative -1 fade like the earlier ones,
// so this is no "at least 8" test.
TEST(TimelineItemReadinessLookTest, OnlyACompleteItemShowsItsNormalLook) {
  EXPECT_EQ(timelineItemReadinessLook(8), (TimelineItemReadinessLook{false, 1.0}));
  for (std::int64_t state : {0, 1, 4, 7, 9, -1}) {
    EXPECT_EQ(timelineItemReadinessLook(state), (TimelineItemReadinessLook{true, 0.35})) << state;
  }
}

// Rounding down keeps 0.999 at 99%, so 100% appears only for a full score. Not-a-number has to
// give 0%.
TEST(ChatRelevanceTest, PercentTextIsClampedAndRoundedDown) {
  EXPECT_EQ(chatRelevancePercentString(0.857), "85%");
  EXPECT_EQ(chatRelevancePercentString(1.3), "100%");
  EXPECT_EQ(chatRelevancePercentString(1.0), "100%");
  EXPECT_EQ(chatRelevancePercentString(-0.2), "0%");
  EXPECT_EQ(chatRelevancePercentString(0.999), "99%");
  EXPECT_EQ(chatRelevancePercentString(std::nan("")), "0%");
}

TEST(ChatRelevanceTest, ColourFollowsTheThresholds) {
  struct Case {
    double lower, upper, score;
    TimelineSystemColor expected;
  };
  using C = TimelineSystemColor;
  // Both thresholds include their own value. With the pair reversed, 0.8 and 0.5, yellow vanishes:
  // scores from 0.8 are green and the rest gray. Thresholds outside 0 to 1 act as the nearest
  // limit, so -1 and 1.5 behave as 0 and 1, yet a score of -0.1 is still gray.
  const Case cases[] = {
      {0.6, 0.7, 0.7, C::green},  {0.6, 0.7, 0.69, C::yellow}, {0.6, 0.7, 0.6, C::yellow},
      {0.6, 0.7, 0.59, C::gray},  {0.8, 0.5, 0.8, C::green},   {0.8, 0.5, 0.95, C::green},
      {0.8, 0.5, 0.79, C::gray},  {0.8, 0.5, 0.5, C::gray},    {-1, 1.5, 1.0, C::green},
      {-1, 1.5, 0.99, C::yellow}, {-1, 1.5, 0.0, C::yellow},   {-1, 1.5, -0.1, C::gray},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chatRelevanceColor(c.score, c.lower, c.upper), c.expected)
        << c.lower << " " << c.upper << " " << c.score;
  }
}

TEST(ChatRelevanceTest, ColourReadsTheThresholdsAtEveryCall) {
  testing_support::TempDir folder;
  platform::UserDefaults defaults(folder.path() / "settings.json");
  defaults.registerDefaults({{"chatRelevancyThresholdLower", 0.6}, {"chatRelevancyThresholdUpper", 0.7}});
  EXPECT_EQ(chatRelevanceColor(0.65, defaults), TimelineSystemColor::yellow);
  defaults.setDouble("chatRelevancyThresholdUpper", 0.65);
  EXPECT_EQ(chatRelevanceColor(0.65, defaults), TimelineSystemColor::green);
  defaults.setDouble("chatRelevancyThresholdLower", 0.9);
  EXPECT_EQ(chatRelevanceColor(0.65, defaults), TimelineSystemColor::gray);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
