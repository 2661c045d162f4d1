/*
 * Checks the rectangles and alphas that timelineHeaderCellLook returns for day and daypart
 * headers. The first test varies the display scale, while the other two hold it at 2.0 and vary
 * readiness or selection. Expectations use exact equality, so a change in any compared number
 * shows up here.
 */
#include "ui/timeline/TimelineHeaderCellLayout.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(TimelineHeaderCellLayoutTest, SeparatorsInWholeDevicePixels) {
  struct Case {
    std::optional<double> scale;
    double dayThickness;
    double daypartThickness;
  };
  // At scale 2.0 a day separator is 2 / 2.0 = 1 point thick and a daypart one 1 / 2.0 = 0.5. Scale
  // 0.5 expects the values of scale 1, and a missing scale those of 2.0.
  const Case cases[] = {{2.0, 1.0, 0.5}, {1.0, 2.0, 1.0}, {0.5, 2.0, 1.0}, {std::nullopt, 1.0, 0.5}};
  for (const Case& c : cases) {
    const auto day = timelineHeaderCellLook(TimelineHeaderKind::day, 300, 56, true, false, c.scale);
    EXPECT_EQ(day.separator, (TimelineRect{0, 0, 300, c.dayThickness}));
    const auto part = timelineHeaderCellLook(TimelineHeaderKind::daypart, 300, 42, true, false, c.scale);
    // One pixel thick, one pixel in from the bottom edge.
    EXPECT_EQ(part.separator, (TimelineRect{0, 42 - 2 * c.daypartThickness, 300, c.daypartThickness}));
  }
}

TEST(TimelineHeaderCellLayoutTest, NotReadyHeadersAreFaded) {
  for (auto kind : {TimelineHeaderKind::day, TimelineHeaderKind::daypart}) {
    const auto faded = timelineHeaderCellLook(kind, 300, 56, false, false, 2.0);
    EXPECT_EQ(faded.textColorAlpha, 0.5);
    EXPECT_EQ(faded.labelAlpha, 0.6);
    auto ready = timelineHeaderCellLook(kind, 300, 56, true, false, 2.0);
    EXPECT_EQ(ready.textColorAlpha, 1);
    EXPECT_EQ(ready.labelAlpha, 1);
    // Readiness changes nothing but the two alphas.
    ready.textColorAlpha = faded.textColorAlpha;
    // With both alphas copied over, the comparison of the whole look catches any other compared
    // field that depends on readiness.
    ready.labelAlpha = faded.labelAlpha;
    EXPECT_EQ(ready, faded);
  }
}

TEST(TimelineHeaderCellLayoutTest, SelectionShowsTheBarAndAFaintTint) {
  const auto selected = timelineHeaderCellLook(TimelineHeaderKind::day, 300, 56, true, true, 2.0);
  EXPECT_EQ(selected.selectionBar, (TimelineRect{0, 0, 4, 56}));
  EXPECT_EQ(selected.selectionBarOpacity, 1);
  EXPECT_EQ(selected.backgroundTintAlpha, 0.05);
  const auto plain = timelineHeaderCellLook(TimelineHeaderKind::day, 300, 56, true, false, 2.0);
  EXPECT_EQ(plain.selectionBarOpacity, 0);
  EXPECT_EQ(plain.backgroundTintAlpha, 0);
  // The label is inset by 12 on both sides: 300 - 2 * 12 = 276.
  EXPECT_EQ(plain.label, (TimelineRect{12, 0, 276, 56}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
