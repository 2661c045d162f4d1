/*
 * Runs one pipeline stage for one candidate item, from checking that the run is still current to
 * recording what came out. execute builds a StageRun and passes it through reuse shortcuts,
 * local-AI gates, the claim, the runner and recordResult. The claim divides the work: before it a
 * return leaves the stage unclaimed, after it the outcome has to be written back to move the item
 * on. Writes made here go through guardedWrite, which separates a write that threw from one
 * refused as stale. In the answers formed here, true mostly means the item needs nothing more from
 * this call, and false that a write failed or the work must wait.
 */
#include "pipeline/PipelineExecutionSteps.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "ai/online/PipelineStageAIContext.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineFailureSteps.h"
#include "pipeline/PipelineGateSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineReuseSteps.h"
#include "pipeline/PipelineStageMutation.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"

#include <nlohmann/json.hpp>

namespace quorvel {

using ExecutionSteps = StrictPipelineOrchestrator::ExecutionSteps;
using ReuseSteps = StrictPipelineOrchestrator::ReuseSteps;
using FailureSteps = StrictPipelineOrchestrator::FailureSteps;
using RecoverySteps = StrictPipelineOrchestrator::RecoverySteps;
using GateSteps = StrictPipelineOrchestrator::GateSteps;
using State = PipelineOrchestratorState;

// Every awaitable is named before it is awaited: g++ 12 destroys a temporary with a destructor
// written inside a co_await expression (an item or a context passed by value, say) twice.

namespace {

// One call's working values: the item as last read, the token taken once and the context every
// write goes through.
struct StageRun {
  // References, not owners: the run lives in execute's frame, and the helpers that borrow it are
  // awaited before execute returns.
  StrictPipelineOrchestrator& self;
  State& s;
  PipelineStage stage;
  // Replaced during the call when newer content is read, so helpers should read it from here and
  // not keep a copy; itemId stays the same throughout.
  Item item;
  std::int64_t itemId;
  SourceRunToken token;
  // Bound to the token above, so writes made through it are refused once that run is no longer the
  // current one.
  PipelineStageAIContext context;

  std::string path() const { return StrictPipelineOrchestrator::PredicateSteps::path(item); }
  std::string stageName() const { return std::string(toString(stage)); }
};

// Awaits a write whose exception was already caught, and gives three outcomes to tell apart: no
// value when it threw, a stale result when the guard refused it, and an applied result with the
// body's value. The run and the operation's text are borrowed and must stay alive until the await
// ends.
template <class Result>
asio::awaitable<std::optional<Result>> guardedWriteOf(const StageRun& run, std::string_view operation,
                                                      asio::awaitable<CaughtStageMutation<Result>> writing) {
  CaughtStageMutation<Result> caught = co_await std::move(writing);
  // Logged and not rethrown: callers see just the empty result and answer false.
  if (caught.error) {
    LogError("Pipeline persistence failed operation=" + std::string(operation) +
                 " sourceId=" + std::to_string(run.token.sourceId) + ": " + describeException(caught.error),
             LogCategory::scheduler);
  }
  co_return std::move(caught.result);
}

// A write under the run token: its result, or none when it threw, which is logged here.
template <class F>
auto guardedWrite(const StageRun& run, std::string_view operation, F body) {
  // Nothing is written when this returns, since an awaitable starts only when it is awaited. The
  // body is moved in during the call, so it should capture its values by copy.
  return guardedWriteOf(run, operation,
                        catchingStageMutation(run.context, run.s.db, run.itemId, operation, std::move(body)));
}

// Step 7's answer: end the call with this value, or go on.
using EarlyAnswer = std::optional<bool>;

// An empty answer means that the stage must run normally. true ends the call with the item dealt
// with, false ends it because a write failed.
asio::awaitable<EarlyAnswer> takeReuseShortcuts(StageRun& run, LaneLimits limits) {
  StrictPipelineOrchestrator& self = run.self;
  // For a summary, the model stages may be skipped altogether when an earlier outcome can be
  // reused. If the reuse turns out not to be possible, the summary stage simply goes on.
  if (run.stage == PipelineStage::summary) {
    auto skipping = ReuseSteps::shouldSkipLLMStages(self, run.item);
    if (!co_await std::move(skipping)) co_return std::nullopt;
    auto completing = ReuseSteps::completeAfterEmbeddingsIfReusableOutcome(self, run.item, run.context);
    switch (co_await std::move(completing)) {
      case ReuseSteps::ReusableCompletionOutcome::completed: {
        // A reused completion costs no model time, so many could follow each other quickly; the
        // backpressure step paces them before the notification is scheduled.
        auto pacing = run.s.stageWork.enforceBackpressure(self);
        co_await std::move(pacing);
        run.s.stageWork.scheduleNotificationBatch(self);
        StrictPipelineOrchestrator::CoreSteps::markProgress(self);
        co_return true;
      }
      // The item is no longer this run's to complete, so nothing is announced and no progress is
      // marked.
      case ReuseSteps::ReusableCompletionOutcome::staleOrNoop:
        co_return true;
      case ReuseSteps::ReusableCompletionOutcome::notReusable:
        co_return std::nullopt;
      case ReuseSteps::ReusableCompletionOutcome::persistenceFailed:
        co_return false;
    }
  }
  // Title and tags have no shortcut here and go on to the per-stage reuse check in execute.
  if (run.stage != PipelineStage::embeddings) co_return std::nullopt;

  auto preparing = run.s.stageWork.ensureEmbeddableContent(self, run.item, limits, run.context);
  EmbeddingReadiness readiness = co_await std::move(preparing);
  switch (readiness.kind) {
    // The text cannot be embedded yet: the item is deferred by the given delay instead of being
    // claimed. A stale deferral also answers true, because only a write that threw leaves the
    // result empty.
    case EmbeddingReadiness::Kind::blocked: {
      const auto delay = std::chrono::duration<double>(readiness.delay);
      auto writing = guardedWrite(run, writeunit::kPipelineEmbeddingsBlocked,
                                  [itemId = run.itemId, delay](SourcesDatabase& db) {
                                    db.processing().deferEmbeddingsThrowing(itemId, delay);
                                  });
      const auto written = co_await std::move(writing);
      co_return written.has_value();
    }
    case EmbeddingReadiness::Kind::retrieved:
      // The runner must see the retrieved text, so the run's item is exchanged before any later
      // step uses it.
      if (readiness.item) run.item = std::move(*readiness.item);
      co_return std::nullopt;
    case EmbeddingReadiness::Kind::ready:
      co_return std::nullopt;
    // The preparation has already settled the item or found it outdated, so there is nothing left
    // to embed.
    case EmbeddingReadiness::Kind::completed:
    case EmbeddingReadiness::Kind::stale:
      co_return true;
    case EmbeddingReadiness::Kind::persistenceFailed:
      co_return false;
  }
  co_return std::nullopt;
}

// Steps 9 to 11: the local-AI gates of the mixed mode and the helper's start for a model stage.
// False when the work must wait.
asio::awaitable<bool> passLocalGates(StageRun& run, AIOperationalMode mode) {
  StrictPipelineOrchestrator& self = run.self;
  State& s = run.s;
  // The startup decision concerns local AI and is not asked for in online mode, so a pause or
  // back-off there does not hold up online work.
  if (mode == AIOperationalMode::mixed) {
    const auto now = StrictPipelineOrchestrator::CoreSteps::now(self);
    const LocalAIStartupDecision decision = RecoverySteps::effectiveLocalAIStartupDecision(self, now);
    if (decision.kind == LocalAIStartupDecision::Kind::backingOff) {
      // Keeps the request for work alive although this item is given up for now.
      s.pendingKick = true;
      // Clamped because the deadline may already have passed: 12 s ahead gives 12.0, while 3 s ago
      // gives 0.0 and not a negative delay in the gate text.
      const double wait = std::max(0.0, std::chrono::duration<double>(decision.until - now).count());
      GateSteps::updateGateStatus(
          self, GateSteps::kLocalAIUnavailable,
          std::string(GateSteps::kRetryInPrefix) + StrictPipelineOrchestrator::formatGateDelay(wait), true);
      co_return false;
    }
    if (decision.kind == LocalAIStartupDecision::Kind::terminalPaused) {
      RecoverySteps::showTerminalPauseGate(self);
      co_return false;
    }
  }
  // Checked after the back-off and the pause, so their more specific gate text is the one shown
  // when several reasons apply.
  if (const std::optional<std::string> reason = RecoverySteps::hardwareUnavailableReasonForMixedMode(self)) {
    auto noting = RecoverySteps::noteHardwareUnavailable(self, *reason);
    co_await std::move(noting);
    co_return false;
  }
  // A stage without a model needs no helper process, so it passes here without starting one.
  if (!requiresLLM(run.stage)) co_return true;

  const std::string context = run.stageName() + " startup";
  bool ready = false;
  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block, and noting it has to be awaited.
  std::exception_ptr error;
  try {
    auto starting = RecoverySteps::ensureHelperStartedForPipeline(self, context);
    ready = co_await std::move(starting);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    auto noting = RecoverySteps::noteHelperInfrastructureBlocked(self, error, context, false);
    co_await std::move(noting);
    co_return false;
  }
  // Only an exception closes this gate. The ready flag decides whether the helper is noted as
  // ready and an expired retry deadline is cleared.
  if (ready) {
    RecoverySteps::noteHelperReady(self);
    RecoverySteps::clearExpiredRetryDeadlineIfNeeded(self, StrictPipelineOrchestrator::CoreSteps::now(self));
  }
  co_return true;
}

// A plain function handing back the runner's awaitable, so that no copy is made inside a co_await.
asio::awaitable<StageExecutionResult> runStage(StageRun& run, const PipelineStageAIContext& context) {
  PipelineStageWork& work = run.s.stageWork;
  // Tags leave the switch and are started by the last line, so the function returns an awaitable
  // whatever the stage is.
  switch (run.stage) {
    case PipelineStage::embeddings:
      return work.runEmbeddings(run.self, run.item, context);
    case PipelineStage::summary:
      return work.runSummary(run.self, run.item, context);
    case PipelineStage::title:
      return work.runTitle(run.self, run.item, context);
    case PipelineStage::tags:
      break;
  }
  return work.runTags(run.self, run.item, context);
}

// Step 14: the runner, with the online request context or as a local stage in flight.
asio::awaitable<StageExecutionResult> runWithModeContext(StageRun& run, AIOperationalMode mode,
                                                         std::optional<OnlineAdaptiveAdmissionClaim> claim) {
  if (mode == AIOperationalMode::online) {
    // A copy, so that the request context with its cost data and admission claim reaches the
    // runner alone; run.context stays as captured for the writes that follow.
    PipelineStageAIContext context = run.context;
    context.requestContext = OnlineRequestContext{
        OnlineSourceCostWarningCostContext{run.item.sourceId, run.itemId, run.stage}, claim};
    auto running = runStage(run, context);
    co_return co_await std::move(running);
  }
  // Registers the stage as local work in flight, keyed by item. The entry must be in place before
  // the runner starts, so that it covers the whole run.
  run.s.activeLocalStageTokens[run.itemId] = run.token;
  auto running = runStage(run, run.context);
  StageExecutionResult result = co_await std::move(running);
  // A later run of the same item may have put its own token there meanwhile.
  if (const auto entry = run.s.activeLocalStageTokens.find(run.itemId);
      entry != run.s.activeLocalStageTokens.end() && entry->second == run.token) {
    // Removed only while it still holds this run's token. If run A is overtaken by run B on the
    // same item, A finds B's token here and leaves it alone.
    run.s.activeLocalStageTokens.erase(entry);
  }
  co_return result;
}

// The stage's claim was released back to its ready state: announce it when the reset took place.
void announceRelease(StageRun& run, const std::pair<bool, std::optional<PipelineProcessingState>>& release) {
  // The pair holds whether the reset took place and the state it led to. Both are needed: without
  // a reset nothing changed, and without a state there is nothing to post.
  if (!release.first || !release.second) return;
  run.s.stageWork.scheduleNotificationBatch(run.self);
  run.s.stageWork.postProcessingStateChanged(run.self, run.itemId, run.path(), *release.second);
}

asio::awaitable<bool> recordSuccess(StageRun& run, AIOperationalMode mode) {
  StrictPipelineOrchestrator& self = run.self;
  State& s = run.s;
  // On battery in mixed mode the pause comes before the completion is written, so the item stays
  // in progress during it and the next stage cannot begin early.
  if (mode == AIOperationalMode::mixed && s.cachedMode == ThrottleMode::battery) {
    try {
      auto pausing = s.clock.sleep(self.queue().executor(), s.throttledPacingDelay);
      co_await std::move(pausing);
    } catch (const std::system_error&) {
      // A cancelled pause still records the completion.
    }
  }
  auto writing = guardedWrite(
      run, writeunit::kPipelineStageComplete, [itemId = run.itemId, stage = run.stage](SourcesDatabase& db) {
        return db.processing().completeStageThrowing(itemId, stage, writeunit::kPipelineStageComplete);
      });
  const auto completed = co_await std::move(writing);
  // Three cases that must not be merged: an exception answers false, a stale write answers true
  // without marking progress, and a write that ran but completed nothing marks progress without
  // recording a transition.
  if (!completed) co_return false;
  if (completed->isStale()) co_return true;
  if (!completed->value()) {
    StrictPipelineOrchestrator::CoreSteps::markProgress(self);
    co_return true;
  }
  // Follows the completed write, so a transition is not recorded for an item whose state was never
  // moved.
  auto recording = s.stageWork.recordSuccessfulTransition(self, run.stage, run.item, run.context);
  co_await std::move(recording);
  // With the embeddings stored, an earlier outcome may cover the remaining stages. Reusing it is
  // optional: just a failed write changes the answer, and the other outcomes count as success.
  if (run.stage == PipelineStage::embeddings) {
    auto completing = ReuseSteps::completeAfterEmbeddingsIfReusableOutcome(self, run.item, run.context);
    if (co_await std::move(completing) == ReuseSteps::ReusableCompletionOutcome::persistenceFailed)
      co_return false;
  }
  StrictPipelineOrchestrator::CoreSteps::markProgress(self);
  co_return true;
}

asio::awaitable<bool> recordTerminalFailure(StageRun& run, const StageExecutionResult& result) {
  StrictPipelineOrchestrator& self = run.self;
  State& s = run.s;
  auto persisting = FailureSteps::persistTerminalEmbeddingFailure(self, run.item, run.context, result.reason);
  switch (co_await std::move(persisting)) {
    // Nothing was stored for this run, so no event or notification may go out.
    case FailureSteps::TerminalEmbeddingPersistenceOutcome::staleOrNoop:
      co_return true;
    case FailureSteps::TerminalEmbeddingPersistenceOutcome::persistenceFailed:
      co_return false;
    case FailureSteps::TerminalEmbeddingPersistenceOutcome::persisted:
      break;
  }
  UIAutomationEvent::Data data = {
      {"itemId", std::to_string(run.itemId)},
      {"sourceId", std::to_string(run.item.sourceId)},
      {"stage", "embeddings"},
      {"reason", result.reason},
      {"processingState", std::to_string(rawValue(PipelineProcessingState::pending))},
  };
  // Added only when present, so the event has no empty entry for failures raised locally.
  if (result.providerCode) data["providerCode"] = *result.providerCode;
  s.automationLog.record(UIAutomationEvent::Kind::pipelineTerminalFailure, data);
  s.notificationCenter.post(quorvelEmbeddingTerminalFailurePersisted,
                            nlohmann::json{{"itemId", run.itemId}, {"sourceId", run.item.sourceId}});
  s.stageWork.scheduleNotificationBatch(self);
  s.stageWork.postProcessingStateChanged(self, run.itemId, run.path(), PipelineProcessingState::pending);
  StrictPipelineOrchestrator::CoreSteps::markProgress(self);
  co_return true;
}

// Step 16.
asio::awaitable<bool> recordResult(StageRun& run, AIOperationalMode mode,
                                   const StageExecutionResult& result) {
  StrictPipelineOrchestrator& self = run.self;
  // Each kind settles the claim in its own way: success and failure move the item on, cancelled
  // and infrastructureBlocked give the claim back, and persistenceFailed writes nothing more.
  switch (result.kind) {
    case StageExecutionResult::Kind::success: {
      auto recording = recordSuccess(run, mode);
      co_return co_await std::move(recording);
    }
    case StageExecutionResult::Kind::failure: {
      auto recording =
          FailureSteps::handleStageFailure(self, result.reason, run.stage, run.item, run.context);
      co_return co_await std::move(recording);
    }
    case StageExecutionResult::Kind::terminalInvalidInput: {
      auto recording = recordTerminalFailure(run, result);
      co_return co_await std::move(recording);
    }
    case StageExecutionResult::Kind::persistenceFailed:
      // The runner's own write failed: the item keeps its in-progress state.
      LogError("Pipeline stage persistence failed sourceId=" + std::to_string(run.token.sourceId) +
                   " itemId=" + std::to_string(run.itemId) + " stage=" + run.stageName() + ": " +
                   describeException(result.error),
               LogCategory::scheduler);
      // No release is tried here, since the write path has just failed; false tells the caller
      // that the item was not settled.
      co_return false;
    // Gives the claim back so that the stage can be picked up again, without counting the
    // cancellation as a failure of the item. The answer is true even when the release is stale.
    case StageExecutionResult::Kind::cancelled: {
      auto writing = guardedWrite(run, writeunit::kPipelineCancelledReset,
                                  [itemId = run.itemId, stage = run.stage](SourcesDatabase& db) {
                                    return db.processing().releaseCancelledStageThrowing(itemId, stage);
                                  });
      const auto released = co_await std::move(writing);
      if (!released) co_return false;
      if (released->isApplied()) announceRelease(run, released->value());
      co_return true;
    }
    // The helper and not the item is at fault, so the stage is released as for a cancellation, yet
    // the answer is false because the work has to wait for the helper.
    case StageExecutionResult::Kind::infrastructureBlocked: {
      auto writing = guardedWrite(run, writeunit::kPipelineInfrastructureReset,
                                  [itemId = run.itemId, stage = run.stage](SourcesDatabase& db) {
                                    return db.processing().releaseBlockedStageThrowing(itemId, stage);
                                  });
      const auto released = co_await std::move(writing);
      if (!released) co_return false;
      // A stale run says nothing about the current one, so it returns before the helper is noted
      // as blocked.
      if (released->isStale()) co_return true;
      auto noting = RecoverySteps::noteHelperInfrastructureBlocked(self, result.error,
                                                                   run.stageName() + " execution", false);
      co_await std::move(noting);
      announceRelease(run, released->value());
      co_return false;
    }
  }
  co_return false;
}

}  // namespace

// The checks run from cheap to costly: id, token, owning Set, write permission, reuse, gates,
// claim. Each wait between them can let the source or item change, which is why the write guard,
// and not these early checks, has the final say.
asio::awaitable<bool> ExecutionSteps::execute(StrictPipelineOrchestrator& self, PipelineStage stage,
                                              PipelineCandidate candidate, LaneLimits limits,
                                              std::optional<SourceRunToken> expectedRunToken,
                                              std::optional<OnlineAdaptiveAdmissionClaim> admissionClaim) {
  State& s = self.state();
  Item item = std::move(candidate.item);
  if (!item.id) co_return false;
  const std::int64_t itemId = *item.id;

  // A caller that passes the token ties the work to the run it was planned for; otherwise the
  // source's current pipeline token is taken. Either way it is fixed for the whole call, so a
  // later run's token is never mixed in.
  std::optional<SourceRunToken> token = std::move(expectedRunToken);
  if (!token) token = s.lifecycleRegistry.token(item.sourceId, SourceRunDomain::pipeline);
  if (!token) {
    auto noting = s.stageWork.noteMissingLifecycleToken(self, item);
    co_await std::move(noting);
    co_return true;
  }
  // A token of another source, or one replaced since the candidate was chosen, makes the candidate
  // obsolete; it is dropped without a write.
  if (token->sourceId != item.sourceId || !s.lifecycleRegistry.isCurrent(*token)) co_return true;

  // Read from the database now, because the item may have moved to another Set since the candidate
  // was picked.
  auto readingSet =
      CoreSteps::read(self, [itemId](SourcesDatabase& db) { return db.items().getItemDataSetId(itemId); });
  const std::optional<std::string> setId = co_await std::move(readingSet);
  // Absent on both sides, or present and equal on both.
  if (setId != token->owningSetId()) co_return true;

  // Captured once the Set is known to match the token, so that settings and write guard belong to
  // the same Set.
  StageRun run{self,
               s,
               stage,
               item,
               itemId,
               *token,
               PipelineStageAIContext::capture(setId, *token, s.lifecycleRegistry, s.defaults)};
  auto allowed = run.context.persistAllowed(itemId, s.db);
  if (!co_await std::move(allowed)) co_return true;

  auto shortcuts = takeReuseShortcuts(run, limits);
  if (const EarlyAnswer answer = co_await std::move(shortcuts)) co_return *answer;
  // Comes after the shortcuts, which may have replaced run.item with retrieved content; reuse must
  // be judged on that text.
  auto advancing = ReuseSteps::advanceReusableStageIfPossible(self, stage, run.item, run.context);
  switch (co_await std::move(advancing)) {
    case ReuseSteps::ReusableStageAdvanceOutcome::handled:
      co_return true;
    case ReuseSteps::ReusableStageAdvanceOutcome::persistenceFailed:
      co_return false;
    case ReuseSteps::ReusableStageAdvanceOutcome::notReusable:
      break;
  }
  // The gates stand before the claim on purpose: when one is closed, the item is still in its
  // ready state and nothing has to be released.
  auto gates = passLocalGates(run, CoreSteps::currentMode(self));
  if (!co_await std::move(gates)) co_return false;

  // The claim: from the stage's ready state to its in-progress state.
  auto claiming = guardedWrite(run, writeunit::kPipelineStageStart, [itemId, stage](SourcesDatabase& db) {
    return db.processing().claimStageThrowing(itemId, stage, writeunit::kPipelineStageStart);
  });
  const auto claimed = co_await std::move(claiming);
  if (!claimed) co_return false;
  // A value of false means that the item was not there to be claimed in the stage's ready state,
  // so this call must not run the stage. From the next line on, the item is in progress.
  if (claimed->isStale() || !claimed->value()) co_return true;
  auto started = s.stageWork.postProcessingStartedIfNeededForCurrentMode(self, itemId, run.path(),
                                                                         inProgressState(stage));
  co_await std::move(started);

  auto readingItem =
      CoreSteps::read(self, [itemId](SourcesDatabase& db) { return db.items().getItemById(itemId); });
  // Read again after the claim, so the runner gets the content as it stands now. If the row is not
  // found, the earlier item is kept.
  if (std::optional<Item> fresh = co_await std::move(readingItem)) run.item = std::move(*fresh);
  // Used before and after the run. It returns the read's awaitable and is no coroutine itself; the
  // reference to self is valid because execute awaits both reads.
  const auto readHash = [&self, itemId] {
    return CoreSteps::read(self,
                           [itemId](SourcesDatabase& db) { return db.items().getItemContentHash(itemId); });
  };
  auto readingHash = readHash();
  const std::optional<std::string> hashBefore = co_await std::move(readingHash);

  // Read anew, since the mode may have changed during the waits since the gates. This one value is
  // used for both running and recording, so the two cannot disagree.
  const AIOperationalMode mode = CoreSteps::currentMode(self);
  auto running = runWithModeContext(run, mode, admissionClaim);
  const StageExecutionResult result = co_await std::move(running);

  // Without a first hash there is nothing to compare with, and the result is recorded as it is.
  if (hashBefore) {
    auto readingAgain = readHash();
    const std::optional<std::string> hashAfter = co_await std::move(readingAgain);
    // A hash that went missing counts as unchanged.
    if (hashAfter && *hashAfter != *hashBefore) {
      // The result belongs to text that no longer exists, so it is dropped whatever its kind. If
      // the hash was A before and B after, even a success is not recorded; the item is reset to be
      // processed with the new text.
      auto resetting =
          guardedWrite(run, writeunit::kPipelineContentChangedReset, [itemId, stage](SourcesDatabase& db) {
            db.processing().resetAfterContentChangeThrowing(itemId, stage);
          });
      const auto reset = co_await std::move(resetting);
      if (!reset) co_return false;
      if (reset->isApplied()) {
        s.stageWork.scheduleNotificationBatch(self);
        s.stageWork.postProcessingStateChanged(self, itemId, run.path(), PipelineProcessingState::pending);
      }
      // Also true when the reset was stale: another run owns the item by then, and no state change
      // is announced for it.
      co_return true;
    }
  }
  auto recording = recordResult(run, mode, result);
  co_return co_await std::move(recording);
}

}  // namespace quorvel
