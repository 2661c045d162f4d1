// The coordinator's side of the watcher contract: every batch and every error a watcher reports is
// checked against the watcher the coordinator runs for that source and handed to the handler of the
// source's kind. The entries only choose the route and start one task that nobody records or
// awaits, so a second batch of a source may run beside an earlier one; the watcher, run-token and
// in-write checks keep each to its own watcher start. Lines printed here go to standard output,
// outside the log's filters.
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/watchers/SourcesCoordinatorWatcherSteps.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/settings/MailSourceConfig.h"
#include "core/shell/AlertPresenter.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "sources/clips/BrowserClipsRuntime.h"
#include "sources/watchers/FileTreeSourceWatcher.h"

namespace quorvel {

namespace {

constexpr std::string_view kMail = "mail";
constexpr std::string_view kBrowserClips = "chrome";
constexpr std::string_view kFeedbin = "feedbin";
constexpr std::string_view kBrowserClipsRecoveryReason = "fsevents";

constexpr std::string_view kMailAccessTitle = "Mail source needs access";
constexpr std::string_view kMailAccessAdvice = "Fix the folder's permissions, then choose Check Again.";
constexpr std::string_view kCheckAgainButton = "Check Again";
constexpr std::string_view kDismissButton = "Dismiss";
constexpr std::size_t kCheckAgainIndex = 0;

std::string changeLine(const SourceChange& change) {
  switch (change.type.kind) {
    case SourceChangeType::Kind::added:
      return "  ➕ Added: " + change.path;
    case SourceChangeType::Kind::modified:
      return "  ✏️ Modified: " + change.path;
    case SourceChangeType::Kind::deleted:
      return "  ❌ Deleted: " + change.path;
    case SourceChangeType::Kind::renamed:
      return "  🔄 Renamed: " + change.type.from + " → " + change.type.to;
  }
  return "";
}

std::string feedbinChangeLine(const SourceChange& change) {
  const std::string prefix = "SourcesCoordinator: Feedbin change .";
  if (change.type.isRenamed()) return prefix + "renamed " + change.type.from + " -> " + change.type.to;
  return prefix + std::string(toString(change.type.kind)) + " " + change.path;
}

// The announcement of a file or Mail batch; one line per change only at the full level.
void printBatchLines(std::string_view sourceType, const std::string& sourceNamespace,
                     const std::vector<SourceChange>& changes) {
  printLine("🔔 " + std::string(sourceType) + " watcher detected " + std::to_string(changes.size()) +
            " changes in " + sourceNamespace);
  if (LogManager::shared().currentLevel() != LogLevel::full) return;
  for (const SourceChange& change : changes) printLine(changeLine(change));
}

// What the Mail route needs of the coordinator's main-queue state, taken there in one go.
struct MailRouteSnapshot {
  bool isActive = false;
  std::string setId;
  bool isCurrentWatcher = false;
  std::string watcherIdentityToken;
  std::optional<SourceRunToken> runToken;
};

}  // namespace

// ---- Batches ------------------------------------------------------------------------------------------

void SourcesCoordinator::sourceWatcherDidDetectChanges(const std::shared_ptr<SourceWatcher>& watcher,
                                                       std::vector<SourceChange> changes) {
  assertOnMain("sourceWatcher(_:didDetectChanges:)");
  // The watcher's own kind decides, not the type stored for its source.
  if (watcher->sourceType() == kMail) {
    platform::coSpawn(utilityExecutor(),
                      WatcherSteps::routeMailWatcherBatch(weak_from_this(), mainQueue_->executor(), watcher,
                                                          watcher->sourceNamespace(), std::move(changes)));
    return;
  }
  platform::coSpawn(
      mainQueue_->executor(),
      [self = shared_from_this(), watcher, changes = std::move(changes)]() mutable -> asio::awaitable<void> {
        // The entry returns before the batch is looked at.
        co_await platform::yieldNow();
        auto routing = WatcherSteps::routeWatcherBatch(*self, std::move(watcher), std::move(changes));
        co_await std::move(routing);
      });
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::routeMailWatcherBatch(
    std::weak_ptr<SourcesCoordinator> weak, asio::any_io_executor main, std::weak_ptr<SourceWatcher> watcher,
    std::string sourceNamespace, std::vector<SourceChange> changes) {
  auto take = [&weak, &watcher, &sourceNamespace]() -> std::optional<MailRouteSnapshot> {
    std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self) return std::nullopt;
    MailRouteSnapshot snapshot;
    snapshot.isActive = self->activeSourceNamespaces_.contains(sourceNamespace);
    snapshot.setId = self->currentSetIdentifier();
    const std::shared_ptr<SourceWatcher> reporting = watcher.lock();
    const auto running = self->sourceWatchers_.find(sourceNamespace);
    if (running != self->sourceWatchers_.end()) {
      snapshot.isCurrentWatcher = reporting != nullptr && running->second.watcher == reporting;
      snapshot.watcherIdentityToken = running->second.identityToken;
      snapshot.runToken = running->second.runToken;
    } else {
      snapshot.watcherIdentityToken = platform::randomUuidString();
    }
    // The coordinator is let go here, on the main queue: the batch holds it only weakly.
    return snapshot;
  };
  std::optional<MailRouteSnapshot> snapshot = co_await platform::runOn(main, std::move(take));
  if (!snapshot) co_return;

  // No run-token check here: a Mail batch of the current watcher reaches its handler, whose writes
  // refuse a token that is no longer current.
  if (snapshot->isActive && snapshot->isCurrentWatcher && snapshot->runToken) {
    if (!changes.empty()) {
      printBatchLines(kMail, sourceNamespace, changes);
      Log("Processing " + std::to_string(changes.size()) + " file changes directly for: " + sourceNamespace,
          LogCategory::mail);
    }
    auto handling =
        processMailWatcherChanges(std::move(weak), main, std::move(changes), sourceNamespace, snapshot->setId,
                                  snapshot->watcherIdentityToken, *snapshot->runToken);
    co_await std::move(handling);
  }
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::routeWatcherBatch(
    SourcesCoordinator& self, std::shared_ptr<SourceWatcher> watcher, std::vector<SourceChange> changes) {
  const std::string sourceType = watcher->sourceType();
  const std::string sourceNamespace = watcher->sourceNamespace();
  const bool isBrowserClips = sourceType == kBrowserClips;

  if (!self.activeSourceNamespaces_.contains(sourceNamespace)) {
    if (isBrowserClips) {
      BrowserClipsIngestionLog::warning("Browser Clips ignored an event from inactive namespace " +
                                        sourceNamespace + "; queued envelopes remain on disk");
    }
    co_return;
  }

  const auto running = self.sourceWatchers_.find(sourceNamespace);
  if (running == self.sourceWatchers_.end() || running->second.watcher != watcher ||
      !self.lifecycleRegistry_.isCurrent(running->second.runToken)) {
    if (isBrowserClips) {
      BrowserClipsIngestionLog::warning("Browser Clips ignored a stale watcher callback for " +
                                        sourceNamespace + "; the current watcher will rescan the queue");
    } else {
      LogInfo("Ignoring stale watcher callback for " + sourceNamespace, LogCategory::fileWatcher);
    }
    co_return;
  }
  // Copied: the handle may be replaced while the batch waits for the database.
  const SourceRunToken runToken = running->second.runToken;
  const std::string identityToken = running->second.identityToken;

  if (isBrowserClips) {
    // The queue folder is rescanned as a whole; the reported changes are not needed.
    self.requestBrowserClipRecoveryPass(sourceNamespace, std::string(kBrowserClipsRecoveryReason));
    co_return;
  }

  if (sourceType == kFeedbin) {
    LogInfo("SourcesCoordinator: Processing " + std::to_string(changes.size()) + " Feedbin changes for " +
                sourceNamespace,
            LogCategory::sources);
    for (const SourceChange& change : changes) LogInfo(feedbinChangeLine(change), LogCategory::sources);
    auto handling = self.processFeedbinChanges(std::move(changes), sourceNamespace, runToken);
    co_await std::move(handling);
    co_return;
  }

  if (changes.empty()) co_return;
  printBatchLines(sourceType, sourceNamespace, changes);
  Log("Processing " + std::to_string(changes.size()) + " file changes directly for: " + sourceNamespace,
      LogCategory::fileWatcher);
  auto processing = self.processFileChanges(std::move(changes), sourceNamespace, identityToken);
  co_await std::move(processing);
}

// ---- Errors ---------------------------------------------------------------------------------------------

void SourcesCoordinator::sourceWatcherDidEncounterError(const std::shared_ptr<SourceWatcher>& watcher,
                                                        std::exception_ptr error) {
  assertOnMain("sourceWatcher(_:didEncounterError:)");
  platform::coSpawn(
      mainQueue_->executor(),
      [self = shared_from_this(), watcher, error = std::move(error)]() mutable -> asio::awaitable<void> {
        co_await platform::yieldNow();
        auto handling = WatcherSteps::handleWatcherError(*self, std::move(watcher), std::move(error));
        co_await std::move(handling);
      });
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::handleWatcherError(
    SourcesCoordinator& self, std::shared_ptr<SourceWatcher> watcher, std::exception_ptr error) {
  const std::string sourceType = watcher->sourceType();
  const std::string sourceNamespace = watcher->sourceNamespace();
  const std::string description = describeException(error);

  // The error is logged before anything is checked, stale or not.
  if (sourceType == kBrowserClips) {
    self.logBrowserClipFailure("watcher-event:" + sourceNamespace, "Browser Clips watcher error for " +
                                                                       sourceNamespace + ": " + description +
                                                                       "; periodic recovery will retry");
  } else {
    LogError("Source watcher error for " + sourceNamespace + ": " + description, LogCategory::fileWatcher);
  }

  if (!self.activeSourceNamespaces_.contains(sourceNamespace)) {
    LogInfo("Ignoring watcher error for inactive source: " + sourceNamespace, LogCategory::fileWatcher);
    co_return;
  }
  const auto running = self.sourceWatchers_.find(sourceNamespace);
  if (running == self.sourceWatchers_.end() || running->second.watcher != watcher) {
    LogInfo("Ignoring watcher error from stale watcher: " + sourceNamespace, LogCategory::fileWatcher);
    co_return;
  }
  if (sourceType == "folder" || sourceType == "obsidian") {
    std::optional<SourceFolderUnavailable> unavailable;
    try {
      std::rethrow_exception(error);
    } catch (const SourceFolderUnavailable& reported) {
      unavailable.emplace(reported);
    } catch (...) {
    }
    if (unavailable) {
      // Its stream follows a folder that is not the source's any more (or nothing, once its drive
      // was unmounted); whether another folder there is the source's is the look-out's judgement.
      co_await self.teardownWatcher(sourceNamespace);
      noteFolderUnavailable(self, sourceNamespace, unavailable->presence, unavailable->root);
      co_return;
    }
    bool mountsChanged = false;
    try {
      std::rethrow_exception(error);
    } catch (const SourceMountsChanged&) {
      mountsChanged = true;
    } catch (...) {
    }
    if (mountsChanged) {
      co_await watchAnewAfterMountChange(self, sourceNamespace);
      co_return;
    }
  }
  if (sourceType != kMail || self.options_.alertPresenter == nullptr) co_return;

  // Mail stops when its folder cannot be read: the user is asked to fix access, and the poll that
  // "Check Again" starts notices when it is back.
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.title = std::string(kMailAccessTitle);
  alert.message = description + "\n" + std::string(kMailAccessAdvice);
  alert.buttons = {std::string(kCheckAgainButton), std::string(kDismissButton)};
  auto presenting = presentAwaitingChoice(*self.options_.alertPresenter, std::move(alert));
  if (co_await std::move(presenting) != kCheckAgainIndex) co_return;

  auto readConfig = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getMailConfig(sourceNamespace);
  };
  auto reading = self.read(std::move(readConfig));
  const std::optional<MailSourceConfig> config = co_await std::move(reading);
  self.pollMailAccess(sourceNamespace, config ? config->accountPath : sourceNamespace);
}

}  // namespace quorvel
