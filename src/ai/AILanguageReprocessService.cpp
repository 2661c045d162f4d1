#include "ai/AILanguageReprocessService.h"

#include <string>
#include <utility>

#include "ai/AIRebuildWiring.h"
#include "ai/AISubprocess.h"
#include "ai/LocalModelConfig.h"
#include "ai/MixedModeLocalRebuildGuard.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/AIOperationalMode.h"
#include "core/AlertPresenter.h"
#include "core/LanguageSettings.h"
#include "core/LogManager.h"
#include "core/OpenRouterAPIKeyStore.h"
#include "core/TextUtils.h"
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

asio::awaitable<void> kickPipeline() {
  PipelineKick::kick();
  co_return;
}

}  // namespace

AILanguageReprocessService& AILanguageReprocessService::shared() {
  static AILanguageReprocessService* const service = [] {
    Options options;
    options.alertPresenter = AIRebuildWiring::installed().alertPresenter;
    return new AILanguageReprocessService(std::move(options));
  }();
  return *service;
}

AILanguageReprocessService::AILanguageReprocessService(Options options)
    : database_(options.database != nullptr ? options.database : &SourcesDatabase::shared()),
      defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      guard_(options.guard != nullptr ? options.guard : &MixedModeLocalRebuildGuard::shared()),
      alertPresenter_(options.alertPresenter),
      keychain_(options.keychain != nullptr ? options.keychain : &OpenRouterAPIKeyStore::keychain()),
      openRouterHealth_(options.openRouterHealth != nullptr ? options.openRouterHealth
                                                            : &OpenRouterHealthMonitor::shared()),
      logger_(options.logger != nullptr ? options.logger : &LogManager::shared()),
      selectedChatURL_(options.selectedChatURL ? std::move(options.selectedChatURL)
                                               : [] { return LocalModelConfig::selectedChatURL(); }),
      killHelper_(options.killHelper ? std::move(options.killHelper) : killSharedHelperForReprocess),
      kick_(options.kick ? std::move(options.kick) : kickPipeline),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())) {}

AILanguageReprocessService::~AILanguageReprocessService() = default;

asio::awaitable<void> AILanguageReprocessService::reprocessAllItems() {
  co_await platform::awaitOn(queue_->executor(), runOnQueue());
}

asio::awaitable<void> AILanguageReprocessService::runOnQueue() {
  if (isRunning_) co_return;
  isRunning_ = true;
  try {
    co_await reprocess();
  } catch (...) {
    // Never throws: a failure of a collaborator ends the run like a failed precondition.
    logger_->error("Language reprocess aborted: unexpected failure", LogCategory::llm);
  }
  isRunning_ = false;
}

asio::awaitable<void> AILanguageReprocessService::reprocess() {
  if (co_await platform::awaitOn(mainQueue_->executor(), guard_->blockIfNeeded())) co_return;

  if (AIOperationalModeSettings::current(*defaults_) == AIOperationalMode::mixed) {
    if (!selectedChatURL_()) {
      co_await presentAISettingsWarning(alertPresenter_, *center_, *mainQueue_, kMissingModelsTitle,
                                        kMissingModelsText);
      co_return;
    }
  } else {
    const std::optional<std::string> key = OpenRouterAPIKeyStore::load(*keychain_);
    if (!key || trimWhitespaceAndNewlines(*key).empty()) {
      co_await platform::awaitOn(mainQueue_->executor(), openRouterHealth_->reportMissingAPIKey());
      co_await presentAISettingsWarning(alertPresenter_, *center_, *mainQueue_, kMissingKeyTitle,
                                        kMissingKeyText);
      co_return;
    }
  }

  const std::string setId =
      trimWhitespaceAndNewlines(defaults_->string(AIOperationalModeSettings::kCurrentSetIdKey).value_or(""));
  if (setId.empty()) {
    logger_->error(kMissingSetLine, LogCategory::llm);
    co_return;
  }
  const std::string language(rawValue(LanguageSettings::language(setId, *defaults_)));

  platform::NotificationCenter* center = center_;
  co_await platform::runOn(mainQueue_->executor(), [center] { center->post(quorvelCancelAllWork); });
  co_await killHelper_();

  SourcesDatabase* database = database_;
  auto reset = [database, setId, language] {
    return database->processing().resetAllItemsForLanguageReprocess(setId, language).succeeded;
  };
  if (!co_await platform::runOn(database_->dbQueue(), std::move(reset))) {
    logger_->error(kResetFailedLine, LogCategory::llm);
    co_return;
  }
  co_await kick_();
}

}  // namespace quorvel
