// The pipeline's stage transactions: the bodies it runs behind the run-token gate while it claims,
// completes, releases and repairs an item's stages. Each moves the state only by compare-and-set
// and, when it has several steps, runs them in one strict mutation savepoint so that a failing step
// leaves the item exactly as it was. All run on the write queue.
#include <chrono>
#include <string>

#include "database/DBWriteError.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Clock.h"

namespace quorvel {

namespace {

using State = PipelineProcessingState;
using StageRelease = std::pair<bool, std::optional<PipelineProcessingState>>;

// Carries out the writes around each pipeline stage. A stage is claimed from ready to in progress
// and then either completed or released back to ready, and each move names the state it expects,
// so a caller whose claim is gone gets false and changes nothing. Content and repair writes go
// through the item, chunk and knowledge stores, and invariant repairs send the item back to an
// earlier stage with one of the reasons below. Bodies with several steps give each step its own
// operation name, so an error points to the one that failed.
constexpr std::string_view kContentChangedReasonPrefix = "Content changed during stage: ";
constexpr std::string_view kEmbeddingsInvariantReason = "Embeddings invariant: state>=2 but missing chunks";
constexpr std::string_view kMissingSummaryReason = "Pipeline invariant: missing micro summary";
constexpr std::string_view kMissingTitleReason = "Pipeline invariant: missing model title";
constexpr std::string_view kMissingTagsReason = "Pipeline invariant: missing LLM tags";
// Keeps a cancelled stage from being picked up again at once. The value is fractional, hence the
// floating-point duration.
constexpr std::chrono::duration<double> kCancelledRetryDelay{1.5};

std::string step(std::string_view operation, std::string_view name) {
  return std::string(operation) + "." + std::string(name);
}

// A delay in seconds on the wall clock's own resolution.
DbDate after(DbDate now, std::chrono::duration<double> delay) {
  // Adding a floating-point duration directly would give a time point of another type, so the
  // delay is first cut to whole clock ticks: on a microsecond clock 1.5 s becomes 1,500,000 ticks.
  return now + std::chrono::duration_cast<DbDate::duration>(delay);
}

}  // namespace

bool ProcessingStateStore::claimStageThrowing(std::int64_t itemId, PipelineStage stage,
                                              std::string_view operation) {
  database_.debugAssertOnDBQueue("claimStageThrowing(itemId:stage:operation:)");
  // Of two callers claiming the same stage only one finds the ready state; the other gets false
  // and must not run the stage.
  return compareAndSetProcessingStateThrowing(itemId, readyState(stage), inProgressState(stage), operation);
}

bool ProcessingStateStore::completeStageThrowing(std::int64_t itemId, PipelineStage stage,
                                                 std::string_view operation) {
  database_.debugAssertOnDBQueue("completeStageThrowing(itemId:stage:operation:)");
  return database_.withStrictMutationSavepoint(operation, [&] {
    // The state moves first. If the claim was lost, the function returns before touching retry or
    // failure data that may now describe someone else's attempt.
    if (!compareAndSetProcessingStateThrowing(itemId, inProgressState(stage), completionState(stage),
                                              step(operation, "state"))) {
      return false;
    }
    // Success wipes the stage's history, so a later rerun starts counting from 0 and has no old
    // deadline to wait for.
    clearRetryStateStrict(itemId, stage, step(operation, "retry"));
    clearPipelineFailureStrict(itemId, stage, step(operation, "failure"));
    return true;
  });
}

bool ProcessingStateStore::completeAIStagesFromStoredOutputsThrowing(std::int64_t itemId) {
  database_.debugAssertOnDBQueue("completeAIStagesFromStoredOutputsThrowing(itemId:)");
  const std::string_view operation = writeunit::kPipelineReusableComplete;
  return database_.withStrictMutationSavepoint(operation, [&] {
    // Jumps straight past the three AI stages without claiming them. Starting only from
    // embeddingsComplete means that an item whose summary has already been claimed, or whose
    // embeddings were reset, is left alone.
    if (!compareAndSetProcessingStateThrowing(itemId, State::embeddingsComplete, State::complete,
                                              step(operation, "state"))) {
      return false;
    }
    // All three stages are skipped at once, so traces of earlier failed attempts at any of them
    // must go too; otherwise a finished item would still carry counters and deadlines.
    for (PipelineStage stage : {PipelineStage::summary, PipelineStage::title, PipelineStage::tags}) {
      const std::string name(storageName(stage));
      clearRetryStateStrict(itemId, stage, step(operation, name + "-retry"));
      clearPipelineFailureStrict(itemId, stage, step(operation, name + "-failure"));
    }
    return true;
  });
}

StageRelease ProcessingStateStore::releaseCancelledStageThrowing(std::int64_t itemId, PipelineStage stage) {
  database_.debugAssertOnDBQueue("releaseCancelledStageThrowing(itemId:stage:)");
  return releaseClaimedStageThrowing(itemId, stage, writeunit::kPipelineCancelledReset, kCancelledRetryDelay);
}

StageRelease ProcessingStateStore::releaseBlockedStageThrowing(std::int64_t itemId, PipelineStage stage) {
  database_.debugAssertOnDBQueue("releaseBlockedStageThrowing(itemId:stage:)");
  // No delay is passed, unlike for a cancelled stage, so the release itself imposes no waiting
  // time.
  return releaseClaimedStageThrowing(itemId, stage, writeunit::kPipelineInfrastructureReset, std::nullopt);
}

StageRelease ProcessingStateStore::releaseClaimedStageThrowing(
    std::int64_t itemId, PipelineStage stage, std::string_view operation,
    std::optional<std::chrono::duration<double>> retryDelay) {
  // The return type is spelled out because a braced pair gives the compiler nothing to deduce it
  // from.
  return database_.withStrictMutationSavepoint(operation, [&]() -> StageRelease {
    if (!compareAndSetProcessingStateThrowing(itemId, inProgressState(stage), readyState(stage),
                                              step(operation, "state"))) {
      // The item is no longer in this stage's in-progress state, so its deadline is not ours to
      // write, and no resulting state is reported.
      return {false, std::nullopt};
    }
    // The delay counts from this step, not from when the pipeline decided to release.
    std::optional<DbDate> notBefore;
    if (retryDelay) notBefore = after(database_.clock().wallNow(), *retryDelay);
    // Runs even without a delay, so that a deadline from an earlier attempt does not survive the
    // release. The retry count is untouched: a cancelled or blocked run is not counted as a failed
    // attempt.
    setRetryNotBeforeThrowing(itemId, stage, notBefore, step(operation, "retry"));
    return {true, readyState(stage)};
  });
}

void ProcessingStateStore::resetAfterContentChangeThrowing(std::int64_t itemId, PipelineStage runningStage) {
  database_.debugAssertOnDBQueue("resetAfterContentChangeThrowing(itemId:runningStage:)");
  // The running stage appears only in the reason text. The reset below goes to embeddings
  // whichever stage was running, because all later outputs derive from the content that changed.
  const std::string reason =
      std::string(kContentChangedReasonPrefix) + std::string(storageName(runningStage));
  database_.withStrictMutationSavepoint(writeunit::kPipelineContentChangedReset, [&] {
    resetItemPipelineForStageThrowing(itemId, PipelineStage::embeddings,
                                      PipelineTransitionActor::orchestrator, reason, true, true);
  });
}

void ProcessingStateStore::deferEmbeddingsThrowing(std::int64_t itemId, std::chrono::duration<double> delay) {
  database_.debugAssertOnDBQueue("deferEmbeddingsThrowing(itemId:delay:)");
  // Moves only the deadline; state and retry count stay. An absent item raises an exception, as
  // setRetryNotBeforeThrowing requires one changed row.
  setRetryNotBeforeThrowing(itemId, PipelineStage::embeddings, after(database_.clock().wallNow(), delay),
                            writeunit::kPipelineEmbeddingsBlocked);
}

void ProcessingStateStore::storeEmptyEmbeddingsThrowing(std::int64_t itemId) {
  database_.debugAssertOnDBQueue("storeEmptyEmbeddingsThrowing(itemId:)");
  const std::string_view operation = writeunit::kPipelineEmbeddingsEmpty;
  // Old chunks and the index time change together, so the item is not stamped as indexed while
  // chunks of its former text remain. The stage is not completed here; that takes a separate
  // completeStageThrowing.
  database_.withStrictMutationSavepoint(operation, [&] {
    database_.knowledge().chunks().deleteChunksForItemThrowing(itemId, step(operation, "chunks"));
    database_.items().setLastIndexedThrowing(itemId, database_.clock().wallNow(),
                                             step(operation, "last-indexed"));
  });
}

void ProcessingStateStore::deleteChunksBeforeReembeddingThrowing(std::int64_t itemId) {
  database_.debugAssertOnDBQueue("deleteChunksBeforeReembeddingThrowing(itemId:)");
  database_.knowledge().chunks().deleteChunksForItemThrowing(itemId, writeunit::kPipelineEmbeddingsReset);
}

void ProcessingStateStore::stampEmbeddingsLastIndexedThrowing(std::int64_t itemId) {
  database_.debugAssertOnDBQueue("stampEmbeddingsLastIndexedThrowing(itemId:)");
  // Takes the time of this call, so it belongs after the chunks have been stored.
  database_.items().setLastIndexedThrowing(itemId, database_.clock().wallNow(),
                                           writeunit::kPipelineEmbeddingsLastIndexed);
}

std::int64_t ProcessingStateStore::recordEmbeddableContentRetryThrowing(std::int64_t itemId,
                                                                        std::string_view operation) {
  database_.debugAssertOnDBQueue("recordEmbeddableContentRetryThrowing(itemId:operation:)");
  // The increment also clears the embedding deadline, so a deferEmbeddingsThrowing for the same
  // attempt must follow this call; made earlier, its deadline would be lost.
  return incrementRetryCountThrowing(itemId, PipelineStage::embeddings, operation);
}

void ProcessingStateStore::storeExtractedHTMLContentThrowing(std::int64_t itemId, std::string_view content,
                                                             std::int64_t wordCount,
                                                             const nlohmann::json& metadata) {
  database_.debugAssertOnDBQueue("storeExtractedHTMLContentThrowing(itemId:content:wordCount:metadata:)");
  const std::string_view operation = writeunit::kPipelineHtmlExtraction;
  // New text, its metadata, a fresh retry budget and the pending state belong together: pending
  // with the old text would embed the wrong content, and new text without the state change would
  // not be queued for embedding.
  database_.withStrictMutationSavepoint(operation, [&] {
    database_.items().updateItemContentThrowing(itemId, content, wordCount, step(operation, "content"));
    database_.items().updateItemMetadataJSONThrowing(itemId, metadata, step(operation, "metadata"));
    clearRetryStateStrict(itemId, PipelineStage::embeddings, step(operation, "retry"));
    setItemProcessingStateThrowing(itemId, State::pending, step(operation, "state"));
  });
}

void ProcessingStateStore::storeEmptyHTMLExtractionThrowing(std::int64_t itemId,
                                                            const nlohmann::json& metadata) {
  database_.debugAssertOnDBQueue("storeEmptyHTMLExtractionThrowing(itemId:metadata:)");
  const std::string_view operation = writeunit::kPipelineHtmlEmpty;
  // Stores empty content with a word count of 0. Unlike the successful extraction, it leaves state
  // and retry data alone, so what happens next to the stage is up to the caller.
  database_.withStrictMutationSavepoint(operation, [&] {
    database_.items().updateItemContentThrowing(itemId, "", 0, step(operation, "content"));
    database_.items().updateItemMetadataJSONThrowing(itemId, metadata, step(operation, "metadata"));
  });
}

void ProcessingStateStore::storeSelfHealedMailContentThrowing(std::int64_t itemId, std::string_view content,
                                                              std::int64_t wordCount) {
  database_.debugAssertOnDBQueue("storeSelfHealedMailContentThrowing(itemId:content:wordCount:)");
  const std::string_view operation = writeunit::kPipelineSelfHealMailContent;
  // Replaces content and word count only; the item keeps its state, so a repair made during a
  // claimed stage does not give up that claim.
  database_.withStrictMutationSavepoint(operation, [&] {
    database_.items().updateItemContentThrowing(itemId, content, wordCount, step(operation, "update"));
  });
}

void ProcessingStateStore::storeSelfHealedMailEmptyThrowing(std::int64_t itemId) {
  database_.debugAssertOnDBQueue("storeSelfHealedMailEmptyThrowing(itemId:)");
  const std::string_view operation = writeunit::kPipelineSelfHealMailEmpty;
  database_.withStrictMutationSavepoint(operation, [&] {
    database_.items().updateItemContentThrowing(itemId, "", 0, step(operation, "update"));
  });
}

void ProcessingStateStore::selfHealEmbeddingsWithoutChunksThrowing(std::int64_t itemId) {
  database_.debugAssertOnDBQueue("selfHealEmbeddingsWithoutChunksThrowing(itemId:)");
  // Goes back to embeddings because the later stages were reached without the chunks that the
  // state promises.
  database_.withStrictMutationSavepoint(writeunit::kPipelineSelfHealEmbeddingsReset, [&] {
    resetItemPipelineForStageThrowing(itemId, PipelineStage::embeddings,
                                      PipelineTransitionActor::pipelineGuard, kEmbeddingsInvariantReason,
                                      true, true);
  });
}

void ProcessingStateStore::selfHealModelTitleTimestampThrowing(std::int64_t itemId, DbDate passTime) {
  database_.debugAssertOnDBQueue("selfHealModelTitleTimestampThrowing(itemId:passTime:)");
  // The time comes from the caller and not from the clock here, so repairs made in one pass can
  // share one timestamp.
  database_.knowledge().setModelTitleTSThrowing(itemId, passTime, writeunit::kPipelineSelfHealTitleTimestamp);
}

void ProcessingStateStore::selfHealLLMTagsTimestampThrowing(std::int64_t itemId, DbDate passTime) {
  database_.debugAssertOnDBQueue("selfHealLLMTagsTimestampThrowing(itemId:passTime:)");
  database_.knowledge().setTagsLLMTSThrowing(itemId, passTime, writeunit::kPipelineSelfHealTagsTimestamp);
}

std::optional<PipelineStage> ProcessingStateStore::selfHealPipelineInvariantThrowing(std::int64_t itemId,
                                                                                     bool missingMicroSummary,
                                                                                     bool missingModelTitle,
                                                                                     bool missingLLMTags) {
  database_.debugAssertOnDBQueue(
      "selfHealPipelineInvariantThrowing(itemId:missingMicroSummary:missingModelTitle:missingLLMTags:)");
  // The earliest missing output decides: resetting there also redoes every later stage.
  PipelineStage stage = PipelineStage::summary;
  std::string_view reason;
  // The order of the tests follows the order of the stages. With title and tags both missing,
  // title is chosen and its reason recorded; testing tags first would leave the title missing.
  if (missingMicroSummary) {
    reason = kMissingSummaryReason;
  } else if (missingModelTitle) {
    stage = PipelineStage::title;
    reason = kMissingTitleReason;
  } else if (missingLLMTags) {
    stage = PipelineStage::tags;
    reason = kMissingTagsReason;
  } else {
    // Nothing is missing, so no savepoint is opened and the item is not touched.
    return std::nullopt;
  }
  database_.withStrictMutationSavepoint(writeunit::kPipelineSelfHealInvariantReset, [&] {
    resetItemPipelineForStageThrowing(itemId, stage, PipelineTransitionActor::pipelineGuard, reason, true,
                                      true);
  });
  // Tells the caller from which stage the item now starts again.
  return stage;
}

}  // namespace quorvel
