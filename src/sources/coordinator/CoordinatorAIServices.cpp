/*
 * Answers the coordinator's questions by passing them on to the model configuration, the key
 * store, the queue manager and the orchestrator. Visible items are read and replaced through the
 * manager when there is one, else through the member set; both methods make the same null test, so
 * they agree on the place. The two warnings finish at once and show nothing.
 */
#include "sources/coordinator/CoordinatorAIServices.h"

#include <utility>

#include "ai/AIOrchestrator.h"
#include "ai/LocalModelConfig.h"
#include "ai/ProcessingQueueManager.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/UserDefaults.h"

namespace quorvel {

CoordinatorAIServices& CoordinatorAIServices::shared() {
  // Created on first use and never deleted, so it stays valid for code that still runs during
  // program exit.
  static CoordinatorAIServices* const instance = new CoordinatorAIServices(&ProcessingQueueManager::shared());
  return *instance;
}

std::vector<std::string> CoordinatorAIServices::availableChatModelIds() {
  std::vector<std::string> ids;
  for (const LocalModelConfig::Descriptor& descriptor : LocalModelConfig::availableChatDescriptors()) {
    ids.push_back(descriptor.identifier);
  }
  return ids;
}

asio::awaitable<std::optional<std::string>> CoordinatorAIServices::availableTitleModel() {
  // The call is virtual, so an override that lists other models changes the title model too.
  std::vector<std::string> ids = availableChatModelIds();
  // front() on an empty vector is undefined, so this test must come first.
  if (ids.empty()) co_return std::nullopt;
  co_return std::move(ids.front());
}

bool CoordinatorAIServices::isSummariesRemote() {
  // The presence flag the key store keeps in step answers without touching the keyring: this is
  // asked on the main queue, and a locked keyring could keep it waiting on an unlock prompt.
  return OpenRouterAPIKeyStore::hasSavedKeyHint(platform::UserDefaults::standard());
}

std::set<std::string> CoordinatorAIServices::visibleItemPaths() {
  return queueManager_ != nullptr ? queueManager_->visibleItemPaths() : visibleItemPaths_;
}

void CoordinatorAIServices::updateVisibleItems(std::set<std::string> paths) {
  if (queueManager_ != nullptr) {
    queueManager_->updateVisibleItems(std::move(paths));
  } else {
    visibleItemPaths_ = std::move(paths);
  }
}

asio::awaitable<void> CoordinatorAIServices::ensureBackgroundProgress(bool forceFull) {
  co_await AIOrchestrator::shared().ensureBackgroundProgress(forceFull);
}

void CoordinatorAIServices::onIndexingEnded() { AIOrchestrator::shared().onIndexingEnded(); }

asio::awaitable<void> CoordinatorAIServices::runPostSourceThresholdWarning(std::int64_t, std::int64_t) {
  co_return;
}

asio::awaitable<bool> CoordinatorAIServices::runSourceAdditionWarning(std::int64_t,
                                                                      std::optional<std::int64_t>,
                                                                      std::int64_t) {
  // False would mean the user declined; the counts are not looked at.
  co_return true;
}

}  // namespace quorvel
