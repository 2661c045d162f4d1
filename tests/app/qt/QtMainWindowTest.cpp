// The Qt main window under the offscreen platform: its layout, the splitter drag that keeps the
// sidebar width (a window resize does not), Escape offered to the controller before the focused
// pane, and closing that only hides. The controller's main queue and clock run on a manual executor
// that the test thread drives; Qt's events are sent synchronously on the same thread.
//
#include "analytics/AnalyticsService.h"
#include "app/qt/QtMainWindowFactory.h"
#include "core/shell/AlertPresenter.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetTestSupport.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "search/SearchController.h"
#include "search/SearchTestSupport.h"
#include "search/SemanticSearchService.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"

#include <gtest/gtest.h>

#include "app/FakeSourcesCoordinator.h"
#include "app/qt/QtLoopTestSupport.h"
#include "app/qt/QtStandInPanes.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSplitter>
#include <QSplitterHandle>
#include <QToolBar>
#include <QWindow>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

struct IgnoredAlerts : AlertPresenter {
  void present(const Alert&, ChoiceHandler) override {}
};

// Counts the Escape presses that reach a widget.
struct EscapeCounter : QObject {
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) ++count;
    return false;
  }
  int count = 0;
};

class QtMainWindowTest : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  QtMainWindowTest() : db(databaseOptions()), semantic(semanticOptions()) {
    testing_support::qtApplication();
    defaults().registerDefaults({{"showDetailSidebar", true}, {"detailSidebarWidth", 665}});
    defaults().setBool("onboardingCompleted", true);
    onMain([&] {
      search = testing_support::makeManualSearchController(db, defaults(), semantic, *this, &analytics);
      search->setActiveNamespaces({"alpha"});
    });
  }

  ~QtMainWindowTest() override {
    onMain([&] {
      handle.reset();
      search.reset();
    });
    manual.runUntilIdle();
  }

  SemanticSearchService::Options semanticOptions() {
    return testing_support::manualSemanticOptions(*this, db.defaults());
  }

  void makeWindow() {
    onMain([&] {
      MainWindowController::Options options;
      options.defaults = &defaults();
      options.notificationCenter = &center;
      options.mainQueue = &main;
      options.clock = &clock;
      handle = std::make_unique<QtMainWindowHandle>(
          panes.makeWindow(), MainWindowServices{*search, coordinator, historyMode}, alerts, pipeline, options);
    });
    settle();
  }

  // Runs fn as one main-queue job, as the program's Qt handlers run.
  template <class F>
  void onMain(F&& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
  }
  // Delivers Qt's queued window-system events, then what they queued on the main queue.
  void settle() {
    onMain([] { QCoreApplication::processEvents(); });
    manual.runUntilIdle();
  }

  QtMainWindow& window() { return handle->window(); }
  platform::UserDefaults& defaults() { return db.defaults(); }

  void sendEscape() {
    onMain([&] {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(window().windowHandle(), &press);
    });
  }

  void dragDivider(int dx) {
    QSplitterHandle* divider = window().splitter().handle(1);
    const QPoint start(divider->width() / 2, divider->height() / 2);
    const QPoint end = start + QPoint(dx, 0);
    const auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons) {
      QMouseEvent event(type, QPointF(local), QPointF(divider->mapToGlobal(local)), button, buttons,
                        Qt::NoModifier);
      QCoreApplication::sendEvent(divider, &event);
    };
    onMain([&] {
      send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
      send(QEvent::MouseMove, end, Qt::NoButton, Qt::LeftButton);
      send(QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
    });
  }

  testing_support::TestDatabase db;
  SemanticSearchService semantic;
  AnalyticsService analytics;
  std::unique_ptr<SearchController> search;
  HistoryMode historyMode;
  testing_support::FakeSourcesCoordinator coordinator{/*replayOnAdd=*/false};
  struct : ProcessingPipelineControl {
    void kick() override {}
  } pipeline;
  IgnoredAlerts alerts;
  testing_support::QtStandInPanes panes;
  std::unique_ptr<QtMainWindowHandle> handle;
};

TEST_F(QtMainWindowTest, ShowsTheTitledWindowWithToolbarSplitPanesAndStatusStrip) {
  makeWindow();
  QtMainWindow& w = window();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(handle->isVisible());
  EXPECT_EQ(w.windowTitle(), QString("tessaro"));

  const QToolBar* toolbar = w.findChild<QToolBar*>("quorvel.main.toolbar");
  ASSERT_NE(toolbar, nullptr);
  EXPECT_TRUE(toolbar->isVisible());

  QSplitter& splitter = w.splitter();
  ASSERT_EQ(splitter.count(), 2);
  EXPECT_EQ(splitter.orientation(), Qt::Horizontal);
  EXPECT_EQ(splitter.widget(0), &w.timeline());
  EXPECT_EQ(splitter.widget(1), &w.sidebar());
  EXPECT_EQ(w.timeline().sizePolicy().horizontalStretch(), 1);
  EXPECT_EQ(w.sidebar().sizePolicy().horizontalStretch(), 0);
  EXPECT_EQ(w.sidebar().minimumWidth(), 450);

  const QWidget& strip = w.statusStrip();
  EXPECT_EQ(strip.height(), 44);
  EXPECT_EQ(strip.width(), splitter.width());
  EXPECT_EQ(strip.geometry().top(), splitter.geometry().bottom() + 1);
  EXPECT_EQ(strip.geometry().bottom(), w.centralWidget()->height() - 1);

  // The offscreen screen is 800 x 800: the default frame is 800 x 640, centred, saved at once; the
  // sidebar gets its 450-point minimum since half the width is less.
  EXPECT_EQ(defaults().string("NSWindow Frame MainWindowFrame"), "0 80 800 640");
  // Showing it, the platform keeps the decorations on screen by nudging the window right.
  EXPECT_EQ(w.geometry().size(), QSize(800, 640));
  EXPECT_EQ(w.geometry().y(), 80);
  EXPECT_TRUE(defaults().boolean("MainWindowDefault80Applied_v2"));
  EXPECT_EQ(w.sidebar().width(), 450);
}

TEST_F(QtMainWindowTest, ADividerDragKeepsTheSidebarWidthAndAWindowResizeDoesNot) {
  makeWindow();
  QtMainWindow& w = window();
  ASSERT_EQ(w.sidebar().width(), 450);

  dragDivider(-100);
  EXPECT_EQ(w.sidebar().width(), 550);
  EXPECT_DOUBLE_EQ(defaults().doubleValue("detailSidebarWidth"), 550);

  // The window grows: the timeline takes the room, nothing is written.
  defaults().setDouble("detailSidebarWidth", 123);
  onMain([&] { w.resize(1000, 640); });
  settle();
  EXPECT_EQ(w.width(), 1000);
  EXPECT_EQ(w.sidebar().width(), 550);
  EXPECT_DOUBLE_EQ(defaults().doubleValue("detailSidebarWidth"), 123);
}

TEST_F(QtMainWindowTest, HidingTheSidebarLeavesTheWindowSizeToTheTimeline) {
  makeWindow();
  QtMainWindow& w = window();
  defaults().setBool("showDetailSidebar", false);
  settle();
  EXPECT_TRUE(w.sidebar().isHidden());
  EXPECT_EQ(w.width(), 800);
  EXPECT_EQ(w.timeline().width(), w.splitter().width());

  defaults().setBool("showDetailSidebar", true);
  settle();
  EXPECT_FALSE(w.sidebar().isHidden());
  EXPECT_EQ(w.sidebar().width(), 450);
}

// The stored frame is the client area in global coordinates: move() places the outer frame, so the
// stored origin is offset by the decorations (2 points on the offscreen platform).
std::string frameString(const QWidget& widget) {
  const QRect g = widget.geometry();
  return std::to_string(g.x()) + " " + std::to_string(g.y()) + " " + std::to_string(g.width()) + " " +
         std::to_string(g.height());
}

TEST_F(QtMainWindowTest, MovingTheWindowSavesItsFrameAfterTheCoalescingDelay) {
  makeWindow();
  onMain([&] { window().move(30, 40); });
  settle();
  ASSERT_EQ(window().frameGeometry().topLeft(), QPoint(30, 40));
  EXPECT_EQ(defaults().string("NSWindow Frame MainWindowFrame"), "0 80 800 640");
  clock.advance(250ms);
  EXPECT_EQ(defaults().string("NSWindow Frame MainWindowFrame"), frameString(window()));
}

TEST_F(QtMainWindowTest, EscapeClearsAnActiveSearchBeforeThePaneAndIsPassedOnOtherwise) {
  makeWindow();
  EscapeCounter counter;
  window().timeline().installEventFilter(&counter);
  onMain([&] { window().timeline().setFocus(); });

  sendEscape();
  EXPECT_EQ(counter.count, 1);

  onMain([&] { search->commit("budget"); });
  settle();
  onMain([&] { search->updateDraft("budget"); });
  ASSERT_TRUE(search->isActive().get());
  sendEscape();
  EXPECT_EQ(counter.count, 1);
  EXPECT_FALSE(search->isActive().get());
  EXPECT_EQ(search->draftQuery()->text, "");
}

TEST_F(QtMainWindowTest, ClosingOnlyHidesAndSavesTheFrame) {
  makeWindow();
  onMain([&] { window().move(30, 40); });
  settle();
  bool closed = true;
  onMain([&] { closed = window().close(); });
  EXPECT_FALSE(closed);
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(handle->isVisible());
  EXPECT_EQ(defaults().string("NSWindow Frame MainWindowFrame"), frameString(window()));
  EXPECT_NE(frameString(window()), "0 80 800 640");

  onMain([&] { handle->showWindow(); });
  EXPECT_TRUE(window().isVisible());

  // Bringing the window to the front (a reopen, a link from a second start) shows it again.
  onMain([&] { window().close(); });
  EXPECT_FALSE(window().isVisible());
  onMain([&] { handle->makeKeyAndOrderFront(); });
  EXPECT_TRUE(window().isVisible());
}

// A later start's reopen: the window behind another one comes front and takes the focus, and a
// modal window open over it (the onboarding, an alert) comes above it and takes the focus instead.
TEST_F(QtMainWindowTest, OrderingFrontFocusesTheWindowOrTheModalWindowOverIt) {
  makeWindow();
  QWidget other;
  // Another window takes the focus, then the main window is ordered front: the window that has
  // the focus after that.
  const auto activeAfterOrderingFront = [&] {
    onMain([&] { other.activateWindow(); });
    settle();
    EXPECT_EQ(QApplication::activeWindow(), &other);
    onMain([&] { handle->makeKeyAndOrderFront(); });
    settle();
    return QApplication::activeWindow();
  };
  onMain([&] {
    window().show();
    other.show();
  });
  EXPECT_EQ(activeAfterOrderingFront(), &window());

  QWidget modal(&window(), Qt::Dialog);
  onMain([&] {
    modal.setWindowModality(Qt::WindowModal);
    modal.show();
  });
  EXPECT_EQ(activeAfterOrderingFront(), &modal);
  onMain([&] { modal.hide(); });
}

// A frame saved by one run comes back in the next.
TEST_F(QtMainWindowTest, AStoredFrameIsRestoredWhereItWasSaved) {
  defaults().setString("NSWindow Frame MainWindowFrame", "40 50 900 700");
  makeWindow();
  EXPECT_EQ(window().geometry(), QRect(40, 50, 900, 700));
}

TEST_F(QtMainWindowTest, HistoryModeAtCreationDisablesBothPanes) {
  historyMode.setActive(true);
  makeWindow();
  EXPECT_FALSE(window().timeline().isEnabled());
  EXPECT_FALSE(window().sidebar().isEnabled());
  historyMode.setActive(false);
  EXPECT_TRUE(window().timeline().isEnabled());
  EXPECT_TRUE(window().sidebar().isEnabled());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
