// The embedding stage's runner: cuts the claimed item's text into overlapping chunks, embeds them
// one at a time with the online embedding model and stores each with its vector under a guard that
// the item is still the one that was chunked, resumes from the chunks an interrupted run stored,
// and marks the item indexed. It never throws and never moves the item's processing state: the
// dispatch turns its result into the next state. Runs on the orchestrator's queue. Internal to
// src/pipeline/.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/online/PipelineStageAIContext.h"
#include "database/Item.h"
#include "pipeline/PipelineStageWork.h"
#include "pipeline/SmartChunker.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::EmbeddingSteps {
 public:
  // Larger chunks are never sent; the chunker's 2048-byte pieces stay far below it.
  static constexpr std::size_t kMaximumEmbeddedChunkBytes = 16384;
  static constexpr std::string_view kMissingIdReason = "missing id";
  static constexpr std::string_view kMissingChunkEmbeddingsReason = "missing chunk embeddings";
  static constexpr std::string_view kChunkTooLargeReason =
      "Embedding projection exceeded the local 16384-byte safety cap";

  EmbeddingSteps() = delete;

  // The item's chunks stored with their vectors and its last-indexed time set, or without chunks
  // for a blank text. Every write goes through the stage context and ends the run cancelled when
  // it is refused; a cancellation of the calling task is read at each checkpoint and never thrown.
  static asio::awaitable<StageExecutionResult> runEmbeddings(StrictPipelineOrchestrator& self, Item item,
                                                             PipelineStageAIContext stageContext);

 private:
  // The steps after chunking; errors pass to the caller's mapping.
  static asio::awaitable<StageExecutionResult> storeChunks(StrictPipelineOrchestrator& self, Item item,
                                                           std::vector<Chunk> chunks,
                                                           PipelineStageAIContext stageContext);
  // The chunking's automation event, built only while recording is on.
  static void recordChunkProjection(StrictPipelineOrchestrator& self, const Item& item,
                                    const std::vector<Chunk>& chunks);
};

}  // namespace quorvel
