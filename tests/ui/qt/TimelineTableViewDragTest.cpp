// Drag-out through the timeline's Qt table, offscreen and without Qt's drag loop: the table drags
// copies of item rows only, a press inside a selection keeps it for the drag, a move from what a row
// draws drags while one from its empty stretch (or with Shift or Ctrl) selects a range, and the
// coordinator's payload becomes one QMimeData with the Markdown, the file's URL and the other rows'
// ids.
#include "ui/qt/timeline/TimelineTableView.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "ui/qt/timeline/TimelineDragMimeData.h"
#include "ui/qt/timeline/TimelineTableModel.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;

const QString kTokenType = QString::fromUtf8(Coordinator::kDragTokenMimeType.data(),
                                             static_cast<qsizetype>(Coordinator::kDragTokenMimeType.size()));

// A document naming the dragged ids, at once.
asio::awaitable<std::optional<DragCombinedExportDocument>> documentOf(std::vector<std::int64_t> ids) {
  std::string markdown = "## Items";
  for (const std::int64_t id : ids) markdown += " " + std::to_string(id);
  co_return DragCombinedExportDocument{"2025-03-14-0930-Items.md", markdown,
                                       static_cast<std::int64_t>(ids.size())};
}

// Counts the drags the table starts instead of running the platform's drag loop.
class DragCountingTable final : public TimelineTableView {
 public:
  int drags = 0;

 protected:
  void startDrag(Qt::DropActions /*supportedActions*/) override { ++drags; }
};

class TimelineTableViewDragTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  TimelineTableViewDragTest() {
    coordinator =
        parts.makeCoordinator(builder, &berlinCache(), nullptr, [this](Coordinator::Options& options) {
          options.dragDocumentBuilder = [](std::vector<std::int64_t> ids, std::string, Coordinator::Date) {
            return documentOf(std::move(ids));
          };
          options.dragTemporaryDirectory = privateTemp.path();
        });
    view.resize(400, 300);
    view.show();
    onMain([&] { coordinator->install(view); });
    show(dayOfItems("2025-03-14", {1, 2, 3}));
  }
  QPoint centreOfRow(int row) const { return view.visualRect(view.timelineModel().index(row, 0)).center(); }
  // A point of the row at x: 45 is on an item's title ("Item 1"), 250 on the empty stretch between
  // the title and the time field.
  QPoint atRow(int row, int x) const { return {x, centreOfRow(row).y()}; }
  // Presses at the first point, moves through the others and lets go at the last. A drag starts at
  // the second move, once the pointer went far enough.
  void sweep(const std::vector<QPoint>& points, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    onMain([&] {
      QTest::mousePress(view.viewport(), Qt::LeftButton, modifiers, points.front());
      for (std::size_t i = 1; i < points.size(); ++i) QTest::mouseMove(view.viewport(), points[i]);
      QTest::mouseRelease(view.viewport(), Qt::LeftButton, modifiers, points.back());
    });
  }

  // Before any widget.
  QCoreApplication& application = qtApplication();
  TempDir privateTemp;
  DragCountingTable view;
};

TEST_F(TimelineTableViewDragTest, TheTableDragsCopiesOfItemRowsOnly) {
  EXPECT_TRUE(view.dragEnabled());
  EXPECT_EQ(view.dragDropMode(), QAbstractItemView::DragOnly);
  EXPECT_EQ(view.defaultDropAction(), Qt::CopyAction);
  const TimelineTableModel& model = view.timelineModel();
  EXPECT_FALSE(model.flags(model.index(0, 0)).testFlag(Qt::ItemIsDragEnabled));
  EXPECT_FALSE(model.flags(model.index(1, 0)).testFlag(Qt::ItemIsDragEnabled));
  EXPECT_TRUE(model.flags(model.index(2, 0)).testFlag(Qt::ItemIsDragEnabled));
}

TEST_F(TimelineTableViewDragTest, APressInsideTheSelectionDragsItAsOneMimeData) {
  onMain([&] { view.selectRowIndexes({2, 3, 4}, false); });
  // The warm-up prepares the document.
  manual.runUntilIdle();
  onMain([&] { QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, centreOfRow(3)); });
  ASSERT_EQ(view.clickedRow(), 3);
  std::optional<Coordinator::DragPayload> payload;
  onMain([&] { payload = coordinator->dragPayload(view.clickedRow()); });
  ASSERT_TRUE(payload.has_value());
  ASSERT_TRUE(payload->temporaryFile.has_value());
  const std::unique_ptr<QMimeData> data = timelineDragMimeData(*payload);

  EXPECT_EQ(data->formats(), (QStringList{"text/plain", "text/uri-list", kTokenType}));
  EXPECT_EQ(data->text(), "## Items 1 2 3");
  EXPECT_EQ(data->urls(),
            QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(payload->temporaryFile->string()))});
  EXPECT_EQ(data->data(kTokenType), "2\n3");
  onMain([&] {
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, centreOfRow(3));
    coordinator->finishDragSession();
  });
}

TEST_F(TimelineTableViewDragTest, AMoveFromWhatARowDrawsDragsFromItsEmptyStretchSelectsARange) {
  view.grab();  // the rows painted once, as on screen
  sweep({atRow(2, 45), atRow(3, 45), atRow(4, 45)});
  EXPECT_EQ(view.drags, 1) << "from the title";

  onMain([&] { view.selectRowIndexes({}, false); });
  sweep({atRow(2, 250), atRow(3, 250), atRow(4, 250)});
  EXPECT_EQ(view.drags, 1);
  EXPECT_EQ(view.selectedRowIndexes(), (std::vector<std::int64_t>{2, 3, 4})) << "from the empty stretch";

  // Inside the selection the empty stretch drags it too.
  sweep({atRow(3, 250), atRow(4, 250), atRow(4, 270)});
  EXPECT_EQ(view.drags, 2);

  // Shift and Ctrl sweep even from the title.
  for (const Qt::KeyboardModifier modifier : {Qt::ShiftModifier, Qt::ControlModifier}) {
    onMain([&] { view.selectRowIndexes({2}, false); });
    sweep({atRow(3, 45), atRow(4, 45), atRow(4, 60)}, modifier);
    EXPECT_EQ(view.drags, 2) << modifier;
    EXPECT_THAT(view.selectedRowIndexes(), testing::IsSupersetOf({3, 4})) << modifier << ": the rows swept over";
  }
}

TEST_F(TimelineTableViewDragTest, WithoutDocumentOrFileOnlyTheOtherRowsIdsTravel) {
  Coordinator::DragPayload several;
  several.rows = {2, 3, 4};
  several.tokenItemIds = {7, 12};
  const std::unique_ptr<QMimeData> data = timelineDragMimeData(several);
  EXPECT_EQ(data->formats(), QStringList{kTokenType});
  EXPECT_EQ(data->data(kTokenType), "7\n12");

  Coordinator::DragPayload one;
  one.rows = {2};
  EXPECT_EQ(timelineDragMimeData(one)->formats(), QStringList{});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
