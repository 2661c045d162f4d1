// The launch's pass over the current Set's sources, the Browser Clips source's upkeep, the
// recovery loop and the two catch-ups a source runs when it comes (back) to life.
#include <functional>
#include <system_error>
#include <utility>

#include "ai/online/CostWarningMetering.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/StartupTrace.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/text/TextUtils.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/SourcesCoordinatorStartupSteps.h"

namespace quorvel {

namespace {

constexpr std::string_view kBootstrapSpan = "SourcesCoordinator.bootstrapSources";
constexpr std::string_view kBrowserClipsStartupReason = "startup-catch-up";
constexpr std::string_view kPeriodicRetryReason = "periodic-retry";
constexpr std::string_view kTraceSeparator = " \u2014 ";

// Ends a span or an interval on every way out of a coroutine.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> exit) : exit_(std::move(exit)) {}
  ~ScopeExit() { exit_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> exit_;
};

std::string browserClipsNamespace(const std::string& setId) {
  return std::string(SourcesCoordinator::kBrowserClipsNamespacePrefix) + setId;
}

// Holds the coordinator only while it asks; a cancelled sleep throws and ends the loop.
asio::awaitable<void> runBrowserClipRecoveryLoop(std::weak_ptr<SourcesCoordinator> weak,
                                                 platform::Clock& clock) {
  for (;;) {
    co_await clock.sleep(SourcesCoordinator::kBrowserClipRecoveryPeriod);
    auto self = weak.lock();
    if (!self) co_return;
    self->requestActiveBrowserClipRecoveryPasses(std::string(kPeriodicRetryReason));
  }
}

}  // namespace

// ---- The pass ----------------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::bootstrapSources() {
  assertOnMain("bootstrapSources");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  trace(TraceMark::begin, kBootstrapSpan);
  const ScopeExit span([this] { trace(TraceMark::end, kBootstrapSpan); });

  ++bootstrapRunGeneration_;
  const BootstrapRun run{bootstrapRunGeneration_};
  currentBootstrapRun_ = run;

  if (options_.bootstrapSets) {
    co_await options_.bootstrapSets();
  } else {
    co_await SetManager::shared().bootstrapIfNeeded();
  }
  if (!StartupSteps::isBootstrapRunCurrent(*this, run)) co_return;
  co_await StartupSteps::ensureBrowserClipsSourceIfNeeded(*this);
  if (!StartupSteps::isBootstrapRunCurrent(*this, run)) co_return;
  co_await reloadNoteSources();
  if (!StartupSteps::isBootstrapRunCurrent(*this, run)) co_return;
  co_await StartupSteps::migrateChromeSourceNamespaceIfNeeded(*this);
  if (!StartupSteps::isBootstrapRunCurrent(*this, run)) co_return;

  auto listActive = [](SourcesDatabase& db) {
    return db.sources().getActiveSourceNamespaces(/*includeInternal=*/false, std::nullopt);
  };
  const std::vector<std::string> namespaces = co_await read(std::move(listActive));
  if (!StartupSteps::isBootstrapRunCurrent(*this, run)) co_return;

  setActiveSourceNamespaces(std::set<std::string>(namespaces.begin(), namespaces.end()));
  const std::string setId = currentSetIdentifier();
  setLifecycleSelectedSetId(setId);
  co_await registerActiveLifecycleSources(setId);
  if (!StartupSteps::isBootstrapRunCurrent(*this, run)) co_return;

  startBrowserClipRecoveryLoopIfNeeded();
  const std::string count = std::to_string(namespaces.size());
  trace(TraceMark::event, "ActiveSourcesLoaded", count + " sources");
  setHasHydratedActiveSources(true);
  automationLog().record(UIAutomationEvent::Kind::bootstrap,
                         {{"phase", "active-sources-hydrated"},
                          {"setId", currentSetIdentifier()},
                          {"activeNamespaceCount", count},
                          {"runGeneration", std::to_string(run.generation)}});

  co_await costWarningMeter().replayPendingWarnings();

  const SourceCatchUpPlan plan{
      [run](const SourcesCoordinator& self) { return StartupSteps::isBootstrapRunCurrent(self, run); },
      /*traceWatcherStart=*/true, std::string(kStartupCatchUpReason), std::nullopt};
  for (const std::string& sourceNamespace : namespaces) {
    platform::coSpawn(mainQueue_->executor(),
                      StartupSteps::runSourceCatchUp(weak_from_this(), plan, sourceNamespace));
  }

  if (options_.backfillBrowserClipsSafetyFiles) {
    platform::coSpawn(utilityExecutor(), [backfill = options_.backfillBrowserClipsSafetyFiles,
                                          &db = database_]() { return backfill(db); });
  }
}

bool SourcesCoordinator::StartupSteps::isBootstrapRunCurrent(const SourcesCoordinator& self,
                                                             const BootstrapRun& run) {
  return self.currentBootstrapRun_ && self.currentBootstrapRun_->generation == run.generation;
}

void SourcesCoordinator::invalidateBootstrapRun() {
  assertOnMain("invalidateBootstrapRun");
  ++bootstrapRunGeneration_;
  currentBootstrapRun_ = BootstrapRun{bootstrapRunGeneration_};
}

asio::awaitable<void> SourcesCoordinator::StartupSteps::runSourceCatchUp(
    std::weak_ptr<SourcesCoordinator> weak, SourceCatchUpPlan plan, std::string sourceNamespace) {
  // A strong reference is taken for each step only: the task does not keep the coordinator.
  const auto current = [weak, isCurrent = plan.isCurrent]() -> std::shared_ptr<SourcesCoordinator> {
    auto self = weak.lock();
    if (!self || !isCurrent(*self)) return nullptr;
    return self;
  };

  auto self = current();
  if (!self) co_return;
  if (isBundledDemoSyntheticFilesystemNamespace(sourceNamespace)) {
    if (plan.traceWatcherStart) {
      self->trace(TraceMark::event, "WatcherStart",
                  "synthetic skip" + std::string(kTraceSeparator) + sourceNamespace);
    }
    co_return;
  }
  const StartFileWatcherResult started = co_await self->startFileWatcher(sourceNamespace);
  self.reset();
  if (!(self = current())) co_return;
  // A watcher that failed to start leaves the catch-up below to run all the same.
  if (plan.traceWatcherStart) {
    self->trace(TraceMark::event, "WatcherStart",
                std::string(toString(started)) + std::string(kTraceSeparator) + sourceNamespace);
  }

  auto readType = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceType(sourceNamespace);
  };
  const std::optional<std::string> type = co_await self->read(std::move(readType));
  self.reset();
  if (!(self = current())) co_return;
  if (type == "feedbin") co_return;  // its watcher synchronises by itself

  // The wait holds the coordinator weakly: it may last 20 seconds.
  platform::Clock& clock = *self->clock_;
  const asio::any_io_executor main = self->mainQueue_->executor();
  self.reset();
  if (!co_await waitForFirstSnapshot(weak, clock, main, kStartupSnapshotWaitLimit)) co_return;
  if (!(self = current())) co_return;
  if (type == "mail") {
    const std::string setId = plan.mailSetId ? *plan.mailSetId : self->currentSetIdentifier();
    co_await self->performMailActivationCatchUp(sourceNamespace, plan.mailReason, setId, std::nullopt);
    co_return;
  }
  auto checkMissed = [current, sourceNamespace]() -> asio::awaitable<void> {
    auto self = current();
    if (!self) co_return;
    co_await self->checkForMissedFiles(sourceNamespace);
  };
  platform::coSpawn(self->mainQueue_->executor(), std::move(checkMissed));
}

// ---- The first snapshot -------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::StartupSteps::waitForTimelineFirstSnapshotRenderedForStartupWork(
    SourcesCoordinator& self, std::chrono::nanoseconds timeout) {
  (void)co_await waitForFirstSnapshot(self.weak_from_this(), *self.clock_, self.mainQueue_->executor(),
                                      timeout);
}

asio::awaitable<bool> SourcesCoordinator::StartupSteps::waitForFirstSnapshot(
    std::weak_ptr<SourcesCoordinator> weak, platform::Clock& clock, asio::any_io_executor main,
    std::chrono::nanoseconds timeout) {
  const auto rendered = [&weak]() -> std::optional<bool> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->startupTimelineFirstSnapshotRendered_;
  };
  std::optional<bool> seen = rendered();
  if (!seen) co_return false;
  if (*seen) co_return true;
  const auto deadline = clock.steadyNow() + timeout;
  while (deadline > clock.steadyNow()) {
    try {
      co_await clock.sleep(main, kStartupSnapshotPollInterval);
    } catch (const std::system_error&) {
      // A sleep cut short goes on waiting: the wait ends only by the snapshot or the limit.
    }
    seen = rendered();
    if (!seen) co_return false;
    if (*seen) co_return true;
  }
  co_return true;
}

bool SourcesCoordinatorRules::isBundledDemoSyntheticFilesystemNamespace(std::string_view sourceNamespace) {
  return PublicDemoManager::isSyntheticFilesystemSourceNamespace(sourceNamespace);
}

// ---- Browser Clips source upkeep ------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::StartupSteps::ensureBrowserClipsSourceIfNeeded(
    SourcesCoordinator& self) {
  const std::string setId = self.currentSetIdentifier();
  if (setId.empty()) co_return;
  const std::string sourceNamespace = browserClipsNamespace(setId);
  auto readType = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceType(sourceNamespace);
  };
  if (co_await self.read(std::move(readType))) co_return;

  std::optional<SourceIdentity> identity;
  try {
    const std::filesystem::path clipFolder = self.clipsDirectoryURL();
    auto ensure = [&db = self.database_, sourceNamespace, setId, clipFolder] {
      return db.sources().ensureBrowserSourcePreservingExistingActivation(kBrowserClipsDisplayName,
                                                                          sourceNamespace, setId, clipFolder);
    };
    identity = co_await self.writeThrowing(std::move(ensure));
  } catch (const std::exception& error) {
    LogError("Failed to auto-create Browser Clips source: " + std::string(error.what()),
             LogCategory::sources);
    co_return;
  }
  (void)self.lifecycleRegistry_.registerIdentity(*identity);
  LogInfo("Auto-created Browser Clips source for set " + setId, LogCategory::sources);
}

asio::awaitable<void> SourcesCoordinator::StartupSteps::migrateChromeSourceNamespaceIfNeeded(
    SourcesCoordinator& self) {
  const std::string setId = self.currentSetIdentifier();
  if (setId.empty()) co_return;
  const std::string sourceNamespace = browserClipsNamespace(setId);
  std::filesystem::path clipFolder;
  try {
    clipFolder = self.clipsDirectoryURL();
  } catch (const std::exception&) {
    co_return;  // the next launch or switch tries again
  }
  auto readType = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceType(sourceNamespace);
  };
  if (co_await self.read(std::move(readType)) != "chrome") co_return;
  try {
    auto repair = [&db = self.database_, sourceNamespace, setId, clipFolder] {
      (void)db.sources().ensureBrowserSourcePreservingExistingActivation(kBrowserClipsDisplayName,
                                                                         sourceNamespace, setId, clipFolder);
      return true;
    };
    (void)co_await self.writeThrowing(std::move(repair));
  } catch (const std::exception& error) {
    LogError("Failed to repair Browser source configuration: " + std::string(error.what()),
             LogCategory::sources);
  }
}

asio::awaitable<void> SourcesCoordinator::reloadNoteSources() {
  auto list = [](SourcesDatabase& db) { return db.sources().listObsidianSources(std::nullopt); };
  noteSources_ = co_await read(std::move(list));
}

const std::vector<SourceStore::SourceRecord>& SourcesCoordinator::noteSources() const { return noteSources_; }

// ---- The recovery loop -----------------------------------------------------------------------------------

void SourcesCoordinator::startBrowserClipRecoveryLoopIfNeeded() {
  assertOnMain("startBrowserClipRecoveryLoopIfNeeded");
  if (!browserClipRecoveryIsAllowed() || browserClipRecoveryLoopTask_) return;
  browserClipRecoveryLoopTask_ =
      platform::coSpawn(mainQueue_->executor(), runBrowserClipRecoveryLoop(weak_from_this(), *clock_));
}

bool SourcesCoordinator::hasBrowserClipRecoveryLoop() const {
  return browserClipRecoveryLoopTask_.has_value();
}

void SourcesCoordinator::requestActiveBrowserClipRecoveryPasses(const std::string& reason) {
  assertOnMain("requestActiveBrowserClipRecoveryPasses");
  // A copy: a pass may change the active set.
  const std::set<std::string> namespaces = activeSourceNamespaces_;
  for (const std::string& sourceNamespace : namespaces) {
    if (sourceNamespace.starts_with(kBrowserClipsNamespacePrefix)) {
      requestBrowserClipRecoveryPass(sourceNamespace, reason);
    }
  }
}

// ---- Catch-up -----------------------------------------------------------------------------------------

bool SourcesCoordinator::StartupSteps::isMailCatchUpCurrent(
    const SourcesCoordinator& self, const std::string& sourceNamespace, const std::string& setId,
    const std::optional<std::int64_t>& sourceConvergenceToken) {
  if (!self.activeSourceNamespaces_.contains(sourceNamespace)) return false;
  if (self.currentSetIdentifier() != setId) return false;
  if (!sourceConvergenceToken) return true;
  const auto it = self.sourceConvergenceTokenByNamespace_.find(sourceNamespace);
  return it != self.sourceConvergenceTokenByNamespace_.end() && it->second == *sourceConvergenceToken;
}

asio::awaitable<void> SourcesCoordinator::performMailActivationCatchUp(
    std::string sourceNamespace, std::string reason, std::optional<std::string> setIdSnapshot,
    std::optional<std::int64_t> sourceConvergenceToken) {
  assertOnMain("performMailActivationCatchUp");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const std::string setId =
      trimWhitespaceAndNewlines(setIdSnapshot ? *setIdSnapshot : currentSetIdentifier());
  if (!StartupSteps::isMailCatchUpCurrent(*this, sourceNamespace, setId, sourceConvergenceToken)) co_return;

  auto queueFull = [this, &sourceNamespace]() -> asio::awaitable<void> {
    pendingActivationFor_.insert(sourceNamespace);
    co_await queueFullReindex(sourceNamespace);
  };
  auto readId = [sourceNamespace](SourcesDatabase& db) {
    return db.getSourceIdByNamespaceRead(sourceNamespace);
  };
  const std::optional<std::int64_t> sourceId = co_await read(std::move(readId));
  if (!sourceId) {
    co_await queueFull();
    co_return;
  }
  auto countItems = [id = *sourceId](SourcesDatabase& db) { return db.sources().getItemCountForSource(id); };
  const std::int64_t itemCount = co_await read(std::move(countItems));
  if (!StartupSteps::isMailCatchUpCurrent(*this, sourceNamespace, setId, sourceConvergenceToken)) co_return;
  if (itemCount <= 0) {
    // Never imported: a reconcile has nothing to compare against.
    co_await queueFull();
    co_return;
  }
  if (!co_await lifecycleToken(sourceNamespace, SourceRunDomain::ingestion)) co_return;

  const platform::TaskHandle reconcile = requestMailReconcile(sourceNamespace, reason, setId);
  std::optional<std::int64_t> reconcileToken;
  if (const auto it = reconciliation_.mailReconcileTokenByNamespace.find(sourceNamespace);
      it != reconciliation_.mailReconcileTokenByNamespace.end()) {
    reconcileToken = it->second;
  }
  co_await reconcile.completion();
  if (!StartupSteps::isMailCatchUpCurrent(*this, sourceNamespace, setId, sourceConvergenceToken) ||
      !reconcileToken)
    co_return;
  if (!isMailReconcileRunCurrent(sourceNamespace, *reconcileToken, setId)) {
    co_return;  // a newer run, a deactivation or a switch took over
  }
  co_await queueFullReindex(sourceNamespace);
}

asio::awaitable<void> SourcesCoordinator::checkForMissedFiles(std::string sourceNamespace) {
  assertOnMain("checkForMissedFiles");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const platform::SignpostId signpostId = platform::SignpostLog::makeId();
  reconcileSignpostLog_->begin(
      "CheckForMissedFiles", signpostId,
      "namespace=" + sourceNamespace + " detail=" + std::string(kStartupCatchUpReason));
  const ScopeExit interval([this, signpostId] {
    PublishingSteps::endReconcileSignpost(*this, "CheckForMissedFiles", signpostId, "complete");
  });
  if (isBundledDemoSyntheticFilesystemNamespace(sourceNamespace)) co_return;

  auto readType = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceType(sourceNamespace);
  };
  const std::optional<std::string> type = co_await read(std::move(readType));
  platform::TaskHandle reconcile;
  if (type == "mail") {
    reconcile = requestMailReconcile(sourceNamespace, std::string(kStartupCatchUpReason), std::nullopt);
  } else if (type == "chrome") {
    requestBrowserClipRecoveryPass(sourceNamespace, std::string(kBrowserClipsStartupReason));
    co_return;
  } else {
    auto requesting = requestFilesystemReconcile(sourceNamespace, std::string(kStartupCatchUpReason),
                                                 /*force=*/false, /*requireActive=*/true,
                                                 FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn);
    reconcile = co_await std::move(requesting);
  }
  co_await reconcile.completion();
}

const std::set<std::string>& SourcesCoordinator::pendingActivationFor() const {
  return pendingActivationFor_;
}

// ---- Collaborators ----------------------------------------------------------------------------------------

UIAutomationEventLog& SourcesCoordinator::automationLog() const {
  return options_.automationLog != nullptr ? *options_.automationLog : UIAutomationEventLog::shared();
}

void SourcesCoordinator::trace(TraceMark mark, std::string_view name,
                               std::optional<std::string_view> detail) const {
  if (options_.startupTrace) {
    options_.startupTrace(mark, name, detail);
    return;
  }
  switch (mark) {
    case TraceMark::event:
      StartupTrace::event(name, detail);
      break;
    case TraceMark::begin:
      StartupTrace::begin(name, detail);
      break;
    case TraceMark::end:
      StartupTrace::end(name, detail);
      break;
  }
}

std::filesystem::path SourcesCoordinator::clipsDirectoryURL() const {
  return options_.clipsDirectoryURL ? options_.clipsDirectoryURL() : ChromeClipStorage::clipsDirectoryURL();
}

}  // namespace quorvel
