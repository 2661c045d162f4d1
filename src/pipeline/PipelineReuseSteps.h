// Passing the model stages without a model: items of internal sources go from embedded straight to
// complete once their chunks are stored, and a stage whose output is already stored (say after a
// reset while the text stayed the same) is claimed and completed at once. Each state change is one
// write under the stage's run token, a compare-and-set of the item's state. Internal to
// src/pipeline/.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "ai/online/PipelineStageAIContext.h"
#include "database/Item.h"
#include "database/processing/PipelineProcessingState.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::ReuseSteps {
 public:
  enum class ReusableCompletionOutcome {
    // Embedded to complete, the model stages' retry states and failure marks cleared, announced.
    completed,
    // Nothing announced: no context, a stale token or the item moved on (nothing written), or the
    // context may no longer write once the change is stored (the change stays, unannounced).
    staleOrNoop,
    // No id, a model stage that cannot be skipped, or no chunks; nothing written.
    notReusable,
    // The write threw (logged); nothing written.
    persistenceFailed,
  };

  enum class ReusableStageAdvanceOutcome {
    // The stage must not run now: completed from its stored output, or the item moved on or the
    // token went stale on the way.
    handled,
    // Reuse does not apply; nothing written, the stage runs normally.
    notReusable,
    // A write threw (logged).
    persistenceFailed,
  };

  ReuseSteps() = delete;

  // Read once per source (a source without a row is not internal) and kept until the Set-switch
  // drain empties the cache.
  static asio::awaitable<bool> isInternalSource(StrictPipelineOrchestrator& self, std::int64_t sourceId);
  // No model stage needs to run: an internal source, or summary, title and tags all reusable.
  static asio::awaitable<bool> shouldSkipLLMStages(StrictPipelineOrchestrator& self, Item item);
  static asio::awaitable<bool> hasReusablePipelineArtifacts(StrictPipelineOrchestrator& self,
                                                            std::int64_t itemId);
  // Never for embeddings.
  static asio::awaitable<bool> hasReusableArtifact(StrictPipelineOrchestrator& self, PipelineStage stage,
                                                   Item item);
  // The item has stored chunks.
  static asio::awaitable<bool> canCompleteAfterEmbeddingsFromReusable(StrictPipelineOrchestrator& self,
                                                                      Item item);

  // Without a context, one is captured from the source's current pipeline token.
  static asio::awaitable<ReusableCompletionOutcome> completeAfterEmbeddingsIfReusableOutcome(
      StrictPipelineOrchestrator& self, Item item, std::optional<PipelineStageAIContext> stageContext);
  static asio::awaitable<ReusableStageAdvanceOutcome> advanceReusableStageIfPossible(
      StrictPipelineOrchestrator& self, PipelineStage stage, Item item, PipelineStageAIContext stageContext);
};

}  // namespace quorvel
