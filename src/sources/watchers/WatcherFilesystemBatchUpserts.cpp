// The batch upserts: created and modified files of a folder or Obsidian source into the item store.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/identity/FilesystemIdentity.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FileIdentity.h"
#include "sources/indexing/IngestionUpsert.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/reconcile/FilesystemIdentityRepairPlan.h"
#include "sources/reconcile/IdentityPathKeys.h"
#include "sources/watchers/MarkdownFrontmatter.h"
#include "sources/watchers/MovedFileOwnership.h"
#include "sources/watchers/StableIdClaims.h"
#include "sources/watchers/WatcherBatchStepSupport.h"
#include "sources/watchers/WatcherExtractionEngine.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"
#include "sources/watchers/WatcherMaterializationPolicy.h"

namespace quorvel {

namespace {

using Result = WatcherFilesystemBatchApplyResult;
using PathLookup = ItemStore::FilesystemPathIdentityLookup;

constexpr std::string_view kFolderSourceType = "folder";
constexpr std::string_view kObsidian = "obsidian";

constexpr std::string_view kOCRCompletedKey = "ocrCompleted";
constexpr std::string_view kHTMLExtractedKey = "htmlExtracted";

constexpr std::string_view kNonFilesystemBypass = "non_filesystem_bypass";
constexpr std::string_view kUnsupportedExtensionDecision = "unsupported_extension";
constexpr std::string_view kFastPathOCRCompleted = "fast_path_ocr_completed";
constexpr std::string_view kFastPathHTMLExtracted = "fast_path_html_extracted";
constexpr std::string_view kIdentityRebindUnchanged = "identity_rebind_unchanged";
constexpr std::string_view kContentUnchanged = "content_unchanged";
constexpr std::string_view kSymbolicLinkDecision = "symbolic_link";

constexpr std::string_view kOCRResetOperation = "watcher.ocr-reset";
constexpr std::string_view kHTMLResetOperation = "watcher.html-reset";
constexpr std::string_view kIdentityRebindOperation = "watcher.identity-rebind";
constexpr std::string_view kRebindLastIndexedOperation = "watcher.rebind-last-indexed";
constexpr std::string_view kAbandonedDeleteOperation = "watcher.abandoned-delete";

constexpr std::string_view kOCRCompletedReason = "Watcher: OCR completed";
constexpr std::string_view kHTMLExtractedReason = "Watcher: HTML extracted";
constexpr std::string_view kContentChangedReason = "Watcher: file content changed";

// Placeholders of HTML files whose text a later stage extracts: the timeline has nothing new to
// show for them yet.
constexpr std::string_view kHTMLPlaceholders[] = {
    "[HTML - Extraction pending]", "[HTML - Press ⬇ to extract]", "[HTML - Readability pending]"};

enum class EventEnd { done, stale };

// One of the two short paths that send an already stored item back through the pipeline when a
// later stage has finished with its file, without reading the file.
struct ShortPath {
  std::string_view metadataKey;
  std::string_view operation;
  std::string_view reason;
  std::string_view decisionKey;
  // The OCR text replaces the content the timeline shows only once the pipeline has run.
  bool requiresSnapshotReload;
};

constexpr ShortPath kOCRShortPath{kOCRCompletedKey, kOCRResetOperation, kOCRCompletedReason,
                                  kFastPathOCRCompleted, false};
constexpr ShortPath kHTMLShortPath{kHTMLExtractedKey, kHTMLResetOperation, kHTMLExtractedReason,
                                   kFastPathHTMLExtracted, true};

bool isFilesystemSource(std::string_view sourceType) {
  return sourceType == kFolderSourceType || sourceType == kObsidian;
}

// Words are what lies between U+0020 characters: line breaks and tabs do not separate them.
std::int64_t spaceSeparatedWordCount(std::string_view content) {
  std::int64_t words = 0;
  bool inWord = false;
  for (const char c : content) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return words;
}

std::string stableIdForFile(const std::string& path) {
  try {
    return FilesystemIdentity::stableId(std::filesystem::path(path));
  } catch (...) {
    // A file that vanished or a volume without a UUID still gets an item, keyed by its path.
    return "path:" + path;
  }
}

bool fileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(path), error);
}

bool isSymbolicLink(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(std::filesystem::path(path), error));
}

bool holdsHTMLPlaceholder(std::string_view content) {
  for (const std::string_view placeholder : kHTMLPlaceholders) {
    if (content.find(placeholder) != std::string_view::npos) return true;
  }
  return false;
}

class UpsertBatch {
 public:
  explicit UpsertBatch(WatcherFilesystemBatchApplyRequest request)
      : request_(std::move(request)), database_(*request_.database), registry_(*request_.lifecycleRegistry) {}

  asio::awaitable<SourceMutationResult<Result>> run() {
    if (!isFilesystemSource(request_.sourceType)) {
      for (std::size_t i = 0; i < request_.events.size(); ++i)
        result_.recordDecisionKey(kNonFilesystemBypass);
      co_return SourceMutationResult<Result>::applied(std::move(result_));
    }
    // A file whose identity left another path goes after the batch's other files: that path may
    // have been taken over in the same batch, and its own change settles first whose item it keeps.
    std::vector<const NormalizedWatcherEvent*> ordered;
    ordered.reserve(request_.events.size());
    for (const NormalizedWatcherEvent& event : request_.events) ordered.push_back(&event);
    std::stable_partition(ordered.begin(), ordered.end(), [](const NormalizedWatcherEvent* event) {
      return !watcher_batch::metadataText(event->metadata, kSourceChangeAbandonedPathKey);
    });
    if (co_await rebindExchangedIdentities(ordered) == EventEnd::stale) {
      co_return SourceMutationResult<Result>::stale();
    }
    for (std::size_t index = 0; index < ordered.size(); ++index) {
      if (co_await platform::isCancelled()) break;
      if (co_await applySettingAside(*ordered[index]) == EventEnd::stale) {
        co_return SourceMutationResult<Result>::stale();
      }
      co_await watcher_batch::yieldAfterEvent(index);
    }
    // Each as a change of its path's file; a path read again brings no further one (its item now
    // stands at it).
    for (std::size_t index = 0; index < pathsToReadAgain_.size(); ++index) {
      if (co_await platform::isCancelled()) break;
      NormalizedWatcherEvent again;
      again.changeType = SourceChangeType::modified();
      again.path = pathsToReadAgain_[index];
      again.key = "path:" + again.path;
      if (co_await applySettingAside(again) == EventEnd::stale)
        co_return SourceMutationResult<Result>::stale();
    }
    co_return SourceMutationResult<Result>::applied(std::move(result_));
  }

 private:
  // One write of its own on the write queue; a store error ends the batch carrying what it did so
  // far, this event's extraction and decision counts included.
  template <class Body>
  auto writeOnce(Body body) -> asio::awaitable<std::invoke_result_t<Body&>> {
    try {
      auto writing = database_.performWriteThrowing(std::move(body));
      co_return co_await std::move(writing);
    } catch (...) {
      throw WatcherPartialApplyError<Result>(result_, std::current_exception());
    }
  }

  // A write guarded by the run token, the source row and, when given, the item's source.
  template <class Body>
  auto guardedWrite(std::optional<std::int64_t> itemId, std::string_view operation, Body body) {
    return writeOnce([this, itemId, operation, body = std::move(body)]() mutable {
      return database_.performSourceMutation(request_.runToken, registry_, itemId, /*requireActive=*/true,
                                             operation, body);
    });
  }

  // A store error of the event sets its change aside when the request collects failed changes (the
  // batch goes on), and ends the batch otherwise.
  asio::awaitable<EventEnd> applySettingAside(const NormalizedWatcherEvent& event) {
    std::optional<EventEnd> end;
    std::optional<WatcherPartialApplyError<Result>> failure;
    try {
      end = co_await applyEvent(event);
    } catch (const WatcherPartialApplyError<Result>& error) {
      failure.emplace(error);
    }
    if (failure && !watcher_batch::setAsideFailedChange(database_, request_.failedChanges,
                                                        event.asSourceChange(), failure->underlying)) {
      throw WatcherPartialApplyError<Result>(result_, failure->underlying);
    }
    co_return end.value_or(EventEnd::done);
  }

  asio::awaitable<EventEnd> applyEvent(const NormalizedWatcherEvent& event) {
    const std::string& path = event.path;
    const std::string extension = asciiLowercased(pathExtension(path));

    for (const ShortPath& shortPath : {kOCRShortPath, kHTMLShortPath}) {
      if (!watcher_batch::metadataFlag(event.metadata, shortPath.metadataKey)) continue;
      const std::optional<std::int64_t> storedItemId = co_await storedItemIdForPath(path);
      if (!storedItemId) continue;
      const std::int64_t itemId = *storedItemId;
      const SourceMutationResult<void> reset =
          co_await guardedWrite(itemId, shortPath.operation, [this, itemId, shortPath] {
            database_.processing().resetItemPipelineForStageThrowing(
                itemId, PipelineStage::embeddings, PipelineTransitionActor::sourcesCoordinator,
                shortPath.reason,
                /*clearFailures=*/true, /*clearRetryState=*/true);
          });
      if (reset.isStale()) co_return EventEnd::stale;
      result_.recordDecisionKey(shortPath.decisionKey);
      result_.recordMutation(shortPath.requiresSnapshotReload);
      result_.shouldKickPipeline = true;
      result_.llmEnqueues.push_back(WatcherLLMEnqueueRequest{itemId, false, false});
      co_return EventEnd::done;
    }

    if (!request_.supportedExtensions.contains(extension)) {
      result_.recordDecisionKey(kUnsupportedExtensionDecision);
      co_return EventEnd::done;
    }
    // A link may lead out of the source, or to a file of it that has an item already.
    if (isSymbolicLink(path)) {
      result_.recordDecisionKey(kSymbolicLinkDecision);
      co_return EventEnd::done;
    }

    if (const auto abandoned = watcher_batch::metadataText(event.metadata, kSourceChangeAbandonedPathKey)) {
      const EventEnd end =
          co_await retireAbandonedItem(*abandoned, watcher_batch::metadataItemId(event.metadata));
      if (end == EventEnd::stale) co_return EventEnd::stale;
    }

    std::optional<PathLookup> lookup = co_await pathLookup(path);
    // A file that moved keeps its own item: the one stored for its new path is not its.
    const bool moved = watcher_batch::metadataText(event.metadata, kSourceChangePreviousPathKey).has_value();
    if (moved && lookup && lookup->stableId != fileIdentity(path)) lookup.reset();
    // Nor is the item of a file that moved away from this path and keeps it where it went: the file
    // here now is a new one.
    if (lookup && vacatedBy(event) == lookup->stableId) lookup.reset();
    const auto prebound = preboundContentHashes_.find(path);

    ExtractionRequest extraction{request_.sourceType, std::filesystem::path(path), extension,
                                 lookup.has_value(), fileExists(path)};
    auto extracting = WatcherExtractionEngine::extract(std::move(extraction), request_.reading);
    const ExtractionOutcome outcome = co_await std::move(extracting);
    result_.recordExtraction(outcome);
    if (outcome.kind == ExtractionOutcome::Kind::readFailed) result_.unreadablePaths.push_back(path);
    const MaterializationDecision decision = WatcherMaterializationPolicy::decideFilesystemMaterialization(
        request_.sourceType, extension, outcome);
    result_.recordDecision(decision);
    if (decision.kind != MaterializationDecision::Kind::upsert) co_return EventEnd::done;

    Item item = buildItem(path, decision.content);
    const std::string newContentHash = computeStoredContentHash(item.content);
    bool rebound = false;
    if (prebound != preboundContentHashes_.end()) {
      rebound = true;
      if (prebound->second && *prebound->second == newContentHash) {
        const SourceMutationResult<void> stamped = co_await stampUnchanged(lookup->rowId, item.itemId);
        if (stamped.isStale()) co_return EventEnd::stale;
        co_return EventEnd::done;
      }
    }

    if (!lookup && !moved) {
      const EventEnd end = co_await settleItemOnNumber(path, item, newContentHash);
      if (end == EventEnd::stale) co_return EventEnd::stale;
    }

    if (lookup && lookup->stableId != item.itemId) {
      const std::string& newStableId = item.itemId;
      const SourceMutationResult<StableIdClaimsResult> rebind = co_await guardedWrite(
          lookup->rowId, kIdentityRebindOperation, [this, &lookup, &newStableId, &path] {
            return rebindSettlingClaims({{lookup->rowId, lookup->stableId, newStableId, path}});
          });
      if (rebind.isStale()) co_return EventEnd::stale;
      takeRemovals(rebind.value());
      if (!rebind.value().foldedRows.empty()) {
        // The path's row was another row of the same file: the upsert below reaches that row.
        result_.recordMutation(true);
        rebound = true;
      } else if (rebind.value().rebound == 0) {
        LogWarning("Watcher identity rebind failed for path: " + path + " (" + lookup->stableId + " → " +
                       newStableId + ")",
                   LogCategory::fileWatcher);
      } else {
        result_.recordMutation(true);
        rebound = true;
        if (lookup->contentHash && *lookup->contentHash == newContentHash) {
          const SourceMutationResult<void> stamped = co_await stampUnchanged(lookup->rowId, newStableId);
          if (stamped.isStale()) co_return EventEnd::stale;
          co_return EventEnd::done;
        }
      }
    }

    // The upsert guards itself: token and source row, and no item fence since the item may be new.
    const SourceMutationResult<IngestionUpsertOutcome> upserted =
        co_await writeOnce([this, &item, &newContentHash] {
          return upsertIngestionItem(database_, item, newContentHash, std::nullopt, kContentChangedReason,
                                     request_.runToken, registry_);
        });
    if (upserted.isStale()) co_return EventEnd::stale;
    const IngestionUpsertOutcome& upsert = upserted.value();
    if (upsert.requiresPipelineProcessing) {
      result_.shouldKickPipeline = true;
      result_.llmEnqueues.push_back(WatcherLLMEnqueueRequest{upsert.itemId, true, true});
      // The rebind already counted this file's reload.
      if (!rebound) result_.recordMutation(!holdsHTMLPlaceholder(item.content));
    } else {
      result_.recordDecisionKey(kContentUnchanged);
      if (!rebound) result_.recordMutation(true);
    }
    co_return EventEnd::done;
  }

  // A row re-bound to its file's new identity whose text the file still holds: only dated.
  asio::awaitable<SourceMutationResult<void>> stampUnchanged(std::int64_t rowId,
                                                             const std::string& stableId) {
    auto stamping = guardedWrite(rowId, kRebindLastIndexedOperation, [this, stableId] {
      database_.items().setLastIndexedThrowing(request_.sourceId, stableId, database_.clock().wallNow(),
                                               kRebindLastIndexedOperation);
    });
    SourceMutationResult<void> stamped = co_await std::move(stamping);
    if (!stamped.isStale()) result_.recordDecisionKey(kIdentityRebindUnchanged);
    co_return stamped;
  }

  // Files recreated in another order on a file system that hands freed numbers back at once take
  // each other's old numbers, or a new file takes the number a path's row still holds: each path
  // keeps its item, and the rows whose numbers other files of the batch have now take their paths'
  // new numbers in one rebind before anything is read or stored, which rebinding one row at a time
  // cannot do while another row still holds the number (nor can a new file's row be stored).
  // Nothing happens when no file of the batch has a number that another path's row holds.
  asio::awaitable<EventEnd> rebindExchangedIdentities(
      const std::vector<const NormalizedWatcherEvent*>& events) {
    if (events.size() < 2) co_return EventEnd::done;
    std::set<std::string> batchIdentities;
    for (const NormalizedWatcherEvent* event : events) {
      if (std::optional<std::string> identity = watcher_batch::metadataItemId(event->metadata)) {
        batchIdentities.insert(std::move(*identity));
      }
    }
    std::vector<IdentityRewriteCandidate> candidates;
    bool wanted = false;
    for (const NormalizedWatcherEvent* event : events) {
      const std::string& path = event->path;
      // A path keeps its item under a new number as a change of its file; the short paths read none.
      if (event->changeType.kind != SourceChangeType::Kind::modified ||
          watcher_batch::metadataText(event->metadata, kSourceChangePreviousPathKey) ||
          watcher_batch::metadataFlag(event->metadata, kOCRCompletedKey) ||
          watcher_batch::metadataFlag(event->metadata, kHTMLExtractedKey) ||
          !request_.supportedExtensions.contains(asciiLowercased(pathExtension(path))) || !fileExists(path)) {
        continue;
      }
      const std::optional<PathLookup> lookup = co_await pathLookup(path);
      const std::string identity = fileIdentity(path);
      if (!lookup || lookup->stableId == identity || vacatedBy(*event) == lookup->stableId) continue;
      wanted = wanted || batchIdentities.contains(lookup->stableId);
      candidates.push_back({lookup->rowId, lookup->stableId, identity, path, false});
      preboundContentHashes_.emplace(path, lookup->contentHash);
    }
    if (!wanted) {
      preboundContentHashes_.clear();
      co_return EventEnd::done;
    }
    using Rebound = std::pair<StableIdClaimsResult, std::vector<std::string>>;
    const SourceMutationResult<Rebound> rebound =
        co_await guardedWrite(std::nullopt, kIdentityRebindOperation, [this, &candidates] {
          std::vector<ItemStore::FilesystemIdentityRebind> rebinds;
          for (const IdentityRewriteCandidate& candidate : candidates) {
            rebinds.push_back({candidate.itemRowId, candidate.expectedStableId, candidate.newStableId,
                               candidate.newFilepath});
          }
          Rebound done{rebindSettlingClaims(std::move(rebinds)), {}};
          if (done.first.rebound == 0) return done;
          // A row folded into another row of its file leaves its path to the upsert.
          for (const IdentityRewriteCandidate& candidate : candidates) {
            const std::vector<std::int64_t>& folded = done.first.foldedRows;
            if (std::find(folded.begin(), folded.end(), candidate.itemRowId) == folded.end()) {
              done.second.push_back(candidate.newFilepath);
            }
          }
          return done;
        });
    if (rebound.isStale()) co_return EventEnd::stale;
    takeRemovals(rebound.value().first);
    std::map<std::string, std::optional<std::string>> kept;
    for (const std::string& path : rebound.value().second) {
      kept.emplace(path, preboundContentHashes_.at(path));
      result_.recordMutation(true);
    }
    preboundContentHashes_ = std::move(kept);
    co_return EventEnd::done;
  }

  // The item left at the path the file's identity moved away from does not follow it: removed with
  // its artefacts, so that the file is read as new (or, saved over another path, keeps that path's
  // item). Found by that identity, so that another row stored for the same path is never taken for
  // it. Nothing to do when no item of the source stands there under that identity (the path was
  // taken over and rebound first), or a file there still has it (a second link).
  asio::awaitable<EventEnd> retireAbandonedItem(const std::string& abandonedPath,
                                                const std::optional<std::string>& stableId) {
    if (!stableId) co_return EventEnd::done;
    auto read = [sourceId = request_.sourceId, stableId = *stableId,
                 abandonedPath](SourcesDatabase& database) -> std::optional<std::int64_t> {
      const std::optional<Item> item = database.items().getItemByStableId(stableId, sourceId);
      if (!item || !item->id || item->metadataString("filepath") != abandonedPath) return std::nullopt;
      return item->id;
    };
    auto reading = database_.performRead(std::move(read));
    const std::optional<std::int64_t> left = co_await std::move(reading);
    if (!left || fileIdentity(abandonedPath) == *stableId) co_return EventEnd::done;
    const std::int64_t rowId = *left;
    const SourceMutationResult<void> removed =
        co_await guardedWrite(rowId, kAbandonedDeleteOperation, [this, rowId] {
          database_.items().deleteItemWithArtifactsThrowing(rowId, kAbandonedDeleteOperation);
        });
    if (removed.isStale()) co_return EventEnd::stale;
    result_.recordMutation(true);
    result_.deletedNotifications.push_back(WatcherFilesystemDeletedNotification{*stableId, abandonedPath});
    co_return EventEnd::done;
  }

  // A file at a path no item stands at, on a number that an item of another path holds, and that
  // no listing saw move there: the item's file moved while nothing watched, or a new file that the
  // file system handed the number of a file deleted while nothing watched (whose item no reconcile
  // took away yet). The upsert below takes the item only for the item's own file
  // (MovedFileOwnership rule 4): its birth time, or where that cannot tell, its text. For any other
  // file the item goes, as its file did, when its path holds no file, and follows the file its path
  // holds otherwise; the upsert then stores a new item, with a UUID of its own.
  asio::awaitable<EventEnd> settleItemOnNumber(const std::string& path, const Item& file,
                                               const std::string& newContentHash) {
    struct Holder {
      std::int64_t rowId = 0;
      std::string path;
      std::optional<std::string> contentHash;
      std::optional<DbDate> bornAt;
      std::optional<DbDate> lastStoredAt;
    };
    auto read = [sourceId = request_.sourceId,
                 stableId = file.itemId](SourcesDatabase& database) -> std::optional<Holder> {
      const std::optional<Item> item = database.items().getItemByStableId(stableId, sourceId);
      if (!item || !item->id) return std::nullopt;
      const std::optional<ItemStore::ItemSyncInfo> info =
          database.items().getItemSyncInfoBySourceAndId(sourceId, stableId);
      std::optional<std::string> stored = item->metadataString("filepath");
      return Holder{*item->id, stored && !stored->empty() ? *stored : item->displayName,
                    info ? info->contentHash : std::nullopt,
                    database.items().boundFileBornAt(sourceId, stableId),
                    database.items().lastStoredAt(sourceId, stableId)};
    };
    auto reading = database_.performRead(std::move(read));
    const std::optional<Holder> holder = co_await std::move(reading);
    if (!holder || holder->path == path) co_return EventEnd::done;
    const std::optional<std::string> standing = identityStandingAt(holder->path);
    // Two links of one file.
    if (standing == file.itemId) co_return EventEnd::done;

    using Verdict = MovedFileOwnership::NumberVerdict;
    Verdict verdict =
        MovedFileOwnership::fileOnItemsNumber({file.fileBornAt, holder->bornAt, holder->lastStoredAt,
                                               platform::fileNumbersKept(path).value_or(true)});
    if (verdict == Verdict::textDecides) {
      // A placeholder is every such file's text until a later stage reads it.
      const bool sameText = holder->contentHash && *holder->contentHash == newContentHash &&
                            !isIdentityFingerprintPlaceholder(file.content);
      verdict = sameText ? Verdict::itemsFile : Verdict::newFile;
    }
    if (verdict == Verdict::itemsFile) co_return EventEnd::done;

    LogInfo(path + " has the file number of the item of " + holder->path +
                " but is another file: it is a new item",
            LogCategory::fileWatcher);
    const std::int64_t rowId = holder->rowId;
    if (!standing) {
      const SourceMutationResult<void> removed =
          co_await guardedWrite(rowId, kAbandonedDeleteOperation, [this, rowId] {
            database_.items().deleteItemWithArtifactsThrowing(rowId, kAbandonedDeleteOperation);
          });
      if (removed.isStale()) co_return EventEnd::stale;
      result_.recordMutation(true);
      result_.deletedNotifications.push_back(WatcherFilesystemDeletedNotification{file.itemId, holder->path});
      co_return EventEnd::done;
    }
    const std::string holderPath = holder->path;
    const SourceMutationResult<StableIdClaimsResult> rebind =
        co_await guardedWrite(rowId, kIdentityRebindOperation, [&] {
          return rebindSettlingClaims({{rowId, file.itemId, *standing, holderPath}});
        });
    if (rebind.isStale()) co_return EventEnd::stale;
    takeRemovals(rebind.value());
    result_.recordMutation(true);
    // Bound to the file its path holds now, the item takes that file's text.
    pathsToReadAgain_.push_back(holderPath);
    co_return EventEnd::done;
  }

  // The identity of the file standing at the path as the batch knows files, or nothing when no
  // file stands there (StableIdClaims::fileIdentityAt).
  std::optional<std::string> identityStandingAt(const std::string& path) const {
    const std::optional<std::string> standing = StableIdClaims::fileIdentityAt(path);
    if (!standing || *standing == StableIdClaims::unseenIdentity(path)) return standing;
    return fileIdentity(path);
  }

  std::string fileIdentity(const std::string& path) const {
    return request_.fileIdentity ? request_.fileIdentity(path) : stableIdForFile(path);
  }

  // The identity of the file that moved away from the event's path and keeps its item elsewhere.
  static std::optional<std::string> vacatedBy(const NormalizedWatcherEvent& event) {
    return watcher_batch::metadataText(event.metadata, kSourceChangeVacatedByKey);
  }

  // Inside a write: the rebinds, with the other rows that still hold their new ids settled first.
  StableIdClaimsResult rebindSettlingClaims(std::vector<ItemStore::FilesystemIdentityRebind> rebinds) {
    return StableIdClaims::rebind(
        database_, request_.sourceId, std::move(rebinds), request_.sourceNamespace,
        [this](const std::string& path) { return identityStandingAt(path); }, kIdentityRebindOperation);
  }

  // Rows a settled claim removed are deletions of the batch.
  void takeRemovals(const StableIdClaimsResult& settled) {
    for (const WatcherFilesystemDeletedNotification& removed : settled.removed) {
      result_.recordMutation(true);
      result_.deletedNotifications.push_back(removed);
    }
  }

  // The visible item stored for the path in this source, for the short paths.
  asio::awaitable<std::optional<std::int64_t>> storedItemIdForPath(const std::string& path) {
    auto read = [sourceId = request_.sourceId,
                 path](SourcesDatabase& database) -> std::optional<std::int64_t> {
      const std::optional<PathLookup> lookup = database.items().filesystemIdentityForPath(sourceId, path);
      if (!lookup) return std::nullopt;
      const std::optional<Item> item = database.items().getItemById(lookup->rowId);
      if (!item) return std::nullopt;
      return item->id;
    };
    auto reading = database_.performRead(std::move(read));
    co_return co_await std::move(reading);
  }

  asio::awaitable<std::optional<PathLookup>> pathLookup(const std::string& path) {
    auto read = [sourceId = request_.sourceId, path](SourcesDatabase& database) {
      return database.items().filesystemIdentityForPath(sourceId, path);
    };
    auto reading = database_.performRead(std::move(read));
    co_return co_await std::move(reading);
  }

  Item buildItem(const std::string& path, const std::string& content) const {
    Item item;
    item.sourceId = request_.sourceId;
    item.itemId = fileIdentity(path);
    item.displayName = path;
    item.title = filesystemItemTitle(path, content);
    item.content = content;
    const std::optional<platform::FileStatus> status = platform::fileStatus(path);
    const DbDate modified = status ? status->modifiedAt : database_.clock().wallNow();
    item.createdAt = modified;
    item.modifiedAt = modified;
    item.fileBornAt = status ? status->bornAt : std::nullopt;
    item.wordCount = spaceSeparatedWordCount(content);
    item.metadata = nlohmann::json{{"filepath", path}, {"namespace", request_.sourceNamespace}};
    return item;
  }

  WatcherFilesystemBatchApplyRequest request_;
  SourcesDatabase& database_;
  SourceLifecycleRegistry& registry_;
  Result result_;
  // Paths whose rows took their files' new numbers before the reads, with the text hash they had.
  std::map<std::string, std::optional<std::string>> preboundContentHashes_;
  // Paths whose items were bound to the files there now after the batch read them: read after it.
  std::vector<std::string> pathsToReadAgain_;
};

}  // namespace

asio::awaitable<SourceMutationResult<WatcherFilesystemBatchApplyResult>>
WatcherFilesystemBatchApplier::applyUpserts(WatcherFilesystemBatchApplyRequest request) {
  UpsertBatch batch(std::move(request));
  auto running = watcher_batch::withCancellationAsResult(batch.run());
  co_return co_await std::move(running);
}

}  // namespace quorvel
