// One batch of file changes of a source brought into the item store: the batch normalised once
// (away from the main queue), the source and the run token the batch may write under, then its
// upserts, renames and deletions in that order, every deleted item and the batch as a whole
// announced, and one normalisation, pipeline and timing line logged. Runs on the main queue; the
// database, the normaliser and the batch applier work on their own queues meanwhile. Every write checks the
// run token again, so a batch whose source was switched off, removed or restarted ends quietly where it is.
#include "sources/coordinator/SourcesCoordinator.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/LibraryStorageHealth.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/watchers/SourcesCoordinatorWatcherSteps.h"
#include "sources/watchers/WatcherBatchStepSupport.h"
#include "sources/watchers/WatcherEventNormalizer.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {

namespace {

constexpr std::string_view kOcrCompletedKey = "ocrCompleted";
constexpr std::string_view kLegacyDeleteOperation = "watcher.legacy-delete";

constexpr std::string_view kUpsertFailure = "Watcher upsert persistence failed namespace=";
constexpr std::string_view kRenameFailure = "Watcher rename persistence failed namespace=";
constexpr std::string_view kDeletionFailure = "Watcher deletion persistence failed namespace=";
constexpr std::string_view kLegacyDeletionFailure = "Watcher legacy deletion persistence failed namespace=";

// Deleted items announced in one turn of the main queue.
constexpr std::size_t kDeletedNoticesPerTurn = 1'000;

using SteadyTime = std::chrono::steady_clock::time_point;

std::string counterSummary(const std::map<std::string, std::int64_t, std::less<>>& counts) {
  std::string text;
  for (const auto& [key, count] : counts) {
    if (!text.empty()) text += ", ";
    text += key + "=" + std::to_string(count);
  }
  return text;
}

double secondsBetween(SteadyTime start, SteadyTime end) {
  return std::chrono::duration<double>(end - start).count();
}

// A batch that only tells of finished text recognition changes nothing the timeline shows.
bool isOcrOnlyBatch(const NormalizedWatcherBatch& batch) {
  if (batch.upserts.empty() || !batch.renames.empty() || !batch.deletions.empty()) return false;
  for (const NormalizedWatcherEvent& event : batch.upserts) {
    if (event.changeType.kind != SourceChangeType::Kind::modified) return false;
    if (!watcher_batch::metadataFlag(event.metadata, kOcrCompletedKey)) return false;
  }
  return true;
}

bool isFilesystemSourceType(std::string_view sourceType) {
  return sourceType == "folder" || sourceType == "obsidian";
}

}  // namespace

std::string SourcesCoordinator::WatcherProcessingMetrics::extractionSummary() const {
  return counterSummary(extractionOutcomeCounts);
}

std::string SourcesCoordinator::WatcherProcessingMetrics::decisionSummary() const {
  return counterSummary(materializationDecisionCounts);
}

// A batch whose source and run token are settled, taken through its steps in order. Lives in one
// processFileChanges call, on the main queue.
class SourcesCoordinator::FileChangeBatch {
 public:
  FileChangeBatch(SourcesCoordinator& coordinator, std::string sourceNamespace,
                  SourceStore::SourceInfo source, SourceRunToken runToken)
      : coordinator_(coordinator),
        namespace_(std::move(sourceNamespace)),
        source_(std::move(source)),
        runToken_(std::move(runToken)) {}
  ~FileChangeBatch() {
    if (diskTicket_) coordinator_.refusedWatcherBatches_.leave(*diskTicket_);
  }
  FileChangeBatch(const FileChangeBatch&) = delete;
  FileChangeBatch& operator=(const FileChangeBatch&) = delete;

  // The batch as normalised, and the seconds that took.
  asio::awaitable<void> run(NormalizedWatcherBatch batch, double normalizeSeconds,
                            std::optional<std::string> expectedWatcherIdentityToken) {
    const SourceAdapter* adapter = coordinator_.database_.sources().adapter(source_.type);

    normalizeSeconds_ = normalizeSeconds;
    LogInfo("[WatcherNormalize] namespace=" + namespace_ + " input=" + std::to_string(batch.inputCount) +
                " output=" + std::to_string(batch.outputCount()) + " upsert=" +
                std::to_string(batch.upserts.size()) + " rename=" + std::to_string(batch.renames.size()) +
                " delete=" + std::to_string(batch.deletions.size()),
            LogCategory::fileWatcher);
    ocrOnly_ = isOcrOnlyBatch(batch);

    // Behind the batches that wait for the disk, so that changes are applied in the order seen.
    if (coordinator_.refusedWatcherBatches_.anyWaiting()) {
      auto waiting = waitForDiskTurn();
      if (!co_await std::move(waiting)) co_return;
    }
    if (!batch.upserts.empty()) {
      if (adapter == nullptr) {
        // Nor are its renames and deletions applied: a batch never skips a step.
        LogError("processFileChanges: No adapter found for source type: " + source_.type,
                 LogCategory::sources);
        co_return;
      }
      auto storing = untilTheDiskTakesIt(
          [&] { return storeUpserts(batch.upserts, *adapter, expectedWatcherIdentityToken); },
          changesOf(batch.upserts), kUpsertFailure);
      if (!co_await std::move(storing)) co_return;
    }
    std::vector<SourceChange> renames;
    for (const NormalizedWatcherRenameEvent& rename : batch.renames)
      renames.push_back(rename.asSourceChange());
    auto renaming =
        untilTheDiskTakesIt([&] { return applyRenames(batch.renames); }, std::move(renames), kRenameFailure);
    if (!co_await std::move(renaming)) co_return;
    if (isFilesystemSourceType(source_.type)) {
      auto deleting = untilTheDiskTakesIt([&] { return applyBatchDeletions(batch.deletions); },
                                          changesOf(batch.deletions), kDeletionFailure);
      if (!co_await std::move(deleting)) co_return;
    } else {
      auto deleting = untilTheDiskTakesIt([&] { return applyLegacyDeletions(batch.deletions); },
                                          changesOf(batch.deletions), kLegacyDeletionFailure);
      if (!co_await std::move(deleting)) co_return;
    }
    // A change applied now ends the attempts an earlier failure of its path started; one that failed
    // is tried again later.
    std::vector<std::string> applied;
    for (const std::string& path : batchPaths(batch)) {
      const bool failed =
          std::any_of(failedChanges_.begin(), failedChanges_.end(),
                      [&](const WatcherFailedChange& one) { return one.change.path == path; });
      const bool unread = std::find(metrics_.unreadablePaths.begin(), metrics_.unreadablePaths.end(), path) !=
                          metrics_.unreadablePaths.end();
      if (!failed && !unread) applied.push_back(path);
    }
    coordinator_.unreadableFiles().settle(namespace_, applied, {});
    if (!failedChanges_.empty()) {
      std::vector<SourceChange> again;
      for (WatcherFailedChange& failed : failedChanges_) again.push_back(std::move(failed.change));
      coordinator_.unreadableFiles().retryFailedChanges(namespace_, again);
    }
  }

 private:
  // How a step ended: applied (each change it could not write set aside for a later attempt), ended
  // the batch (stale), failed as a whole (its changes are tried again later, and the batch goes on),
  // or refused by the library's disk, which the file layer reports within the write that met it,
  // before the failure comes back here.
  enum class StepEnd { done, stale, failed, refusedByDisk };

  StepEnd failedStep() const {
    return coordinator_.database_.storageHealth().fault() ? StepEnd::refusedByDisk : StepEnd::failed;
  }

  // Every path the batch's changes name.
  static std::vector<std::string> batchPaths(const NormalizedWatcherBatch& batch) {
    std::vector<std::string> paths;
    for (const NormalizedWatcherEvent& event : batch.upserts) paths.push_back(event.path);
    for (const NormalizedWatcherRenameEvent& rename : batch.renames) paths.push_back(rename.to);
    for (const NormalizedWatcherEvent& event : batch.deletions) paths.push_back(event.path);
    return paths;
  }

  static std::vector<SourceChange> changesOf(const std::vector<NormalizedWatcherEvent>& events) {
    std::vector<SourceChange> changes;
    changes.reserve(events.size());
    for (const NormalizedWatcherEvent& event : events) changes.push_back(event.asSourceChange());
    return changes;
  }

  // Runs a step until it ends otherwise than refused by the disk: a refused step waits until the
  // disk takes writes and its turn behind earlier refused batches has come, then runs again with the
  // same changes (every write of a step is whole per item, so what it had applied is applied again
  // unchanged). A step that failed, or some changes of which could not be written, does not end the
  // batch: those changes (all of the step's when it failed as a whole) are tried again by a batch of
  // their own later, each failure logged under the step's line. False when the batch ends here.
  template <class Step>
  asio::awaitable<bool> untilTheDiskTakesIt(Step step, std::vector<SourceChange> stepChanges,
                                            std::string_view failureLine) {
    for (;;) {
      const std::size_t setAsideBefore = failedChanges_.size();
      auto running = step();
      const StepEnd end = co_await std::move(running);
      if (end == StepEnd::stale) co_return false;
      if (end == StepEnd::refusedByDisk) {
        failedChanges_.resize(setAsideBefore);
        auto waiting = waitForDiskTurn();
        if (!co_await std::move(waiting)) co_return false;
        continue;
      }
      if (end == StepEnd::failed) {
        failedChanges_.resize(setAsideBefore);
        for (SourceChange& change : stepChanges) failedChanges_.push_back({std::move(change), {}});
      }
      for (std::size_t i = setAsideBefore; i < failedChanges_.size(); ++i) {
        if (failedChanges_[i].error.empty()) continue;
        LogError(std::string(failureLine) + namespace_ + ": " + failedChanges_[i].change.path + ": " +
                     failedChanges_[i].error,
                 LogCategory::fileWatcher);
      }
      co_return tokenIsCurrent();
    }
  }

  // Takes a place in the line of refused batches (kept until the batch ends) and waits, on the
  // clock, until the disk takes writes and this batch is first in line. False when its run ended or
  // its task was cancelled meanwhile.
  asio::awaitable<bool> waitForDiskTurn() {
    RefusedWatcherBatches& line = coordinator_.refusedWatcherBatches_;
    if (!diskTicket_) {
      diskTicket_ = line.join();
      LogWarning("Watcher batch waits until the library's disk takes writes again namespace=" + namespace_,
                 LogCategory::fileWatcher);
    }
    LibraryStorageHealth& health = coordinator_.database_.storageHealth();
    while (health.fault() || !line.isTurn(*diskTicket_)) {
      try {
        auto sleeping = coordinator_.clock_->sleep(LibraryStorageHealth::kWaitPollInterval);
        co_await std::move(sleeping);
      } catch (const std::system_error&) {
        co_return false;
      }
      if (!tokenIsCurrent() || co_await platform::isCancelled()) co_return false;
    }
    LogInfo("Watcher batch goes on: the library's disk takes writes again namespace=" + namespace_,
            LogCategory::fileWatcher);
    co_return true;
  }

  SteadyTime now() const { return coordinator_.clock_->steadyNow(); }
  bool tokenIsCurrent() const { return coordinator_.lifecycleRegistry_.isCurrent(runToken_); }

  asio::awaitable<StepEnd> storeUpserts(std::vector<NormalizedWatcherEvent> events,
                                        const SourceAdapter& adapter,
                                        std::optional<std::string> expectedWatcherIdentityToken) {
    const SteadyTime started = now();
    std::vector<std::string> readPaths;
    readPaths.reserve(events.size());
    for (const NormalizedWatcherEvent& event : events) readPaths.push_back(event.path);
    std::optional<SourceMutationResult<WatcherProcessingMetrics>> stored;
    const std::size_t setAsideBefore = failedChanges_.size();
    try {
      auto storing = coordinator_.processSpecificFiles(
          std::move(events), source_.id, namespace_, source_.type, adapter, runToken_,
          std::move(expectedWatcherIdentityToken), &failedChanges_);
      stored.emplace(co_await std::move(storing));
    } catch (const WatcherPartialApplyError<WatcherProcessingMetrics>& error) {
      announceRemoved(error.partial.deletedNotifications);
      publish(error.partial.mutationCountForSnapshotReload);
      logFailure(kUpsertFailure, error.underlying);
    } catch (...) {
      logFailure(kUpsertFailure, std::current_exception());
    }
    if (!stored) co_return failedStep();
    if (stored->isStale()) co_return StepEnd::stale;
    metrics_ = std::move(*stored).value();
    announceRemoved(metrics_.deletedNotifications);
    if (isFilesystemSourceType(source_.type)) {
      // A file whose write failed is not settled by its read: its change is tried again.
      std::erase_if(readPaths, [&](const std::string& path) {
        return std::any_of(failedChanges_.begin() + static_cast<std::ptrdiff_t>(setAsideBefore),
                           failedChanges_.end(),
                           [&](const WatcherFailedChange& failed) { return failed.change.path == path; });
      });
      coordinator_.unreadableFiles().settle(namespace_, readPaths, metrics_.unreadablePaths);
    }
    upsertSeconds_ = secondsBetween(started, now());
    co_return StepEnd::done;
  }

  asio::awaitable<StepEnd> applyRenames(std::vector<NormalizedWatcherRenameEvent> renames) {
    std::vector<SourceChange> changes;
    changes.reserve(renames.size());
    for (const NormalizedWatcherRenameEvent& rename : renames) changes.push_back(rename.asSourceChange());
    std::optional<SourceMutationResult<std::int64_t>> renamed;
    try {
      auto renaming = coordinator_.handleRenames(std::move(changes), source_.id, namespace_, source_.type,
                                                 runToken_, &failedChanges_);
      renamed.emplace(co_await std::move(renaming));
    } catch (const WatcherPartialApplyError<std::int64_t>& error) {
      publish(metrics_.mutationCountForSnapshotReload + error.partial);
      logFailure(kRenameFailure, error.underlying);
    } catch (...) {
      logFailure(kRenameFailure, std::current_exception());
    }
    if (!renamed) co_return failedStep();
    if (renamed->isStale()) co_return StepEnd::stale;
    renameCount_ = renamed->value();
    co_return StepEnd::done;
  }

  // Folders and vaults: one request to the batch applier, off the main queue.
  asio::awaitable<StepEnd> applyBatchDeletions(std::vector<NormalizedWatcherEvent> deletions) {
    using PartialDeletions = WatcherPartialApplyError<WatcherFilesystemDeletionApplyResult>;
    const SteadyTime started = now();
    // A file that is gone is not read again.
    std::vector<std::string> gonePaths;
    for (const NormalizedWatcherEvent& event : deletions) gonePaths.push_back(event.path);
    coordinator_.unreadableFiles().settle(namespace_, gonePaths, {});
    WatcherFilesystemDeletionApplyRequest request{&coordinator_.database_,
                                                  source_.id,
                                                  source_.type,
                                                  runToken_,
                                                  &coordinator_.lifecycleRegistry_,
                                                  std::move(deletions),
                                                  /*allowGlobalFilepathFallback=*/false,
                                                  &failedChanges_};
    std::optional<SourceMutationResult<WatcherFilesystemDeletionApplyResult>> deleted;
    try {
      auto deleting = platform::awaitOn(coordinator_.batchExecutor(),
                                        WatcherFilesystemBatchApplier::applyDeletions(std::move(request)));
      deleted.emplace(co_await std::move(deleting));
    } catch (const PartialDeletions& error) {
      if (tokenIsCurrent()) {
        for (const WatcherFilesystemDeletedNotification& notification : error.partial.deletedNotifications) {
          postItemDeleted(notification.stableItemId, notification.filepath);
        }
        publish(changedCount(error.partial.deletedCount()));
      }
      logFailure(kDeletionFailure, error.underlying);
    } catch (...) {
      logFailure(kDeletionFailure, std::current_exception());
    }
    if (!deleted) co_return failedStep();
    if (deleted->isStale() || !tokenIsCurrent()) co_return StepEnd::stale;

    const double deletionSeconds = secondsBetween(started, now());
    logPipelineSummaryIfAny();
    const SteadyTime notifyStart = now();
    if (tokenIsCurrent()) {
      const WatcherFilesystemDeletionApplyResult& result = deleted->value();
      std::size_t posted = 0;
      for (const WatcherFilesystemDeletedNotification& notification : result.deletedNotifications) {
        // The main queue takes a turn between runs of notices: the deletion of thousands of files
        // does not hold the window for all of them at once.
        if (posted > 0 && posted % kDeletedNoticesPerTurn == 0) co_await platform::yieldNow();
        postItemDeleted(notification.stableItemId, notification.filepath);
        ++posted;
      }
      publish(changedCount(result.deletedCount()));
    }
    logTiming(deletionSeconds, secondsBetween(notifyStart, now()));
    co_return StepEnd::done;
  }

  // Every other source type: one strict write per item, each announced once it is gone.
  asio::awaitable<StepEnd> applyLegacyDeletions(std::vector<NormalizedWatcherEvent> deletions) {
    SourcesDatabase& database = coordinator_.database_;
    SourceLifecycleRegistry& registry = coordinator_.lifecycleRegistry_;
    const SteadyTime started = now();
    std::int64_t deletedCount = 0;
    for (const NormalizedWatcherEvent& event : deletions) {
      auto find = [sourceId = source_.id, stableId = watcher_batch::metadataItemId(event.metadata),
                   path = event.path](SourcesDatabase& db) {
        return watcher_batch::findDeletionTarget(db, sourceId, stableId, path);
      };
      auto finding = coordinator_.read(std::move(find));
      const std::optional<watcher_batch::DeletionTarget> target = co_await std::move(finding);
      if (!target) continue;

      const std::int64_t rowId = target->rowId;
      auto remove = [&database, &registry, token = runToken_, rowId] {
        return database.performSourceMutation(
            token, registry, rowId, /*requireActive=*/true, kLegacyDeleteOperation,
            [&] { database.items().deleteItemWithArtifactsThrowing(rowId, kLegacyDeleteOperation); });
      };
      std::optional<SourceMutationResult<void>> written;
      try {
        auto writing = coordinator_.writeThrowing(std::move(remove));
        written.emplace(co_await std::move(writing));
      } catch (...) {
        publish(changedCount(deletedCount));
        logFailure(kLegacyDeletionFailure, std::current_exception());
      }
      if (!written) co_return failedStep();
      if (written->isStale() || !tokenIsCurrent()) co_return StepEnd::stale;
      ++deletedCount;
      postItemDeleted(target->stableId.value_or(std::string()), event.path);
    }

    const double deletionSeconds = secondsBetween(started, now());
    logPipelineSummaryIfAny();
    const SteadyTime notifyStart = now();
    publish(changedCount(deletedCount));
    logTiming(deletionSeconds, secondsBetween(notifyStart, now()));
    co_return StepEnd::done;
  }

  std::int64_t changedCount(std::int64_t deletedCount) const {
    return metrics_.mutationCountForSnapshotReload + renameCount_ + deletedCount;
  }

  // One items-mutated notice for the batch; the checked writer refuses a token of another
  // namespace and notes a stale one.
  void publish(std::int64_t count) const {
    if (ocrOnly_ || count <= 0) return;
    postItemsMutated(namespace_, runToken_, ItemsMutationReason::delta, count,
                     /*requiresSnapshotReload=*/true, coordinator_.currentSetIdentifier(),
                     coordinator_.lifecycleRegistry_, *coordinator_.center_, coordinator_.automationLog());
  }

  // The items the upserts removed because their identities left them.
  void announceRemoved(const std::vector<WatcherFilesystemDeletedNotification>& removed) const {
    if (!tokenIsCurrent()) return;
    for (const WatcherFilesystemDeletedNotification& notification : removed) {
      postItemDeleted(notification.stableItemId, notification.filepath);
    }
  }

  void postItemDeleted(const std::string& stableId, const std::string& filepath) const {
    coordinator_.center_->post(quorvelItemDeleted, itemDeletedUserInfo(stableId, filepath, namespace_));
  }

  void logFailure(std::string_view prefix, const std::exception_ptr& error) const {
    LogError(std::string(prefix) + namespace_ + ": " + describeException(error), LogCategory::fileWatcher);
  }

  void logPipelineSummaryIfAny() const {
    if (metrics_.extractionOutcomeCounts.empty() && metrics_.materializationDecisionCounts.empty()) return;
    LogInfo("[WatcherPipeline] namespace=" + namespace_ + " sourceType=" + source_.type + " extraction={" +
                metrics_.extractionSummary() + "} materialization={" + metrics_.decisionSummary() + "}",
            LogCategory::fileWatcher);
  }

  void logTiming(double deletionSeconds, double notifySeconds) const {
    LogInfo("[WatcherTiming] namespace=" + namespace_ + " sourceType=" + source_.type + " normalize=" +
                fixedDecimalText(normalizeSeconds_, 3) + "s upserts=" + fixedDecimalText(upsertSeconds_, 3) +
                "s deletions=" + fixedDecimalText(deletionSeconds, 3) +
                "s notify=" + fixedDecimalText(notifySeconds, 3) + "s",
            LogCategory::fileWatcher);
  }

  SourcesCoordinator& coordinator_;
  const std::string namespace_;
  const SourceStore::SourceInfo source_;
  const SourceRunToken runToken_;
  WatcherProcessingMetrics metrics_;
  std::int64_t renameCount_ = 0;
  bool ocrOnly_ = false;
  double normalizeSeconds_ = 0;
  double upsertSeconds_ = 0;
  // Its place in the line of batches the disk refused, once it took one.
  std::optional<RefusedWatcherBatches::Ticket> diskTicket_;
  // Changes of its steps that could not be written, tried again once the batch is through.
  std::vector<WatcherFailedChange> failedChanges_;
};

// A source's batches are taken in one after another, in the order they came: a later batch's re-bind
// onto a file number must find the deletion of an earlier batch that freed it applied, and a later
// deletion must find the earlier rows in place.
asio::awaitable<void> SourcesCoordinator::processFileChanges(
    std::vector<SourceChange> changes, std::string sourceNamespace,
    std::optional<std::string> expectedWatcherIdentityToken) {
  assertOnMain("processFileChanges");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const platform::TaskHandle earlier = lastFileBatchByNamespace_[sourceNamespace];
  const platform::TaskHandle batch = platform::coSpawn(
      mainQueue_->executor(),
      [](std::shared_ptr<SourcesCoordinator> self, platform::TaskHandle earlier,
         std::vector<SourceChange> changes, std::string sourceNamespace,
         std::optional<std::string> token) -> asio::awaitable<void> {
        co_await earlier.completion();
        co_await WatcherSteps::applyFileChanges(*self, std::move(changes), std::move(sourceNamespace),
                                                std::move(token));
      }(keepAlive, earlier, std::move(changes), sourceNamespace, std::move(expectedWatcherIdentityToken)));
  lastFileBatchByNamespace_[sourceNamespace] = batch;
  co_await batch.completion();
  const auto last = lastFileBatchByNamespace_.find(sourceNamespace);
  if (last != lastFileBatchByNamespace_.end() && last->second == batch) lastFileBatchByNamespace_.erase(last);
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::applyFileChanges(
    SourcesCoordinator& self, std::vector<SourceChange> changes, std::string sourceNamespace,
    std::optional<std::string> expectedWatcherIdentityToken) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();

  // Normalised away from the main queue, which resolving every path on disk would hold up for as
  // long as a batch of thousands of files takes; the source's earlier batches are through already.
  const SteadyTime normalizeStart = self.clock_->steadyNow();
  auto normalize = [changes = std::move(changes)] { return WatcherEventNormalizer::normalize(changes); };
  auto normalizing = platform::runOn(self.utilityExecutor(), std::move(normalize));
  NormalizedWatcherBatch normalized = co_await std::move(normalizing);
  const double normalizeSeconds = secondsBetween(normalizeStart, self.clock_->steadyNow());

  auto lookup = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceInfo(sourceNamespace);
  };
  auto reading = self.read(std::move(lookup));
  const std::optional<SourceStore::SourceInfo> source = co_await std::move(reading);
  if (!source || !source->isActive) {
    LogError("processFileChanges: Source not found for namespace: " + sourceNamespace, LogCategory::sources);
    co_return;
  }

  std::optional<SourceRunToken> runToken;
  if (expectedWatcherIdentityToken) {
    // Only the watcher start that reported the batch may write it, and only while its run lasts.
    const auto running = self.sourceWatchers_.find(sourceNamespace);
    if (running == self.sourceWatchers_.end() ||
        running->second.identityToken != *expectedWatcherIdentityToken ||
        !self.lifecycleRegistry_.isCurrent(running->second.runToken)) {
      co_return;
    }
    runToken = running->second.runToken;
  } else {
    runToken = self.lifecycleToken(*source, SourceRunDomain::ingestion);
    if (!runToken) co_return;
  }

  FileChangeBatch batch(self, std::move(sourceNamespace), *source, std::move(*runToken));
  auto applying = batch.run(std::move(normalized), normalizeSeconds, std::move(expectedWatcherIdentityToken));
  co_await std::move(applying);
}

}  // namespace quorvel
