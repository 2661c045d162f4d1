// The table's item and row operations that are not menu entries: the double click, the day jump,
// the star decision and toggle for the selection, the Online-mode full-summary filter, and
// selection made by the program (an item centred, all items, a selection from the shared model).
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/models/AIOperationalMode.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace quorvel {

// Turns a click, a day step or a requested selection into table rows, and selected rows back into
// item ids for the callbacks. Row details come through ensuredMeta and ensuredRenderData, which
// ask ensureItemCaches first and fall back to what is already known of the row. lastSelection_
// records the selection by identity, so that restoreSelection can find it again after the rows
// change, while selectionAnchorRow_ is a plain row index. A requested selection waits in
// pendingSelection_ until apply finds its row, so a later snapshot can still show it.
std::optional<FlatTimelineTableCoordinator::ItemMeta> FlatTimelineTableCoordinator::ensuredMeta(
    std::int64_t row) {
  if (row < 0) return std::nullopt;
  const std::optional<ItemCaches> caches = ensureItemCaches(row);
  if (caches && caches->meta) return caches->meta;
  const FlatTimelineSnapshot::ItemRow* item = knownMetaRow(static_cast<std::size_t>(row));
  if (item == nullptr) return std::nullopt;
  return meta(*item);
}

// Null for a negative row, a header row or a row with nothing cached. The fallback rebuilds the
// data from the snapshot row and its cached entry.
std::optional<FlatTimelineTableCoordinator::ItemRenderData> FlatTimelineTableCoordinator::ensuredRenderData(
    std::int64_t row) {
  // Checked before the cast below, which would turn -1 into a huge index.
  if (row < 0) return std::nullopt;
  if (std::optional<ItemCaches> caches = ensureItemCaches(row)) return std::move(caches->render);
  const auto index = static_cast<std::size_t>(row);
  if (index >= itemRenderCache_.size() || !itemRenderCache_[index] || index >= snapshot_.rows.size()) {
    return std::nullopt;
  }
  const FlatTimelineSnapshot::ItemRow* item = snapshot_.rows[index].item();
  if (item == nullptr) return std::nullopt;
  return renderData(*item, *itemRenderCache_[index]);
}

void FlatTimelineTableCoordinator::handleDoubleClick() {
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  const std::int64_t row = table->clickedRow();
  // A click can land on no row or on a day or daypart header; neither opens anything.
  if (row < 0 || row >= numberOfRows() || rowKind(row) != RowKind::item) return;
  const std::optional<ItemMeta> meta = ensuredMeta(row);
  const std::optional<ItemRenderData> render = ensuredRenderData(row);
  if (!meta || !meta->itemId || !render) return;
  // A state outside 0 to 8 is read as 0: a value of 12 becomes 0 and, outside the help documents,
  // does not open.
  const std::int64_t state =
      render->processingState >= 0 && render->processingState <= 8 ? render->processingState : 0;
  // Outside the help documents only a finished item opens.
  if (!helpDocsSourceNamespace_ && state != 8) return;
  // Recorded before onOpen runs, so that a snapshot applied during opening restores this item.
  lastSelection_ = LastSelection{LastSelection::Item{meta->itemId, meta->filepath}};
  if (table->selectedRow() != row) table->selectRowIndexes({row}, /*byExtendingSelection=*/false);
  if (callbacks_.onOpen) callbacks_.onOpen(*meta->itemId);
  // Opening may move the selection (a window taking focus); the clicked row wins a moment later.
  if (!doubleClickReselectTimer_) doubleClickReselectTimer_ = clock_.makeTimer(mainQueue_.executor());
  doubleClickReselectTimer_->expiresAfter(kDoubleClickReselectDelay);
  doubleClickReselectTimer_->asyncWait([weak = weak_from_this(), row](std::error_code error) {
    if (error) return;
    const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
    TimelineTableSurface* table = self ? self->table() : nullptr;
    // The row is tested against the current count, since rows may have been removed during the
    // delay.
    if (table != nullptr && table->selectedRow() != row && row < table->numberOfRows())
      table->selectRowIndexes({row}, /*byExtendingSelection=*/false);
  });
}

// Moves by offset among the day headers, counted from the one at or above the selected row. With
// days at rows {0, 5, 9} and row 7 selected, the start is row 5: offset 1 goes to row 9, offset 3
// is clamped to row 9 as well, and offset -4 goes to row 0.
void FlatTimelineTableCoordinator::jumpDay(std::int64_t offset) {
  TimelineTableSurface* table = this->table();
  const std::int64_t rowCount = numberOfRows();
  if (table == nullptr || rowCount == 0) return;
  // Row 0 stands in when nothing is selected or no day header lies above the selection.
  std::int64_t current = 0;
  const std::int64_t selected = table->selectedRow();
  if (selected >= 0 && selected < rowCount) {
    for (std::int64_t row = selected; row >= 0; --row) {
      if (rowKind(row) == RowKind::day) {
        current = row;
        break;
      }
    }
  }
  std::vector<std::int64_t> days;
  for (std::int64_t row = 0; row < rowCount; ++row)
    if (rowKind(row) == RowKind::day) days.push_back(row);
  const auto at = std::find(days.begin(), days.end(), current);
  // Also covers a table without day headers, where last would be -1 and the clamp range below
  // would be invalid.
  if (at == days.end()) return;
  const std::int64_t last = static_cast<std::int64_t>(days.size()) - 1;
  const std::int64_t target =
      days[static_cast<std::size_t>(std::clamp<std::int64_t>((at - days.begin()) + offset, 0, last))];
  table->selectRowIndexes({target}, /*byExtendingSelection=*/false);
  table->scrollRowToVisible(target);
  const auto index = static_cast<std::size_t>(target);
  // Without a cached day the header is still selected and scrolled to, but lastSelection_ and the
  // callback are left alone.
  if (index < dayCache_.size() && dayCache_[index]) {
    lastSelection_ = LastSelection{LastSelection::DayKey{dayCache_[index]->dayKey}};
    if (callbacks_.onSelectDay) callbacks_.onSelectDay(dayCache_[index]->date);
  }
}

std::optional<std::int64_t> FlatTimelineTableCoordinator::selectedItemId() {
  const TimelineTableSurface* table = this->table();
  if (table == nullptr) return std::nullopt;
  const std::int64_t row = table->selectedRow();
  if (row < 0 || row >= numberOfRows() || rowKind(row) != RowKind::item) return std::nullopt;
  const std::optional<ItemMeta> meta = ensuredMeta(row);
  return meta ? meta->itemId : std::nullopt;
}

// Null when no selected item has render data, false when the items that have it are all starred,
// otherwise true. One starred and one unstarred item therefore give true.
std::optional<bool> FlatTimelineTableCoordinator::shouldStarSelectedItems() {
  const TimelineTableSurface* table = this->table();
  if (table == nullptr) return std::nullopt;
  bool any = false;
  bool allStarred = true;
  for (const std::int64_t row : table->selectedRowIndexes()) {
    if (rowKind(row) != RowKind::item) continue;
    const std::optional<ItemRenderData> render = ensuredRenderData(row);
    if (!render) continue;
    any = true;
    allStarred = allStarred && render->isStarred;
  }
  if (!any) return std::nullopt;
  return !allStarred;
}

void FlatTimelineTableCoordinator::toggleStarForSelected() {
  if (table() == nullptr) return;
  const std::vector<std::int64_t> ids = selectedItemIds();
  if (ids.empty()) return;
  bool allStarred = true;
  for (const std::int64_t id : ids) {
    const std::optional<std::int64_t> row = rowIndexForItemId(id);
    const std::optional<ItemRenderData> render = row ? ensuredRenderData(*row) : std::nullopt;
    // An id without a row or render data counts as not starred, so a selection containing one is
    // sent to be starred.
    allStarred = allStarred && render && render->isStarred;
  }
  if (callbacks_.onToggleStarMany) callbacks_.onToggleStarMany(ids, !allStarred);
}

// In Online mode this drops the items known to carry the YouTube icon and keeps the order of the
// rest; in other modes the list comes back unchanged.
std::vector<std::int64_t> FlatTimelineTableCoordinator::filterFullSummaryItemIdsForOnlineMode(
    const std::vector<std::int64_t>& itemIds) {
  if (itemIds.empty() || AIOperationalModeSettings::current(defaults_) != AIOperationalMode::online)
    return itemIds;
  std::vector<std::int64_t> kept;
  for (const std::int64_t id : itemIds) {
    const std::optional<std::int64_t> row = rowIndexForItemId(id);
    const std::optional<ItemRenderData> render = row ? ensuredRenderData(*row) : std::nullopt;
    // An item whose row or render data cannot be found is kept, since its icon is unknown.
    if (!render || render->icon != kYouTubeIcon) kept.push_back(id);
  }
  return kept;
}

void FlatTimelineTableCoordinator::selectItemCentered(std::int64_t itemId) {
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  const std::optional<std::int64_t> row = rowIndexForItemId(itemId);
  if (!row) return;
  selectionAnchorRow_ = *row;
  table->selectRowIndexes({*row}, /*byExtendingSelection=*/false);
  const std::optional<double> visibleHeight = table->enclosingVisibleHeight();
  if (visibleHeight && *visibleHeight > 0) {
    const TimelineRect rect = table->rectOfRow(*row);
    const double midY = rect.y + rect.height * 0.5;
    // The lowest scroll position that still fills the view; 0 when the content is shorter than the
    // view.
    const double maxY = std::max(0.0, table->boundsHeight() - *visibleHeight);
    // With a row at y 1000 of height 40, a view of 600 and content of 2000, the middle is 1020 and
    // the top goes to 720. A row at y 0 would give -280 and is held at 0; one at y 1960 would give
    // 1680 and is held at 1400.
    table->scrollToPoint(0, std::min(std::max(0.0, midY - *visibleHeight * 0.5), maxY));
  } else {
    table->scrollRowToVisible(*row);
  }
  if (quickLook_.isShowing()) quickLook_.updateItem(itemId);
}

void FlatTimelineTableCoordinator::selectAllItems() {
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  std::vector<std::int64_t> rows;
  // Headers are left out by kind, so no item's caches have to be filled to select it.
  for (std::size_t row = 0; row < kinds_.size(); ++row)
    if (kinds_[row] == RowKind::item) rows.push_back(static_cast<std::int64_t>(row));
  table->selectRowIndexes(rows, /*byExtendingSelection=*/false);
  selectionAnchorRow_ = rows.empty() ? std::nullopt : std::optional(rows.front());
  notifySelectionForCurrentRows();
}

void FlatTimelineTableCoordinator::notifySelectionForCurrentRows() {
  if (table() == nullptr) return;
  const std::vector<std::int64_t> ids = selectedItemIds();
  // With no item selected, no callback runs and lastSelection_ keeps its former value.
  if (ids.empty()) return;
  if (ids.size() == 1) {
    if (callbacks_.onSelectItem) callbacks_.onSelectItem(ids.front());
    const std::optional<std::int64_t> row = rowIndexForItemId(ids.front());
    const std::optional<ItemMeta> meta = row ? ensuredMeta(*row) : std::nullopt;
    // The path stays empty when the row's meta cannot be had; the id is still recorded.
    lastSelection_ = LastSelection{LastSelection::Item{ids.front(), meta ? meta->filepath : std::string()}};
    return;
  }
  if (callbacks_.onSelectItems) callbacks_.onSelectItems(ids);
  lastSelection_ = LastSelection{LastSelection::Items{ids}};
}

void FlatTimelineTableCoordinator::applySelection(std::optional<TimelineSelection> selection) {
  // Stored before the table is looked up: without a table the request stays pending, and
  // restoreSelection takes it up when a snapshot is applied to one.
  pendingSelection_ = std::move(selection);
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  if (!pendingSelection_) {
    table->deselectAll();
    lastSelection_.reset();
    return;
  }
  // False means the row is missing or not ready, and then the request stays pending for the next
  // snapshot.
  if (apply(*pendingSelection_, *table, /*ensureVisible=*/true)) {
    pendingSelection_.reset();
    return;
  }
  clearHighlightElsewhere(*table);
}

void FlatTimelineTableCoordinator::clearHighlightElsewhere(TimelineTableSurface& table) {
  // The selection names a row the table does not show (an item a search left out, opened by a
  // link), or not yet: no other row may stay highlighted under it, and none comes back with the
  // next rows. The selection itself stands and is shown once its row comes; the table's own change
  // is no choice of the user's, so it reaches nobody.
  const auto* item = pendingSelection_ ? pendingSelection_->as<TimelineSelection::Item>() : nullptr;
  const std::optional<std::int64_t> row = item != nullptr ? rowIndexForItemId(item->itemId) : std::nullopt;
  const std::vector<std::int64_t> selected = table.selectedRowIndexes();
  // A highlight that already includes the wanted row is left as it is.
  if (selected.empty() || (row && std::find(selected.begin(), selected.end(), *row) != selected.end()))
    return;
  // Without this, the old selection would be found again by identity once the pending one is
  // settled.
  lastSelection_.reset();
  selectionAnchorRow_.reset();
  // The former value is put back afterwards, so a call made while a selection is already being
  // applied does not end that state early.
  const bool wasApplying = std::exchange(applyingSelection_, true);
  table.deselectAll();
  applyingSelection_ = wasApplying;
}

}  // namespace quorvel
