/*
 * Drives the timeline pane: it joins a table coordinator, the surface that draws the pane, and the
 * models for sources, search, selection and mode. Events from these arrive as callbacks, observed
 * values or notices, pass through a weak reference to the controller and change a few flags,
 * caches and pending-work maps. The update methods then work out from that state what the header,
 * buttons, overlays and empty state show. A flag or pending load that waits for rows stays set
 * until the coordinator reports an applied snapshot. loadView must come before viewDidLoad, and
 * the controller must be owned by a shared_ptr, since both hand out references to it.
 */
#include "ui/timeline/TimelineViewController.h"

#include <set>
#include <stdexcept>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/StartupTrace.h"
#include "core/net/ProductWebsite.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "ui/ItemOpening.h"
#include "ui/RetrievalActivityController.h"
#include "ui/SourceLaunchFlows.h"
#include "ui/timeline/TimelineOverlayPolicies.h"

namespace quorvel {

namespace {

// Used while the constructor is still filling in members, so it takes the collaborators as an
// argument and touches nothing else of the controller.
platform::UserDefaults& defaultsOf(const TimelineViewController::Collaborators& collaborators) {
  return collaborators.defaults != nullptr ? *collaborators.defaults : platform::UserDefaults::standard();
}

// Both parameters are taken by value, so the closure lives in this coroutine's frame for as long
// as the work it started. That matters when the operation is itself a coroutine lambda, whose
// captures stay in the closure and are not copied to its own frame.
asio::awaitable<void> runOperation(std::weak_ptr<TimelineViewController> weak,
                                   std::function<asio::awaitable<void>(TimelineViewController&)> operation) {
  // The strong reference is held until the work ends, so an operation run this way keeps the
  // controller alive across its suspensions. Work that can wait long, such as for an answer from
  // the user, goes through startDetached with a weak reference of its own.
  const std::shared_ptr<TimelineViewController> self = weak.lock();
  if (!self) co_return;
  auto work = operation(*self);
  co_await std::move(work);
}

constexpr std::string_view kBrowserClipsSourceType = "chrome";

// The sources of the Set listed for the user (every Set's for a blank id), read on the database's
// read queue; none when the read fails, which the log tells.
asio::awaitable<std::optional<std::vector<SourceStore::SourceInfo>>> listSetSources(SourcesDatabase* database,
                                                                                    std::string setId) {
  auto read = database->performRead([database, setId] {
    std::optional<std::string_view> filter;
    // The filter is a view into the copy of the id captured by this closure, not into the
    // coroutine's parameter, so it stays valid while the read runs on its own queue. A blank id
    // leaves the filter empty.
    if (!setId.empty()) filter = setId;
    return database->sources().listSources(false, filter);
  });
  std::optional<std::vector<SourceStore::SourceInfo>> sources;
  try {
    sources = co_await std::move(read);
  } catch (const std::exception& error) {
    // The failure ends here: the result stays empty and the callers stop without applying
    // anything, so the counts shown before remain. An empty list, by contrast, is a good answer
    // and is applied as zero.
    LogError(std::string("Timeline source count failed: ") + error.what(), LogCategory::sources);
  }
  co_return sources;
}

// The figures behind the header text. A source is added to active only after it has been added to
// total, so active is never greater than total.
struct TimelineSourceCounts {
  std::int64_t active = 0;
  std::int64_t total = 0;
};

// Runs on the counting executor and touches the controller only in the step posted back to the
// main queue. The database, defaults and main queue are plain pointers and have to outlive the
// count; the controller need not.
asio::awaitable<void> countSourcesForHeader(
    std::weak_ptr<TimelineViewController> weak, SourcesDatabase* database, platform::UserDefaults* defaults,
    platform::MainQueue* main, std::set<std::string> active, std::shared_ptr<std::atomic<bool>> cancel,
    std::function<void(TimelineViewController&, TimelineSourceCounts)> apply) {
  // The setting is read at the time of the count, not of the request.
  std::string setId = trimWhitespaceAndNewlines(SetManager::currentSetId(*defaults));
  auto read = listSetSources(database, std::move(setId));
  const std::optional<std::vector<SourceStore::SourceInfo>> sources = co_await std::move(read);
  // The flag is tested here to spare a pointless post, and again in the posted step, because a
  // newer request may cancel this one while the step waits in the main queue.
  if (!sources || cancel->load()) co_return;
  TimelineSourceCounts counts;
  for (const SourceStore::SourceInfo& source : *sources) {
    // Help sources are left out of both figures, even when their namespace is active. With sources
    // a, b and one help source, and a and the help source active, the result is 1 active of 2.
    if (source.sourceNamespace == helpDocsNamespace) continue;
    ++counts.total;
    if (active.contains(source.sourceNamespace)) ++counts.active;
  }
  main->post([weak, counts, cancel, apply] {
    if (cancel->load()) return;
    if (const std::shared_ptr<TimelineViewController> self = weak.lock()) apply(*self, counts);
  });
}

// Counts for the empty state, with the same two cancel tests and the same return to the main queue
// as the header's count. The Set id is passed in by the requester here, so that the answer can be
// matched to the Set it was asked for.
asio::awaitable<void> countNonChromeSources(
    std::weak_ptr<TimelineViewController> weak, SourcesDatabase* database, platform::MainQueue* main,
    std::string setId, std::shared_ptr<std::atomic<bool>> cancel,
    std::function<void(TimelineViewController&, std::int64_t)> apply) {
  auto read = listSetSources(database, setId);
  const std::optional<std::vector<SourceStore::SourceInfo>> sources = co_await std::move(read);
  if (!sources || cancel->load()) co_return;
  // Sources with types chrome, chrome and pdf give 1; a Set with nothing but browser clips gives
  // 0, which differs from having no count at all.
  std::int64_t count = 0;
  for (const SourceStore::SourceInfo& source : *sources)
    if (source.type != kBrowserClipsSourceType) ++count;
  main->post([weak, count, cancel, apply] {
    if (cancel->load()) return;
    if (const std::shared_ptr<TimelineViewController> self = weak.lock()) apply(*self, count);
  });
}

}  // namespace

// A static coroutine on a weak reference: installing, switching and waiting for the alert may each
// take long, and none of them should keep a closed pane alive. The controller is locked for short
// stretches and looked up anew after each wait.
asio::awaitable<void> TimelineViewController::runOpenDemoSet(std::weak_ptr<TimelineViewController> weak) {
  // A copy of the installer is kept in this frame, so its closure outlasts the installation even
  // when the controller goes away in the meantime.
  std::function<asio::awaitable<std::optional<std::string>>()> install;
  if (const std::shared_ptr<TimelineViewController> self = weak.lock())
    install = self->collaborators().installDemoSet;
  else
    co_return;
  std::optional<std::string> setId;
  if (install) {
    auto installing = install();
    // With no installer the id stays empty, which takes the same path as an installation that gave
    // no id: the warning below.
    setId = co_await std::move(installing);
  }
  std::shared_ptr<TimelineViewController> self = weak.lock();
  if (!self) co_return;
  if (setId) {
    if (self->collaborators().switchToSet) {
      auto switching = self->collaborators().switchToSet(*setId);
      // Released before the wait, so the pane can close while the switch runs. The same is done
      // before the alert is awaited.
      self.reset();
      co_await std::move(switching);
    }
  } else if (AlertPresenter* alerts = self->collaborators().alerts) {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.title = "Could Not Open Demo Set";
    alert.message = "The bundled Demo set could not be installed. Try again from Settings -> Sources.";
    alert.buttons = {"OK"};
    self.reset();
    auto choice = presentAwaitingChoice(*alerts, std::move(alert));
    co_await std::move(choice);
  }
  // Looked up again because the pane may have closed during a wait. This ends the progress state
  // that openDemoSetFromEmptyState began, after a switch as well as after the alert was answered.
  self = weak.lock();
  if (self && self->surface_ != nullptr) self->surface_->setOpenDemoSetInProgress(false);
}

// The parameter is moved from in the first initializer, so the later ones read the member
// collaborators_. Members are initialized in the order of their declaration, whatever the order
// here, so collaborators_ has to be declared ahead of the queue, notification center, title
// setting and clock.
TimelineViewController::TimelineViewController(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      mainQueue_(collaborators_.mainQueue != nullptr ? *collaborators_.mainQueue
                                                     : platform::MainQueue::shared()),
      center_(collaborators_.notificationCenter != nullptr ? *collaborators_.notificationCenter
                                                           : platform::NotificationCenter::shared()),
      useAiTitles_(defaultsOf(collaborators_).boolean(kUseAiTitlesKey)),
      clock_(collaborators_.clock != nullptr ? *collaborators_.clock : platform::Clock::system()) {
  // These four are used later without a null test, in the mode queries and in loadView for
  // example, so construction fails at once when one is absent. The other collaborators are
  // optional and are tested, or given a shared default, where they are used.
  if (collaborators_.sourcesCoordinator == nullptr || collaborators_.selectionModel == nullptr ||
      collaborators_.uiModeController == nullptr || !collaborators_.makeCoordinator)
    throw std::invalid_argument(
        "TimelineViewController needs its source coordinator, selection model, "
        "mode controller and coordinator factory");
}

// Counts in flight run on another executor and share only these atomic flags with the controller.
// Raising the flags lets them end early; their weak references would keep them from applying a
// result in any case.
TimelineViewController::~TimelineViewController() {
  if (sourcesCountCancel_) sourcesCountCancel_->store(true);
  if (emptyStateCompositionCancel_) emptyStateCompositionCancel_->store(true);
}

// ---- Life cycle ----------------------------------------------------------------------------------------

void TimelineViewController::loadView(TimelineSurface& surface) {
  // A second call changes nothing, not even the surface. The coordinator doubles as the sign that
  // the view is loaded, which other methods test before they do any work.
  if (coordinator_) return;
  surface_ = &surface;
  coordinator_ = collaborators_.makeCoordinator(collaborators_);
  makeItemAIOperations();
  // The callbacks are in place before the table is attached, so an event from the table cannot
  // reach the coordinator while they are still empty.
  installCoordinatorCallbacks();
  coordinator_->install(surface.table());

  // While the bootstrap lasts the title mode and the sources are only recorded; the first reload
  // waits for hydrated sources, here when they already are, else for the source coordinator's
  // report (whose replay at registration below covers a hydration in between).
  coordinator_->beginBootstrap();
  coordinator_->setUseAiTitles(useAiTitles_);
  SourcesCoordinating& sources = *collaborators_.sourcesCoordinator;
  if (sources.hasHydratedActiveSources()) {
    // The sources are recorded before the bootstrap ends, because its end is what lets the first
    // reload go out, and that reload should see them.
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
    // Each button kind needs a case in this switch. A kind listed in kTimelineModeButtons without
    // one would leave tap null, and calling through a null member pointer is undefined behaviour.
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
    // The closure is stored by the surface, so it holds the controller weakly; the member pointer
    // is applied only once the lock has succeeded.
    surface.addModeButton(spec, [weak, tap] {
      if (const std::shared_ptr<TimelineViewController> self = weak.lock()) ((*self).*tap)();
    });
  }
  surface.setSourceLauncherEmptyStateHandlers(
      [weak](SourceLaunchAction action) {
        if (const std::shared_ptr<TimelineViewController> self = weak.lock())
          self->performEmptyStateSourceLaunchAction(action);
      },
      [weak] {
        if (const std::shared_ptr<TimelineViewController> self = weak.lock())
          self->openDemoSetFromEmptyState();
      });
  // The preparing text is put up first. The visibility update at the end of this method then
  // decides from the real state whether the overlay stays, so the order of the two matters.
  surface.setLoadingOverlayText(std::string(TimelineLoadingOverlayPolicy::kPreparingText));
  surface.setLoadingOverlayHidden(false);

  sources.addObserver(shared_from_this());
  updateSourceLauncherEmptyStateVisibility();
}

void TimelineViewController::viewDidLoad() {
  if (!coordinator_) return;
  // Guards the registrations alone. A repeated call does not make handlers run twice, yet it still
  // brings mode, selection and header up to date below.
  if (!didRegisterObservers_) {
    didRegisterObservers_ = true;
    collaborators_.selectionModel->addObserver(shared_from_this());
    collaborators_.uiModeController->addObserver(shared_from_this());
    registerNotices();
  }
  UIModeController& modes = *collaborators_.uiModeController;
  // Runs the mode handler directly for the mode already in force, so the pane starts out in line
  // with it and not only from the next change on.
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
  // Days and dayparts can be selected only in the plain timeline. The item callbacks below are
  // laxer: they refuse the summary view alone, so in chat retrieval and help an item can still be
  // picked.
  callbacks.onSelectDay = guarded([](Self& self, Date day) {
    if (self.isChatRetrievalMode() || self.isSummaryViewMode() || self.isHelpDocsMode()) return;
    self.select(TimelineSelection::day(day));
  });
  callbacks.onSelectDaypart = guarded([](Self& self, Date day, std::int64_t startHour, std::int64_t endHour) {
    if (self.isChatRetrievalMode() || self.isSummaryViewMode() || self.isHelpDocsMode()) return;
    self.select(TimelineSelection::daypart(day, startHour, endHour));
  });
  // The transcript upgrade follows a selection of a single item outside help. A selection of
  // several items, handled in onSelectItems, does not ask for one.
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
  // Chat retrieval and the summary view show a preview in place; the plain timeline and help open
  // the item.
  callbacks.onOpen = guarded([](Self& self, std::int64_t itemId) {
    if (self.isChatRetrievalMode() || self.isSummaryViewMode())
      self.triggerQuickLook(itemId);
    else
      self.openItem(itemId);
  });
  callbacks.onExportMarkdown =
      guarded([](Self& self, const Ids& itemIds) { self.exportMarkdownFromContextMenu(itemIds); });
  callbacks.onRegenerateTitleTags = guarded(
      [](Self& self, std::int64_t itemId) { self.startDetached(self.regenerateTitleAndTags({itemId})); });
  callbacks.onRegenerateTitleTagsMany = guarded(
      [](Self& self, const Ids& itemIds) { self.startDetached(self.regenerateTitleAndTags(itemIds)); });
  callbacks.onRegenerateSummary = guarded([](Self& self, std::int64_t itemId) {
    self.startDetached(self.regenerateSummary({itemId}, ManualRegenerationSource::timelineContextMenu));
  });
  callbacks.onRegenerateSummaryMany = guarded([](Self& self, const Ids& itemIds) {
    self.startDetached(self.regenerateSummary(itemIds, ManualRegenerationSource::timelineBatchAction));
  });
  callbacks.onToggleStar = guarded([](Self& self, std::int64_t itemId, bool starred) {
    // The menu passes the item's current state; the wanted one is its opposite.
    self.toggleStar({itemId}, !starred);
  });
  // Here the wanted state arrives ready made and is passed on as it is, whereas the single-item
  // callback above inverts what it gets: a starred item arrives as true and toggleStar is given
  // false.
  callbacks.onToggleStarMany =
      guarded([](Self& self, const Ids& itemIds, bool target) { self.toggleStar(itemIds, target); });
  // The deletion awaits the user's answer: it holds the controller weakly, not through startTask.
  callbacks.onDeleteItem =
      guarded([](Self& self, std::int64_t itemId) { self.startDetached(self.confirmDelete({itemId})); });
  callbacks.onDeleteItems =
      guarded([](Self& self, const Ids& itemIds) { self.startDetached(self.confirmDelete(itemIds)); });
  callbacks.onMoveBrowserClipsToOtherSet = guarded(
      [](Self& self, const Ids& itemIds) { self.moveBrowserClipsToOtherSetFromContextMenu(itemIds); });
  callbacks.onRegenerateDay = guarded([](Self& self, Date day) {
    self.startDetached(self.regenerateDaySummary(day, ManualRegenerationSource::timelineContextMenu));
  });
  callbacks.onRegenerateDaypart =
      guarded([](Self& self, Date day, std::int64_t startHour, std::int64_t endHour) {
        self.startDetached(self.regenerateDaypartSummary(day, startHour, endHour,
                                                         ManualRegenerationSource::timelineContextMenu));
      });
  callbacks.onInitialSnapshotRendered = guarded([](Self& self) { self.handleInitialSnapshotRendered(); });
  callbacks.onSnapshotApplied = guarded([](Self& self) { self.handleSnapshotApplied(); });
}

void TimelineViewController::subscribeToSearch() {
  if (SearchController* search = collaborators_.searchController) {
    cancellables_.push_back(
        search->latestResults().observe([this](const std::optional<SearchResults>& results) {
          // The results are copied into the step, since it runs later on the main queue. There the
          // coordinator gets them first and the overlays follow, because the overlays ask the
          // coordinator about its items.
          postToMain([results](TimelineViewController& self) {
            if (self.coordinator_) self.coordinator_->updateSearchResults(results);
            self.reflectSearchResults(results);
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
    cancellables_.push_back(search->isRunning().observe([this, semanticSearchChanged](bool) {
      semanticSearchChanged();
      // The search-export button is disabled while a search runs.
      postToMain([](TimelineViewController& self) { self.updateSearchExportButtonVisibility(); });
    }));
    cancellables_.push_back(search->committedQuery().observe(
        [semanticSearchChanged](const std::optional<SearchQuery>&) { semanticSearchChanged(); }));
  }
  // The activity can also be set by others than the semantic search, so the overlay follows the
  // controller's combined value here. Repeats of the same value are dropped before any overlay
  // work.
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
  // Handlers are delivered on the main queue's executor and run only while the controller exists,
  // so they can change its state without locks. The returned observations are kept in
  // observations_ with the controller.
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
  observe(quorvelChatCitationsUsed,
          [](Self& self, const platform::Notification& n) { self.handleChatCitationsUsed(n); });
  observe(quorvelChatSelectItemInTimeline,
          [](Self& self, const platform::Notification& n) { self.handleChatSelectItemInTimeline(n); });
  observe(quorvelSummarySelectItemInTimeline,
          [](Self& self, const platform::Notification& n) { self.handleSummarySelectItemInTimeline(n); });
  observe(quorvelSummaryCitationHighlightsUpdated, [](Self& self, const platform::Notification& n) {
    self.handleSummaryCitationHighlightsUpdated(n);
  });
}

// Takes a function, not a ready task, so that nothing is called on the controller before the
// spawned coroutine has locked it. When the controller is gone by then, the operation is never
// started.
void TimelineViewController::startTask(
    std::function<asio::awaitable<void>(TimelineViewController&)> operation) {
  platform::coSpawn(mainQueue_.executor(), runOperation(weak_from_this(), std::move(operation)));
}

// Runs a task that was already created and adds no hold on the controller. What the task needs
// during its waits, it has to keep or look up itself.
void TimelineViewController::startDetached(asio::awaitable<void> task) {
  platform::coSpawn(mainQueue_.executor(), std::move(task));
}

// The way back to the main queue for the observers in this code. The step runs in a later turn, so
// it should read current state from its argument and carry along, by copy, any value it was told
// about.
void TimelineViewController::postToMain(std::function<void(TimelineViewController&)> step) {
  mainQueue_.post([weak = weak_from_this(), step = std::move(step)] {
    if (const std::shared_ptr<TimelineViewController> self = weak.lock()) step(*self);
  });
}

// ---- Used by the window and the toolbar ------------------------------------------------------------------

void TimelineViewController::setUseAiTitles(bool enabled) {
  // The new value is stored even before the view is loaded; loadView then hands it to the
  // coordinator. An unchanged value returns early, as otherwise the overlay would wait for a
  // snapshot that no change brings about.
  const bool previous = std::exchange(useAiTitles_, enabled);
  if (previous == enabled) return;
  // Set before the coordinator is told, so a snapshot that follows finds the flag and
  // handleSnapshotApplied can clear it. In the other order an early snapshot would leave the
  // overlay up.
  titleSwitchInFlight_ = true;
  updateLoadingOverlayVisibility(std::nullopt);
  if (coordinator_) coordinator_->setUseAiTitles(enabled);
}

void TimelineViewController::setInteractionEnabled(bool enabled) {
  if (surface_ != nullptr) surface_->setTableEnabled(enabled);
}

bool TimelineViewController::isInteractionEnabled() const {
  // Without a surface the pane counts as enabled, while isTableFocused answers false in the same
  // state.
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
  // A task of its own that holds the pane only while it starts the move.
  auto start = [](std::weak_ptr<TimelineViewController> weak,
                  std::vector<std::int64_t> ids) -> asio::awaitable<void> {
    asio::awaitable<void> move;
    {
      // The inner block ends the strong hold before the wait below. A pane that is gone or has its
      // table disabled at this point starts no move.
      const std::shared_ptr<TimelineViewController> self = weak.lock();
      if (!self || !self->isInteractionEnabled()) co_return;
      move = self->moveBrowserClipsToOtherSet(std::move(ids));
    }
    co_await std::move(move);
  };
  platform::coSpawn(mainQueue_.executor(), start(weak_from_this(), std::move(itemIds)));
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
  // All progress entries go at once, whatever their percentage. The update that follows finds none
  // and hides the card, either now or when its minimum time on screen is over.
  startupProgress_.clear();
  updateProgressOverlay();
}

void TimelineViewController::handleAppearanceDateTimeFormatChanged() {
  // Before the first snapshot there is nothing to redraw: that snapshot uses the new format.
  if (!hasRenderedInitialTimelineSnapshot_) return;
  // Stays set until the next applied snapshot, which brings rows with the new format and clears it
  // in handleSnapshotApplied.
  appearanceDateTimeFormatRefreshInFlight_ = true;
  updateLoadingOverlayVisibility(std::nullopt);
}

void TimelineViewController::handleTimelineItemsMutated(const platform::Notification& notice) {
  const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notice);
  // Only an event that names a source, changed at least one item and calls for a reload can lead
  // to a snapshot worth waiting for. Marking a load on any other event could keep its overlay up
  // with no snapshot to end it.
  if (!event || !event->requiresSnapshotReload || event->changedCount < 1 || !event->sourceId) return;
  const auto found = pendingSourceTimelineLoads_.find(*event->sourceId);
  if (found == pendingSourceTimelineLoads_.end() || !found->second.update.matches(*event)) return;
  // From here on the snapshot ends this load, not the report that the load finished. Whichever
  // order the two come in, the overlay lasts until the rows are shown.
  found->second.isAwaitingSnapshot = true;
  updateLoadingOverlayVisibility(std::nullopt);
}

void TimelineViewController::handleInitialSnapshotRendered() {
  // The flag is set before the notice goes out, so listeners that lead back here already find the
  // first snapshot rendered. The overlays are updated in a later turn, after the coordinator's
  // callback has returned.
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
  // Only loads whose items were announced are ended by a snapshot. One still reading its source
  // stays, since this snapshot may belong to some other change.
  std::erase_if(pendingSourceTimelineLoads_,
                [](const auto& entry) { return entry.second.isAwaitingSnapshot; });
  if (coordinator_) {
    itemRemovalOverlayTracker_.snapshotDidApply(
        [this](std::int64_t itemId) { return coordinator_->isFilteredItem(itemId); });
  }
  // One snapshot settles all three waits. They are cleared before the overlay is updated, because
  // its text is worked out from them.
  titleSwitchInFlight_ = false;
  activeSourcesRefreshInFlight_ = false;
  appearanceDateTimeFormatRefreshInFlight_ = false;
  updateLoadingOverlayVisibility(std::nullopt);
  // A search's rows arrive with its snapshot, after its results: only now do they say whether
  // there is anything to export.
  updateSearchExportButtonVisibility();
  postToMain([](TimelineViewController& self) {
    self.updateStatusHeaderLabel();
    self.updateSourceLauncherEmptyStateVisibility();
  });
}

// ---- Observers -------------------------------------------------------------------------------------------

void TimelineViewController::sourcesCoordinatorDidUpdateActiveNamespaces(
    const std::vector<std::string>& namespaces, bool isHydrated) {
  if (!coordinator_) return;
  const std::string setId = collaborators_.sourcesCoordinator->currentSetIdentifier();
  if (isHydrated) {
    // A load of another Set, or of a source no longer active, will never reach this timeline.
    const std::set<std::string> active(namespaces.begin(), namespaces.end());
    // With Set B current, an entry for Set A is dropped, and so is one for a source of B whose
    // namespace is not in the list. Without this their overlay text would stay, as nothing would
    // come to remove the entries.
    std::erase_if(pendingSourceTimelineLoads_, [&](const auto& entry) {
      const SourceTimelineLoadUpdate& update = entry.second.update;
      return update.setId != setId || !active.contains(update.sourceNamespace);
    });
  } else {
    pendingSourceTimelineLoads_.clear();
  }
  coordinator_->setActiveSources(namespaces, isHydrated, setId);
  refreshSourcesCounts(namespaces);
  if (isHydrated) {
    // Once the bootstrap has ended this asks for nothing: the first reload is requested once.
    coordinator_->endBootstrap();
    refreshEmptyStateSourceComposition("active-namespaces-hydrated");
  } else {
    // The cached composition belongs to sources that are no longer known to be complete, so it is
    // forgotten. The empty state then has no count to go by until a hydrated update asks for a new
    // one.
    cachedEmptyStateSetId_.reset();
    cachedEmptyStateNonChromeSourceCount_.reset();
    updateSourceLauncherEmptyStateVisibility();
    updateLoadingOverlayVisibility(std::nullopt);
  }
}

void TimelineViewController::sourcesCoordinatorDidUpdateActiveSourceList(
    const std::vector<std::string>& namespaces) {
  // Compared before the stored list is replaced. The vectors are compared in order, so a, b
  // followed by b, a counts as a change. An unchanged list must not raise the flag below, since no
  // snapshot of its own may follow to clear it.
  const bool changed = namespaces != lastObservedActiveSourceList_;
  lastObservedActiveSourceList_ = namespaces;
  const bool hydrated = collaborators_.sourcesCoordinator->hasHydratedActiveSources();
  if (hydrated) refreshEmptyStateSourceComposition("active-source-list");
  // Only a change after the first snapshot, with hydrated sources, waits for a snapshot of its own.
  if (changed && hasRenderedInitialTimelineSnapshot_ && hydrated) {
    activeSourcesRefreshInFlight_ = true;
    updateLoadingOverlayVisibility(std::nullopt);
  }
}

void TimelineViewController::sourcesCoordinatorDidUpdateStartupProgress(const StartupProgressUpdate& update) {
  // An update of 0.4 is stored and one of 1.0 removes the entry for its kind. An update without a
  // percentage is stored too, and stays until a later one completes, indexing ends or the user
  // closes the card.
  if (update.percent && *update.percent >= 1.0)
    startupProgress_.erase(update.kind);
  else
    startupProgress_[update.kind] = update;
  updateProgressOverlay();
}

void TimelineViewController::sourcesCoordinatorDidUpdateSourceTimelineLoad(
    const SourceTimelineLoadUpdate& update) {
  if (update.phase == SourceTimelineLoadUpdate::Phase::began) {
    if (update.setId != collaborators_.sourcesCoordinator->currentSetIdentifier()) return;
    // A new start for the same source replaces the older entry and begins again without announced
    // items. An end that does not match the stored load is ignored below, so a late report of the
    // older load leaves the new one alone.
    pendingSourceTimelineLoads_[update.sourceId] = PendingSourceTimelineLoad{update, false};
    // A source added: its row is there by now, whether or not it is active yet.
    refreshSourcesCounts(collaborators_.sourcesCoordinator->activeSourceList());
  } else {
    const auto found = pendingSourceTimelineLoads_.find(update.sourceId);
    if (found == pendingSourceTimelineLoads_.end() || !found->second.update.matches(update)) return;
    // Items already announced keep the entry until the snapshot that shows them.
    if (!found->second.isAwaitingSnapshot) pendingSourceTimelineLoads_.erase(found);
  }
  updateLoadingOverlayVisibility(std::nullopt);
}

void TimelineViewController::sourcesCoordinatorDidUpdateSourceTimelineRemoval(
    const SourceTimelineRemovalUpdate& update) {
  if (update.phase == SourceTimelineRemovalUpdate::Phase::finished) {
    activeSourceTimelineRemovals_.erase(update.operationId);
    // The row is gone only now: the active sources changed before it was deleted, and an inactive
    // source's removal changes none of them.
    refreshSourcesCounts(collaborators_.sourcesCoordinator->activeSourceList());
  } else {
    // Only removals of active sources in the current Set change the rows shown here, so only they
    // are recorded for the overlay. The finish above erases by operation id, which does nothing
    // for a removal that was not recorded.
    if (!update.wasActive || update.setId != collaborators_.sourcesCoordinator->currentSetIdentifier())
      return;
    activeSourceTimelineRemovals_[update.operationId] = update;
  }
  updateLoadingOverlayVisibility(std::nullopt);
}

// ---- The header, the overlays and the empty state -------------------------------------------------------

std::optional<std::string> TimelineViewController::timelineUpdateOverlayText() const {
  // The order is a ranking, as one text is shown at a time: a title switch comes first, then the
  // loading or removing of sources, then the general text for a refresh. With a title switch and a
  // load both pending, the title text is returned.
  if (titleSwitchInFlight_)
    return useAiTitles_ ? "Switching to AI titles\u2026" : "Switching to original titles\u2026";
  if (std::optional<std::string> text = TimelineSourceOperationOverlayPolicy::text(
          !activeSourceTimelineRemovals_.empty(), !pendingSourceTimelineLoads_.empty()))
    return text;
  if (activeSourcesRefreshInFlight_ || appearanceDateTimeFormatRefreshInFlight_)
    return "Updating timeline\u2026";
  return std::nullopt;
}

bool TimelineViewController::hasCommittedSearch() const {
  SearchController* search = collaborators_.searchController;
  return search != nullptr && search->committedQuery().get().has_value();
}

std::string TimelineViewController::currentSetIdTrimmed() const {
  return trimWhitespaceAndNewlines(collaborators_.sourcesCoordinator->currentSetIdentifier());
}

void TimelineViewController::updateLoadingOverlayVisibility(
    const std::optional<SearchResults>& searchResults) {
  if (surface_ == nullptr || !coordinator_) return;
  const bool hasVisibleItems = coordinator_->hasFilteredItems();
  // An empty argument means that the caller has no results at hand, not that there are none: the
  // latest ones of the search are consulted then. That is why callers unrelated to search can pass
  // nullopt.
  bool hasResults = searchResults.has_value();
  if (!hasResults && collaborators_.searchController != nullptr)
    hasResults = collaborators_.searchController->latestResults().get().has_value();
  const bool retrieving =
      collaborators_.retrievalActivity != nullptr && collaborators_.retrievalActivity->isActive().get();
  const std::optional<std::string> updateText = TimelineItemRemovalOverlayPolicy::text(
      itemRemovalOverlayTracker_.activeItemCount(), timelineUpdateOverlayText());
  const TimelineLoadingOverlayPolicy::Decision decision = TimelineLoadingOverlayPolicy::decision(
      retrieving, updateText, surface_->isSourceLauncherEmptyStateAttached(), hasResults,
      collaborators_.sourcesCoordinator->hasHydratedActiveSources(), hasRenderedInitialTimelineSnapshot_,
      hasVisibleItems);
  // The text changes only when the overlay is to be seen, and before it is uncovered, so an old
  // text does not flash up and a hidden overlay is left as it was.
  if (decision.isVisible) surface_->setLoadingOverlayText(decision.text);
  surface_->setLoadingOverlayHidden(!decision.isVisible);
}

void TimelineViewController::updateStatusHeaderLabel() {
  if (surface_ == nullptr) return;
  TimelineStatusHeaderState state;
  state.isHelpDocsMode = isHelpDocsMode();
  state.activeSourceCount = cachedActiveSourceCount_;
  state.totalSourceCount = cachedTotalSourceCount_;
  state.isSearchActive =
      collaborators_.searchController != nullptr && collaborators_.searchController->isActive().get();
  state.isChatRetrievalMode = isChatRetrievalMode();
  state.isSummaryViewMode = isSummaryViewMode();
  // No coordinator yet: no items.
  state.itemCount = coordinator_ ? coordinator_->totalNotes() : 0;
  const std::string text = timelineStatusHeaderText(state);
  // The header and the progress card never show together.
  surface_->setStatusHeader(text, text.empty() || !surface_->isProgressOverlayHidden());
}

void TimelineViewController::bindStatusHeader() {
  SearchController* search = collaborators_.searchController;
  // The observer is added once, while the counts and the text below are refreshed on each call.
  if (search != nullptr && !didBindStatusHeader_) {
    didBindStatusHeader_ = true;
    cancellables_.push_back(search->isActive().observe([this](bool active) {
      postToMain([active](TimelineViewController& self) {
        if (self.lastSearchActive_ == active) return;
        self.lastSearchActive_ = active;
        self.updateStatusHeaderLabel();
      });
    }));
  }
  refreshSourcesCounts(collaborators_.sourcesCoordinator->activeSourceList());
  updateStatusHeaderLabel();
}

void TimelineViewController::hideProgressOverlayNow() {
  if (surface_ != nullptr) surface_->setProgressOverlayHidden(true);
  updateStatusHeaderLabel();
}

void TimelineViewController::updateProgressOverlay() {
  // A hide that is still pending is called off first. Otherwise a timer set when progress last ran
  // out could take away a card that new progress has just brought back.
  if (overlayHideTimer_) overlayHideTimer_->cancel();
  const StartupProgressUpdate* entry = nullptr;
  // Only one entry fits on the card, and reconciliation goes before helper. When reconciliation
  // ends, the next update shows the helper entry, which stayed in the map meanwhile.
  for (StartupProgressUpdate::Kind kind :
       {StartupProgressUpdate::Kind::reconciliation, StartupProgressUpdate::Kind::helper}) {
    const auto found = startupProgress_.find(kind);
    if (found != startupProgress_.end()) {
      entry = &found->second;
      break;
    }
  }
  if (entry == nullptr) {
    const auto now = clock_.steadyNow();
    // Keeps the card from flickering. If it was last updated 0.2 seconds ago, the timer runs for
    // the minimum less those 0.2 seconds; once the minimum has passed, or when the card was never
    // shown, it is hidden right away.
    if (overlayLastShownAt_ && now - *overlayLastShownAt_ < kOverlayMinVisible) {
      if (!overlayHideTimer_) overlayHideTimer_ = clock_.makeTimer(mainQueue_.executor());
      overlayHideTimer_->expiresAfter(kOverlayMinVisible - (now - *overlayLastShownAt_));
      overlayHideTimer_->asyncWait([weak = weak_from_this()](std::error_code error) {
        // A cancelled wait also ends in this handler, with an error, and must not hide the card.
        if (error) return;
        if (const std::shared_ptr<TimelineViewController> self = weak.lock()) self->hideProgressOverlayNow();
      });
      return;
    }
    hideProgressOverlayNow();
    return;
  }
  if (surface_ == nullptr) return;
  surface_->setProgressOverlayHidden(false);
  updateProgressOverlayDismissVisibility();
  surface_->updateProgressOverlay(startupProgressTitle(*entry), entry->detail, entry->percent);
  // Renewed with each update shown, so the minimum time runs from the latest update and not from
  // the card's first appearance.
  overlayLastShownAt_ = clock_.steadyNow();
  updateStatusHeaderLabel();
}

// Reads the buttons' state back from the surface, so callers have to set the buttons first and ask
// afterwards. Without a surface no button counts as shown.
bool TimelineViewController::anyModeButtonShown(std::initializer_list<TimelineModeButton> buttons) const {
  if (surface_ == nullptr) return false;
  for (TimelineModeButton button : buttons)
    if (!surface_->isModeButtonHidden(button)) return true;
  return false;
}

void TimelineViewController::setModeButtonHidden(TimelineModeButton button, bool hidden) {
  if (surface_ != nullptr) surface_->setModeButtonHidden(button, hidden);
}

void TimelineViewController::updateProgressOverlayDismissVisibility() {
  if (surface_ == nullptr) return;
  using B = TimelineModeButton;
  // The card's own dismiss control gives way while one of these buttons is visible. The chat
  // export button need not be listed, as updateChatOverlays shows it only together with chat exit.
  surface_->setProgressOverlayDismissHidden(
      anyModeButtonShown({B::searchExport, B::clearSelection, B::chatExit, B::summaryExit, B::helpExit}));
}

// Sets the whole row of mode controls for the current mode. It ends with the clear-selection
// button and the dismiss control, because the latter depends on how the buttons before it came
// out.
void TimelineViewController::updateHelpModeOverlays() {
  if (surface_ == nullptr) return;
  using B = TimelineModeButton;
  if (!isHelpDocsMode()) {
    setModeButtonHidden(B::helpExit, true);
    std::vector<std::int64_t> items;
    // The items are fetched only in chat retrieval, where they decide on the export button and the
    // empty label. In other modes the empty list has no effect on what updateChatOverlays shows.
    if (isChatRetrievalMode() && coordinator_) items = coordinator_->currentFilteredItemIds();
    updateChatOverlays(items, true);
    // Comes after updateChatOverlays, which can hide this button but does not show it; here it
    // gets its final state from the mode.
    setModeButtonHidden(B::summaryExit, !isSummaryViewMode());
    updateSearchExportButtonVisibility();
  } else {
    setModeButtonHidden(B::helpExit, false);
    for (B button : {B::searchExport, B::chatExit, B::chatExport, B::summaryExit})
      setModeButtonHidden(button, true);
    surface_->setChatEmptyLabelHidden(true);
    updateSearchEmptyLabel();
  }
  updateClearSelectionButtonVisibility(collaborators_.selectionModel->selection());
  updateProgressOverlayDismissVisibility();
}

void TimelineViewController::reflectSearchResults(const std::optional<SearchResults>& results) {
  // No results at all is not the same as results without rows: the first clears the flag, the
  // second sets it. The label also needs a committed query and the plain timeline mode.
  searchFoundNothing_ = results && results->headers.empty();
  updateSearchEmptyLabel();
  if (!results) return;
  // The sidebar shows only what the results hold: a selected item they do not hold goes.
  const std::optional<TimelineSelection>& selection = collaborators_.selectionModel->selection();
  if (!selection) return;
  std::set<std::int64_t> held;
  // Headers without an item id cannot match a selected item and are passed over.
  for (const ItemHeader& header : results->headers)
    if (header.itemId) held.insert(*header.itemId);
  if (const auto* item = selection->as<TimelineSelection::Item>()) {
    if (!held.contains(item->itemId))
      collaborators_.selectionModel->clear(SelectionModelTrigger::programmatic);
    return;
  }
  // With 4, 7 and 9 selected and results that hold 4 and 9, the selection becomes 4 and 9. If none
  // is held it is cleared, and if all are held it is not set again, which spares observers a
  // change that is none. Day and daypart selections are left as they are.
  if (const auto* items = selection->as<TimelineSelection::Items>()) {
    std::vector<std::int64_t> kept;
    for (const std::int64_t id : items->ids)
      if (held.contains(id)) kept.push_back(id);
    if (kept.empty()) {
      collaborators_.selectionModel->clear(SelectionModelTrigger::programmatic);
    } else if (kept.size() != items->ids.size()) {
      collaborators_.selectionModel->setSelection(TimelineSelection::items(std::move(kept)),
                                                  SelectionModelTrigger::programmatic);
    }
  }
}

void TimelineViewController::updateSearchEmptyLabel() {
  if (surface_ == nullptr) return;
  surface_->setSearchEmptyLabelHidden(!(searchFoundNothing_ && hasCommittedSearch() &&
                                        !isChatRetrievalMode() && !isSummaryViewMode() && !isHelpDocsMode()));
}

// The export button is shown throughout chat retrieval but enabled only with items. With no items
// and showEmptyState true, the empty label appears and the button is disabled; with showEmptyState
// false the label stays hidden even though the list is empty.
void TimelineViewController::updateChatOverlays(const std::vector<std::int64_t>& items, bool showEmptyState) {
  if (surface_ == nullptr) return;
  updateSearchEmptyLabel();
  using B = TimelineModeButton;
  if (isHelpDocsMode()) {
    for (B button : {B::chatExit, B::chatExport, B::summaryExit}) setModeButtonHidden(button, true);
    surface_->setChatEmptyLabelHidden(true);
    updateSearchExportButtonVisibility();
    return;
  }
  const bool chat = isChatRetrievalMode();
  setModeButtonHidden(B::chatExit, !chat);
  setModeButtonHidden(B::chatExport, !chat);
  surface_->setModeButtonEnabled(B::chatExport, chat && !items.empty());
  surface_->setChatEmptyLabelHidden(!(showEmptyState && chat && items.empty()));
  if (chat) setModeButtonHidden(B::summaryExit, true);
  updateSearchExportButtonVisibility();
}

void TimelineViewController::updateClearSelectionButtonVisibility(
    const std::optional<TimelineSelection>& selection) {
  setModeButtonHidden(TimelineModeButton::clearSelection, !selection.has_value() || isHelpDocsMode());
  updateProgressOverlayDismissVisibility();
}

void TimelineViewController::updateSourceLauncherEmptyStateVisibility() {
  if (surface_ == nullptr || !coordinator_) return;
  // A cached count is used only for the Set it was made for. If it was made for A and B is
  // current, the policy is given no count, not a wrong one. Both ids are trimmed before they are
  // compared.
  std::optional<std::int64_t> nonChrome;
  if (cachedEmptyStateSetId_ && *cachedEmptyStateSetId_ == currentSetIdTrimmed())
    nonChrome = cachedEmptyStateNonChromeSourceCount_;
  const bool show = TimelineSourceLauncherEmptyStatePolicy::shouldShow(
      collaborators_.sourcesCoordinator->hasHydratedActiveSources(), hasCommittedSearch(),
      coordinator_->totalNotes(), nonChrome, isChatRetrievalMode(), isSummaryViewMode(), isHelpDocsMode());
  if (show) {
    // Attaching and detaching happen only on a real change, so repeated updates do not rebuild the
    // view.
    if (!surface_->isSourceLauncherEmptyStateAttached()) surface_->attachSourceLauncherEmptyState();
  } else if (surface_->isSourceLauncherEmptyStateAttached()) {
    surface_->detachSourceLauncherEmptyState();
  }
  // Has to come last: the loading overlay's decision asks whether the empty state is attached.
  updateLoadingOverlayVisibility(std::nullopt);
}

// Each request replaces the one before. The flag lets the older count stop early on its executor,
// and the generation, compared on the main queue, makes sure that only the latest request writes
// the cache.
void TimelineViewController::refreshSourcesCounts(const std::vector<std::string>& activeNamespaces) {
  if (sourcesCountCancel_) sourcesCountCancel_->store(true);
  const std::int64_t generation = ++sourcesCountGeneration_;
  // A new flag for each request; resetting the old one would revive the count that was just
  // cancelled.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  sourcesCountCancel_ = cancel;
  if (collaborators_.database == nullptr) return;
  auto apply = [generation](TimelineViewController& self, TimelineSourceCounts counts) {
    if (self.sourcesCountGeneration_ != generation) return;
    self.cachedActiveSourceCount_ = counts.active;
    self.cachedTotalSourceCount_ = counts.total;
    self.updateStatusHeaderLabel();
  };
  const asio::any_io_executor executor =
      collaborators_.countExecutor.value_or(platform::GlobalQueue::shared().executor());
  platform::coSpawn(
      executor, countSourcesForHeader(
                    weak_from_this(), collaborators_.database, &defaultsOf(collaborators_), &mainQueue_,
                    std::set<std::string>(activeNamespaces.begin(), activeNamespaces.end()), cancel, apply));
}

void TimelineViewController::refreshEmptyStateSourceComposition(std::string_view reason) {
  if (emptyStateCompositionCancel_) emptyStateCompositionCancel_->store(true);
  const std::int64_t generation = ++emptyStateCompositionGeneration_;
  const std::string setId = currentSetIdTrimmed();
  if (!collaborators_.sourcesCoordinator->hasHydratedActiveSources() || setId.empty()) {
    // Without hydrated sources or a Set there is nothing to count, so the cache is emptied and the
    // display updated at once. The generation was already raised, so an older count still under
    // way cannot fill the cache again.
    cachedEmptyStateSetId_.reset();
    cachedEmptyStateNonChromeSourceCount_.reset();
    updateSourceLauncherEmptyStateVisibility();
    return;
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  emptyStateCompositionCancel_ = cancel;
  if (collaborators_.database == nullptr) return;
  // The reason is copied into a string, because the caller's view may be gone by the time the
  // count comes back.
  auto apply = [generation, setId, reason = std::string(reason)](TimelineViewController& self,
                                                                 std::int64_t count) {
    // The generation alone would not notice a change of Set that has not yet led to a new request,
    // so the current Set is compared as well before the count is stored.
    if (self.emptyStateCompositionGeneration_ != generation || self.currentSetIdTrimmed() != setId) return;
    self.cachedEmptyStateSetId_ = setId;
    self.cachedEmptyStateNonChromeSourceCount_ = count;
    self.updateSourceLauncherEmptyStateVisibility();
    LogInfo("Timeline empty-state source composition refreshed reason=" + reason + " setId=" + setId +
                " nonChromeSources=" + std::to_string(count),
            LogCategory::sources);
  };
  const asio::any_io_executor executor =
      collaborators_.countExecutor.value_or(platform::GlobalQueue::shared().executor());
  platform::coSpawn(executor, countNonChromeSources(weak_from_this(), collaborators_.database, &mainQueue_,
                                                    setId, cancel, apply));
}

void TimelineViewController::performEmptyStateSourceLaunchAction(SourceLaunchAction action) {
  startSourceLaunchAction(action, collaborators_.sourcesCoordinator, collaborators_.launchFlows,
                          "timeline_empty_state");
  refreshEmptyStateSourceComposition("empty-state-action");
}

void TimelineViewController::openDemoSetFromEmptyState() {
  // Set before the task is queued, so the button shows progress at once; runOpenDemoSet takes it
  // back at its end.
  if (surface_ != nullptr) surface_->setOpenDemoSetInProgress(true);
  platform::coSpawn(mainQueue_.executor(), runOpenDemoSet(weak_from_this()));
}

// ---- Later operations ------------------------------------------------------------------------------------

}  // namespace quorvel
