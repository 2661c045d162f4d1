// The second half of a file-system reconcile run: the plan (the planner or the built-in
// comparison), the guard that keeps a run from deleting and re-adding rows in bulk while their
// identities are in doubt, the moves, the slices of 100 changes, the completion write and the
// notices after each applied slice. Main queue; the batches are applied off it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FileIdentity.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/reconcile/SourcesCoordinatorReconcileRun.h"
#include "sources/coordinator/watchers/SourcesCoordinatorWatcherSteps.h"
#include "sources/extraction/ContentExtractionOffMain.h"
#include "sources/reconcile/IdentityPathKeys.h"
#include "sources/reconcile/ReconcilePlanner.h"
#include "sources/watchers/MovedFileOwnership.h"
#include "sources/watchers/WatcherBatchStepSupport.h"
#include "sources/watchers/WatcherEventNormalizer.h"

namespace quorvel {

namespace {

using Planned = ReconcilePlanner::PlannedChange;
using BatchResult = WatcherFilesystemNormalizedBatchApplyResult;
using PartialBatch = WatcherPartialApplyError<BatchResult>;
using PartialRenames = WatcherPartialApplyError<std::int64_t>;

constexpr std::size_t kYieldEvery = 250;
// A file must be newer than its row by more than this to be read again.
constexpr auto kModifiedTolerance = std::chrono::seconds(1);
constexpr double kModifiedToleranceSeconds = 1.0;
// Dates within this of each other are one: the store keeps them as seconds in a double.
constexpr auto kSameContentDate = std::chrono::milliseconds(1);
constexpr double kPlanPercent = 0.9;
constexpr double kSliceShare = 0.09;
constexpr double kSliceCeiling = 0.99;

std::string count(std::size_t value) { return std::to_string(value); }

nlohmann::json changeMetadata(const std::string& stableId, bool forced) {
  nlohmann::json metadata{{"itemId", stableId}};
  if (forced) metadata["forced"] = true;
  return metadata;
}

SourceChange change(SourceChangeType type, std::string path, DbDate timestamp, const std::string& stableId,
                    bool forced = false) {
  return SourceChange{std::move(type), std::move(path), timestamp, changeMetadata(stableId, forced)};
}

SourceChange sourceChange(const Planned& planned) {
  SourceChangeType type = SourceChangeType::added();
  switch (planned.kind) {
    case Planned::Kind::added:
      break;
    case Planned::Kind::modified:
      type = SourceChangeType::modified();
      break;
    case Planned::Kind::deleted:
      type = SourceChangeType::deleted();
      break;
    case Planned::Kind::renamed:
      type = SourceChangeType::renamed(planned.fromPath.value_or(planned.path),
                                       planned.toPath.value_or(planned.path));
      break;
  }
  return change(std::move(type), planned.path, planned.timestamp, planned.stableId, planned.forced);
}

std::vector<SourceChange> sourceChanges(const std::vector<Planned>& planned) {
  std::vector<SourceChange> changes;
  changes.reserve(planned.size());
  for (const Planned& entry : planned) changes.push_back(sourceChange(entry));
  return changes;
}

// The row's path: its metadata "filepath" when that is text, else its display name.
std::string rowPath(const Item& item) {
  if (item.metadata && item.metadata->is_object()) {
    const auto found = item.metadata->find("filepath");
    if (found != item.metadata->end() && found->is_string()) return found->get<std::string>();
  }
  return item.displayName;
}

double secondsSince(const platform::Clock& clock, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(clock.steadyNow() - start).count();
}

}  // namespace

void SourcesCoordinator::PublishingSteps::emitReconcileRenameMutationIfNeeded(
    SourcesCoordinator& self, const std::string& sourceNamespace, std::int64_t renamedCount) {
  self.assertOnMain("emitReconcileRenameMutationIfNeeded");
  if (renamedCount <= 0) return;
  postItemsMutated(sourceNamespace, std::nullopt, ItemsMutationReason::reconcile, renamedCount,
                   /*requiresSnapshotReload=*/true, self.currentSetIdentifier(), self.lifecycleRegistry_,
                   *self.center_, self.automationLog());
}

// ---- Plan ------------------------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::planAndApply() {
  if (!runIsCurrent()) co_return;
  if (!stableIdsNeedingHealing_.empty()) {
    LogInfo("[Reconcile] Found " + count(stableIdsNeedingHealing_.size()) + " legacy-truncated items for " +
                namespace_ + " (" + displayName_ + ")",
            LogCategory::startup);
  }
  const std::int64_t shownTotal =
      scan_.total >= 1 ? scan_.total
                       : std::max<std::int64_t>(scan_.scanned, static_cast<std::int64_t>(items_.size()));
  progress(kPlanPercent,
           "Scanning " + std::to_string(scan_.scanned) + "/" + std::to_string(shownTotal) + " files…");
  const platform::SignpostId planSignpost = platform::SignpostLog::makeId();
  c_.reconcileSignpostLog_->begin(kPlanSignpost, planSignpost,
                                  "namespace=" + namespace_ + " detail=" + reason_);

  rowsToReadAgain_ = rowsReboundToUnreadFiles();
  std::optional<PlanLists> lists;
  if (PerformanceFeatureFlags::reconcilePlannerEnabled(*c_.defaults_)) {
    auto planning = planWithPlanner();
    lists = co_await std::move(planning);
  } else {
    auto planning = planBuiltIn();
    lists = co_await std::move(planning);
  }
  if (!lists) co_return;
  leaveRepairForNextPass(*lists);
  co_await separateNewFilesFromGoneRows(*lists);
  guard(*lists);

  Plan plan{std::move(lists->added), std::move(lists->modified), std::move(lists->deleted), {}};
  for (const NormalizedWatcherRenameEvent& rename :
       WatcherEventNormalizer::normalize(lists->renames).renames) {
    plan.moves.push_back(rename.asSourceChange());
  }
  const std::size_t total = plan.total();
  PublishingSteps::endReconcileSignpost(c_, kPlanSignpost, planSignpost, "changes=" + count(total));
  if (total == 0) {
    co_await completeWithoutChanges();
    co_return;
  }
  co_await apply(std::move(plan));
}

asio::awaitable<std::optional<SourcesCoordinator::ReconcileSourceRun::PlanLists>>
SourcesCoordinator::ReconcileSourceRun::planWithPlanner() {
  std::vector<ReconcilePlanner::SnapshotFile> files;
  files.reserve(scan_.files.size());
  for (const auto& [stableId, file] : scan_.files) files.push_back({stableId, file.path, file.modified});
  std::vector<ReconcilePlanner::DatabaseItem> rows;
  rows.reserve(items_.size());
  for (const Item& item : items_) {
    if (item.itemId.empty()) continue;
    rows.push_back({item.itemId, rowPath(item), item.modifiedAt});
  }
  std::set<std::string> readAgain = stableIdsNeedingHealing_;
  readAgain.insert(rowsToReadAgain_.begin(), rowsToReadAgain_.end());
  auto planning = c_.reconcilePlanner().buildPlan(std::move(files), std::move(rows), std::move(readAgain),
                                                  kModifiedToleranceSeconds);
  const ReconcilePlanner::ReconcilePlan plan = co_await std::move(planning);
  co_return PlanLists{sourceChanges(plan.added), sourceChanges(plan.modified), sourceChanges(plan.deleted),
                      sourceChanges(plan.renamed)};
}

asio::awaitable<std::optional<SourcesCoordinator::ReconcileSourceRun::PlanLists>>
SourcesCoordinator::ReconcileSourceRun::planBuiltIn() {
  PlanLists lists;
  std::set<std::string, std::less<>> modifiedKeys;
  const DbDate now = c_.clock_->wallNow();
  std::size_t rowsCounted = 0;
  for (const auto& [key, at] : dbItemsById_) {
    if (!runIsCurrent()) co_return std::nullopt;
    ++rowsCounted;
    const Item& item = items_[at];
    const std::string path = rowPath(item);
    if (const auto found = scan_.files.find(key); found != scan_.files.end()) {
      const ReconcileScannedFile& file = found->second;
      if (file.path != path) {
        lists.renames.push_back(
            change(SourceChangeType::renamed(path, file.path), file.path, file.modified, key));
      }
      if (file.modified > item.modifiedAt + kModifiedTolerance && modifiedKeys.insert(key).second) {
        lists.modified.push_back(change(SourceChangeType::modified(), file.path, file.modified, key));
      }
      if ((stableIdsNeedingHealing_.contains(key) || rowsToReadAgain_.contains(key)) &&
          modifiedKeys.insert(key).second) {
        lists.modified.push_back(change(SourceChangeType::modified(), file.path, file.modified, key, true));
      }
    } else {
      lists.deleted.push_back(change(SourceChangeType::deleted(), path, now, key));
    }
    if (rowsCounted % kYieldEvery == 0) co_await platform::yieldNow();
  }
  std::size_t filesCounted = 0;
  for (const auto& [key, file] : scan_.files) {
    if (dbItemsById_.contains(key)) continue;
    if (!runIsCurrent()) co_return std::nullopt;
    ++filesCounted;
    lists.added.push_back(change(SourceChangeType::added(), file.path, file.modified, key));
    if (filesCounted % kYieldEvery == 0) co_await platform::yieldNow();
  }
  co_return lists;
}

void SourcesCoordinator::ReconcileSourceRun::leaveRepairForNextPass(PlanLists& lists) const {
  if (!repairLeftForNextPass_) return;
  std::set<std::string, std::less<>> left(repairLeftForNextPass_->stableIds.begin(),
                                          repairLeftForNextPass_->stableIds.end());
  for (const Item& item : items_) {
    if (item.id && repairLeftForNextPass_->rowIds.contains(*item.id)) left.insert(item.itemId);
  }
  std::size_t removed = 0;
  for (std::vector<SourceChange>* list : {&lists.added, &lists.modified, &lists.deleted, &lists.renames}) {
    removed += std::erase_if(*list, [&](const SourceChange& change) {
      const std::optional<std::string> key = watcher_batch::metadataItemId(change.metadata);
      return key && left.contains(*key);
    });
  }
  LogWarning("[Reconcile] Leaving " + count(removed) + " changes of " + namespace_ +
                 " for the next pass: the identity repair of their rows could not be written",
             LogCategory::startup);
}

// A row the repair bound to another file takes that file's text: where the repair could not show
// that the file holds the row's text already, and the file's date is not the row's, the file is
// read again whatever its date (an older copy put in its place is no older text of the same file).
std::set<std::string> SourcesCoordinator::ReconcileSourceRun::rowsReboundToUnreadFiles() const {
  std::set<std::string> rebound;
  if (!summary_ || !summary_->didApply) return rebound;
  for (const IdentityRewriteCandidate& rewrite : summary_->rewriteCandidates) {
    if (rewrite.contentUnchanged) continue;
    const auto row = dbItemsById_.find(rewrite.newStableId);
    const auto file = scan_.files.find(rewrite.newStableId);
    if (row == dbItemsById_.end() || file == scan_.files.end()) continue;
    const Item& item = items_[row->second];
    // Not written (the repair wrote only part of its plan), or folded into another row.
    if (item.id != rewrite.itemRowId) continue;
    if (std::chrono::abs(file->second.modified - item.modifiedAt) <= kSameContentDate) continue;
    rebound.insert(rewrite.newStableId);
  }
  return rebound;
}

// A file on a stored row's stable id at another path is the row's file moved only while it is
// still that file: unchanged since the row read it where its number can be trusted, or more than
// its number says so (MovedFileOwnership::fileOnItemsNumber): born when the file the row was bound
// to was born (a move keeps a file's birth time), or, where the file system records no birth times
// or does not keep numbers across mounts, holding the row's text. Birth times are the file system's, so no
// clock of this program, slow, fast or set back, decides it. A new file that the file system handed a deleted
// file's number is a new item, and the deleted file's row goes instead of passing its star, tags and summary
// to it: its addition names the row's path as abandoned, so that the row is retired before the file is
// stored. A row that does follow a changed file is read again from it, whatever the file's date, so that it
// never keeps the text of the file it was bound to before.
asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::separateNewFilesFromGoneRows(PlanLists& lists) {
  std::vector<std::pair<std::string, std::string>> moved;  // (stable id, file path) of renamed files
  std::set<std::string, std::less<>> dated;                // those whose date is still the row's
  for (const SourceChange& rename : lists.renames) {
    const std::optional<std::string> key = watcher_batch::metadataItemId(rename.metadata);
    const auto row = key ? dbItemsById_.find(*key) : dbItemsById_.end();
    const auto file = key ? scan_.files.find(*key) : scan_.files.end();
    if (row == dbItemsById_.end() || file == scan_.files.end()) continue;
    if (std::chrono::abs(file->second.modified - items_[row->second].modifiedAt) <= kSameContentDate)
      dated.insert(*key);
    moved.emplace_back(*key, rename.type.to);
  }
  if (moved.empty()) co_return;
  struct Bound {
    std::optional<DbDate> lastStoredAt;
    std::optional<DbDate> fileBornAt;
  };
  auto readDates = [moved, sourceId = sourceId_](SourcesDatabase& db) {
    std::map<std::string, Bound> bound;
    for (const auto& [key, to] : moved) {
      bound.emplace(key,
                    Bound{db.items().lastStoredAt(sourceId, key), db.items().boundFileBornAt(sourceId, key)});
    }
    return bound;
  };
  auto reading = c_.read(std::move(readDates));
  const std::map<std::string, Bound> lastRead = co_await std::move(reading);
  struct Found {
    std::optional<DbDate> bornAt;
    bool numbersKept = true;
  };
  auto stat = [moved] {
    std::map<std::string, Found> found;
    for (const auto& [key, to] : moved) {
      const std::optional<platform::FileStatus> status = platform::fileStatus(to);
      // A mount that cannot be read says nothing against the number.
      found.emplace(
          to, Found{status ? status->bornAt : std::nullopt, platform::fileNumbersKept(to).value_or(true)});
    }
    return found;
  };
  auto statting = platform::runOn(c_.utilityExecutor(), std::move(stat));
  const std::map<std::string, Found> found = co_await std::move(statting);

  std::set<std::string, std::less<>> separated;
  std::set<std::string, std::less<>> followed;
  for (const auto& [key, to] : moved) {
    const auto read = lastRead.find(key);
    // Gone meanwhile: the apply finds out.
    if (read == lastRead.end()) continue;
    const Found& file = found.at(to);
    using Verdict = MovedFileOwnership::NumberVerdict;
    Verdict verdict = MovedFileOwnership::fileOnItemsNumber(
        {file.bornAt, read->second.fileBornAt, read->second.lastStoredAt, file.numbersKept});
    // Unchanged since the row read it: the same file moved, where the file system's number or birth
    // time names one file (an overlay's copy-up gives a moved file a birth time of its own, not a
    // date). Where only the text can tell, a date proves nothing: files written in one moment (by a
    // script, or unpacked from an archive) share it.
    if (dated.contains(key) && verdict != Verdict::textDecides) continue;
    if (verdict == Verdict::textDecides) {
      auto extracting = extractContentOffMain(type_, to, c_.utilityExecutor());
      const std::optional<std::string> text = co_await std::move(extracting);
      if (!runIsCurrent()) co_return;
      const std::optional<std::string> fileKey = text ? contentFingerprintKey(*text) : std::nullopt;
      const std::optional<std::string> rowKey = contentFingerprintKey(items_[dbItemsById_.at(key)].content);
      verdict = fileKey && rowKey && *fileKey == *rowKey ? Verdict::itemsFile : Verdict::newFile;
    }
    if (verdict == Verdict::newFile) {
      separated.insert(key);
    } else if (!dated.contains(key)) {
      followed.insert(key);
    }
  }
  std::erase_if(lists.renames, [&](const SourceChange& rename) {
    const std::optional<std::string> key = watcher_batch::metadataItemId(rename.metadata);
    if (!key || !separated.contains(*key)) return false;
    nlohmann::json metadata = changeMetadata(*key, false);
    metadata[std::string(kSourceChangeAbandonedPathKey)] = rename.type.from;
    lists.added.push_back(SourceChange{SourceChangeType::added(), rename.type.to,
                                       scan_.files.at(*key).modified, std::move(metadata)});
    return true;
  });
  std::erase_if(lists.modified, [&](const SourceChange& change) {
    const std::optional<std::string> key = watcher_batch::metadataItemId(change.metadata);
    if (!key) return false;
    followed.erase(*key);
    return separated.contains(*key);
  });
  // Followed files whose dates say nothing of a change (an older copy in its place) are read too.
  for (const std::string& key : followed) {
    const ReconcileScannedFile& file = scan_.files.at(key);
    lists.modified.push_back(change(SourceChangeType::modified(), file.path, file.modified, key, true));
  }
  if (!separated.empty()) {
    LogInfo("[Reconcile] " + count(separated.size()) + " new files on the numbers of deleted files for " +
                namespace_ + " are new items",
            LogCategory::startup);
  }
}

void SourcesCoordinator::ReconcileSourceRun::guard(PlanLists& lists) const {
  const IdentityRepairSummary& summary = *summary_;
  // A repair that could not be written matched what it planned: its rows and files are out of the
  // lists already, and what is left is judged as after a repair that left rows unmatched.
  if (summary.unresolvedHighChurn() && !repairLeftForNextPass_) {
    if (!lists.added.empty() || !lists.deleted.empty()) {
      LogWarning("[IdentityRepair] Suppressing reconcile adds/deletes for " + namespace_ +
                     " due to unresolved high churn (stable_id_overlap_ratio=" +
                     fixedDecimalText(summary.stableIdOverlapRatio, 4) + ").",
                 LogCategory::startup);
    }
    lists.added.clear();
    lists.deleted.clear();
  } else if ((summary.shouldSkipDestructiveDelete() || repairLeftForNextPass_) && !lists.deleted.empty()) {
    // A row whose path holds no file and whose stable id no file has is gone for sure, whatever
    // could not be matched among the others; a row whose path holds another file may be that file.
    std::set<std::string, std::less<>> heldPaths;
    for (const auto& [stableId, file] : scan_.files) heldPaths.insert(file.path);
    const std::size_t before = lists.deleted.size();
    std::erase_if(lists.deleted,
                  [&](const SourceChange& deletion) { return heldPaths.contains(deletion.path); });
    if (lists.deleted.size() < before) {
      LogWarning("[IdentityRepair] Suppressing " + count(before - lists.deleted.size()) +
                     " reconcile deletions for " + namespace_ + " due to ambiguity ratio " +
                     fixedDecimalText(summary.ambiguousRatio(), 4),
                 LogCategory::startup);
    }
  }
  if ((!watchedAtStart_ || c_.folderNotices_.contains(namespace_)) && !lists.deleted.empty()) {
    LogWarning("[Reconcile] Suppressing " + count(lists.deleted.size()) + " reconcile deletions for " +
                   namespace_ + ": its folder is not watched",
               LogCategory::startup);
    lists.deleted.clear();
  }
  if (const std::size_t spared = WatcherSteps::spareHeldBackDeletions(c_, namespace_, lists.deleted)) {
    LogWarning("[Reconcile] Suppressing " + count(spared) + " reconcile deletions for " + namespace_ + ": " +
                   WatcherSteps::heldBackDeletions(c_, namespace_).value_or(""),
               LogCategory::startup);
  }
  // The files of a folder the walk could not list, and files whose status it could not read, look
  // deleted; they are not.
  if (scan_.unreadableFolders > 0 && !lists.deleted.empty()) {
    LogWarning("[Reconcile] Suppressing " + count(lists.deleted.size()) + " reconcile deletions for " +
                   namespace_ + ": " + std::to_string(scan_.unreadableFolders) + " folders could not be read",
               LogCategory::startup);
    lists.deleted.clear();
  }
  if (scan_.unseenFiles > 0 && !lists.deleted.empty()) {
    LogWarning("[Reconcile] Suppressing " + count(lists.deleted.size()) + " reconcile deletions for " +
                   namespace_ + ": " + std::to_string(scan_.unseenFiles) + " files could not be read",
               LogCategory::startup);
    lists.deleted.clear();
  }
}

// ---- Apply -----------------------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::apply(Plan plan) {
  progress(kPlanPercent, "Applying changes (" + count(plan.added.size()) + " add, " +
                             count(plan.modified.size()) + " mod, " + count(plan.moves.size()) + " move, " +
                             count(plan.deleted.size()) + " delete)…");
  const platform::SignpostId applySignpost = platform::SignpostLog::makeId();
  c_.reconcileSignpostLog_->begin(kApplySignpost, applySignpost,
                                  "namespace=" + namespace_ + " detail=" + reason_);
  const std::size_t total = plan.total();
  if (runIsCurrent()) {
    if (type_ == "folder" || type_ == "obsidian") {
      auto applying = applyThroughApplier(std::move(plan));
      co_await std::move(applying);
    } else {
      auto applying = applyThroughLiveChanges(std::move(plan));
      co_await std::move(applying);
    }
  }
  PublishingSteps::endReconcileSignpost(c_, kApplySignpost, applySignpost, "totalChanges=" + count(total));
}

WatcherFilesystemNormalizedBatchApplyRequest SourcesCoordinator::ReconcileSourceRun::applyRequest(
    std::vector<SourceChange> changes) {
  WatcherFilesystemNormalizedBatchApplyRequest request{
      &c_.database_,          sourceId_,         namespace_, type_, adapter_->supportedExtensions(), token_,
      &c_.lifecycleRegistry_, std::move(changes)};
  request.failedChanges = &failedChanges_;
  return request;
}

void SourcesCoordinator::ReconcileSourceRun::retrySetAsideChanges(std::string_view failureLine) {
  if (failedChanges_.empty()) return;
  std::vector<SourceChange> again;
  for (WatcherFailedChange& failed : failedChanges_) {
    LogError(std::string(failureLine) + namespace_ + ": " + failed.change.path + ": " + failed.error,
             LogCategory::startup);
    again.push_back(std::move(failed.change));
  }
  failedChanges_.clear();
  c_.unreadableFiles().retryFailedChanges(namespace_, again);
}

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::applyThroughApplier(Plan plan) {
  const auto moveStart = c_.clock_->steadyNow();
  std::optional<SourceMutationResult<BatchResult>> moved;
  std::optional<PartialBatch> partialMoves;
  std::exception_ptr moveFailure;
  try {
    auto moving = c_.applyFilesystemBatchOffMain(applyRequest(plan.moves));
    moved.emplace(co_await std::move(moving));
  } catch (const PartialBatch& error) {
    partialMoves.emplace(error);
  } catch (...) {
    moveFailure = std::current_exception();
  }
  if (partialMoves || moveFailure) {
    if (partialMoves) {
      PublishingSteps::emitReconcileRenameMutationIfNeeded(c_, namespace_,
                                                           partialMoves->partial.renamedCount);
      moveFailure = partialMoves->underlying;
    }
    LogError(
        "Reconcile rename persistence failed namespace=" + namespace_ + ": " + describeException(moveFailure),
        LogCategory::startup);
    co_return;
  }
  if (moved->isStale()) co_return;
  if (!runIsCurrent()) co_return;
  retrySetAsideChanges("Reconcile rename persistence failed namespace=");
  const std::int64_t renamed = moved->value().renamedCount;
  LogInfo("[ReconcileRenameTiming] namespace=" + namespace_ + " renamed=" + std::to_string(renamed) +
              " elapsed=" + fixedDecimalText(secondsSince(*c_.clock_, moveStart), 3) + "s",
          LogCategory::startup);

  std::vector<SourceChange> batch = plan.takeChanges();
  std::int64_t applied = renamed;
  if (batch.empty()) {
    PublishingSteps::emitReconcileRenameMutationIfNeeded(c_, namespace_, renamed);
    co_await complete(true, renamed, applied);
    co_return;
  }

  const std::size_t batchTotal = batch.size();
  for (std::size_t start = 0; start < batchTotal; start += kSliceSize) {
    if (!runIsCurrent()) co_return;
    const auto sliceStart = c_.clock_->steadyNow();
    const std::size_t end = std::min(batchTotal, start + kSliceSize);
    std::vector<SourceChange> slice = takeSlice(batch, start, end);
    std::optional<SourceMutationResult<BatchResult>> written;
    std::optional<PartialBatch> partial;
    std::exception_ptr failure;
    try {
      auto applying = c_.applyFilesystemBatchOffMain(applyRequest(std::move(slice)));
      written.emplace(co_await std::move(applying));
    } catch (const PartialBatch& error) {
      partial.emplace(error);
    } catch (...) {
      failure = std::current_exception();
    }
    if (partial || failure) {
      if (partial) {
        co_await publishFilesystemApplyResult(partial->partial);
        PublishingSteps::emitReconcileRenameMutationIfNeeded(c_, namespace_, renamed);
        failure = partial->underlying;
      }
      LogError(
          "Reconcile batch persistence failed namespace=" + namespace_ + ": " + describeException(failure),
          LogCategory::startup);
      co_return;
    }
    if (written->isStale()) co_return;
    if (!runIsCurrent()) co_return;
    retrySetAsideChanges("Reconcile batch persistence failed namespace=");
    co_await publishFilesystemApplyResult(written->value());
    // The delta count already holds the slice's deletions; each is counted once.
    applied += written->value().changedCountForDeltaNotification();
    reportSliceApplied(start, end, batchTotal, sliceStart);
  }
  co_await complete(false, renamed, applied);
}

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::applyThroughLiveChanges(Plan plan) {
  std::optional<SourceMutationResult<std::int64_t>> moved;
  std::optional<PartialRenames> partialMoves;
  std::exception_ptr moveFailure;
  try {
    auto moving = c_.handleRenames(std::move(plan.moves), sourceId_, namespace_, type_, token_);
    moved.emplace(co_await std::move(moving));
  } catch (const PartialRenames& error) {
    partialMoves.emplace(error);
  } catch (...) {
    moveFailure = std::current_exception();
  }
  if (partialMoves || moveFailure) {
    if (partialMoves) {
      PublishingSteps::emitReconcileRenameMutationIfNeeded(c_, namespace_, partialMoves->partial);
      moveFailure = partialMoves->underlying;
    }
    LogError("Reconcile legacy rename persistence failed namespace=" + namespace_ + ": " +
                 describeException(moveFailure),
             LogCategory::startup);
    co_return;
  }
  if (moved->isStale()) co_return;
  const std::int64_t renamed = moved->value();

  std::vector<SourceChange> batch = plan.takeChanges();
  if (batch.empty()) {
    PublishingSteps::emitReconcileRenameMutationIfNeeded(c_, namespace_, renamed);
    co_await complete(true, renamed, renamed);
    co_return;
  }
  const std::size_t batchTotal = batch.size();
  for (std::size_t start = 0; start < batchTotal; start += kSliceSize) {
    if (!runIsCurrent()) co_return;
    const auto sliceStart = c_.clock_->steadyNow();
    const std::size_t end = std::min(batchTotal, start + kSliceSize);
    std::vector<SourceChange> slice = takeSlice(batch, start, end);
    // It posts its own notices and feeds the pipeline itself.
    auto processing = c_.processFileChanges(std::move(slice), namespace_, std::nullopt);
    co_await std::move(processing);
    if (!runIsCurrent()) co_return;
    reportSliceApplied(start, end, batchTotal, sliceStart);
  }
  co_await complete(false, renamed, renamed);
}

std::vector<SourceChange> SourcesCoordinator::ReconcileSourceRun::Plan::takeChanges() {
  std::vector<SourceChange> changes = std::move(added);
  changes.insert(changes.end(), std::make_move_iterator(modified.begin()),
                 std::make_move_iterator(modified.end()));
  changes.insert(changes.end(), std::make_move_iterator(deleted.begin()),
                 std::make_move_iterator(deleted.end()));
  return changes;
}

std::vector<SourceChange> SourcesCoordinator::ReconcileSourceRun::takeSlice(
    std::vector<SourceChange>& changes, std::size_t start, std::size_t end) {
  return {std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(start)),
          std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(end))};
}

void SourcesCoordinator::ReconcileSourceRun::reportSliceApplied(
    std::size_t start, std::size_t end, std::size_t batchTotal,
    std::chrono::steady_clock::time_point sliceStart) const {
  const std::size_t batches = (batchTotal + kSliceSize - 1) / kSliceSize;
  LogInfo("[ReconcileBatchTiming] namespace=" + namespace_ + " batch=" + count(start / kSliceSize + 1) + "/" +
              count(batches) + " size=" + count(end - start) +
              " elapsed=" + fixedDecimalText(secondsSince(*c_.clock_, sliceStart), 3) + "s",
          LogCategory::startup);
  progress(std::min(kSliceCeiling,
                    kPlanPercent + kSliceShare * static_cast<double>(end) / static_cast<double>(batchTotal)),
           "Applying changes (" + count(end) + "/" + count(batchTotal) + ")…");
}

// ---- Completion
// --------------------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::complete(bool batchListEmpty,
                                                                       std::int64_t renamedCount,
                                                                       std::int64_t appliedCount) {
  if (!runIsCurrent()) co_return;
  auto writing = writeCompletion(kCompletion);
  const CompletionOutcome outcome = co_await std::move(writing);
  switch (outcome) {
    case CompletionOutcome::applied:
      LogInfo("[Reconcile] Completed for " + namespace_ + " in " +
                  fixedDecimalText(secondsSince(*c_.clock_, startedAt_), 3) +
                  "s — scanned: " + std::to_string(scan_.scanned) + ", db items: " + count(items_.size()) +
                  ", applied: " + std::to_string(appliedCount),
              LogCategory::startup);
      progress(1.0, "Updated " + std::to_string(appliedCount) + " items");
      if (!batchListEmpty) PublishingSteps::emitReconcileRenameMutationIfNeeded(c_, namespace_, renamedCount);
      break;
    case CompletionOutcome::stale:
      break;
    case CompletionOutcome::failed:
      if (!batchListEmpty) PublishingSteps::emitReconcileRenameMutationIfNeeded(c_, namespace_, renamedCount);
      break;
  }
}

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::completeWithoutChanges() {
  if (!runIsCurrent()) co_return;
  auto writing = writeCompletion(kZeroChangeCompletion);
  const CompletionOutcome outcome = co_await std::move(writing);
  if (outcome == CompletionOutcome::applied) {
    progress(1.0, "No changes detected");
  }
}

// ---- Notices ---------------------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::publishFilesystemApplyResult(
    const WatcherFilesystemNormalizedBatchApplyResult& result) {
  if (!runIsCurrent()) co_return;
  watcher_batch::startPipelineWork(*c_.mainQueue_, c_.pipeline(), result.upsertResult);
  // The rows the additions retired, then the deleted ones.
  for (const auto* removed :
       {&result.upsertResult.deletedNotifications, &result.deletionResult.deletedNotifications}) {
    for (const WatcherFilesystemDeletedNotification& deleted : *removed) {
      c_.center_->post(quorvelItemDeleted,
                       itemDeletedUserInfo(deleted.stableItemId, deleted.filepath, namespace_));
    }
  }
  const std::int64_t changed =
      result.upsertResult.mutationCountForSnapshotReload + result.deletionResult.deletedCount();
  if (changed < 1) co_return;
  // Refuses a token of another namespace (logged) and a stale one (noted with the registry).
  postItemsMutated(namespace_, token_, ItemsMutationReason::delta, changed, /*requiresSnapshotReload=*/true,
                   c_.currentSetIdentifier(), c_.lifecycleRegistry_, *c_.center_, c_.automationLog());
}

}  // namespace quorvel
