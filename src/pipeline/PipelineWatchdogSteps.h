// The pipeline's two watchdogs, each a task that checks every 5 s of the clock: the liveness
// watchdog makes sure a processing loop exists, the stall watchdog looks for a loop that stopped
// ticking or a pipeline that stopped moving while work waits, and recovers it (state dump,
// self-repair, cancellation of the work in flight, a fresh loop). Internal to src/pipeline/.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "pipeline/PipelineTask.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

namespace platform {
class Clock;
}

class StrictPipelineOrchestrator::WatchdogSteps {
 public:
  static constexpr std::chrono::seconds kPeriod{5};
  // Without a local helper to wait for, items may take this long between steps.
  static constexpr std::chrono::seconds kOnlineProgressStallThreshold{600};
  static constexpr std::string_view kSelfHealReason = "watchdog";
  static constexpr std::string_view kRecoveryContext = "watchdog recovery";

  WatchdogSteps() = delete;

  // Each starts its task once; the handles stay stored.
  static void startWatchdogIfNeeded(StrictPipelineOrchestrator& self);
  static void startLivenessWatchdogIfNeeded(StrictPipelineOrchestrator& self);

  // One check of the stall watchdog, with the recovery when the pipeline is stuck.
  static asio::awaitable<void> evaluateWatchdog(StrictPipelineOrchestrator& self);
  // One warning of four lines: the reason, the kick flags, and how long ago the loop ticked and
  // the pipeline last moved.
  static void logStateDump(const StrictPipelineOrchestrator& self, std::string_view reason);

 private:
  enum class Kind { stall, liveness };

  static void startIfNeeded(StrictPipelineOrchestrator& self, Kind kind, std::optional<PipelineTask>& slot);
  static asio::awaitable<void> watchdogTask(std::weak_ptr<StrictPipelineOrchestrator> weak, Kind kind,
                                            platform::Clock& clock, PipelineTask::Mark mark);
  static asio::awaitable<void> recover(StrictPipelineOrchestrator& self, std::string reason);
};

}  // namespace quorvel
