/*
 * Computes the row's rectangles from left to right, each from the end of the one before, while the
 * time field is placed from the right edge and limits the title. The remaining functions turn an
 * item's citation number, processing state and relevance score into text, fade and colour. Stored
 * thresholds pass through the same clamping as given ones.
 */
#include "ui/timeline/TimelineItemCellLayout.h"

#include <algorithm>
#include <cmath>

#include "database/processing/PipelineProcessingState.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kChatRelevancyThresholdLowerKey = "chatRelevancyThresholdLower";
constexpr std::string_view kChatRelevancyThresholdUpperKey = "chatRelevancyThresholdUpper";

// NaN is caught first because std::clamp would hand it back, and comparisons with it are false.
double clampedUnitThreshold(double value) {
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

}  // namespace

TimelineItemCellGeometry timelineItemCellGeometry(double width, double height, bool isStarred,
                                                  double citationTextWidth, double titleTextWidth,
                                                  bool hasRelevanceScore) {
  using G = TimelineItemCellGeometry;
  const double midY = height / 2;
  G geometry;
  geometry.icon = {G::kIconLeading, midY - G::kIconSize / 2, G::kIconSize, G::kIconSize};
  // In a row 44 high the icon starts at (12, 14) and the dot at (22, 22), 2 points above the
  // icon's bottom.
  geometry.dot = {geometry.icon.x + geometry.icon.width - G::kDotSize,
                  geometry.icon.y + geometry.icon.height - 2 - G::kDotSize, G::kDotSize, G::kDotSize};
  const double starX = geometry.icon.x + geometry.icon.width + G::kStarGap;
  geometry.star = {starX, midY - G::kStarSize / 2, isStarred ? G::kStarSize : 0, G::kStarSize};
  const double starEnd = geometry.star.x + geometry.star.width;
  const double badgeWidth = std::max(0.0, citationTextWidth);
  geometry.citation = {starEnd + G::kTitleGap, 0, badgeWidth, height};
  // Without star and badge the title starts at 40, with a star at 52. A badge 20 wide after the
  // star moves it to 80.
  const double titleX =
      badgeWidth > 0 ? geometry.citation.x + badgeWidth + G::kTitleGap : starEnd + G::kTitleGap;
  const double timeX = width - G::kTimeTrailing - G::kTimeWidth;
  geometry.time = {timeX, 0, G::kTimeWidth, height};
  // At width 400 the time starts at 324, leaving 276 for a title at 40. The floor of 0 also keeps
  // std::clamp's bounds in order in a narrow row.
  const double titleRoom = std::max(0.0, timeX - G::kTitleGap - titleX);
  geometry.title = {titleX, 0, std::clamp(titleTextWidth, 0.0, titleRoom), height};
  if (hasRelevanceScore && geometry.time.width > 0) {
    geometry.relevanceRing = TimelineRect{timeX - 6 - G::kRingSize, std::round(midY - G::kRingSize / 2),
                                          G::kRingSize, G::kRingSize};
  }
  geometry.chipRunEnd = timeX - (hasRelevanceScore ? G::kChipGapWithRing : G::kChipGapWithoutRing);
  return geometry;
}

std::string timelineCitationBadgeText(std::optional<std::int64_t> citationNumber) {
  if (!citationNumber) return {};
  return "(#" + std::to_string(*citationNumber) + ")";
}

TimelineItemReadinessLook timelineItemReadinessLook(std::int64_t processingState) {
  if (pipelineProcessingStateFrom(processingState) == PipelineProcessingState::complete) return {false, 1.0};
  return {true, 0.35};
}

std::string chatRelevancePercentString(double score) {
  std::int64_t percent = 100;
  // Written as a negation so that NaN comes here, where std::max turns it into 0. Scores from 1 up
  // skip the cast, which could overflow for huge values.
  if (!(score >= 1)) percent = static_cast<std::int64_t>(std::floor(std::max(0.0, score) * 100));
  return std::to_string(percent) + "%";
}

TimelineSystemColor chatRelevanceColor(double score, double lowerThreshold, double upperThreshold) {
  const double lower = clampedUnitThreshold(lowerThreshold);
  // With 0.7 below and 0.4 above, both become 0.7 and yellow disappears.
  const double upper = std::max(clampedUnitThreshold(upperThreshold), lower);
  if (score >= upper) return TimelineSystemColor::green;
  if (score >= lower) return TimelineSystemColor::yellow;
  return TimelineSystemColor::gray;
}

TimelineSystemColor chatRelevanceColor(double score, const platform::UserDefaults& defaults) {
  return chatRelevanceColor(score, defaults.doubleValue(kChatRelevancyThresholdLowerKey),
                            defaults.doubleValue(kChatRelevancyThresholdUpperKey));
}

}  // namespace quorvel
