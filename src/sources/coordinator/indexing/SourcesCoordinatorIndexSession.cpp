// Index session preparation: a queued source is read once, brought in line with the store and
// stored, and what the pipeline still has to do is handed back as a session. Mail sources are read
// and stored by the Mail index worker; every other kind goes through its indexer, the identity
// repair, the selection of changed files, the deletion of vanished items and the storing stage
// below, each write under the source's ingestion token. Main queue; the scan, the lists and the
// items are built elsewhere when the setting or the stage says so.
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/indexing/SourcesCoordinatorIndexRunSteps.h"
#include "sources/coordinator/watchers/SourcesCoordinatorWatcherSteps.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unicode/calendar.h>
#include <nlohmann/json.hpp>

#include "core/clips/BrowserClipsSafety.h"
#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/identity/FilesystemIdentity.h"
#include "core/settings/MailSourceConfig.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Bookmark.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FileIdentity.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourceRootCheck.h"
#include "sources/coordinator/clips/SourcesCoordinatorBrowserClipQueue.h"
#include "sources/indexing/IngestionUpsert.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/mail/MailIndexWorker.h"
#include "sources/watchers/MarkdownFrontmatter.h"
#include "sources/watchers/WatcherBatchStepSupport.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

using Result = IndexSessionPreparationResult;
using Storing = IndexItemStoringResult;

constexpr std::string_view kUpsertReason = "Index: content changed";
// The write that stores one chunk of an index session's files.
constexpr std::string_view kStoreChunkOperation = "indexSession.storeChunk";

// One file of a chunk with its item and the item's content hash.
struct StoringCandidate {
  IndexedFile file;
  Item item;
  std::string contentHash;
};

// What the chunk's write stored, in the chunk's order, and why it stopped early.
struct StoredChunk {
  std::vector<IngestionUpsertOutcome> outcomes;
  bool stale = false;
  std::exception_ptr failure;
};

constexpr std::string_view kScanSignpost = "PrepareIndexScan";
constexpr std::string_view kFilterSignpost = "PrepareIndexFilter";
constexpr std::string_view kRemainsOnDisk = "; the envelope remains on disk";
// A known file at most this much newer than its path's last indexing is not read again.
constexpr auto kLastIndexedTolerance = std::chrono::seconds(1);

std::string itemKey(const IndexedFile& file) {
  return file.stableId ? *file.stableId : SourcesCoordinator::generateItemId(file.path);
}

// As the item builder reads it: a text that is not blank.
bool hasMetadataTitle(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return false;
  const auto title = metadata->find("title");
  return title != metadata->end() && title->is_string() && !isBlank(title->get_ref<const std::string&>());
}

asio::awaitable<void> kickPipeline(ProcessingPipelineControl& pipeline) {
  pipeline.kick();
  co_return;
}

// A clip file read again for its safety copy.
struct ReloadedClip {
  std::optional<ChromeClipEnvelope> envelope;
  std::string error;
};

}  // namespace

std::string_view toString(IndexSessionPreparationResult::Kind kind) {
  switch (kind) {
    case IndexSessionPreparationResult::Kind::prepared:
      return "prepared";
    case IndexSessionPreparationResult::Kind::noWork:
      return "noWork";
    case IndexSessionPreparationResult::Kind::stale:
      return "stale";
    case IndexSessionPreparationResult::Kind::persistenceFailed:
      return "persistenceFailed";
  }
  return "unknown";
}

class SourcesCoordinator::IndexSessionPreparation {
 public:
  IndexSessionPreparation(SourcesCoordinator& coordinator, std::string sourceNamespace)
      : c_(coordinator), keepAlive_(coordinator.shared_from_this()), namespace_(std::move(sourceNamespace)) {}

  asio::awaitable<Result> run() {
    auto readType = [ns = namespace_](SourcesDatabase& db) { return db.sources().getSourceType(ns); };
    auto typing = c_.read(std::move(readType));
    type_ = (co_await std::move(typing)).value_or("obsidian");
    Log("Preparing index session for " + namespace_ + " [" + type_ + "]", LogCategory::indexing);
    if (type_ == "feedbin") {
      LogInfo("Skipping index session for Feedbin source " + namespace_ + " (polling API source)",
              LogCategory::indexing);
      co_return Result::noWork();
    }

    if (type_ == "mail") {
      reconciles_ = false;
    } else {
      const SourceAdapter* adapter = c_.database_.sources().adapter(type_);
      reconciles_ = adapter == nullptr || adapter->requiresReconciliation();
    }
    const auto& table = c_.indexers().byType();
    const auto entry = table.find(type_);
    indexer_ = entry != table.end() ? entry->second : &c_.indexers().obsidian();

    auto readRow = [ns = namespace_](SourcesDatabase& db) { return db.sources().getSourceInfo(ns); };
    auto reading = c_.read(std::move(readRow));
    const std::optional<SourceStore::SourceInfo> row = co_await std::move(reading);
    std::optional<SourceRunToken> token;
    if (row && row->isActive) token = c_.lifecycleToken(*row, SourceRunDomain::ingestion);
    if (!token) {
      LogError("Could not find source ID for namespace: " + namespace_ + " - skipping index session",
               LogCategory::sources);
      co_return Result::stale();
    }
    sourceId_ = row->id;
    token_ = std::move(*token);

    auto preparing = type_ == "mail" ? prepareMail() : prepareFiles();
    co_return co_await std::move(preparing);
  }

 private:
  // ---- Mail ----------------------------------------------------------------------------------------

  asio::awaitable<Result> prepareMail() {
    auto readConfig = [ns = namespace_](SourcesDatabase& db) { return db.sources().getMailConfig(ns); };
    auto configuring = c_.read(std::move(readConfig));
    const std::optional<MailSourceConfig> config = co_await std::move(configuring);
    if (!config) {
      LogError("Missing mail config for " + namespace_, LogCategory::mail);
      co_return Result::noWork();
    }
    if (!c_.ensureMailAccess(namespace_, config->accountPath)) {
      LogWarning("Skipping mail indexing for " + namespace_ + " because Mail data is currently not readable",
                 LogCategory::mail);
      co_return Result::noWork();
    }
    auto bookmarking = readBookmark();
    const std::optional<SourceIndexer::Bookmark> bookmark = co_await std::move(bookmarking);

    // Called on the worker's queue after each batch.
    auto progress = [weak = c_.weak_from_this(), main = c_.mainQueue_->executor(), ns = namespace_] {
      platform::coSpawn(main, [weak, ns]() -> asio::awaitable<void> {
        if (const auto self = weak.lock())
          postGlobalIndexingProgress(ns, self->currentSetIdentifier(), *self->center_);
        co_return;
      });
    };
    std::optional<MailIndexWorker::SessionBuildResult> built;
    std::optional<MailIndexWorker::SessionBuildResult> partial;
    std::exception_ptr underlying;
    std::exception_ptr unexpected;
    try {
      auto building = c_.indexers().mailWorker().buildSession(namespace_, bookmark, sourceId_, token_,
                                                              std::move(progress));
      built.emplace(co_await std::move(building));
    } catch (MailIndexWorker::SessionBuildFailure& failure) {
      partial.emplace(std::move(failure.partial));
      underlying = failure.underlying;
    } catch (...) {
      unexpected = std::current_exception();
    }

    if (built) {
      announceMail(*built);
      co_return prepared(std::move(built->items), std::move(built->affectedDays));
    }
    if (partial) {
      if (isBuildStop(underlying)) {
        LogInfo("Mail index stopped stale work sourceId=" + std::to_string(sourceId_), LogCategory::mail);
        co_return Result::stale();
      }
      announceMail(*partial);
      LogError("Mail index persistence failed sourceId=" + std::to_string(sourceId_) + ": " +
                   describeException(underlying),
               LogCategory::mail);
      co_return Result::persistenceFailed();
    }
    printLine("Error preparing index session for " + namespace_ + ": " + describeException(unexpected));
    co_return Result::noWork();
  }

  static bool isBuildStop(const std::exception_ptr& error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const MailIndexWorker::SessionBuildStop&) {
      return true;
    } catch (...) {
    }
    return false;
  }

  // What the worker stored is announced while the run is current, and the pipeline is woken for
  // the items that need it.
  void announceMail(const MailIndexWorker::SessionBuildResult& result) {
    if (result.appliedMutationCount < 1 || !c_.lifecycleRegistry_.isCurrent(token_)) return;
    announce(result.appliedMutationCount);
    if (!result.items.empty()) IndexRunSteps::spawnIndexPipelineKick(c_);
  }

  // ---- Folders, vaults, Browser Clips ----------------------------------------------------------------

  asio::awaitable<Result> prepareFiles() {
    auto bookmarking = readBookmark();
    const std::optional<SourceIndexer::Bookmark> bookmark = co_await std::move(bookmarking);

    std::vector<IndexedFile> files;
    std::exception_ptr scanFailure;
    try {
      if (scanDetached()) {
        signpost(kScanSignpost, "detached begin " + namespace_);
        // Detached: the preparation looks at its task's cancellation only once the scan is back.
        auto scanning = platform::detachedFromCancellation(
            platform::awaitOn(c_.utilityExecutor(), indexer_->scan(namespace_, bookmark, std::nullopt, {})));
        files = co_await std::move(scanning);
      } else {
        auto scanning = indexer_->scan(namespace_, bookmark, std::nullopt, {});
        files = co_await std::move(scanning);
      }
    } catch (...) {
      scanFailure = std::current_exception();
    }
    if (scanFailure) {
      printLine("Error preparing index session for " + namespace_ + ": " + describeException(scanFailure));
      co_return Result::noWork();
    }
    signpost(kScanSignpost, "done " + namespace_ + " files=" + std::to_string(files.size()));
    if (co_await platform::isCancelled()) co_return Result::stale();

    auto resolving = c_.resolveSourceURL(namespace_);
    const fs::path rootURL = (co_await std::move(resolving)).value_or(fs::path(namespace_));
    if (reconciles_) {
      auto checking = unreachableRootReason(rootURL, files.size());
      if (const std::optional<std::string> reason = co_await std::move(checking)) {
        LogWarning(
            "Skipping index session for " + namespace_ + ": source folder not reachable (" + *reason + ")",
            LogCategory::indexing);
        co_return Result::noWork();
      }
    }

    auto listing = currentFiles(files);
    std::vector<IdentityCurrentFile> current = co_await std::move(listing);
    std::optional<IdentityRepairSummary> summary;
    std::exception_ptr repairFailure;
    try {
      auto repairing =
          c_.runFilesystemIdentityRepair(sourceId_, namespace_, type_, rootURL, std::move(current),
                                         FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn, token_);
      summary = co_await std::move(repairing);
    } catch (...) {
      repairFailure = std::current_exception();
    }
    if (repairFailure) {
      LogError("Identity repair persistence failed namespace=" + namespace_ + ": " +
                   describeException(repairFailure),
               LogCategory::database);
      co_return Result::persistenceFailed();
    }
    if (!summary) co_return Result::stale();
    if (summary->unresolvedHighChurn()) {
      LogWarning("[IdentityRepair] Aborting prepareIndexSession mutations for " + namespace_ +
                     " due to unresolved high churn (stable_id_overlap_ratio=" +
                     fixedDecimalText(summary->stableIdOverlapRatio, 3) + ").",
                 LogCategory::startup);
      co_return Result::noWork();
    }

    // The deletion step needs every scanned file's identity, not its text.
    const auto unseenCount =
        std::count_if(files.begin(), files.end(), [](const IndexedFile& file) { return file.unseen; });
    std::vector<IndexedFile> present;
    if (reconciles_) {
      present.reserve(files.size());
      for (const IndexedFile& file : files)
        present.push_back({file.path, file.modifiedDate, {}, {}, file.stableId});
    }
    // A file the scan could not read is there all the same: it counted for the identity repair and
    // the deletion step above, but is stored only once a later read gets its text.
    std::vector<std::string> unreadable;
    std::erase_if(files, [&unreadable](const IndexedFile& file) {
      // What could not be looked at is looked at again by the watcher and the next reconcile.
      if (file.readFailed && !file.unseen) unreadable.push_back(file.path);
      return file.readFailed;
    });
    if (!unreadable.empty()) c_.unreadableFiles().settle(namespace_, unreadable, unreadable);
    auto selecting = filesToStore(std::move(files));
    std::vector<IndexedFile> toStore = co_await std::move(selecting);
    if (co_await platform::isCancelled()) co_return Result::stale();

    if (reconciles_) {
      if (unseenCount > 0) {
        LogWarning("[Index] Skipping reconcileDeletedItems for " + namespace_ + ": " +
                       std::to_string(unseenCount) + " files or folders could not be looked at",
                   LogCategory::startup);
      } else if (c_.folderNotices_.contains(namespace_)) {
        LogWarning("[Index] Skipping reconcileDeletedItems for " + namespace_ + ": its folder is not watched",
                   LogCategory::startup);
      } else if (const std::optional<std::string> held = WatcherSteps::heldBackDeletions(c_, namespace_)) {
        LogWarning("[Index] Skipping reconcileDeletedItems for " + namespace_ + ": " + *held,
                   LogCategory::startup);
      } else if (!summary->shouldSkipDestructiveDelete()) {
        auto deleting = c_.reconcileDeletedItems(sourceId_, std::move(present), namespace_, token_);
        const ReconcileDeletedItemsResult deleted = co_await std::move(deleting);
        if (deleted == ReconcileDeletedItemsResult::stale) co_return Result::stale();
        if (deleted == ReconcileDeletedItemsResult::failed) co_return Result::persistenceFailed();
      } else {
        LogWarning("[IdentityRepair] Skipping reconcileDeletedItems for " + namespace_ +
                       " due to ambiguity ratio " + fixedDecimalText(summary->ambiguousRatio(), 3),
                   LogCategory::startup);
      }
    }

    std::set<DbDate> affectedDays = localDays(toStore);
    std::vector<IndexSessionItem> items;
    if (!toStore.empty()) {
      auto storing =
          IndexRunSteps::storeIndexItems(c_, std::move(toStore), sourceId_, namespace_, type_, token_);
      Storing stored = co_await std::move(storing);
      if (stored.kind == Storing::Kind::stale) co_return Result::stale();
      if (stored.kind == Storing::Kind::persistenceFailed) co_return Result::persistenceFailed();
      items = std::move(stored.items);
    }
    co_return prepared(std::move(items), std::move(affectedDays));
  }

  bool scanDetached() const { return PerformanceFeatureFlags::indexScanDetachedEnabled(*c_.defaults_); }

  void signpost(std::string_view name, const std::string& detail) const {
    c_.reconcileSignpostLog_->event(name, detail);
  }

  asio::awaitable<std::optional<SourceIndexer::Bookmark>> readBookmark() const {
    auto read = [ns = namespace_](SourcesDatabase& db) { return db.sources().getSourceBookmark(ns); };
    auto reading = c_.read(std::move(read));
    co_return co_await std::move(reading);
  }

  asio::awaitable<std::optional<std::string>> unreachableRootReason(fs::path rootURL,
                                                                    std::size_t scannedCount) {
    auto checking = WatcherSteps::unreachableRootReason(c_, sourceId_, namespace_, std::move(rootURL),
                                                        static_cast<std::int64_t>(scannedCount));
    co_return co_await std::move(checking);
  }

  // One identity-repair record per scanned file, in scan order; its key reads the file's identity.
  asio::awaitable<std::vector<IdentityCurrentFile>> currentFiles(
      const std::vector<IndexedFile>& files) const {
    auto build = [&files] {
      std::vector<IdentityCurrentFile> current;
      current.reserve(files.size());
      for (const IndexedFile& file : files) {
        // What could not be looked at has no identity to match rows by.
        if (file.unseen) continue;
        current.push_back({itemKey(file), file.path, file.modifiedDate, file.content});
      }
      return current;
    };
    if (!scanDetached()) co_return build();
    auto building = platform::runOn(c_.utilityExecutor(), std::move(build));
    co_return co_await std::move(building);
  }

  // The scanned files that are new, carry an indexer id, or are newer than their path's last
  // indexing by more than the tolerance, in scan order. The detached form reads all last-indexed
  // times in one read and decides off the main queue; both keep the same files.
  asio::awaitable<std::vector<IndexedFile>> filesToStore(std::vector<IndexedFile> files) {
    auto listKnown = [id = sourceId_](SourcesDatabase& db) { return db.items().getAllItemIdsForSource(id); };
    auto listing = c_.read(std::move(listKnown));
    const std::vector<std::string> knownIds = co_await std::move(listing);
    std::set<std::string, std::less<>> known(knownIds.begin(), knownIds.end());

    if (scanDetached()) {
      signpost(kFilterSignpost, "detached begin " + namespace_);
      std::vector<std::string> paths;
      for (const IndexedFile& file : files) {
        if (!file.stableId) paths.push_back(file.path);
      }
      auto reading = c_.lastIndexedDates(std::move(paths));
      std::map<std::string, DbDate, std::less<>> dates = co_await std::move(reading);
      auto filtering = c_.filterIndexSessionChanges(std::move(files), std::move(known), std::move(dates));
      std::vector<IndexedFile> kept = co_await std::move(filtering);
      signpost(kFilterSignpost, "done " + namespace_ + " toIndex=" + std::to_string(kept.size()));
      co_return kept;
    }

    std::vector<IndexedFile> kept;
    for (IndexedFile& file : files) {
      if (known.contains(itemKey(file)) && !file.stableId) {
        auto lookup = [path = file.path](SourcesDatabase& db) { return db.items().getLastIndexed(path); };
        auto looking = c_.read(std::move(lookup));
        const std::optional<DbDate> lastIndexed = co_await std::move(looking);
        if (lastIndexed && file.modifiedDate <= *lastIndexed + kLastIndexedTolerance) continue;
      }
      kept.push_back(std::move(file));
    }
    co_return kept;
  }

  std::set<DbDate> localDays(const std::vector<IndexedFile>& files) const {
    const std::unique_ptr<icu::Calendar> calendar =
        c_.options_.makeCalendar ? c_.options_.makeCalendar() : makeCurrentCalendar();
    std::set<DbDate> days;
    for (const IndexedFile& file : files) days.insert(startOfLocalDay(*calendar, file.modifiedDate));
    return days;
  }

  // ---- Both roads --------------------------------------------------------------------------------------

  void announce(std::int64_t changedCount) const {
    postItemsMutated(namespace_, token_, ItemsMutationReason::delta, changedCount,
                     /*requiresSnapshotReload=*/true, c_.currentSetIdentifier(), c_.lifecycleRegistry_,
                     *c_.center_, c_.automationLog());
  }

  Result prepared(std::vector<IndexSessionItem> items, std::set<DbDate> affectedDays) const {
    postGlobalIndexingProgress(namespace_, c_.currentSetIdentifier(), *c_.center_);
    c_.center_->post(quorvelSourceIndexingBegan, nlohmann::json{{"namespace", namespace_}});
    return Result::prepared(
        IndexSession{namespace_, type_, token_, std::move(items), 0, std::move(affectedDays)});
  }

  SourcesCoordinator& c_;
  const std::shared_ptr<SourcesCoordinator> keepAlive_;
  const std::string namespace_;
  std::string type_;
  // Whether files gone from disk may delete their items.
  bool reconciles_ = false;
  SourceIndexer* indexer_ = nullptr;
  std::int64_t sourceId_ = 0;
  SourceRunToken token_;
};

asio::awaitable<IndexSessionPreparationResult> SourcesCoordinator::prepareIndexSession(
    std::string sourceNamespace) {
  assertOnMain("prepareIndexSession(namespace:)");
  // The drain task's cancellation is looked at after the scan and after the selection only, so that
  // no step is cut off between its write and what it announces.
  IndexSessionPreparation preparation(*this, std::move(sourceNamespace));
  auto running = platform::ignoringCancellation(preparation.run());
  co_return co_await std::move(running);
}

std::string SourcesCoordinatorRules::generateItemId(const std::filesystem::path& url) {
  return FilesystemIdentity::stableIdWithPathFallback(url);
}

Item SourcesCoordinatorRules::buildIndexItem(const IndexedFile& file, const std::string& sourceNamespace,
                                             std::int64_t sourceId) {
  // Title, display name, dates and metadata as for a Mail message; the key and the word count differ.
  Item item = MailIndexWorker::buildItem(file, sourceNamespace, sourceId);
  item.itemId = itemKey(file);
  // Folder and vault files carry no title of their own: they take the one the watchers give them.
  if (!hasMetadataTitle(file.metadata)) item.title = filesystemItemTitle(file.path, file.content);
  // An empty or blank file has no words: it becomes an item without content, never a retry.
  item.wordCount = spaceTabLineFeedWordCount(file.content);
  // A folder or vault file's row is bound to the file now there: its birth time later tells it
  // from a new file the file system hands the same number to.
  if (!file.stableId) {
    if (const std::optional<platform::FileStatus> status = platform::fileStatus(file.path))
      item.fileBornAt = status->bornAt;
  }
  return item;
}

// ---- The storing stage -----------------------------------------------------------------------------------

void SourcesCoordinator::IndexRunSteps::spawnIndexPipelineKick(SourcesCoordinator& self) {
  platform::coSpawn(self.mainQueue_->executor(), kickPipeline(self.pipeline()));
}

asio::awaitable<IndexItemStoringResult> SourcesCoordinator::IndexRunSteps::storeIndexItems(
    SourcesCoordinator& self, std::vector<IndexedFile> files, std::int64_t sourceId,
    std::string sourceNamespace, std::string sourceType, SourceRunToken runToken) {
  self.assertOnMain("storeIndexItems");
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  const bool isBrowserClips = sourceType == "chrome";
  const auto announce = [&](std::int64_t count) {
    postItemsMutated(sourceNamespace, runToken, ItemsMutationReason::delta, count,
                     /*requiresSnapshotReload=*/true, self.currentSetIdentifier(), self.lifecycleRegistry_,
                     *self.center_, self.automationLog());
  };

  IndexItemStoringResult result;
  for (std::size_t start = 0; start < files.size(); start += kIndexStoreChunkSize) {
    const std::size_t end = std::min(files.size(), start + kIndexStoreChunkSize);
    std::vector<IndexedFile> chunk(
        std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(start)),
        std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(end)));
    // The items and their content hashes, built off the main queue.
    auto build = [chunk = std::move(chunk), sourceNamespace, sourceId]() mutable {
      std::vector<StoringCandidate> candidates;
      candidates.reserve(chunk.size());
      for (IndexedFile& file : chunk) {
        Item item = buildIndexItem(file, sourceNamespace, sourceId);
        std::string contentHash = computeStoredContentHash(item.content);
        candidates.push_back({std::move(file), std::move(item), std::move(contentHash)});
      }
      return candidates;
    };
    auto building = platform::runOn(self.utilityExecutor(), std::move(build));
    std::vector<StoringCandidate> candidates = co_await std::move(building);

    // One write for the chunk, committed once: each item is still its own guarded upsert (its own
    // savepoint, the token checked for it), and a failing or stale one keeps what the chunk stored
    // before it, as one write per item would. The upsert reads the stored row again inside the
    // write, so no read of it comes first.
    auto upsertChunk = [&self, &candidates, &runToken] {
      StoredChunk written;
      self.database_.withTransaction(TransactionMode::immediate, kStoreChunkOperation, [&] {
        for (const StoringCandidate& candidate : candidates) {
          try {
            SourceMutationResult<IngestionUpsertOutcome> stored =
                upsertIngestionItem(self.database_, candidate.item, candidate.contentHash, std::nullopt,
                                    kUpsertReason, runToken, self.lifecycleRegistry_);
            if (stored.isStale()) {
              written.stale = true;
              return;
            }
            written.outcomes.push_back(stored.value());
          } catch (...) {
            written.failure = std::current_exception();
            return;
          }
        }
      });
      return written;
    };
    StoredChunk written;
    try {
      auto writing = self.writeThrowing(std::move(upsertChunk));
      written = co_await std::move(writing);
    } catch (...) {
      // The commit itself failed: nothing of the chunk is stored.
      written = StoredChunk{};
      written.failure = std::current_exception();
    }

    std::int64_t storedInChunk = 0;
    for (std::size_t i = 0; i < written.outcomes.size(); ++i) {
      ++storedInChunk;
      const IngestionUpsertOutcome& outcome = written.outcomes[i];
      IndexedFile& file = candidates[i].file;
      if (isBrowserClips) {
        auto consuming = consumeIndexedClipFile(self, file, sourceNamespace);
        co_await std::move(consuming);
      }
      if (outcome.requiresPipelineProcessing)
        result.items.push_back(storedSessionItem(std::move(file), outcome.itemId));
    }
    if (written.failure) {
      if (storedInChunk > 0 && self.lifecycleRegistry_.isCurrent(runToken)) announce(storedInChunk);
      if (!result.items.empty()) spawnIndexPipelineKick(self);
      LogError("Index persistence failed for sourceId=" + std::to_string(sourceId) + ": " +
                   describeException(written.failure),
               LogCategory::indexing);
      co_return IndexItemStoringResult{IndexItemStoringResult::Kind::persistenceFailed, {}};
    }
    if (written.stale) co_return IndexItemStoringResult{IndexItemStoringResult::Kind::stale, {}};
    announce(storedInChunk);
  }
  co_return result;
}

asio::awaitable<void> SourcesCoordinator::IndexRunSteps::consumeIndexedClipFile(
    SourcesCoordinator& self, const IndexedFile& file, const std::string& sourceNamespace) {
  // The clip file is the clip's only copy until its safety copy exists: without one it stays for
  // the recovery passes, which write the copy before they take it.
  const std::string stableId = file.stableId.value_or(std::string());
  auto reload = [path = fs::path(file.path), clock = self.clock_]() {
    ReloadedClip reloaded;
    try {
      reloaded.envelope.emplace(ChromeClipEnvelope::load(path, *clock));
    } catch (...) {
      reloaded.error = describeException(std::current_exception());
    }
    return reloaded;
  };
  auto reloading = platform::runOn(self.utilityExecutor(), std::move(reload));
  const ReloadedClip reloaded = co_await std::move(reloading);

  std::optional<BrowserClipQueue::SafetyCopyFailure> failure;
  const std::optional<std::string> setId = BrowserClipsSafety::setId(sourceNamespace);
  if (!setId) {
    failure = {"safety-url", "Browser Clips could not resolve the safety-copy URL for " + stableId +
                                 std::string(kRemainsOnDisk)};
  } else if (!reloaded.envelope) {
    failure = {"safety-write", "Browser Clips failed to write safety copy " +
                                   BrowserClipsSafety::safetyFileName(stableId) + ": " + reloaded.error +
                                   std::string(kRemainsOnDisk)};
  } else {
    auto copying = BrowserClipQueue::writeSafetyCopy(self, *reloaded.envelope, *setId);
    failure = co_await std::move(copying);
  }
  if (failure) {
    self.logBrowserClipFailure(failure->stage + ":" + stableId, failure->message);
    co_return;
  }

  std::error_code error;
  fs::remove(file.path, error);
  if (error)
    LogError("Failed to delete processed chrome clip during indexing: " + error.message(),
             LogCategory::indexing);
}

}  // namespace quorvel
