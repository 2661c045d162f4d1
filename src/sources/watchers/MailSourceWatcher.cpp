/*
 * Keeps a snapshot of a mail account's message files, path to modification date, and turns
 * differences from it into batches of added, modified and deleted changes. A start opens a file
 * event stream on the account folder and queues a silent full scan that fills the snapshot; later
 * events are checked path by path, or answered with another full scan when they are not enough to
 * go by. The snapshot and the rescan state belong to the serial queue, while the delegate hears of
 * changes and errors on the main queue. Each start activates a lifecycle token that its events,
 * rescans and change batches carry, so that work left from an earlier run drops out.
 */
#include "sources/watchers/MailSourceWatcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "sources/indexing/MailSourceIndexer.h"
#include "sources/mail/MailMessageParsing.h"

namespace quorvel {

namespace fs = std::filesystem;
using platform::FileEvent;
namespace Flags = platform::FileEventFlags;

namespace {

constexpr std::string_view kLogPrefix = "MailSourceWatcher: ";
constexpr const char* kQueueLabel = "quorvel.mail.watcher";
// The stream lost events (the kernel's or the watcher's own queue overflowed) or cannot say which
// files below a folder changed: only a full rescan knows.
constexpr std::uint32_t kUserDropped = 0x2;
// Used as a mask by handleEvents: a single event with one of these bits sends its whole batch to a
// full rescan, without a look at the other events.
constexpr std::uint32_t kMustRescanFlags = Flags::mustScanSubDirs | kUserDropped | Flags::kernelDropped;

void logInfo(const std::string& message) {
  LogInfo(std::string(kLogPrefix) + message, LogCategory::fileWatcher);
}
void logWarning(const std::string& message) {
  LogWarning(std::string(kLogPrefix) + message, LogCategory::fileWatcher);
}

// Mail's message files, ".partial.emlx" included.
bool isMessageFileName(std::string_view name) {
  static constexpr std::string_view kSuffix = ".emlx";
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  // Only the name's letters are lowered, so the suffix itself must stay in lower case. Just the
  // tail is compared, which is why a whole path may be passed as well: "/a/7.PARTIAL.EMLX"
  // matches, "/a/7.emlx.tmp" does not.
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// Strictly below, and by whole path components: "/m/INBOX2/1.emlx" begins with "/m/INBOX", but the
// character after it is "2" and not a slash, so it is not below. The folder must come without a
// trailing slash.
bool isBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

DbDate modificationDate(const struct stat& info) {
  return DbDate(std::chrono::duration_cast<DbDate::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Changes with the same timestamp keep the order in which they were found, which a plain sort
// would not promise.
void sortNewestFirst(std::vector<SourceChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const SourceChange& a, const SourceChange& b) { return a.timestamp > b.timestamp; });
}

// The inotify stream reports every step of a write (created, written, dated) as its own event: one
// entry per path, at its first place, with the kinds of all its events. A removal counts only when
// nothing came after it: a path removed and made again is there.
std::vector<FileEvent> coalescedByPath(const std::vector<FileEvent>& events) {
  std::vector<FileEvent> merged;
  std::unordered_map<std::string, std::size_t> index;
  for (const FileEvent& event : events) {
    // The index is taken before the push below, so it is the place the new entry is about to get.
    auto [slot, inserted] = index.try_emplace(event.path, merged.size());
    if (inserted) {
      merged.push_back(event);
      continue;
    }
    FileEvent& entry = merged[slot->second];
    // The earlier removal is dropped before the new flags are added, so the last event decides:
    // removed then created ends as created alone, created then removed still carries the removal.
    // Other flags, such as a rename, add up.
    entry.flags = (entry.flags & ~Flags::itemRemoved) | event.flags;
  }
  return merged;
}

// The error handed to the delegate when the account folder may not be read: its description tells
// the user what to check; the listing's own error is nested in it.
std::exception_ptr permissionDeniedError(const std::string& path, std::error_code listing) {
  const std::string description =
      "Unable to read " + path +
      ". Check that your user account can read this folder and the folders above it.";
  // throw_with_nested captures the exception being handled at that moment, so the listing error
  // has to be thrown and caught first. The outer catch then turns the pair into a pointer that can
  // travel to the main queue.
  try {
    try {
      throw std::system_error(listing, path);
    } catch (...) {
      std::throw_with_nested(PlatformError(MailSourceWatcher::kErrorDomain,
                                           MailSourceWatcher::kPermissionDeniedCode, description));
    }
  } catch (...) {
    return std::current_exception();
  }
}

std::string twoDecimals(double seconds) { return fixedDecimalText(seconds, 2); }

}  // namespace

// --- Construction ----------------------------------------------------------------------------

std::shared_ptr<MailSourceWatcher> MailSourceWatcher::make(std::string sourceNamespace,
                                                           MailSourceConfig config,
                                                           SourceWatcherOptions options) {
  // The watcher must be owned by a shared_ptr: its callbacks and queued jobs reach it through
  // weak_from_this, which is empty for an object without such an owner, and they would then do
  // nothing.
  return std::make_shared<MailSourceWatcher>(Key{}, std::move(sourceNamespace), std::move(config),
                                             std::move(options));
}

// Members are initialised in the order the class declares them, not in the order of this list, so
// config_ must be declared before accountRoot_, and options_ before the members that are taken
// from it.
MailSourceWatcher::MailSourceWatcher(Key, std::string sourceNamespace, MailSourceConfig config,
                                     SourceWatcherOptions options)
    : namespace_(std::move(sourceNamespace)),
      config_(std::move(config)),
      accountRoot_(MailSourceIndexer::accountFolder(config_.accountPath)),
      options_(std::move(options)),
      parser_(options_.mailParser ? *options_.mailParser : MailMessageParsing::programDefault()),
      mainQueue_(options_.mainQueue ? *options_.mainQueue : platform::MainQueue::shared()),
      clock_(options_.clock ? *options_.clock : platform::Clock::system()),
      queue_(options_.makeQueue(kQueueLabel)) {}

MailSourceWatcher::~MailSourceWatcher() {
  // Jobs still queued hold the watcher weakly and find it gone.
  lifecycle_.invalidate();
  // The driver was handed the queue and the clock, so it is stopped and destroyed here, while both
  // still exist.
  if (streamDriver_) streamDriver_->stop();
  streamDriver_.reset();
}

// Null when no delegate was set or it is gone; otherwise the caller holds it alive for as long as
// it keeps the result. The mutex lets setDelegate run on another thread than the main queue's
// reads.
std::shared_ptr<SourceWatcherDelegate> MailSourceWatcher::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void MailSourceWatcher::setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// EACCES and EPERM both count. performFullScanOnQueue reports these to the delegate, whereas other
// listing errors are only logged.
bool MailSourceWatcher::isMailPermissionDeniedError(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// --- Start and stop --------------------------------------------------------------------------

void MailSourceWatcher::startWatching() {
  // Stopping first keeps the stream of an earlier start from running beside the new one, and
  // leaves the watcher stopped if the start throws below.
  stopWatching();
  std::error_code error;
  if (!accountRoot_ || !fs::exists(*accountRoot_, error)) {
    const std::string path = accountRoot_ ? accountRoot_->string() : config_.accountPath;
    throw PlatformError(kErrorDomain, kAccountNotFoundCode, "Account path not found: " + path);
  }

  // Activated before the driver is built, because the event callback captures the token and
  // compares it with the current one.
  const std::uint64_t token = lifecycle_.activate();
  std::weak_ptr<MailSourceWatcher> weak = weak_from_this();
  platform::FileEventStream::Options streamOptions;
  streamOptions.addWatchErrno = options_.addWatchErrno;
  auto driver = std::make_unique<FSEventStreamDriver>(
      std::vector<std::string>{accountRoot_->string()}, kLatency, *queue_, clock_,
      [weak, token](std::vector<FileEvent> events) {
        // The watcher owns the driver, so a strong reference in the callback would form a cycle
        // and keep both alive. It is held only while one batch is handled.
        auto self = weak.lock();
        if (self && self->lifecycle_.isCurrent(token)) self->handleEvents(events, token);
      },
      nullptr, std::move(streamOptions));
  try {
    driver->start();
  } catch (...) {
    // Without a stream the token must not stay current. streamDriver_ is still empty here, and the
    // local driver goes with the exception.
    lifecycle_.invalidate();
    throw;
  }
  streamDriver_ = std::move(driver);
  // The stream already runs when the first scan is queued, so a file that changes after the walk
  // has passed it still brings an event. The scan is silent because, against the empty snapshot of
  // a first start, it would find every message added.
  scheduleFullRescan("initial_snapshot", false, token);
}

void MailSourceWatcher::stopWatching() {
  lifecycle_.invalidate();
  // Read after the invalidation, so that the job below can tell by comparison whether the
  // lifecycle has moved on before its turn came.
  const std::uint64_t token = lifecycle_.currentToken();
  if (streamDriver_) streamDriver_->stop();
  streamDriver_.reset();
  // Skipped when a start came in between: its rescan compares against this snapshot.
  queue_->post([weak = weak_from_this(), token] {
    auto self = weak.lock();
    if (!self || self->lifecycle_.currentToken() != token) return;
    self->snapshot_.clear();
    self->snapshotReady_ = false;
    self->isRescanInProgress_ = false;
    self->pendingRescan_.reset();
  });
}

asio::awaitable<std::vector<SourceChange>> MailSourceWatcher::checkForChanges() {
  // An awaitable's body runs only once it is awaited, so the watcher must live until then. From
  // there on the job holds it weakly and yields no changes if it is gone.
  std::weak_ptr<MailSourceWatcher> weak = weak_from_this();
  auto scan = [weak]() -> std::vector<SourceChange> {
    auto self = weak.lock();
    if (!self) return {};
    // Without a token the scan also works on a stopped watcher. It replaces the snapshot, so the
    // changes returned here go to the caller alone and a later scan does not find them again.
    return self->performFullScanOnQueue(std::nullopt);
  };
  co_return co_await platform::runOn(*queue_, std::move(scan));
}

// --- Test seams ------------------------------------------------------------------------------

void MailSourceWatcher::injectStreamOverflowForTesting() {
  if (streamDriver_) streamDriver_->injectOverflowForTesting();
}

void MailSourceWatcher::deliverEventsForTesting(std::vector<FileEvent> events) {
  const std::uint64_t token = lifecycle_.currentToken();
  auto deliver = [weak = weak_from_this(), token, events = std::move(events)] {
    auto self = weak.lock();
    if (self && self->lifecycle_.isCurrent(token)) self->handleEvents(events, token);
  };
  // Called from a job on the queue, the events are handled before this returns; from elsewhere
  // they wait behind the jobs already posted.
  if (queue_->isCurrent()) {
    deliver();
  } else {
    queue_->post(std::move(deliver));
  }
}

bool MailSourceWatcher::isSnapshotReadyForTesting() {
  return queue_->sync([this] { return snapshotReady_; });
}

// --- Rescans (on the queue) ------------------------------------------------------------------

void MailSourceWatcher::scheduleFullRescan(std::string reason, bool notifyDelegate, std::uint64_t token) {
  queue_->post([weak = weak_from_this(), reason = std::move(reason), notifyDelegate, token] {
    if (auto self = weak.lock()) self->scheduleFullRescanOnQueue(reason, notifyDelegate, token);
  });
}

// Runs one scan at a time. A request that arrives during a scan is remembered and run by the loop
// afterwards, and further ones merge into it.
void MailSourceWatcher::scheduleFullRescanOnQueue(const std::string& firstReason, bool firstNotify,
                                                  std::uint64_t token) {
  std::string reason = firstReason;
  bool notifyDelegate = firstNotify;
  while (true) {
    if (!lifecycle_.isCurrent(token)) return;
    if (isRescanInProgress_) {
      if (!pendingRescan_) {
        pendingRescan_ = PendingRescan{reason, notifyDelegate};
        logWarning("Coalescing full rescan request (" + reason + ")");
      } else {
        // The first request's reason is kept, but one notifying request is enough: silent plus
        // notifying gives a single scan that notifies.
        pendingRescan_->notifyDelegate = pendingRescan_->notifyDelegate || notifyDelegate;
      }
      return;
    }

    isRescanInProgress_ = true;
    const auto started = clock_.steadyNow();
    if (notifyDelegate) {
      logWarning("Starting full rescan (" + reason + ")");
    } else {
      logInfo("Building initial snapshot (" + reason + ")");
    }
    std::vector<SourceChange> changes = performFullScanOnQueue(token);
    // The token is compared again because a stop on another thread can invalidate it while the
    // scan walks the folders.
    if (!lifecycle_.isCurrent(token)) {
      // A stop or a new start came meanwhile: the scan's snapshot stays, nothing goes out.
      isRescanInProgress_ = false;
      pendingRescan_.reset();
      return;
    }
    // Set even when the scan could not list the account. The snapshot may then be empty, a case
    // handleEvents answers with another full scan.
    snapshotReady_ = true;
    // Counted now, since the vector is moved away on the next line and the log message still needs
    // the number.
    const std::size_t count = changes.size();
    if (notifyDelegate && !changes.empty()) emitChangesToDelegate(std::move(changes), token);
    const double seconds = std::chrono::duration<double>(clock_.steadyNow() - started).count();
    logInfo("Full rescan finished (" + reason + ") in " + twoDecimals(seconds) + "s" +
            (notifyDelegate ? " [changes=" + std::to_string(count) + "]" : std::string(" [silent]")));
    isRescanInProgress_ = false;

    if (!pendingRescan_) return;
    PendingRescan next = std::move(*pendingRescan_);
    // Emptied before the next round, so that requests arriving during that scan are remembered
    // afresh and not merged into the one being served.
    pendingRescan_.reset();
    reason = "coalesced:" + next.reason;
    notifyDelegate = next.notifyDelegate;
  }
}

// --- Full scan (on the queue) ----------------------------------------------------------------

int MailSourceWatcher::simulatedListErrno(const std::string& folder) const {
  return options_.listErrno ? options_.listErrno(folder) : 0;
}

// lstat judges a symbolic link itself, not its target. Only a missing file, or a path leading
// through something that is no folder, counts as gone. After any other failure, such as EACCES,
// the file counts as present, not empty and dated now, so that a message is not reported deleted
// because its status could not be read.
MailSourceWatcher::FileFacts MailSourceWatcher::readFacts(const std::string& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileFacts{false, false, {}};
    return FileFacts{true, false, clock_.wallNow()};
  }
  return FileFacts{true, info.st_size == 0, modificationDate(info)};
}

// A path for which no mailbox name is found is not excluded.
bool MailSourceWatcher::isExcludedPath(const std::string& path) const {
  const std::optional<std::string> mailbox = MailSourceIndexer::mailboxName(path);
  return mailbox && MailSourceIndexer::isExcludedMailbox(*mailbox);
}

// Without a cutoff nothing is too old, and a message dated exactly at the cutoff is kept.
bool MailSourceWatcher::isBeforeCutoff(DbDate modifiedAt) const {
  const auto cutoff = config_.effectiveCutoffDate();
  return cutoff && modifiedAt < *cutoff;
}

// Walks a folder recursively, filling fresh and noting what is added or modified against the old
// snapshot; deletions are left to performFullScanOnQueue. An error is returned only when this
// folder could not be opened at all. The caller decides what that means: for the root the scan is
// given up, for a subfolder its path joins unlistable.
std::error_code MailSourceWatcher::scanFolderOnQueue(const fs::path& folder, Snapshot& fresh,
                                                     std::vector<SourceChange>& changes,
                                                     std::vector<std::string>& unlistable) const {
  std::error_code error;
  if (int simulated = simulatedListErrno(folder.string()); simulated != 0) {
    return std::error_code(simulated, std::generic_category());
  }
  fs::directory_iterator listing(folder, error);
  if (error) return error;
  // A failed increment turns the iterator into the end iterator, so the loop stops with error set,
  // and the check after the loop sees it.
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    const fs::directory_entry& entry = *listing;
    const std::string name = entry.path().filename().string();
    // Applies to folders too, so nothing below a hidden folder is visited.
    if (name.starts_with('.')) continue;
    const std::string path = entry.path().string();
    std::error_code typeError;
    const fs::file_status status = entry.symlink_status(typeError);
    // symlink_status does not follow links, so a link to a folder is not entered and cannot lead
    // the walk in circles.
    if (!typeError && fs::is_directory(status)) {
      if (scanFolderOnQueue(entry.path(), fresh, changes, unlistable)) unlistable.push_back(path);
      continue;
    }
    if (!isMessageFileName(name) || isExcludedPath(path)) continue;
    // An entry whose type could not be read passes on, and readFacts settles whether it counts.
    if (!typeError && !fs::is_regular_file(status)) continue;
    const FileFacts facts = readFacts(path);
    // What is left out here is missing from fresh, so a known message that is now empty or older
    // than the cutoff comes out of the full scan as deleted.
    if (!facts.exists || facts.isEmpty || isBeforeCutoff(facts.modifiedAt)) continue;
    fresh[path] = facts.modifiedAt;
    const auto known = snapshot_.find(path);
    if (known == snapshot_.end()) {
      // Only a date later than the known one by more than the tolerance makes a modification. An
      // earlier or barely later date just replaces the stored one.
      changes.push_back({SourceChangeType::added(), path, facts.modifiedAt, std::nullopt});
    } else if (facts.modifiedAt - known->second > kModificationTolerance) {
      changes.push_back({SourceChangeType::modified(), path, facts.modifiedAt, std::nullopt});
    }
  }
  // A listing cut short counts as unlistable: what it did not reach must not look deleted.
  if (error) unlistable.push_back(folder.string());
  return {};
}

std::vector<SourceChange> MailSourceWatcher::performFullScanOnQueue(std::optional<std::uint64_t> token) {
  // No folder to read: the start refuses such an account, and nothing is known to have changed.
  if (!accountRoot_) return {};
  const std::string rootPath = accountRoot_->string();
  Snapshot fresh;
  std::vector<SourceChange> changes;
  std::vector<std::string> unlistable;
  if (const std::error_code listing = scanFolderOnQueue(*accountRoot_, fresh, changes, unlistable)) {
    // An unreadable account is not an empty one: the snapshot stays, no message is deleted.
    if (isMailPermissionDeniedError(listing)) {
      reportPermissionDenied(rootPath, listing, token);
    } else {
      logWarning("Unable to enumerate " + rootPath + ": " + listing.message());
    }
    return {};
  }

  // A deleted file has no date left to read, so all deletions of one scan share the present time.
  const DbDate now = clock_.wallNow();
  for (const auto& [path, modifiedAt] : snapshot_) {
    if (fresh.contains(path)) continue;
    // The messages of a mailbox that could not be listed this time are still there, as far as
    // anyone knows.
    const bool unseen =
        std::any_of(unlistable.begin(), unlistable.end(),
                    [&file = path](const std::string& folder) { return isBelow(file, folder); });
    if (unseen) {
      // The old date is carried over, so that once the mailbox can be listed again, a message
      // changed in the meantime still shows as modified.
      fresh.emplace(path, modifiedAt);
      continue;
    }
    changes.push_back({SourceChangeType::deleted(), path, now, std::nullopt});
  }
  // Replaced only now: the walk and the loop above compare with the old snapshot while the new one
  // is built.
  snapshot_ = std::move(fresh);
  sortNewestFirst(changes);
  return changes;
}

void MailSourceWatcher::reportPermissionDenied(const std::string& path, std::error_code listing,
                                               std::optional<std::uint64_t> token) {
  std::exception_ptr error = permissionDeniedError(path, listing);
  mainQueue_.post([weak = weak_from_this(), token, error] {
    auto self = weak.lock();
    if (!self) return;
    // A scan asked for through checkForChanges has no token, so its error is reported whether or
    // not the watcher is started.
    if (token && !self->lifecycle_.isCurrent(*token)) return;
    if (!self->delegate()) return;
    // The delegate is called in a later turn of the main queue and looked up again there, since it
    // may have been replaced or have gone in between.
    self->mainQueue_.post([weak, error] {
      auto watcher = weak.lock();
      if (!watcher) return;
      if (auto delegate = watcher->delegate()) delegate->sourceWatcherDidEncounterError(watcher, error);
    });
  });
}

// --- Event handling (on the queue) -----------------------------------------------------------

void MailSourceWatcher::handleEvents(const std::vector<FileEvent>& events, std::uint64_t token) {
  if (!lifecycle_.isCurrent(token)) return;
  // Until a scan has filled the snapshot there is nothing to compare single events with, so the
  // whole batch gives way to a rescan that notifies.
  if (!snapshotReady_ || isRescanInProgress_) {
    scheduleFullRescanOnQueue("snapshot_not_ready", true, token);
    return;
  }
  const bool mustRescan = std::any_of(events.begin(), events.end(), [](const FileEvent& event) {
    return (event.flags & kMustRescanFlags) != 0;
  });
  if (mustRescan) {
    scheduleFullRescanOnQueue("fsevents_must_rescan", true, token);
    return;
  }
  if (snapshot_.empty()) {
    scheduleFullRescanOnQueue("empty_snapshot", true, token);
    return;
  }

  // Look-ups go to the snapshot as the batch found it; updates to the copy.
  Snapshot updated = snapshot_;
  std::vector<SourceChange> changes;
  bool needsSweep = false;
  // A path the snapshot does not hold is passed over, so that no deletion goes out for a message
  // that was never recorded. Erasing it from the copy also keeps the sweep from reporting it
  // again.
  auto forgetKnown = [&](const std::string& path) {
    if (!snapshot_.contains(path)) return;
    changes.push_back({SourceChangeType::deleted(), path, clock_.wallNow(), std::nullopt});
    updated.erase(path);
  };

  for (const FileEvent& event : coalescedByPath(events)) {
    if (!(event.flags & Flags::itemIsFile) || !isMessageFileName(event.path)) continue;
    const std::string& path = event.path;

    if (isExcludedPath(path)) {
      // Moved to the trash or junk: the item goes by its message id; the path it left behind is
      // found by the sweep.
      needsSweep = true;
      std::optional<ParsedMailMessage> parsed;
      try {
        parsed = parser_.parseEmlx(path, MailSourceIndexer::mailboxName(path));
      } catch (...) {
        // The file may be unreadable or already gone. No deletion by message id goes out then, but
        // needsSweep is set, so the path it left is still found.
        continue;
      }
      if (parsed->messageId && !parsed->messageId->empty()) {
        changes.push_back({SourceChangeType::deleted(), path, clock_.wallNow(),
                           nlohmann::json{{"itemId", "mail:" + *parsed->messageId}}});
      }
      // An excluded path never enters the snapshot, so it is not taken for a known message later.
      continue;
    }

    if (event.flags & Flags::itemRemoved) {
      forgetKnown(path);
      continue;
    }
    const FileFacts facts = readFacts(path);
    if (!facts.exists) {
      forgetKnown(path);
      continue;
    }
    // An empty file changes nothing here: a known message keeps its entry, and a new one is added
    // only when a later event or scan finds content.
    if (facts.isEmpty) continue;
    if (isBeforeCutoff(facts.modifiedAt)) {
      forgetKnown(path);
      continue;
    }
    if (event.flags & Flags::itemRenamed) {
      // Reported as added even when the path is known, without comparing dates: a rename can put
      // another file in its place, and a moved file keeps its old date. A path that was renamed
      // away no longer exists and was handled above.
      changes.push_back({SourceChangeType::added(), path, facts.modifiedAt, std::nullopt});
      updated[path] = facts.modifiedAt;
      needsSweep = true;
      continue;
    }
    const auto known = snapshot_.find(path);
    if (known == snapshot_.end()) {
      changes.push_back({SourceChangeType::added(), path, facts.modifiedAt, std::nullopt});
    } else if (facts.modifiedAt - known->second > kModificationTolerance) {
      changes.push_back({SourceChangeType::modified(), path, facts.modifiedAt, std::nullopt});
    }
    updated[path] = facts.modifiedAt;
  }

  if (needsSweep) {
    // Moves leave their old paths behind without a removal event of their own.
    for (auto it = updated.begin(); it != updated.end();) {
      if (readFacts(it->first).exists) {
        ++it;
        continue;
      }
      changes.push_back({SourceChangeType::deleted(), it->first, clock_.wallNow(), std::nullopt});
      it = updated.erase(it);
    }
  }

  // Stored even when there is nothing to report, because dates that moved within the tolerance
  // were updated in the copy.
  snapshot_ = std::move(updated);
  if (changes.empty()) return;
  sortNewestFirst(changes);
  emitChangesToDelegate(std::move(changes), token);
}

void MailSourceWatcher::emitChangesToDelegate(std::vector<SourceChange> changes, std::uint64_t token) {
  if (changes.empty()) return;
  mainQueue_.post([weak = weak_from_this(), token, batch = std::move(changes)]() mutable {
    auto self = weak.lock();
    // Checked again on the main queue, so a batch still waiting there when the watcher is stopped
    // is dropped and not delivered after the stop.
    if (!self || !self->lifecycle_.isCurrent(token)) return;
    if (auto delegate = self->delegate()) delegate->sourceWatcherDidDetectChanges(self, std::move(batch));
  });
}

}  // namespace quorvel
