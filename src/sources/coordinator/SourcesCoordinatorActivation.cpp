// Switching one source on or off: the row's active flag persisted under its full identity, the
// source's runtime aligned with the row read back, and one convergence task per namespace that
// starts or stops the watcher and catches an activated source up. Everything runs on the main
// queue; stale work is stopped by run tokens and by the per-namespace convergence token, which is
// checked again after every suspension.
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorConvergenceSteps.h"

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"

namespace quorvel {

namespace {

constexpr std::string_view kReactivatedReason = "source-reactivated";
constexpr std::string_view kDeactivatedReason = "source-deactivated";
constexpr std::string_view kDeactivationPersistenceFailedReason = "source-deactivation-persistence-failed";
constexpr std::string_view kLookupOperation = "source.activeState.reconcile.lookup";
constexpr std::string_view kReloadOperation = "source.activeState.reconcile.reload";
constexpr std::string_view kReactivationBackfillReason = "reactivation backfill";
constexpr std::string_view kActivationFailurePrefix = "activation-failure:";
// A namespace whose row has no type is taken for a vault, the oldest kind of source.
constexpr std::string_view kUntypedSourceType = "obsidian";

const SourceLifecycleRegistry::Domains& bothDomains() {
  static const SourceLifecycleRegistry::Domains domains(kAllSourceRunDomains.begin(),
                                                        kAllSourceRunDomains.end());
  return domains;
}

std::string sourceIdText(const SourceIdentity& identity) { return std::to_string(identity.sourceId); }

}  // namespace

// ---- Entry -------------------------------------------------------------------------------------------

void SourcesCoordinator::setSourceActive(SourceIdentity identity, bool active) {
  assertOnMain("setSourceActive(identity:_:)");
  auto toggle = [weak = weak_from_this(), identity = std::move(identity), active]() -> asio::awaitable<void> {
    // The request returns before anything of it runs.
    co_await platform::yieldNow();
    const std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self) co_return;
    co_await self->toggleSourceActive(identity, active);
  };
  platform::coSpawn(mainQueue_->executor(), std::move(toggle));
}

asio::awaitable<void> SourcesCoordinator::toggleSourceActive(SourceIdentity identity, bool active) {
  assertOnMain("toggleSourceActive(identity:active:)");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  // A source of another Set waits for the Set switch; one of no Set is not the user's to switch.
  const std::optional<std::string> setId = identity.owningSetId();
  if (!setId || *setId != currentSetIdentifier()) co_return;
  if (active == activeSourceNamespaces_.contains(identity.sourceNamespace)) co_return;
  const std::string sourceId = sourceIdText(identity);

  if (active) {
    bool reactivated = false;
    try {
      auto reactivate = [&db = database_, identity] {
        return db.sources().reactivateSourceAtomically(identity);
      };
      reactivated = co_await writeThrowing(std::move(reactivate));
    } catch (const std::exception& error) {
      LogError("Failed to reactivate source sourceId=" + sourceId + ": " + error.what(),
               LogCategory::database);
      co_return;
    }
    if (!reactivated) {
      LogInfo("Ignoring stale source reactivation action sourceId=" + sourceId, LogCategory::sources);
      co_return;
    }
    co_await reconcileExactSourceRuntimeAfterActiveStatePersistence(identity, std::string(kReactivatedReason),
                                                                    false);
    co_return;
  }

  // The runtime stops before the write, so that writes of the source's work still in flight are
  // refused by their stale tokens even when they land after the row went inactive.
  if (const auto ingestion = lifecycleRegistry_.token(identity, SourceRunDomain::ingestion)) {
    finishSourceTimelineLoad(*ingestion);
  }
  std::optional<std::uint64_t> pipelineGeneration;
  if (const auto pipelineToken = lifecycleRegistry_.token(identity, SourceRunDomain::pipeline)) {
    pipelineGeneration = pipelineToken->sourceGeneration;
  }
  (void)lifecycleRegistry_.invalidateSource(identity.sourceId, identity.sourceNamespace, *setId,
                                            bothDomains(), kDeactivatedReason);
  (void)lifecycleRegistry_.cancelTrackedWork(identity.sourceId, bothDomains());
  co_await pipeline().cancelSource(identity.sourceId, pipelineGeneration);

  bool persisted = false;
  bool failed = false;
  try {
    auto deactivate = [&db = database_, identity] { return db.sources().setSourceActive(identity, false); };
    persisted = co_await writeThrowing(std::move(deactivate));
  } catch (const std::exception& error) {
    LogError("Failed to persist source active state sourceId=" + sourceId + ": " + error.what(),
             LogCategory::database);
    failed = true;
  }
  if (failed) {
    // The runtime follows whatever the row holds now.
    co_await reconcileExactSourceRuntimeAfterActiveStatePersistence(
        identity, std::string(kDeactivationPersistenceFailedReason), false);
    co_return;
  }
  if (!persisted) {
    LogInfo("Ignoring stale source activation action sourceId=" + sourceId, LogCategory::sources);
    co_return;
  }
  co_await reconcileExactSourceRuntimeAfterActiveStatePersistence(identity, std::string(kDeactivatedReason),
                                                                  false);
}

// ---- The row read back ---------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::reconcileExactSourceRuntimeAfterActiveStatePersistence(
    SourceIdentity identity, std::string reason, bool isPersistenceRecovery) {
  assertOnMain("reconcileExactSourceRuntimeAfterActiveStatePersistence");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const std::optional<std::string> setId = identity.owningSetId();
  if (!setId) co_return;
  const std::string described = "sourceId=" + sourceIdText(identity) + " reason=" + reason;
  if (*setId != currentSetIdentifier()) {
    LogInfo("Deferring exact source runtime reconciliation to Set reload " + described, LogCategory::sources);
    co_return;
  }
  const std::uint64_t selection = lifecycleRegistry_.selectionGenerationSnapshot();

  // Through the write queue, so that the write just made is seen.
  std::optional<SourceStore::SourceInfo> row;
  std::optional<std::string> lookupError;
  try {
    auto lookup = [&db = database_, sourceId = identity.sourceId,
                   operation = isPersistenceRecovery ? kReloadOperation : kLookupOperation] {
      return db.sources().getSourceInfoExactThrowing(sourceId, operation);
    };
    row = co_await writeThrowing(std::move(lookup));
  } catch (const std::exception& error) {
    lookupError = error.what();
  }
  if (lookupError) {
    LogError("Exact source runtime reconciliation lookup failed " + described +
                 " recovery=" + (isPersistenceRecovery ? "true" : "false") + ": " + *lookupError,
             LogCategory::database);
    if (!isPersistenceRecovery) {
      co_await reconcileExactSourceRuntimeAfterActiveStatePersistence(std::move(identity), std::move(reason),
                                                                      true);
    }
    co_return;
  }

  if (currentSetIdentifier() != *setId || !lifecycleRegistry_.isSelectionGenerationCurrent(selection)) {
    // The Set switch rebuilds every runtime of the Set it brings in.
    LogInfo("Skipping selection-stale exact source runtime reconciliation " + described,
            LogCategory::sources);
    co_return;
  }
  if (!row) {
    LogInfo("Skipping absent exact source runtime reconciliation " + described, LogCategory::sources);
    co_return;
  }
  if (row->sourceNamespace != identity.sourceNamespace || row->setId != *setId ||
      row->type != identity.type) {
    LogError("Rejecting exact source runtime reconciliation identity mismatch " + described,
             LogCategory::sources);
    co_return;
  }

  const std::string& sourceNamespace = row->sourceNamespace;
  const bool listed = activeSourceNamespaces_.contains(sourceNamespace);
  SourceIdentity stored(row->id, row->sourceNamespace, SourceLifecycleOwnership::set(row->setId), row->type,
                        row->isActive, row->isInternal);
  if (!row->isActive) {
    co_await ConvergenceSteps::stopInactiveSourceRuntime(*this, std::move(stored), std::move(reason));
    co_return;
  }

  const auto ingestion = lifecycleRegistry_.token(stored, SourceRunDomain::ingestion);
  const auto pipelineToken = lifecycleRegistry_.token(stored, SourceRunDomain::pipeline);
  if (ingestion && pipelineToken && lifecycleRegistry_.isCurrent(*ingestion) &&
      lifecycleRegistry_.isCurrent(*pipelineToken)) {
    if (!listed) ConvergenceSteps::publishActivatedSource(*this, sourceNamespace, *setId);
    co_return;
  }
  (void)lifecycleRegistry_.registerFresh(stored);
  if (listed) {
    // The watcher still holds the old tokens: the convergence replaces it.
    (void)requestSourceConvergence(sourceNamespace, SourceConvergenceMode::full);
    co_return;
  }
  ConvergenceSteps::publishActivatedSource(*this, sourceNamespace, *setId);
}

void SourcesCoordinator::ConvergenceSteps::publishActivatedSource(SourcesCoordinator& self,
                                                                  const std::string& sourceNamespace,
                                                                  const std::string& setId) {
  std::set<std::string> namespaces = self.activeSourceNamespaces_;
  namespaces.insert(sourceNamespace);
  self.setActiveSourceNamespaces(std::move(namespaces));
  postActiveSourcesAdded({sourceNamespace}, setId, *self.center_);
  (void)self.requestSourceConvergence(sourceNamespace, SourceConvergenceMode::full);
}

asio::awaitable<void> SourcesCoordinator::ConvergenceSteps::stopInactiveSourceRuntime(
    SourcesCoordinator& self, SourceIdentity row, std::string reason) {
  const std::string& sourceNamespace = row.sourceNamespace;
  const std::string setId = row.setId();

  const auto ingestion = self.lifecycleRegistry_.token(row, SourceRunDomain::ingestion);
  if (ingestion) self.finishSourceTimelineLoad(*ingestion);
  const auto pipelineToken = self.lifecycleRegistry_.token(row, SourceRunDomain::pipeline);
  bool hadRuntime = ingestion || pipelineToken ||
                    self.sourceConvergenceTaskByNamespace_.contains(sourceNamespace) ||
                    self.sourceWatchers_.contains(sourceNamespace) ||
                    self.browserClipDrain_.drainTasks.contains(sourceNamespace);

  (void)self.lifecycleRegistry_.invalidateSource(row.sourceId, sourceNamespace, setId, bothDomains(), reason);
  (void)self.lifecycleRegistry_.cancelTrackedWork(row.sourceId, bothDomains());
  if (self.cancelIndexWork(sourceNamespace, reason + ":" + sourceNamespace)) {
    hadRuntime = true;
  }
  if (self.cancelFilesystemReconcileRun(sourceNamespace)) hadRuntime = true;
  for (auto* tasks : {&self.reconciliation_.mailReconcileTaskByNamespace, &self.mailAccessPollTasks_}) {
    if (const auto task = tasks->find(sourceNamespace); task != tasks->end()) {
      task->second.cancel();
      tasks->erase(task);
      hadRuntime = true;
    }
  }
  if (self.pendingActivationFor_.erase(sourceNamespace) > 0) hadRuntime = true;

  std::optional<platform::TaskHandle> convergence;
  if (self.activeSourceNamespaces_.contains(sourceNamespace)) {
    std::set<std::string> namespaces = self.activeSourceNamespaces_;
    namespaces.erase(sourceNamespace);
    self.setActiveSourceNamespaces(std::move(namespaces));
    postActiveSourcesRemoved({sourceNamespace}, setId, *self.center_);
    convergence = self.requestSourceConvergence(sourceNamespace, SourceConvergenceMode::full);
  } else if (hadRuntime) {
    convergence = self.requestSourceConvergence(sourceNamespace, SourceConvergenceMode::full);
  }
  if (pipelineToken) co_await self.pipeline().cancelSource(row.sourceId, pipelineToken->sourceGeneration);
  if (convergence) co_await convergence->completion();
}

// ---- Convergence ---------------------------------------------------------------------------------------

platform::TaskHandle SourcesCoordinator::requestSourceConvergence(std::string sourceNamespace,
                                                                  SourceConvergenceMode mode) {
  assertOnMain("requestSourceConvergence(namespace:mode:)");
  sourceConvergenceModeByNamespace_.insert_or_assign(sourceNamespace, mode);
  const std::int64_t token = ++sourceConvergenceTokenByNamespace_[sourceNamespace];
  // The earlier task stops at its next check.
  if (const auto previous = sourceConvergenceTaskByNamespace_.find(sourceNamespace);
      previous != sourceConvergenceTaskByNamespace_.end()) {
    previous->second.cancel();
  }
  auto converge = [weak = weak_from_this(), sourceNamespace, token]() -> asio::awaitable<void> {
    // A superseded or cancelled task stops at its next check rather than in the middle of a watcher
    // start; and it starts only after the request's turn, once it is stored below.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await platform::yieldNow();
    co_await ConvergenceSteps::runSourceConvergence(weak, sourceNamespace, token);
  };
  platform::TaskHandle task = platform::coSpawn(mainQueue_->executor(), std::move(converge));
  sourceConvergenceTaskByNamespace_.insert_or_assign(std::move(sourceNamespace), task);
  return task;
}

bool SourcesCoordinator::ConvergenceSteps::isSourceConvergenceCurrent(const SourcesCoordinator& self,
                                                                      std::string_view sourceNamespace,
                                                                      std::int64_t token) {
  const auto it = self.sourceConvergenceTokenByNamespace_.find(sourceNamespace);
  return it != self.sourceConvergenceTokenByNamespace_.end() && it->second == token;
}

asio::awaitable<void> SourcesCoordinator::ConvergenceSteps::convergeSourceState(SourcesCoordinator& self,
                                                                                std::string sourceNamespace,
                                                                                std::int64_t token) {
  self.assertOnMain("convergeSourceState(namespace:token:)");
  return runSourceConvergence(self.weak_from_this(), std::move(sourceNamespace), token);
}

asio::awaitable<void> SourcesCoordinator::ConvergenceSteps::runSourceConvergence(
    std::weak_ptr<SourcesCoordinator> weak, std::string sourceNamespace, std::int64_t token) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // The coordinator while this task's token is current (and the task not cancelled, which a Set
  // switch does after it emptied the tokens: a later request may hand out the same number again).
  const auto current = [&]() -> std::shared_ptr<SourcesCoordinator> {
    std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self || cancellation.cancelled() != asio::cancellation_type::none ||
        !isSourceConvergenceCurrent(*self, sourceNamespace, token)) {
      return nullptr;
    }
    return self;
  };
  // Current, and the namespace still active.
  const auto wanted = [&]() -> std::shared_ptr<SourcesCoordinator> {
    std::shared_ptr<SourcesCoordinator> self = current();
    if (!self || !self->activeSourceNamespaces_.contains(sourceNamespace)) return nullptr;
    return self;
  };
  // Only the current task removes the namespace's entry: a superseded one would remove its
  // successor's.
  const auto finish = [&] {
    if (const auto self = current()) self->sourceConvergenceTaskByNamespace_.erase(sourceNamespace);
  };

  std::shared_ptr<SourcesCoordinator> self = current();
  if (!self) co_return;
  const auto storedMode = self->sourceConvergenceModeByNamespace_.find(sourceNamespace);
  const bool full = storedMode == self->sourceConvergenceModeByNamespace_.end() ||
                    storedMode->second != SourceConvergenceMode::watcherOnly;

  if (!self->activeSourceNamespaces_.contains(sourceNamespace)) {
    co_await self->teardownWatcher(sourceNamespace);
    self.reset();
    if ((self = current())) self->pendingActivationFor_.erase(sourceNamespace);
    finish();
    co_return;
  }
  if (isBundledDemoSyntheticFilesystemNamespace(sourceNamespace)) {
    // Demo folder sources are never watched nor caught up.
    LogInfo("Skipping convergence side effects for synthetic bundled demo source: " + sourceNamespace,
            LogCategory::fileWatcher);
    finish();
    co_return;
  }

  const StartFileWatcherResult started = co_await self->startFileWatcher(sourceNamespace);
  if (!self->activeSourceNamespaces_.contains(sourceNamespace)) {
    // The source went inactive (or another Set came in) while the start was under way, and the
    // convergence that took it down may have finished before the start installed its watcher:
    // nobody else would stop that watcher.
    co_await self->teardownWatcher(sourceNamespace);
  }
  self.reset();
  if (!(self = wanted())) {
    finish();
    co_return;
  }
  switch (started) {
    case StartFileWatcherResult::failedBookmarkResolution:
      co_await self->handleActivationFailure(sourceNamespace, token);
      finish();
      co_return;
    case StartFileWatcherResult::failedToStart:
      // The source stays active: the catch-up below still brings its items up to date.
      LogError("Failed to start watcher for active source: " + sourceNamespace, LogCategory::fileWatcher);
      break;
    case StartFileWatcherResult::started:
    case StartFileWatcherResult::alreadyRunning:
      break;
  }
  if (!full) {
    finish();
    co_return;
  }

  auto readType = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceType(sourceNamespace);
  };
  const std::string type =
      (co_await self->read(std::move(readType))).value_or(std::string(kUntypedSourceType));
  self.reset();
  if (!(self = wanted()) || type == "feedbin") {
    // A Feedbin watcher's own poll catches its source up.
    finish();
    co_return;
  }

  const auto queueFullIndex = [&]() -> asio::awaitable<void> {
    self->pendingActivationFor_.insert(sourceNamespace);
    co_await self->queueFullReindex(sourceNamespace);
  };
  auto readId = [sourceNamespace](SourcesDatabase& db) {
    return db.getSourceIdByNamespaceRead(sourceNamespace);
  };
  const std::optional<std::int64_t> sourceId = co_await self->read(std::move(readId));
  self.reset();
  if (!(self = wanted())) {
    finish();
    co_return;
  }
  if (!sourceId) {
    co_await queueFullIndex();
    finish();
    co_return;
  }
  auto countItems = [id = *sourceId](SourcesDatabase& db) { return db.sources().getItemCountForSource(id); };
  const std::int64_t itemCount = co_await self->read(std::move(countItems));
  self.reset();
  if (!(self = wanted())) {
    finish();
    co_return;
  }
  if (itemCount <= 0) {
    // Never imported: there is nothing to compare against, so the whole source is read.
    co_await queueFullIndex();
    finish();
    co_return;
  }
  if (type == "mail") {
    co_await self->performMailActivationCatchUp(sourceNamespace, std::string(kReactivationBackfillReason),
                                                self->currentSetIdentifier(), token);
    finish();
    co_return;
  }
  auto checkMissed = [weak, sourceNamespace]() -> asio::awaitable<void> {
    const std::shared_ptr<SourcesCoordinator> owner = weak.lock();
    if (!owner) co_return;
    co_await owner->checkForMissedFiles(sourceNamespace);
  };
  platform::coSpawn(self->mainQueue_->executor(), std::move(checkMissed));
  finish();
}

// ---- Activation failure ---------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::handleActivationFailure(std::string sourceNamespace,
                                                                  std::int64_t token) {
  assertOnMain("handleActivationFailure(namespace:token:)");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  if (!ConvergenceSteps::isSourceConvergenceCurrent(*this, sourceNamespace, token) ||
      !activeSourceNamespaces_.contains(sourceNamespace)) {
    co_return;
  }
  LogError("Activation failed; reverting source to inactive: " + sourceNamespace, LogCategory::sources);
  const std::string setId = currentSetIdentifier();
  if (const auto ingestion = lifecycleRegistry_.token(sourceNamespace, setId, SourceRunDomain::ingestion)) {
    finishSourceTimelineLoad(*ingestion);
  }
  std::set<std::string> namespaces = activeSourceNamespaces_;
  namespaces.erase(sourceNamespace);
  setActiveSourceNamespaces(std::move(namespaces));
  pendingActivationFor_.erase(sourceNamespace);
  removeNamespaceFromIndexQueue(sourceNamespace, std::string(kActivationFailurePrefix) + sourceNamespace);
  if (currentIndexTask_) {
    // The queue goes on with the other namespaces.
    currentIndexTask_->cancel();
    currentIndexTask_.reset();
    kickIndexQueue();
  }
  postActiveSourcesRemoved({sourceNamespace}, setId, *center_);
  auto deactivate = [&db = database_, sourceNamespace] {
    db.sources().setSourceActive(sourceNamespace, false);
  };
  co_await write(std::move(deactivate));
  // A newer convergence (the source switched on again meanwhile) owns the watcher now.
  if (!ConvergenceSteps::isSourceConvergenceCurrent(*this, sourceNamespace, token)) co_return;
  co_await teardownWatcher(sourceNamespace);
}

// ---- State for the views and tests ------------------------------------------------------------------------

const std::map<std::string, std::int64_t, std::less<>>& SourcesCoordinator::sourceConvergenceTokens() const {
  return sourceConvergenceTokenByNamespace_;
}

const std::map<std::string, platform::TaskHandle, std::less<>>& SourcesCoordinator::sourceConvergenceTasks()
    const {
  return sourceConvergenceTaskByNamespace_;
}

const std::optional<platform::TaskHandle>& SourcesCoordinator::currentIndexTask() const {
  return currentIndexTask_;
}

void SourcesCoordinator::setCurrentIndexTask(std::optional<platform::TaskHandle> task) {
  assertOnMain("setCurrentIndexTask");
  currentIndexTask_ = std::move(task);
}

}  // namespace quorvel
