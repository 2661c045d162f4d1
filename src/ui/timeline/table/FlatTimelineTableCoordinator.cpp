// The coordinator's life: construction with its collaborators, installation on its table, the
// notices it observes, the bootstrap, the active sources and the Set with the programmatic swap
// they start, and the teardown.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/StartupTrace.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/shell/BuildInfo.h"
#include "core/text/TextUtils.h"
#include "core/time/DateStringCache.h"
#include "database/ItemNotifications.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "ui/timeline/PaginatedTimelineDataSource.h"
#include "ui/timeline/TimelineDragOutFiles.h"
#include "ui/timeline/TimelineMutationCoalescer.h"
#include "ui/timeline/TimelineRetrievalPresentation.h"
#include "ui/timeline/TitleRefreshWorker.h"

namespace quorvel {

namespace {

constexpr std::string_view kTimelineSignpostCategory = "timeline";
// Names the signpost log when BuildInfo has no bundle identifier.
constexpr std::string_view kFallbackBundleIdentifier = "ch.halvenor.Quorvel";

}  // namespace

// A null option falls back to a shared instance, and the coordinator keeps references, so objects
// passed in must outlive it. Members are initialized in the order the class declares them, not the
// order here: ownSignpostLog_ has to be declared before spLog_, readExecutor_ before
// timelinePrewarmer_, and mainQueue_, clock_ and logger_ before the members built from them.
// Observers are not added here because weak_from_this() is still empty during construction.
FlatTimelineTableCoordinator::FlatTimelineTableCoordinator(Options options)
    : mainQueue_(options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      center_(options.notificationCenter != nullptr ? *options.notificationCenter
                                                    : platform::NotificationCenter::shared()),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      logger_(options.logger != nullptr ? *options.logger : LogManager::shared()),
      automationLog_(options.automationLog != nullptr ? *options.automationLog
                                                      : UIAutomationEventLog::shared()),
      scrollState_(options.scrollState != nullptr ? *options.scrollState : ScrollStateController::shared()),
      quickLook_(options.quickLook != nullptr ? *options.quickLook : QuickLookPresenting::neverShowing()),
      dateCache_(options.dateCache),
      ownSignpostLog_(
          options.signpostLog != nullptr
              ? nullptr
              : std::make_unique<platform::SignpostLog>(
                    BuildInfo::main().bundleIdentifier().value_or(std::string(kFallbackBundleIdentifier)),
                    std::string(kTimelineSignpostCategory), StartupTrace::enabled())),
      spLog_(options.signpostLog != nullptr ? *options.signpostLog : *ownSignpostLog_),
      builder_(std::move(options.builder)),
      buildExecutor_(options.buildExecutor ? std::move(options.buildExecutor)
                                           : platform::GlobalQueue::shared().executor()),
      database_(options.database),
      readExecutor_(options.readExecutor ? std::move(options.readExecutor)
                                         : platform::GlobalQueue::shared().executor()),
      timelinePrewarmer_(std::make_shared<TimelineCachePrewarmer>(readExecutor_)),
      retrieval_(std::make_shared<TimelineRetrievalPresentation>(mainQueue_)),
      visibleRowsThrottle_(kVisibleRowsThrottleNanoseconds, {&mainQueue_, &clock_}),
      drag_{.documentBuilder = std::move(options.dragDocumentBuilder),
            .buildExecutor = options.dragBuildExecutor ? std::move(options.dragBuildExecutor)
                                                       : platform::GlobalQueue::shared().executor(),
            .pendingSession = std::nullopt,
            .files = std::make_shared<TimelineDragOutFiles>(mainQueue_, clock_, logger_,
                                                            std::move(options.dragTemporaryDirectory))} {}

// The scroll state controller lives on after the coordinator, so a scroll or swap still open has
// to be ended here or nothing would end it. Observers, throttle, prewarm and the pending reload
// are stopped next, before the members they use go away.
FlatTimelineTableCoordinator::~FlatTimelineTableCoordinator() {
  scrollState_.end(scroll_.token);
  scrollState_.end(scroll_.programmaticSwapToken);
  observations_.clear();
  visibleRowsThrottle_.cancel();
  cancelPrewarm();
  if (reloadCoalesceTask_) reloadCoalesceTask_->cancel();
  // Cancelled explicitly because retrieval_ is shared: dropping this reference alone would not
  // stop reads that hold another one.
  retrieval_->cancelReads();
  reloadCoalesceTask_.reset();
  // The drag files' owner goes with the coordinator: its timers hold it weakly.
  drag_.files.reset();
}

// Ends the process rather than returning an error, because the state here has no lock and relies
// on the main queue alone. The operation goes into the message, as in
// "FlatTimelineTableCoordinator.install(tableView:) ran off the main queue".
void FlatTimelineTableCoordinator::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_.isCurrent()) {
    platform::fatalError("FlatTimelineTableCoordinator." + std::string(operation) +
                         " ran off the main queue");
  }
}

// The table is held weakly, so this is null before installation and after the table has gone.
// Callers fetch it once per method and check it.
TimelineTableSurface* FlatTimelineTableCoordinator::table() const {
  return platform::aliveObject(tableView_);
}

// Falls back to the shared cache on first use and remembers it, which is why the method is not
// const.
const DateStringCache& FlatTimelineTableCoordinator::dateCache() {
  if (dateCache_ == nullptr) dateCache_ = &DateStringCache::shared();
  return *dateCache_;
}

// A missing setting and one made only of whitespace both read as "unknown", so the log entry never
// has an empty Set id.
std::string FlatTimelineTableCoordinator::automationCurrentSetId() const {
  const std::string setId =
      trimWhitespaceAndNewlines(defaults_.string(SetManager::kCurrentSetIdKey).value_or(""));
  return setId.empty() ? "unknown" : setId;
}

// ---- Installation and observers ----

void FlatTimelineTableCoordinator::install(TimelineTableSurface& table) {
  assertOnMainQueue("install(tableView:)");
  tableView_ = table.weakReference();
  // The table gets a weak reference, so it does not keep the coordinator alive. This needs the
  // coordinator to be owned by a shared_ptr already.
  table.setDataSource(weak_from_this());
  // The table now counts the rows of the snapshot already held (one applied before any table was
  // there): the next diff has to start from exactly those rows, or its removals and insertions
  // would not add up to the table's row count.
  table.reloadData();
  // One signature per row in row order, so that index i in both remembered lists means the same
  // row.
  std::vector<std::int64_t> sigs;
  sigs.reserve(snapshot_.rows.size());
  for (const Row& row : snapshot_.rows) sigs.push_back(rowContentSig(row));
  rememberShownIdentities(identities(snapshot_), std::move(sigs));
  updatePreparedContentRect();
  // A strong reference would make a cycle: the coordinator owns the observation, the observation
  // the closure, and the closure the coordinator, whose destructor would then never run.
  const std::weak_ptr<FlatTimelineTableCoordinator> weak = weak_from_this();
  observations_.push_back(center_.addObserver(std::string(quorvelQuickLookNavigate), mainQueue_.executor(),
                                              [weak](const platform::Notification& notice) {
                                                if (auto self = weak.lock())
                                                  self->handleQuickLookNavigate(notice);
                                              }));
}

void FlatTimelineTableCoordinator::updatePreparedContentRect() {
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  const std::optional<double> visibleHeight = table->enclosingVisibleHeight();
  if (!visibleHeight) return;
  // The prepared area is four visible heights tall, so a height of 800 asks for 3200, with the
  // minimums as a floor for small or not yet laid out tables.
  table->setPreparedContentRect({0, 0, std::max(table->boundsWidth(), kMinimumPreparedWidth),
                                 std::max(4 * *visibleHeight, kMinimumPreparedHeight)});
}

// Kept apart from install(), which observes only the Quick Look notice. Each call adds its
// observers to observations_ without looking for earlier ones, so a second call would have each
// notice handled twice.
void FlatTimelineTableCoordinator::installLiveUpdateObservers() {
  assertOnMainQueue("installLiveUpdateObservers()");
  using Handler = void (FlatTimelineTableCoordinator::*)(const platform::Notification&);
  // Delivered on the main queue whatever thread posts them: the summary service posts from its own.
  const std::pair<std::string_view, Handler> handlers[] = {
      {quorvelDidUpdateModelTitle, &FlatTimelineTableCoordinator::handleTitleUpdate},
      {quorvelNoteTagsUpdated, &FlatTimelineTableCoordinator::handleTagsUpdate},
      {quorvelNoteSummaryUpdated, &FlatTimelineTableCoordinator::handleSummaryUpdate},
      {quorvelItemProcessingStateChanged, &FlatTimelineTableCoordinator::handleProcessingStateUpdate},
      {quorvelItemProcessingComplete, &FlatTimelineTableCoordinator::handleProcessingComplete},
      {quorvelItemDeleted, &FlatTimelineTableCoordinator::handleItemDeleted},
      {quorvelIndexingEnded, &FlatTimelineTableCoordinator::handleIndexingEnded},
      {quorvelItemsMutated, &FlatTimelineTableCoordinator::handleIndexingEnded},
      {quorvelIndexingProgress, &FlatTimelineTableCoordinator::handleIndexingProgress},
      {quorvelSourceActivated, &FlatTimelineTableCoordinator::handleSourceActivated},
  };
  const std::weak_ptr<FlatTimelineTableCoordinator> weak = weak_from_this();
  // Each handler is a member pointer called through a locked reference, which keeps the
  // coordinator alive until the handler returns. Once it is gone the lock fails and the notice is
  // ignored. Items mutated and indexing ended share one handler.
  for (const auto& [name, handler] : handlers) {
    observations_.push_back(center_.addObserver(std::string(name), mainQueue_.executor(),
                                                [weak, handler](const platform::Notification& notice) {
                                                  if (auto self = weak.lock()) ((*self).*handler)(notice);
                                                }));
  }
  observations_.push_back(center_.addObserver(std::string(quorvelWindowDidBecomeMain), mainQueue_.executor(),
                                              [weak](const platform::Notification&) {
                                                if (auto self = weak.lock()) self->windowDidBecomeMain();
                                              }));
  observations_.push_back(center_.addObserver(std::string(quorvelAppearanceDateTimeFormatChanged),
                                              mainQueue_.executor(), [weak](const platform::Notification&) {
                                                if (auto self = weak.lock()) {
                                                  self->handleAppearanceDateTimeFormatChanged();
                                                }
                                              }));
}

void FlatTimelineTableCoordinator::handleAppearanceDateTimeFormatChanged() {
  // The builder writes the day and time texts, so a rebuild carries the new format.
  triggerReload(ReloadReason::dateFormat, /*immediate=*/true, /*coalesceIfPending=*/false);
}

void FlatTimelineTableCoordinator::windowDidBecomeMain() {
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  const std::int64_t row = table->selectedRow();
  // Selects the row that is already selected once more when the window becomes main. A negative
  // row means that nothing is selected, and the table is then left alone.
  if (row >= 0) table->selectRowIndexes({row}, /*byExtendingSelection=*/false);
}

void FlatTimelineTableCoordinator::handleQuickLookNavigate(const platform::Notification& notice) {
  // Navigation is dropped while the user scrolls, not queued for later.
  if (isScrolling_) return;
  const auto* info = notice.payloadAs<nlohmann::json>();
  if (info == nullptr || !info->is_object()) return;
  const auto delta = info->find("delta");
  // Only a JSON integer counts, so 1.0 and "1" are ignored. Just the sign matters after that: a
  // delta of 3 moves by one item, because moveSelectionToNextItem reduces it to a single step.
  if (delta == info->end() || !delta->is_number_integer()) return;
  const std::int64_t direction = delta->get<std::int64_t>();
  if (direction != 0) moveSelectionToNextItem(direction);
}

// ---- Keyboard navigation ----

std::optional<std::int64_t> FlatTimelineTableCoordinator::selectableItemId(std::int64_t row) const {
  // The range check comes first so that -1, the table's answer for no selection, can be passed in
  // directly and gives nothing.
  if (row < 0 || row >= static_cast<std::int64_t>(snapshot_.rows.size())) return std::nullopt;
  const auto r = static_cast<std::size_t>(row);
  // kinds_ is checked against its own size, so a row it does not cover counts as not selectable
  // instead of being read past the end.
  if (r >= kinds_.size() || kinds_[r] != RowKind::item) return std::nullopt;
  const FlatTimelineSnapshot::ItemRow* item = knownMetaRow(r);
  // An item row whose content is not known has no id to offer, so navigation passes over it as it
  // does over headers.
  if (item == nullptr) return std::nullopt;
  return item->itemId;
}

// Moves the selection to the nearest item row in the given direction and returns whether there was
// one. It first finds a row to start from, then walks until selectableItemId gives an id. It does
// not wrap round, and at either end it returns false with the selection untouched.
bool FlatTimelineTableCoordinator::moveSelectionToNextItem(std::int64_t direction) {
  TimelineTableSurface* table = this->table();
  const auto rowCount = static_cast<std::int64_t>(snapshot_.rows.size());
  if (table == nullptr || rowCount == 0) return false;
  // Any size of direction becomes one step, and 0 counts as forward.
  const std::int64_t step = direction >= 0 ? 1 : -1;
  const std::int64_t current = table->selectedRow();
  const std::optional<std::int64_t> remembered =
      lastSelection_ ? rowIndex(*lastSelection_) : std::optional<std::int64_t>{};
  std::int64_t start = current;
  // A selected item row is the start as it stands. Otherwise the last remembered selection takes
  // over if its row is an item or if nothing is selected now. With neither, the walk starts just
  // outside the table; a selected row that is not an item stays the start if nothing remembered
  // can replace it.
  if (!selectableItemId(current)) {
    if (!remembered) {
      if (current < 0) start = step < 0 ? rowCount : -1;
    } else if (selectableItemId(*remembered) || current == -1) {
      start = *remembered;
    }
  }
  // With 5 rows, nothing selected and nothing remembered, moving up starts at 5 and tries row 4
  // first; moving down starts at -1 and tries row 0. Starting outside the table lets the first and
  // last rows be candidates themselves.
  std::int64_t candidate = start + step;
  if (start == -1) candidate = step > 0 ? 0 : rowCount - 1;
  if (start == rowCount) candidate = step < 0 ? rowCount - 1 : rowCount;
  // Rows that are not items are stepped over: with items at rows 1 and 3 only, moving down from 1
  // skips 2 and selects 3, and moving down from 3 finds nothing.
  for (; candidate >= 0 && candidate < rowCount; candidate += step) {
    const std::optional<std::int64_t> itemId = selectableItemId(candidate);
    if (!itemId) continue;
    // The anchor moves with the selection, so that a later collapse of a multiple selection comes
    // back to this row.
    selectionAnchorRow_ = candidate;
    table->selectRowIndexes({candidate}, /*byExtendingSelection=*/false);
    table->scrollRowToVisible(candidate);
    notifySelectItem(*itemId);
    // Quick Look follows only while it is already showing; moving the selection never opens it.
    if (quickLook_.isShowing()) quickLook_.updateItem(*itemId);
    return true;
  }
  return false;
}

void FlatTimelineTableCoordinator::collapseSelectionForKeyboardNavigation() {
  TimelineTableSurface* table = this->table();
  if (table == nullptr) return;
  const std::vector<std::int64_t> selected = table->selectedRowIndexes();
  if (selected.size() < 2) return;
  // With rows 3, 4 and 5 selected and the anchor at 5, row 5 is kept. Without an anchor, or with a
  // negative one, the first row the table reports is kept.
  const std::int64_t keep =
      selectionAnchorRow_ && *selectionAnchorRow_ >= 0 ? *selectionAnchorRow_ : selected.front();
  table->selectRowIndexes({keep}, /*byExtendingSelection=*/false);
}

void FlatTimelineTableCoordinator::notifySelectItem(std::int64_t itemId) {
  // The callback is optional; without one the selection still changes in the table.
  if (callbacks_.onSelectItem) callbacks_.onSelectItem(itemId);
}

// ---- Bootstrap ----

void FlatTimelineTableCoordinator::beginBootstrap() {
  // From here until the bootstrap ends, setActiveSources and setUseAiTitles record their values
  // but schedule no reload, so the first rows are built once from the final state.
  isBootstrappingState_ = true;
  hasCompletedBootstrap_ = false;
}

void FlatTimelineTableCoordinator::completeBootstrapIfNeeded(bool hasHydrated) {
  // Waits for hydrated sources and completes once per beginBootstrap(), so repeated calls with the
  // flag set start no further reloads.
  if (!hasHydrated || !isBootstrappingState_ || hasCompletedBootstrap_) return;
  hasCompletedBootstrap_ = true;
  endBootstrap();
}

// Can also be called directly, without hydration, and then leaves hasCompletedBootstrap_ false.
// The state is cleared before the reload so that whatever the reload runs sees the bootstrap as
// over.
void FlatTimelineTableCoordinator::endBootstrap() {
  if (!isBootstrappingState_) return;
  isBootstrappingState_ = false;
  triggerReload(ReloadReason::bootstrap, /*immediate=*/true, /*coalesceIfPending=*/false);
}

// ---- Active sources, the Set and the AI titles ----

void FlatTimelineTableCoordinator::setActiveSources(std::vector<std::string> sources,
                                                    std::optional<bool> hydrated,
                                                    std::optional<std::string> setId) {
  assertOnMainQueue("setActiveSources(_:hydrated:setId:)");
  // Remembered for later calls that leave the flag out, which would otherwise be unable to end the
  // bootstrap.
  if (hydrated) lastKnownHydrationFlag_ = *hydrated;
  // The stored list is canonical too, so the comparison looks only at differences that survive
  // canonicalNamespaces.
  std::vector<std::string> canonical = TimelineQuery::canonicalNamespaces(std::move(sources));
  const bool sourcesChanged = canonical != queryState_.activeSources;
  if (sourcesChanged) queryState_.activeSources = std::move(canonical);
  bool setChanged = false;
  // An absent setId leaves the Set as it is, while one of only whitespace clears it. Surrounding
  // whitespace is no change: " a " after "a" compares equal.
  if (setId) {
    std::string trimmed = trimWhitespaceAndNewlines(*setId);
    std::optional<std::string> canonicalSetId;
    if (!trimmed.empty()) canonicalSetId = std::move(trimmed);
    setChanged = canonicalSetId != queryState_.activeSetId;
    queryState_.activeSetId = std::move(canonicalSetId);
  }
  // Only rows on show are swapped: the Set a start restores, given before the first rows, fills an
  // empty table, and a lease for it would hold the pipeline back as if the user were scrolling.
  if (setChanged && !snapshot_.rows.empty()) beginProgrammaticSwapIfNeeded();
  const bool contextChanged = sourcesChanged || setChanged;
  // Moving on the revision and dropping the restore snapshots go together: rows saved for leaving
  // chat, summary or help belong to the earlier sources or Set and must not come back.
  if (contextChanged) {
    advanceSnapshotContextRevision();
    invalidateModeRestoreSnapshots();
  }
  // Without hydration the call stops here with its values recorded, and the bootstrap reload picks
  // them up later. With it, the bootstrap ends with an immediate reload, and a changed context
  // still schedules the debounced one below.
  if (isBootstrappingState_) {
    completeBootstrapIfNeeded(hydrated.value_or(lastKnownHydrationFlag_));
    if (isBootstrappingState_) return;
  }
  if (contextChanged) {
    scheduleReload(ReloadReason::sources, kSettleDebounceNanoseconds, /*coalesceIfPending=*/false,
                   /*invalidateCachedFullSnapshot=*/true,
                   /*forceApply=*/false);
  }
}

void FlatTimelineTableCoordinator::setUseAiTitles(bool useAiTitles) {
  // An unchanged value returns before the revision moves, so setting it again costs no rebuild.
  // During the bootstrap the new value is only recorded.
  if (useAiTitles == queryState_.useAiTitles) return;
  queryState_.useAiTitles = useAiTitles;
  advanceSnapshotContextRevision();
  if (isBootstrappingState_) return;
  scheduleReload(ReloadReason::aiTitles, kSettleDebounceNanoseconds, /*coalesceIfPending=*/false,
                 /*invalidateCachedFullSnapshot=*/true,
                 /*forceApply=*/false);
}

void FlatTimelineTableCoordinator::invalidateModeRestoreSnapshots() {
  // They describe the library context they were taken in.
  cachedChatRestoreSnapshot_.reset();
  // Each saved snapshot is cleared with its word total, so a total never outlasts the rows it was
  // counted for.
  cachedChatRestoreSnapshotTotalWords_ = 0;
  cachedSummaryRestoreSnapshot_.reset();
  cachedSummaryRestoreSnapshotTotalWords_ = 0;
  cachedHelpDocsRestoreSnapshot_.reset();
  cachedHelpDocsRestoreSnapshotTotalWords_ = 0;
  // Raising the token lets a reconcile queued under an earlier value be told from a current one.
  ++pendingPostRestoreReconcileToken_;
}

// Begins are not counted. A second one before the end keeps the first token, so a single
// endProgrammaticSwapIfNeeded() closes them all.
void FlatTimelineTableCoordinator::beginProgrammaticSwapIfNeeded() {
  scroll_.suppressNotifications = true;
  if (!scroll_.programmaticSwapToken) {
    scroll_.programmaticSwapToken =
        scrollState_.beginProgrammaticSwap(ScrollStateController::Source::timeline);
  }
}

void FlatTimelineTableCoordinator::endProgrammaticSwapIfNeeded() {
  // Either the flag or the token is enough to go on, so a half-set state is cleared too; with
  // neither, a repeated end does nothing.
  if (!scroll_.suppressNotifications && !scroll_.programmaticSwapToken) return;
  scroll_.suppressNotifications = false;
  scrollState_.end(scroll_.programmaticSwapToken);
  // Reset after the token is ended, so that the next swap asks for a new one instead of taking the
  // ended token for a live one.
  scroll_.programmaticSwapToken.reset();
}

}  // namespace quorvel
