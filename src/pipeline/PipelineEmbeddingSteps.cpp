/*
 * Turns one item's text into stored chunk vectors and reports the outcome as a
 * StageExecutionResult. runEmbeddings switches thrown cancellation off, chunks the text and hands
 * item and chunks to storeChunks, whose exceptions it maps to a result. storeChunks compares the
 * stored chunk indices with the new chunking, embeds what is missing, inserts row by row and
 * stamps the item last. Writes go through the stage context, and a refused one ends the run as
 * cancelled, so a later run can pick up from the rows already there.
 */
#include "pipeline/PipelineEmbeddingSteps.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "ai/EmbeddingsRouter.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/models/EmbeddingPurpose.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/StageErrorMapping.h"
#include "platform/Coroutines.h"

namespace quorvel {

using EmbeddingSteps = StrictPipelineOrchestrator::EmbeddingSteps;

namespace {

// Any kind of cancellation request counts, whether terminal, partial or total.
bool embeddingTaskCancelled(const asio::cancellation_state& cancellation) {
  return cancellation.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<StageExecutionResult> EmbeddingSteps::runEmbeddings(StrictPipelineOrchestrator& self,
                                                                    Item item,
                                                                    PipelineStageAIContext stageContext) {
  CoreSteps::assertOnQueue(self, "runEmbeddings(for:stageContext:)");
  // A cancellation is read at the runner's checkpoints, never thrown out of a wait; the caller's
  // setting is restored for its own next wait.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // Refers to the task's live state, so later calls to embeddingTaskCancelled also see a request
  // that arrives after this line.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;

  // The branches fill this instead of returning, because an early co_return would skip restoring
  // the caller's cancellation setting at the end.
  std::optional<StageExecutionResult> result;
  if (!item.id) {
    result = StageExecutionResult::failure(std::string(kMissingIdReason));
  } else if (embeddingTaskCancelled(cancellation)) {
    result = StageExecutionResult::cancelled();
  } else {
    std::vector<Chunk> chunks = SmartChunker().chunkWithOverlap(item.content, *item.id);
    // Must come before storeChunks, which takes over both the item and the chunks by move.
    recordChunkProjection(self, item, chunks);
    std::exception_ptr error;
    try {
      auto storing = storeChunks(self, std::move(item), std::move(chunks), std::move(stageContext));
      result = co_await std::move(storing);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      // The cancellation state goes in with the error, so the mapping can tell an error raised
      // while the task was being cancelled from one raised in normal running.
      result = stageExecutionResultForError(self, PipelineStage::embeddings, error,
                                            embeddingTaskCancelled(cancellation));
    }
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return std::move(*result);
}

asio::awaitable<StageExecutionResult> EmbeddingSteps::storeChunks(StrictPipelineOrchestrator& self, Item item,
                                                                  std::vector<Chunk> chunks,
                                                                  PipelineStageAIContext stageContext) {
  SourcesDatabase& db = self.state().db;
  const std::int64_t itemId = *item.id;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;

  // No chunks means there is nothing to embed, but the item still needs its own write to count as
  // done; without it the stage would report success with nothing recorded.
  if (chunks.empty()) {
    auto emptying = stageContext.performMutation(
        itemId, db, writeunit::kPipelineEmbeddingsEmpty,
        [itemId](SourcesDatabase& d) { d.processing().storeEmptyEmbeddingsThrowing(itemId); });
    const SourceMutationResult<void> emptied = co_await std::move(emptying);
    co_return emptied.isApplied() ? StageExecutionResult::success() : StageExecutionResult::cancelled();
  }

  // Where an earlier run left off: its chunks count only while they can belong to this text.
  auto readingIndices = CoreSteps::read(
      self, [itemId](SourcesDatabase& d) { return d.knowledge().chunks().getChunkIndicesForItem(itemId); });
  std::set<std::int64_t> stored = co_await std::move(readingIndices);
  const auto expectedCount = static_cast<std::int64_t>(chunks.size());
  bool reset = false;
  if (!stored.empty()) {
    // The set is ordered, so its first and last elements are the lowest and highest stored index.
    // With 3 chunks expected, a stored set {0, 1, 2, 3} has a highest index of 3, which is outside
    // 0 to 2, so the rows come from another chunking and are dropped.
    if (*stored.begin() < 0 || *stored.rbegin() >= expectedCount) {
      reset = true;
    } else if (stored.contains(0)) {
      auto readingFirst = CoreSteps::read(
          self, [itemId](SourcesDatabase& d) { return d.knowledge().chunks().getChunksForItem(itemId, 1); });
      const std::vector<ChunkStore::ChunkRow> first = co_await std::move(readingFirst);
      // Same range is not yet same text: the first chunk's content is compared too. If stored is
      // {0, 1} of 3 and chunk 0 matches, both are kept and only index 2 is embedded below.
      reset = first.empty() || first.front().content != chunks.front().content;
    }
  }
  if (reset) {
    auto deleting = stageContext.performMutation(
        itemId, db, writeunit::kPipelineEmbeddingsReset,
        [itemId](SourcesDatabase& d) { d.processing().deleteChunksBeforeReembeddingThrowing(itemId); });
    const SourceMutationResult<void> deleted = co_await std::move(deleting);
    if (deleted.isStale()) co_return StageExecutionResult::cancelled();
    // Has to follow the deletion, otherwise the loop would skip indices whose rows are gone.
    stored.clear();
  }

  // Every insert compares the row with the text as it was chunked, by the text's hash, worked out
  // once here; shared, so that no insert copies a long text.
  const auto expectedContent = std::make_shared<const std::string>(std::move(item.content));
  const auto expectedHash =
      std::make_shared<const std::string>(ItemStore::computeContentHash(*expectedContent));
  // Still valid after the move above, which took only the item's content string.
  const std::int64_t sourceId = item.sourceId;
  EmbeddingsRouter& router = self.state().embeddingsRouter();
  for (Chunk& chunk : chunks) {
    // The checks are repeated for each chunk, since an embedding request can take long and the
    // source may be stopped or changed in the meantime. They run before the skip of stored chunks,
    // so a resumed run also stops promptly.
    if (embeddingTaskCancelled(cancellation)) co_return StageExecutionResult::cancelled();
    if (!stageContext.lifecycleRegistry->isCurrent(stageContext.sourceRunToken)) {
      co_return StageExecutionResult::cancelled();
    }
    auto checking = stageContext.persistAllowed(itemId, db);
    if (!co_await std::move(checking)) co_return StageExecutionResult::cancelled();
    // Copied out because the chunk itself is moved into the insert before its index is needed
    // again.
    const std::int64_t index = chunk.index;
    if (stored.contains(index)) continue;
    // Measured in bytes and checked before the request, so an oversized chunk is never sent. 16384
    // bytes pass, 16385 end the stage as terminal invalid input rather than as an ordinary
    // failure.
    if (chunk.content.size() > kMaximumEmbeddedChunkBytes) {
      co_return StageExecutionResult::terminalInvalidInput(std::string(kChunkTooLargeReason), std::nullopt);
    }

    auto embedding = router.embed(chunk.content, EmbeddingPurpose::document, stageContext.requestContext);
    std::vector<float> vector = co_await std::move(embedding);
    // A cancellation during the request does not throw here, so it must be looked for before the
    // vector is written.
    if (embeddingTaskCancelled(cancellation)) co_return StageExecutionResult::cancelled();

    // The store turns the vector into the embedding space of the Set that owns the source.
    auto inserting = stageContext.performMutation(
        itemId, db, writeunit::kPipelineEmbeddingChunk,
        [itemId, sourceId, expectedContent, expectedHash, chunk = std::move(chunk),
         vector = std::move(vector)](SourcesDatabase& d) {
          // The insert is conditional on the item still having this content, source and
          // in-progress state; the hash gives the store a ready value to compare for the long
          // text.
          const ChunkStore::ExpectedItem expected{itemId, *expectedContent, sourceId,
                                                  PipelineProcessingState::embeddingInProgress,
                                                  *expectedHash};
          const ChunkStore::NewChunk row{chunk.index,    chunk.content,     chunk.startToken,
                                         chunk.endToken, chunk.overlapPrev, chunk.overlapNext,
                                         vector};
          return d.knowledge().chunks().insertItemChunkIfCurrentThrowing(expected, row,
                                                                         writeunit::kPipelineEmbeddingChunk);
        });
    const SourceMutationResult<bool> inserted = co_await std::move(inserting);
    // No row: the item changed, moved, was deleted or left its in-progress state meanwhile.
    if (inserted.isStale() || !inserted.value()) co_return StageExecutionResult::cancelled();
    // Recorded only after the row is confirmed, because the completeness check below relies on
    // this set.
    stored.insert(index);
    // Gives other work on the queue a turn between two chunks, so that a long text does not hold
    // it for the whole stage.
    co_await platform::yieldNow();
  }

  if (embeddingTaskCancelled(cancellation)) co_return StageExecutionResult::cancelled();
  // Looks for each index rather than comparing counts: with 3 chunks expected, the set {0, 2}
  // stops at index 1 and fails the stage instead of marking an incomplete item as indexed.
  for (std::int64_t index = 0; index < expectedCount; ++index) {
    if (!stored.contains(index)) {
      co_return StageExecutionResult::failure(std::string(kMissingChunkEmbeddingsReason));
    }
  }
  // Stamped last, so an item interrupted earlier is not marked as indexed and its stored chunks
  // serve as the resume point.
  auto stamping = stageContext.performMutation(
      itemId, db, writeunit::kPipelineEmbeddingsLastIndexed,
      [itemId](SourcesDatabase& d) { d.processing().stampEmbeddingsLastIndexedThrowing(itemId); });
  const SourceMutationResult<void> stamped = co_await std::move(stamping);
  co_return stamped.isApplied() ? StageExecutionResult::success() : StageExecutionResult::cancelled();
}

// Requires an item with an id, which runEmbeddings has checked by then.
void EmbeddingSteps::recordChunkProjection(StrictPipelineOrchestrator& self, const Item& item,
                                           const std::vector<Chunk>& chunks) {
  UIAutomationEventLog& log = self.state().automationLog;
  // Counting a long text's characters costs more than chunking it.
  if (!log.enabled()) return;
  std::size_t largest = 0;
  // Stays 0 when there are no chunks. This is a size in bytes, whereas inputCharacters counts
  // characters, so the two differ for text outside ASCII.
  for (const Chunk& chunk : chunks) largest = std::max(largest, chunk.content.size());
  log.record(UIAutomationEvent::Kind::chunkProjection,
             {{"itemId", std::to_string(*item.id)},
              {"sourceId", std::to_string(item.sourceId)},
              {"displayName", item.displayName},
              {"inputCharacters", std::to_string(characterCount(item.content))},
              {"chunkCount", std::to_string(chunks.size())},
              {"maximumChunkBytes", std::to_string(largest)}});
}

}  // namespace quorvel
