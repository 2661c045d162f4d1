// The timeline table's keys, right-click menu and double click.
#include "ui/qt/timeline/TimelineTableView.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ui/ItemOpening.h"
#include "ui/qt/timeline/TimelineContextMenuQt.h"
#include "ui/timeline/QuickLookPresenting.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

// Qt asks with ShortcutOverride before it fires a shortcut; accepting it turns the press into an
// ordinary key press, which then reaches keyPressEvent. Modifiers are not looked at, so
// Shift+Space is claimed too.
bool TimelineTableView::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
    event->accept();
    return true;
  }
  return QTableView::event(event);
}

void TimelineTableView::keyPressEvent(QKeyEvent* event) {
  const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  const bool command = (event->modifiers() & Qt::ControlModifier) != 0;
  const int key = event->key();
  // The selection is collapsed before the action runs, so a day or item step starts from the
  // collapsed selection. The key is accepted even when the coordinator is gone, so QTableView does
  // not move its own current row instead.
  auto arrow = [&](auto&& action) {
    event->accept();
    if (!coordinator) return;
    coordinator->collapseSelectionForKeyboardNavigation();
    action(*coordinator);
  };

  if (key == Qt::Key_A && command) {
    event->accept();
    if (coordinator) coordinator->selectAllItems();
    return;
  }
  if (key == Qt::Key_S && command) {
    event->accept();
    if (coordinator) coordinator->toggleStarForSelected();
    return;
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    // With no row or several rows selected, Return is used up and opens nothing. A single selected
    // row without an item id goes on to QTableView's handling.
    if (selectedRowIndexes().size() != 1) {
      event->accept();
      return;
    }
    if (coordinator) {
      if (const std::optional<std::int64_t> itemId = coordinator->selectedItemId()) {
        event->accept();
        if (itemOpening_ != nullptr) itemOpening_->openItem(*itemId);
        return;
      }
    }
    QTableView::keyPressEvent(event);
    return;
  }
  switch (key) {
    case Qt::Key_Left:
      return arrow([](FlatTimelineTableCoordinator& self) { self.jumpDay(-1); });
    case Qt::Key_Right:
      return arrow([](FlatTimelineTableCoordinator& self) { self.jumpDay(1); });
    case Qt::Key_Up:
    case Qt::Key_Down: {
      const std::int64_t direction = key == Qt::Key_Up ? -1 : 1;
      // The move itself keeps a showing Quick Look on the moved-to item: one update per press.
      return arrow(
          [direction](FlatTimelineTableCoordinator& self) { self.moveSelectionToNextItem(direction); });
    }
    case Qt::Key_Space: {
      // Space is used up even when there is nothing to show; passed on, it would make QTableView
      // edit or select the current row.
      event->accept();
      if (!coordinator || quickLook_ == nullptr) return;
      const std::optional<std::int64_t> itemId = coordinator->selectedItemId();
      if (!itemId) return;
      if (quickLook_->isShowing())
        quickLook_->close();
      else
        quickLook_->show(*itemId);
      return;
    }
    default:
      QTableView::keyPressEvent(event);
  }
}

void TimelineTableView::contextMenuEvent(QContextMenuEvent* event) {
  const std::int64_t row = rowAt(event->pos().y());
  // rowAt gives -1 below the last row.
  if (row < 0) {
    QTableView::contextMenuEvent(event);
    return;
  }
  const std::vector<std::int64_t> selected = selectedRowIndexes();
  // The selection is settled before menuForRow runs. With rows 2 to 4 selected, a click on 3 keeps
  // all three, while a click on 7 leaves only 7.
  if (std::find(selected.begin(), selected.end(), row) == selected.end())
    selectRowIndexes({row}, /*byExtendingSelection=*/false);
  const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  std::shared_ptr<TimelineMenu> menu = coordinator ? coordinator->menuForRow(row) : nullptr;
  if (!menu) {
    QTableView::contextMenuEvent(event);
    return;
  }
  event->accept();
  // popup returns at once, so the menu stays open after this call ends; it is handed the weak
  // coordinator_, not the locked pointer.
  makeTimelineContextMenu(std::move(menu), coordinator_, this)->popup(event->globalPos());
}

}  // namespace quorvel
