// Folder and vault sources whose folder is not there or cannot be watched: renamed for a moment, on
// a drive that is not mounted or was unmounted (an empty mount point stands in its place), on a
// share that is slow to come, deleted and copied back, replaced by another folder, refused a watch.
// Their items are kept (the watcher reports no change meanwhile, reconcile runs and index sessions
// delete nothing), the Sources row and one alert say so (the alert holds no window and closes by
// itself once it is over), and the folder is looked for until it is back or another folder there
// holds the source's files (holdsSourceFiles, the one judgement of it); then its watcher starts on
// it anew and a reconcile meets its files with their items, as after a restart. Removing the source
// stays the way to remove its items. Main queue; the looks at the disk run on the utility executor.
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/watchers/SourcesCoordinatorWatcherSteps.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Bookmark.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FileIdentity.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/SourceRootCheck.h"
#include "sources/indexing/SourceTreeWalk.h"
#include "sources/watchers/FileTreeSourceWatcher.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// A folder renamed back or a drive mounted is picked up within this.
constexpr auto kFolderLookInterval = std::chrono::seconds(5);
// A watcher that could not start is tried again after this, twice as long after each try that
// failed again, up to the longest pause.
constexpr auto kLongestWatchRetryInterval = std::chrono::minutes(5);
constexpr std::string_view kFolderBackReason = "folder found again";
constexpr std::string_view kFolderSettledReason = "folder taken for the source's has stopped changing";
constexpr std::string_view kAdoptOperation = "folder-lookout.adopt";

constexpr std::string_view kMissingRow = "Folder not found. Its items are kept until it is back.";
constexpr std::string_view kOtherFolderRow =
    "This is not the folder that was added (is its drive not mounted?). Its items are kept until it is back.";
constexpr std::string_view kCannotWatchRow =
    "Changes in this folder cannot be followed. Its items are kept, and watching it is tried again.";
constexpr std::string_view kMissingTitle = "Folder not found";
constexpr std::string_view kOtherFolderTitle = "Not the folder that was added";
constexpr std::string_view kCannotWatchTitle = "Folder cannot be watched";

constexpr std::string_view kKept =
    " Its items are kept, with their stars, tags and summaries, and tessaro looks for the folder: once it "
    "is back, it is read again. To remove its items, remove the source.";

std::string alertMessage(const SourceFolderNotice& notice, const std::string& name) {
  const fs::path& root = notice.root;
  if (!notice.watchFailure.empty()) {
    return "tessaro cannot follow the changes in the folder “" + name + "” at " + root.string() + " (" +
           notice.watchFailure +
           "). Its items are kept, with their stars, tags and summaries, and no change of its files is "
           "taken in until tessaro watches it again, which it keeps trying. To remove its items, remove "
           "the source.";
  }
  if (notice.presence == SourceRootPresence::otherFolder) {
    return "The folder at " + root.string() + " is not the folder “" + name +
           "” was added with: another folder stands in its place, or the drive it is on is not mounted." +
           std::string(kKept);
  }
  return "tessaro cannot find the folder “" + name + "” at " + root.string() + "." + std::string(kKept);
}

std::string_view alertTitle(const SourceFolderNotice& notice) {
  if (!notice.watchFailure.empty()) return kCannotWatchTitle;
  return notice.presence == SourceRootPresence::otherFolder ? kOtherFolderTitle : kMissingTitle;
}

struct FolderLook {
  bool back = false;
  // Another folder, holding the source's files, is taken for the source's from now on.
  bool adopt = false;
  SourceRootPresence presence = SourceRootPresence::missing;
  // What a folder that holds the source's files held at this look, while it may still be arriving.
  std::optional<std::string> entries;
};

// A digest of every entry below the folder, hidden ones too (a copy tool's temporary file grows
// there): its path, kind, size and modification time. Two looks that find the same one a few seconds
// apart find a folder that has stopped changing; what cannot be listed counts as it is.
std::string entriesDigest(const fs::path& root) {
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  std::uint64_t hash = 14695981039346656037ULL;
  std::uint64_t count = 0;
  const auto mix = [&](std::string_view bytes) {
    for (const char byte : bytes) hash = (hash ^ static_cast<unsigned char>(byte)) * kPrime;
    hash = (hash ^ 0xFFu) * kPrime;
  };
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    ++count;
    mix(it->path().native());
    std::error_code statusError;
    const fs::file_status status = it->symlink_status(statusError);
    mix(std::to_string(static_cast<int>(status.type())));
    if (status.type() == fs::file_type::directory) continue;
    if (const std::optional<platform::FileStatus> file = platform::fileStatus(it->path())) {
      mix(std::to_string(file->size));
      mix(std::to_string(file->modifiedAt.time_since_epoch().count()));
    }
  }
  if (error) mix(error.message());
  return std::to_string(count) + ":" + std::to_string(hash);
}

// Back when the added folder stands where it was watched, or at the source's own path again (it was
// watched where a start found it renamed beside), or when another folder at the root holds the
// source's files (a copy put back) and a look before this one found it as it is now, judged by the
// paths of its items when they are given. A folder that has the added one's number but nothing more
// to tell it from another one made there is judged by its files the same way. A folder beside the
// root is never taken for it.
FolderLook lookAtFolder(const fs::path& root, const fs::path& ownPath,
                        const std::optional<platform::Bookmark::Recorded>& expected,
                        const SourceRootIdentityCheck::FolderIdentity& folderIdentity,
                        const std::optional<std::vector<std::string>>& itemPaths,
                        const std::optional<std::string>& entriesBefore) {
  SourceRootIdentityCheck check(expected, folderIdentity);
  const SourceRootIdentityCheck::Look look = check.judge(root);
  if (look == SourceRootIdentityCheck::Look{SourceRootPresence::present, false}) {
    return {true, false, SourceRootPresence::present};
  }
  if (ownPath != root &&
      check.judge(ownPath) == SourceRootIdentityCheck::Look{SourceRootPresence::present, false}) {
    return {true, false, SourceRootPresence::present};
  }
  const bool judgedByFiles = look.presence == SourceRootPresence::otherFolder || look.unconfirmed;
  if (!judgedByFiles) return {false, false, look.presence};
  FolderLook found{false, false, SourceRootPresence::otherFolder};
  if (itemPaths && holdsSourceFiles(*itemPaths) == SourceFilesHeld::held) {
    found.entries = entriesDigest(root);
    if (entriesBefore == found.entries) {
      found.back = true;
      found.adopt = true;
    }
  }
  return found;
}

// The pause after a look that did not bring the watcher back.
std::chrono::seconds nextPause(const SourceFolderNotice& notice, std::chrono::seconds pause) {
  if (notice.watchFailure.empty()) return kFolderLookInterval;
  const std::chrono::seconds longest = kLongestWatchRetryInterval;
  return std::min(std::max(pause * 2, std::chrono::seconds(kFolderLookInterval)), longest);
}

template <class Observers>
void notifyNoticesChanged(const Observers& observers) {
  for (const auto& observer : observers) observer->sourcesCoordinatorFolderNoticesDidChange();
}

}  // namespace

std::optional<std::string> SourcesCoordinator::folderNotice(std::string_view sourceNamespace) const {
  const auto notice = folderNotices_.find(sourceNamespace);
  if (notice == folderNotices_.end()) return WatcherSteps::drivesAwayNotice(*this, sourceNamespace);
  if (!notice->second.watchFailure.empty()) return std::string(kCannotWatchRow);
  return std::string(notice->second.presence == SourceRootPresence::otherFolder ? kOtherFolderRow
                                                                                : kMissingRow);
}

void SourcesCoordinator::WatcherSteps::noteFolderUnavailable(SourcesCoordinator& self,
                                                             const std::string& sourceNamespace,
                                                             SourceRootPresence presence,
                                                             const fs::path& root) {
  self.assertOnMain("noteFolderUnavailable");
  const auto known = self.folderNotices_.find(sourceNamespace);
  if (known != self.folderNotices_.end() && known->second.presence == presence &&
      known->second.root == root && known->second.watchFailure.empty()) {
    return;
  }
  LogWarning("The folder of " + sourceNamespace + " at " + root.string() + ": " +
                 std::string(describe(presence)) + "; its items are kept and the folder is looked for",
             LogCategory::fileWatcher);
  SourceFolderNotice& notice = self.folderNotices_[sourceNamespace];
  notice.presence = presence;
  notice.root = root;
  notice.watchFailure.clear();
  keepLookingForFolder(self, sourceNamespace);
}

void SourcesCoordinator::WatcherSteps::noteWatchFailure(SourcesCoordinator& self,
                                                        const std::string& sourceNamespace,
                                                        const fs::path& root, const std::string& failure) {
  self.assertOnMain("noteWatchFailure");
  const auto known = self.folderNotices_.find(sourceNamespace);
  if (known != self.folderNotices_.end() && known->second.root == root &&
      known->second.watchFailure == failure) {
    return;
  }
  LogWarning("The folder of " + sourceNamespace + " at " + root.string() + " cannot be watched (" + failure +
                 "); its items are kept and watching it is tried again",
             LogCategory::fileWatcher);
  SourceFolderNotice& notice = self.folderNotices_[sourceNamespace];
  notice.presence = SourceRootPresence::present;
  notice.root = root;
  notice.watchFailure = failure.empty() ? std::string("unknown error") : failure;
  keepLookingForFolder(self, sourceNamespace);
}

void SourcesCoordinator::WatcherSteps::keepLookingForFolder(SourcesCoordinator& self,
                                                            const std::string& sourceNamespace) {
  SourceFolderNotice& notice = self.folderNotices_.at(sourceNamespace);
  if (notice.lookout.isFinished() || notice.lookout == platform::TaskHandle()) {
    notice.lookout =
        platform::coSpawn(self.mainQueue_->executor(), lookForFolder(self.weak_from_this(), sourceNamespace));
  }
  notifyNoticesChanged(self.observers_.snapshot());
}

void SourcesCoordinator::WatcherSteps::endFolderNotice(SourcesCoordinator& self,
                                                       const std::string& sourceNamespace, bool fromLookout) {
  const auto notice = self.folderNotices_.find(sourceNamespace);
  if (notice == self.folderNotices_.end()) return;
  // The look-out ending it runs to its own end.
  if (!fromLookout) notice->second.lookout.cancel();
  // What the alert told is over: it closes by itself.
  if (notice->second.alert && self.options_.alertPresenter != nullptr) {
    self.options_.alertPresenter->dismissNotice(*notice->second.alert);
  }
  self.folderNotices_.erase(notice);
  notifyNoticesChanged(self.observers_.snapshot());
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::tellFolderNotice(SourcesCoordinator& self,
                                                                         std::string sourceNamespace) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  if (self.options_.alertPresenter == nullptr) co_return;
  const auto before = self.folderNotices_.find(sourceNamespace);
  if (before == self.folderNotices_.end() || before->second.alert) co_return;
  // Marked before the name is read, so that no second alert starts meanwhile.
  before->second.alert = 0;
  std::string name = co_await self.sourceDisplayName(sourceNamespace);
  const auto notice = self.folderNotices_.find(sourceNamespace);
  if (notice == self.folderNotices_.end() || self.options_.alertPresenter == nullptr) co_return;
  if (name.empty()) name = notice->second.root.filename().string();
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.title = std::string(alertTitle(notice->second));
  alert.message = alertMessage(notice->second, name);
  alert.buttons = {"OK"};
  // One alert for the whole absence, closed once it is over; the window stays usable meanwhile.
  notice->second.alert = self.options_.alertPresenter->presentNotice(alert);
}

asio::awaitable<std::optional<platform::Bookmark::Recorded>>
SourcesCoordinator::WatcherSteps::addedFolderIdentity(SourcesCoordinator& self, std::string sourceNamespace) {
  auto readBookmark = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceBookmark(sourceNamespace);
  };
  const std::optional<std::vector<std::uint8_t>> bookmark =
      co_await self.database_.performRead(std::move(readBookmark));
  if (!bookmark) co_return std::nullopt;
  co_return platform::Bookmark::recorded(*bookmark);
}

asio::awaitable<std::vector<std::string>> SourcesCoordinator::WatcherSteps::sourceItemPaths(
    SourcesCoordinator& self, std::int64_t sourceId) {
  auto readPaths = [sourceId](SourcesDatabase& db) {
    std::vector<std::string> paths;
    for (const ItemStore::FilesystemIdentityRow& row : db.items().listFilesystemIdentityRows(sourceId)) {
      if (!row.filepath.empty()) paths.push_back(row.filepath);
    }
    return paths;
  };
  co_return co_await self.database_.performRead(std::move(readPaths));
}

asio::awaitable<std::optional<std::string>> SourcesCoordinator::WatcherSteps::unreachableRootReason(
    SourcesCoordinator& self, std::int64_t sourceId, std::string sourceNamespace, fs::path root,
    std::int64_t scannedCount) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  // The stored ids are read only when the walk found nothing, and the items' paths only when
  // another folder, or one known by its number alone, stands at the root: whatever it holds, it is
  // the source's only when it holds the source's files.
  std::vector<std::string> storedIds;
  if (scannedCount == 0) {
    auto list = [sourceId](SourcesDatabase& db) { return db.items().getAllItemIdsForSource(sourceId); };
    storedIds = co_await self.database_.performRead(std::move(list));
  }
  const std::optional<platform::Bookmark::Recorded> added =
      co_await addedFolderIdentity(self, sourceNamespace);
  std::vector<std::string> itemPaths;
  SourceRootIdentityCheck::Look look;
  if (added && scannedCount > 0) {
    auto lookAtRoot = [added, seam = self.options_.sourceRootCheck.folderIdentity, root] {
      return SourceRootIdentityCheck(added, seam).judge(root);
    };
    look = co_await platform::runOn(self.utilityExecutor(), std::move(lookAtRoot));
    if (look.presence == SourceRootPresence::otherFolder || look.unconfirmed) {
      itemPaths = co_await sourceItemPaths(self, sourceId);
    }
  }
  auto check = [check = SourceRootCheck(self.options_.sourceRootCheck), root, scannedCount,
                storedIds = std::move(storedIds), added, itemPaths = std::move(itemPaths)] {
    return check.unreachableReason(root, scannedCount, storedIds, added, itemPaths);
  };
  std::optional<std::string> reason = co_await platform::runOn(self.utilityExecutor(), std::move(check));
  if (!look.unconfirmed || look.presence != SourceRootPresence::present) co_return reason;
  if (!reason) {
    // Its files vouch for it: what its bookmark lacked (a birth time, the folder a link led to) is
    // recorded, so that a folder made again there is told from it from now on.
    co_await renewBookmark(self, sourceNamespace, root, *added);
  } else if (*reason == SourceRootCheck::kNotTheFolderAdded) {
    // Taken by its watcher on its number alone, it is not the folder that was added after all.
    co_await self.teardownWatcher(sourceNamespace);
    noteFolderUnavailable(self, sourceNamespace, SourceRootPresence::otherFolder, root);
  }
  co_return reason;
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::renewBookmark(SourcesCoordinator& self,
                                                                      std::string sourceNamespace,
                                                                      fs::path root,
                                                                      platform::Bookmark::Recorded stored) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  auto describeRoot = [root] { return platform::Bookmark::recordedOf(root); };
  const std::optional<platform::Bookmark::Recorded> now =
      co_await platform::runOn(self.utilityExecutor(), std::move(describeRoot));
  if (!now || now->entry.volumeUuid != stored.entry.volumeUuid ||
      now->entry.fileNumber != stored.entry.fileNumber) {
    co_return;
  }
  const bool addsBirthTime = !stored.entry.bornAtNanoseconds && now->entry.bornAtNanoseconds;
  const bool addsTarget = !stored.linkTarget && now->linkTarget;
  if (!addsBirthTime && !addsTarget) co_return;
  auto readSource = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceInfo(sourceNamespace);
  };
  const std::optional<SourceStore::SourceInfo> source =
      co_await self.database_.performRead(std::move(readSource));
  if (!source) co_return;
  LogInfo("The folder of " + sourceNamespace + " at " + root.string() +
              " holds the source's files; its bookmark now records " +
              (addsTarget ? "the folder its link leads to" : "its birth time"),
          LogCategory::fileWatcher);
  if (!co_await adoptFolder(self, *source, root)) co_return;
  const auto running = self.sourceWatchers_.find(sourceNamespace);
  if (running == self.sourceWatchers_.end()) co_return;
  if (const auto watcher = std::dynamic_pointer_cast<FileTreeSourceWatcher>(running->second.watcher)) {
    watcher->expectRoot(*now);
  }
}

asio::awaitable<bool> SourcesCoordinator::WatcherSteps::adoptFolder(SourcesCoordinator& self,
                                                                    const SourceStore::SourceInfo& source,
                                                                    fs::path root) {
  std::optional<platform::Bookmark::Data> bookmark;
  try {
    auto create = [root] { return platform::Bookmark::create(root); };
    bookmark = co_await platform::runOn(self.utilityExecutor(), std::move(create));
  } catch (const std::exception& error) {
    LogError("Failed to create folder bookmark: " + std::string(error.what()), LogCategory::sources);
    co_return false;
  }
  auto store = [&db = self.database_, identity = source.identity(), displayName = source.displayName,
                data = std::move(*bookmark)] {
    return db.sources().updateSourceBookmark(identity, displayName, data);
  };
  try {
    co_return co_await self.database_.performWriteThrowing(std::move(store));
  } catch (const std::exception& error) {
    LogError(std::string(kAdoptOperation) + " failed for " + source.sourceNamespace + ": " + error.what(),
             LogCategory::database);
  }
  co_return false;
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::lookForFolder(std::weak_ptr<SourcesCoordinator> weak,
                                                                      std::string sourceNamespace) {
  // The first look is at once: another folder that is taken for the source's is watched without an
  // alert in between.
  std::chrono::seconds pause{0};
  for (;;) {
    if (pause.count() > 0) {
      const std::shared_ptr<SourcesCoordinator> self = weak.lock();
      if (!self) co_return;
      try {
        co_await self->clock_->sleep(self->mainQueue_->executor(), pause);
      } catch (const std::system_error&) {
        co_return;
      }
    }
    const std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self) co_return;
    const auto notice = self->folderNotices_.find(sourceNamespace);
    if (notice == self->folderNotices_.end()) co_return;
    if (!self->activeSourceNamespaces_.contains(sourceNamespace)) {
      endFolderNotice(*self, sourceNamespace, /*fromLookout=*/true);
      co_return;
    }
    // A start that just failed is not tried again at once.
    if (pause.count() == 0 && !notice->second.watchFailure.empty()) {
      co_await tellFolderNotice(*self, sourceNamespace);
      pause = kFolderLookInterval;
      continue;
    }
    const fs::path root = notice->second.root;
    auto readSource = [sourceNamespace](SourcesDatabase& db) {
      return db.sources().getSourceInfo(sourceNamespace);
    };
    const std::optional<SourceStore::SourceInfo> source =
        co_await self->database_.performRead(std::move(readSource));
    if (!source) {
      pause = kFolderLookInterval;
      continue;
    }
    const std::optional<platform::Bookmark::Recorded> expected =
        co_await addedFolderIdentity(*self, sourceNamespace);
    // The items' paths are read once, when another folder first stands there to be judged.
    FolderLook found;
    for (bool judged = false; !judged;) {
      const auto looking = self->folderNotices_.find(sourceNamespace);
      if (looking == self->folderNotices_.end()) co_return;
      auto look = [root, ownPath = fs::path(sourceNamespace), expected,
                   identity = self->options_.sourceRootCheck.folderIdentity,
                   paths = looking->second.itemPaths, before = looking->second.arrivingEntries] {
        return lookAtFolder(root, ownPath, expected, identity, paths, before);
      };
      judged = looking->second.itemPaths.has_value();
      found = co_await platform::runOn(self->utilityExecutor(), std::move(look));
      if (found.back || found.presence != SourceRootPresence::otherFolder) break;
      if (!judged) {
        std::vector<std::string> paths = co_await sourceItemPaths(*self, source->id);
        const auto reading = self->folderNotices_.find(sourceNamespace);
        if (reading == self->folderNotices_.end()) co_return;
        reading->second.itemPaths = std::move(paths);
      }
    }
    const auto still = self->folderNotices_.find(sourceNamespace);
    if (still == self->folderNotices_.end()) co_return;
    still->second.arrivingEntries = found.back ? std::nullopt : found.entries;
    if (found.back) {
      bool taken = true;
      if (found.adopt) {
        LogInfo("The folder at " + root.string() + " holds the files of " + sourceNamespace +
                    " and has stopped changing; it is taken for the source's folder",
                LogCategory::fileWatcher);
        // Until its bookmark names it, its watcher would take it for another folder again.
        taken = co_await adoptFolder(*self, *source, root);
        // Its files may still be arriving, more slowly than the looks: none of the source's items
        // goes until it has stopped changing for a while longer.
        if (taken) waitForAdoptedFolderToSettle(*self, sourceNamespace, root);
      } else if (still->second.watchFailure.empty()) {
        LogInfo("The folder of " + sourceNamespace + " at " + root.string() + " is back; watching it again",
                LogCategory::fileWatcher);
      }
      if (taken && co_await startOnFolderAgain(*self, sourceNamespace)) co_return;
    } else if (still->second.watchFailure.empty() && found.presence != still->second.presence) {
      still->second.presence = found.presence;
      notifyNoticesChanged(self->observers_.snapshot());
    }
    if (!self->folderNotices_.contains(sourceNamespace)) co_return;
    co_await tellFolderNotice(*self, sourceNamespace);
    const auto after = self->folderNotices_.find(sourceNamespace);
    if (after == self->folderNotices_.end()) co_return;
    pause = nextPause(after->second, pause);
  }
}

void SourcesCoordinator::WatcherSteps::waitForAdoptedFolderToSettle(SourcesCoordinator& self,
                                                                    const std::string& sourceNamespace,
                                                                    const fs::path& root) {
  if (const auto before = self.arrivingFolders_.find(sourceNamespace);
      before != self.arrivingFolders_.end()) {
    before->second.cancel();
  }
  self.arrivingFolders_[sourceNamespace] = platform::coSpawn(
      self.mainQueue_->executor(), lookUntilFolderSettles(self.weak_from_this(), sourceNamespace, root));
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::lookUntilFolderSettles(
    std::weak_ptr<SourcesCoordinator> weak, std::string sourceNamespace, fs::path root) {
  std::optional<std::string> before;
  for (;;) {
    // The coordinator is not held while this waits: it may go meanwhile.
    platform::Clock* clock = nullptr;
    asio::any_io_executor main;
    {
      const std::shared_ptr<SourcesCoordinator> self = weak.lock();
      if (!self) co_return;
      clock = self->clock_;
      main = self->mainQueue_->executor();
    }
    try {
      co_await clock->sleep(main, kFolderLookInterval);
    } catch (const std::system_error&) {
      co_return;
    }
    const std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self) co_return;
    // Gone again, or no longer watched: the notice that follows keeps its items as any other.
    if (!self->activeSourceNamespaces_.contains(sourceNamespace) ||
        self->folderNotices_.contains(sourceNamespace)) {
      self->arrivingFolders_.erase(sourceNamespace);
      co_return;
    }
    auto look = [root] { return entriesDigest(root); };
    std::string entries = co_await platform::runOn(self->utilityExecutor(), std::move(look));
    if (entries != before) {
      before = std::move(entries);
      continue;
    }
    self->arrivingFolders_.erase(sourceNamespace);
    LogInfo("The folder of " + sourceNamespace + " at " + root.string() +
                " has stopped changing; the items of the files it lacks may go",
            LogCategory::fileWatcher);
    auto requesting = self->requestFilesystemReconcile(
        sourceNamespace, std::string(kFolderSettledReason),
        /*force=*/false, /*requireActive=*/true, FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn);
    (void)co_await std::move(requesting);
    co_return;
  }
}

asio::awaitable<bool> SourcesCoordinator::WatcherSteps::startOnFolderAgain(SourcesCoordinator& self,
                                                                           std::string sourceNamespace) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  co_await self.teardownWatcher(sourceNamespace);
  const StartFileWatcherResult started = co_await self.startFileWatcher(sourceNamespace);
  if (started != StartFileWatcherResult::started) co_return false;
  // Watched again: the notice and its alert go before the reconcile, which deletes nothing while
  // the source's folder is not watched.
  endFolderNotice(self, sourceNamespace, /*fromLookout=*/true);
  // A watcher's first listing reports nothing: the files met meanwhile are matched with their items
  // as a start-up catch-up matches them.
  auto requesting = self.requestFilesystemReconcile(sourceNamespace, std::string(kFolderBackReason),
                                                    /*force=*/false, /*requireActive=*/true,
                                                    FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn);
  (void)co_await std::move(requesting);
  co_return true;
}

}  // namespace quorvel
