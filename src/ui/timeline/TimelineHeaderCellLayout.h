// How a day or daypart header row looks, without any window system: its separator line in whole
// device pixels of the screen it is shown on, the accent bar along its leading edge while it is
// selected, and the faded look of a header none of whose items has a summary yet. Coordinates are
// points in the row's own frame, origin at its top left, y growing downwards. Pure; any thread.
#pragma once

#include <optional>

#include "ui/timeline/TimelineTableSurface.h"

namespace quorvel {

enum class TimelineHeaderKind { day, daypart };

struct TimelineHeaderCellLook {
  static constexpr double kLabelInset = 12;
  static constexpr double kSelectionBarWidth = 4;

  // The label's room; the text is centred vertically in it.
  TimelineRect label;
  // Day rows: two device pixels along the top edge. Daypart rows: one device pixel, one pixel
  // above the bottom edge.
  TimelineRect separator;
  TimelineRect selectionBar;
  double selectionBarOpacity = 0;
  // The opacity of the background tint of a selected header; 0 for none.
  double backgroundTintAlpha = 0;
  // Applied to the row's text colour, and on top of that to the whole label.
  double textColorAlpha = 1;
  double labelAlpha = 1;

  bool operator==(const TimelineHeaderCellLook&) const = default;
};

// The size of a device pixel in points for a screen's scale factor: a scale below 1 counts as 1,
// and without any screen the scale is taken as 2.
double timelineDevicePixel(std::optional<double> scale);

TimelineHeaderCellLook timelineHeaderCellLook(TimelineHeaderKind kind, double width, double height,
                                              bool isReady, bool isSelected, std::optional<double> scale);

}  // namespace quorvel
