/*
 * Checks that the current Set can be reprocessed, then resets its items and wakes the pipeline. A
 * call hops to the service's own queue, where a flag admits one run at a time. The run ends early
 * if the guard blocks, or if the mode's model or key or the Set id is missing. After that the
 * order is fixed: post the cancel notice, stop the helper, reset the database, kick.
 */
#include "ai/AILanguageReprocessService.h"

#include <string>
#include <utility>

#include "ai/AIRebuildWiring.h"
#include "ai/AISubprocess.h"
#include "ai/LocalModelConfig.h"
#include "ai/MixedModeLocalRebuildGuard.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/LanguageSettings.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/processing/PipelineKick.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

asio::awaitable<void> killSharedHelperForReprocess() {
  co_await AISubprocess::shared().performKill(AISubprocessKillReason::reprocess, true, std::nullopt);
}

// Wraps the plain call as a coroutine to fit kick_'s type; the kick happens when the result is
// awaited, not when this is called.
asio::awaitable<void> kickPipeline() {
  PipelineKick::kick();
  co_return;
}

}  // namespace

AILanguageReprocessService& AILanguageReprocessService::shared() {
  // Never deleted, so its queue is not torn down while the program exits. The presenter is read
  // once, on the first call.
  static AILanguageReprocessService* const service = [] {
    Options options;
    options.alertPresenter = AIRebuildWiring::installed().alertPresenter;
    return new AILanguageReprocessService(std::move(options));
  }();
  return *service;
}

// The cast moves out only the base part of options, so the fields read after it are still intact.
// services_ must be initialised before queue_, which takes its executor from it.
AILanguageReprocessService::AILanguageReprocessService(Options options)
    : services_(std::move(static_cast<LibraryRebuildServices&>(options)).resolved()),
      keychain_(options.keychain != nullptr ? options.keychain : &OpenRouterAPIKeyStore::keychain()),
      selectedChatURL_(options.selectedChatURL ? std::move(options.selectedChatURL)
                                               : [] { return LocalModelConfig::selectedChatURL(); }),
      killHelper_(options.killHelper ? std::move(options.killHelper) : killSharedHelperForReprocess),
      kick_(options.kick ? std::move(options.kick) : kickPipeline),
      queue_(std::make_unique<platform::SerialQueue>(std::string(kQueueLabel), services_.queueExecutor)) {}

AILanguageReprocessService::~AILanguageReprocessService() = default;

asio::awaitable<void> AILanguageReprocessService::reprocessAllItems() {
  co_await platform::awaitOn(queue_->executor(), runOnQueue());
}

asio::awaitable<void> AILanguageReprocessService::runOnQueue() {
  // The queue alone does not keep runs apart, since a run suspends at each co_await and another
  // call can enter then. No suspension lies between this test and the set, so only one caller
  // passes.
  if (isRunning_) co_return;
  isRunning_ = true;
  try {
    co_await reprocess();
  } catch (...) {
    // Never throws: a failure of a collaborator ends the run like a failed precondition.
    services_.logger->error("Language reprocess aborted: unexpected failure", LogCategory::llm);
  }
  // Reached after a normal end, an early return of reprocess and a caught exception alike; if it
  // stayed set, every later call would return at once.
  isRunning_ = false;
}

asio::awaitable<void> AILanguageReprocessService::reprocess() {
  if (co_await platform::awaitOn(services_.mainQueue->executor(), services_.guard->blockIfNeeded())) co_return;

  if (AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::mixed) {
    if (!selectedChatURL_()) {
      co_await presentAISettingsWarning(services_.alertPresenter, *services_.notificationCenter, *services_.mainQueue, kMissingModelsTitle,
                                        kMissingModelsText);
      co_return;
    }
  } else {
    // A key made only of whitespace counts as missing: " \n" trims to "".
    const std::optional<std::string> key = OpenRouterAPIKeyStore::load(*keychain_);
    if (!key || trimWhitespaceAndNewlines(*key).empty()) {
      co_await platform::awaitOn(services_.mainQueue->executor(), services_.openRouterHealth->reportMissingAPIKey());
      co_await presentAISettingsWarning(services_.alertPresenter, *services_.notificationCenter, *services_.mainQueue, kMissingKeyTitle,
                                        kMissingKeyText);
      co_return;
    }
  }

  const std::string setId =
      trimWhitespaceAndNewlines(services_.defaults->string(AIOperationalModeSettings::kCurrentSetIdKey).value_or(""));
  if (setId.empty()) {
    services_.logger->error(kMissingSetLine, LogCategory::llm);
    co_return;
  }
  // Read once, before any work is cancelled, and copied into a string the database task can own. A
  // language change during the later steps does not alter this run.
  const std::string language(rawValue(LanguageSettings::language(setId, *services_.defaults)));

  platform::NotificationCenter* center = services_.notificationCenter;
  co_await platform::runOn(services_.mainQueue->executor(), [center] { center->post(quorvelCancelAllWork); });
  co_await killHelper_();

  SourcesDatabase* database = services_.database;
  auto reset = [database, setId, language] {
    return database->processing().resetAllItemsForLanguageReprocess(setId, language).succeeded;
  };
  // The items are reset on the database's queue while this coroutine waits. Without a successful
  // reset the pipeline is not kicked.
  if (!co_await platform::runOn(services_.database->dbQueue(), std::move(reset))) {
    services_.logger->error(kResetFailedLine, LogCategory::llm);
    co_return;
  }
  co_await kick_();
}

}  // namespace quorvel
