// The one long-lived processing loop: its passes with the common gates in their fixed order, the
// pending kick handled through the local-work preflight, the periodic duties, the hand-over to the
// lanes, the waits and the exit step. A pass holds the orchestrator; the waits between passes hold
// it weakly. Internal to src/pipeline/.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "ai/ThrottleMode.h"
#include "pipeline/LocalWorkPreflight.h"
#include "pipeline/PipelineTask.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

namespace platform {
class Clock;
}

// One run of the loop: its generation and its task's cancellation mark.
struct ProcessingLoopRun {
  std::uint64_t generation = 0;
  PipelineTask::Mark mark;

  bool isCancelled() const { return mark && mark->load(); }
};

// How a pass ends: the next pass at once, after a wait, after a park (a wait that ends with the
// park record of its generation cleared), or the end of the loop.
struct LoopPassOutcome {
  enum class Kind { next, wait, park, end };

  static LoopPassOutcome next() { return {Kind::next}; }
  static LoopPassOutcome wait(std::chrono::nanoseconds duration) { return {Kind::wait, duration}; }
  static LoopPassOutcome park(std::chrono::nanoseconds duration) { return {Kind::park, duration}; }
  static LoopPassOutcome end() { return {Kind::end}; }

  Kind kind = Kind::next;
  std::chrono::nanoseconds duration{0};

  bool operator==(const LoopPassOutcome&) const = default;
};

class StrictPipelineOrchestrator::LoopSteps {
 public:
  using Date = std::chrono::system_clock::time_point;

  LoopSteps() = delete;

  // The loop's task: passes while the run is current and not cancelled, then the exit step. Ends at
  // once, without an exit step, when the orchestrator is gone.
  static asio::awaitable<void> processingLoop(std::weak_ptr<StrictPipelineOrchestrator> weak,
                                              ProcessingLoopRun run, platform::Clock& clock);
  // One pass, from the generation check to the lanes.
  static asio::awaitable<LoopPassOutcome> pass(StrictPipelineOrchestrator& self, ProcessingLoopRun run);
  // A pass with a pending kick: the preflight and what its answer asks for.
  static asio::awaitable<LoopPassOutcome> kickBranch(StrictPipelineOrchestrator& self, ProcessingLoopRun run);
  // The test seam when it is set, else the preflight itself.
  static asio::awaitable<LocalWorkPreflight> localWorkPreflight(StrictPipelineOrchestrator& self,
                                                                LaneLimits limits);
  // Ends the generation's park and, while the generation is current, forgets the loop's task.
  static void exitStep(StrictPipelineOrchestrator& self, std::uint64_t generation);

  // Keeps in boostedPaths the boosts expiring after now.
  static void trimVisibilityBoosts(StrictPipelineOrchestrator& self, Date now);
  // Keeps the forced entries expiring after now, and of the front queue the ids that keep one.
  static void purgeExpiredForcedEntries(StrictPipelineOrchestrator& self, Date now);

  // A computed wait: at least 0.05 s (also for what is not a number), at most 2 s.
  static std::chrono::nanoseconds clampedWait(std::chrono::duration<double> seconds);
  // Whole milliseconds from now until the moment, rounded up; 0 once it has come.
  static std::int64_t millisecondsUntil(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::time_point moment);
  // Seconds from now until the date, 0 once it has passed.
  static double secondsUntil(Date now, Date until);
};

}  // namespace quorvel
