// The Browser Clips queue. The watcher, its start, the start-up catch-up, the application, the
// system and a 10-second loop only ask for a recovery pass; requests coalesce into one drain task a
// namespace. A pass lists the valid envelopes and hands them to the batch processing, whose drain
// takes them oldest first through the intake. The intake keeps an envelope on disk until its clip has
// a safety copy, a stored and verified row and its pipeline work, and deletes it only while the
// source's run is still current. Everything here runs on the main queue; files are read and written
// on the utility executor and the database works on its own queues.
#include "sources/coordinator/clips/SourcesCoordinatorBrowserClipQueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/clips/BrowserClipsSafety.h"
#include "core/clips/ChromeClipEnvelope.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/files/PathExtension.h"
#include "core/net/CanonicalURL.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/clips/BrowserClipMarkdown.h"
#include "sources/clips/BrowserClipsRuntime.h"
#include "sources/indexing/SourceIndexer.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/watchers/ChromeSourceWatcher.h"
#include "sources/watchers/WatcherBatchStepSupport.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

using Outcome = ChromeClipProcessingOutcome;

constexpr std::string_view kBrowserClipsType = "chrome";
constexpr std::string_view kCoalescedReason = "coalesced-trigger";
constexpr auto kBacklogAgeThreshold = std::chrono::seconds(30);
// However often a stuck envelope is retried (every 10 s), its line is written once in this long.
constexpr auto kFailureLogInterval = std::chrono::seconds(300);
// The store keeps dates as seconds in a double: a row read back is that close to what was written.
constexpr auto kReadBackTolerance = std::chrono::milliseconds(1);

constexpr std::string_view kInserted = "chrome_clip_inserted";
constexpr std::string_view kContentUpdated = "chrome_clip_content_updated";
constexpr std::string_view kMetadataRefreshed = "chrome_clip_metadata_refreshed";
constexpr std::string_view kRetryableFailure = "chrome_clip_retryable_failure";
constexpr std::string_view kInvalid = "chrome_clip_invalid";
constexpr std::string_view kBlockedSameStableId = "chrome_clip_blocked_same_stable_id";

constexpr std::string_view kIngestOperation = "browser-clips.ingest";
constexpr std::string_view kUpsertAndResetOperation = "browserClips.upsertAndResetPipeline";
constexpr std::string_view kDeleteTombstoneOperation = "browser-clips.ingest.delete-tombstone";
constexpr std::string_view kUpsertOperation = "browser-clips.ingest.upsert";
constexpr std::string_view kStarOperation = "browser-clips.ingest.star";
constexpr std::string_view kRefreshOperation = "browser-clips.refresh";
constexpr std::string_view kContentChangedReason = "Chrome clip: content changed";
constexpr std::string_view kRecreateDeletedReason = "Chrome clip: recreate deleted item";

constexpr std::string_view kRemainsOnDisk = "; the envelope remains on disk";

// ---- Envelopes -------------------------------------------------------------------------------------

std::string canonicalFolderKey(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(folder, error);
  if (error) resolved = folder;
  return ChromeClipStorage::standardizedPath(resolved).string();
}

// Only a regular file, not a link, directly inside a queue folder is an envelope: the intake reads
// and deletes what it is given, and processFileChanges is open to any caller.
bool isQueuedEnvelopeFile(const fs::path& path, const std::vector<fs::path>& queueFolders) {
  if (!path.is_absolute() || path.filename().empty()) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::string parent = canonicalFolderKey(path.parent_path());
  return std::any_of(queueFolders.begin(), queueFolders.end(),
                     [&parent](const fs::path& folder) { return canonicalFolderKey(folder) == parent; });
}

// The clip folders the receivers write to, the configured one first when there is one.
std::vector<fs::path> storageQueueFolders(const std::function<fs::path()>& configured) {
  std::optional<fs::path> preferred;
  if (configured) {
    try {
      preferred = configured();
    } catch (const std::exception&) {
      // The others are still queue folders.
    }
  }
  return ChromeClipStorage::compatibleClipsDirectoryURLs(preferred, /*includeLegacyPaths=*/true);
}

struct LoadedEnvelope {
  std::optional<ChromeClipEnvelope> envelope;
  std::string error;
};

LoadedEnvelope loadEnvelope(const fs::path& path, const std::vector<fs::path>& queueFolders,
                            const platform::Clock& clock) {
  if (!isQueuedEnvelopeFile(path, queueFolders)) {
    return {std::nullopt, "not a regular file directly inside a Browser Clips queue folder"};
  }
  try {
    return {ChromeClipEnvelope::load(path, clock), {}};
  } catch (...) {
    return {std::nullopt, describeException(std::current_exception())};
  }
}

// The safety copy: the clip as clipped, with no model output.
std::string safetyCopyText(const ChromeClipEnvelope& envelope) {
  BrowserClipMarkdownFields fields;
  fields.stableId = envelope.stableId;
  fields.url = envelope.originalURLString;
  fields.canonicalURL = envelope.canonicalURL.absoluteString();
  fields.timestamp = envelope.timestamp;
  fields.originalTitle = envelope.title;
  fields.content = envelope.content;
  fields.metadata = envelope.metadataDictionary();
  return browserClipMarkdown(fields);
}

// The envelope's metadata with the row's own keys set.
nlohmann::json itemMetadata(const ChromeClipEnvelope& envelope, const std::string& sourceNamespace) {
  nlohmann::json metadata = envelope.metadataDictionary();
  const bool saysWhetherYouTube = metadata.contains("isYouTubeVideo");
  metadata["namespace"] = sourceNamespace;
  metadata["itemId"] = envelope.stableId;
  metadata["filepath"] = envelope.fileURL.string();
  if (!saysWhetherYouTube && CanonicalURL::extractYouTube(envelope.canonicalURL)) {
    metadata["isYouTubeVideo"] = true;
  }
  return metadata;
}

bool isStarredClip(const nlohmann::json& metadata, const ChromeClipEnvelope& envelope) {
  const auto starred = metadata.find("starred");
  if (starred != metadata.end() && starred->is_boolean()) return starred->get<bool>();
  return envelope.isStarred;
}

Item itemOf(const ChromeClipEnvelope& envelope, std::int64_t sourceId, nlohmann::json metadata) {
  Item item;
  item.sourceId = sourceId;
  item.itemId = envelope.stableId;
  item.displayName = envelope.originalURLString;
  item.title = envelope.displayName();
  item.content = envelope.content;
  item.createdAt = envelope.timestamp;
  item.modifiedAt = envelope.timestamp;
  item.wordCount = envelope.wordCount();
  item.metadata = std::move(metadata);
  // The star is a statement of its own, after the upsert, which keeps a star the row has.
  item.isStarred = false;
  return item;
}

// What the store held for the clip before the write.
struct StoredClip {
  std::optional<ItemStore::ItemSyncInfo> row;
  std::optional<std::string> contentHash;
};

bool metadataTextEquals(const nlohmann::json& metadata, std::string_view key, std::string_view expected) {
  const auto value = metadata.find(key);
  return value != metadata.end() && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The nine checks of a stored clip against what was written.
bool readBackMatches(const std::optional<Item>& row, const ChromeClipEnvelope& envelope,
                     std::int64_t sourceId, const std::string& sourceNamespace, const std::string& newHash,
                     bool starred) {
  if (!row) return false;
  if (row->sourceId != sourceId || row->itemId != envelope.stableId) return false;
  if (row->displayName != envelope.originalURLString || row->title != envelope.displayName()) return false;
  if (computeStoredContentHash(row->content) != newHash) return false;
  const auto drift = row->modifiedAt - envelope.timestamp;
  if (drift >= kReadBackTolerance || -drift >= kReadBackTolerance) return false;
  if (!row->metadata || !row->metadata->is_object()) return false;
  const nlohmann::json& metadata = *row->metadata;
  if (!metadataTextEquals(metadata, "stable_id", envelope.stableId) ||
      !metadataTextEquals(metadata, "namespace", sourceNamespace) ||
      !metadataTextEquals(metadata, "url", envelope.originalURLString)) {
    return false;
  }
  return !starred || row->isStarred;
}

// What the acknowledgement found: whether the run was current, and the deletion's error if any.
struct Acknowledgement {
  bool current = false;
  std::optional<std::string> deletionError;
};

// Wakes the pipeline for new content; the files say what changed but decide nothing.
asio::awaitable<void> generateEmbeddings(ProcessingPipelineControl& pipeline,
                                         std::vector<std::pair<IndexedFile, std::int64_t>> /*files*/) {
  pipeline.kick();
  co_return;
}

asio::awaitable<void> enqueueFront(ProcessingPipelineControl& pipeline, std::int64_t rowId) {
  std::vector<std::int64_t> noteIds{rowId};
  auto enqueuing = pipeline.enqueueLLM(std::move(noteIds), /*force=*/true, /*front=*/true);
  co_await std::move(enqueuing);
}

std::string fileNameOf(const std::string& path) { return std::string(lastPathComponent(path)); }

// Takes the drain task's entries away when the task ends, whichever way, unless they belong to a
// newer task or a teardown removed them.
class DrainEntriesRelease {
 public:
  DrainEntriesRelease(BrowserClipDrainState& drain, std::string sourceNamespace, std::string token)
      : drain_(drain), namespace_(std::move(sourceNamespace)), token_(std::move(token)) {}
  ~DrainEntriesRelease() {
    const auto owned = drain_.drainTokens.find(namespace_);
    if (owned == drain_.drainTokens.end() || owned->second != token_) return;
    drain_.drainTokens.erase(owned);
    drain_.drainTasks.erase(namespace_);
  }
  DrainEntriesRelease(const DrainEntriesRelease&) = delete;
  DrainEntriesRelease& operator=(const DrainEntriesRelease&) = delete;

 private:
  BrowserClipDrainState& drain_;
  std::string namespace_;
  std::string token_;
};

}  // namespace

// ---- State and the failure log -------------------------------------------------------------------------

void BrowserClipDrainState::forgetNamespace(const std::string& sourceNamespace) {
  if (const auto task = drainTasks.find(sourceNamespace); task != drainTasks.end()) {
    task->second.cancel();
    drainTasks.erase(task);
  }
  drainTokens.erase(sourceNamespace);
  drainRequestedAgain.erase(sourceNamespace);
  backlogAgeWarningActive.erase(sourceNamespace);
}

void SourcesCoordinator::logBrowserClipFailure(const std::string& key, const std::string& message) {
  assertOnMain("logBrowserClipFailure(key:message:)");
  const auto now = clock_->steadyNow();
  auto& log = browserClipDrain_.failureLog;
  if (const auto logged = log.find(key); logged != log.end() && logged->second.message == message &&
                                         now - logged->second.lastLoggedAt < kFailureLogInterval) {
    return;
  }
  log.insert_or_assign(key, BrowserClipDrainState::LoggedFailure{now, message});
  BrowserClipsIngestionLog::error(message);
}

// ---- Requests, drain tasks and passes ------------------------------------------------------------------

void SourcesCoordinator::requestBrowserClipRecoveryPass(const std::string& sourceNamespace,
                                                        const std::string& reason) {
  assertOnMain("requestBrowserClipRecoveryPass(namespace:reason:)");
  if (!browserClipRecoveryIsAllowed()) return;
  if (!activeSourceNamespaces_.contains(sourceNamespace) || !isBrowserClipNamespaceCurrent(sourceNamespace)) {
    return;
  }
  BrowserClipDrainState& drain = browserClipDrain_;
  if (drain.drainTasks.contains(sourceNamespace)) {
    drain.drainRequestedAgain.insert(sourceNamespace);
    return;
  }
  std::string token = platform::randomUuidString();
  drain.drainTokens.insert_or_assign(sourceNamespace, token);
  drain.drainTasks.insert_or_assign(
      sourceNamespace, platform::coSpawn(mainQueue_->executor(),
                                         SourcesCoordinator::BrowserClipQueue::runDrainTask(
                                             weak_from_this(), sourceNamespace, reason, std::move(token))));
}

asio::awaitable<void> SourcesCoordinator::BrowserClipQueue::runDrainTask(
    std::weak_ptr<SourcesCoordinator> weak, std::string sourceNamespace, std::string reason,
    std::string drainToken) {
  // Both entries are in place before the task looks at them.
  co_await platform::yieldNow();
  // A teardown's cancellation is looked for between passes, so that no step is cut short.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::shared_ptr<SourcesCoordinator> self = weak.lock();
  if (!self) co_return;
  BrowserClipDrainState& drain = self->browserClipDrain_;
  const DrainEntriesRelease release(drain, sourceNamespace, std::move(drainToken));
  // Cancelled before it began (a teardown): a newer task's request mark is not this task's to take.
  if (co_await platform::isCancelled()) co_return;

  drain.drainRequestedAgain.erase(sourceNamespace);
  co_await runPass(*self, sourceNamespace, reason);
  while (!co_await platform::isCancelled() && drain.drainRequestedAgain.erase(sourceNamespace) > 0 &&
         self->isBrowserClipNamespaceCurrent(sourceNamespace)) {
    const std::string coalesced(kCoalescedReason);
    co_await runPass(*self, sourceNamespace, coalesced);
  }
}

asio::awaitable<void> SourcesCoordinator::BrowserClipQueue::runPass(SourcesCoordinator& self,
                                                                    const std::string& sourceNamespace,
                                                                    const std::string& reason) {
  if (co_await platform::isCancelled()) co_return;
  if (!self.activeSourceNamespaces_.contains(sourceNamespace)) co_return;
  if (!self.isBrowserClipNamespaceCurrent(sourceNamespace)) co_return;

  auto handle = self.sourceWatchers_.find(sourceNamespace);
  if (handle == self.sourceWatchers_.end()) {
    auto starting = self.startFileWatcher(sourceNamespace);
    const StartFileWatcherResult started = co_await std::move(starting);
    if (started == StartFileWatcherResult::failedBookmarkResolution ||
        started == StartFileWatcherResult::failedToStart) {
      self.logBrowserClipFailure("watcher-start:" + sourceNamespace,
                                 "Browser Clips recovery could not start its watcher for " + sourceNamespace +
                                     "; the queue remains on disk");
      co_return;
    }
    handle = self.sourceWatchers_.find(sourceNamespace);
  }
  if (handle == self.sourceWatchers_.end() || handle->second.watcher->sourceType() != kBrowserClipsType) {
    self.logBrowserClipFailure("watcher-missing:" + sourceNamespace,
                               "Browser Clips recovery has no active Chrome watcher for " + sourceNamespace +
                                   "; the queue remains on disk");
    co_return;
  }

  const std::string identityToken = handle->second.identityToken;
  const std::shared_ptr<SourceWatcher> watcher = handle->second.watcher;
  auto listing = watcher->checkForChanges();
  std::vector<SourceChange> changes = co_await std::move(listing);
  if (!isDrainScopeCurrent(self, sourceNamespace, identityToken)) {
    BrowserClipsIngestionLog::warning("Browser Clips discarded a stale recovery pass for " + sourceNamespace);
    co_return;
  }
  updateBacklogHealth(self, sourceNamespace, changes);
  if (changes.empty()) co_return;

  BrowserClipsIngestionLog::info("Browser Clips recovery processing " + std::to_string(changes.size()) +
                                 " envelope(s) for " + sourceNamespace + " (" + reason + ")");
  auto processing = self.processFileChanges(std::move(changes), sourceNamespace, identityToken);
  co_await std::move(processing);
}

bool SourcesCoordinator::BrowserClipQueue::isDrainScopeCurrent(const SourcesCoordinator& self,
                                                               std::string_view sourceNamespace,
                                                               std::string_view watcherIdentityToken) {
  if (!self.activeSourceNamespaces_.contains(std::string(sourceNamespace))) return false;
  if (!self.isBrowserClipNamespaceCurrent(sourceNamespace)) return false;
  const auto handle = self.sourceWatchers_.find(sourceNamespace);
  return handle != self.sourceWatchers_.end() && handle->second.identityToken == watcherIdentityToken &&
         handle->second.watcher->sourceType() == kBrowserClipsType;
}

void SourcesCoordinator::BrowserClipQueue::updateBacklogHealth(SourcesCoordinator& self,
                                                               const std::string& sourceNamespace,
                                                               const std::vector<SourceChange>& changes) {
  std::set<std::string>& warned = self.browserClipDrain_.backlogAgeWarningActive;
  if (changes.empty()) {
    warned.erase(sourceNamespace);
    return;
  }
  const auto oldest = std::min_element(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
                        return a.timestamp < b.timestamp;
                      })->timestamp;
  const auto age = self.clock_->wallNow() - oldest;
  // A clip time in the future is young.
  if (age < kBacklogAgeThreshold) {
    warned.erase(sourceNamespace);
    return;
  }
  if (!warned.insert(sourceNamespace).second) return;
  BrowserClipsIngestionLog::warning(
      "Browser Clips queue delayed: " + std::to_string(changes.size()) + " valid envelope(s), oldest " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + " seconds for " +
      sourceNamespace);
}

asio::awaitable<SourceMutationResult<SourcesCoordinator::WatcherProcessingMetrics>>
SourcesCoordinator::BrowserClipQueue::drain(SourcesCoordinator& self,
                                            std::vector<NormalizedWatcherEvent> events, std::int64_t sourceId,
                                            std::string sourceNamespace, SourceRunToken runToken,
                                            std::optional<std::string> expectedWatcherIdentityToken) {
  using Result = SourceMutationResult<WatcherProcessingMetrics>;
  // Clip writers put the clip time first in the file name: by name is oldest first.
  std::sort(events.begin(), events.end(),
            [](const NormalizedWatcherEvent& a, const NormalizedWatcherEvent& b) {
              const std::string_view nameA = lastPathComponent(a.path);
              const std::string_view nameB = lastPathComponent(b.path);
              if (nameA != nameB) return nameA < nameB;
              return a.path < b.path;
            });

  WatcherProcessingMetrics metrics;
  // A later envelope of a page never overtakes an earlier one that failed in this batch.
  std::set<std::string> blockedStableIds;
  for (const NormalizedWatcherEvent& event : events) {
    const std::string fileName = fileNameOf(event.path);
    if (expectedWatcherIdentityToken &&
        !isDrainScopeCurrent(self, sourceNamespace, *expectedWatcherIdentityToken)) {
      BrowserClipsIngestionLog::warning("Browser Clips stopped a stale drain before processing " + fileName);
      co_return Result::stale();
    }
    if (event.metadata && event.metadata->is_object()) {
      const auto stableId = event.metadata->find("stable_id");
      if (stableId != event.metadata->end() && stableId->is_string() &&
          blockedStableIds.contains(trimWhitespaceAndNewlines(stableId->get_ref<const std::string&>()))) {
        metrics.recordDecisionKey(std::string(kBlockedSameStableId));
        continue;
      }
    }
    if (asciiLowercased(pathExtension(fileName)) != "json") continue;

    auto taking = self.processChromeClip(fs::path(event.path), sourceId, sourceNamespace, runToken);
    const Outcome outcome = co_await std::move(taking);
    switch (outcome.kind) {
      case Outcome::Kind::success:
        metrics.recordDecisionKey(outcome.decisionKey);
        metrics.recordMutation(/*requiresSnapshotReload=*/true);
        break;
      case Outcome::Kind::retryableFailure:
        if (outcome.stableId && !outcome.stableId->empty()) blockedStableIds.insert(*outcome.stableId);
        metrics.recordDecisionKey(std::string(kRetryableFailure));
        break;
      case Outcome::Kind::invalidEnvelope:
        metrics.recordDecisionKey(std::string(kInvalid));
        break;
      case Outcome::Kind::stale:
        co_return Result::stale();
    }
  }
  co_return Result::applied(std::move(metrics));
}

// ---- The safety copy -----------------------------------------------------------------------------

asio::awaitable<std::optional<SourcesCoordinator::BrowserClipQueue::SafetyCopyFailure>>
SourcesCoordinator::BrowserClipQueue::writeSafetyCopy(SourcesCoordinator& self,
                                                      const ChromeClipEnvelope& envelope,
                                                      const std::string& setId) {
  // Its folder is made with the write, off the main queue; a failure to make it is the write's.
  const std::optional<fs::path> safetyFolder = BrowserClipsSafety::safetyFolderURL(setId, false);
  if (!safetyFolder) {
    co_return SafetyCopyFailure{"safety-url", "Browser Clips could not resolve the safety-copy URL for " +
                                                  envelope.stableId + std::string(kRemainsOnDisk)};
  }
  const std::string safetyFileName = BrowserClipsSafety::safetyFileName(envelope.stableId);
  auto write = [folder = *safetyFolder, file = *safetyFolder / safetyFileName,
                text = safetyCopyText(envelope)]() -> std::optional<std::string> {
    try {
      std::error_code ignored;
      fs::create_directories(folder, ignored);
      platform::writeFileAtomically(file, text);
      return std::nullopt;
    } catch (...) {
      return describeException(std::current_exception());
    }
  };
  auto writing = platform::runOn(self.utilityExecutor(), std::move(write));
  if (const std::optional<std::string> error = co_await std::move(writing)) {
    co_return SafetyCopyFailure{"safety-write", "Browser Clips failed to write safety copy " +
                                                    safetyFileName + ": " + *error +
                                                    std::string(kRemainsOnDisk)};
  }
  co_return std::nullopt;
}

// ---- The intake of one envelope -------------------------------------------------------------------

asio::awaitable<ChromeClipProcessingOutcome> SourcesCoordinator::processChromeClip(
    std::filesystem::path at, std::int64_t sourceId, std::string sourceNamespace, SourceRunToken runToken) {
  assertOnMain("processChromeClip(at:sourceId:namespace:runToken:)");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const std::string path = at.string();
  const std::string fileName = fileNameOf(path);

  // Load, from a queue folder only.
  std::vector<fs::path> watcherFolders;
  if (const auto handle = sourceWatchers_.find(sourceNamespace); handle != sourceWatchers_.end()) {
    if (const auto chrome = std::dynamic_pointer_cast<ChromeSourceWatcher>(handle->second.watcher)) {
      watcherFolders = chrome->activeFolders();
    }
  }
  auto load = [at, watcherFolders, configured = options_.clipsDirectoryURL, clock = clock_]() {
    std::vector<fs::path> folders = storageQueueFolders(configured);
    folders.insert(folders.end(), watcherFolders.begin(), watcherFolders.end());
    return loadEnvelope(at, folders, *clock);
  };
  auto loading = platform::runOn(utilityExecutor(), std::move(load));
  LoadedEnvelope loaded = co_await std::move(loading);
  if (!loaded.envelope) {
    logBrowserClipFailure("invalid:" + path, "Browser Clips could not parse " + fileName + ": " +
                                                 loaded.error + std::string(kRemainsOnDisk));
    co_return Outcome::invalidEnvelope();
  }
  const ChromeClipEnvelope& envelope = *loaded.envelope;
  const std::string& stableId = envelope.stableId;
  const auto retryable = [&](std::string_view stage, const std::string& message) {
    logBrowserClipFailure(std::string(stage) + ":" + stableId, message);
    return Outcome::retryableFailure(stableId, std::string(stage));
  };

  // Only the current Set's source takes clips.
  const std::optional<std::string> setId = BrowserClipsSafety::setId(sourceNamespace);
  if (!setId || *setId != currentSetIdentifier()) {
    co_return retryable("set-scope", "Browser Clips rejected " + fileName +
                                         ": its Set scope is no longer current" +
                                         std::string(kRemainsOnDisk));
  }

  // The safety copy, before anything touches the database.
  auto copying = BrowserClipQueue::writeSafetyCopy(*this, envelope, *setId);
  if (const std::optional<BrowserClipQueue::SafetyCopyFailure> failure = co_await std::move(copying)) {
    co_return retryable(failure->stage, failure->message);
  }

  // What the row should say, and whether its content changes.
  nlohmann::json metadata = itemMetadata(envelope, sourceNamespace);
  const bool starred = isStarredClip(metadata, envelope);
  auto readStored = [sourceId, stableId](SourcesDatabase& db) {
    return StoredClip{db.items().getItemSyncInfoBySourceAndId(sourceId, stableId),
                      db.items().getItemContentHash(sourceId, stableId)};
  };
  StoredClip stored;
  try {
    stored = co_await read(std::move(readStored));
  } catch (const std::exception&) {
    // A read that fails counts as no row, as the lenient reads themselves do.
  }
  const std::string newHash = computeStoredContentHash(envelope.content);
  const bool wasDeleted = stored.row && stored.row->isDeleted;
  const bool existedLive = stored.row && !stored.row->isDeleted;
  const bool contentChanged =
      !stored.row || wasDeleted || !stored.contentHash || *stored.contentHash != newHash;

  std::int64_t rowId = 0;
  std::string decisionKey;
  if (contentChanged) {
    // Content write: the tombstone goes, the row is stored and sent back to the start of the
    // pipeline, and starred when the clip is, all or nothing.
    if (runToken.sourceId != sourceId || runToken.sourceNamespace != sourceNamespace) {
      // The fence vouches for the token's source only.
      lifecycleRegistry_.noteStaleRejection(runToken, kIngestOperation);
      co_return Outcome::stale();
    }
    auto write = [&db = database_, &registry = lifecycleRegistry_, token = runToken,
                  item = itemOf(envelope, sourceId, metadata), tombstone = wasDeleted ? stored.row->id : 0,
                  reason = wasDeleted ? kRecreateDeletedReason : kContentChangedReason, starred,
                  starredAt = envelope.timestamp] {
      return db.performSourceMutation(
          token, registry, std::nullopt, /*requireActive=*/true, kIngestOperation, [&] {
            return db.withStrictMutationSavepoint(kUpsertAndResetOperation, [&] {
              if (tombstone != 0) {
                db.withStrictMutationSavepoint(kDeleteTombstoneOperation, [&] {
                  db.items().deleteItemWithArtifactsThrowing(tombstone, kDeleteTombstoneOperation);
                });
              }
              const std::int64_t id = db.items().upsertItemThrowing(item, kUpsertOperation);
              db.processing().resetItemPipelineForStageThrowing(
                  id, PipelineStage::embeddings, PipelineTransitionActor::sourcesCoordinator, reason,
                  /*clearFailures=*/true, /*clearRetryState=*/true);
              if (starred) db.items().setItemStarredThrowing(id, true, starredAt, kStarOperation);
              return id;
            });
          });
    };
    std::optional<SourceMutationResult<std::int64_t>> written;
    try {
      written.emplace(co_await writeThrowing(std::move(write)));
    } catch (...) {
      co_return retryable("database-upsert", "Browser Clips database upsert failed for " + stableId + ": " +
                                                 describeException(std::current_exception()) +
                                                 std::string(kRemainsOnDisk));
    }
    if (written->isStale()) co_return Outcome::stale();
    rowId = written->value();
    decisionKey = existedLive ? kContentUpdated : kInserted;
  } else {
    // Same content: the row's address, metadata, title, date and star are brought up to date;
    // its processing stays.
    if (!stored.row) {
      co_return retryable("database-existing",
                          "Browser Clips could not resolve the existing database row for " + stableId +
                              std::string(kRemainsOnDisk));
    }
    rowId = stored.row->id;
    auto refresh = [&db = database_, &registry = lifecycleRegistry_, token = runToken, rowId,
                    filepath = envelope.originalURLString, metadata, title = envelope.displayName(),
                    modifiedAt = envelope.timestamp, starred] {
      return db.performSourceMutation(token, registry, rowId, /*requireActive=*/true, kRefreshOperation, [&] {
        db.items().refreshBrowserItemThrowing(rowId, filepath, metadata, title, modifiedAt, starred,
                                              kRefreshOperation);
      });
    };
    std::optional<SourceMutationResult<void>> refreshed;
    try {
      refreshed.emplace(co_await writeThrowing(std::move(refresh)));
    } catch (...) {
      co_return retryable("database-refresh", "Browser Clips database refresh failed for " + stableId + ": " +
                                                  describeException(std::current_exception()) +
                                                  std::string(kRemainsOnDisk));
    }
    if (refreshed->isStale()) co_return Outcome::stale();
    decisionKey = kMetadataRefreshed;
  }

  // Read back. A content write that fails here stays: the next pass finds its hash and refreshes.
  std::optional<Item> row;
  try {
    auto readBack = [rowId](SourcesDatabase& db) { return db.items().getItemById(rowId); };
    row = co_await read(std::move(readBack));
  } catch (const std::exception&) {
    row.reset();
  }
  if (!readBackMatches(row, envelope, sourceId, sourceNamespace, newHash, starred)) {
    co_return retryable("database-readback", "Browser Clips database read-back verification failed for " +
                                                 stableId + std::string(kRemainsOnDisk));
  }

  // New content goes to the pipeline, at the front; neither task is awaited.
  if (contentChanged) {
    std::vector<std::pair<IndexedFile, std::int64_t>> files;
    files.emplace_back(IndexedFile{path, envelope.timestamp, envelope.content, metadata, stableId}, rowId);
    platform::coSpawn(mainQueue_->executor(), generateEmbeddings(pipeline(), std::move(files)));
    platform::coSpawn(mainQueue_->executor(), enqueueFront(pipeline(), rowId));
  }

  // Acknowledge: the token check and the deletion under the registry's lock, so that no
  // deactivation, Set switch or removal falls between them. Off the main queue, which must never
  // wait for the lock a long write holds.
  if (options_.beforeBrowserClipAcknowledge) options_.beforeBrowserClipAcknowledge();
  auto acknowledge = [&registry = lifecycleRegistry_, token = runToken, at] {
    Acknowledgement result;
    result.current = registry.withCurrentToken(token, [&] {
      // An envelope already gone counts as deleted.
      if (::unlink(at.c_str()) != 0 && errno != ENOENT) {
        result.deletionError = std::generic_category().message(errno);
      }
    });
    return result;
  };
  auto acknowledging = platform::runOn(utilityExecutor(), std::move(acknowledge));
  const Acknowledgement acknowledged = co_await std::move(acknowledging);
  if (!acknowledged.current) {
    BrowserClipsIngestionLog::info("Browser Clips retained stale envelope " + fileName +
                                   " without retry classification");
    co_return Outcome::stale();
  }
  if (acknowledged.deletionError) {
    co_return retryable("envelope-delete", "Browser Clips ingested " + stableId + " but could not delete " +
                                               fileName + ": " + *acknowledged.deletionError +
                                               "; it will retry safely");
  }
  BrowserClipsIngestionLog::info("Browser Clips acknowledged " + fileName + " after verified ingest");
  co_return Outcome::success(stableId, decisionKey);
}

}  // namespace quorvel
