// The lane step that ends every pass that got past the common gates and the periodic duties.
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

  // now is the pass's date, limits its copy of the cached lane limits.
  static asio::awaitable<LoopPassOutcome> laneStep(StrictPipelineOrchestrator& self, ProcessingLoopRun run,
                                                   std::chrono::system_clock::time_point now,
                                                   LaneLimits limits);
};

}  // namespace quorvel
