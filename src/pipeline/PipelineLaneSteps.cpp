#include "pipeline/PipelineLaneSteps.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/models/AIOperationalMode.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineExecutionSteps.h"
#include "pipeline/PipelineGateSteps.h"
#include "pipeline/PipelineOnlineSelectionSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineSelectionSteps.h"
#include "platform/Coroutines.h"

namespace quorvel {

using LaneSteps = StrictPipelineOrchestrator::LaneSteps;
using GateSteps = StrictPipelineOrchestrator::GateSteps;
using OnlineSelectionSteps = StrictPipelineOrchestrator::OnlineSelectionSteps;
using State = PipelineOrchestratorState;

// Every awaitable is named before it is awaited: g++ 12 destroys a temporary with a destructor
// written inside a co_await expression (a candidate or a set passed by value, say) twice.

namespace {

// The end of a pass that started nothing. A known deferral is waited out (within the loop's
// bounds) only when nothing runs that could make work ready sooner.
LoopPassOutcome laneIdleOutcome(StrictPipelineOrchestrator& self, const std::optional<double>& deferral,
                                bool mayWaitForDeferral) {
  self.state().stageWork.scheduleTitleQueueIdleProbeIfNeeded(self);
  if (mayWaitForDeferral && deferral && *deferral > 0) {
    GateSteps::updateGateStatus(self, GateSteps::kIdle, std::nullopt, true);
    return LoopPassOutcome::wait(
        StrictPipelineOrchestrator::LoopSteps::clampedWait(std::chrono::duration<double>(*deferral)));
  }
  GateSteps::updateGateStatus(self, GateSteps::kIdle, std::nullopt, false);
  return LoopPassOutcome::wait(State::idleSleepNanoseconds);
}

asio::awaitable<LoopPassOutcome> laneRunningOutcome(StrictPipelineOrchestrator& self) {
  GateSteps::updateGateStatus(self, GateSteps::kRunning, std::nullopt, false);
  // Lets the tasks just started (and everything else waiting on the queue) take their turn before
  // the next pass.
  co_await platform::yieldNow();
  co_return LoopPassOutcome::next();
}

// The gate that ends the pass, or none when the online lane may dispatch; limit is then the
// controller's limit in force.
asio::awaitable<std::optional<LoopPassOutcome>> onlineLaneGate(StrictPipelineOrchestrator& self,
                                                               std::chrono::system_clock::time_point now,
                                                               std::int64_t& limit) {
  State& s = self.state();
  // Without a key nothing ever sends the request that would tell the health monitor, so the store's
  // own answer counts too.
  auto checkingHealth = s.openRouterHealth.snapshot();
  const OpenRouterHealthMonitor::Snapshot health = co_await std::move(checkingHealth);
  const bool keyMissing =
      (health.issue && health.issue->kind.kind == OpenRouterHealthIssueKind::Case::missingApiKey) ||
      !s.loadAPIKey();
  if (keyMissing) {
    GateSteps::updateGateStatus(self, GateSteps::kAPIKeyRequired, std::nullopt, false);
    co_return LoopPassOutcome::wait(State::idleSleepNanoseconds);
  }

  auto checkingCooldown = s.concurrencyController.cooldownRemaining(now);
  const double cooldown = co_await std::move(checkingCooldown);
  if (cooldown > 0) {
    GateSteps::updateGateStatus(self, GateSteps::kOnlineCooldown,
                                StrictPipelineOrchestrator::formatGateDelay(cooldown), false);
    co_return LoopPassOutcome::wait(
        StrictPipelineOrchestrator::LoopSteps::clampedWait(std::chrono::duration<double>(cooldown)));
  }

  auto checkingLimit = s.concurrencyController.currentLimit(now);
  limit = co_await std::move(checkingLimit);
  if (static_cast<std::int64_t>(s.onlineStageTasks.size()) < limit) co_return std::nullopt;
  auto checkingBlock = s.concurrencyController.snapshot(now);
  const OnlineAdaptiveConcurrencyController::Snapshot controller = co_await std::move(checkingBlock);
  if (controller.creditBlockRemaining > 0) {
    GateSteps::updateGateStatus(
        self, GateSteps::kCreditsExhausted,
        std::string(GateSteps::kProbeInPrefix) +
            StrictPipelineOrchestrator::formatGateDelay(controller.creditBlockRemaining),
        false);
  } else if (controller.creditProbeInFlight) {
    GateSteps::updateGateStatus(self, GateSteps::kCreditProbe, std::string(GateSteps::kOneInFlight), false);
  } else {
    GateSteps::updateGateStatus(self, GateSteps::kConcurrencyLimit,
                                std::to_string(limit) + std::string(GateSteps::kInFlightSuffix), false);
  }
  co_return LoopPassOutcome::wait(State::idleSleepNanoseconds);
}

}  // namespace

asio::awaitable<LoopPassOutcome> LaneSteps::laneStep(StrictPipelineOrchestrator& self, ProcessingLoopRun run,
                                                     std::chrono::system_clock::time_point now,
                                                     LaneLimits limits) {
  if (std::optional<std::string> reason = RecoverySteps::hardwareUnavailableReasonForMixedMode(self)) {
    auto parking = RecoverySteps::parkForHardwareUnavailable(self, std::move(*reason), run);
    co_return co_await std::move(parking);
  }
  if (CoreSteps::currentMode(self) == AIOperationalMode::mixed) {
    auto running = localLane(self, now, limits);
    co_return co_await std::move(running);
  }
  auto dispatching = onlineLane(self, now, limits);
  co_return co_await std::move(dispatching);
}

asio::awaitable<LoopPassOutcome> LaneSteps::localLane(StrictPipelineOrchestrator& self,
                                                      std::chrono::system_clock::time_point now,
                                                      LaneLimits limits) {
  std::optional<double> deferral;
  auto picking = SelectionSteps::nextCandidate(self, now, limits, deferral, {});
  std::optional<SelectionSteps::Pick<PipelineCandidate>> pick = co_await std::move(picking);
  if (!pick) co_return laneIdleOutcome(self, deferral, true);

  auto executing = ExecutionSteps::execute(self, pick->second, std::move(pick->first), limits, std::nullopt);
  if (!co_await std::move(executing)) co_return LoopPassOutcome::wait(State::idleSleepNanoseconds);
  auto running = laneRunningOutcome(self);
  co_return co_await std::move(running);
}

asio::awaitable<LoopPassOutcome> LaneSteps::onlineLane(StrictPipelineOrchestrator& self,
                                                       std::chrono::system_clock::time_point now,
                                                       LaneLimits limits) {
  State& s = self.state();
  std::int64_t limit = 0;
  auto gating = onlineLaneGate(self, now, limit);
  if (std::optional<LoopPassOutcome> gated = co_await std::move(gating)) co_return *gated;

  // The candidate headers, read once for the whole dispatch.
  const std::int64_t inFlightAtStart = static_cast<std::int64_t>(s.onlineStageTasks.size());
  std::set<std::int64_t> excluded;
  for (const auto& entry : s.onlineStageTasks) excluded.insert(excluded.end(), entry.first);
  std::optional<double> deferral;
  bool startedAny = false;

  auto readingHolds = s.costWarningHolds.heldSources();
  const std::set<std::int64_t> held = co_await std::move(readingHolds);
  auto readingHeaders = OnlineSelectionSteps::onlineCandidateHeadersForDispatch(
      self, OnlineSelectionSteps::candidateLimit(limit), limit - inFlightAtStart, held);
  std::vector<PipelineCandidateHeader> headers = co_await std::move(readingHeaders);
  // A forced item outside the page still takes part; a held one is dropped again below.
  auto toppingUp = OnlineSelectionSteps::appendFrontQueueHeaders(self, headers);
  co_await std::move(toppingUp);
  OnlineSelectionSteps::removeHeldSourceHeaders(headers, held);

  // Every attempt counts, whatever became of it.
  for (std::int64_t attempt = 0; attempt < limit - inFlightAtStart; ++attempt) {
    // Tasks may have started or ended, and the limit moved, while the pass was suspended.
    auto rechecking = s.concurrencyController.currentLimit(CoreSteps::now(self));
    const std::int64_t currentLimit = co_await std::move(rechecking);
    if (static_cast<std::int64_t>(s.onlineStageTasks.size()) >= currentLimit) break;

    std::optional<OnlineSelectionSteps::Pick> pick =
        OnlineSelectionSteps::nextOnlineCandidate(self, headers, now, limits, deferral, excluded, held);
    if (!pick) break;
    const Item& item = pick->first.item;
    if (!item.id) continue;
    const std::int64_t itemId = *item.id;

    std::optional<SourceRunToken> runToken =
        s.lifecycleRegistry.token(item.sourceId, SourceRunDomain::pipeline);
    if (!runToken) {
      auto noting = s.stageWork.noteMissingLifecycleToken(self, item);
      co_await std::move(noting);
      excluded.insert(itemId);
      continue;
    }

    auto admitting = s.concurrencyController.claimAdmissionSlot(CoreSteps::now(self));
    const std::optional<OnlineAdaptiveAdmissionClaim> claim = co_await std::move(admitting);
    // A cooldown or a credit block began meanwhile.
    if (!claim) break;

    // The lane took the claim, so the lane hands it back when no task takes it over.
    if (!s.stageWork.startOnlineStageTask(self, itemId, item.sourceId, std::move(*runToken), pick->second,
                                          limits, *claim)) {
      auto releasing = s.concurrencyController.releaseAdmissionClaim(*claim, CoreSteps::now(self));
      co_await std::move(releasing);
      continue;
    }
    excluded.insert(itemId);
    startedAny = true;
  }

  if (startedAny) {
    auto running = laneRunningOutcome(self);
    co_return co_await std::move(running);
  }
  co_return laneIdleOutcome(self, deferral, s.onlineStageTasks.empty());
}

}  // namespace quorvel
