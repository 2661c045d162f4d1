#include "ui/qt/timeline/TimelineTableView.h"

#include <QDrag>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyleOptionViewItem>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "ui/qt/timeline/TimelineDragMimeData.h"
#include "ui/qt/timeline/TimelineRowDelegate.h"
#include "ui/qt/timeline/TimelineTableModel.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

namespace {

// The view's own part of a row (the row panel behind its cells) drawn as if never selected.
class TimelineUnselectedRowStyle final : public QProxyStyle {
 public:
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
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

class TimelineTableView::StructuralChange {
 public:
  explicit StructuralChange(TimelineTableView& view) : view_(view), before_(view.selectedRowIndexes()) {
    if (view_.structuralChangeDepth_++ == 0) view_.selectionChangedDuringStructuralChange_ = false;
  }
  ~StructuralChange() {
    if (--view_.structuralChangeDepth_ > 0 || !view_.selectionChangedDuringStructuralChange_) return;
    view_.selectionChangedDuringStructuralChange_ = false;
    if (view_.selectedRowIndexes() != before_) view_.selectionDidChange();
  }
  StructuralChange(const StructuralChange&) = delete;
  StructuralChange& operator=(const StructuralChange&) = delete;

 private:
  TimelineTableView& view_;
  std::vector<std::int64_t> before_;
};

TimelineTableView::TimelineTableView(QWidget* parent)
    : QTableView(parent), model_(new TimelineTableModel(this)), delegate_(new TimelineRowDelegate(this)) {
  setModel(model_);
  // The press recorded the clicked row, which the coordinator reads.
  connect(this, &QAbstractItemView::doubleClicked, this, [this] {
    if (const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock())
      coordinator->handleDoubleClick();
  });
  horizontalHeader()->hide();
  horizontalHeader()->setStretchLastSection(true);
  verticalHeader()->hide();
  // Heights are the coordinator's, set per section; item rows keep the default.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setDefaultSectionSize(static_cast<int>(FlatTimelineTableCoordinator::kItemRowHeight));
  setShowGrid(false);
  setAlternatingRowColors(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The arrows move between rows; Tab and Shift+Tab go on to the window's other panes, which a
  // table's own Tab (to its next cell, here the next row) would never reach.
  setTabKeyNavigation(false);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setItemDelegate(delegate_);
  auto* style = new TimelineUnselectedRowStyle();
  style->setParent(this);
  setStyle(style);
  // Hover over the chips follows the pointer without a button held.
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  QObject::connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
                   [this](const QItemSelection&, const QItemSelection&) { selectionDidChange(); });
  connectUserScrolling();
  // Rows are dragged out, copied; nothing is dropped in.
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragOnly);
  setDefaultDropAction(Qt::CopyAction);
}

void TimelineTableView::startDrag(Qt::DropActions /*supportedActions*/) {
  std::optional<FlatTimelineTableCoordinator::DragPayload> payload;
  if (const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock())
    payload = coordinator->dragPayload(clickedRow_);
  if (!payload) return;
  // Qt deletes the drag once it is over.
  auto* drag = new QDrag(this);
  drag->setMimeData(timelineDragMimeData(*payload).release());
  drag->exec(Qt::CopyAction, Qt::CopyAction);
  // The coordinator may have gone during the drag loop.
  if (const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock())
    coordinator->finishDragSession();
}

void TimelineTableView::connectUserScrolling() {
  QScrollBar* bar = verticalScrollBar();
  // Emitted before the scroll bar takes the action's position: the scroll is reported once it has,
  // or at once when the position stays (a wheel turned at either end).
  QObject::connect(bar, &QAbstractSlider::actionTriggered, this, [this, bar](int action) {
    if (action == QAbstractSlider::SliderNoAction) return;
    if (bar->sliderPosition() == bar->value()) {
      notifyUserScroll();
      return;
    }
    userScrollActionPending_ = true;
  });
  // Connected after the scroll area's own handler, so the contents have moved already.
  QObject::connect(bar, &QAbstractSlider::valueChanged, this, [this](int) {
    if (std::exchange(userScrollActionPending_, false)) notifyUserScroll();
  });
  QObject::connect(bar, &QAbstractSlider::sliderReleased, this, [this] {
    if (const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock())
      coordinator->scrollViewDidEndScrolling(enclosingScrollView());
  });
}

void TimelineTableView::notifyUserScroll() {
  if (const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock())
    coordinator->scrollViewDidScroll(enclosingScrollView());
}

void TimelineTableView::notifyViewportWidthChange() {
  if (const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock())
    coordinator->handleViewportWidthChange();
}

void TimelineTableView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  notifyViewportWidthChange();
}

void TimelineTableView::showEvent(QShowEvent* event) {
  QTableView::showEvent(event);
  notifyViewportWidthChange();
}

TimelineTableView::~TimelineTableView() { invalidateWeakReferences(); }

void TimelineTableView::setDataSource(std::weak_ptr<FlatTimelineTableCoordinator> coordinator) {
  const StructuralChange change(*this);
  coordinator_ = coordinator;
  delegate_->setDataSource(coordinator);
  model_->setDataSource(std::move(coordinator));
  applyRowHeights(0, numberOfRows());
}

void TimelineTableView::selectionDidChange() {
  if (structuralChangeDepth_ > 0) {
    selectionChangedDuringStructuralChange_ = true;
    return;
  }
  if (const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock())
    coordinator->tableViewSelectionDidChange(*this);
}

void TimelineTableView::applyRowHeights(std::int64_t first, std::int64_t end) {
  const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  if (!coordinator) return;
  QHeaderView& header = *verticalHeader();
  // With its updates on, the header works out each resized section's position on screen, a pass
  // over every row for each resize; the table repaints the resized rows itself on its next turn.
  const bool updates = header.updatesEnabled();
  header.setUpdatesEnabled(false);
  for (std::int64_t row = std::max<std::int64_t>(first, 0); row < std::min(end, numberOfRows()); ++row) {
    const int height = static_cast<int>(std::lround(coordinator->heightOfRow(row)));
    if (header.sectionSize(static_cast<int>(row)) != height)
      header.resizeSection(static_cast<int>(row), height);
  }
  header.setUpdatesEnabled(updates);
}

std::int64_t TimelineTableView::numberOfRows() const { return model_->rowCount(); }

std::int64_t TimelineTableView::numberOfColumns() const { return model_->columnCount(); }

std::int64_t TimelineTableView::selectedRow() const {
  const QModelIndex current = currentIndex();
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
  const QItemSelectionModel::SelectionFlags mode =
      (byExtendingSelection ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) |
      QItemSelectionModel::Rows;
  selectionModel()->select(timelineRowSelection(*model_, valid), mode);
  // The row selected last is the current one.
  if (!valid.empty()) {
    selectionModel()->setCurrentIndex(model_->index(static_cast<int>(valid.back()), 0),
                                      QItemSelectionModel::NoUpdate);
  }
}

void TimelineTableView::deselectAll() { selectionModel()->clearSelection(); }

void TimelineTableView::reloadData() {
  // A reset forgets the selection; rows that still exist stay selected, as they would in a
  // platform table reloading its rows.
  const StructuralChange change(*this);
  const std::vector<std::int64_t> selected = selectedRowIndexes();
  const std::int64_t last = selectedRow();
  model_->reloadAll();
  applyRowHeights(0, numberOfRows());
  std::vector<std::int64_t> kept;
  for (const std::int64_t row : selected) {
    if (row < numberOfRows() && row != last) kept.push_back(row);
  }
  if (last >= 0 && last < numberOfRows()) kept.push_back(last);
  if (!kept.empty()) selectRowIndexes(kept, /*byExtendingSelection=*/false);
}

void TimelineTableView::removeAndInsertRows(const std::vector<std::int64_t>& removedDescending,
                                            const std::vector<std::int64_t>& insertedAscending) {
  const StructuralChange change(*this);
  const std::vector<std::int64_t> selected = selectedRowIndexes();
  const std::int64_t last = selectedRow();
  const QModelIndex current = currentIndex();
  if (!model_->removeAndInsertRows(removedDescending, insertedAscending)) {
    // Removed sections take their heights with them; inserted ones come in at the default.
    for (const std::int64_t row : insertedAscending) applyRowHeights(row, row + 1);
    return;
  }
  // A reset: every section is at the default height, nothing is selected and no row is current.
  // The selected rows that stay are selected again where they moved, the last one again last, and
  // the current row is current again, as the range signals would have moved them; only the loss of
  // a selected row counts as a change of the selection.
  applyRowHeights(0, numberOfRows());
  std::vector<std::int64_t> kept;
  std::optional<std::int64_t> keptLast;
  for (const std::int64_t row : selected) {
    const std::optional<std::int64_t> moved = rowAfterBatch(row, removedDescending, insertedAscending);
    if (!moved) continue;
    if (row == last) {
      keptLast = moved;
    } else {
      kept.push_back(*moved);
    }
  }
  if (keptLast) kept.push_back(*keptLast);
  const bool lostSelectedRows = kept.size() != selected.size();
  if (!kept.empty()) selectRowIndexes(kept, /*byExtendingSelection=*/false);
  if (const std::optional<std::int64_t> moved =
          current.isValid() ? rowAfterBatch(current.row(), removedDescending, insertedAscending)
                            : std::nullopt) {
    selectionModel()->setCurrentIndex(model_->index(static_cast<int>(*moved), 0),
                                      QItemSelectionModel::NoUpdate);
  }
  selectionChangedDuringStructuralChange_ = lostSelectedRows;
}

std::optional<std::int64_t> TimelineTableView::rowAfterBatch(
    std::int64_t row, const std::vector<std::int64_t>& removedDescending,
    const std::vector<std::int64_t>& insertedAscending) {
  if (std::binary_search(removedDescending.begin(), removedDescending.end(), row, std::greater<>())) {
    return std::nullopt;
  }
  // The removed rows above it, then each insertion at or above where it is by then.
  const auto above =
      std::upper_bound(removedDescending.begin(), removedDescending.end(), row, std::greater<>());
  std::int64_t moved = row - static_cast<std::int64_t>(removedDescending.end() - above);
  for (const std::int64_t inserted : insertedAscending) {
    if (inserted > moved) break;
    ++moved;
  }
  return moved;
}

void TimelineTableView::reloadRows(const std::vector<std::int64_t>& rows,
                                   const std::vector<std::int64_t>& /*columns*/) {
  // The model has one column: a reload is always of all of them.
  model_->reloadRows(rows);
}

void TimelineTableView::noteHeightOfRowsChanged(std::int64_t first, std::int64_t end) {
  applyRowHeights(first, end);
}

TimelineRect TimelineTableView::visibleRect() const {
  return {static_cast<double>(horizontalOffset()), static_cast<double>(verticalOffset()),
          static_cast<double>(viewport()->width()), static_cast<double>(viewport()->height())};
}

std::int64_t TimelineTableView::rowAtContentY(double y) const {
  return verticalHeader()->visualIndexAt(static_cast<int>(std::floor(y)) - verticalHeader()->offset());
}

TimelineRowRange TimelineTableView::rowsInRect(const TimelineRect& rect) const {
  const std::int64_t rows = numberOfRows();
  if (rows == 0 || rect.height <= 0) return {0, 0};
  const double contentHeight =
      static_cast<double>(verticalHeader()->sectionPosition(static_cast<int>(rows - 1)) +
                          verticalHeader()->sectionSize(static_cast<int>(rows - 1)));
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

double TimelineTableView::boundsHeight() const { return static_cast<double>(verticalHeader()->length()); }

std::optional<double> TimelineTableView::enclosingContentWidth() const {
  return static_cast<double>(viewport()->width());
}

const void* TimelineTableView::enclosingScrollView() const {
  return static_cast<const QAbstractScrollArea*>(this);
}

void TimelineTableView::sizeLastColumnToFit() {
  // The header stretches the last column over the viewport; laid out now rather than at the next
  // layout pass.
  updateGeometries();
}

void TimelineTableView::scrollRowToVisible(std::int64_t row) {
  if (row < 0 || row >= numberOfRows()) return;
  // The scroll bars learn of new rows at the next layout; a scroll right after a change needs
  // their new range now.
  updateGeometries();
  scrollTo(model_->index(static_cast<int>(row), 0), QAbstractItemView::EnsureVisible);
}

void TimelineTableView::scrollToPoint(double x, double y) {
  updateGeometries();
  horizontalScrollBar()->setValue(static_cast<int>(std::lround(x)));
  verticalScrollBar()->setValue(static_cast<int>(std::lround(y)));
}

void TimelineTableView::emphasizeCell(std::int64_t row) {
  if (row < 0 || row >= numberOfRows()) return;
  viewport()->update(visualRect(model_->index(static_cast<int>(row), 0)));
}

bool TimelineTableView::postTagOfChipAt(const QPoint& viewportPoint) {
  const QModelIndex index = indexAt(viewportPoint);
  if (!index.isValid()) return false;
  const QPoint rowOrigin = visualRect(index).topLeft();
  const std::optional<std::string> tag = delegate_->tagAt(index, QPointF(viewportPoint - rowOrigin));
  if (!tag) return false;
  platform::NotificationCenter& center =
      center_ != nullptr ? *center_ : platform::NotificationCenter::shared();
  center.post(quorvelAddTagToSearch, nlohmann::json{{"tag", *tag}});
  return true;
}

void TimelineTableView::mousePressEvent(QMouseEvent* event) {
  // A chip takes the click even in a window that is not active; the row is not selected.
  if (event->button() == Qt::LeftButton && postTagOfChipAt(event->position().toPoint())) {
    chipPressActive_ = true;
    event->accept();
    return;
  }
  chipPressActive_ = false;
  clickedRow_ = rowAt(static_cast<int>(event->position().y()));
  pressSweepsRows_ = pressSweepsRows(*event);
  QTableView::mousePressEvent(event);
}

// A press on what a row draws, or inside the selection, drags the rows once the pointer moves; a
// press on an unselected row's empty stretch, or one with Shift or Ctrl held, selects the rows the
// pointer sweeps over instead, so a range can still be picked with the mouse.
bool TimelineTableView::pressSweepsRows(const QMouseEvent& event) const {
  if (event.button() != Qt::LeftButton) return false;
  if ((event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) != 0) return true;
  const QPoint point = event.position().toPoint();
  const QModelIndex index = indexAt(point);
  if (!index.isValid()) return false;
  if (selectionModel()->isRowSelected(index.row(), QModelIndex())) return false;
  const QRect rowRect = visualRect(index);
  return !delegate_->isOnItemContent(index, QPointF(point - rowRect.topLeft()), QSizeF(rowRect.size()));
}

void TimelineTableView::mouseReleaseEvent(QMouseEvent* event) {
  if (chipPressActive_) {
    chipPressActive_ = false;
    event->accept();
    return;
  }
  QTableView::mouseReleaseEvent(event);
}

void TimelineTableView::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double click on a chip is another chip click.
  if (event->button() == Qt::LeftButton && postTagOfChipAt(event->position().toPoint())) {
    chipPressActive_ = true;
    event->accept();
    return;
  }
  QTableView::mouseDoubleClickEvent(event);
}

void TimelineTableView::mouseMoveEvent(QMouseEvent* event) {
  if (chipPressActive_ && event->buttons() != Qt::NoButton) {
    event->accept();
    return;
  }
  // Already sweeping, the table's own move handling starts no drag.
  if (pressSweepsRows_ && (event->buttons() & Qt::LeftButton) != 0 && state() == NoState)
    setState(DragSelectingState);
  QTableView::mouseMoveEvent(event);
  // Chips follow the pointer only in the window the user works in.
  if (isActiveWindow()) updateChipHover(event->position().toPoint());
}

bool TimelineTableView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Leave) updateChipHover(std::nullopt);
  return QTableView::viewportEvent(event);
}

void TimelineTableView::updateChipHover(std::optional<QPoint> viewportPoint) {
  const QModelIndex index = viewportPoint ? indexAt(*viewportPoint) : QModelIndex();
  const QModelIndex previous = hoveredRow_;
  if (previous.isValid() && previous.row() != index.row() && delegate_->setHoverPoint(previous, std::nullopt))
    viewport()->update(visualRect(previous));
  bool overChip = false;
  if (index.isValid()) {
    const QPoint rowOrigin = visualRect(index).topLeft();
    if (delegate_->setHoverPoint(index, QPointF(*viewportPoint - rowOrigin)))
      viewport()->update(visualRect(index));
    const TimelineTagChipState* chips = delegate_->chipState(index);
    overChip = chips != nullptr && chips->hoveredTagIndex().has_value();
  }
  hoveredRow_ = index;
  if (overChip) {
    viewport()->setCursor(Qt::PointingHandCursor);
  } else {
    viewport()->unsetCursor();
  }
}

}  // namespace quorvel
