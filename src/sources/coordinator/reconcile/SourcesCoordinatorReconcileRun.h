// One file-system reconcile run of a folder or vault source, from its admission to its completion.
// Only the coordinator's reconcile files include this: the run's steps are split between them
// (admission, scan and reads; plan, guard, apply and notices), and this is what they share. Every
// step runs on the main queue; the walk, the security scope and the index building go to the
// utility executor, the batches to the applier's executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>

#include "database/Item.h"
#include "database/sources/SourceAdapter.h"
#include "platform/Signpost.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/reconcile/ReconcileScan.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {

class SourcesCoordinator::ReconcileSourceRun {
 public:
  static constexpr std::string_view kSourceSignpost = "ReconcileSource";
  static constexpr std::string_view kScanSignpost = "ReconcileScan";
  static constexpr std::string_view kPlanSignpost = "ReconcilePlan";
  static constexpr std::string_view kApplySignpost = "ReconcileApply";
  static constexpr std::string_view kNoopCompletion = "reconcile.noop-completion";
  static constexpr std::string_view kZeroChangeCompletion = "reconcile.zero-change-completion";
  static constexpr std::string_view kCompletion = "reconcile.completion";
  static constexpr std::size_t kSliceSize = 100;

  ReconcileSourceRun(SourcesCoordinator& coordinator, std::string sourceNamespace, std::string reason,
                     bool force, bool requireActive, FilesystemIdentityRepairMode mode,
                     SourceRunToken runToken);

  // The whole run; returns once it has ended, whichever way.
  asio::awaitable<void> run();
  // The task of a run that requestFilesystemReconcile starts, holding the coordinator weakly: the
  // run, then the removal of the run's own entry and tracked work.
  static asio::awaitable<void> runFilesystemReconcile(std::weak_ptr<SourcesCoordinator> weak,
                                                      std::uint64_t runId, std::string sourceNamespace,
                                                      std::string reason, bool force, bool requireActive,
                                                      FilesystemIdentityRepairMode mode,
                                                      SourceRunToken runToken);

 private:
  // What the plan hands to the apply phase.
  struct Plan {
    std::vector<SourceChange> added;
    std::vector<SourceChange> modified;
    std::vector<SourceChange> deleted;
    std::vector<SourceChange> moves;
    std::size_t total() const { return added.size() + modified.size() + deleted.size() + moves.size(); }
    // The additions, modifications and deletions in that order, as one list to apply in slices.
    std::vector<SourceChange> takeChanges();
  };
  struct PlanLists {
    std::vector<SourceChange> added;
    std::vector<SourceChange> modified;
    std::vector<SourceChange> deleted;
    std::vector<SourceChange> renames;
  };
  enum class CompletionOutcome { applied, stale, failed };
  // What a repair that could not be written would have changed: its rows, by row id, and the stable
  // ids it would have moved them from and to.
  struct LeftForNextPass {
    std::set<std::int64_t> rowIds;
    std::set<std::string> stableIds;
  };

  // ---- Admission, scan and reads (SourcesCoordinatorReconcileRun.cpp) --------------------------------
  asio::awaitable<void> admitAndPrepare();
  // From the trace span on: every way out of this one runs the exit steps.
  asio::awaitable<void> scanRepairAndRead();
  // The run's task is not cancelled and the registry still accepts the run token.
  bool runIsCurrent() const;
  asio::awaitable<ReconcileScanResult> scan();
  asio::awaitable<std::optional<std::string>> unreachableRootReason(std::int64_t scannedCount);
  void startCloudStorageNotice();
  void exitSteps();
  void trace(TraceMark mark, std::string_view name, std::optional<std::string> detail = std::nullopt) const;
  void progress(std::optional<double> percent, std::string detail) const;
  // The three completion writes: "last_scan_completed" now, under the run token.
  asio::awaitable<CompletionOutcome> writeCompletion(std::string_view operation);
  std::string traceSpanName() const;
  std::string traceSpanDetail() const;

  // ---- Plan, guard, apply and notices (SourcesCoordinatorReconcileApply.cpp) --------------------------
  asio::awaitable<void> planAndApply();
  asio::awaitable<std::optional<PlanLists>> planWithPlanner();
  asio::awaitable<std::optional<PlanLists>> planBuiltIn();
  // The changes of the rows and files a repair left for the next pass go from the lists: without
  // the repair, they would delete rows whose files are there and add those files as new items.
  void leaveRepairForNextPass(PlanLists& lists) const;
  // The stable ids of rows the repair bound to files whose text it did not compare.
  std::set<std::string> rowsReboundToUnreadFiles() const;
  // Renames onto files that are not the rows' own files become additions that retire the rows.
  asio::awaitable<void> separateNewFilesFromGoneRows(PlanLists& lists);
  void guard(PlanLists& lists) const;
  asio::awaitable<void> apply(Plan plan);
  asio::awaitable<void> applyThroughApplier(Plan plan);
  asio::awaitable<void> applyThroughLiveChanges(Plan plan);
  asio::awaitable<void> complete(bool batchListEmpty, std::int64_t renamedCount, std::int64_t appliedCount);
  asio::awaitable<void> completeWithoutChanges();
  // The changes set aside into failedChanges_ on the way.
  WatcherFilesystemNormalizedBatchApplyRequest applyRequest(std::vector<SourceChange> changes);
  // Each change a batch set aside logged under the line, and tried again by a batch of its own later.
  void retrySetAsideChanges(std::string_view failureLine);
  // The pipeline work, the item-deleted notices and one items-mutated notice of an applied batch,
  // while the run is current.
  asio::awaitable<void> publishFilesystemApplyResult(
      const WatcherFilesystemNormalizedBatchApplyResult& result);
  // The changes [start, end) of the list, moved out.
  static std::vector<SourceChange> takeSlice(std::vector<SourceChange>& changes, std::size_t start,
                                             std::size_t end);
  // The timing line and the progress of a slice that went through.
  void reportSliceApplied(std::size_t start, std::size_t end, std::size_t batchTotal,
                          std::chrono::steady_clock::time_point sliceStart) const;

  SourcesCoordinator& c_;
  const std::string namespace_;
  const std::string reason_;
  const bool force_;
  const bool requireActive_;
  const FilesystemIdentityRepairMode mode_;
  const SourceRunToken token_;

  // Filled as the run goes on.
  platform::SignpostId sourceSignpost_ = platform::SignpostLog::makeId();
  bool inFlight_ = false;
  bool traceSpanBegun_ = false;
  bool scopeStarted_ = false;
  std::int64_t sourceId_ = 0;
  std::string type_;
  std::string displayName_;
  std::int64_t generation_ = 0;
  const SourceAdapter* adapter_ = nullptr;
  std::filesystem::path rootURL_;
  std::chrono::steady_clock::time_point startedAt_{};
  std::shared_ptr<std::atomic<bool>> scanCancelled_ = std::make_shared<std::atomic<bool>>(false);
  // The run task's, taken as the run begins.
  asio::cancellation_state cancellation_;
  ReconcileScanResult scan_;
  // Whether the source's folder was watched when the repair began (no folder notice stood).
  bool watchedAtStart_ = true;
  std::optional<IdentityRepairSummary> summary_;
  std::optional<LeftForNextPass> repairLeftForNextPass_;
  std::vector<Item> items_;
  // Item id to its place in items_; rows with an empty item id are left out.
  std::map<std::string, std::size_t, std::less<>> dbItemsById_;
  std::set<std::string> stableIdsNeedingHealing_;
  // Read again whatever their files' dates, as those needing healing are.
  std::set<std::string> rowsToReadAgain_;
  // Changes of the applied batches that could not be written.
  std::vector<WatcherFailedChange> failedChanges_;
};

}  // namespace quorvel
