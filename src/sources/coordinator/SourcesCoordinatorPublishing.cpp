// What the source coordinator tells others: its observers, the status bar's coverage and reconcile
// progress. All of it runs on the main queue; only the coverage sums run on the read queue.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/settings/LanguageSettings.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"

namespace quorvel {

namespace {

// Publishes the coordinator's state by comparing each change with what was last published, storing
// the new value and then calling the observers. Setters for the active namespaces and the
// hydration flag meet in one publishing step, which also asks for new coverage. Coverage is
// computed by at most one loop at a time, which folds requests together and starts its passes at
// least this spacing apart. Reconcile progress is filtered by a generation number, so that a
// superseded run can no longer report.
constexpr auto kCoverageSpacing = std::chrono::seconds(1);
// Four dayparts a day.
constexpr std::int64_t kDaypartsPerDay = 4;

}  // namespace

// ---- Observers
// ----------------------------------------------------------------------------------------------

void SourcesCoordinator::addObserver(const std::shared_ptr<SourcesCoordinatorObserver>& observer) {
  assertOnMain("addObserver");
  if (!observers_.add(observer)) return;
  // A view that registers late starts in step without waiting for the next change.
  observer->sourcesCoordinatorDidUpdateActiveSourceList(activeSourceList_);
  // Replays the published state, not the raw hydration flag, so a late observer hears the same
  // value as the others even after a hydration override. Start-up progress and timeline updates
  // are not replayed.
  observer->sourcesCoordinatorDidUpdateActiveNamespaces(activeSourcesBootstrapState_.namespaces,
                                                        activeSourcesBootstrapState_.isHydrated);
  observer->sourcesCoordinatorIndexingDidChange(isIndexing_);
}

void SourcesCoordinator::removeObserver(const SourcesCoordinatorObserver* observer) {
  assertOnMain("removeObserver");
  observers_.remove(observer);
}

void SourcesCoordinator::PublishingSteps::notifyActiveSourceListChanged(
    SourcesCoordinator& self, const std::vector<std::string>& namespaces) {
  // Walks a snapshot instead of the live collection, so that an observer can register or leave
  // from inside its callback.
  for (const auto& observer : self.observers_.snapshot())
    observer->sourcesCoordinatorDidUpdateActiveSourceList(namespaces);
}

void SourcesCoordinator::PublishingSteps::notifyActiveNamespacesChanged(
    SourcesCoordinator& self, const ActiveSourcesBootstrapState& state) {
  for (const auto& observer : self.observers_.snapshot()) {
    observer->sourcesCoordinatorDidUpdateActiveNamespaces(state.namespaces, state.isHydrated);
  }
}

void SourcesCoordinator::PublishingSteps::notifyIndexingChanged(SourcesCoordinator& self, bool indexing) {
  for (const auto& observer : self.observers_.snapshot())
    observer->sourcesCoordinatorIndexingDidChange(indexing);
}

void SourcesCoordinator::PublishingSteps::notifyStartupProgress(SourcesCoordinator& self,
                                                                const StartupProgressUpdate& update) {
  for (const auto& observer : self.observers_.snapshot())
    observer->sourcesCoordinatorDidUpdateStartupProgress(update);
}

void SourcesCoordinator::PublishingSteps::notifySourceTimelineLoad(SourcesCoordinator& self,
                                                                   const SourceTimelineLoadUpdate& update) {
  for (const auto& observer : self.observers_.snapshot())
    observer->sourcesCoordinatorDidUpdateSourceTimelineLoad(update);
}

void SourcesCoordinator::PublishingSteps::notifySourceTimelineRemoval(
    SourcesCoordinator& self, const SourceTimelineRemovalUpdate& update) {
  for (const auto& observer : self.observers_.snapshot()) {
    observer->sourcesCoordinatorDidUpdateSourceTimelineRemoval(update);
  }
}

void SourcesCoordinator::finishSourceTimelineLoad(const SourceRunToken& token) {
  assertOnMain("finishSourceTimelineLoad");
  // A source without a Set has no timeline of a Set to finish loading.
  const auto update =
      SourceTimelineLoadUpdate::fromToken(token, std::nullopt, SourceTimelineLoadUpdate::Phase::finished);
  if (update) PublishingSteps::notifySourceTimelineLoad(*this, *update);
}

// ---- The active set
// -----------------------------------------------------------------------------------------

bool SourcesCoordinator::hasHydratedActiveSources() const { return hasHydratedActiveSources_; }
std::vector<std::string> SourcesCoordinator::activeSourceList() const { return activeSourceList_; }
// Returns a reference to the live set, whose contents change with the next setter call; copy it
// before suspending or leaving the main queue. The list accessor above returns a copy.
const std::set<std::string>& SourcesCoordinator::activeSourceNamespaces() const {
  return activeSourceNamespaces_;
}
const ActiveSourcesBootstrapState& SourcesCoordinator::activeSourcesBootstrapState() const {
  return activeSourcesBootstrapState_;
}
std::int64_t SourcesCoordinator::activeSourcesRevision() const { return activeSourcesRevision_; }

void SourcesCoordinator::setActiveSourceNamespaces(std::set<std::string> namespaces) {
  assertOnMain("setActiveSourceNamespaces");
  // An equal set ends here, with no notification and no coverage request.
  if (namespaces == activeSourceNamespaces_) return;
  activeSourceNamespaces_ = std::move(namespaces);
  updateActiveSourcePublishers(std::nullopt);
}

void SourcesCoordinator::setHasHydratedActiveSources(bool hydrated) {
  assertOnMain("setHasHydratedActiveSources");
  if (hydrated == hasHydratedActiveSources_) return;
  hasHydratedActiveSources_ = hydrated;
  updateActiveSourcePublishers(std::nullopt);
}

// The override is published but not stored: with the flag false, an override of true publishes
// true, and a later call without an override publishes false again.
void SourcesCoordinator::updateActiveSourcePublishers(std::optional<bool> hydratedOverride) {
  assertOnMain("updateActiveSourcePublishers");
  // A std::set iterates in ascending order already.
  std::vector<std::string> sorted(activeSourceNamespaces_.begin(), activeSourceNamespaces_.end());
  if (sorted != activeSourceList_) {
    // Stored before the observers are called, so that one asking the coordinator back reads the
    // new list.
    activeSourceList_ = sorted;
    PublishingSteps::notifyActiveSourceListChanged(*this, activeSourceList_);
  }
  const bool hydrated = hydratedOverride.value_or(hasHydratedActiveSources_);
  // Revision 0 means nothing has been published yet, so the first call publishes even an empty,
  // unhydrated state, as revision 1. The same call repeated stays at 1 and only asks for coverage.
  if (activeSourcesRevision_ != 0 && sorted == activeSourcesBootstrapState_.namespaces &&
      hydrated == activeSourcesBootstrapState_.isHydrated) {
    recomputeOverallCoverage();
    return;
  }
  ++activeSourcesRevision_;
  // The sorted list is moved away here, so it must not be read after this point.
  activeSourcesBootstrapState_ =
      ActiveSourcesBootstrapState{std::move(sorted), hydrated, activeSourcesRevision_};
  PublishingSteps::notifyActiveNamespacesChanged(*this, activeSourcesBootstrapState_);
  recomputeOverallCoverage();
}

// ---- Reconcile progress
// -------------------------------------------------------------------------------------

std::int64_t SourcesCoordinator::beginReconcileProgress(const std::string& sourceNamespace) {
  assertOnMain("beginReconcileProgress");
  ReconciliationState::ProgressState& state =
      reconciliation_.reconcileProgressStateByNamespace[sourceNamespace];
  // Raising the generation shuts out the previous run of this namespace, while the cleared floor
  // and completed mark let the new run start from the bottom. The caller passes the returned
  // number with each report.
  state = ReconciliationState::ProgressState{state.generation + 1, std::nullopt, false};
  return state.generation;
}

void SourcesCoordinator::emitReconcileProgress(const std::string& sourceNamespace,
                                               std::optional<std::string> displayName,
                                               std::int64_t generation, std::optional<double> percent,
                                               std::optional<std::string> detail) {
  assertOnMain("emitReconcileProgress");
  const auto found = reconciliation_.reconcileProgressStateByNamespace.find(sourceNamespace);
  if (found == reconciliation_.reconcileProgressStateByNamespace.end()) return;
  ReconciliationState::ProgressState& state = found->second;
  // Drops reports from a superseded run and those that come after completion.
  if (state.generation != generation || state.completed) return;
  if (!percent) {
    // A report without a percentage passes only until a positive one was shown, so that progress
    // does not fall back to indeterminate.
    if (state.floor && *state.floor > 0) return;
  } else {
    // Progress may repeat but not shrink: after 0.2 and 0.5, a 0.4 is dropped and another 0.5
    // passes. Reaching 1 is still sent, then closes the run until the next begin.
    if (state.floor && *percent < *state.floor) return;
    state.floor = *percent;
    if (*percent >= 1) state.completed = true;
  }
  StartupProgressUpdate update;
  update.kind = StartupProgressUpdate::Kind::reconciliation;
  update.sourceNamespace = sourceNamespace;
  update.displayName = std::move(displayName);
  update.phase = std::string(kReconcilingPhase);
  update.percent = percent;
  update.detail = std::move(detail);
  PublishingSteps::notifyStartupProgress(*this, update);
}

void SourcesCoordinator::PublishingSteps::endReconcileSignpost(SourcesCoordinator& self,
                                                               std::string_view name,
                                                               platform::SignpostId signpostId,
                                                               std::string_view detail) {
  self.reconcileSignpostLog_->end(name, signpostId, detail);
}

// ---- Coverage
// --------------------------------------------------------------------------------------------------

SourcesCoordinator::Coverage SourcesCoordinatorRules::coverageFractions(const CoverageSums& sums) {
  // Raising both divisors to at least 1 avoids a division by zero in an empty library. Day and
  // daypart counts are capped: with 3 days, 5 daily summaries give 3/3 = 1, and 6 daypart
  // summaries give 6/12 = 0.5.
  const double n = static_cast<double>(std::max<std::int64_t>(sums.notes, 1));
  const std::int64_t d = std::max<std::int64_t>(sums.days, 1);
  const std::int64_t dayparts = kDaypartsPerDay * d;
  return Coverage{
      static_cast<double>(sums.titledTagged) / n,
      static_cast<double>(sums.noteSummaries) / n,
      static_cast<double>(std::min(sums.dailySummaries, d)) / static_cast<double>(d),
      static_cast<double>(std::min(sums.daypartSummaries, dayparts)) / static_cast<double>(dayparts),
  };
}

SourcesCoordinator::Coverage SourcesCoordinator::overallCoverage() const { return coverage_; }
bool SourcesCoordinator::isCoverageRecomputeRunning() const { return coverageRecomputeTask_.has_value(); }

void SourcesCoordinator::recomputeOverallCoverage() {
  assertOnMain("recomputeOverallCoverage");
  // Set before the check for a running loop, which then finds the request and makes another pass.
  coverageRecomputePending_ = true;
  if (coverageRecomputeTask_) return;
  coverageRecomputeTask_ =
      platform::coSpawn(mainQueue_->executor(), PublishingSteps::runCoverageLoop(weak_from_this()));
}

asio::awaitable<void> SourcesCoordinator::PublishingSteps::runCoverageLoop(
    std::weak_ptr<SourcesCoordinator> weak) {
  // Lets the turn that asked end first, so that its other requests fold into this pass.
  co_await platform::yieldNow();
  // Only a weak hold across the waits: a released coordinator ends the loop.
  platform::Clock* clock = nullptr;
  // Clock and executor are taken out so that the sleep needs no hold on the coordinator. The clock
  // is a bare pointer and has to outlive the loop.
  asio::any_io_executor executor;
  if (auto self = weak.lock()) {
    clock = self->clock_;
    executor = self->mainQueue_->executor();
  }
  while (clock != nullptr) {
    std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self || !self->coverageRecomputePending_) break;
    // Cleared before the pass reads anything, so a request arriving during the sleep or the
    // database read sets it again and is not lost.
    self->coverageRecomputePending_ = false;
    // An interval, so measured on the steady clock: a wall clock set back would stall coverage.
    const auto now = clock->steadyNow();
    std::optional<std::chrono::steady_clock::duration> wait;
    if (self->lastCoverageRecomputeAt_ && now - *self->lastCoverageRecomputeAt_ < kCoverageSpacing) {
      // If the last pass began 0.3 s ago, this waits the remaining 0.7 s.
      wait = kCoverageSpacing - (now - *self->lastCoverageRecomputeAt_);
    }
    self.reset();
    if (wait) {
      try {
        co_await clock->sleep(executor, *wait);
      } catch (const std::system_error&) {
        // An interrupted sleep is ignored; the pass goes on.
      }
      self = weak.lock();
      if (!self) co_return;
    } else {
      self = weak.lock();
    }
    // Marks the start of the pass, not its end: after a read of two seconds the next pass need not
    // wait.
    self->lastCoverageRecomputeAt_ = clock->steadyNow();
    if (self->activeSourceNamespaces_.empty()) {
      // Without active sources coverage is reset without asking the database; the loop then looks
      // for a new request.
      self->coverage_ = Coverage{};
      continue;
    }
    // Namespaces and language are copied on the main queue, because the sum runs on the read queue
    // and must not touch the coordinator's state.
    std::vector<std::string> namespaces(self->activeSourceNamespaces_.begin(),
                                        self->activeSourceNamespaces_.end());
    std::string lang(rawValue(LanguageSettings::current(*self->defaults_)));
    // Used after the strong hold is dropped, so the database has to outlive a read in progress
    // even if the coordinator goes.
    SourcesDatabase& database = self->database_;
    self.reset();
    // The store answers a library unchanged since its last read without reading it again.
    auto sum = [namespaces = std::move(namespaces), lang = std::move(lang)](SourcesDatabase& db) {
      return db.processing().coverageCounts(namespaces, lang);
    };
    const CoverageSums sums = co_await database.performRead(std::move(sum));
    self = weak.lock();
    if (!self) co_return;
    // If the namespaces changed during the read, these fractions belong to the old set, but that
    // change also asked for another pass, which replaces them.
    self->coverage_ = coverageFractions(sums);
  }
  // Nothing suspends between finding no pending request and this reset, so a main-queue request
  // either is seen by the loop or starts a new one.
  if (auto self = weak.lock()) self->coverageRecomputeTask_.reset();
}

asio::awaitable<std::string> SourcesCoordinator::sourceDisplayName(std::string sourceNamespace) {
  auto list = [](SourcesDatabase& db) { return db.sources().listSources(false, std::nullopt); };
  const std::vector<SourceStore::SourceInfo> sources = co_await database_.performRead(std::move(list));
  for (const SourceStore::SourceInfo& source : sources) {
    if (source.sourceNamespace == sourceNamespace) co_return source.displayName;
  }
  // With no listed source of this namespace, the name comes from its last path component:
  // "/data/Notes/" has an empty filename, so its parent "/data/Notes" gives "Notes". A namespace
  // without separators is returned whole.
  std::filesystem::path path(sourceNamespace);
  // A folder's path may end in a separator; its last component is still the folder's name.
  if (path.filename().empty()) path = path.parent_path();
  co_return path.filename().string();
}

}  // namespace quorvel
