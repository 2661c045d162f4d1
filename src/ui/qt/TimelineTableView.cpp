/*
 * Turns a QTableView into the table the coordinator drives, translating 64-bit row numbers and
 * content coordinates into model indexes, header sections and scroll bar values. The selection
 * lives in Qt's selection model, with the current index marking the row selected last; selectedRow
 * reads both and reloadData carries them across a model reset. Row rectangles and lookups come
 * from the vertical header, whose section positions count pixels from the top of the first row
 * whatever the scroll position. A delegate and a style keep Qt from painting the selection.
 */
#include "ui/qt/TimelineTableView.h"

#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>

#include "ui/qt/TimelineTableModel.h"

namespace quorvel {

namespace {

// Paints a row as if it were never selected or focused: how a selected row looks is its cell's.
class TimelineUnselectedLookDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem plain(option);
    plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    QStyledItemDelegate::paint(painter, plain, index);
  }
};

// The view's own part of a row (the row panel behind its cells) drawn as if never selected.
class TimelineUnselectedRowStyle final : public QProxyStyle {
 public:
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // The view draws this panel through the style, outside the delegate, so clearing the state in
    // the delegate alone would leave the row highlighted.
    if (element == PE_PanelItemViewRow) {
      if (const auto* row = qstyleoption_cast<const QStyleOptionViewItem*>(option)) {
        QStyleOptionViewItem plain(*row);
        plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
        QProxyStyle::drawPrimitive(element, &plain, painter, widget);
        return;
      }
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
};

// The rows as one selection of their contiguous runs.
QItemSelection timelineRowSelection(const QAbstractItemModel& model, std::vector<std::int64_t> rows) {
  // Runs are found by comparing neighbours, which needs sorted rows without repeats: 5, 2, 3, 3
  // becomes 2, 3, 5 and yields the ranges 2 to 3 and 5 to 5. The vector is a copy, so the caller's
  // order survives.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  QItemSelection selection;
  const int lastColumn = model.columnCount() - 1;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end] == rows[end - 1] + 1) ++end;
    selection.select(model.index(static_cast<int>(rows[i]), 0),
                     model.index(static_cast<int>(rows[end - 1]), lastColumn));
    i = end;
  }
  return selection;
}

}  // namespace

TimelineTableView::TimelineTableView(QWidget* parent)
    : QTableView(parent), model_(new TimelineTableModel(this)) {
  setModel(model_);
  horizontalHeader()->hide();
  horizontalHeader()->setStretchLastSection(true);
  verticalHeader()->hide();
  setShowGrid(false);
  setAlternatingRowColors(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Per-pixel scrolling makes the scroll bar values pixel offsets; visibleRect and scrollToPoint
  // depend on that.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setItemDelegate(new TimelineUnselectedLookDelegate(this));
  auto* style = new TimelineUnselectedRowStyle();
  // setStyle takes no ownership, so the parent is what deletes the style.
  style->setParent(this);
  setStyle(style);
}

TimelineTableView::~TimelineTableView() { invalidateWeakReferences(); }

void TimelineTableView::setDataSource(std::weak_ptr<const FlatTimelineTableCoordinator> coordinator) {
  model_->setDataSource(std::move(coordinator));
}

std::int64_t TimelineTableView::numberOfRows() const { return model_->rowCount(); }

std::int64_t TimelineTableView::numberOfColumns() const { return model_->columnCount(); }

std::int64_t TimelineTableView::selectedRow() const {
  const QModelIndex current = currentIndex();
  // A control-click can deselect the current row and leave it current, so the selection is checked
  // as well. With 2, 5 and 7 selected and 5 current the result is 5; once 5 is deselected it is 7,
  // the highest left.
  if (current.isValid() && selectionModel()->isRowSelected(current.row(), QModelIndex()))
    return current.row();
  const std::vector<std::int64_t> rows = selectedRowIndexes();
  return rows.empty() ? -1 : rows.back();
}

std::vector<std::int64_t> TimelineTableView::selectedRowIndexes() const {
  std::vector<std::int64_t> rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

void TimelineTableView::selectRowIndexes(const std::vector<std::int64_t>& rows, bool byExtendingSelection) {
  std::vector<std::int64_t> valid;
  for (const std::int64_t row : rows) {
    if (row >= 0 && row < numberOfRows()) valid.push_back(row);
  }
  // ClearAndSelect also acts on an empty selection, so passing no valid row without extending
  // clears what was selected.
  const QItemSelectionModel::SelectionFlags mode =
      (byExtendingSelection ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) |
      QItemSelectionModel::Rows;
  selectionModel()->select(timelineRowSelection(*model_, valid), mode);
  // The row selected last is the current one.
  if (!valid.empty()) {
    // NoUpdate moves the current index without touching the selection just made. The row taken is
    // the last valid one in the caller's order, not the highest.
    selectionModel()->setCurrentIndex(model_->index(static_cast<int>(valid.back()), 0),
                                      QItemSelectionModel::NoUpdate);
  }
}

void TimelineTableView::deselectAll() { selectionModel()->clearSelection(); }

void TimelineTableView::reloadData() {
  // A reset forgets the selection; rows that still exist stay selected, as they would in a
  // platform table reloading its rows.
  const std::vector<std::int64_t> selected = selectedRowIndexes();
  // Both reads must come before reloadAll. With 1, 4 and 6 selected, 4 current and five rows after
  // the reload, 6 is dropped and kept becomes 1, 4; last goes at the end so that it is made
  // current again.
  const std::int64_t last = selectedRow();
  model_->reloadAll();
  std::vector<std::int64_t> kept;
  for (const std::int64_t row : selected) {
    if (row < numberOfRows() && row != last) kept.push_back(row);
  }
  if (last >= 0 && last < numberOfRows()) kept.push_back(last);
  if (!kept.empty()) selectRowIndexes(kept, /*byExtendingSelection=*/false);
}

void TimelineTableView::removeAndInsertRows(const std::vector<std::int64_t>& removedDescending,
                                            const std::vector<std::int64_t>& insertedAscending) {
  model_->removeAndInsertRows(removedDescending, insertedAscending);
}

void TimelineTableView::reloadRows(const std::vector<std::int64_t>& rows,
                                   const std::vector<std::int64_t>& /*columns*/) {
  // The model has one column: a reload is always of all of them.
  model_->reloadRows(rows);
}

void TimelineTableView::noteHeightOfRowsChanged(std::int64_t first, std::int64_t end) {
  // The end is exclusive and both bounds are clamped: -2 to 100 on ten rows resizes 0 to 9.
  for (std::int64_t row = std::max<std::int64_t>(first, 0); row < std::min(end, numberOfRows()); ++row) {
    resizeRowToContents(static_cast<int>(row));
  }
}

TimelineRect TimelineTableView::visibleRect() const {
  return {static_cast<double>(horizontalOffset()), static_cast<double>(verticalOffset()),
          static_cast<double>(viewport()->width()), static_cast<double>(viewport()->height())};
}

std::int64_t TimelineTableView::rowAtContentY(double y) const {
  // visualIndexAt expects a position in the header's viewport and adds the offset itself, so the
  // offset is taken off first: y = 130.6 with offset 100 is passed as 30 and looked up at 130.
  return verticalHeader()->visualIndexAt(static_cast<int>(std::floor(y)) - verticalHeader()->offset());
}

TimelineRowRange TimelineTableView::rowsInRect(const TimelineRect& rect) const {
  const std::int64_t rows = numberOfRows();
  if (rows == 0 || rect.height <= 0) return {0, 0};
  const double contentHeight =
      static_cast<double>(verticalHeader()->sectionPosition(static_cast<int>(rows - 1)) +
                          verticalHeader()->sectionSize(static_cast<int>(rows - 1)));
  // A rectangle wholly outside gives an empty range: at 0 when it lies above the content, at the
  // row count when below.
  if (rect.y >= contentHeight || rect.y + rect.height <= 0) return {rect.y <= 0 ? 0 : rows, 0};
  const std::int64_t first = rect.y <= 0 ? 0 : rowAtContentY(rect.y);
  const double bottom = rect.y + rect.height;
  // The row holding the last pixel of the rectangle.
  const std::int64_t last = bottom >= contentHeight ? rows - 1 : rowAtContentY(std::ceil(bottom) - 1);
  return {first, last - first + 1};
}

TimelineRect TimelineTableView::rectOfRow(std::int64_t row) const {
  if (row < 0 || row >= numberOfRows()) return {};
  return {0, static_cast<double>(verticalHeader()->sectionPosition(static_cast<int>(row))),
          static_cast<double>(viewport()->width()),
          static_cast<double>(verticalHeader()->sectionSize(static_cast<int>(row)))};
}

double TimelineTableView::boundsWidth() const { return static_cast<double>(viewport()->width()); }

std::optional<double> TimelineTableView::enclosingVisibleHeight() const {
  return static_cast<double>(viewport()->height());
}

void TimelineTableView::setPreparedContentRect(const TimelineRect& /*rect*/) {}

void TimelineTableView::scrollRowToVisible(std::int64_t row) {
  if (row < 0 || row >= numberOfRows()) return;
  // The scroll bars learn of new rows at the next layout; a scroll right after a change needs
  // their new range now.
  updateGeometries();
  scrollTo(model_->index(static_cast<int>(row), 0), QAbstractItemView::EnsureVisible);
}

void TimelineTableView::scrollToPoint(double x, double y) {
  // Scroll bars clamp a value to their range, so with a stale maximum of 500 a request for 900
  // would stop at 500.
  updateGeometries();
  horizontalScrollBar()->setValue(static_cast<int>(std::lround(x)));
  verticalScrollBar()->setValue(static_cast<int>(std::lround(y)));
}

void TimelineTableView::emphasizeCell(std::int64_t row) {
  if (row < 0 || row >= numberOfRows()) return;
  viewport()->update(visualRect(model_->index(static_cast<int>(row), 0)));
}

void TimelineTableView::mousePressEvent(QMouseEvent* event) {
  // Recorded before the base class handles the press, since that can change the selection and its
  // signals may reach code that reads clickedRow. A press below the last row stores -1.
  clickedRow_ = rowAt(static_cast<int>(event->position().y()));
  QTableView::mousePressEvent(event);
}

}  // namespace quorvel
