/*
 * Settles, once and for the life of the state, which collaborators the orchestrator's steps work
 * with: for each one the option that was passed, or else the shared, system or standard instance.
 * Most are bound as references, so whatever an option points to must outlive this object. The
 * embeddings router, the runtime governor and the processing queue manager are kept as nullable
 * pointers instead; the router and the queue manager have accessors here that pick the shared
 * instance only when called.
 */
#include "pipeline/PipelineOrchestratorState.h"

#include <string>
#include <utility>

#include "ai/AISubprocess.h"
#include "ai/EmbeddingsRouter.h"
#include "ai/HardwareCapabilities.h"
#include "ai/LocalAIHealthMonitor.h"
#include "ai/ProcessingQueueManager.h"
#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {

constexpr std::chrono::milliseconds kStartupMinimumDelay{1500};

}  // namespace

// The options come by value so that their two functions can be moved out. An empty function tests
// false and is replaced by a default, which runs when it is called and not here, so building the
// state loads no API key and measures no memory. The queue is always newly made for this state;
// only the executor beneath it can be supplied.
PipelineOrchestratorState::PipelineOrchestratorState(SourcesDatabase& database,
                                                     LocalAIStartupGateStore& startupGateStore,
                                                     SourceLifecycleRegistry& lifecycleRegistry,
                                                     PipelineStageWork& stageWork,
                                                     StrictPipelineOrchestrator::Options options)
    : db(database),
      startupGateStore(startupGateStore),
      lifecycleRegistry(lifecycleRegistry),
      stageWork(stageWork),
      clock(options.clock ? *options.clock : platform::Clock::system()),
      mainQueue(options.mainQueue ? *options.mainQueue : platform::MainQueue::shared()),
      notificationCenter(options.notificationCenter ? *options.notificationCenter
                                                    : platform::NotificationCenter::shared()),
      defaults(options.defaults ? *options.defaults : platform::UserDefaults::standard()),
      automationLog(options.automationLog ? *options.automationLog : UIAutomationEventLog::shared()),
      healthMonitor(options.healthMonitor ? *options.healthMonitor : LocalAIHealthMonitor::shared()),
      subprocess(options.subprocess ? *options.subprocess : AISubprocess::shared()),
      costWarningMeter(options.costWarningMeter ? *options.costWarningMeter
                                                : OnlineSourceCostWarningMeter::shared()),
      openRouterHealth(options.openRouterHealthMonitor ? *options.openRouterHealthMonitor
                                                       : OpenRouterHealthMonitor::shared()),
      concurrencyController(options.concurrencyController ? *options.concurrencyController
                                                          : OnlineAdaptiveConcurrencyController::shared()),
      costWarningHolds(options.costWarningHolds ? *options.costWarningHolds
                                                : OnlineSourceCostWarningHoldRegistry::shared()),
      loadAPIKey(options.loadAPIKey ? std::move(options.loadAPIKey)
                                    : std::function<std::optional<std::string>()>(
                                          [] { return OpenRouterAPIKeyStore::loadTrimmed(); })),
      physicalMemoryBytes(options.physicalMemoryBytes
                              ? std::move(options.physicalMemoryBytes)
                              : std::function<std::uint64_t()>(&HardwareCapabilities::physicalMemoryBytes)),
      queue(std::make_unique<platform::SerialQueue>(
          std::string(StrictPipelineOrchestrator::kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      embeddingsRouterOption(options.embeddingsRouter),
      runtimeGovernorOption(options.runtimeGovernor),
      processingQueueManagerOption(options.processingQueueManager) {
  // One reading serves all three fields, so the loop tick and the last progress start with an age
  // of zero. Left at their default they would hold the steady clock's epoch, and their age would
  // be the whole uptime. With a reading of 100 s, work may start from 101.5 s.
  const Uptime created = clock.steadyNow();
  startupEarliestUptime = created + kStartupMinimumDelay;
  lastLoopTickUptime = created;
  lastProgressUptime = created;
}

// Defined here, where the serial queue's header is included, because destroying the unique_ptr
// needs the complete type.
PipelineOrchestratorState::~PipelineOrchestratorState() = default;

EmbeddingsRouter& PipelineOrchestratorState::embeddingsRouter() const {
  return embeddingsRouterOption != nullptr ? *embeddingsRouterOption : EmbeddingsRouter::shared();
}

// Static and given the pointer, so a caller can copy the option on the orchestrator's queue and
// resolve it on the main queue without touching the state there.
ProcessingQueueManager& PipelineOrchestratorState::processingQueueManagerOf(ProcessingQueueManager* option) {
  return option != nullptr ? *option : ProcessingQueueManager::shared();
}

}  // namespace quorvel
