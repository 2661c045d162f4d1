/*
 * Turns helper failures, lifecycle events and user retries into one stored recovery state, and
 * drives the processing loop from it. Failures enter through noteHelperInfrastructureBlocked,
 * which filters out what must not count and then stores a back-off or a terminal pause. Each state
 * change here goes through transitionLocalAIRecoveryState, which also publishes the start-up
 * decision and arms the timed wake that later restarts the loop. Lifecycle events and failure
 * reports share sequence marks in the orchestrator's state, so one incident seen along two paths
 * is counted once. The state is written before health reports are awaited, because other work may
 * run during that suspension.
 */
#include "pipeline/PipelineRecoverySteps.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "ai/HardwareCapabilities.h"
#include "ai/LocalAIHealthMonitor.h"
#include "core/diagnostics/ErrorDescription.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineGateSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineParkSteps.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"

namespace quorvel {

using RecoverySteps = StrictPipelineOrchestrator::RecoverySteps;
using RecoveryState = StrictPipelineOrchestrator::LocalAIRecoveryState;
using State = PipelineOrchestratorState;

namespace {

bool isMixed(const StrictPipelineOrchestrator& self) {
  return StrictPipelineOrchestrator::CoreSteps::currentMode(self) == AIOperationalMode::mixed;
}

// The error as the local helper's own, when it is one.
std::optional<AISubprocessError> asSubprocessError(const std::exception_ptr& error) {
  // std::rethrow_exception needs a non-null pointer, so an empty one answers none here.
  if (!error) return std::nullopt;
  try {
    // An exception_ptr can be examined only by throwing it again. The match is returned as a copy,
    // and any other exception is swallowed here while the caller still holds the original pointer.
    std::rethrow_exception(error);
  } catch (const AISubprocessError& failure) {
    return failure;
  } catch (...) {
    return std::nullopt;
  }
}

// min(5 s × 2^(n−1), 60 s): 5, 10, 20 and 40 s for the first four failures.
std::chrono::seconds retryDelayAfter(int failures) {
  std::chrono::seconds delay = State::helperStartRetryDelay;
  // The loop stops once the cap is reached, so a large count cannot overflow the delay. A fifth
  // failure would double 5 s four times to 80 s, which the last line cuts to 60 s; a count of 0 or
  // 1 gives the base delay.
  for (int step = 1; step < failures && delay < RecoverySteps::kMaximumRetryDelay; ++step) delay *= 2;
  return std::min(delay, RecoverySteps::kMaximumRetryDelay);
}

std::string formattedSeconds(std::chrono::system_clock::duration duration) {
  return StrictPipelineOrchestrator::formatGateDelay(std::chrono::duration<double>(duration).count());
}

}  // namespace

// ---- Derived values -------------------------------------------------------------------------------

int RecoverySteps::helperConsecutiveFailureCount(const StrictPipelineOrchestrator& self) {
  return self.state().localAIRecoveryState.consecutiveFailures;
}

bool RecoverySteps::localAITerminalPaused(const StrictPipelineOrchestrator& self) {
  return self.state().localAIRecoveryState.kind == RecoveryState::Kind::terminalPaused;
}

std::optional<std::string> RecoverySteps::localAITerminalDetail(const StrictPipelineOrchestrator& self) {
  // The stored detail is handed out only for a terminal pause, so callers can take a value as
  // proof of that state.
  if (!localAITerminalPaused(self)) return std::nullopt;
  return self.state().localAIRecoveryState.detail;
}

bool RecoverySteps::localAITerminalPausedInMixedMode(const StrictPipelineOrchestrator& self) {
  return isMixed(self) && localAITerminalPaused(self);
}

LocalAIStartupDecision RecoverySteps::effectiveLocalAIStartupDecision(const StrictPipelineOrchestrator& self,
                                                                      Date now) {
  return self.state().startupGateStore.snapshot().effectiveDecision(now);
}

LocalAIStartupDecision RecoverySteps::startupDecision(const LocalAIRecoveryState& state) {
  // The pause is tested first and wins over any deadline. A tracking state without a deadline is
  // allowed whatever its count: after two failures and an elapsed back-off, the helper may start
  // again although the count is still 2.
  if (state.kind == RecoveryState::Kind::terminalPaused)
    return LocalAIStartupDecision::terminalPaused(state.detail);
  if (state.retryNotBefore) return LocalAIStartupDecision::backingOff(*state.retryNotBefore);
  return LocalAIStartupDecision::allowed();
}

std::optional<std::string> RecoverySteps::hardwareUnavailableReasonForMixedMode(
    const StrictPipelineOrchestrator& self) {
  if (!isMixed(self)) return std::nullopt;
  const std::uint64_t memory = self.state().physicalMemoryBytes();
  if (HardwareCapabilities::supportsLocalAI(memory)) return std::nullopt;
  // An unsupported machine always yields a reason, since callers read none as "local AI can run".
  return HardwareCapabilities::localAIUnavailableReason(memory).value_or(
      std::string(HardwareCapabilities::kUnavailableFallbackReason));
}

bool RecoverySteps::localHelperInfrastructureError(const StrictPipelineOrchestrator& self,
                                                   const std::exception_ptr& error) {
  if (!isMixed(self)) return false;
  const std::optional<AISubprocessError> failure = asSubprocessError(error);
  if (!failure) return false;
  // Kills are matched by kind without looking at their reason, so an intentional kill also answers
  // true. Whether a failure is counted is decided separately, in noteHelperInfrastructureBlocked.
  if (failure->kind() == AISubprocessError::Kind::processKilled ||
      failure->kind() == AISubprocessError::Kind::processKilledWithReason) {
    return true;
  }
  return failure->isLocalInfrastructureBlocked();
}

// ---- The recovery state -------------------------------------------------------------------------

LocalAIStartupGateSnapshot RecoverySteps::transitionLocalAIRecoveryState(StrictPipelineOrchestrator& self,
                                                                         LocalAIRecoveryState newState) {
  CoreSteps::assertOnQueue(self, "transitionLocalAIRecoveryState(to:)");
  State& s = self.state();
  // An equal state returns before anything is published or cancelled, so a wake already armed for
  // the same deadline keeps running under the revision it was given.
  if (newState == s.localAIRecoveryState) return s.startupGateStore.snapshot();
  s.localAIRecoveryState = std::move(newState);
  // Publishing comes before arming, because the new wake must carry the revision of this very
  // publication; handleLocalAIRetryWake drops a wake whose revision is no longer current.
  const LocalAIStartupGateSnapshot snapshot =
      s.startupGateStore.publish(startupDecision(s.localAIRecoveryState));
  // The previous wake is dropped on every change, leaving at most one armed. When the wake itself
  // made this call, it cancels its own task, and retryWake has nothing left to await after that.
  if (s.localAIRetryWakeTask) s.localAIRetryWakeTask->cancel();
  s.localAIRetryWakeTask.reset();
  const RecoveryState& stored = s.localAIRecoveryState;
  if (stored.kind == RecoveryState::Kind::tracking && stored.retryNotBefore) {
    s.localAIRetryWakeTask =
        PipelineTask::start(s.queue->executor(), [weak = self.weak_from_this(), &clock = s.clock,
                                                  deadline = *stored.retryNotBefore,
                                                  revision = snapshot.revision](PipelineTask::Mark mark) {
          return retryWake(weak, clock, deadline, revision, std::move(mark));
        });
  }
  return snapshot;
}

asio::awaitable<void> RecoverySteps::retryWake(std::weak_ptr<StrictPipelineOrchestrator> weak,
                                               platform::Clock& clock, Date deadline, std::uint64_t revision,
                                               PipelineTask::Mark mark) {
  // The mark is read before the wait and again after it, since a newer transition can cancel the
  // task at either moment.
  if (mark->load()) co_return;
  const std::chrono::nanoseconds interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock.wallNow());
  if (interval > std::chrono::nanoseconds::zero()) {
    try {
      co_await clock.sleep(interval);
    } catch (const std::system_error& failure) {
      // A cancelled sleep ends the task.
      if (failure.code() == asio::error::operation_aborted) co_return;
      throw;
    }
  } else {
    co_await platform::yieldNow();
  }
  if (mark->load()) co_return;
  // The lock keeps the orchestrator alive for the whole handler; if it is already gone, the wake
  // ends without effect.
  if (const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock()) {
    handleLocalAIRetryWake(*self, deadline, revision);
  }
}

void RecoverySteps::handleLocalAIRetryWake(StrictPipelineOrchestrator& self, Date deadline,
                                           std::uint64_t expectedRevision) {
  State& s = self.state();
  const RecoveryState& state = s.localAIRecoveryState;
  // A wake that lost a race with a newer transition does nothing.
  if (state.kind != RecoveryState::Kind::tracking || !state.retryNotBefore) return;
  if (*state.retryNotBefore != deadline || *state.retryNotBefore > CoreSteps::now(self)) return;
  // The revision catches what the deadline cannot: a newer transition that happened to store the
  // same deadline.
  if (s.startupGateStore.snapshot().revision != expectedRevision) return;
  // Only the deadline is cleared; the failure count stays. With two failures behind it, the next
  // one is the third and waits 20 s instead of starting over at 5 s.
  transitionLocalAIRecoveryState(self, RecoveryState::tracking(state.consecutiveFailures, std::nullopt));
  CoreSteps::bumpKickVersion(self);
  // The kick is recorded and the park cancelled before the loop is ensured, so the loop finds work
  // pending when it runs.
  s.pendingKick = true;
  ParkSteps::cancelCurrentParkIfNeeded(self);
  CoreSteps::ensureProcessingLoop(self, false);
}

std::optional<std::chrono::system_clock::duration> RecoverySteps::helperRetryDelay(
    const StrictPipelineOrchestrator& self, Date now) {
  const RecoveryState& state = self.state().localAIRecoveryState;
  if (state.kind != RecoveryState::Kind::tracking || !state.retryNotBefore) return std::nullopt;
  const std::chrono::system_clock::duration remaining = *state.retryNotBefore - now;
  // A deadline equal to now has already arrived and leaves no delay, the same boundary that
  // clearExpiredRetryDeadlineIfNeeded and the wake use.
  if (remaining <= std::chrono::system_clock::duration::zero()) return std::nullopt;
  return remaining;
}

void RecoverySteps::clearExpiredRetryDeadlineIfNeeded(StrictPipelineOrchestrator& self, Date now) {
  const RecoveryState& state = self.state().localAIRecoveryState;
  if (state.kind != RecoveryState::Kind::tracking || !state.retryNotBefore || *state.retryNotBefore > now)
    return;
  // Keeps the count so that back-off goes on growing, and publishes an allowed decision in place
  // of the elapsed one.
  transitionLocalAIRecoveryState(self, RecoveryState::tracking(state.consecutiveFailures, std::nullopt));
}

// ---- Failures -------------------------------------------------------------------------------------

asio::awaitable<void> RecoverySteps::noteHelperInfrastructureBlocked(StrictPipelineOrchestrator& self,
                                                                     std::exception_ptr error,
                                                                     std::string context,
                                                                     bool ownsWatchdogFailure) {
  State& s = self.state();
  // Readiness is dropped for every error, including those that the filters below leave uncounted.
  s.helperReady = false;
  if (const std::optional<AISubprocessError> failure = asSubprocessError(error)) {
    // A deferral comes from a back-off already in force, as ensureHelperStartedForPipeline throws
    // it. Counting it would let the back-off lengthen itself, so only the gate text changes; a
    // missing date is shown as due now.
    if (failure->kind() == AISubprocessError::Kind::restartDeferred) {
      s.pendingKick = true;
      const Date now = CoreSteps::now(self);
      GateSteps::updateGateStatus(self, GateSteps::kLocalAIUnavailable,
                                  std::string(GateSteps::kRetryInPrefix) +
                                      StrictPipelineOrchestrator::formatGateDelay(
                                          LoopSteps::secondsUntil(now, failure->until().value_or(now))),
                                  true);
      co_return;
    }
    if (failure->isHardwareUnavailable()) {
      // Awaitables are named before they are awaited: g++ 12 destroys a temporary with a
      // destructor inside a co_await expression twice.
      asio::awaitable<void> noting = noteHardwareUnavailable(self, failure->text());
      co_await std::move(noting);
      co_return;
    }
    const std::optional<AISubprocessKillReason>& killReason = failure->killReason();
    // Intentional kills (pause, scroll clamp, sleep, maintenance, mode switch) never count.
    if (killReason && isIntentional(*killReason)) {
      // The helper was stopped on purpose, so the loop is asked to run again, except under a
      // terminal pause, which no kick may undo.
      if (!localAITerminalPaused(self)) s.pendingKick = true;
      co_return;
    }
    // The watchdog counts its own failure.
    if (killReason == AISubprocessKillReason::watchdog && !ownsWatchdogFailure) co_return;
    // Claiming has side effects on the sequence marks, so it comes after the filters above and
    // runs even during a terminal pause. A failure carrying no incident cannot be matched with an
    // earlier one and is counted each time.
    if (failure->failureIncident() && !claimHelperFailureIncident(self, *failure->failureIncident()))
      co_return;
  }
  if (localAITerminalPaused(self)) co_return;

  // From here the failure counts. A third one in a row makes failures 3 and the delay 20 s, so the
  // stored deadline is now plus 20 s.
  const int failures = helperConsecutiveFailureCount(self) + 1;
  const std::string detail = context + ": " + describeException(error);
  if (failures >= State::helperFailureTerminalThreshold) {
    // The state must be stored before showTerminalPauseGate, which reads the detail back from it.
    // Withdrawing the pending kick then leaves no request to run the loop against a paused helper.
    transitionLocalAIRecoveryState(self, RecoveryState::terminalPaused(failures, detail));
    CoreSteps::bumpKickVersion(self);
    s.pendingKick = false;
    showTerminalPauseGate(self);
    asio::awaitable<void> reporting =
        s.healthMonitor.report(LocalAIHealthKind::terminalPaused, std::string(kPausedMessage),
                               std::string(kPausedDetailsPrefix) + detail);
    co_await std::move(reporting);
    co_return;
  }
  s.pendingKick = true;
  const std::chrono::seconds delay = retryDelayAfter(failures);
  // Stored before the report is awaited, so whatever runs during that suspension already sees the
  // new count and deadline.
  transitionLocalAIRecoveryState(self, RecoveryState::tracking(failures, CoreSteps::now(self) + delay));
  GateSteps::updateGateStatus(self, GateSteps::kLocalAIUnavailable, detail, true);
  asio::awaitable<void> reporting =
      s.healthMonitor.report(LocalAIHealthKind::backingOff, std::string(kRestartDelayedMessage),
                             detail + std::string(kRetryingInPrefix) + formattedSeconds(delay) + ".");
  co_await std::move(reporting);
}

bool RecoverySteps::claimHelperFailureIncident(StrictPipelineOrchestrator& self,
                                               const AISubprocess::FailureIncident& incident) {
  State& s = self.state();
  // Only older sequences are refused; an equal one may still be claimed, because
  // handleHelperLifecycleEvent records a termination owned by a pending request without counting
  // it. With 7 last seen and 4 last counted, 6 is refused, 7 is claimed once, and a second 7 is
  // refused.
  if (incident.sequence < s.lastHelperLifecycleSequence) return false;
  s.lastHelperLifecycleSequence = incident.sequence;
  if (s.lastCountedHelperFailureSequence == incident.sequence) return false;
  s.lastCountedHelperFailureSequence = incident.sequence;
  return true;
}

asio::awaitable<void> RecoverySteps::noteHardwareUnavailable(StrictPipelineOrchestrator& self,
                                                             std::string reason) {
  State& s = self.state();
  s.helperReady = false;
  // A hardware refusal is no helper failure: the count and the recovery state stay as they are,
  // and the pending kick is dropped since another attempt would meet the same refusal.
  s.pendingKick = false;
  GateSteps::updateGateStatus(self, GateSteps::kLocalAIUnavailable, reason, false);
  asio::awaitable<void> reporting = s.healthMonitor.report(
      LocalAIHealthKind::hardwareUnavailable, std::string(HardwareCapabilities::kUnavailableFallbackReason),
      reason + std::string(kHardwareDetailsSuffix));
  co_await std::move(reporting);
}

asio::awaitable<LoopPassOutcome> RecoverySteps::parkForHardwareUnavailable(StrictPipelineOrchestrator& self,
                                                                           std::string reason,
                                                                           ProcessingLoopRun run) {
  if (!ParkSteps::beginPark(self, run)) co_return LoopPassOutcome::next();
  asio::awaitable<void> noting = noteHardwareUnavailable(self, std::move(reason));
  co_await std::move(noting);
  // The report suspends, and meanwhile the park may have been cancelled or taken over by another
  // run. Sleeping is right only if this run's generation still holds it.
  if (self.state().parkedProcessingGeneration != run.generation || run.isCancelled()) {
    co_return LoopPassOutcome::next();
  }
  co_return LoopPassOutcome::park(State::parkedIdleSleepNanoseconds);
}

asio::awaitable<void> RecoverySteps::handleHelperLifecycleEvent(StrictPipelineOrchestrator& self,
                                                                platform::Notification notification) {
  const AISubprocess::LifecycleEvent* event = notification.payloadAs<AISubprocess::LifecycleEvent>();
  if (event == nullptr) co_return;
  asio::awaitable<void> handling = handleHelperLifecycleEvent(self, *event);
  co_await std::move(handling);
}

asio::awaitable<void> RecoverySteps::handleHelperLifecycleEvent(StrictPipelineOrchestrator& self,
                                                                AISubprocess::LifecycleEvent event) {
  State& s = self.state();
  if (event.kind == AISubprocess::LifecycleEvent::Kind::unexpectedTermination) {
    s.helperReady = false;
    // Without a reason the termination cannot be judged intentional or not, so it only clears
    // readiness.
    if (!event.reason) co_return;
    // The request that failed reports it.
    if (event.failureOwnedByPendingOperation) {
      // Taking the larger value keeps a late notice from moving the mark backwards. The sequence
      // is marked as seen but not as counted, so the request's own report can still claim it.
      s.lastHelperLifecycleSequence = std::max(s.lastHelperLifecycleSequence, event.sequence);
      co_return;
    }
    if (!isMixed(self) || isIntentional(*event.reason)) co_return;
    const AISubprocess::FailureIncident incident{event.sequence, event.helperGeneration, event.processID,
                                                 *event.reason};
    // Passing false means a watchdog kill noticed here is left for the watchdog's own report to
    // count.
    asio::awaitable<void> noting = noteHelperInfrastructureBlocked(
        self, std::make_exception_ptr(AISubprocessError::processKilledForIncident(incident)),
        std::string(kHelperIdleTerminationContext), false);
    co_await std::move(noting);
    co_return;
  }
  // Any other kind of event is taken as recovery, but only if newer than everything seen. With 8
  // last seen, another 8 is ignored, so a late notice cannot wipe out a failure recorded after it;
  // 9 resets the count.
  if (event.sequence <= s.lastHelperLifecycleSequence) co_return;
  s.lastHelperLifecycleSequence = event.sequence;
  // A terminal pause outlasts good news from the helper; retryLocalAI is the step that ends it.
  if (localAITerminalPaused(self)) co_return;
  transitionLocalAIRecoveryState(self, RecoveryState::tracking(0, std::nullopt));
  CoreSteps::markProgress(self);
}

// ---- The helper -----------------------------------------------------------------------------------

asio::awaitable<bool> RecoverySteps::ensureHelperStartedForPipeline(StrictPipelineOrchestrator& self,
                                                                    std::string /*context*/) {
  State& s = self.state();
  if (isMixed(self)) {
    // The decision is evaluated at the current time, so an elapsed back-off lets the start through
    // even if the retry wake has not run yet.
    const LocalAIStartupDecision decision = effectiveLocalAIStartupDecision(self, CoreSteps::now(self));
    if (decision.kind == LocalAIStartupDecision::Kind::backingOff) {
      throw AISubprocessError::restartDeferred(decision.until);
    }
    if (decision.kind == LocalAIStartupDecision::Kind::terminalPaused) {
      showTerminalPauseGate(self);
      co_return false;
    }
  }
  co_await s.subprocess.ensureStarted();
  co_return co_await s.subprocess.isReadyForWork();
}

void RecoverySteps::noteHelperReady(StrictPipelineOrchestrator& self) { self.state().helperReady = true; }

void RecoverySteps::showTerminalPauseGate(StrictPipelineOrchestrator& self) {
  GateSteps::updateGateStatus(self, GateSteps::kLocalAIPaused, localAITerminalDetail(self), false);
}

// ---- Outside callers ------------------------------------------------------------------------------

asio::awaitable<void> RecoverySteps::retryLocalAI(StrictPipelineOrchestrator& self) {
  State& s = self.state();
  ++s.localAIRecoveryEpoch;
  // Resets the count from any state, including a terminal pause. If the state is already clean,
  // nothing is published, yet the kick and the loop start below still take place.
  transitionLocalAIRecoveryState(self, RecoveryState::tracking(0, std::nullopt));
  CoreSteps::bumpKickVersion(self);
  s.pendingKick = true;
  ParkSteps::cancelCurrentParkIfNeeded(self);
  CoreSteps::ensureProcessingLoop(self, false);
  // The loop is already under way before the report is awaited, so the retry does not depend on
  // the report finishing.
  asio::awaitable<void> reporting =
      s.healthMonitor.report(LocalAIHealthKind::recovering, std::string(kRetryingMessage));
  co_await std::move(reporting);
}

asio::awaitable<void> RecoverySteps::reportCallerOwnedLocalAIFailure(StrictPipelineOrchestrator& self,
                                                                     AISubprocessError error,
                                                                     std::string context,
                                                                     AIOperationalMode modeAtStart) {
  // The mode must be mixed both when the caller's work began and now; a failure that straddles a
  // mode switch says nothing about the current helper's health.
  if (modeAtStart != AIOperationalMode::mixed || !isMixed(self)) co_return;
  // Hardware refusals stop here, before noteHelperInfrastructureBlocked could show them and drop
  // the pending kick.
  if (!error.isLocalInfrastructureBlocked() || error.isHardwareUnavailable()) co_return;
  if (error.killReason() && isIntentional(*error.killReason())) co_return;
  asio::awaitable<void> noting =
      noteHelperInfrastructureBlocked(self, std::make_exception_ptr(error), std::move(context), false);
  co_await std::move(noting);
}

}  // namespace quorvel
