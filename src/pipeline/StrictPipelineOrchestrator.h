// The processing pipeline's one actor: it owns the single long-lived processing loop with its
// gates and parks, the published gate status, the local-AI recovery of the mixed mode and every
// other piece of the pipeline's run-time state, all touched only on its own serial queue. Owned
// through a shared_ptr; its tasks and observers hold it weakly. Callers outside the pipeline kick it
// when there may be new work and steer it through ProcessingPipelineControl and the holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "core/models/AIOperationalMode.h"
#include "sources/ProcessingPipelineControl.h"

namespace quorvel {

class AISubprocess;
class EmbeddingsRouter;
class LocalAIHealthMonitor;
class LocalAIStartupGateStore;
class OnlineAdaptiveConcurrencyController;
class OnlineSourceCostWarningHoldRegistry;
class OnlineSourceCostWarningMeter;
class OpenRouterHealthMonitor;
class PipelineStageWork;
class ProcessingQueueManager;
class RuntimeGovernor;
class SourceLifecycleRegistry;
class SourcesDatabase;
class UIAutomationEventLog;
struct PipelineOrchestratorState;

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class StrictPipelineOrchestrator : public std::enable_shared_from_this<StrictPipelineOrchestrator>,
                                   public ProcessingPipelineControl {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.pipeline.orchestrator";

  // automatic starts the bootstrap on creation; manual starts nothing until a caller drives it.
  enum class StartupMode { automatic, manual };

  // Why work waits, as the status bar shows it.
  struct GateStatus {
    std::string reason;
    // Never empty and never padded with white space.
    std::optional<std::string> detail;
    // The gate clears by itself after a known short delay.
    bool retryPending = false;

    bool operator==(const GateStatus&) const = default;
  };

  // The local-AI recovery of the mixed mode: tracking (local AI may be tried, not before
  // retryNotBefore when it is set) or terminalPaused (until the user's retry; detail names the
  // failure that paused it).
  struct LocalAIRecoveryState {
    enum class Kind { tracking, terminalPaused };

    static LocalAIRecoveryState tracking(
        int consecutiveFailures, std::optional<std::chrono::system_clock::time_point> retryNotBefore) {
      return {Kind::tracking, consecutiveFailures, retryNotBefore, {}};
    }
    static LocalAIRecoveryState terminalPaused(int consecutiveFailures, std::string detail) {
      return {Kind::terminalPaused, consecutiveFailures, std::nullopt, std::move(detail)};
    }

    Kind kind = Kind::tracking;
    int consecutiveFailures = 0;
    std::optional<std::chrono::system_clock::time_point> retryNotBefore;  // tracking only
    std::string detail;                                                   // terminalPaused only

    bool operator==(const LocalAIRecoveryState&) const = default;
  };

  // Each collaborator left empty is the program's shared one.
  struct Options {
    // Uptimes are its steadyNow(), dates its wallNow(); every wait sleeps on it.
    platform::Clock* clock = nullptr;
    // Where the gate notice is posted from.
    platform::MainQueue* mainQueue = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    // The current Set's operational mode, language and model choice.
    platform::UserDefaults* defaults = nullptr;
    UIAutomationEventLog* automationLog = nullptr;
    LocalAIHealthMonitor* healthMonitor = nullptr;
    AISubprocess* subprocess = nullptr;
    OnlineSourceCostWarningMeter* costWarningMeter = nullptr;
    // The stage runners' services; the shared ones are reached only when a runner first needs them.
    EmbeddingsRouter* embeddingsRouter = nullptr;
    // The online lane's gates and admissions, and the sources a cost warning holds back.
    OpenRouterHealthMonitor* openRouterHealthMonitor = nullptr;
    OnlineAdaptiveConcurrencyController* concurrencyController = nullptr;
    OnlineSourceCostWarningHoldRegistry* costWarningHolds = nullptr;
    // The stored OpenRouter key, trimmed; OpenRouterAPIKeyStore::loadTrimmed() when empty.
    std::function<std::optional<std::string>()> loadAPIKey;
    // The machine's physical memory in bytes; HardwareCapabilities::physicalMemoryBytes when empty.
    std::function<std::uint64_t()> physicalMemoryBytes;
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
    // Read and told on the main queue: the governor's limits and mode, and the OCR progress shown.
    RuntimeGovernor* runtimeGovernor = nullptr;
    ProcessingQueueManager* processingQueueManager = nullptr;
  };

  // The database, the start-up gate, the registry and the stage work outlive the orchestrator.
  static std::shared_ptr<StrictPipelineOrchestrator> create(StartupMode mode, SourcesDatabase& database,
                                                            LocalAIStartupGateStore& startupGateStore,
                                                            SourceLifecycleRegistry& lifecycleRegistry,
                                                            PipelineStageWork& stageWork, Options options);
  // The program's one orchestrator, made by the first call (which starts its bootstrap) with the
  // shared database, start-up gate and registry and the stage work the program hands in, and kept
  // until the process ends; later calls answer it and leave their argument unused. The first call
  // needs stage work.
  static std::shared_ptr<StrictPipelineOrchestrator> shared(std::shared_ptr<PipelineStageWork> stageWork);
  // The program's orchestrator when shared() has made it, else nothing; never makes one.
  static std::shared_ptr<StrictPipelineOrchestrator> sharedIfCreated();
  // Cancels the loop, the watchdogs and the retry wake; all find the orchestrator gone and end.
  ~StrictPipelineOrchestrator();
  StrictPipelineOrchestrator(const StrictPipelineOrchestrator&) = delete;
  StrictPipelineOrchestrator& operator=(const StrictPipelineOrchestrator&) = delete;

  platform::SerialQueue& queue() const;

  // There may be new work. From any thread; returns at once. Calls made off the queue run on it in
  // the order they were made.
  void kick() override;

  // The work requests, from any executor; each runs on the queue and resumes its caller where it
  // was. The time-outs are seconds.
  asio::awaitable<bool> hasPendingLLM() override;
  // Returns once the switch is recorded and its drain started.
  asio::awaitable<void> onSetChanged(std::string newSetId, std::optional<std::string> outgoingSetId) override;
  asio::awaitable<void> promoteVisible(std::vector<std::string> paths) override;
  asio::awaitable<void> enqueueLLM(std::vector<std::int64_t> noteIds, bool force, bool front) override;
  asio::awaitable<void> cancelLLMRequests(std::vector<std::int64_t> noteIds) override;
  asio::awaitable<void> cancelSource(std::int64_t sourceId,
                                     std::optional<std::uint64_t> tokenGeneration) override;
  // False once the time is up, or at once when the waiting task is cancelled.
  asio::awaitable<bool> waitForSourceQuiescence(std::int64_t sourceId,
                                                std::optional<std::uint64_t> tokenGeneration,
                                                std::chrono::duration<double> timeout) override;
  asio::awaitable<void> beginManualSummaryHold() override;
  asio::awaitable<void> endManualSummaryHold() override;
  // What database maintenance looks at before it starts: the online stage tasks and the content
  // file reads in flight, counted together on the queue.
  struct MaintenanceSnapshot {
    std::int64_t onlineStageTasks = 0;
    std::int64_t fileIOInFlight = 0;
  };
  asio::awaitable<MaintenanceSnapshot> maintenanceSnapshot();
  // True with the hold held once no online stage runs and no content file is read; false, holding
  // nothing, when that did not happen within timeout and one more second after cancelling the work
  // in flight. Only a true answer is released.
  asio::awaitable<bool> acquireMaintenanceHold(std::chrono::duration<double> timeout);
  asio::awaitable<void> releaseMaintenanceHold();
  // The user's retry of a terminally paused or backing-off local AI.
  asio::awaitable<void> retryLocalAI();
  // A failure of a local request made outside the pipeline (chat, semantic search, summaries):
  // counted like the pipeline's own while the mode was and still is mixed.
  asio::awaitable<void> reportCallerOwnedLocalAIFailure(AISubprocessError error, std::string context,
                                                        AIOperationalMode modeAtStart);

  // A delay as gate details show it: "0s" for anything not positive and finite, whole milliseconds
  // rounded up below a second ("250ms"), whole seconds rounded up below a minute ("59s"), else
  // minutes and seconds ("1m 2s").
  static std::string formatGateDelay(double seconds);

  // ---- Within the pipeline ----------------------------------------------------------------------
  // The orchestrator's operations by concern. Each is declared in an internal header of
  // src/pipeline/ (PipelineLoopSteps.h and the like), which only the pipeline's own files and its
  // tests include; all of them run on the queue, with the state below.

  class CoreSteps;
  class GateSteps;
  class LoopSteps;
  class ParkSteps;
  class RecoverySteps;
  class PreflightSteps;
  class SelectionSteps;
  class OnlineSelectionSteps;
  class PredicateSteps;
  class LaneSteps;
  class ExecutionSteps;
  class FailureSteps;
  class ReuseSteps;
  class ObserverSteps;
  class WatchdogSteps;
  class EmbeddingSteps;
  class RequestSteps;

  // Declared in pipeline/PipelineOrchestratorState.h. Queue only.
  PipelineOrchestratorState& state() const { return *state_; }

 private:
  StrictPipelineOrchestrator(SourcesDatabase& database, LocalAIStartupGateStore& startupGateStore,
                             SourceLifecycleRegistry& lifecycleRegistry, PipelineStageWork& stageWork,
                             Options options);

  std::unique_ptr<PipelineOrchestratorState> state_;
};

}  // namespace quorvel
