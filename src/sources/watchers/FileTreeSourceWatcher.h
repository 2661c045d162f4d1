// The shared design of the folder and vault watchers: an in-memory snapshot of the source's files
// keyed by file identity; relevant file events re-arm a short debounce, after which the whole tree
// is listed again (SourceTreeWalk), compared with the snapshot and the difference handed to the
// delegate as one batch on the main queue. Who keeps which item when files move is
// MovedFileOwnership's rule. The files below a folder that cannot be listed, and a file whose status
// cannot be read, stay as they were, and are looked at again later. State lives on the watcher's own serial
// queue; start and stop hop onto it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/Bookmark.h"
#include "platform/FileEventStream.h"
#include "platform/MountTableWatch.h"
#include "platform/NotificationCenter.h"
#include "sources/indexing/SourceTreeWalk.h"
#include "sources/watchers/DrivesBelowRoot.h"
#include "sources/watchers/FSEventStreamDriver.h"
#include "sources/watchers/MovedFileOwnership.h"
#include "sources/watchers/SourceWatcher.h"
#include "sources/watchers/SourceWatcherOptions.h"
#include "sources/watchers/WatcherLifecycleToken.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class ManualExecutor;
class SerialQueue;
class Timer;
}  // namespace platform

// What a folder or vault watcher reports to its delegate, as an error, when its root is not the
// folder the source was added with (or the drive it is on was unmounted): it reports no change of
// the source's files meanwhile, so that their items are kept, and must be started anew once the
// folder is back or another folder there is taken for the source's.
struct SourceFolderUnavailable : std::runtime_error {
  SourceFolderUnavailable(SourceRootPresence presence, std::string root);

  SourceRootPresence presence;
  std::string root;
};

// What a folder or vault watcher reports to its delegate, as an error, when a drive was mounted or
// unmounted below its root (or one it remembers went away or came back): its file events no longer
// cover the folders there, so it must be started anew, which reads them again. Until then the
// items below a drive that is away are kept.
struct SourceMountsChanged : std::runtime_error {
  explicit SourceMountsChanged(std::string root);

  std::string root;
};

class FileTreeSourceWatcher : public SourceWatcher,
                              public std::enable_shared_from_this<FileTreeSourceWatcher> {
 public:
  static constexpr std::chrono::milliseconds kLatency{500};
  static constexpr std::chrono::milliseconds kDebounce{350};
  static constexpr std::int64_t kDirectoryMissingCode = 2;
  static constexpr std::int64_t kNotADirectoryCode = 3;

  using Options = SourceWatcherOptions;

  // A folder that could not be listed is listed again this much later, and twice as long after each
  // listing that failed again, up to the longest delay.
  static constexpr std::chrono::seconds kRelistDelay{30};
  static constexpr std::chrono::minutes kLongestRelistDelay{30};
  // The most renames of files kept for the next listing.
  static constexpr std::size_t kMaxSeenRenames = 65536;
  // The pause before the next listing after this many in a row left a folder unlisted.
  static std::chrono::nanoseconds relistDelay(std::int64_t failedListings);

  ~FileTreeSourceWatcher() override;

  const std::string& sourceType() const override { return sourceType_; }
  const std::string& sourceNamespace() const override { return namespace_; }
  // The folder or vault this watcher follows, as it was given.
  const std::string& rootPath() const { return root_; }
  std::shared_ptr<SourceWatcherDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) override;

  // The identity of the folder the source was added with (its bookmark's), before the start; the
  // root's own at the start when none is given. Also while it runs, once a bookmark was renewed.
  void expectRoot(platform::Bookmark::Recorded identity);
  // The drives the source remembers mounted below its root, before the start.
  void rememberDrives(std::vector<DriveBelowRoot> drives);
  void startWatching() override;
  void stopWatching() override;
  asio::awaitable<std::vector<SourceChange>> checkForChanges() override;

  // Test seam: a kernel queue overflow on the running stream.
  void injectStreamOverflowForTesting();
  // Test seam: the running stream's root unmounted, as the kernel reports it.
  void injectStreamUnmountForTesting();
  platform::SerialQueue& queueForTesting() { return *queue_; }

 protected:
  enum class Flavor { folder, vault };
  FileTreeSourceWatcher(Flavor flavor, std::string sourceNamespace, std::string root, Options options);

  // Registers the folder watcher's notices; its subclass calls it once constructed.
  void registerNotificationObservers();

 private:
  bool isFolder() const { return flavor_ == Flavor::folder; }
  const std::string& prefix() const { return className_; }

  bool isRelevantEvent(const platform::FileEvent& event) const;
  // Whether the source takes a file at the path, by its path alone: the one rule of the listings
  // and of the live events.
  bool takesFileName(const std::string& path) const;
  // In or below a folder none of whose files count (.git, node_modules; a vault's .obsidian).
  bool isBelowExcludedFolder(const std::string& path) const;
  std::string fileIdentity(const std::string& path) const;

  void handleEvents(std::vector<platform::FileEvent> events, std::uint64_t token);
  void handleWatchLimit(const platform::FileWatchLimitReached& report, std::uint64_t token);
  void scheduleDebouncedScan(std::uint64_t token);
  void handleFileSystemEventOnQueue(std::uint64_t token);
  void buildFileSnapshotOnQueue(std::uint64_t token);
  std::vector<SourceChange> checkForChangesOnQueue(bool startingUp);
  void scheduleRelisting();
  // Once while the root stays unavailable: the delegate hears of it on the main queue.
  void reportRootUnavailable(SourceRootPresence presence);
  // Once: a drive was mounted or unmounted below the root since the start.
  void reportMountsChanged();
  void handleMountTableChangeOnQueue(std::uint64_t token);

  void unregisterNotificationObservers();
  void startOCRProcessing();

  const Flavor flavor_;
  const std::string sourceType_;
  const std::string className_;
  const std::string namespace_;
  const std::string root_;
  Options options_;
  platform::NotificationCenter& notificationCenter_;
  platform::MainQueue& mainQueue_;
  platform::Clock& clock_;
  std::unique_ptr<platform::SerialQueue> queue_;
  std::set<std::string> supportedExtensions_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<SourceWatcherDelegate> delegate_;

  WatcherLifecycleToken lifecycle_;
  // Start and stop only (the caller's thread).
  std::unique_ptr<FSEventStreamDriver> streamDriver_;

  // Queue only.
  bool snapshotReady_ = false;
  bool observedEventsBeforeSnapshot_ = false;
  bool watchLimitLogged_ = false;
  std::uint64_t initialSnapshotTicket_ = 0;
  std::unique_ptr<platform::Timer> pendingScan_;
  std::unique_ptr<platform::Timer> relisting_;
  // Listings in a row that left a folder unlisted.
  std::int64_t relistings_ = 0;
  WatchedFiles fileSnapshots_;
  // The renames of files the stream reported since the last listing.
  MovedFileOwnership::SeenRenames seenRenames_;
  SourceRootIdentityCheck rootCheck_;
  bool rootUnavailableReported_ = false;
  // The root's file system was unmounted under the running stream.
  bool rootWatchEnded_ = false;
  // The drives the source remembers below the root; those mounted there and those away at the start.
  std::vector<DriveBelowRoot> drives_;
  std::vector<DriveBelowRoot> mountedAtStart_;
  std::vector<DrivesBelowRoot::Away> awayAtStart_;
  bool mountsChangeReported_ = false;
  // Start and stop only (the caller's thread).
  std::unique_ptr<platform::MountTableWatch::Subscription> mountTableSubscription_;
  // Logged once each: folders that could not be listed and files whose status could not be read
  // (while they cannot), names not UTF-8.
  std::set<std::string> unlistedFolders_;
  std::set<std::string> unseenFiles_;
  std::set<std::string> invalidNames_;

  std::mutex observersMutex_;
  bool isNotificationObserversInstalled_ = false;
  std::vector<platform::NotificationCenter::Observation> observations_;
};

// A plain folder of documents.
class FolderSourceWatcher final : public FileTreeSourceWatcher {
 public:
  static constexpr const char* kClassName = "FolderSourceWatcher";
  static std::shared_ptr<FolderSourceWatcher> make(std::string sourceNamespace, std::string folderPath,
                                                   Options options = {});

 private:
  struct Key {};

 public:
  FolderSourceWatcher(Key, std::string sourceNamespace, std::string folderPath, Options options);
};

// An Obsidian vault: its Markdown notes.
class ObsidianSourceWatcher final : public FileTreeSourceWatcher {
 public:
  static constexpr const char* kClassName = "ObsidianSourceWatcher";
  static std::shared_ptr<ObsidianSourceWatcher> make(std::string sourceNamespace, std::string vaultPath,
                                                     Options options = {});

 private:
  struct Key {};

 public:
  ObsidianSourceWatcher(Key, std::string sourceNamespace, std::string vaultPath, Options options);
};

}  // namespace quorvel
