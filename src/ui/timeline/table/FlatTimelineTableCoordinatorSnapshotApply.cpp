// Snapshot application: a snapshot is parked while the user scrolls, tested for freshness once more
// and applied as a row diff. Cached rows are reused by identity and signature; when the surviving
// rows keep their order the table gets one batch of removals and insertions and reloads changed
// rows in place (those near the visible ones at once, the rest in batches, one per turn of the main
// queue), otherwise it is reloaded whole. Selection and scroll position are put back afterwards.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/StartupTrace.h"
#include "core/time/DateStringCache.h"
#include "platform/MainQueue.h"
#include "ui/timeline/PaginatedTimelineDataSource.h"
#include "ui/timeline/TimelineRetrievalPresentation.h"

namespace quorvel {

namespace {

constexpr std::string_view kInitialApplyTraceSpan = "Timeline.InitialApply";

// One screen above and one below the visible rows, besides those: lower up to, not including, upper.
std::pair<std::int64_t, std::int64_t> visibleReloadBand(const TimelineTableSurface& table,
                                                        std::int64_t rowCount) {
  const TimelineRowRange visible = table.rowsInRect(table.visibleRect());
  const std::int64_t margin = std::max<std::int64_t>(visible.length, 0);
  return {std::max<std::int64_t>(visible.location - margin, 0),
          std::min(visible.location + visible.length + margin, rowCount)};
}

bool containsRow(const std::vector<std::int64_t>& ascending, std::int64_t row) {
  return std::binary_search(ascending.begin(), ascending.end(), row);
}

void releaseLeftoverHeaderCaches(FlatTimelineTableCoordinatorTypes::NextRowCaches& next) {
  // The buffers now hold the old rows' header entries that no new row took. Nothing reads them
  // again; the buffers' own storage stays for reuse.
  for (auto& entry : next.day) entry.reset();
  for (auto& entry : next.daypart) entry.reset();
}

}  // namespace

void FlatTimelineTableCoordinator::applySnapshot(FlatTimelineSnapshot snapshot,
                                                 const SnapshotFreshnessStamp& stamp,
                                                 std::optional<BuilderSnapshotCommit> builderCommit) {
  PendingSnapshotEnvelope envelope{std::move(snapshot), stamp, std::move(builderCommit)};
  if (!isScrolling_ && !freezeUIUpdates_) {
    applySnapshotEnvelope(std::move(envelope));
    return;
  }
  // Shown, if still fresh, once scrolling has ended; a newer one replaces it.
  pendingSnapshot_ = std::move(envelope);
}

bool FlatTimelineTableCoordinator::applySnapshotEnvelope(PendingSnapshotEnvelope envelope) {
  assertOnMainQueue("applySnapshotEnvelope(_:)");
  if (envelope.stamp.reloadGeneration != reloadGeneration_) return false;
  if (envelope.stamp.contextRevision != snapshotContextRevision_ ||
      envelope.stamp.targetedRevision != targetedPresentationRevision_) {
    schedulePostSettleReload();
    return false;
  }
  applySnapshotImmediate(std::move(envelope.snapshot), envelope.builderCommit);
  // The walk paces the render data of the rows just shown; it reads them from snapshot_, whose
  // address stays the same across applications. Its first chunk comes on a later turn.
  if (!paginatedDataSource_) {
    paginatedDataSource_ = std::make_unique<PaginatedTimelineDataSource>(
        snapshot_, PaginatedTimelineDataSource::Options{&mainQueue_, &clock_});
    paginatedDataSource_->setOnChunkProcessed(
        [weak = weak_from_this()](const PaginatedTimelineDataSource::RowRange& rows) {
          const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
          // Render data is prepared ahead of display, never while the user scrolls.
          if (!self || self->freezeUIUpdates_ || self->isScrolling_) return;
          for (std::int64_t row = rows.first; row < rows.end; ++row) self->fillItemCaches(row);
        });
  } else {
    paginatedDataSource_->updateFullSnapshot(snapshot_);
  }
  return true;
}

void FlatTimelineTableCoordinator::resizeNextBuffers(std::size_t rowCount) {
  // Buffers of the right length are reused: the exchange after each diff keeps them allocated.
  if (next_.kinds.size() != rowCount) next_.kinds.assign(rowCount, RowKind::item);
  if (next_.day.size() != rowCount) next_.day.resize(rowCount);
  if (next_.daypart.size() != rowCount) next_.daypart.resize(rowCount);
  if (next_.item.size() != rowCount) next_.item.assign(rowCount, std::nullopt);
  if (next_.metaKnown.size() != rowCount) next_.metaKnown.assign(rowCount, 0);
}

void FlatTimelineTableCoordinator::rememberShownIdentities(std::vector<std::string> ids,
                                                           std::vector<std::int64_t> sigs) {
  cachedIndexMap_.reset(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) cachedIndexMap_.assign(ids, i);
  cachedIDs_ = std::move(ids);
  cachedSigs_ = std::move(sigs);
}

void FlatTimelineTableCoordinator::notifySnapshotApplied() const {
  if (callbacks_.onSnapshotApplied) callbacks_.onSnapshotApplied();
}

void FlatTimelineTableCoordinator::notifyInitialSnapshotIfNeeded() {
  if (didNotifyInitialSnapshot_) return;
  didNotifyInitialSnapshot_ = true;
  if (callbacks_.onInitialSnapshotRendered) callbacks_.onInitialSnapshotRendered();
}

void FlatTimelineTableCoordinator::completeApplication(
    bool initialOwed, const std::optional<BuilderSnapshotCommit>& builderCommit) {
  if (initialOwed) notifyInitialSnapshotIfNeeded();
  if (builderCommit) commitBuilderSnapshot(*builderCommit);
  notifySnapshotApplied();
}

void FlatTimelineTableCoordinator::applySnapshotImmediate(
    FlatTimelineSnapshot snapshot, const std::optional<BuilderSnapshotCommit>& builderCommit) {
  assertOnMainQueue("applySnapshotImmediate(_:builderCommit:)");
  const std::int64_t generation = ++snapshotGeneration_;
  const bool initialOwed = !didNotifyInitialSnapshot_;
  TimelineTableSurface* table = this->table();
  if (table == nullptr) {
    // A table installed later reads these rows.
    snapshot_ = std::move(snapshot);
    buildInitialCachesShallow(snapshot_);
    completeApplication(initialOwed, builderCommit);
    return;
  }
  const platform::SignpostId applyInterval = platform::SignpostLog::makeId();
  spLog_.begin("ApplySnapshot", applyInterval);
  const std::size_t count = snapshot.rows.size();

  if (snapshot_.rows.empty() && count > 0) {
    // The first rows: shallow caches and one whole reload, nothing to diff or restore.
    const bool tracing = StartupTrace::enabled();
    if (tracing) StartupTrace::begin(kInitialApplyTraceSpan);
    const platform::SignpostId cachesInterval = platform::SignpostLog::makeId();
    spLog_.begin("BuildInitialCaches", cachesInterval);
    // The caches read their item rows' meta from snapshot_.
    snapshot_ = std::move(snapshot);
    buildInitialCachesShallow(snapshot_);
    spLog_.end("BuildInitialCaches", cachesInterval);
    table->reloadData();
    std::vector<std::int64_t> sigs;
    sigs.reserve(count);
    for (const Row& row : snapshot_.rows) sigs.push_back(rowContentSig(row));
    rememberShownIdentities(identities(snapshot_), std::move(sigs));
    releaseFullSnapshotUnlessSearching();
    if (tracing) StartupTrace::end(kInitialApplyTraceSpan);
    schedulePrewarmIfNeeded(generation);
    spLog_.end("ApplySnapshot", applyInterval);
    completeApplication(initialOwed, builderCommit);
    return;
  }

  // The first visible row and how far the visible top lies below it, to scroll back to.
  const TimelineRect visible = table->visibleRect();
  const TimelineRowRange visibleRows = table->rowsInRect(visible);
  if (visibleRows.length >= 1 && visibleRows.location >= 0 &&
      static_cast<std::size_t>(visibleRows.location) < snapshot_.rows.size()) {
    const auto top = static_cast<std::size_t>(visibleRows.location);
    // The shown rows' identities, which a removal of deleted items may have moved the rows out of.
    lastAnchor_ = Anchor{top < cachedIDs_.size() ? cachedIDs_[top] : identity(snapshot_.rows[top]),
                         std::max(0.0, visible.y - table->rectOfRow(visibleRows.location).y)};
  }

  resizeNextBuffers(count);
  std::vector<std::string> newIds;
  newIds.reserve(count);
  std::vector<std::int64_t> newSigs;
  newSigs.reserve(count);
  // Become cachedIDs, cachedSigs and cachedIndexMap once the table has the new rows.
  TimelineIdentityIndex newIndexMap;
  newIndexMap.reset(count);
  std::vector<std::int64_t> inserts;
  std::vector<std::int64_t> reloads;
  // The identities present in both snapshots, in new order (newIds never reallocates).
  std::vector<const std::string*> survivingInNewOrder;
  const std::size_t oldCount = kinds_.size();
  // Old entries are moved, not copied: they are not read again. A repeated identity finds its old
  // entry taken and builds its own.
  std::vector<char> taken(oldCount, 0);
  // Old rows whose identity the new rows hold, marked on the way, so that only the others need
  // looking up afterwards.
  std::vector<char> survives(cachedIDs_.size(), 0);
  for (std::size_t i = 0; i < count; ++i) {
    const Row& row = snapshot.rows[i];
    newIds.push_back(identity(row));
    const std::string& id = newIds.back();
    const std::int64_t sig = rowContentSig(row);
    newSigs.push_back(sig);
    newIndexMap.assign(newIds, i);
    const std::optional<std::size_t> old = cachedIndexMap_.find(cachedIDs_, id);
    if (old) {
      survivingInNewOrder.push_back(&id);
      survives[*old] = 1;
    }
    const bool reusable = old && cachedSigs_[*old] == sig && *old < oldCount && taken[*old] == 0;
    if (reusable) {
      const std::size_t j = *old;
      taken[j] = 1;
      next_.kinds[i] = kinds_[j];
      next_.day[i].swap(dayCache_[j]);
      next_.daypart[i].swap(daypartCache_[j]);
      next_.item[i].swap(itemRenderCache_[j]);
      next_.metaKnown[i] = itemMetaKnown_[j];
      continue;
    }
    // The buffers still hold an older snapshot's rows: every entry of the row is set, so that no
    // stale item id survives under a header (the item-id index reads every meta entry).
    next_.day[i].reset();
    next_.daypart[i].reset();
    next_.item[i].reset();
    next_.metaKnown[i] = 0;
    if (const auto* day = row.day()) {
      next_.kinds[i] = RowKind::day;
      next_.day[i] = std::make_unique<DayCache>(DayCache::of(*day));
    } else if (const auto* daypart = row.daypart()) {
      next_.kinds[i] = RowKind::daypart;
      next_.daypart[i] = std::make_unique<DaypartCache>(DaypartCache::of(*daypart));
    } else {
      next_.kinds[i] = RowKind::item;
      next_.item[i] = renderMarks(*row.item());
      next_.metaKnown[i] = 1;
    }
    // A repeated identity with its signature unchanged needs no table work either.
    if (!old) {
      inserts.push_back(static_cast<std::int64_t>(i));
    } else if (cachedSigs_[*old] != sig) {
      reloads.push_back(static_cast<std::int64_t>(i));
    }
  }

  std::vector<std::int64_t> deletes;
  std::vector<const std::string*> survivingInOldOrder;
  survivingInOldOrder.reserve(cachedIDs_.size());
  for (std::size_t j = 0; j < cachedIDs_.size(); ++j) {
    // An unmarked row may still share its identity with a later old row that was marked.
    if (survives[j] != 0 || newIndexMap.find(newIds, cachedIDs_[j])) {
      survivingInOldOrder.push_back(&cachedIDs_[j]);
    } else {
      deletes.push_back(static_cast<std::int64_t>(j));
    }
  }
  std::reverse(deletes.begin(), deletes.end());
  // Equal lists also make the removals and insertions add up to the new row count, repeated
  // identities included.
  const bool sameOrder = std::equal(survivingInOldOrder.begin(), survivingInOldOrder.end(),
                                    survivingInNewOrder.begin(), survivingInNewOrder.end(),
                                    [](const std::string* a, const std::string* b) { return *a == *b; });

  std::swap(kinds_, next_.kinds);
  std::swap(dayCache_, next_.day);
  std::swap(daypartCache_, next_.daypart);
  std::swap(itemRenderCache_, next_.item);
  std::swap(itemMetaKnown_, next_.metaKnown);
  releaseLeftoverHeaderCaches(next_);
  // Before the item-id index, which reads the rows' meta from snapshot_.
  snapshot_ = std::move(snapshot);
  rebuildRowIndexByItemId();
  logger_.log("[Timeline] applySnapshotImmediate: diff apply completed; rows=" + std::to_string(count) +
                  ", deletes=" + std::to_string(deletes.size()) + ", inserts=" +
                  std::to_string(inserts.size()) + ", reloads=" + std::to_string(reloads.size()),
              LogCategory::timeline);
  cachedIDs_ = std::move(newIds);
  cachedSigs_ = std::move(newSigs);
  cachedIndexMap_ = std::move(newIndexMap);
  releaseFullSnapshotUnlessSearching();
  const std::vector<std::int64_t> selectedBefore = table->selectedRowIndexes();

  if (sameOrder) {
    if (!deletes.empty() || !inserts.empty()) table->removeAndInsertRows(deletes, inserts);
    if (!reloads.empty()) {
      reloadRowsChunked(reloads, *table);
      // A selected row reloaded in view keeps its selected look. Its index is read after the
      // batch: the rows above it may have moved it.
      const auto [lower, upper] = visibleReloadBand(*table, static_cast<std::int64_t>(count));
      const std::vector<std::int64_t> selected = table->selectedRowIndexes();
      for (const std::int64_t row : reloads) {
        if (row >= lower && row < upper && containsRow(selected, row)) table->emphasizeCell(row);
      }
    }
  } else {
    logger_.log("[Timeline] applySnapshotImmediate: existing row order changed; using full table reload",
                LogCategory::timeline);
    table->reloadData();
  }

  restoreSelection(*table, selectedBefore);
  restoreAnchor(*table);
  schedulePrewarmIfNeeded(generation);
  spLog_.end("ApplySnapshot", applyInterval);
  completeApplication(initialOwed, builderCommit);
}

void FlatTimelineTableCoordinator::restoreSelection(TimelineTableSurface& table,
                                                    const std::vector<std::int64_t>& selectedBefore) {
  if (pendingSelection_) {
    if (apply(*pendingSelection_, table, /*ensureVisible=*/true)) {
      pendingSelection_.reset();
      return;
    }
    clearHighlightElsewhere(table);
    return;
  }
  if (!lastSelection_) return;
  const std::optional<std::int64_t> row = rowIndex(*lastSelection_);
  if (!row) return;
  if (const auto* items = std::get_if<LastSelection::Items>(&lastSelection_->value)) {
    std::vector<std::int64_t> rows;
    for (const std::int64_t id : items->ids) {
      if (const std::optional<std::int64_t> found = rowIndexForItemId(id)) rows.push_back(*found);
    }
    if (!rows.empty()) table.selectRowIndexes(rows, /*byExtendingSelection=*/false);
    return;
  }
  if (!containsRow(selectedBefore, *row)) table.selectRowIndexes({*row}, /*byExtendingSelection=*/false);
}

void FlatTimelineTableCoordinator::restoreAnchor(TimelineTableSurface& table) {
  if (!lastAnchor_) return;
  const std::optional<std::size_t> anchor = cachedIndexMap_.find(cachedIDs_, lastAnchor_->identity);
  // A vanished anchor row leaves the scroll position to the table.
  if (!anchor) return;
  const TimelineRect rect = table.rectOfRow(static_cast<std::int64_t>(*anchor));
  table.scrollToPoint(rect.x, rect.y + lastAnchor_->offsetY);
}

void FlatTimelineTableCoordinator::reloadRowsChunked(std::vector<std::int64_t> rows,
                                                     TimelineTableSurface& table) {
  if (rows.empty()) return;
  std::vector<std::int64_t> columns;
  for (std::int64_t column = 0; column < table.numberOfColumns(); ++column) columns.push_back(column);
  const auto [lower, upper] = visibleReloadBand(table, static_cast<std::int64_t>(snapshot_.rows.size()));
  std::sort(rows.begin(), rows.end());
  std::vector<std::int64_t> near;
  std::vector<std::int64_t> far;
  for (const std::int64_t row : rows) (row >= lower && row < upper ? near : far).push_back(row);

  const platform::SignpostId interval = platform::SignpostLog::makeId();
  spLog_.begin("ReloadVisible", interval, std::to_string(near.size()) + " rows");
  if (!near.empty()) table.reloadRows(near, columns);
  spLog_.end("ReloadVisible", interval);

  if (far.empty()) return;
  for (std::size_t first = 0; first < far.size(); first += kReloadBatchSize) {
    const std::size_t end = std::min(first + kReloadBatchSize, far.size());
    reloadQueue_.emplace_back(far.begin() + static_cast<std::ptrdiff_t>(first),
                              far.begin() + static_cast<std::ptrdiff_t>(end));
  }
  reloadQueueEpoch_ = updateEpoch_;
  if (!reloadQueueProcessing_) {
    reloadQueueProcessing_ = true;
    processReloadQueue(columns);
  }
}

void FlatTimelineTableCoordinator::processReloadQueue(const std::vector<std::int64_t>& columns) {
  TimelineTableSurface* table = this->table();
  // A scroll that began meanwhile (a new epoch, frozen updates) drops the rest: those rows are
  // drawn from the caches when they come into view.
  if (freezeUIUpdates_ || reloadQueue_.empty() || reloadQueueEpoch_ != updateEpoch_ || table == nullptr) {
    reloadQueue_.clear();
    reloadQueueProcessing_ = false;
    return;
  }
  const std::vector<std::int64_t> batch = std::move(reloadQueue_.front());
  reloadQueue_.erase(reloadQueue_.begin());
  spLog_.event("ReloadBatch", std::to_string(batch.size()) + " rows");
  table->reloadRows(batch, columns);
  mainQueue_.post([weak = weak_from_this(), columns] {
    if (const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock())
      self->processReloadQueue(columns);
  });
}

bool FlatTimelineTableCoordinator::apply(const TimelineSelection& selection, TimelineTableSurface& table,
                                         bool ensureVisible) {
  const auto selectExactly = [&table](std::int64_t row) {
    if (row != table.selectedRow()) table.selectRowIndexes({row}, /*byExtendingSelection=*/false);
  };
  if (const auto* item = selection.as<TimelineSelection::Item>()) {
    const std::optional<std::int64_t> row = rowIndexForItemId(item->itemId);
    if (!row || *row < 0 || static_cast<std::size_t>(*row) >= itemRenderCache_.size()) return false;
    const std::optional<ItemCaches> caches = ensureItemCaches(*row);
    if (!caches) return false;
    const std::optional<ItemMeta>& meta = caches->meta;
    if (!meta) return false;
    selectExactly(*row);
    if (ensureVisible) table.scrollRowToVisible(*row);
    lastSelection_ =
        LastSelection{LastSelection::Item{meta->itemId ? meta->itemId : item->itemId, meta->filepath}};
    return true;
  }
  if (const auto* items = selection.as<TimelineSelection::Items>()) {
    std::set<std::int64_t> rows;
    for (const std::int64_t id : items->ids) {
      if (const std::optional<std::int64_t> row = rowIndexForItemId(id)) rows.insert(*row);
    }
    if (rows.empty()) return false;
    table.selectRowIndexes(std::vector<std::int64_t>(rows.begin(), rows.end()),
                           /*byExtendingSelection=*/false);
    if (ensureVisible) table.scrollRowToVisible(*rows.begin());
    lastSelection_ = LastSelection{LastSelection::Items{items->ids}};
    selectionAnchorRow_ = *rows.begin();
    return true;
  }
  if (const auto* day = selection.as<TimelineSelection::Day>()) {
    const std::optional<std::int64_t> row =
        rowIndex(LastSelection{LastSelection::DayKey{dateCache().dayKey(day->day)}});
    if (!row || static_cast<std::size_t>(*row) >= dayCache_.size()) return false;
    const std::unique_ptr<DayCache>& entry = dayCache_[static_cast<std::size_t>(*row)];
    if (!entry || !entry->isReady) return false;
    selectExactly(*row);
    if (ensureVisible) table.scrollRowToVisible(*row);
    lastSelection_ = LastSelection{LastSelection::DayKey{entry->dayKey}};
    return true;
  }
  if (const auto* daypart = selection.as<TimelineSelection::Daypart>()) {
    const std::optional<std::int64_t> row = rowIndex(LastSelection{
        LastSelection::Daypart{dateCache().dayKey(daypart->day), daypart->startHour, daypart->endHour}});
    if (!row || static_cast<std::size_t>(*row) >= daypartCache_.size()) return false;
    const std::unique_ptr<DaypartCache>& entry = daypartCache_[static_cast<std::size_t>(*row)];
    if (!entry || !entry->isReady) return false;
    selectExactly(*row);
    if (ensureVisible) table.scrollRowToVisible(*row);
    lastSelection_ = LastSelection{LastSelection::Daypart{entry->dayKey, entry->startHour, entry->endHour}};
    return true;
  }
  // A tag is no row of the table.
  table.deselectAll();
  lastSelection_.reset();
  return true;
}

}  // namespace quorvel
