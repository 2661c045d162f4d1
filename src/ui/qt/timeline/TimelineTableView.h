// Folder ui/qt/timeline/: the timeline on Qt: the table view, its model, row delegate and style, the pane,
// its context menu, drag data, symbols, empty state and progress overlay. It may include ui/timeline/ and
// ui/qt/'s shared widgets.
//
// The timeline's table on Qt: one column without headers or grid, rows selected whole with the
// extended (shift and control) selection, scrolled by the pixel, and no selection painting of its
// own (the row delegate paints how a selected row looks). It is the coordinator's
// TimelineTableSurface and owns the TimelineTableModel the coordinator's snapshot fills and the one
// TimelineRowDelegate that paints every row. Row heights are set per section from the coordinator
// after every change of the rows (never measured from the contents: the timeline can hold 100,000
// rows). Every change of the selection reaches the coordinator's handler, once per change and
// after the change of rows that caused it. A click on a tag chip posts quorvelAddTagToSearch and
// selects nothing; over the chips of an active window the pointer is a pointing hand and the chip
// under it underlined. Qt has no area drawn ahead of scrolling: the prepared rectangle is accepted
// and ignored. The table is its own scroll view: an action of the user's on its vertical scroll bar
// (wheel, drag, arrow or page step) reaches the coordinator as a scroll once the scroll bar took the
// new position, never a position the coordinator sets itself; the release of a dragged slider ends
// the scroll at once. Showing the table and every change of its size tell the coordinator of the
// viewport width. A drag of rows carries the coordinator's drag payload with the copy action, in
// the platform's own drag loop; it starts from what a row draws or from the selection, while a
// press-and-move from an unselected row's empty stretch (or with Shift or Ctrl) selects a range.
// Main thread only.
#pragma once

#include <QTableView>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ui/timeline/TimelineTableSurface.h"

class QContextMenuEvent;
class QKeyEvent;
class QMouseEvent;

namespace quorvel {

class ItemOpening;
class QuickLookPresenting;
class TimelineRowDelegate;
class TimelineTableModel;

namespace platform {
class NotificationCenter;
}

class TimelineTableView : public QTableView, public TimelineTableSurface {
 public:
  explicit TimelineTableView(QWidget* parent = nullptr);
  ~TimelineTableView() override;

  TimelineTableModel& timelineModel() const { return *model_; }
  TimelineRowDelegate& rowDelegate() const { return *delegate_; }
  // Where chip clicks are posted; the shared centre unless set.
  void setNotificationCenter(platform::NotificationCenter& center) { center_ = &center; }
  // Return opens the selected item through it; nothing opens while none is set.
  void setItemOpening(ItemOpening* opening) { itemOpening_ = opening; }
  // What Space toggles and the arrows keep on the selected item; none while unset.
  void setQuickLook(QuickLookPresenting* quickLook) { quickLook_ = quickLook; }

  void setDataSource(std::weak_ptr<FlatTimelineTableCoordinator> coordinator) override;

  std::int64_t numberOfRows() const override;
  std::int64_t numberOfColumns() const override;

  std::int64_t selectedRow() const override;
  std::vector<std::int64_t> selectedRowIndexes() const override;
  std::int64_t clickedRow() const override { return clickedRow_; }
  void selectRowIndexes(const std::vector<std::int64_t>& rows, bool byExtendingSelection) override;
  void deselectAll() override;

  void reloadData() override;
  void removeAndInsertRows(const std::vector<std::int64_t>& removedDescending,
                           const std::vector<std::int64_t>& insertedAscending) override;
  void reloadRows(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& columns) override;
  void noteHeightOfRowsChanged(std::int64_t first, std::int64_t end) override;

  TimelineRect visibleRect() const override;
  TimelineRowRange rowsInRect(const TimelineRect& rect) const override;
  TimelineRect rectOfRow(std::int64_t row) const override;
  double boundsWidth() const override;
  std::optional<double> enclosingVisibleHeight() const override;
  void setPreparedContentRect(const TimelineRect& rect) override;
  double boundsHeight() const override;
  std::optional<double> enclosingContentWidth() const override;
  const void* enclosingScrollView() const override;
  void sizeLastColumnToFit() override;

  void scrollRowToVisible(std::int64_t row) override;
  void scrollToPoint(double x, double y) override;

  void emphasizeCell(std::int64_t row) override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // The timeline's keys, matched by Qt key; Control stands for the command modifier and any other
  // modifier is ignored (Shift with an arrow moves like the arrow).
  void keyPressEvent(QKeyEvent* event) override;
  // Space is this table's own key: a shortcut on Space elsewhere in the window does not take it.
  bool event(QEvent* event) override;
  // The clicked row becomes the selection unless it is part of it; then the coordinator's menu.
  void contextMenuEvent(QContextMenuEvent* event) override;
  // The drag of the pressed row (the selection when it is part of it), in one QMimeData; the
  // coordinator hears of the drag's end whatever its outcome.
  void startDrag(Qt::DropActions supportedActions) override;

 private:
  // Holds back selection notices while the rows change, then hands the coordinator one if the
  // selection ended up different.
  class StructuralChange;

  // Where an old row is once the batch's rows at old indexes (descending) went and its rows at new
  // indexes (ascending) came; none when it is one of those that went.
  static std::optional<std::int64_t> rowAfterBatch(std::int64_t row,
                                                   const std::vector<std::int64_t>& removedDescending,
                                                   const std::vector<std::int64_t>& insertedAscending);
  // The row at a position of the table's content, or -1 past the last row.
  std::int64_t rowAtContentY(double y) const;
  // Sections of rows first up to, not including, end get the coordinator's heights.
  void applyRowHeights(std::int64_t first, std::int64_t end);
  void selectionDidChange();
  // A left press on a chip posts its tag; true when it did.
  bool postTagOfChipAt(const QPoint& viewportPoint);
  // Whether the press selects the rows the pointer then sweeps over rather than dragging them.
  bool pressSweepsRows(const QMouseEvent& event) const;
  // The chip under the point (none: the pointer left) becomes the hovered one, with the cursor.
  void updateChipHover(std::optional<QPoint> viewportPoint);
  void connectUserScrolling();
  void notifyUserScroll();
  void notifyViewportWidthChange();

  TimelineTableModel* model_;
  TimelineRowDelegate* delegate_;
  platform::NotificationCenter* center_ = nullptr;
  ItemOpening* itemOpening_ = nullptr;
  QuickLookPresenting* quickLook_ = nullptr;
  std::weak_ptr<FlatTimelineTableCoordinator> coordinator_;
  std::int64_t clickedRow_ = -1;
  int structuralChangeDepth_ = 0;
  bool selectionChangedDuringStructuralChange_ = false;
  // The press went to a chip: its release and drag are not the table's.
  bool chipPressActive_ = false;
  // The press selects a range as the pointer moves, and drags nothing.
  bool pressSweepsRows_ = false;
  QPersistentModelIndex hoveredRow_;
  // A user's scroll-bar action whose new position the scroll bar has not taken yet.
  bool userScrollActionPending_ = false;
};

}  // namespace quorvel
