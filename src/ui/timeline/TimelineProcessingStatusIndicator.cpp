/*
 * Turns an item's raw pipeline state and two flags into a dot style, and a style into a colour
 * with its opacity. Neither function keeps state: a row passes the first one's result to the
 * second.
 */
#include "ui/timeline/TimelineProcessingStatusIndicator.h"

#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

TimelineProcessingStatusIndicator timelineProcessingStatusStyle(std::int64_t processingState, bool hasChunks,
                                                                bool hasAIPermanentFailure) {
  if (hasAIPermanentFailure) return TimelineProcessingStatusIndicator::failed;
  switch (pipelineProcessingStateFrom(processingState)) {
    case PipelineProcessingState::complete:
      return TimelineProcessingStatusIndicator::done;
    case PipelineProcessingState::pending:
      // Chunks count only while the item is pending: with them the dot is yellow at 0.45, without
      // them gray.
      return hasChunks ? TimelineProcessingStatusIndicator::waitingWithChunks
                       : TimelineProcessingStatusIndicator::waiting;
    // A state added to the enum shows as working until it gets a case here.
    default:
      return TimelineProcessingStatusIndicator::working;
  }
}

std::optional<TimelineSystemTint> color(TimelineProcessingStatusIndicator style) {
  switch (style) {
    case TimelineProcessingStatusIndicator::done:
      return std::nullopt;
    case TimelineProcessingStatusIndicator::waiting:
      return TimelineSystemTint{TimelineSystemColor::gray, 1.0};
    case TimelineProcessingStatusIndicator::waitingWithChunks:
      return TimelineSystemTint{TimelineSystemColor::yellow, 0.45};
    case TimelineProcessingStatusIndicator::working:
      return TimelineSystemTint{TimelineSystemColor::yellow, 1.0};
    case TimelineProcessingStatusIndicator::failed:
      return TimelineSystemTint{TimelineSystemColor::red, 1.0};
  }
  // Reached only by a value that names no enumerator.
  return std::nullopt;
}

}  // namespace quorvel
