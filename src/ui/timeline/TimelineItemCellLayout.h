// Where an item row's parts lie and how they look, worked out without any window system so the
// delegate that paints the row only measures texts and draws. From the leading edge: the icon with
// the processing dot on its lower trailing corner, the star, the citation badge, the title, the tag
// chips up to the end of the free space, the relevance ring and the time. Every part is centred
// vertically, so nothing depends on the row height. Coordinates are points in the row's own frame,
// origin at its top left, y growing downwards. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/timeline/TimelineProcessingStatusIndicator.h"
#include "ui/timeline/TimelineTableSurface.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}

struct TimelineItemCellGeometry {
  static constexpr double kIconLeading = 12;
  static constexpr double kIconSize = 16;
  static constexpr double kStarGap = 4;
  static constexpr double kStarSize = 12;
  static constexpr double kTitleGap = 8;
  static constexpr double kTimeWidth = 64;
  static constexpr double kTimeTrailing = 12;
  static constexpr double kDotSize = 6;
  static constexpr double kRingSize = 8;
  // Room left between the chips and the time field, with and without the ring in it.
  static constexpr double kChipGapWithRing = 20;
  static constexpr double kChipGapWithoutRing = 6;

  TimelineRect icon;
  TimelineRect dot;
  // Zero wide when the item has no star.
  TimelineRect star;
  // Zero wide when there is no badge.
  TimelineRect citation;
  // As wide as the title text, at most up to 8 points before the time field.
  TimelineRect title;
  TimelineRect time;
  std::optional<TimelineRect> relevanceRing;
  // Where the run of tag chips ends.
  double chipRunEnd = 0;

  bool operator==(const TimelineItemCellGeometry&) const = default;
};

// citationTextWidth is the measured width of the badge text (0 without a badge), titleTextWidth
// that of the title in the title font.
TimelineItemCellGeometry timelineItemCellGeometry(double width, double height, bool isStarred,
                                                  double citationTextWidth, double titleTextWidth,
                                                  bool hasRelevanceScore);

// "(#3)" for citation 3; empty without a number, which hides the badge.
std::string timelineCitationBadgeText(std::optional<std::int64_t> citationNumber);

// An item the pipeline has not finished shows its title in the secondary text colour and its icon
// faded.
struct TimelineItemReadinessLook {
  bool titleInSecondaryColor = false;
  double iconAlpha = 1.0;

  bool operator==(const TimelineItemReadinessLook&) const = default;
};
TimelineItemReadinessLook timelineItemReadinessLook(std::int64_t processingState);

// The whole percentage, rounded down, of a score clamped to 0 to 1: 0.857 gives "85%".
std::string chatRelevancePercentString(double score);
// Green from the upper threshold, yellow from the lower one, grey below. Both thresholds are
// clamped to 0 to 1, and an upper one below the lower one is raised to it.
TimelineSystemColor chatRelevanceColor(double score, double lowerThreshold, double upperThreshold);
// The same with the thresholds read now from "chatRelevancyThresholdLower" and
// "chatRelevancyThresholdUpper".
TimelineSystemColor chatRelevanceColor(double score, const platform::UserDefaults& defaults);

}  // namespace quorvel
