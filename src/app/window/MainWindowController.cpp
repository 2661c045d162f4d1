/*
 * Runs the main window from first layout to teardown. Construction applies a frame, shows the
 * window, then installs observers and starts the delayed work. Later frame changes pass through a
 * gate that opens only after the first show and stays shut while a substitute for an unusable
 * stored frame is displayed; accepted changes are written through a coalescing timer. Queued jobs,
 * observers and tasks reach the controller through a weak liveness pointer, looked up again after
 * a wait before the controller is used. Menu and deep-link commands are forwarded to the panes or
 * the content controller.
 */
#include "app/window/MainWindowController.h"

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "platform/MainQueue.h"
#include "search/HistoryMode.h"
#include "search/SearchController.h"

namespace quorvel {

namespace mwf = main_window_frame;

namespace {

// The controller a queued job or task may still act on, or null once it is gone.
MainWindowController* alive(const std::weak_ptr<MainWindowController*>& weak) {
  // Two levels of check: the lock fails once the liveness object is gone, and the stored pointer
  // is null if the destructor ran while someone still held a lock.
  const std::shared_ptr<MainWindowController*> self = weak.lock();
  return self ? *self : nullptr;
}

}  // namespace

MainWindowController::MainWindowController(MainWindowServices services, MainWindowParts parts,
                                           AlertPresenter& alerts, ProcessingPipelineControl& pipeline,
                                           Options options)
    : services_(services),
      parts_(parts),
      alerts_(alerts),
      pipeline_(pipeline),
      defaults_(options.defaults ? *options.defaults : platform::UserDefaults::standard()),
      center_(options.notificationCenter ? *options.notificationCenter
                                         : platform::NotificationCenter::shared()),
      mainQueue_(options.mainQueue ? *options.mainQueue : platform::MainQueue::shared()),
      clock_(options.clock ? *options.clock : platform::Clock::system()),
      liveness_(std::make_shared<MainWindowController*>(this)) {
  // Comes before any frame work because viewDidAppear() and the sidebar observer below use it.
  // History mode is passed on here and reports its state during this call.
  contentController_ = MainWindowContentController::create(services_.historyMode, *parts_.timeline,
                                                           *parts_.sidebar, *parts_.splitView, defaults_);
  frameWriteTimer_ = clock_.makeTimer(mainQueue_.executor());

  MainWindowSurface& window = *parts_.window;
  // The default frame is set before the stored one is examined, so the window has a valid size and
  // minimum whichever branch applyInitialFrame() takes.
  const FrameRect defaultFrame = mwf::defaultFrame(window.mainScreen());
  {
    ApplyingFrame applying(*this);
    window.setFrame(defaultFrame);
    window.setMinimumContentSize(
        mwf::minimumContentSizeEnforcingMainWindowWidth(window.minimumContentSize()));
  }
  applyInitialFrame(defaultFrame);
  {
    ApplyingFrame applying(*this);
    window.show();
    window.makeKeyAndOrderFront();
  }
  // The window is laid out and shown by now, so the split view can have the positive width that
  // the sidebar restore needs; with no width the restore does nothing.
  contentController_->viewDidAppear();
  enableFramePersistenceAfterInitialShow();
  parts_.toolbar->setup();
  observeSidebarVisibility();
  installModalObservers();
  bootstrapAppLifecycle();
}

MainWindowController::~MainWindowController() {
  // Teardown still needs the window and the other parts, so it runs first. Clearing the shared
  // pointer next makes late callbacks find null, and the start-up task is cancelled last.
  windowWillClose();
  *liveness_ = nullptr;
  liveness_.reset();
  bootstrapTask_.cancel();
}

// ---- Frame ------------------------------------------------------------------------------------------

void MainWindowController::applyInitialFrame(const FrameRect& defaultFrame) {
  // Three outcomes: a usable stored frame is applied; a stored but unusable one is left in the
  // settings while the default is shown as a fallback; with nothing to restore, the default is
  // applied and saved.
  MainWindowSurface& window = *parts_.window;
  const std::optional<std::string> stored = defaults_.string(kFrameKey);
  if (mwf::initialFrameRestoreDecision(stored) == InitialFrameRestoreDecision::restoreStoredFrame) {
    if (!defaults_.boolean(kDefaultFrameAppliedKey)) defaults_.setBool(kDefaultFrameAppliedKey, true);
    if (const std::optional<FrameRect> restored = mwf::usableStoredFrame(*stored, window.screens())) {
      {
        ApplyingFrame applying(*this);
        window.setFrame(*restored);
      }
      restoreFailureFallbackFrame_.reset();
      clampInitialContentWidthIfNeeded();
      return;
    }
    // The default frame stays unsaved until the user moves the window away from it, so a stored
    // frame that only this screen set-up cannot show survives.
    {
      ApplyingFrame applying(*this);
      window.setFrame(defaultFrame);
    }
    clampInitialContentWidthIfNeeded();
    // Read back from the window after the clamp, not copied from defaultFrame, so later
    // comparisons use the frame really on screen. While this is set, saving is blocked.
    restoreFailureFallbackFrame_ = window.frame();
    return;
  }
  restoreFailureFallbackFrame_.reset();
  defaults_.setBool(kDefaultFrameAppliedKey, true);
  {
    ApplyingFrame applying(*this);
    window.setFrame(defaultFrame);
  }
  clampInitialContentWidthIfNeeded();
  // Calls writeFrame() directly because the persistence gate is still closed during construction;
  // saveMainWindowFrameIfAllowed() would write nothing here.
  writeFrame();
}

void MainWindowController::clampInitialContentWidthIfNeeded() {
  MainWindowSurface& window = *parts_.window;
  const FrameSize size = window.contentSize();
  // Content already at or above the minimum width is left alone, whatever its height.
  if (size.width >= mwf::kMinimumContentWidth) return;
  ApplyingFrame applying(*this);
  window.setContentSize(mwf::clampedInitialContentSize(size));
}

void MainWindowController::writeFrame() {
  // An immediate write replaces the pending one. Lowering the flag matters as well as the cancel:
  // a timer handler that still arrives without an error sees it down and returns.
  if (isFrameWritePending_) {
    isFrameWritePending_ = false;
    frameWriteTimer_->cancel();
  }
  defaults_.setString(kFrameKey, mwf::formatFrameString(parts_.window->frame()));
}

void MainWindowController::saveMainWindowFrameIfAllowed() {
  if (!mwf::shouldPersistFrame(isFramePersistenceEnabled_, restoreFailureFallbackFrame_.has_value())) return;
  writeFrame();
}

void MainWindowController::scheduleFrameWrite() {
  // The first change starts the wait and later ones do not extend it. Changes at 0, 100 and 200 ms
  // lead to one write at about 250 ms, with the frame the window has then.
  if (isFrameWritePending_) return;
  isFrameWritePending_ = true;
  frameWriteTimer_->expiresAfter(kFrameWriteCoalescing);
  frameWriteTimer_->asyncWait([weak = std::weak_ptr(liveness_)](std::error_code error) {
    if (error) return;
    MainWindowController* self = alive(weak);
    if (!self || !self->isFrameWritePending_) return;
    self->isFrameWritePending_ = false;
    // The gate is checked again when the timer fires, since a fallback or the persistence flag
    // decides at write time, not at scheduling time.
    self->saveMainWindowFrameIfAllowed();
  });
}

void MainWindowController::windowDidChangeFrame() {
  // A depth of zero means no ApplyingFrame scope is open. It is a counter rather than a flag so
  // that the end of an inner scope does not end an outer one.
  const bool isUserInitiated = applyingFrameDepth_ == 0;
  // The fallback is dealt with before the gate below, so the very change that clears it can
  // already be saved.
  if (restoreFailureFallbackFrame_ &&
      mwf::shouldClearRestoreFallback(parts_.window->frame(), *restoreFailureFallbackFrame_,
                                      isUserInitiated)) {
    restoreFailureFallbackFrame_.reset();
  }
  if (mwf::shouldPersistFrame(isFramePersistenceEnabled_, restoreFailureFallbackFrame_.has_value())) {
    scheduleFrameWrite();
  }
}

void MainWindowController::enableFramePersistenceAfterInitialShow() {
  // Posted rather than set directly: frame changes reported during construction, and those handled
  // before this job's turn, are not persisted.
  mainQueue_.post([weak = std::weak_ptr(liveness_)] {
    if (MainWindowController* self = alive(weak)) self->isFramePersistenceEnabled_ = true;
  });
}

// ---- Showing and hiding ----------------------------------------------------------------------------

void MainWindowController::showWindow() {
  // Showing may make the window system report a frame change; one that arrives while this scope is
  // open does not count as the user's and cannot pass for a move away from the fallback.
  ApplyingFrame applying(*this);
  parts_.window->show();
  parts_.window->makeKeyAndOrderFront();
}

bool MainWindowController::isVisible() const { return parts_.window->isVisible(); }

void MainWindowController::makeKeyAndOrderFront() {
  ApplyingFrame applying(*this);
  parts_.window->makeKeyAndOrderFront();
}

void MainWindowController::hideAndSaveMainWindow() {
  // Saved before hiding, so the frame written is the one the user last saw, and no coalesced write
  // has to be waited for.
  saveMainWindowFrameIfAllowed();
  ApplyingFrame applying(*this);
  parts_.window->hide();
}

bool MainWindowController::windowShouldClose() {
  hideAndSaveMainWindow();
  return false;
}

void MainWindowController::windowWillClose() {
  // The close event and the destructor both lead here; the flag is raised first so the second call
  // does nothing.
  if (didTearDown_) return;
  didTearDown_ = true;
  // Observations end before the walkthrough and status bar are shut down, so no notice can start
  // the walkthrough again afterwards.
  detailSidebarObservation_.reset();
  notificationObservers_.clear();
  parts_.walkthrough->stop();
  parts_.statusBar->invalidate();
  saveMainWindowFrameIfAllowed();
}

// ---- Settings and notices ----------------------------------------------------------------------------

void MainWindowController::observeSidebarVisibility() {
  // The first delivery (the current value) comes on the next main-queue turn, so the sidebar takes
  // the stored visibility right after construction.
  detailSidebarObservation_ = defaults_.observe(
      std::string(MainWindowContentController::kShowDetailSidebarKey), mainQueue_.executor(),
      [weak = std::weak_ptr(liveness_)](const std::optional<nlohmann::json>&) {
        // The delivered JSON value is ignored and the setting read again, so a delivery that was
        // overtaken by a newer write applies the current value, and a missing setting goes through
        // the same boolean() conversion as elsewhere.
        MainWindowController* self = alive(weak);
        if (!self) return;
        self->contentController_->setDetailSidebarVisible(
            self->defaults_.boolean(MainWindowContentController::kShowDetailSidebarKey));
      });
}

void MainWindowController::installModalObservers() {
  // Pairs a notice name with an action and keeps the observation in notificationObservers_;
  // clearing that vector ends them together. Deliveries use the main queue and look the controller
  // up through the liveness pointer.
  const auto observe = [this](std::string_view name, std::function<void(MainWindowController&)> action) {
    notificationObservers_.push_back(center_.addObserver(
        std::string(name), mainQueue_.executor(),
        [weak = std::weak_ptr(liveness_), action = std::move(action)](const platform::Notification&) {
          if (MainWindowController* self = alive(weak)) action(*self);
        }));
  };
  // A requested onboarding replays the intro, unlike the first-launch one in
  // bootstrapAppLifecycle(), which passes false.
  observe(quorvelShowOnboarding, [](MainWindowController& self) { self.presentOnboarding(true); });
  observe(quorvelEmbeddingSpaceMismatchDetected,
          [](MainWindowController& self) { self.presentEmbeddingMismatchAlertIfNeeded(); });
  observe(quorvelStartWalkthrough,
          [](MainWindowController& self) { self.parts_.walkthrough->start(WalkthroughMode::manual); });
  observe(quorvelStartOnboardingWalkthroughExcerpt, [](MainWindowController& self) {
    self.parts_.walkthrough->start(WalkthroughMode::onboardingExcerpt);
  });
  observe(quorvelStopWalkthrough, [](MainWindowController& self) { self.parts_.walkthrough->stop(); });
}

void MainWindowController::presentOnboarding(bool forceIntroReplay) {
  // A window made without an onboarding has none to show.
  if (parts_.onboarding == nullptr) return;
  parts_.onboarding->present(*parts_.window, forceIntroReplay);
}

void MainWindowController::presentEmbeddingMismatchAlertIfNeeded() {
  if (hasShownEmbeddingMismatchAlert_) return;
  // Raised before the alert is presented, so repeated notices neither stack alerts nor bring one
  // back after Cancel during this controller's lifetime.
  hasShownEmbeddingMismatchAlert_ = true;
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.title = std::string(kEmbeddingMismatchTitle);
  alert.message = std::string(kEmbeddingMismatchMessage);
  alert.buttons = {std::string(kReembedNowButton), std::string(kCancelButton)};
  // The centre outlives the controller; the answer needs nothing else.
  platform::NotificationCenter* center = &center_;
  alerts_.present(alert, [center](std::size_t buttonIndex) {
    // Index 0 is the re-embed button, the first in alert.buttons; reordering that list would
    // change what this answer means.
    if (buttonIndex == 0) center->post(quorvelRequestReembedAll);
  });
}

// ---- Start-up work -----------------------------------------------------------------------------------

void MainWindowController::bootstrapAppLifecycle() {
  if (!defaults_.boolean(kOnboardingCompletedKey)) presentOnboarding(false);
  // The clock is handed over separately because the coroutine is static and waits on it without
  // going through the controller, which may be destroyed during the sleep.
  bootstrapTask_ = platform::coSpawn(mainQueue_.executor(), bootstrapTask(liveness_, &clock_));
}

asio::awaitable<void> MainWindowController::bootstrapTask(std::weak_ptr<MainWindowController*> weak,
                                                          platform::Clock* clock) {
  // A task: it begins on a later turn of the main queue, after the construction.
  co_await platform::yieldNow();
  MainWindowController* self = alive(weak);
  if (!self) co_return;
  // The pipeline starts on the first turn after construction, while the AI work below waits a
  // further two seconds.
  self->pipeline_.kick();
  try {
    co_await clock->sleep(kAutoAIKickDelay);
  } catch (const std::exception&) {
    // A cancelled or failed wait goes on at once.
  }
  // Looked up again because the controller may have gone during the sleep; the pointer from before
  // the wait must not be reused.
  self = alive(weak);
  if (!self) co_return;
  self->services_.sourcesCoordinator.kickAutoAIBackgroundNow();
}

// ---- Escape ------------------------------------------------------------------------------------------

bool MainWindowController::handleWalkthroughAdvanceKey() { return parts_.walkthrough->advanceFromKeyboard(); }

bool MainWindowController::handleEscapeKey() {
  // A running walkthrough takes Escape before the search does, so one press ends the tour and
  // leaves the query as it was.
  if (parts_.walkthrough->isRunning()) {
    parts_.walkthrough->finishFromKeyboard();
    return true;
  }
  SearchController& search = services_.searchController;
  // Only an active search with visible text uses the key. A draft of blanks trims to empty, so the
  // key is passed on and the search stays untouched.
  if (search.isActive().get() && !trimWhitespaceAndNewlines(search.draftQuery()->normalizedText()).empty()) {
    search.clear(/*resetDraft=*/true);
    return true;
  }
  return false;
}

// ---- Deep links --------------------------------------------------------------------------------------

asio::awaitable<void> MainWindowController::startChatWithAllItemsFromDeepLink() {
  // Copied into the coroutine before the wait, since members cannot be read once the controller is
  // gone. The sidebar is held by its own reference for the same reason.
  const std::weak_ptr<MainWindowController*> weak = liveness_;
  contentController_->setDetailSidebarVisible(true);
  SidebarPane& sidebar = *parts_.sidebar;
  co_await sidebar.startFreshChatFromToolbar(/*preservingContext=*/false);
  if (!alive(weak)) co_return;
  makeKeyAndOrderFront();
}

asio::awaitable<bool> MainWindowController::loadChatSessionFromDeepLink(std::int64_t sessionId) {
  const std::weak_ptr<MainWindowController*> weak = liveness_;
  contentController_->setDetailSidebarVisible(true);
  SidebarPane& sidebar = *parts_.sidebar;
  const bool loaded = co_await sidebar.loadHistorySessionFromDeepLink(sessionId);
  // The result is still returned when the controller has gone; only the tab change and the raising
  // of the window are skipped.
  if (!alive(weak)) co_return loaded;
  // A link is not the user's choice of tab, so the chat tab is neither saved as preferred nor
  // synced to the timeline. A failed load leaves the tab as it is.
  if (loaded) sidebar.applyTabSelection(SidebarTab::chat, /*syncChatModeToTimeline=*/false, false);
  makeKeyAndOrderFront();
  co_return loaded;
}

// ---- Item commands -----------------------------------------------------------------------------------

void MainWindowController::deleteSelectionFromItemMenu(std::vector<std::int64_t> itemIds) {
  // The ids are moved into the task, which starts after this call has returned and so cannot rely
  // on the caller's vector.
  platform::coSpawn(mainQueue_.executor(), confirmDeleteTask(liveness_, std::move(itemIds)));
}

void MainWindowController::moveBrowserClipsToOtherSetFromItemMenu(std::vector<std::int64_t> itemIds) {
  platform::coSpawn(mainQueue_.executor(), moveBrowserClipsTask(liveness_, std::move(itemIds)));
}

asio::awaitable<void> MainWindowController::confirmDeleteTask(std::weak_ptr<MainWindowController*> weak,
                                                              std::vector<std::int64_t> itemIds) {
  co_await platform::yieldNow();
  MainWindowController* self = alive(weak);
  // Checked when the task runs, not when the command was chosen, so interaction switched off in
  // between still stops the deletion.
  if (!self || !self->parts_.timeline->isInteractionEnabled()) co_return;
  TimelinePane& timeline = *self->parts_.timeline;
  co_await timeline.confirmDelete(std::move(itemIds));
}

asio::awaitable<void> MainWindowController::moveBrowserClipsTask(std::weak_ptr<MainWindowController*> weak,
                                                                 std::vector<std::int64_t> itemIds) {
  co_await platform::yieldNow();
  MainWindowController* self = alive(weak);
  if (!self || !self->parts_.timeline->isInteractionEnabled()) co_return;
  // Taken as a separate reference so that nothing after the wait needs the controller, as in
  // confirmDeleteTask().
  TimelinePane& timeline = *self->parts_.timeline;
  co_await timeline.moveBrowserClipsToOtherSet(std::move(itemIds));
}

bool MainWindowController::isTimelineInteractionEnabled() const {
  return parts_.timeline->isInteractionEnabled();
}

bool MainWindowController::isSidebarTabEnabled(SidebarTab tab) const {
  return parts_.sidebar->isTabEnabled(tab);
}

bool MainWindowController::isRegenerateSummaryEnabled() const {
  return parts_.sidebar->isRegenerateSummaryEnabled();
}

void MainWindowController::triggerManualRegenerationFromMenu() {
  parts_.sidebar->triggerManualRegenerationFromMenu();
}

void MainWindowController::toggleQuickLookFromItemMenu() { parts_.timeline->toggleQuickLookFromItemMenu(); }

void MainWindowController::toggleStarSelectionFromItemMenu() {
  // A timeline with interaction off drops the command silently, so callers need not check first.
  if (parts_.timeline->isInteractionEnabled()) parts_.timeline->toggleStarForSelected();
}

void MainWindowController::exportSelectionAsMarkdownFromItemMenu(const std::vector<std::int64_t>& itemIds) {
  if (parts_.timeline->isInteractionEnabled()) parts_.timeline->exportMarkdownFromContextMenu(itemIds);
}

void MainWindowController::regenerateTitleTagsAndSummaryFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  parts_.timeline->regenerateTitleTagsAndSummaryFromItemMenu(itemIds);
}

void MainWindowController::generateFullSummaryForSelectionFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  parts_.timeline->generateFullSummaryForSelectionFromItemMenu(itemIds);
}

void MainWindowController::reextractHTMLForSelectedItemFromDeveloperMenu() {
  parts_.timeline->reextractHTMLForSelectedItemFromDeveloperMenu();
}

bool MainWindowController::isTimelineTableFocused() const { return parts_.timeline->isTableFocused(); }

bool MainWindowController::isQuickLookShowing() const { return parts_.timeline->isQuickLookShowing(); }

std::optional<bool> MainWindowController::shouldStarSelectedItems() const {
  return parts_.timeline->shouldStarSelectedItems();
}

std::optional<std::vector<std::int64_t>> MainWindowController::filterFullSummaryItemIdsForOnlineMode(
    const std::vector<std::int64_t>& itemIds) const {
  return parts_.timeline->filterFullSummaryItemIdsForOnlineMode(itemIds);
}

void MainWindowController::openTransientSidebarTab(SidebarTab tab) {
  // The sidebar and its tab are set before the window is raised, so it comes forward already
  // showing the requested tab.
  contentController_->openTransientSidebarTab(tab);
  makeKeyAndOrderFront();
}

void MainWindowController::selectUserPreferredSidebarTab(SidebarTab tab) {
  contentController_->selectUserPreferredSidebarTab(tab);
  makeKeyAndOrderFront();
}

}  // namespace quorvel
