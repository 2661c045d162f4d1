// The first half of a file-system reconcile run: the admission gates in their order, the folder and
// its security scope, the two-pass walk, the check that the folder was reachable at all, the
// identity repair and the reads of the rows the plan compares against. The second half (plan,
// guard, apply, completion) is in SourcesCoordinatorReconcileApply.cpp. Main queue.
#include <asio/cancellation_state.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Bookmark.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/CloudStorageFolders.h"
#include "sources/coordinator/SourceRootCheck.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/reconcile/SourcesCoordinatorReconcileRun.h"
#include "sources/coordinator/watchers/SourcesCoordinatorWatcherSteps.h"
#include "sources/watchers/WatcherBatchStepSupport.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRequested = "ReconcileRequested";
constexpr std::string_view kSkipped = "ReconcileSkipped";
constexpr std::string_view kFailed = "ReconcileFailed";
constexpr auto kCloudNoticeDelay = std::chrono::milliseconds(900);
constexpr std::string_view kCloudWaitDetail = "Waiting for cloud file provider permission/hydration…";

void logStartup(const std::string& line) { Log(line, LogCategory::startup); }

}  // namespace

asio::awaitable<void> SourcesCoordinator::reconcileSource(std::string sourceNamespace, std::string reason,
                                                          bool force, bool requireActive,
                                                          FilesystemIdentityRepairMode identityRepairMode,
                                                          SourceRunToken runToken) {
  assertOnMain("reconcileSource");
  // A cancelled run ends at its next check and through its exit steps, never as an exception out of
  // some await in between that would skip them.
  co_await asio::this_coro::throw_if_cancelled(false);
  ReconcileSourceRun run(*this, std::move(sourceNamespace), std::move(reason), force, requireActive,
                         identityRepairMode, std::move(runToken));
  co_await run.run();
}

SourcesCoordinator::ReconcileSourceRun::ReconcileSourceRun(SourcesCoordinator& coordinator,
                                                           std::string sourceNamespace, std::string reason,
                                                           bool force, bool requireActive,
                                                           FilesystemIdentityRepairMode mode,
                                                           SourceRunToken runToken)
    : c_(coordinator),
      namespace_(std::move(sourceNamespace)),
      reason_(std::move(reason)),
      force_(force),
      requireActive_(requireActive),
      mode_(mode),
      token_(std::move(runToken)) {}

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::run() {
  cancellation_ = co_await asio::this_coro::cancellation_state;
  trace(TraceMark::event, kRequested, reason_ + " — " + namespace_);
  c_.reconcileSignpostLog_->begin(kSourceSignpost, sourceSignpost_,
                                  "namespace=" + namespace_ + " detail=" + reason_);
  co_await admitAndPrepare();
  exitSteps();
}

// ---- Admission -----------------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::admitAndPrepare() {
  const std::string notFound = "[Reconcile] Source not found for namespace: " + namespace_;
  const std::optional<std::string> owningSetId = token_.owningSetId();
  if (!owningSetId || !runIsCurrent()) {
    LogError(notFound, LogCategory::sources);
    co_return;
  }
  auto readRow = [id = token_.sourceId](SourcesDatabase& db) { return db.sources().getSourceInfo(id); };
  auto reading = c_.read(std::move(readRow));
  const std::optional<SourceStore::SourceInfo> row = co_await std::move(reading);
  bool matches = row && row->sourceNamespace == token_.sourceNamespace &&
                 row->sourceNamespace == namespace_ && row->setId == *owningSetId;
  if (matches) matches = runIsCurrent();
  if (!matches) {
    LogError(notFound, LogCategory::sources);
    co_return;
  }
  sourceId_ = row->id;
  type_ = row->type;

  if (type_ == "mail") {
    const platform::TaskHandle mail = c_.requestMailReconcile(namespace_, reason_, std::nullopt);
    co_await mail.completion();
    co_return;
  }
  if (isBundledDemoSyntheticFilesystemNamespace(namespace_)) {
    logStartup("[Reconcile] Skipping synthetic bundled demo source " + namespace_ + " (" + reason_ + ")");
    trace(TraceMark::event, kSkipped, "bundled synthetic — " + namespace_);
    co_return;
  }
  if (c_.skipReconciliationFlag_ && !force_) {
    logStartup("[Reconcile] Skipping reconciliation for " + namespace_ + " (" + reason_ +
               ") due to --skip-reconciliation/QUORVEL_SKIP_RECONCILIATION");
    trace(TraceMark::event, kSkipped, "skip flag — " + namespace_);
    co_return;
  }
  if (requireActive_ && !c_.activeSourceNamespaces_.contains(namespace_)) {
    logStartup("[Reconcile] Skipping " + namespace_ + " (" + reason_ + ") because source is inactive");
    trace(TraceMark::event, kSkipped, "inactive — " + namespace_);
    co_return;
  }
  auto& inFlight = c_.reconciliation_.reconciliationInFlight;
  if (inFlight.contains(namespace_)) {
    logStartup("[Reconcile] Already running for " + namespace_ + ", skipping duplicate request");
    trace(TraceMark::event, kSkipped, "already running — " + namespace_);
    co_return;
  }
  inFlight.insert(namespace_);
  inFlight_ = true;

  auto naming = c_.sourceDisplayName(namespace_);
  displayName_ = co_await std::move(naming);
  if (type_ == "feedbin") {
    logStartup("[Reconcile] Skipping feedbin source " + namespace_ + " (" + reason_ +
               ") - polling covers reconciliation");
    trace(TraceMark::event, kSkipped, "feedbin — " + namespace_);
    co_return;
  }
  adapter_ = c_.database_.sources().adapter(type_);
  if (adapter_ == nullptr) {
    LogError("[Reconcile] Adapter not found for type: " + type_, LogCategory::sources);
    trace(TraceMark::event, kFailed, "missing adapter (" + type_ + ") — " + namespace_);
    co_return;
  }
  generation_ = c_.beginReconcileProgress(namespace_);

  if (!adapter_->requiresReconciliation()) {
    logStartup("[Reconcile] Skipping reconciliation for " + namespace_ + " (" + displayName_ +
               ") because source does not require it");
    auto writing = writeCompletion(kNoopCompletion);
    const CompletionOutcome outcome = co_await std::move(writing);
    switch (outcome) {
      case CompletionOutcome::applied:
        progress(1.0, "No reconciliation needed");
        trace(TraceMark::event, kSkipped, "no reconciliation needed — " + displayName_);
        break;
      case CompletionOutcome::stale:
        break;
      case CompletionOutcome::failed:
        trace(TraceMark::event, kFailed, "completion persistence — " + displayName_);
        break;
    }
    co_return;
  }

  auto resolving = c_.resolveSourceURL(namespace_);
  const std::optional<fs::path> root = co_await std::move(resolving);
  if (!root) {
    LogError("[Reconcile] Could not resolve URL for namespace: " + namespace_, LogCategory::sources);
    trace(TraceMark::event, kFailed, "bookmark/URL resolution failed — " + namespace_);
    co_return;
  }
  rootURL_ = *root;
  trace(TraceMark::begin, traceSpanName(), traceSpanDetail());
  traceSpanBegun_ = true;
  progress(0.0, "Preparing…");
  startedAt_ = c_.clock_->steadyNow();
  co_await scanRepairAndRead();
}

// ---- Scan, repair and reads --------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::scanRepairAndRead() {
  if (isUnderCloudStorage(namespace_)) startCloudStorageNotice();

  auto startAccess = [folder = rootURL_] { return platform::Bookmark::startAccessing(folder); };
  auto starting = platform::runOn(c_.utilityExecutor(), std::move(startAccess));
  scopeStarted_ = co_await std::move(starting);

  progress(0.0, "Starting…");
  const platform::SignpostId scanSignpost = platform::SignpostLog::makeId();
  c_.reconcileSignpostLog_->begin(kScanSignpost, scanSignpost,
                                  "namespace=" + namespace_ + " detail=" + reason_);
  auto scanning = scan();
  scan_ = co_await std::move(scanning);
  if (!runIsCurrent()) co_return;
  PublishingSteps::endReconcileSignpost(
      c_, kScanSignpost, scanSignpost,
      "scanned=" + std::to_string(scan_.scanned) + " total=" + std::to_string(scan_.total));

  // A folder that could not be read at all scans as empty, which the plan would take for "every
  // file was removed".
  auto checking = unreachableRootReason(scan_.scanned);
  const std::optional<std::string> unreachable = co_await std::move(checking);
  if (!runIsCurrent()) co_return;
  if (unreachable) {
    LogError(
        "[Reconcile] Source folder not reachable for namespace: " + namespace_ + " (" + *unreachable + ")",
        LogCategory::sources);
    trace(TraceMark::event, kFailed, "unreachable folder — " + namespace_);
    co_return;
  }

  std::vector<IdentityCurrentFile> currentFiles;
  currentFiles.reserve(scan_.files.size());
  for (const auto& [stableId, file] : scan_.files)
    currentFiles.push_back({stableId, file.path, file.modified, {}});
  // While the source's folder is not watched (its watcher could not start, or it is not the folder
  // that was added), the run writes no repair and deletes nothing: what it cannot follow it does
  // not take for gone.
  watchedAtStart_ = !c_.folderNotices_.contains(namespace_);
  std::exception_ptr repairFailure;
  try {
    auto repairing = c_.runFilesystemIdentityRepair(
        sourceId_, namespace_, type_, rootURL_, std::move(currentFiles),
        watchedAtStart_ ? mode_ : FilesystemIdentityRepairMode::dryRun, token_);
    summary_ = co_await std::move(repairing);
  } catch (const IdentityRepairWriteFailed& failure) {
    // What the write would have changed waits for the next pass; the rest of the run goes on, so
    // that the rows of files deleted meanwhile go (and their UUIDs with them) instead of staying
    // for new files on their numbers to take.
    LogError("Identity repair persistence failed namespace=" + namespace_ + ": " + failure.what(),
             LogCategory::database);
    summary_ = failure.summary;
    LeftForNextPass left;
    for (const IdentityRewriteCandidate& rewrite : failure.rewrites) {
      left.rowIds.insert(rewrite.itemRowId);
      left.stableIds.insert(rewrite.expectedStableId);
      left.stableIds.insert(rewrite.newStableId);
    }
    for (const IdentityMergeCandidate& merge : failure.merges) {
      left.rowIds.insert(merge.canonicalRowId);
      left.rowIds.insert(merge.duplicateRowId);
    }
    repairLeftForNextPass_ = std::move(left);
  } catch (...) {
    repairFailure = std::current_exception();
  }
  if (repairFailure) {
    LogError("Identity repair persistence failed namespace=" + namespace_ + ": " +
                 describeException(repairFailure),
             LogCategory::database);
    trace(TraceMark::event, kFailed, "identity repair persistence — " + displayName_);
    co_return;
  }
  if (!summary_) co_return;
  if (!runIsCurrent()) co_return;

  auto readItems = [ns = namespace_](SourcesDatabase& db) { return db.items().getAllItems(ns); };
  auto readingItems = c_.read(std::move(readItems));
  items_ = co_await std::move(readingItems);
  if (!runIsCurrent()) co_return;
  auto readLegacy = [id = sourceId_](SourcesDatabase& db) {
    return db.items().getStableIdsWithLegacyTruncatedContentSignature(id);
  };
  auto readingLegacy = c_.read(std::move(readLegacy));
  std::vector<std::string> legacy = co_await std::move(readingLegacy);
  if (!runIsCurrent()) co_return;

  // The rows stay where they are; the index only points into them.
  auto index = [&items = items_, legacy = std::move(legacy)] {
    std::map<std::string, std::size_t, std::less<>> byId;
    for (std::size_t at = 0; at < items.size(); ++at) {
      if (!items[at].itemId.empty()) byId.emplace(items[at].itemId, at);
    }
    return std::pair(std::move(byId), std::set<std::string>(legacy.begin(), legacy.end()));
  };
  auto indexing = platform::runOn(c_.utilityExecutor(), std::move(index));
  std::tie(dbItemsById_, stableIdsNeedingHealing_) = co_await std::move(indexing);
  co_await planAndApply();
}

asio::awaitable<ReconcileScanResult> SourcesCoordinator::ReconcileSourceRun::scan() {
  if (!runIsCurrent()) scanCancelled_->store(true);
  ReconcileScanRequest request;
  request.root = rootURL_;
  request.isObsidian = type_ == "obsidian";
  request.supportedExtensions = adapter_->supportedExtensions();
  request.cancelled = scanCancelled_.get();
  request.clock = c_.clock_;
  request.listingError = c_.options_.sourceRootCheck.listingError;
  request.fileIdentity = c_.options_.sourceFileIdentity;
  request.statusErrno = c_.options_.sourceFileStatusErrno;
  // The reports hop back to the main queue on their own and are dropped there once the run's
  // token or progress generation has moved on.
  auto report = [weak = c_.weak_from_this(), main = c_.mainQueue_->executor(), token = token_,
                 ns = namespace_, name = displayName_,
                 generation = generation_](std::optional<double> percent, std::string detail) {
    asio::post(main, [weak, token, ns, name, generation, percent, detail = std::move(detail)] {
      const std::shared_ptr<SourcesCoordinator> self = weak.lock();
      if (!self || !self->lifecycleRegistry_.isCurrent(token)) return;
      self->emitReconcileProgress(ns, name, generation, percent, detail);
    });
  };
  request.onCounted = [report](std::int64_t counted) {
    report(std::nullopt, "Preparing… counted " + std::to_string(counted) + " files");
  };
  request.onScanned = [report](std::int64_t scanned, std::int64_t denominator, double fraction) {
    report(fraction, "Scanning " + std::to_string(scanned) + "/" + std::to_string(denominator) + " files…");
  };

  // Cancelling the run's task stops the walk at its next entry.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([flag = scanCancelled_](asio::cancellation_type) { flag->store(true); });
  }
  auto walk = [request = std::move(request), keep = scanCancelled_] { return ReconcileScan::run(request); };
  auto walking = platform::runOn(c_.utilityExecutor(), std::move(walk));
  ReconcileScanResult result = co_await std::move(walking);
  if (slot.is_connected()) slot.clear();
  co_return result;
}

asio::awaitable<std::optional<std::string>> SourcesCoordinator::ReconcileSourceRun::unreachableRootReason(
    std::int64_t scannedCount) {
  auto checking = WatcherSteps::unreachableRootReason(c_, sourceId_, namespace_, rootURL_, scannedCount);
  co_return co_await std::move(checking);
}

void SourcesCoordinator::ReconcileSourceRun::startCloudStorageNotice() {
  auto notice = [](std::weak_ptr<SourcesCoordinator> weak, platform::Clock& clock, SourceRunToken token,
                   std::string ns, std::string name, std::int64_t generation) -> asio::awaitable<void> {
    try {
      co_await clock.sleep(kCloudNoticeDelay);
    } catch (const std::system_error&) {
      // A cancelled wait counts as elapsed.
    }
    const std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self || !self->reconciliation_.reconciliationInFlight.contains(ns) ||
        !self->lifecycleRegistry_.isCurrent(token)) {
      co_return;
    }
    self->emitReconcileProgress(ns, name, generation, std::nullopt, std::string(kCloudWaitDetail));
  };
  platform::coSpawn(c_.mainQueue_->executor(),
                    notice(c_.weak_from_this(), *c_.clock_, token_, namespace_, displayName_, generation_));
}

// ---- Shared steps --------------------------------------------------------------------------------------

bool SourcesCoordinator::ReconcileSourceRun::runIsCurrent() const {
  if (cancellation_.cancelled() != asio::cancellation_type::none) return false;
  return c_.lifecycleRegistry_.isCurrent(token_);
}

void SourcesCoordinator::ReconcileSourceRun::exitSteps() {
  if (scopeStarted_) WatcherSteps::endSecurityScopedAccess(c_, rootURL_);
  if (traceSpanBegun_) trace(TraceMark::end, traceSpanName(), traceSpanDetail());
  if (inFlight_) c_.reconciliation_.reconciliationInFlight.erase(namespace_);
  PublishingSteps::endReconcileSignpost(c_, kSourceSignpost, sourceSignpost_, reason_);
}

void SourcesCoordinator::ReconcileSourceRun::trace(TraceMark mark, std::string_view name,
                                                   std::optional<std::string> detail) const {
  c_.trace(mark, name, detail ? std::optional<std::string_view>(*detail) : std::nullopt);
}

void SourcesCoordinator::ReconcileSourceRun::progress(std::optional<double> percent,
                                                      std::string detail) const {
  c_.emitReconcileProgress(namespace_, displayName_, generation_, percent, std::move(detail));
}

std::string SourcesCoordinator::ReconcileSourceRun::traceSpanName() const {
  return "Reconcile." + std::to_string(sourceId_);
}
std::string SourcesCoordinator::ReconcileSourceRun::traceSpanDetail() const {
  return displayName_ + " — " + reason_;
}

asio::awaitable<SourcesCoordinator::ReconcileSourceRun::CompletionOutcome>
SourcesCoordinator::ReconcileSourceRun::writeCompletion(std::string_view operation) {
  auto record = [&db = c_.database_, &registry = c_.lifecycleRegistry_, token = token_, operation,
                 completedAt = c_.clock_->wallNow()] {
    return db.performSourceMutation(token, registry, std::nullopt, /*requireActive=*/true, operation, [&] {
      db.setKVThrowing(token.sourceId, SourceStore::kLastScanCompletedKey,
                       SourceStore::lastScanCompletedText(completedAt), operation);
    });
  };
  std::optional<SourceMutationResult<void>> written;
  std::exception_ptr failure;
  try {
    auto writing = c_.writeThrowing(std::move(record));
    written.emplace(co_await std::move(writing));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The no-op completion's failure is a database line; the two after a plan are run lines.
    LogError(
        "Reconcile completion persistence failed namespace=" + namespace_ + ": " + describeException(failure),
        operation == kNoopCompletion ? LogCategory::database : LogCategory::startup);
    co_return CompletionOutcome::failed;
  }
  co_return written->isApplied() ? CompletionOutcome::applied : CompletionOutcome::stale;
}

}  // namespace quorvel
