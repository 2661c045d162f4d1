#include "app/PlaceholderServices.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "ai/AIOrchestrator.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

namespace quorvel {

PlaceholderSourcesCoordinator::PlaceholderSourcesCoordinator(platform::MainQueue* mainQueue)
    : mainQueue_(mainQueue != nullptr ? mainQueue : &platform::MainQueue::shared()) {}

void PlaceholderSourcesCoordinator::addObserver(const std::shared_ptr<SourcesCoordinatorObserver>& observer) {
  if (!observers_.add(observer)) return;
  // A late observer starts in step with the (empty) active sources.
  const std::vector<std::string> none;
  observer->sourcesCoordinatorDidUpdateActiveSourceList(none);
  observer->sourcesCoordinatorDidUpdateActiveNamespaces(none, /*isHydrated=*/false);
}

asio::awaitable<BrowserClipsSafetySyncResult>
PlaceholderSourcesCoordinator::syncBrowserClipsFromSafetyFolder() {
  throw std::runtime_error(std::string(kSyncUnavailableMessage));
  co_return BrowserClipsSafetySyncResult{};
}

void PlaceholderSourcesCoordinator::kickAutoAIBackgroundNow() {
  platform::coSpawn(mainQueue_->executor(), AIOrchestrator::shared().ensureBackgroundProgress());
}

}  // namespace quorvel
