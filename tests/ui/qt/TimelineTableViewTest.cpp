// The timeline's Qt table under the coordinator, offscreen: its configuration, a selection that
// paints nothing of its own, the model's signals for a same-order diff and for an order change,
// QAbstractItemModelTester silent over many random snapshot pairs, selection kept across reloads,
// the geometry the coordinator reads, and which scrolling reaches the coordinator as the user's.
#include "ui/qt/timeline/TimelineTableView.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QImage>
#include <QListWidget>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "ui/qt/TimelineModelRows.h"
#include "ui/qt/timeline/TimelineTableModel.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;

// Warnings and worse that Qt reports while one is in scope (the model tester's among them).
class QtWarningRecorder {
 public:
  // qInstallMessageHandler takes a plain function pointer, so the lambda captures nothing and
  // finds its recorder through the static slot. The slot is filled first, so a message that
  // arrives right after the install has somewhere to go.
  QtWarningRecorder() {
    recorder() = this;
    previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
      if (type != QtDebugMsg && type != QtInfoMsg) recorder()->messages.push_back(message.toStdString());
    });
  }
  // The old handler goes back before the slot is cleared; the other way round, a message in
  // between would be recorded through a null pointer.
  ~QtWarningRecorder() {
    qInstallMessageHandler(previous_);
    recorder() = nullptr;
  }
  QtWarningRecorder(const QtWarningRecorder&) = delete;
  QtWarningRecorder& operator=(const QtWarningRecorder&) = delete;

  std::vector<std::string> messages;

 private:
  static QtWarningRecorder*& recorder() {
    static QtWarningRecorder* current = nullptr;
    return current;
  }
  QtMessageHandler previous_ = nullptr;
};

// Joins a shown view with the coordinator's test world. As a base class the world is built before
// the view and destroyed after it. The view's model writes its signals as short strings that a
// test compares in order.
class TimelineTableViewTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  TimelineTableViewTest() {
    view.resize(400, 300);
    view.show();
    const auto record = [this](std::string what) { signals.push_back(std::move(what)); };
    TimelineTableModel& model = view.timelineModel();
    // The aboutToBe signals fire before the rows change, so each number belongs to the list as the
    // earlier steps left it, not to the final list.
    QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved,
                     [record](const QModelIndex&, int first, int last) {
                       record("remove " + std::to_string(first) + "-" + std::to_string(last));
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeInserted,
                     [record](const QModelIndex&, int first, int last) {
                       record("insert " + std::to_string(first) + "-" + std::to_string(last));
                     });
    QObject::connect(
        &model, &QAbstractItemModel::dataChanged,
        [record](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
          record("changed " + std::to_string(topLeft.row()) + "-" + std::to_string(bottomRight.row()));
        });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [record] { record("reset"); });
  }

  void installView() {
    onMain([&] { coordinator->install(view); });
  }
  std::vector<std::string> modelIdentities() const { return modelRowIdentities(view.timelineModel()); }
  void expectModelMatchesSnapshot() {
    EXPECT_EQ(view.timelineModel().rowCount(), static_cast<int>(coordinator->snapshot().rows.size()));
    EXPECT_EQ(modelIdentities(), Coordinator::identities(coordinator->snapshot()));
  }

  // Before any widget.
  QCoreApplication& application = qtApplication();
  TimelineTableView view;
  std::vector<std::string> signals;
};

TEST_F(TimelineTableViewTest, IsOneColumnWithoutHeadersOrGridSelectingWholeRowsByThePixel) {
  installView();
  EXPECT_TRUE(view.horizontalHeader()->isHidden());
  EXPECT_TRUE(view.verticalHeader()->isHidden());
  EXPECT_FALSE(view.showGrid());
  EXPECT_EQ(view.selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_EQ(view.selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(view.verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
  EXPECT_EQ(view.numberOfColumns(), 1);
  EXPECT_EQ(view.enclosingVisibleHeight(), view.viewport()->height());
}

TEST_F(TimelineTableViewTest, ASelectedRowShowsOnlyItsDelegatesLook) {
  installView();
  show(dayOfItems("2025-03-14", {1, 2}));
  view.clearFocus();
  const QImage unselected = view.viewport()->grab().toImage();
  onMain([&] { view.selectRowIndexes({2}, false); });
  ASSERT_EQ(view.selectedRowIndexes(), std::vector<std::int64_t>{2});
  const QImage selected = view.viewport()->grab().toImage();
  // The view draws no panel or focus frame of its own: only the selected row changed, and it shows
  // the accent at half strength behind its cell.
  const QRect row = view.visualRect(view.timelineModel().index(2, 0));
  const QRect other = view.visualRect(view.timelineModel().index(3, 0));
  EXPECT_EQ(selected.copy(other), unselected.copy(other));
  QColor half = view.palette().color(QPalette::Active, QPalette::Highlight);
  // Sampled two pixels in from the right edge at mid height. Half strength is the mean of accent
  // and background: an accent red of 55 over 255 gives 155, and 153 to 157 passes, which leaves
  // room for rounding.
  const QColor base = unselected.pixelColor(row.right() - 2, row.center().y());
  const QColor shown = selected.pixelColor(row.right() - 2, row.center().y());
  EXPECT_NEAR(shown.red(), (half.red() + base.red()) / 2, 2);
  EXPECT_NEAR(shown.blue(), (half.blue() + base.blue()) / 2, 2);
}

TEST_F(TimelineTableViewTest, APatchedSelectedRowKeepsItsSelectionAndItsSelectedLook) {
  installView();
  show(dayOfItems("2025-03-14", {1, 2}));
  view.clearFocus();
  onMain([&] { view.selectRowIndexes({2}, false); });
  const QImage before = view.viewport()->grab().toImage();
  signals.clear();
  // Item 1 sits in row 2. The patch has to arrive as one change of that row; a reset would make
  // Qt's selection model drop the selection.
  onMain([&] { coordinator->applyProcessingState(1, 8); });
  EXPECT_EQ(signals, std::vector<std::string>{"changed 2-2"});
  EXPECT_EQ(view.selectedRowIndexes(), std::vector<std::int64_t>{2});
  EXPECT_EQ(coordinator->itemCellValues(2)->render.processingState, 8);
  const QImage after = view.viewport()->grab().toImage();
  // The selection's accent is still behind the cell, away from the processing dot that changed.
  const QRect row = view.visualRect(view.timelineModel().index(2, 0));
  EXPECT_EQ(after.pixelColor(row.right() - 2, row.center().y()),
            before.pixelColor(row.right() - 2, row.center().y()));
}

TEST_F(TimelineTableViewTest, ASameOrderDiffIsDescendingRemovalsThenAscendingInsertionsThenChanges) {
  installView();
  show(dayOfItems("2025-03-14", {1, 2, 3, 4, 5, 6, 7}));
  signals.clear();
  // Items 2, 3 and 6 go; 10 and 11 arrive on top and 12 after item 5; item 7 is retitled.
  FlatTimelineSnapshot after = dayOfItems("2025-03-14", {10, 11, 1, 4, 5, 12});
  after.rows.push_back(itemRow(7, 2, "Retitled"));
  diff(after);
  // Items 1 to 7 stood in rows 2 to 8. Item 6 leaves row 7 first, then 2 and 3 leave rows 3-4;
  // going from the bottom keeps the upper numbers valid. Items 1, 4, 5 and 7 are then in rows 2 to
  // 5, so 10 and 11 enter at 2-3, which pushes item 7 to row 7. Item 12 enters there, and item 7
  // ends in row 8, where its new title is the change.
  EXPECT_EQ(signals, (std::vector<std::string>{"remove 7-7", "remove 3-4", "insert 2-3", "insert 7-7",
                                               "changed 8-8"}));
  expectModelMatchesSnapshot();
  EXPECT_EQ(view.timelineModel().data(view.timelineModel().index(8, 0)).toString(), "Retitled");

  signals.clear();
  // Items 5 and 7 both stay but in the opposite order, which removals and insertions of other rows
  // cannot express, so the last signal must be a reset.
  diff(dayOfItems("2025-03-13", {7, 5}));
  EXPECT_EQ(signals.back(), "reset") << "two rows changed places";
  expectModelMatchesSnapshot();
}

TEST_F(TimelineTableViewTest, TheModelTesterStaysSilentOverRandomSnapshotPairs) {
  QtWarningRecorder warnings;
  // Built after the recorder and so destroyed before it, which keeps the handler in place for the
  // tester's whole life. Warning mode sends a broken model rule through Qt's message handler
  // instead of ending the process.
  QAbstractItemModelTester tester(&view.timelineModel(),
                                  QAbstractItemModelTester::FailureReportingMode::Warning);
  installView();
  std::mt19937 random(16110);
  for (int pair = 0; pair < 500; ++pair) {
    SCOPED_TRACE(pair);
    // Each diff starts from the snapshot the previous one left, so 500 pairs make 1000 successive
    // changes on one model.
    for (int side = 0; side < 2; ++side) {
      diff(randomSnapshot(random));
      expectModelMatchesSnapshot();
    }
    manual.runUntilIdle();
  }
  EXPECT_EQ(warnings.messages, std::vector<std::string>{});
}

TEST_F(TimelineTableViewTest, SelectionMovesWithItsRowsAndSurvivesAWholeReload) {
  installView();
  show(dayOfItems("2025-03-14", {1, 2, 3}));
  onMain([&] { view.selectRowIndexes({4, 2}, false); });
  EXPECT_EQ(view.selectedRowIndexes(), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(view.selectedRow(), 2) << "the row selected last";

  // The coordinator heard of the selection and puts its items back, top to bottom, after the diff.
  diff(dayOfItems("2025-03-14", {9, 1, 2, 3}));
  // Item 9 on top pushes items 1 and 3 from rows 2 and 4 to rows 3 and 5. Putting them back top to
  // bottom makes 5 the row selected last, where it was item 1's row before.
  EXPECT_EQ(view.selectedRowIndexes(), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(view.selectedRow(), 5);
  onMain([&] { view.reloadData(); });
  EXPECT_EQ(view.selectedRowIndexes(), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(view.selectedRow(), 5);

  // With true the rows are added to the selection instead of replacing it, and the added row 2
  // becomes the one selected last although it lies above the others.
  onMain([&] { view.selectRowIndexes({2}, true); });
  EXPECT_EQ(view.selectedRowIndexes(), (std::vector<std::int64_t>{2, 3, 5}));
  EXPECT_EQ(view.selectedRow(), 2);
  onMain([&] { view.deselectAll(); });
  EXPECT_EQ(view.selectedRow(), -1);
}

TEST_F(TimelineTableViewTest, ABatchOfManyRunsIsOneResetThatLeavesRowsSelectionAndHeightsAsRunsWould) {
  installView();
  int cleared = 0;
  coordinator->callbacks().onClearSelection = [&] { ++cleared; };
  // Two days of 60 items each.
  const auto twoDays = [](const std::function<bool(std::int64_t)>& keep, std::int64_t newAfterEvery) {
    std::vector<Row> rows;
    std::int64_t fresh = 1000;
    for (const auto& [day, first] : {std::pair{"2025-03-14", 1}, std::pair{"2025-03-13", 101}}) {
      // The range is a member of the temporary snapshot, which the loop's reference keeps alive
      // until the loop ends, so its rows can be moved out.
      for (Row& row : dayOfItems(day, {}).rows) rows.push_back(std::move(row));
      for (std::int64_t id = first; id < first + 60; ++id) {
        if (keep(id)) rows.push_back(itemRow(id));
        if (newAfterEvery > 0 && id % newAfterEvery == 0) rows.push_back(itemRow(fresh++));
      }
    }
    return snapshotOf(std::move(rows));
  };
  const auto all = [](std::int64_t) { return true; };
  struct Case {
    std::string name;
    std::function<bool(std::int64_t)> keep;
    std::int64_t newAfterEvery;
    bool reset;
    // The items selected before, top to bottom, and whether one of them goes.
    std::vector<std::int64_t> selected;
    bool selectionLosesARow;
  };
  // Dropping every tenth item makes 12 separate removals, six a day, and is still sent run by run.
  // Dropping every other makes 60 and adding after every third makes 40 insertions, and both must
  // come as a reset. Items 7 and 133 are odd and no multiple of ten, so they survive their cases;
  // item 8 is even and goes.
  const std::vector<Case> cases = {
      {"every tenth item goes", [](std::int64_t id) { return id % 10 != 0; }, 0, false, {7, 133}, false},
      {"every other item goes", [](std::int64_t id) { return id % 2 != 0; }, 0, true, {7, 133}, false},
      {"a new item after every third", all, 3, true, {7, 133}, false},
      {"both, and a selected row goes", [](std::int64_t id) { return id % 2 != 0; }, 3, true, {8}, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    show(twoDays(all, 0));
    std::vector<std::int64_t> rows;
    for (const std::int64_t id : test.selected) rows.push_back(*coordinator->rowIndexForItemId(id));
    onMain([&] { view.selectRowIndexes(rows, false); });
    cleared = 0;
    signals.clear();
    diff(twoDays(test.keep, test.newAfterEvery));
    EXPECT_EQ(!signals.empty() && signals.front() == "reset", test.reset);
    expectModelMatchesSnapshot();
    for (int row = 0; row < view.timelineModel().rowCount(); ++row) {
      ASSERT_EQ(view.rowHeight(row), static_cast<int>(coordinator->heightOfRow(row))) << row;
    }
    // Looked up again by item id, since the diff moved the rows. An item that is gone gives no
    // row, so the last case expects an empty selection and -1.
    std::vector<std::int64_t> expected;
    for (const std::int64_t id : test.selected) {
      if (const std::optional<std::int64_t> row = coordinator->rowIndexForItemId(id))
        expected.push_back(*row);
    }
    EXPECT_EQ(view.selectedRowIndexes(), expected);
    EXPECT_EQ(view.selectedRow(), expected.empty() ? -1 : expected.back()) << "the row selected last";
    EXPECT_EQ(cleared, test.selectionLosesARow ? 1 : 0) << "the coordinator hears only of a lost row";
  }

  // Without a selection the current row moves with its row too.
  show(twoDays(all, 0));
  // NoUpdate makes the row current without selecting it, so the current index is the one thing
  // that has to be carried across the reset.
  onMain([&] {
    view.deselectAll();
    view.selectionModel()->setCurrentIndex(
        view.timelineModel().index(static_cast<int>(*coordinator->rowIndexForItemId(133)), 0),
        QItemSelectionModel::NoUpdate);
  });
  signals.clear();
  diff(twoDays([](std::int64_t id) { return id % 2 != 0; }, 3));
  ASSERT_EQ(signals.front(), "reset");
  EXPECT_EQ(view.currentIndex().row(), *coordinator->rowIndexForItemId(133));
  EXPECT_EQ(view.selectedRowIndexes(), std::vector<std::int64_t>{});
}

TEST_F(TimelineTableViewTest, GeometryIsInContentPointsAndFollowsTheScrollBar) {
  installView();
  show(dayOfItems("2025-03-14", rangeOfIds(1, 98)));
  // A day row of 56 points and a daypart row of 42 come before the items' 28.
  const TimelineRect row10 = view.rectOfRow(10);
  EXPECT_EQ(row10.y, 56 + 42 + 8 * 28);
  EXPECT_EQ(row10.height, 28);
  EXPECT_EQ(view.rowsInRect({0, 0, 10, 84}), (TimelineRowRange{0, 2}));
  // Ranges are a first row and a length. From 98 to 182 is exactly three items, rows 2 to 4, and
  // row 5, which begins at 182, is not counted. From 168 to 196 cuts through rows 4 and 5, and
  // both count. 14000 lies past the end of the content at 98 + 98 * 28 = 2842.
  EXPECT_EQ(view.rowsInRect({0, 98, 10, 84}), (TimelineRowRange{2, 3}));
  EXPECT_EQ(view.rowsInRect({0, 98 + 28 * 2.5, 10, 28}), (TimelineRowRange{4, 2}));
  EXPECT_EQ(view.rowsInRect({0, 28 * 500, 10, 28}).length, 0);

  onMain([&] { view.scrollToPoint(0, row10.y + 7); });
  EXPECT_EQ(view.visibleRect().y, row10.y + 7);
  EXPECT_EQ(view.rowsInRect(view.visibleRect()).location, 10);
  onMain([&] { view.scrollRowToVisible(0); });
  EXPECT_EQ(view.verticalScrollBar()->value(), 0);
}

TEST_F(TimelineTableViewTest, TheUsersScrollBarActionsScrollAndTheCoordinatorsOwnPositionsDoNot) {
  installView();
  show(dayOfItems("2025-03-14", rangeOfIds(1, 98)));
  onMain([&] {
    view.scrollToPoint(0, 200);
    view.scrollRowToVisible(90);
  });
  EXPECT_FALSE(peer().isScrolling());

  const auto wheel = [&](QWidget& target, int delta) {
    const QPointF at(20, 20);
    // A plain mouse wheel: no pixel delta, an angle delta of 120 for one notch and no scroll
    // phase, so the event itself never says when the scrolling ends.
    QWheelEvent event(at, target.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    onMain([&] { QCoreApplication::sendEvent(&target, &event); });
  };
  // Another scroll area's wheel changes nothing here.
  QListWidget sidebar;
  for (int i = 0; i < 100; ++i) sidebar.addItem(QString::number(i));
  sidebar.resize(100, 100);
  sidebar.show();
  wheel(*sidebar.viewport(), -120);
  EXPECT_FALSE(peer().isScrolling());

  const int before = view.verticalScrollBar()->value();
  wheel(*view.viewport(), 120);
  EXPECT_LT(view.verticalScrollBar()->value(), before);
  EXPECT_TRUE(peer().isScrolling());
  EXPECT_TRUE(peer().scrollToken());
  // The ids of the rows the scroll bar's new position shows.
  const TimelineRowRange rows = view.rowsInRect(view.visibleRect());
  std::unordered_set<std::int64_t> expected;
  for (std::int64_t row = rows.location; row < rows.location + rows.length; ++row) {
    if (const auto* item = coordinator->snapshot().rows.at(static_cast<std::size_t>(row)).item())
      expected.insert(*item->itemId);
  }
  EXPECT_EQ(peer().visibleItemIds(), expected);
  // With no event to end it, the wheel's scroll runs out by the clock, here after 150 ms.
  clock.advance(150ms);
  EXPECT_FALSE(peer().isScrolling());

  // At the top the position stays, and the wheel still counts as scrolling.
  onMain([&] { view.scrollToPoint(0, 0); });
  wheel(*view.viewport(), 120);
  EXPECT_TRUE(peer().isScrolling());
  clock.advance(150ms);

  // A dragged slider's release ends the scroll at once.
  onMain([&] {
    // triggerAction announces a user's action, which setting the value from code does not. With
    // the slider down the scroll lasts until the release, and no clock is advanced before the last
    // check.
    view.verticalScrollBar()->setSliderDown(true);
    view.verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
  });
  EXPECT_TRUE(peer().isScrolling());
  onMain([&] { view.verticalScrollBar()->setSliderDown(false); });
  EXPECT_FALSE(peer().isScrolling());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
