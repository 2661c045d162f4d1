// One stage of one item, from the checks that the work still belongs to its source and Set, through
// the claim of the item by compare-and-set of its state and the stage runner, to the write that
// records the outcome. Both lanes run it: the local one inline, the online one in a task per item.
// Every write runs under the stage's run token, so a write whose token went stale meanwhile is
// refused whole. Internal to src/pipeline/.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "ai/ThrottleMode.h"
#include "ai/online/OnlineRequestContext.h"
#include "database/processing/PipelineCandidates.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/sources/SourceLifecycle.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::ExecutionSteps {
 public:
  ExecutionSteps() = delete;

  // Whether the caller may go on at once: true when the call ended in an orderly way (the stage
  // ran, was skipped or handed on, or is no longer needed), false when something failed or a gate
  // held the work back. Only the candidate's item is read. Without expectedRunToken (the local
  // lane) the source's current pipeline token is used. The online lane hands in its admission claim,
  // which the requests of an online run carry with their cost context. Never throws.
  static asio::awaitable<bool> execute(
      StrictPipelineOrchestrator& self, PipelineStage stage, PipelineCandidate candidate, LaneLimits limits,
      std::optional<SourceRunToken> expectedRunToken,
      std::optional<OnlineAdaptiveAdmissionClaim> admissionClaim = std::nullopt);
};

}  // namespace quorvel
