/*
 * Checks how an item's processing state, its chunks and its failure flag become one indicator
 * style, and which tint each style gets.
 */
#include "ui/timeline/TimelineProcessingStatusIndicator.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Style = TimelineProcessingStatusIndicator;

TEST(TimelineProcessingStatusIndicatorTest, StyleForEveryStateAndFlag) {
  struct Case {
    std::int64_t state;
    bool hasChunks;
    bool failed;
    Style expected;
  };
  // Failure wins over any state, even 8. State 8 is then done with or without chunks. Values
  // outside 0 to 8, here 9 and -1, are treated like 0, where having chunks picks between the two
  // waiting styles.
  const Case cases[] = {
      {8, false, true, Style::failed},
      {0, true, true, Style::failed},
      {8, false, false, Style::done},
      {8, true, false, Style::done},
      {0, false, false, Style::waiting},
      {0, true, false, Style::waitingWithChunks},
      {9, false, false, Style::waiting},
      {-1, false, false, Style::waiting},
      {9, true, false, Style::waitingWithChunks},
      {-1, true, false, Style::waitingWithChunks},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timelineProcessingStatusStyle(c.state, c.hasChunks, c.failed), c.expected)
        << c.state << " " << c.hasChunks << " " << c.failed;
  }
  // For states 1 to 7 chunks make no difference.
  for (std::int64_t state = 1; state <= 7; ++state) {
    EXPECT_EQ(timelineProcessingStatusStyle(state, false, false), Style::working) << state;
    EXPECT_EQ(timelineProcessingStatusStyle(state, true, false), Style::working) << state;
  }
}

TEST(TimelineProcessingStatusIndicatorTest, ColoursOfTheStyles) {
  // Done has no tint at all. Waiting with chunks shares yellow with working and differs by its
  // opacity of 0.45.
  EXPECT_EQ(color(Style::done), std::nullopt);
  EXPECT_EQ(color(Style::failed), (TimelineSystemTint{TimelineSystemColor::red, 1.0}));
  EXPECT_EQ(color(Style::waiting), (TimelineSystemTint{TimelineSystemColor::gray, 1.0}));
  EXPECT_EQ(color(Style::waitingWithChunks), (TimelineSystemTint{TimelineSystemColor::yellow, 0.45}));
  EXPECT_EQ(color(Style::working), (TimelineSystemTint{TimelineSystemColor::yellow, 1.0}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
