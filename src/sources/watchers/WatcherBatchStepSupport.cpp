/*
 * Supplies the small decisions a batch step makes while it walks its events: when to give way to
 * other work, whether a failed write may be set aside, what an event's metadata says and which row
 * a removal means. The metadata readers treat absent, non-object or wrongly typed values as no
 * value instead of throwing. Once a batch is applied, its result is turned into tasks on the main
 * queue. The yield counter is the only state kept here between calls.
 */
#include "sources/watchers/WatcherBatchStepSupport.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/LibraryStorageHealth.h"
#include "database/items/ItemStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {

namespace {

// Nothing here resets it, so a test has to compare the values before and after a run.
std::atomic<std::int64_t> yieldCount{0};

constexpr std::string_view kItemIdKey = "itemId";

}  // namespace

std::int64_t WatcherFilesystemBatchApplier::yieldCountForTesting() { return yieldCount.load(); }

namespace watcher_batch {

asio::awaitable<void> yieldAfterEvent(std::size_t index) {
  // The index counts from zero, hence the + 1: if kEventsPerYield were 100, index 99 would yield
  // and index 0 would not.
  if ((static_cast<std::int64_t>(index) + 1) % WatcherFilesystemBatchApplier::kEventsPerYield != 0) co_return;
  yieldCount.fetch_add(1);
  co_await platform::yieldNow();
}

bool setAsideFailedChange(SourcesDatabase& database, std::vector<WatcherFailedChange>* failedChanges,
                          SourceChange change, const std::exception_ptr& error) {
  if (failedChanges == nullptr || database.storageHealth().fault()) return false;
  // The error is stored as text, so the record does not hold on to the exception.
  failedChanges->push_back(WatcherFailedChange{std::move(change), describeException(error)});
  return true;
}

bool metadataFlag(const std::optional<nlohmann::json>& metadata, std::string_view key) {
  if (!metadata || !metadata->is_object()) return false;
  const auto found = metadata->find(key);
  // The type test must come first, since get<bool>() throws on a value of another type.
  return found != metadata->end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> metadataText(const std::optional<nlohmann::json>& metadata, std::string_view key) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const auto found = metadata->find(key);
  if (found == metadata->end() || !found->is_string()) return std::nullopt;
  const std::string& text = found->get_ref<const std::string&>();
  if (isBlank(text)) return std::nullopt;
  return text;
}

// Unlike WatcherEventNormalizer::stableItemId, this neither trims nor drops blanks: " n1 " stays "
// n1 " here and becomes "n1" there.
std::optional<std::string> metadataItemId(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const auto found = metadata->find(kItemIdKey);
  if (found == metadata->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<DeletionTarget> findDeletionTarget(SourcesDatabase& database, std::int64_t sourceId,
                                                 const std::optional<std::string>& stableId,
                                                 const std::string& path) {
  if (stableId) {
    const std::optional<Item> item = database.items().getItemByStableId(*stableId, sourceId);
    if (item && item->id) return DeletionTarget{*item->id, *stableId};
  }
  // Also reached when a stable id was given but matched no row of this source.
  const std::optional<Note> note = database.items().getItemByFilepath(path);
  if (!note || !note->id) return std::nullopt;
  // A second read, because the stable id comes from the item; if that read finds nothing, the
  // target still carries the row id.
  const std::optional<Item> item = database.items().getItemById(*note->id);
  return DeletionTarget{*note->id, item ? std::optional<std::string>(item->itemId) : std::nullopt};
}

void startPipelineWork(platform::MainQueue& main, ProcessingPipelineControl& pipeline,
                       const WatcherFilesystemBatchApplyResult& result) {
  if (result.shouldKickPipeline) {
    // The task holds the pipeline by reference, so the pipeline must outlive what is queued here.
    platform::coSpawn(main.executor(), [&pipeline]() -> asio::awaitable<void> {
      pipeline.kick();
      co_return;
    });
  }
  // One task for each run of requests with the same flags, their items in order: a batch of
  // thousands of files hands the main queue a few tasks instead of one per file.
  const std::vector<WatcherLLMEnqueueRequest>& requests = result.llmEnqueues;
  // The inner loop takes at least the request at first, so the walk moves on each time. With force
  // values 0, 0, 1, 0 and equal front values it spawns three tasks of 2, 1 and 1 items; the last
  // is not joined to the first two, which would change the order.
  for (std::size_t first = 0; first < requests.size();) {
    const bool force = requests[first].force;
    const bool front = requests[first].front;
    std::vector<std::int64_t> noteIds;
    std::size_t end = first;
    for (; end < requests.size() && requests[end].force == force && requests[end].front == front; ++end) {
      noteIds.push_back(requests[end].itemId);
    }
    first = end;
    platform::coSpawn(
        main.executor(),
        [&pipeline, noteIds = std::move(noteIds), force, front]() mutable -> asio::awaitable<void> {
          auto enqueuing = pipeline.enqueueLLM(std::move(noteIds), force, front);
          co_await std::move(enqueuing);
        });
  }
}

}  // namespace watcher_batch

}  // namespace quorvel
