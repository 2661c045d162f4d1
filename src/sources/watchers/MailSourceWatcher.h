// The watcher of one Apple Mail account folder (source type "mail"): an in-memory snapshot of every
// message file it counts (path to modification date), kept up to date incrementally from the file
// event stream and rebuilt by a full rescan when the stream cannot be trusted (dropped events, no
// snapshot yet). Rescans are coalesced so that one runs at a time. Differences go to the delegate
// as batches, newest first, on the main queue; a listing the user's account may not read goes to
// it as an error. It only ever reads the Mail folders. State lives on the watcher's serial queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/settings/MailSourceConfig.h"
#include "platform/FileEventStream.h"
#include "sources/watchers/FSEventStreamDriver.h"
#include "sources/watchers/SourceWatcher.h"
#include "sources/watchers/SourceWatcherOptions.h"
#include "sources/watchers/WatcherLifecycleToken.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class SerialQueue;
}  // namespace platform

class MailMessageParsing;

class MailSourceWatcher final : public SourceWatcher, public std::enable_shared_from_this<MailSourceWatcher> {
 public:
  static constexpr const char* kErrorDomain = "MailSourceWatcher";
  static constexpr std::int64_t kAccountNotFoundCode = 1;
  static constexpr std::int64_t kPermissionDeniedCode = 3;
  static constexpr std::chrono::milliseconds kLatency{500};
  // A date later than the snapshot's by no more than this is the same date: file systems and
  // copies round modification times.
  static constexpr std::chrono::milliseconds kModificationTolerance{500};

  static std::shared_ptr<MailSourceWatcher> make(std::string sourceNamespace, MailSourceConfig config,
                                                 SourceWatcherOptions options = {});
  ~MailSourceWatcher() override;

  const std::string& sourceType() const override { return sourceType_; }
  const std::string& sourceNamespace() const override { return namespace_; }
  std::shared_ptr<SourceWatcherDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) override;

  // Throws PlatformError (kErrorDomain, kAccountNotFoundCode) when the account folder does not
  // exist, or the stream driver's error; then nothing runs.
  void startWatching() override;
  void stopWatching() override;
  // A full scan against the snapshot, which it replaces; the changes go only to the caller. It
  // leaves the watcher's readiness as it is.
  asio::awaitable<std::vector<SourceChange>> checkForChanges() override;

  const MailSourceConfig& config() const { return config_; }
  // The watched folder: the account path when absolute, else that folder inside $HOME/Library/Mail.
  // Nothing when the account path names no folder there (empty, or stepping out with "..").
  const std::optional<std::filesystem::path>& accountRoot() const { return accountRoot_; }

  // Whether a listing failed because the user's account may not read the folder.
  static bool isMailPermissionDeniedError(const std::error_code& error);

  // Test seams. The overflow goes through the running stream; the events are handed over as the
  // stream would, under the current start: at once when called on the watcher's queue, else
  // posted there.
  void injectStreamOverflowForTesting();
  void deliverEventsForTesting(std::vector<platform::FileEvent> events);
  bool isSnapshotReadyForTesting();
  platform::SerialQueue& queueForTesting() { return *queue_; }

 private:
  struct Key {};

 public:
  MailSourceWatcher(Key, std::string sourceNamespace, MailSourceConfig config, SourceWatcherOptions options);

 private:
  struct PendingRescan {
    std::string reason;
    bool notifyDelegate = false;
  };
  using Snapshot = std::unordered_map<std::string, DbDate>;

  // What a message file's attributes say; an unreadable attribute passes the size test and dates
  // the file now.
  struct FileFacts {
    bool exists = true;
    bool isEmpty = false;
    DbDate modifiedAt{};
  };

  void scheduleFullRescan(std::string reason, bool notifyDelegate, std::uint64_t token);
  void scheduleFullRescanOnQueue(const std::string& reason, bool notifyDelegate, std::uint64_t token);
  std::vector<SourceChange> performFullScanOnQueue(std::optional<std::uint64_t> token);
  // Lists one folder of a full scan and, depth first, the folders below it, leaving hidden entries
  // out; returns the error of listing this folder. Folders below it that cannot be listed are added
  // to unlistable.
  std::error_code scanFolderOnQueue(const std::filesystem::path& folder, Snapshot& fresh,
                                    std::vector<SourceChange>& changes,
                                    std::vector<std::string>& unlistable) const;
  void handleEvents(const std::vector<platform::FileEvent>& events, std::uint64_t token);
  void emitChangesToDelegate(std::vector<SourceChange> changes, std::uint64_t token);
  void reportPermissionDenied(const std::string& path, std::error_code listing,
                              std::optional<std::uint64_t> token);

  // The errno the listing seam gives for a folder, 0 to list it.
  int simulatedListErrno(const std::string& folder) const;
  FileFacts readFacts(const std::string& path) const;
  bool isExcludedPath(const std::string& path) const;
  bool isBeforeCutoff(DbDate modifiedAt) const;

  const std::string sourceType_ = "mail";
  const std::string namespace_;
  const MailSourceConfig config_;
  const std::optional<std::filesystem::path> accountRoot_;
  SourceWatcherOptions options_;
  const MailMessageParsing& parser_;
  platform::MainQueue& mainQueue_;
  platform::Clock& clock_;
  std::unique_ptr<platform::SerialQueue> queue_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<SourceWatcherDelegate> delegate_;

  WatcherLifecycleToken lifecycle_;
  // Start and stop only (the caller's thread).
  std::unique_ptr<FSEventStreamDriver> streamDriver_;

  // Queue only.
  Snapshot snapshot_;
  bool snapshotReady_ = false;
  bool isRescanInProgress_ = false;
  std::optional<PendingRescan> pendingRescan_;
};

}  // namespace quorvel
