// The processing pipeline's stage work as a script: every operation records its call by name and
// answers what the test put in place (by default: nothing in flight, every run a success, no online
// task started, no item finished as having no usable text). A run may be scripted per item and
// stage, and held until the test releases it or its task is cancelled. Online stage tasks may also
// run as the program's do: a task per item on the orchestrator's queue that executes the stage under
// its run token and admission claim. For the pipeline's own tests, which link the pipeline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineExecutionSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineStageWork.h"
#include "pipeline/PipelineTask.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"

namespace quorvel::testing_support {

class ScriptedPipelineStageWork final : public PipelineStageWork {
 public:
  // ---- The script -------------------------------------------------------------------------------

  bool setSwitchDrainWork = false;
  // What startOnlineStageTask answers when it starts no task.
  bool startsOnlineStageTasks = false;
  // Online stage tasks run as the program's: none for an item already in flight (the claim is the
  // caller's then); otherwise a task that reads the item, executes the stage with the run token
  // and the claim, leaves its entry at once (2 s later when execute answered false) and then
  // hands its claim back to the orchestrator's concurrency controller.
  bool runsOnlineStageTasks = false;
  EmbeddingReadiness embeddingReadiness = EmbeddingReadiness::ready();
  // What every run answers unless runResults has an answer for its item and stage.
  StageExecutionResult runResult = StageExecutionResult::success();
  std::map<std::pair<std::int64_t, PipelineStage>, StageExecutionResult> runResults;
  // Runs of these items and stages wait until release() or until their task is cancelled, when
  // they answer cancelled. Waits sleep on this clock.
  std::set<std::pair<std::int64_t, PipelineStage>> heldRuns;
  platform::Clock* clock = nullptr;
  // Called as each run starts, on the orchestrator's queue.
  std::function<void(std::int64_t itemId, PipelineStage stage)> onRun;
  NoContentFinalizationBatchOutcome noContentBatchOutcome;
  std::optional<NoContentDisposition> noContentDisposition;
  // Called as the forced repair pass runs, on the orchestrator's queue.
  std::function<void(StrictPipelineOrchestrator&)> onSelfHealPipelineInvariants;

  // ---- What was called, in order ------------------------------------------------------------------

  std::vector<std::string> calls;

  struct Run {
    std::int64_t itemId = 0;
    PipelineStage stage = PipelineStage::embeddings;
    PipelineStageAIContext context;
  };
  std::vector<Run> runs;

  struct StateNotice {
    std::int64_t itemId = 0;
    PipelineProcessingState state = PipelineProcessingState::pending;
    bool operator==(const StateNotice&) const = default;
  };
  std::vector<StateNotice> stateNotices;
  std::vector<std::int64_t> completedItems;
  // Each drain of a Set switch: its generation and outgoing Set.
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> drains;

  struct OnlineStart {
    std::int64_t itemId = 0;
    std::int64_t sourceId = 0;
    PipelineStage stage = PipelineStage::embeddings;
    OnlineAdaptiveAdmissionClaim claim;
    // The tasks in flight once this one started; 0 when none started.
    std::size_t inFlight = 0;
  };
  // Every call of startOnlineStageTask, started or not.
  std::vector<OnlineStart> onlineStarts;
  // The most online stage tasks in flight at once, as seen when one started.
  std::size_t peakOnlineStageTasks = 0;

  // Ends the wait of a held run (and holds no later one).
  void release(std::int64_t itemId, PipelineStage stage) {
    heldRuns.erase({itemId, stage});
    if (const auto waiting = waits_.find({itemId, stage}); waiting != waits_.end()) waiting->second->cancel();
  }
  bool isWaiting(std::int64_t itemId, PipelineStage stage) const { return waits_.contains({itemId, stage}); }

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
  asio::awaitable<void> drainInFlightWorkAndKickIfCurrent(StrictPipelineOrchestrator&,
                                                          std::uint64_t generation,
                                                          std::optional<std::string> outgoingSetId) override {
    calls.emplace_back("drainInFlightWorkAndKickIfCurrent");
    drains.push_back({generation, std::move(outgoingSetId)});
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
  asio::awaitable<void> selfHealPipelineInvariantsIfNeeded(StrictPipelineOrchestrator& self, Date, bool force,
                                                           std::string reason) override {
    calls.emplace_back("selfHealPipelineInvariantsIfNeeded " + reason + (force ? " forced" : ""));
    if (onSelfHealPipelineInvariants) onSelfHealPipelineInvariants(self);
    co_return;
  }
  void scheduleTitleQueueIdleProbeIfNeeded(StrictPipelineOrchestrator&) override {
    calls.emplace_back("scheduleTitleQueueIdleProbeIfNeeded");
  }
  asio::awaitable<void> noteMissingLifecycleToken(StrictPipelineOrchestrator&, Item) override {
    calls.emplace_back("noteMissingLifecycleToken");
    co_return;
  }
  bool startOnlineStageTask(StrictPipelineOrchestrator& self, std::int64_t itemId, std::int64_t sourceId,
                            SourceRunToken runToken, PipelineStage stage, LaneLimits limits,
                            OnlineAdaptiveAdmissionClaim admissionClaim) override {
    calls.emplace_back("startOnlineStageTask");
    onlineStarts.push_back({itemId, sourceId, stage, admissionClaim});
    if (!runsOnlineStageTasks) return startsOnlineStageTasks;
    PipelineOrchestratorState& s = self.state();
    if (s.onlineStageTasks.contains(itemId)) return false;
    const std::uint64_t token = ++s.onlineStageTaskToken;
    PipelineTask task = PipelineTask::start(
        s.queue->executor(), [this, weak = self.weak_from_this(), itemId, stage, limits, runToken,
                              admissionClaim, token](const PipelineTask::Mark&) {
          return onlineStageTask(this, weak, itemId, stage, limits, runToken, admissionClaim, token);
        });
    s.onlineStageTasks.insert_or_assign(itemId, OnlineStageTask{token, sourceId, std::move(runToken), task});
    onlineStarts.back().inFlight = s.onlineStageTasks.size();
    peakOnlineStageTasks = std::max(peakOnlineStageTasks, s.onlineStageTasks.size());
    return true;
  }
  void finishOnlineStageTask(StrictPipelineOrchestrator& self, std::int64_t itemId,
                             std::uint64_t token) override {
    calls.emplace_back("finishOnlineStageTask");
    std::map<std::int64_t, OnlineStageTask>& tasks = self.state().onlineStageTasks;
    if (const auto entry = tasks.find(itemId); entry != tasks.end() && entry->second.token == token) {
      tasks.erase(entry);
    }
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
  asio::awaitable<StageExecutionResult> runEmbeddings(StrictPipelineOrchestrator&, Item item,
                                                      PipelineStageAIContext context) override {
    return run("runEmbeddings", std::move(item), std::move(context), PipelineStage::embeddings);
  }
  asio::awaitable<StageExecutionResult> runSummary(StrictPipelineOrchestrator&, Item item,
                                                   PipelineStageAIContext context) override {
    return run("runSummary", std::move(item), std::move(context), PipelineStage::summary);
  }
  asio::awaitable<StageExecutionResult> runTitle(StrictPipelineOrchestrator&, Item item,
                                                 PipelineStageAIContext context) override {
    return run("runTitle", std::move(item), std::move(context), PipelineStage::title);
  }
  asio::awaitable<StageExecutionResult> runTags(StrictPipelineOrchestrator&, Item item,
                                                PipelineStageAIContext context) override {
    return run("runTags", std::move(item), std::move(context), PipelineStage::tags);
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
  void postProcessingStateChanged(StrictPipelineOrchestrator&, std::int64_t itemId, std::string,
                                  PipelineProcessingState state) override {
    calls.emplace_back("postProcessingStateChanged");
    stateNotices.push_back({itemId, state});
  }
  void postLLMComplete(StrictPipelineOrchestrator&, std::int64_t itemId) override {
    calls.emplace_back("postLLMComplete");
    completedItems.push_back(itemId);
  }
  asio::awaitable<void> postPersistedTagFallbackUpdate(StrictPipelineOrchestrator&, std::int64_t,
                                                       PipelineStageAIContext) override {
    calls.emplace_back("postPersistedTagFallbackUpdate");
    co_return;
  }

 private:
  using Key = std::pair<std::int64_t, PipelineStage>;

  static asio::awaitable<void> onlineStageTask(ScriptedPipelineStageWork* work,
                                               std::weak_ptr<StrictPipelineOrchestrator> weak,
                                               std::int64_t itemId, PipelineStage stage, LaneLimits limits,
                                               SourceRunToken runToken,
                                               OnlineAdaptiveAdmissionClaim admissionClaim,
                                               std::uint64_t token) {
    const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock();
    if (!self) co_return;
    PipelineOrchestratorState& s = self->state();
    auto reading = StrictPipelineOrchestrator::CoreSteps::read(
        *self, [itemId](SourcesDatabase& db) { return db.items().getItemById(itemId); });
    std::optional<Item> item = co_await std::move(reading);
    if (item) {
      PipelineCandidate candidate;
      candidate.item = std::move(*item);
      candidate.state = readyState(stage);
      candidate.stateUpdatedAt = s.clock.wallNow();
      auto executing = StrictPipelineOrchestrator::ExecutionSteps::execute(*self, stage, std::move(candidate),
                                                                           limits, runToken, admissionClaim);
      if (!co_await std::move(executing)) {
        // The item keeps its slot meanwhile, so the lane does not pick it again at once.
        try {
          co_await s.clock.sleep(PipelineOrchestratorState::failedOnlineExecutionPauseNanoseconds);
        } catch (const std::system_error&) {
          // Cancelled.
        }
      }
    }
    work->finishOnlineStageTask(*self, itemId, token);
    auto releasing = s.concurrencyController.releaseAdmissionClaim(admissionClaim, s.clock.wallNow());
    co_await std::move(releasing);
  }

  asio::awaitable<StageExecutionResult> run(std::string name, Item item, PipelineStageAIContext context,
                                            PipelineStage stage) {
    calls.push_back(std::move(name));
    const Key key{item.id.value_or(0), stage};
    runs.push_back({key.first, stage, std::move(context)});
    if (onRun) onRun(key.first, stage);
    if (heldRuns.contains(key)) {
      std::unique_ptr<platform::Timer> wait = clock->makeTimer(co_await asio::this_coro::executor);
      wait->expiresAfter(std::chrono::hours(24 * 365));
      waits_[key] = wait.get();
      try {
        co_await wait->wait();
      } catch (const std::system_error&) {
        // Released, or the task was cancelled.
      }
      waits_.erase(key);
      if (co_await platform::isCancelled()) co_return StageExecutionResult::cancelled();
    }
    const auto scripted = runResults.find(key);
    co_return scripted != runResults.end() ? scripted->second : runResult;
  }

  std::map<Key, platform::Timer*> waits_;
};

}  // namespace quorvel::testing_support
