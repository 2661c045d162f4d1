// The processing pipeline's stage work as a script: every operation records its call by name and
// answers what the test put in place (by default: nothing in flight, nothing reusable, every run a
// success, no online task started, no item finished as having no usable text). For the pipeline's
// own tests, which link the pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "pipeline/PipelineStageWork.h"

namespace quorvel::testing_support {

class ScriptedPipelineStageWork final : public PipelineStageWork {
 public:
  // ---- The script -------------------------------------------------------------------------------

  bool setSwitchDrainWork = false;
  bool startsOnlineStageTasks = false;
  EmbeddingReadiness embeddingReadiness = EmbeddingReadiness::ready();
  StageExecutionResult runResult = StageExecutionResult::success();
  bool reusable = false;
  NoContentFinalizationBatchOutcome noContentBatchOutcome;
  std::optional<NoContentDisposition> noContentDisposition;

  // ---- What was called, in order ------------------------------------------------------------------

  std::vector<std::string> calls;

  int count(std::string_view name) const {
    int n = 0;
    for (const std::string& call : calls) n += call == name ? 1 : 0;
    return n;
  }

  // ---- PipelineStageWork --------------------------------------------------------------------------

  asio::awaitable<void> recoverOrphanedItems(StrictPipelineOrchestrator&) override {
    calls.emplace_back("recoverOrphanedItems");
    co_return;
  }
  asio::awaitable<void> cancelInFlightWork(StrictPipelineOrchestrator&) override {
    calls.emplace_back("cancelInFlightWork");
    co_return;
  }
  asio::awaitable<void> drainInFlightWorkAndKickIfCurrent(StrictPipelineOrchestrator&, std::uint64_t,
                                                          std::optional<std::string>) override {
    calls.emplace_back("drainInFlightWorkAndKickIfCurrent");
    co_return;
  }
  bool hasSetSwitchDrainWork(StrictPipelineOrchestrator&, const std::optional<std::string>&) override {
    calls.emplace_back("hasSetSwitchDrainWork");
    return setSwitchDrainWork;
  }
  asio::awaitable<void> refreshOCRMetrics(StrictPipelineOrchestrator&, Date) override {
    calls.emplace_back("refreshOCRMetrics");
    co_return;
  }
  asio::awaitable<void> selfHealEmbeddingsInvariantIfNeeded(StrictPipelineOrchestrator&, Date) override {
    calls.emplace_back("selfHealEmbeddingsInvariantIfNeeded");
    co_return;
  }
  asio::awaitable<void> selfHealPipelineInvariantsIfNeeded(StrictPipelineOrchestrator&, Date, bool force,
                                                           std::string reason) override {
    calls.emplace_back("selfHealPipelineInvariantsIfNeeded " + reason + (force ? " forced" : ""));
    co_return;
  }
  void scheduleTitleQueueIdleProbeIfNeeded(StrictPipelineOrchestrator&) override {
    calls.emplace_back("scheduleTitleQueueIdleProbeIfNeeded");
  }
  asio::awaitable<void> noteMissingLifecycleToken(StrictPipelineOrchestrator&, Item) override {
    calls.emplace_back("noteMissingLifecycleToken");
    co_return;
  }
  bool startOnlineStageTask(StrictPipelineOrchestrator&, std::int64_t, std::int64_t, SourceRunToken,
                            PipelineStage, LaneLimits, OnlineAdaptiveAdmissionClaim) override {
    calls.emplace_back("startOnlineStageTask");
    return startsOnlineStageTasks;
  }
  void finishOnlineStageTask(StrictPipelineOrchestrator&, std::int64_t, std::uint64_t) override {
    calls.emplace_back("finishOnlineStageTask");
  }
  asio::awaitable<EmbeddingReadiness> ensureEmbeddableContent(StrictPipelineOrchestrator&, Item, LaneLimits,
                                                              PipelineStageAIContext) override {
    calls.emplace_back("ensureEmbeddableContent");
    co_return embeddingReadiness;
  }
  asio::awaitable<void> postProcessingStartedIfNeededForCurrentMode(StrictPipelineOrchestrator&, std::int64_t,
                                                                    std::string,
                                                                    PipelineProcessingState) override {
    calls.emplace_back("postProcessingStartedIfNeededForCurrentMode");
    co_return;
  }
  asio::awaitable<StageExecutionResult> runEmbeddings(StrictPipelineOrchestrator&, Item,
                                                      PipelineStageAIContext) override {
    calls.emplace_back("runEmbeddings");
    co_return runResult;
  }
  asio::awaitable<StageExecutionResult> runSummary(StrictPipelineOrchestrator&, Item,
                                                   PipelineStageAIContext) override {
    calls.emplace_back("runSummary");
    co_return runResult;
  }
  asio::awaitable<StageExecutionResult> runTitle(StrictPipelineOrchestrator&, Item,
                                                 PipelineStageAIContext) override {
    calls.emplace_back("runTitle");
    co_return runResult;
  }
  asio::awaitable<StageExecutionResult> runTags(StrictPipelineOrchestrator&, Item,
                                                PipelineStageAIContext) override {
    calls.emplace_back("runTags");
    co_return runResult;
  }
  asio::awaitable<void> enforceBackpressure(StrictPipelineOrchestrator&) override {
    calls.emplace_back("enforceBackpressure");
    co_return;
  }
  asio::awaitable<void> recordSuccessfulTransition(StrictPipelineOrchestrator&, PipelineStage, Item,
                                                   PipelineStageAIContext) override {
    calls.emplace_back("recordSuccessfulTransition");
    co_return;
  }
  bool hasReusableSummary(StrictPipelineOrchestrator&, SourcesDatabase&, std::int64_t,
                          std::string_view) override {
    calls.emplace_back("hasReusableSummary");
    return reusable;
  }
  bool hasReusableTitle(StrictPipelineOrchestrator&, SourcesDatabase&, std::int64_t) override {
    calls.emplace_back("hasReusableTitle");
    return reusable;
  }
  bool hasReusableTags(StrictPipelineOrchestrator&, SourcesDatabase&, std::int64_t, Date) override {
    calls.emplace_back("hasReusableTags");
    return reusable;
  }
  asio::awaitable<bool> canCompleteAfterEmbeddingsFromReusable(StrictPipelineOrchestrator&, Item) override {
    calls.emplace_back("canCompleteAfterEmbeddingsFromReusable");
    co_return reusable;
  }
  asio::awaitable<NoContentFinalizationBatchOutcome> finalizeNoContentBatch(
      StrictPipelineOrchestrator&, std::vector<NoContentFinalizationRequest>) override {
    calls.emplace_back("finalizeNoContentBatch");
    co_return noContentBatchOutcome;
  }
  asio::awaitable<NoContentFinalizationOutcome> finalizeNoContent(StrictPipelineOrchestrator&, Item,
                                                                  NoContentDisposition,
                                                                  SourceRunToken) override {
    calls.emplace_back("finalizeNoContent");
    co_return NoContentFinalizationOutcome::of(noContentBatchOutcome);
  }
  asio::awaitable<std::optional<NoContentDisposition>> noContentDispositionForBookkeeping(
      StrictPipelineOrchestrator&, Item) override {
    calls.emplace_back("noContentDispositionForBookkeeping");
    co_return noContentDisposition;
  }
  void scheduleNotificationBatch(StrictPipelineOrchestrator&) override {
    calls.emplace_back("scheduleNotificationBatch");
  }
  void postProcessingStateChanged(StrictPipelineOrchestrator&, std::int64_t, std::string,
                                  PipelineProcessingState) override {
    calls.emplace_back("postProcessingStateChanged");
  }
  void postLLMComplete(StrictPipelineOrchestrator&, std::int64_t) override {
    calls.emplace_back("postLLMComplete");
  }
  asio::awaitable<void> postPersistedTagFallbackUpdate(StrictPipelineOrchestrator&, std::int64_t,
                                                       PipelineStageAIContext) override {
    calls.emplace_back("postPersistedTagFallbackUpdate");
    co_return;
  }
};

}  // namespace quorvel::testing_support
