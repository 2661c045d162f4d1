// Starting, keeping and stopping the one watcher of each active source, and turning a source's
// namespace back into its folder. Everything runs on the main queue; only the security-scoped
// access requests, bookmark resolution and (when asked) watcher creation run on the utility
// executor. Start and stop lines are printed on standard output, not logged.
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/feedbin/SourcesCoordinatorFeedbinSteps.h"
#include "sources/coordinator/watchers/SourcesCoordinatorWatcherSteps.h"

#include "core/clips/BrowserClipsSafety.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/net/Url.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Bookmark.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/SystemPaths.h"
#include "sources/clips/BrowserClipsRuntime.h"
#include "sources/coordinator/CloudStorageFolders.h"
#include "sources/mail/MailSourceConfigResolver.h"
#include "sources/watchers/DrivesBelowRoot.h"
#include "sources/watchers/FileTreeSourceWatcher.h"
#include "sources/watchers/SourceWatcherFactory.h"

#include <unicode/gregocal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel {
namespace fs = std::filesystem;

namespace {

using Result = SourcesCoordinator::StartFileWatcherResult;

// A later start of the same namespace sleeps this long between looks at watcherStartsInFlight, so
// it goes on at most about 10 ms after the earlier one has taken its mark away.
constexpr auto kBrowserClipStartPollInterval = std::chrono::milliseconds(10);
// The time a cloud folder gets to come up without a word to the user. If access takes 200 ms and
// the watcher is installed by 900 ms, no notice is sent; if the access request is still waiting at
// 900 ms, the notice goes out.
constexpr auto kCloudFolderNoticeDelay = std::chrono::milliseconds(900);
constexpr std::string_view kCloudWaitDetail = "Waiting for cloud file provider permission/hydration…";
constexpr std::string_view kBrowserClipsStartReason = "watcher-start";

// A configured folder text is taken only as an absolute path: a relative one would be read against
// the working folder, which means nothing to the user's files.
std::optional<fs::path> configuredFolder(const nlohmann::json& config, std::string_view key) {
  // A missing key and a value that is not a string both count as not configured. The type check
  // has to come before get_ref, which throws on another JSON type. With "clips/today" the result
  // is empty, with "/data/clips" it is that path.
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (isBlank(text)) return std::nullopt;
  fs::path folder(text);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

// Reads a setting stored as a file URL and not as a plain path. A missing key, another JSON type
// or a text that filePathOfURL turns into no path gives nothing, so the caller can go on to its
// next choice.
std::optional<fs::path> configuredFileURL(const nlohmann::json& config, std::string_view key) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  const std::optional<std::string> path = filePathOfURL(it->get_ref<const std::string&>());
  if (!path) return std::nullopt;
  return fs::path(*path);
}

// Writes a folder in the form configuredFileURL reads. When no URL can be made of the path, the
// plain path is stored instead, so whoever reads the value may meet either form.
std::string fileURLValue(const fs::path& folder) {
  return fileURLText(folder.string()).value_or(folder.string());
}

// Takes the namespace out of the in-flight Browser Clips starts on every way out of a start.
class InFlightMark {
 public:
  // Holds a reference to the set, so the set must outlive the mark. In startFileWatcher it does:
  // the mark lives in the coroutine frame, which also holds a shared pointer to the coordinator
  // that owns the set.
  InFlightMark(std::set<std::string>& inFlight, std::string sourceNamespace)
      : inFlight_(inFlight), sourceNamespace_(std::move(sourceNamespace)) {
    inFlight_.insert(sourceNamespace_);
  }
  ~InFlightMark() { inFlight_.erase(sourceNamespace_); }
  // A copy would erase the namespace when it went out of scope, while the start that made the mark
  // was still running, and a waiting start would then go ahead too early.
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;

 private:
  std::set<std::string>& inFlight_;
  std::string sourceNamespace_;
};

// What a folder or vault watcher's refusal to start says of its root: not there, or not a folder.
std::optional<SourceRootPresence> absentRoot(const std::exception_ptr& failure,
                                             const SourceWatcher& watcher) {
  // The two codes compared below belong to FileTreeSourceWatcher, so an error from another kind of
  // watcher is not read by them, even if its number happened to be the same.
  if (dynamic_cast<const FileTreeSourceWatcher*>(&watcher) == nullptr) return std::nullopt;
  // An exception_ptr can be looked into only by throwing it again. Other codes and other exception
  // types end in the empty result, which tells the caller that the start failed for a reason other
  // than an absent root.
  try {
    std::rethrow_exception(failure);
  } catch (const PlatformError& error) {
    if (error.code == FileTreeSourceWatcher::kDirectoryMissingCode) return SourceRootPresence::missing;
    if (error.code == FileTreeSourceWatcher::kNotADirectoryCode) return SourceRootPresence::notAFolder;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::string_view toString(SourcesCoordinator::StartFileWatcherResult result) {
  switch (result) {
    case Result::alreadyRunning:
      return "alreadyRunning";
    case Result::started:
      return "started";
    case Result::failedBookmarkResolution:
      return "failedBookmarkResolution";
    case Result::failedToStart:
      return "failedToStart";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer. The
  // switch has no default, so a compiler can still warn when a new enumerator is not handled.
  return "failedToStart";
}

// ---- Start ---------------------------------------------------------------------------------------

asio::awaitable<Result> SourcesCoordinator::startFileWatcher(std::string sourceNamespace) {
  assertOnMain("startFileWatcher(for:)");
  // The start runs to its end even when its caller lets go of the coordinator meanwhile.
  const std::shared_ptr<SourcesCoordinator> self = shared_from_this();

  // This comes before the active check on purpose: when the entry found belongs to an inactive
  // source or an ended run, the call tears it down. A source that was switched off thus loses its
  // leftover watcher here, even though the start itself is refused just below.
  if (co_await WatcherSteps::reuseExistingWatcherIfCurrent(*this, sourceNamespace)) {
    printLine("⚠️ Watcher already exists for: " + sourceNamespace);
    WatcherSteps::recordWatcherLifecycle(*this, "start", sourceNamespace, std::nullopt, "already-running");
    co_return Result::alreadyRunning;
  }
  // The lifecycle events up to this point carry no source type, because the type is known only
  // once the row has been read.
  if (!activeSourceNamespaces_.contains(sourceNamespace)) {
    LogInfo("Skipping watcher start for inactive/stale source: " + sourceNamespace, LogCategory::fileWatcher);
    WatcherSteps::recordWatcherLifecycle(*this, "start", sourceNamespace, std::nullopt, "skipped-inactive");
    co_return Result::failedToStart;
  }
  // Such a source reports started although no watcher is created or installed. A caller must
  // therefore not conclude from started that sourceWatchers_ has an entry for the namespace.
  if (PublicDemoManager::isSyntheticFilesystemSourceNamespace(sourceNamespace)) {
    LogInfo("Skipping watcher start for synthetic bundled demo source: " + sourceNamespace,
            LogCategory::fileWatcher);
    WatcherSteps::recordWatcherLifecycle(*this, "start", sourceNamespace, std::nullopt, "skipped-synthetic");
    co_return Result::started;
  }

  auto readRow = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceInfo(sourceNamespace);
  };
  const std::optional<SourceStore::SourceInfo> row = co_await database_.performRead(std::move(readRow));
  // The set asked above is the coordinator's own memory; the database row is asked as well,
  // because it may be gone or switched off while the set still names the source.
  if (!row || !row->isActive) co_return Result::failedToStart;
  // The token ties the watcher to this run of the source. It is stored in the watcher's handle,
  // and reuseExistingWatcherIfCurrent later asks the lifecycle registry whether it is still
  // current. Without a token a watcher could not be judged later, so none is started.
  const std::optional<SourceRunToken> runToken = lifecycleToken(*row, SourceRunDomain::ingestion);
  if (!runToken) co_return Result::failedToStart;

  auto readConfig = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceConfig(sourceNamespace);
  };
  std::optional<nlohmann::json> stored = co_await database_.performRead(std::move(readConfig));
  // A source with no stored configuration is described by its namespace alone: "/data/notes"
  // becomes {"path": "/data/notes"}.
  nlohmann::json config = stored ? std::move(*stored) : nlohmann::json{{"path", sourceNamespace}};
  const std::string type = row->type;

  if (type == "chrome") {
    if (!browserClipRecoveryIsAllowed()) {
      LogInfo("Skipping automatic Browser Clips watcher in hosted unit-test runtime",
              LogCategory::fileWatcher);
      co_return Result::failedToStart;
    }
    // Starts of one Browser Clips namespace take turns: the later one looks again once the
    // earlier one has installed its watcher or given up.
    while (browserClipDrain_.watcherStartsInFlight.contains(sourceNamespace)) {
      // An interrupted sleep ends this start as failed instead of looping again, since the earlier
      // start may still be at work.
      try {
        co_await clock_->sleep(mainQueue_->executor(), kBrowserClipStartPollInterval);
      } catch (const std::system_error&) {
        co_return Result::failedToStart;
      }
    }
    // The start that was waited for may have installed a watcher meanwhile. Without this second
    // look, this one would build another and replace the one that has just started.
    if (co_await WatcherSteps::reuseExistingWatcherIfCurrent(*this, sourceNamespace))
      co_return Result::alreadyRunning;
    // Nothing between the end of the loop and this line waits for other work:
    // reuseExistingWatcherIfCurrent and teardownWatcher run through without giving up the main
    // queue. A real wait put in between would let two waiting starts both find the set empty and
    // run side by side. The mark stays until the awaited start below has finished.
    const InFlightMark mark(browserClipDrain_.watcherStartsInFlight, sourceNamespace);
    co_return co_await WatcherSteps::startBrowserClipsWatcher(*this, sourceNamespace, std::move(config),
                                                              *runToken);
  }
  // The configuration read above is not passed on for mail; startMailWatcher has it resolved anew.
  if (type == "mail") co_return co_await WatcherSteps::startMailWatcher(*this, sourceNamespace, *runToken);
  if (type == "feedbin")
    co_return WatcherSteps::startFeedbinWatcher(*this, sourceNamespace, config, *runToken);
  co_return co_await WatcherSteps::startFolderWatcher(*this, sourceNamespace, type, std::move(config),
                                                      *runToken);
}

asio::awaitable<Result> SourcesCoordinator::WatcherSteps::startMailWatcher(SourcesCoordinator& self,
                                                                           const std::string& sourceNamespace,
                                                                           SourceRunToken runToken) {
  // The resolver gets the calendar by reference and works across the co_await below, so the
  // calendar has to stay in this frame until the result is there.
  const std::unique_ptr<icu::Calendar> calendar = makeCurrentCalendar();
  auto resolving =
      MailSourceConfigResolver::resolve(sourceNamespace, self.database_, self.clock_->wallNow(), *calendar);
  const std::optional<ResolvedMailSourceConfig> resolved = co_await std::move(resolving);
  if (!resolved) {
    LogError("Missing mail config for watcher start: " + sourceNamespace, LogCategory::mail);
    co_return Result::failedToStart;
  }
  const nlohmann::json config = resolved->config.toDictionary();
  const std::string type = "mail";

  // The watcher is built from the resolved configuration turned back into a dictionary, so it sees
  // the resolver's values and not the stored ones.
  const std::shared_ptr<SourceWatcher> watcher =
      self.watcherFactory().createWatcher(type, sourceNamespace, config, self.database_);
  if (!watcher) {
    LogError("Failed to create mail watcher for: " + sourceNamespace, LogCategory::mail);
    recordWatcherLifecycle(self, "start", sourceNamespace, type, "failed-create");
    co_return Result::failedToStart;
  }
  // Handed over as a weak reference: the coordinator owns the watcher through its handle, and an
  // owning pointer back would keep both alive for good. It is set before the start, so that
  // reports made during startWatching have a receiver.
  watcher->setDelegate(self.weak_from_this());
  co_return startAndInstallWatcher(self, sourceNamespace, type, watcher, platform::randomUuidString(),
                                   std::move(runToken), LogCategory::mail);
}

Result SourcesCoordinator::WatcherSteps::startFeedbinWatcher(SourcesCoordinator& self,
                                                             const std::string& sourceNamespace,
                                                             const nlohmann::json& config,
                                                             SourceRunToken runToken) {
  const std::string type = "feedbin";
  const std::shared_ptr<SourceWatcher> watcher =
      self.watcherFactory().createWatcher(type, sourceNamespace, config, self.database_);
  if (!watcher) {
    LogError("Failed to create feedbin watcher for: " + sourceNamespace, LogCategory::fileWatcher);
    recordWatcherLifecycle(self, "start", sourceNamespace, type, "failed-create");
    return Result::failedToStart;
  }
  // Made this early because two places need the same token: the handler for configuration updates
  // below gets a copy, and the installed handle gets the original. The move therefore has to stay
  // in the last call.
  std::string identityToken = platform::randomUuidString();
  watcher->setDelegate(self.weak_from_this());
  // Set before the watcher starts, so that not even its first sync reports to nobody.
  if (auto feedbin = std::dynamic_pointer_cast<FeedbinSourceWatching>(watcher)) {
    feedbin->setOnConfigUpdated(
        FeedbinSteps::feedbinConfigUpdatedHandler(self, feedbin, sourceNamespace, identityToken));
  }
  return startAndInstallWatcher(self, sourceNamespace, type, watcher, std::move(identityToken),
                                std::move(runToken), LogCategory::fileWatcher);
}

// The last steps for mail and Feedbin, which have no folder to open. It contains no wait, so on
// the main queue nothing else can run between the watcher's start and its installation.
Result SourcesCoordinator::WatcherSteps::startAndInstallWatcher(
    SourcesCoordinator& self, const std::string& sourceNamespace, const std::string& type,
    const std::shared_ptr<SourceWatcher>& watcher, std::string identityToken, SourceRunToken runToken,
    LogCategory category) {
  // The watcher is started before it is installed. If it throws, sourceWatchers_ is left as it was
  // and the new watcher goes away with the caller's pointer.
  try {
    watcher->startWatching();
  } catch (...) {
    LogError("Failed to start " + type + " watcher for " + sourceNamespace + ": " +
                 describeException(std::current_exception()),
             category);
    recordWatcherLifecycle(self, "start", sourceNamespace, type, "failed-start");
    return Result::failedToStart;
  }
  // No folder and false for the security scope: when this handle is stopped, there is no access to
  // give back.
  installWatcherHandle(
      self, sourceNamespace,
      SourceWatcherHandle{watcher, std::nullopt, false, std::move(identityToken), std::move(runToken)});
  Log("Started " + type + " watcher for: " + sourceNamespace, category);
  recordWatcherLifecycle(self, "start", sourceNamespace, type, "started");
  return Result::started;
}

asio::awaitable<Result> SourcesCoordinator::WatcherSteps::startBrowserClipsWatcher(
    SourcesCoordinator& self, const std::string& sourceNamespace, nlohmann::json config,
    SourceRunToken runToken) {
  // The folder is looked for in a fixed order: the clipsURL setting, then clipFolder, then the
  // default queue folder. An unusable value counts as absent, so a relative clipFolder leads on to
  // the default.
  std::optional<fs::path> folder = configuredFileURL(config, "clipsURL");
  if (!folder) folder = configuredFolder(config, "clipFolder");
  if (!folder) {
    try {
      folder = ChromeClipStorage::clipsDirectoryURL();
    } catch (const std::exception& error) {
      // Only the default folder's lookup reports its failure this way; the two settings before it
      // just yield nothing. The first argument names the failure and its namespace, so failures of
      // different namespaces are told apart.
      self.logBrowserClipFailure(
          "queue-url:" + sourceNamespace,
          "Browser Clips could not resolve its queue folder for " + sourceNamespace + ": " + error.what());
      co_return Result::failedBookmarkResolution;
    }
  }
  // Whichever of the three choices gave the folder, the watcher finds it under this one key. A
  // source with only clipFolder "/data/clips" thus gets a clipsURL for that folder.
  config["clipsURL"] = fileURLValue(*folder);
  printLine("🔧 Chrome clips directory resolved to " + folder->string());
  const std::string type = "chrome";
  // This path opens no security-scoped access, hence no folder and false. It also means
  // createAndInstallWatcher reports no missing folder for Browser Clips, because those steps ask
  // for a secured folder.
  co_return co_await createAndInstallWatcher(self, sourceNamespace, type, std::move(config), std::nullopt,
                                             false, std::move(runToken));
}

asio::awaitable<Result> SourcesCoordinator::WatcherSteps::startFolderWatcher(
    SourcesCoordinator& self, const std::string& sourceNamespace, const std::string& type,
    nlohmann::json config, SourceRunToken runToken) {
  // As stored: what is added below is for the watcher alone.
  nlohmann::json stored = config;
  // Resolved before anything is opened or announced, so the failure below can return without
  // releasing anything.
  const std::optional<fs::path> url = co_await self.resolveSourceURL(sourceNamespace);
  if (!url) {
    printLine("❌ Failed to resolve security-scoped URL for: " + sourceNamespace);
    recordWatcherLifecycle(self, "start", sourceNamespace, type, "failed-bookmark");
    // Neither where it was added nor renamed beside it: looked for until it is back.
    noteFolderUnavailable(self, sourceNamespace, SourceRootPresence::missing, fs::path(sourceNamespace));
    co_return Result::failedBookmarkResolution;
  }
  // The watcher expects the folder the source was added with at its root.
  if (const std::optional<platform::Bookmark::Recorded> added =
          co_await addedFolderIdentity(self, sourceNamespace)) {
    SourceWatcherFactory::writeRootIdentity(config, *added);
  }

  if (isUnderCloudStorage(sourceNamespace)) {
    std::string displayName = co_await self.sourceDisplayName(sourceNamespace);
    // The access request below may wait for the provider; tell the user why, unless the watcher is
    // in place by then.
    const std::weak_ptr<SourcesCoordinator> weak = self.weak_from_this();
    // Spawned on its own, so the start goes on while the notice waits. The task holds the clock
    // itself but the coordinator only weakly: a pending notice does not keep the coordinator
    // alive, yet its sleep still has a clock.
    platform::coSpawn(self.mainQueue_->executor(),
                      [weak, clock = self.clock_, sourceNamespace,
                       displayName = std::move(displayName)]() -> asio::awaitable<void> {
                        try {
                          co_await clock->sleep(kCloudFolderNoticeDelay);
                        } catch (const std::system_error&) {
                          // An interrupted wait counts as finished.
                        }
                        const auto self = weak.lock();
                        if (!self || self->sourceWatchers_.contains(sourceNamespace)) co_return;
                        StartupProgressUpdate update;
                        update.kind = StartupProgressUpdate::Kind::reconciliation;
                        update.sourceNamespace = sourceNamespace;
                        update.displayName = displayName;
                        update.phase = std::string(kReconcilingPhase);
                        update.detail = std::string(kCloudWaitDetail);
                        PublishingSteps::notifyStartupProgress(*self, update);
                      });
  }

  // Takes its own copy of the path, because the request runs on the utility executor.
  auto requestAccess = [folder = *url] { return platform::Bookmark::startAccessing(folder); };
  // True means that this start opened the access and owes one matching release, either from
  // createAndInstallWatcher when the start fails or from stopAndForgetWatcher later. With false
  // nothing is owed, and nothing is released.
  const bool didStartAccess = co_await platform::runOn(self.utilityExecutor(), std::move(requestAccess));
  printLine("🔐 Security-scoped access for " + sourceNamespace + ": " +
            (didStartAccess ? "granted" : "already active"));
  // Gets the configuration as it was stored, without the root identity that may have been written
  // into config above. The drives it returns go into the watcher's configuration.
  config[std::string(DrivesBelowRoot::kConfigKey)] = DrivesBelowRoot::toJson(
      co_await rememberDrivesBelowRoot(self, sourceNamespace, *url, std::move(stored)));
  config["securedURL"] = fileURLValue(*url);
  config["didStartAccess"] = didStartAccess;
  co_return co_await createAndInstallWatcher(self, sourceNamespace, type, std::move(config), url,
                                             didStartAccess, std::move(runToken));
}

// Shared by Browser Clips and folder sources. It owns the opened access until the handle is
// installed: each failure before that which may have access open must release it, and from then on
// the handle carries the duty.
asio::awaitable<Result> SourcesCoordinator::WatcherSteps::createAndInstallWatcher(
    SourcesCoordinator& self, const std::string& sourceNamespace, const std::string& type,
    nlohmann::json config, std::optional<fs::path> securedURL, bool didStartSecurityScope,
    SourceRunToken runToken) {
  const bool isBrowserClips = type == "chrome";
  // Captures by reference and reads securedURL, which is moved into the handle at installation. It
  // may be called only before that point. For a start that opened no access it does nothing.
  const auto endOpenedAccess = [&] {
    if (didStartSecurityScope && securedURL) endSecurityScopedAccess(self, *securedURL);
  };

  printLine("🔧 Creating " + type + " watcher for: " + sourceNamespace);
  std::shared_ptr<SourceWatcher> watcher;
  // The setting decides where the watcher is created. On the utility executor the main queue stays
  // free, but other work can then change the coordinator's state before this start resumes. The
  // task gets copies of the type, namespace and configuration, and plain pointers to the factory
  // and database.
  if (PerformanceFeatureFlags::watcherStartDetachedEnabled(*self.defaults_)) {
    auto create = [factory = &self.watcherFactory(), database = &self.database_, type, sourceNamespace,
                   config] { return factory->createWatcher(type, sourceNamespace, config, *database); };
    watcher = co_await platform::runOn(self.utilityExecutor(), std::move(create));
  } else {
    watcher = self.watcherFactory().createWatcher(type, sourceNamespace, config, self.database_);
  }
  if (!watcher) {
    printLine("❌ Failed to create watcher for: " + sourceNamespace);
    if (isBrowserClips) {
      self.logBrowserClipFailure(
          "watcher-create:" + sourceNamespace,
          "Browser Clips watcher creation failed for " + sourceNamespace + "; the queue remains on disk");
    }
    endOpenedAccess();
    recordWatcherLifecycle(self, "start", sourceNamespace, type, "failed-create");
    co_return Result::failedToStart;
  }

  std::string identityToken = platform::randomUuidString();
  watcher->setDelegate(self.weak_from_this());
  try {
    watcher->startWatching();
  } catch (...) {
    // Kept as a pointer because it is used twice: for the printed description and, further down,
    // to tell an absent root from other failures.
    const std::exception_ptr failure = std::current_exception();
    const std::string description = describeException(failure);
    printLine("❌ Failed to start " + type + " watcher for " + sourceNamespace + ": " + description);
    if (isBrowserClips) {
      self.logBrowserClipFailure("watcher-start:" + sourceNamespace,
                                 "Browser Clips watcher failed to start for " + sourceNamespace + ": " +
                                     description + "; the queue remains on disk");
    }
    endOpenedAccess();
    recordWatcherLifecycle(self, "start", sourceNamespace, type, "failed-start");
    // A folder source ends in one of two ways here. A root that is missing or is not a folder is
    // noted as unavailable; any other refusal is noted as a watch failure. For example,
    // kNotADirectoryCode leads to notAFolder and the first branch. Other watcher types, and starts
    // without a secured folder, get neither note.
    if (const std::optional<SourceRootPresence> absent = absentRoot(failure, *watcher);
        absent && securedURL) {
      noteFolderUnavailable(self, sourceNamespace, *absent, *securedURL);
    } else if (securedURL && dynamic_cast<const FileTreeSourceWatcher*>(watcher.get()) != nullptr) {
      // Its folder is there but no change of it would be seen: told, and no reconcile deletes
      // meanwhile.
      noteWatchFailure(self, sourceNamespace, *securedURL, description);
    }
    co_return Result::failedToStart;
  }
  // The start may have waited for another one, or for a detached creation, while the source was
  // switched off or another Set became current.
  if (isBrowserClips && !self.isBrowserClipNamespaceCurrent(sourceNamespace)) {
    // The watcher is running but not yet in sourceWatchers_, so stopAndForgetWatcher would not
    // find it and it has to be stopped directly. No access needs releasing, since Browser Clips
    // starts come here without any.
    watcher->stopWatching();
    BrowserClipsIngestionLog::warning("Browser Clips discarded a watcher start whose Set scope changed for " +
                                      sourceNamespace);
    co_return Result::failedToStart;
  }

  // From here on the handle owns the folder, the access and both tokens; the local variables have
  // been moved from. If another start has installed a watcher for this namespace meanwhile, that
  // one is stopped and replaced.
  installWatcherHandle(self, sourceNamespace,
                       SourceWatcherHandle{watcher, std::move(securedURL), didStartSecurityScope,
                                           std::move(identityToken), std::move(runToken)});
  if (isBrowserClips) {
    BrowserClipsIngestionLog::info("Browser Clips coordinator installed watcher for " + sourceNamespace);
    // Asked for only once the watcher is installed, so a start that failed or was discarded
    // requests no recovery pass.
    self.requestBrowserClipRecoveryPass(sourceNamespace, std::string(kBrowserClipsStartReason));
  }
  printLine("✅ Started " + type + " watcher for: " + sourceNamespace);
  recordWatcherLifecycle(self, "start", sourceNamespace, type, "started");
  co_return Result::started;
}

// ---- Reuse and teardown --------------------------------------------------------------------------

asio::awaitable<bool> SourcesCoordinator::WatcherSteps::reuseExistingWatcherIfCurrent(
    SourcesCoordinator& self, std::string sourceNamespace) {
  self.assertOnMain("reuseExistingWatcherIfCurrent(for:)");
  const auto it = self.sourceWatchers_.find(sourceNamespace);
  if (it == self.sourceWatchers_.end()) co_return false;
  // Both conditions are needed. A source can be active again while its watcher still carries the
  // token of an earlier run; if the registry no longer counts that token as current, the watcher
  // is torn down and the caller builds a new one.
  if (self.activeSourceNamespaces_.contains(sourceNamespace) &&
      self.lifecycleRegistry_.isCurrent(it->second.runToken)) {
    co_return true;
  }
  // The teardown erases the entry, so the iterator found above must not be used after this line.
  co_await self.teardownWatcher(sourceNamespace);
  co_return false;
}

asio::awaitable<void> SourcesCoordinator::teardownWatcher(std::string sourceNamespace) {
  assertOnMain("teardownWatcher(for:)");
  // Forgets the namespace's drain state along with its watcher. installWatcherHandle calls
  // stopAndForgetWatcher directly instead, so that replacing a watcher leaves browserClipDrain_
  // untouched.
  browserClipDrain_.forgetNamespace(sourceNamespace);
  WatcherSteps::stopAndForgetWatcher(*this, sourceNamespace);
  // Makes the function a coroutine although it waits for nothing. Its body therefore runs only
  // when the returned awaitable is awaited or spawned; a bare call stops no watcher.
  co_return;
}

void SourcesCoordinator::WatcherSteps::installWatcherHandle(SourcesCoordinator& self,
                                                            const std::string& sourceNamespace,
                                                            SourceWatcherHandle handle) {
  self.assertOnMain("installWatcherHandle");
  // Keeps the rule of one watcher per namespace. Overwriting the entry alone would drop the old
  // handle without stopping its watcher or releasing its access. The new watcher has already
  // started by now, so both run for a moment.
  stopAndForgetWatcher(self, sourceNamespace);
  self.sourceWatchers_.insert_or_assign(sourceNamespace, std::move(handle));
}

// Hands out the live map, not a copy. A start or stop changes it, so references to its entries
// should not be kept across a wait.
const std::map<std::string, SourcesCoordinator::SourceWatcherHandle, std::less<>>&
SourcesCoordinator::sourceWatchers() const {
  return sourceWatchers_;
}

void SourcesCoordinator::WatcherSteps::stopAndForgetWatcher(SourcesCoordinator& self,
                                                            const std::string& sourceNamespace) {
  const auto it = self.sourceWatchers_.find(sourceNamespace);
  if (it == self.sourceWatchers_.end()) return;
  // The handle is moved out and its entry erased before the watcher is stopped. Should stopping
  // call back into the coordinator, it finds no entry, and the local handle keeps the watcher
  // alive to the end of this function.
  const SourceWatcherHandle handle = std::move(it->second);
  self.sourceWatchers_.erase(it);
  self.drivesAway_.erase(sourceNamespace);
  handle.watcher->stopWatching();
  printLine("🛑 Stopped watcher for: " + sourceNamespace);
  recordWatcherLifecycle(self, "stop", sourceNamespace, handle.watcher->sourceType(), "stopped");
  // Access is given back after the watcher has been told to stop, and only if this handle's start
  // opened it. A handle with didStartSecurityScope false leaves access that was already active as
  // it is.
  if (handle.didStartSecurityScope && handle.securedURL) {
    endSecurityScopedAccess(self, *handle.securedURL);
    printLine("🔓 Released security-scoped access for: " + sourceNamespace);
  }
}

void SourcesCoordinator::WatcherSteps::endSecurityScopedAccess(SourcesCoordinator& self,
                                                               const fs::path& url) {
  // Posted and not awaited: the caller goes on at once and the release happens later. The task
  // holds its own copy of the path and nothing of the coordinator, so it does not depend on either
  // still being there.
  asio::post(self.utilityExecutor(), [url] { platform::Bookmark::stopAccessing(url); });
}

bool SourcesCoordinator::isBrowserClipNamespaceCurrent(std::string_view sourceNamespace) const {
  if (!activeSourceNamespaces_.contains(std::string(sourceNamespace))) return false;
  // A namespace without a Set identifier is not current, even if it is active. Otherwise its Set
  // must be the one now in use, which is how a start that outlived a change of Set is recognised.
  const std::optional<std::string> setId = BrowserClipsSafety::setId(sourceNamespace);
  return setId && *setId == currentSetIdentifier();
}

// ---- Folder resolution ---------------------------------------------------------------------------

asio::awaitable<std::optional<fs::path>> SourcesCoordinator::resolveSourceURL(std::string sourceNamespace) {
  auto readBookmark = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceBookmark(sourceNamespace);
  };
  const std::optional<std::vector<std::uint8_t>> bookmark =
      co_await database_.performRead(std::move(readBookmark));
  // A source without a bookmark is found through its configuration or its namespace.
  if (!bookmark) co_return co_await WatcherSteps::fallbackSourceURL(*this, sourceNamespace);

  const auto logFailure = [&](const std::string& error) {
    LogError("Failed to resolve bookmark for namespace: " + sourceNamespace + " — " + error,
             LogCategory::sources);
  };
  std::optional<platform::Bookmark::Resolution> resolution;
  // A failed resolution is only logged here and leaves the result empty. The fallback follows
  // after the block, because C++ does not allow co_await inside a catch handler. The renewal below
  // is built the same way.
  try {
    auto resolve = [data = *bookmark] { return platform::Bookmark::resolve(data); };
    resolution = co_await platform::runOn(utilityExecutor(), std::move(resolve));
  } catch (const std::exception& error) {
    logFailure(error.what());
  }
  if (!resolution) co_return co_await WatcherSteps::fallbackSourceURL(*this, sourceNamespace);
  // A bookmark that is not stale is taken as it is; the rest of the function deals with a folder
  // that was found but whose bookmark needs renewing.
  if (!resolution->isStale) co_return resolution->path;
  // Found renamed beside its path, while another entry stands at the source's own path (a folder
  // made there, a drive's mount point): the files beside are not the source's. What stands at the
  // path is the root, judged as any other folder there is.
  const fs::path ownPath(sourceNamespace);
  // symlink_status looks at the entry itself, so even a link that leads nowhere counts as standing
  // there. For the source "/data/Notes" found as "/data/Notes old", an existing "/data/Notes" is
  // returned and the stored bookmark stays unchanged. If nothing is there, or the look fails with
  // an error, the renamed folder is used.
  std::error_code ownError;
  if (ownPath.is_absolute() && resolution->path != ownPath &&
      fs::symlink_status(ownPath, ownError).type() != fs::file_type::not_found && !ownError) {
    LogInfo("The folder of " + sourceNamespace + " was found renamed to " + resolution->path.string() +
                ", but another stands at its path: that one is looked at",
            LogCategory::sources);
    co_return ownPath;
  }

  std::optional<platform::Bookmark::Data> renewed;
  try {
    auto recreate = [folder = resolution->path] { return platform::Bookmark::create(folder); };
    renewed = co_await platform::runOn(utilityExecutor(), std::move(recreate));
  } catch (const std::exception& error) {
    logFailure(error.what());
  }
  if (!renewed) co_return co_await WatcherSteps::fallbackSourceURL(*this, sourceNamespace);

  auto readRow = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceInfo(sourceNamespace);
  };
  const std::optional<SourceStore::SourceInfo> row = co_await database_.performRead(std::move(readRow));
  // The row went away during the waits above. The folder is still returned, but there is no row
  // left to store the renewed bookmark in.
  if (!row) co_return resolution->path;
  fs::path folder = resolution->path;
  // A path ending in a slash has an empty last part, which would give an empty shown name.
  // "/data/Notes/" is cut to "/data/Notes" first, so the name becomes "Notes".
  if (folder.filename().empty()) folder = folder.parent_path();
  // The row keeps its namespace; only its bookmark and its shown name follow the folder. A row that
  // changed meanwhile is left alone.
  auto store = [&db = database_, identity = row->identity(), displayName = folder.filename().string(),
                data = std::move(*renewed)] {
    (void)db.sources().updateSourceBookmark(identity, displayName, data);
  };
  // A failed write is logged and no more: the folder has been found, so the caller can use it,
  // while the row keeps its old bookmark.
  try {
    co_await database_.performWriteThrowing(std::move(store));
  } catch (const std::exception& error) {
    LogError("Failed to refresh stale bookmark for namespace " + sourceNamespace + ": " + error.what(),
             LogCategory::database);
  }
  co_return resolution->path;
}

asio::awaitable<std::optional<fs::path>> SourcesCoordinator::WatcherSteps::fallbackSourceURL(
    SourcesCoordinator& self, const std::string& sourceNamespace) {
  auto readConfig = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceConfig(sourceNamespace);
  };
  const std::optional<nlohmann::json> config = co_await self.database_.performRead(std::move(readConfig));
  if (config) {
    // A configured clip folder goes before the namespace and is returned without a look at whether
    // it exists.
    if (auto clipFolder = configuredFolder(*config, "clipFolder")) co_return clipFolder;
  }
  // The namespace serves as a path only if it is absolute and something stands there. A link
  // counts even if its target is gone, so the watcher's start is what judges it. The error_code
  // form keeps an unreadable path from throwing; it then counts as not there.
  const fs::path folder(sourceNamespace);
  std::error_code error;
  if (folder.is_absolute() && fs::exists(fs::symlink_status(folder, error))) co_return folder;
  // The empty result is what startFolderWatcher turns into failedBookmarkResolution and a note
  // that the folder is missing.
  co_return std::nullopt;
}

// ---- Collaborators -------------------------------------------------------------------------------

void SourcesCoordinator::WatcherSteps::recordWatcherLifecycle(SourcesCoordinator& self,
                                                              std::string_view phase,
                                                              const std::string& sourceNamespace,
                                                              std::optional<std::string> sourceType,
                                                              std::string_view result) {
  UIAutomationEvent::Data data{
      {"phase", std::string(phase)}, {"namespace", sourceNamespace}, {"result", std::string(result)}};
  // The key is left out, not written empty, when the type is unknown. A "skipped-inactive" event
  // thus has three entries and a "started" one has four.
  if (sourceType) data.emplace("sourceType", std::move(*sourceType));
  UIAutomationEventLog& log = self.automationLog();
  log.record(UIAutomationEvent::Kind::watcherLifecycle, data);
}

SourceWatcherFactory& SourcesCoordinator::watcherFactory() {
  // A factory given in the options is used but not owned here, so it must outlive the
  // coordinator's use of it. Otherwise one factory, built on first use, serves all coordinators of
  // the process.
  if (options_.watcherFactory != nullptr) return *options_.watcherFactory;
  static SourceWatcherFactory programFactory;
  return programFactory;
}

asio::any_io_executor SourcesCoordinator::utilityExecutor() const {
  // An executor that was never set tests as false, and the shared global queue takes its place.
  return options_.utilityExecutor ? options_.utilityExecutor : platform::GlobalQueue::shared().executor();
}

}  // namespace quorvel
