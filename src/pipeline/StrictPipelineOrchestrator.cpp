/*
 * Creates the pipeline's orchestrator and carries outside requests onto its serial queue, where
 * the state is touched without a lock. Each coroutine request takes a strong reference to the
 * orchestrator, hands the matching step to the queue and resumes its caller with the result. Steps
 * that finish in one go pass through platform::runOn; steps that are coroutines, and so may
 * suspend, pass through platform::awaitOn. Waiting for a source to fall quiet is the exception and
 * stays on the caller's executor. The program's shared instance is guarded by a mutex of its own,
 * apart from the queue.
 */
#include "pipeline/StrictPipelineOrchestrator.h"

#include <mutex>
#include <set>
#include <utility>

#include "ai/LocalAIStartupGate.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineRequestSteps.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/SerialQueue.h"

namespace quorvel {

std::shared_ptr<StrictPipelineOrchestrator> StrictPipelineOrchestrator::create(
    StartupMode mode, SourcesDatabase& database, LocalAIStartupGateStore& startupGateStore,
    SourceLifecycleRegistry& lifecycleRegistry, PipelineStageWork& stageWork, Options options) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. The
  // bootstrap has to start after this line: inside the constructor no shared_ptr owns the object
  // yet, so there would be nothing for the task to hold.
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

// Builds the state and starts nothing, so a manual orchestrator stays idle until someone drives
// it.
StrictPipelineOrchestrator::StrictPipelineOrchestrator(SourcesDatabase& database,
                                                       LocalAIStartupGateStore& startupGateStore,
                                                       SourceLifecycleRegistry& lifecycleRegistry,
                                                       PipelineStageWork& stageWork, Options options)
    : state_(std::make_unique<PipelineOrchestratorState>(database, startupGateStore, lifecycleRegistry,
                                                         stageWork, std::move(options))) {}

namespace {

// The program's orchestrator, guarded by its mutex; never destroyed: the pipeline runs until the
// process ends, and so does its stage work.
struct SharedOrchestratorSlot {
  std::mutex mutex;
  // Keeps the stage work alive for the instance, which is handed only a reference to it.
  std::shared_ptr<PipelineStageWork> stageWork;
  std::shared_ptr<StrictPipelineOrchestrator> instance;
};

SharedOrchestratorSlot& sharedOrchestratorSlot() {
  // The language runs this initializer once even when several threads arrive together. The object
  // is never deleted, so the mutex and the instance stay usable while other statics are destroyed
  // at exit.
  static auto* const slot = new SharedOrchestratorSlot();
  return *slot;
}

}  // namespace

// Takes the same mutex as shared(), so a call made during the first creation waits for it and then
// gets the finished instance.
std::shared_ptr<StrictPipelineOrchestrator> StrictPipelineOrchestrator::sharedIfCreated() {
  SharedOrchestratorSlot& slot = sharedOrchestratorSlot();
  std::lock_guard lock(slot.mutex);
  return slot.instance;
}

std::shared_ptr<StrictPipelineOrchestrator> StrictPipelineOrchestrator::shared(
    std::shared_ptr<PipelineStageWork> stageWork) {
  SharedOrchestratorSlot& slot = sharedOrchestratorSlot();
  // Held through the whole creation: two threads making the first call together get one
  // orchestrator and one bootstrap, the second finding the instance set.
  std::lock_guard lock(slot.mutex);
  if (!slot.instance) {
    if (!stageWork)
      platform::fatalError("StrictPipelineOrchestrator::shared() first called without stage work");
    // Stored before create() takes the reference, so that the reference points at an object the
    // slot owns. The instance is set only once create() returns; if that throws, the slot still
    // counts as empty and the next call tries again.
    slot.stageWork = std::move(stageWork);
    slot.instance = create(StartupMode::automatic, SourcesDatabase::shared(),
                           LocalAIStartupGateDependencies::productionStore(),
                           SourceLifecycleRegistry::shared(), *slot.stageWork, Options{});
  }
  return slot.instance;
}

StrictPipelineOrchestrator::~StrictPipelineOrchestrator() {
  // The list holds addresses, so the tasks in the state are cancelled themselves and not copies of
  // them. A task that was never started is an empty optional and is skipped.
  for (const std::optional<PipelineTask>* task :
       {&state_->processingTask, &state_->localAIRetryWakeTask, &state_->watchdogTask,
        &state_->livenessWatchdogTask, &state_->setSwitchTask}) {
    if (*task) (*task)->cancel();
  }
}

platform::SerialQueue& StrictPipelineOrchestrator::queue() const { return *state_->queue; }

void StrictPipelineOrchestrator::kick() {
  // Already on the queue, the kick runs before this call returns, ahead of kicks still waiting in
  // the queue.
  if (queue().isCurrent()) {
    CoreSteps::kick(*this);
    return;
  }
  // The queued kick holds the orchestrator weakly, so it does not prolong its life; if the
  // orchestrator is gone by then, the kick does nothing.
  queue().post([weak = weak_from_this()] {
    if (std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock()) CoreSteps::kick(*self);
  });
}

asio::awaitable<bool> StrictPipelineOrchestrator::hasPendingLLM() {
  // An asio coroutine's body starts only when it is awaited, so the caller must keep the
  // orchestrator alive until then; from here on this reference does. The same holds for the other
  // requests below.
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  // Creates the step without running any of it; its body first runs on the queue's executor.
  asio::awaitable<bool> ask = RequestSteps::hasPendingLLM(*self);
  auto onQueue = platform::awaitOn(queue().executor(), std::move(ask));
  co_return co_await std::move(onQueue);
}

asio::awaitable<void> StrictPipelineOrchestrator::onSetChanged(std::string newSetId,
                                                               std::optional<std::string> outgoingSetId) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  // The lambda refers to the parameters in this coroutine's frame, which stays suspended at the
  // co_await until the step has run. They are taken by value because the body starts later than
  // the call, when a caller's temporary could be gone.
  auto record = platform::runOn(queue().executor(),
                                [&] { RequestSteps::onSetChanged(*self, newSetId, outgoingSetId); });
  co_await std::move(record);
}

asio::awaitable<void> StrictPipelineOrchestrator::promoteVisible(std::vector<std::string> paths) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  auto record = platform::runOn(queue().executor(), [&] {
    // The set drops repeated paths and their order: "b", "a", "b" arrives as "a", "b".
    RequestSteps::promoteVisible(*self, std::set<std::string>(paths.begin(), paths.end()));
  });
  co_await std::move(record);
}

asio::awaitable<void> StrictPipelineOrchestrator::enqueueLLM(std::vector<std::int64_t> noteIds, bool force,
                                                             bool front) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  auto record =
      platform::runOn(queue().executor(), [&] { RequestSteps::enqueueLLM(*self, noteIds, force, front); });
  co_await std::move(record);
}

asio::awaitable<void> StrictPipelineOrchestrator::cancelLLMRequests(std::vector<std::int64_t> noteIds) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  auto record = platform::runOn(queue().executor(), [&] { RequestSteps::cancelLLMRequests(*self, noteIds); });
  co_await std::move(record);
}

asio::awaitable<void> StrictPipelineOrchestrator::cancelSource(std::int64_t sourceId,
                                                               std::optional<std::uint64_t> tokenGeneration) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  asio::awaitable<void> cancel = RequestSteps::cancelSource(*self, sourceId, tokenGeneration);
  // Detached: once asked, the source's stage tasks are cancelled whatever becomes of the asker.
  auto onQueue = platform::detachedFromCancellation(platform::awaitOn(queue().executor(), std::move(cancel)));
  co_await std::move(onQueue);
}

// Waits on the caller's executor, so that a cancelled caller stops waiting at once.
asio::awaitable<bool> StrictPipelineOrchestrator::waitForSourceQuiescence(
    std::int64_t sourceId, std::optional<std::uint64_t> tokenGeneration,
    std::chrono::duration<double> timeout) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  asio::awaitable<bool> wait =
      RequestSteps::waitForSourceQuiescence(*self, sourceId, tokenGeneration, timeout);
  co_return co_await std::move(wait);
}

asio::awaitable<void> StrictPipelineOrchestrator::beginManualSummaryHold() {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  auto record = platform::runOn(queue().executor(), [&] { RequestSteps::beginManualSummaryHold(*self); });
  co_await std::move(record);
}

asio::awaitable<void> StrictPipelineOrchestrator::endManualSummaryHold() {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  auto record = platform::runOn(queue().executor(), [&] { RequestSteps::endManualSummaryHold(*self); });
  co_await std::move(record);
}

asio::awaitable<StrictPipelineOrchestrator::MaintenanceSnapshot>
StrictPipelineOrchestrator::maintenanceSnapshot() {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  // Both numbers are read in one step on the queue, so no other queue work can change one between
  // the reads. Three online tasks and one file read give 3 and 1.
  auto read = platform::runOn(queue().executor(), [&] {
    return MaintenanceSnapshot{static_cast<std::int64_t>(self->state().onlineStageTasks.size()),
                               self->state().fileIOInFlight};
  });
  co_return co_await std::move(read);
}

asio::awaitable<bool> StrictPipelineOrchestrator::acquireMaintenanceHold(
    std::chrono::duration<double> timeout) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  asio::awaitable<bool> hold = RequestSteps::acquireMaintenanceHold(*self, timeout);
  // The wait looks at its task's cancellation itself, so that a cancelled one still gives its hold
  // back and answers false.
  auto onQueue = platform::awaitOn(queue().executor(), platform::ignoringCancellation(std::move(hold)));
  co_return co_await std::move(onQueue);
}

asio::awaitable<void> StrictPipelineOrchestrator::releaseMaintenanceHold() {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  // Passes the release on without looking at whether a hold was taken, so only a caller that
  // acquireMaintenanceHold answered with true may ask for it.
  auto record = platform::runOn(queue().executor(), [&] { RequestSteps::releaseMaintenanceHold(*self); });
  co_await std::move(record);
}

asio::awaitable<void> StrictPipelineOrchestrator::retryLocalAI() {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  // A coroutine step: while it is suspended the queue is free for other work, so the state may
  // have changed when it resumes.
  asio::awaitable<void> retry = RecoverySteps::retryLocalAI(*self);
  auto onQueue = platform::awaitOn(queue().executor(), std::move(retry));
  co_await std::move(onQueue);
}

asio::awaitable<void> StrictPipelineOrchestrator::reportCallerOwnedLocalAIFailure(
    AISubprocessError error, std::string context, AIOperationalMode modeAtStart) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = shared_from_this();
  // The caller has to read modeAtStart before its request begins. Read after the failure, it would
  // hide a change of mode made while the request ran.
  asio::awaitable<void> report = RecoverySteps::reportCallerOwnedLocalAIFailure(
      *self, std::move(error), std::move(context), modeAtStart);
  auto onQueue = platform::awaitOn(queue().executor(), std::move(report));
  co_await std::move(onQueue);
}

}  // namespace quorvel
