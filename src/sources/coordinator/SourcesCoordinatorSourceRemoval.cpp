// The user's removal of one source: every piece of its work is stopped and awaited (at most 10 s),
// then the row goes with its items in one store transaction and what lives outside the item tables
// is cleaned up. A removal that cannot go through gives an active source back its runtime.
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/online/CostWarningMetering.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/SourcesCoordinatorReactionSteps.h"
#include "sources/coordinator/SourcesCoordinatorSourceRemovalSteps.h"

namespace quorvel {

namespace {

// Used alone when the tokens are invalidated, and with the namespace appended for index work: a
// namespace "notes" gives "source-remove:notes".
constexpr std::string_view kRemoveReason = "source-remove";
constexpr std::string_view kFeedbinType = "feedbin";
constexpr std::string_view kBrowserClipsType = "chrome";
// Domain, code and text of the error made when the wait for the stopped work runs out. The ten
// seconds in the text repeat the bound kept by waitForStoppedSourceWork, so the two must change
// together.
constexpr std::string_view kTimeoutDomain = "SourceLifecycle";
constexpr std::int64_t kTimeoutCode = 1;
constexpr std::string_view kTimeoutDescription =
    "Source work did not stop within 10 seconds; the source was not deleted.";

// One set built on the first call, so that invalidating tokens and cancelling tracked work cover
// the same domains.
const SourceLifecycleRegistry::Domains& bothDomains() {
  static const SourceLifecycleRegistry::Domains domains(kAllSourceRunDomains.begin(),
                                                        kAllSourceRunDomains.end());
  return domains;
}

// The row as the removal found it, with the Feedbin account whose password goes with it.
struct RemovalRow {
  // Empty when no row has the id.
  std::optional<SourceStore::SourceInfo> row;
  // Set only for a Feedbin row that has a config; when empty, the removal leaves the keychain
  // alone.
  std::optional<std::string> keychainAccount;
};

}  // namespace

// The store from the options wins; otherwise one store is made on first use and shared by every
// coordinator of the process.
FeedbinCredentialsStore& SourcesCoordinator::feedbinCredentials() const {
  if (options_.feedbinCredentials != nullptr) return *options_.feedbinCredentials;
  static FeedbinCredentialsStore systemStore;
  return systemStore;
}

// Confirms that the caller's listed source is still the stored one, then wraps
// removeConfirmedSource between the began and finished notices. A failed removal is rethrown to
// the caller after the finished notice.
asio::awaitable<SourceDeletionOutcome> SourcesCoordinator::removeSource(SourceStore::SourceInfo source) {
  assertOnMain("removeSource(_:)");
  // Keeps the coordinator alive while this coroutine is suspended, even if its last outside owner
  // lets go.
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();

  // The account name is read together with the row, before the deletion, and carried along until
  // the password can be deleted.
  auto confirm = [id = source.id](SourcesDatabase& db) {
    RemovalRow found;
    found.row = db.sources().getSourceInfo(id);
    if (found.row && found.row->type == kFeedbinType) {
      if (auto config = db.sources().getFeedbinConfig(id)) found.keychainAccount = config->keychainAccount;
    }
    return found;
  };
  RemovalRow found = co_await read(std::move(confirm));
  // The id alone may name a row that replaced the listed one since.
  if (!found.row || found.row->sourceNamespace != source.sourceNamespace ||
      found.row->setId != source.setId || found.row->type != source.type) {
    // No notice has gone out yet, so this path stays silent. If id 7 was listed with namespace "a"
    // but now holds "b", the answer is alreadyAbsent, with true only if some row still holds "a".
    auto lookup = SourceRemovalSteps::namespaceHasRow(*this, source.sourceNamespace);
    co_return SourceDeletionOutcome::alreadyAbsent(co_await std::move(lookup));
  }
  // Only the row is moved out; found.keychainAccount stays valid for the call below.
  const SourceStore::SourceInfo row = std::move(*found.row);

  SourceTimelineRemovalUpdate update;
  update.operationId = platform::randomUuidString();
  update.sourceId = row.id;
  update.sourceNamespace = row.sourceNamespace;
  update.setId = row.setId;
  // Taken from the stored row, not from the caller's copy, which may be out of date.
  update.wasActive = row.isActive;
  update.phase = SourceTimelineRemovalUpdate::Phase::began;
  PublishingSteps::notifySourceTimelineRemoval(*this, update);

  // Whatever happens from here, the observers hear the end exactly once.
  std::optional<SourceDeletionOutcome> outcome;
  std::exception_ptr failure;
  try {
    auto removing = SourceRemovalSteps::removeConfirmedSource(*this, row, std::move(found.keychainAccount));
    outcome = co_await std::move(removing);
  } catch (...) {
    // Held rather than thrown on, so that the finished notice below is sent on failure as well as
    // on success.
    failure = std::current_exception();
  }
  // The same object is sent again, so both notices carry the same operationId and observers can
  // pair them.
  update.phase = SourceTimelineRemovalUpdate::Phase::finished;
  PublishingSteps::notifySourceTimelineRemoval(*this, update);
  // Without a failure the outcome has been set, which the dereference below relies on.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

asio::awaitable<bool> SourcesCoordinator::SourceRemovalSteps::namespaceHasRow(SourcesCoordinator& self,
                                                                              std::string sourceNamespace) {
  // The string_view argument selects the lookup by namespace; removeSource looks up by id instead.
  auto lookup = [sourceNamespace = std::move(sourceNamespace)](SourcesDatabase& db) {
    return db.sources().getSourceInfo(std::string_view(sourceNamespace)).has_value();
  };
  co_return co_await self.read(std::move(lookup));
}

// Works in a fixed order: stop the work, mark the row inactive, take down the runtime, wait for
// what was cancelled, delete, then clean up. Up to the delete a failure goes through
// restoreAfterFailedRemoval; once the delete has committed there is no way back.
asio::awaitable<SourceDeletionOutcome> SourcesCoordinator::SourceRemovalSteps::removeConfirmedSource(
    SourcesCoordinator& self, SourceStore::SourceInfo row, std::optional<std::string> keychainAccount) {
  // Refers into the by-value parameter, which lives in the coroutine frame and so outlasts every
  // wait below.
  const std::string& sourceNamespace = row.sourceNamespace;
  const std::string sourceId = std::to_string(row.id);
  const SourceIdentity identity = row.identity();

  // Stop everything issued for the source: from here its tokens are stale, its tracked work is
  // cancelled and the pipeline lets go of it.
  if (const auto ingestion = self.lifecycleRegistry_.token(identity, SourceRunDomain::ingestion)) {
    if (!row.setId.empty()) self.finishSourceTimelineLoad(*ingestion);
  }
  // Stays empty when the source has no pipeline token. The cancel and the later wait get the same
  // value, so both concern the same generation.
  std::optional<std::uint64_t> generation;
  if (const auto pipelineToken = self.lifecycleRegistry_.token(identity, SourceRunDomain::pipeline)) {
    generation = pipelineToken->sourceGeneration;
  }
  (void)self.lifecycleRegistry_.invalidateSource(row.id, sourceNamespace, row.setId, bothDomains(),
                                                 kRemoveReason);
  (void)self.lifecycleRegistry_.cancelTrackedWork(row.id, bothDomains());
  co_await self.pipeline().cancelSource(row.id, generation);

  // C++ allows no co_await inside a catch handler, so the exception is kept here and the restoring
  // coroutine is awaited after the block.
  std::exception_ptr failure;
  bool deactivated = false;
  try {
    auto deactivate = [&db = self.database_, identity] {
      return db.sources().setSourceActive(identity, false);
    };
    deactivated = co_await self.writeThrowing(std::move(deactivate));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto restoring = restoreAfterFailedRemoval(self, row, failure);
    // restoreAfterFailedRemoval ends by rethrowing, so no outcome is ever returned from here.
    co_return co_await std::move(restoring);
  }
  // False is taken to mean that the row has gone meanwhile: nothing is restored and nothing is
  // deleted.
  if (!deactivated) {
    auto lookup = namespaceHasRow(self, sourceNamespace);
    co_return SourceDeletionOutcome::alreadyAbsent(co_await std::move(lookup));
  }

  // The runtime goes; the tasks cancelled here are awaited below.
  std::set<std::string> namespaces = self.activeSourceNamespaces_;
  namespaces.erase(sourceNamespace);
  self.setActiveSourceNamespaces(std::move(namespaces));
  self.pendingActivationFor_.erase(sourceNamespace);
  // Cancelling only asks a task to stop. Each handle is kept so that the delete can wait for the
  // task's real end.
  std::vector<platform::TaskHandle> cancelled;
  if (auto task = self.cancelIndexWork(sourceNamespace, std::string(kRemoveReason) + ":" + sourceNamespace)) {
    cancelled.push_back(std::move(*task));
  }
  for (auto* tasks :
       {&self.sourceConvergenceTaskByNamespace_, &self.reconciliation_.mailReconcileTaskByNamespace}) {
    if (const auto task = tasks->find(sourceNamespace); task != tasks->end()) {
      task->second.cancel();
      // The handle is copied before the erase, which destroys the map's own.
      cancelled.push_back(task->second);
      tasks->erase(task);
    }
  }
  if (auto task = self.cancelFilesystemReconcileRun(sourceNamespace)) cancelled.push_back(std::move(*task));
  co_await self.teardownWatcher(sourceNamespace);

  SweepBookkeepingState& sweep = self.sweepBookkeeping_;
  if (const auto pending = sweep.aiPipelinePending.find(sourceNamespace);
      pending != sweep.aiPipelinePending.end() && !pending->second.empty()) {
    // The ids are copied into a vector of their own, because the coordinator's set may change
    // while this coroutine is suspended. This comes before the erasures below, which drop the only
    // list of ids used here.
    auto withdrawing = self.pipeline().cancelLLMRequests(
        std::vector<std::int64_t>(pending->second.begin(), pending->second.end()));
    co_await std::move(withdrawing);
  }
  self.sweepBookkeeping_.aiPipelineActive.erase(sourceNamespace);
  self.sweepBookkeeping_.aiPipelinePaused.erase(sourceNamespace);
  self.sweepBookkeeping_.aiPipelinePending.erase(sourceNamespace);
  self.sweepBookkeeping_.aiPipelineTotal.erase(sourceNamespace);
  ReactionSteps::forgetSweepEnqueueCounts(self, sourceNamespace);

  // The delete must not start while stopped work could still be writing for this source.
  auto waiting =
      SourceRemovalSteps::waitForStoppedSourceWork(self, std::move(cancelled), {{row.id, generation}});
  if (!co_await std::move(waiting)) {
    // Nothing was thrown on a timeout, so an error is made for the restoring step to log and
    // rethrow. Of the stored source only the active flag has been changed so far, which is why
    // reactivating is enough.
    const std::exception_ptr timeout = std::make_exception_ptr(
        PlatformError(std::string(kTimeoutDomain), kTimeoutCode, std::string(kTimeoutDescription)));
    auto restoring = restoreAfterFailedRemoval(self, row, timeout);
    co_return co_await std::move(restoring);
  }

  std::optional<SourceDeletionOutcome> deleted;
  try {
    // The target carries namespace, Set and type besides the id, all copied from the confirmed
    // row.
    auto remove = [&db = self.database_,
                   target = SourceDeletionTarget{row.id, row.sourceNamespace, row.setId, row.type}] {
      return db.sources().removeSourceAtomically(target);
    };
    deleted = co_await self.writeThrowing(std::move(remove));
  } catch (...) {
    failure = std::current_exception();
  }
  // An earlier failure has already left the function, so a value here can only come from the
  // delete.
  if (failure) {
    auto restoring = restoreAfterFailedRemoval(self, row, failure);
    co_return co_await std::move(restoring);
  }
  // Without a report this call deleted nothing, so the outcome is passed on and the cleanup below
  // is skipped.
  if (!deleted->deletedReport()) co_return std::move(*deleted);

  co_await self.costWarningMeter().clearSource(row.id);
  if (keychainAccount) {
    // The keychain may block while it answers: off the main queue.
    auto forget = [&store = self.feedbinCredentials(), account = *keychainAccount]() -> std::exception_ptr {
      try {
        store.deletePassword(account);
        return nullptr;
      } catch (...) {
        return std::current_exception();
      }
    };
    auto forgetting = platform::runOn(self.utilityExecutor(), std::move(forget));
    const std::exception_ptr cleanupFailure = co_await std::move(forgetting);
    if (cleanupFailure) {
      LogError("Source deletion committed but Feedbin credential cleanup failed sourceId=" + sourceId + ": " +
                   describeException(cleanupFailure),
               LogCategory::sources);
    }
  }
  co_await self.reloadNoteSources();

  // When the last active source was removed, the first suitable one left in the same Set takes
  // over. With "chrome" listed before "feedbin", the feedbin source is activated; with only
  // "chrome" left, none is.
  if (self.activeSourceNamespaces_.empty()) {
    auto listing = [setId = row.setId](SourcesDatabase& db) {
      return db.sources().listSources(/*includeInternal=*/false, std::string_view(setId));
    };
    const std::vector<SourceStore::SourceInfo> remaining = co_await self.read(std::move(listing));
    const auto next =
        std::find_if(remaining.begin(), remaining.end(), [](const SourceStore::SourceInfo& info) {
          return !info.isInternal && info.type != kBrowserClipsType;
        });
    if (next != remaining.end()) {
      auto activating = self.toggleSourceActive(next->identity(), true);
      co_await std::move(activating);
    }
  }

  LogInfo("[SourceLifecycle] source delete committed sourceId=" + sourceId + " setId=" + row.setId,
          LogCategory::sources);
  co_return std::move(*deleted);
}

// Undoes the deactivation and the loss of runtime, then always throws; the return type only lets
// callers co_return it. The error must not be null, since it is rethrown.
asio::awaitable<SourceDeletionOutcome> SourcesCoordinator::SourceRemovalSteps::restoreAfterFailedRemoval(
    SourcesCoordinator& self, SourceStore::SourceInfo row, std::exception_ptr error) {
  const std::string sourceId = std::to_string(row.id);
  // This is the row as read before the removal, so it still tells whether the source was active
  // although the stored flag may now be false. A source that was inactive is only logged.
  if (row.isActive) {
    std::exception_ptr restorationFailure;
    bool restored = false;
    try {
      auto reactivate = [&db = self.database_, identity = row.identity()] {
        return db.sources().setSourceActive(identity, true);
      };
      restored = co_await self.writeThrowing(std::move(reactivate));
    } catch (...) {
      restorationFailure = std::current_exception();
    }
    // A second failure is logged and dropped, so the caller still receives the error that stopped
    // the removal. If the write reports false, no runtime is given back either.
    if (restorationFailure) {
      LogError("[SourceLifecycle] source delete restoration failed sourceId=" + sourceId + ": " +
                   describeException(restorationFailure),
               LogCategory::database);
    } else if (restored) {
      // Fresh tokens: the invalidated ones stay stale for whatever still holds them.
      (void)self.lifecycleRegistry_.registerFresh(row.identity());
      // The namespace is active again before convergence is requested for it.
      std::set<std::string> namespaces = self.activeSourceNamespaces_;
      namespaces.insert(row.sourceNamespace);
      self.setActiveSourceNamespaces(std::move(namespaces));
      (void)self.requestSourceConvergence(row.sourceNamespace, SourceConvergenceMode::full);
    }
  }
  LogError(
      "[SourceLifecycle] source delete rolled back sourceId=" + sourceId + ": " + describeException(error),
      LogCategory::database);
  std::rethrow_exception(error);
}

}  // namespace quorvel
