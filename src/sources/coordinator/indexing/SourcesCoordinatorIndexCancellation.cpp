// Taking work out of the index queue and stopping the run that drains it: a new epoch makes every
// step of the running run stale at its next check, a new generation leaves the run nothing to change.
#include <optional>
#include <string>
#include <string_view>

#include "core/diagnostics/LogManager.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/indexing/SourcesCoordinatorIndexRunSteps.h"

namespace quorvel {

// Work is withdrawn at three strengths: everything, one namespace from the queue, or one namespace
// along with the run holding it. All three move the epoch, which a run copies when it is set up: a
// run holding epoch 4 fails isIndexQueueRunCurrent once the counter reads 5. Cancelling alone
// would not unwind the run, since its task turns off throwing on cancellation and ends only where
// it checks.
void SourcesCoordinator::IndexRunSteps::bumpIndexQueueEpoch(SourcesCoordinator& self,
                                                            std::string_view reason) {
  self.assertOnMain("bumpIndexQueueEpoch(reason:)");
  ++self.indexQueueEpoch_;
  LogDebug("SourcesCoordinator: index queue epoch -> " + std::to_string(self.indexQueueEpoch_) + " (" +
           std::string(reason) + ")");
}

// Leaves the task and its descriptor in place; stopping the run is up to the caller.
void SourcesCoordinator::IndexRunSteps::clearIndexQueuePendingWork(SourcesCoordinator& self) {
  self.assertOnMain("clearIndexQueuePendingWork");
  self.pendingDeltaFor_.clear();
  self.pendingFullFor_.clear();
  self.pendingResumeFor_.clear();
  self.inFlightIndexNamespaces_.clear();
}

void SourcesCoordinator::invalidateIndexQueue(const std::string& reason) {
  assertOnMain("invalidateIndexQueue(reason:)");
  IndexRunSteps::bumpIndexQueueEpoch(*this, reason);
  if (currentIndexTask_) currentIndexTask_->cancel();
  // kickIndexQueue returns early while a handle is stored, so keeping this one would block the
  // next run.
  currentIndexTask_.reset();
  currentIndexRunDescriptor_.reset();
  IndexRunSteps::clearIndexQueuePendingWork(*this);
  IndexRunSteps::endIndexing(*this, 1.0);
}

// The task is not cancelled here. A run already taking turns stops at its next check and puts its
// unfinished sessions back for namespaces still active, then kicks again.
void SourcesCoordinator::removeNamespaceFromIndexQueue(const std::string& sourceNamespace,
                                                       const std::string& reason) {
  assertOnMain("removeNamespaceFromIndexQueue(_:reason:)");
  pendingDeltaFor_.erase(sourceNamespace);
  pendingFullFor_.erase(sourceNamespace);
  pendingResumeFor_.erase(sourceNamespace);
  inFlightIndexNamespaces_.erase(sourceNamespace);
  IndexRunSteps::bumpIndexQueueEpoch(*this, reason);
}

std::optional<platform::TaskHandle> SourcesCoordinator::cancelIndexWork(const std::string& sourceNamespace,
                                                                        const std::string& reason) {
  assertOnMain("cancelIndexWork(for:reason:)");
  pendingDeltaFor_.erase(sourceNamespace);
  pendingFullFor_.erase(sourceNamespace);
  pendingResumeFor_.erase(sourceNamespace);

  if (currentIndexRunDescriptor_ && currentIndexRunDescriptor_->workByNamespace.contains(sourceNamespace)) {
    // Copied because clearIndexRunBookkeeping drops the descriptor before the survivors are queued
    // again.
    std::map<std::string, IndexRunEntry, std::less<>> survivors = currentIndexRunDescriptor_->workByNamespace;
    survivors.erase(sourceNamespace);
    const std::optional<platform::TaskHandle> cancelled = currentIndexTask_;
    // With the generation moved as well, the old run skips its own put-back and endIndexRun, even
    // if the kick below finds nothing to start.
    IndexRunSteps::bumpIndexQueueEpoch(*this, reason);
    (void)IndexRunSteps::beginIndexTaskGeneration(*this);
    if (currentIndexTask_) currentIndexTask_->cancel();
    IndexRunSteps::clearIndexRunBookkeeping(*this);
    IndexRunSteps::endIndexing(*this, 1.0);
    for (const auto& [survivor, entry] : survivors) {
      // Each survivor keeps its kind: cancelling A in a run of A (full) and B (delta) puts B into
      // pendingDeltaFor_. Turns never trim the descriptor, so B returns even if its session had
      // finished.
      if (activeSourceNamespaces_.contains(survivor)) addPendingIndexWork(survivor, entry.workKind);
    }
    LogInfo("[SourceLifecycle] index restart removed=" + sourceNamespace +
                " survivors=" + std::to_string(survivors.size()) + " reason=" + reason,
            LogCategory::indexing);
    // Must follow the bookkeeping reset, or the kick would see a task still running.
    kickIndexQueue();
    return cancelled;
  }

  // A namespace drained by a run without an entry of its own stops the whole run, and nothing is put
  // back: the run's other namespaces keep no queued work.
  inFlightIndexNamespaces_.erase(sourceNamespace);
  // The pending requests are already gone, even when no handle is returned.
  if (!currentIndexTask_ || !activeSourceNamespaces_.contains(sourceNamespace)) return std::nullopt;
  const std::optional<platform::TaskHandle> cancelled = currentIndexTask_;
  IndexRunSteps::bumpIndexQueueEpoch(*this, reason + ":missing-descriptor");
  (void)IndexRunSteps::beginIndexTaskGeneration(*this);
  currentIndexTask_->cancel();
  currentIndexTask_.reset();
  currentIndexRunDescriptor_.reset();
  IndexRunSteps::endIndexing(*this, 1.0);
  return cancelled;
}

}  // namespace quorvel
