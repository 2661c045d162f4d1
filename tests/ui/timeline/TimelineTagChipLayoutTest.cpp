/*
 * Checks how a row's tag chips are shortened, measured, placed and hit. inputWithRoom describes a
 * row whose time column sits just behind the wanted room, calculateTagLayout turns that into
 * positions and tagRects, and the expected numbers follow from 7 points per character plus 14 for
 * a comma and a space. Tests of pure geometry go through layoutOf. Those about clicks, widths and
 * hovering hold the layout in a TimelineTagChipState, where ensureLayout has to succeed before
 * chips can be asked for.
 */
#include "ui/timeline/TimelineTagChipLayout.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using TagInfo = FlatTimelineSnapshot::TagInfo;

// A fixed-pitch font of 7-point characters.
constexpr TimelineTagFontMetrics kMetrics{7, 14, 13, 8};
constexpr double kTitleX = 40;
constexpr double kTitleWidth = 100;
// The chips may start here: after the title and its 6-point gap.
constexpr double kChipStart = kTitleX + kTitleWidth + 6;

std::vector<TagInfo> tagsNamed(const std::vector<std::string>& names, bool isExplicit = false) {
  std::vector<TagInfo> tags;
  for (const std::string& name : names) tags.push_back({name, isExplicit, std::nullopt});
  return tags;
}

// A complete item whose chips get exactly this much room without a relevance score.
TimelineTagLayoutInput inputWithRoom(double room, std::vector<TagInfo> tags) {
  TimelineTagLayoutInput input;
  input.tags = std::move(tags);
  input.processingState = 8;
  input.titleX = kTitleX;
  input.titleFrameWidth = kTitleWidth;
  input.titleTextWidth = kTitleWidth;
  // The 6 is the gap in front of the time, so the chips end at kChipStart + room: room 300 puts
  // the time at 452 and the end of the chips at 446.
  input.timeX = kChipStart + room + 6;
  input.timeFrameWidth = 64;
  input.boundsHeight = 28;
  return input;
}

TimelineTagLayoutCache layoutOf(const TimelineTagLayoutInput& input) {
  const auto layout = calculateTagLayout(input, kMetrics);
  EXPECT_TRUE(layout);
  // A missing layout has already failed the expectation above; the empty default lets the test go
  // on without reading an empty optional.
  return layout.value_or(TimelineTagLayoutCache{});
}

std::vector<std::string> shownTexts(const TimelineTagLayoutCache& layout) {
  std::vector<std::string> texts;
  for (const auto& position : layout.positions) texts.push_back(position.tag);
  return texts;
}

TEST(TimelineTagChipLayoutTest, LongNamesAreShortenedAndAClickGivesTheFullName) {
  const std::string eighteen = "abcdefghijklmnopqr";
  const std::string nineteen = "abcdefghijklmnopqrs";
  EXPECT_EQ(truncateTag(eighteen), eighteen);
  // A name of more than 18 characters keeps its first 15 and gains an ellipsis, so it comes out 16
  // characters long.
  EXPECT_EQ(truncateTag(nineteen), "abcdefghijklmno\u2026");
  // User-perceived characters: an accented letter counts once.
  EXPECT_EQ(truncateTag("e\u0301e\u0301e\u0301"), "e\u0301e\u0301e\u0301");

  TimelineTagChipState state;
  ASSERT_TRUE(state.ensureLayout(inputWithRoom(400, tagsNamed({eighteen, nineteen})), kMetrics));
  const auto& layout = *state.layout();
  ASSERT_EQ(layout.drawCount, 2);
  EXPECT_EQ(shownTexts(layout), (std::vector<std::string>{eighteen, "abcdefghijklmno\u2026"}));
  EXPECT_EQ(layout.positions[1].width, 16 * 7);
  const TimelineRect& rect = layout.tagRects[1].rect;
  // The rect answers with the full name although positions[1] holds the shortened text.
  EXPECT_EQ(state.tagAt(rect.x + 1, rect.y + 1), nineteen);
  // On the comma between the chips: no chip, the click selects the row.
  const TimelineRect& first = layout.tagRects[0].rect;
  EXPECT_EQ(state.tagAt(first.x + first.width + 3, first.y + 1), std::nullopt);
}

TEST(TimelineTagChipLayoutTest, OnlyTheFirstThirtyTwoTagsAreConsidered) {
  std::vector<std::string> names;
  // The letters start again after z, so a to f come twice among the first 32, and a repeated name
  // still gets its own chip.
  for (int index = 0; index < 40; ++index)
    names.push_back(std::string(1, static_cast<char>('a' + index % 26)));
  const auto layout = layoutOf(inputWithRoom(2000, tagsNamed(names)));
  EXPECT_EQ(layout.drawCount, 32);
  // The 32nd carries no comma share.
  EXPECT_EQ(layout.totalWidth, 32 * 7 + 31 * 14);
  const double end = kChipStart + 2000;
  // The chips are packed against the end of the room: 224 for letters and 434 for commas make 658,
  // so the first starts at 2146 - 658 = 1488.
  EXPECT_EQ(layout.positions.front().x, end - layout.totalWidth);
  EXPECT_EQ(layout.positions.back().x + layout.positions.back().width, end);
}

TEST(TimelineTagChipLayoutTest, MinimumRoomAndExactFits) {
  // The 21 points of "abc" would fit into 39.5; it is the minimum room of 40 that turns them away,
  // and the result then equals a fresh cache.
  const auto tooNarrow = layoutOf(inputWithRoom(39.5, tagsNamed({"abc"})));
  EXPECT_EQ(tooNarrow, TimelineTagLayoutCache{});
  const auto exactlyForty = layoutOf(inputWithRoom(40, tagsNamed({"abc"})));
  EXPECT_EQ(exactlyForty.availableWidth, 40);
  EXPECT_EQ(exactlyForty.drawCount, 1);

  // "aaaa" + ", " + "bb" = 28 + 14 + 14.
  const auto exact = layoutOf(inputWithRoom(56, tagsNamed({"aaaa", "bb"})));
  EXPECT_EQ(exact.drawCount, 2);
  EXPECT_EQ(exact.totalWidth, 56);
  // The first chip takes 28 + 14 = 42, which leaves 13.5 for a second one that needs 14.
  const auto cut = layoutOf(inputWithRoom(55.5, tagsNamed({"aaaa", "bb"})));
  ASSERT_EQ(cut.drawCount, 1);
  // The comma share of the last drawn chip stays blank at the end.
  EXPECT_EQ(cut.totalWidth, 42);
  EXPECT_EQ(cut.positions[0].x, kChipStart + 55.5 - 42);
}

TEST(TimelineTagChipLayoutTest, AFirstTagTooWideShowsNothingEvenIfALaterOneFits) {
  // Ten characters need 70 points of the 50. Placing stops at the first tag that does not fit, so
  // the 7 points of "a" are not tried.
  const auto layout = layoutOf(inputWithRoom(50, tagsNamed({"abcdefghij", "a"})));
  EXPECT_EQ(layout.drawCount, 0);
  EXPECT_EQ(layout.totalWidth, 0);
  EXPECT_TRUE(layout.positions.empty());
  EXPECT_TRUE(layout.tagRects.empty());
  // The room is still reported, which tells this case from a row below the minimum room.
  EXPECT_EQ(layout.availableWidth, 50);
}

TEST(TimelineTagChipLayoutTest, ChipsOfAnUnfinishedItemWaitForAITagsCompletionOrEmptyContent) {
  auto input = inputWithRoom(300, tagsNamed({"mine", "yours"}, /*isExplicit=*/true));
  input.processingState = 3;
  EXPECT_EQ(layoutOf(input).drawCount, 0);
  EXPECT_TRUE(layoutOf(input).tags.empty());
  auto complete = input;
  complete.processingState = 8;
  auto withAITags = input;
  withAITags.hasLLMTags = true;
  auto empty = input;
  empty.isEmptyContent = true;
  // Each copy differs from the hidden input in one field, so each of the three conditions is shown
  // to be enough alone.
  for (const auto& shown : {complete, withAITags, empty}) {
    const auto layout = layoutOf(shown);
    EXPECT_EQ(layout.drawCount, 2);
    EXPECT_TRUE(layout.positions[0].isExplicit);
  }
}

TEST(TimelineTagChipLayoutTest, ARelevanceScoreMovesTheEndOfTheChipsBack) {
  auto input = inputWithRoom(300, tagsNamed({"abc"}));
  const double withoutScore = layoutOf(input).positions[0].x;
  input.hasRelevanceScore = true;
  // The chips hang from their end, so a shorter room moves them left: x goes from 425 to 411.
  EXPECT_EQ(layoutOf(input).positions[0].x, withoutScore - 14);
}

TEST(TimelineTagChipLayoutTest, WaitsWhileTheTitleOrTimeHasNoWidth) {
  auto input = inputWithRoom(300, tagsNamed({"abc"}));
  input.titleFrameWidth = 0;
  // No value means "ask again later", unlike an empty layout, which is a final answer for the row.
  EXPECT_FALSE(calculateTagLayout(input, kMetrics));
  TimelineTagChipState state;
  EXPECT_FALSE(state.ensureLayout(input, kMetrics));
  EXPECT_TRUE(state.needsDeferredTagLayout());
  input.titleFrameWidth = kTitleWidth;
  EXPECT_TRUE(state.ensureLayout(input, kMetrics));
  EXPECT_FALSE(state.needsDeferredTagLayout());
  EXPECT_EQ(state.layout()->drawCount, 1);
}

TEST(TimelineTagChipLayoutTest, SmallWidthChangesKeepTheLayout) {
  const auto input = inputWithRoom(300, tagsNamed({"abc"}));
  TimelineTagChipState state;
  EXPECT_TRUE(state.noteWidth(600));
  ASSERT_TRUE(state.ensureLayout(input, kMetrics));
  EXPECT_FALSE(state.noteWidth(600.5));
  EXPECT_TRUE(state.layout());
  EXPECT_FALSE(state.noteWidth(600.9));
  EXPECT_TRUE(state.layout());
  // Infinity is far from every finite width, so it has to be turned away before the comparison or
  // the layout would be dropped.
  EXPECT_FALSE(state.noteWidth(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(state.layout());
  EXPECT_TRUE(state.noteWidth(602));
  EXPECT_FALSE(state.layout());
  EXPECT_EQ(state.lastFrameWidth(), 602);
  ASSERT_TRUE(state.ensureLayout(input, kMetrics));
  // Creeping by small steps, then one big step back near the width the layout was made for.
  for (double width : {602.4, 602.8, 603.2}) EXPECT_FALSE(state.noteWidth(width));
  // From 603.2 this is a step of a whole point, yet it lies just 0.2 from the 602 the layout was
  // made for.
  EXPECT_FALSE(state.noteWidth(602.2));
  EXPECT_TRUE(state.layout());
  EXPECT_TRUE(state.noteWidth(500));
  EXPECT_FALSE(state.layout());
}

TEST(TimelineTagChipLayoutTest, HoverFollowsThePointer) {
  TimelineTagChipState state;
  ASSERT_TRUE(state.ensureLayout(inputWithRoom(300, tagsNamed({"abc", "def"})), kMetrics));
  const TimelineRect second = state.layout()->tagRects[1].rect;
  EXPECT_TRUE(state.setHoverPoint(std::pair{second.x + 1, second.y + 1}));
  EXPECT_EQ(state.hoveredTagIndex(), 1u);
  // The return value says whether the hovered chip changed, not whether the pointer moved.
  EXPECT_FALSE(state.setHoverPoint(std::pair{second.x + 2, second.y + 2}));
  EXPECT_TRUE(state.setHoverPoint(std::nullopt));
  EXPECT_EQ(state.hoveredTagIndex(), std::nullopt);
  EXPECT_FALSE(state.setHoverPoint(std::pair{0.0, 0.0}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
