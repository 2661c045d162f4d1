/*
 * Builds the coordinator and, in automatic mode, subscribes it to notices, power events and
 * network changes and queues its start-up tasks. A weak reference to the coordinator can be had
 * only once a shared_ptr owns it, so create makes that pointer first and wires whatever needs such
 * a reference afterwards. Notices that go through observeOnMain start their reaction as a task of
 * its own, one main-queue turn later. That task looks the coordinator up when it runs and holds it
 * until the reaction ends. The rest is small main-queue state, guarded by assertOnMain in its
 * setters, and the lookup of the run tokens under which source work is done.
 */
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/SourcesCoordinatorReactionSteps.h"
#include "sources/coordinator/SourcesCoordinatorStartupSteps.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/items/ItemStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "sources/clips/BrowserClipsRuntime.h"
#include "sources/coordinator/CoordinatorAIServices.h"
#include "sources/mail/MailTitleBatcher.h"

namespace quorvel {

namespace {

constexpr std::string_view kSignpostSubsystem = "ch.halvenor.Quorvel";
constexpr std::string_view kReconcileSignpostCategory = "reconcile";
// Counted from the task's own start; the wait for the timeline's first snapshot comes on top of
// it.
constexpr auto kPendingEmbeddingsDelay = std::chrono::milliseconds(1200);

// The name is copied into a string because a string_view need not end in a null byte, which getenv
// requires. A variable that is set but empty gives an empty string, not nullopt, so the caller can
// tell the two apart.
std::optional<std::string> processEnvironmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Runs work a main-queue turn after the caller's, so the caller's turn always ends first.
template <class Work>
platform::TaskHandle spawnLater(platform::MainQueue& main, Work work) {
  return platform::coSpawn(main.executor(), [work = std::move(work)]() mutable -> asio::awaitable<void> {
    co_await platform::yieldNow();
    co_await work();
  });
}

// A free coroutine, so its frame owns the weak reference whatever happens to the handler object.
asio::awaitable<void> runCostWarningAction(std::weak_ptr<SourcesCoordinator> weak,
                                           CostWarningPresenting::SourceAction action) {
  // The strong reference lives in this frame across the co_await, so the coordinator cannot be
  // destroyed while the answer is being carried out.
  if (auto self = weak.lock()) co_await self->handleCostWarningAction(std::move(action));
}

}  // namespace

// The constructor is private, so make_shared cannot reach it and new is used here. The retries and
// startAutomatic both need a weak reference, which does not exist while the constructor runs;
// moving either into the constructor would leave them with an empty one.
std::shared_ptr<SourcesCoordinator> SourcesCoordinator::create(StartupMode mode, SourcesDatabase& database,
                                                               SourceLifecycleRegistry& lifecycleRegistry,
                                                               Options options) {
  std::shared_ptr<SourcesCoordinator> coordinator(
      new SourcesCoordinator(mode, database, lifecycleRegistry, std::move(options)));
  // A file is read again only while its source is active; one that is not any more ends there.
  coordinator->unreadableFiles_ = std::make_unique<UnreadableFileRetries>(
      coordinator->mainQueue_->executor(), *coordinator->clock_,
      [weak = std::weak_ptr<SourcesCoordinator>(coordinator)](const std::string& sourceNamespace,
                                                              SourceChange change) {
        const std::shared_ptr<SourcesCoordinator> self = weak.lock();
        if (!self) return;
        if (!self->activeSourceNamespaces().contains(sourceNamespace)) {
          // The second argument lists the paths a batch dealt with, the third those of them still
          // refused. An empty third list reports the path as no longer refused, so it is not kept
          // for another attempt.
          self->unreadableFiles().settle(sourceNamespace, {change.path}, {});
          return;
        }
        // A retry belongs to no particular watcher start, so no watcher identity token is passed
        // and a watcher restarted meanwhile does not make the batch stale.
        std::vector<SourceChange> changes{std::move(change)};
        platform::coSpawn(self->mainQueue().executor(),
                          self->processFileChanges(std::move(changes), sourceNamespace, std::nullopt));
      });
  // Comes last, so the retries exist before any observer or task can ask for them.
  if (mode == StartupMode::automatic) ReactionSteps::startAutomatic(*coordinator);
  return coordinator;
}

// The base class sets up the queue, clock and options first; even the main-queue assertion depends
// on them. Nothing here may start work that refers back to the coordinator, since no shared_ptr
// owns it yet.
SourcesCoordinator::SourcesCoordinator(StartupMode mode, SourcesDatabase& database,
                                       SourceLifecycleRegistry& lifecycleRegistry, Options options)
    : SourcesCoordinatorState(mode, database, lifecycleRegistry, std::move(options)) {
  assertOnMain("SourcesCoordinator.init");
  const LaunchArguments arguments =
      options_.launchArguments ? *options_.launchArguments : LaunchArguments::shared();
  // The string is kept in a local because the flag check below gets only a view into it.
  const auto variable = options_.environmentVariable
                            ? options_.environmentVariable(kSkipReconciliationVariable)
                            : processEnvironmentVariable(kSkipReconciliationVariable);
  skipReconciliationFlag_ = skipReconciliationRequested(
      arguments, variable ? std::optional<std::string_view>(*variable) : std::nullopt);
  // The raw pointer refers either to the caller's log, which must then outlive the coordinator, or
  // to the one owned here. Readers use the pointer and need not know which.
  if (options_.reconcileSignpostLog != nullptr) {
    reconcileSignpostLog_ = options_.reconcileSignpostLog;
  } else {
    ownSignpostLog_ = std::make_unique<platform::SignpostLog>(std::string(kSignpostSubsystem),
                                                              std::string(kReconcileSignpostCategory), false);
    reconcileSignpostLog_ = ownSignpostLog_.get();
  }
  indexers_ = std::make_unique<CoordinatorIndexers>(database_, lifecycleRegistry_, *clock_, utilityExecutor(),
                                                    options_);
  mailTitleBatcher_ = std::make_unique<MailTitleBatcher>(utilityExecutor(), utilityExecutor(), *clock_);
}

// The observer registrations go first, so that the sources of new work are dropped before the
// running work is cancelled. Cancelling only asks: nothing here waits for the tasks to end, so
// they must not count on the coordinator afterwards.
SourcesCoordinator::~SourcesCoordinator() {
  observations_.clear();
  if (pathMonitor_) pathMonitor_->cancel();
  if (autoAIDaemonTask_) autoAIDaemonTask_->cancel();
  if (coverageRecomputeTask_) coverageRecomputeTask_->cancel();
  if (bgPrecomputeTask_) bgPrecomputeTask_->cancel();
  if (browserClipRecoveryLoopTask_) browserClipRecoveryLoopTask_->cancel();
  for (const auto& [sourceNamespace, poll] : mailAccessPollTasks_) poll.cancel();
}

// Must run on the main queue with a shared_ptr already owning the coordinator. The tasks queued
// through spawnLater begin after the calling turn, so by then every registration below is in
// place, whatever its position in this function.
void SourcesCoordinator::ReactionSteps::startAutomatic(SourcesCoordinator& self) {
  const std::weak_ptr<SourcesCoordinator> weak = self.weak_from_this();
  if (self.options_.registerWithSetDeletion) self.options_.registerWithSetDeletion(weak);

  observeOnMain(self, kTimelineFirstSnapshotRendered,
                [](SourcesCoordinator& self, std::any) -> asio::awaitable<void> {
                  self.startupTimelineFirstSnapshotRendered_ = true;
                  co_return;
                });
  observeOnMain(self, kCurrentSetChanged, [](SourcesCoordinator& self, std::any payload) {
    return ReactionSteps::onCurrentSetChanged(self, std::move(payload));
  });

  if (self.options_.costWarningPresenter != nullptr) {
    self.options_.costWarningPresenter->configure([weak](CostWarningPresenting::SourceAction action) {
      return runCostWarningAction(weak, std::move(action));
    });
  }

  // The coordinator is looked up only when the task runs; if it is gone by then, no bootstrap
  // happens. Once found, it stays alive until the whole pass has ended.
  spawnLater(*self.mainQueue_, [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->bootstrapSources();
  });

  observeOnMain(self, kDidUpdateModelTitle, [](SourcesCoordinator& self, std::any payload) {
    return ReactionSteps::onModelTitleUpdated(self, std::move(payload));
  });
  observeOnMain(self, kNoteTagsUpdated, [](SourcesCoordinator& self, std::any payload) {
    return ReactionSteps::onNoteTagsUpdated(self, std::move(payload));
  });
  // Runs on the posting thread: it only starts tasks.
  self.observations_.push_back(
      self.center_->addObserver(std::string(kItemProcessingComplete),
                                [weak, main = self.mainQueue_](const platform::Notification& notice) {
                                  // This observer has no executor, so it gets the weak reference
                                  // and the queue instead of the coordinator, whose fields may be
                                  // touched on the main queue only.
                                  ReactionSteps::onItemProcessingComplete(weak, *main, notice.payload);
                                }));
  observeOnMain(self, kIndexingEnded,
                [](SourcesCoordinator& self, std::any) { return ReactionSteps::onIndexingEnded(self); });
  observeOnMain(self, kItemsMutated, [](SourcesCoordinator& self, std::any payload) {
    return ReactionSteps::onItemsMutated(self, std::move(payload));
  });
  // The model-title notice already has an observer above. This adds a second one, so one such
  // notice starts two independent tasks, and neither waits for the other.
  for (std::string_view coverageNotice : {kDidUpdateModelTitle, kNoteTagsUpdated, kNoteSummaryUpdated}) {
    observeOnMain(self, coverageNotice, [](SourcesCoordinator& self, std::any) -> asio::awaitable<void> {
      self.recomputeOverallCoverage();
      co_return;
    });
  }
  observeOnMain(self, platform::UserActivity::kDidBecomeActiveNotification,
                [](SourcesCoordinator& self, std::any) -> asio::awaitable<void> {
                  self.presentDeferredMailAccessRestoredAlertIfNeeded();
                  self.requestActiveBrowserClipRecoveryPasses("app-active");
                  co_return;
                });

  // Holds the coordinator strongly through the availability checks, weakly while it waits for the
  // timeline's first snapshot.
  spawnLater(*self.mainQueue_, [strong = self.shared_from_this()]() mutable -> asio::awaitable<void> {
    // The move hands over the closure's reference. A copy left behind here would keep the
    // coordinator alive through the wait that is meant to hold it weakly.
    co_await ReactionSteps::runTitleModelStartup(std::move(strong));
  });

  if (self.options_.attachToOrchestrator) self.options_.attachToOrchestrator(weak);

  platform::SystemPowerEvents& power = self.options_.powerEvents != nullptr
                                           ? *self.options_.powerEvents
                                           : platform::SystemPowerEvents::shared();
  self.observations_.push_back(
      power.addObserver(platform::SystemPowerEvent::willSleep, self.mainQueue_->executor(), [weak] {
        // Handled inside the callback itself, without the extra turn that observeOnMain adds.
        if (auto self = weak.lock()) ReactionSteps::onWillSleep(*self);
      }));
  self.observations_.push_back(
      power.addObserver(platform::SystemPowerEvent::didWake, self.mainQueue_->executor(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The wake reaction can suspend, so it needs a task. The outer reference serves only to
        // reach the queue; the task looks the coordinator up again and does nothing if it went
        // away in between.
        platform::coSpawn(self->mainQueue_->executor(), [weak]() -> asio::awaitable<void> {
          if (auto self = weak.lock()) co_await ReactionSteps::onDidWake(*self);
        });
      }));

  // The resume reads every item of the active sources with its state: like the catch-up and the
  // title sweeps it waits for the timeline's first snapshot, whose build needs the readers and the
  // cores, and holds the coordinator weakly meanwhile.
  spawnLater(*self.mainQueue_,
             [weak, clock = self.clock_, main = self.mainQueue_]() -> asio::awaitable<void> {
               try {
                 // The clock and the queue are captured on their own, so the task can sleep
                 // without reaching through a coordinator that may be gone.
                 co_await clock->sleep(main->executor(), kPendingEmbeddingsDelay);
               } catch (const std::system_error&) {
                 // An interrupted sleep counts as finished.
               }
               if (!co_await StartupSteps::waitForFirstSnapshot(weak, *clock, main->executor(),
                                                                kStartupSnapshotWaitLimit)) {
                 co_return;
               }
               // Looked up only after both waits, so neither of them prolongs the coordinator's
               // life.
               auto self = weak.lock();
               if (self) co_await self->resumePendingEmbeddingsIfIdle();
             });

  observeOnMain(self, kEnqueueVisibleTitles, [](SourcesCoordinator& self, std::any payload) {
    return ReactionSteps::onEnqueueVisibleTitles(self, std::move(payload));
  });

  self.pathMonitor_ = self.options_.makePathMonitor ? self.options_.makePathMonitor()
                                                    : std::make_unique<platform::PollingPathMonitor>(
                                                          platform::PollingPathMonitor::Options{self.clock_});
  const asio::any_io_executor pathExecutor = self.options_.pathMonitorExecutor
                                                 ? self.options_.pathMonitorExecutor
                                                 : platform::GlobalQueue::shared().executor();
  // Runs on the monitor's queue: it only starts a main-queue task, which holds the coordinator for
  // the check. Repeated satisfied updates each start one. The coordinator is looked up on the main
  // queue, so that it is never released elsewhere.
  self.pathMonitor_->start(pathExecutor, [weak, main = self.mainQueue_](const platform::NetworkPath& path) {
    // Losing the network starts nothing; only a usable path is worth a new check.
    if (!path.isSatisfied()) return;
    platform::coSpawn(main->executor(), [weak]() -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      // Availability is refreshed first, so that background progress is asked for with the current
      // state of the title model.
      co_await self->refreshTitleModelAvailability();
      co_await self->aiServices().ensureBackgroundProgress(false);
    });
  });

  // The handle is kept so that the destructor can cancel the daemon; hasAutoAIDaemonTask reports
  // its presence.
  self.autoAIDaemonTask_ = spawnLater(
      *self.mainQueue_, [weak]() -> asio::awaitable<void> { co_await ReactionSteps::runAutoAIDaemon(weak); });

  // Holds nothing: the orchestrator is told even when the coordinator is gone.
  self.observations_.push_back(self.center_->addObserver(
      std::string(kTitleQueueIdle), self.mainQueue_->executor(),
      [idle = self.options_.onTitleQueueIdle, main = self.mainQueue_](const platform::Notification&) {
        // The callback is optional. It is copied into the task, which therefore needs neither the
        // coordinator nor its options.
        if (!idle) return;
        spawnLater(*main, [idle]() -> asio::awaitable<void> {
          idle();
          co_return;
        });
      }));
}

// The notice arrives on the main queue, and spawnLater then yields once more, so the reaction
// never runs inside the poster's turn. The reaction and the payload are copied for each notice,
// because the notice itself may be gone by then. Two notices in quick succession give two tasks; a
// reaction that suspends can therefore overlap with the next one and must re-check its state after
// each co_await.
void SourcesCoordinator::ReactionSteps::observeOnMain(
    SourcesCoordinator& self, std::string_view name,
    std::function<asio::awaitable<void>(SourcesCoordinator&, std::any)> work) {
  const std::weak_ptr<SourcesCoordinator> weak = self.weak_from_this();
  self.observations_.push_back(self.center_->addObserver(
      std::string(name), self.mainQueue_->executor(),
      [weak, work = std::move(work), main = self.mainQueue_](const platform::Notification& notice) {
        spawnLater(*main, [weak, work, payload = notice.payload]() -> asio::awaitable<void> {
          auto self = weak.lock();
          if (!self) co_return;
          co_await work(*self, payload);
        });
      }));
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::onCurrentSetChanged(SourcesCoordinator& self,
                                                                             std::any payload) {
  // The pointer form of any_cast gives null instead of throwing when the payload is empty or holds
  // another type. Otherwise the result points into payload, which this coroutine owns by value.
  const auto* userInfo = std::any_cast<nlohmann::json>(&payload);
  std::string setId = SetSwitchNotificationPayload::setId(userInfo);
  // The stored setting is taken as it is; the switch itself decides what an odd id means.
  if (setId.empty()) setId = SetManager::currentSetId(*self.defaults_);
  // Read from the notice even when the Set id came from the stored setting, so the switch keeps
  // the request it answers.
  const std::uint64_t requestId = SetSwitchNotificationPayload::switchRequestId(userInfo);
  co_await self.handleCurrentSetChanged(std::move(setId), requestId);
}

// Known ids get a label naming their role. Any other id, even an empty one, comes back unchanged,
// and only an absent one becomes "model".
std::string SourcesCoordinatorRules::modelDisplayName(const std::optional<std::string>& modelId) {
  if (!modelId) return "model";
  if (*modelId == "qwen-2.5-7b-instruct-q4_k_m") return "Qwen 2.5 7B (titles)";
  if (*modelId == "mxbai-embed-large-v1") return "mxbai-embed-large-v1 (embeddings)";
  return *modelId;
}

// Keeps the first occurrence of each id in its original place: 5, 3, 5, 9, 3 becomes 5, 3, 9. The
// set only answers whether an id was seen; the vector carries the order.
std::vector<std::int64_t> SourcesCoordinatorRules::dedupePreservingOrder(
    const std::vector<std::int64_t>& ids) {
  if (ids.size() < 2) return ids;
  std::vector<std::int64_t> unique;
  unique.reserve(ids.size());
  std::set<std::int64_t> seen;
  for (const std::int64_t id : ids) {
    // The second member of the insert result is true only the first time an id goes in.
    if (seen.insert(id).second) unique.push_back(id);
  }
  return unique;
}

bool SourcesCoordinator::browserClipRecoveryIsAllowed() const {
  // In any other start-up mode recovery is allowed even inside a hosted test process, which is
  // then not asked about.
  return !(startupMode_ == StartupMode::automatic && BrowserClipsRuntime::isHostedTestProcess());
}

// The check and the creation take no lock; the main-queue assertion is what keeps two callers from
// both making a planner. The reference stays valid as long as the coordinator.
ReconcilePlanner& SourcesCoordinator::reconcilePlanner() {
  assertOnMain("reconcilePlanner");
  if (!reconcilePlanner_) reconcilePlanner_ = std::make_unique<ReconcilePlanner>(utilityExecutor(), *clock_);
  return *reconcilePlanner_;
}

const std::optional<IndexRunDescriptor>& SourcesCoordinator::currentIndexRunDescriptor() const {
  return currentIndexRunDescriptor_;
}

CoordinatorIndexers& SourcesCoordinator::indexers() {
  assertOnMain("indexers");
  return *indexers_;
}

bool SourcesCoordinator::startupTimelineFirstSnapshotRendered() const {
  assertOnMain("startupTimelineFirstSnapshotRendered");
  return startupTimelineFirstSnapshotRendered_;
}
// These plain getters neither assert nor lock, so keeping to the main queue is up to the caller.
bool SourcesCoordinator::hasPathMonitor() const { return pathMonitor_ != nullptr; }
bool SourcesCoordinator::hasAutoAIDaemonTask() const { return autoAIDaemonTask_.has_value(); }
bool SourcesCoordinator::systemSleeping() const { return systemSleeping_; }
void SourcesCoordinator::setSystemSleeping(bool sleeping) {
  assertOnMain("setSystemSleeping");
  systemSleeping_ = sleeping;
}
bool SourcesCoordinator::isIndexing() const { return isIndexing_; }
void SourcesCoordinator::setIsIndexing(bool indexing) {
  assertOnMain("setIsIndexing");
  // Setting the same value again announces nothing, so observers hear real changes only. The field
  // is written before the notice, so an observer that reads it back sees the new value.
  if (isIndexing_ == indexing) return;
  isIndexing_ = indexing;
  PublishingSteps::notifyIndexingChanged(*this, indexing);
}
bool SourcesCoordinator::backgroundTasksActive() const { return backgroundTasksActive_; }
std::int64_t SourcesCoordinator::bgWorkCount() const { return bgWorkCount_; }
// Makes no cancel call on the task it replaces; a caller that wants the earlier one stopped runs
// cancelBackgroundAutoAI first. The work counts as active even with a count of 0.
void SourcesCoordinator::setBackgroundWork(platform::TaskHandle task, std::int64_t workCount) {
  assertOnMain("setBackgroundWork");
  bgPrecomputeTask_ = std::move(task);
  bgWorkCount_ = workCount;
  backgroundTasksActive_ = true;
}
std::string SourcesCoordinator::lifecycleSelectedSetId() const { return lifecycleSelectedSetId_; }
// The id is kept exactly as given. currentSetIdentifier trims its result, so the two compare equal
// only if the caller passes a trimmed id.
void SourcesCoordinator::setLifecycleSelectedSetId(std::string setId) {
  assertOnMain("setLifecycleSelectedSetId");
  lifecycleSelectedSetId_ = std::move(setId);
}

// Brings handle, count and flag back to idle together, and can be called when nothing runs. It
// does not wait for the cancelled task to end.
void SourcesCoordinator::cancelBackgroundAutoAI() {
  assertOnMain("cancelBackgroundAutoAI");
  if (bgPrecomputeTask_) {
    bgPrecomputeTask_->cancel();
    bgPrecomputeTask_.reset();
  }
  bgWorkCount_ = 0;
  backgroundTasksActive_ = false;
}

// ---- Members that other work builds -------------------------------------------------------------------

void SourcesCoordinator::kickAutoAIBackgroundNow() {
  if (options_.hooks.kickAutoAIBackgroundNow) options_.hooks.kickAutoAIBackgroundNow(*this);
}

// ---- Run tokens
// --------------------------------------------------------------------------------------------

std::string SourcesCoordinator::currentSetIdentifier() const {
  return trimWhitespaceAndNewlines(SetManager::currentSetId(*defaults_));
}

// Reads the source's identity from the database and turns it into a run token. There is none when
// the row is missing, the source is inactive or it belongs to another Set.
asio::awaitable<std::optional<SourceRunToken>> SourcesCoordinator::lifecycleToken(std::string sourceNamespace,
                                                                                  SourceRunDomain domain) {
  auto lookup = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceLifecycleIdentity(sourceNamespace);
  };
  const std::optional<SourceIdentity> identity = co_await database_.performRead(std::move(lookup));
  if (!identity || !identity->isActive) co_return std::nullopt;
  // The current Set is read after the database await, so a switch made during the read is noticed.
  // A source without an owning Set passes this check.
  if (const auto owningSet = identity->owningSetId(); owningSet && *owningSet != currentSetIdentifier()) {
    co_return std::nullopt;
  }
  // An existing token is used as it is; the identity is registered only when there is none. The
  // registration's result is dropped because the second lookup shows the outcome, which may still
  // be no token.
  if (auto token = lifecycleRegistry_.token(*identity, domain)) co_return token;
  (void)lifecycleRegistry_.registerIdentity(*identity);
  co_return lifecycleRegistry_.token(*identity, domain);
}

// Works from the caller's copy of the row, without a database read, so it is only as fresh as that
// copy. Unlike the overload above it does not compare the source's Set with the current one.
std::optional<SourceRunToken> SourcesCoordinator::lifecycleToken(const SourceStore::SourceInfo& source,
                                                                 SourceRunDomain domain) {
  if (!source.isActive) return std::nullopt;
  // An id match alone is not enough. If the registry holds id 7 under namespace "b" while the row
  // says "a", that token is passed over and the full identity is tried instead.
  if (auto token = lifecycleRegistry_.token(source.id, domain);
      token && token->sourceNamespace == source.sourceNamespace) {
    return token;
  }
  // Without a Set nothing is registered, so such a source gets a token only through the lookup by
  // id above.
  if (source.setId.empty()) return std::nullopt;
  const SourceIdentity identity = source.identity();
  if (auto token = lifecycleRegistry_.token(identity, domain)) return token;
  (void)lifecycleRegistry_.registerIdentity(identity);
  return lifecycleRegistry_.token(identity, domain);
}

// The whole list is read before the first registration, so a failed read throws with nothing
// registered. Whether setId is still the current Set is not checked here; a caller that cares must
// do so after awaiting this.
asio::awaitable<void> SourcesCoordinator::registerActiveLifecycleSources(const std::string& setId) {
  auto list = [setId](SourcesDatabase& db) { return db.sources().listActiveLifecycleIdentities(setId); };
  const std::vector<SourceIdentity> identities = co_await database_.performRead(std::move(list));
  for (const SourceIdentity& identity : identities) (void)lifecycleRegistry_.registerIdentity(identity);
}

asio::awaitable<SourceMutationResult<WatcherFilesystemNormalizedBatchApplyResult>>
SourcesCoordinator::applyFilesystemBatchOffMain(WatcherFilesystemNormalizedBatchApplyRequest request) {
  // The namespace and paths are copied out now because the request is moved into the applier
  // below, while settling the retries needs them afterwards.
  const std::string sourceNamespace = request.sourceNamespace;
  std::vector<std::string> readPaths;
  for (const SourceChange& change : request.changes) {
    if (change.type.kind == SourceChangeType::Kind::added ||
        change.type.kind == SourceChangeType::Kind::modified)
      readPaths.push_back(change.path);
  }
  // Replaces whatever reader settings the caller put into the request, so each batch sent through
  // here reads files in the same way.
  request.reading = fileReading();
  SourceMutationResult<WatcherFilesystemNormalizedBatchApplyResult> applied = co_await platform::awaitOn(
      batchExecutor(), WatcherFilesystemBatchApplier::applyNormalizedBatch(std::move(request)));
  // A stale batch stored nothing and so says nothing about its files; the retries stay as they
  // were, as they do when the applier throws. For an applied batch with a.md added, b.md modified
  // and c.md removed, where b.md was refused, the call reports a.md and b.md as tried and b.md as
  // still unreadable.
  if (applied.isApplied()) {
    unreadableFiles().settle(sourceNamespace, readPaths, applied.value().upsertResult.unreadablePaths);
  }
  co_return applied;
}

// A call from another queue is a programming error and ends in fatalError, not in an exception a
// caller could catch. The operation name goes into the message, as in
// "SourcesCoordinator.setIsIndexing must run on the main queue".
void SourcesCoordinator::assertOnMain(std::string_view operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError(std::string("SourcesCoordinator.") + std::string(operation) +
                         " must run on the main queue");
  }
}

}  // namespace quorvel
