// A day or daypart header is ready while an item of its section has a summary. After an item's
// summary changed in place, its day header and daypart header take their flags from the count of
// summarised items of their sections, and are reloaded one main-queue turn later, after the item's
// own reload.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/MainQueue.h"

namespace quorvel {

void FlatTimelineTableCoordinator::updateDayDaypartReadiness(std::int64_t itemId) {
  assertOnMainQueue("updateDayDaypartReadiness(for:)");
  if (table() == nullptr) return;
  const std::optional<std::int64_t> index = rowIndexForItemId(itemId);
  if (!index || *index >= numberOfRows()) return;
  // Counted once per arrangement of the rows; each summary patch keeps the counts in step.
  if (!headerReadiness_.isBuilt()) headerReadiness_.rebuild(snapshot_.rows);
  const TimelineHeaderReadiness::Headers headers =
      headerReadiness_.headersOf(static_cast<std::size_t>(*index));
  const auto isHeader = [this](std::optional<std::size_t> row, bool day) {
    return row && *row < snapshot_.rows.size() &&
           (day ? snapshot_.rows[*row].day() != nullptr : snapshot_.rows[*row].daypart() != nullptr);
  };
  if (!isHeader(headers.day, true)) return;
  const std::size_t dayRow = *headers.day;
  // A plain size and a flag: g++ 12 takes a copied optional for maybe uninitialised.
  const bool hasDaypart = isHeader(headers.daypart, false);
  const std::size_t daypartRow = hasDaypart ? *headers.daypart : 0;
  const bool dayReady = headerReadiness_.isReady(dayRow);
  const bool daypartReady = hasDaypart && headerReadiness_.isReady(daypartRow);

  FlatTimelineSnapshot next = std::move(snapshot_);
  std::vector<std::int64_t> changed;
  // The header is replaced and reloaded whether or not its flag changed.
  FlatTimelineSnapshot::DayRow day = *next.rows[dayRow].day();
  day.isReady = dayReady;
  ++day.contentSig;
  if (dayRow < dayCache_.size()) dayCache_[dayRow] = std::make_unique<DayCache>(DayCache::of(day));
  next.rows[dayRow] = Row{std::move(day)};
  changed.push_back(static_cast<std::int64_t>(dayRow));
  if (hasDaypart) {
    FlatTimelineSnapshot::DaypartRow daypart = *next.rows[daypartRow].daypart();
    daypart.isReady = daypartReady;
    ++daypart.contentSig;
    if (daypartRow < daypartCache_.size()) {
      daypartCache_[daypartRow] = std::make_unique<DaypartCache>(DaypartCache::of(daypart));
    }
    next.rows[daypartRow] = Row{std::move(daypart)};
    changed.push_back(static_cast<std::int64_t>(daypartRow));
  }
  next.hasChanges = true;
  adoptTargetedPresentationSnapshot(std::move(next));
  buildPatches_.noteReadinessUpdate();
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
