// Drag-out of items: which rows a drag takes, the document of their items kept ready while the
// user selects (a cache that follows the selection by generations), the bounded wait for a document
// at the start of a drag, and the file written for each drag in a private temporary folder with its
// removal two minutes after the drag.
#include "ui/timeline/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/LanguageSettings.h"
#include "core/LogManager.h"
#include "core/TextUtils.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "platform/SystemPaths.h"
#include "sources/export/DragCombinedExport.h"
#include "ui/timeline/FlatTimelineTableCoordinatorTasks.h"

namespace quorvel {

namespace fs = std::filesystem;

// Hands one result from the build coroutine to the main queue that waits for it. The two run on
// different executors, so the mutex guards both fields. Answered without a document means the
// build failed; not answered means it is still running.
class TimelineDragBuildResultBox {
 public:
  // Both fields change under one lock, so whoever sees the answer also finds its document. An
  // empty document counts as an answer and ends the wait early.
  void deliver(std::optional<DragCombinedExportDocument> document) {
    const std::lock_guard lock(mutex_);
    document_ = std::move(document);
    answered_ = true;
  }

  // True once answered within the timeout. It looks again every interval and sleeps on the clock in
  // between, so the wait is measured on the clock and a manual clock moves on instead of waiting.
  bool waitFor(platform::Clock& clock, std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval) {
    const std::chrono::steady_clock::time_point deadline = clock.steadyNow() + timeout;
    // The answer is looked at before the deadline, so one that arrived during the last sleep still
    // counts.
    while (!answered()) {
      const std::chrono::steady_clock::time_point now = clock.steadyNow();
      if (now >= deadline) return false;
      // The last sleep is cut to the time left: with a timeout of 100 ms and an interval of 30 ms
      // the sleeps are 30, 30, 30 and 10.
      clock.sleepBlocking(std::min<std::chrono::nanoseconds>(deadline - now, interval));
    }
    return true;
  }

  // Moves the document out, so it is meant for one call, after waitFor returned true.
  std::optional<DragCombinedExportDocument> take() {
    const std::lock_guard lock(mutex_);
    return std::move(document_);
  }

 private:
  // Takes the lock itself and must not be called with mutex_ held, since a std::mutex cannot be
  // locked twice by one thread.
  bool answered() const {
    const std::lock_guard lock(mutex_);
    return answered_;
  }

  mutable std::mutex mutex_;
  bool answered_ = false;
  std::optional<DragCombinedExportDocument> document_;
};

namespace {

// Whole milliseconds, halves away from zero.
std::string roundedMilliseconds(std::chrono::nanoseconds duration) {
  return std::to_string(std::llround(std::chrono::duration<double, std::milli>(duration).count()));
}

}  // namespace

// ---- Rows and ids of a drag ----

std::vector<std::int64_t> FlatTimelineTableCoordinator::draggedItemRows(std::int64_t initiatedAtRow) const {
  // The whole selection is dragged only when the pressed row belongs to it. With rows 7, 2 and 5
  // selected, pressing 5 takes 2, 5 and 7, while pressing 4 takes 4 alone.
  std::vector<std::int64_t> candidates{initiatedAtRow};
  if (const TimelineTableSurface* table = this->table()) {
    std::vector<std::int64_t> selected = table->selectedRowIndexes();
    if (std::find(selected.begin(), selected.end(), initiatedAtRow) != selected.end()) {
      // List order decides the order of the ids, and with it the cache key, and makes the topmost
      // row the anchor of the drag.
      std::sort(selected.begin(), selected.end());
      candidates = std::move(selected);
    }
  }
  std::vector<std::int64_t> rows;
  for (const std::int64_t row : candidates) {
    // Rows without a selectable item drop out, so the result can be empty.
    if (selectableItemId(row)) rows.push_back(row);
  }
  return rows;
}

// Keeps the first appearance of each id: rows holding items 8, 3 and 8 give 8, 3.
std::vector<std::int64_t> FlatTimelineTableCoordinator::itemIds(const std::vector<std::int64_t>& rows) const {
  std::vector<std::int64_t> ids;
  for (const std::int64_t row : rows) {
    const std::optional<std::int64_t> id = selectableItemId(row);
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

// ---- The drag ----

std::optional<FlatTimelineTableCoordinator::DragPayload> FlatTimelineTableCoordinator::dragPayload(
    std::int64_t pressedRow) {
  assertOnMainQueue("dragPayload(pressedRow:)");
  DragPayload payload;
  payload.rows = draggedItemRows(pressedRow);
  payload.itemIds = itemIds(payload.rows);
  // Leaves before any state of an earlier drag is touched. It also guards the code below: an id
  // can only come from a row, so front() and begin() + 1 are valid from here on.
  if (payload.itemIds.empty()) return std::nullopt;
  // A drag that was never finished leaves its file to the usual removal.
  if (activeDragTempFile_) finishDragSession();
  // The topmost row taken, which need not be the pressed one.
  const std::int64_t anchor = payload.rows.front();
  // A repeated call with the same ids and anchor keeps its session, and so its timestamp, as long
  // as no file was active. Otherwise finishDragSession has just cleared the session and a new one
  // starts here.
  if (!pendingDragSession_ || pendingDragSession_->orderedItemIds != payload.itemIds ||
      pendingDragSession_->anchorRow != anchor) {
    pendingDragSession_ = PendingDragSession{payload.itemIds, anchor, clock_.wallNow()};
  }
  payload.session = *pendingDragSession_;
  payload.tokenItemIds = itemIds(std::vector<std::int64_t>(payload.rows.begin() + 1, payload.rows.end()));
  // A later row can hold the anchor's item again. For items 8, 3 and 8 the rows after the first
  // give 3, 8, and removing the anchor's 8 leaves 3.
  std::erase(payload.tokenItemIds, selectableItemId(anchor).value_or(-1));

  payload.document = resolveDragDocumentForDragStart(payload.itemIds, payload.session.timestamp);
  // The payload is still returned, with rows, ids and session but neither document nor file, and
  // no active file is recorded.
  if (!payload.document) {
    logger_.warning("Drag payload string representation unavailable; continuing with file promise only.",
                    LogCategory::timeline);
    return payload;
  }
  // A new token for each drag gives each file its own folder, so two drags whose documents share a
  // name do not overwrite each other.
  std::string token = asciiUppercased(platform::randomUuidString());
  payload.temporaryFile = writeDragTempFile(*payload.document, token);
  // Token and file are recorded together, because finishDragSession schedules a removal only when
  // both are set. If writing failed, the payload keeps its document and goes without a file.
  if (payload.temporaryFile) {
    activeDragTempFileToken_ = std::move(token);
    activeDragTempFile_ = *payload.temporaryFile;
  }
  return payload;
}

// Can be called without an active file; then it only clears the session. The removal is scheduled
// before the resets because it receives references to the members being reset.
void FlatTimelineTableCoordinator::finishDragSession() {
  if (activeDragTempFileToken_ && activeDragTempFile_) {
    scheduleDragTempFileCleanup(*activeDragTempFileToken_, *activeDragTempFile_, kDragTempFileLifetime);
  }
  activeDragTempFile_.reset();
  activeDragTempFileToken_.reset();
  pendingDragSession_.reset();
}

// ---- The payload cache ----

void FlatTimelineTableCoordinator::setDragSelectionItemIds(std::vector<std::int64_t> itemIds) {
  // Order matters after the duplicates are gone: 3, 8 followed by 8, 3 is a new selection, since
  // the document follows the order of the ids.
  std::vector<std::int64_t> ids = dedupePreservingOrder(itemIds);
  if (ids == dragSelectionItemIds_) return;
  dragSelectionItemIds_ = std::move(ids);
  // Must come before the warming: it raises the generation that the new key records. An empty
  // selection only clears the cache.
  invalidateDragPayloadCache();
  warmDragPayloadCacheIfNeeded(dragSelectionItemIds_);
}

void FlatTimelineTableCoordinator::refreshDragPayloadCacheIfSelectionContains(std::int64_t itemId) {
  if (std::find(dragSelectionItemIds_.begin(), dragSelectionItemIds_.end(), itemId) ==
      dragSelectionItemIds_.end())
    return;
  // The ids are the same but the item's content may not be, so only a new generation keeps the
  // earlier document from being found again.
  invalidateDragPayloadCache();
  warmDragPayloadCacheIfNeeded(dragSelectionItemIds_);
}

FlatTimelineTableCoordinator::DragPayloadCacheKey FlatTimelineTableCoordinator::dragCacheKey(
    const std::vector<std::int64_t>& itemIds) const {
  return DragPayloadCacheKey{dedupePreservingOrder(itemIds), dragPayloadGeneration_};
}

std::optional<DragCombinedExportDocument> FlatTimelineTableCoordinator::cachedDragDocument(
    const DragPayloadCacheKey& key) const {
  // The first test refuses a key made before the last invalidation, the second a cache that is
  // empty or holds other ids or another order.
  if (key.generation != dragPayloadGeneration_ || dragPayloadCacheKey_ != key) return std::nullopt;
  return dragPayloadCacheDocument_;
}

void FlatTimelineTableCoordinator::storeDragDocumentInCache(DragCombinedExportDocument document,
                                                            const DragPayloadCacheKey& key) {
  // Drops results that come too late: a build started in generation 4 stores nothing once a
  // changed selection has moved the generation to 5.
  if (key.generation != dragPayloadGeneration_) return;
  dragPayloadCacheKey_ = key;
  dragPayloadCacheDocument_ = std::move(document);
}

void FlatTimelineTableCoordinator::invalidateDragPayloadCache() {
  // Cancelling is only a request, and a build may still finish afterwards. Raising the generation
  // is what keeps its result out of the cache.
  if (dragPayloadWarmTask_) dragPayloadWarmTask_->cancel();
  dragPayloadWarmTask_.reset();
  ++dragPayloadGeneration_;
  dragPayloadCacheKey_.reset();
  dragPayloadCacheDocument_.reset();
}

// Creates the default builder on first use and keeps it; one that is already set is used as it is.
const FlatTimelineTableCoordinator::DragDocumentBuilder& FlatTimelineTableCoordinator::dragDocumentBuilder() {
  if (!dragDocumentBuilder_) {
    SourcesDatabase* database = &this->database();
    const DateStringCache* dates = &dateCache();
    // Captures the database and the date cache but not the coordinator, so a copy can run on after
    // the coordinator is gone. Both captured objects have to outlive every build, abandoned ones
    // included.
    dragDocumentBuilder_ = [database, dates](std::vector<std::int64_t> itemIds, std::string preferredLang,
                                             Date timestamp) {
      return DragCombinedExport::buildDragCombinedExportDocumentDetached(
          *database, std::move(itemIds), std::move(preferredLang), timestamp, *dates);
    };
  }
  return dragDocumentBuilder_;
}

void FlatTimelineTableCoordinator::warmDragPayloadCacheIfNeeded(const std::vector<std::int64_t>& itemIds) {
  if (itemIds.empty()) return;
  DragPayloadCacheKey key = dragCacheKey(itemIds);
  if (cachedDragDocument(key)) return;
  // A newer warming replaces the one still running, so there is at most one that has not been
  // cancelled.
  if (dragPayloadWarmTask_) dragPayloadWarmTask_->cancel();
  std::string lang(rawValue(LanguageSettings::current(defaults_)));
  // The task gets a weak pointer and does not keep the coordinator alive while it builds.
  dragPayloadWarmTask_ = platform::coSpawn(
      readExecutor_, Tasks::warmDragPayload(weak_from_this(), dragDocumentBuilder(), mainQueue_,
                                            std::move(key), std::move(lang), clock_.wallNow()));
}

// Builds on the read executor and returns to the main queue only to store. The main queue is held
// by reference across the suspensions and has to outlive the task.
asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::warmDragPayload(
    std::weak_ptr<FlatTimelineTableCoordinator> weak, DragDocumentBuilder builder,
    platform::MainQueue& mainQueue, DragPayloadCacheKey key, std::string lang, Date timestamp) {
  std::optional<DragCombinedExportDocument> document;
  try {
    auto build = builder(key.orderedItemIds, std::move(lang), timestamp);
    document = co_await std::move(build);
  } catch (const std::system_error& error) {
    // Cancellation is passed on to end the task, while other system errors fall through and leave
    // the document empty. This handler has to stand before the general one, which would catch the
    // cancellation too.
    if (error.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // A document that cannot be built now is built at the start of the drag, or found missing then.
  }
  if (!document || co_await platform::isCancelled()) co_return;
  // Runs on the main queue, where the cache members are used without a lock. The coordinator may
  // be gone by then, or the selection changed after the check above, so the pointer is locked here
  // and the store compares generations again.
  auto store = [weak = std::move(weak), key = std::move(key), document = std::move(*document)]() mutable {
    if (const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock())
      self->storeDragDocumentInCache(std::move(document), key);
  };
  auto onMain = platform::runOn(mainQueue.executor(), std::move(store));
  co_await std::move(onMain);
}

// ---- The document at the start of a drag ----

std::optional<DragCombinedExportDocument> FlatTimelineTableCoordinator::resolveDragDocumentForDragStart(
    const std::vector<std::int64_t>& itemIds, Date timestamp) {
  const DragPayloadCacheKey key = dragCacheKey(itemIds);
  // A warmed document for the same ids in the same order spares the main queue the wait.
  if (std::optional<DragCombinedExportDocument> cached = cachedDragDocument(key)) return cached;
  std::string lang(rawValue(LanguageSettings::current(defaults_)));
  const std::chrono::steady_clock::time_point start = clock_.steadyNow();
  // The main queue waits here, the one place it does: the build runs on the drag build executor and
  // never needs the main queue, so the wait ends at the latest when the time is up. An abandoned
  // build goes on and answers into a box nobody reads.
  auto box = std::make_shared<TimelineDragBuildResultBox>();
  (void)platform::coSpawn(dragBuildExecutor_,
                          Tasks::buildDragDocumentForDragStart(dragDocumentBuilder(), box, key.orderedItemIds,
                                                               std::move(lang), timestamp));
  const bool answered = box->waitFor(clock_, kDragSyncBuildTimeout, kDragSyncBuildPollInterval);
  const std::string elapsed = roundedMilliseconds(clock_.steadyNow() - start);
  if (!answered) {
    // The count is printed as milliseconds, so the constant has to be held in that unit for the
    // message to be right.
    logger_.warning("Drag payload sync build timed out after " + elapsed + "ms (timeout " +
                        std::to_string(kDragSyncBuildTimeout.count()) +
                        "ms); falling back to file promise only.",
                    LogCategory::timeline);
    return std::nullopt;
  }
  std::optional<DragCombinedExportDocument> document = box->take();
  // Answered, but the build failed; dragPayload logs the missing document.
  if (!document) return std::nullopt;
  logger_.debug("[Timeline] Drag payload sync build resolved in " + elapsed + "ms", LogCategory::debug);
  // Stores a copy, so another drag of the same selection finds it without building.
  storeDragDocumentInCache(*document, key);
  return document;
}

// Works only with its arguments and never touches the coordinator. Sharing ownership of the box
// lets a build that outlasts the wait still deliver into a live object.
asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::buildDragDocumentForDragStart(
    DragDocumentBuilder builder, std::shared_ptr<TimelineDragBuildResultBox> box,
    std::vector<std::int64_t> itemIds, std::string lang, Date timestamp) {
  std::optional<DragCombinedExportDocument> document;
  try {
    auto build = builder(std::move(itemIds), std::move(lang), timestamp);
    document = co_await std::move(build);
  } catch (const std::exception&) {
    // Answered as no document: the drag goes on without it.
  }
  // Reached after a failed build as well; without an answer the main queue would wait out the
  // whole timeout.
  box->deliver(std::move(document));
}

// ---- The drag's file ----

bool FlatTimelineTableCoordinator::isPlainFileName(std::string_view name) {
  // Refuses a name that is empty, is a dot entry, contains a slash, or holds a NUL, at which
  // system calls would cut it off. "a/b" is refused, "..a" is accepted.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

fs::path FlatTimelineTableCoordinator::ensureDragTempRootDirectory() const {
  const fs::path parent =
      dragTemporaryDirectory_ ? *dragTemporaryDirectory_ : platform::privateTemporaryDirectory();
  fs::path root = parent / kDragTempRootFolderName;
  platform::ensurePrivateDirectory(root);
  return root;
}

// The file ends up at root folder, token, document name. Any standard exception on the way is
// logged and becomes an empty result, so the drag can go on without a file.
std::optional<fs::path> FlatTimelineTableCoordinator::writeDragTempFile(
    const DragCombinedExportDocument& document, const std::string& token) {
  fs::path file;
  try {
    // Both become parts of the path: a name that could leave its folder is refused.
    if (!isPlainFileName(token))
      throw std::invalid_argument("the drag token '" + token + "' is no folder name");
    // Joining paths with an absolute right-hand side discards the left one, so a name starting
    // with a slash would drop the token folder entirely.
    if (!isPlainFileName(document.filename)) {
      throw std::invalid_argument("the document's name '" + document.filename + "' is no plain file name");
    }
    const fs::path folder = ensureDragTempRootDirectory() / token;
    platform::ensurePrivateDirectory(folder);
    file = folder / document.filename;
    // Mode 0600 lets only the owner read and write the file.
    platform::writeFileAtomically(file, document.markdown, 0600);
  } catch (const std::exception& error) {
    logger_.warning(
        std::string("Failed to materialize temporary drag file URL representation: ") + error.what(),
        LogCategory::timeline);
    return std::nullopt;
  }
  // A removal still pending under this token would otherwise delete the file just written.
  dragTempCleanups_.erase(token);
  return file;
}

void FlatTimelineTableCoordinator::scheduleDragTempFileCleanup(const std::string& token, fs::path file,
                                                               std::chrono::seconds delay) {
  DragTempCleanup& cleanup = dragTempCleanups_[token];
  // Replacing the timer cancels the earlier wait.
  cleanup.timer = clock_.makeTimer(mainQueue_.executor());
  // The number is unique across all tokens and marks which wait the entry currently belongs to.
  cleanup.generation = ++dragTempCleanupGeneration_;
  cleanup.timer->expiresAfter(delay);
  // The callback holds only a weak pointer, so a pending removal does not keep the coordinator
  // alive.
  cleanup.timer->asyncWait([weak = weak_from_this(), token, file = std::move(file),
                            generation = cleanup.generation](std::error_code error) {
    if (error) return;
    const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
    if (!self) return;
    const auto found = self->dragTempCleanups_.find(token);
    // A wait that had already run out when its timer was replaced still arrives without an error.
    // If it carries 1 while the entry now has 2, it must leave the file to the later wait.
    if (found == self->dragTempCleanups_.end() || found->second.generation != generation) return;
    self->releaseDragTempFile(token, file);
  });
}

void FlatTimelineTableCoordinator::releaseDragTempFile(const std::string& token, const fs::path& file) {
  dragTempCleanups_.erase(token);
  deleteDragTempFile(file);
}

void FlatTimelineTableCoordinator::deleteDragTempFile(const fs::path& file) const {
  std::error_code error;
  // When the file is already gone, remove returns false without an error; that counts as done and
  // the folder is still tidied up.
  if (!fs::remove(file, error) && error) {
    logger_.warning(
        "Failed deleting temporary drag file '" + file.filename().string() + "': " + error.message(),
        LogCategory::timeline);
    return;
  }
  const fs::path folder = file.parent_path();
  // The root folder is shared by all drags and stays, even if a file lay directly in it.
  if (folder.empty() || folder.filename() == kDragTempRootFolderName) return;
  const fs::directory_iterator entries(folder, error);
  // A default-constructed iterator marks the end, so the folder is kept if it still holds an entry
  // or cannot be read.
  if (error || entries != fs::directory_iterator()) return;
  // Removes an empty folder only, so a file that appeared since the check survives; the error is
  // ignored on purpose, as the dragged file itself is already gone.
  fs::remove(folder, error);
}

}  // namespace quorvel
