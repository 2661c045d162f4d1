// Everything the processing pipeline's orchestrator holds: its collaborators, then its run-time state
// with the initial values, then the tuning constants. Touched only on the orchestrator's queue.
// Uptimes are the clock's steady time; dates its wall time. Internal to src/pipeline/.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/ThrottleMode.h"
#include "database/Item.h"
#include "database/LibraryStorageHealth.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/sources/SourceLifecycle.h"
#include "pipeline/LocalWorkPreflight.h"
#include "pipeline/PipelineStageWork.h"
#include "pipeline/PipelineTask.h"
#include "pipeline/StrictPipelineOrchestrator.h"
#include "platform/FileIdentity.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

// The collaborators' types are declared with the orchestrator's options.
struct PipelineOrchestratorState {
  using Date = std::chrono::system_clock::time_point;
  using Uptime = std::chrono::steady_clock::time_point;
  using GateStatus = StrictPipelineOrchestrator::GateStatus;
  using LocalAIRecoveryState = StrictPipelineOrchestrator::LocalAIRecoveryState;

  // Earlier than every date the pipeline compares with: "never happened".
  static constexpr Date kDistantPast{};

  // Reads the uptime for the three uptime fields.
  PipelineOrchestratorState(SourcesDatabase& database, LocalAIStartupGateStore& startupGateStore,
                            SourceLifecycleRegistry& lifecycleRegistry, PipelineStageWork& stageWork,
                            StrictPipelineOrchestrator::Options options);
  ~PipelineOrchestratorState();
  PipelineOrchestratorState(const PipelineOrchestratorState&) = delete;
  PipelineOrchestratorState& operator=(const PipelineOrchestratorState&) = delete;

  // ---- Collaborators ----------------------------------------------------------------------------

  SourcesDatabase& db;
  LocalAIStartupGateStore& startupGateStore;
  SourceLifecycleRegistry& lifecycleRegistry;
  PipelineStageWork& stageWork;
  platform::Clock& clock;
  platform::MainQueue& mainQueue;
  platform::NotificationCenter& notificationCenter;
  platform::UserDefaults& defaults;
  UIAutomationEventLog& automationLog;
  LocalAIHealthMonitor& healthMonitor;
  AISubprocess& subprocess;
  OnlineSourceCostWarningMeter& costWarningMeter;
  OpenRouterHealthMonitor& openRouterHealth;
  OnlineAdaptiveConcurrencyController& concurrencyController;
  OnlineSourceCostWarningHoldRegistry& costWarningHolds;
  std::function<std::optional<std::string>()> loadAPIKey;
  std::function<std::uint64_t()> physicalMemoryBytes;
  std::unique_ptr<platform::SerialQueue> queue;
  // The embedding runner's router: the option's, else the shared one, made at the first call.
  EmbeddingsRouter& embeddingsRouter() const;
  EmbeddingsRouter* embeddingsRouterOption = nullptr;

  // ---- Run-time state ---------------------------------------------------------------------------

  // The task running the current processing loop.
  std::optional<PipelineTask> processingTask;
  // The run token of each stage the local lane runs inside the loop's own task.
  std::map<std::int64_t, SourceRunToken> activeLocalStageTokens;
  // Each loop start takes the next one; a loop runs only while its own is current.
  std::uint64_t processingGeneration = 0;
  std::optional<PipelineTask> livenessWatchdogTask;
  // At most one per item.
  std::map<std::int64_t, OnlineStageTask> onlineStageTasks;
  std::uint64_t onlineStageTaskToken = 0;
  std::optional<PipelineTask> watchdogTask;
  // Posts the coalesced pipeline notices; while it waits, later transitions join its batch.
  std::optional<PipelineTask> notificationTimer;
  bool notificationBatchWaiting = false;
  std::set<std::string> pendingNotifications;
  // When the last progress notice read its counts, the next batch waits for the interval after it.
  std::optional<Uptime> lastProgressCountsRead;
  // There may be new work: the loop evaluates its gates and looks for candidates again.
  bool pendingKick = false;
  // Counts kicks and other changes that make earlier conclusions stale; code that suspends takes a
  // copy before and compares after.
  std::uint64_t kickVersion = 0;
  // The kick branch's last local-work check came back stale: the next stale one goes on to the
  // lanes instead of checking again, so kicks faster than the check never hold the loop.
  bool lastPreflightStale = false;
  // Forced language-model work and its expiry.
  std::map<std::int64_t, Date> forcedLLM;
  // Language-model work to take first, head first.
  std::vector<std::int64_t> frontLLMQueue;
  // When each path became visible in the timeline.
  std::map<std::string, Date> visibilityStart;
  // Visibility boosts and their expiry.
  std::map<std::string, Date> boostedPaths;
  // Round-robin position per stage.
  std::map<PipelineStage, std::string> lastProcessedNamespace;
  Date lastOCRMetricsUpdate = kDistantPast;
  Date lastEmbeddingsInvariantHealAt = kDistantPast;
  Date lastPipelineInvariantHealAt = kDistantPast;
  // Whether a source is internal.
  std::map<std::int64_t, bool> sourceInternalCache;
  // Log and reset throttles of the invariant repairs.
  std::map<std::string, Date> pipelineInvariantLastLogAt;
  std::map<std::int64_t, Date> pipelineInvariantLastResetAt;
  // Items whose page the system would not read, with the refusals in a row: they wait longer each
  // time, and count no attempt towards giving the page up as one without text.
  std::map<std::int64_t, std::int64_t> refusedPageReads;
  // Content-preparation file reads in flight; a maintenance hold waits for zero.
  std::int64_t fileIOInFlight = 0;
  bool isSetSwitchDraining = false;
  std::uint64_t setSwitchGeneration = 0;
  std::optional<PipelineTask> setSwitchTask;
  std::optional<std::string> drainingOutgoingPipelineSetId;
  std::optional<TitleQueueIdleProbeToken> titleQueueIdleProbeInFlightToken;
  // When set, replace the OCR operation and the HTML text extraction of content preparation.
  std::function<asio::awaitable<bool>(Item)> ocrOperationOverrideForTesting;
  std::function<asio::awaitable<std::optional<std::string>>(std::filesystem::path)>
      htmlExtractionOverrideForTesting;
  // When set, stands in for read(2) where content preparation reads a page's file through first.
  platform::FileReadFunction pageReadForTesting;
  std::int64_t activeSourcesFullResetCountForTesting = 0;
  std::int64_t activeSourcesAddedFastPathCountForTesting = 0;
  // Pages of candidate headers the online lane has read.
  std::int64_t onlineCandidateHeaderReadCountForTesting = 0;
  // The pause after each completed local stage while the throttle mode is battery.
  std::chrono::nanoseconds throttledPacingDelay{2'500'000'000};
  // Times of recent stage transitions, for back-pressure.
  std::vector<Date> transitionTimestamps;
  // Fallback messages already logged.
  std::set<std::string> loggedFallbacks;
  Date loggedFallbacksLastResetAt = kDistantPast;
  // While above zero no language-model stage is selected.
  std::int64_t manualLLMHoldCount = 0;
  // While above zero the loop starts no work.
  std::int64_t maintenanceHoldCount = 0;
  // The local helper was last seen ready for work.
  bool helperReady = false;
  LocalAIRecoveryState localAIRecoveryState = LocalAIRecoveryState::tracking(0, std::nullopt);
  // Wakes the loop when a retry deadline passes.
  std::optional<PipelineTask> localAIRetryWakeTask;
  // Bumped by each user retry.
  std::uint64_t localAIRecoveryEpoch = 0;
  std::uint64_t lastHelperLifecycleSequence = 0;
  std::optional<std::uint64_t> lastCountedHelperFailureSequence;
  // The park record: the loop generation that is parked, and when that park ends.
  std::optional<std::uint64_t> parkedProcessingGeneration;
  std::optional<Uptime> parkedUntilUptime;
  // The system announced sleep and has not woken.
  bool systemSleeping = false;
  // The library's disk refuses writes: the work in flight was cancelled and no loop starts until
  // it takes writes again, when the items left in progress go back to their stage.
  bool libraryStorageFaulted = false;
  // The governor's lane limits and throttle mode as last read.
  LaneLimits cachedLimits{0, 0, 0};
  ThrottleMode cachedMode = ThrottleMode::balanced;
  bool governorRefreshInFlight = false;
  std::optional<GateStatus> lastGateStatus;
  // The timeline has rendered its first snapshot.
  bool startupTimelineReady = false;
  // The loop starts no work before this moment: creation + 1.5 s.
  Uptime startupEarliestUptime;

  // ---- Tuning constants -------------------------------------------------------------------------

  static constexpr std::int64_t maxTransitionsPerSecond = 10;
  static constexpr std::int64_t maxRetriesPerStage = 10;
  static constexpr std::chrono::seconds embeddingsRetryBackoffBase{2};
  static constexpr std::chrono::seconds llmRetryBackoffBase{4};
  static constexpr std::chrono::seconds retryBackoffMaxDelay{300};
  static constexpr std::chrono::seconds embeddingsRetryExhaustedBackoff{3600};
  static constexpr std::chrono::seconds forcedDefaultTTL{30};
  static constexpr std::chrono::seconds forcedExtendedTTL{600};
  static constexpr std::chrono::seconds visibilityBoostThreshold{0};
  static constexpr std::chrono::seconds visibilityBoostDuration{10};
  static constexpr std::chrono::milliseconds ocrMetricsUpdateInterval{750};
  static constexpr std::chrono::nanoseconds idleSleepNanoseconds{200'000'000};
  static constexpr std::chrono::nanoseconds failedOnlineExecutionPauseNanoseconds{2'000'000'000};
  static constexpr std::chrono::nanoseconds parkedIdleSleepNanoseconds{30'000'000'000};
  static constexpr std::int64_t admissiblePreflightPageLimit = 200;
  static constexpr std::chrono::seconds helperStartRetryDelay{5};
  static constexpr int helperFailureTerminalThreshold = 5;
  static constexpr std::chrono::seconds loopStallThreshold{20};
  static constexpr std::chrono::seconds helperLivenessContractGrace{5};
  static constexpr std::chrono::seconds progressStallThreshold{180};
  static constexpr std::chrono::seconds inProgressStalenessThreshold{600};
  static constexpr std::chrono::seconds embeddingsInvariantHealInterval{2};
  static constexpr std::int64_t embeddingsInvariantHealBatchSize = 50;
  static constexpr std::chrono::seconds pipelineInvariantHealInterval{15};
  static constexpr std::int64_t pipelineInvariantHealBatchSize = 25;
  static constexpr std::chrono::seconds pipelineInvariantLogThrottle{30};
  static constexpr std::chrono::seconds pipelineInvariantResetThrottle{60};
  static constexpr std::int64_t pipelineInvariantLogMaxEntries = 10'000;
  static constexpr std::chrono::seconds loggedFallbacksResetInterval{86'400};
  static constexpr std::int64_t loggedFallbacksMaxEntries = 50'000;

  // Last pass of the loop head.
  Uptime lastLoopTickUptime;
  // Last observable progress.
  Uptime lastProgressUptime;

  // Test seam of the loop's kick branch: when set, it answers in place of the local-work preflight.
  std::function<asio::awaitable<LocalWorkPreflight>(LaneLimits)> localWorkPreflightOverrideForTesting;

  // ---- Notices and the main queue's services ----------------------------------------------------

  // The options' governor and processing queue manager; the shared ones when null, reached only on
  // the main queue.
  RuntimeGovernor* runtimeGovernorOption = nullptr;
  ProcessingQueueManager* processingQueueManagerOption = nullptr;
  // The option's processing queue manager, else the shared one. Main queue only.
  static ProcessingQueueManager& processingQueueManagerOf(ProcessingQueueManager* option);
  // Governor readings taken on the main queue.
  std::int64_t governorReadCountForTesting = 0;
  // The notice observers the bootstrap registers, kept while the orchestrator lives.
  std::vector<platform::NotificationCenter::Observation> observations;
  LibraryStorageHealth::Observation libraryStorageObservation;
};

}  // namespace quorvel
