#include "pipeline/PipelineWatchdogSteps.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "ai/AISubprocess.h"
#include "ai/AISubprocessError.h"
#include "ai/LocalAIStartupGate.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/processing/PipelineCandidates.h"
#include "database/processing/ProcessingStateStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineObserverSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineParkSteps.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace quorvel {

using WatchdogSteps = StrictPipelineOrchestrator::WatchdogSteps;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using ParkSteps = StrictPipelineOrchestrator::ParkSteps;
using RecoverySteps = StrictPipelineOrchestrator::RecoverySteps;
using State = PipelineOrchestratorState;

namespace {

// "12.3s ago": the time since the uptime, one decimal.
std::string agoText(State::Uptime now, State::Uptime since) {
  return fixedDecimalText(std::chrono::duration<double>(now - since).count(), 1) + "s ago";
}

bool waitingForLocalAI(const StrictPipelineOrchestrator& self) {
  if (CoreSteps::currentMode(self) != AIOperationalMode::mixed) return false;
  const LocalAIStartupDecision::Kind decision =
      RecoverySteps::effectiveLocalAIStartupDecision(self, CoreSteps::now(self)).kind;
  return decision == LocalAIStartupDecision::Kind::backingOff ||
         decision == LocalAIStartupDecision::Kind::terminalPaused;
}

}  // namespace

void WatchdogSteps::startWatchdogIfNeeded(StrictPipelineOrchestrator& self) {
  startIfNeeded(self, Kind::stall, self.state().watchdogTask);
}

void WatchdogSteps::startLivenessWatchdogIfNeeded(StrictPipelineOrchestrator& self) {
  startIfNeeded(self, Kind::liveness, self.state().livenessWatchdogTask);
}

void WatchdogSteps::startIfNeeded(StrictPipelineOrchestrator& self, Kind kind,
                                  std::optional<PipelineTask>& slot) {
  if (slot) return;
  State& s = self.state();
  slot = PipelineTask::start(s.queue->executor(),
                             [weak = self.weak_from_this(), kind, &clock = s.clock](PipelineTask::Mark mark) {
                               return watchdogTask(weak, kind, clock, std::move(mark));
                             });
}

// Holds the orchestrator only for a check, so that a sleeping watchdog never keeps it alive.
asio::awaitable<void> WatchdogSteps::watchdogTask(std::weak_ptr<StrictPipelineOrchestrator> weak, Kind kind,
                                                  platform::Clock& clock, PipelineTask::Mark mark) {
  for (;;) {
    if (weak.expired()) co_return;
    if (!co_await PipelineTask::sleepUnlessCancelled(clock, kPeriod)) co_return;
    if (mark->load()) co_return;
    const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock();
    if (!self) co_return;
    if (kind == Kind::stall) {
      co_await evaluateWatchdog(*self);
    } else {
      co_await CoreSteps::ensureProcessingLoopForLivenessWatchdog(*self);
    }
  }
}

asio::awaitable<void> WatchdogSteps::evaluateWatchdog(StrictPipelineOrchestrator& self) {
  State& s = self.state();
  if (s.systemSleeping || s.libraryStorageFaulted || s.isSetSwitchDraining) co_return;
  // The cached limits stay fresh even while the loop is stuck.
  StrictPipelineOrchestrator::ObserverSteps::scheduleGovernorSnapshotRefresh(self);
  // The governor allows no work: nothing is expected to move.
  if (s.cachedLimits.embeddings <= 0 && s.cachedLimits.llm <= 0) co_return;
  const State::Uptime now = CoreSteps::uptime(self);
  // A park within its time, and a wait for the local helper, count as alive.
  if (ParkSteps::currentParkIsWithinContract(self, now) || waitingForLocalAI(self)) {
    s.lastLoopTickUptime = now;
    s.lastProgressUptime = now;
    co_return;
  }
  const State::Date staleBefore = CoreSteps::now(self) - State::inProgressStalenessThreshold;
  auto read = CoreSteps::read(
      self, [staleBefore](SourcesDatabase& db) { return db.processing().watchdogMetrics(staleBefore); });
  const WatchdogMetrics metrics = co_await std::move(read);
  if (!metrics.hasCandidates && metrics.inProgressCount < 1) {
    s.lastProgressUptime = now;
    co_return;
  }
  const State::Uptime lastTick = s.lastLoopTickUptime;
  // A helper start-up or request still within its allowed time.
  const std::optional<AISubprocess::LivenessContractSnapshot> contract =
      co_await s.subprocess.activeLivenessContract();
  if (contract && contract->isWithinContract(now, State::helperLivenessContractGrace)) co_return;

  const std::chrono::steady_clock::duration progressThreshold =
      CoreSteps::currentMode(self) == AIOperationalMode::online
          ? std::chrono::steady_clock::duration(kOnlineProgressStallThreshold)
          : std::chrono::steady_clock::duration(State::progressStallThreshold);
  const bool loopStalled = now - lastTick > State::loopStallThreshold;
  const bool progressStalled = now - s.lastProgressUptime > progressThreshold;
  const bool stuck = metrics.hasCandidates
                         ? loopStalled || progressStalled
                         : loopStalled || progressStalled || metrics.staleInProgressCount > 0;
  if (!stuck) co_return;
  auto recovery =
      recover(self, "Watchdog recovery (loopStalled=" + boolText(loopStalled) + ", progressStalled=" +
                        boolText(progressStalled) + ", hasCandidates=" + boolText(metrics.hasCandidates) +
                        ", inProgress=" + std::to_string(metrics.inProgressCount) +
                        ", staleInProgress=" + std::to_string(metrics.staleInProgressCount) + ")");
  co_await std::move(recovery);
}

asio::awaitable<void> WatchdogSteps::recover(StrictPipelineOrchestrator& self, std::string reason) {
  State& s = self.state();
  const AIOperationalMode modeAtStart = CoreSteps::currentMode(self);
  const std::uint64_t epoch = s.localAIRecoveryEpoch;
  // The restarted loop gets a full threshold before the next recovery: nothing else marks progress
  // while a lasting gate (no key, no credits, a long hold) keeps the waiting work where it is.
  const auto restartLoop = [&self] {
    CoreSteps::ensureProcessingLoop(self, false);
    CoreSteps::markProgress(self);
  };
  logStateDump(self, reason);
  auto heal = s.stageWork.selfHealPipelineInvariantsIfNeeded(self, CoreSteps::now(self), true,
                                                             std::string(kSelfHealReason));
  co_await std::move(heal);
  // A local-AI retry came meanwhile: it owns the loop now.
  if (s.localAIRecoveryEpoch != epoch) co_return;
  co_await s.stageWork.cancelInFlightWork(self);
  if (s.localAIRecoveryEpoch != epoch) {
    restartLoop();
    co_return;
  }
  auto kill = s.subprocess.performKill(AISubprocessKillReason::watchdog, true, std::nullopt);
  const AISubprocess::KillOutcome outcome = co_await std::move(kill);
  if (s.localAIRecoveryEpoch != epoch) {
    restartLoop();
    co_return;
  }
  if (modeAtStart == AIOperationalMode::mixed && outcome.kind == AISubprocess::KillOutcome::Kind::ownedKill &&
      outcome.incident && outcome.incident->reason == AISubprocessKillReason::watchdog) {
    auto note = RecoverySteps::noteHelperInfrastructureBlocked(
        self, std::make_exception_ptr(AISubprocessError::processKilledForIncident(*outcome.incident)),
        std::string(kRecoveryContext), true);
    co_await std::move(note);
  }
  if (CoreSteps::currentMode(self) == AIOperationalMode::mixed &&
      s.localAIRecoveryState.kind == LocalAIRecoveryState::Kind::terminalPaused) {
    co_return;
  }
  restartLoop();
}

void WatchdogSteps::logStateDump(const StrictPipelineOrchestrator& self, std::string_view reason) {
  const State& s = self.state();
  LogWarning("Watchdog state: " + std::string(reason) + "\npendingKick=" + boolText(s.pendingKick) +
                 " helperReady=" + boolText(s.helperReady) + " kickVersion=" + std::to_string(s.kickVersion) +
                 "\nlastLoopTick=" + agoText(CoreSteps::uptime(self), s.lastLoopTickUptime) +
                 "\nlastProgress=" + agoText(CoreSteps::uptime(self), s.lastProgressUptime),
             LogCategory::scheduler);
}

}  // namespace quorvel
