// The program's stage work: the embedding runner, the summary, title and tags runners over the
// item summary, title and tag services, the stage notices, the coalesced progress notice and the
// title-queue idle probe. Every operation runs on the orchestrator it is handed, with that
// orchestrator's clock, main queue, notification centre and state. The runners never throw and
// never move an item's processing state; the notices are posted from main-queue jobs nobody waits
// for. Internal to src/pipeline/ and to where the program is put together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/processing/ProcessingCounts.h"
#include "pipeline/PipelineStageWork.h"

namespace quorvel {

class SummaryService;
class TagLLMService;
class TitleService;

// What the tags stage asks of the tag service: tags made from the item's text or from its short
// summary, stored by the service itself; nothing when none were stored.
class StageTagGeneration {
 public:
  virtual ~StageTagGeneration() = default;
  virtual asio::awaitable<std::optional<std::vector<std::string>>> generateTags(
      std::int64_t itemId, std::string originalTitle, std::string content, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext) = 0;
  virtual asio::awaitable<std::optional<std::vector<std::string>>> generateTagsFromSummary(
      std::int64_t itemId, std::string originalTitle, std::string summary, bool propagateLocalInfrastructure,
      std::optional<PipelineStageAIContext> stageContext) = 0;
};

class ProductionPipelineStageWork final : public PipelineStageWork {
 public:
  static constexpr std::string_view kMissingIdReason = "missing id";
  static constexpr std::string_view kMissingEmbeddingsReason = "missing embeddings";
  static constexpr std::string_view kSummaryFailedReason = "summary generation failed";
  static constexpr std::string_view kTitleFailedReason = "title generation failed";
  static constexpr std::string_view kTagsFailedReason = "tags generation failed";
  static constexpr std::string_view kInvalidSummaryPlaceholder = "Unable to create summary.";
  static constexpr std::string_view kFallbackTag = "no-tags-generated";
  // A stored summary with more words than this feeds the tags in place of the item's text.
  static constexpr std::int64_t kSummaryWordsForTags = 19;
  static constexpr std::chrono::milliseconds kBackpressureSleep{120};
  static constexpr std::chrono::milliseconds kNotificationBatchDelay{100};
  // The progress notice reads the library's counts: at most once in this time, however fast the
  // transitions come.
  static constexpr std::chrono::milliseconds kProgressCountsInterval{250};

  // Each service left empty is the program's shared one, reached at its runner's first call.
  struct Options {
    SummaryService* summaries = nullptr;
    TitleService* titles = nullptr;
    StageTagGeneration* tags = nullptr;
  };

  // The program's stage work over the shared services, made on first use and never released.
  static ProductionPipelineStageWork& shared();

  ProductionPipelineStageWork();
  explicit ProductionPipelineStageWork(Options options);
  ~ProductionPipelineStageWork() override;

  // ---- Items without usable text --------------------------------------------------------------

  // The namespace of the items-mutated notice that follows a finalisation.
  static constexpr std::string_view kNoContentNamespace = "pipeline:no-content";
  // The embedding attempts after which an item still without text is finished as having none.
  static constexpr std::int64_t kNoContentRetryBudget = 10;

  // One quorvelItemsMutated for changedCount finished items of the token's source, from a
  // main-queue job nobody waits for; nothing for a global internal source, which has no Set.
  static void postNoContentBatchMutation(StrictPipelineOrchestrator& self, std::int64_t changedCount,
                                         const SourceRunToken& runToken);

  // The progress notice's user info from the per-state counts and the failure counts: the done
  // count and total of each stage, the item totals, the outstanding work, the overall share
  // (1.0 without items) and the three count maps keyed by the decimal text of their integer keys.
  static nlohmann::json progressPayload(const ProcessingStateCounts& counts, const FailedItemCounts& failed);

  // ---- PipelineStageWork --------------------------------------------------------------------------

  asio::awaitable<void> recoverOrphanedItems(StrictPipelineOrchestrator& self) override;
  asio::awaitable<void> cancelInFlightWork(StrictPipelineOrchestrator& self) override;
  asio::awaitable<void> drainInFlightWorkAndKickIfCurrent(StrictPipelineOrchestrator& self,
                                                          std::uint64_t generation,
                                                          std::optional<std::string> outgoingSetId) override;
  bool hasSetSwitchDrainWork(StrictPipelineOrchestrator& self,
                             const std::optional<std::string>& outgoingSetId) override;
  asio::awaitable<void> refreshOCRMetrics(StrictPipelineOrchestrator& self, Date now) override;
  asio::awaitable<void> selfHealEmbeddingsInvariantIfNeeded(StrictPipelineOrchestrator& self,
                                                            Date now) override;
  asio::awaitable<void> selfHealPipelineInvariantsIfNeeded(StrictPipelineOrchestrator& self, Date now,
                                                           bool force, std::string reason) override;
  void scheduleTitleQueueIdleProbeIfNeeded(StrictPipelineOrchestrator& self) override;
  asio::awaitable<void> noteMissingLifecycleToken(StrictPipelineOrchestrator& self, Item item) override;
  bool startOnlineStageTask(StrictPipelineOrchestrator& self, std::int64_t itemId, std::int64_t sourceId,
                            SourceRunToken runToken, PipelineStage stage, LaneLimits limits,
                            OnlineAdaptiveAdmissionClaim admissionClaim) override;
  void finishOnlineStageTask(StrictPipelineOrchestrator& self, std::int64_t itemId,
                             std::uint64_t token) override;
  asio::awaitable<EmbeddingReadiness> ensureEmbeddableContent(StrictPipelineOrchestrator& self, Item item,
                                                              LaneLimits limits,
                                                              PipelineStageAIContext stageContext) override;
  asio::awaitable<void> postProcessingStartedIfNeededForCurrentMode(StrictPipelineOrchestrator& self,
                                                                    std::int64_t itemId, std::string filepath,
                                                                    PipelineProcessingState state) override;
  asio::awaitable<StageExecutionResult> runEmbeddings(StrictPipelineOrchestrator& self, Item item,
                                                      PipelineStageAIContext stageContext) override;
  asio::awaitable<StageExecutionResult> runSummary(StrictPipelineOrchestrator& self, Item item,
                                                   PipelineStageAIContext stageContext) override;
  asio::awaitable<StageExecutionResult> runTitle(StrictPipelineOrchestrator& self, Item item,
                                                 PipelineStageAIContext stageContext) override;
  asio::awaitable<StageExecutionResult> runTags(StrictPipelineOrchestrator& self, Item item,
                                                PipelineStageAIContext stageContext) override;
  asio::awaitable<void> enforceBackpressure(StrictPipelineOrchestrator& self) override;
  asio::awaitable<void> recordSuccessfulTransition(StrictPipelineOrchestrator& self, PipelineStage stage,
                                                   Item item, PipelineStageAIContext stageContext) override;
  asio::awaitable<NoContentFinalizationBatchOutcome> finalizeNoContentBatch(
      StrictPipelineOrchestrator& self, std::vector<NoContentFinalizationRequest> requests) override;
  asio::awaitable<NoContentFinalizationOutcome> finalizeNoContent(StrictPipelineOrchestrator& self, Item item,
                                                                  NoContentDisposition disposition,
                                                                  SourceRunToken runToken) override;
  asio::awaitable<std::optional<NoContentDisposition>> noContentDispositionForBookkeeping(
      StrictPipelineOrchestrator& self, Item item) override;
  void scheduleNotificationBatch(StrictPipelineOrchestrator& self) override;
  void postProcessingStateChanged(StrictPipelineOrchestrator& self, std::int64_t itemId, std::string filepath,
                                  PipelineProcessingState state) override;
  void postLLMComplete(StrictPipelineOrchestrator& self, std::int64_t itemId) override;
  asio::awaitable<void> postPersistedTagFallbackUpdate(StrictPipelineOrchestrator& self, std::int64_t itemId,
                                                       PipelineStageAIContext stageContext) override;

  // ---- Online stage tasks, cancellation and self-repair, on the orchestrator's queue ------------

  static constexpr std::chrono::milliseconds kSetSwitchDrainPollInterval{200};
  static constexpr std::chrono::seconds kSetSwitchDrainTimeout{3};
  static constexpr std::string_view kSetSwitchRecoveryOperation = "pipeline.set-switch-timeout-recovery";
  static constexpr std::string_view kSetSwitchRecoveryResetOperation =
      "pipeline.set-switch-timeout-recovery.reset";
  static constexpr std::string_view kDrainCompleteReason = "set-switch-drain-complete";
  static constexpr std::string_view kDrainCancelledReason = "set-switch-drain-cancelled";
  // At most this many ids are named in a repair message.
  static constexpr std::size_t kGuardLogSampleIds = 5;

  // Increments the orchestrator's online task counter and answers the new value.
  static std::uint64_t nextOnlineStageTaskToken(StrictPipelineOrchestrator& self);
  // The body of an online stage task: reads the item, runs the stage under the run token and the
  // task's admission claim, pauses 2 s on the clock after a failed run, then finishes the entry
  // that carries token.
  static asio::awaitable<void> executeOnlineStage(StrictPipelineOrchestrator& self, PipelineStage stage,
                                                  std::int64_t itemId, LaneLimits limits,
                                                  SourceRunToken runToken, std::uint64_t token,
                                                  OnlineAdaptiveAdmissionClaim admissionClaim);
  // A repair write outside a stage run: body(db) runs on the write queue under the item's source's
  // current pipeline token, only while the item's Set is still the token's owning Set. True only
  // when the body ran and was applied; a thrown error is logged and answers false.
  static asio::awaitable<bool> automaticPipelineMutation(StrictPipelineOrchestrator& self,
                                                         std::int64_t itemId, std::string operation,
                                                         std::function<void(SourcesDatabase&)> body);
  // Cancels the online stage tasks whose run token belongs to the Set (and the whole loop when a
  // local stage of it is in flight), then resets the in-progress items of their sources, each
  // under its token; a blank Set id does nothing.
  asio::awaitable<void> cancelInFlightWork(StrictPipelineOrchestrator& self, std::string ownedBySetId);
  // While the switch of that generation is still the latest: the outgoing Set's pipeline tokens
  // invalidated for reason, and the draining Set cleared when it is that Set.
  static void invalidateDrainedPipelineSetIfCurrent(StrictPipelineOrchestrator& self,
                                                    std::uint64_t generation,
                                                    const std::optional<std::string>& outgoingSetId,
                                                    std::string_view reason);
  // The warning of a drain that timed out after elapsed seconds.
  static std::string setSwitchDrainTimeoutDiagnostic(const StrictPipelineOrchestrator& self,
                                                     std::uint64_t generation, double elapsed);
  // Whether a repair message with this key may be logged now: at most once per 30 s per key.
  static bool shouldEmitPipelineGuardLog(StrictPipelineOrchestrator& self, const std::string& key, Date now);

  // ---- The notices' own steps, on the orchestrator's queue ----------------------------------------

  // Posts the progress notice when one is pending.
  static asio::awaitable<void> postBatchedNotifications(StrictPipelineOrchestrator& self);
  // Reads the counts on the user-interface read queue and posts quorvelProcessingProgress.
  static asio::awaitable<void> postProgressUpdate(StrictPipelineOrchestrator& self);
  // Posts quorvelTitleQueueIdle when no item waits for a summary, a title or tags, and the
  // generations of the token (the current ones without) held throughout.
  static asio::awaitable<void> notifyTitleQueueIdleIfNoLLMWork(
      StrictPipelineOrchestrator& self, std::optional<TitleQueueIdleProbeToken> probeToken);
  static TitleQueueIdleProbeToken currentGenerationToken(const StrictPipelineOrchestrator& self);

 private:
  // The embeddings repair of one listed item; every failure is logged, none thrown.
  asio::awaitable<void> selfHealEmbeddingsItem(StrictPipelineOrchestrator& self, std::int64_t itemId);

  SummaryService& summaries();
  TitleService& titles();
  StageTagGeneration& tags();

  // Posts the notice from a main-queue job nobody waits for.
  static void postOnMainQueue(StrictPipelineOrchestrator& self, std::string_view name,
                              nlohmann::json userInfo);
  // "itemId", "filepath" and the loop's "processingGeneration": the item part of a stage's notices.
  static nlohmann::json stageItemNotice(StrictPipelineOrchestrator& self, std::int64_t itemId,
                                        const std::string& filepath);
  // The title, tags and summary a no-content finalisation stored, announced item by item as the
  // stages announce theirs, so that the item's row is patched like that of a processed item.
  static void postNoContentRowNotices(StrictPipelineOrchestrator& self,
                                      const NoContentFinalizationResult& result,
                                      std::string_view languageCode);
  // The stage's notices with the loop's generation.
  static void postStageNotices(StrictPipelineOrchestrator& self, PipelineStage stage, std::int64_t itemId,
                               const std::string& filepath);
  // The bodies of the runners; errors pass to the caller's mapping.
  asio::awaitable<StageExecutionResult> summaryRun(StrictPipelineOrchestrator& self, Item item,
                                                   PipelineStageAIContext stageContext);
  asio::awaitable<StageExecutionResult> titleRun(StrictPipelineOrchestrator& self, Item item,
                                                 PipelineStageAIContext stageContext);
  asio::awaitable<StageExecutionResult> tagsRun(StrictPipelineOrchestrator& self, Item item,
                                                PipelineStageAIContext stageContext);
  // Runs a runner's body on the orchestrator's queue (operation names it should it run elsewhere)
  // with the task's cancellation read at its checkpoints and never thrown, and maps what it throws.
  static asio::awaitable<StageExecutionResult> mapped(StrictPipelineOrchestrator& self, PipelineStage stage,
                                                      std::string_view operation,
                                                      asio::awaitable<StageExecutionResult> body);

  SummaryService* summaries_;
  TitleService* titles_;
  StageTagGeneration* tags_;
  // The shared tag service behind the interface, made at the first tags run without one given.
  std::unique_ptr<StageTagGeneration> sharedTags_;
};

}  // namespace quorvel
