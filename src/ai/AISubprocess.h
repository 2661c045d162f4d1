// The supervisor of the local AI helper process. The helper is never started: no operation launches
// a process or sends a request, so what remains is a small fixed behaviour others rely on. Local
// requests fail with a defined AISubprocessError (at once in online mode; in mixed mode after the
// governor's lane check, the start-up gate and the memory check, with "Mixed mode is retired."),
// kills report a health event and a log line in mixed mode and nothing in online mode, and the
// helper is ready for work only in online mode. An actor: its state lives on its own serial queue;
// callers await its operations from any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "ai/AISubprocessKillReason.h"
#include "ai/LocalAIStartupGate.h"
#include "core/models/AIOperationalMode.h"
#include "platform/Coroutines.h"

namespace quorvel {

class LocalAIHealthMonitor;
class LogManager;
class RuntimeGovernor;

namespace platform {
class Clock;
class MainQueue;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class AISubprocess {
 public:
  using KillReason = AISubprocessKillReason;
  using FailureIncident = AISubprocessFailureIncident;
  using KillOutcome = AISubprocessKillOutcome;

  // What a running helper would announce; none runs, so none is ever made.
  struct LifecycleEvent {
    enum class Kind { requestSucceeded, unexpectedTermination };

    std::uint64_t sequence = 0;
    std::uint64_t helperGeneration = 0;
    std::int32_t processID = 0;
    Kind kind = Kind::requestSucceeded;
    std::optional<KillReason> reason;
    bool failureOwnedByPendingOperation = false;

    bool operator==(const LifecycleEvent&) const = default;
  };

  // The deadline a running start-up or request has to meet; the pipeline's watchdog reads it.
  struct LivenessContractSnapshot {
    // "startup" or "request".
    std::string kind;
    std::chrono::steady_clock::time_point deadlineUptime;

    bool isWithinContract(std::chrono::steady_clock::time_point nowUptime,
                          std::chrono::steady_clock::duration grace) const {
      return nowUptime <= deadlineUptime + grace;
    }
    bool operator==(const LivenessContractSnapshot&) const = default;
  };

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.aisubprocess";
  static constexpr std::string_view kOnlineModeDisabledText = "Local AI is disabled in Online mode";
  static constexpr std::string_view kRetiredText = "Mixed mode is retired.";

  struct Options {
    // The start-up gate read before every start; the production store when null.
    LocalAIStartupGateReading* startupGate = nullptr;
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
    // Whose lane limits admit local requests, read on the main queue; the shared one when null.
    RuntimeGovernor* governor = nullptr;
    LocalAIHealthMonitor* healthMonitor = nullptr;  // the shared monitor when null
    // Where the current Set's operational mode is read; the standard store when null.
    platform::UserDefaults* defaults = nullptr;
    platform::Clock* clock = nullptr;  // the system clock when null
    LogManager* logger = nullptr;      // the shared logger when null
    // The machine's physical memory in bytes; HardwareCapabilities::physicalMemoryBytes when empty.
    std::function<std::uint64_t()> physicalMemoryBytes;
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // The program's supervisor over the production start-up gate, made on first use and never
  // released.
  static AISubprocess& shared();

  explicit AISubprocess(Options options);
  ~AISubprocess();
  AISubprocess(const AISubprocess&) = delete;
  AISubprocess& operator=(const AISubprocess&) = delete;

  platform::SerialQueue& queue() const { return *queue_; }

  // Both always throw AISubprocessError: operationFailed in online mode (the governor is not
  // asked); in mixed mode clamped while the lane's limit is 0, else what the start check throws.
  asio::awaitable<std::vector<float>> embed(std::string text);
  asio::awaitable<std::string> chat(std::string prompt, std::string context, std::vector<std::string> history,
                                    int maxTokens, std::optional<std::string> grammarPath);
  // Returns in online mode; in mixed mode throws the gate's refusal, hardwareUnavailable on a
  // machine with too little memory, else helperUnavailable with "Mixed mode is retired.".
  asio::awaitable<void> ensureStarted();
  // True in online mode; in mixed mode only with a loaded, running helper, so never.
  asio::awaitable<bool> isReadyForWork();
  // Nothing without a start-up or request under way, so always nothing.
  asio::awaitable<std::optional<LivenessContractSnapshot>> activeLivenessContract();

  // Never throws: performKill(reason, true, nothing).
  asio::awaitable<KillOutcome> killProcess(KillReason reason);
  // Online mode with respectOperationalMode: onlineSkipped, nothing else. Otherwise resets the
  // (idle) helper state, reports the reason's health event in a task it does not await, logs the
  // completion line in the helper category and answers noTrackedHelper (ownedKill for a tracked
  // helper's incident).
  asio::awaitable<KillOutcome> performKill(KillReason reason, bool respectOperationalMode,
                                           std::optional<FailureIncident> incidentOverride);

 private:
  enum class RequestType { embed, chat };

  // A running helper as the supervisor would track it.
  struct HelperProcess {
    std::int32_t processID = 0;
    bool isRunning = false;
  };

  AIOperationalMode currentMode() const;
  asio::awaitable<void> admitRequest(RequestType type);
  asio::awaitable<KillOutcome> performKillOnQueue(KillReason reason, bool respectOperationalMode,
                                                  std::optional<FailureIncident> incidentOverride);
  std::uint64_t ensureStartedForRequest();
  LocalAIStartupGateSnapshot allowedStartupGateSnapshot(std::optional<std::uint64_t> expectedRevision,
                                                        std::chrono::system_clock::time_point now);
  void reconcileTrackedDeadProcessIfNeeded(bool forceCallerOwnership);
  asio::awaitable<void> waitForKillCompletion();
  void resumeKillCompletionWaiters();
  static asio::awaitable<void> reportKillReason(LocalAIHealthMonitor& monitor, KillReason reason);
  void recordFailureAwaitingOwnerPublication(const FailureIncident& incident);
  void assertOnQueue(std::string_view operation) const;

  LocalAIStartupGateReading* startupGate_;
  platform::MainQueue* mainQueue_;
  RuntimeGovernor* governor_;
  LocalAIHealthMonitor* healthMonitor_;
  platform::UserDefaults* defaults_;
  platform::Clock* clock_;
  LogManager* logger_;
  std::function<std::uint64_t()> physicalMemoryBytes_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Actor state, touched only on queue_. Nothing starts a helper, so only the kill's in-progress
  // mark ever changes (set and cleared within one kill); the rest keeps its initial value and is
  // here for the operations that read it.
  std::optional<HelperProcess> process_;
  // Resumes a caller waiting for its answer by throwing into it.
  std::map<int, std::function<void(std::exception_ptr)>> pendingRequests_;
  int nextRequestId_ = 1;
  std::optional<std::int32_t> helperProcessGroupID_;
  bool isStarting_ = false;
  bool modelLoaded_ = false;
  std::optional<platform::TaskHandle> startupTask_;
  std::uint64_t startupTaskGeneration_ = 0;
  std::optional<std::uint64_t> startupTaskGateRevision_;
  std::map<std::uint64_t, AISubprocessError> startupCancellationErrors_;
  std::optional<std::chrono::steady_clock::time_point> startupDeadlineUptime_;
  bool killInProgress_ = false;
  std::optional<KillReason> killInProgressReason_;
  std::optional<FailureIncident> killInProgressIncident_;
  std::vector<std::function<void()>> killCompletionWaiters_;
  std::map<int, platform::TaskHandle> pendingTimeouts_;
  std::map<int, std::chrono::steady_clock::time_point> pendingRequestDeadlines_;
  std::uint64_t lifecycleEventSequence_ = 0;
  std::optional<FailureIncident> lastHelperFailureIncident_;
  // A failure the next request under the same gate revision must see.
  std::optional<std::pair<FailureIncident, std::uint64_t>> failureAwaitingOwnerPublication_;
  std::chrono::duration<double> requestTimeout_{120.0};
  std::chrono::duration<double> startupTimeout_{120.0};
};

std::string_view rawValue(AISubprocess::LifecycleEvent::Kind kind);

}  // namespace quorvel
