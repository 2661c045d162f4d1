// What one stored stage failure did to an item: a retry was scheduled, the stage was given up with
// its fallback, or the item had left the stage meanwhile and nothing was written. Returned by the
// processing store's failure mutation to the pipeline's failure handler.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace quorvel {

struct StageFailureMutationOutcome {
  enum class Kind {
    // Counted; the item is back in the stage's ready state with a retry deadline.
    retryScheduled,
    // The count reached the limit; the failure mark and the stage's fallback were written.
    exhausted,
    // The item no longer held the stage's in-progress state; nothing was written.
    noLongerInProgress,
  };

  Kind kind = Kind::noLongerInProgress;
  // The stage's retry count after this failure was counted; 0 for noLongerInProgress.
  std::int64_t attempt = 0;

  static StageFailureMutationOutcome retryScheduled(std::int64_t attempt) {
    return {Kind::retryScheduled, attempt};
  }
  static StageFailureMutationOutcome exhausted(std::int64_t attempt) { return {Kind::exhausted, attempt}; }
  static StageFailureMutationOutcome noLongerInProgress() { return {Kind::noLongerInProgress, 0}; }

  bool operator==(const StageFailureMutationOutcome&) const = default;
};

// "retryScheduled(3)", "exhausted(10)", "noLongerInProgress".
inline std::string toString(const StageFailureMutationOutcome& outcome) {
  switch (outcome.kind) {
    case StageFailureMutationOutcome::Kind::retryScheduled:
      return "retryScheduled(" + std::to_string(outcome.attempt) + ")";
    case StageFailureMutationOutcome::Kind::exhausted:
      return "exhausted(" + std::to_string(outcome.attempt) + ")";
    case StageFailureMutationOutcome::Kind::noLongerInProgress:
      return "noLongerInProgress";
  }
  return "noLongerInProgress";
}

inline std::ostream& operator<<(std::ostream& out, const StageFailureMutationOutcome& outcome) {
  return out << toString(outcome);
}

}  // namespace quorvel
