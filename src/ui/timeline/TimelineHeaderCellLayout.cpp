/*
 * Works out a header row's look from its size, state and screen scale, with the separator measured
 * in the device pixels that timelineDevicePixel() gives.
 */
#include "ui/timeline/TimelineHeaderCellLayout.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

double timelineDevicePixel(std::optional<double> scale) {
  // NaN and infinity count as no scale. A scale of 2 gives 0.5 points; a scale of 0.5 is raised to
  // 1.
  const double factor = scale && std::isfinite(*scale) ? std::max(*scale, 1.0) : 2.0;
  return 1.0 / factor;
}

TimelineHeaderCellLook timelineHeaderCellLook(TimelineHeaderKind kind, double width, double height,
                                              bool isReady, bool isSelected, std::optional<double> scale) {
  using L = TimelineHeaderCellLook;
  const double pixel = timelineDevicePixel(scale);
  L look;
  look.label = {L::kLabelInset, 0, std::max(0.0, width - 2 * L::kLabelInset), height};
  // A daypart row 30 points high at scale 2 has its line from 29 to 29.5.
  look.separator = kind == TimelineHeaderKind::day ? TimelineRect{0, 0, width, 2 * pixel}
                                                   : TimelineRect{0, height - 2 * pixel, width, pixel};
  look.selectionBar = {0, 0, L::kSelectionBarWidth, height};
  look.selectionBarOpacity = isSelected ? 1 : 0;
  look.backgroundTintAlpha = isSelected ? 0.05 : 0;
  look.textColorAlpha = isReady ? 1 : 0.5;
  look.labelAlpha = isReady ? 1 : 0.6;
  return look;
}

}  // namespace quorvel
