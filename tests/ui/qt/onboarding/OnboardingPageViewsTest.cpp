// The onboarding pages' widgets under the offscreen platform, over the real services of the
// onboarding test world.
#include "ui/qt/onboarding/OnboardingIntroPageViews.h"
#include "ui/qt/onboarding/OnboardingSettingsPageView.h"
#include "ui/qt/onboarding/OnboardingSourcesPageViews.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest/QTest>

#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "database/ItemNotifications.h"
#include "support/CoroutineGate.h"
#include "ui/onboarding/OnboardingTestWorld.h"
#include "ui/qt/SourceLauncherView.h"
#include "ui/qt/onboarding/OnboardingPageStyle.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

std::string text(const QLabel& label) { return label.text().toStdString(); }
QColor colour(const QLabel& label) { return label.palette().color(QPalette::WindowText); }
// The exact shades for success and for a problem. The tests compare them with the label's own
// window text colour, so a slightly different shade fails.
const QColor kGreen(52, 199, 89);
const QColor kRed(255, 59, 48);

// The world is a base class and so is complete before the application is requested, and each page
// is built later, in a test body.
class OnboardingPageViewsTest : public ::testing::Test, protected testing_support::OnboardingWorld {
 protected:
  OnboardingPageViewsTest() { testing_support::qtApplication(); }
};

TEST_F(OnboardingPageViewsTest, TheWelcomeAndCompletionPagesShowTheirTexts) {
  OnboardingWelcomePageView welcome;
  EXPECT_EQ(
      text(welcome.textLabel()),
      "tessaro helps you build a second memory from files, browser clips, and notes. This onboarding first "
      "prepares a demo you can explore immediately, then applies your settings.");
  EXPECT_TRUE(welcome.textLabel().wordWrap());

  OnboardingCompletionPageView completion;
  EXPECT_EQ(text(completion.titleLabel()), "You\u2019re ready.");
  EXPECT_EQ(text(completion.bodyLabel()),
            "Your Main set is ready. Demo stays available from the set selector in the top-left whenever you "
            "want sample content.");
  EXPECT_EQ(completion.startFullTourButton().text(), "Start Full Tour");
  // Without a callback the button does nothing.
  completion.startFullTourButton().click();
  // Counting starts after the first click, which had no callback, so 1 means exactly one call for
  // one click.
  int tours = 0;
  completion.onStartFullTour = [&] { ++tours; };
  completion.startFullTourButton().click();
  EXPECT_EQ(tours, 1);
}

TEST_F(OnboardingPageViewsTest, TheDemoPageSpinsWhileInstallingAndShowsTheOutcomeInItsColour) {
  // Holds the installation open so that the busy state can be looked at. It is declared before the
  // page because the install coroutine keeps a reference to it.
  testing_support::Gate gate;
  // No demo set is found, which leaves the page with an installation to run.
  services.publicDemoSetId = []() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
  services.installDemoSet = [&gate]() -> asio::awaitable<std::optional<std::string>> {
    co_await gate.wait();
    co_return std::string("demo");
  };
  OnboardingDemoPageView page(services);
  std::vector<bool> busy;
  page.onBusyStateChanged = [&](bool value) { busy.push_back(value); };
  EXPECT_EQ(text(page.titleLabel()), "Bundled Demo Setup");
  EXPECT_TRUE(page.spinner().isHidden());

  // Nothing spins before this call. Settling then runs the work up to the closed gate, where the
  // page stays busy until the gate opens.
  page.beginInstallIfNeeded();
  settle();
  EXPECT_TRUE(page.isBusy());
  EXPECT_FALSE(page.spinner().isHidden());
  EXPECT_EQ(text(page.statusLabel()), "Preparing bundled demo set\u2026");
  gate.open();
  settle();
  EXPECT_TRUE(page.spinner().isHidden());
  EXPECT_EQ(text(page.statusLabel()), "Demo set installed successfully.");
  EXPECT_EQ(colour(page.statusLabel()), kGreen);
  // The whole sequence is compared, so a repeated busy or idle report would fail too.
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  // The id returned by the installation has become the current set.
  EXPECT_EQ(currentSetId(), "demo");
}

TEST_F(OnboardingPageViewsTest, TheReplayButtonRestartsTheExcerptAndItsEndShowsInGreen) {
  std::vector<std::string> posted;
  std::vector<platform::NotificationCenter::Observation> tokens;
  // The name is captured by value because the loop variable is gone by the time a notice arrives.
  // Both observers write to one list, which makes the order visible.
  for (std::string_view name : {quorvelStartOnboardingWalkthroughExcerpt, quorvelStopWalkthrough})
    tokens.push_back(center.addObserver(
        std::string(name), [&posted, name](const platform::Notification&) { posted.emplace_back(name); }));
  OnboardingWalkthroughPageView page(services);
  EXPECT_EQ(page.replayButton().text(), "Replay excerpt");
  page.replayButton().click();
  // The stop comes before the start, so an excerpt that is already running ends before the new one
  // begins. The other way round, the stop would reach the new one.
  EXPECT_EQ(posted,
            (std::vector<std::string>{"quorvelStopWalkthrough", "quorvelStartOnboardingWalkthroughExcerpt"}));
  EXPECT_EQ(text(page.statusLabel()), "Running walkthrough excerpt\u2026");
  // The page is told of the end only through the center; the test calls nothing on the page.
  // Settling lets it handle the notice.
  center.post(quorvelOnboardingWalkthroughExcerptFinished);
  settle();
  EXPECT_EQ(text(page.statusLabel()), "Excerpt finished. You can continue or replay it.");
  EXPECT_EQ(colour(page.statusLabel()), kGreen);
}

TEST_F(OnboardingPageViewsTest, TheSettingsPageTestsTheTypedKeyAndNextStoresTheChoices) {
  OnboardingSettingsPageView page(services);
  // Index 0 is English and index 1 carries the code de, which the language choice further down
  // relies on.
  ASSERT_EQ(page.languagePopup().count(), 11);
  EXPECT_EQ(page.languagePopup().currentText(), "English");
  EXPECT_EQ(page.languagePopup().itemData(1).toString(), "de");
  EXPECT_EQ(page.openRouterKeyField().echoMode(), QLineEdit::Password);
  EXPECT_EQ(page.openRouterKeyField().placeholderText(), "sk-or-...");
  EXPECT_EQ(page.openRouterKeyField().text(), "");
  EXPECT_EQ(page.openRouterLinkButton().text(), "Get OpenRouter key\u2026");
  EXPECT_TRUE(page.analyticsCheckbox().isChecked());
  EXPECT_EQ(page.analyticsCheckbox().text(), "Send anonymous usage analytics");

  // With an empty field the answer is there right after the click, without driving any work.
  page.testKeyButton().click();
  EXPECT_EQ(text(page.resultLabel()), "Enter an API key first, or continue without one.");
  EXPECT_EQ(colour(page.resultLabel()), kRed);

  // The spaces around the key are deliberate. Both the Authorization header and the stored key
  // must come out as sk-or-typed, without them.
  QTest::keyClicks(&page.openRouterKeyField(), " sk-or-typed ");
  page.testKeyButton().click();
  // The button is disabled as soon as it is clicked, so a second test cannot start while the first
  // is running.
  EXPECT_FALSE(page.testKeyButton().isEnabled());
  driveUntil([&] { return !page.isTesting(); });
  EXPECT_TRUE(page.testKeyButton().isEnabled());
  EXPECT_EQ(text(page.resultLabel()), "Key is valid.");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-or-typed");

  page.openRouterLinkButton().click();
  EXPECT_EQ(openedLinks.size(), 1u);

  // Unticking writes at once; choosing a language writes nothing until Next.
  page.analyticsCheckbox().click();
  // The stored flag is the reverse of the checkbox: unticked means opted out, so true is expected.
  EXPECT_TRUE(db.defaults().boolean(AnalyticsConsent::kOptedOutKey));
  page.languagePopup().setCurrentIndex(1);
  // The new choice is only on screen at this point. The same key holds de once applySelections has
  // finished, so a user who leaves before Next changes no language.
  EXPECT_FALSE(db.defaults().string("set.s1.aiLanguage") == "de");
  EXPECT_TRUE(await(page.applySelections(std::nullopt)));
  settle();
  EXPECT_EQ(db.defaults().string("set.s1.aiLanguage"), "de");
  EXPECT_EQ(db.defaults().string("set.s1.aiOperationalMode"), "online");
  EXPECT_EQ(storedKey(), "sk-or-typed");
  EXPECT_EQ(analytics.handedOver, (std::vector<bool>{true, true}));
}

TEST_F(OnboardingPageViewsTest, TheAddSourcesPagePassesTilesOnAndReadsSafariOnlyWhileInTheWindow) {
  // Counts the calls, since the status text alone cannot tell whether the extension was asked.
  int safariReads = 0;
  services.safariExtensionStatus = [&] {
    ++safariReads;
    return SafariExtensionStatus::notEnabled;
  };
  // The page is owned by the unique_ptr, while the raw pointer is for use in the test. This
  // matters once a Qt parent, which would also delete it, comes into play.
  auto* page = new OnboardingAddSourcesPageView(services);
  std::unique_ptr<OnboardingAddSourcesPageView> owned(page);
  EXPECT_EQ(page->sourceLauncherView().titleLabel().text(), "Add Sources");
  const std::string noSource =
      "No content source is connected yet. Browser Clips are always available, but Folder, Obsidian, Mail, "
      "or "
      "Feedbin will start filling this Set. ";
  EXPECT_EQ(text(page->statusLabel()),
            noSource + "Safari Extension: Select Safari to set up or check status.");

  // A tile click without a host does nothing; with one, the action reaches it.
  page->sourceLauncherView().tileButtons()[4]->click();
  std::vector<SourceLaunchAction> chosen;
  page->onSelectAction = [&](SourceLaunchAction action) { chosen.push_back(action); };
  page->sourceLauncherView().tileButtons()[4]->click();
  EXPECT_EQ(chosen, (std::vector<SourceLaunchAction>{SourceLaunchAction::safari}));

  // Refreshing is enabled but the page has no window yet, so the status is reported as unavailable
  // without a single read.
  page->enableSafariStatusRefresh();
  page->refreshUserSourceState();
  settle();
  EXPECT_EQ(safariReads, 0);
  EXPECT_EQ(text(page->statusLabel()), noSource + "Safari Extension: Status unavailable.");

  QWidget window;
  // Becoming a child of the window is enough for the page to read the status; the window is never
  // shown.
  page->setParent(&window);
  std::vector<bool> changes;
  page->onUserSourceAvailabilityChanged = [&](bool has) { changes.push_back(has); };
  addSource("s1", "folder");
  page->refreshUserSourceState();
  settle();
  EXPECT_EQ(safariReads, 1);
  EXPECT_EQ(text(page->statusLabel()),
            "At least one content source is connected for this Set. Safari Extension: Not enabled yet.");
  EXPECT_EQ(colour(page->statusLabel()), kGreen);
  // The callback was set just before the source was added, so the single true is the report of
  // that change.
  EXPECT_EQ(changes, (std::vector<bool>{true}));
  // The window is declared after the owner and so is destroyed first. It would delete the page as
  // its child, and the unique_ptr would then delete it again, so the page has to be detached here.
  page->setParent(nullptr);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
