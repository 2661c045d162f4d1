// Identity repair of a folder or vault source: before rows whose files seem gone are deleted, the
// rows are paired with the files on disk now (the plan, built off the main queue), the drift between
// stored and current stable ids is measured, and, as the mode says, rows are re-bound to their
// files' new ids and duplicates folded together in one write under the source's run token, so that
// stars, AI output and chat references stay with the item. Also the index session's filter of the
// files worth indexing again. Main queue; the plan, the disk and the database work elsewhere.
#include "sources/coordinator/SourcesCoordinator.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/identity/FilesystemIdentity.h"
#include "database/DBWriteError.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/UserDefaults.h"
#include "sources/SourceChangeNotices.h"
#include "sources/reconcile/IdentityPathKeys.h"
#include "sources/watchers/StableIdClaims.h"

namespace quorvel {

namespace {

using Row = ItemStore::FilesystemIdentityRow;

constexpr std::string_view kRebindSettingKey = "enableFilesystemIdentityRebind";
constexpr std::string_view kRepairOperation = "identity-repair";
constexpr std::string_view kCompositeOperation = "identity-repair.composite";
constexpr std::string_view kMergeOperation = "identity-repair.merge";
constexpr std::string_view kChatOperation = "identity-repair.chat";
constexpr std::string_view kRebindOperation = "identity-repair.rebind";
constexpr std::string_view kLastIndexedOperation = "identity-repair.lastIndexed";
// A file at most this much newer than its path's last indexing was indexed as it is.
constexpr auto kLastIndexedTolerance = std::chrono::seconds(1);

// How often a repair whose rows changed meanwhile is planned and written.
constexpr int kIdentityRepairAttempts = 3;

bool isFilesystemSourceType(std::string_view sourceType) {
  return sourceType == "folder" || sourceType == "obsidian";
}

// A write that found a row other than the plan knew it: moved to another stable id or gone (no
// row matches), or a stable id taken by a row the plan did not know of.
bool isChangeMadeMeanwhile(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DBWriteError& error) {
    return error.kind == DBWriteErrorKind::noRowReturned || error.kind == DBWriteErrorKind::constraintFailed;
  } catch (...) {
    return false;
  }
}

// The distinct stable ids of each side and how many both hold.
struct StableIdOverlap {
  std::int64_t rowIds = 0;
  std::int64_t fileIds = 0;
  std::int64_t shared = 0;

  double ratio() const {
    return static_cast<double>(shared) / static_cast<double>(std::max<std::int64_t>({rowIds, fileIds, 1}));
  }
};

StableIdOverlap stableIdOverlap(const std::vector<Row>& rows, const std::vector<IdentityCurrentFile>& files) {
  std::unordered_set<std::string_view> rowIds;
  for (const Row& row : rows) rowIds.insert(row.itemId);
  std::unordered_set<std::string_view> fileIds;
  for (const IdentityCurrentFile& file : files) fileIds.insert(file.stableId);
  StableIdOverlap overlap{static_cast<std::int64_t>(rowIds.size()), static_cast<std::int64_t>(fileIds.size()),
                          0};
  for (const std::string_view id : rowIds) {
    if (fileIds.contains(id)) ++overlap.shared;
  }
  return overlap;
}

// The part of a plan one write applies.
struct RepairWrite {
  std::vector<IdentityRewriteCandidate> rewrites;
  std::vector<IdentityMergeCandidate> merges;
};

bool shareAbsolutePathKey(std::string_view a, std::string_view b) {
  const std::vector<std::string> keysOfA = canonicalAbsolutePathKeys(a);
  const std::vector<std::string> keysOfB = canonicalAbsolutePathKeys(b);
  return std::any_of(keysOfA.begin(), keysOfA.end(), [&](const std::string& key) {
    return std::find(keysOfB.begin(), keysOfB.end(), key) != keysOfB.end();
  });
}

// An editor that saves by writing a new file and renaming it over the old one gives the file a new
// stable id under the same path. Without re-binding its row, the reconcile would delete the row and
// store the file as new, losing its star, AI output and chat references; so these rewrites (and the
// merges folding other rows of that path into the re-bound row, without which the new id may still
// be taken) are written even when the churn is low. Resolves links: off the main queue.
RepairWrite samePathRepair(const FilesystemIdentityRepairPlan& plan, const std::vector<Row>& rows) {
  std::unordered_map<std::int64_t, const Row*> rowsById;
  for (const Row& row : rows) rowsById.emplace(row.id, &row);
  RepairWrite write;
  std::unordered_map<std::int64_t, std::string_view> filePathByRewrittenRow;
  for (const IdentityRewriteCandidate& rewrite : plan.rewrites) {
    const auto row = rowsById.find(rewrite.itemRowId);
    if (row == rowsById.end() || !shareAbsolutePathKey(row->second->filepath, rewrite.newFilepath)) continue;
    write.rewrites.push_back(rewrite);
    filePathByRewrittenRow.emplace(rewrite.itemRowId, rewrite.newFilepath);
  }
  for (const IdentityMergeCandidate& merge : plan.merges) {
    const auto filePath = filePathByRewrittenRow.find(merge.canonicalRowId);
    const auto duplicate = rowsById.find(merge.duplicateRowId);
    if (filePath == filePathByRewrittenRow.end() || duplicate == rowsById.end()) continue;
    if (shareAbsolutePathKey(duplicate->second->filepath, filePath->second)) write.merges.push_back(merge);
  }
  return write;
}

// Inside the composite savepoint: merges first, so that a stable id a merged-away duplicate held is
// free again for its canonical row; the chat references of merged rows; then the rebinds.
IdentityRepairApplyResult applyRepair(SourcesDatabase& db, std::int64_t sourceId,
                                      std::string_view sourceNamespace, const RepairWrite& write,
                                      DbDate now) {
  ItemStore& items = db.items();
  IdentityRepairApplyResult result;
  std::map<std::int64_t, std::int64_t> mergedInto;
  for (const IdentityMergeCandidate& merge : write.merges) {
    if (!items.mergeDuplicateFilesystemItemsThrowing(sourceId, merge.canonicalRowId, merge.duplicateRowId,
                                                     kMergeOperation)) {
      continue;
    }
    ++result.merged;
    mergedInto[merge.duplicateRowId] = merge.canonicalRowId;
  }
  result.chatRefsRewritten =
      db.knowledge().chat().rewriteChatItemReferencesThrowing(mergedInto, kChatOperation).referencesRewritten;
  std::vector<const IdentityRewriteCandidate*> rebound;
  for (const IdentityRewriteCandidate& rewrite : write.rewrites) {
    if (!mergedInto.contains(rewrite.itemRowId)) rebound.push_back(&rewrite);
  }
  if (rebound.empty()) return result;
  // All at once: files whose numbers changed hands make their rows swap stable ids among themselves;
  // a row outside the plan that still holds a new id is settled in the same write.
  std::vector<ItemStore::FilesystemIdentityRebind> rebinds;
  rebinds.reserve(rebound.size());
  for (const IdentityRewriteCandidate* rewrite : rebound) {
    rebinds.push_back(
        {rewrite->itemRowId, rewrite->expectedStableId, rewrite->newStableId, rewrite->newFilepath});
  }
  const StableIdClaimsResult settled = StableIdClaims::rebind(
      db, sourceId, std::move(rebinds), sourceNamespace, StableIdClaims::fileIdentityAt, kRebindOperation);
  for (const WatcherFilesystemDeletedNotification& removed : settled.removed) {
    result.removed.emplace_back(removed.filepath, removed.stableItemId);
  }
  result.merged += settled.merged;
  if (settled.rebound == 0) return result;
  for (const IdentityRewriteCandidate* rewrite : rebound) {
    if (std::find(settled.foldedRows.begin(), settled.foldedRows.end(), rewrite->itemRowId) !=
        settled.foldedRows.end()) {
      continue;
    }
    ++result.rewritten;
    if (rewrite->contentUnchanged) {
      items.setLastIndexedThrowing(sourceId, rewrite->newStableId, now, kLastIndexedOperation);
    }
  }
  return result;
}

// The one strict write of a repair, for the write queue: nothing when the token, the source row or
// its active flag no longer holds; any error undoes all of it.
auto repairWriteBody(SourcesDatabase& db, SourceLifecycleRegistry& registry, std::int64_t sourceId,
                     std::string sourceNamespace, RepairWrite write, SourceRunToken token, DbDate now,
                     std::function<void(SourcesDatabase&)> beginsForTesting) {
  return [&db, &registry, sourceId, sourceNamespace = std::move(sourceNamespace), write = std::move(write),
          token = std::move(token), now,
          beginsForTesting = std::move(beginsForTesting)]() -> std::optional<IdentityRepairApplyResult> {
    if (beginsForTesting) beginsForTesting(db);
    SourceMutationResult<IdentityRepairApplyResult> mutation = db.performSourceMutation(
        token, registry, std::nullopt, /*requireActive=*/true, kRepairOperation, [&] {
          return db.withStrictMutationSavepoint(
              kCompositeOperation, [&] { return applyRepair(db, sourceId, sourceNamespace, write, now); });
        });
    if (mutation.isStale()) return std::nullopt;
    return std::move(mutation).value();
  };
}

// The files an index session stores, in scan order: those whose id the source does not know, and the
// known ones except a file without an id of its own that is no newer than its path's last indexing.
// Reads the file system.
std::vector<IndexedFile> changedIndexSessionFiles(
    std::vector<IndexedFile> files, const std::set<std::string, std::less<>>& knownStableIds,
    const std::map<std::string, DbDate, std::less<>>& lastIndexedByPath) {
  std::vector<IndexedFile> kept;
  kept.reserve(files.size());
  for (IndexedFile& file : files) {
    const std::string stableId =
        file.stableId ? *file.stableId : FilesystemIdentity::stableIdWithPathFallback(file.path);
    if (knownStableIds.contains(stableId) && !file.stableId) {
      const auto lastIndexed = lastIndexedByPath.find(file.path);
      if (lastIndexed != lastIndexedByPath.end() &&
          file.modifiedDate <= lastIndexed->second + kLastIndexedTolerance) {
        continue;
      }
    }
    kept.push_back(std::move(file));
  }
  return kept;
}

}  // namespace

bool SourcesCoordinator::isFilesystemIdentityRebindEnabled() const {
  return defaults_->object(kRebindSettingKey) ? defaults_->boolean(kRebindSettingKey) : true;
}

asio::awaitable<std::optional<IdentityRepairSummary>> SourcesCoordinator::runFilesystemIdentityRepair(
    std::int64_t sourceId, std::string sourceNamespace, std::string sourceType, std::filesystem::path rootURL,
    std::vector<IdentityCurrentFile> currentFiles, FilesystemIdentityRepairMode mode,
    SourceRunToken runToken) {
  assertOnMain("runFilesystemIdentityRepair");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const auto fileCount = static_cast<std::int64_t>(currentFiles.size());
  if (!isFilesystemIdentityRebindEnabled() || !isFilesystemSourceType(sourceType)) {
    co_return IdentityRepairSummary::neutral(0, fileCount);
  }
  // The rows are read, paired and written again when a row changed between the read and the write
  // (the watcher took in a change of its file meanwhile): the plan was made for rows that are gone.
  for (int attempt = 1;; ++attempt) {
    auto listRows = [sourceId](SourcesDatabase& db) {
      return db.items().listFilesystemIdentityRows(sourceId);
    };
    auto loading = read(std::move(listRows));
    const std::vector<Row> rows = co_await std::move(loading);
    const auto rowCount = static_cast<std::int64_t>(rows.size());
    if (rows.empty() || currentFiles.empty()) co_return IdentityRepairSummary::neutral(rowCount, fileCount);

    const StableIdOverlap overlap = stableIdOverlap(rows, currentFiles);
    auto building = platform::awaitOn(
        utilityExecutor(), buildFilesystemIdentityRepairPlan(sourceType, rootURL, currentFiles, rows,
                                                             database_, utilityExecutor()));
    FilesystemIdentityRepairPlan plan = co_await std::move(building);

    IdentityRepairSummary summary;
    summary.rewriteCandidates = plan.rewrites;
    summary.mergeCandidates = plan.merges;
    summary.ambiguousCount = plan.ambiguousCount;
    summary.scannedRows = rowCount;
    summary.scannedFiles = fileCount;
    summary.stableIdOverlapRatio = overlap.ratio();
    summary.fingerprintReads = plan.fingerprintReads;
    summary.highChurnDetected = isStableIdChurn(overlap.rowIds, overlap.fileIds, overlap.shared) ||
                                isHighChurnRepair(static_cast<std::int64_t>(plan.rewrites.size()),
                                                  static_cast<std::int64_t>(plan.merges.size()), rowCount);

    std::optional<RepairWrite> write;
    if (mode == FilesystemIdentityRepairMode::live ||
        (mode == FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn && summary.highChurnDetected)) {
      write = RepairWrite{std::move(plan.rewrites), std::move(plan.merges)};
    } else if (mode == FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn) {
      auto select = [&plan, &rows] { return samePathRepair(plan, rows); };
      auto selecting = platform::runOn(utilityExecutor(), std::move(select));
      RepairWrite samePath = co_await std::move(selecting);
      if (!samePath.rewrites.empty()) write = std::move(samePath);
    }

    std::optional<IdentityRepairApplyResult> applied;
    if (write) {
      std::exception_ptr failure;
      try {
        auto body =
            repairWriteBody(database_, lifecycleRegistry_, sourceId, sourceNamespace, *write, runToken,
                            clock_->wallNow(), options_.identityRepairWriteBeginsForTesting);
        auto writing = writeThrowing(std::move(body));
        applied = co_await std::move(writing);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (attempt < kIdentityRepairAttempts && isChangeMadeMeanwhile(failure)) {
          LogWarning("[IdentityRepair] Rows of " + sourceNamespace +
                         " changed while their repair was written (" + describeException(failure) +
                         "); pairing them again",
                     LogCategory::startup);
          continue;
        }
        throw IdentityRepairWriteFailed(failure, std::move(summary), std::move(write->rewrites),
                                        std::move(write->merges));
      }
      if (!applied) co_return std::nullopt;
    }
    if (applied) {
      for (const auto& [filepath, stableId] : applied->removed) {
        center_->post(quorvelItemDeleted, itemDeletedUserInfo(stableId, filepath, sourceNamespace));
      }
      summary.didApply = true;
      summary.rewritten = applied->rewritten;
      summary.merged = applied->merged;
      summary.chatRefsRewritten = applied->chatRefsRewritten;
    }
    logFilesystemIdentityRepairSummary(sourceNamespace, summary);
    co_return summary;
  }
}

asio::awaitable<std::optional<IdentityRepairApplyResult>>
SourcesCoordinator::applyFilesystemIdentityRepairPlan(std::int64_t sourceId, std::string sourceNamespace,
                                                      std::vector<IdentityRewriteCandidate> rewrites,
                                                      std::vector<IdentityMergeCandidate> merges,
                                                      SourceRunToken runToken) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  auto body = repairWriteBody(database_, lifecycleRegistry_, sourceId, std::move(sourceNamespace),
                              RepairWrite{std::move(rewrites), std::move(merges)}, std::move(runToken),
                              clock_->wallNow(), options_.identityRepairWriteBeginsForTesting);
  auto writing = writeThrowing(std::move(body));
  co_return co_await std::move(writing);
}

// ---- Index-session change filter -----------------------------------------------------------------------

asio::awaitable<std::map<std::string, DbDate, std::less<>>> SourcesCoordinator::lastIndexedDates(
    std::vector<std::string> paths) {
  auto lookup = [paths = std::move(paths)](SourcesDatabase& db) {
    std::map<std::string, DbDate, std::less<>> dates;
    for (const std::string& path : paths) {
      if (const std::optional<DbDate> date = db.items().getLastIndexed(path)) dates.emplace(path, *date);
    }
    return dates;
  };
  auto reading = read(std::move(lookup));
  co_return co_await std::move(reading);
}

asio::awaitable<std::vector<IndexedFile>> SourcesCoordinator::filterIndexSessionChanges(
    std::vector<IndexedFile> files, std::set<std::string, std::less<>> knownStableIds,
    std::map<std::string, DbDate, std::less<>> lastIndexedByPath) {
  auto filter = [files = std::move(files), known = std::move(knownStableIds),
                 dates = std::move(lastIndexedByPath)]() mutable {
    return changedIndexSessionFiles(std::move(files), known, dates);
  };
  auto filtering = platform::runOn(utilityExecutor(), std::move(filter));
  co_return co_await std::move(filtering);
}

}  // namespace quorvel
