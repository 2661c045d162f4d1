// The coordinator's answers to its table: row counts, heights and kinds, which rows may be
// selected, what each row shows, and the selection handler that turns the table's selection into
// the host's callbacks and remembers it for snapshot changes and keyboard moves.
#include <algorithm>
#include <string>
#include <utility>

#include "ui/timeline/TimelineRetrievalPresentation.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

namespace {

// Answers the table's questions about rows and turns its selection changes into host callbacks.
// Row kinds drive height, selectability and cell contents, while header and item values come from
// per-row caches that are filled on demand. The selection handler reads the table's selected rows,
// corrects selections that cannot stand, and records the anchor row and the last selection. Its
// header branches use the day and daypart caches without filling them, so they act only on headers
// whose entry already exists.
constexpr std::string_view kDaypartTextSeparator = " \u00B7 ";

}  // namespace

// Yields no value for a row outside kinds_, so callers can pass raw table rows, including -1 for
// no row.
std::optional<FlatTimelineTableCoordinator::RowKind> FlatTimelineTableCoordinator::rowKind(
    std::int64_t row) const {
  if (row < 0 || row >= static_cast<std::int64_t>(kinds_.size())) return std::nullopt;
  return kinds_[static_cast<std::size_t>(row)];
}

// A row of unknown kind is given the item height, so the table gets a usable height even for a row
// outside kinds_.
double FlatTimelineTableCoordinator::heightOfRow(std::int64_t row) const {
  switch (rowKind(row).value_or(RowKind::item)) {
    case RowKind::day:
      return kDayRowHeight;
    case RowKind::daypart:
      return kDaypartRowHeight;
    case RowKind::item:
      return kItemRowHeight;
  }
  return kItemRowHeight;
}

// Headers can be selected in the ordinary timeline, but when a help documents namespace is set
// only items can.
bool FlatTimelineTableCoordinator::shouldSelectRow(std::int64_t row) const {
  const std::optional<RowKind> kind = rowKind(row);
  if (!kind) return false;
  return !helpDocsSourceNamespace_ || *kind == RowKind::item;
}

std::optional<FlatTimelineTableCoordinator::HeaderCellValues> FlatTimelineTableCoordinator::headerCellValues(
    std::int64_t row) {
  if (row < 0 || row >= numberOfRows()) return std::nullopt;
  const std::optional<RowKind> kind = rowKind(row);
  const auto r = static_cast<std::size_t>(row);
  if (kind == RowKind::day && r < dayCache_.size()) {
    std::unique_ptr<DayCache>& entry = dayCache_[r];
    // The cache entry is built from the snapshot on first request and reused afterwards. If the
    // snapshot row turns out not to be a day, the entry stays null and a blank header that is not
    // ready is returned.
    if (!entry) {
      if (const auto* day = snapshot_.rows[r].day()) {
        entry = std::make_unique<DayCache>(DayCache::of(*day));
      }
    }
    if (!entry) return HeaderCellValues{RowKind::day, "", false};
    return HeaderCellValues{RowKind::day, entry->display, entry->isReady};
  }
  if (kind == RowKind::daypart && r < daypartCache_.size()) {
    std::unique_ptr<DaypartCache>& entry = daypartCache_[r];
    if (!entry) {
      if (const auto* part = snapshot_.rows[r].daypart()) {
        entry = std::make_unique<DaypartCache>(DaypartCache::of(*part));
      }
    }
    if (!entry) return HeaderCellValues{RowKind::daypart, std::string(kDaypartTextSeparator), false};
    return HeaderCellValues{RowKind::daypart,
                            entry->title + std::string(kDaypartTextSeparator) + entry->range, entry->isReady};
  }
  return std::nullopt;
}

std::optional<FlatTimelineTableCoordinator::ItemCellValues> FlatTimelineTableCoordinator::itemCellValues(
    std::int64_t row) {
  std::optional<ItemCaches> caches = ensureItemCaches(row);
  if (!caches) return std::nullopt;
  bool highlighted = false;
  if (caches->meta && caches->meta->itemId) {
    const std::int64_t itemId = *caches->meta->itemId;
    // Either source is enough to highlight the item, but the retrieval's ids count only while
    // there is a chat context.
    highlighted = summaryHighlightedItemIds_.contains(itemId) ||
                  (retrieval_->chatContext() && retrieval_->highlightedItemIds().contains(itemId));
  }
  return ItemCellValues{std::move(caches->render), highlighted};
}

// Gives each id once, in the order the table lists its rows: ids 7, 9, 7 yield 7, 9. Headers and
// item rows whose metadata or id is not known are skipped.
std::vector<std::int64_t> FlatTimelineTableCoordinator::selectedItemIds() const {
  std::vector<std::int64_t> ids;
  const TimelineTableSurface* table = this->table();
  if (table == nullptr) return ids;
  for (const std::int64_t row : table->selectedRowIndexes()) {
    if (rowKind(row) != RowKind::item) continue;
    const auto r = static_cast<std::size_t>(row);
    const FlatTimelineSnapshot::ItemRow* item = knownMetaRow(r);
    if (item == nullptr || !item->itemId) continue;
    const std::int64_t id = *item->itemId;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

void FlatTimelineTableCoordinator::tableViewSelectionDidChange(const TimelineTableSurface& sender) {
  TimelineTableSurface* table = this->table();
  // Notifications from any other table are ignored, as are those raised while applyingSelection_
  // is set, so changes made under that flag do not reach the host as user choices.
  if (table != &sender || applyingSelection_) return;
  const std::vector<std::int64_t> selected = table->selectedRowIndexes();
  if (selected.empty()) {
    selectionAnchorRow_.reset();
    lastSelection_.reset();
    if (callbacks_.onClearSelection) callbacks_.onClearSelection();
  } else if (selected.size() == 1) {
    const std::int64_t row = table->selectedRow();
    const std::optional<RowKind> kind = row >= 0 ? rowKind(row) : std::nullopt;
    if (kind) {
      // The anchor is set before the header checks below, so it also moves to a header that is
      // then deselected for not being ready.
      selectionAnchorRow_ = row;
      const auto r = static_cast<std::size_t>(row);
      if (*kind == RowKind::day) {
        if (r < dayCache_.size() && dayCache_[r]) {
          const DayCache& day = *dayCache_[r];
          // A header that is not ready is neither remembered nor reported; its selection is undone
          // instead.
          if (day.isReady) {
            lastSelection_ = LastSelection{LastSelection::DayKey{day.dayKey}};
            notifySelectDay(day.date);
          } else {
            table->deselectAll();
          }
        }
      } else if (*kind == RowKind::daypart) {
        if (r < daypartCache_.size() && daypartCache_[r]) {
          const DaypartCache& part = *daypartCache_[r];
          if (part.isReady) {
            lastSelection_ = LastSelection{LastSelection::Daypart{part.dayKey, part.startHour, part.endHour}};
            notifySelectDaypart(part.date, part.startHour, part.endHour);
          } else {
            table->deselectAll();
          }
        }
      } else {
        std::optional<ItemMeta> meta;
        if (std::optional<ItemCaches> caches = ensureItemCaches(row)) meta = caches->meta;
        // If the item caches give no metadata, the row's already known metadata is tried, so an
        // item can be selected even when its caches cannot be filled.
        if (const FlatTimelineSnapshot::ItemRow* item = meta ? nullptr : knownMetaRow(r)) {
          meta = FlatTimelineTableCoordinator::meta(*item);
        }
        if (meta) {
          // The host is told only about items with an id. One without is still remembered, with
          // its file path, in lastSelection_.
          if (meta->itemId) notifySelectItem(*meta->itemId);
          lastSelection_ = LastSelection{LastSelection::Item{meta->itemId, meta->filepath}};
        }
      }
    }
  } else {
    std::vector<std::int64_t> itemRows;
    for (const std::int64_t row : selected) {
      if (rowKind(row) == RowKind::item) itemRows.push_back(row);
    }
    if (itemRows.empty()) {
      table->deselectAll();
      selectionAnchorRow_.reset();
      lastSelection_.reset();
    } else if (itemRows.size() < selected.size()) {
      // A mixed selection is cut down to its items: a day row 3 with items 4 and 5 becomes 4 and
      // 5. This branch does not report to the host; onSelectItems is called from the branch for
      // selections made up of items only.
      selectionAnchorRow_ = itemRows.front();
      table->selectRowIndexes(itemRows, /*byExtendingSelection=*/false);
    } else {
      const std::int64_t clicked = table->clickedRow();
      // The clicked row becomes the anchor if it is an item. Otherwise, as when clickedRow is
      // negative, the first selected item row is used.
      selectionAnchorRow_ = clicked >= 0 && rowKind(clicked) == RowKind::item ? clicked : itemRows.front();
      std::vector<std::int64_t> ids = selectedItemIds();
      if (!ids.empty()) {
        lastSelection_ = LastSelection{LastSelection::Items{ids}};
        if (callbacks_.onSelectItems) callbacks_.onSelectItems(ids);
      }
    }
  }
  // Read from the table again at the end, because the branches above may have deselected or
  // narrowed the rows.
  setDragSelectionItemIds(selectedItemIds());
}

void FlatTimelineTableCoordinator::notifySelectDay(Date day) {
  if (callbacks_.onSelectDay) callbacks_.onSelectDay(day);
}

void FlatTimelineTableCoordinator::notifySelectDaypart(Date day, std::int64_t startHour,
                                                       std::int64_t endHour) {
  if (callbacks_.onSelectDaypart) callbacks_.onSelectDaypart(day, startHour, endHour);
}

}  // namespace quorvel
