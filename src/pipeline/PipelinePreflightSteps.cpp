#include "pipeline/PipelinePreflightSteps.h"

namespace quorvel {

// Until candidate selection exists there is nothing to examine: the loop goes on to its lanes
// without starting the helper.
asio::awaitable<LocalWorkPreflight> StrictPipelineOrchestrator::PreflightSteps::admissibleLocalWorkPreflight(
    StrictPipelineOrchestrator& /*self*/, LaneLimits /*limits*/) {
  co_return LocalWorkPreflight::localOnly();
}

}  // namespace quorvel
