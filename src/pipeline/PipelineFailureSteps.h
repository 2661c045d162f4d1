// What a failed stage run leaves behind. An ordinary failure counts one attempt: below the limit the
// item waits before the stage again, twice as long each time up to five minutes; at the limit the
// stage is given up, marked, and a model stage moves on with its fixed fallback output while
// embeddings wait an hour. A failure the embeddings runner judges permanent gives the item up at
// once. Every write runs under the stage's run token and compare-and-sets the item's state, so a
// failure reported by a run whose claim went stale writes nothing. Internal to src/pipeline/.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ai/online/PipelineStageAIContext.h"
#include "database/Item.h"
#include "database/processing/PipelineProcessingState.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::FailureSteps {
 public:
  enum class TerminalEmbeddingPersistenceOutcome {
    persisted,
    // Nothing stored: no id, a context that may not write, a cancelled task, no namespace for the
    // item's source, a stale token or a guard that matched no row.
    staleOrNoop,
    // The write threw (logged).
    persistenceFailed,
  };

  // The reason a summary runner gives when the item has nothing to summarise.
  static constexpr std::string_view kMissingEmbeddingsReason = "missing embeddings";

  FailureSteps() = delete;

  // noContent only for a summary that failed for "missing embeddings" on an item without usable
  // text (contentless, or a word count of 1 or less); failed otherwise.
  static FailureKind failureKind(PipelineStage stage, std::string_view reason, const Item& item);

  // False without an id or when the failure could not be stored; true otherwise.
  static asio::awaitable<bool> handleStageFailure(StrictPipelineOrchestrator& self, std::string reason,
                                                  PipelineStage stage, Item item,
                                                  PipelineStageAIContext stageContext);
  static asio::awaitable<TerminalEmbeddingPersistenceOutcome> persistTerminalEmbeddingFailure(
      StrictPipelineOrchestrator& self, Item item, PipelineStageAIContext stageContext, std::string reason);
};

}  // namespace quorvel
