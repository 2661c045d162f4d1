// The delegate's menu commands, one action method each, on the main queue. Commands that read the
// database do it from a pool task on the read queue and come back to the main queue before they
// touch the clipboard or show an alert.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analytics/AnalyticsCounters.h"
#include "analytics/AnalyticsService.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/deeplinks/ItemOpener.h"
#include "app/delegate/AppDelegate.h"
#include "app/window/MainWindowController.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/ItemDeepLinkFormatter.h"
#include "core/net/ProductWebsite.h"
#include "core/settings/LanguageSettings.h"
#include "core/shell/AlertPresenter.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/PipelineDebugReportBuilder.h"
#include "database/sources/PublicDemoManager.h"
#include "platform/MainQueue.h"
#include "platform/ProcessLauncher.h"
#include "platform/UserDefaults.h"
#include "ui/UIModeController.h"

namespace quorvel {

namespace {

// Builds a notice whose one button is OK, so it asks nothing and no choice has to be read back.
// The strings are taken by value and moved, so callers can pass temporaries.
Alert informational(std::string title, std::string message) {
  return Alert{Alert::Style::informational,
               std::move(title),
               std::move(message),
               {std::string(AppDelegate::kOKButton)}};
}

}  // namespace

// ---- Dispatch -----------------------------------------------------------------------------------

void AppDelegate::perform(MenuAction action, MenuItem* sender) {
  // The actions use the window controllers, the menu items and the defaults without a lock, so the
  // queue is checked once here for the whole dispatch.
  assertOnMainQueue("perform");
  // There is no default case, so a compiler that warns about unhandled enumerators will point at a
  // MenuAction added without a branch here.
  switch (action) {
    case MenuAction::orderFrontStandardAboutPanel:
      return orderFrontStandardAboutPanel(sender);
    case MenuAction::showUpdatesNotConfigured:
      return showUpdatesNotConfigured(sender);
    case MenuAction::showSettings:
      return showSettings(sender);
    case MenuAction::closeOrHideWindow:
      return closeOrHideWindow(sender);
    case MenuAction::terminate:
      // Quitting goes through the terminate option with a success status. Without that option the
      // command does nothing.
      if (options_.terminate) options_.terminate(EXIT_SUCCESS);
      return;
    case MenuAction::focusSearch:
      return focusSearch(sender);
    case MenuAction::openSelectedItem:
      return openSelectedItem(sender);
    case MenuAction::toggleQuickLook:
      return toggleQuickLook(sender);
    case MenuAction::toggleStarSelection:
      return toggleStarSelection(sender);
    case MenuAction::copyLinkToSelectedItem:
      return copyLinkToSelectedItem(sender);
    case MenuAction::exportSelectionAsMarkdown:
      return exportSelectionAsMarkdown(sender);
    case MenuAction::exportAllAsMarkdown:
      return exportAllAsMarkdown(sender);
    case MenuAction::deleteSelectedItems:
      return deleteSelectedItems(sender);
    case MenuAction::moveBrowserClipsToOtherSet:
      return moveBrowserClipsToOtherSet(sender);
    case MenuAction::regenerateTitleTagsAndSummary:
      return regenerateTitleTagsAndSummary(sender);
    case MenuAction::generateFullSummaryForSelection:
      return generateFullSummaryForSelection(sender);
    case MenuAction::toggleDetailSidebar:
      return toggleDetailSidebar(sender);
    case MenuAction::selectSummaryPane:
      return selectSummaryPane(sender);
    case MenuAction::selectOriginalPane:
      return selectOriginalPane(sender);
    case MenuAction::selectChatPane:
      return selectChatPane(sender);
    case MenuAction::manageSources:
      return manageSources(sender);
    case MenuAction::addFolderSourceFromMenu:
      return addFolderSourceFromMenu(sender);
    case MenuAction::addObsidianSourceFromMenu:
      return addObsidianSourceFromMenu(sender);
    case MenuAction::addMailSourceFromMenu:
      return addMailSourceFromMenu(sender);
    case MenuAction::addFeedbinSourceFromMenu:
      return addFeedbinSourceFromMenu(sender);
    case MenuAction::addSafariExtensionFromMenu:
      return addSafariExtensionFromMenu(sender);
    case MenuAction::addChromeConnectorFromMenu:
      return addChromeConnectorFromMenu(sender);
    case MenuAction::regenerateSummary:
      return regenerateSummary(sender);
    case MenuAction::showWalkthrough:
      return showWalkthrough(sender);
    case MenuAction::chatWithKnowledgebase:
      return chatWithKnowledgebase(sender);
    case MenuAction::openQuorvelHomepage:
      return openQuorvelHomepage(sender);
    case MenuAction::openQuorvelDocumentation:
      return openQuorvelDocumentation(sender);
    case MenuAction::showKeyboardShortcuts:
      return showKeyboardShortcuts(sender);
    case MenuAction::openContactSupport:
      return openContactSupport(sender);
    case MenuAction::consolidateAITags:
      return consolidateAITags(sender);
    case MenuAction::copyPipelineDebugReport:
      return copyPipelineDebugReport(sender);
    case MenuAction::reextractHTMLForSelectedItem:
      return reextractHTMLForSelectedItem(sender);
    case MenuAction::showOnboarding:
      return showOnboarding(sender);
    case MenuAction::resetOnboardingState:
      return resetOnboardingState(sender);
    // The focused widget's own editing: the drawing layer sends these there.
    case MenuAction::none:
    case MenuAction::undo:
    case MenuAction::redo:
    case MenuAction::cut:
    case MenuAction::copy:
    case MenuAction::paste:
    case MenuAction::selectAll:
      return;
  }
}

// ---- Services -----------------------------------------------------------------------------------

Pasteboard& AppDelegate::pasteboard() {
  // The pasteboard from the options wins. Otherwise an in-memory one is made on first use and kept
  // by the delegate, so later copies reach the same object and the returned reference stays valid
  // as long as the delegate holds it.
  if (options_.pasteboard != nullptr) return *options_.pasteboard;
  if (!fallbackPasteboard_) fallbackPasteboard_ = std::make_unique<InMemoryPasteboard>();
  return *fallbackPasteboard_;
}

AnalyticsService& AppDelegate::analytics() const {
  // Resolved at each call and not cached: a service in the options takes precedence over the
  // shared one.
  return options_.analytics != nullptr ? *options_.analytics : AnalyticsService::shared();
}

ExternalLinkOpener& AppDelegate::linkOpener() const {
  return options_.linkOpener != nullptr ? *options_.linkOpener : ExternalLinkOpener::shared();
}

// ---- Window and application commands ------------------------------------------------------------

void AppDelegate::orderFrontStandardAboutPanel(MenuItem* /*sender*/) {
  // Version information from the options replaces the program's own. Version 1.2 with build 34
  // reads "Version 1.2 (build 34)".
  const AppVersionInfo version = options_.versionInfo ? *options_.versionInfo : AppVersion::current();
  present(informational("tessaro", "Version " + version.version + " (build " + version.build + ")"));
}

// Gathers what the settings panes need from the options and the environment. The services guarded
// by a test below keep their default value when their source is absent, so a pane has to check
// such a service before using it.
SettingsPaneServices AppDelegate::settingsPaneServices() const {
  SettingsPaneServices services;
  services.defaults = defaults_;
  services.notificationCenter = center_;
  services.mainQueue = mainQueue_;
  services.analytics = &analytics();
  services.versionInfo = options_.versionInfo ? *options_.versionInfo : AppVersion::current();
  // The opener is looked up now and captured by reference, so it has to outlive the settings panes
  // that call this function.
  services.openPage = [&opener = linkOpener()](SettingsPageLink page, std::string_view trigger) {
    opener.open(externalLink(page), trigger);
  };
  // The window is made after the launch, so the database and the environment exist.
  if (options_.database) services.database = &database();
  // The option is a function that returns a reference. It is called here and the address is
  // stored, so the panes do not call it again.
  if (options_.backupManager) services.backupManager = &options_.backupManager();
  if (environment_) services.sourcesCoordinator = &environment_->sourcesCoordinator();
  if (environment_ && options_.setManager) services.setManager = &options_.setManager();
  services.openRouterKeychain = options_.keychain;
  services.alertPresenter = options_.alertPresenter;
  services.folderPicker = options_.folderPicker;
  // Copies the function instead of capturing the delegate, and fixes the success status so that a
  // pane can quit without passing one.
  if (options_.terminate) services.terminate = [terminate = options_.terminate] { terminate(EXIT_SUCCESS); };
  services.clock = options_.clock;
  // The Web Server pane copies its addresses and the MCP configuration to the program's clipboard.
  services.pasteboard = options_.pasteboard;
  return services;
}

void AppDelegate::createSettingsWindowControllerIfNeeded() {
  // Can be called repeatedly: an existing controller is kept. Without an environment or a view
  // factory nothing is made, and a later call can still succeed, so callers must test the pointer
  // after this returns.
  if (settingsWindowController_ || !environment_ || !options_.makeSettingsWindowView) return;
  settingsWindowController_ = std::make_unique<SettingsWindowController>(
      *environment_, options_.makeSettingsWindowView(settingsPaneServices()));
}

void AppDelegate::showSettings(MenuItem* /*sender*/) {
  createSettingsWindowControllerIfNeeded();
  // Creation may have been declined, so the command does nothing when there is still no
  // controller.
  if (settingsWindowController_) settingsWindowController_->showWindow();
}

void AppDelegate::closeOrHideWindow(MenuItem* /*sender*/) {
  if (options_.windows == nullptr) return;
  // The main window is hidden and its state saved, while another key window gets an ordinary
  // close. With no key window there is nothing to act on.
  switch (options_.windows->keyWindow()) {
    case KeyWindow::none:
      return;
    case KeyWindow::main:
      if (MainWindowController* controller = windowController()) controller->hideAndSaveMainWindow();
      return;
    case KeyWindow::other:
      options_.windows->performCloseOfKeyWindow();
      return;
  }
}

void AppDelegate::showUpdatesNotConfigured(MenuItem* /*sender*/) {
  present(informational("Updates not configured",
                        "This build of tessaro has no software updates configured yet."));
}

void AppDelegate::focusSearch(MenuItem* /*sender*/) { center_->post(quorvelFocusSearch); }

// The delegate observes this notice itself: handleShowSourcesTab opens the settings at the Sources
// pane. No payload is sent, so no add-source flow is started.
void AppDelegate::manageSources(MenuItem* /*sender*/) { center_->post(quorvelShowSourcesTab); }

void AppDelegate::showOnboarding(MenuItem* /*sender*/) {
  center_->post(MainWindowController::quorvelShowOnboarding);
}

void AppDelegate::resetOnboardingState(MenuItem* /*sender*/) {
  // The key is removed, not set to false, so the defaults hold no value for it afterwards. Nothing
  // is shown except the alert, which tells the user how to see the flow.
  defaults_->remove(kOnboardingCompletedKey);
  present(
      informational("Onboarding state reset",
                    "Restart tessaro to test the first-launch onboarding flow, or use Developer \u2192 Show "
                    "Onboarding\u2026 to present it immediately."));
}

// ---- Sidebar commands ---------------------------------------------------------------------------

void AppDelegate::toggleDetailSidebar(MenuItem* sender) {
  // The stored default decides the state, not the check mark. A stored true becomes false, is
  // written back, and then clears the mark on the sender. A null sender changes the default alone.
  const bool visible = !defaults_->boolean(kShowDetailSidebarKey);
  defaults_->setBool(kShowDetailSidebarKey, visible);
  if (sender != nullptr) sender->setChecked(visible);
}

// Shared by the three pane commands. Without a main window controller the choice is dropped and
// not remembered for later.
void AppDelegate::selectSidebarPane(SidebarTab tab) {
  if (MainWindowController* controller = windowController()) controller->selectUserPreferredSidebarTab(tab);
}

void AppDelegate::selectSummaryPane(MenuItem* /*sender*/) { selectSidebarPane(SidebarTab::summary); }
void AppDelegate::selectOriginalPane(MenuItem* /*sender*/) { selectSidebarPane(SidebarTab::original); }
void AppDelegate::selectChatPane(MenuItem* /*sender*/) { selectSidebarPane(SidebarTab::chat); }

void AppDelegate::regenerateSummary(MenuItem* /*sender*/) {
  if (MainWindowController* controller = windowController()) controller->triggerManualRegenerationFromMenu();
}

void AppDelegate::chatWithKnowledgebase(MenuItem* /*sender*/) {
  if (!environment_) return;
  // Refused while the documentation is not ready.
  if (!environment_->uiModeController().enterHelpDocs(std::string(helpDocsNamespace),
                                                      UIModeTrigger::userAction)) {
    return;
  }
  // Posted as a later main-queue job, so tracking does not run in the middle of the window work
  // below. The job holds liveness_ weakly: when the lock fails the delegate is gone and nothing is
  // tracked.
  mainQueue_->post([delegate = std::weak_ptr<AppDelegate*>(liveness_)] {
    const std::shared_ptr<AppDelegate*> live = delegate.lock();
    if (live) (*live)->analytics().trackKnowledgebaseHelpStarted(kKnowledgebaseChatTrigger);
  });
  // The order matters from here on: the window is shown, the application activated and the chat
  // tab opened before the new-chat notice goes out, so that a chat view brought up by these steps
  // can already be listening.
  if (mainWindowController_) mainWindowController_->showWindow();
  if (options_.activateApplication) options_.activateApplication();
  if (MainWindowController* controller = windowController())
    controller->openTransientSidebarTab(SidebarTab::chat);
  // Asks for a chat that does not carry over the earlier context.
  center_->post(quorvelStartNewChat, nlohmann::json{{"preserveContext", false}});
}

// ---- Item commands ------------------------------------------------------------------------------

void AppDelegate::openSelectedItem(MenuItem* /*sender*/) {
  const std::vector<std::int64_t> ids = selectedItemIdsForMenu();
  if (ids.empty()) return;
  // Only the first selected item is opened: a selection of 7 and 9 opens 7.
  const std::int64_t itemId = ids.front();
  // When set, this option replaces the built-in opener completely, including its need for an alert
  // presenter.
  if (options_.openItem) {
    options_.openItem(itemId);
    return;
  }
  // The opener reports refusals in alerts; without a presenter there is nowhere to show them.
  if (options_.alertPresenter == nullptr) return;
  // Constructed by the first call that gets this far and never deleted. Later calls reuse it and
  // do not evaluate these arguments again.
  static ItemOpener* opener =
      new ItemOpener(database(), PublicDemoManager::shared(), *options_.alertPresenter,
                     platform::ProcessLauncher::system(), *mainQueue_);
  opener->open(itemId);
}

void AppDelegate::toggleQuickLook(MenuItem* /*sender*/) {
  // The controller is used below without a null test, so isTableFocused() must be true only while
  // a main window controller exists.
  if (!isTableFocused()) return;
  windowController()->toggleQuickLookFromItemMenu();
}

void AppDelegate::toggleStarSelection(MenuItem* /*sender*/) {
  // Starring needs a ready timeline as well as the focused table, unlike Quick Look. The
  // dereference below relies on the same focus rule.
  if (!isTableFocused() || !isTimelineReady()) return;
  windowController()->toggleStarSelectionFromItemMenu();
}

// Takes the selection and the language on the main queue, reads the items' stable UUIDs in a pool
// task, formats them as text there, and posts that text back to the clipboard.
void AppDelegate::copyLinkToSelectedItem(MenuItem* /*sender*/) {
  std::vector<std::int64_t> ids = selectedItemIdsForMenu();
  if (ids.empty()) return;
  // Read here and copied into the task, so the pool task never touches the defaults.
  const std::string language(rawValue(LanguageSettings::current(*defaults_)));
  // The task captures copies and a weak token, not the delegate itself, so it may outlive the
  // delegate. The captures belong to the closure and not to the coroutine frame, so the closure
  // must stay alive until the task ends.
  auto task = [delegate = std::weak_ptr<AppDelegate*>(liveness_), ids = std::move(ids), language,
               database = options_.database, mainQueue = mainQueue_]() -> asio::awaitable<void> {
    auto read = database().performRead([ids, language](SourcesDatabase& readDatabase) {
      const ItemStore::TimelineBulkInfoMap facts =
          readDatabase.items().getTimelineBulkInfo(ids, language, /*includeSummaryText=*/false);
      std::vector<std::string> uuids;
      // Walks the ids and not the map, which keeps the selection's order and gives one entry per
      // id. An item that was not found or has no UUID contributes an empty string: for ids 4, 9
      // and 2 with 9 missing, the second entry is empty.
      for (std::int64_t id : ids) {
        const auto found = facts.find(id);
        uuids.push_back(found != facts.end() && found->second.stableUUID ? *found->second.stableUUID
                                                                         : std::string());
      }
      return uuids;
    });
    // A failed read throws here, so nothing below runs and the clipboard keeps its content.
    const std::vector<std::string> uuids = co_await std::move(read);
    std::optional<std::string> text = ItemDeepLinkFormatter::pasteboardString(uuids);
    // When the formatter yields no text, the clipboard is left as it was instead of being cleared.
    if (!text) co_return;
    mainQueue->post([delegate, text = std::move(*text)] {
      // The pasteboard belongs to the delegate or its options, so the delegate must still be alive
      // when this job runs.
      if (const std::shared_ptr<AppDelegate*> live = delegate.lock())
        (*live)->pasteboard().clearAndSetString(text);
    });
  };
  platform::coSpawn(options_.poolExecutor, std::move(task));
}

void AppDelegate::exportSelectionAsMarkdown(MenuItem* /*sender*/) {
  const std::vector<std::int64_t> ids = selectedItemIdsForMenu();
  MainWindowController* controller = windowController();
  // Export needs a selection, a window and a timeline that accepts interaction. If one is missing
  // the command ends without an alert.
  if (ids.empty() || controller == nullptr || !controller->isTimelineInteractionEnabled()) return;
  controller->exportSelectionAsMarkdownFromItemMenu(ids);
}

void AppDelegate::deleteSelectedItems(MenuItem* sender) {
  // The ids are settled now, from the sender and the selection, because the later job does not
  // keep the sender and the selection may have changed by then.
  std::vector<std::int64_t> ids = idsForClipCommand(sender);
  if (ids.empty() || windowController() == nullptr) return;
  mainQueue_->post([delegate = std::weak_ptr<AppDelegate*>(liveness_), ids = std::move(ids)]() mutable {
    // Both the delegate and its window may have gone since the job was posted, so the earlier
    // check is repeated here.
    AppDelegate* self = liveDelegate(delegate);
    if (MainWindowController* controller = self != nullptr ? self->windowController() : nullptr) {
      controller->deleteSelectionFromItemMenu(std::move(ids));
    }
  });
}

void AppDelegate::moveBrowserClipsToOtherSet(MenuItem* sender) {
  // Follows the same pattern as deletion: the ids are fixed first, the work runs in a later job,
  // and the job looks up the delegate and window again.
  std::vector<std::int64_t> ids = idsForClipCommand(sender);
  if (ids.empty() || windowController() == nullptr) return;
  mainQueue_->post([delegate = std::weak_ptr<AppDelegate*>(liveness_), ids = std::move(ids)]() mutable {
    AppDelegate* self = liveDelegate(delegate);
    if (MainWindowController* controller = self != nullptr ? self->windowController() : nullptr) {
      controller->moveBrowserClipsToOtherSetFromItemMenu(std::move(ids));
    }
  });
}

void AppDelegate::regenerateTitleTagsAndSummary(MenuItem* /*sender*/) {
  const std::vector<std::int64_t> ids = selectedItemIdsForMenu();
  MainWindowController* controller = windowController();
  // Unlike deletion, this runs at once and passes the ids directly, so one check of the selection
  // and window is enough.
  if (ids.empty() || controller == nullptr) return;
  controller->regenerateTitleTagsAndSummaryFromItemMenu(ids);
}

void AppDelegate::generateFullSummaryForSelection(MenuItem* /*sender*/) {
  const std::vector<std::int64_t> ids = selectedItemIdsForMenu();
  MainWindowController* controller = windowController();
  if (ids.empty() || controller == nullptr) return;
  controller->generateFullSummaryForSelectionFromItemMenu(ids);
}

void AppDelegate::copyPipelineDebugReport(MenuItem* /*sender*/) {
  // Exactly one item must be selected. This test is also what makes front() on the next line
  // valid, since it may not be called on an empty vector.
  if (!isOneItemSelected()) return;
  const std::int64_t itemId = selectedItemIdsForMenu().front();
  const std::string language(rawValue(LanguageSettings::current(*defaults_)));
  auto task = [delegate = std::weak_ptr<AppDelegate*>(liveness_), itemId, language,
               database = options_.database, mainQueue = mainQueue_]() -> asio::awaitable<void> {
    // The report is built completely inside the read, and only a plain string leaves it, so
    // nothing tied to the read database reaches the main queue.
    auto read = database().performRead([itemId, language](SourcesDatabase& readDatabase) {
      return PipelineDebugReportBuilder::build(readDatabase, itemId, language,
                                               kPipelineReportTransitionsLimit);
    });
    std::string report = co_await std::move(read);
    mainQueue->post([delegate, itemId, report = std::move(report)] {
      // One lock covers both steps: the clipboard is written before the alert that says so, and
      // neither happens without the delegate. Item 42 is announced as "item #42".
      const std::shared_ptr<AppDelegate*> live = delegate.lock();
      if (!live) return;
      (*live)->pasteboard().clearAndSetString(report);
      (*live)->present(informational(
          "Copied pipeline report",
          "Pipeline debug report for item #" + std::to_string(itemId) + " copied to the clipboard."));
    });
  };
  platform::coSpawn(options_.poolExecutor, std::move(task));
}

void AppDelegate::reextractHTMLForSelectedItem(MenuItem* /*sender*/) {
  if (MainWindowController* controller = windowController()) {
    // No ids are passed: the controller works out the selected item itself.
    controller->reextractHTMLForSelectedItemFromDeveloperMenu();
  }
}

// ---- Source commands ----------------------------------------------------------------------------

void AppDelegate::showSourcesSettingsAndBeginAddFlow(SourceLaunchAction flow) {
  // The pane is shown before the notice is posted, so a Sources pane created by this call can
  // already be observing when the flow is announced.
  showSettingsPane(SettingsPane::sources);
  // Posted even without a settings window: the Sources pane may exist elsewhere.
  center_->post(quorvelSourcesBeginAddFlow, nlohmann::json{{"flow", std::string(rawValue(flow))}});
}

// The six add-source commands differ only in the flow they name. Another one needs its own
// MenuAction case in perform as well as a SourceLaunchAction.
void AppDelegate::addFolderSourceFromMenu(MenuItem*) {
  showSourcesSettingsAndBeginAddFlow(SourceLaunchAction::folder);
}
void AppDelegate::addObsidianSourceFromMenu(MenuItem*) {
  showSourcesSettingsAndBeginAddFlow(SourceLaunchAction::obsidian);
}
void AppDelegate::addMailSourceFromMenu(MenuItem*) {
  showSourcesSettingsAndBeginAddFlow(SourceLaunchAction::mail);
}
void AppDelegate::addFeedbinSourceFromMenu(MenuItem*) {
  showSourcesSettingsAndBeginAddFlow(SourceLaunchAction::feedbin);
}
void AppDelegate::addSafariExtensionFromMenu(MenuItem*) {
  showSourcesSettingsAndBeginAddFlow(SourceLaunchAction::safari);
}
void AppDelegate::addChromeConnectorFromMenu(MenuItem*) {
  showSourcesSettingsAndBeginAddFlow(SourceLaunchAction::chrome);
}

// ---- Help links ---------------------------------------------------------------------------------

void AppDelegate::openQuorvelHomepage(MenuItem* /*sender*/) {
  // Counted before the link is opened, so the counter records uses of the command and not pages
  // that really opened.
  AnalyticsCounters::incrementHelpHomepageOpened(*defaults_);
  linkOpener().open(ExternalLinks::homepage(), kHomepageTrigger);
}

void AppDelegate::openQuorvelDocumentation(MenuItem* /*sender*/) {
  AnalyticsCounters::incrementHelpDocumentationOpened(*defaults_);
  linkOpener().open(ExternalLinks::documentation(), kDocumentationTrigger);
}

void AppDelegate::showKeyboardShortcuts(MenuItem* /*sender*/) {
  // Hands over the delegate's own menu. Before that menu exists, or without the option, the
  // command does nothing.
  if (options_.showKeyboardShortcuts && mainMenu_) options_.showKeyboardShortcuts(mainMenu_);
}

void AppDelegate::openContactSupport(MenuItem* /*sender*/) {
  linkOpener().open(ExternalLinks::contactSupport(), kContactSupportTrigger);
}

}  // namespace quorvel
