/*
 * Turns a failed stage run into a stored outcome and tells the rest of the pipeline about it. The
 * ordinary path hands the retry limits to one guarded write, reads back whether a retry was
 * scheduled or the attempts are used up, and only then logs, notifies and records a transition.
 * The permanent path for embeddings first checks that the context may still write, looks up the
 * source's namespace and then stores the failure in a guarded write of its own. In both, a write
 * that throws is logged and reported through the result.
 */
#include "pipeline/PipelineFailureSteps.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/StageFailureMutationOutcome.h"
#include "database/sources/SourceStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "pipeline/PipelineStageMutation.h"
#include "platform/Coroutines.h"

namespace quorvel {

using FailureSteps = StrictPipelineOrchestrator::FailureSteps;
using State = PipelineOrchestratorState;

// Every awaitable is named before it is awaited: g++ 12 destroys a temporary with a destructor
// written inside a co_await expression twice.

namespace {

double seconds(std::chrono::seconds value) { return static_cast<double>(value.count()); }

}  // namespace

// The reason is compared exactly, so a runner has to give the constant itself. A summary with that
// reason and a word count of 1 is noContent even if its content holds text; with real text and a
// count of 2 it is failed.
FailureKind FailureSteps::failureKind(PipelineStage stage, std::string_view reason, const Item& item) {
  const bool withoutText = PredicateSteps::isGenuinelyContentlessValue(item.content) || item.wordCount <= 1;
  return stage == PipelineStage::summary && reason == kMissingEmbeddingsReason && withoutText
             ? FailureKind::noContent
             : FailureKind::failed;
}

// Whether to retry is decided inside the write: this method supplies limits and delays, then
// follows the outcome it gets back. Reason, item and context come by value because they are used
// again after the awaits; self is a reference and has to outlive the coroutine.
asio::awaitable<bool> FailureSteps::handleStageFailure(StrictPipelineOrchestrator& self, std::string reason,
                                                       PipelineStage stage, Item item,
                                                       PipelineStageAIContext stageContext) {
  State& s = self.state();
  if (!item.id) co_return false;
  const std::int64_t itemId = *item.id;
  const bool embeddings = stage == PipelineStage::embeddings;
  const double base = seconds(embeddings ? State::embeddingsRetryBackoffBase : State::llmRetryBackoffBase);
  const FailureKind kind = embeddings ? FailureKind::failed : failureKind(stage, reason, item);
  // Taken before the write starts, so time the write spends waiting does not shift the moment of
  // failure handed to it.
  const DbDate failedAt = CoreSteps::now(self);
  const std::string fallbackLanguage(rawValue(stageContext.language));

  auto writing = catchingStageMutation(
      stageContext, s.db, itemId, writeunit::kPipelineFailureOutcome,
      [itemId, stage, reason, kind, fallbackLanguage, base, failedAt](SourcesDatabase& db) {
        return db.processing().persistStageFailureOutcome(
            itemId, stage, reason, kind, fallbackLanguage, State::maxRetriesPerStage, base,
            seconds(State::retryBackoffMaxDelay), seconds(State::embeddingsRetryExhaustedBackoff), failedAt,
            writeunit::kPipelineFailureOutcome);
      });
  const auto [result, error] = co_await std::move(writing);
  const std::string stageName(toString(stage));
  if (error) {
    LogError("Pipeline failure-outcome persistence failed sourceId=" +
                 std::to_string(stageContext.sourceRunToken.sourceId) + " itemId=" + std::to_string(itemId) +
                 " stage=" + stageName + ": " + describeException(error),
             LogCategory::scheduler);
    co_return false;
  }
  // With a stale token nothing was written, so nothing may be announced. This counts as handled,
  // not as a storage error, hence true. The check has to come before value() is read.
  if (result->isStale()) co_return true;
  const StageFailureMutationOutcome outcome = result->value();
  const std::string path = PredicateSteps::path(item);
  switch (outcome.kind) {
    case StageFailureMutationOutcome::Kind::noLongerInProgress:
      co_return true;
    case StageFailureMutationOutcome::Kind::retryScheduled:
      LogWarning("Stage " + stageName + " failed for item #" + std::to_string(itemId) + " (attempt " +
                     std::to_string(outcome.attempt) + "): " + reason,
                 LogCategory::scheduler);
      s.stageWork.scheduleNotificationBatch(self);
      // The item waits in front of the same stage again, so listeners are told that stage's ready
      // state.
      s.stageWork.postProcessingStateChanged(self, itemId, path, readyState(stage));
      co_return true;
    case StageFailureMutationOutcome::Kind::exhausted:
      break;
  }

  // Pruning runs before the lookup, so if it drops this item's key the exhaustion is logged again.
  PredicateSteps::pruneLoggedFallbacksIfNeeded(self, CoreSteps::now(self), "periodic", false);
  // Once per item and stage until the set is pruned: an item whose embeddings keep failing is
  // exhausted again on every later attempt.
  std::string key = std::to_string(itemId) + "-" + stageName;
  if (!s.loggedFallbacks.contains(key)) {
    LogError("Stage " + stageName + " exhausted retries for item #" + std::to_string(itemId) +
                 ". Applying fallback. Reason: " + reason,
             LogCategory::scheduler);
    s.loggedFallbacks.insert(std::move(key));
  }
  // The outcome is already stored; what follows tells the rest of the pipeline. The model stages
  // count as passed with their fallback, hence the successful transition although the run failed.
  switch (stage) {
    case PipelineStage::tags: {
      auto announcing = s.stageWork.postPersistedTagFallbackUpdate(self, itemId, stageContext);
      co_await std::move(announcing);
      auto recording = s.stageWork.recordSuccessfulTransition(self, stage, item, stageContext);
      co_await std::move(recording);
      break;
    }
    case PipelineStage::summary:
    case PipelineStage::title: {
      auto recording = s.stageWork.recordSuccessfulTransition(self, stage, item, stageContext);
      co_await std::move(recording);
      break;
    }
    // No fallback output stands in for embeddings, so no transition is recorded and the item is
    // announced as pending.
    case PipelineStage::embeddings:
      s.stageWork.scheduleNotificationBatch(self);
      s.stageWork.postProcessingStateChanged(self, itemId, path, PipelineProcessingState::pending);
      break;
  }
  co_return true;
}

asio::awaitable<FailureSteps::TerminalEmbeddingPersistenceOutcome>
FailureSteps::persistTerminalEmbeddingFailure(StrictPipelineOrchestrator& self, Item item,
                                              PipelineStageAIContext stageContext, std::string reason) {
  using Outcome = TerminalEmbeddingPersistenceOutcome;
  State& s = self.state();
  if (!item.id) co_return Outcome::staleOrNoop;
  const std::int64_t itemId = *item.id;
  auto allowed = stageContext.persistAllowed(itemId, s.db);
  if (!co_await std::move(allowed)) co_return Outcome::staleOrNoop;
  if (co_await platform::isCancelled()) co_return Outcome::staleOrNoop;
  auto reading = CoreSteps::read(
      self, [itemId](SourcesDatabase& db) { return db.sources().getSourceNamespaceForNoteId(itemId); });
  const std::optional<std::string> sourceNamespace = co_await std::move(reading);
  if (!sourceNamespace) co_return Outcome::staleOrNoop;

  // The checks above can be outdated after the awaits, so the write runs under the context's run
  // token as well. The lambda owns copies of the text, namespace and Set id; the view passed for
  // the Set id points into its own copy.
  auto writing = catchingStageMutation(
      stageContext, s.db, itemId, writeunit::kPipelineTerminalEmbedding,
      [itemId, content = item.content, sourceId = item.sourceId, sourceNamespace = *sourceNamespace,
       setId = stageContext.owningSetId, reason](SourcesDatabase& db) {
        return db.processing().persistTerminalEmbeddingFailureStrict(
            itemId, content, sourceId, sourceNamespace,
            setId ? std::optional<std::string_view>(*setId) : std::nullopt, reason);
      });
  const auto [result, error] = co_await std::move(writing);
  if (error) {
    LogError("Terminal embedding persistence failed for item #" + std::to_string(itemId) + ": " +
                 describeException(error),
             LogCategory::database);
    co_return Outcome::persistenceFailed;
  }
  // Staleness is tested first because value() only has a meaning for a write that was not refused.
  if (result->isStale() || !result->value()) co_return Outcome::staleOrNoop;
  co_return Outcome::persisted;
}

}  // namespace quorvel
