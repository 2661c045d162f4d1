// The online stage tasks: one task per item, keyed by a growing token, each running one stage under
// its admission claim and handing the claim back to the concurrency controller once its body has
// ended, whatever became of the orchestrator; and the guarded repair write outside a stage run.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "ai/online/PipelineStageAIContext.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/PipelineCandidates.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineExecutionSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineTask.h"
#include "pipeline/ProductionPipelineStageWork.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

using State = PipelineOrchestratorState;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;

// The whole task. The orchestrator is held only while the body runs; the controller and the clock
// outlive it, so the claim goes back even when the orchestrator is gone.
asio::awaitable<void> onlineStageTask(std::weak_ptr<StrictPipelineOrchestrator> weak,
                                      OnlineAdaptiveConcurrencyController* controller, platform::Clock* clock,
                                      OnlineAdaptiveAdmissionClaim claim, PipelineStage stage,
                                      std::int64_t itemId, LaneLimits limits, SourceRunToken runToken,
                                      std::uint64_t token) {
  if (const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock()) {
    auto running =
        ProductionPipelineStageWork::executeOnlineStage(*self, stage, itemId, limits, runToken, token, claim);
    co_await std::move(running);
  }
  auto releasing = controller->releaseAdmissionClaim(claim, clock->wallNow());
  co_await std::move(releasing);
}

}  // namespace

bool ProductionPipelineStageWork::startOnlineStageTask(StrictPipelineOrchestrator& self, std::int64_t itemId,
                                                       std::int64_t sourceId, SourceRunToken runToken,
                                                       PipelineStage stage, LaneLimits limits,
                                                       OnlineAdaptiveAdmissionClaim admissionClaim) {
  State& s = self.state();
  // The lane that took the claim hands it back: no task owns it.
  if (s.onlineStageTasks.contains(itemId)) return false;
  const std::uint64_t token = nextOnlineStageTaskToken(self);
  PipelineTask task = PipelineTask::start(
      s.queue->executor(),
      [weak = self.weak_from_this(), controller = &s.concurrencyController, clock = &s.clock, admissionClaim,
       stage, itemId, limits, runToken, token](const PipelineTask::Mark&) {
        return onlineStageTask(weak, controller, clock, admissionClaim, stage, itemId, limits, runToken,
                               token);
      });
  s.onlineStageTasks.insert_or_assign(itemId, OnlineStageTask{token, sourceId, std::move(runToken), task});
  return true;
}

std::uint64_t ProductionPipelineStageWork::nextOnlineStageTaskToken(StrictPipelineOrchestrator& self) {
  return ++self.state().onlineStageTaskToken;
}

asio::awaitable<void> ProductionPipelineStageWork::executeOnlineStage(
    StrictPipelineOrchestrator& self, PipelineStage stage, std::int64_t itemId, LaneLimits limits,
    SourceRunToken runToken, std::uint64_t token, OnlineAdaptiveAdmissionClaim admissionClaim) {
  State& s = self.state();
  auto reading =
      CoreSteps::read(self, [itemId](SourcesDatabase& db) { return db.items().getItemById(itemId); });
  std::optional<Item> item = co_await std::move(reading);
  if (!item) {
    s.stageWork.finishOnlineStageTask(self, itemId, token);
    co_return;
  }
  PipelineCandidate candidate{std::move(*item), readyState(stage), CoreSteps::now(self)};
  auto executing = StrictPipelineOrchestrator::ExecutionSteps::execute(
      self, stage, std::move(candidate), limits, std::move(runToken), admissionClaim);
  const bool wentThrough = co_await std::move(executing);
  // The entry keeps the item's slot through the pause, so the lane cannot restart it at once.
  if (!wentThrough) {
    auto pausing = PipelineTask::sleepUnlessCancelled(s.clock, State::failedOnlineExecutionPauseNanoseconds);
    co_await std::move(pausing);
  }
  s.stageWork.finishOnlineStageTask(self, itemId, token);
}

void ProductionPipelineStageWork::finishOnlineStageTask(StrictPipelineOrchestrator& self, std::int64_t itemId,
                                                        std::uint64_t token) {
  std::map<std::int64_t, OnlineStageTask>& tasks = self.state().onlineStageTasks;
  // A newer task of the item, or a cancellation that already pruned the map, keeps its say.
  if (const auto entry = tasks.find(itemId); entry != tasks.end() && entry->second.token == token) {
    tasks.erase(entry);
  }
}

asio::awaitable<bool> ProductionPipelineStageWork::automaticPipelineMutation(
    StrictPipelineOrchestrator& self, std::int64_t itemId, std::string operation,
    std::function<void(SourcesDatabase&)> body) {
  State& s = self.state();
  std::optional<std::int64_t> sourceId;
  std::exception_ptr failure;
  bool applied = false;
  try {
    auto reading =
        CoreSteps::read(self, [itemId](SourcesDatabase& db) { return db.items().getItemById(itemId); });
    const std::optional<Item> item = co_await std::move(reading);
    if (!item) co_return false;
    sourceId = item->sourceId;
    const std::optional<SourceRunToken> token =
        s.lifecycleRegistry.token(item->sourceId, SourceRunDomain::pipeline);
    if (!token) co_return false;
    auto readingSet =
        CoreSteps::read(self, [itemId](SourcesDatabase& db) { return db.items().getItemDataSetId(itemId); });
    const std::optional<std::string> setId = co_await std::move(readingSet);
    // The item moved to another Set than the one the token's source belongs to.
    if (setId != token->owningSetId()) co_return false;
    const PipelineStageAIContext context =
        PipelineStageAIContext::capture(setId, *token, s.lifecycleRegistry, s.defaults);
    auto writing = context.performMutation(itemId, s.db, operation, std::move(body));
    applied = (co_await std::move(writing)).isApplied();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    LogError("Automatic pipeline repair failed operation=" + operation +
                 " sourceId=" + (sourceId ? std::to_string(*sourceId) : std::string("unknown")) + ": " +
                 describeException(failure),
             LogCategory::scheduler);
    co_return false;
  }
  co_return applied;
}

}  // namespace quorvel
