// Where the timeline pane's floating views sit, in points from the pane's top left: the list below
// a 44-point strip over which the status header pill and the mode buttons float, and the pill's
// rule: centred while there is room, giving way to the left for the visible buttons, never closer
// than 8 points to them nor than 16 to the left edge.
#pragma once

#include <algorithm>

namespace quorvel {

struct TimelinePaneLayout {
  static constexpr double kListTopInset = 44;
  static constexpr double kButtonRowTop = 8;
  static constexpr double kButtonRowTrailingInset = 24;
  static constexpr double kButtonSpacing = 8;
  static constexpr double kProgressOverlayTop = 8;
  static constexpr double kProgressOverlayHorizontalInset = 12;
  static constexpr double kPillTop = 8;
  static constexpr double kPillMinimumLeading = 16;
  static constexpr double kPillButtonGap = 8;
  static constexpr double kPillLabelHorizontalInset = 12;
  static constexpr double kPillLabelVerticalInset = 4;
  static constexpr double kChatEmptyLabelTop = 52;

  struct PillPlacement {
    double x = 0;
    double width = 0;
    bool operator==(const PillPlacement&) const = default;
  };

  // The button row's left edge: its right end sits 24 in from the pane's right edge.
  static double buttonRowLeft(double paneWidth, double buttonRowWidth) {
    return paneWidth - kButtonRowTrailingInset - buttonRowWidth;
  }

  // width = min(preferred, stack left - 8 - 16), x = clamp(centre - width / 2, 16, stack left - 8 -
  // width). A pane too narrow for any pill gives it no width at the left margin.
  static PillPlacement placeStatusHeaderPill(double paneWidth, double preferredWidth, double buttonRowLeft) {
    const double room = buttonRowLeft - kPillButtonGap - kPillMinimumLeading;
    const double width = std::max(0.0, std::min(preferredWidth, room));
    const double highest = std::max(kPillMinimumLeading, buttonRowLeft - kPillButtonGap - width);
    const double x = std::clamp(paneWidth / 2 - width / 2, kPillMinimumLeading, highest);
    return PillPlacement{x, width};
  }
};

}  // namespace quorvel
