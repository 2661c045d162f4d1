// The launcher tiles and the timeline's empty-state panel under the offscreen platform.
#include "ui/qt/SourceLauncherView.h"

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QPushButton>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "ui/qt/timeline/TimelineSourceLauncherEmptyStateView.h"

namespace quorvel {
namespace {

// The tiles are expected in the order of kAllSourceLaunchActions, which the name and title lists
// below spell out, so adding or reordering an action means changing both lists.
TEST(SourceLauncherViewTest, OneTilePerActionInOrderEachHandingItsActionToTheHost) {
  testing_support::qtApplication();
  SourceLauncherView launcher("Add Sources", "Connect the places to read from.",
                              SourceLauncherView::ContentAlignment::leading);
  EXPECT_EQ(launcher.titleLabel().text(), "Add Sources");
  EXPECT_EQ(launcher.subtitleLabel().text(), "Connect the places to read from.");
  // Fatal on a mismatch, because the next step indexes the first tile.
  ASSERT_EQ(launcher.tileButtons().size(), kAllSourceLaunchActions.size());

  // Without a handler a click does nothing.
  launcher.tileButtons()[0]->click();

  std::vector<SourceLaunchAction> chosen;
  // The handler holds chosen by reference, so clearing the vector further down also resets what
  // the disabled tiles are checked against.
  launcher.onSelectAction = [&](SourceLaunchAction action) { chosen.push_back(action); };
  std::vector<std::string> names;
  std::vector<std::string> titles;
  for (SourceLauncherTileButton* tile : launcher.tileButtons()) {
    names.push_back(tile->objectName().toStdString());
    titles.push_back(tile->text().toStdString());
    tile->click();
  }
  // One comparison covers order, count and identity: a tile that reported twice, or reported its
  // neighbour's action, would make the vectors differ.
  EXPECT_EQ(chosen,
            std::vector<SourceLaunchAction>(kAllSourceLaunchActions.begin(), kAllSourceLaunchActions.end()));
  EXPECT_EQ(names, (std::vector<std::string>{"ui.source_launcher.folder", "ui.source_launcher.obsidian",
                                             "ui.source_launcher.mail", "ui.source_launcher.feedbin",
                                             "ui.source_launcher.safari", "ui.source_launcher.chrome"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Folder", "Obsidian", "Mail", "Feedbin", "Safari", "Chrome"}));

  for (SourceLauncherTileButton* tile : launcher.tileButtons()) {
    EXPECT_EQ(tile->size(), QSize(88, 88));
    EXPECT_EQ(tile->toolTip().toStdString(), sourceLaunchActionText(tile->launchAction()).caption);
  }
  EXPECT_EQ(SourceLauncherTileButton::chipColor(SourceLaunchAction::feedbin), QColor(255, 55, 95));

  // Disabled tiles take no clicks; enabling them again restores all six.
  chosen.clear();
  // click() on a disabled button emits nothing, so chosen stays empty although each tile is
  // clicked again.
  launcher.setLaunchersEnabled(false);
  for (SourceLauncherTileButton* tile : launcher.tileButtons()) {
    EXPECT_FALSE(tile->isEnabled());
    tile->click();
  }
  EXPECT_TRUE(chosen.empty());
  launcher.setLaunchersEnabled(true);
  for (SourceLauncherTileButton* tile : launcher.tileButtons()) EXPECT_TRUE(tile->isEnabled());
}

TEST(SourceLauncherTileButtonTest, KnownSymbolsDrawThemselvesAndUnknownOnesTheTray) {
  testing_support::qtApplication();
  for (SourceLaunchAction action : kAllSourceLaunchActions) {
    const std::string_view symbol = sourceLaunchActionText(action).systemSymbolName;
    EXPECT_EQ(SourceLauncherTileButton(action).iconSymbolName(), symbol);
  }
  // Asked of the static function, since no action in the list carries an unknown symbol.
  EXPECT_EQ(SourceLauncherTileButton::shownSymbolName("no.such.symbol"), "tray.full");
}

// setColor without a colour group writes the active, inactive and disabled groups alike, so
// disabling a tile cannot change the colours it reads from this palette.
QPalette paletteOf(QColor window, QColor text, QColor accent, QColor mid) {
  QPalette palette;
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Highlight, accent);
  palette.setColor(QPalette::Mid, mid);
  return palette;
}

// QColor keeps 16 bits per channel and compares them exactly, so the expected alpha must come from
// setAlphaF: 0.08 is stored as 5243 of 65535, while an alpha rounded to 20 of 255 would be 5140
// and compare unequal.
QColor withAlpha(QColor color, float alpha) {
  color.setAlphaF(alpha);
  return color;
}

TEST(SourceLauncherTileButtonTest, TheLookFollowsPressHoverAndAPaletteChangeWhateverTheEnabledState) {
  testing_support::qtApplication();
  const QColor accent(0, 122, 255);
  const QColor mid(128, 128, 128);
  const QPalette light = paletteOf(Qt::white, Qt::black, accent, mid);
  const QPalette dark = paletteOf(QColor(30, 30, 30), Qt::white, accent, mid);

  SourceLauncherTileButton tile(SourceLaunchAction::folder);
  tile.setPalette(light);
  EXPECT_EQ(tile.look().background, QColor(Qt::white));
  EXPECT_EQ(tile.look().border, withAlpha(mid, 0.65f));
  // The same tile, not a rebuilt one, resolves its look again from the new palette.
  tile.setPalette(dark);
  // The dark background is a colour of its own, not the palette's window colour of 30, 30, 30.
  EXPECT_EQ(tile.look().background, QColor(44, 44, 46));
  tile.setPalette(light);
  EXPECT_EQ(tile.look().background, QColor(Qt::white));

  // Set directly, since the tile is never shown here and an enter event tints only in the active
  // window.
  tile.setHovering(true);
  EXPECT_EQ(tile.look().background, withAlpha(accent, 0.08f));
  EXPECT_EQ(tile.look().border, withAlpha(mid, 0.95f));
  // Pressed wins over hovering for the background; hovering alone decides the border.
  QTest::mousePress(&tile, Qt::LeftButton);
  EXPECT_EQ(tile.look().background, withAlpha(accent, 0.14f));
  EXPECT_EQ(tile.look().border, withAlpha(mid, 0.95f));
  // Both states have to end before the resting background returns; with either left on, the accent
  // tint would still show.
  QTest::mouseRelease(&tile, Qt::LeftButton);
  tile.setHovering(false);
  EXPECT_EQ(tile.look().background, QColor(Qt::white));

  // A disabled tile still tints under the pointer.
  tile.setEnabled(false);
  tile.setHovering(true);
  EXPECT_EQ(tile.look().background, withAlpha(accent, 0.08f));
}

TEST(SourceLauncherTileButtonTest, ThePointerTintsOnlyInTheActiveWindow) {
  testing_support::qtApplication();
  SourceLauncherView launcher("Add Sources", "", SourceLauncherView::ContentAlignment::leading);
  SourceLauncherTileButton& tile = *launcher.tileButtons()[0];
  // Sent by hand, so the result does not depend on where the real pointer is. sendEvent takes no
  // ownership, which lets one enter event on the stack serve twice.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QEvent leave(QEvent::Leave);

  // Never shown, so never the active window.
  QCoreApplication::sendEvent(&tile, &enter);
  EXPECT_FALSE(tile.isHovering());

  launcher.show();
  launcher.activateWindow();
  // Activation arrives through the event loop, so the test waits for it; without it the enter
  // event below would be ignored as above.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&launcher));
  QCoreApplication::sendEvent(&tile, &enter);
  EXPECT_TRUE(tile.isHovering());
  QCoreApplication::sendEvent(&tile, &leave);
  EXPECT_FALSE(tile.isHovering());
}

// At any width the empty state is given (the timeline beside the sidebar leaves it little room in a
// small window), the six tiles lie inside it in rows, none covering another, each name whole: one row
// where 568 fit, more below that, centred; a leading launcher keeps its rows to the left.
TEST(TimelineSourceLauncherEmptyStateViewTest, TheTilesFlowIntoRowsWithoutOverlapAtEveryWidth) {
  testing_support::qtApplication();
  struct Case {
    int width;
    int rows;
  };
  // Tiles are 88 wide with gaps of 8, so six need 568, three need 280 and two need 184. At 250 two
  // fit, giving three rows. At 200 the tiles still stand singly, because the panel keeps more than
  // 16 of the width for itself.
  for (const Case& c : std::vector<Case>{{860, 1}, {604, 1}, {560, 2}, {250, 3}, {200, 6}, {124, 6}}) {
    SCOPED_TRACE(c.width);
    TimelineSourceLauncherEmptyStateView view;
    // The height is asked for first and then given, so the containment check below also proves
    // that heightForWidth counts enough rows.
    const int height = view.heightForWidth(c.width);
    ASSERT_GT(height, 0);
    view.resize(c.width, height);
    view.show();
    // Lays the tiles out now, so the positions read below are final without running the event
    // loop.
    view.layout()->activate();
    std::vector<QRect> tiles;
    std::vector<int> rowTops;
    for (const SourceLauncherTileButton* tile : view.sourceLauncherView().tileButtons()) {
      // The tiles sit deeper than direct children, so their positions are mapped into the view
      // before being compared with its rectangle.
      const QRect shown(tile->mapTo(&view, QPoint(0, 0)), tile->size());
      EXPECT_TRUE(view.rect().contains(shown)) << tile->text().toStdString();
      // Compared with the earlier tiles only, which covers each pair once.
      for (const QRect& other : tiles) EXPECT_FALSE(other.intersects(shown)) << tile->text().toStdString();
      tiles.push_back(shown);
      // A row is a distinct top edge, so tiles of one row must line up to the pixel or they count
      // as an extra row.
      if (std::find(rowTops.begin(), rowTops.end(), shown.top()) == rowTops.end())
        rowTops.push_back(shown.top());
      // The title's room inside the tile holds the whole name.
      const QFontMetrics metrics(tile->font());
      EXPECT_LE(metrics.horizontalAdvance(tile->text()), SourceLauncherTileButton::kSize - 20)
          << tile->text().toStdString();
    }
    EXPECT_EQ(static_cast<int>(rowTops.size()), c.rows);
    // Centred: the first row is as far from the left edge as from the right one.
    QRect firstRow;
    // Uniting with a null rectangle gives the other one, so firstRow grows from the first tile.
    for (const QRect& tile : tiles)
      if (tile.top() == tiles.front().top()) firstRow |= tile;
    // QRect's right() is the last pixel inside, hence the 1 taken off. At 860 a row of 568 runs
    // from 146 to 713, leaving 146 on both sides; an odd remainder may differ by one.
    EXPECT_LE(std::abs(firstRow.left() - (view.width() - 1 - firstRow.right())), 1);
  }

  SourceLauncherView leading("Add Sources", "Connect the places to read from.",
                             SourceLauncherView::ContentAlignment::leading);
  leading.resize(300, leading.heightForWidth(300));
  leading.show();
  leading.layout()->activate();
  for (const SourceLauncherTileButton* tile : leading.tileButtons()) {
    EXPECT_TRUE(leading.rect().contains(tile->geometry().translated(tile->parentWidget()->pos())));
    // Columns start at multiples of 96, the tile plus its gap. Three tiles fill 280 of 300, so a
    // centred row would start at 10 and fail.
    EXPECT_EQ(tile->x() % (SourceLauncherTileButton::kSize + SourceLauncherTileGrid::kSpacing), 0);
  }
}

TEST(TimelineSourceLauncherEmptyStateViewTest, TilesAndTheDemoButtonReachTheCurrentHandlers) {
  testing_support::qtApplication();
  TimelineSourceLauncherEmptyStateView view;
  SourceLauncherView& launcher = view.sourceLauncherView();
  EXPECT_EQ(launcher.titleLabel().text(), "Start Filling This Set");
  EXPECT_EQ(launcher.subtitleLabel().text(),
            "Browser Clips are included automatically in every Set. Add a source, or open the bundled Demo.");
  // The mask drops any vertical flag the alignment also carries.
  EXPECT_EQ(launcher.titleLabel().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

  // The handler set after creation is the one a tile reaches.
  std::vector<SourceLaunchAction> chosen;
  view.onSelectAction = [&](SourceLaunchAction action) { chosen.push_back(action); };
  // Index 4 is Safari in the order the first test pins.
  launcher.tileButtons()[4]->click();
  EXPECT_EQ(chosen, std::vector<SourceLaunchAction>{SourceLaunchAction::safari});

  int demos = 0;
  view.onOpenDemoSet = [&] { ++demos; };
  QPushButton& demo = view.openDemoSetButton();
  EXPECT_EQ(demo.text(), "Open Demo Set");
  demo.click();
  EXPECT_EQ(demos, 1);
  // The same button is relabelled and disabled, not replaced, so the reference taken above stays
  // good for the checks that follow.
  view.setOpenDemoSetInProgress(true);
  EXPECT_EQ(demo.text(), "Opening Demo Set...");
  EXPECT_FALSE(demo.isEnabled());
  view.setOpenDemoSetInProgress(false);
  EXPECT_EQ(demo.text(), "Open Demo Set");
  EXPECT_TRUE(demo.isEnabled());
}

}  // namespace
}  // namespace quorvel
