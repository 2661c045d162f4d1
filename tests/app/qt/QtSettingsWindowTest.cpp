// The settings window under the offscreen platform: its fixed width and kept position, the
// sidebar's rows, tiles and symbols, the panes it makes, and the sidebar and shown pane following
// each other.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QStackedWidget>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "app/qt/QtPlatformServices.h"
#include "app/qt/QtSettingsSidebar.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"
#include "ui/qt/settings/AISettingsViewController.h"
#include "ui/qt/settings/AboutSettingsViewController.h"
#include "ui/qt/settings/AppearanceSettingsViewController.h"
#include "ui/qt/settings/MaintenanceSettingsViewController.h"
#include "ui/qt/settings/PrivacySettingsViewController.h"
#include "ui/qt/settings/WebAccessSettingsViewController.h"
#include "ui/qt/sources/SourcesSettingsViewController.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Delivers the events already posted, then handles what is pending, and returns without waiting
// for more. Steps that depend on the window system's timing use runLoopUntil instead.
void settle() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// Looks for one nearly opaque, nearly white pixel, which is enough to show that a glyph was drawn.
// A soft edge pixel with alpha 120 does not count. The scan covers real pixels, so a 14 point
// pixmap at scale 2 is searched as 28 by 28. An empty pixmap has no rows and gives false.
bool hasWhitePixel(const QPixmap& pixmap) {
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor color = image.pixelColor(x, y);
      if (color.alpha() > 200 && color.red() > 240 && color.green() > 240 && color.blue() > 240) return true;
    }
  }
  return false;
}

class QtSettingsWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApplication();
    // The services keep a pointer to the fixture's own settings, so this has to be set before
    // makeWindow() builds a window from them.
    services.defaults = &defaults;
  }
  std::unique_ptr<QtSettingsWindow> makeWindow() {
    auto window = std::make_unique<QtSettingsWindow>(services);
    // The handler captures the fixture. That holds because each test keeps its window in a local,
    // which is destroyed before the fixture is.
    window->setSidebarSelectionHandler([this](int row) { reported.push_back(row); });
    return window;
  }

  // Declared before the settings, whose file lies inside it. Each test gets a new fixture and
  // folder, so a position stored by one test is not seen by another.
  testing_support::TempDir temp;
  platform::UserDefaults defaults{temp / "settings.json"};
  SettingsPaneServices services;
  // Rows passed to the selection handler, in order; a repeated or extra report shows up as an
  // additional entry.
  std::vector<int> reported;
};

TEST_F(QtSettingsWindowTest, SidebarListsTheSevenPanesWithTheirTilesAndSymbols) {
  auto window = makeWindow();
  window->show();
  settle();
  EXPECT_EQ(window->windowTitle(), "Settings");
  EXPECT_EQ(window->sidebar()->width(), 220);

  struct Row {
    const char* title;
    QColor color;
  };
  const Row rows[] = {
      {"Sources", QColor(48, 176, 199)},     {"Appearance", QColor(255, 55, 95)},
      {"AI", QColor(94, 92, 230)},           {"Web Server", QColor(10, 132, 255)},
      {"Maintenance", QColor(255, 159, 10)}, {"Privacy", QColor(90, 200, 250)},
      {"About", QColor(142, 142, 147)},
  };
  ASSERT_EQ(window->sidebar()->count(), 7);
  for (int row = 0; row < 7; ++row) {
    // Adds the row's title to any failure in the loop, since the checks are the same for all seven
    // rows.
    SCOPED_TRACE(rows[row].title);
    QtSettingsSidebarCell* cell = window->sidebar()->cell(row);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->titleLabel()->text(), rows[row].title);
    EXPECT_EQ(cell->titleLabel()->font().pixelSize(), 13);
    EXPECT_EQ(cell->tileColor(), rows[row].color);
    EXPECT_EQ(cell->height(), 30);
    EXPECT_EQ(cell->iconContainer()->size(), QSize(20, 20));
    EXPECT_EQ(cell->iconContainer()->x(), 4);
    EXPECT_EQ(cell->iconView()->size(), QSize(14, 14));
    // QRect centres are whole numbers: a 20 by 20 tile has its centre at (9, 9), and a 14 by 14
    // icon matches that only at (3, 3), which leaves 3 on each side.
    EXPECT_EQ(cell->iconView()->geometry().center(), QRect(0, 0, 20, 20).center());
    // The tile's left inset, the tile's width and the gap before the title add up to 32.
    EXPECT_EQ(cell->titleLabel()->x(), 4 + 20 + 8);
    EXPECT_TRUE(hasWhitePixel(cell->iconView()->pixmap()));
  }
}

TEST_F(QtSettingsWindowTest, EveryKnownSymbolAndTheFallbackDrawAGlyph) {
  testing_support::qtApplication();
  // The last name is unknown on purpose: it must still give a pixmap of the right size with
  // something drawn on it.
  for (const char* name : {"tray.full", "paintbrush", "sparkles", "globe", "wrench.adjustable", "lock",
                           "info", "gearshape", "no.such.symbol"}) {
    const QPixmap pixmap = settingsSymbolPixmap(name, 14, 2.0);
    // The size is measured in points, so the 28 by 28 pixels drawn at scale 2 come back as 14 by
    // 14.
    EXPECT_EQ(pixmap.deviceIndependentSize(), QSizeF(14, 14)) << name;
    EXPECT_TRUE(hasWhitePixel(pixmap)) << name;
  }
  // A title that is not in the list gets the gear and the same grey as the About tile.
  EXPECT_EQ(SettingsPaneIcons::symbolName("Bogus"), "gearshape");
  EXPECT_EQ(SettingsPaneIcons::iconColor("Bogus"), (SettingsIconColor{142, 142, 147}));
  EXPECT_EQ(SettingsPaneIcons::symbolName("sources"), "gearshape");  // exact titles only
}

TEST_F(QtSettingsWindowTest, PanesAreMadeOnceInSidebarOrderAndTheFirstShowsSources) {
  auto window = makeWindow();
  const std::vector<SettingsPaneDescriptor> descriptors = window->paneDescriptors();
  std::vector<std::string> titles;
  for (const SettingsPaneDescriptor& descriptor : descriptors) titles.push_back(descriptor.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Sources", "Appearance", "AI", "Web Server", "Maintenance",
                                              "Privacy", "About"}));
  EXPECT_EQ(descriptors[4].symbolName, "wrench.adjustable");
  // qobject_cast gives null for a missing pane and for one of another class, so each of these
  // lines checks both at once.
  EXPECT_NE(qobject_cast<AppearanceSettingsViewController*>(window->pane(SettingsPane::appearance)), nullptr);
  EXPECT_NE(qobject_cast<PrivacySettingsViewController*>(window->pane(SettingsPane::privacy)), nullptr);
  EXPECT_NE(qobject_cast<AboutSettingsViewController*>(window->pane(SettingsPane::about)), nullptr);
  EXPECT_NE(qobject_cast<MaintenanceSettingsViewController*>(window->pane(SettingsPane::maintenance)),
            nullptr);
  EXPECT_NE(qobject_cast<AISettingsViewController*>(window->pane(SettingsPane::ai)), nullptr);
  EXPECT_NE(qobject_cast<WebAccessSettingsViewController*>(window->pane(SettingsPane::webAccess)), nullptr);
  auto* sources = qobject_cast<SourcesSettingsViewController*>(window->pane(SettingsPane::sources));
  ASSERT_NE(sources, nullptr);
  EXPECT_TRUE(sources->isViewLoaded());

  EXPECT_EQ(window->selectedIndex(), 0);
  EXPECT_EQ(window->sidebar()->currentRow(), 0);
  auto* about = qobject_cast<SettingsPaneViewController*>(window->pane(SettingsPane::about));
  // The pane's controller already exists, but its view is loaded only when the pane is first
  // selected. Sources has its view from the start because it is the pane shown first.
  EXPECT_FALSE(about->isViewLoaded());
  window->selectPane(SettingsPane::about);
  EXPECT_TRUE(about->isViewLoaded());
}

TEST_F(QtSettingsWindowTest, SidebarAndShownPaneFollowEachOtherWithoutLooping) {
  auto window = makeWindow();
  window->show();
  settle();
  window->sidebar()->setCurrentRow(2);
  EXPECT_EQ(window->selectedIndex(), 2);
  // One entry for one change: if the pane's change came back through the sidebar as a new
  // selection, the row would be reported twice.
  EXPECT_EQ(reported, std::vector<int>{2});

  window->selectPane(SettingsPane::webAccess);
  EXPECT_EQ(window->selectedIndex(), 3);
  EXPECT_EQ(window->sidebar()->currentRow(), 3);
  // Row 2 must have been deselected; moving only the current row could leave two rows marked.
  EXPECT_EQ(window->sidebar()->selectedItems().size(), 1);
  EXPECT_EQ(reported, (std::vector<int>{2, 3}));

  // The pane already shown: nothing moves and nothing is reported.
  window->selectPane(SettingsPane::webAccess);
  // Row 3 is already current, and -1 and 7 lie just outside the valid rows 0 to 6. None of the
  // three may change the selection or report anything.
  window->sidebar()->selectRow(3);
  window->sidebar()->selectRow(-1);
  window->sidebar()->selectRow(7);
  EXPECT_EQ(reported, (std::vector<int>{2, 3}));
  EXPECT_EQ(window->selectedIndex(), 3);

  // Closing keeps the window with its pane.
  QWidget* shown = window->pane(SettingsPane::webAccess);
  window->close();
  window->show();
  settle();
  EXPECT_EQ(window->selectedIndex(), 3);
  // The same pointer as before closing, so the pane was kept and not built again.
  EXPECT_EQ(window->pane(SettingsPane::webAccess), shown);
}

TEST_F(QtSettingsWindowTest, WindowStays1000WideAndOnlyItsPositionIsKeptBetweenRuns) {
  // Stored as x, y, width and height. The position 100, 120 is used, while 1200 by 900 gives way
  // to the opening size of 1000 by 680.
  defaults.setString(SettingsWindowController::kFrameKey, "100 120 1200 900");
  auto window = makeWindow();
  EXPECT_EQ(window->geometry(), QRect(100, 120, 1000, 680));
  EXPECT_EQ(window->minimumSize(), QSize(1000, 480));
  EXPECT_EQ(window->maximumWidth(), 1000);
  window->show();
  settle();
  EXPECT_EQ(window->width(), 1000);

  // The width is forced back to 1000, but 700 is above the minimum height of 480 and is kept.
  window->resize(1200, 700);
  window->reclampAndLayout();
  EXPECT_EQ(window->size(), QSize(1000, 700));
  window->move(300, 200);
  settle();
  window->close();
  const std::optional<std::string> stored = defaults.string(SettingsWindowController::kFrameKey);
  ASSERT_TRUE(stored.has_value());
  const std::optional<FrameRect> frame = main_window_frame::parseFrameString(*stored);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 1000);
  // The height is written to the settings even though it is not restored: the next window opens
  // 680 high, not 700.
  EXPECT_EQ(frame->height, 700);

  // A second window on the same settings plays the next run. It is compared with the stored
  // position rather than with 300, 200, because the window system may have put the first one
  // elsewhere.
  auto next = makeWindow();
  EXPECT_EQ(next->geometry(), QRect(frame->x, frame->y, 1000, 680));
}

// Without a position kept from an earlier run (a new user's first Settings), the window opens
// centred over the window it was opened from, as far as the screen's area lets it be, instead of
// where the window manager finds room (openbox: the screen's top-left corner); hidden and shown
// again, it stays where it was. Run on xcb under openbox too, whose 1152 by 720 screen holds it.
TEST_F(QtSettingsWindowTest, WithoutAKeptPositionItOpensCentredOverTheWindowItWasOpenedFrom) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget main;
  // The opener's centre lies 60 to the right of the area's centre, so a window centred on the
  // screen would fail. On a screen 1152 wide the opener spans 336 to 936 with its centre at 636,
  // and a window 1000 wide centred there runs from 136 to 1136, which still fits.
  main.setGeometry(area.x() + area.width() / 2 - 240, area.y() + 60, 600, area.height() / 2);
  main.show();
  // makeWindow() passes no opener, so the main window has to be the active one before the settings
  // window is shown.
  QApplication::setActiveWindow(&main);
  ASSERT_TRUE(testing_support::runLoopUntil([&] { return QApplication::activeWindow() == &main; }));
  auto window = makeWindow();
  window->show();
  // geometry() leaves out the title bar and borders, so they are added back. windowHandle() is
  // null until the native window exists, so this may be used only on windows that have been shown.
  const auto frameOf = [](const QWidget& shown) {
    return shown.geometry().marginsAdded(shown.windowHandle()->frameMargins());
  };
  const auto offset = [&] { return frameOf(*window).center().x() - frameOf(main).center().x(); };
  ASSERT_TRUE(testing_support::runLoopUntil([&] { return window->isVisible(); }));
  if (frameOf(*window).width() <= area.width() && frameOf(*window).height() <= area.height()) {
    // The result is dropped on purpose: this only gives the window system time to place the
    // window, and the checks below then report the actual numbers.
    testing_support::runLoopUntil([&] { return std::abs(offset()) <= 2; }, std::chrono::seconds(2));
    const QRect frame = frameOf(*window);
    EXPECT_TRUE(area.contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    EXPECT_LE(std::abs(offset()), 2) << frame.x() << " over " << frameOf(main).x();
  } else {
    // The offscreen screen is 800 by 600.
    GTEST_LOG_(INFO) << "the screen is too small for the window to be placed";
  }

  // Moved by the user, hidden and shown again: where the user put it, not over its opener again.
  window->move(window->x() - 30, window->y());
  settle();
  // Read back after settling, since the window may not land exactly where it was asked to go.
  // Reopening over the opener would be off by about 30, far beyond the allowed 2.
  const QPoint moved = window->pos();
  window->close();
  window->show();
  settle();
  EXPECT_LE((window->pos() - moved).manhattanLength(), 2);
}

TEST(SettingsWindowFrame, OnlyAStoredPositionOnAScreenIsRestoredAtTheFixedSize) {
  // Two screens side by side, the second covering x from 1920 up to 3200.
  const std::vector<FrameRect> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  using Frame = std::optional<FrameRect>;
  // The point 2000, 50 lies on the second screen, so it is kept, and the stored size is replaced
  // by 1000 by 680.
  EXPECT_EQ(SettingsWindowController::restoredFrame(std::string("2000 50 1200 900"), screens),
            (Frame{{2000, 50, 1000, 680}}));
  // Spaces around the numbers are accepted, and with no screens given the position is taken as it
  // stands.
  EXPECT_EQ(SettingsWindowController::restoredFrame(std::string(" 10 20 300 200 "), {}),
            (Frame{{10, 20, 1000, 680}}));
  // Off both screens gives no frame at all, not one moved back into view; unreadable text and a
  // missing value end the same way.
  EXPECT_EQ(SettingsWindowController::restoredFrame(std::string("5000 5000 1000 680"), screens),
            std::nullopt);
  EXPECT_EQ(SettingsWindowController::restoredFrame(std::string("junk"), screens), std::nullopt);
  EXPECT_EQ(SettingsWindowController::restoredFrame(std::nullopt, screens), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
