/*
 * Maps each throttle mode to its name and its lane limits; both switches end in the balanced
 * answer, so a value outside the enum slows work to the default instead of stopping it.
 */
#include "ai/ThrottleMode.h"

namespace quorvel {

std::string_view toString(ThrottleMode mode) {
  switch (mode) {
    case ThrottleMode::paused:
      return "paused";
    case ThrottleMode::battery:
      return "battery";
    case ThrottleMode::balanced:
      return "balanced";
    case ThrottleMode::full:
      return "full";
  }
  return "balanced";
}

LaneLimits ThrottleLevels::limits(ThrottleMode mode) {
  switch (mode) {
    case ThrottleMode::paused:
      return {0, 0, 0};
    case ThrottleMode::battery:
    case ThrottleMode::balanced:
      return {8, 2, 1};
    case ThrottleMode::full:
      return {16, 3, 1};
  }
  return {8, 2, 1};
}

}  // namespace quorvel
