// What the watcher batch steps share: the yield after every kEventsPerYield events, one counted
// strict write, the rules for reading event metadata, the look-up of the item a removal deletes, and
// the pipeline work an applied batch asks for. Only the batch steps and the reconcile apply include it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "database/SourcesDatabase.h"
#include "sources/SourceChange.h"
#include "sources/watchers/WatcherFilesystemBatchApplyRecords.h"

namespace quorvel {
class ProcessingPipelineControl;
namespace platform {
class MainQueue;
}
}  // namespace quorvel

namespace quorvel::watcher_batch {

// Yields once when (index + 1) is a multiple of kEventsPerYield.
asio::awaitable<void> yieldAfterEvent(std::size_t index);

// Runs a step with asio's throw-on-cancellation off, so a cancelled task reaches the step's own
// check (and its database hops) instead of an operation_aborted at its next co_await; the caller's
// setting is restored afterwards.
template <class T>
asio::awaitable<T> withCancellationAsResult(asio::awaitable<T> step) {
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(step));
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(previous);
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

// One strict write of a step that counts its writes: a failure becomes the step's partial error
// carrying the writes done before it. True when the write was refused as stale.
template <class Write>
asio::awaitable<bool> countedStrictWrite(SourcesDatabase& database, Write write, std::int64_t countSoFar) {
  std::exception_ptr failure;
  std::optional<SourceMutationResult<void>> written;
  try {
    auto writing = database.performWriteThrowing(std::move(write));
    written.emplace(co_await std::move(writing));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw WatcherPartialApplyError<std::int64_t>(countSoFar, failure);
  co_return written->isStale();
}

// A change whose write failed, set aside into failedChanges so that its step goes on: true then.
// False, and nothing recorded, when the caller collects no failed changes or the library's disk was
// the cause (the step waits for the disk and runs again whole); the step ends with the error then.
bool setAsideFailedChange(SourcesDatabase& database, std::vector<WatcherFailedChange>* failedChanges,
                          SourceChange change, const std::exception_ptr& error);

// The metadata value under the key when it is the Boolean true; text "true" or 1 do not count.
bool metadataFlag(const std::optional<nlohmann::json>& metadata, std::string_view key);

// The metadata value under the key when it is a text that is not blank, as given.
std::optional<std::string> metadataText(const std::optional<nlohmann::json>& metadata, std::string_view key);

// The metadata's "itemId" when it is a string, as given.
std::optional<std::string> metadataItemId(const std::optional<nlohmann::json>& metadata);

// The row an item-by-item removal deletes, with the stable id its notice carries (nothing when the
// row could not be read back).
struct DeletionTarget {
  std::int64_t rowId = 0;
  std::optional<std::string> stableId;
};

// Read queues. By the stable id within the source when one is given and found, else by the path in
// any source: the removal's own fence refuses a row of another source inside the write.
std::optional<DeletionTarget> findDeletionTarget(SourcesDatabase& database, std::int64_t sourceId,
                                                 const std::optional<std::string>& stableId,
                                                 const std::string& path);

// The pipeline work the applier asked for, as tasks on the main queue that nobody awaits: the kick
// first, then the items in the applier's order, one enqueue for each run of items with the same
// flags.
void startPipelineWork(platform::MainQueue& main, ProcessingPipelineControl& pipeline,
                       const WatcherFilesystemBatchApplyResult& result);

}  // namespace quorvel::watcher_batch
