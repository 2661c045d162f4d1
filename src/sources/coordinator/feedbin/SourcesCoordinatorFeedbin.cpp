// The two roads by which a Feedbin source's stored settings change while the program runs: the
// running watcher reports a new configuration after a sync, and the user picks another refresh
// interval. Decisions run on the main queue; the writes on the database's write queue.
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/feedbin/SourcesCoordinatorFeedbinSteps.h"

#include "core/diagnostics/LogManager.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

#include <memory>
#include <string>
#include <utility>

namespace quorvel {

namespace {

constexpr std::string_view kFeedbinConfigUpdateOperation = "feedbin.config-update";

// Reached from two places: the check on the main queue before a write is begun, and the stale
// result that the write itself can return.
void logStaleFeedbinUpdate(const std::string& sourceNamespace) {
  LogInfo("Ignoring stale Feedbin config update for " + sourceNamespace, LogCategory::sources);
}

}  // namespace

// The returned handler holds the coordinator and the watcher weakly, so keeping the handler alive
// keeps neither of them alive.
FeedbinSourceWatching::ConfigUpdated SourcesCoordinator::FeedbinSteps::feedbinConfigUpdatedHandler(
    SourcesCoordinator& self, const std::shared_ptr<FeedbinSourceWatching>& watcher,
    std::string sourceNamespace, std::string identityToken) {
  const std::weak_ptr<SourcesCoordinator> weakSelf = self.weak_from_this();
  const std::weak_ptr<FeedbinSourceWatching> weakWatcher = watcher;
  // A plain pointer, used before either weak pointer is locked, so the main queue has to outlive
  // every call of the handler.
  platform::MainQueue* main = self.mainQueue_;
  // Called on the watcher's own thread: the store runs on the main queue, and the watcher awaits
  // it before it tells of the sync.
  return [weakSelf, weakWatcher, main, sourceNamespace = std::move(sourceNamespace),
          identityToken = std::move(identityToken)](FeedbinSourceWatching& reporting,
                                                    const FeedbinSourceConfig& config) {
    // The reporting watcher is only compared by address, never used.
    return platform::awaitOn(main->executor(), storeReportOnMain(weakSelf, weakWatcher, &reporting,
                                                                 sourceNamespace, identityToken, config));
  };
}

// Everything is taken by value: the coroutine frame owns its copies, and the config the watcher
// passed by reference need not outlive the hop to the main queue.
asio::awaitable<void> SourcesCoordinator::FeedbinSteps::storeReportOnMain(
    std::weak_ptr<SourcesCoordinator> weakSelf, std::weak_ptr<FeedbinSourceWatching> weakWatcher,
    const FeedbinSourceWatching* reporting, std::string sourceNamespace, std::string identityToken,
    FeedbinSourceConfig config) {
  // Both locks last until the awaited store ends, which keeps the coordinator reference handed on
  // below valid across its suspensions. If either object is gone, the report is dropped without a
  // log line.
  const auto self = weakSelf.lock();
  auto captured = weakWatcher.lock();
  if (!self || !captured) co_return;
  co_await storeReportedFeedbinConfig(*self, std::move(captured), reporting, std::move(sourceNamespace),
                                      std::move(identityToken), std::move(config));
}

asio::awaitable<void> SourcesCoordinator::FeedbinSteps::storeReportedFeedbinConfig(
    SourcesCoordinator& self, std::shared_ptr<FeedbinSourceWatching> watcher,
    const FeedbinSourceWatching* reporting, std::string sourceNamespace, std::string identityToken,
    FeedbinSourceConfig config) {
  self.assertOnMain("storeReportedFeedbinConfig");
  // Example: watcher A is replaced by B under the same namespace. A late report from A finds B's
  // entry here, the addresses differ, and A's configuration is not stored over B's.
  const auto it = self.sourceWatchers_.find(sourceNamespace);
  // Only the watcher installed now, under a token still current, speaks for the source.
  const bool current = it != self.sourceWatchers_.end() && it->second.identityToken == identityToken &&
                       self.lifecycleRegistry_.isCurrent(it->second.runToken) &&
                       it->second.watcher.get() == static_cast<SourceWatcher*>(watcher.get()) &&
                       watcher.get() == reporting;
  if (!current) {
    logStaleFeedbinUpdate(sourceNamespace);
    co_return;
  }
  // Copied before the await: the map entry may be replaced or erased while the write is pending,
  // so the iterator is not used after this.
  const SourceRunToken token = it->second.runToken;
  auto write = [token, &db = self.database_, registry = &self.lifecycleRegistry_,
                dictionary = config.toDictionary()] {
    // The token is checked again as part of the write, since it can lapse after the check above;
    // that comes back as a stale result, not an exception. The empty third argument is where an
    // item deletion passes its row id: no item is involved here.
    return db.performSourceMutation(
        token, *registry, std::nullopt, /*requireActive=*/true, kFeedbinConfigUpdateOperation, [&] {
          db.sources().updateSourceConfigThrowing(token.sourceId, dictionary, kFeedbinConfigUpdateOperation);
        });
  };
  // A standard exception ends here as a log line, so the watcher awaiting the handler sees a
  // normal completion even when nothing was stored.
  try {
    const SourceMutationResult<void> result = co_await self.database_.performWriteThrowing(std::move(write));
    if (result.isStale()) logStaleFeedbinUpdate(sourceNamespace);
  } catch (const std::exception& error) {
    LogError("Feedbin config persistence failed namespace=" + sourceNamespace + ": " + error.what(),
             LogCategory::database);
  }
}

// Returns without waiting and reports no outcome to the caller. If the coordinator is gone when
// the task starts, the request is dropped.
void SourcesCoordinator::updateFeedbinRefreshInterval(std::string sourceNamespace,
                                                      FeedbinRefreshInterval interval) {
  const std::weak_ptr<SourcesCoordinator> weakSelf = weak_from_this();
  platform::coSpawn(
      mainQueue_->executor(),
      [weakSelf, sourceNamespace = std::move(sourceNamespace), interval]() -> asio::awaitable<void> {
        const auto self = weakSelf.lock();
        if (!self) co_return;
        co_await FeedbinSteps::applyFeedbinRefreshInterval(*self, sourceNamespace, interval);
      });
}

// Reads the stored configuration, changes it, writes it back and only then tells the running
// watcher. Other main-queue work can run during each await, so the active set is checked again
// after both.
asio::awaitable<void> SourcesCoordinator::FeedbinSteps::applyFeedbinRefreshInterval(
    SourcesCoordinator& self, std::string sourceNamespace, FeedbinRefreshInterval interval) {
  self.assertOnMain("updateFeedbinRefreshInterval(namespace:interval:)");
  if (!self.activeSourceNamespaces_.contains(sourceNamespace)) {
    LogWarning("Ignoring Feedbin interval update for inactive/stale source: " + sourceNamespace,
               LogCategory::fileWatcher);
    co_return;
  }
  auto readConfig = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getFeedbinConfig(sourceNamespace);
  };
  std::optional<FeedbinSourceConfig> config = co_await self.database_.performRead(std::move(readConfig));
  if (!config || !self.activeSourceNamespaces_.contains(sourceNamespace)) co_return;

  // Only the interval changes; the other settings go back as they were read.
  config->refreshInterval = interval;
  auto store = [&db = self.database_, sourceNamespace, dictionary = config->toDictionary()] {
    db.sources().updateSourceConfig(sourceNamespace, dictionary);
  };
  co_await self.database_.performWrite(std::move(store));

  // A source deactivated during the write keeps the stored interval; only the notice to its
  // watcher is skipped.
  if (!self.activeSourceNamespaces_.contains(sourceNamespace)) co_return;
  // Looked up after the last await: nothing suspends between here and the call below, so the
  // iterator and the raw watcher pointer stay valid.
  const auto it = self.sourceWatchers_.find(sourceNamespace);
  if (it == self.sourceWatchers_.end()) co_return;
  // A running watcher reschedules and reports its new configuration, which is stored again through
  // its handler.
  if (auto* feedbin = dynamic_cast<FeedbinSourceWatching*>(it->second.watcher.get())) {
    feedbin->updateRefreshInterval(interval);
  }
}

}  // namespace quorvel
