// The coordinator's watcher steps: the start of a watcher by its source's kind, the install and
// teardown of its handle with the folder access it opened, and the routes of the delegate's reports.
// Only the coordinator's .cpp files include this header.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "database/sources/SourceStore.h"
#include "platform/Bookmark.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorTypes.h"
#include "sources/watchers/DrivesBelowRoot.h"
#include "sources/watchers/SourceWatcher.h"

namespace quorvel {

class SourcesCoordinator::WatcherSteps {
 public:
  WatcherSteps() = delete;

  // ---- Starts ---------------------------------------------------------------------------------------
  // True when the namespace's running watcher may be kept; one that may not is torn down first.
  static asio::awaitable<bool> reuseExistingWatcherIfCurrent(SourcesCoordinator& self,
                                                             std::string sourceNamespace);
  // Watcher starts by kind, once the checks common to all have passed.
  static asio::awaitable<StartFileWatcherResult> startMailWatcher(SourcesCoordinator& self,
                                                                  const std::string& sourceNamespace,
                                                                  SourceRunToken runToken);
  static StartFileWatcherResult startFeedbinWatcher(SourcesCoordinator& self,
                                                    const std::string& sourceNamespace,
                                                    const nlohmann::json& config, SourceRunToken runToken);
  static asio::awaitable<StartFileWatcherResult> startBrowserClipsWatcher(SourcesCoordinator& self,
                                                                          const std::string& sourceNamespace,
                                                                          nlohmann::json config,
                                                                          SourceRunToken runToken);
  static asio::awaitable<StartFileWatcherResult> startFolderWatcher(SourcesCoordinator& self,
                                                                    const std::string& sourceNamespace,
                                                                    const std::string& type,
                                                                    nlohmann::json config,
                                                                    SourceRunToken runToken);
  // Creates, starts and installs a folder or Browser Clips watcher.
  static asio::awaitable<StartFileWatcherResult> createAndInstallWatcher(
      SourcesCoordinator& self, const std::string& sourceNamespace, const std::string& type,
      nlohmann::json config, std::optional<std::filesystem::path> securedURL, bool didStartSecurityScope,
      SourceRunToken runToken);
  static asio::awaitable<std::optional<std::filesystem::path>> fallbackSourceURL(
      SourcesCoordinator& self, const std::string& sourceNamespace);
  // Stores the handle of a started watcher; a handle already there is torn down first, so that no
  // watcher keeps running (and holding its folder) with nobody able to stop it.
  static void installWatcherHandle(SourcesCoordinator& self, const std::string& sourceNamespace,
                                   SourceWatcherHandle handle);
  // Starts a watcher that needs no folder access and installs it; the lines name its type.
  static StartFileWatcherResult startAndInstallWatcher(SourcesCoordinator& self,
                                                       const std::string& sourceNamespace,
                                                       const std::string& type,
                                                       const std::shared_ptr<SourceWatcher>& watcher,
                                                       std::string identityToken, SourceRunToken runToken,
                                                       LogCategory category);
  // Stops and forgets the namespace's handle, ending the access it opened.
  static void stopAndForgetWatcher(SourcesCoordinator& self, const std::string& sourceNamespace);
  // Posted to the utility executor, not awaited.
  static void endSecurityScopedAccess(SourcesCoordinator& self, const std::filesystem::path& url);
  static void recordWatcherLifecycle(SourcesCoordinator& self, std::string_view phase,
                                     const std::string& sourceNamespace,
                                     std::optional<std::string> sourceType, std::string_view result);

  // ---- Batches ----------------------------------------------------------------------------------------
  // processFileChanges once the source's earlier batches are through.
  static asio::awaitable<void> applyFileChanges(SourcesCoordinator& self, std::vector<SourceChange> changes,
                                                std::string sourceNamespace,
                                                std::optional<std::string> expectedWatcherIdentityToken);

  // ---- Folders that are not there -------------------------------------------------------------------
  // The source's folder is not there, or is not the one it was added with: the Sources row says so,
  // one alert tells it (once until it is watched again), and the folder is looked for. Its items stay.
  static void noteFolderUnavailable(SourcesCoordinator& self, const std::string& sourceNamespace,
                                    SourceRootPresence presence, const std::filesystem::path& root);
  // The source's folder is there but its watcher could not start: told as a folder that is not
  // there is, and the start tried again, less often each time.
  static void noteWatchFailure(SourcesCoordinator& self, const std::string& sourceNamespace,
                               const std::filesystem::path& root, const std::string& failure);
  // The look-out runs for the notice just made or changed; observers hear of it.
  static void keepLookingForFolder(SourcesCoordinator& self, const std::string& sourceNamespace);
  // The notice ends and its alert closes: the folder is watched again, or the source is not active
  // any more. The look-out is cancelled unless it is the one ending it.
  static void endFolderNotice(SourcesCoordinator& self, const std::string& sourceNamespace,
                              bool fromLookout = false);
  // The notice's one alert, unless it has had one.
  static asio::awaitable<void> tellFolderNotice(SourcesCoordinator& self, std::string sourceNamespace);
  // Looks for the folder at once, then every kFolderLookInterval; once it is back (or another
  // folder holding the source's files stands there, holdsSourceFiles, which is then taken for the
  // source's), the watcher starts on it anew and a reconcile meets its files with their items, as
  // after a restart. The notice lasts until the watcher has started.
  static asio::awaitable<void> lookForFolder(std::weak_ptr<SourcesCoordinator> weak,
                                             std::string sourceNamespace);
  // Whether the watcher started; the notice has ended then.
  static asio::awaitable<bool> startOnFolderAgain(SourcesCoordinator& self, std::string sourceNamespace);
  // Another folder was just taken for the source's: until two looks some seconds apart find it as
  // it was (its files may still be arriving), no reconcile deletes the source's items; then one
  // reconcile meets what it holds with them.
  static void waitForAdoptedFolderToSettle(SourcesCoordinator& self, const std::string& sourceNamespace,
                                           const std::filesystem::path& root);
  static asio::awaitable<void> lookUntilFolderSettles(std::weak_ptr<SourcesCoordinator> weak,
                                                      std::string sourceNamespace,
                                                      std::filesystem::path root);
  // The identities of the folder the source was added with, as its bookmark records them.
  static asio::awaitable<std::optional<platform::Bookmark::Recorded>> addedFolderIdentity(
      SourcesCoordinator& self, std::string sourceNamespace);
  // The bookmark of a source whose folder its files vouched for is made again when that records
  // what the stored one lacks (a birth time, the folder its link leads to); the running watcher
  // expects it from then on.
  static asio::awaitable<void> renewBookmark(SourcesCoordinator& self, std::string sourceNamespace,
                                             std::filesystem::path root, platform::Bookmark::Recorded stored);
  // Where the source's items stand, as their rows name their files.
  static asio::awaitable<std::vector<std::string>> sourceItemPaths(SourcesCoordinator& self,
                                                                   std::int64_t sourceId);
  // Why the source's root cannot be trusted by a walk that found scannedCount files (SourceRootCheck,
  // with what it needs read: the stored ids, the added folder's identity, the items' paths).
  static asio::awaitable<std::optional<std::string>> unreachableRootReason(SourcesCoordinator& self,
                                                                           std::int64_t sourceId,
                                                                           std::string sourceNamespace,
                                                                           std::filesystem::path root,
                                                                           std::int64_t scannedCount);
  // The folder at the root becomes the one the source was added with: its bookmark names it.
  static asio::awaitable<bool> adoptFolder(SourcesCoordinator& self, const SourceStore::SourceInfo& source,
                                           std::filesystem::path root);

  // ---- Drives mounted below a root ------------------------------------------------------------------
  // The drives mounted below the root join those the source remembers (its stored configuration,
  // written back when they changed); which are away is kept for the row and the deletions. What
  // the watcher is to remember.
  static asio::awaitable<std::vector<DriveBelowRoot>> rememberDrivesBelowRoot(SourcesCoordinator& self,
                                                                              std::string sourceNamespace,
                                                                              std::filesystem::path root,
                                                                              nlohmann::json storedConfig);
  // A drive was mounted or unmounted below the watched folder: its watcher starts anew and a
  // reconcile meets the files there with their items.
  static asio::awaitable<void> watchAnewAfterMountChange(SourcesCoordinator& self,
                                                         std::string sourceNamespace);
  // The Sources row's words for the drives below the folder that are away; nothing when none is.
  static std::optional<std::string> drivesAwayNotice(const SourcesCoordinator& self,
                                                     std::string_view sourceNamespace);
  // Why no deletion of the source's items may be made now (its folder just taken and still
  // arriving, a drive below it away); nothing when they may.
  static std::optional<std::string> heldBackDeletions(const SourcesCoordinator& self,
                                                      std::string_view sourceNamespace);
  // Takes out of the deletions those that may not be made now: all of them while the folder may
  // still be arriving, those below a drive that is away. How many were taken out.
  static std::size_t spareHeldBackDeletions(const SourcesCoordinator& self, std::string_view sourceNamespace,
                                            std::vector<SourceChange>& deletions);

  // ---- Reports --------------------------------------------------------------------------------------
  // The delegate's routes: Mail batches off the main queue, other batches and errors on it.
  static asio::awaitable<void> routeMailWatcherBatch(std::weak_ptr<SourcesCoordinator> weak,
                                                     asio::any_io_executor main,
                                                     std::weak_ptr<SourceWatcher> watcher,
                                                     std::string sourceNamespace,
                                                     std::vector<SourceChange> changes);
  static asio::awaitable<void> routeWatcherBatch(SourcesCoordinator& self,
                                                 std::shared_ptr<SourceWatcher> watcher,
                                                 std::vector<SourceChange> changes);
  static asio::awaitable<void> handleWatcherError(SourcesCoordinator& self,
                                                  std::shared_ptr<SourceWatcher> watcher,
                                                  std::exception_ptr error);
};

}  // namespace quorvel
