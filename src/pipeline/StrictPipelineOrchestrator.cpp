#include "pipeline/StrictPipelineOrchestrator.h"

#include <utility>

#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

std::shared_ptr<StrictPipelineOrchestrator> StrictPipelineOrchestrator::create(
    StartupMode mode, SourcesDatabase& database, LocalAIStartupGateStore& startupGateStore,
    SourceLifecycleRegistry& lifecycleRegistry, PipelineStageWork& stageWork, Options options) {
  std::shared_ptr<StrictPipelineOrchestrator> orchestrator(new StrictPipelineOrchestrator(
      database, startupGateStore, lifecycleRegistry, stageWork, std::move(options)));
  if (mode == StartupMode::automatic) {
    // The bootstrap holds the orchestrator until it is done; nothing needs to cancel it.
    PipelineTask::start(orchestrator->queue().executor(), [orchestrator](const PipelineTask::Mark&) {
      return CoreSteps::bootstrap(orchestrator);
    });
  }
  return orchestrator;
}

StrictPipelineOrchestrator::StrictPipelineOrchestrator(SourcesDatabase& database,
                                                       LocalAIStartupGateStore& startupGateStore,
                                                       SourceLifecycleRegistry& lifecycleRegistry,
                                                       PipelineStageWork& stageWork, Options options)
    : state_(std::make_unique<PipelineOrchestratorState>(database, startupGateStore, lifecycleRegistry,
                                                         stageWork, std::move(options))) {}

StrictPipelineOrchestrator::~StrictPipelineOrchestrator() {
  if (state_->processingTask) state_->processingTask->cancel();
  if (state_->localAIRetryWakeTask) state_->localAIRetryWakeTask->cancel();
}

platform::SerialQueue& StrictPipelineOrchestrator::queue() const { return *state_->queue; }

void StrictPipelineOrchestrator::kick() {
  if (queue().isCurrent()) {
    CoreSteps::kick(*this);
    return;
  }
  queue().post([weak = weak_from_this()] {
    if (std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock()) CoreSteps::kick(*self);
  });
}

asio::awaitable<void> StrictPipelineOrchestrator::retryLocalAI() {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  asio::awaitable<void> retry = RecoverySteps::retryLocalAI(*self);
  co_await platform::awaitOn(queue().executor(), std::move(retry));
}

asio::awaitable<void> StrictPipelineOrchestrator::reportCallerOwnedLocalAIFailure(
    AISubprocessError error, std::string context, AIOperationalMode modeAtStart) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  asio::awaitable<void> report = RecoverySteps::reportCallerOwnedLocalAIFailure(
      *self, std::move(error), std::move(context), modeAtStart);
  co_await platform::awaitOn(queue().executor(), std::move(report));
}

}  // namespace quorvel
