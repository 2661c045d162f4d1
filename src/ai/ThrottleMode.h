// How much background AI work may run: the runtime governor's throttle mode and the lane limits it
// hands to the pipeline, the summary, title and tag services and the local AI helper.
#pragma once

#include <string_view>

namespace quorvel {

// battery and balanced give the same limits; the background controller uses battery for its
// throttled background mode.
enum class ThrottleMode { paused, battery, balanced, full };

// The case name, as log lines show it.
std::string_view toString(ThrottleMode mode);

// The most units of each kind of work that may run at once; 0 stops that kind.
struct LaneLimits {
  int embeddings = 0;
  int llm = 0;
  int ocr = 0;

  bool operator==(const LaneLimits&) const = default;
};

struct ThrottleLevels {
  ThrottleLevels() = delete;

  // paused {0, 0, 0}; battery and balanced {8, 2, 1}; full {16, 3, 1}.
  static LaneLimits limits(ThrottleMode mode);
};

}  // namespace quorvel
