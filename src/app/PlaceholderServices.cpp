#include "app/PlaceholderServices.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "ai/AIOrchestrator.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

namespace quorvel {

PlaceholderSourcesCoordinator::PlaceholderSourcesCoordinator(platform::MainQueue* mainQueue,
                                                             std::function<SourcesDatabase&()> database)
    : mainQueue_(mainQueue != nullptr ? mainQueue : &platform::MainQueue::shared()),
      database_(database ? std::move(database)
                         : []() -> SourcesDatabase& { return SourcesDatabase::shared(); }) {}

void PlaceholderSourcesCoordinator::addObserver(const std::shared_ptr<SourcesCoordinatorObserver>& observer) {
  if (!observers_.add(observer)) return;
  // A late observer starts in step with the (empty) active sources.
  const std::vector<std::string> none;
  observer->sourcesCoordinatorDidUpdateActiveSourceList(none);
  observer->sourcesCoordinatorDidUpdateActiveNamespaces(none, /*isHydrated=*/true);
}

asio::awaitable<BrowserClipsSafetySyncResult>
PlaceholderSourcesCoordinator::syncBrowserClipsFromSafetyFolder() {
  throw std::runtime_error(std::string(kSyncUnavailableMessage));
  co_return BrowserClipsSafetySyncResult{};
}

void PlaceholderSourcesCoordinator::kickAutoAIBackgroundNow() {
  platform::coSpawn(mainQueue_->executor(), AIOrchestrator::shared().ensureBackgroundProgress());
}

asio::awaitable<void> PlaceholderSourcesCoordinator::processFileChanges(
    std::vector<SourceChange> /*changes*/, std::string /*sourceNamespace*/,
    std::optional<std::string> /*expectedWatcherIdentityToken*/) {
  co_return;
}

asio::awaitable<MarkdownExportCounts> PlaceholderSourcesCoordinator::markdownExportCounts() {
  SourcesDatabase& database = database_();
  auto read = database.performRead([](SourcesDatabase& db) { return db.items().getMarkdownExportCounts(); });
  co_return co_await std::move(read);
}

asio::awaitable<MarkdownExportResult> PlaceholderSourcesCoordinator::exportAllItemsAsMarkdown(
    std::filesystem::path /*folder*/, MarkdownExportProgressHandler /*progress*/) {
  throw std::runtime_error(std::string(kExportUnavailableMessage));
  co_return MarkdownExportResult{};
}

}  // namespace quorvel
