// The batch deletions: items of files that vanished are removed outright, with their index rows,
// and reported in event order so that the caller can announce each; a path that holds a file again,
// or whose entry cannot be looked at now, keeps its item.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "sources/watchers/StableIdClaims.h"
#include "sources/watchers/WatcherBatchStepSupport.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {

namespace {

using Result = WatcherFilesystemDeletionApplyResult;

constexpr std::string_view kDeleteOperation = "watcher.delete";

struct ResolvedItem {
  std::int64_t rowId = 0;
  std::string stableId;
  // The path the row stands for.
  std::string filepath;
};

std::string storedFilepath(const Item& item) {
  if (item.metadata && item.metadata->is_object()) {
    const auto found = item.metadata->find("filepath");
    if (found != item.metadata->end() && found->is_string() &&
        !isBlank(found->get_ref<const std::string&>())) {
      return found->get<std::string>();
    }
  }
  return item.displayName;
}

// The identity of the file at the path of a folder or vault deletion when one stands there again
// (a file, not a folder made in its place nor a link), or may stand there unseen. Read off the
// database's queues.
std::optional<std::string> identityOfFileAt(const std::string& path) {
  return StableIdClaims::fileIdentityAt(path);
}

// A file of a folder or vault that vanished from a scan but stands at its path again when the
// deletion comes to be applied (an editor's save seen half done, or a file saved over the path
// that this batch's upserts already took into the row) keeps the path's item: the row stays, and
// the file's next read brings it the new content. Not when the file now there has an item of its
// own (it was renamed over the path and brought it).
bool pathHoldsItsFileAgain(SourcesDatabase& database, std::int64_t sourceId, const ResolvedItem& item,
                           const std::string& eventPath, const std::optional<std::string>& presentIdentity) {
  if (!presentIdentity || item.filepath != eventPath) return false;
  const std::optional<Item> owner = database.items().getItemByStableId(*presentIdentity, sourceId);
  return !owner || !owner->id || *owner->id == item.rowId;
}

// The item an event names: by its stable id within the source, else by its path (within the source
// for file sources, across all sources only when the fallback is allowed).
std::optional<ResolvedItem> resolveDeletedItem(SourcesDatabase& database, std::int64_t sourceId,
                                               bool isFileSource, bool allowGlobalFilepathFallback,
                                               const std::optional<std::string>& stableId,
                                               const std::string& path) {
  if (stableId) {
    const std::optional<Item> item = database.items().getItemByStableId(*stableId, sourceId);
    if (item && item->id) return ResolvedItem{*item->id, *stableId, storedFilepath(*item)};
  }
  if (isFileSource) {
    if (const auto lookup = database.items().filesystemIdentityForPath(sourceId, path)) {
      return ResolvedItem{lookup->rowId, lookup->stableId, path};
    }
    return std::nullopt;
  }
  if (!allowGlobalFilepathFallback) return std::nullopt;
  const std::optional<Note> note = database.items().getItemByFilepath(path);
  if (!note || !note->id) return std::nullopt;
  const std::optional<Item> item = database.items().getItemById(*note->id);
  return ResolvedItem{*note->id, item ? item->itemId : std::string(), path};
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

    std::optional<std::string> presentIdentity;
    if (isFileSource) presentIdentity = identityOfFileAt(event.path);
    auto resolve = [sourceId = request.sourceId, isFileSource, fallback = request.allowGlobalFilepathFallback,
                    stableId = watcher_batch::metadataItemId(event.metadata), path = event.path,
                    presentIdentity](SourcesDatabase& database) -> std::optional<ResolvedItem> {
      std::optional<ResolvedItem> item =
          resolveDeletedItem(database, sourceId, isFileSource, fallback, stableId, path);
      if (item && pathHoldsItsFileAgain(database, sourceId, *item, path, presentIdentity))
        return std::nullopt;
      return item;
    };
    auto resolving = database.performRead(std::move(resolve));
    std::optional<ResolvedItem> resolved = co_await std::move(resolving);
    // The row that holds the identity now stands for a file at another path that still has it (its
    // row was re-bound to that file after the deleted one freed the number): it is not the deleted
    // file's.
    if (isFileSource && resolved && resolved->filepath != event.path) {
      // ...or a file there may still have it, unseen.
      const std::optional<std::string> standing = identityOfFileAt(resolved->filepath);
      if (standing == resolved->stableId || standing == StableIdClaims::unseenIdentity(resolved->filepath))
        resolved.reset();
    }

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
      if (failure) {
        if (!watcher_batch::setAsideFailedChange(database, request.failedChanges, event.asSourceChange(),
                                                 failure)) {
          throw WatcherPartialApplyError<Result>(std::move(result), failure);
        }
      } else if (written->isStale()) {
        co_return Outcome::stale();
      } else {
        result.deletedNotifications.push_back(
            WatcherFilesystemDeletedNotification{resolved->stableId, event.path});
      }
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
