// Live updates between rebuilds: notices that may change the set of items schedule a rebuild (or
// feed the item-change coalescer); notices about one item's processing state, title, tags or
// summary read those fields away from the main queue and patch that one row in place, in the shown
// snapshot, its render data and the table.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/MainQueue.h"
#include "sources/SourceChangeNotices.h"
#include "ui/timeline/TimelineMutationCoalescer.h"
#include "ui/timeline/TitleRefreshWorker.h"
#include "ui/timeline/table/FlatTimelineTableCoordinatorTasks.h"

namespace quorvel {

namespace {

const nlohmann::json* objectPayload(const platform::Notification& notice) {
  const auto* info = notice.payloadAs<nlohmann::json>();
  return info != nullptr && info->is_object() ? info : nullptr;
}

std::optional<std::uint64_t> unsignedDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of each RowPatch, in the order of its cases.
unsigned patchedFields(FlatTimelineTableCoordinator::RowPatch patch) {
  constexpr unsigned kFields[] = {TimelineBuildPatchLog::processingState, TimelineBuildPatchLog::title,
                                  TimelineBuildPatchLog::tags, TimelineBuildPatchLog::summary};
  return kFields[static_cast<std::size_t>(patch)];
}

}  // namespace

SourcesDatabase& FlatTimelineTableCoordinator::database() {
  if (database_ == nullptr) database_ = &SourcesDatabase::shared();
  return *database_;
}

const std::shared_ptr<TitleRefreshWorker>& FlatTimelineTableCoordinator::titleRefreshWorker() {
  if (!titleRefreshWorker_)
    titleRefreshWorker_ = std::make_shared<TitleRefreshWorker>(database(), readExecutor_);
  return titleRefreshWorker_;
}

std::optional<std::int64_t> FlatTimelineTableCoordinator::noticeItemId(const platform::Notification& notice) {
  const nlohmann::json* info = objectPayload(notice);
  if (info == nullptr) return std::nullopt;
  const auto found = info->find("itemId");
  if (found == info->end()) return std::nullopt;
  return ItemStore::decodeItemId(*found);
}

// ---- The processing generation ----

std::optional<std::uint64_t> FlatTimelineRowRules::decodeProcessingGeneration(
    const nlohmann::json* userInfo) {
  if (userInfo == nullptr || !userInfo->is_object()) return std::nullopt;
  const auto found = userInfo->find("processingGeneration");
  if (found == userInfo->end()) return std::nullopt;
  const nlohmann::json& value = *found;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  if (value.is_number_float()) {
    const double whole = std::trunc(value.get<double>());
    // 2^64 is the first value beyond the range; NaN fails both comparisons.
    constexpr double kBeyond = 18446744073709551616.0;
    if (!(whole >= 0 && whole < kBeyond)) return std::nullopt;
    return static_cast<std::uint64_t>(whole);
  }
  if (value.is_string()) return unsignedDecimal(trimmedView(value.get_ref<const std::string&>()));
  return std::nullopt;
}

void FlatTimelineTableCoordinator::recordProcessingGeneration(std::optional<std::uint64_t> generation,
                                                              std::string_view notificationName) {
  if (!generation) return;
  logger_.debug(
      "[Timeline] " + std::string(notificationName) + " processingGeneration=" + std::to_string(*generation),
      LogCategory::debug);
}

// ---- Rebuild notices ----

void FlatTimelineTableCoordinator::handleIndexingEnded(const platform::Notification& notice) {
  if (notice.name == quorvelItemsMutated) {
    if (const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notice)) {
      // Nothing the timeline shows changed; a coalesced burst on its way stays pending.
      if (!event->requiresSnapshotReload || event->changedCount <= 0) return;
      // Items finished without usable text stay where they are; their title, tags and summary come
      // item by item from the pipeline's row notices and are patched in.
      if (event->reason == ItemsMutationReason::noContentFinalized) return;
      if (event->reason == ItemsMutationReason::manual ||
          event->reason == ItemsMutationReason::reembedReset) {
        if (mutationCoalescer_) mutationCoalescer_->cancel();
        triggerReload(ReloadReason::itemsMutated, /*immediate=*/true, /*coalesceIfPending=*/false);
        return;
      }
      // Read on every notice, so the setting takes effect without a restart.
      if (PerformanceFeatureFlags::timelineCoalescerEnabled(defaults_)) {
        mutationCoalescerForItemsMutated().submit(*event);
        return;
      }
    }
  }
  if (mutationCoalescer_) mutationCoalescer_->cancel();
  triggerReload(notice.name == quorvelItemsMutated ? ReloadReason::itemsMutated : ReloadReason::indexingEnded,
                /*immediate=*/false, /*coalesceIfPending=*/false);
}

void FlatTimelineTableCoordinator::handleIndexingProgress(const platform::Notification& notice) {
  // A batch of a prepared session adds no row: its items came with their items-mutated notices,
  // and what the pipeline then does to them reaches their rows as patches.
  if (indexingProgressLeftItemsUnchanged(notice)) return;
  triggerReload(ReloadReason::indexingProgress, /*immediate=*/true, /*coalesceIfPending=*/true);
}

void FlatTimelineTableCoordinator::handleSourceActivated(const platform::Notification& notice) {
  if (const nlohmann::json* info = objectPayload(notice)) {
    const auto found = info->find("namespace");
    if (found != info->end() && found->is_string()) {
      std::vector<std::string> sources = queryState_.activeSources;
      sources.push_back(found->get<std::string>());
      std::vector<std::string> canonical = TimelineQuery::canonicalNamespaces(std::move(sources));
      if (canonical != queryState_.activeSources) {
        queryState_.activeSources = std::move(canonical);
        // Snapshots built for the old source list are stale.
        advanceSnapshotContextRevision();
      }
    }
  }
  triggerReload(ReloadReason::sourceActivated, /*immediate=*/true, /*coalesceIfPending=*/false);
}

// ---- Row notices: intake ----

void FlatTimelineTableCoordinator::handleProcessingStateUpdate(const platform::Notification& notice) {
  const std::optional<std::int64_t> itemId = noticeItemId(notice);
  if (!itemId) return;
  const nlohmann::json* info = objectPayload(notice);
  recordProcessingGeneration(decodeProcessingGeneration(info), notice.name);
  markCachedFullSnapshotStaleIfSearching();
  std::optional<std::int64_t> fallback;
  const auto state = info->find("processingState");
  if (state != info->end() && state->is_number_integer()) fallback = state->get<std::int64_t>();
  refreshProcessingStateFromDatabase(*itemId, fallback);
}

void FlatTimelineTableCoordinator::handleProcessingComplete(const platform::Notification& notice) {
  const std::optional<std::int64_t> itemId = noticeItemId(notice);
  if (!itemId) return;
  recordProcessingGeneration(decodeProcessingGeneration(objectPayload(notice)), notice.name);
  markCachedFullSnapshotStaleIfSearching();
  refreshProcessingStateFromDatabase(*itemId, std::nullopt);
}

void FlatTimelineTableCoordinator::handleTitleUpdate(const platform::Notification& notice) {
  const std::optional<std::int64_t> itemId = noticeItemId(notice);
  if (!itemId) return;
  const nlohmann::json* info = objectPayload(notice);
  recordProcessingGeneration(decodeProcessingGeneration(info), notice.name);
  markCachedFullSnapshotStaleIfSearching();
  std::optional<std::string> hint;
  const auto title = info->find("title");
  if (title != info->end() && title->is_string()) hint = title->get<std::string>();
  startTitleRefresh(*itemId, std::move(hint));
}

void FlatTimelineTableCoordinator::handleTagsUpdate(const platform::Notification& notice) {
  markCachedFullSnapshotStaleIfSearching();
  const std::optional<std::int64_t> itemId = noticeItemId(notice);
  // Scrolling stays cheap: the tags are read once it has ended, as no rebuild need follow.
  if (isScrolling_) {
    if (itemId) readsAfterScrolling_[*itemId] |= TimelineBuildPatchLog::tags;
    return;
  }
  if (!itemId) return;
  recordProcessingGeneration(decodeProcessingGeneration(objectPayload(notice)), notice.name);
  startTagsRead(*itemId);
}

void FlatTimelineTableCoordinator::handleSummaryUpdate(const platform::Notification& notice) {
  markCachedFullSnapshotStaleIfSearching();
  const std::optional<std::int64_t> itemId = noticeItemId(notice);
  if (isScrolling_) {
    if (itemId) readsAfterScrolling_[*itemId] |= TimelineBuildPatchLog::summary;
    return;
  }
  if (!itemId) return;
  recordProcessingGeneration(decodeProcessingGeneration(objectPayload(notice)), notice.name);
  startSummaryRead(*itemId);
}

void FlatTimelineTableCoordinator::startReadsAfterScrolling() {
  for (const auto& [itemId, fields] : std::exchange(readsAfterScrolling_, {})) {
    if ((fields & TimelineBuildPatchLog::tags) != 0) startTagsRead(itemId);
    if ((fields & TimelineBuildPatchLog::summary) != 0) startSummaryRead(itemId);
  }
}

// ---- Row notices: the reads ----

void FlatTimelineTableCoordinator::refreshProcessingStateFromDatabase(
    std::int64_t noteId, std::optional<std::int64_t> fallbackState) {
  (void)platform::coSpawn(readExecutor_, Tasks::readProcessingState(weak_from_this(), database(), mainQueue_,
                                                                    noteId, fallbackState));
}

asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::readProcessingState(
    std::weak_ptr<FlatTimelineTableCoordinator> weak, SourcesDatabase& database,
    platform::MainQueue& mainQueue, std::int64_t noteId, std::optional<std::int64_t> fallbackState) {
  if (weak.expired()) co_return;
  auto read = database.performRead(
      [noteId](SourcesDatabase& db) { return db.processing().getProcessingState(noteId); });
  const std::optional<std::int64_t> stored = co_await std::move(read);
  // The stored value wins over the notice's.
  const std::int64_t state = stored.value_or(fallbackState.value_or(0));
  auto apply = [weak, noteId, state] {
    if (const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock())
      self->applyProcessingState(noteId, state);
  };
  auto onMain = platform::runOn(mainQueue.executor(), std::move(apply));
  co_await std::move(onMain);
}

void FlatTimelineTableCoordinator::startTitleRefresh(std::int64_t noteId,
                                                     std::optional<std::string> titleHint) {
  (void)platform::coSpawn(mainQueue_.executor(),
                          Tasks::refreshTitle(weak_from_this(), titleRefreshWorker(), noteId,
                                              std::move(titleHint), queryState_.useAiTitles));
}

asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::refreshTitle(
    std::weak_ptr<FlatTimelineTableCoordinator> weak, std::shared_ptr<TitleRefreshWorker> worker,
    std::int64_t noteId, std::optional<std::string> titleHint, bool useAiTitles) {
  if (weak.expired()) co_return;
  auto load = worker->loadTitle(noteId, std::move(titleHint), useAiTitles);
  TitleRefreshWorker::TitleResult result = co_await std::move(load);
  // Back on the main queue, where this task runs. A title read for the other title mode is left
  // to the rebuild the switch started.
  const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
  if (self && self->queryState_.useAiTitles == useAiTitles)
    self->applyTitleUpdate(std::move(result.title), result.processingState, noteId);
}

void FlatTimelineTableCoordinator::startTagsRead(std::int64_t noteId) {
  (void)platform::coSpawn(readExecutor_, Tasks::readTags(shared_from_this(), database(), mainQueue_, noteId));
}

asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::readTags(
    std::shared_ptr<FlatTimelineTableCoordinator> self, SourcesDatabase& database,
    platform::MainQueue& mainQueue, std::int64_t noteId) {
  auto read = database.performRead([noteId](SourcesDatabase& db) {
    TagsRead result;
    // A missing item shows no tags, applied like any other answer.
    if (!db.items().getItemById(noteId)) return result;
    for (KnowledgeStore::DetailedTag& tag : db.knowledge().getTagsForItemDetailed(noteId)) {
      // The builder's rule, so that a patched row equals the next rebuild's.
      if (FlatTimelineSnapshot::isModelTagSource(tag.source)) result.hasLLMTags = true;
      result.tags.push_back(FlatTimelineSnapshot::tagInfo(std::move(tag.name), tag.source, tag.confidence));
    }
    result.processingState = db.processing().getProcessingState(noteId).value_or(0);
    return result;
  });
  TagsRead result = co_await std::move(read);
  // Held until the read is done; let go on the main queue, where the coordinator lives.
  const std::weak_ptr<FlatTimelineTableCoordinator> weak = self;
  mainQueue.post([keep = std::move(self)] {});
  auto apply = [weak, noteId, result = std::move(result)] {
    const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = weak.lock();
    if (!coordinator) return;
    coordinator->patchItemRow(noteId, RowPatch::tags, [&result](FlatTimelineSnapshot::ItemRow& row) {
      row.tags = result.tags;
      row.hasLLMTags = result.hasLLMTags;
      row.processingState = result.processingState;
    });
  };
  auto onMain = platform::runOn(mainQueue.executor(), std::move(apply));
  co_await std::move(onMain);
}

void FlatTimelineTableCoordinator::startSummaryRead(std::int64_t noteId) {
  std::string lang(rawValue(LanguageSettings::current(defaults_)));
  (void)platform::coSpawn(
      readExecutor_, Tasks::readSummary(shared_from_this(), database(), mainQueue_, std::move(lang), noteId));
}

asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::readSummary(
    std::shared_ptr<FlatTimelineTableCoordinator> self, SourcesDatabase& database,
    platform::MainQueue& mainQueue, std::string lang, std::int64_t noteId) {
  auto read = database.performRead([noteId, lang = std::move(lang)](SourcesDatabase& db) {
    return SummaryRead{db.knowledge().getItemSummary(noteId, lang).has_value(),
                       db.processing().getProcessingState(noteId).value_or(0)};
  });
  const SummaryRead result = co_await std::move(read);
  const std::weak_ptr<FlatTimelineTableCoordinator> weak = self;
  mainQueue.post([keep = std::move(self)] {});
  auto apply = [weak, noteId, result] {
    const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = weak.lock();
    if (!coordinator) return;
    coordinator->patchItemRow(noteId, RowPatch::summary, [&result](FlatTimelineSnapshot::ItemRow& row) {
      row.hasSummary = result.hasSummary;
      row.processingState = result.processingState;
    });
    coordinator->updateDayDaypartReadiness(noteId);
  };
  auto onMain = platform::runOn(mainQueue.executor(), std::move(apply));
  co_await std::move(onMain);
}

// ---- The in-place patch ----

void FlatTimelineTableCoordinator::applyProcessingState(std::int64_t noteId, std::int64_t newState) {
  patchItemRow(noteId, RowPatch::processingState,
               [newState](FlatTimelineSnapshot::ItemRow& row) { row.processingState = newState; });
}

void FlatTimelineTableCoordinator::applyTitleUpdate(std::string newTitle, std::int64_t newProcessingState,
                                                    std::int64_t noteId) {
  patchItemRow(noteId, RowPatch::title, [&newTitle, newProcessingState](FlatTimelineSnapshot::ItemRow& row) {
    row.title = std::move(newTitle);
    row.processingState = newProcessingState;
  });
}

void FlatTimelineTableCoordinator::adoptTargetedPresentationSnapshot(FlatTimelineSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  // A snapshot built or parked before this change no longer matches and gives way to a rebuild.
  ++targetedPresentationRevision_;
}

void FlatTimelineTableCoordinator::rememberShownSignature(std::size_t row) {
  // Only while the table still shows that row: the next diff then reloads it when a rebuild brings
  // other content, instead of keeping the patched render data under an older signature.
  if (row >= cachedIDs_.size() || row >= cachedSigs_.size() || row >= snapshot_.rows.size()) return;
  const Row& shown = snapshot_.rows[row];
  if (cachedIDs_[row] == identity(shown)) cachedSigs_[row] = rowContentSig(shown);
}

bool FlatTimelineTableCoordinator::patchItemRow(
    std::int64_t noteId, RowPatch patch, const std::function<void(FlatTimelineSnapshot::ItemRow&)>& change) {
  assertOnMainQueue("patchItemRow(_:)");
  // A row that vanished between the read and now is left alone; nothing is queued for it.
  const std::optional<std::int64_t> index = rowIndexForItemId(noteId);
  if (!index || *index >= numberOfRows()) return false;
  const auto r = static_cast<std::size_t>(*index);
  const FlatTimelineSnapshot::ItemRow* current = snapshot_.rows[r].item();
  if (current == nullptr || current->itemId != noteId) return false;
  // Not compared with the old values: every patch is a new row and a reload.
  FlatTimelineSnapshot::ItemRow updated = *current;
  change(updated);
  ++updated.contentSig;
  headerReadiness_.noteSummaryChange(r, current->hasSummary, updated.hasSummary);
  FlatTimelineSnapshot next = std::move(snapshot_);
  next.rows[r] = Row{updated};
  next.hasChanges = true;
  adoptTargetedPresentationSnapshot(std::move(next));
  buildPatches_.notePatch(noteId, patchedFields(patch));
  if (r < itemRenderCache_.size()) itemRenderCache_[r] = renderMarks(updated);
  rememberShownSignature(r);

  if (isScrolling_ || freezeUIUpdates_) {
    pendingReloads_.insert(*index);
  } else if (TimelineTableSurface* table = this->table()) {
    const std::vector<std::int64_t> selectedBefore = table->selectedRowIndexes();
    const bool wasSelected = patch == RowPatch::processingState &&
                             std::binary_search(selectedBefore.begin(), selectedBefore.end(), *index);
    table->reloadRows({*index}, {0});
    if (wasSelected) {
      // The reload can drop the row's selection look; the selected dot state stays emphasized.
      table->selectRowIndexes(selectedBefore, /*byExtendingSelection=*/false);
      table->emphasizeCell(*index);
    }
  }
  if (patch != RowPatch::tags) refreshDragPayloadCacheIfSelectionContains(noteId);
  return true;
}

}  // namespace quorvel
