/*
 * Keeps one current gate status and spreads each change of it. Both ways in check that they run on
 * the pipeline's queue and end in one publishing step, which drops a status equal to the last one,
 * otherwise remembers and records it, traces it if tracing is on, and posts a notification to the
 * main queue. A storage fault has its own way in, since ordinary updates are dropped while the
 * library is marked as faulted.
 */
#include "pipeline/PipelineGateSteps.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/StartupTrace.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

using GateSteps = StrictPipelineOrchestrator::GateSteps;

namespace {

// Past this many seconds (some 31 million years) whole-number arithmetic would overflow; no delay
// the pipeline shows comes near it.
constexpr double kLargestFormattedSeconds = 1e15;

}  // namespace

// Rounds up, so a wait still running does not read as zero: 0.25 gives "250ms", 59.2 becomes 60
// and gives "1m 0s", 125 gives "2m 5s". Infinity and NaN give "0s", as does zero or less.
std::string StrictPipelineOrchestrator::formatGateDelay(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return "0s";
  if (seconds < 1) return std::to_string(static_cast<std::int64_t>(std::ceil(seconds * 1000))) + "ms";
  const auto whole = static_cast<std::int64_t>(std::ceil(std::min(seconds, kLargestFormattedSeconds)));
  if (whole < 60) return std::to_string(whole) + "s";
  return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
}

namespace {

std::string_view libraryFaultReason(StorageFault fault) {
  switch (fault) {
    case StorageFault::diskFull:
      return StrictPipelineOrchestrator::GateSteps::kLibraryDiskFull;
    case StorageFault::ioError:
      return StrictPipelineOrchestrator::GateSteps::kLibraryDiskError;
    case StorageFault::readOnly:
      return StrictPipelineOrchestrator::GateSteps::kLibraryReadOnly;
    case StorageFault::replaced:
      return StrictPipelineOrchestrator::GateSteps::kLibraryFileReplaced;
    case StorageFault::lockLost:
      return StrictPipelineOrchestrator::GateSteps::kLibraryLockLost;
  }
  return StrictPipelineOrchestrator::GateSteps::kLibraryDiskError;
}

void publishGateStatus(StrictPipelineOrchestrator& self, std::string_view reason,
                       std::optional<std::string> detail, bool retryPending) {
  PipelineOrchestratorState& s = self.state();
  if (detail) {
    std::string trimmed = trimWhitespaceAndNewlines(*detail);
    detail = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
  }
  StrictPipelineOrchestrator::GateStatus status{std::string(reason), std::move(detail), retryPending};
  // The detail is trimmed before this comparison, so a blank one equals none. The status is stored
  // right away, so the next call compares against it even if the main queue has not delivered the
  // notification yet.
  if (s.lastGateStatus == status) return;
  s.lastGateStatus = status;

  s.automationLog.record(UIAutomationEvent::Kind::pipelineGate, {{"reason", status.reason},
                                                                 {"detail", status.detail.value_or("none")},
                                                                 {"retryPending", retryPending ? "1" : "0"}});
  if (StartupTrace::enabled()) {
    StartupTrace::event(StrictPipelineOrchestrator::GateSteps::kTraceEvent,
                        status.detail ? status.reason + " — " + *status.detail : status.reason);
  }
  nlohmann::json payload = {{"reason", status.reason}, {"retryPending", retryPending}};
  if (status.detail) payload["detail"] = *status.detail;
  // The payload travels by value but the centre by pointer, so the centre has to outlive work
  // still waiting in the main queue.
  s.mainQueue.post([center = &s.notificationCenter, payload = std::move(payload)] {
    center->post(quorvelPipelineGateReasonChanged, payload);
  });
}

}  // namespace

void GateSteps::updateGateStatus(StrictPipelineOrchestrator& self, std::string_view reason,
                                 std::optional<std::string> detail, bool retryPending) {
  CoreSteps::assertOnQueue(self, "updateGateStatus(reason:detail:retryPending:)");
  // What the loop, a wake or the first render would say meanwhile is not so: nothing runs.
  if (self.state().libraryStorageFaulted) return;
  publishGateStatus(self, reason, std::move(detail), retryPending);
}

// Publishes directly, past the fault check in updateGateStatus that would silence it. A final
// fault asks for a restart with no retry pending; the others wait for writes with a retry pending.
void GateSteps::showLibraryStorageFault(StrictPipelineOrchestrator& self, StorageFault fault) {
  CoreSteps::assertOnQueue(self, "showLibraryStorageFault(_:)");
  publishGateStatus(self, libraryFaultReason(fault),
                    std::string(isFinal(fault) ? kStartAgain : kWaitingForWrites), !isFinal(fault));
}

// Any mode other than paused gives the scrolling text, so ask only once work is known to be held.
std::string_view GateSteps::pauseReason(const StrictPipelineOrchestrator& self) {
  return self.state().cachedMode == ThrottleMode::paused ? kPaused : kPausedScrolling;
}

}  // namespace quorvel
