// The stage work of the processing pipeline as its scheduler and dispatch call it: recovering and
// cancelling work in flight, the loop's periodic upkeep, the online stage tasks, the four stage
// runners with what prepares and records their runs, the finishing of items without usable text
// and the notices. Each operation acts for the orchestrator it is handed, on that orchestrator's
// queue. The values it speaks in are declared here too. Internal to src/pipeline/: only the
// pipeline's own files and its tests include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/ThrottleMode.h"
#include "ai/online/OnlineRequestContext.h"
#include "ai/online/PipelineStageAIContext.h"
#include "database/Item.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/sources/SourceLifecycle.h"
#include "pipeline/NoContentFinalization.h"
#include "pipeline/PipelineTask.h"

namespace quorvel {

class SourcesDatabase;
class StrictPipelineOrchestrator;

// What a stage runner reports for one run; never stored.
struct StageExecutionResult {
  enum class Kind {
    // The stage's output was produced and stored.
    success,
    // May succeed on a later attempt: reason says why ("summary generation failed").
    failure,
    // The input can never be processed (embeddings only); providerCode is the provider's code.
    terminalInvalidInput,
    // The local helper's infrastructure failed; the item is not at fault.
    infrastructureBlocked,
    // A strict write of the runner threw.
    persistenceFailed,
    // The task was cancelled or the error was a cancellation.
    cancelled,
  };

  static StageExecutionResult success() { return {Kind::success}; }
  static StageExecutionResult failure(std::string reason) { return {Kind::failure, std::move(reason)}; }
  static StageExecutionResult terminalInvalidInput(std::string reason,
                                                   std::optional<std::string> providerCode) {
    return {Kind::terminalInvalidInput, std::move(reason), std::move(providerCode)};
  }
  static StageExecutionResult infrastructureBlocked(std::exception_ptr error) {
    return {Kind::infrastructureBlocked, {}, std::nullopt, std::move(error)};
  }
  static StageExecutionResult persistenceFailed(std::exception_ptr error) {
    return {Kind::persistenceFailed, {}, std::nullopt, std::move(error)};
  }
  static StageExecutionResult cancelled() { return {Kind::cancelled}; }

  Kind kind = Kind::success;
  std::string reason;                       // failure, terminalInvalidInput
  std::optional<std::string> providerCode;  // terminalInvalidInput
  std::exception_ptr error;                 // infrastructureBlocked, persistenceFailed

  bool operator==(const StageExecutionResult&) const = default;
};

// Whether an item's text is ready for its embeddings.
struct EmbeddingReadiness {
  enum class Kind {
    // Not possible yet: the caller defers the embeddings by delay.
    blocked,
    // The text was made ready: item is the updated item.
    retrieved,
    // The text can be embedded unchanged.
    ready,
    // The step settled the item itself.
    completed,
    // The run token went stale.
    stale,
    // A write of the step failed.
    persistenceFailed,
  };

  static EmbeddingReadiness blocked(std::chrono::nanoseconds delay) { return {Kind::blocked, delay}; }
  static EmbeddingReadiness retrieved(Item item) { return {Kind::retrieved, {}, std::move(item)}; }
  static EmbeddingReadiness ready() { return {Kind::ready}; }
  static EmbeddingReadiness completed() { return {Kind::completed}; }
  static EmbeddingReadiness stale() { return {Kind::stale}; }
  static EmbeddingReadiness persistenceFailed() { return {Kind::persistenceFailed}; }

  Kind kind = Kind::ready;
  std::chrono::nanoseconds delay{0};  // blocked
  std::optional<Item> item;           // retrieved
};

// One online stage in flight, in a task of its own; at most one per item.
struct OnlineStageTask {
  // Numbers the entry: the task removes its item's entry only while it still carries this token.
  std::uint64_t token = 0;
  std::int64_t sourceId = 0;
  SourceRunToken sourceRunToken;
  PipelineTask task;
};

// The pending probe that announces an empty title queue, for one loop and one Set switch.
struct TitleQueueIdleProbeToken {
  std::uint64_t processingGeneration = 0;
  std::uint64_t setSwitchGeneration = 0;

  bool operator==(const TitleQueueIdleProbeToken&) const = default;
};

class PipelineStageWork {
 public:
  using Date = std::chrono::system_clock::time_point;

  virtual ~PipelineStageWork() = default;

  // ---- Work in flight ---------------------------------------------------------------------------

  // In one write, moves the items left in an in-progress state back to their ready state.
  virtual asio::awaitable<void> recoverOrphanedItems(StrictPipelineOrchestrator& self) = 0;
  // Cancels the loop (ending its park) and every online stage task, then recovers orphaned items.
  virtual asio::awaitable<void> cancelInFlightWork(StrictPipelineOrchestrator& self) = 0;
  // The drain of a Set switch of that generation: waits for the outgoing Set's stage work, then,
  // while the switch is still the latest, lifts the Set-switch gate and kicks.
  virtual asio::awaitable<void> drainInFlightWorkAndKickIfCurrent(
      StrictPipelineOrchestrator& self, std::uint64_t generation,
      std::optional<std::string> outgoingSetId) = 0;
  // Whether stage work of the outgoing Set (any, without a Set id) is still in flight.
  virtual bool hasSetSwitchDrainWork(StrictPipelineOrchestrator& self,
                                     const std::optional<std::string>& outgoingSetId) = 0;

  // ---- The loop's upkeep ------------------------------------------------------------------------

  // Publishes the OCR counts at most every 0.75 s.
  virtual asio::awaitable<void> refreshOCRMetrics(StrictPipelineOrchestrator& self, Date now) = 0;
  virtual asio::awaitable<void> selfHealEmbeddingsInvariantIfNeeded(StrictPipelineOrchestrator& self,
                                                                    Date now) = 0;
  virtual asio::awaitable<void> selfHealPipelineInvariantsIfNeeded(StrictPipelineOrchestrator& self, Date now,
                                                                   bool force, std::string reason) = 0;
  // Starts the probe that announces an empty title queue, unless one for the same generations is
  // pending.
  virtual void scheduleTitleQueueIdleProbeIfNeeded(StrictPipelineOrchestrator& self) = 0;
  // Logs (throttled per source) that a candidate's source has no pipeline run token; writes nothing.
  virtual asio::awaitable<void> noteMissingLifecycleToken(StrictPipelineOrchestrator& self, Item item) = 0;

  // ---- Online stage tasks -----------------------------------------------------------------------

  // False when the item already has a task in flight: the claim is left alone, and the caller, which
  // took it, releases it. A started task owns the claim and releases it once its run has ended.
  virtual bool startOnlineStageTask(StrictPipelineOrchestrator& self, std::int64_t itemId,
                                    std::int64_t sourceId, SourceRunToken runToken, PipelineStage stage,
                                    LaneLimits limits, OnlineAdaptiveAdmissionClaim admissionClaim) = 0;
  // Removes the item's entry when it still carries the token; does not wake the loop.
  virtual void finishOnlineStageTask(StrictPipelineOrchestrator& self, std::int64_t itemId,
                                     std::uint64_t token) = 0;

  // ---- Stage runs -------------------------------------------------------------------------------

  virtual asio::awaitable<EmbeddingReadiness> ensureEmbeddableContent(
      StrictPipelineOrchestrator& self, Item item, LaneLimits limits,
      PipelineStageAIContext stageContext) = 0;
  // In mixed mode, for an item of a mixed Set: the processing-state notice of the claimed state.
  virtual asio::awaitable<void> postProcessingStartedIfNeededForCurrentMode(
      StrictPipelineOrchestrator& self, std::int64_t itemId, std::string filepath,
      PipelineProcessingState state) = 0;
  virtual asio::awaitable<StageExecutionResult> runEmbeddings(StrictPipelineOrchestrator& self, Item item,
                                                              PipelineStageAIContext stageContext) = 0;
  virtual asio::awaitable<StageExecutionResult> runSummary(StrictPipelineOrchestrator& self, Item item,
                                                           PipelineStageAIContext stageContext) = 0;
  virtual asio::awaitable<StageExecutionResult> runTitle(StrictPipelineOrchestrator& self, Item item,
                                                         PipelineStageAIContext stageContext) = 0;
  virtual asio::awaitable<StageExecutionResult> runTags(StrictPipelineOrchestrator& self, Item item,
                                                        PipelineStageAIContext stageContext) = 0;
  // Waits 0.12 s when more than ten stage transitions fall within the last second.
  virtual asio::awaitable<void> enforceBackpressure(StrictPipelineOrchestrator& self) = 0;
  // The notice batch, the automation event and the cost meter's stage completion of a completed stage.
  virtual asio::awaitable<void> recordSuccessfulTransition(StrictPipelineOrchestrator& self,
                                                           PipelineStage stage, Item item,
                                                           PipelineStageAIContext stageContext) = 0;

  // ---- Items without usable text ----------------------------------------------------------------

  // Finalises each request in order, each in its own transaction under its run token; an empty list
  // answers an empty outcome at once.
  virtual asio::awaitable<NoContentFinalizationBatchOutcome> finalizeNoContentBatch(
      StrictPipelineOrchestrator& self, std::vector<NoContentFinalizationRequest> requests) = 0;
  // The one-request batch for the item (of the disposition's family), seen as one outcome.
  virtual asio::awaitable<NoContentFinalizationOutcome> finalizeNoContent(StrictPipelineOrchestrator& self,
                                                                          Item item,
                                                                          NoContentDisposition disposition,
                                                                          SourceRunToken runToken) = 0;
  // The item's disposition from fresh evidence read by its id; none when the item is gone or must be
  // left to the normal stages.
  virtual asio::awaitable<std::optional<NoContentDisposition>> noContentDispositionForBookkeeping(
      StrictPipelineOrchestrator& self, Item item) = 0;

  // ---- Notices ----------------------------------------------------------------------------------

  // Marks a progress notice pending and restarts the timer that posts pending notices; returns at once.
  virtual void scheduleNotificationBatch(StrictPipelineOrchestrator& self) = 0;
  // Both post on the main queue and return at once.
  virtual void postProcessingStateChanged(StrictPipelineOrchestrator& self, std::int64_t itemId,
                                          std::string filepath, PipelineProcessingState state) = 0;
  virtual void postLLMComplete(StrictPipelineOrchestrator& self, std::int64_t itemId) = 0;
  // Announces that the item's tags were replaced by the fallback tag set.
  virtual asio::awaitable<void> postPersistedTagFallbackUpdate(StrictPipelineOrchestrator& self,
                                                               std::int64_t itemId,
                                                               PipelineStageAIContext stageContext) = 0;
};

}  // namespace quorvel
