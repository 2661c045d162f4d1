// Drag-out of items: which rows a drag takes, the warm-up of the document of the selected items,
// and the bounded wait for a document at the start of a drag. The cache and the drag files are
// TimelineDragOutFiles'.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "sources/export/DragCombinedExport.h"
#include "ui/timeline/TimelineDragOutFiles.h"
#include "ui/timeline/table/FlatTimelineTableCoordinatorTasks.h"

namespace quorvel {

// One-shot hand-off between the build coroutine, which calls deliver, and the blocked main queue,
// which calls waitFor and then take. Both sides hold it through a shared_ptr, so an answer that
// comes after the timeout still lands in live memory. The mutex guards the flag and the document
// together.
class TimelineDragBuildResultBox {
 public:
  // No document is an answer too: the flag is set either way, so a failed build ends the wait
  // early. Both fields change under one lock, so a waiter that sees the flag also finds the
  // document.
  void deliver(std::optional<DragCombinedExportDocument> document) {
    const std::lock_guard lock(mutex_);
    document_ = std::move(document);
    answered_ = true;
  }

  // True once answered within the timeout. It looks again every interval and sleeps on the clock in
  // between, so the wait is measured on the clock and a manual clock moves on instead of waiting.
  bool waitFor(platform::Clock& clock, std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval) {
    // Fixed once before the loop, so sleeps that overrun do not lengthen the total wait.
    const std::chrono::steady_clock::time_point deadline = clock.steadyNow() + timeout;
    while (!answered()) {
      const std::chrono::steady_clock::time_point now = clock.steadyNow();
      // Checked only after answered() has said no, so an answer delivered during the last sleep
      // still counts even if the deadline has passed.
      if (now >= deadline) return false;
      // The last sleep is cut to the time left: with 25 ms to go and an interval of 10 ms, it
      // sleeps 10, 10 and 5.
      clock.sleepBlocking(std::min<std::chrono::nanoseconds>(deadline - now, interval));
    }
    return true;
  }

  // Call it once, after waitFor returned true. Moving out of an optional leaves it engaged, so a
  // second call would return a moved-from document rather than nullopt.
  std::optional<DragCombinedExportDocument> take() {
    const std::lock_guard lock(mutex_);
    return std::move(document_);
  }

 private:
  // Takes the lock only for the look itself; waitFor sleeps without it, so deliver can get in.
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
  // The pressed row goes alone unless it is part of the selection, which then goes whole in table
  // order. With rows 7, 3 and 5 selected, pressing 5 gives 3, 5, 7, while pressing 4 gives just 4.
  std::vector<std::int64_t> candidates{initiatedAtRow};
  if (const TimelineTableSurface* table = this->table()) {
    std::vector<std::int64_t> selected = table->selectedRowIndexes();
    if (std::find(selected.begin(), selected.end(), initiatedAtRow) != selected.end()) {
      std::sort(selected.begin(), selected.end());
      candidates = std::move(selected);
    }
  }
  std::vector<std::int64_t> rows;
  // Rows without a selectable item id drop out, the pressed one included, so the result can be
  // empty.
  for (const std::int64_t row : candidates) {
    if (selectableItemId(row)) rows.push_back(row);
  }
  return rows;
}

// Ids in row order, each once at its first place, so the list can be shorter than the rows.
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
  // Settles rows and ids first, then the session, then the document and its file. Only an empty
  // set of ids refuses the drag; a missing document or file leaves the payload usable without it.
  assertOnMainQueue("dragPayload(pressedRow:)");
  DragPayload payload;
  payload.rows = draggedItemRows(pressedRow);
  payload.itemIds = itemIds(payload.rows);
  // Each row kept by draggedItemRows has an id, so past this check rows is not empty either, which
  // front() and begin() + 1 below rely on.
  if (payload.itemIds.empty()) return std::nullopt;
  // A drag that was never finished leaves its file to the usual removal.
  if (drag_.files->activeFile()) finishDragSession();
  const std::int64_t anchor = payload.rows.front();
  // The same ids from the same anchor keep the pending session and with it the timestamp, for
  // example when the previous attempt left no active file. Any difference starts a new session at
  // the current time.
  if (!drag_.pendingSession || drag_.pendingSession->orderedItemIds != payload.itemIds ||
      drag_.pendingSession->anchorRow != anchor) {
    drag_.pendingSession = PendingDragSession{payload.itemIds, anchor, clock_.wallNow()};
  }
  payload.session = *drag_.pendingSession;
  payload.tokenItemIds = itemIds(std::vector<std::int64_t>(payload.rows.begin() + 1, payload.rows.end()));
  // The anchor's item may show in a later row as well: rows with ids 8, 9, 8 give itemIds 8, 9 and
  // tokenItemIds 9 alone.
  std::erase(payload.tokenItemIds, selectableItemId(anchor).value_or(-1));

  payload.document = resolveDragDocumentForDragStart(payload.itemIds, payload.session.timestamp);
  if (!payload.document) {
    logger_.warning("Drag payload string representation unavailable; continuing with file promise only.",
                    LogCategory::timeline);
    return payload;
  }
  std::string token = asciiUppercased(platform::randomUuidString());
  payload.temporaryFile = drag_.files->writeDragTempFile(*payload.document, token);
  // The token is moved only here, after the write has used it. A failed write registers no active
  // file, and the document still goes with the payload.
  if (payload.temporaryFile) drag_.files->setActiveFile(std::move(token), *payload.temporaryFile);
  return payload;
}

void FlatTimelineTableCoordinator::finishDragSession() {
  drag_.files->finishActiveFile();
  // The next drag takes a new timestamp, even for the same rows.
  drag_.pendingSession.reset();
}

std::optional<std::filesystem::path> FlatTimelineTableCoordinator::writeDragTempFile(
    const DragCombinedExportDocument& document, const std::string& token) {
  return drag_.files->writeDragTempFile(document, token);
}

void FlatTimelineTableCoordinator::scheduleDragTempFileCleanup(const std::string& token,
                                                               std::filesystem::path file,
                                                               std::chrono::seconds delay) {
  drag_.files->scheduleDragTempFileCleanup(token, std::move(file), delay);
}

// ---- The payload cache ----

void FlatTimelineTableCoordinator::setDragSelectionItemIds(std::vector<std::int64_t> itemIds) {
  if (!drag_.files->setSelectionItemIds(std::move(itemIds))) return;
  // Read back from the store, since the argument has been moved away.
  warmDragPayloadCacheIfNeeded(drag_.files->selectionItemIds());
}

void FlatTimelineTableCoordinator::refreshDragPayloadCacheIfSelectionContains(std::int64_t itemId) {
  if (!drag_.files->selectionContains(itemId)) return;
  // Must come before the warm-up, which returns early when it finds a cached document for the key.
  drag_.files->invalidate();
  warmDragPayloadCacheIfNeeded(drag_.files->selectionItemIds());
}

void FlatTimelineTableCoordinator::storeDragDocumentInCache(DragCombinedExportDocument document,
                                                            const DragPayloadCacheKey& key) {
  drag_.files->storeDocument(std::move(document), key);
}

const FlatTimelineTableCoordinator::DragDocumentBuilder& FlatTimelineTableCoordinator::dragDocumentBuilder() {
  // Made on first use unless one is already set. It captures the database and the date cache by
  // pointer and not the coordinator, so both must outlive any build, including one abandoned after
  // a timeout.
  if (!drag_.documentBuilder) {
    SourcesDatabase* database = &this->database();
    const DateStringCache* dates = &dateCache();
    drag_.documentBuilder = [database, dates](std::vector<std::int64_t> itemIds, std::string preferredLang,
                                             Date timestamp) {
      return DragCombinedExport::buildDragCombinedExportDocumentDetached(
          *database, std::move(itemIds), std::move(preferredLang), timestamp, *dates);
    };
  }
  return drag_.documentBuilder;
}

void FlatTimelineTableCoordinator::warmDragPayloadCacheIfNeeded(const std::vector<std::int64_t>& itemIds) {
  if (itemIds.empty()) return;
  DragPayloadCacheKey key = drag_.files->cacheKey(itemIds);
  if (drag_.files->cachedDocument(key)) return;
  // Read before the task starts and passed by value, so the coroutine does not touch the settings
  // from the read executor.
  std::string lang(rawValue(LanguageSettings::current(defaults_)));
  drag_.files->replaceWarmTask(platform::coSpawn(
      readExecutor_, Tasks::warmDragPayload(weak_from_this(), dragDocumentBuilder(), mainQueue_,
                                            std::move(key), std::move(lang), clock_.wallNow())));
}

asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::warmDragPayload(
    std::weak_ptr<FlatTimelineTableCoordinator> weak, DragDocumentBuilder builder,
    platform::MainQueue& mainQueue, DragPayloadCacheKey key, std::string lang, Date timestamp) {
  std::optional<DragCombinedExportDocument> document;
  try {
    auto build = builder(key.orderedItemIds, std::move(lang), timestamp);
    document = co_await std::move(build);
  } catch (const std::system_error& error) {
    // Cancellation travels on to the task; any other system error ends here and leaves the
    // document empty, like the exceptions below.
    if (error.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // A document that cannot be built now is built at the start of the drag, or found missing then.
  }
  // A build can finish although its task was cancelled; its document must not reach the cache.
  if (!document || co_await platform::isCancelled()) co_return;
  // The coordinator is locked only on the main queue, so this task does not keep it alive during
  // the build.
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
  const DragPayloadCacheKey key = drag_.files->cacheKey(itemIds);
  // A hit carries the time of its own build, not the timestamp passed in.
  if (std::optional<DragCombinedExportDocument> cached = drag_.files->cachedDocument(key)) return cached;
  std::string lang(rawValue(LanguageSettings::current(defaults_)));
  const std::chrono::steady_clock::time_point start = clock_.steadyNow();
  // The main queue waits here, the one place it does: the build runs on the drag build executor and
  // never needs the main queue, so the wait ends at the latest when the time is up. An abandoned
  // build goes on and answers into a box nobody reads.
  auto box = std::make_shared<TimelineDragBuildResultBox>();
  (void)platform::coSpawn(drag_.buildExecutor,
                          Tasks::buildDragDocumentForDragStart(dragDocumentBuilder(), box, key.orderedItemIds,
                                                               std::move(lang), timestamp));
  const bool answered = box->waitFor(clock_, kDragSyncBuildTimeout, kDragSyncBuildPollInterval);
  const std::string elapsed = roundedMilliseconds(clock_.steadyNow() - start);
  if (!answered) {
    logger_.warning("Drag payload sync build timed out after " + elapsed + "ms (timeout " +
                        std::to_string(kDragSyncBuildTimeout.count()) +
                        "ms); falling back to file promise only.",
                    LogCategory::timeline);
    return std::nullopt;
  }
  // Answered but empty means that the build threw, unlike the timeout above, which is logged.
  std::optional<DragCombinedExportDocument> document = box->take();
  if (!document) return std::nullopt;
  logger_.debug("[Timeline] Drag payload sync build resolved in " + elapsed + "ms", LogCategory::debug);
  // Stored as a copy because the document is also returned; the next drag of these items can then
  // skip the wait.
  drag_.files->storeDocument(*document, key);
  return document;
}

asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::buildDragDocumentForDragStart(
    DragDocumentBuilder builder, std::shared_ptr<TimelineDragBuildResultBox> box,
    std::vector<std::int64_t> itemIds, std::string lang, Date timestamp) {
  // The result goes through the box and not through runOn as in warmDragPayload: the main queue is
  // blocked in waitFor, so a task posted there could not run until the timeout.
  std::optional<DragCombinedExportDocument> document;
  try {
    auto build = builder(std::move(itemIds), std::move(lang), timestamp);
    document = co_await std::move(build);
  } catch (const std::exception&) {
    // Answered as no document: the drag goes on without it.
  }
  // Reached after a caught failure as well; without it the main queue would wait out the whole
  // timeout.
  box->deliver(std::move(document));
}

}  // namespace quorvel
