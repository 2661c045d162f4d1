/*
 * Activity in the queue folders reaches the watcher on its own queue, is gathered by a timer that
 * restarts with every callback, and ends as an empty batch handed to the delegate on the main
 * queue. Clip files are read separately, when checkForChanges runs its listing on the watcher's
 * queue. Each start takes a token from lifecycle_; callbacks, timer and drain requests carry it
 * with a weak pointer, so leftovers of an earlier start end at a token check. Folders, the pending
 * timer and the reported paths are shared between threads under stateMutex_, the delegate under a
 * mutex of its own.
 */
#include "sources/watchers/ChromeSourceWatcher.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/PlatformError.h"
#include "core/files/PathExtension.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FileEventStream.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "sources/clips/BrowserClipSetAside.h"
#include "sources/clips/BrowserClipsRuntime.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Absolute and lexically normal, with the symbolic links of the part that exists resolved, so two
// spellings of one folder (or a link to it) give one text and one watch.
fs::path standardizedFolder(const fs::path& folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  // Both calls report through the error code, so a folder that cannot be resolved keeps its last
  // usable spelling instead of failing the whole start.
  if (error) absolute = folder;
  // The path need not exist yet: with /link leading to /data, /link/new/clips becomes
  // /data/new/clips even while "new" is missing.
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute;
  return ChromeClipStorage::standardizedPath(resolved);
}

// The name is kept beside the path because the queue order goes by name first, across all folders.
struct QueuedClipFile {
  std::string name;
  fs::path path;
};

// The clip files directly in folder: visible regular files (not links) whose names end in ".json"
// in any letter case, so a writer's "….json.tmp" waits until it is renamed. Only regular files:
// the intake takes no other, and opening a pipe put in the shared folder would hold the queue
// until something writes to it. Nothing when the folder cannot be listed in full.
std::vector<QueuedClipFile> clipFilesIn(const fs::path& folder) {
  std::vector<QueuedClipFile> files;
  std::error_code error;
  // A failed step sets the error and also ends the iteration, so only the check after the loop
  // tells a full listing from one that broke off.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    if (asciiLowercased(pathExtension(name)) != "json") continue;
    // Kept apart from the loop's error: a file that vanishes between the listing and this look is
    // skipped alone, without throwing away the rest of the folder.
    std::error_code typeError;
    if (it->symlink_status(typeError).type() != fs::file_type::regular) continue;
    files.push_back({std::move(name), it->path()});
  }
  if (error) return {};
  return files;
}

}  // namespace

// Ownership by a shared_ptr is a precondition of everything below: without it weak_from_this gives
// an empty pointer, and each callback would find no watcher to lock.
std::shared_ptr<ChromeSourceWatcher> ChromeSourceWatcher::make(std::string sourceNamespace,
                                                               std::vector<fs::path> folders,
                                                               SourceWatcherOptions options) {
  return std::make_shared<ChromeSourceWatcher>(Key{}, std::move(sourceNamespace), std::move(folders),
                                               std::move(options));
}

// The last three initialisers read options_, which works because the class declares options_
// before them; members are built in declaration order, not in the order written here. The main
// queue and the clock are held by reference, so they must outlive the watcher.
ChromeSourceWatcher::ChromeSourceWatcher(Key, std::string sourceNamespace, std::vector<fs::path> folders,
                                         SourceWatcherOptions options)
    : namespace_(std::move(sourceNamespace)),
      folders_(std::move(folders)),
      options_(std::move(options)),
      mainQueue_(options_.mainQueue ? *options_.mainQueue : platform::MainQueue::shared()),
      clock_(options_.clock ? *options_.clock : platform::Clock::system()),
      queue_(options_.makeQueue(kQueueLabel)) {}

// The driver was built on queue_, which is declared earlier and therefore destroyed later, so the
// queue still exists while the driver stops.
ChromeSourceWatcher::~ChromeSourceWatcher() {
  lifecycle_.invalidate();
  if (streamDriver_) streamDriver_->stop();
}

// Null when no delegate was set or it is gone. The returned pointer keeps the delegate alive
// through the caller's use of it, after the lock is released.
std::shared_ptr<SourceWatcherDelegate> ChromeSourceWatcher::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void ChromeSourceWatcher::setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::vector<fs::path> ChromeSourceWatcher::activeFolders() const {
  std::lock_guard lock(stateMutex_);
  return activeFolders_;
}

// --- Start and stop --------------------------------------------------------------------------

std::vector<fs::path> ChromeSourceWatcher::resolveWatchableFolders() const {
  std::vector<fs::path> resolved;
  std::set<std::string> seen;
  for (const auto& folder : folders_) {
    const fs::path path = standardizedFolder(folder);
    std::error_code error;
    const auto status = fs::status(path, error);
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) continue;  // a plain file is no queue folder; nothing to say
    } else {
      // Missing parents are made too, and a folder that someone else creates in the meantime is no
      // error.
      fs::create_directories(path, error);
      if (error) {
        BrowserClipsIngestionLog::warning("Browser Clips watcher cannot access " + path.string() + ": " +
                                          error.message());
        continue;
      }
    }
    // The first spelling keeps its place in the preference order: /a/q followed by /a/./q gives
    // one entry. Twice in the list, the folder would have each of its clips collected twice.
    if (seen.insert(path.string()).second) resolved.push_back(path);
  }
  return resolved;
}

void ChromeSourceWatcher::startWatching() {
  // Makes a second start a restart, with the old token, driver and timer gone before new ones
  // exist. If the new start then throws, the earlier watch is not resumed.
  stopWatching();
  std::vector<fs::path> resolved = resolveWatchableFolders();
  if (resolved.empty()) {
    BrowserClipsIngestionLog::error("Browser Clips watcher start failed: no queue folder is accessible");
    throw PlatformError(kErrorDomain, kNoAccessibleFolderCode, kNoAccessibleFolderMessage);
  }
  {
    std::lock_guard lock(stateMutex_);
    activeFolders_ = resolved;
  }

  // Taken before the driver is built because its callback captures the token, and current before
  // the driver starts so that an early event is not dropped.
  const std::uint64_t token = lifecycle_.activate();
  std::weak_ptr<ChromeSourceWatcher> weak = weak_from_this();
  std::vector<std::string> paths;
  for (const auto& folder : resolved) paths.push_back(folder.string());
  platform::FileEventStream::Options streamOptions;
  streamOptions.addWatchErrno = options_.addWatchErrno;
  // Which files changed, and how, does not matter: any activity may mean a clip to drain.
  auto driver = std::make_unique<FSEventStreamDriver>(
      std::move(paths), kLatency, *queue_, clock_,
      [weak, token](std::vector<platform::FileEvent>) { handleStreamCallback(weak, token); }, nullptr,
      std::move(streamOptions));
  try {
    driver->start();
  } catch (...) {
    // Undoes what was set before the attempt. The driver is still a local here and goes with the
    // rethrow, so streamDriver_ stays empty and the watcher counts as stopped.
    lifecycle_.invalidate();
    {
      std::lock_guard lock(stateMutex_);
      activeFolders_.clear();
    }
    BrowserClipsIngestionLog::error("Browser Clips watcher failed to start: " +
                                    describeException(std::current_exception()));
    throw;
  }
  streamDriver_ = std::move(driver);
  BrowserClipsIngestionLog::info("Browser Clips watcher started for " + std::to_string(resolved.size()) +
                                 " queue folder(s)");
  // Clips that arrived while nothing watched are drained at once.
  queue_->post([weak, token] {
    // Queued only once the driver runs, so a clip landing during the start is covered by an event,
    // by this request or by both.
    if (auto self = weak.lock()) self->notifyDrainTriggerOnQueue("startup", token);
  });
}

void ChromeSourceWatcher::stopWatching() {
  // Comes first so that work the queue still runs during the stop fails its check. A callback
  // already past that check may yet arm a timer after the slot is emptied; its request is then
  // dropped by the token check in notifyDrainTriggerOnQueue.
  lifecycle_.invalidate();
  if (streamDriver_) streamDriver_->stop();
  streamDriver_.reset();
  std::unique_ptr<platform::Timer> pending;
  {
    std::lock_guard lock(stateMutex_);
    pending = std::move(pendingScan_);
    // Ids start at 1, so 0 matches no timer: one that has already expired, and that cancelling
    // comes too late for, returns without a request.
    pendingScanId_ = 0;
    activeFolders_.clear();
    reportedInvalidEnvelopePaths_.clear();
  }
  if (pending) pending->cancel();
}

void ChromeSourceWatcher::injectStreamCallbackForTesting() {
  // The token is read at the call, not at delivery, so a stop in between drops the injected
  // callback like a real one.
  queue_->post(
      [weak = weak_from_this(), token = lifecycle_.currentToken()] { handleStreamCallback(weak, token); });
}

// --- On the queue ----------------------------------------------------------------------------

void ChromeSourceWatcher::handleStreamCallback(const std::weak_ptr<ChromeSourceWatcher>& weak,
                                               std::uint64_t token) {
  auto self = weak.lock();
  if (self && self->lifecycle_.isCurrent(token)) self->scheduleDebouncedScan(token);
}

// Every call replaces the waiting timer, so the delay runs from the last callback: calls at 0, 150
// and 300 ms lead to one request at about 500 ms. Callbacks that keep coming less than 200 ms
// apart keep putting it off.
void ChromeSourceWatcher::scheduleDebouncedScan(std::uint64_t token) {
  const std::uint64_t id = ++lastScanId_;
  auto timer = clock_.makeTimer(queue_->executor());
  timer->expiresAfter(kDebounce);
  timer->asyncWait([weak = weak_from_this(), token, id](std::error_code error) {
    // A cancelled wait ends here, before it touches any state.
    if (error) return;
    auto self = weak.lock();
    if (!self) return;
    {
      // A timer that fired just before it was replaced or stopped must not fire a second request.
      std::lock_guard lock(self->stateMutex_);
      if (self->pendingScanId_ != id) return;
      // Only the id is cleared; the expired timer object stays in pendingScan_ until the next
      // schedule or stop takes it out.
      self->pendingScanId_ = 0;
    }
    self->notifyDrainTriggerOnQueue("fsevents", token);
  });
  std::unique_ptr<platform::Timer> previous;
  {
    std::lock_guard lock(stateMutex_);
    previous = std::move(pendingScan_);
    pendingScan_ = std::move(timer);
    pendingScanId_ = id;
  }
  // Cancelled after the lock is released, since the timer's handler takes stateMutex_ as well.
  if (previous) previous->cancel();
}

void ChromeSourceWatcher::notifyDrainTriggerOnQueue(const std::string& reason, std::uint64_t token) {
  if (!lifecycle_.isCurrent(token)) return;
  mainQueue_.post([weak = weak_from_this(), token, reason] {
    auto self = weak.lock();
    // A stop or restart may have happened between the post and this task, so the check made on the
    // queue is not enough.
    if (!self || !self->lifecycle_.isCurrent(token)) return;
    BrowserClipsIngestionLog::info("Browser Clips watcher requested a queue drain (" + reason + ")");
    // The coordinator takes any batch of this watcher as a request to drain the queue.
    if (auto delegate = self->delegate()) delegate->sourceWatcherDidDetectChanges(self, {});
  });
}

std::vector<SourceChange> ChromeSourceWatcher::collectPendingClipsOnQueue() {
  std::vector<fs::path> folders;
  {
    // Copied so that the lock is not held while the disk is read. After a stop the copy is empty,
    // and so is the result.
    std::lock_guard lock(stateMutex_);
    folders = activeFolders_;
  }
  std::vector<QueuedClipFile> files;
  for (const auto& folder : folders) {
    // A non-zero errno passes over this folder alone; the others are still listed.
    if (options_.listErrno && options_.listErrno(folder.string()) != 0) continue;
    auto found = clipFilesIn(folder);
    files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // Writers name clip files with a leading timestamp, so this is arrival order.
  std::sort(files.begin(), files.end(), [](const QueuedClipFile& a, const QueuedClipFile& b) {
    // Names are compared as text over all folders: /b/10.json comes before /a/20.json, and the
    // path decides only between equal names. Numbers of unequal width would not sort by value, as
    // "9.json" follows "10.json".
    if (a.name != b.name) return a.name < b.name;
    return a.path.string() < b.path.string();
  });

  std::vector<SourceChange> changes;
  for (const auto& file : files) {
    // Guarded file by file, so one unreadable clip does not keep the others from being returned.
    try {
      ChromeClipEnvelope envelope = ChromeClipEnvelope::load(file.path, clock_);
      changes.push_back({SourceChangeType::added(), envelope.fileURL.string(), envelope.timestamp,
                         envelope.metadataDictionary()});
    } catch (const std::exception& error) {
      if (ChromeClipEnvelope::isTooLarge(error)) {
        setTooLargeClipAside(file.name, file.path);
        continue;
      }
      reportInvalidEnvelope(file.name, file.path, describeException(std::current_exception()));
    } catch (...) {
      reportInvalidEnvelope(file.name, file.path, describeException(std::current_exception()));
    }
  }
  return changes;
}

void ChromeSourceWatcher::reportInvalidEnvelope(const std::string& name, const fs::path& path,
                                                const std::string& error) {
  // Left where it is: a clip is the user's data, and a later start reports it again.
  bool firstReport = false;
  {
    std::lock_guard lock(stateMutex_);
    // The full path is remembered, so files of the same name in two folders are each reported.
    // Without the set, every check would log the same file again.
    firstReport = reportedInvalidEnvelopePaths_.insert(path.string()).second;
  }
  if (firstReport) BrowserClipsIngestionLog::error("Browser Clips invalid envelope " + name + ": " + error);
}

void ChromeSourceWatcher::setTooLargeClipAside(const std::string& name, const fs::path& path) {
  std::string failure;
  const std::optional<fs::path> aside = ChromeClipEnvelope::setTooLargeFileAside(path, failure);
  // The file is still in the queue, so each later pass tries the rename again; going through
  // reportInvalidEnvelope keeps the log to one line per start.
  if (!aside) {
    reportInvalidEnvelope(name, path,
                          std::string(ChromeClipEnvelope::kTooLargeDescription) +
                              "; it could not be set aside (" + failure + ")");
    return;
  }
  BrowserClipsIngestionLog::error("Browser Clips refused " + name + ": " +
                                  std::string(ChromeClipEnvelope::kTooLargeDescription) + "; set aside as " +
                                  aside->filename().string());
  platform::NotificationCenter& center = options_.notificationCenter != nullptr
                                             ? *options_.notificationCenter
                                             : platform::NotificationCenter::shared();
  // Reached only after the rename succeeded, and called on the watcher's queue, not the main
  // queue, without stateMutex_ held.
  center.post(kBrowserClipSetAside,
              BrowserClipSetAside{name, aside->filename().string(), aside->parent_path().string()});
}

// The body first runs when the result is awaited, so the watcher must still exist then. The queued
// work holds only a weak pointer and returns an empty list if the watcher has gone by its turn.
asio::awaitable<std::vector<SourceChange>> ChromeSourceWatcher::checkForChanges() {
  std::weak_ptr<ChromeSourceWatcher> weak = weak_from_this();
  auto collect = [weak]() -> std::vector<SourceChange> {
    auto self = weak.lock();
    if (!self) return {};
    return self->collectPendingClipsOnQueue();
  };
  co_return co_await platform::runOn(*queue_, std::move(collect));
}

}  // namespace quorvel
