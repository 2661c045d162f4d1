/*
 * Starts the processing loop, wakes it and replaces it when it stalls, working on the shared
 * PipelineOrchestratorState. A kick sets the pending flag, ends a park and goes on to
 * ensureProcessingLoop, where bootstrap and the liveness watchdog also end up, so a loop is
 * created in one place. Each new loop takes the next generation number, and the stall test
 * compares the steady clock with the stored time of the last tick. kick and ensureProcessingLoop
 * must run on the orchestrator's queue, because they change that state without a lock.
 */
#include "pipeline/PipelineCoreSteps.h"

#include <string>

#include "ai/AISubprocess.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "pipeline/PipelineGateSteps.h"
#include "pipeline/PipelineLoopSteps.h"
#include "pipeline/PipelineObserverSteps.h"
#include "pipeline/PipelineParkSteps.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineWatchdogSteps.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/SerialQueue.h"

namespace quorvel {

using CoreSteps = StrictPipelineOrchestrator::CoreSteps;

// The shared pointer is taken by value so that the coroutine's own frame keeps the orchestrator
// alive across the waits below.
asio::awaitable<void> CoreSteps::bootstrap(std::shared_ptr<StrictPipelineOrchestrator> self) {
  PipelineOrchestratorState& s = self->state();
  StrictPipelineOrchestrator::ObserverSteps::registerObservers(*self);
  // Sources still waiting for the user's answer to a cost warning stay held after a restart.
  co_await s.costWarningMeter.rehydratePendingHolds();
  StrictPipelineOrchestrator::ObserverSteps::scheduleGovernorSnapshotRefresh(*self);
  // Awaited before the loop starts, so that the loop's first pass does not run alongside the
  // recovery of the same items.
  co_await s.stageWork.recoverOrphanedItems(*self);
  StrictPipelineOrchestrator::WatchdogSteps::startWatchdogIfNeeded(*self);
  StrictPipelineOrchestrator::WatchdogSteps::startLivenessWatchdogIfNeeded(*self);
  ensureProcessingLoop(*self, false);
}

void CoreSteps::kick(StrictPipelineOrchestrator& self) {
  assertOnQueue(self, "kick()");
  PipelineOrchestratorState& s = self.state();
  // Set before the early returns, so a kick that arrives during sleep, a storage fault or a
  // maintenance hold is remembered although no loop starts for it.
  s.pendingKick = true;
  // The wake handler kicks again, and so does the end of a library storage fault.
  if (s.systemSleeping || s.libraryStorageFaulted) return;
  // A parked loop may sleep for 30 s: it is replaced instead of waited for.
  ParkSteps::cancelCurrentParkIfNeeded(self);
  // The release of the last hold kicks again.
  if (s.maintenanceHoldCount > 0) return;
  bumpKickVersion(self);
  if (currentMode(self) == AIOperationalMode::mixed) {
    const Date date = now(self);
    const LocalAIStartupDecision decision = RecoverySteps::effectiveLocalAIStartupDecision(self, date);
    switch (decision.kind) {
      case LocalAIStartupDecision::Kind::terminalPaused:
        // A terminal pause is the one branch that drops the pending kick and takes the running
        // loop down. The park is ended under the present generation before the task goes, and the
        // gate text is shown last.
        s.pendingKick = false;
        ParkSteps::endPark(self, s.processingGeneration);
        if (s.processingTask) s.processingTask->cancel();
        s.processingTask.reset();
        RecoverySteps::showTerminalPauseGate(self);
        return;
      case LocalAIStartupDecision::Kind::backingOff:
        // Backing off still ensures a loop, with the kick left pending; the gate status only tells
        // the user how long the wait is.
        s.pendingKick = true;
        GateSteps::updateGateStatus(
            self, GateSteps::kLocalAIUnavailable,
            std::string(GateSteps::kRetryInPrefix) +
                StrictPipelineOrchestrator::formatGateDelay(LoopSteps::secondsUntil(date, decision.until)),
            true);
        ensureProcessingLoop(self, false);
        return;
      case LocalAIStartupDecision::Kind::allowed:
        break;
    }
  }
  s.pendingKick = true;
  ensureProcessingLoop(self, false);
}

void CoreSteps::ensureProcessingLoop(StrictPipelineOrchestrator& self, bool forceRestartIfStalled) {
  assertOnQueue(self, "ensureProcessingLoop(forceRestartIfStalled:)");
  PipelineOrchestratorState& s = self.state();
  if (s.systemSleeping || s.libraryStorageFaulted) return;
  if (RecoverySteps::localAITerminalPausedInMixedMode(self)) {
    RecoverySteps::showTerminalPauseGate(self);
    return;
  }
  // A live task is left alone unless a restart is allowed and its last tick is older than the
  // threshold. With a threshold of 20 s and a tick at 100 s, a call at 120 s keeps the loop (20 <=
  // 20), and a call at 121 s cancels and replaces it.
  if (s.processingTask && !s.processingTask->isCancelled()) {
    if (!forceRestartIfStalled) return;
    if (uptime(self) - s.lastLoopTickUptime <= PipelineOrchestratorState::loopStallThreshold) return;
    s.processingTask->cancel();
    s.processingTask.reset();
    ParkSteps::endPark(self, s.processingGeneration);
  }
  // A cancelled task counts as none.
  ParkSteps::endPark(self, s.processingGeneration);
  // Raised after the old park has ended, since endPark is given the generation that park belongs
  // to.
  const std::uint64_t generation = ++s.processingGeneration;
  // The task holds a weak pointer, so a running loop does not keep the orchestrator alive. The
  // clock is captured by reference and must outlive the task.
  s.processingTask = PipelineTask::start(s.queue->executor(), [weak = self.weak_from_this(), generation,
                                                               &clock = s.clock](PipelineTask::Mark mark) {
    return LoopSteps::processingLoop(weak, ProcessingLoopRun{generation, std::move(mark)}, clock);
  });
}

asio::awaitable<void> CoreSteps::ensureProcessingLoopForLivenessWatchdog(StrictPipelineOrchestrator& self) {
  PipelineOrchestratorState& s = self.state();
  const Uptime nowUptime = uptime(self);
  // A park within its time counts as life.
  if (ParkSteps::currentParkIsWithinContract(self, nowUptime)) {
    // Moving both marks forward restarts the stall measurement from now, so time spent in a
    // legitimate park is not counted against the loop once the park is over.
    s.lastLoopTickUptime = nowUptime;
    s.lastProgressUptime = nowUptime;
    co_return;
  }
  // So does waiting for local AI.
  if (currentMode(self) == AIOperationalMode::mixed) {
    const LocalAIStartupDecision::Kind decision =
        RecoverySteps::effectiveLocalAIStartupDecision(self, now(self)).kind;
    if (decision == LocalAIStartupDecision::Kind::backingOff ||
        decision == LocalAIStartupDecision::Kind::terminalPaused) {
      s.lastLoopTickUptime = nowUptime;
      s.lastProgressUptime = nowUptime;
      co_return;
    }
  }
  // The loop may be blocked on a helper request still within its allowed time.
  const std::optional<AISubprocess::LivenessContractSnapshot> contract =
      co_await s.subprocess.activeLivenessContract();
  // This case leaves the marks as they are: the stall clock keeps running, and the next check
  // after the contract has run out can replace the loop at once.
  if (contract &&
      contract->isWithinContract(nowUptime, PipelineOrchestratorState::helperLivenessContractGrace)) {
    co_return;
  }
  // The state may have changed during the wait above; ensureProcessingLoop reads sleep, pause,
  // task and uptime afresh, so nothing is decided here on old values.
  ensureProcessingLoop(self, true);
}

std::uint64_t CoreSteps::bumpKickVersion(StrictPipelineOrchestrator& self) {
  return ++self.state().kickVersion;
}

// Feeds the stall test in ensureProcessingLoop; a loop that stops refreshing this mark becomes
// replaceable once the threshold has passed.
void CoreSteps::markLoopTick(StrictPipelineOrchestrator& self) {
  self.state().lastLoopTickUptime = uptime(self);
}

void CoreSteps::markProgress(StrictPipelineOrchestrator& self) {
  self.state().lastProgressUptime = uptime(self);
}

AIOperationalMode CoreSteps::currentMode(const StrictPipelineOrchestrator& self) {
  return AIOperationalModeSettings::current(self.state().defaults);
}

// Steady time, for measuring ages: a change of the system's clock cannot make a healthy loop look
// stalled. Deadlines such as a retry's end are wall times and are compared with now() instead.
CoreSteps::Uptime CoreSteps::uptime(const StrictPipelineOrchestrator& self) {
  return self.state().clock.steadyNow();
}

CoreSteps::Date CoreSteps::now(const StrictPipelineOrchestrator& self) {
  return self.state().clock.wallNow();
}

void CoreSteps::assertOnQueue(const StrictPipelineOrchestrator& self, std::string_view operation) {
  if (!self.queue().isCurrent()) {
    platform::fatalError("StrictPipelineOrchestrator off-queue access in " + std::string(operation));
  }
}

}  // namespace quorvel
