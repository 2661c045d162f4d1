// The delegate's global notices over a launched delegate: the settings requests, the add-source
// flow, the re-embed request and the wake events, and their end at termination.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MainMenuTestSupport.h"
#include "app/window/MainWindowController.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::MenuWorld;
using Strings = std::vector<std::string>;

// Posts notices and power events to a launched delegate and compares the strings that the scripted
// world appends to the shared events log. Each test starts from a fresh launch in SetUp, which
// also adds an observer of its own, so that an add-flow notice sent by the delegate lands in the
// same log as the settings window's entries. The order of the log therefore shows the order of the
// delegate's actions. Tests clear the log between steps when only the later entries matter, while
// the settings window and its chosen pane carry over from one post to the next.
class AppDelegateNotificationsTest : public testing::Test, protected MenuWorld {
 protected:
  void SetUp() override {
    launch();
    // Stands in for whatever would run the add flow: it writes the payload as JSON text, or "-"
    // when the payload is not JSON.
    flows = center.addObserver(
        std::string(AppDelegate::quorvelSourcesBeginAddFlow), [this](const platform::Notification& notice) {
          const auto* payload = notice.payloadAs<nlohmann::json>();
          events.push_back("beginAddFlow " + (payload != nullptr ? payload->dump() : "-"));
        });
  }
  // Settles before returning, so a test can read events straight after a post.
  void post(std::string_view name, std::any payload = {}) {
    onMain([&] { center.post(name, std::move(payload)); });
    settle();
  }

  platform::NotificationCenter::Observation flows;
};

TEST_F(AppDelegateNotificationsTest, InstallsSevenObserversOnce) {
  // Rows 1 to 6 and 8; the screens' own wake has no counterpart here.
  EXPECT_EQ(delegate->globalNotificationObserverCount(), 7u);
}

TEST_F(AppDelegateNotificationsTest, SourcesTabWithAFlowShowsThePaneThenStartsTheFlow) {
  post(AppDelegate::quorvelShowSourcesTab, nlohmann::json{{"flow", "mail"}});
  // No "settings.pane" entry appears, because a first opening already shows Sources. Coming back
  // from another pane does log one, as the sidebar test shows.
  EXPECT_EQ(events, (Strings{"settings.show", "settings.activate", R"(beginAddFlow {"flow":"mail"})"}));
}

TEST_F(AppDelegateNotificationsTest, SourcesTabWithoutAKnownFlowOnlyShowsThePane) {
  // In order: no payload, an unknown flow name, a flow that is not a string, JSON that is not an
  // object, and a plain string that is not JSON at all. Each must still open the pane.
  const std::any payloads[] = {std::any(), std::any(nlohmann::json{{"flow", "bogus"}}),
                               std::any(nlohmann::json{{"flow", 3}}), std::any(nlohmann::json::array()),
                               std::any(std::string("mail"))};
  for (const std::any& payload : payloads) {
    events.clear();
    post(AppDelegate::quorvelShowSourcesTab, payload);
    EXPECT_EQ(events, (Strings{"settings.show", "settings.activate"}));
  }
}

TEST_F(AppDelegateNotificationsTest, TheFirstRequestMakesTheWindowLaterOnesReuseIt) {
  post(AppDelegate::quorvelShowAITab);
  post(AppDelegate::quorvelShowWebAccessTab);
  post(AppDelegate::quorvelShowSettings);
  EXPECT_EQ(settingsViewsMade, 1);
  // The plain settings request adds only "settings.show": it neither activates nor changes the
  // pane, so webAccess stays selected.
  EXPECT_EQ(events, (Strings{"settings.show", "settings.activate", "settings.pane ai", "settings.show",
                             "settings.activate", "settings.pane webAccess", "settings.show"}));
  ASSERT_NE(delegate->settingsWindowController(), nullptr);
  EXPECT_EQ(delegate->settingsWindowController()->selectedPane(), SettingsPane::webAccess);
}

TEST_F(AppDelegateNotificationsTest, APaneChosenInTheSidebarIsShownAgainAtTheNextOpening) {
  post(AppDelegate::quorvelShowSettings);
  ASSERT_NE(settingsView, nullptr);
  events.clear();
  onMain([&] { settingsView->onSelect(sidebarRow(SettingsPane::ai)); });
  EXPECT_EQ(events, Strings{"settings.pane ai"});
  post(AppDelegate::quorvelShowSettings);
  // The second opening logs no pane entry because the window still shows the AI pane.
  EXPECT_EQ(events, (Strings{"settings.pane ai", "settings.show"}));
  EXPECT_EQ(delegate->settingsWindowController()->selectedPane(), SettingsPane::ai);

  // The add flows come back to Sources.
  events.clear();
  post(AppDelegate::quorvelShowSourcesTab);
  EXPECT_EQ(events, (Strings{"settings.show", "settings.activate", "settings.pane sources"}));
}

TEST_F(AppDelegateNotificationsTest, SelectingTheShownPaneOrNoPaneChangesNothing) {
  post(AppDelegate::quorvelShowAITab);
  events.clear();
  onMain([&] {
    // Besides the row already shown, -1, 7 and 100 stand for no pane. The log is read only after
    // the next post, so an entry from any of these selections would show up there.
    for (int row : {sidebarRow(SettingsPane::ai), -1, 7, 100}) settingsView->onSelect(row);
  });
  post(AppDelegate::quorvelShowAITab);
  EXPECT_EQ(events, (Strings{"settings.show", "settings.activate"}));
  EXPECT_EQ(delegate->settingsWindowController()->selectedPane(), SettingsPane::ai);
}

TEST_F(AppDelegateNotificationsTest, TheSettingsWindowHasItsFixedGeometry) {
  EXPECT_EQ(SettingsWindowController::kTitle, "Settings");
  EXPECT_EQ(SettingsWindowController::kFrameAutosaveName, "SettingsWindowFrame.v2");
  // The opening width equals the maximum, while the height opens 200 above its minimum.
  EXPECT_EQ(SettingsWindowController::kContentWidth, 1000);
  EXPECT_EQ(SettingsWindowController::kContentHeight, 680);
  EXPECT_EQ(SettingsWindowController::kMinimumContentHeight, 480);
  EXPECT_EQ(SettingsWindowController::kMaximumContentWidth, 1000);
}

TEST_F(AppDelegateNotificationsTest, ReembedAndWakeEventsRunTheirHooks) {
  post(MainWindowController::quorvelRequestReembedAll);
  EXPECT_EQ(events, Strings{"reembed"});
  events.clear();
  onMain([&] {
    powerEvents.post(platform::SystemPowerEvent::didWake);
    powerEvents.post(platform::SystemPowerEvent::sessionDidBecomeActive);
    powerEvents.post(platform::SystemPowerEvent::willSleep);
    powerEvents.post(platform::SystemPowerEvent::sessionDidResignActive);
  });
  settle();
  // Four events give two entries: waking and the session becoming active each reconcile, and the
  // two opposite events add nothing.
  EXPECT_EQ(events, (Strings{"reconcile on pool", "reconcile on pool"}));
}

TEST_F(AppDelegateNotificationsTest, AfterTerminationNoNoticeActs) {
  onMain([&] { delegate->applicationWillTerminate(); });
  settle();
  // Drops whatever launch and termination logged, so the empty log at the end speaks only for the
  // later notices.
  events.clear();
  EXPECT_EQ(delegate->globalNotificationObserverCount(), 0u);
  post(AppDelegate::quorvelShowSourcesTab, nlohmann::json{{"flow", "mail"}});
  post(AppDelegate::quorvelShowSettings);
  post(MainWindowController::quorvelRequestReembedAll);
  onMain([&] { powerEvents.post(platform::SystemPowerEvent::didWake); });
  settle();
  EXPECT_TRUE(events.empty());
  // No earlier step asked for settings, so zero shows that the late requests did not even build a
  // view.
  EXPECT_EQ(settingsViewsMade, 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
