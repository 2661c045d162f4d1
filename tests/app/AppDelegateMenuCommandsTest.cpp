// The delegate's menu commands over a launched delegate: the clipboard commands over a real
// database, the window and sidebar commands over the real main window controller, the settings
// window, the add flows, the help links and the knowledge-base chat.
#include <gtest/gtest.h>

#include <any>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "MainMenuTestSupport.h"
#include "ui/UIModeController.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::MenuIds;
using testing_support::MenuWorld;
using Notices = std::vector<std::pair<std::string, nlohmann::json>>;

// Google Test builds a new fixture object for each TEST_F, so the recorded notices start empty in
// each test. The fakes and helpers used in the bodies, such as pasteboard, alerts, perform, select
// and settle, come from the protected MenuWorld base and can be named directly there.
class AppDelegateMenuCommandsTest : public testing::Test, protected MenuWorld {
 protected:
  // Runs before the test body, so each test begins with a launched delegate. Traces that the
  // launch itself may leave behind are cleared or measured first by the tests that count exactly.
  void SetUp() override { launch(); }

  // Records every notice posted on the centre from now on, with its payload (null when none).
  void recordNotices() {
    // The lambda captures this and appends to the member list, so a test must call recordNotices
    // before the command whose notices it wants to see. A notice without a JSON payload is stored
    // as JSON null, which lets a test tell "no payload" from an object with is_null().
    observation = center.addObserver("", [this](const platform::Notification& notice) {
      const auto* payload = notice.payloadAs<nlohmann::json>();
      notices.emplace_back(notice.name, payload != nullptr ? *payload : nlohmann::json());
    });
  }
  // The observer also records notices a test does not care about, so the checks filter by name
  // first. The result is a copy in posting order; a size of 1 shows that the notice was sent once
  // and not twice.
  Notices noticesNamed(std::string_view name) const {
    Notices kept;
    for (const auto& notice : notices) {
      if (notice.first == name) kept.push_back(notice);
    }
    return kept;
  }

  platform::NotificationCenter::Observation observation;
  Notices notices;
};

// ---- Clipboard ------------------------------------------------------------------------------------

TEST_F(AppDelegateMenuCommandsTest, CopyLinksPutsOneLinkPerItemInSelectionOrder) {
  const std::int64_t source = addSource("folder", "notes");
  // The first UUID is stored in upper case and the selection below names second before first. The
  // expected text has both UUIDs in lower case and second on top, so copying the stored spelling
  // or sorting by creation would fail.
  const std::int64_t first = addItem(source, "a", "AAAAAAAA-0000-4000-8000-000000000001");
  const std::int64_t second = addItem(source, "b", "aaaaaaaa-0000-4000-8000-000000000002");
  select(TimelineSelection::items({second, first}));
  perform(MenuAction::copyLinkToSelectedItem);
  EXPECT_EQ(pasteboard.writes, 0) << "the clipboard is written after the read";
  settle();
  // The links are joined by a line break with none after the last one, since the whole string is
  // compared.
  EXPECT_EQ(pasteboard.value,
            "tessaro://item/aaaaaaaa-0000-4000-8000-000000000002\n"
            "tessaro://item/aaaaaaaa-0000-4000-8000-000000000001");
}

TEST_F(AppDelegateMenuCommandsTest, CopyLinksLeavesTheClipboardWhenAnItemHasNoUUID) {
  const std::int64_t source = addSource("folder", "notes");
  const std::int64_t withUUID = addItem(source, "a", "aaaaaaaa-0000-4000-8000-000000000001");
  const std::int64_t without = addItem(source, "b", std::nullopt);
  pasteboard.value = "before";
  // Three ways to lack a UUID: the item alone, the item beside a good one, and an id this test
  // never added. One such id blocks the whole copy, so the good link is not written on its own
  // either.
  for (const MenuIds& ids : {MenuIds{without}, MenuIds{withUUID, without}, MenuIds{withUUID, 9999}}) {
    select(TimelineSelection::items(ids));
    perform(MenuAction::copyLinkToSelectedItem);
    settle();
    EXPECT_EQ(pasteboard.value, "before");
  }
  // The text check alone would miss a write that put the same text back; the count stays at zero
  // across all three rounds.
  EXPECT_EQ(pasteboard.writes, 0);
}

TEST_F(AppDelegateMenuCommandsTest, ThePipelineReportOfOneItemGoesToTheClipboardThenTheAlert) {
  const std::int64_t source = addSource("folder", "notes");
  // The item has no UUID, yet its report is copied: unlike the link command, this one names the
  // item by its numeric id.
  const std::int64_t item = addItem(source, "a", std::nullopt);
  select(TimelineSelection::item(item));
  perform(MenuAction::copyPipelineDebugReport);
  // The command returns before the report is ready. The alert appears after settle() has run the
  // pending work, so it cannot announce a copy that has not happened yet.
  EXPECT_TRUE(alerts.shown.empty());
  settle();
  ASSERT_TRUE(pasteboard.value.has_value());
  EXPECT_NE(pasteboard.value->find(std::to_string(item)), std::string::npos) << *pasteboard.value;
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Copied pipeline report");
  EXPECT_EQ(alerts.shown[0].message,
            "Pipeline debug report for item #" + std::to_string(item) + " copied to the clipboard.");
  EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});

  // An items selection of one id is not one item.
  pasteboard.writes = 0;
  // The same id is selected again, but through the items form. With the counter reset just before,
  // a write count of 0 shows that the command looks at the kind of selection and not at how many
  // ids it holds.
  select(TimelineSelection::items({item}));
  perform(MenuAction::copyPipelineDebugReport);
  settle();
  EXPECT_EQ(pasteboard.writes, 0);
}

// ---- Application commands -------------------------------------------------------------------------

TEST_F(AppDelegateMenuCommandsTest, ResetOnboardingRemovesTheFlagThenTellsHowToSeeIt) {
  // The flag is set first so that its removal can be seen. The check below asks whether the key
  // exists, because a flag merely stored as false would still be contained in the defaults.
  db.defaults().setBool("onboardingCompleted", true);
  perform(MenuAction::resetOnboardingState);
  EXPECT_FALSE(db.defaults().contains("onboardingCompleted"));
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Onboarding state reset");
  EXPECT_EQ(alerts.shown[0].message,
            "Restart tessaro to test the first-launch onboarding flow, or use Developer \u2192 Show "
            "Onboarding\u2026 "
            "to present it immediately.");
  EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
}

TEST_F(AppDelegateMenuCommandsTest, UpdatesAndAboutShowTheirAlerts) {
  perform(MenuAction::showUpdatesNotConfigured);
  perform(MenuAction::orderFrontStandardAboutPanel);
  // Both alerts are shown before perform returns, in the order of the commands, so index 0 belongs
  // to the updates command and index 1 to the about panel.
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[0].title, "Updates not configured");
  EXPECT_EQ(alerts.shown[0].message, "This build of tessaro has no software updates configured yet.");
  EXPECT_EQ(alerts.shown[1].title, "tessaro");
  EXPECT_EQ(alerts.shown[1].message, "Version 1.2.3 (build 42)");
}

TEST_F(AppDelegateMenuCommandsTest, SimpleNoticesAreSentWithoutPayload) {
  recordNotices();
  perform(MenuAction::focusSearch);
  perform(MenuAction::manageSources);
  perform(MenuAction::showOnboarding);
  ASSERT_EQ(noticesNamed("quorvelFocusSearch").size(), 1u);
  EXPECT_TRUE(noticesNamed("quorvelFocusSearch")[0].second.is_null());
  EXPECT_EQ(noticesNamed("quorvelShowSourcesTab").size(), 1u);
  EXPECT_EQ(noticesNamed("quorvelShowOnboarding").size(), 1u);
}

TEST_F(AppDelegateMenuCommandsTest, CloseOrHideActsOnTheKeyWindow) {
  // The command chooses by the key window: the main window is hidden, another window is closed,
  // and with no key window nothing happens. Hiding must not end the program, which would appear in
  // events as a "terminate" entry.
  windows.key = KeyWindow::main;
  ASSERT_TRUE(window->surface.visible);
  perform(MenuAction::closeOrHideWindow);
  EXPECT_FALSE(window->surface.visible);
  EXPECT_TRUE(events.empty()) << "the program keeps running";

  windows.key = KeyWindow::other;
  perform(MenuAction::closeOrHideWindow);
  EXPECT_EQ(windows.closes, 1);
  windows.key = KeyWindow::none;
  perform(MenuAction::closeOrHideWindow);
  // Still 1 from the previous step, so the call without a key window closed nothing.
  EXPECT_EQ(windows.closes, 1);
}

TEST_F(AppDelegateMenuCommandsTest, SettingsWindowIsMadeOnceAndReused) {
  perform(MenuAction::showSettings);
  perform(MenuAction::showSettings);
  EXPECT_EQ(settingsViewsMade, 1);
  ASSERT_NE(delegate->settingsWindowController(), nullptr);
  // Both calls show the window, but the view behind it was made once; the second call reuses the
  // controller that the delegate keeps.
  EXPECT_EQ(events, (std::vector<std::string>{"settings.show", "settings.show"}));
}

TEST_F(AppDelegateMenuCommandsTest, SettingsPanesWorkWithTheDelegatesServicesAndOpenProductPages) {
  perform(MenuAction::showSettings);
  // These checks compare addresses: the pane must work on the very objects the delegate uses, not
  // on copies with equal contents.
  EXPECT_EQ(settingsServices.defaults, &db.defaults());
  EXPECT_EQ(settingsServices.analytics, &analytics);
  // The version the delegate was given.
  EXPECT_EQ(settingsServices.versionInfo.aboutDisplayVersion(), "v1.2.3 - 42");
  // What the Maintenance pane works on: the launch's database and coordinator, the delegate's
  // alerts, folder panel and quit path; no backups without a backup manager.
  EXPECT_EQ(settingsServices.database, &db.db());
  EXPECT_EQ(settingsServices.sourcesCoordinator, coordinator.get());
  EXPECT_EQ(settingsServices.alertPresenter, &dialogueAlerts);
  EXPECT_EQ(settingsServices.folderPicker, &folderPicker);
  EXPECT_EQ(settingsServices.backupManager, nullptr);
  // The Web Server pane copies to the program's clipboard.
  EXPECT_EQ(settingsServices.pasteboard, &pasteboard);
  ASSERT_TRUE(settingsServices.terminate);
  // In this fixture, quitting adds "terminate 0" to events instead of ending the test process, so
  // the callback can be called here and the test goes on.
  settingsServices.terminate();
  EXPECT_EQ(events.back(), "terminate 0");
  ASSERT_TRUE(settingsServices.openPage);
  // The trigger is handed to openPage together with the page; link and path are what should come
  // out. For the homepage the recorded entry is "quorvel_homepage settings_about_homepage", the
  // link name and the trigger joined by a space.
  struct Case {
    SettingsPageLink page;
    const char* trigger;
    const char* link;
    const char* path;
  };
  const Case cases[] = {
      {SettingsPageLink::homepage, "settings_about_homepage", "quorvel_homepage", "/"},
      {SettingsPageLink::releaseNotes, "settings_about_release_notes", "about_release_notes", "/changelog/"},
      {SettingsPageLink::documentation, "settings_about_documentation", "quorvel_documentation", "/doc/"},
      {SettingsPageLink::credits, "settings_about_credits", "about_credits", "/doc/credits"},
      {SettingsPageLink::privacyFaq, "settings_privacy_faq", "privacy_faq", "/privacy/"},
      {SettingsPageLink::appleShortcutsSaveGuide, "settings_server_shortcut_setup",
       "apple_shortcuts_save_guide", "/doc/web-server-and-remote-access/save-to-tessaro-apple-shortcut"},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.path);
    // Both recorders are emptied in each round, so one launch and one analytics entry belong to
    // the page under test and not to an earlier one.
    analytics.links.clear();
    launcher.launched.clear();
    settingsServices.openPage(expected.page, expected.trigger);
    settle();
    ASSERT_EQ(launcher.launched.size(), 1u);
    // The address is the last argument of the recorded launch command, hence back().
    EXPECT_EQ(launcher.launched[0].back(), std::string(ExternalLinks::kProductWebsite) + expected.path);
    EXPECT_EQ(analytics.links, std::vector<std::string>{std::string(expected.link) + " " + expected.trigger});
  }
}

TEST_F(AppDelegateMenuCommandsTest, EachAddCommandOpensTheSourcesPaneThenStartsItsFlow) {
  recordNotices();
  const std::pair<MenuAction, const char*> cases[] = {
      {MenuAction::addFolderSourceFromMenu, "folder"},    {MenuAction::addObsidianSourceFromMenu, "obsidian"},
      {MenuAction::addMailSourceFromMenu, "mail"},        {MenuAction::addFeedbinSourceFromMenu, "feedbin"},
      {MenuAction::addSafariExtensionFromMenu, "safari"}, {MenuAction::addChromeConnectorFromMenu, "chrome"},
  };
  for (const auto& [action, flow] : cases) {
    SCOPED_TRACE(flow);
    notices.clear();
    events.clear();
    perform(action);
    // The window is shown before the program is brought forward. Both steps are repeated for each
    // command, even when an earlier round has already opened the settings window.
    EXPECT_EQ(events, (std::vector<std::string>{"settings.show", "settings.activate"}));
    ASSERT_EQ(noticesNamed("quorvelSourcesBeginAddFlow").size(), 1u);
    // The inner braces make a JSON object with one key, such as {"flow": "folder"}. The outer
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(noticesNamed("quorvelSourcesBeginAddFlow")[0].second, (nlohmann::json{{"flow", flow}}));
  }
  // Six commands, one settings view: the add flows share the window that the first of them opened.
  EXPECT_EQ(settingsViewsMade, 1);
}

// ---- Sidebar and item commands --------------------------------------------------------------------

TEST_F(AppDelegateMenuCommandsTest, SidebarToggleStoresTheNegationAndMarksTheSender) {
  // The shared pointer keeps the menu item alive while its raw pointer is passed as the sender and
  // its check mark is read afterwards.
  std::shared_ptr<MenuItem> menuItem = item(MenuAction::toggleDetailSidebar);
  db.defaults().setBool("showDetailSidebar", true);
  perform(MenuAction::toggleDetailSidebar, menuItem.get());
  // Traced from the stored true: the first toggle stores false and clears the mark, the second
  // stores true and sets it. The mark follows the new value, not the one before the toggle.
  EXPECT_FALSE(db.defaults().boolean("showDetailSidebar"));
  EXPECT_FALSE(menuItem->isChecked());
  perform(MenuAction::toggleDetailSidebar, menuItem.get());
  EXPECT_TRUE(db.defaults().boolean("showDetailSidebar"));
  EXPECT_TRUE(menuItem->isChecked());
}

TEST_F(AppDelegateMenuCommandsTest, PaneCommandsSelectTheTabAsTheUsersChoice) {
  // Selections recorded before this point are dropped, so the list compared below holds just the
  // three made by the commands.
  window->sidebar.selections.clear();
  perform(MenuAction::selectSummaryPane);
  perform(MenuAction::selectOriginalPane);
  perform(MenuAction::selectChatPane);
  using Selection = std::tuple<SidebarTab, bool, bool>;
  // Each entry is the tab followed by two flags, both true for the pane commands. The
  // knowledge-base chat selects its tab with both flags false.
  EXPECT_EQ(window->sidebar.selections, (std::vector<Selection>{{SidebarTab::summary, true, true},
                                                                {SidebarTab::original, true, true},
                                                                {SidebarTab::chat, true, true}}));
  perform(MenuAction::regenerateSummary);
  EXPECT_EQ(window->sidebar.manualRegenerations, 1);
}

TEST_F(AppDelegateMenuCommandsTest, ItemCommandsForwardTheSelection) {
  select(TimelineSelection::items({4, 7}));
  perform(MenuAction::openSelectedItem);
  perform(MenuAction::exportSelectionAsMarkdown);
  perform(MenuAction::regenerateTitleTagsAndSummary);
  perform(MenuAction::generateFullSummaryForSelection);
  perform(MenuAction::toggleQuickLook);
  perform(MenuAction::toggleStarSelection);
  perform(MenuAction::reextractHTMLForSelectedItem);
  // Opening takes the first id of the selection, so {4, 7} gives "open 4", while export,
  // regenerate and full summary receive both ids as "4,7".
  EXPECT_EQ(events, std::vector<std::string>{"open 4"});
  EXPECT_EQ(window->timeline.calls,
            (std::vector<std::string>{"export 4,7", "regenerate 4,7", "fullSummary 4,7", "quickLook", "star",
                                      "reextract"}));

  // Without table focus, Quick Look and the star toggle do nothing; without ids nothing opens.
  window->timeline.calls.clear();
  window->timeline.focused = false;
  perform(MenuAction::toggleQuickLook);
  perform(MenuAction::toggleStarSelection);
  select(TimelineSelection::tag("x"));
  events.clear();
  perform(MenuAction::openSelectedItem);
  perform(MenuAction::exportSelectionAsMarkdown);
  EXPECT_TRUE(window->timeline.calls.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(AppDelegateMenuCommandsTest, DeleteAndMoveUseTheRepresentedIdsOnlyWhileTheyMatchTheSelection) {
  const std::pair<MenuAction, std::string> cases[] = {{MenuAction::deleteSelectedItems, "confirmDelete"},
                                                      {MenuAction::moveBrowserClipsToOtherSet, "move"}};
  for (const auto& [action, call] : cases) {
    SCOPED_TRACE(call);
    window->timeline.calls.clear();
    MenuItem sender("clips", action);
    // The check kept [5] of the selection {5, 6}: that is what the command acts on.
    sender.setRepresentedIds({5});
    select(TimelineSelection::item(5));
    perform(action, &sender);
    settle();
    // A stale list (the selection changed since) gives way to the current ids.
    select(TimelineSelection::items({6, 8}));
    perform(action, &sender);
    settle();
    // No ids: nothing.
    select(TimelineSelection::tag("x"));
    perform(action, &sender);
    settle();
    // Traced with the sender's list fixed at [5]: selection 5 matches and gives "5"; selection 6
    // and 8 does not match, so the current ids give "6,8"; the tag selection has no ids and adds
    // no call. That leaves two calls from three commands.
    EXPECT_EQ(window->timeline.calls, (std::vector<std::string>{call + " 5", call + " 6,8"}));
  }
}

// ---- Help -----------------------------------------------------------------------------------------

TEST_F(AppDelegateMenuCommandsTest, HelpLinksCountOnlyTheWebsiteAndTheDocumentation) {
  // A row without a link or a counter skips that check in the loop, as the contact support row
  // does.
  struct Case {
    MenuAction action;
    std::string link;
    std::string path;
    std::string counter;
  };
  const Case cases[] = {
      {MenuAction::openQuorvelHomepage, "quorvel_homepage help_menu_homepage", "/",
       "analytics_help_homepage_opened_total"},
      {MenuAction::openQuorvelDocumentation, "quorvel_documentation help_menu_documentation", "/doc/",
       "analytics_help_documentation_opened_total"},
      {MenuAction::openContactSupport, "", "/doc/contact", ""},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.path);
    analytics.links.clear();
    launcher.launched.clear();
    perform(expected.action);
    settle();
    ASSERT_EQ(launcher.launched.size(), 1u);
    const std::string& url = launcher.launched[0].back();
    // The end of the address is compared, as many characters as the path has: 12 for
    // "/doc/contact". The part before the path is not checked here.
    EXPECT_EQ(url.substr(url.size() - expected.path.size()), expected.path) << url;
    if (!expected.link.empty()) {
      EXPECT_EQ(analytics.links, std::vector<std::string>{expected.link});
    }
    if (!expected.counter.empty()) {
      EXPECT_EQ(db.defaults().integer(expected.counter), 1);
    }
  }
  // Checked again after the loop: both counters are still 1 once the contact support command has
  // run, so that command did not raise either of them.
  EXPECT_EQ(db.defaults().integer("analytics_help_homepage_opened_total"), 1);
  EXPECT_EQ(db.defaults().integer("analytics_help_documentation_opened_total"), 1);
}

// Help → Show Keyboard Shortcuts shows the program's own window, read from the menu bar the
// delegate built, and hands no address to the browser.
TEST_F(AppDelegateMenuCommandsTest, KeyboardShortcutsShowTheProgramsWindowFromItsOwnMenus) {
  launcher.launched.clear();
  analytics.links.clear();
  perform(MenuAction::showKeyboardShortcuts);
  settle();
  EXPECT_TRUE(launcher.launched.empty());
  EXPECT_TRUE(analytics.links.empty());
  ASSERT_NE(shortcutsMenu, nullptr);
  // The menu given to the shortcuts window contains the very command that opened it, which
  // identifies it as the program's menu bar.
  EXPECT_NE(shortcutsMenu->itemWithAction(MenuAction::showKeyboardShortcuts), nullptr)
      << "not the delegate's own menu bar";
}

TEST_F(AppDelegateMenuCommandsTest, KnowledgebaseChatWhenReadyOpensTheChatTransientlyAndStartsAFreshOne) {
  recordNotices();
  window->sidebar.selections.clear();
  // The launch may already have shown the window, so the test measures the difference: the command
  // adds exactly one show.
  const int showsBefore = window->shows;
  perform(MenuAction::chatWithKnowledgebase);
  EXPECT_TRUE(delegate->environment()->uiModeController().isHelpDocsMode());
  EXPECT_EQ(window->shows, showsBefore + 1);
  EXPECT_EQ(events, std::vector<std::string>{"activate"});
  using Selection = std::tuple<SidebarTab, bool, bool>;
  EXPECT_EQ(window->sidebar.selections, (std::vector<Selection>{{SidebarTab::chat, false, false}}));
  ASSERT_EQ(noticesNamed("quorvelStartNewChat").size(), 1u);
  // A false preserveContext is what asks for a fresh chat; the notice must carry it explicitly.
  EXPECT_EQ(noticesNamed("quorvelStartNewChat")[0].second, (nlohmann::json{{"preserveContext", false}}));
  // The counters are read after the pending work has run. One chat start raises both its own
  // counter and the overall help counter by one.
  settle();
  EXPECT_EQ(db.defaults().integer("analytics_help_knowledgebase_chat_started_total"), 1);
  EXPECT_EQ(db.defaults().integer("analytics_help_accessed_total"), 1);
}

TEST_F(AppDelegateMenuCommandsTest, KnowledgebaseChatWhileNotReadyDoesNothing) {
  recordNotices();
  // Readiness is changed after the launch, so the command has to ask for it when it is performed
  // and cannot rely on the state at launch.
  readiness.value = HelpDocsReadiness::preparing(1, 4);
  window->sidebar.selections.clear();
  perform(MenuAction::chatWithKnowledgebase);
  // Pending work is run before the negative checks; otherwise a mode change, tab selection or
  // count that arrived late would go unnoticed.
  settle();
  EXPECT_FALSE(delegate->environment()->uiModeController().isHelpDocsMode());
  EXPECT_TRUE(window->sidebar.selections.empty());
  EXPECT_TRUE(noticesNamed("quorvelStartNewChat").empty());
  EXPECT_EQ(db.defaults().integer("analytics_help_knowledgebase_chat_started_total"), 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
