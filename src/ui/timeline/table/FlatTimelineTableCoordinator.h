// Folder ui/timeline/table/: the timeline table's coordinator, one file per concern of its (data source,
// reloads, live updates, selection, search, scrolling, drag, deletion, menus, presentations, caches). It may
// include ui/timeline/ and the libraries below the user interface.
//
// The one object behind the main window's timeline table: it holds the snapshot the table shows
// with per-row caches derived from it, waits for the library's sources before it shows anything,
// follows the active sources and the current Set, has snapshots built away from the main queue,
// accepts them only while nothing they depend on has changed, and applies each as the smallest row
// change that keeps selection and scroll position. It reaches its table only through
// TimelineTableSurface and never opens, stars, deletes or regenerates anything itself: the host's
// callbacks do. Lives on the main queue; own it with std::make_shared, as its tasks, timers and
// queued turns hold it weakly and do nothing once it is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/time/CoalescingMainActorThrottler.h"
#include "database/ItemHeader.h"
#include "knowledge/ChatCitationLink.h"
#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/Signpost.h"
#include "search/SearchQuery.h"
#include "search/SearchResults.h"
#include "ui/timeline/FlatTimelineRowRules.h"
#include "ui/timeline/FlatTimelineSnapshot.h"
#include "ui/timeline/QuickLookPresenting.h"
#include "ui/timeline/ScrollStateController.h"
#include "ui/timeline/TimelineBuildPatchLog.h"
#include "ui/timeline/TimelineCachePrewarmer.h"
#include "ui/timeline/TimelineContextMenu.h"
#include "ui/timeline/TimelineHeaderReadiness.h"
#include "ui/timeline/TimelineIdentityIndex.h"
#include "ui/timeline/TimelineItemRowIndex.h"
#include "ui/timeline/TimelineQuery.h"
#include "ui/timeline/TimelineSnapshotBuilder.h"
#include "ui/timeline/TimelineTableCoordinating.h"
#include "ui/timeline/TimelineTableSurface.h"

namespace quorvel {

class DateStringCache;
class LogManager;
class Pasteboard;
class PaginatedTimelineDataSource;
class SourcesDatabase;
class TimelineMutationCoalescer;
class TimelineRetrievalPresentation;
class TitleRefreshWorker;
class UIAutomationEventLog;

namespace platform {
class Clock;
class MainQueue;
class UserDefaults;
}  // namespace platform

class FlatTimelineTableCoordinator : public FlatTimelineRowRules,
                                     public TimelineTableCoordinating,
                                     public std::enable_shared_from_this<FlatTimelineTableCoordinator> {
 public:
  explicit FlatTimelineTableCoordinator(Options options);
  // Returns the scroll leases, leaves the notification centre and stops its tasks.
  ~FlatTimelineTableCoordinator();
  FlatTimelineTableCoordinator(const FlatTimelineTableCoordinator&) = delete;
  FlatTimelineTableCoordinator& operator=(const FlatTimelineTableCoordinator&) = delete;

  using Callbacks = FlatTimelineTableCoordinatorTypes::Callbacks;
  using SummaryViewContext = FlatTimelineTableCoordinatorTypes::SummaryViewContext;

  Callbacks& callbacks() override { return callbacks_; }

  // ---- Installation, observers, bootstrap and active sources ----

  // Makes the coordinator the table's data source (the table is held weakly) and reloads it.
  void install(TimelineTableSurface& table) override;
  // Sizes the area the table prepares ahead of scrolling.
  void updatePreparedContentRect();
  // The application notices, delivered on the main queue.
  void installLiveUpdateObservers() override;
  // Duplicates and order of the namespaces do not count; an absent Set id keeps the stored one, a
  // blank one means no Set. Reloads only after the bootstrap, and only for a change.
  void setActiveSources(std::vector<std::string> sources, std::optional<bool> hydrated,
                        std::optional<std::string> setId) override;
  void beginBootstrap() override;
  bool isBootstrappingState() const override { return isBootstrappingState_; }
  // Ends the wait and asks for the first reload, at once.
  void endBootstrap() override;
  void completeBootstrapIfNeeded(bool hasHydrated);
  void setUseAiTitles(bool useAiTitles) override;
  // Drops the snapshots kept to be restored when a presentation ends.
  void invalidateModeRestoreSnapshots();
  void advanceSnapshotContextRevision() { ++snapshotContextRevision_; }
  // A change of Set replaces the rows: it is held as a programmatic swap lease until accepted.
  void beginProgrammaticSwapIfNeeded();
  void endProgrammaticSwapIfNeeded();
  void handleAppearanceDateTimeFormatChanged();
  // Selects exactly the table's last-selected row again.
  void windowDidBecomeMain();
  // Moves the selection by the notice's "delta", except while the user scrolls.
  void handleQuickLookNavigate(const platform::Notification& notice);
  // Selects the next item row in the direction's sign (0 counts as down), skipping headers and rows
  // without an item id, from the selected row or else the remembered one; no wrap-around. True when
  // a row was selected.
  bool moveSelectionToNextItem(std::int64_t direction) override;
  // A selection of several rows shrinks to the anchor row, or else to the lowest selected one.
  void collapseSelectionForKeyboardNavigation() override;
  void notifySelectItem(std::int64_t itemId);

  // ---- Row identities, signatures and caches ----

  // The builder's signature, with the chat citation number and relevance bucket mixed in.
  std::int64_t rowContentSig(const Row& row) const;
  // Fill every row cache for the snapshot (the shallow build leaves item render data for later).
  void buildCaches(const FlatTimelineSnapshot& snapshot);
  void buildInitialCachesShallow(const FlatTimelineSnapshot& snapshot);
  // An item row's caches, filled from the shown rows on the way (fillItemCaches only fills); none else.
  std::optional<ItemCaches> ensureItemCaches(std::int64_t row);
  const FlatTimelineSnapshot::ItemRow* fillItemCaches(std::int64_t row);
  void rebuildRowIndexByItemId();
  // The item's first row, when the caches confirm it.
  std::optional<std::int64_t> rowIndexForItemId(std::int64_t itemId) const;
  // The first row of the remembered selection in the shown snapshot.
  std::optional<std::int64_t> rowIndex(const LastSelection& selection) const;

  // ---- Data source and selection ----

  std::int64_t numberOfRows() const { return static_cast<std::int64_t>(snapshot_.rows.size()); }
  std::optional<RowKind> rowKind(std::int64_t row) const;
  // By kind; a row outside the rows gets an item row's height.
  double heightOfRow(std::int64_t row) const;
  // Every row, except that only item rows while the help documents are shown.
  bool shouldSelectRow(std::int64_t row) const;
  // A header row's text and readiness; an empty cache entry is filled from the snapshot row first.
  // None for any other row.
  std::optional<HeaderCellValues> headerCellValues(std::int64_t row);
  // None for any other row, or when the item's caches cannot be filled.
  std::optional<ItemCellValues> itemCellValues(std::int64_t row);
  // Runs for every change of the table's selection, the coordinator's own included: turns it into
  // one of the selection callbacks and remembers it. A selection that mixes headers with items
  // drops the headers; a header that is not ready cannot be selected alone.
  void tableViewSelectionDidChange(const TimelineTableSurface& sender);
  // The item ids of the selected item rows, top to bottom, each once.
  std::vector<std::int64_t> selectedItemIds() const;
  void notifySelectDay(Date day);
  void notifySelectDaypart(Date day, std::int64_t startHour, std::int64_t endHour);

  // ---- Reloads and acceptance ----

  // The host's requests; the coordinator's own name their reason.
  void scheduleReload(std::uint64_t debounceNanoseconds, bool coalesceIfPending,
                      bool invalidateCachedFullSnapshot, bool forceApply) override;
  void scheduleReload(ReloadReason reason, std::uint64_t debounceNanoseconds, bool coalesceIfPending,
                      bool invalidateCachedFullSnapshot, bool forceApply);
  // Nothing during the bootstrap; otherwise a reload at once or after the settle delay.
  void triggerReload(bool immediate, bool coalesceIfPending) override;
  void triggerReload(ReloadReason reason, bool immediate, bool coalesceIfPending);
  TimelineQuery buildQuery() const;
  // A result stale only by row patches noted while it was built takes them over and is current.
  void acceptBuiltSnapshot(BuildResult result, SnapshotFreshnessStamp stamp, bool forceApply);
  void commitBuilderSnapshot(const BuilderSnapshotCommit& commit);
  void refreshSummaryRestoreSnapshot(FlatTimelineSnapshot snapshot, std::int64_t totalWords);
  // Recounts the item rows of the shown snapshot.
  void updateStatistics(std::int64_t totalWords);
  void markCachedFullSnapshotStaleIfSearching();
  // Without a search the shown rows are the unfiltered ones: no copy of them is kept beside them
  // (a library's worth of rows), and a search copies them as it starts.
  void releaseFullSnapshotUnlessSearching();
  SnapshotFreshnessStamp currentSnapshotFreshnessStamp() const;
  // Made on first use: a burst of item changes becomes one reload after the settle delay.
  TimelineMutationCoalescer& mutationCoalescerForItemsMutated();
  // A forced reload on the next turn, after a stored presentation was put back.
  void schedulePostRestoreReconcileReload();

  // ---- Snapshot application ----

  // Parks the snapshot while the user scrolls or updates are frozen; otherwise applies it if fresh.
  void applySnapshot(FlatTimelineSnapshot snapshot, const SnapshotFreshnessStamp& stamp,
                     std::optional<BuilderSnapshotCommit> builderCommit);
  bool applySnapshotEnvelope(PendingSnapshotEnvelope envelope);
  // The row diff; the snapshot becomes the one shown.
  void applySnapshotImmediate(FlatTimelineSnapshot snapshot,
                              const std::optional<BuilderSnapshotCommit>& builderCommit);
  // Rows near the visible ones at once, the others in batches, one per turn of the main queue.
  void reloadRowsChunked(std::vector<std::int64_t> rows, TimelineTableSurface& table);
  void processReloadQueue(const std::vector<std::int64_t>& columns);
  // Selects the selection's rows and remembers it; false, changing nothing, when it has no row.
  bool apply(const TimelineSelection& selection, TimelineTableSurface& table, bool ensureVisible);
  // For a pending selection apply could not show: the table highlights no other row, and the
  // last selection is forgotten so the next rows do not bring that row back.
  void clearHighlightElsewhere(TimelineTableSurface& table);

  // ---- Live row updates ----
  // Notices that may change the set of items schedule a rebuild; notices about one item's processing
  // state, title, tags or summary read those fields away from the main queue and patch that row in
  // place. Every handler runs on the main queue.

  void handleProcessingStateUpdate(const platform::Notification& notice);
  void handleProcessingComplete(const platform::Notification& notice);
  void handleTitleUpdate(const platform::Notification& notice);
  // While the user scrolls only noted, and read once scrolling has ended.
  void handleTagsUpdate(const platform::Notification& notice);
  void handleSummaryUpdate(const platform::Notification& notice);
  // Serves both "quorvelIndexingEnded" and "quorvelItemsMutated", told apart by name.
  void handleIndexingEnded(const platform::Notification& notice);
  void handleIndexingProgress(const platform::Notification& notice);
  void handleSourceActivated(const platform::Notification& notice);
  void handleItemDeleted(const platform::Notification& notice);

  // Only logs: no notice is dropped or reordered by its generation.
  void recordProcessingGeneration(std::optional<std::uint64_t> generation, std::string_view notificationName);
  // The stored state wins over the fallback; 0 when neither is known.
  void refreshProcessingStateFromDatabase(std::int64_t noteId, std::optional<std::int64_t> fallbackState);
  void applyProcessingState(std::int64_t noteId, std::int64_t newState);
  void applyTitleUpdate(std::string newTitle, std::int64_t newProcessingState, std::int64_t noteId);
  // Shows the snapshot as it stands and makes every snapshot built or parked before it stale.
  void adoptTargetedPresentationSnapshot(FlatTimelineSnapshot snapshot);

  // Removes the item rows named by id or by path, compacts their days and applies the result as a
  // row diff.
  void applyItemsDeletedSnapshotUpdate(const std::unordered_set<std::int64_t>& itemIds,
                                       const std::unordered_set<std::string>& filepaths);
  // Checks the deleted items noted so far, unless a check runs or the pause after the last removal
  // lasts (a timer starts it then).
  void startDeletionCheckIfIdle();
  // The check's answer, on the main queue: removes the items' rows, then starts the next check.
  void finishDeletionCheck(const std::unordered_set<std::int64_t>& itemIds,
                           const std::unordered_set<std::string>& filepaths);
  void submitTargetedPresentationSnapshot(FlatTimelineSnapshot snapshot);

  // After an item's summary changed in place: its day and daypart headers' readiness, reloaded one
  // main-queue turn later.
  void updateDayDaypartReadiness(std::int64_t itemId);

  // ---- Scrolling, visible rows and the viewport ----
  // While the user scrolls, the coordinator holds a user-scroll lease and parks snapshots and row
  // reloads; they are applied 1.0 s after scrolling stopped. Once it stopped, the visible items are
  // asked to be processed first, once a second for ten seconds.

  // A scroll of the user's in the scroll view the notice names (TimelineTableSurface's
  // enclosingScrollView); notices of any other scroll view are ignored.
  void scrollViewDidScroll(const void* scrollView);
  // The end of a live scroll in that scroll view: the scroll ends now rather than after the debounce.
  void scrollViewDidEndScrolling(const void* scrollView);
  void windowDidResize() override { handleViewportWidthChange(); }
  // Fits the column to a changed viewport width and sizes the prepared area again.
  void handleViewportWidthChange() override;
  // True when the width changed by enough to fit the column to it.
  bool adjustColumnWidthIfNeeded();

  // ---- Render cache prewarming ----
  // While "perf.timeline.prewarm.enabled" is on, the render data missing around the visible rows is
  // made on the prewarmer's queue and written back into still-empty entries of the same generation.

  void schedulePrewarmIfNeeded(std::int64_t generation);
  // The item rows first up to end whose render data is still missing, ascending.
  std::vector<TimelineCachePrewarmer::ItemInput> buildPrewarmInputs(std::int64_t first,
                                                                    std::int64_t end) const;
  // Fills only entries still empty, and only for the snapshot generation the run was started for.
  void applyPrewarmResult(const TimelineCachePrewarmer::Result& result);
  // The chat retrieval's scores, else a semantic search's, else none.
  std::unordered_map<std::int64_t, double> relevanceScoresSnapshot() const;

  // ---- Drag-out of items ----
  // A drag carries the dragged items as one Markdown document, as text and as a file written for
  // it into a private temporary folder, and the ids of the rows besides the topmost. The document
  // is prepared while the user selects; one not ready at the start of a drag is waited for, at most
  // 1200 ms on the clock, while it is built on the drag build executor. A drag's file is removed
  // 120 s after the drag ended, whatever its outcome.

  // The rows a drag from the row takes: the selected rows when the row is among them, else the row
  // alone; of those only item rows with an item id, ascending.
  std::vector<std::int64_t> draggedItemRows(std::int64_t initiatedAtRow) const;
  // The item ids of those of the rows that are item rows with one, each once, in the given order.
  std::vector<std::int64_t> itemIds(const std::vector<std::int64_t>& rows) const;
  // What a drag pressed on the row carries; none when no row is dragged. May block the main queue
  // for the document (see above).
  std::optional<DragPayload> dragPayload(std::int64_t pressedRow);
  // After a drag ended in any way, a refused or cancelled drop included.
  void finishDragSession();
  // The selected item ids after every change of the selection: a change of them invalidates the
  // cached document and prepares the new one.
  void setDragSelectionItemIds(std::vector<std::int64_t> itemIds);
  // After a change of an item's processing state, title or summary: a document with the item in
  // it is prepared again.
  void refreshDragPayloadCacheIfSelectionContains(std::int64_t itemId);
  // Kept only while the key's generation is the current one.
  void storeDragDocumentInCache(DragCombinedExportDocument document, const DragPayloadCacheKey& key);
  void warmDragPayloadCacheIfNeeded(const std::vector<std::int64_t>& itemIds);
  // The cached document, else one built now within the wait; none past it or when there is none.
  std::optional<DragCombinedExportDocument> resolveDragDocumentForDragStart(
      const std::vector<std::int64_t>& itemIds, Date timestamp);
  // The drag files (see TimelineDragOutFiles).
  std::optional<std::filesystem::path> writeDragTempFile(const DragCombinedExportDocument& document,
                                                         const std::string& token);
  void scheduleDragTempFileCleanup(const std::string& token, std::filesystem::path file,
                                   std::chrono::seconds delay);

  // ---- Presentations: search, chat retrieval, summary view and help docs ----
  // Each saves the rows shown when it is entered and brings them back when it is left, at once and
  // without a database read; a reconcile reload follows.

  // None leaves the search. Results equal to the shown ones change nothing.
  void updateSearchResults(std::optional<SearchResults> results) override;
  // Enters chat retrieval or updates it. The semantic citations are the host's and are not used by
  // the table.
  void updateChatRetrievalContext(
      const std::vector<std::int64_t>& itemIds, const std::vector<ChatSemanticCitation>& semanticCitations,
      const std::unordered_map<std::int64_t, std::int64_t>& citationNumbers, std::int64_t sessionId,
      const std::unordered_map<std::int64_t, double>& similarityScoresByItemId) override;
  void restoreFromChatRetrievalMode() override;
  // The relevance scores of the chat retrieval shown; none outside it.
  std::optional<std::unordered_map<std::int64_t, double>> currentChatSimilarityScoresByItemId()
      const override;
  void exitChatRetrievalMode() { restoreFromChatRetrievalMode(); }
  void clearChatRetrievalPresentationForFreshChat() override { restoreFromChatRetrievalMode(); }
  // Taken only while chat retrieval is shown.
  void updateChatCitationHighlights(const std::vector<std::int64_t>& itemIds) override;
  void updateSummaryCitationHighlights(const std::vector<std::int64_t>& itemIds) override;
  // The item ids of the shown item rows, in row order.
  std::vector<std::int64_t> currentFilteredItemIds() const override;
  bool hasFilteredItems() const override;
  bool isFilteredItem(std::int64_t itemId) const override { return rowIndexForItemId(itemId).has_value(); }
  // False, changing nothing, while chat retrieval is shown or when the day or daypart has no row.
  bool enterSummaryViewMode(const SummaryViewContext& context) override;
  void exitSummaryViewMode() override;
  void enterHelpDocsMode(const std::string& sourceNamespace) override;
  void exitHelpDocsMode() override;

  // ---- Context menus and item actions ----
  // Menus are built from the row caches alone; the item menu's open, delete and move entries are
  // completed a moment later by a database read. Every action checks its represented object's
  // shape and hands the ids to its callback; anything else ends it silently.

  // The item menu for the selected item rows (or the clicked one), or a header's menu.
  std::shared_ptr<TimelineMenu> menuForRow(std::int64_t row) override;
  std::shared_ptr<TimelineMenu> contextMenuForItems(const std::vector<std::int64_t>& rows);
  std::shared_ptr<TimelineMenu> contextMenuDay(Date date) const;
  std::shared_ptr<TimelineMenu> contextMenuDaypart(Date date, std::int64_t start, std::int64_t end) const;
  // Retitles and enables the menu's open, delete and move entries once the read answers, unless
  // the menu is gone by then.
  void scheduleContextMenuDetailsUpdate(std::vector<std::int64_t> itemIds, std::weak_ptr<TimelineMenu> menu,
                                        std::size_t openEntry, std::size_t deleteEntry,
                                        std::size_t moveEntry);
  // Runs the chosen entry's action.
  void performMenuAction(const TimelineMenuEntry& entry);
  void menuOpen(const TimelineMenuObject& object);
  void menuCopyLinkToItem(const TimelineMenuObject& object);
  void menuExportMarkdown(const TimelineMenuObject& object);
  void menuToggleStarSelected(const TimelineMenuObject& object);
  void menuDeleteSelected(const TimelineMenuObject& object);
  void menuMoveBrowserClipsToOtherSet(const TimelineMenuObject& object);
  void menuRegenTitleTagsSelected(const TimelineMenuObject& object);
  void menuRegenSummarySelected(const TimelineMenuObject& object);
  void menuRegenDay(const TimelineMenuObject& object);
  void menuRegenDaypart(const TimelineMenuObject& object);
  void menuToggleStar(const TimelineMenuObject& object);
  void menuDelete(const TimelineMenuObject& object);
  void menuRegenTitleTags(const TimelineMenuObject& object);
  void menuRegenSummary(const TimelineMenuObject& object);
  // Where "Copy Link" writes; the entry does nothing while none is set.
  void setPasteboard(Pasteboard* pasteboard) { pasteboard_ = pasteboard; }

  // Opens the clicked item: a finished one, or any in the help documents. The clicked row is
  // selected again a moment later, should the opening have moved the selection.
  void handleDoubleClick();
  // Moves by the offset among the day headers from the selected row's day (or the first day),
  // clamped to the first and the last.
  void jumpDay(std::int64_t offset) override;
  // The item of the selected row (the last one of several).
  std::optional<std::int64_t> selectedItemId() override;
  // True to star, false to unstar; none when no selected item row has render data.
  std::optional<bool> shouldStarSelectedItems();
  // Unstars only when every selected item is known to be starred.
  void toggleStarForSelected() override;
  // In Online mode, YouTube items leave the list (their short summary serves as the full one);
  // ids whose row or render data are unknown stay.
  std::vector<std::int64_t> filterFullSummaryItemIdsForOnlineMode(
      const std::vector<std::int64_t>& itemIds) override;
  void selectItemCentered(std::int64_t itemId) override;
  void selectAllItems() override;
  void notifySelectionForCurrentRows();
  // A selection that cannot be shown yet stays pending and is tried after every applied snapshot.
  void applySelection(std::optional<TimelineSelection> selection) override;

 private:
  Pasteboard* pasteboard_ = nullptr;
  std::unique_ptr<platform::Timer> doubleClickReselectTimer_;
  // An item row's meta and render data as ensureItemCaches gives them, else as cached.
  std::optional<ItemMeta> ensuredMeta(std::int64_t row);
  std::optional<ItemRenderData> ensuredRenderData(std::int64_t row);

 public:
  // ---- Read by the host and the table ----

  const FlatTimelineSnapshot& snapshot() const { return snapshot_; }
  std::optional<std::int64_t> shownRowIndex(const std::string& identity) const;
  // Item rows of the shown snapshot.
  std::int64_t totalNotes() const override { return totalNotes_; }
  std::int64_t lastSnapshotTotalWords() const { return lastSnapshotTotalWords_; }
  const QueryState& queryState() const { return queryState_; }

 private:
  friend class FlatTimelineTableCoordinatorTestPeer;
  // The coroutines that run away from the main queue or outlive a turn of it.
  class Tasks;

  std::optional<BuildBaseline> takeBuildBaseline(const ReloadRequest& request);

  static std::optional<std::int64_t> noticeItemId(const platform::Notification& notice);
  void startTitleRefresh(std::int64_t noteId, std::optional<std::string> titleHint);
  void startTagsRead(std::int64_t noteId);
  void startSummaryRead(std::int64_t noteId);
  // The tag and summary notices that came while the user scrolled.
  void startReadsAfterScrolling();
  // The row's patch: a new row with the change and contentSig + 1, its render data, and a reload of
  // the row (queued while the user scrolls or updates are frozen). False when the item has no row.
  bool patchItemRow(std::int64_t noteId, RowPatch patch,
                    const std::function<void(FlatTimelineSnapshot::ItemRow&)>& change);
  SourcesDatabase& database();
  const std::shared_ptr<TitleRefreshWorker>& titleRefreshWorker();
  // Keeps the table's remembered signature of the row in step with a row changed in place.
  void rememberShownSignature(std::size_t row);
  void finishReload(std::int64_t generation);
  // Again after the settle delay: what was built or parked went stale.
  void schedulePostSettleReload();

  void handleScrollEnd();
  // One-shot wait on the main queue for the action; restarting it drops the earlier wait.
  void restartOneShot(OneShotWait ScrollState::*wait, std::chrono::nanoseconds delay,
                      void (FlatTimelineTableCoordinator::*action)());
  void finishAfterScrollCoalesce();
  void unfreezeAndApply();
  void cancelReloadQueue();
  void updateVisibleRowsForScrollTick();
  void updateVisibleNoteIds();
  void scheduleVisiblePromotionBoost();
  void handleVisiblePromotionTick();
  void postVisiblePromotion();
  void stopVisiblePromotionBoost();
  void armVisiblePromotionTimer(std::uint64_t generation);
  void cancelPrewarm();

  TimelineTableSurface* table() const;
  // An item row of the shown snapshot whose caches carry an item id: a stop of keyboard moves.
  std::optional<std::int64_t> selectableItemId(std::int64_t row) const;
  void assertOnMainQueue(std::string_view operation) const;
  std::string automationCurrentSetId() const;
  void notifySnapshotApplied() const;
  void notifyInitialSnapshotIfNeeded();
  void completeApplication(bool initialOwed, const std::optional<BuilderSnapshotCommit>& builderCommit);
  ItemRenderMarks renderMarks(const FlatTimelineSnapshot::ItemRow& row) const;
  void fillRowCaches(const FlatTimelineSnapshot& snapshot, bool withRenderData);
  void resizeNextBuffers(std::size_t rowCount);
  const FlatTimelineSnapshot::ItemRow* knownMetaRow(std::size_t row) const;
  void rememberShownIdentities(std::vector<std::string> ids, std::vector<std::int64_t> sigs);
  void restoreSelection(TimelineTableSurface& table, const std::vector<std::int64_t>& selectedBefore);
  void restoreAnchor(TimelineTableSurface& table);
  const DateStringCache& dateCache();

  // Collaborators.
  platform::MainQueue& mainQueue_;
  platform::Clock& clock_;
  platform::NotificationCenter& center_;
  platform::UserDefaults& defaults_;
  LogManager& logger_;
  UIAutomationEventLog& automationLog_;
  ScrollStateController& scrollState_;
  QuickLookPresenting& quickLook_;
  const DateStringCache* dateCache_;
  std::unique_ptr<platform::SignpostLog> ownSignpostLog_;
  const platform::SignpostLog& spLog_;
  std::shared_ptr<const TimelineSnapshotBuilder> builder_;
  asio::any_io_executor buildExecutor_;
  SourcesDatabase* database_;
  asio::any_io_executor readExecutor_;
  // Shared with the loads in flight, which may outlive the coordinator.
  std::shared_ptr<TitleRefreshWorker> titleRefreshWorker_;
  // Shared with the run in flight.
  std::shared_ptr<TimelineCachePrewarmer> timelinePrewarmer_;

  // State, in the order of its parts: sources and freshness, what is shown, presentations, reloads,
  // application, the row caches and the scroll leases.
  bool lastKnownHydrationFlag_ = false;
  std::optional<std::int64_t> lastCommittedBuilderSectionsHash_;
  std::uint64_t targetedPresentationRevision_ = 0;
  std::uint64_t snapshotContextRevision_ = 0;
  FlatTimelineSnapshot snapshot_;
  std::int64_t totalNotes_ = 0;
  std::int64_t lastSnapshotTotalWords_ = 0;
  std::weak_ptr<TimelineTableSurface* const> tableView_;
  QueryState queryState_;
  // The search and chat retrieval shown, with the chat's citations and its header reads.
  std::shared_ptr<TimelineRetrievalPresentation> retrieval_;
  std::optional<SummaryViewContext> summaryViewContext_;
  std::optional<std::string> helpDocsSourceNamespace_;
  // Rows shown as cited by the summary.
  std::unordered_set<std::int64_t> summaryHighlightedItemIds_;
  std::optional<platform::TaskHandle> reloadCoalesceTask_;
  std::int64_t reloadGeneration_ = 0;
  std::optional<RunningBuild> runningBuild_;
  std::optional<FollowUpReload> followUpReload_;
  TimelineBuildPatchLog buildPatches_;
  // Dropped whenever the shown rows' order changes; made again on first use.
  TimelineHeaderReadiness headerReadiness_;
  std::unique_ptr<TimelineMutationCoalescer> mutationCoalescer_;
  std::int64_t snapshotGeneration_ = 0;
  bool isBootstrappingState_ = true;
  bool hasCompletedBootstrap_ = false;
  std::int64_t pendingPostRestoreReconcileToken_ = 0;
  std::unique_ptr<PaginatedTimelineDataSource> paginatedDataSource_;
  std::optional<LastSelection> lastSelection_;
  std::optional<TimelineSelection> pendingSelection_;
  // While the coordinator itself clears the table's selection for a pending one.
  bool applyingSelection_ = false;
  std::optional<Anchor> lastAnchor_;
  bool isScrolling_ = false;
  std::optional<PendingSnapshotEnvelope> pendingSnapshot_;
  std::optional<FlatTimelineSnapshot> cachedFullSnapshot_;
  std::int64_t cachedFullSnapshotTotalWords_ = 0;
  bool cachedFullSnapshotNeedsRefresh_ = false;
  std::optional<FlatTimelineSnapshot> cachedChatRestoreSnapshot_;
  std::int64_t cachedChatRestoreSnapshotTotalWords_ = 0;
  std::optional<FlatTimelineSnapshot> cachedSummaryRestoreSnapshot_;
  std::int64_t cachedSummaryRestoreSnapshotTotalWords_ = 0;
  std::optional<FlatTimelineSnapshot> cachedHelpDocsRestoreSnapshot_;
  std::int64_t cachedHelpDocsRestoreSnapshotTotalWords_ = 0;
  bool freezeUIUpdates_ = false;
  std::int64_t updateEpoch_ = 0;
  std::vector<std::vector<std::int64_t>> reloadQueue_;
  std::int64_t reloadQueueEpoch_ = 0;
  bool reloadQueueProcessing_ = false;
  // Rows whose reload waits until updates resume; items whose tags or summary are read then.
  std::set<std::int64_t> pendingReloads_;
  std::unordered_map<std::int64_t, unsigned> readsAfterScrolling_;
  DeletionChecks deletions_;
  Callbacks callbacks_;

  std::vector<RowKind> kinds_;
  std::vector<std::unique_ptr<DayCache>> dayCache_;
  std::vector<std::unique_ptr<DaypartCache>> daypartCache_;
  std::vector<std::optional<ItemRenderMarks>> itemRenderCache_;
  std::vector<char> itemMetaKnown_;
  TimelineItemRowIndex rowIndexByItemId_;
  NextRowCaches next_;
  // The identities of the rows the table shows, their signatures, and identity to row index.
  std::vector<std::string> cachedIDs_;
  std::vector<std::int64_t> cachedSigs_;
  TimelineIdentityIndex cachedIndexMap_;

  ScrollState scroll_;
  CoalescingMainActorThrottler<std::int64_t> visibleRowsThrottle_;
  // At most one run: a newer scheduling leaves an older run's result unapplied.
  std::optional<platform::TaskHandle> prewarmTask_;
  std::uint64_t prewarmRunId_ = 0;
  bool didNotifyInitialSnapshot_ = false;
  std::optional<std::int64_t> selectionAnchorRow_;

  std::vector<platform::NotificationCenter::Observation> observations_;

  // Drag-out.
  const DragDocumentBuilder& dragDocumentBuilder();
  DragOutState drag_;

  // The presentations' own steps.
  void invalidateSectionsHashForManualSnapshotSwap() { lastCommittedBuilderSectionsHash_.reset(); }
  void manualSwap(FlatTimelineSnapshot rows);
  // Shows saved rows and reconciles with the database shortly after.
  void restoreSavedRows(FlatTimelineSnapshot rows, std::int64_t totalWords);
  void endSwapBracket();
  // The last steps of every leave: takes the saved rows out of their slot, records the exit, shows
  // the rows (or reloads when they were discarded) and ends the swap bracket.
  void finishLeave(std::string_view mode, std::optional<FlatTimelineSnapshot>& savedRows,
                   std::int64_t& savedWords);
  void clearSelectionState();
  // Stores the new highlighted set and reloads the first column of the shown rows whose highlight
  // changed.
  void replaceHighlights(std::unordered_set<std::int64_t>& highlighted,
                         const std::vector<std::int64_t>& itemIds);
  void dropSearch();
};

}  // namespace quorvel
