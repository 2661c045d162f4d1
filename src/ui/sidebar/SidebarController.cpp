/*
 * Keeps the sidebar's tabs, panes and chat in step with the selection, the active sources, the
 * resolved scope and the app's modes. Observer calls store a new selection or resolution in
 * currentSelection_ or currentScopeResolution_, then rebuild what depends on it: labels and tabs
 * through updateForSelection(), the panes, and the chat through refreshChatView(), which hands the
 * scope to ChatHost. Changes to presentation_ are announced by publish(). Construction wires the
 * parts together; start() then registers the observers and brings everything to the present state.
 */
#include "ui/sidebar/SidebarController.h"

#include <numeric>
#include <utility>

#include "analytics/AnalyticsService.h"
#include "core/net/ProductWebsite.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "ui/RetrievalActivityController.h"
#include "ui/sidebar/SummaryPaneModel.h"

namespace quorvel {

// Separate from start(), which calls shared_from_this(): that works only once a shared_ptr owns
// the object, so not inside the constructor.
std::shared_ptr<SidebarController> SidebarController::create(Collaborators collaborators) {
  return std::shared_ptr<SidebarController>(new SidebarController(std::move(collaborators)));
}

SidebarController::SidebarController(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      mainQueue_(collaborators_.mainQueue ? *collaborators_.mainQueue : platform::MainQueue::shared()),
      center_(collaborators_.notificationCenter ? *collaborators_.notificationCenter
                                                : platform::NotificationCenter::shared()),
      preferredTabDefaults_(collaborators_.preferredTabDefaults ? *collaborators_.preferredTabDefaults
                                                                : platform::UserDefaults::standard()),
      database_(collaborators_.database ? *collaborators_.database : SourcesDatabase::shared()),
      analytics_(collaborators_.analytics ? *collaborators_.analytics : AnalyticsService::shared()),
      workerExecutor_(collaborators_.workerExecutor ? collaborators_.workerExecutor
                                                    : platform::GlobalQueue::shared().executor()),
      chatModel_(collaborators_.chatModel),
      liveness_(std::make_shared<SidebarController*>(this)) {
  // A copy whose queue and notice centre are overwritten, so that controller and host share both.
  // A clock given for the host is kept; a null one takes the controller's, and if that is null
  // too, ChatHost falls back to the system clock.
  ChatHost::Collaborators host = collaborators_.chatHost;
  host.mainQueue = &mainQueue_;
  host.notificationCenter = &center_;
  if (host.clock == nullptr) host.clock = collaborators_.clock;
  chatHost_ = std::make_unique<ChatHost>(chatModel_, std::move(host));
  const Liveness liveness = liveness_;
  // The host awaits this while its restore gate is up, so the timeline context is restored before
  // queued scopes count again. The host runs a copy of the callback, which may outlast the
  // controller, hence the weak reference.
  chatHost_->setHistorySessionLoadCompletion(
      [liveness](SessionRestoreSnapshot snapshot) -> asio::awaitable<void> {
        SidebarController* self = alive(liveness);
        if (self == nullptr) co_return;
        auto restoring = self->restoreExplicitHistoryTimelineContext(std::move(snapshot));
        co_await std::move(restoring);
      });
}

SidebarController::~SidebarController() {
  // Goes first, so that work already posted finds no controller while the rest is taken down.
  liveness_.reset();
  if (labelUpdateTask_) labelUpdateTask_->cancel();
  notificationObservers_.clear();
  resolutionToken_.reset();
  // Withdraws what chatModelDidChangeRetrievalActive() reported; a controller destroyed during a
  // retrieval would otherwise leave the activity marked as running.
  if (collaborators_.retrievalActivity)
    collaborators_.retrievalActivity->deactivate(RetrievalActivitySource::chatContext);
}

SidebarController* SidebarController::alive(const Liveness& liveness) {
  const std::shared_ptr<SidebarController*> self = liveness.lock();
  return self ? *self : nullptr;
}

void SidebarController::start() {
  // Without this check a second call would register the observers and notices twice.
  if (started_) return;
  started_ = true;
  const std::shared_ptr<SidebarController> self = shared_from_this();
  collaborators_.selectionModel->addObserver(self);
  collaborators_.sourcesCoordinator->addObserver(self);
  if (collaborators_.historyMode) {
    collaborators_.historyMode->addObserver(self);
    setInteractionEnabled(!collaborators_.historyMode->isActive());
  }
  UIModeController& modes = *collaborators_.uiModeController;
  modes.addObserver(self);
  // Called by hand with no previous mode, which makes both halves of that method run; its moves to
  // the summary tab need a previous mode and a user action, so they do not happen here.
  uiModeController(modes, modes.mode(), std::nullopt, UIModeTrigger::programmatic);

  currentScopeResolution_ = collaborators_.scopeResolution->get();
  currentSelection_ = collaborators_.selectionModel->selection();
  updateForSelection();
  updateSummaryPane(activeSourceList(), SelectionModelTrigger::programmatic);
  updateOriginalPane();

  chatModel_->setSelectedSourceNamespaces(activeSourceList());
  // The chat is refreshed four times in one start(): twice by uiModeController() above, here, and
  // in handleScopeResolution() below. If each queues a scope, numbered 1 to 4, tasks 1 to 3 find 4
  // in the host's counter and only the last reaches the model.
  refreshChatView(std::nullopt);
  chatModel_->addObserver(self);

  registerNotifications();
  // Each value, the current one too, arrives on a later turn of the main queue.
  const Liveness liveness = liveness_;
  platform::MainQueue* queue = &mainQueue_;
  resolutionToken_ =
      collaborators_.scopeResolution->observe([liveness, queue](const ScopeResolution& resolution) {
        queue->post([liveness, resolution] {
          if (SidebarController* controller = alive(liveness)) controller->handleScopeResolution(resolution);
        });
      });
  // Applies the value read above at once, since the observed one comes on a later turn.
  handleScopeResolution(currentScopeResolution_);
  // Comes last, because the saved tab is judged by the selection and the resolution loaded above.
  restorePreferredTabFromDefaults();
}

// ---- Tabs --------------------------------------------------------------------------------------------

void SidebarController::setCurrentTab(Tab tab) {
  presentation_.currentTab = tab;
  publish();
}

void SidebarController::applyTabSelection(Tab tab, bool syncChatModeToTimeline, bool persistPreference) {
  if (persistPreference) persistPreferredTab(tab);
  setCurrentTab(tab);
  if (tab != Tab::chat) return;
  if (syncChatModeToTimeline) syncChatRetrievalModeToTimeline();
  chatHost_->focusInputIfNeeded();
}

void SidebarController::persistPreferredTab(Tab tab) {
  preferredTabDefaults_.setString(kPreferredTabKey, persistedRawValue(tab));
}

void SidebarController::tabChanged(std::int64_t selectedSegment) {
  // A segment number that matches no tab is ignored.
  if (const std::optional<Tab> tab = sidebarTabFromRawValue(selectedSegment)) selectUserPreferredTab(*tab);
}

// Nothing stored leaves the default result. A value that is no string, such as 3, or a text that
// names no tab asks for a rewrite, the text with summary as its tab. A text that names a tab gives
// that tab and needs no rewrite.
SidebarController::PreferredTabRestore SidebarController::restoredPreferredTab(
    const std::optional<nlohmann::json>& storedObject) {
  PreferredTabRestore restore;
  if (!storedObject) return restore;
  restore.hasStoredValue = true;
  restore.needsRewrite = true;
  if (!storedObject->is_string()) return restore;
  const std::string text = storedObject->get<std::string>();
  const std::optional<Tab> tab = sidebarTabFromPersistedRawValue(text);
  restore.tab = tab.value_or(Tab::summary);
  // Case and surrounding white space alone are no reason to write the value back.
  restore.needsRewrite = !tab.has_value();
  return restore;
}

void SidebarController::restorePreferredTabFromDefaults() {
  const PreferredTabRestore restore = restoredPreferredTab(preferredTabDefaults_.object(kPreferredTabKey));
  // Repaired before the checks below, so that an unusable value is replaced even when no tab is
  // applied.
  if (restore.needsRewrite) persistPreferredTab(restore.tab);
  if (!restore.hasStoredValue) return;
  const Tab resolved =
      resolvedTabAfterSelectionUpdate(restore.tab, currentSelection_, currentScopeResolution_);
  // A saved tab that the present scope would not keep is passed over. With original saved and
  // originalEnabled false, the resolver gives summary or chat, so the shown tab stays and the
  // saved one is not overwritten.
  if (resolved != restore.tab) return;
  applyTabSelection(restore.tab, /*syncChatModeToTimeline=*/restore.tab == Tab::chat,
                    /*persistPreference=*/false);
}

// Works from its arguments alone, so a tab can be tried without being shown. For example, original
// with originalEnabled false and no help scope becomes summary if summaryEnabled is true,
// otherwise chat.
SidebarController::Tab SidebarController::resolvedTabAfterSelectionUpdate(
    Tab currentTab, const std::optional<TimelineSelection>& selection, const ScopeResolution& resolution) {
  const bool summary = resolution.ui.summaryEnabled;
  const bool original = resolution.ui.originalEnabled;
  const bool chat = resolution.ui.chatEnabled;
  const bool help = resolution.conversationScope.as<ConversationScope::Help>() != nullptr;
  switch (currentTab) {
    case Tab::summary:
      if (help) return Tab::chat;
      // Summary gives way to chat for a selection of Items and for a help scope; the enabled flags
      // are not asked in this case.
      if (selection && selection->as<TimelineSelection::Items>() != nullptr) return Tab::chat;
      return Tab::summary;
    case Tab::original:
      if (original) return Tab::original;
      if (help) return Tab::chat;
      if (summary) return Tab::summary;
      return Tab::chat;
    case Tab::chat:
      if (chat) return Tab::chat;
      if (summary) return Tab::summary;
      if (original) return Tab::original;
      // Chat is the last resort even when it is disabled itself, so that the method still names a
      // tab.
      return Tab::chat;
  }
  return currentTab;
}

void SidebarController::updateForSelection() {
  updateLabels();
  updateTabAvailability();
  const Tab tab =
      resolvedTabAfterSelectionUpdate(presentation_.currentTab, currentSelection_, currentScopeResolution_);
  // Goes through setCurrentTab() and not persistPreferredTab(), so a move forced by the scope
  // leaves the user's saved tab alone. An unchanged tab causes no further publish.
  if (tab != presentation_.currentTab) setCurrentTab(tab);
}

void SidebarController::updateTabAvailability() {
  const ScopeUIState& ui = currentScopeResolution_.ui;
  // The order is summary, original, chat; whoever reads tabEnabled by position depends on it.
  presentation_.tabEnabled = {ui.summaryEnabled, ui.originalEnabled, ui.chatEnabled};
  publish();
}

bool SidebarController::isHelpDocsMode() const {
  return currentScopeResolution_.conversationScope.as<ConversationScope::Help>() != nullptr;
}

// ---- Panes -------------------------------------------------------------------------------------------

std::vector<std::string> SidebarController::activeSourceList() const {
  return collaborators_.sourcesCoordinator->activeSourceList();
}

std::vector<std::string> SidebarController::documentationNamespaces() {
  return {std::string(helpDocsNamespace)};
}

void SidebarController::updateSummaryPane(const std::vector<std::string>& activeSources,
                                          SelectionModelTrigger trigger) {
  if (collaborators_.summaryPane == nullptr) return;
  collaborators_.summaryPane->update(currentSelection_, activeSources, currentScopeResolution_.searchContext,
                                     trigger);
}

void SidebarController::updateOriginalPane() {
  if (collaborators_.updateOriginalPane) collaborators_.updateOriginalPane(currentSelection_);
}

void SidebarController::handleScopeResolution(const ScopeResolution& resolution) {
  // Stored before anything else, because the calls below read the member and not the argument.
  currentScopeResolution_ = resolution;
  updateSummaryPane(activeSourceList(), SelectionModelTrigger::programmatic);
  updateForSelection();
  refreshChatView(std::nullopt);
}

void SidebarController::refreshChatView(const std::optional<std::vector<std::string>>& activeSources) {
  std::vector<std::string> namespaces;
  // Help mode sets the caller's list aside: given {"a"}, the chat still gets the documentation
  // namespace alone.
  if (isHelpDocsMode()) {
    namespaces = documentationNamespaces();
  } else {
    namespaces = activeSources ? *activeSources : activeSourceList();
  }
  // In retrieval mode the last argument is false: the chat gets its namespaces, caption and
  // disabled reason, but no scope is queued for the model.
  chatHost_->update(currentScopeResolution_.conversationScope, std::move(namespaces),
                    currentScopeResolution_.ui.chatInputDisabledReason,
                    !collaborators_.uiModeController->isChatRetrievalMode());
}

asio::awaitable<void> SidebarController::applyResolvedConversationScopeToChatView() {
  // The resolver's value of this moment, not the copy that may still be on its way here.
  const ScopeResolution resolution = collaborators_.scopeResolution->get();
  // Derived from the value just fetched. isHelpDocsMode() reads the stored copy, which could pair
  // a new scope with the namespaces of the old one.
  const bool help = resolution.conversationScope.as<ConversationScope::Help>() != nullptr;
  std::vector<std::string> namespaces = help ? documentationNamespaces() : activeSourceList();
  auto applying = chatHost_->applyConversationScopeImmediately(
      resolution.conversationScope, std::move(namespaces), resolution.ui.chatInputDisabledReason);
  co_await std::move(applying);
}

void SidebarController::triggerManualRegenerationFromMenu() {
  if (collaborators_.summaryPane)
    collaborators_.summaryPane->triggerManualRegeneration(ManualRegenerationSource::appMenu);
}

bool SidebarController::isRegenerateSummaryEnabled() const {
  return collaborators_.summaryPane != nullptr &&
         collaborators_.summaryPane->isRegenerateFullSummaryEnabled();
}

asio::awaitable<bool> SidebarController::loadChatSessionFromDeepLink(std::int64_t sessionId) {
  // Taken before the wait, since no member can be read once the controller is gone. The result is
  // returned even then; just the change of tab is left out.
  const Liveness liveness = liveness_;
  auto loading = chatHost_->loadHistorySessionFromDeepLink(sessionId);
  const bool loaded = co_await std::move(loading);
  if (loaded && alive(liveness) != nullptr) showProgrammaticTab(Tab::chat);
  co_return loaded;
}

// ---- Interaction and the walkthrough -----------------------------------------------------------------

void SidebarController::setInteractionEnabled(bool enabled) {
  // Both fields change before the one publish, so a listener sees the lock and the dimming
  // together.
  presentation_.interactionEnabled = enabled;
  presentation_.paneOpacity = enabled ? 1.0 : kDisabledPaneOpacity;
  publish();
}

// Finds one segment's rectangle, from measured widths where there are any. With widths {60, 80,
// 70}, segment 1 starts at x = 60 and is 80 wide. Bounds without width come back unchanged at the
// origin.
SidebarSegmentRect SidebarController::segmentAnchorRect(double boundsWidth, double boundsHeight, int segment,
                                                        const std::vector<double>& reportedWidths) {
  if (boundsWidth <= 0) return {0, 0, boundsWidth, boundsHeight};
  const auto index = static_cast<std::size_t>(segment);
  const double reported = index < reportedWidths.size() ? reportedWidths[index] : 0;
  if (reported > 0) {
    // A reported width above 0 proves that the index lies within the vector, so the range summed
    // here does too.
    const double x = std::accumulate(reportedWidths.begin(), reportedWidths.begin() + segment, 0.0);
    return {x, 0, reported, boundsHeight};
  }
  // Without a measured width the bounds are split evenly: 300 over three entries makes segment 2
  // start at 200 and be 100 wide. An empty list counts as one segment, which also avoids a
  // division by zero.
  const auto count = static_cast<double>(reportedWidths.size() < 2 ? 1 : reportedWidths.size());
  const double width = boundsWidth / count;
  return {width * segment, 0, width, boundsHeight};
}

// ---- Observers ---------------------------------------------------------------------------------------

void SidebarController::selectionModel(SelectionModel&, const std::optional<TimelineSelection>& selection,
                                       SelectionModelTrigger trigger) {
  // Stored first, as the updates below read it. The trigger is passed on to the summary pane,
  // whereas changes of scope or sources reach that pane as programmatic.
  currentSelection_ = selection;
  updateForSelection();
  updateSummaryPane(activeSourceList(), trigger);
  updateOriginalPane();
  refreshChatView(std::nullopt);
}

void SidebarController::updateFromActiveSources(const std::vector<std::string>& namespaces) {
  updateSummaryPane(namespaces, SelectionModelTrigger::programmatic);
  // Must come before the refresh: in help mode refreshChatView() then replaces this list in the
  // model with the documentation namespace. In the other order the model would be left with the
  // ordinary sources.
  chatModel_->setSelectedSourceNamespaces(namespaces);
  refreshChatView(namespaces);
}

void SidebarController::sourcesCoordinatorDidUpdateActiveNamespaces(
    const std::vector<std::string>& namespaces, bool isHydrated) {
  // A list reported as not hydrated is dropped whole; neither the model nor a pane sees it.
  if (isHydrated) updateFromActiveSources(namespaces);
}

void SidebarController::sourcesCoordinatorDidUpdateActiveSourceList(
    const std::vector<std::string>& namespaces) {
  updateFromActiveSources(namespaces);
}

// The flag is inverted: an active history mode locks the sidebar, as start() does for a mode it
// finds already active.
void SidebarController::historyMode(HistoryMode&, bool didActivate) { setInteractionEnabled(!didActivate); }

void SidebarController::uiModeController(UIModeController&, const UIMode& mode,
                                         const std::optional<UIMode>& previousMode, UIModeTrigger trigger) {
  const bool wasHelp = previousMode && previousMode->isHelpDocs();
  const bool wasRetrieval = previousMode && previousMode->isChatRetrieval();
  // Runs on entering or leaving help, or with no previous mode. A user who leaves help while on
  // the chat tab is sent to summary; the tab is tested after updateForSelection(), which may
  // already have moved it.
  if (!previousMode || wasHelp != mode.isHelpDocs()) {
    updateForSelection();
    refreshChatView(std::nullopt);
    if (wasHelp && !mode.isHelpDocs() && trigger == UIModeTrigger::userAction &&
        presentation_.currentTab == Tab::chat)
      showProgrammaticTab(Tab::summary);
  }
  if (!previousMode || wasRetrieval != mode.isChatRetrieval()) {
    // Needed because the mode decides whether refreshChatView() queues the scope: updates made
    // during retrieval mode left the model's scope as it was, so a refresh outside that mode has
    // to bring it up to date.
    refreshChatView(std::nullopt);
    if (wasRetrieval && !mode.isChatRetrieval() && trigger == UIModeTrigger::userAction &&
        presentation_.currentTab == Tab::chat)
      showProgrammaticTab(Tab::summary);
  }
}

void SidebarController::chatModelDidChangeRetrievalActive(ChatModelInterface&, bool active) {
  if (collaborators_.retrievalActivity)
    collaborators_.retrievalActivity->setActive(active, RetrievalActivitySource::chatContext);
}

// ---- Notices -----------------------------------------------------------------------------------------

void SidebarController::registerNotifications() {
  const Liveness liveness = liveness_;
  const asio::any_io_executor executor = mainQueue_.executor();
  platform::MainQueue* queue = &mainQueue_;
  // Wraps an action so that a notice merely posts it: it runs on a later turn and is dropped if
  // the controller has gone by then. The queue pointer is captured itself, so posting needs no
  // controller.
  const auto later = [liveness, queue](std::function<void(SidebarController&)> work) {
    return [liveness, queue, work](const platform::Notification&) {
      queue->post([liveness, work] {
        if (SidebarController* self = alive(liveness)) work(*self);
      });
    };
  };
  notificationObservers_.push_back(
      center_.addObserver(std::string(quorvelSwitchToSummaryTab), executor,
                          later([](SidebarController& self) { self.showProgrammaticTab(Tab::summary); })));
  notificationObservers_.push_back(
      center_.addObserver(std::string(quorvelSwitchToOriginalTab), executor,
                          later([](SidebarController& self) { self.showProgrammaticTab(Tab::original); })));
  notificationObservers_.push_back(
      center_.addObserver(std::string(quorvelSwitchToChatTab), executor,
                          later([](SidebarController& self) { self.showProgrammaticTab(Tab::chat); })));
  // The chat is refreshed along with the labels, which hands the scope's display label to the
  // adapter anew.
  notificationObservers_.push_back(center_.addObserver(std::string(quorvelAppearanceDateTimeFormatChanged),
                                                       executor, later([](SidebarController& self) {
                                                         self.updateLabels();
                                                         self.refreshChatView(std::nullopt);
                                                       })));
}

void SidebarController::publish() {
  // The callback may be empty, and a change published before it is set is not repeated later.
  // Callers must alter presentation_ before they call this.
  if (presentationChanged_) presentationChanged_();
}

}  // namespace quorvel
