// The shared design of the folder and vault watchers: an in-memory snapshot of the source's files
// keyed by file identity; relevant file events re-arm a short debounce, after which the whole tree
// is rescanned, compared with the snapshot and the difference handed to the delegate as one batch
// on the main queue. A rename is recognised by file identity, not by path, and only while the file
// behind the identity is still the same file; a file that takes the place of a vanished one at its
// path (an editor's save by rename) is a change of that path's file. State lives on the watcher's
// own serial queue; start and stop hop onto it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/FileEventStream.h"
#include "platform/NotificationCenter.h"
#include "sources/watchers/FSEventStreamDriver.h"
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

class FileTreeSourceWatcher : public SourceWatcher,
                              public std::enable_shared_from_this<FileTreeSourceWatcher> {
 public:
  static constexpr std::chrono::milliseconds kLatency{500};
  static constexpr std::chrono::milliseconds kDebounce{350};
  static constexpr std::int64_t kDirectoryMissingCode = 2;
  static constexpr std::int64_t kNotADirectoryCode = 3;

  using Options = SourceWatcherOptions;

  struct FileInfo {
    std::string itemId;
    std::string path;
    DbDate modifiedAt{};
    std::int64_t fileSize = 0;
    // Where the file system records it.
    std::optional<DbDate> bornAt;
  };

  ~FileTreeSourceWatcher() override;

  const std::string& sourceType() const override { return sourceType_; }
  const std::string& sourceNamespace() const override { return namespace_; }
  // The folder or vault this watcher follows, as it was given.
  const std::string& rootPath() const { return root_; }
  std::shared_ptr<SourceWatcherDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) override;

  void startWatching() override;
  void stopWatching() override;
  asio::awaitable<std::vector<SourceChange>> checkForChanges() override;

  // Test seam: a kernel queue overflow on the running stream.
  void injectStreamOverflowForTesting();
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
  bool countsInScan(const std::string& path) const;
  bool shouldSkipFile(const std::string& path) const;
  std::string fileIdentity(const std::string& path) const;

  void handleEvents(std::vector<platform::FileEvent> events, std::uint64_t token);
  void handleWatchLimit(const platform::FileWatchLimitReached& report, std::uint64_t token);
  void scheduleDebouncedScan(std::uint64_t token);
  void handleFileSystemEventOnQueue(std::uint64_t token);
  void buildFileSnapshotOnQueue(std::uint64_t token);
  std::vector<SourceChange> checkForChangesOnQueue();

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
  std::unordered_map<std::string, FileInfo> fileSnapshots_;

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
