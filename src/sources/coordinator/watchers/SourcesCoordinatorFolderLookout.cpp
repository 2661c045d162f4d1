// Folder and vault sources whose folder is not there: renamed for a moment, on a drive that is not
// mounted (an empty mount point stands in its place), on a share that is slow to come, deleted and
// copied back. Their items are kept (the watcher reports no change meanwhile, reconcile runs and
// index sessions delete nothing), the Sources row and one alert say so, and the folder is looked
// for until it is back; then its watcher starts on it anew and a reconcile meets its files with
// their items, as after a restart. Removing the source stays the way to remove its items. Main
// queue; the looks at the disk run on the utility executor.
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/watchers/SourcesCoordinatorWatcherSteps.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/shell/AlertPresenter.h"
#include "database/sources/SourceStore.h"
#include "platform/Bookmark.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/reconcile/ReconcileScan.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// A folder renamed back or a drive mounted is picked up within this.
constexpr auto kFolderLookInterval = std::chrono::seconds(5);
constexpr std::string_view kFolderBackReason = "folder found again";

constexpr std::string_view kMissingRow = "Folder not found. Its items are kept until it is back.";
constexpr std::string_view kOtherFolderRow =
    "This is not the folder that was added (is its drive not mounted?). Its items are kept until it is back.";
constexpr std::string_view kMissingTitle = "Folder not found";
constexpr std::string_view kOtherFolderTitle = "Not the folder that was added";

std::string alertMessage(SourceRootPresence presence, const std::string& name, const fs::path& root) {
  const std::string kept =
      " Its items are kept, with their stars, tags and summaries, and tessaro looks for the folder: once it "
      "is back, it is read again. To remove its items, remove the source.";
  if (presence == SourceRootPresence::otherFolder) {
    return "The folder at " + root.string() + " is not the folder “" + name +
           "” was added with: another folder stands in its place, or the drive it is on is not mounted." +
           kept;
  }
  return "tessaro cannot find the folder “" + name + "” at " + root.string() + "." + kept;
}

struct FolderLook {
  bool back = false;
  SourceRootPresence presence = SourceRootPresence::missing;
};

// Back when the added folder stands at the root again, or another folder that holds the source's
// files (one copied back) does.
FolderLook lookAtFolder(const fs::path& root, const std::optional<platform::Bookmark::Identity>& expected,
                        const SourceRootIdentityCheck::FolderIdentity& folderIdentity,
                        const std::string& type, const std::set<std::string>& extensions) {
  SourceRootIdentityCheck check(expected, folderIdentity);
  const SourceRootPresence presence = check.look(root);
  if (presence == SourceRootPresence::present) return {true, presence};
  if (presence != SourceRootPresence::otherFolder) return {false, presence};
  const bool isVault = type == "obsidian";
  SourceTreeWalk::Options options;
  if (!isVault) options.skippedFolderNames = {"node_modules"};
  const bool holds = SourceTreeWalk::holdsFile(root, options, [&](const fs::path& file) {
    return ReconcileScan::takesFile(file.native(), isVault, extensions);
  });
  return {holds, presence};
}

}  // namespace

std::optional<std::string> SourcesCoordinator::folderNotice(std::string_view sourceNamespace) const {
  const auto notice = folderNotices_.find(sourceNamespace);
  if (notice == folderNotices_.end()) return std::nullopt;
  return std::string(notice->second.presence == SourceRootPresence::otherFolder ? kOtherFolderRow
                                                                                : kMissingRow);
}

void SourcesCoordinator::WatcherSteps::noteFolderUnavailable(SourcesCoordinator& self,
                                                             const std::string& sourceNamespace,
                                                             SourceRootPresence presence,
                                                             const fs::path& root) {
  self.assertOnMain("noteFolderUnavailable");
  const auto known = self.folderNotices_.find(sourceNamespace);
  const bool isNew = known == self.folderNotices_.end();
  if (!isNew && known->second.presence == presence && known->second.root == root) return;
  LogWarning("The folder of " + sourceNamespace + " at " + root.string() + ": " +
                 std::string(describe(presence)) + "; its items are kept and the folder is looked for",
             LogCategory::fileWatcher);
  SourceFolderNotice& notice = self.folderNotices_[sourceNamespace];
  notice.presence = presence;
  notice.root = root;
  if (notice.lookout.isFinished() || notice.lookout == platform::TaskHandle()) {
    notice.lookout =
        platform::coSpawn(self.mainQueue_->executor(), lookForFolder(self.weak_from_this(), sourceNamespace));
  }
  for (const auto& observer : self.observers_.snapshot())
    observer->sourcesCoordinatorFolderNoticesDidChange();
  if (!isNew || self.options_.alertPresenter == nullptr) return;

  // One alert until the folder is back.
  const std::weak_ptr<SourcesCoordinator> weak = self.weak_from_this();
  platform::coSpawn(self.mainQueue_->executor(),
                    [](std::weak_ptr<SourcesCoordinator> weak, std::string sourceNamespace,
                       SourceRootPresence presence, fs::path root) -> asio::awaitable<void> {
                      const std::shared_ptr<SourcesCoordinator> self = weak.lock();
                      if (!self) co_return;
                      std::string name = co_await self->sourceDisplayName(sourceNamespace);
                      if (name.empty()) name = root.filename().string();
                      if (self->options_.alertPresenter == nullptr) co_return;
                      Alert alert;
                      alert.style = Alert::Style::warning;
                      alert.title = std::string(
                          presence == SourceRootPresence::otherFolder ? kOtherFolderTitle : kMissingTitle);
                      alert.message = alertMessage(presence, name, root);
                      alert.buttons = {"OK"};
                      self->options_.alertPresenter->present(alert);
                    }(weak, sourceNamespace, presence, root));
}

void SourcesCoordinator::WatcherSteps::endFolderNotice(SourcesCoordinator& self,
                                                       const std::string& sourceNamespace) {
  const auto notice = self.folderNotices_.find(sourceNamespace);
  if (notice == self.folderNotices_.end()) return;
  notice->second.lookout.cancel();
  self.folderNotices_.erase(notice);
  for (const auto& observer : self.observers_.snapshot())
    observer->sourcesCoordinatorFolderNoticesDidChange();
}

asio::awaitable<std::optional<platform::Bookmark::Identity>>
SourcesCoordinator::WatcherSteps::addedFolderIdentity(SourcesCoordinator& self, std::string sourceNamespace) {
  auto readBookmark = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceBookmark(sourceNamespace);
  };
  const std::optional<std::vector<std::uint8_t>> bookmark =
      co_await self.database_.performRead(std::move(readBookmark));
  if (!bookmark) co_return std::nullopt;
  co_return platform::Bookmark::recordedIdentity(*bookmark);
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::lookForFolder(std::weak_ptr<SourcesCoordinator> weak,
                                                                      std::string sourceNamespace) {
  for (;;) {
    {
      const std::shared_ptr<SourcesCoordinator> self = weak.lock();
      if (!self) co_return;
      try {
        co_await self->clock_->sleep(self->mainQueue_->executor(), kFolderLookInterval);
      } catch (const std::system_error&) {
        co_return;
      }
    }
    const std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self) co_return;
    const auto notice = self->folderNotices_.find(sourceNamespace);
    if (notice == self->folderNotices_.end()) co_return;
    if (!self->activeSourceNamespaces_.contains(sourceNamespace)) {
      endFolderNotice(*self, sourceNamespace);
      co_return;
    }
    const fs::path root = notice->second.root;
    auto readSource = [sourceNamespace](SourcesDatabase& db) {
      return db.sources().getSourceInfo(sourceNamespace);
    };
    const std::optional<SourceStore::SourceInfo> source =
        co_await self->database_.performRead(std::move(readSource));
    const SourceAdapter* adapter = source ? self->database_.sources().adapter(source->type) : nullptr;
    if (!source || adapter == nullptr) continue;
    const std::optional<platform::Bookmark::Identity> expected =
        co_await addedFolderIdentity(*self, sourceNamespace);
    auto look = [root, expected, identity = self->options_.sourceRootCheck.folderIdentity,
                 type = source->type, extensions = adapter->supportedExtensions()] {
      return lookAtFolder(root, expected, identity, type, extensions);
    };
    const FolderLook found = co_await platform::runOn(self->utilityExecutor(), std::move(look));
    const auto still = self->folderNotices_.find(sourceNamespace);
    if (still == self->folderNotices_.end()) co_return;
    if (!found.back) {
      if (found.presence != still->second.presence) {
        still->second.presence = found.presence;
        for (const auto& observer : self->observers_.snapshot()) {
          observer->sourcesCoordinatorFolderNoticesDidChange();
        }
      }
      continue;
    }
    // This look-out ends here: the notice goes without cancelling it.
    self->folderNotices_.erase(still);
    for (const auto& observer : self->observers_.snapshot())
      observer->sourcesCoordinatorFolderNoticesDidChange();
    LogInfo("The folder of " + sourceNamespace + " at " + root.string() + " is back; watching it again",
            LogCategory::fileWatcher);
    co_await startOnFolderAgain(*self, sourceNamespace);
    co_return;
  }
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::startOnFolderAgain(SourcesCoordinator& self,
                                                                           std::string sourceNamespace) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  co_await self.teardownWatcher(sourceNamespace);
  const StartFileWatcherResult started = co_await self.startFileWatcher(sourceNamespace);
  if (started != StartFileWatcherResult::started) co_return;
  // A watcher's first listing reports nothing: the files met meanwhile are matched with their items
  // as a start-up catch-up matches them.
  auto requesting = self.requestFilesystemReconcile(sourceNamespace, std::string(kFolderBackReason),
                                                    /*force=*/false, /*requireActive=*/true,
                                                    FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn);
  (void)co_await std::move(requesting);
}

}  // namespace quorvel
