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

namespace quorvel {

namespace fs = std::filesystem;
using platform::FileEvent;
namespace Flags = platform::FileEventFlags;

namespace {

constexpr std::string_view kObsidianFolderMarker = "/.obsidian/";
constexpr std::string_view kTagExceptionsFileName = "Quorvel_Tag_Exceptions.md";

std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::string lowercaseExtension(const std::string& name) {
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

std::string generateItemId(const std::string& path) {
  try {
    return FilesystemIdentity::stableId(path);
  } catch (...) {
    return "path:" + path;
  }
}

}  // namespace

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
      queue_(options_.makeQueue(flavor == Flavor::folder ? "folder.watcher.events"
                                                         : "obsidian.watcher.events")) {
  if (isFolder()) supportedExtensions_ = FolderSourceAdapter::sharedSupportedExtensions();
}

FileTreeSourceWatcher::~FileTreeSourceWatcher() {
  if (isFolder()) unregisterNotificationObservers();
  lifecycle_.invalidate();
  if (streamDriver_) streamDriver_->stop();
  streamDriver_.reset();
  // The debounce timer belongs to the queue; jobs still queued hold the watcher weakly.
  if (queue_->isCurrent()) {
    pendingScan_.reset();
  } else {
    queue_->sync([this] { pendingScan_.reset(); });
  }
}

std::shared_ptr<SourceWatcherDelegate> FileTreeSourceWatcher::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void FileTreeSourceWatcher::setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// --- Relevance -------------------------------------------------------------------------------

bool FileTreeSourceWatcher::shouldSkipFile(const std::string& path) const {
  std::string name = lastComponent(path);
  if (name.starts_with(".") || name.starts_with("~")) return true;
  if (isDirectory(path)) return true;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (component == ".git" || component == "node_modules" || component == ".DS_Store") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return !supportedExtensions_.contains(lowercaseExtension(name));
}

bool FileTreeSourceWatcher::isRelevantEvent(const FileEvent& event) const {
  // An overflow names the root, a folder: without this the changes it stands for would wait
  // unseen for the next relevant event.
  if (event.flags & (Flags::mustScanSubDirs | Flags::kernelDropped)) return true;
  if (isFolder()) return !shouldSkipFile(event.path);
  if (event.path.find(kObsidianFolderMarker) != std::string::npos) return false;
  return event.path.ends_with(".md") || isDirectory(event.path);
}

bool FileTreeSourceWatcher::countsInScan(const std::string& path) const {
  if (isFolder()) return !shouldSkipFile(path);
  if (lowercaseExtension(lastComponent(path)) != "md") return false;
  if (path.find(kObsidianFolderMarker) != std::string::npos) return false;
  return lastComponent(path) != kTagExceptionsFileName;
}

// --- Start and stop --------------------------------------------------------------------------

void FileTreeSourceWatcher::startWatching() {
  LogInfo(prefix() + ": Starting FSEventStream watch for " + namespace_ + " at " + root_,
          LogCategory::fileWatcher);
  stopWatching();
  if (isFolder()) registerNotificationObservers();
  queue_->sync([this] {
    snapshotReady_ = false;
    observedEventsBeforeSnapshot_ = false;
    watchLimitLogged_ = false;
  });

  std::error_code error;
  auto status = fs::status(root_, error);
  if (!fs::exists(status)) {
    LogError(prefix() + ": Directory does not exist: " + root_, LogCategory::fileWatcher);
    throw PlatformError(className_, kDirectoryMissingCode, "Directory does not exist: " + root_);
  }
  if (!fs::is_directory(status)) {
    LogError(prefix() + ": Path is not a directory: " + root_, LogCategory::fileWatcher);
    throw PlatformError(className_, kNotADirectoryCode, "Path is not a directory: " + root_);
  }

  const std::uint64_t token = lifecycle_.activate();
  std::weak_ptr<FileTreeSourceWatcher> weak = weak_from_this();
  platform::FileEventStream::Options streamOptions;
  streamOptions.addWatchErrno = options_.addWatchErrno;
  // Nothing below these is relevant to the folder watcher, and such trees would use up the
  // per-user watch limit.
  if (isFolder()) streamOptions.excludedFolderNames = {".git", "node_modules"};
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
    lifecycle_.invalidate();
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
    const std::uint64_t ticket = ++initialSnapshotTicket_;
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

void FileTreeSourceWatcher::stopWatching() {
  lifecycle_.invalidate();
  const std::uint64_t token = lifecycle_.currentToken();
  if (streamDriver_) streamDriver_->stop();
  streamDriver_.reset();
  std::weak_ptr<FileTreeSourceWatcher> weak = weak_from_this();
  auto tearDown = [this, weak, token] {
    snapshotReady_ = false;
    observedEventsBeforeSnapshot_ = false;
    ++initialSnapshotTicket_;
    if (pendingScan_) pendingScan_->cancel();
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

// --- On the queue ----------------------------------------------------------------------------

void FileTreeSourceWatcher::handleWatchLimit(const platform::FileWatchLimitReached& report, std::uint64_t) {
  if (watchLimitLogged_) return;
  watchLimitLogged_ = true;
  LogWarning(
      "File watch limit reached (fs.inotify.max_user_watches=" + std::to_string(report.maxUserWatches) +
          ") while watching " + report.root + ": " + report.folder +
          " and the folders below it are not watched; raise the limit to see their changes",
      LogCategory::fileWatcher);
}

void FileTreeSourceWatcher::handleEvents(std::vector<FileEvent> events, std::uint64_t token) {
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
  if (anyRelevant) scheduleDebouncedScan(token);
}

void FileTreeSourceWatcher::scheduleDebouncedScan(std::uint64_t token) {
  if (!pendingScan_) pendingScan_ = clock_.makeTimer(queue_->executor());
  pendingScan_->expiresAfter(kDebounce);
  pendingScan_->asyncWait([weak = weak_from_this(), token](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->handleFileSystemEventOnQueue(token);
  });
}

void FileTreeSourceWatcher::buildFileSnapshotOnQueue(std::uint64_t token) {
  if (!lifecycle_.isCurrent(token)) return;
  auto changes = checkForChangesOnQueue();
  if (!changes.empty()) {
    LogInfo(prefix() + ": Initial scan found " + std::to_string(changes.size()) +
                " files (not reporting as changes)",
            LogCategory::fileWatcher);
  }
  snapshotReady_ = true;
  if (observedEventsBeforeSnapshot_) {
    observedEventsBeforeSnapshot_ = false;
    scheduleDebouncedScan(token);
  }
  if (isFolder()) startOCRProcessing();
}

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
  auto changes = checkForChangesOnQueue();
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

std::vector<SourceChange> FileTreeSourceWatcher::checkForChangesOnQueue() {
  std::error_code error;
  int simulated = options_.listErrno ? options_.listErrno(root_) : 0;
  fs::recursive_directory_iterator it;
  if (simulated == 0) it = fs::recursive_directory_iterator(root_, error);
  if (simulated != 0) error = std::error_code(simulated, std::generic_category());
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    // A root that exists but cannot be listed is not an empty folder: reporting every file
    // deleted would make the coordinator delete their items.
    return {};
  }

  // One entry per identity, holding the path enumerated last; ids in order of first appearance.
  std::unordered_map<std::string, FileInfo> current;
  std::vector<std::string> order;
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::string path = entry.path().string();
    std::string name = lastComponent(path);
    std::error_code typeError;
    if (entry.is_directory(typeError)) {
      // Hidden folders are not entered, nor those whose files never count.
      if (name.starts_with(".") || (isFolder() && name == "node_modules")) it.disable_recursion_pending();
      continue;
    }
    if (name.starts_with(".")) continue;
    if (!countsInScan(path)) continue;
    const std::optional<platform::FileStatus> status = platform::fileStatus(path);
    if (!status) continue;
    FileInfo file;
    file.itemId = fileIdentity(path);
    file.path = path;
    file.modifiedAt = status->modifiedAt;
    file.fileSize = status->size;
    file.bornAt = status->bornAt;
    auto [slot, inserted] = current.insert_or_assign(file.itemId, file);
    if (inserted) order.push_back(file.itemId);
  }

  // One identity is the same file at two scans when its birth time is the same, or, where the file
  // system records none, when its size and content date are: a file system that hands a deleted
  // file's number to a new one must not make the new file the old one's rename.
  const auto sameFile = [](const FileInfo& before, const FileInfo& now) {
    if (before.bornAt && now.bornAt) return *before.bornAt == *now.bornAt;
    return before.fileSize == now.fileSize && before.modifiedAt == now.modifiedAt;
  };
  // Whether the file an entry of the last scan stood for is no longer there.
  const auto isGone = [&](const FileInfo& before) {
    const auto now = current.find(before.itemId);
    return now == current.end() || !sameFile(before, now->second);
  };
  std::unordered_map<std::string_view, const FileInfo*> previousAtPath;
  previousAtPath.reserve(fileSnapshots_.size());
  for (const auto& [itemId, file] : fileSnapshots_) previousAtPath.emplace(file.path, &file);
  // Identities of the last scan whose path another file took over: the item stays with the path.
  std::set<std::string> takenOver;

  std::vector<SourceChange> changes;
  for (const auto& itemId : order) {
    const FileInfo& file = current.at(itemId);
    nlohmann::json metadata = {{"itemId", itemId}};
    const auto previous = fileSnapshots_.find(itemId);
    const FileInfo* before = previous == fileSnapshots_.end() ? nullptr : &previous->second;
    const bool same = before != nullptr && sameFile(*before, file);
    if (before != nullptr && before->path == file.path) {
      // A new file in a deleted one's place is a change of that path's file.
      if (!same || file.modifiedAt > before->modifiedAt || file.fileSize != before->fileSize) {
        metadata["previousModified"] = secondsSince1970(before->modifiedAt);
        changes.push_back({SourceChangeType::modified(), file.path, file.modifiedAt, metadata});
      }
      continue;
    }
    const auto occupant = previousAtPath.find(file.path);
    const bool replacesVanished =
        occupant != previousAtPath.end() && occupant->second->itemId != itemId && isGone(*occupant->second);
    if (before != nullptr && (replacesVanished || !same))
      metadata[std::string(kSourceChangeAbandonedPathKey)] = before->path;
    if (replacesVanished) {
      // Saved by rename over the path (or by deleting and writing it again): the path's file changed.
      takenOver.insert(occupant->second->itemId);
      changes.push_back({SourceChangeType::modified(), file.path, file.modifiedAt, metadata});
    } else if (same) {
      metadata["previousPath"] = before->path;
      changes.push_back(
          {SourceChangeType::renamed(before->path, file.path), file.path, file.modifiedAt, metadata});
    } else {
      changes.push_back({SourceChangeType::added(), file.path, file.modifiedAt, metadata});
    }
  }
  for (const auto& [itemId, file] : fileSnapshots_) {
    // An identity still present stands for a file handled above; a path taken over keeps its item.
    if (current.contains(itemId) || takenOver.contains(itemId)) continue;
    LogManager::shared().logDeletion("🔍 Detected deletion: " + file.path + " (itemId: " + itemId + ")");
    changes.push_back(
        {SourceChangeType::deleted(), file.path, clock_.wallNow(), nlohmann::json{{"itemId", itemId}}});
  }
  fileSnapshots_ = std::move(current);
  return changes;
}

asio::awaitable<std::vector<SourceChange>> FileTreeSourceWatcher::checkForChanges() {
  std::weak_ptr<FileTreeSourceWatcher> weak = weak_from_this();
  auto scan = [weak]() -> std::vector<SourceChange> {
    auto self = weak.lock();
    if (!self) return {};
    return self->checkForChangesOnQueue();
  };
  co_return co_await platform::runOn(*queue_, std::move(scan));
}

// --- Notices (folder watcher) ----------------------------------------------------------------

void FileTreeSourceWatcher::registerNotificationObservers() {
  std::lock_guard lock(observersMutex_);
  if (isNotificationObserversInstalled_) return;
  isNotificationObserversInstalled_ = true;
  std::weak_ptr<FileTreeSourceWatcher> weak = weak_from_this();
  auto onIndexingEnded = [weak](const platform::Notification&) {
    if (auto self = weak.lock()) self->startOCRProcessing();
  };
  observations_.push_back(
      notificationCenter_.addObserver(std::string(quorvelIndexingEnded), onIndexingEnded));
  observations_.push_back(notificationCenter_.addObserver(std::string(quorvelItemsMutated), onIndexingEnded));
  observations_.push_back(notificationCenter_.addObserver(
      std::string(quorvelSourceIndexingEnded), mainQueue_.executor(),
      [weak](const platform::Notification& notice) {
        auto self = weak.lock();
        if (!self) return;
        const auto* payload = notice.payloadAs<nlohmann::json>();
        if (payload && payload->is_object() && payload->contains("namespace") &&
            (*payload)["namespace"].is_string() &&
            (*payload)["namespace"].get<std::string>() == self->namespace_) {
          self->startOCRProcessing();
        }
      }));
}

void FileTreeSourceWatcher::unregisterNotificationObservers() {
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
  watcher->registerNotificationObservers();
  return watcher;
}

FolderSourceWatcher::FolderSourceWatcher(Key, std::string sourceNamespace, std::string folderPath,
                                         Options options)
    : FileTreeSourceWatcher(Flavor::folder, std::move(sourceNamespace), std::move(folderPath),
                            std::move(options)) {}

std::shared_ptr<ObsidianSourceWatcher> ObsidianSourceWatcher::make(std::string sourceNamespace,
                                                                   std::string vaultPath, Options options) {
  return std::make_shared<ObsidianSourceWatcher>(Key{}, std::move(sourceNamespace), std::move(vaultPath),
                                                 std::move(options));
}

ObsidianSourceWatcher::ObsidianSourceWatcher(Key, std::string sourceNamespace, std::string vaultPath,
                                             Options options)
    : FileTreeSourceWatcher(Flavor::vault, std::move(sourceNamespace), std::move(vaultPath),
                            std::move(options)) {}

}  // namespace quorvel
