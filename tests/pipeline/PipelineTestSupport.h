// The processing pipeline's test world: the orchestrator over a database file in a temporary folder,
// the real lifecycle registry, start-up gate, local-AI health monitor, runtime governor, processing
// queue manager and helper supervisor, the
// cost meter with its hold registry, the OpenRouter health monitor and concurrency controller with
// a key in a keychain held in memory, settings and the automation log on temporary files, and a
// scripted stage work; everything on one manual executor with a manual clock that the test drives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/ProcessingQueueManager.h"
#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "pipeline/LocalWorkPreflight.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/StrictPipelineOrchestrator.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "platform/SerialQueue.h"
#include "support/AutomationLogEvents.h"
#include "support/ScriptedPipelineStageWork.h"

namespace quorvel::testing_support {

class PipelineWorld : public SupervisedSubprocessWorld {
 public:
  using Orchestrator = StrictPipelineOrchestrator;

  // One notice of the gate, as posted.
  struct GateNotice {
    nlohmann::json payload;
    bool onMainQueue = false;
  };

  PipelineWorld()
      : SupervisedSubprocessWorld(false),
        db(databaseOptions()),
        registry(clock),
        automationLog(
            true, dir / "automation.jsonl", defaults, clock,
            std::make_unique<platform::SerialQueue>(std::string(UIAutomationEventLog::kQueueLabel), manual)),
        holds(manual.executor()),
        meter(meterOptions()),
        openRouterHealth(healthMonitorOptions()),
        concurrency(concurrencyOptions()) {
    OpenRouterAPIKeyStore::save(kAPIKey, apiKeys, nullptr);
    stageWork.clock = &clock;
    ProcessingQueueManager::Options queueManagerOptions;
    queueManagerOptions.mainQueue = &main;
    queueManagerOptions.notificationCenter = &center;
    queueManagerOptions.database = &db.db();
    main.queue().sync([&] { queueManager = std::make_unique<ProcessingQueueManager>(queueManagerOptions); });
    gateObservation = center.addObserver(
        std::string(quorvelPipelineGateReasonChanged), [this](const platform::Notification& notification) {
          const auto* payload = notification.payloadAs<nlohmann::json>();
          gateNotices.push_back({payload ? *payload : nlohmann::json(), main.isCurrent()});
        });
  }

  ~PipelineWorld() {
    // Online stage tasks hold the orchestrator while they run; cancelled, they end.
    if (orchestrator) {
      for (const auto& entry : state().onlineStageTasks) entry.second.task.cancel();
      manual.runUntilIdle();
    }
    // The loop and the retry wake find the orchestrator gone and end.
    orchestrator.reset();
    manual.runUntilIdle();
    main.queue().sync([&] { queueManager.reset(); });
  }

  // The orchestrator, created now (manual: nothing starts until the test drives it), over the
  // scripted stage work unless another is given.
  Orchestrator& create(Orchestrator::StartupMode mode = Orchestrator::StartupMode::manual,
                       PipelineStageWork* work = nullptr) {
    Orchestrator::Options options;
    options.clock = &clock;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.defaults = &defaults;
    options.automationLog = &automationLog;
    options.healthMonitor = monitor.get();
    options.subprocess = subprocess.get();
    options.costWarningMeter = &meter;
    options.openRouterHealthMonitor = &openRouterHealth;
    options.concurrencyController = &concurrency;
    options.costWarningHolds = &holds;
    options.loadAPIKey = [this] { return OpenRouterAPIKeyStore::load(apiKeys); };
    options.physicalMemoryBytes = [this] { return memoryBytes; };
    options.queueExecutor = manual.executor();
    options.embeddingsRouter = embeddingsRouter;
    options.runtimeGovernor = governor.get();
    options.processingQueueManager = queueManager.get();
    orchestrator = Orchestrator::create(mode, db.db(), gate, registry, work != nullptr ? *work : stageWork,
                                        std::move(options));
    // A reading in flight that never lands: the cached limits stay what the test sets.
    state().governorRefreshInFlight = !readsGovernor;
    return *orchestrator;
  }

  PipelineOrchestratorState& state() { return orchestrator->state(); }

  // Runs fn on the orchestrator's queue, then whatever it started short of timers.
  template <class F>
  auto onQueue(F&& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      orchestrator->queue().sync(std::forward<F>(fn));
      manual.runUntilIdle();
    } else {
      auto result = orchestrator->queue().sync(std::forward<F>(fn));
      manual.runUntilIdle();
      return result;
    }
  }

  // Awaits the operation on the orchestrator's queue and runs the queues until it ends.
  template <class T>
  T runOnOrchestrator(asio::awaitable<T> operation) {
    return run(platform::awaitOn(orchestrator->queue().executor(), std::move(operation)));
  }

  // The kick branches' preflights answer these in turn, the last one from then on; each records the
  // limits it was asked with.
  void scriptPreflight(std::vector<LocalWorkPreflight> answers) {
    preflightAnswers = std::move(answers);
    state().localWorkPreflightOverrideForTesting = [this](LaneLimits limits) {
      return scriptedPreflight(this, limits);
    };
  }
  void scriptPreflight(LocalWorkPreflight answer) {
    scriptPreflight(std::vector<LocalWorkPreflight>{answer});
  }
  std::size_t preflights() const { return preflightLimits.size(); }

  // The start-up gate open (first render seen, earliest start reached) and both work lanes open.
  void openGates() {
    state().startupTimelineReady = true;
    state().cachedLimits = {8, 2, 1};
    const auto earliest = state().startupEarliestUptime;
    if (clock.steadyNow() < earliest) clock.advance(earliest - clock.steadyNow());
  }

  // The gate events written to the automation log so far, as their data.
  std::vector<nlohmann::json> gateEvents() { return automationEvents("pipelineGate"); }
  // The events of that kind written to the automation log so far, as their data.
  std::vector<nlohmann::json> automationEvents(std::string_view kind) {
    manual.runUntilIdle();
    return testing_support::automationLogEvents(dir / "automation.jsonl", kind);
  }

  // Whether a notice announced exactly this gate.
  bool gatePosted(const Orchestrator::GateStatus& gate) const {
    nlohmann::json expected = {{"reason", gate.reason}, {"retryPending", gate.retryPending}};
    if (gate.detail) expected["detail"] = *gate.detail;
    for (const GateNotice& notice : gateNotices) {
      if (notice.payload == expected) return true;
    }
    return false;
  }

  std::optional<Orchestrator::GateStatus> gateStatus() { return state().lastGateStatus; }
  std::string gateReason() { return gateStatus() ? gateStatus()->reason : ""; }

  std::optional<LocalAIHealthEvent> lastHealthEvent() { return run(monitor->snapshot()).lastEvent; }

  static constexpr std::string_view kAPIKey = "sk-or-pipeline";

  // The OpenRouter key in a keychain held in memory, read through the program's caching store.
  platform::InMemoryKeychain keychain;
  KeychainHelper keychainItems{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
  CachingOpenRouterAPIKeyKeychainStore apiKeys{keychainItems};
  // Called before each key read of the concurrency controller.
  std::function<void()> beforeControllerKeyRead;

  TestDatabase db;
  SourceLifecycleRegistry registry;
  UIAutomationEventLog automationLog;
  OnlineSourceCostWarningHoldRegistry holds;
  OnlineSourceCostWarningMeter meter;
  OpenRouterHealthMonitor openRouterHealth;
  // Its user maximum is the settings' "onlineConcurrency".
  OnlineAdaptiveConcurrencyController concurrency;
  ScriptedPipelineStageWork stageWork;
  // Whether the orchestrator reads the real governor; tests of the loop set its limits themselves.
  bool readsGovernor = false;
  std::unique_ptr<ProcessingQueueManager> queueManager;
  // The stage runners' router; left empty, they would use the program's.
  EmbeddingsRouter* embeddingsRouter = nullptr;
  std::shared_ptr<Orchestrator> orchestrator;

  std::vector<LocalWorkPreflight> preflightAnswers{LocalWorkPreflight::localOnly()};
  std::vector<LaneLimits> preflightLimits;
  std::vector<GateNotice> gateNotices;
  platform::NotificationCenter::Observation gateObservation;

 private:
  static asio::awaitable<LocalWorkPreflight> scriptedPreflight(PipelineWorld* world, LaneLimits limits) {
    world->preflightLimits.push_back(limits);
    const LocalWorkPreflight answer = world->preflightAnswers.front();
    if (world->preflightAnswers.size() > 1) world->preflightAnswers.erase(world->preflightAnswers.begin());
    co_return answer;
  }

  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    options.clock = &clock;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    return options;
  }

  OnlineAdaptiveConcurrencyController::Options concurrencyOptions() {
    OnlineAdaptiveConcurrencyController::Options options;
    options.defaults = &defaults;
    options.healthMonitor = &openRouterHealth;
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.automationLog = &automationLog;
    options.loadAPIKey = [this] {
      if (beforeControllerKeyRead) beforeControllerKeyRead();
      return OpenRouterAPIKeyStore::load(apiKeys);
    };
    options.jitter = [] { return 1.0; };
    options.queueExecutor = manual.executor();
    return options;
  }

  OnlineSourceCostWarningMeter::Options meterOptions() {
    OnlineSourceCostWarningMeter::Options options;
    options.defaults = &defaults;
    options.clock = &clock;
    options.mainQueue = &main;
    options.holdRegistry = &holds;
    options.enqueueWarning = [](OnlineSourceCostWarningPending) -> asio::awaitable<void> { co_return; };
    options.queueExecutor = manual.executor();
    return options;
  }
};

}  // namespace quorvel::testing_support
