#include "ui/timeline/TimelineViewController.h"

#include <set>
#include <stdexcept>
#include <utility>

#include "core/StartupTrace.h"
#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "ui/ItemOpening.h"
#include "ui/RetrievalActivityController.h"
#include "ui/timeline/TimelineSurface.h"

namespace quorvel {

namespace {

platform::UserDefaults& defaultsOf(const TimelineViewController::Collaborators& collaborators) {
  return collaborators.defaults != nullptr ? *collaborators.defaults : platform::UserDefaults::standard();
}

asio::awaitable<void> runOperation(std::weak_ptr<TimelineViewController> weak,
                                   std::function<asio::awaitable<void>(TimelineViewController&)> operation) {
  const std::shared_ptr<TimelineViewController> self = weak.lock();
  if (!self) co_return;
  auto work = operation(*self);
  co_await std::move(work);
}

}  // namespace

TimelineViewController::TimelineViewController(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      mainQueue_(collaborators_.mainQueue != nullptr ? *collaborators_.mainQueue
                                                     : platform::MainQueue::shared()),
      center_(collaborators_.notificationCenter != nullptr ? *collaborators_.notificationCenter
                                                           : platform::NotificationCenter::shared()),
      useAiTitles_(defaultsOf(collaborators_).boolean(kUseAiTitlesKey)) {
  if (collaborators_.sourcesCoordinator == nullptr || collaborators_.selectionModel == nullptr ||
      collaborators_.uiModeController == nullptr || !collaborators_.makeCoordinator)
    throw std::invalid_argument(
        "TimelineViewController needs its source coordinator, selection model, "
        "mode controller and coordinator factory");
}

TimelineViewController::~TimelineViewController() = default;

// ---- Life cycle ----------------------------------------------------------------------------------------

void TimelineViewController::loadView(TimelineSurface& surface) {
  if (coordinator_) return;
  surface_ = &surface;
  coordinator_ = collaborators_.makeCoordinator(collaborators_);
  installCoordinatorCallbacks();
  coordinator_->install(surface.table());

  // While the bootstrap lasts the title mode and the sources are only recorded; the first reload
  // waits for hydrated sources, here when they already are, else for the source coordinator's
  // report (whose replay at registration below covers a hydration in between).
  coordinator_->beginBootstrap();
  coordinator_->setUseAiTitles(useAiTitles_);
  SourcesCoordinating& sources = *collaborators_.sourcesCoordinator;
  if (sources.hasHydratedActiveSources()) {
    coordinator_->setActiveSources(sources.activeSourceList(), true, sources.currentSetIdentifier());
    coordinator_->endBootstrap();
  }
  coordinator_->installLiveUpdateObservers();
  subscribeToSearch();

  const std::weak_ptr<TimelineViewController> weak = weak_from_this();
  surface.setProgressOverlayHidden(true);
  surface.setProgressOverlayOnClose([weak] {
    const std::shared_ptr<TimelineViewController> self = weak.lock();
    if (!self) return;
    self->startupProgress_.clear();
    if (self->surface_ != nullptr) self->surface_->setProgressOverlayHidden(true);
    self->updateStatusHeaderLabel();
  });
  using Tap = void (TimelineViewController::*)();
  for (const TimelineModeButtonSpec& spec : kTimelineModeButtons) {
    Tap tap = nullptr;
    switch (spec.button) {
      case TimelineModeButton::chatExport:
        tap = &TimelineViewController::chatExportTapped;
        break;
      case TimelineModeButton::clearSelection:
        tap = &TimelineViewController::clearSelectionTapped;
        break;
      case TimelineModeButton::chatExit:
        tap = &TimelineViewController::exitChatViewTapped;
        break;
      case TimelineModeButton::searchExport:
        tap = &TimelineViewController::searchExportTapped;
        break;
      case TimelineModeButton::summaryExit:
        tap = &TimelineViewController::exitSummaryViewTapped;
        break;
      case TimelineModeButton::helpExit:
        tap = &TimelineViewController::exitHelpModeTapped;
        break;
    }
    surface.addModeButton(spec, [weak, tap] {
      if (const std::shared_ptr<TimelineViewController> self = weak.lock()) ((*self).*tap)();
    });
  }
  surface.setLoadingOverlayHidden(false);

  sources.addObserver(shared_from_this());
  updateSourceLauncherEmptyStateVisibility();
}

void TimelineViewController::viewDidLoad() {
  if (!coordinator_) return;
  if (!didRegisterObservers_) {
    didRegisterObservers_ = true;
    collaborators_.selectionModel->addObserver(shared_from_this());
    collaborators_.uiModeController->addObserver(shared_from_this());
    registerNotices();
  }
  UIModeController& modes = *collaborators_.uiModeController;
  uiModeController(modes, modes.mode(), std::nullopt, UIModeTrigger::programmatic);
  const std::optional<TimelineSelection> selection = collaborators_.selectionModel->selection();
  coordinator_->applySelection(selection);
  updateClearSelectionButtonVisibility(selection);
  bindStatusHeader();
}

void TimelineViewController::viewDidAppear() {
  if (coordinator_) coordinator_->handleViewportWidthChange();
}

void TimelineViewController::installCoordinatorCallbacks() {
  const std::weak_ptr<TimelineViewController> weak = weak_from_this();
  // Each callback runs its body only while the controller exists.
  auto guarded = [weak](auto body) {
    return [weak, body](auto&&... arguments) {
      if (const std::shared_ptr<TimelineViewController> self = weak.lock()) body(*self, arguments...);
    };
  };
  using Self = TimelineViewController;
  using Ids = std::vector<std::int64_t>;
  TimelineTableCoordinating::Callbacks& callbacks = coordinator_->callbacks();
  callbacks.onSelectDay = guarded([](Self& self, Date day) {
    if (self.isChatRetrievalMode() || self.isSummaryViewMode() || self.isHelpDocsMode()) return;
    self.select(TimelineSelection::day(day));
  });
  callbacks.onSelectDaypart = guarded([](Self& self, Date day, std::int64_t startHour, std::int64_t endHour) {
    if (self.isChatRetrievalMode() || self.isSummaryViewMode() || self.isHelpDocsMode()) return;
    self.select(TimelineSelection::daypart(day, startHour, endHour));
  });
  callbacks.onSelectItem = guarded([](Self& self, std::int64_t itemId) {
    if (self.isSummaryViewMode()) return;
    self.select(TimelineSelection::item(itemId));
    if (!self.isHelpDocsMode())
      self.collaborators_.sourcesCoordinator->upgradeYouTubeTranscriptIfNeeded(itemId);
  });
  callbacks.onSelectItems = guarded([](Self& self, const Ids& itemIds) {
    if (self.isSummaryViewMode()) return;
    self.select(TimelineSelection::items(itemIds));
  });
  callbacks.onClearSelection = guarded([](Self& self) {
    if (self.isSummaryViewMode()) return;
    self.collaborators_.selectionModel->clear(SelectionModelTrigger::programmatic);
  });
  callbacks.onOpen = guarded([](Self& self, std::int64_t itemId) {
    if (self.isChatRetrievalMode() || self.isSummaryViewMode())
      self.triggerQuickLook(itemId);
    else
      self.openItem(itemId);
  });
  callbacks.onExportMarkdown =
      guarded([](Self& self, const Ids& itemIds) { self.exportMarkdownFromContextMenu(itemIds); });
  callbacks.onRegenerateTitleTags = guarded([](Self& self, std::int64_t itemId) {
    self.startTask([itemId](Self& s) { return s.regenerateTitleAndTags({itemId}); });
  });
  callbacks.onRegenerateTitleTagsMany = guarded([](Self& self, const Ids& itemIds) {
    self.startTask([itemIds](Self& s) { return s.regenerateTitleAndTags(itemIds); });
  });
  callbacks.onRegenerateSummary = guarded([](Self& self, std::int64_t itemId) {
    self.startTask([itemId](Self& s) {
      return s.regenerateSummary({itemId}, ManualRegenerationSource::timelineContextMenu);
    });
  });
  callbacks.onRegenerateSummaryMany = guarded([](Self& self, const Ids& itemIds) {
    self.startTask([itemIds](Self& s) {
      return s.regenerateSummary(itemIds, ManualRegenerationSource::timelineBatchAction);
    });
  });
  callbacks.onToggleStar = guarded([](Self& self, std::int64_t itemId, bool starred) {
    // The menu passes the item's current state; the wanted one is its opposite.
    self.toggleStar({itemId}, !starred);
  });
  callbacks.onToggleStarMany =
      guarded([](Self& self, const Ids& itemIds, bool target) { self.toggleStar(itemIds, target); });
  callbacks.onDeleteItem = guarded([](Self& self, std::int64_t itemId) {
    self.startTask([itemId](Self& s) { return s.confirmDelete({itemId}); });
  });
  callbacks.onDeleteItems = guarded([](Self& self, const Ids& itemIds) {
    self.startTask([itemIds](Self& s) { return s.confirmDelete(itemIds); });
  });
  callbacks.onMoveBrowserClipsToOtherSet = guarded(
      [](Self& self, const Ids& itemIds) { self.moveBrowserClipsToOtherSetFromContextMenu(itemIds); });
  callbacks.onRegenerateDay = guarded([](Self& self, Date day) {
    self.startTask([day](Self& s) {
      return s.regenerateDaySummary(day, ManualRegenerationSource::timelineContextMenu);
    });
  });
  callbacks.onRegenerateDaypart =
      guarded([](Self& self, Date day, std::int64_t startHour, std::int64_t endHour) {
        self.startTask([day, startHour, endHour](Self& s) {
          return s.regenerateDaypartSummary(day, startHour, endHour,
                                            ManualRegenerationSource::timelineContextMenu);
        });
      });
  callbacks.onInitialSnapshotRendered = guarded([](Self& self) { self.handleInitialSnapshotRendered(); });
  callbacks.onSnapshotApplied = guarded([](Self& self) { self.handleSnapshotApplied(); });
}

void TimelineViewController::subscribeToSearch() {
  if (SearchController* search = collaborators_.searchController) {
    cancellables_.push_back(
        search->latestResults().observe([this](const std::optional<SearchResults>& results) {
          postToMain([results](TimelineViewController& self) {
            if (self.coordinator_) self.coordinator_->updateSearchResults(results);
            self.updateSearchExportButtonVisibility();
            self.updateHydrationOverlayVisibility(results);
            self.updateSourceLauncherEmptyStateVisibility();
          });
        }));
    // A semantic search runs while the search runs a committed query of the semantic scope.
    auto semanticSearchChanged = [this, search] {
      const std::optional<SearchQuery>& committed = search->committedQuery().get();
      const bool running =
          search->isRunning().get() && committed && committed->scope == SearchScope::semantic;
      postToMain([running](TimelineViewController& self) {
        if (self.lastSemanticSearchRunning_ == running) return;
        self.lastSemanticSearchRunning_ = running;
        if (self.collaborators_.retrievalActivity != nullptr)
          self.collaborators_.retrievalActivity->setActive(running, RetrievalActivitySource::semanticSearch);
        self.updateLoadingOverlayVisibility(std::nullopt);
      });
    };
    cancellables_.push_back(
        search->isRunning().observe([semanticSearchChanged](bool) { semanticSearchChanged(); }));
    cancellables_.push_back(search->committedQuery().observe(
        [semanticSearchChanged](const std::optional<SearchQuery>&) { semanticSearchChanged(); }));
  }
  if (RetrievalActivityController* activity = collaborators_.retrievalActivity) {
    cancellables_.push_back(activity->isActive().observe([this](bool active) {
      postToMain([active](TimelineViewController& self) {
        if (self.lastRetrievalActive_ == active) return;
        self.lastRetrievalActive_ = active;
        self.updateLoadingOverlayVisibility(std::nullopt);
      });
    }));
  }
}

void TimelineViewController::registerNotices() {
  const std::weak_ptr<TimelineViewController> weak = weak_from_this();
  auto observe = [&](std::string_view name, auto handler) {
    observations_.push_back(center_.addObserver(
        std::string(name), mainQueue_.executor(), [weak, handler](const platform::Notification& n) {
          if (const std::shared_ptr<TimelineViewController> self = weak.lock()) handler(*self, n);
        }));
  };
  using Self = TimelineViewController;
  observe(quorvelIndexingEnded,
          [](Self& self, const platform::Notification&) { self.handleIndexingEnded(); });
  observe(quorvelItemsMutated,
          [](Self& self, const platform::Notification& n) { self.handleTimelineItemsMutated(n); });
  observe(quorvelAppearanceDateTimeFormatChanged,
          [](Self& self, const platform::Notification&) { self.handleAppearanceDateTimeFormatChanged(); });
}

void TimelineViewController::startTask(
    std::function<asio::awaitable<void>(TimelineViewController&)> operation) {
  platform::coSpawn(mainQueue_.executor(), runOperation(weak_from_this(), std::move(operation)));
}

void TimelineViewController::postToMain(std::function<void(TimelineViewController&)> step) {
  mainQueue_.post([weak = weak_from_this(), step = std::move(step)] {
    if (const std::shared_ptr<TimelineViewController> self = weak.lock()) step(*self);
  });
}

// ---- Used by the window and the toolbar ------------------------------------------------------------------

void TimelineViewController::setUseAiTitles(bool enabled) {
  const bool previous = std::exchange(useAiTitles_, enabled);
  if (previous == enabled) return;
  titleSwitchInFlight_ = true;
  updateLoadingOverlayVisibility(std::nullopt);
  if (coordinator_) coordinator_->setUseAiTitles(enabled);
}

void TimelineViewController::setInteractionEnabled(bool enabled) {
  if (surface_ != nullptr) surface_->setTableEnabled(enabled);
}

bool TimelineViewController::isInteractionEnabled() const {
  return surface_ == nullptr || surface_->isTableEnabled();
}

bool TimelineViewController::isTableFocused() const {
  return surface_ != nullptr && surface_->isTableFocused();
}

void TimelineViewController::refreshActiveSources() {
  if (!coordinator_) return;
  SourcesCoordinating& sources = *collaborators_.sourcesCoordinator;
  coordinator_->setActiveSources(sources.activeSourceList(), sources.hasHydratedActiveSources(),
                                 sources.currentSetIdentifier());
  updateStatusHeaderLabel();
  updateSourceLauncherEmptyStateVisibility();
}

void TimelineViewController::openItem(std::int64_t itemId) {
  if (collaborators_.itemOpening != nullptr) collaborators_.itemOpening->openItem(itemId);
}

void TimelineViewController::updateHydrationOverlayVisibility(
    const std::optional<SearchResults>& searchResults) {
  updateLoadingOverlayVisibility(searchResults);
}

void TimelineViewController::moveBrowserClipsToOtherSetFromContextMenu(std::vector<std::int64_t> itemIds) {
  startTask([itemIds = std::move(itemIds)](TimelineViewController& self) -> asio::awaitable<void> {
    if (!self.isInteractionEnabled()) co_return;
    auto move = self.moveBrowserClipsToOtherSet(itemIds);
    co_await std::move(move);
  });
}

void TimelineViewController::select(TimelineSelection selection) {
  collaborators_.selectionModel->setSelection(std::move(selection), SelectionModelTrigger::userAction);
}

bool TimelineViewController::isChatRetrievalMode() const {
  return collaborators_.uiModeController->isChatRetrievalMode();
}

bool TimelineViewController::isSummaryViewMode() const {
  return collaborators_.uiModeController->isSummaryViewMode();
}

bool TimelineViewController::isHelpDocsMode() const {
  return collaborators_.uiModeController->isHelpDocsMode();
}

// ---- Notices and the snapshot steps ----------------------------------------------------------------------

void TimelineViewController::handleIndexingEnded() {
  startupProgress_.clear();
  updateProgressOverlay();
}

void TimelineViewController::handleAppearanceDateTimeFormatChanged() {
  // Before the first snapshot there is nothing to redraw: that snapshot uses the new format.
  if (!hasRenderedInitialTimelineSnapshot_) return;
  appearanceDateTimeFormatRefreshInFlight_ = true;
  updateLoadingOverlayVisibility(std::nullopt);
}

void TimelineViewController::handleTimelineItemsMutated(const platform::Notification& notice) {
  const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notice);
  if (!event || !event->requiresSnapshotReload || event->changedCount < 1 || !event->sourceId) return;
  const auto found = pendingSourceTimelineLoads_.find(*event->sourceId);
  if (found == pendingSourceTimelineLoads_.end() || !found->second.update.matches(*event)) return;
  found->second.isAwaitingSnapshot = true;
  updateLoadingOverlayVisibility(std::nullopt);
}

void TimelineViewController::handleInitialSnapshotRendered() {
  hasRenderedInitialTimelineSnapshot_ = true;
  TimelineStartupReadiness::markTimelineFirstSnapshotRendered();
  StartupTrace::event(kFirstSnapshotTraceEvent);
  center_.post(quorvelTimelineFirstSnapshotRendered);
  postToMain([](TimelineViewController& self) {
    self.updateLoadingOverlayVisibility(std::nullopt);
    self.updateSourceLauncherEmptyStateVisibility();
  });
}

void TimelineViewController::handleSnapshotApplied() {
  std::erase_if(pendingSourceTimelineLoads_,
                [](const auto& entry) { return entry.second.isAwaitingSnapshot; });
  if (coordinator_) {
    const std::vector<std::int64_t> shown = coordinator_->currentFilteredItemIds();
    itemRemovalOverlayTracker_.snapshotDidApply(std::set<std::int64_t>(shown.begin(), shown.end()));
  }
  titleSwitchInFlight_ = false;
  activeSourcesRefreshInFlight_ = false;
  appearanceDateTimeFormatRefreshInFlight_ = false;
  updateLoadingOverlayVisibility(std::nullopt);
  postToMain([](TimelineViewController& self) {
    self.updateStatusHeaderLabel();
    self.updateSourceLauncherEmptyStateVisibility();
  });
}

// ---- Observers -------------------------------------------------------------------------------------------

void TimelineViewController::sourcesCoordinatorDidUpdateActiveNamespaces(
    const std::vector<std::string>& namespaces, bool isHydrated) {
  if (!coordinator_) return;
  coordinator_->setActiveSources(namespaces, isHydrated,
                                 collaborators_.sourcesCoordinator->currentSetIdentifier());
  // Once the bootstrap has ended this asks for nothing: the first reload is requested once.
  if (isHydrated) coordinator_->endBootstrap();
  updateLoadingOverlayVisibility(std::nullopt);
}

void TimelineViewController::sourcesCoordinatorDidUpdateActiveSourceList(
    const std::vector<std::string>& namespaces) {
  const bool changed = namespaces != lastObservedActiveSourceList_;
  lastObservedActiveSourceList_ = namespaces;
  // Only a change after the first snapshot, with hydrated sources, waits for a snapshot of its own.
  if (changed && hasRenderedInitialTimelineSnapshot_ &&
      collaborators_.sourcesCoordinator->hasHydratedActiveSources()) {
    activeSourcesRefreshInFlight_ = true;
    updateLoadingOverlayVisibility(std::nullopt);
  }
}

void TimelineViewController::selectionModel(SelectionModel&, const std::optional<TimelineSelection>&,
                                            SelectionModelTrigger) {}

void TimelineViewController::uiModeController(UIModeController&, const UIMode&, const std::optional<UIMode>&,
                                              UIModeTrigger) {}

// ---- Later operations ------------------------------------------------------------------------------------

// Until the overlay names what is in progress, it shows only until the first snapshot is on screen.
void TimelineViewController::updateLoadingOverlayVisibility(const std::optional<SearchResults>&) {
  if (surface_ != nullptr) surface_->setLoadingOverlayHidden(hasRenderedInitialTimelineSnapshot_);
}
void TimelineViewController::updateStatusHeaderLabel() {}
void TimelineViewController::updateProgressOverlay() {}
void TimelineViewController::updateSourceLauncherEmptyStateVisibility() {}
void TimelineViewController::updateSearchExportButtonVisibility() {}
void TimelineViewController::updateClearSelectionButtonVisibility(const std::optional<TimelineSelection>&) {}
void TimelineViewController::bindStatusHeader() {}
void TimelineViewController::triggerQuickLook(std::int64_t) {}
void TimelineViewController::exportMarkdownFromContextMenu(const std::vector<std::int64_t>&) {}
void TimelineViewController::toggleStar(const std::vector<std::int64_t>&, bool) {}
asio::awaitable<void> TimelineViewController::confirmDelete(std::vector<std::int64_t>) { co_return; }
asio::awaitable<void> TimelineViewController::moveBrowserClipsToOtherSet(std::vector<std::int64_t>) {
  co_return;
}
asio::awaitable<void> TimelineViewController::regenerateTitleAndTags(std::vector<std::int64_t>) { co_return; }
asio::awaitable<void> TimelineViewController::regenerateSummary(std::vector<std::int64_t>,
                                                                ManualRegenerationSource) {
  co_return;
}
asio::awaitable<void> TimelineViewController::regenerateDaySummary(Date, ManualRegenerationSource) {
  co_return;
}
asio::awaitable<void> TimelineViewController::regenerateDaypartSummary(Date, std::int64_t, std::int64_t,
                                                                       ManualRegenerationSource) {
  co_return;
}
void TimelineViewController::toggleQuickLookFromItemMenu() {}
void TimelineViewController::regenerateTitleTagsAndSummaryFromItemMenu(const std::vector<std::int64_t>&) {}
void TimelineViewController::generateFullSummaryForSelectionFromItemMenu(const std::vector<std::int64_t>&) {}
void TimelineViewController::reextractHTMLForSelectedItemFromDeveloperMenu() {}
void TimelineViewController::searchExportTapped() {}
void TimelineViewController::chatExportTapped() {}
void TimelineViewController::clearSelectionTapped() {}
void TimelineViewController::exitChatViewTapped() {}
void TimelineViewController::exitSummaryViewTapped() {}
void TimelineViewController::exitHelpModeTapped() {}

}  // namespace quorvel
