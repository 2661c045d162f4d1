/*
 * Watches a folder or vault root and turns file events into source changes by listing the tree
 * anew and comparing it with the previous snapshot. Events serve as triggers: a relevant one arms
 * a debounce timer, whose expiry scans on the watcher's serial queue and posts the result to the
 * delegate through the main queue. Snapshot, timers and report flags belong to the serial queue,
 * and a lifecycle token taken at start makes leftovers of an earlier run return without effect.
 * Files that cannot be seen for the moment are carried over, not reported as deleted.
 */
#include "sources/watchers/FileTreeSourceWatcher.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/post.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/identity/FilesystemIdentity.h"
#include "database/ItemNotifications.h"
#include "database/sources/SourceAdapter.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FileIdentity.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/indexing/SourceTreeWalk.h"
#include "sources/watchers/MovedFileOwnership.h"

namespace quorvel {

namespace fs = std::filesystem;
using platform::FileEvent;
namespace Flags = platform::FileEventFlags;

namespace {

// The slashes on both sides keep a folder such as "/v/.obsidian-old/" from matching. The path of
// the folder itself has no trailing slash and is tested separately with ends_with.
constexpr std::string_view kObsidianFolderMarker = "/.obsidian/";
constexpr std::string_view kTagExceptionsFileName = "Quorvel_Tag_Exceptions.md";

std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isDirectory(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw; a path that is gone or cannot be read counts as no
  // directory.
  return fs::is_directory(path, error);
}

// Yields the text after the last dot: "Notes.MD" gives "md" and "a.tar.gz" gives "gz". A name
// without a dot, or whose sole dot comes first, as in ".gitignore", gives an empty string.
std::string lowercaseExtension(const std::string& name) {
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// An identity that cannot be determined must not abort the scan, so the path stands in: "/a/b.md"
// becomes "path:/a/b.md". Such an id changes when the file is moved.
std::string generateItemId(const std::string& path) {
  try {
    return FilesystemIdentity::stableId(path);
  } catch (...) {
    return "path:" + path;
  }
}

}  // namespace

// The base class is initialised before the member, so the message is built from the parameter
// before its text is moved away.
SourceMountsChanged::SourceMountsChanged(std::string root)
    : std::runtime_error("a drive was mounted or unmounted below " + root), root(std::move(root)) {}

SourceFolderUnavailable::SourceFolderUnavailable(SourceRootPresence presence, std::string root)
    : std::runtime_error(std::string(describe(presence)) + ": " + root),
      presence(presence),
      root(std::move(root)) {}

// The initialisers that follow options_ read the member, since the parameter has been moved from
// by then. Options_ therefore has to be declared before the members built from it. Notification
// center, main queue and clock fall back to the shared ones when the options name none.
FileTreeSourceWatcher::FileTreeSourceWatcher(Flavor flavor, std::string sourceNamespace, std::string root,
                                             Options options)
    : flavor_(flavor),
      sourceType_(flavor == Flavor::folder ? "folder" : "obsidian"),
      className_(flavor == Flavor::folder ? FolderSourceWatcher::kClassName
                                          : ObsidianSourceWatcher::kClassName),
      namespace_(std::move(sourceNamespace)),
      root_(std::move(root)),
      options_(std::move(options)),
      notificationCenter_(options_.notificationCenter ? *options_.notificationCenter
                                                      : platform::NotificationCenter::shared()),
      mainQueue_(options_.mainQueue ? *options_.mainQueue : platform::MainQueue::shared()),
      clock_(options_.clock ? *options_.clock : platform::Clock::system()),
      queue_(
          options_.makeQueue(flavor == Flavor::folder ? "folder.watcher.events" : "obsidian.watcher.events")),
      rootCheck_(std::nullopt, options_.folderIdentity) {
  // Stays empty for a vault, where takesFileName() compares with "md" directly.
  if (isFolder()) supportedExtensions_ = FolderSourceAdapter::sharedSupportedExtensions();
}

FileTreeSourceWatcher::~FileTreeSourceWatcher() {
  if (isFolder()) unregisterNotificationObservers();
  // Invalidated before the stream is stopped, so a callback already under way finds its token out
  // of date.
  lifecycle_.invalidate();
  if (streamDriver_) streamDriver_->stop();
  streamDriver_.reset();
  // The debounce timer belongs to the queue; jobs still queued hold the watcher weakly.
  auto dropTimers = [this] {
    pendingScan_.reset();
    relisting_.reset();
  };
  // The last reference may be released by a job on the queue itself; a sync from there would wait
  // for the very job that is running.
  if (queue_->isCurrent()) {
    dropTimers();
  } else {
    queue_->sync(dropTimers);
  }
}

// Hands out a strong reference, so the delegate stays alive while the caller uses it, or null once
// it is gone. The mutex is needed because setDelegate() may be called from another thread.
std::shared_ptr<SourceWatcherDelegate> FileTreeSourceWatcher::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void FileTreeSourceWatcher::setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// --- Relevance -------------------------------------------------------------------------------

bool FileTreeSourceWatcher::isBelowExcludedFolder(const std::string& path) const {
  if (!isFolder())
    return path.find(kObsidianFolderMarker) != std::string::npos || path.ends_with("/.obsidian");
  std::string_view rest = path;
  // Compares whole path components: "/src/node_modules/x.js" is split into "", "src" and
  // "node_modules", which matches, while "node_modules_old" would not. The empty component before
  // a leading slash matches nothing.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (component == ".git" || component == "node_modules" || component == ".DS_Store") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// Judges by the path alone, without touching the disk, so it also works for files already removed.
// Events and the listing both go through it; if they used different rules, changes could be listed
// that no event triggers, or the reverse.
bool FileTreeSourceWatcher::takesFileName(const std::string& path) const {
  const std::string name = lastComponent(path);
  if (isBelowExcludedFolder(path)) return false;
  if (isFolder()) {
    // Hidden files and names starting with a tilde, such as "~$report.docx", are refused whatever
    // their extension.
    if (name.starts_with(".") || name.starts_with("~")) return false;
    return supportedExtensions_.contains(lowercaseExtension(name));
  }
  return lowercaseExtension(name) == "md" && name != kTagExceptionsFileName;
}

bool FileTreeSourceWatcher::isRelevantEvent(const FileEvent& event) const {
  // An overflow names the root, a folder: without this the changes it stands for would wait
  // unseen for the next relevant event. An unmount ends the watch of the root.
  if (event.flags & (Flags::mustScanSubDirs | Flags::kernelDropped | Flags::unmount)) return true;
  if (event.flags & Flags::itemIsDir) {
    // A folder moved, renamed or removed takes every file below it along without an event of
    // theirs, and a change of its rights hides or shows them; one made or moved in from outside
    // comes with an event for each of its files.
    if (!(event.flags & (Flags::itemRenamed | Flags::itemRemoved | Flags::itemModified))) return false;
    // For a folder event the last component is the folder's own name, so hidden folders are
    // dropped here even when they are not among the excluded ones.
    return !lastComponent(event.path).starts_with(".") && !isBelowExcludedFolder(event.path);
  }
  // What stands at the path now says nothing of what the event was about: a file removed and a
  // folder made in its place.
  if (event.flags & Flags::itemIsFile) return takesFileName(event.path);
  // Here the event says neither file nor folder, so the disk is asked as well. For a path that no
  // longer exists the name alone decides.
  return takesFileName(event.path) || isDirectory(event.path);
}

// --- Start and stop --------------------------------------------------------------------------

void FileTreeSourceWatcher::startWatching() {
  LogInfo(prefix() + ": Starting FSEventStream watch for " + namespace_ + " at " + root_,
          LogCategory::fileWatcher);
  // Makes a start on a running watcher a restart. It has to come before the registration below,
  // because stopWatching() also unregisters the observers.
  stopWatching();
  if (isFolder()) registerNotificationObservers();
  queue_->sync([this] {
    snapshotReady_ = false;
    observedEventsBeforeSnapshot_ = false;
    watchLimitLogged_ = false;
  });

  std::error_code error;
  // Follows symbolic links, so a link to a directory is accepted as root. With the error code a
  // failed query does not throw by itself but ends in one of the PlatformErrors below.
  auto status = fs::status(root_, error);
  if (!fs::exists(status)) {
    LogError(prefix() + ": Directory does not exist: " + root_, LogCategory::fileWatcher);
    throw PlatformError(className_, kDirectoryMissingCode, "Directory does not exist: " + root_);
  }
  if (!fs::is_directory(status)) {
    LogError(prefix() + ": Path is not a directory: " + root_, LogCategory::fileWatcher);
    throw PlatformError(className_, kNotADirectoryCode, "Path is not a directory: " + root_);
  }

  // Taken after the checks, so a root that is refused leaves the lifecycle invalidated. The
  // callbacks set up below carry this token and compare it before they act.
  const std::uint64_t token = lifecycle_.activate();
  std::weak_ptr<FileTreeSourceWatcher> weak = weak_from_this();
  // Watched before the drives below the root are read, so that no mount made meanwhile goes unseen.
  // The watch's thread only hands over, never holding the watcher, so it never releases it there.
  mountTableSubscription_ = platform::MountTableWatch::subscribe([weak, token, queue = queue_->executor()] {
    asio::post(queue, [weak, token] {
      if (auto self = weak.lock()) self->handleMountTableChangeOnQueue(token);
    });
  });
  queue_->sync([this] {
    // The present folder is adopted as the expected one just when no identity is known yet. After
    // expectRoot() or an earlier start the known identity stays, so that another folder standing
    // at the same path is noticed.
    if (!rootCheck_.expected()) rootCheck_.adopt(root_);
    rootUnavailableReported_ = false;
    rootWatchEnded_ = false;
    // The baseline handleMountTableChangeOnQueue() compares with; a difference from it is what
    // counts as a change below the root.
    mountedAtStart_ = DrivesBelowRoot::mountedBelow(root_);
    awayAtStart_ = DrivesBelowRoot::awayDrives(root_, drives_);
    mountsChangeReported_ = false;
  });

  platform::FileEventStream::Options streamOptions;
  streamOptions.addWatchErrno = options_.addWatchErrno;
  // Nothing below these is relevant to the folder watcher, and such trees would use up the
  // per-user watch limit.
  if (isFolder()) streamOptions.excludedFolderNames = {".git", "node_modules"};
  // The callbacks check the lifecycle token on top of the driver's generation, because
  // stopWatching() invalidates the token before it gets to stopping the driver.
  auto driver = std::make_unique<FSEventStreamDriver>(
      std::vector<std::string>{root_}, kLatency, *queue_, clock_,
      [weak, token](std::vector<FileEvent> events) {
        auto self = weak.lock();
        if (self && self->lifecycle_.isCurrent(token)) self->handleEvents(std::move(events), token);
      },
      [weak, token](const platform::FileWatchLimitReached& report) {
        auto self = weak.lock();
        if (self && self->lifecycle_.isCurrent(token)) self->handleWatchLimit(report, token);
      },
      std::move(streamOptions));
  try {
    driver->start();
  } catch (...) {
    // Undoes what this start has set up: the token is void again and the mount table is no longer
    // observed. The driver is still a local and goes with the exception, so streamDriver_ stays
    // null.
    lifecycle_.invalidate();
    mountTableSubscription_.reset();
    throw;
  }
  streamDriver_ = std::move(driver);
  LogSuccess(prefix() + ": FSEventStream started and watching", LogCategory::fileWatcher);

  if (isFolder()) {
    std::string joined;
    for (const auto& extension : supportedExtensions_) joined += (joined.empty() ? "" : ", ") + extension;
    LogInfo("Supported extensions: " + joined, LogCategory::fileWatcher);
  }

  queue_->sync([this, weak, token] {
    // The ticket is raised by a start and by a stop, so a snapshot job that is overtaken by either
    // finds another number and returns.
    const std::uint64_t ticket = ++initialSnapshotTicket_;
    // Posted instead of run inside the sync, so startWatching() returns without waiting for the
    // first listing. The stream is already running by now, so changes made during that listing are
    // noted by handleEvents() and lead to a second scan.
    queue_->post([weak, token, ticket] {
      auto self = weak.lock();
      if (!self || self->initialSnapshotTicket_ != ticket || !self->lifecycle_.isCurrent(token)) return;
      LogInfo(self->prefix() + ": Building initial file snapshot...", LogCategory::fileWatcher);
      self->buildFileSnapshotOnQueue(token);
      LogInfo(self->prefix() + ": Initial snapshot complete with " +
                  std::to_string(self->fileSnapshots_.size()) + " files",
              LogCategory::fileWatcher);
    });
  });
}

// Belongs before startWatching(), which otherwise adopts whatever folder stands at the root. It
// replaces the whole check and goes through the queue because the scans read it there.
void FileTreeSourceWatcher::expectRoot(platform::Bookmark::Recorded identity) {
  queue_->sync([this, identity = std::move(identity)] {
    rootCheck_ = SourceRootIdentityCheck(identity, options_.folderIdentity);
  });
}

void FileTreeSourceWatcher::rememberDrives(std::vector<DriveBelowRoot> drives) {
  // Before the start nothing runs on the queue that reads them.
  drives_ = std::move(drives);
}

// Can be called when nothing runs, as startWatching() does first thing. The token is invalidated
// before anything is torn down, so a scan finishing meanwhile no longer reports its changes.
void FileTreeSourceWatcher::stopWatching() {
  lifecycle_.invalidate();
  // Read after the invalidation, so it stands for this stopped state; a following start replaces
  // it, and the posted clean-up below then leaves the snapshot alone.
  const std::uint64_t token = lifecycle_.currentToken();
  mountTableSubscription_.reset();
  if (streamDriver_) streamDriver_->stop();
  streamDriver_.reset();
  std::weak_ptr<FileTreeSourceWatcher> weak = weak_from_this();
  auto tearDown = [this, weak, token] {
    snapshotReady_ = false;
    observedEventsBeforeSnapshot_ = false;
    ++initialSnapshotTicket_;
    // A cancelled wait ends with an error, on which the timer handlers return. One that had
    // already expired is caught by its outdated token.
    if (pendingScan_) pendingScan_->cancel();
    if (relisting_) relisting_->cancel();
    // Cleared only if no new start came first: that start compares against the old snapshot.
    queue_->post([weak, token] {
      auto self = weak.lock();
      if (self && self->lifecycle_.currentToken() == token) self->fileSnapshots_.clear();
    });
  };
  if (queue_->isCurrent()) {
    tearDown();
  } else {
    queue_->sync(tearDown);
  }
  if (isFolder()) unregisterNotificationObservers();
}

void FileTreeSourceWatcher::injectStreamOverflowForTesting() {
  if (streamDriver_) streamDriver_->injectOverflowForTesting();
}

void FileTreeSourceWatcher::injectStreamUnmountForTesting() {
  if (streamDriver_) streamDriver_->injectUnmountForTesting();
}

// --- On the queue ----------------------------------------------------------------------------

void FileTreeSourceWatcher::handleWatchLimit(const platform::FileWatchLimitReached& report, std::uint64_t) {
  // One warning per start is enough, since a large tree could hit the limit for many folders;
  // startWatching() resets the flag.
  if (watchLimitLogged_) return;
  watchLimitLogged_ = true;
  LogWarning(
      "File watch limit reached (fs.inotify.max_user_watches=" + std::to_string(report.maxUserWatches) +
          ") while watching " + report.root + ": " + report.folder +
          " and the folders below it are not watched; raise the limit to see their changes",
      LogCategory::fileWatcher);
}

void FileTreeSourceWatcher::handleEvents(std::vector<FileEvent> events, std::uint64_t token) {
  // Runs before the snapshot check below, because an unmount of the root and the old names of
  // renamed files must be kept even when the events themselves are deferred.
  for (FileEvent& event : events) {
    // The unmount of some other path does not end the watch; it counts as a relevant event further
    // down and leads to a scan.
    if ((event.flags & Flags::unmount) && event.path == root_) {
      LogWarning(prefix() + ": The file system holding " + root_ + " was unmounted; its watch ended",
                 LogCategory::fileWatcher);
      rootWatchEnded_ = true;
    }
    if (!event.renamedFrom.empty()) {
      // While no listing takes them (the root away), they pile up; without them a rename is judged
      // by birth times alone.
      if (seenRenames_.size() >= kMaxSeenRenames) seenRenames_.clear();
      // Keyed by the new path with the old one as value: a rename from a.md to b.md is stored
      // under b.md. A later rename onto the same path replaces the entry.
      seenRenames_[event.path] = std::move(event.renamedFrom);
    }
  }
  // The events need not be stored: a scan lists the whole tree, so one flag is enough to have it
  // done after the snapshot.
  if (!snapshotReady_) {
    observedEventsBeforeSnapshot_ = true;
    LogManager::shared().debug(prefix() + ": Deferring events until initial snapshot is ready",
                               LogCategory::fileWatcher);
    return;
  }
  Log(prefix() + ": FSEvents triggered - " + std::to_string(events.size()) + " events",
      LogCategory::fileWatcher);
  const bool full = LogManager::shared().currentLevel() == LogLevel::full;
  bool anyRelevant = false;
  for (const auto& event : events) {
    if (!isRelevantEvent(event)) continue;
    anyRelevant = true;
    if (!full) continue;
    if (event.flags & Flags::itemCreated) Log("  ➕ Created: " + event.path, LogCategory::fileChanges);
    if (event.flags & Flags::itemModified) Log("  ✏️ Modified: " + event.path, LogCategory::fileChanges);
    if (event.flags & Flags::itemRemoved) Log("  ❌ Removed: " + event.path, LogCategory::fileChanges);
    if (event.flags & Flags::itemRenamed) Log("  🔄 Renamed: " + event.path, LogCategory::fileChanges);
  }
  // However many events are relevant, one scan covers them, since it compares the whole tree.
  if (anyRelevant) scheduleDebouncedScan(token);
}

void FileTreeSourceWatcher::scheduleDebouncedScan(std::uint64_t token) {
  if (!pendingScan_) pendingScan_ = clock_.makeTimer(queue_->executor());
  // Setting the expiry anew ends the earlier wait with an error, so a burst of events leads to a
  // single scan, kDebounce after the last of them.
  pendingScan_->expiresAfter(kDebounce);
  pendingScan_->asyncWait([weak = weak_from_this(), token](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->handleFileSystemEventOnQueue(token);
  });
}

void FileTreeSourceWatcher::buildFileSnapshotOnQueue(std::uint64_t token) {
  if (!lifecycle_.isCurrent(token)) return;
  // Called for its side effect, filling fileSnapshots_. The changes found are counted for the log
  // and dropped, since at the start they describe the existing state and not something that just
  // happened.
  auto changes = checkForChangesOnQueue(/*startingUp=*/true);
  if (!changes.empty()) {
    LogInfo(prefix() + ": Initial scan found " + std::to_string(changes.size()) +
                " files (not reporting as changes)",
            LogCategory::fileWatcher);
  }
  // Set after the first scan whatever it found, so from here on events lead to scans, also when
  // the root could not be listed.
  snapshotReady_ = true;
  if (observedEventsBeforeSnapshot_) {
    observedEventsBeforeSnapshot_ = false;
    // Covers what changed while the first listing was under way and may have been missed by it.
    scheduleDebouncedScan(token);
  }
  if (isFolder()) startOCRProcessing();
}

// The common end of the debounce timer and the relisting timer: scans, logs and passes the changes
// on. Runs on the queue.
void FileTreeSourceWatcher::handleFileSystemEventOnQueue(std::uint64_t token) {
  if (!lifecycle_.isCurrent(token)) return;
  auto detail = [this](const std::string& line, LogCategory category) {
    if (isFolder()) {
      Log(line, category);
    } else {
      LogManager::shared().debug(line, LogCategory::fileWatcher);
    }
  };
  std::time_t seconds = std::chrono::system_clock::to_time_t(clock_.wallNow());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  detail(prefix() + ": Checking for changes in " + namespace_ + " at " + stamp, LogCategory::fileWatcher);
  detail("   Previous snapshot has " + std::to_string(fileSnapshots_.size()) + " files",
         LogCategory::fileWatcher);
  auto changes = checkForChangesOnQueue(/*startingUp=*/false);
  // Asked again because stopWatching() may have been called from another thread during the scan,
  // which can take long for a large tree.
  if (!lifecycle_.isCurrent(token)) return;
  const LogCategory changesCategory = isFolder() ? LogCategory::fileWatcher : LogCategory::fileChanges;
  Log(prefix() + ": Found " + std::to_string(changes.size()) + " changes", changesCategory);
  if (changes.empty()) {
    detail(isFolder() ? "FolderSourceWatcher: No changes detected (event was likely for unsupported files or "
                        "system files)"
                      : "ObsidianSourceWatcher: No changes detected (event was likely for non-.md files or "
                        ".obsidian folder)",
           LogCategory::fileWatcher);
    return;
  }
  if (isFolder()) {
    // An ordered map, so the breakdown lists the kinds in the same order each time.
    std::map<std::string, int> counts;
    for (const auto& change : changes) ++counts[std::string(toString(change.type.kind))];
    std::string breakdown;
    for (const auto& [key, count] : counts) {
      breakdown += (breakdown.empty() ? "" : ", ") + ("\"" + key + "\": " + std::to_string(count));
    }
    Log("   Changes breakdown: [" + breakdown + "]", LogCategory::fileWatcher);
  } else {
    for (const auto& change : changes) {
      if (change.type.kind == SourceChangeType::Kind::deleted) {
        LogManager::shared().logDeletion("  ❌ Deleted: " + change.path);
      } else if (change.type.isRenamed()) {
        Log("  🔄 Renamed: " + change.type.from + " → " + change.type.to, LogCategory::fileChanges);
      }
    }
  }
  Log("🚀 " + prefix() + ": Notifying delegate of " + std::to_string(changes.size()) + " changes",
      changesCategory);
  // Delegates are called on the main queue. The token is compared once more there, because the
  // watcher may have been stopped while the batch waited; the weak pointer keeps the waiting batch
  // from prolonging the watcher's life.
  mainQueue_.post([weak = weak_from_this(), token, batch = std::move(changes)]() mutable {
    auto self = weak.lock();
    if (!self || !self->lifecycle_.isCurrent(token)) return;
    auto delegate = self->delegate();
    if (!delegate) return;
    delegate->sourceWatcherDidDetectChanges(self, std::move(batch));
  });
}

std::string FileTreeSourceWatcher::fileIdentity(const std::string& path) const {
  return options_.fileIdentity ? options_.fileIdentity(path) : generateItemId(path);
}

void FileTreeSourceWatcher::reportRootUnavailable(SourceRootPresence presence) {
  // Scans may repeat while the root is away, but the delegate hears of it once. A start or a
  // successful listing resets the flag, so the next absence is reported again.
  if (rootUnavailableReported_) return;
  rootUnavailableReported_ = true;
  LogWarning(prefix() + ": " + root_ + ": " + std::string(describe(presence)) + "; the items of " +
                 namespace_ + " are kept until it is back",
             LogCategory::fileWatcher);
  mainQueue_.post([weak = weak_from_this(), token = lifecycle_.currentToken(), presence] {
    auto self = weak.lock();
    if (!self || !self->lifecycle_.isCurrent(token)) return;
    auto delegate = self->delegate();
    if (!delegate) return;
    delegate->sourceWatcherDidEncounterError(
        self, std::make_exception_ptr(SourceFolderUnavailable(presence, self->root_)));
  });
}

void FileTreeSourceWatcher::reportMountsChanged() {
  // Reported once per start: the flag is reset by startWatching(). The watcher does not restart
  // itself but leaves that to the delegate, which receives the change as an error.
  if (mountsChangeReported_) return;
  mountsChangeReported_ = true;
  LogInfo(
      prefix() + ": A drive was mounted or unmounted below " + root_ + "; " + namespace_ + " is watched anew",
      LogCategory::fileWatcher);
  mainQueue_.post([weak = weak_from_this(), token = lifecycle_.currentToken()] {
    auto self = weak.lock();
    if (!self || !self->lifecycle_.isCurrent(token)) return;
    auto delegate = self->delegate();
    if (!delegate) return;
    delegate->sourceWatcherDidEncounterError(self, std::make_exception_ptr(SourceMountsChanged(self->root_)));
  });
}

void FileTreeSourceWatcher::handleMountTableChangeOnQueue(std::uint64_t token) {
  if (!lifecycle_.isCurrent(token) || mountsChangeReported_) return;
  // The mount table also changes for drives elsewhere, so the set below the root is compared with
  // the one at the start. A drive mounted and removed again before this runs leaves the sets equal
  // and is not reported.
  if (DrivesBelowRoot::mountedBelow(root_) != mountedAtStart_) reportMountsChanged();
}

// Lists the tree, carries over what could not be seen, has MovedFileOwnership compare old and new,
// and makes the result the new snapshot. Each difference is therefore returned once: a caller that
// drops the result loses it. The early returns leave fileSnapshots_ untouched, so nothing counts
// as deleted and the next full scan still compares with the last good state.
std::vector<SourceChange> FileTreeSourceWatcher::checkForChangesOnQueue(bool startingUp) {
  // A root that is not there, or is not the folder the source was added with, is no empty folder:
  // reporting every file deleted would delete the items of a folder renamed for a moment, of a drive
  // that is not mounted, of a share that is slow to answer. Another folder at the root is the
  // source's only when it holds the source's files, which the coordinator judges by the source's
  // items (holdsSourceFiles): until then this watcher reports nothing of it.
  const SourceRootPresence presence = rootCheck_.look(root_);
  if (presence != SourceRootPresence::present) {
    reportRootUnavailable(presence);
    return {};
  }
  // The drive was unmounted under the stream, which watches nothing any more, even if a drive is
  // mounted there again: the folder is looked for and watched anew, as after a rename.
  if (rootWatchEnded_) {
    reportRootUnavailable(SourceRootPresence::missing);
    return {};
  }
  SourceTreeWalk::Options walk;
  // Nothing below these counts for a folder, and such trees can be large.
  if (isFolder()) walk.skippedFolderNames = {"node_modules"};
  if (options_.listErrno) {
    walk.listErrno = [this](const fs::path& folder) { return options_.listErrno(folder.string()); };
  }
  if (options_.statusErrno) {
    walk.statusErrno = [this](const fs::path& file) { return options_.statusErrno(file.string()); };
  }
  // One entry per identity, holding the path listed last; ids in order of first appearance.
  WatchedFiles current;
  std::vector<std::string> order;
  std::vector<std::string> unlisted;
  std::set<std::string> unseen;
  SourceTreeWalk::Visitor visitor;
  visitor.file = [&](const fs::directory_entry& entry, const platform::FileStatus& status) {
    std::string path = entry.path().string();
    // Refused before the identity is looked up, so files that do not count cost no further work.
    if (!takesFileName(path)) return;
    WatchedFile file;
    file.itemId = fileIdentity(path);
    file.path = std::move(path);
    file.modifiedAt = status.modifiedAt;
    file.fileSize = status.size;
    file.bornAt = status.bornAt;
    // Copied because the file is moved into the map in the next statement, while the id is still
    // needed for the order.
    std::string itemId = file.itemId;
    // If /r/a.md and /r/b.md yield the same id and b.md is listed last, the entry holds b.md, and
    // the id stands in the order once, at the place where a.md brought it in.
    auto [slot, inserted] = current.insert_or_assign(itemId, std::move(file));
    if (inserted) order.push_back(std::move(itemId));
  };
  visitor.unseenFile = [&](const fs::path& file, std::error_code error) {
    const std::string path = file.string();
    if (!takesFileName(path)) return;
    // Holds the failures of this scan, whereas unseenFiles_ lasts across scans. The warning is
    // logged when a path enters the latter, so a file that stays unreadable is not logged again at
    // each relisting.
    unseen.insert(path);
    if (unseenFiles_.insert(path).second) {
      LogWarning(prefix() + ": Could not read " + SourceTreeWalk::printablePath(path) + " (" +
                     error.message() + "); its item is kept until it can be read again",
                 LogCategory::fileWatcher);
    }
  };
  visitor.unlistable = [&](const fs::path& folder, std::error_code error) {
    unlisted.push_back(folder.string());
    if (unlistedFolders_.insert(folder.string()).second) {
      LogWarning(prefix() + ": Could not list " + SourceTreeWalk::printablePath(folder.string()) + " (" +
                     error.message() + "); its files are kept until it can be listed again",
                 LogCategory::fileWatcher);
    }
  };
  visitor.invalidName = [&](const fs::path& path) {
    if (invalidNames_.insert(path.string()).second) {
      LogWarning(prefix() + ": Skipping " + SourceTreeWalk::printablePath(path.string()) +
                     ": its name is not valid UTF-8",
                 LogCategory::fileWatcher);
    }
  };
  // A root that cannot be listed (or went between the look and the listing) is no empty folder either.
  if (SourceTreeWalk::walk(root_, walk, visitor) == SourceTreeWalk::End::rootUnlistable) return {};
  // The root was there and could be listed, so a later absence is news again.
  rootUnavailableReported_ = false;
  // The files of a drive that is away are not gone: an empty mount point (or another drive) stands
  // in its place. Once it went or came back, the watch is started anew.
  const std::vector<DrivesBelowRoot::Away> away = DrivesBelowRoot::awayDrives(root_, drives_);
  if (startingUp) {
    // The first scan sets the baseline afresh, so a drive that went away between the start and
    // this scan is not taken for a change.
    awayAtStart_ = away;
  } else if (away != awayAtStart_) {
    reportMountsChanged();
  }

  // The files of a folder that could not be listed, and files whose status could not be read, are
  // unseen, not gone: they stay as they were.
  std::erase_if(unlistedFolders_, [&](const std::string& folder) {
    return std::find(unlisted.begin(), unlisted.end(), folder) == unlisted.end();
  });
  // Paths that could be read this time are forgotten, so that a new failure is logged again.
  std::erase_if(unseenFiles_, [&](const std::string& path) { return !unseen.contains(path); });
  for (const auto& [itemId, file] : fileSnapshots_) {
    const std::string& path = file.path;
    const bool below = std::any_of(unlisted.begin(), unlisted.end(), [&](const std::string& folder) {
      // The slash test keeps sibling folders apart: with "/r/a" unlisted, "/r/a/x.md" has a slash
      // at index 4 and is below it, while "/r/ab/x.md" has a "b" there and is not.
      return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
    });
    if ((below || unseen.contains(path) || DrivesBelowRoot::wasOnAwayDrive(path, itemId, away)) &&
        current.emplace(itemId, file).second) {
      order.push_back(itemId);
    }
  }
  if (unlisted.empty() && unseen.empty()) {
    // A complete listing ends the series of failures, so the next one starts again with the
    // shortest delay.
    relistings_ = 0;
  } else {
    // A folder or file may become readable again without an event that would trigger a scan, so
    // the scan is repeated by timer.
    scheduleRelisting();
  }

  // Has to run before the listing replaces the snapshot, since it needs both states.
  std::vector<SourceChange> changes = MovedFileOwnership::changes(
      fileSnapshots_, current, order, clock_.steadyNow(), clock_.wallNow(), startingUp, seenRenames_);
  fileSnapshots_ = std::move(current);
  // The renames explain the differences just judged. Kept longer, they could be applied to a
  // different file that later appears at the same path.
  seenRenames_.clear();
  return changes;
}

// Doubles the delay with each failure in a row: 1 gives kRelistDelay, 2 twice and 3 four times as
// much, up to kLongestRelistDelay. The loop ends once the limit is reached, so a large count
// cannot overflow the delay.
std::chrono::nanoseconds FileTreeSourceWatcher::relistDelay(std::int64_t failedListings) {
  std::chrono::nanoseconds delay = kRelistDelay;
  for (std::int64_t failed = 1; failed < failedListings && delay < kLongestRelistDelay; ++failed) delay *= 2;
  return std::min<std::chrono::nanoseconds>(delay, kLongestRelistDelay);
}

void FileTreeSourceWatcher::scheduleRelisting() {
  if (!relisting_) relisting_ = clock_.makeTimer(queue_->executor());
  // Counted up before use, so the first failure asks for the delay of 1. The timer is separate
  // from the debounce timer, so events arriving in between do not cancel the retry.
  relisting_->expiresAfter(relistDelay(++relistings_));
  relisting_->asyncWait([weak = weak_from_this(), token = lifecycle_.currentToken()](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->handleFileSystemEventOnQueue(token);
  });
}

// Scans at the caller's request and returns the changes instead of sending them to the delegate.
// As the scan moves the snapshot on, the next event-driven scan will not report them again. An
// asio awaitable starts when it is awaited, so the watcher has to be alive at that moment; if it
// is gone by the time the queue runs the scan, the result is empty.
asio::awaitable<std::vector<SourceChange>> FileTreeSourceWatcher::checkForChanges() {
  std::weak_ptr<FileTreeSourceWatcher> weak = weak_from_this();
  auto scan = [weak]() -> std::vector<SourceChange> {
    auto self = weak.lock();
    if (!self) return {};
    return self->checkForChangesOnQueue(/*startingUp=*/false);
  };
  co_return co_await platform::runOn(*queue_, std::move(scan));
}

// --- Notices (folder watcher) ----------------------------------------------------------------

void FileTreeSourceWatcher::registerNotificationObservers() {
  std::lock_guard lock(observersMutex_);
  // Makes repeated calls harmless: the folder watcher registers when it is made, and
  // startWatching() registers again after its stop has removed the observers.
  if (isNotificationObserversInstalled_) return;
  isNotificationObserversInstalled_ = true;
  std::weak_ptr<FileTreeSourceWatcher> weak = weak_from_this();
  auto onIndexingEnded = [weak](const platform::Notification&) {
    if (auto self = weak.lock()) self->startOCRProcessing();
  };
  observations_.push_back(
      notificationCenter_.addObserver(std::string(quorvelIndexingEnded), onIndexingEnded));
  observations_.push_back(notificationCenter_.addObserver(std::string(quorvelItemsMutated), onIndexingEnded));
  // Unlike the two observers above, this one is given the main queue's executor and looks at the
  // payload: it reacts just to the end of indexing in the watcher's own namespace.
  observations_.push_back(notificationCenter_.addObserver(
      std::string(quorvelSourceIndexingEnded), mainQueue_.executor(),
      [weak](const platform::Notification& notice) {
        auto self = weak.lock();
        if (!self) return;
        const auto* payload = notice.payloadAs<nlohmann::json>();
        // Checked step by step, because get<std::string>() throws for a value of another type. A
        // notice without a payload, or with one of another shape, is ignored.
        if (payload && payload->is_object() && payload->contains("namespace") &&
            (*payload)["namespace"].is_string() &&
            (*payload)["namespace"].get<std::string>() == self->namespace_) {
          self->startOCRProcessing();
        }
      }));
}

void FileTreeSourceWatcher::unregisterNotificationObservers() {
  // Declared outside the locked block, so the observations are released after observersMutex_ has
  // been unlocked.
  std::vector<platform::NotificationCenter::Observation> removed;
  {
    std::lock_guard lock(observersMutex_);
    if (!isNotificationObserversInstalled_) return;
    isNotificationObserversInstalled_ = false;
    removed = std::move(observations_);
    observations_.clear();
  }
}

void FileTreeSourceWatcher::startOCRProcessing() {
  // A kickPipeline given in the options takes the place of the shared pipeline control.
  if (options_.kickPipeline) {
    options_.kickPipeline();
  } else {
    ProcessingPipelineControl::shared().kick();
  }
}

// --- The two watchers ------------------------------------------------------------------------

std::shared_ptr<FolderSourceWatcher> FolderSourceWatcher::make(std::string sourceNamespace,
                                                               std::string folderPath, Options options) {
  auto watcher = std::make_shared<FolderSourceWatcher>(Key{}, std::move(sourceNamespace),
                                                       std::move(folderPath), std::move(options));
  // Done here and not in the constructor, because weak_from_this() yields an empty pointer until a
  // shared_ptr owns the object, and the observers would then never find their watcher. Notices are
  // thus received even before startWatching().
  watcher->registerNotificationObservers();
  return watcher;
}

FolderSourceWatcher::FolderSourceWatcher(Key, std::string sourceNamespace, std::string folderPath,
                                         Options options)
    : FileTreeSourceWatcher(Flavor::folder, std::move(sourceNamespace), std::move(folderPath),
                            std::move(options)) {}

std::shared_ptr<ObsidianSourceWatcher> ObsidianSourceWatcher::make(std::string sourceNamespace,
                                                                   std::string vaultPath, Options options) {
  // A vault watcher has no notification observers, so nothing is left to do after construction.
  return std::make_shared<ObsidianSourceWatcher>(Key{}, std::move(sourceNamespace), std::move(vaultPath),
                                                 std::move(options));
}

ObsidianSourceWatcher::ObsidianSourceWatcher(Key, std::string sourceNamespace, std::string vaultPath,
                                             Options options)
    : FileTreeSourceWatcher(Flavor::vault, std::move(sourceNamespace), std::move(vaultPath),
                            std::move(options)) {}

}  // namespace quorvel
