// The Mail sheet's and the Mail row's commands: adding one Mail account as a source of the current
// Set, and changing the date range of a Mail source. Both run in main-queue tasks that hold the
// coordinator weakly; the caller learns nothing of the outcome.
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/mail/SourcesCoordinatorMailSteps.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unicode/calendar.h>
#include <nlohmann/json.hpp>

#include "core/settings/MailSourceConfig.h"
#include "core/time/CurrentCalendar.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/indexing/MailSourceIndexer.h"

namespace quorvel {

namespace {

constexpr std::string_view kMailType = "mail";
constexpr std::string_view kDateRangeChangedReason = "date range changed";

}  // namespace

// An absolute path is its own namespace; a relative one such as "A/B" is joined to the Mail
// folder. The same account therefore gets the same namespace whether it is given relative to that
// folder or by the matching full path.
std::string SourcesCoordinator::MailSteps::mailAccountNamespace(const std::string& accountPath) {
  if (accountPath.starts_with('/')) return accountPath;
  return (MailSourceIndexer::mailFolder() / accountPath).string();
}

std::unique_ptr<icu::Calendar> SourcesCoordinator::MailSteps::makeMailCalendar(
    const SourcesCoordinator& self) {
  // A calendar factory from the options wins over the current calendar. Its result may be null,
  // and both callers then stop before storing anything.
  return self.options_.makeCalendar ? self.options_.makeCalendar() : makeCurrentCalendar();
}

void SourcesCoordinator::createMailSource(std::string accountPath, std::string accountName,
                                          MailDateRange dateRange) {
  assertOnMain("createMailSource(accountPath:accountName:dateRange:)");
  // Worked out before accountPath is moved into the task's captures below, since the path would be
  // empty or unspecified afterwards.
  std::string sourceNamespace = MailSteps::mailAccountNamespace(accountPath);
  const std::weak_ptr<SourcesCoordinator> weakSelf = weak_from_this();
  platform::coSpawn(
      mainQueue_->executor(),
      [weakSelf, sourceNamespace = std::move(sourceNamespace), accountPath = std::move(accountPath),
       accountName = std::move(accountName), dateRange]() -> asio::awaitable<void> {
        const auto self = weakSelf.lock();
        if (!self) co_return;
        co_await MailSteps::addMailSource(*self, sourceNamespace, accountPath, accountName, dateRange);
      });
}

// Builds the configuration, registers the source, reloads the list and activates the source, in
// that order. A step that yields nothing ends the sequence, so an unregistered source is never
// activated.
asio::awaitable<void> SourcesCoordinator::MailSteps::addMailSource(SourcesCoordinator& self,
                                                                   std::string sourceNamespace,
                                                                   std::string accountPath,
                                                                   std::string accountName,
                                                                   MailDateRange dateRange) {
  // self is a plain reference, so this shared pointer in the coroutine's frame keeps the
  // coordinator alive across the awaits.
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  const std::string displayName = "Mail - " + accountName;
  MailSourceConfig config;
  // Stored as given: a relative path stays relative to the Mail folder.
  config.accountPath = std::move(accountPath);
  config.accountName = std::move(accountName);
  config.dateRange = dateRange;
  const std::unique_ptr<icu::Calendar> calendar = makeMailCalendar(self);
  if (!calendar) co_return;
  // Runs after dateRange is set, because the cutoff is derived from that range and the present
  // time.
  config.resetInitialCutoffDate(self.clock_->wallNow(), *calendar);
  std::string text;
  try {
    text = config.toDictionary().dump();
  } catch (const nlohmann::json::exception&) {
    co_return;  // text that is not UTF-8 cannot be stored as the configuration
  }

  auto registering = self.registerSourceCreateOnly(std::string(kMailType), sourceNamespace, displayName,
                                                   std::move(text), std::nullopt);
  const std::optional<SourceIdentity> identity = co_await std::move(registering);
  // The registration only creates; without an identity there is no source of this call's making to
  // reload or activate.
  if (!identity) co_return;
  co_await self.reloadNoteSources();
  auto activating = self.toggleSourceActive(*identity, true);
  co_await std::move(activating);
}

void SourcesCoordinator::updateMailDateRange(std::string sourceNamespace, MailDateRange dateRange) {
  assertOnMain("updateMailDateRange(namespace:dateRange:)");
  const std::weak_ptr<SourcesCoordinator> weakSelf = weak_from_this();
  platform::coSpawn(
      mainQueue_->executor(),
      [weakSelf, sourceNamespace = std::move(sourceNamespace), dateRange]() -> asio::awaitable<void> {
        const auto self = weakSelf.lock();
        if (!self) co_return;
        co_await MailSteps::applyMailDateRange(*self, sourceNamespace, dateRange);
      });
}

// Stores the new range first, then brings the items of an active source in line with it. A source
// without a stored configuration is left untouched.
asio::awaitable<void> SourcesCoordinator::MailSteps::applyMailDateRange(SourcesCoordinator& self,
                                                                        std::string sourceNamespace,
                                                                        MailDateRange dateRange) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  auto readConfig = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getMailConfig(sourceNamespace);
  };
  std::optional<MailSourceConfig> config = co_await self.read(std::move(readConfig));
  if (!config) co_return;
  const std::unique_ptr<icu::Calendar> calendar = makeMailCalendar(self);
  if (!calendar) co_return;
  // Every other field, lastSyncAt among them, stays as stored.
  config->dateRange = dateRange;
  // The cutoff counts from now, not from when the source was added, so choosing the same range
  // again later moves it forward.
  config->resetInitialCutoffDate(self.clock_->wallNow(), *calendar);
  // The dictionary is built before the hop, so the write works on its own copy and does not touch
  // config.
  auto store = [&db = self.database_, sourceNamespace, dictionary = config->toDictionary()] {
    db.sources().updateSourceConfig(sourceNamespace, dictionary);
  };
  // Awaited before the reconcile is requested, because the run resolves its cutoff through the
  // database and would otherwise work with the old range.
  co_await self.write(std::move(store));

  // An inactive source needs no reconcile: isMailReconcileRunCurrent would turn the run down
  // anyway. Its new range is simply stored.
  if (self.activeSourceNamespaces_.contains(sourceNamespace)) {
    // The watcher stays down while the reconcile drops what the new range leaves out.
    co_await self.teardownWatcher(sourceNamespace);
    const platform::TaskHandle reconcile =
        self.requestMailReconcile(sourceNamespace, std::string(kDateRangeChangedReason), std::nullopt);
    // Waits for the run to end, whether it removed items, was superseded or stopped early; the
    // handle's result is not examined, and the reindex follows in each case.
    co_await reconcile.completion();
    // The reconcile can only remove items, so messages that a wider range newly admits have to
    // come from this reindex. It is queued after the removal has ended, which keeps the two from
    // working on the source at once.
    co_await self.queueFullReindex(sourceNamespace);
  }
  (void)self.requestSourceConvergence(sourceNamespace, SourceConvergenceMode::watcherOnly);
}

}  // namespace quorvel
