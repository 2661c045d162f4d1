// The lane step that ends every pass that got past the common gates and the periodic duties: in
// mixed mode the local lane runs one stage of one item inline; in online mode the online lane checks
// the online service's gates and starts as many online stage tasks as the adaptive concurrency
// limit leaves room for. Those tasks outlive the pass and the loop; the loop never waits for them.
// Internal to src/pipeline/.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "ai/ThrottleMode.h"
#include "pipeline/PipelineLoopSteps.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::LaneSteps {
 public:
  LaneSteps() = delete;

  // now is the pass's date, limits its copy of the cached lane limits. In mixed mode on a machine
  // that cannot run local AI the pass parks instead.
  static asio::awaitable<LoopPassOutcome> laneStep(StrictPipelineOrchestrator& self, ProcessingLoopRun run,
                                                   std::chrono::system_clock::time_point now,
                                                   LaneLimits limits);

  // One stage of the next candidate, run inside the pass: "Running" and the next pass at once when
  // it went through, a 200 ms wait when it did not.
  static asio::awaitable<LoopPassOutcome> localLane(StrictPipelineOrchestrator& self,
                                                    std::chrono::system_clock::time_point now,
                                                    LaneLimits limits);
  // The gates (API key, cooldown, capacity), then one dispatch over one list of candidate headers:
  // each attempt checks the limit again, takes the item's run token and an admission, and starts a
  // task. "Running" and the next pass at once when a task started.
  static asio::awaitable<LoopPassOutcome> onlineLane(StrictPipelineOrchestrator& self,
                                                     std::chrono::system_clock::time_point now,
                                                     LaneLimits limits);
};

}  // namespace quorvel
