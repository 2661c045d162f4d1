// The coordinator's watcher steps: the start of a watcher by its source's kind, the install and
// teardown of its handle with the folder access it opened, and the routes of the delegate's reports.
// Only the coordinator's .cpp files include this header.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/diagnostics/LogManager.h"
#include "platform/Bookmark.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorTypes.h"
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
  // one alert tells it (once until it is back), and the folder is looked for. Its items stay.
  static void noteFolderUnavailable(SourcesCoordinator& self, const std::string& sourceNamespace,
                                    SourceRootPresence presence, const std::filesystem::path& root);
  // The notice ends: the folder is back, or the source is not active any more.
  static void endFolderNotice(SourcesCoordinator& self, const std::string& sourceNamespace);
  // Looks for the folder every kFolderLookInterval; once it is back (or another folder holding the
  // source's files stands there), the watcher starts on it anew and a reconcile meets its files
  // with their items, as after a restart.
  static asio::awaitable<void> lookForFolder(std::weak_ptr<SourcesCoordinator> weak,
                                             std::string sourceNamespace);
  static asio::awaitable<void> startOnFolderAgain(SourcesCoordinator& self, std::string sourceNamespace);
  // The identity of the folder the source was added with, as its bookmark records it.
  static asio::awaitable<std::optional<platform::Bookmark::Identity>> addedFolderIdentity(
      SourcesCoordinator& self, std::string sourceNamespace);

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
