// The timeline table's keys, right-click and double click under the offscreen platform: select
// all, Shift ignored on the arrows, Tab out of the table, Return and Space and when they do nothing, Quick
// Look kept on the moved-to item, which rows a right-click selects and whether the coordinator's menu opens,
// and the Qt menu made from a coordinator menu (tool tips, enabled states, a late change).
#include "ui/qt/timeline/TimelineTableView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "core/net/Url.h"
#include "ui/ItemOpening.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/timeline/TimelineContextMenuQt.h"
#include "ui/timeline/TimelineContextMenu.h"
#include "ui/timeline/TimelineCoordinatorDatabase.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace testing_support;
using Ids = std::vector<std::int64_t>;

// Sends synthetic key, mouse and context-menu events to a table with an installed coordinator and
// reads the result from the selection, the menus parented to the view, and recorders. Two
// recorders keep the ways of opening apart: opening.opened takes ids the table passes to
// ItemOpening, while the fixture's opened takes ids from the coordinator's onOpen callback.
// Selections are given in rows but recorders hold item ids, and with two header rows on top the id
// is the row minus one, so row 3 is item 2. Recorders accumulate within a test, so later checks
// compare against earlier entries unless the list is cleared.
class RecordingItemOpening final : public ItemOpening {
 public:
  void openItem(std::int64_t itemId) override { opened.push_back(itemId); }
  void openAddress(const Url& /*url*/, std::string_view /*trigger*/) override {}
  bool isOpenableWebAddress(const Url& /*url*/) const override { return false; }
  Ids opened;
};

// The database base stands before the world base because bases are constructed in the order
// listed, and the world's constructor is given the address of the database.
class TimelineTableViewKeysTest : public testing::Test,
                                  public TimelineCoordinatorDatabase,
                                  public TimelineCoordinatorWorld {
 protected:
  TimelineTableViewKeysTest() : TimelineCoordinatorWorld(&db.db()) {
    view.resize(400, 300);
    view.setItemOpening(&opening);
    view.setQuickLook(&parts.quickLook);
    view.show();
    coordinator->callbacks().onOpen = [this](std::int64_t id) { opened.push_back(id); };
    onMain([&] { coordinator->install(view); });
    // 0 day, 1 daypart, 2 to 5 items 1 to 4.
    show(dayOfItems("2025-03-14", {1, 2, 3, 4}));
  }
  // Menus go first, then the remaining queued work runs while the view, the recorders and the
  // coordinator still exist, since members and bases are destroyed only after this body. The list
  // of menus is a separate copy, so deleting children does not disturb the loop.
  ~TimelineTableViewKeysTest() override {
    for (QMenu* menu : view.findChildren<QMenu*>()) delete menu;
    settle();
  }
  // Work from one queue may post to the other, so the loop ends only after a pass in which both
  // ran nothing. The sum makes each pass run both queues, where a short-circuiting test could skip
  // the second.
  void settle() {
    while (manual.runUntilIdle() + dbQueues.runUntilIdle() > 0) {
    }
  }
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    onMain([&] { QTest::keyClick(&view, key, modifiers); });
  }
  void select(const Ids& rows) {
    onMain([&] { view.selectRowIndexes(rows, false); });
  }
  // The event goes straight to the viewport with no mouse press before it, so any change of
  // selection comes from the context-menu handling itself. The height y is in viewport
  // coordinates, as rowY returns it.
  void rightClick(int y) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, y),
                            view.viewport()->mapToGlobal(QPoint(20, y)));
    onMain([&] { QCoreApplication::sendEvent(view.viewport(), &event); });
  }
  int rowY(int row) const { return view.rowViewportPosition(row) + view.rowHeight(row) / 2; }
  QList<QMenu*> menus() const { return view.findChildren<QMenu*>(); }

  // Must stay declared above the view: members are initialised in this order, and a widget cannot
  // be created before the application object.
  QCoreApplication& application = qtApplication();
  TimelineTableView view;
  RecordingItemOpening opening;
  Ids opened;
};

TEST_F(TimelineTableViewKeysTest, SelectAllAndArrowsIgnoreShift) {
  key(Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(view.selectedRowIndexes(), (Ids{2, 3, 4, 5}));
  // Starts from a selected header to show that select all drops it instead of adding the items to
  // it.
  select({0});
  key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(view.selectedRowIndexes(), (Ids{2, 3, 4, 5}));

  select({2});
  key(Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(view.selectedRowIndexes(), Ids{3}) << "moves without extending";
}

TEST_F(TimelineTableViewKeysTest, ReturnOpensOneSelectedItemOnly) {
  QSignalSpy activated(&view, &QAbstractItemView::activated);
  // With two items selected the key is swallowed: neither the opener nor the table's standard
  // handling may see it.
  select({2, 3});
  key(Qt::Key_Return);
  EXPECT_EQ(opening.opened, Ids{});
  EXPECT_EQ(activated.count(), 0);

  select({3});
  key(Qt::Key_Enter);
  EXPECT_EQ(opening.opened, Ids{2});

  select({0});
  // The standard handling of Return acts on the current index, not the selection, so the header is
  // made current; NoUpdate leaves the selection as it is.
  onMain([&] {
    view.selectionModel()->setCurrentIndex(view.model()->index(0, 0), QItemSelectionModel::NoUpdate);
  });
  key(Qt::Key_Return);
  EXPECT_EQ(opening.opened, Ids{2});
  EXPECT_EQ(activated.count(), 1) << "a header reaches the table's standard handling";
}

TEST_F(TimelineTableViewKeysTest, SpaceTogglesQuickLookOnTheLastSelectedItem) {
  key(Qt::Key_Space);
  select({0});
  key(Qt::Key_Space);
  EXPECT_EQ(parts.quickLook.shownItems, Ids{});

  // Rows 2 and 4 are items 1 and 3; the lower row decides, so item 3 is shown.
  select({2, 4});
  key(Qt::Key_Space);
  EXPECT_EQ(parts.quickLook.shownItems, Ids{3});
  key(Qt::Key_Space);
  EXPECT_FALSE(parts.quickLook.showing);
}

TEST_F(TimelineTableViewKeysTest, ASpaceShortcutOfTheWindowLeavesSpaceToTheTable) {
  QWidget window;
  QWidget other(&window);
  other.setFocusPolicy(Qt::StrongFocus);
  view.setParent(&window);
  // The fixture owns the view: it leaves the window before the window goes.
  struct GiveBack {
    TimelineTableView& view;
    ~GiveBack() { view.setParent(nullptr); }
  } giveBack{view};
  // Setting a new parent hides a widget, so the view has to be shown again.
  view.show();
  window.show();
  int shortcutHits = 0;
  QShortcut shortcut(QKeySequence(Qt::Key_Space), &window);
  QObject::connect(&shortcut, &QShortcut::activated, [&] { ++shortcutHits; });
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  // Proves first that the shortcut works in this window; otherwise the unchanged count after the
  // table's press would mean nothing.
  other.setFocus();
  onMain([&] { QTest::keyClick(&other, Qt::Key_Space); });
  EXPECT_EQ(shortcutHits, 1) << "elsewhere in the window the shortcut takes Space";

  select({2});
  view.setFocus();
  onMain([&] { QTest::keyClick(&view, Qt::Key_Space); });
  EXPECT_EQ(shortcutHits, 1);
  EXPECT_EQ(parts.quickLook.shownItems, Ids{1}) << "Quick Look toggled once, by the table";
}

TEST_F(TimelineTableViewKeysTest, TabLeavesTheTableForTheNextPaneAndShiftTabForTheOneBefore) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* before = new QLineEdit(&window);
  auto* after = new QLineEdit(&window);
  layout->addWidget(before);
  // The layout makes the window the view's parent, and a window deletes its children. The view is
  // a fixture member, so GiveBack, declared after the window and thus destroyed before it, takes
  // the view out again.
  layout->addWidget(&view);
  layout->addWidget(after);
  struct GiveBack {
    TimelineTableView& view;
    ~GiveBack() { view.setParent(nullptr); }
  } giveBack{view};
  QWidget::setTabOrder(before, &view);
  QWidget::setTabOrder(&view, after);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  select({3});
  // Each press starts by taking the focus back, because the Tab before it moved the focus to a
  // neighbour.
  const auto focusTableAndPress = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
    view.setFocus();
    EXPECT_TRUE(view.hasFocus());
    onMain([&] { QTest::keyClick(&view, key, modifiers); });
  };
  focusTableAndPress(Qt::Key_Tab, Qt::NoModifier);
  EXPECT_TRUE(after->hasFocus());
  EXPECT_EQ(view.selectedRowIndexes(), Ids{3}) << "Tab selects no other row";
  focusTableAndPress(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(before->hasFocus());
  EXPECT_EQ(view.selectedRowIndexes(), Ids{3});

  // The arrows still move between rows.
  focusTableAndPress(Qt::Key_Down, Qt::NoModifier);
  EXPECT_EQ(view.selectedRowIndexes(), Ids{4});
  EXPECT_TRUE(view.hasFocus());
}

TEST_F(TimelineTableViewKeysTest, DownKeepsQuickLookOnTheNextItemOnceAndStopsAtTheLast) {
  parts.quickLook.showing = true;
  select({2});
  // Selecting a row may itself report an update, so the list is emptied to count only what the key
  // press causes.
  parts.quickLook.updatedItems.clear();
  key(Qt::Key_Down);
  EXPECT_EQ(view.selectedRowIndexes(), Ids{3});
  EXPECT_EQ(parts.quickLook.updatedItems, Ids{2}) << "one update per press";
  parts.quickLook.updatedItems.clear();
  key(Qt::Key_Up);
  EXPECT_EQ(parts.quickLook.updatedItems, Ids{1});

  select({5});
  parts.quickLook.updatedItems.clear();
  key(Qt::Key_Down);
  EXPECT_EQ(view.selectedRowIndexes(), Ids{5});
  EXPECT_EQ(parts.quickLook.updatedItems, Ids{});
}

TEST_F(TimelineTableViewKeysTest, RightClickSelectsTheRowUnlessSelectedAndOpensItsMenu) {
  select({2, 3, 4});
  rightClick(rowY(5));
  EXPECT_EQ(view.selectedRowIndexes(), Ids{5});
  ASSERT_EQ(menus().size(), 1U);
  EXPECT_EQ(menus().front()->actions().front()->text(), "Open");
  // Deleted by hand so that the next count sees only the menu of the next click.
  delete menus().front();

  select({2, 3, 4});
  rightClick(rowY(3));
  EXPECT_EQ(view.selectedRowIndexes(), (Ids{2, 3, 4}));
  ASSERT_EQ(menus().size(), 1U);
  EXPECT_EQ(menus().front()->actions()[2]->text(), "Export as Markdown Files");
  delete menus().front();

  rightClick(rowY(5) + 200);
  EXPECT_EQ(menus().size(), 0) << "below the last row there is no coordinator menu";
}

TEST_F(TimelineTableViewKeysTest, DoubleClickOpensTheClickedFinishedItem) {
  onMain([&] { QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, rowY(3))); });
  EXPECT_EQ(opened, Ids{}) << "still pending";
  // The same four items again, with only row 3, item 2, changed to finished; an identical double
  // click now opens it, so the outcome depends on the applied snapshot.
  FlatTimelineSnapshot finished = dayOfItems("2025-03-14", {1, 2, 3, 4});
  auto& item = std::get<FlatTimelineSnapshot::ItemRow>(finished.rows[3].value);
  item.processingState = 8;
  item.contentSig = 2;
  onMain([&] { coordinator->applySnapshotImmediate(finished, std::nullopt); });
  onMain([&] { QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, rowY(3))); });
  EXPECT_EQ(opened, Ids{2});
}

TEST_F(TimelineTableViewKeysTest, TheQtMenuFollowsTheModelUntilItCloses) {
  auto model = std::make_shared<TimelineMenu>();
  model->autoenablesItems = false;
  model->entries = {TimelineMenuEntry{.title = "Open",
                                      .action = TimelineMenuAction::open,
                                      .representedObject = std::int64_t{1},
                                      .enabled = true},
                    TimelineMenuEntry::separator(),
                    TimelineMenuEntry{.title = "Delete",
                                      .action = TimelineMenuAction::deleteSelected,
                                      .enabled = false,
                                      .toolTip = "Delete in source app"}};
  QMenu* menu = makeTimelineContextMenu(model, coordinator, &view);
  EXPECT_TRUE(menu->toolTipsVisible());
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_FALSE(actions[2]->isEnabled());
  EXPECT_EQ(actions[2]->toolTip(), plainTextToolTip("Delete in source app"));

  model->entries[0].title = "Open in Mail";
  // Changing the entry alone does not reach the menu; this callback with the entry's index does.
  // The existing QAction is updated in place, which is why the pointers taken earlier show the new
  // text.
  model->onEntryChanged(0);
  EXPECT_EQ(actions[0]->text(), "Open in Mail");
  // An ampersand in a title is shown as one, not taken for a mnemonic.
  model->entries[0].title = "Regenerate Title, Tags & Summary";
  model->onEntryChanged(0);
  EXPECT_EQ(actions[0]->text(), "Regenerate Title, Tags && Summary");
  EXPECT_EQ(actions[0]->iconText(), "Regenerate Title, Tags & Summary");
  model->entries[0].title = "Open in Mail";
  model->onEntryChanged(0);

  // The trigger runs through the coordinator, which reports the entry's represented id 1 to
  // onOpen.
  onMain([&] { actions[0]->trigger(); });
  EXPECT_EQ(opened, Ids{1});

  // After the reset only the menu may still own the model. Expiry also shows that the model's own
  // callback holds no owning pointer back to it, which would keep it alive for good.
  std::weak_ptr<TimelineMenu> weak = model;
  model.reset();
  delete menu;
  EXPECT_TRUE(weak.expired()) << "a late details read finds the closed menu gone";
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
