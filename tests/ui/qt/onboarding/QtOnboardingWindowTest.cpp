// The onboarding window, its content view, the excerpt's hint and watchers and the intro overlay's
// geometry under the offscreen platform, over the onboarding pages' world (a real database file
// with "Main" and "Demo" on one manual executor).
#include "ui/qt/onboarding/QtOnboardingWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "support/TempDir.h"
#include "ui/onboarding/OnboardingTestWorld.h"
#include "ui/qt/onboarding/OnboardingViewController.h"
#include "ui/qt/onboarding/QtIntroOverlay.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// A main window that records the keys and clicks that reach it.
class RecordingMainWindow final : public QMainWindow {
 public:
  // The plain central widget does not handle mouse presses, so Qt passes a click on it up to this
  // window, where it is counted. It is also the widget the excerpt's hint is placed in.
  RecordingMainWindow() {
    auto* content = new QWidget(this);
    setCentralWidget(content);
    resize(1200, 800);
  }
  std::vector<int> keys;
  int clicks = 0;

 protected:
  // Neither override calls the base class: a key or click that gets this far is recorded and goes
  // no further, so the records hold just what the watchers let through.
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
  void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

// Each test gets a shown main window and an onboarding window over it that has not begun its
// sheet. Work queued on the world's executor waits until a test calls settle(), which lets tests
// look at the state in between, such as a demo still installing.
class QtOnboardingWindowTest : public ::testing::Test, protected testing_support::OnboardingWorld {
 protected:
  QtOnboardingWindowTest() {
    testing_support::qtApplication();
    // Both coroutines answer "demo" without any real work. They are assigned before
    // windowServices() reads the services below, and they capture nothing, so they depend on no
    // object's lifetime.
    services.publicDemoSetId = []() -> asio::awaitable<std::optional<std::string>> { co_return "demo"; };
    services.installDemoSet = []() -> asio::awaitable<std::optional<std::string>> { co_return "demo"; };
    mainWindow.show();
    window = std::make_unique<QtOnboardingWindow>(mainWindow, windowServices());
  }
  // The pages, the steps and the intro share one main queue, so a single settle() serves them all.
  // The result holds pointers to the fixture's members, which must outlive any window made from
  // it.
  QtOnboardingWindow::Services windowServices() {
    QtOnboardingWindow::Services made;
    made.pages = services;
    made.steps.defaults = &db.defaults();
    made.steps.notificationCenter = &center;
    made.steps.mainQueue = &main;
    made.intro.resourcesDirectory = noMovie.path();
    made.intro.clock = &clock;
    made.intro.mainQueue = &main;
    return made;
  }
  ~QtOnboardingWindowTest() override {
    // The window goes first, while the main window it refers to still exists; settle() then runs
    // what it left queued before the world's members are destroyed.
    window.reset();
    settle();
  }

  // Before the first widget below.
  QCoreApplication& application = testing_support::qtApplication();
  testing_support::TempDir noMovie;
  // Members are initialized in order and before the constructor's body, so this widget relies on
  // the application reference above it, not on the call in the constructor. It stands before the
  // onboarding window because that one is built on it.
  RecordingMainWindow mainWindow;
  std::unique_ptr<QtOnboardingWindow> window;
};

TEST_F(QtOnboardingWindowTest, TheWindowIsAWindowModalDialogOfItsSizesOnTheMainWindow) {
  QDialog& dialog = window->dialog();
  EXPECT_EQ(dialog.windowTitle(), "Welcome to tessaro");
  EXPECT_EQ(dialog.size(), QSize(860, 680));
  EXPECT_EQ(dialog.minimumSize(), QSize(700, 620));
  EXPECT_EQ(dialog.maximumSize(), QSize(980, 760));
  EXPECT_FALSE(window->isAttachedAsSheet());
  int ends = 0;
  window->setSheetDidEnd([&] { ++ends; });
  ASSERT_TRUE(window->beginSheet());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.parentWidget(), &mainWindow);
  EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
  EXPECT_TRUE(window->isAttachedAsSheet());
  // Escape in the dialog does not end onboarding; ending the sheet reports, closing does not.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.isVisible());
  window->endSheet();
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(dialog.isVisible());
  // The sheet is begun a second time so that close() acts on an open one. The count stays at the 1
  // that endSheet() gave.
  window->beginSheetOnAnyHost();
  window->close();
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(QtOnboardingWindowTest, TheContentShowsTheWelcomeStepAndNextMovesToTheDemo) {
  OnboardingViewController& view = window->view();
  window->beginSheet();
  EXPECT_EQ(view.titleLabel().text(), "Welcome to tessaro");
  // isHidden() tells whether the widget itself was hidden, regardless of its parents, so it shows
  // the page's own choice for this step.
  EXPECT_FALSE(view.heroTarget().isHidden());
  EXPECT_EQ(view.heroTarget().size(), QSize(240, 240));
  EXPECT_EQ(view.heroTarget().accessibleName(), "Intro animation thumbnail");
  // The program's picture drawn at the hero's size (not a small icon scaled up), so it is sharp.
  const QPixmap picture = view.heroTarget().pixmap();
  EXPECT_EQ(picture.deviceIndependentSize(), QSizeF(240, 240));
  // At a device pixel ratio of 2 the picture must hold 480 x 480 pixels while still measuring 240
  // x 240 in device independent units.
  EXPECT_EQ(picture.size(), QSize(240, 240) * view.heroTarget().devicePixelRatioF());
  // An alpha of 255 at the centre shows that something opaque was drawn there; a blank transparent
  // pixmap of the right size would fail.
  EXPECT_EQ(qAlpha(picture.toImage().pixel(picture.width() / 2, picture.height() / 2)), 255);
  // The rounded corners clip the picture.
  EXPECT_FALSE(view.heroTarget().mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(view.heroTarget().mask().contains(QPoint(120, 120)));
  EXPECT_TRUE(view.backButton().isHidden());
  EXPECT_EQ(view.quitButton().text(), "Quit tessaro");
  EXPECT_EQ(view.currentPage(), &view.pageView(OnboardingStep::welcome));
  // click() runs its handlers before it returns, so the step has changed by the next line. The
  // install still waits on the manual executor, which keeps Next disabled until settle().
  view.nextButton().click();
  EXPECT_EQ(view.titleLabel().text(), "Your Starter Sets");
  EXPECT_TRUE(view.heroTarget().isHidden());
  EXPECT_FALSE(view.backButton().isHidden());
  EXPECT_EQ(view.currentPage(), &view.pageView(OnboardingStep::demo));
  EXPECT_TRUE(view.pageView(OnboardingStep::welcome).isHidden());
  EXPECT_FALSE(view.nextButton().isEnabled()) << "the demo installs";
  settle();
  EXPECT_TRUE(view.nextButton().isEnabled());
}

// Return as the keyboard gives it: to the widget with the focus in the active window.
void pressReturn() {
  QWidget* focused = QApplication::focusWidget();
  // A failed ASSERT returns from this helper alone, which is why it returns void; the calling test
  // goes on.
  ASSERT_NE(focused, nullptr) << "nothing has the keyboard focus";
  QTest::keyClick(focused, Qt::Key_Return);
}

TEST_F(QtOnboardingWindowTest, ReturnAlwaysMeansNextAndAStepChangeNeverLeavesTheFocusOnQuit) {
  OnboardingViewController& view = window->view();
  int quits = 0;
  // Counting replaces the handler for a quit request, so a Return that wrongly presses Quit shows
  // up as a number.
  view.controller().onQuitRequested = [&] { ++quits; };
  ASSERT_TRUE(window->beginSheet());
  window->dialog().activateWindow();
  // Qt reports a focus widget just while one of the application's windows is active, so the focus
  // checks have to wait for this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window->dialog()));
  const auto focusIsOnNext = [&] { return QApplication::focusWidget() == &view.nextButton(); };
  EXPECT_TRUE(focusIsOnNext());

  pressReturn();
  EXPECT_EQ(view.controller().step(), OnboardingStep::demo);
  // The demo installs with Next disabled: the focus must not pass on to Quit meanwhile.
  ASSERT_FALSE(view.nextButton().isEnabled());
  EXPECT_NE(QApplication::focusWidget(), &view.quitButton());
  EXPECT_NE(QApplication::focusWidget(), &view.backButton());
  // With Next disabled, Return must do nothing at all: no quit and no step forward. The helper
  // also checks that some widget still holds the focus.
  pressReturn();
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(view.controller().step(), OnboardingStep::demo);
  settle();
  ASSERT_TRUE(view.nextButton().isEnabled());
  EXPECT_TRUE(focusIsOnNext()) << "Next takes the focus back once it can be pressed";
  pressReturn();
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(view.controller().step(), OnboardingStep::walkthrough);
  EXPECT_TRUE(focusIsOnNext());

  // Tabbed onto Back or Quit, Return still means Next; Space presses the button with the focus.
  view.backButton().setFocus(Qt::TabFocusReason);
  // The focus is on Back at the walkthrough step, yet the step goes forward to settings.
  pressReturn();
  EXPECT_EQ(view.controller().step(), OnboardingStep::settings);
  EXPECT_NE(QApplication::focusWidget(), &view.quitButton());
  view.quitButton().setFocus(Qt::TabFocusReason);
  pressReturn();
  EXPECT_EQ(quits, 0);
  // Applying the settings is queued work, so it can be seen under way here, before settle()
  // finishes it.
  EXPECT_TRUE(view.controller().isApplyingSettings()) << "Return on Quit pressed Next";
  settle();
  view.quitButton().setFocus(Qt::TabFocusReason);
  QTest::keyClick(&view.quitButton(), Qt::Key_Space);
  EXPECT_EQ(quits, 1);
}

TEST_F(QtOnboardingWindowTest, EscapeIsSwallowedWhileTheHandlerSaysSoOtherKeysAndClicksGoOn) {
  bool excerptRuns = true;
  int escapes = 0;
  int mouseDowns = 0;
  OnboardingExcerptMonitorHandlers handlers;
  handlers.mouseDown = [&] { ++mouseDowns; };
  // The return value decides whether Escape is swallowed. It is read through a reference on each
  // press, so clearing excerptRuns later changes the answer without installing the handlers again.
  handlers.escapePressed = [&] {
    ++escapes;
    return excerptRuns;
  };
  window->installExcerptMonitors(handlers);
  EXPECT_TRUE(window->hasExcerptMonitors());
  QTest::keyClick(&mainWindow, Qt::Key_Escape);
  // How many times one key press passes the watcher is left open; it has to be seen at least once.
  EXPECT_GE(escapes, 1);
  EXPECT_TRUE(mainWindow.keys.empty());
  QTest::keyClick(&mainWindow, Qt::Key_A);
  EXPECT_EQ(mainWindow.keys, (std::vector<int>{Qt::Key_A}));
  QTest::mouseClick(&mainWindow, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_GE(mouseDowns, 1);
  EXPECT_EQ(mainWindow.clicks, 1) << "the click still acts";
  excerptRuns = false;
  QTest::keyClick(&mainWindow, Qt::Key_Escape);
  // The list still holds the earlier A. One Escape follows it, from the second press, since the
  // first was swallowed.
  EXPECT_EQ(mainWindow.keys, (std::vector<int>{Qt::Key_A, Qt::Key_Escape}));

  window->removeExcerptMonitors();
  const int before = mouseDowns;
  QTest::mouseClick(&mainWindow, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(mouseDowns, before);
}

TEST_F(QtOnboardingWindowTest, TheHintSitsCentredOnTheMainWindowAndLetsClicksThrough) {
  ASSERT_TRUE(window->showExcerptHint());
  QWidget* hint = window->excerptHint();
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->parentWidget(), mainWindow.centralWidget());
  EXPECT_TRUE(hint->testAttribute(Qt::WA_TransparentForMouseEvents));
  std::vector<QString> texts;
  for (const QLabel* label : hint->findChildren<QLabel*>()) texts.push_back(label->text());
  // Comparing the whole list fixes the number and order of the lines as well as their wording.
  EXPECT_EQ(texts, (std::vector<QString>{"Short walkthrough is auto-playing",
                                         "Click anywhere or press Esc to skip"}));
  const QWidget* host = mainWindow.centralWidget();
  // QRect::center() rounds to whole pixels: a width of 1200 starting at 0 has its centre at 599.
  // One pixel of slack allows for that on either side.
  EXPECT_NEAR(hint->geometry().center().x(), host->rect().center().x(), 1);
  EXPECT_NEAR(hint->geometry().center().y(), host->rect().center().y(), 1);
  // With false the hint is gone when the call returns, without settle(). The label search below
  // shows that its widgets have left the main window too.
  window->hideExcerptHint(false);
  EXPECT_EQ(window->excerptHint(), nullptr);
  EXPECT_TRUE(mainWindow.centralWidget()->findChildren<QLabel*>().isEmpty());
}

TEST_F(QtOnboardingWindowTest, TheExcerptTakesTheDialogAwayAndEscapeBringsItBackAtTheSettingsStep) {
  // The fixture's window is dropped because this test has the presenter create its own on the same
  // main window.
  window.reset();
  OnboardingWindowController::Services controllerServices;
  controllerServices.defaults = &db.defaults();
  controllerServices.notificationCenter = &center;
  controllerServices.mainQueue = &main;
  controllerServices.clock = &clock;
  controllerServices.setManager = manager.get();
  int quits = 0;
  controllerServices.terminate = [&] { ++quits; };
  OnboardingWindowPresenter presenter(main);
  QtOnboardingWindow* qtWindow = nullptr;
  presenter.present(
      [&] {
        auto made = std::make_unique<QtOnboardingWindow>(mainWindow, windowServices());
        // The raw pointer is taken before ownership moves into the controller, so that the test
        // can still reach the window.
        qtWindow = made.get();
        return OnboardingWindowController::create(controllerServices, std::move(made));
      },
      false);
  ASSERT_NE(qtWindow, nullptr);
  QDialog& dialog = qtWindow->dialog();
  OnboardingViewController& view = qtWindow->view();
  EXPECT_TRUE(dialog.isVisible());
  // The first Next leads to the demo step, and settling installs the set and makes it current. The
  // second one starts the excerpt, which takes the sheet away.
  view.nextButton().click();
  settle();
  ASSERT_EQ(currentSetId(), "demo");
  view.nextButton().click();
  settle();
  EXPECT_FALSE(dialog.isVisible()) << "the sheet goes for the excerpt";
  EXPECT_NE(qtWindow->excerptHint(), nullptr);
  EXPECT_TRUE(qtWindow->hasExcerptMonitors());

  QTest::keyClick(&mainWindow, Qt::Key_Escape);
  settle();
  EXPECT_TRUE(mainWindow.keys.empty()) << "Escape reached nothing else";
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
  EXPECT_EQ(view.currentPage(), &view.pageView(OnboardingStep::settings));
  EXPECT_EQ(qtWindow->excerptHint(), nullptr);
  EXPECT_FALSE(qtWindow->hasExcerptMonitors());
  // The excerpt ran on "demo"; ending it puts "s1" back as the current set.
  EXPECT_EQ(currentSetId(), "s1");

  view.quitButton().click();
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(presenter.activeController(), nullptr);
  settle();
}

TEST_F(QtOnboardingWindowTest, TheOverlayCoversTheMainWindowWithTheSquareCentredAndAMuteControl) {
  struct Case {
    QSize window;
    int side;
  };
  // The side does not grow in proportion to the window: from 500 to 1000 in height it goes from
  // 340 to 540.
  for (const Case& c :
       {Case{QSize(700, 500), 340}, Case{QSize(1400, 1000), 540}, Case{QSize(300, 300), 200}}) {
    // The square follows the window's frame, title bar included.
    QWidget parent;
    parent.show();
    // resize() sets the size without the frame, so the frame's share is taken off first: if it
    // added 4 x 30, a 700 x 500 case would resize to 696 x 470. The parent is shown beforehand so
    // that its frame can be measured.
    parent.resize(c.window - (parent.frameGeometry().size() - parent.size()));
    ASSERT_EQ(parent.frameGeometry().size(), c.window);
    QWidget target(&parent);
    std::vector<std::string> events;
    OnboardingIntroOverlay::Callbacks callbacks;
    callbacks.onPrepareTarget = [&] { events.push_back("prepare"); };
    callbacks.onRevealTargetWithImage = [&](std::optional<IntroImage> image) {
      events.push_back(image ? "reveal image" : "reveal none");
    };
    callbacks.onFinished = [&] { events.push_back("finished"); };
    QtIntroOverlay::Options options;
    options.resourcesDirectory = noMovie.path();
    options.clock = &clock;
    options.mainQueue = &main;
    QtIntroOverlay overlay(&parent, nullptr, &target, false, std::move(callbacks), options);
    EXPECT_FALSE(overlay.panel()->isVisible()) << "nothing shows before start";
    // The control names what a press would do, so it reads "Unmute" while muted. The second toggle
    // restores the starting state before the overlay starts.
    overlay.controller().toggleMute();
    EXPECT_EQ(overlay.muteButton().accessibleName(), "Unmute");
    overlay.controller().toggleMute();
    EXPECT_EQ(overlay.muteButton().accessibleName(), "Mute");
    overlay.start();
    EXPECT_TRUE(overlay.panel()->isVisible());
    EXPECT_EQ(overlay.panel()->geometry(), parent.frameGeometry());
    const QRect square = overlay.videoContainer().geometry();
    EXPECT_EQ(square.size(), QSize(c.side, c.side));
    // The square's geometry is relative to the panel, so it is compared with the panel's rect()
    // and not with its position on the screen.
    EXPECT_NEAR(square.center().x(), overlay.panel()->rect().center().x(), 1);
    EXPECT_NEAR(square.center().y(), overlay.panel()->rect().center().y(), 1);
    overlay.stop();
    // A second stop() must change nothing: "finished" is still counted once below. With no movie
    // there is no frame to hand over, hence no "reveal image".
    overlay.stop();
    EXPECT_FALSE(overlay.panel()->isVisible());
    EXPECT_EQ(events.front(), "prepare");
    EXPECT_EQ(std::count(events.begin(), events.end(), "finished"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "reveal image"), 0);
  }
}

TEST_F(QtOnboardingWindowTest, TheWindowMakesItsOverlayOnTheMainWindowLandingOnTheHero) {
  // The test owns the returned overlay and keeps it to the end, so it is alive while
  // lastIntroOverlay() is used to reach its panel.
  std::unique_ptr<OnboardingIntroOverlay> overlay = window->makeIntroOverlay({});
  ASSERT_NE(overlay, nullptr);
  ASSERT_NE(window->lastIntroOverlay(), nullptr);
  EXPECT_EQ(window->lastIntroOverlay()->panel()->parentWidget(), &mainWindow);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
