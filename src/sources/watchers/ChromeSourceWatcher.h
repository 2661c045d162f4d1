// The watcher of a Browser Clips source: the clip receivers drop one JSON file per clip into a
// queue folder, and this watcher turns activity there into a debounced request to drain the queue
// (an empty batch to the delegate, on the main queue) and, on request, lists the valid clips waiting
// in queue order. It never ingests, moves or deletes a clip; the coordinator's drain does that.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sources/watchers/FSEventStreamDriver.h"
#include "sources/watchers/SourceWatcher.h"
#include "sources/watchers/SourceWatcherOptions.h"
#include "sources/watchers/WatcherLifecycleToken.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class SerialQueue;
class Timer;
}  // namespace platform

class ChromeSourceWatcher final : public SourceWatcher,
                                  public std::enable_shared_from_this<ChromeSourceWatcher> {
 public:
  static constexpr const char* kErrorDomain = "ChromeSourceWatcher";
  static constexpr std::int64_t kNoAccessibleFolderCode = 1;
  static constexpr const char* kNoAccessibleFolderMessage = "No Browser Clips folder is accessible";
  static constexpr const char* kQueueLabel = "chrome.clips.watcher";
  static constexpr std::chrono::milliseconds kLatency{250};
  static constexpr std::chrono::milliseconds kDebounce{200};

  // folders: the candidate queue folders, in preference order.
  static std::shared_ptr<ChromeSourceWatcher> make(std::string sourceNamespace,
                                                   std::vector<std::filesystem::path> folders,
                                                   SourceWatcherOptions options = {});

 private:
  struct Key {};

 public:
  ChromeSourceWatcher(Key, std::string sourceNamespace, std::vector<std::filesystem::path> folders,
                      SourceWatcherOptions options);
  ~ChromeSourceWatcher() override;

  const std::string& sourceType() const override { return sourceType_; }
  const std::string& sourceNamespace() const override { return namespace_; }
  std::shared_ptr<SourceWatcherDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) override;

  // Stops, resolves the folders (creating missing ones), then watches those it could use and queues
  // a "startup" drain request. Throws PlatformError (kErrorDomain, 1) when no folder is usable, or
  // the stream driver's error.
  void startWatching() override;
  // Every callback, debounce and drain request still in flight is dropped at its next token check.
  void stopWatching() override;
  // The valid clip files now in the watched folders as `added` records, in queue order; nothing
  // while stopped. A clip file past ChromeClipEnvelope::kMaximumFileBytes is set aside on the way.
  asio::awaitable<std::vector<SourceChange>> checkForChanges() override;

  // The folders as given, in order.
  const std::vector<std::filesystem::path>& folders() const { return folders_; }
  // The folders watched since the last successful start, standardised; empty when stopped.
  std::vector<std::filesystem::path> activeFolders() const;

  // Test seam: a stream callback of the running start, delivered on the queue as the stream would.
  void injectStreamCallbackForTesting();

 private:
  std::vector<std::filesystem::path> resolveWatchableFolders() const;
  static void handleStreamCallback(const std::weak_ptr<ChromeSourceWatcher>& weak, std::uint64_t token);
  void scheduleDebouncedScan(std::uint64_t token);
  void notifyDrainTriggerOnQueue(const std::string& reason, std::uint64_t token);
  std::vector<SourceChange> collectPendingClipsOnQueue();
  // Once per path and start: the file stays where it is.
  void reportInvalidEnvelope(const std::string& name, const std::filesystem::path& path,
                             const std::string& error);
  // A clip file past the reader's bound is refused alone and renamed beside itself, out of the
  // queue, so that no pass reads it again; told once.
  void setTooLargeClipAside(const std::string& name, const std::filesystem::path& path);

  const std::string sourceType_ = "chrome";
  const std::string namespace_;
  const std::vector<std::filesystem::path> folders_;
  SourceWatcherOptions options_;
  platform::MainQueue& mainQueue_;
  platform::Clock& clock_;
  std::unique_ptr<platform::SerialQueue> queue_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<SourceWatcherDelegate> delegate_;

  WatcherLifecycleToken lifecycle_;
  // Start and stop only (the caller's thread).
  std::unique_ptr<FSEventStreamDriver> streamDriver_;

  // Guards the four members below. A debounce timer is armed on the queue before it is swapped
  // in; once in the slot, only the one who takes it out touches it again.
  mutable std::mutex stateMutex_;
  std::vector<std::filesystem::path> activeFolders_;
  std::unique_ptr<platform::Timer> pendingScan_;
  std::uint64_t pendingScanId_ = 0;  // 0: nothing armed
  std::set<std::string> reportedInvalidEnvelopePaths_;
  std::uint64_t lastScanId_ = 0;  // queue only
};

}  // namespace quorvel
