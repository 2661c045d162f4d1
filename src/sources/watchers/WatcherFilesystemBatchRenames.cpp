// The batch renames: each moved file keeps its item; only its path, namespace and (when it was the
// file name) its title follow the file.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "platform/FileIdentity.h"
#include "sources/watchers/MarkdownFrontmatter.h"
#include "sources/watchers/WatcherBatchStepSupport.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {

namespace {

constexpr std::string_view kRenameOperation = "watcher.rename";
constexpr std::string_view kFilepathOperation = "watcher.rename.filepath";
constexpr std::string_view kTitleOperation = "watcher.rename.title";

// A title the file gave the item (its old file name, or what the title rule gives for its old path)
// follows the file, by the same rule; a title of its own (or the name in other letter case) stays.
// An item stored under its file name before its front matter counted takes its front-matter title.
std::optional<std::string> renamedTitle(const Item& item, const std::string& from, const std::string& to) {
  const std::string title = trimWhitespaceAndNewlines(item.title);
  if (title != lastPathComponentWithoutExtension(from) && title != filesystemItemTitle(from, item.content)) {
    return std::nullopt;
  }
  return filesystemItemTitle(to, item.content);
}

// The visible item of the source that the rename belongs to: by its stable id, else by its old path.
std::optional<Item> findRenamedItem(SourcesDatabase& database, std::int64_t sourceId,
                                    const std::optional<std::string>& stableId, const std::string& from) {
  std::optional<Item> item;
  if (stableId) item = database.items().getItemByStableId(*stableId, sourceId);
  if (!item) {
    if (const auto lookup = database.items().filesystemIdentityForPath(sourceId, from)) {
      item = database.items().getItemById(lookup->rowId);
    }
  }
  if (item && !item->id) return std::nullopt;
  return item;
}

asio::awaitable<SourceMutationResult<std::int64_t>> renameAll(WatcherFilesystemRenameApplyRequest request) {
  using Outcome = SourceMutationResult<std::int64_t>;
  if (request.renames.empty()) co_return Outcome::applied(0);
  SourcesDatabase& database = *request.database;
  SourceLifecycleRegistry& registry = *request.lifecycleRegistry;
  std::int64_t count = 0;

  for (std::size_t index = 0; index < request.renames.size(); ++index) {
    if (co_await platform::isCancelled()) co_return Outcome::applied(count);
    const NormalizedWatcherRenameEvent& rename = request.renames[index];

    auto find = [sourceId = request.sourceId, stableId = watcher_batch::metadataItemId(rename.metadata),
                 from = rename.from](SourcesDatabase& database) {
      return findRenamedItem(database, sourceId, stableId, from);
    };
    auto finding = database.performRead(std::move(find));
    const std::optional<Item> item = co_await std::move(finding);

    if (!item) {
      LogWarning("Rename reported but item not found for " + rename.from + " → " + rename.to,
                 LogCategory::fileWatcher);
    } else {
      const std::int64_t rowId = *item->id;
      nlohmann::json metadata =
          item->metadata && item->metadata->is_object() ? *item->metadata : nlohmann::json::object();
      metadata["filepath"] = rename.to;
      metadata["namespace"] = request.sourceNamespace;
      const std::optional<std::string> title = renamedTitle(*item, rename.from, rename.to);
      // The file keeps its birth time through a rename, but a copy made of it (an overlay's copy-up
      // of a lower layer's file) has its own: what it has now is what a later look compares.
      const std::optional<platform::FileStatus> status = platform::fileStatus(rename.to);
      const std::optional<DbDate> bornAt = status ? status->bornAt : std::nullopt;

      const auto writeRename = [&] {
        database.items().updateItemFilepathThrowing(rowId, rename.to, metadata, kFilepathOperation, bornAt);
        if (title)
          database.items().updateItemMetadataThrowing(rowId, *title, item->modifiedAt, kTitleOperation);
      };
      // Path, metadata and title of one rename land together or not at all.
      auto move = [&] {
        return database.performSourceMutation(
            request.runToken, registry, rowId, /*requireActive=*/true, kRenameOperation,
            [&] { database.withStrictMutationSavepoint(kRenameOperation, writeRename); });
      };
      std::optional<bool> stale;
      std::exception_ptr failure;
      try {
        stale = co_await watcher_batch::countedStrictWrite(database, std::move(move), count);
      } catch (const WatcherPartialApplyError<std::int64_t>& error) {
        if (!watcher_batch::setAsideFailedChange(database, request.failedChanges, rename.asSourceChange(),
                                                 error.underlying)) {
          throw;
        }
        failure = error.underlying;
      }
      if (stale && *stale) co_return Outcome::stale();
      if (!failure) {
        ++count;
        Log("Preserved item " + item->itemId + " on rename: " + rename.from + " → " + rename.to,
            LogCategory::fileWatcher);
      }
    }
    co_await watcher_batch::yieldAfterEvent(index);
  }
  co_return Outcome::applied(count);
}

}  // namespace

asio::awaitable<SourceMutationResult<std::int64_t>> WatcherFilesystemBatchApplier::applyRenames(
    WatcherFilesystemRenameApplyRequest request) {
  auto running = watcher_batch::withCancellationAsResult(renameAll(std::move(request)));
  co_return co_await std::move(running);
}

}  // namespace quorvel
