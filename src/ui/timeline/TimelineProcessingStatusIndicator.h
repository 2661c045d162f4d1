// The small dot on an item row's icon that tells how far the pipeline has come with the item, and
// the few platform colours the timeline's row looks name without any window system: the Qt layer
// turns them into colours of its palette. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel {

enum class TimelineSystemColor { red, gray, yellow, green };

// A platform colour at an opacity.
struct TimelineSystemTint {
  TimelineSystemColor color = TimelineSystemColor::gray;
  double alpha = 1.0;

  bool operator==(const TimelineSystemTint&) const = default;
};

enum class TimelineProcessingStatusIndicator { done, waiting, waitingWithChunks, working, failed };

// A permanent AI failure wins over every state; a raw state outside 0 to 8 counts as pending.
TimelineProcessingStatusIndicator timelineProcessingStatusStyle(std::int64_t processingState, bool hasChunks,
                                                                bool hasAIPermanentFailure);
// None for done: a finished item shows no dot.
std::optional<TimelineSystemTint> color(TimelineProcessingStatusIndicator style);

}  // namespace quorvel
