#include "pipeline/PipelineObserverSteps.h"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ai/AISubprocess.h"
#include "ai/ProcessingQueueManager.h"
#include "ai/RuntimeGovernor.h"
#include "core/models/AIOperationalMode.h"
#include "database/ItemNotifications.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineGateSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineParkSteps.h"
#include "pipeline/PipelinePredicateSteps.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineRequestSteps.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinatorVocabulary.h"

namespace quorvel {

using ObserverSteps = StrictPipelineOrchestrator::ObserverSteps;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using GateSteps = StrictPipelineOrchestrator::GateSteps;
using ParkSteps = StrictPipelineOrchestrator::ParkSteps;
using PredicateSteps = StrictPipelineOrchestrator::PredicateSteps;
using RecoverySteps = StrictPipelineOrchestrator::RecoverySteps;
using RequestSteps = StrictPipelineOrchestrator::RequestSteps;
using State = PipelineOrchestratorState;

namespace {

constexpr std::string_view kSleepFallbackPruneReason = "system_will_sleep";

// What a notice does on the orchestrator's queue.
using NoticeWork = std::function<asio::awaitable<void>(StrictPipelineOrchestrator& self,
                                                       const platform::Notification& notice)>;

RuntimeGovernor& governorOf(RuntimeGovernor* option) {
  return option != nullptr ? *option : RuntimeGovernor::shared();
}

// The work runs only while the orchestrator exists, holding it until the work is done.
asio::awaitable<void> runIfAlive(std::weak_ptr<StrictPipelineOrchestrator> weak, NoticeWork work,
                                 platform::Notification notice) {
  const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock();
  if (!self) co_return;
  asio::awaitable<void> running = work(*self, notice);
  co_await std::move(running);
}

void startOnQueue(const asio::any_io_executor& queue, std::weak_ptr<StrictPipelineOrchestrator> weak,
                  NoticeWork work, platform::Notification notice) {
  platform::coSpawn(queue, runIfAlive(std::move(weak), std::move(work), std::move(notice)));
}

// The handler runs on the main queue and only starts the work: it never touches the orchestrator,
// whose queue it reaches through a copy of the queue's executor.
void observe(StrictPipelineOrchestrator& self, std::string_view name, NoticeWork work) {
  State& s = self.state();
  s.observations.push_back(s.notificationCenter.addObserver(
      std::string(name), s.mainQueue.executor(),
      [weak = self.weak_from_this(), queue = s.queue->executor(), work = std::move(work)](
          const platform::Notification& notice) { startOnQueue(queue, weak, work, notice); }));
}

template <asio::awaitable<void> (*Handler)(StrictPipelineOrchestrator&)>
NoticeWork ignoringPayload() {
  return [](StrictPipelineOrchestrator& self, const platform::Notification&) { return Handler(self); };
}

asio::awaitable<void> cancelAllWork(StrictPipelineOrchestrator& self) {
  co_await self.state().stageWork.cancelInFlightWork(self);
}

asio::awaitable<void> helperLifecycleEvent(StrictPipelineOrchestrator& self,
                                           const platform::Notification& notice) {
  return RecoverySteps::handleHelperLifecycleEvent(self, notice);
}

asio::awaitable<void> activeSourcesChanged(StrictPipelineOrchestrator& self,
                                           const platform::Notification& notice) {
  ObserverSteps::handleActiveSourcesChanged(self, notice);
  co_return;
}

// The governor's reading, taken on the main queue where the governor lives.
struct GovernorReading {
  LaneLimits limits;
  ThrottleMode mode = ThrottleMode::balanced;
};

GovernorReading readGovernor(RuntimeGovernor* option) {
  const RuntimeGovernor& governor = governorOf(option);
  return {governor.currentLimits(), governor.mode()};
}

NoticeWork applyReading(GovernorReading reading) {
  return [reading](StrictPipelineOrchestrator& self, const platform::Notification&) {
    return ObserverSteps::handleGovernorSnapshot(self, reading.limits, reading.mode);
  };
}

}  // namespace

void ObserverSteps::registerObservers(StrictPipelineOrchestrator& self) {
  State& s = self.state();
  // The governor is read by the main-queue handler itself, then the reading travels as a value.
  s.observations.push_back(s.notificationCenter.addObserver(
      std::string(quorvelRuntimeGovernorChanged), s.mainQueue.executor(),
      [weak = self.weak_from_this(), queue = s.queue->executor(),
       governor = s.runtimeGovernorOption](const platform::Notification& notice) {
        startOnQueue(queue, weak, applyReading(readGovernor(governor)), notice);
      }));
  observe(self, quorvelCancelAllWork, ignoringPayload<&cancelAllWork>());
  observe(self, quorvelSystemWillSleep, ignoringPayload<&ObserverSteps::handleSystemWillSleep>());
  observe(self, quorvelSystemDidWake, ignoringPayload<&ObserverSteps::handleSystemDidWake>());
  observe(self, quorvelAISubprocessReady, ignoringPayload<&ObserverSteps::onHelperReady>());
  observe(self, quorvelAISubprocessRequestCompleted, &helperLifecycleEvent);
  observe(self, quorvelAISubprocessUnexpectedTermination, &helperLifecycleEvent);
  observe(self, quorvelActiveSourcesChanged, &activeSourcesChanged);
  observe(self, quorvelTimelineFirstSnapshotRendered,
          ignoringPayload<&ObserverSteps::handleTimelineFirstSnapshotRendered>());
  // Told on the orchestrator's queue itself, from the database's write queue.
  const auto storageChanged = [weak = self.weak_from_this(),
                               queue = s.queue->executor()](std::optional<StorageFault> fault) {
    startOnQueue(queue, weak,
                 [fault](StrictPipelineOrchestrator& self, const platform::Notification&) {
                   return ObserverSteps::handleLibraryStorageChange(self, fault);
                 },
                 {});
  };
  s.libraryStorageObservation = s.db.storageHealth().observe(s.queue->executor(), storageChanged);
  // A fault that began before (a start on a full disk) is told as one that begins now; its end
  // comes through the observation.
  if (const std::optional<StorageFault> fault = s.db.storageHealth().fault()) storageChanged(fault);
}

asio::awaitable<void> ObserverSteps::handleLibraryStorageChange(StrictPipelineOrchestrator& self,
                                                                std::optional<StorageFault> fault) {
  State& s = self.state();
  if (fault) {
    // A fault that becomes another (a full disk whose library file was then replaced) says so.
    GateSteps::showLibraryStorageFault(self, *fault);
    if (s.libraryStorageFaulted) co_return;
    s.libraryStorageFaulted = true;
    // What the stages finish now could not be stored: they stop, and are run again afterwards.
    co_await s.stageWork.cancelInFlightWork(self);
    co_return;
  }
  if (!s.libraryStorageFaulted) co_return;
  s.libraryStorageFaulted = false;
  // The runs that met a refused write left their items in progress, as a restart would find them.
  co_await s.stageWork.recoverOrphanedItems(self);
  GateSteps::updateGateStatus(self, GateSteps::kRunning, std::nullopt, false);
  CoreSteps::kick(self);
}

void ObserverSteps::scheduleGovernorSnapshotRefresh(StrictPipelineOrchestrator& self) {
  State& s = self.state();
  if (s.governorRefreshInFlight) return;
  s.governorRefreshInFlight = true;
  s.mainQueue.post(
      [weak = self.weak_from_this(), queue = s.queue->executor(), governor = s.runtimeGovernorOption] {
        const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock();
        if (!self) return;
        ++self->state().governorReadCountForTesting;
        startOnQueue(queue, weak, applyReading(readGovernor(governor)), {});
      });
}

asio::awaitable<void> ObserverSteps::handleGovernorSnapshot(StrictPipelineOrchestrator& self,
                                                            LaneLimits limits, ThrottleMode mode) {
  State& s = self.state();
  const bool changed = limits != s.cachedLimits || mode != s.cachedMode;
  s.cachedLimits = limits;
  s.cachedMode = mode;
  const std::uint64_t version = changed ? CoreSteps::bumpKickVersion(self) : s.kickVersion;
  const bool ready = co_await s.subprocess.isReadyForWork();
  s.governorRefreshInFlight = false;
  // A newer kick, retry or reading came meanwhile: the answer may be stale, so read again.
  if (s.kickVersion != version) {
    scheduleGovernorSnapshotRefresh(self);
    co_return;
  }
  s.helperReady = ready;
  if (changed) s.pendingKick = true;
  if (ready) {
    RecoverySteps::noteHelperReady(self);
    RecoverySteps::clearExpiredRetryDeadlineIfNeeded(self, CoreSteps::now(self));
  }
  if (RecoverySteps::localAITerminalPausedInMixedMode(self)) {
    s.pendingKick = false;
    ParkSteps::endPark(self, s.processingGeneration);
    if (s.processingTask) s.processingTask->cancel();
    s.processingTask.reset();
    RecoverySteps::showTerminalPauseGate(self);
    co_return;
  }
  // Work already running finishes; the loop's pause gate reads the new limits at its next pass.
  if (ready && s.maintenanceHoldCount < 1 && (limits.embeddings > 0 || limits.llm > 0)) {
    CoreSteps::ensureProcessingLoop(self, false);
  } else {
    s.pendingKick = true;
  }
}

asio::awaitable<void> ObserverSteps::handleTimelineFirstSnapshotRendered(StrictPipelineOrchestrator& self) {
  State& s = self.state();
  s.startupTimelineReady = true;
  const State::Uptime now = CoreSteps::uptime(self);
  if (now < s.startupEarliestUptime) {
    const std::chrono::duration<double, std::milli> left = s.startupEarliestUptime - now;
    const auto remaining = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(left.count())));
    GateSteps::updateGateStatus(
        self, GateSteps::kWaitingForUI,
        std::string(GateSteps::kMinimumDelayPrefix) + std::to_string(remaining) + "ms", false);
  } else {
    GateSteps::updateGateStatus(self, GateSteps::kRunning, std::nullopt, false);
  }
  // The loop's own start-up gate waits out the rest.
  CoreSteps::ensureProcessingLoop(self, false);
  co_return;
}

asio::awaitable<void> ObserverSteps::handleSystemWillSleep(StrictPipelineOrchestrator& self) {
  State& s = self.state();
  s.systemSleeping = true;
  PredicateSteps::pruneLoggedFallbacksIfNeeded(self, CoreSteps::now(self), kSleepFallbackPruneReason, true);
  co_await s.stageWork.cancelInFlightWork(self);
  if (CoreSteps::currentMode(self) == AIOperationalMode::mixed) {
    co_await s.subprocess.killProcess(AISubprocessKillReason::sleep);
  }
}

asio::awaitable<void> ObserverSteps::handleSystemDidWake(StrictPipelineOrchestrator& self) {
  self.state().systemSleeping = false;
  CoreSteps::kick(self);
  co_return;
}

asio::awaitable<void> ObserverSteps::onHelperReady(StrictPipelineOrchestrator& self) {
  CoreSteps::bumpKickVersion(self);
  RecoverySteps::noteHelperReady(self);
  RecoverySteps::clearExpiredRetryDeadlineIfNeeded(self, CoreSteps::now(self));
  co_await self.state().stageWork.recoverOrphanedItems(self);
  CoreSteps::ensureProcessingLoop(self, false);
}

void ObserverSteps::handleActiveSourcesChanged(StrictPipelineOrchestrator& self,
                                               const platform::Notification& notification) {
  State& s = self.state();
  const std::optional<ActiveSourcesChangeEvent> event = ActiveSourcesChangeEvent::decode(notification);
  const std::string currentSetId = RequestSteps::currentSetIdentifier(self);
  // New sources of the current Set leave every request valid; only the internal flags may be new.
  if (event && (currentSetId.empty() || currentSetId == event->setId) &&
      event->changeKind == ActiveSourcesChangeKind::added && !event->changedNamespaces.empty()) {
    s.sourceInternalCache.clear();
    ++s.activeSourcesAddedFastPathCountForTesting;
    return;
  }
  ++s.activeSourcesFullResetCountForTesting;
  s.forcedLLM.clear();
  s.frontLLMQueue.clear();
  s.visibilityStart.clear();
  s.boostedPaths.clear();
  s.sourceInternalCache.clear();
  s.lastOCRMetricsUpdate = State::kDistantPast;
  s.mainQueue.post(
      [manager = s.processingQueueManagerOption] { State::processingQueueManagerOf(manager).endOCR(); });
}

}  // namespace quorvel
