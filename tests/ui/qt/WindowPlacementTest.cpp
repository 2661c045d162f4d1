// Windows within the screen's available area: the rule for a window's client rectangle with its
// frame, and the keeper that applies it to every window as it is shown, on the offscreen platform.
#include "ui/qt/WindowPlacement.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(WindowPlacement, TheFrameIsShrunkAndMovedIntoTheAreaAsLittleAsItNeeds) {
  struct Case {
    std::string name;
    QRect client;
    QMargins frame;
    QSize minimum;
    QRect expected;
  };
  const QRect area(0, 0, 1152, 720);
  const QMargins titleBar(1, 29, 1, 1);
  const std::vector<Case> cases = {
      {"fits: stays", {100, 100, 922, 600}, titleBar, {0, 0}, {100, 100, 922, 600}},
      // The Quick Look window at y = 50 on a 720 high screen: as high as the area less its frame.
      {"too high: shrunk and moved up", {126, 50, 900, 700}, titleBar, {0, 0}, {126, 29, 900, 690}},
      {"past the right edge: moved left", {400, 40, 900, 600}, titleBar, {0, 0}, {251, 40, 900, 600}},
      {"above the top: moved down", {10, 5, 400, 300}, titleBar, {0, 0}, {10, 29, 400, 300}},
      {"larger both ways", {-50, -50, 2000, 1000}, titleBar, {0, 0}, {1, 29, 1150, 690}},
      // Its frame higher than the area: it keeps to the top.
      {"never below its minimum", {300, 300, 900, 800}, titleBar, {900, 760}, {251, 29, 900, 760}},
      {"no frame known", {0, 100, 900, 700}, {}, {0, 0}, {0, 20, 900, 700}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowPlacement::fittedClientRect(c.client, c.frame, c.minimum, area), c.expected) << c.name;
  }
  // An area that does not start at the origin (a panel on top, a second screen).
  EXPECT_EQ(WindowPlacement::fittedClientRect({0, 0, 500, 500}, titleBar, {0, 0}, QRect(1152, 32, 800, 600)),
            QRect(1153, 61, 500, 500));
}

// On the offscreen screen (800 by 600): a window larger than it, a window past its edge and a
// dialog of fixed size come up within it, frame and all.
TEST(WindowAreaKeeper, EveryWindowShownLiesWithinTheAvailableArea) {
  testing_support::qtApplication();
  const WindowAreaKeeper keeper(QApplication::instance());
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();

  QWidget large;
  large.resize(area.width() + 100, area.height() + 100);
  large.show();
  EXPECT_TRUE(area.contains(large.frameGeometry())) << large.frameGeometry().width();
  EXPECT_EQ(large.frameGeometry().size(), area.size());

  QWidget aside;
  aside.resize(300, 200);
  aside.move(area.right() - 100, area.bottom() - 50);
  aside.show();
  EXPECT_EQ(aside.size(), QSize(300, 200));
  EXPECT_TRUE(area.contains(aside.frameGeometry()));

  QDialog fixed;
  fixed.setFixedSize(320, 160);
  fixed.move(area.left() - 40, area.top() - 40);
  fixed.show();
  EXPECT_EQ(fixed.size(), QSize(320, 160));
  EXPECT_TRUE(area.contains(fixed.frameGeometry()));

  // Hidden and shown again after it was moved away: fitted again.
  large.hide();
  large.move(area.right(), area.top());
  large.show();
  EXPECT_TRUE(area.contains(large.frameGeometry()));
}

// A window shown for the first time, before the window manager has framed it: placed by its client
// rectangle with the frame taken from a window already framed, it lies within the area with its
// title bar (placed by the frame's corner, which the platform then takes for the client's, its
// title bar stood above the area). On the offscreen platform every frame is known at once; run
// on xcb under a window manager (Xvfb with openbox) this is the first Quick Look of a run.
TEST(WindowAreaKeeper, AWindowShownForTheFirstTimeLiesWithinTheAreaWithItsFrame) {
  testing_support::qtApplication();
  const WindowAreaKeeper keeper(QApplication::instance());
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The frame as the platform has it now: under a window manager QWidget::frameGeometry() can keep
  // an outdated frame offset for a while after the window was framed and placed.
  const auto frameOf = [](const QWidget& window) {
    return window.geometry().marginsAdded(window.windowHandle()->frameMargins());
  };
  const auto framed = [](const QWidget& window) {
    return window.isVisible() && !window.windowHandle()->frameMargins().isNull();
  };
  QWidget first;
  first.resize(300, 200);
  first.show();
  testing_support::runLoopUntil([&] { return framed(first); }, std::chrono::seconds(5));

  QWidget tall;
  tall.resize(area.width() / 2, area.height() + 100);
  tall.move(area.left() + 40, area.top() + 40);
  tall.show();
  testing_support::runLoopUntil([&] { return framed(tall) && area.contains(frameOf(tall)); },
                                std::chrono::seconds(5));
  const QRect frame = frameOf(tall);
  EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                    << frame.height() << " in " << area.width() << "x" << area.height();
}

// A sheet belongs to the window it was opened on: it opens centred over it, wherever that window
// stands, whether it was given the window itself or a widget inside it, opened window-modal or
// shown plainly, fixed in size or laid out. Under a window manager (the placement test's X11 run)
// a dialog left to the window manager's own placement would open at the screen's corner.
TEST(WindowAreaKeeper, ASheetOpensCentredOverTheWindowItBelongsTo) {
  testing_support::qtApplication();
  const WindowAreaKeeper keeper(QApplication::instance());
  QWidget window;
  window.setGeometry(360, 180, 380, 300);
  auto* inner = new QWidget(&window);
  inner->setGeometry(10, 10, 100, 100);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(testing_support::runLoopUntil([&] { return window.isVisible(); }));
  const auto frameOf = [](const QWidget& shown) {
    return shown.geometry().marginsAdded(shown.windowHandle()->frameMargins());
  };
  struct Case {
    std::string name;
    std::function<QDialog*()> open;
  };
  const std::vector<Case> cases = {
      {"window-modal on the window",
       [&] {
         auto* dialog = new QDialog(&window);
         dialog->resize(240, 120);
         dialog->open();
         return dialog;
       }},
      {"on a widget inside the window",
       [&] {
         auto* dialog = new QDialog(inner);
         dialog->setFixedSize(200, 90);
         dialog->show();
         return dialog;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDialog* dialog = c.open();
    ASSERT_TRUE(testing_support::runLoopUntil([&] { return dialog->isVisible(); }));
    const auto offset = [&] { return frameOf(*dialog).center() - frameOf(window).center(); };
    testing_support::runLoopUntil([&] { return offset().manhattanLength() <= 2; }, std::chrono::seconds(2));
    const QRect frame = frameOf(*dialog);
    EXPECT_LE(offset().manhattanLength(), 2)
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    delete dialog;
  }
}

// The window another opens over: the active one, or the window an active dialog belongs to; never
// the window itself, nor a hidden one. Without such, a fallback window given, else the area's centre.
TEST(WindowPlacement, AWindowOpensOverTheWindowItIsOpenedFrom) {
  testing_support::qtApplication();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const auto frameOf = [](const QWidget& shown) {
    return shown.geometry().marginsAdded(WindowPlacement::frameMargins(shown));
  };
  QWidget main;
  main.setGeometry(area.x() + area.width() / 2, area.y() + 40, area.width() / 2 - 20, area.height() / 2);
  main.show();
  QWidget panel;
  panel.resize(main.width() / 2, main.height() / 2);
  QApplication::setActiveWindow(&main);
  ASSERT_TRUE(testing_support::runLoopUntil([&] { return QApplication::activeWindow() == &main; }));
  EXPECT_EQ(WindowPlacement::openerOf(panel), &main);
  EXPECT_EQ(WindowPlacement::openerOf(main), nullptr);
  WindowPlacement::openOverOpener(panel);
  EXPECT_LE((frameOf(panel).center() - frameOf(main).center()).manhattanLength(), 2);

  auto* dialog = new QDialog(&main);
  dialog->show();
  QApplication::setActiveWindow(dialog);
  ASSERT_TRUE(testing_support::runLoopUntil([&] { return QApplication::activeWindow() == dialog; }));
  EXPECT_EQ(WindowPlacement::openerOf(panel), &main);
  delete dialog;

  main.hide();
  EXPECT_EQ(WindowPlacement::openerOf(panel), nullptr);
  WindowPlacement::openOverOpener(panel);
  EXPECT_LE((frameOf(panel).center() - area.center()).manhattanLength(), 2);
  QWidget other;
  other.setGeometry(area.x() + 10, area.y() + 10, area.width() / 2, area.height() / 2);
  other.show();
  QApplication::setActiveWindow(nullptr);
  WindowPlacement::openOverOpener(panel, &other);
  EXPECT_LE((frameOf(panel).center() - frameOf(other).center()).manhattanLength(), 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
