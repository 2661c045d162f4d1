// A day or daypart header is ready while an item of its section has a summary. After an item's
// summary changed in place, its day header and daypart header are recomputed from the rows below
// them and reloaded one main-queue turn later, after the item's own reload.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <utility>

#include "platform/MainQueue.h"

namespace quorvel {

namespace {

using Row = FlatTimelineSnapshot::Row;

// Items are counted by kind alone here, whatever their day key.
bool anyItemHasSummary(const std::vector<Row>& rows, std::size_t first, std::size_t end) {
  return std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(first),
                     rows.begin() + static_cast<std::ptrdiff_t>(end), [](const Row& row) {
                       const FlatTimelineSnapshot::ItemRow* item = row.item();
                       return item != nullptr && item->hasSummary;
                     });
}

}  // namespace

void FlatTimelineTableCoordinator::updateDayDaypartReadiness(std::int64_t itemId) {
  assertOnMainQueue("updateDayDaypartReadiness(for:)");
  if (table() == nullptr) return;
  const std::optional<std::int64_t> index = rowIndexForItemId(itemId);
  if (!index || *index >= numberOfRows()) return;
  const auto itemRow = static_cast<std::size_t>(*index);
  const std::vector<Row>& rows = snapshot_.rows;

  std::optional<std::size_t> dayRow;
  for (std::size_t k = itemRow + 1; k-- > 0;) {
    if (rows[k].day() != nullptr) {
      dayRow = k;
      break;
    }
  }
  if (!dayRow) return;
  std::size_t dayEnd = *dayRow + 1;
  while (dayEnd < rows.size() && rows[dayEnd].day() == nullptr) ++dayEnd;

  std::optional<std::size_t> daypartRow;
  for (std::size_t k = itemRow; k > *dayRow; --k) {
    if (rows[k].daypart() != nullptr) {
      daypartRow = k;
      break;
    }
  }
  std::size_t daypartEnd = dayEnd;
  if (daypartRow) {
    daypartEnd = *daypartRow + 1;
    while (daypartEnd < dayEnd && rows[daypartEnd].daypart() == nullptr) ++daypartEnd;
  }
  const bool dayReady = anyItemHasSummary(rows, *dayRow + 1, dayEnd);
  const bool daypartReady = daypartRow && anyItemHasSummary(rows, *daypartRow + 1, daypartEnd);

  FlatTimelineSnapshot next = std::move(snapshot_);
  std::vector<std::int64_t> changed;
  // The header is replaced and reloaded whether or not its flag changed.
  FlatTimelineSnapshot::DayRow day = *next.rows[*dayRow].day();
  day.isReady = dayReady;
  ++day.contentSig;
  if (*dayRow < dayCache_.size()) dayCache_[*dayRow] = DayCache::of(day);
  next.rows[*dayRow] = Row{std::move(day)};
  changed.push_back(static_cast<std::int64_t>(*dayRow));
  if (daypartRow) {
    FlatTimelineSnapshot::DaypartRow daypart = *next.rows[*daypartRow].daypart();
    daypart.isReady = daypartReady;
    ++daypart.contentSig;
    if (*daypartRow < daypartCache_.size()) daypartCache_[*daypartRow] = DaypartCache::of(daypart);
    next.rows[*daypartRow] = Row{std::move(daypart)};
    changed.push_back(static_cast<std::int64_t>(*daypartRow));
  }
  next.hasChanges = true;
  adoptTargetedPresentationSnapshot(std::move(next));
  for (const std::int64_t row : changed) rememberShownSignature(static_cast<std::size_t>(row));

  std::sort(changed.begin(), changed.end());
  mainQueue_.post([weak = weak_from_this(), changed = std::move(changed)] {
    const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
    if (!self) return;
    TimelineTableSurface* table = self->table();
    if (table == nullptr) return;
    if (self->isScrolling_ || self->freezeUIUpdates_) {
      self->pendingReloads_.insert(changed.begin(), changed.end());
      return;
    }
    table->reloadRows(changed, {0});
  });
}

}  // namespace quorvel
