/*
 * Turns the colour names used by source adapters into fixed colours by searching a small constant
 * table from front to back, and answers gray for other names.
 */
#include "ui/timeline/TimelineColors.h"

#include <array>
#include <utility>

#include "database/sources/SourceAdapter.h"

namespace quorvel {

namespace {

// Scales components from 0 to 255 down to 0 to 1, fully opaque: 122 becomes about 0.478.
constexpr TimelineColor rgb255(double red, double green, double blue) {
  return {red / 255.0, green / 255.0, blue / 255.0, 1.0};
}

constexpr std::array<std::pair<std::string_view, TimelineColor>, 6> kSourceIconColors = {{
    {SourceIconColor::kSystemBlue, rgb255(0, 122, 255)},
    {SourceIconColor::kSystemRed, rgb255(255, 59, 48)},
    {SourceIconColor::kSystemGreen, rgb255(40, 205, 65)},
    {SourceIconColor::kSystemOrange, rgb255(255, 149, 0)},
    {SourceIconColor::kMagenta, {1.0, 0.0, 1.0, 1.0}},
    {SourceIconColor::kBrown, {0.6, 0.4, 0.2, 1.0}},
}};

}  // namespace

TimelineColor timelineGrayColor() { return {0.5, 0.5, 0.5, 1.0}; }

// Goes through the table, so this blue cannot drift from the one source symbols get.
TimelineColor timelineSystemBlueColor() {
  return timelineColorForSourceIconColor(SourceIconColor::kSystemBlue);
}

TimelineColor timelineColorForSourceIconColor(std::string_view name) {
  for (const auto& [colorName, color] : kSourceIconColors) {
    if (colorName == name) return color;
  }
  return timelineGrayColor();
}

}  // namespace quorvel
