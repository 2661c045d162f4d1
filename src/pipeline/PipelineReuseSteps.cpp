/*
 * Decides from the store whether finished outputs can stand in for a model stage, and then moves
 * the item on without a model call. Small read-only tests feed two writing paths: one takes an
 * embedded item to complete in a single write, the other claims and completes one stage in two.
 * Both test first, write under a stage context and announce only what was stored. Their outcome
 * tells the caller whether the stage still has to run. The awaits between test and write let the
 * item change, so the writes report staleness or refusal and that answer is checked each time.
 */
#include "pipeline/PipelineReuseSteps.h"

#include <exception>
#include <string>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "pipeline/PipelineStageMutation.h"

namespace quorvel {

using ReuseSteps = StrictPipelineOrchestrator::ReuseSteps;
using State = PipelineOrchestratorState;

// Every awaitable is named before it is awaited: g++ 12 destroys a temporary with a destructor
// written inside a co_await expression (an item passed by value, say) twice.

namespace {

// The error goes no further than this log line: the callers turn it into persistenceFailed and do
// not rethrow.
void logReuseWriteFailure(std::string_view what, std::int64_t sourceId, const std::exception_ptr& error) {
  LogError(
      std::string(what) + " failed sourceId=" + std::to_string(sourceId) + ": " + describeException(error),
      LogCategory::scheduler);
}

}  // namespace

// The cache is filled only after a successful read, so a read that throws leaves no entry and the
// next call asks again. Two calls that both miss each read and store their answer.
asio::awaitable<bool> ReuseSteps::isInternalSource(StrictPipelineOrchestrator& self, std::int64_t sourceId) {
  State& s = self.state();
  if (const auto cached = s.sourceInternalCache.find(sourceId); cached != s.sourceInternalCache.end()) {
    co_return cached->second;
  }
  auto reading = CoreSteps::read(
      self, [sourceId](SourcesDatabase& db) { return db.sources().isSourceInternal(sourceId); });
  const bool internal = co_await std::move(reading);
  s.sourceInternalCache[sourceId] = internal;
  co_return internal;
}

// The cached source test comes first and can spare the store read. An item without an id can pass
// only through its source.
asio::awaitable<bool> ReuseSteps::shouldSkipLLMStages(StrictPipelineOrchestrator& self, Item item) {
  auto internal = isInternalSource(self, item.sourceId);
  if (co_await std::move(internal)) co_return true;
  if (!item.id) co_return false;
  auto reusable = hasReusablePipelineArtifacts(self, *item.id);
  co_return co_await std::move(reusable);
}

asio::awaitable<bool> ReuseSteps::hasReusablePipelineArtifacts(StrictPipelineOrchestrator& self,
                                                               std::int64_t itemId) {
  auto reading = CoreSteps::read(self, [itemId](SourcesDatabase& db) {
    // Passes false so that the stored outputs alone decide; shouldSkipLLMStages has already
    // answered for internal sources.
    return db.processing().areAIStageOutputsReusable(itemId, /*sourceIsInternal=*/false);
  });
  co_return co_await std::move(reading);
}

asio::awaitable<bool> ReuseSteps::hasReusableArtifact(StrictPipelineOrchestrator& self, PipelineStage stage,
                                                      Item item) {
  if (stage == PipelineStage::embeddings || !item.id) co_return false;
  auto reading = CoreSteps::read(self, [itemId = *item.id, stage](SourcesDatabase& db) {
    return db.processing().isStageOutputReusable(itemId, stage);
  });
  co_return co_await std::move(reading);
}

// Tests for chunks and nothing else. Whether the model stages may be skipped is a separate
// question, which the completion below asks first.
asio::awaitable<bool> ReuseSteps::canCompleteAfterEmbeddingsFromReusable(StrictPipelineOrchestrator& self,
                                                                         Item item) {
  if (!item.id) co_return false;
  auto reading = CoreSteps::read(self, [itemId = *item.id](SourcesDatabase& db) {
    return db.knowledge().chunks().hasChunksForItem(itemId);
  });
  co_return co_await std::move(reading);
}

// Goes through its tests from the cached one to the store reads, and nothing is written until all
// have passed. The item is passed on as a copy each time because its source id and path are needed
// again at the end.
asio::awaitable<ReuseSteps::ReusableCompletionOutcome> ReuseSteps::completeAfterEmbeddingsIfReusableOutcome(
    StrictPipelineOrchestrator& self, Item item, std::optional<PipelineStageAIContext> stageContext) {
  using Outcome = ReusableCompletionOutcome;
  State& s = self.state();
  if (!item.id) co_return Outcome::notReusable;
  const std::int64_t itemId = *item.id;
  auto skipping = shouldSkipLLMStages(self, item);
  if (!co_await std::move(skipping)) co_return Outcome::notReusable;
  auto chunked = canCompleteAfterEmbeddingsFromReusable(self, item);
  if (!co_await std::move(chunked)) co_return Outcome::notReusable;

  if (!stageContext) {
    // A context made here belongs to the run that is current now. Without a token there is no run
    // to write under, so the item is left as it is.
    const std::optional<SourceRunToken> token =
        s.lifecycleRegistry.token(item.sourceId, SourceRunDomain::pipeline);
    if (!token) co_return Outcome::staleOrNoop;
    stageContext =
        PipelineStageAIContext::capture(token->owningSetId(), *token, s.lifecycleRegistry, s.defaults);
  }

  // A thrown error comes back as the second half of a pair, so it must be tested before the result
  // is dereferenced.
  auto writing = catchingStageMutation(
      *stageContext, s.db, itemId, writeunit::kPipelineReusableComplete, [itemId](SourcesDatabase& db) {
        return db.processing().completeAIStagesFromStoredOutputsThrowing(itemId);
      });
  const auto [result, error] = co_await std::move(writing);
  if (error) {
    logReuseWriteFailure("Reusable pipeline completion", item.sourceId, error);
    co_return Outcome::persistenceFailed;
  }
  // Stale means that the context's run no longer counts; a false value means that the store did
  // not make the change. Neither is an error, so neither is logged.
  if (result->isStale() || !result->value()) co_return Outcome::staleOrNoop;
  // The completion stays stored either way; a context that may no longer write announces nothing.
  auto allowed = stageContext->persistAllowed(itemId, s.db);
  if (!co_await std::move(allowed)) co_return Outcome::staleOrNoop;
  s.stageWork.postProcessingStateChanged(self, itemId, PredicateSteps::path(item),
                                         PipelineProcessingState::complete);
  s.stageWork.postLLMComplete(self, itemId);
  co_return Outcome::completed;
}

// A title stage with a stored title is claimed, announced as started, completed and recorded as a
// success, all without a model. persistenceFailed can come from either write; after a failed
// completion the claim is already stored.
asio::awaitable<ReuseSteps::ReusableStageAdvanceOutcome> ReuseSteps::advanceReusableStageIfPossible(
    StrictPipelineOrchestrator& self, PipelineStage stage, Item item, PipelineStageAIContext stageContext) {
  using Outcome = ReusableStageAdvanceOutcome;
  State& s = self.state();
  // Stages that use no model are turned away here, before any store read.
  if (!requiresLLM(stage) || !item.id) co_return Outcome::notReusable;
  const std::int64_t itemId = *item.id;
  auto reusable = hasReusableArtifact(self, stage, item);
  if (!co_await std::move(reusable)) co_return Outcome::notReusable;
  const std::string path = PredicateSteps::path(item);

  // The claim and the completion are two writes, with the processing-started notice between them,
  // as for a stage that runs.
  auto claiming = catchingStageMutation(
      stageContext, s.db, itemId, writeunit::kPipelineReusableStart, [itemId, stage](SourcesDatabase& db) {
        return db.processing().claimStageThrowing(itemId, stage, writeunit::kPipelineReusableStart);
      });
  const auto [claimed, claimError] = co_await std::move(claiming);
  if (claimError) {
    logReuseWriteFailure("Reusable pipeline claim", item.sourceId, claimError);
    co_return Outcome::persistenceFailed;
  }
  // Reported as handled and not as notReusable, which would make the caller run the stage for an
  // item that has moved on.
  if (claimed->isStale() || !claimed->value()) co_return Outcome::handled;
  auto started =
      s.stageWork.postProcessingStartedIfNeededForCurrentMode(self, itemId, path, inProgressState(stage));
  co_await std::move(started);

  auto completing = catchingStageMutation(
      stageContext, s.db, itemId, writeunit::kPipelineReusableAdvance, [itemId, stage](SourcesDatabase& db) {
        return db.processing().completeStageThrowing(itemId, stage, writeunit::kPipelineReusableAdvance);
      });
  const auto [completed, completeError] = co_await std::move(completing);
  if (completeError) {
    logReuseWriteFailure("Reusable pipeline advance", item.sourceId, completeError);
    co_return Outcome::persistenceFailed;
  }
  if (completed->isStale()) co_return Outcome::handled;
  // The started notice has already gone out by now, so a refused completion still schedules a
  // notification batch, though no success is recorded.
  if (!completed->value()) {
    s.stageWork.scheduleNotificationBatch(self);
    co_return Outcome::handled;
  }
  auto recording = s.stageWork.recordSuccessfulTransition(self, stage, item, stageContext);
  co_await std::move(recording);
  // Progress is marked only on this path, after a completion that was stored.
  CoreSteps::markProgress(self);
  co_return Outcome::handled;
}

}  // namespace quorvel
