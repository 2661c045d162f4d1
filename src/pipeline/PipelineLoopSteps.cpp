/*
 * Drives the processing loop as one coroutine: it locks the orchestrator, runs a pass, then
 * continues, sleeps, parks or exits as the returned outcome says. A pass is a chain of gates in
 * which the first one that applies decides the outcome, and only a pass that clears them all does
 * the periodic duties and enters the lanes. pendingKick links the two halves: while it is set,
 * passes that reach that gate go to the kick branch, which clears it once its preflight has a
 * usable answer. The run's generation ties a loop to the state, so a replaced loop ends at its
 * next pass and leaves its successor's task handle alone.
 */
#include "pipeline/PipelineLoopSteps.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <system_error>

#include <asio/error.hpp>

#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineGateSteps.h"
#include "pipeline/PipelineLaneSteps.h"
#include "pipeline/PipelineObserverSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineParkSteps.h"
#include "pipeline/PipelinePreflightSteps.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "platform/Clock.h"

namespace quorvel {

using LoopSteps = StrictPipelineOrchestrator::LoopSteps;
using State = PipelineOrchestratorState;

namespace {

// Bounds of clampedWait. The lower one keeps a deadline that is due or already past from turning
// the loop into a busy spin; the upper one makes a long delay a series of short waits, with the
// gates checked again after each.
constexpr std::chrono::milliseconds kShortestComputedWait{50};
constexpr std::chrono::seconds kLongestComputedWait{2};

// A wait that a cancellation of the task ends early, which is no error.
asio::awaitable<void> sleepUntilDoneOrCancelled(platform::Clock& clock, std::chrono::nanoseconds duration) {
  // The clock reports a cancelled sleep as a system_error carrying operation_aborted. Swallowing
  // just that code lets the loop come round once more, see the cancellation and run its exit step;
  // anything else still propagates.
  try {
    co_await clock.sleep(duration);
  } catch (const std::system_error& failure) {
    if (failure.code() != asio::error::operation_aborted) throw;
  }
}

// A limit of zero or less closes a lane. The pass and the kick branch share this test, so the kick
// that the pass arms for a pause is held by the same condition.
bool bothWorkLanesClosed(const LaneLimits& limits) { return limits.embeddings < 1 && limits.llm < 1; }

}  // namespace

asio::awaitable<void> LoopSteps::processingLoop(std::weak_ptr<StrictPipelineOrchestrator> weak,
                                                ProcessingLoopRun run, platform::Clock& clock) {
  for (;;) {
    // Starting from end means that a run already cancelled here skips the pass and goes straight
    // to the exit step.
    LoopPassOutcome outcome = LoopPassOutcome::end();
    {
      // The strong reference lives only in this block. It is released before the sleep below, so a
      // waiting loop does not keep the orchestrator alive; the clock is a plain reference and must
      // outlive the loop.
      const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock();
      if (!self) co_return;
      if (!run.isCancelled()) {
        // Awaitables are named before they are awaited: g++ 12 destroys a temporary with a
        // destructor inside a co_await expression twice.
        asio::awaitable<LoopPassOutcome> passing = pass(*self, run);
        outcome = co_await std::move(passing);
      }
      // A cancellation during the pass may have come too early to interrupt the wait below.
      if (outcome.kind == LoopPassOutcome::Kind::end || run.isCancelled()) {
        exitStep(*self, run.generation);
        co_return;
      }
    }
    if (outcome.kind == LoopPassOutcome::Kind::next) continue;
    co_await sleepUntilDoneOrCancelled(clock, outcome.duration);
    // Reached after a full sleep and after a cancelled one alike, so the park record of this
    // generation is cleared before another pass starts.
    if (outcome.kind == LoopPassOutcome::Kind::park) {
      const std::shared_ptr<StrictPipelineOrchestrator> self = weak.lock();
      if (!self) co_return;
      ParkSteps::endPark(*self, run.generation);
    }
  }
}

asio::awaitable<LoopPassOutcome> LoopSteps::pass(StrictPipelineOrchestrator& self, ProcessingLoopRun run) {
  State& s = self.state();
  // 1. A superseded loop ends without publishing anything.
  if (run.generation != s.processingGeneration) co_return LoopPassOutcome::end();

  // 2. The local-AI pause ends the loop in mixed mode.
  if (CoreSteps::currentMode(self) == AIOperationalMode::mixed &&
      RecoverySteps::effectiveLocalAIStartupDecision(self, CoreSteps::now(self)).kind ==
          LocalAIStartupDecision::Kind::terminalPaused) {
    RecoverySteps::showTerminalPauseGate(self);
    co_return LoopPassOutcome::end();
  }

  // 3. Tick, and a fresh governor reading.
  CoreSteps::markLoopTick(self);
  StrictPipelineOrchestrator::ObserverSteps::scheduleGovernorSnapshotRefresh(self);

  // 4. Start-up: the first timeline render, and the earliest start after creation.
  const std::chrono::steady_clock::time_point uptime = CoreSteps::uptime(self);
  // Both conditions must hold before work starts. With the timeline ready and 1.2 ms left, the
  // detail ends in "2ms"; without the first render the detail names that instead, whatever the
  // uptime.
  if (!s.startupTimelineReady || uptime < s.startupEarliestUptime) {
    std::string detail = s.startupTimelineReady
                             ? std::string(GateSteps::kMinimumDelayPrefix) +
                                   std::to_string(millisecondsUntil(uptime, s.startupEarliestUptime)) + "ms"
                             : std::string(GateSteps::kWaitingForFirstRender);
    GateSteps::updateGateStatus(self, GateSteps::kWaitingForUI, std::move(detail), false);
    co_return LoopPassOutcome::wait(State::idleSleepNanoseconds);
  }

  // 5. Maintenance.
  if (s.maintenanceHoldCount >= 1) {
    GateSteps::updateGateStatus(self, GateSteps::kMaintenance, std::string(GateSteps::kDatabaseOptimization),
                                false);
    co_return LoopPassOutcome::wait(State::idleSleepNanoseconds);
  }

  // 6. A pending kick ends the pass in its own branch.
  if (s.pendingKick) {
    // Everything below is skipped while a kick is pending, the Set switch gate and the periodic
    // duties included.
    asio::awaitable<LoopPassOutcome> branch = kickBranch(self, run);
    co_return co_await std::move(branch);
  }

  // 7. A Set switch drains the outgoing Set's work first.
  if (s.isSetSwitchDraining) {
    // The pass only reports the drain and waits; it does not clear isSetSwitchDraining. While the
    // flag is set, no pass gets from here to the lanes.
    const bool draining = s.stageWork.hasSetSwitchDrainWork(self, s.drainingOutgoingPipelineSetId);
    GateSteps::updateGateStatus(
        self, GateSteps::kSwitchingSet,
        std::string(draining ? GateSteps::kWaitingForInFlightWork : GateSteps::kFinalizing), false);
    co_return LoopPassOutcome::wait(State::idleSleepNanoseconds);
  }

  // 8. Pause: both work lanes closed (the OCR lane does not count). The kick branch waits.
  const LaneLimits limits = s.cachedLimits;
  if (bothWorkLanesClosed(limits)) {
    GateSteps::updateGateStatus(self, GateSteps::pauseReason(self), std::nullopt, false);
    // Arming the kick sends the next pass into the kick branch. That branch waits while both lanes
    // stay closed, and runs a preflight once one opens, before any lane work.
    CoreSteps::bumpKickVersion(self);
    s.pendingKick = true;
    co_return LoopPassOutcome::next();
  }

  // 9. Periodic duties, all with one date.
  const Date now = CoreSteps::now(self);
  // These steps can suspend, but now and limits are copies taken earlier, so the duties and the
  // lanes of one pass work with the same date and limits even if the cached limits change
  // meanwhile.
  co_await s.stageWork.refreshOCRMetrics(self, now);
  trimVisibilityBoosts(self, now);
  purgeExpiredForcedEntries(self, now);
  co_await s.stageWork.selfHealEmbeddingsInvariantIfNeeded(self, now);
  asio::awaitable<void> healing =
      s.stageWork.selfHealPipelineInvariantsIfNeeded(self, now, false, "periodic");
  co_await std::move(healing);

  // 10. The lanes.
  asio::awaitable<LoopPassOutcome> lanes =
      StrictPipelineOrchestrator::LaneSteps::laneStep(self, run, now, limits);
  co_return co_await std::move(lanes);
}

asio::awaitable<LoopPassOutcome> LoopSteps::kickBranch(StrictPipelineOrchestrator& self,
                                                       ProcessingLoopRun run) {
  State& s = self.state();
  // Taken before the first suspension, to be compared after the helper start: a difference then
  // means that a newer kick came in while this pass was waiting.
  const std::uint64_t passKickVersion = s.kickVersion;
  const LaneLimits limits = s.cachedLimits;
  if (bothWorkLanesClosed(limits)) {
    GateSteps::updateGateStatus(self, GateSteps::pauseReason(self), std::nullopt, false);
    // The periodic duties are not reached while a kick is pending, so the branch refreshes the OCR
    // metrics itself on its longer-lived waits.
    co_await s.stageWork.refreshOCRMetrics(self, CoreSteps::now(self));
    co_return LoopPassOutcome::wait(State::idleSleepNanoseconds);
  }

  const LocalWorkPreflight answer = co_await localWorkPreflight(self, limits);
  // Two stale answers in a row: the first gives staleAgain false and lastPreflightStale true, so
  // the kick stays and the preflight runs again; the second gives staleAgain true, resets the flag
  // and drops the kick. Any other answer also resets the flag, so the count starts afresh.
  const bool staleAgain = answer.kind == LocalWorkPreflight::Kind::stale && s.lastPreflightStale;
  s.lastPreflightStale = answer.kind == LocalWorkPreflight::Kind::stale && !staleAgain;
  switch (answer.kind) {
    case LocalWorkPreflight::Kind::stale:
      // Checked again at once; overtaken a second time, the lanes take the kicks up, reading the
      // work as it is then.
      s.pendingKick = !staleAgain;
      co_return LoopPassOutcome::next();
    case LocalWorkPreflight::Kind::terminalPaused:
      s.helperReady = false;
      s.pendingKick = false;
      RecoverySteps::showTerminalPauseGate(self);
      co_return LoopPassOutcome::end();
    case LocalWorkPreflight::Kind::none:
      s.helperReady = false;
      // Cleared before the park, so after the wait the next pass goes on to the lanes unless a new
      // kick was set in between. When beginPark refuses, the loop ends instead of sleeping.
      s.pendingKick = false;
      GateSteps::updateGateStatus(self, GateSteps::kIdle, std::nullopt, false);
      if (!ParkSteps::beginPark(self, run)) co_return LoopPassOutcome::end();
      co_return LoopPassOutcome::park(State::parkedIdleSleepNanoseconds);
    case LocalWorkPreflight::Kind::localOnly:
      s.helperReady = false;
      s.pendingKick = false;
      co_return LoopPassOutcome::next();
    case LocalWorkPreflight::Kind::backingOff: {
      s.helperReady = false;
      // The kick stays armed so that the preflight is asked again after the wait. With a retry 30
      // s away the status shows the whole delay, but the loop wakes after 2 s and computes both
      // anew.
      s.pendingKick = true;
      const Date now = CoreSteps::now(self);
      GateSteps::updateGateStatus(
          self, GateSteps::kLocalAIUnavailable,
          std::string(GateSteps::kRetryInPrefix) +
              StrictPipelineOrchestrator::formatGateDelay(secondsUntil(now, answer.until)),
          true);
      co_return LoopPassOutcome::wait(clampedWait(answer.until - now));
    }
    case LocalWorkPreflight::Kind::helperRequired:
      break;
  }

  // The preflight found work that needs the local helper.
  if (CoreSteps::currentMode(self) == AIOperationalMode::online) {
    // Online mode does not start the helper here; the kick counts as handled and the next pass can
    // reach the online lane.
    s.pendingKick = false;
    co_return LoopPassOutcome::next();
  }
  if (std::optional<std::string> reason = RecoverySteps::hardwareUnavailableReasonForMixedMode(self)) {
    asio::awaitable<LoopPassOutcome> parking =
        RecoverySteps::parkForHardwareUnavailable(self, std::move(*reason), run);
    co_return co_await std::move(parking);
  }
  // A pending retry delay keeps ensureHelperStartedForPipeline from being called. pendingKick is
  // left set, so each wake-up comes back through the preflight.
  if (const std::optional<std::chrono::system_clock::duration> delay =
          RecoverySteps::helperRetryDelay(self, CoreSteps::now(self))) {
    GateSteps::updateGateStatus(
        self, GateSteps::kLocalAIUnavailable,
        std::string(GateSteps::kRetryInPrefix) +
            StrictPipelineOrchestrator::formatGateDelay(std::chrono::duration<double>(*delay).count()),
        true);
    co_return LoopPassOutcome::wait(clampedWait(*delay));
  }

  bool ready = false;
  // C++ forbids co_await inside a catch handler, so the exception is stored and the failure is
  // noted after the handler has ended.
  std::exception_ptr startFailure;
  try {
    asio::awaitable<bool> starting = RecoverySteps::ensureHelperStartedForPipeline(
        self, std::string(RecoverySteps::kPipelineRestartContext));
    ready = co_await std::move(starting);
  } catch (...) {
    startFailure = std::current_exception();
  }
  if (startFailure) {
    asio::awaitable<void> noting = RecoverySteps::noteHelperInfrastructureBlocked(
        self, startFailure, std::string(RecoverySteps::kPipelineRestartContext), false);
    co_await std::move(noting);
    co_return LoopPassOutcome::wait(State::idleSleepNanoseconds);
  }
  s.helperReady = ready;
  if (ready) {
    RecoverySteps::noteHelperReady(self);
    RecoverySteps::clearExpiredRetryDeadlineIfNeeded(self, CoreSteps::now(self));
    // The kick is cleared only if none arrived since the pass began. Otherwise it stays set, and
    // the pass falls through to the wait below and then runs a new preflight, even though the
    // helper is ready.
    if (s.kickVersion == passKickVersion) {
      s.pendingKick = false;
      co_return LoopPassOutcome::next();
    }
  }
  GateSteps::updateGateStatus(self, GateSteps::kLoadingModels, std::nullopt, false);
  co_await s.stageWork.refreshOCRMetrics(self, CoreSteps::now(self));
  co_return LoopPassOutcome::wait(State::idleSleepNanoseconds);
}

asio::awaitable<LocalWorkPreflight> LoopSteps::localWorkPreflight(StrictPipelineOrchestrator& self,
                                                                  LaneLimits limits) {
  if (const auto& scripted = self.state().localWorkPreflightOverrideForTesting) {
    co_return co_await scripted(limits);
  }
  co_return co_await StrictPipelineOrchestrator::PreflightSteps::admissibleLocalWorkPreflight(self, limits);
}

void LoopSteps::exitStep(StrictPipelineOrchestrator& self, std::uint64_t generation) {
  State& s = self.state();
  // Ends the park for the given generation first, even for a superseded loop; only the task handle
  // depends on the generation being current.
  ParkSteps::endPark(self, generation);
  // A superseded loop never clears the handle of its successor.
  if (generation == s.processingGeneration) s.processingTask.reset();
}

void LoopSteps::trimVisibilityBoosts(StrictPipelineOrchestrator& self, Date now) {
  // An entry expiring exactly at now is dropped: with now at 10:00:00, one for 10:00:00 goes and
  // one for 10:00:01 stays.
  std::erase_if(self.state().boostedPaths, [now](const auto& entry) { return entry.second <= now; });
}

void LoopSteps::purgeExpiredForcedEntries(StrictPipelineOrchestrator& self, Date now) {
  State& s = self.state();
  // The map must be trimmed before the queue, because the queue keeps just the ids still in the
  // map. If item 7 expires, the first line drops its entry and the second then drops 7 from the
  // queue; in reverse order 7 would stay queued until the next purge.
  std::erase_if(s.forcedLLM, [now](const auto& entry) { return entry.second <= now; });
  std::erase_if(s.frontLLMQueue, [&s](std::int64_t itemId) { return !s.forcedLLM.contains(itemId); });
}

std::chrono::nanoseconds LoopSteps::clampedWait(std::chrono::duration<double> seconds) {
  const double value = seconds.count();
  // Also what is not a number.
  if (!(value >= std::chrono::duration<double>(kShortestComputedWait).count())) return kShortestComputedWait;
  // Testing the upper bound before the conversion keeps llround within range, even for infinity.
  // Examples: 0.02 s gives 50 ms, 0.75 s gives 750,000,000 ns, 30 s gives 2 s.
  if (value >= std::chrono::duration<double>(kLongestComputedWait).count()) return kLongestComputedWait;
  return std::chrono::nanoseconds(std::llround(value * 1e9));
}

std::int64_t LoopSteps::millisecondsUntil(std::chrono::steady_clock::time_point now,
                                          std::chrono::steady_clock::time_point moment) {
  if (moment <= now) return 0;
  // Rounding down would show 0 ms for the last 0.4 ms although the gate is still closed; rounding
  // up shows 1 until the moment has come.
  return std::chrono::ceil<std::chrono::milliseconds>(moment - now).count();
}

double LoopSteps::secondsUntil(Date now, Date until) {
  // For display only: a passed date gives 0 here, while the wait computed from the same date is
  // still at least 50 ms.
  return std::max(0.0, std::chrono::duration<double>(until - now).count());
}

}  // namespace quorvel
