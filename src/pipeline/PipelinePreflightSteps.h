// The local-work preflight the loop runs on each pending kick. Internal to src/pipeline/.
#pragma once

#include <asio/awaitable.hpp>

#include "ai/ThrottleMode.h"
#include "pipeline/LocalWorkPreflight.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::PreflightSteps {
 public:
  PreflightSteps() = delete;

  // Whether work may be done now, and whether it needs the local helper. Reads only; never throws.
  static asio::awaitable<LocalWorkPreflight> admissibleLocalWorkPreflight(StrictPipelineOrchestrator& self,
                                                                          LaneLimits limits);
};

}  // namespace quorvel
