// The batch deletions: items of files that vanished are removed outright, with their index rows,
// and reported in event order so that the caller can announce each.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "sources/watchers/WatcherBatchStepSupport.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {

namespace {

using Result = WatcherFilesystemDeletionApplyResult;

constexpr std::string_view kDeleteOperation = "watcher.delete";

struct ResolvedItem {
  std::int64_t rowId = 0;
  std::string stableId;
};

// The item an event names: by its stable id within the source, else by its path (within the source
// for file sources, across all sources only when the fallback is allowed).
std::optional<ResolvedItem> resolveDeletedItem(SourcesDatabase& database, std::int64_t sourceId,
                                               bool isFileSource, bool allowGlobalFilepathFallback,
                                               const std::optional<std::string>& stableId,
                                               const std::string& path) {
  if (stableId) {
    const std::optional<Item> item = database.items().getItemByStableId(*stableId, sourceId);
    if (item && item->id) return ResolvedItem{*item->id, *stableId};
  }
  if (isFileSource) {
    if (const auto lookup = database.items().filesystemIdentityForPath(sourceId, path)) {
      return ResolvedItem{lookup->rowId, lookup->stableId};
    }
    return std::nullopt;
  }
  if (!allowGlobalFilepathFallback) return std::nullopt;
  const std::optional<Note> note = database.items().getItemByFilepath(path);
  if (!note || !note->id) return std::nullopt;
  const std::optional<Item> item = database.items().getItemById(*note->id);
  return ResolvedItem{*note->id, item ? item->itemId : std::string()};
}

asio::awaitable<SourceMutationResult<Result>> deleteAll(WatcherFilesystemDeletionApplyRequest request) {
  using Outcome = SourceMutationResult<Result>;
  Result result;
  if (request.deletions.empty()) co_return Outcome::applied(std::move(result));
  SourcesDatabase& database = *request.database;
  SourceLifecycleRegistry& registry = *request.lifecycleRegistry;
  const bool isFileSource = request.sourceType == "folder" || request.sourceType == "obsidian";

  for (std::size_t index = 0; index < request.deletions.size(); ++index) {
    if (co_await platform::isCancelled()) co_return Outcome::applied(std::move(result));
    const NormalizedWatcherEvent& event = request.deletions[index];

    auto resolve = [sourceId = request.sourceId, isFileSource, fallback = request.allowGlobalFilepathFallback,
                    stableId = watcher_batch::metadataItemId(event.metadata),
                    path = event.path](SourcesDatabase& database) {
      return resolveDeletedItem(database, sourceId, isFileSource, fallback, stableId, path);
    };
    auto resolving = database.performRead(std::move(resolve));
    const std::optional<ResolvedItem> resolved = co_await std::move(resolving);

    if (resolved) {
      const std::int64_t rowId = resolved->rowId;
      // The item fence refuses an item of another source, as the global fallback may find.
      auto remove = [&] {
        return database.performSourceMutation(
            request.runToken, registry, rowId, /*requireActive=*/true, kDeleteOperation,
            [&] { database.items().deleteItemWithArtifactsThrowing(rowId, kDeleteOperation); });
      };
      std::exception_ptr failure;
      std::optional<SourceMutationResult<void>> written;
      try {
        auto writing = database.performWriteThrowing(std::move(remove));
        written.emplace(co_await std::move(writing));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) throw WatcherPartialApplyError<Result>(std::move(result), failure);
      if (written->isStale()) co_return Outcome::stale();
      result.deletedNotifications.push_back(
          WatcherFilesystemDeletedNotification{resolved->stableId, event.path});
    }
    co_await watcher_batch::yieldAfterEvent(index);
  }
  co_return Outcome::applied(std::move(result));
}

}  // namespace

asio::awaitable<SourceMutationResult<WatcherFilesystemDeletionApplyResult>>
WatcherFilesystemBatchApplier::applyDeletions(WatcherFilesystemDeletionApplyRequest request) {
  auto running = watcher_batch::withCancellationAsResult(deleteAll(std::move(request)));
  co_return co_await std::move(running);
}

}  // namespace quorvel
