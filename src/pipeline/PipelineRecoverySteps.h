// The local-AI recovery of the mixed mode: consecutive helper failures counted once each, backed
// off after 5, 10, 20 and 40 s and paused for good at the fifth until the user retries; the loop
// parked while the machine cannot run local AI at all; each state published as the loop's gate, as
// a local-AI health event and as the start-up decision the helper's supervisor obeys. In online
// mode none of it is consulted. Internal to src/pipeline/.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ai/AISubprocess.h"
#include "ai/AISubprocessError.h"
#include "ai/LocalAIStartupGate.h"
#include "core/models/AIOperationalMode.h"
#include "pipeline/PipelineLoopSteps.h"
#include "pipeline/PipelineTask.h"
#include "pipeline/StrictPipelineOrchestrator.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace platform {
class Clock;
}

class StrictPipelineOrchestrator::RecoverySteps {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::string_view kRestartDelayedMessage = "Local AI helper restart delayed.";
  static constexpr std::string_view kRetryingInPrefix = ". Retrying in ";
  static constexpr std::string_view kPausedMessage = "Local AI paused after repeated failures.";
  static constexpr std::string_view kPausedDetailsPrefix = "Use Retry Local AI to start it again. ";
  static constexpr std::string_view kHardwareDetailsSuffix =
      " Switch this Set to Online mode in Settings -> AI to rebuild it.";
  static constexpr std::string_view kRetryingMessage = "Retrying local AI helper.";
  // Contexts of the orchestrator's own failure reports.
  static constexpr std::string_view kPipelineRestartContext = "pipeline restart";
  static constexpr std::string_view kHelperIdleTerminationContext = "helper idle termination";
  // Back-offs never grow past this.
  static constexpr std::chrono::seconds kMaximumRetryDelay{60};

  RecoverySteps() = delete;

  // ---- Derived values -----------------------------------------------------------------------------

  static int helperConsecutiveFailureCount(const StrictPipelineOrchestrator& self);
  static bool localAITerminalPaused(const StrictPipelineOrchestrator& self);
  static std::optional<std::string> localAITerminalDetail(const StrictPipelineOrchestrator& self);
  static bool localAITerminalPausedInMixedMode(const StrictPipelineOrchestrator& self);
  // The gate store's decision at now: a back-off whose date has come counts as allowed.
  static LocalAIStartupDecision effectiveLocalAIStartupDecision(const StrictPipelineOrchestrator& self,
                                                                Date now);
  static LocalAIStartupDecision startupDecision(const LocalAIRecoveryState& state);
  // In mixed mode on a machine that cannot run local AI, the reason; none otherwise.
  static std::optional<std::string> hardwareUnavailableReasonForMixedMode(
      const StrictPipelineOrchestrator& self);
  // Mixed mode only: a killed helper, or any local infrastructure failure of the helper.
  static bool localHelperInfrastructureError(const StrictPipelineOrchestrator& self,
                                             const std::exception_ptr& error);

  // ---- The recovery state -------------------------------------------------------------------------

  // The only writer of the recovery state: stores it, publishes its decision, re-arms the retry
  // wake; a state equal to the stored one changes nothing. The gate store's resulting snapshot.
  static LocalAIStartupGateSnapshot transitionLocalAIRecoveryState(StrictPipelineOrchestrator& self,
                                                                   LocalAIRecoveryState newState);
  // The retry wake's arrival: acts only for the deadline still stored, come by now, under the gate
  // revision it was armed with.
  static void handleLocalAIRetryWake(StrictPipelineOrchestrator& self, Date deadline,
                                     std::uint64_t expectedRevision);
  // The time left of a retry deadline still ahead of now.
  static std::optional<std::chrono::system_clock::duration> helperRetryDelay(
      const StrictPipelineOrchestrator& self, Date now);
  static void clearExpiredRetryDeadlineIfNeeded(StrictPipelineOrchestrator& self, Date now);

  // ---- Failures ---------------------------------------------------------------------------------

  // The counting rule: deferrals and hardware refusals are shown, intentional kills and incidents
  // already counted are not counted, a watchdog kill only when the watchdog reports it; the rest
  // backs off or pauses.
  static asio::awaitable<void> noteHelperInfrastructureBlocked(StrictPipelineOrchestrator& self,
                                                               std::exception_ptr error, std::string context,
                                                               bool ownsWatchdogFailure);
  // True once per incident, and never for one older than the last lifecycle event seen.
  static bool claimHelperFailureIncident(StrictPipelineOrchestrator& self,
                                         const AISubprocess::FailureIncident& incident);
  static asio::awaitable<void> noteHardwareUnavailable(StrictPipelineOrchestrator& self, std::string reason);
  // Parks the run for 30 s after noting the hardware refusal; the next pass at once when the park
  // cannot begin or no longer holds after the report.
  static asio::awaitable<LoopPassOutcome> parkForHardwareUnavailable(StrictPipelineOrchestrator& self,
                                                                     std::string reason,
                                                                     ProcessingLoopRun run);
  // The helper's lifecycle notices, whose payload is the AISubprocess::LifecycleEvent; any other
  // payload is ignored.
  static asio::awaitable<void> handleHelperLifecycleEvent(StrictPipelineOrchestrator& self,
                                                          platform::Notification notification);
  static asio::awaitable<void> handleHelperLifecycleEvent(StrictPipelineOrchestrator& self,
                                                          AISubprocess::LifecycleEvent event);

  // ---- The helper -------------------------------------------------------------------------------

  // Mixed mode: throws restartDeferred while the gate backs off and answers false (showing the
  // pause) while it is terminally paused. Then starts the helper, letting its error pass, and
  // answers whether it is ready for work. The context is not used.
  static asio::awaitable<bool> ensureHelperStartedForPipeline(StrictPipelineOrchestrator& self,
                                                              std::string context);
  static void noteHelperReady(StrictPipelineOrchestrator& self);
  // "Local AI paused" with the stored detail.
  static void showTerminalPauseGate(StrictPipelineOrchestrator& self);

  // ---- Outside callers ----------------------------------------------------------------------------

  static asio::awaitable<void> retryLocalAI(StrictPipelineOrchestrator& self);
  static asio::awaitable<void> reportCallerOwnedLocalAIFailure(StrictPipelineOrchestrator& self,
                                                               AISubprocessError error, std::string context,
                                                               AIOperationalMode modeAtStart);

 private:
  static asio::awaitable<void> retryWake(std::weak_ptr<StrictPipelineOrchestrator> weak,
                                         platform::Clock& clock, Date deadline, std::uint64_t revision,
                                         PipelineTask::Mark mark);
};

}  // namespace quorvel
