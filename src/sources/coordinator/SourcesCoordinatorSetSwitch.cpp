// The switch of the current Set: the outgoing Set's source work stopped, the registry and the
// pipeline moved on, every watcher torn down, the new Set's sources loaded, published and started.
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/models/AIOperationalMode.h"
#include "core/text/TextUtils.h"
#include "database/sources/AIOperationalModeBootstrap.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorStartupSteps.h"

namespace quorvel {

namespace {

// The text goes to the log and diagnostics side of the catch-up plan built at the end of a switch,
// so it describes the cause and is not compared with anything here.
constexpr std::string_view kSetSwitchCatchUpReason = "set switch catch-up";

std::string runDescription(const SourcesCoordinator::SetTransitionRun& run) {
  return "setId=" + run.setId + " generation=" + std::to_string(run.generation) +
         " requestId=" + std::to_string(run.switchRequestId);
}

// The started and finished events share these four keys, so one switch can be followed by
// generation and requestId. Numbers are turned into text because the other values are text.
UIAutomationEvent::Data runData(std::string_view phase, const SourcesCoordinator::SetTransitionRun& run) {
  return {{"phase", std::string(phase)},
          {"setId", run.setId},
          {"generation", std::to_string(run.generation)},
          {"requestId", std::to_string(run.switchRequestId)}};
}

}  // namespace

// Makes a new run the current one and returns a copy of it. The caller keeps that copy across its
// suspensions, while the stored run is replaced as soon as the next switch begins; comparing the
// two is how an older run finds out that it has been overtaken.
SourcesCoordinator::SetTransitionRun SourcesCoordinator::beginSetTransitionRun(
    std::string setId, std::uint64_t switchRequestId) {
  assertOnMain("beginSetTransitionRun");
  const std::int64_t previous = currentSetSwitchGeneration_;
  ++currentSetSwitchGeneration_;
  automationLog().record(UIAutomationEvent::Kind::epochTransition,
                         {{"subsystem", "sources.setTransition"},
                          {"from", std::to_string(previous)},
                          {"to", std::to_string(currentSetSwitchGeneration_)},
                          {"setId", setId}});
  // The event above still needs setId, so the move has to come after it.
  currentSetTransitionRun_ = SetTransitionRun{currentSetSwitchGeneration_, std::move(setId), switchRequestId};
  invalidateBootstrapRun();
  return *currentSetTransitionRun_;
}

// The generation is needed as well as the id. Switching A, B, A may give generations 4, 5 and 6:
// run 4 names the Set that is selected again, but 4 no longer matches the stored 6, so it stops.
// The last test also ends a run when the selected Set has moved on before a new run has begun.
bool SourcesCoordinator::isSetTransitionRunCurrent(const SetTransitionRun& run) const {
  return currentSetTransitionRun_ && currentSetTransitionRun_->generation == run.generation &&
         currentSetTransitionRun_->setId == run.setId && currentSetIdentifier() == run.setId;
}

// The reference is to the member itself, which the next switch overwrites. Copy the value if it
// must outlive a co_await.
const std::optional<SourcesCoordinator::SetTransitionRun>& SourcesCoordinator::currentSetTransitionRun()
    const {
  return currentSetTransitionRun_;
}

asio::awaitable<void> SourcesCoordinator::handleCurrentSetChanged(std::string newSetId,
                                                                  std::uint64_t switchRequestId) {
  assertOnMain("handleCurrentSetChanged");
  const std::string setId = trimWhitespaceAndNewlines(newSetId);
  // A blank id returns before a run is begun, so a switch already in progress stays current.
  if (setId.empty()) co_return;
  // The coroutine touches members after its suspensions, so it holds its own reference until it
  // ends.
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const SetTransitionRun run = beginSetTransitionRun(setId, switchRequestId);

  std::optional<std::string> outgoing;
  // There is no outgoing Set on the first selection, nor when the same Set is announced again.
  if (!lifecycleSelectedSetId_.empty() && lifecycleSelectedSetId_ != setId)
    outgoing = lifecycleSelectedSetId_;
  // Stored before the first co_await, so that a second switch arriving during a suspension sees
  // this Set as the outgoing one.
  lifecycleSelectedSetId_ = setId;
  lifecycleRegistry_.advanceSelection(outgoing, "set-switch:" + setId);
  LogInfo("[Sets] transition run started " + runDescription(run), LogCategory::sources);
  automationLog().record(UIAutomationEvent::Kind::setSwitch, runData("started", run));

  if (options_.invalidateAutoPrecomputeEpoch) {
    co_await options_.invalidateAutoPrecomputeEpoch("set-switch-start:" + setId);
  }
  invalidateIndexQueue("set-switch-start");
  for (auto& [sourceNamespace, task] : reconciliation_.mailReconcileTaskByNamespace) task.cancel();
  reconciliation_.mailReconcileTaskByNamespace.clear();
  reconciliation_.mailReconcileTokenByNamespace.clear();
  // Unlike the mail tasks, a filesystem reconcile may also hold a work entry in the lifecycle
  // registry. It has to be released here, because clearing the map loses the id.
  for (auto& [sourceNamespace, reconcile] : reconciliation_.filesystemReconcileRunByNamespace) {
    reconcile.task.cancel();
    if (reconcile.lifecycleWorkId) lifecycleRegistry_.unregisterWork(reconcile.lifecycleWorkId);
  }
  reconciliation_.filesystemReconcileRunByNamespace.clear();

  co_await AIOperationalModeBootstrap::bootstrapIfNeeded(
      database_, AIOperationalModeChangeNotice{*mainQueue_, *center_});
  // The main thread can start another switch during a co_await. Without this test an overtaken run
  // would go on to change state that now belongs to its successor.
  if (!isSetTransitionRunCurrent(run)) co_return;
  center_->post(AIOperationalModeSettings::kChangedNotification);
  co_await pipeline().onSetChanged(setId, outgoing);
  if (!isSetTransitionRunCurrent(run)) co_return;

  for (auto& [sourceNamespace, task] : sourceConvergenceTaskByNamespace_) task.cancel();
  sourceConvergenceTaskByNamespace_.clear();
  sourceConvergenceTokenByNamespace_.clear();
  sourceConvergenceModeByNamespace_.clear();
  pendingActivationFor_.clear();

  // Used for two reads, one before and one after the startup steps. The id is captured by value
  // because the read runs asynchronously.
  auto listActive = [setId](SourcesDatabase& db) {
    return db.sources().getActiveSourceNamespaces(/*includeInternal=*/false, setId);
  };
  const std::vector<std::string> loaded = co_await read(listActive);
  if (!isSetTransitionRunCurrent(run)) co_return;
  // Published ahead of the slower steps below, so listeners get the new Set's sources without
  // waiting for the watchers to be torn down.
  setActiveSourceNamespaces(std::set<std::string>(loaded.begin(), loaded.end()));
  co_await registerActiveLifecycleSources(setId);
  if (!isSetTransitionRunCurrent(run)) co_return;
  postActiveSourcesHydrated(loaded, setId, *center_);

  // Every running watcher goes, whatever Set it belongs to.
  std::vector<std::string> watched;
  // The names are copied first because the map may change while a teardown is suspended, which
  // would break an iteration over it.
  for (const auto& [sourceNamespace, handle] : sourceWatchers_) watched.push_back(sourceNamespace);
  for (const std::string& sourceNamespace : watched) {
    if (!isSetTransitionRunCurrent(run)) co_return;
    co_await teardownWatcher(sourceNamespace);
  }

  co_await StartupSteps::ensureBrowserClipsSourceIfNeeded(*this);
  if (!isSetTransitionRunCurrent(run)) co_return;
  co_await StartupSteps::migrateChromeSourceNamespaceIfNeeded(*this);
  if (!isSetTransitionRunCurrent(run)) co_return;
  co_await reloadNoteSources();
  if (!isSetTransitionRunCurrent(run)) co_return;
  // Read again because the three steps above may have added, renamed or reloaded sources since the
  // first read.
  const std::vector<std::string> namespaces = co_await read(std::move(listActive));
  if (!isSetTransitionRunCurrent(run)) co_return;

  std::set<std::string> refreshed(namespaces.begin(), namespaces.end());
  // If the steps changed nothing, no second notice is posted. With {a, b} published and {a, b, c}
  // read now, the set is replaced and listeners get both versions.
  if (refreshed != activeSourceNamespaces_) {
    const std::set<std::string> previous = activeSourceNamespaces_;
    setActiveSourceNamespaces(refreshed);
    postActiveSourcesRefreshed(previous, refreshed, setId, *center_);
  }

  // The predicate carries a copy of the run and is handed the coordinator as an argument, so the
  // plan does not keep the coordinator alive.
  const SourceCatchUpPlan plan{
      [run](const SourcesCoordinator& self) { return self.isSetTransitionRunCurrent(run); },
      /*traceWatcherStart=*/false, std::string(kSetSwitchCatchUpReason), run.setId};
  // The catch-ups are spawned, not awaited, so the finished event below means that they were
  // handed over, not that they are done.
  for (const std::string& sourceNamespace : namespaces) {
    platform::coSpawn(mainQueue_->executor(),
                      StartupSteps::runSourceCatchUp(weak_from_this(), plan, sourceNamespace));
  }
  if (!isSetTransitionRunCurrent(run)) co_return;

  LogInfo("[Sets] transition run finished " + runDescription(run), LogCategory::sources);
  UIAutomationEvent::Data finished = runData("finished", run);
  finished.emplace("activeNamespaceCount", std::to_string(namespaces.size()));
  automationLog().record(UIAutomationEvent::Kind::setSwitch, finished);
  SetSwitchAwaiter& awaiter =
      options_.setSwitchAwaiter != nullptr ? *options_.setSwitchAwaiter : SetSwitchAwaiter::shared();
  // Recorded before the notification is posted, so an observer that asks the awaiter finds this
  // request completed. A run that returned early does not get here.
  awaiter.recordCompletion(run.switchRequestId);
  center_->post(quorvelCurrentSetDidFinishSwitch,
                SetSwitchNotificationPayload::userInfo(setId, run.switchRequestId));
  platform::coSpawn(mainQueue_->executor(), [pipeline = &pipeline()]() -> asio::awaitable<void> {
    pipeline->kick();
    co_return;
  });
}

}  // namespace quorvel
