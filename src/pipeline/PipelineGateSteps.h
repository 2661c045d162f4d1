// The published gate of the processing loop: why work waits, recorded as an automation event and a
// start-up trace mark and announced on the main queue whenever it changes; the reasons and details
// the whole pipeline publishes stand here once. Internal to src/pipeline/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/LibraryStorageHealth.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::GateSteps {
 public:
  GateSteps() = delete;

  static constexpr std::string_view kWaitingForUI = "Waiting for UI";
  static constexpr std::string_view kWaitingForFirstRender = "waiting for first timeline render";
  static constexpr std::string_view kMinimumDelayPrefix = "minimum delay ";
  static constexpr std::string_view kMaintenance = "Maintenance";
  static constexpr std::string_view kDatabaseOptimization = "database optimization";
  static constexpr std::string_view kPaused = "Paused";
  static constexpr std::string_view kPausedScrolling = "Paused (scrolling)";
  static constexpr std::string_view kSwitchingSet = "Switching Set";
  static constexpr std::string_view kWaitingForInFlightWork = "waiting for in-flight work";
  static constexpr std::string_view kFinalizing = "finalizing";
  static constexpr std::string_view kIdle = "Idle";
  static constexpr std::string_view kRunning = "Running";
  static constexpr std::string_view kLoadingModels = "Loading models…";
  static constexpr std::string_view kLocalAIPaused = "Local AI paused";
  static constexpr std::string_view kLocalAIUnavailable = "Local AI unavailable";
  static constexpr std::string_view kRetryInPrefix = "retry in ";
  static constexpr std::string_view kAPIKeyRequired = "OpenRouter API key required";
  static constexpr std::string_view kOnlineCooldown = "Online cooldown";
  static constexpr std::string_view kCreditsExhausted = "OpenRouter credits exhausted";
  static constexpr std::string_view kProbeInPrefix = "probe in ";
  static constexpr std::string_view kCreditProbe = "OpenRouter credit probe";
  static constexpr std::string_view kOneInFlight = "1 in flight";
  static constexpr std::string_view kConcurrencyLimit = "Online concurrency limit";
  static constexpr std::string_view kInFlightSuffix = " in flight";
  static constexpr std::string_view kLibraryDiskFull = "Library disk full";
  static constexpr std::string_view kLibraryDiskError = "Library disk error";
  static constexpr std::string_view kLibraryReadOnly = "Library read-only";
  static constexpr std::string_view kLibraryFileReplaced = "Library file replaced";
  static constexpr std::string_view kLibraryLockLost = "Library taken by another copy";
  static constexpr std::string_view kWaitingForWrites = "waiting until it takes writes again";
  static constexpr std::string_view kStartAgain = "start tessaro again";
  // The start-up trace event of a gate change.
  static constexpr std::string_view kTraceEvent = "PipelineGate";

  // Publishes the gate unless it equals the last one: a detail blank after trimming counts as none.
  // While the library takes no writes its fault stays the gate: nothing else is published.
  static void updateGateStatus(StrictPipelineOrchestrator& self, std::string_view reason,
                               std::optional<std::string> detail, bool retryPending);
  // The gate of a library that takes no writes: why, and until when.
  static void showLibraryStorageFault(StrictPipelineOrchestrator& self, StorageFault fault);
  // "Paused" in the governor's paused mode, "Paused (scrolling)" otherwise.
  static std::string_view pauseReason(const StrictPipelineOrchestrator& self);
};

}  // namespace quorvel
