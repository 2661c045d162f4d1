// Summary view, help docs, citation highlights and the steps every presentation shares: the manual
// swap of saved rows, the restore that reconciles afterwards and the programmatic swap bracket.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <utility>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "ui/timeline/TimelineRetrievalPresentation.h"

namespace quorvel {

namespace {

// The rows of the items whose membership differs between the two sets, ascending; items not shown
// are skipped.
std::vector<std::int64_t> rowsOfChangedItems(
    const std::unordered_set<std::int64_t>& before, const std::unordered_set<std::int64_t>& after,
    const std::function<std::optional<std::int64_t>(std::int64_t)>& rowOf) {
  std::vector<std::int64_t> rows;
  const auto collect = [&](const std::unordered_set<std::int64_t>& from,
                           const std::unordered_set<std::int64_t>& other) {
    for (const std::int64_t id : from) {
      if (other.contains(id)) continue;
      if (const std::optional<std::int64_t> row = rowOf(id)) rows.push_back(*row);
    }
  };
  collect(before, after);
  collect(after, before);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace

// ---- Shared steps ----

void FlatTimelineTableCoordinator::manualSwap(FlatTimelineSnapshot rows) {
  invalidateSectionsHashForManualSnapshotSwap();
  snapshot_ = std::move(rows);
  buildCaches(snapshot_);
  std::vector<std::int64_t> sigs;
  sigs.reserve(snapshot_.rows.size());
  for (const Row& row : snapshot_.rows) sigs.push_back(rowContentSig(row));
  rememberShownIdentities(identities(snapshot_), std::move(sigs));
  if (TimelineTableSurface* surface = table()) surface->reloadData();
}

void FlatTimelineTableCoordinator::restoreSavedRows(FlatTimelineSnapshot rows, std::int64_t totalWords) {
  manualSwap(std::move(rows));
  lastSnapshotTotalWords_ = totalWords;
  releaseFullSnapshotUnlessSearching();
  updateStatistics(totalWords);
  schedulePostRestoreReconcileReload();
}

void FlatTimelineTableCoordinator::endSwapBracket() {
  if (scroll_.programmaticSwapToken && !isScrolling_) endProgrammaticSwapIfNeeded();
}

void FlatTimelineTableCoordinator::finishLeave(std::string_view mode,
                                               std::optional<FlatTimelineSnapshot>& savedRows,
                                               std::int64_t& savedWords) {
  std::optional<FlatTimelineSnapshot> saved = std::exchange(savedRows, std::nullopt);
  const std::int64_t words = std::exchange(savedWords, 0);
  automationLog_.record(UIAutomationEvent::Kind::modeRestore, {{"phase", "exit"},
                                                               {"mode", std::string(mode)},
                                                               {"cache", saved ? "hit" : "miss"},
                                                               {"setId", automationCurrentSetId()}});
  if (saved) {
    restoreSavedRows(std::move(*saved), words);
  } else {
    triggerReload(ReloadReason::presentation, /*immediate=*/true, /*coalesceIfPending=*/false);
  }
  endSwapBracket();
}

void FlatTimelineTableCoordinator::clearSelectionState() {
  pendingSelection_.reset();
  lastSelection_.reset();
  selectionAnchorRow_.reset();
  if (TimelineTableSurface* surface = table()) surface->deselectAll();
}

void FlatTimelineTableCoordinator::dropSearch() {
  retrieval_->searchContext().reset();
  cachedFullSnapshot_.reset();
  cachedFullSnapshotTotalWords_ = 0;
  cachedFullSnapshotNeedsRefresh_ = false;
}

// ---- Citation highlights and shown items ----

void FlatTimelineTableCoordinator::replaceHighlights(std::unordered_set<std::int64_t>& highlighted,
                                                     const std::vector<std::int64_t>& itemIds) {
  std::unordered_set<std::int64_t> next(itemIds.begin(), itemIds.end());
  if (next == highlighted) return;
  const std::unordered_set<std::int64_t> before = std::exchange(highlighted, std::move(next));
  TimelineTableSurface* surface = table();
  if (!surface) return;
  const std::vector<std::int64_t> rows =
      rowsOfChangedItems(before, highlighted, [this](std::int64_t id) { return rowIndexForItemId(id); });
  if (!rows.empty()) surface->reloadRows(rows, {0});
}

void FlatTimelineTableCoordinator::updateChatCitationHighlights(const std::vector<std::int64_t>& itemIds) {
  assertOnMainQueue("updateChatCitationHighlights(itemIds:)");
  if (retrieval_->chatContext()) replaceHighlights(retrieval_->highlightedItemIds(), itemIds);
}

void FlatTimelineTableCoordinator::updateSummaryCitationHighlights(const std::vector<std::int64_t>& itemIds) {
  assertOnMainQueue("updateSummaryCitationHighlights(itemIds:)");
  replaceHighlights(summaryHighlightedItemIds_, itemIds);
}

std::vector<std::int64_t> FlatTimelineTableCoordinator::currentFilteredItemIds() const {
  std::vector<std::int64_t> ids;
  for (std::size_t row = 0; row < kinds_.size(); ++row) {
    if (kinds_[row] != RowKind::item) continue;
    const FlatTimelineSnapshot::ItemRow* item = knownMetaRow(row);
    if (item != nullptr && item->itemId) ids.push_back(*item->itemId);
  }
  return ids;
}

bool FlatTimelineTableCoordinator::hasFilteredItems() const {
  for (std::size_t row = 0; row < kinds_.size(); ++row) {
    if (kinds_[row] != RowKind::item) continue;
    const FlatTimelineSnapshot::ItemRow* item = knownMetaRow(row);
    if (item != nullptr && item->itemId) return true;
  }
  return false;
}

// ---- Summary view ----

std::optional<std::vector<FlatTimelineTableCoordinator::Row>> FlatTimelineRowRules::summaryRows(
    const SummaryViewContext& context, const std::vector<Row>& rows) {
  const auto isDayRow = [](const Row& row) { return row.day() != nullptr; };
  const auto day = std::find_if(rows.begin(), rows.end(), [&context](const Row& row) {
    return row.day() && row.day()->dayKey == context.dayKey;
  });
  if (day == rows.end()) return std::nullopt;
  const auto dayEnd = std::find_if(std::next(day), rows.end(), isDayRow);
  if (!context.startHour || !context.endHour) return std::vector<Row>(day, dayEnd);
  const auto part = std::find_if(std::next(day), dayEnd, [&context](const Row& row) {
    const FlatTimelineSnapshot::DaypartRow* daypart = row.daypart();
    return daypart && daypart->dayKey == context.dayKey && daypart->startHour == *context.startHour &&
           daypart->endHour == *context.endHour;
  });
  if (part == dayEnd) return std::nullopt;
  std::vector<Row> result{*day, *part};
  for (auto row = std::next(part); row != rows.end(); ++row) {
    const FlatTimelineSnapshot::ItemRow* item = row->item();
    if (!item || item->dayKey != context.dayKey) break;
    result.push_back(*row);
  }
  return result;
}

bool FlatTimelineTableCoordinator::enterSummaryViewMode(const SummaryViewContext& context) {
  assertOnMainQueue("enterSummaryViewMode(context:)");
  if (retrieval_->chatContext()) return false;
  const bool wasIn = summaryViewContext_.has_value();
  // Always filter the rows shown before summary view began, never an already filtered list.
  FlatTimelineSnapshot base = cachedSummaryRestoreSnapshot_ ? *cachedSummaryRestoreSnapshot_ : snapshot_;
  std::optional<std::vector<Row>> rows = summaryRows(context, base.rows);
  if (!rows) return false;
  advanceSnapshotContextRevision();
  if (!wasIn) {
    cachedSummaryRestoreSnapshot_ = base;
    cachedSummaryRestoreSnapshotTotalWords_ = lastSnapshotTotalWords_;
  }
  summaryViewContext_ = context;
  beginProgrammaticSwapIfNeeded();
  FlatTimelineSnapshot filtered;
  filtered.rows = std::move(*rows);
  filtered.hasChanges = true;
  const std::int64_t allItems = countItemRows(base);
  const std::int64_t shownItems = countItemRows(filtered);
  const std::int64_t words =
      allItems < 1 ? 0 : cachedSummaryRestoreSnapshotTotalWords_ * shownItems / allItems;
  manualSwap(std::move(filtered));
  lastSnapshotTotalWords_ = words;
  updateStatistics(words);
  endSwapBracket();
  return true;
}

void FlatTimelineTableCoordinator::exitSummaryViewMode() {
  assertOnMainQueue("exitSummaryViewMode()");
  if (!summaryViewContext_ && !cachedSummaryRestoreSnapshot_) return;
  advanceSnapshotContextRevision();
  updateSummaryCitationHighlights({});
  summaryViewContext_.reset();
  beginProgrammaticSwapIfNeeded();
  finishLeave("summary", cachedSummaryRestoreSnapshot_, cachedSummaryRestoreSnapshotTotalWords_);
}

// ---- Help docs ----

void FlatTimelineTableCoordinator::enterHelpDocsMode(const std::string& sourceNamespace) {
  assertOnMainQueue("enterHelpDocsMode(namespace:)");
  if (helpDocsSourceNamespace_ == sourceNamespace) return;
  advanceSnapshotContextRevision();
  if (retrieval_->chatContext() || cachedChatRestoreSnapshot_) restoreFromChatRetrievalMode();
  if (summaryViewContext_) exitSummaryViewMode();
  if (!helpDocsSourceNamespace_) {
    // The library rows again, after the presentations above were left.
    cachedHelpDocsRestoreSnapshot_ = snapshot_;
    cachedHelpDocsRestoreSnapshotTotalWords_ = lastSnapshotTotalWords_;
    beginProgrammaticSwapIfNeeded();
  }
  helpDocsSourceNamespace_ = sourceNamespace;
  dropSearch();
  clearSelectionState();
  // The lease ends when the help-docs snapshot is accepted.
  triggerReload(ReloadReason::presentation, /*immediate=*/true, /*coalesceIfPending=*/false);
}

void FlatTimelineTableCoordinator::exitHelpDocsMode() {
  assertOnMainQueue("exitHelpDocsMode()");
  if (!helpDocsSourceNamespace_) return;
  advanceSnapshotContextRevision();
  helpDocsSourceNamespace_.reset();
  dropSearch();
  clearSelectionState();
  beginProgrammaticSwapIfNeeded();
  lastCommittedBuilderSectionsHash_.reset();
  finishLeave("help", cachedHelpDocsRestoreSnapshot_, cachedHelpDocsRestoreSnapshotTotalWords_);
}

}  // namespace quorvel
