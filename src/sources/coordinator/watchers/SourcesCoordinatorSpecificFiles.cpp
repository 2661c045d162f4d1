// The coordinator's two steps after a file batch has been normalised: the upsert events stored (by
// the batch applier for folders and vaults, with their pipeline work started; by the clip queue's
// drain for Browser Clips) and the renames applied, by the applier for folders and vaults and item by
// item for every other source type.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/clips/SourcesCoordinatorBrowserClipQueue.h"
#include "sources/watchers/WatcherBatchStepSupport.h"

namespace quorvel {

namespace {

constexpr std::string_view kFolder = "folder";
constexpr std::string_view kObsidian = "obsidian";
constexpr std::string_view kBrowserClips = "chrome";

constexpr std::string_view kNonFilesystemBypass = "non_filesystem_bypass";

constexpr std::string_view kLegacyRenameOperation = "watcher.legacy-rename";
constexpr std::string_view kLegacyRenameFilepathOperation = "watcher.legacy-rename.filepath";
constexpr std::string_view kLegacyRenameTitleOperation = "watcher.legacy-rename.title";

bool isFilesystemSourceType(std::string_view sourceType) {
  return sourceType == kFolder || sourceType == kObsidian;
}

// The title a moved item takes: the new file name when its title was the old one (surrounding white
// space aside); a title of the user's own stays.
std::optional<std::string> titleAfterRename(const Item& item, std::string_view from, std::string_view to) {
  if (trimWhitespaceAndNewlines(item.title) != lastPathComponentWithoutExtension(from)) return std::nullopt;
  return std::string(lastPathComponentWithoutExtension(to));
}

}  // namespace

void SourcesCoordinator::WatcherProcessingMetrics::merge(const WatcherFilesystemBatchApplyResult& result) {
  for (const auto& [key, count] : result.extractionOutcomeCounts) extractionOutcomeCounts[key] += count;
  for (const auto& [key, count] : result.materializationDecisionCounts) {
    materializationDecisionCounts[key] += count;
  }
  mutationCountForSnapshotReload += result.mutationCountForSnapshotReload;
  deletedNotifications.insert(deletedNotifications.end(), result.deletedNotifications.begin(),
                              result.deletedNotifications.end());
  unreadablePaths.insert(unreadablePaths.end(), result.unreadablePaths.begin(), result.unreadablePaths.end());
}

ProcessingPipelineControl& SourcesCoordinator::pipeline() const {
  return options_.pipeline != nullptr ? *options_.pipeline : ProcessingPipelineControl::shared();
}

WatcherExtractionEngine::Options SourcesCoordinator::fileReading() const {
  WatcherExtractionEngine::Options reading;
  reading.clock = clock_;
  reading.readingExecutor = utilityExecutor();
  reading.read = options_.readSourceFile;
  return reading;
}

asio::any_io_executor SourcesCoordinator::batchExecutor() const {
  return options_.batchExecutor ? options_.batchExecutor : platform::GlobalQueue::shared().executor();
}

asio::awaitable<SourceMutationResult<SourcesCoordinator::WatcherProcessingMetrics>>
SourcesCoordinator::processSpecificFiles(std::vector<NormalizedWatcherEvent> events, std::int64_t sourceId,
                                         std::string sourceNamespace, std::string sourceType,
                                         const SourceAdapter& adapter, SourceRunToken runToken,
                                         std::optional<std::string> expectedWatcherIdentityToken,
                                         std::vector<WatcherFailedChange>* failedChanges) {
  using Outcome = SourceMutationResult<WatcherProcessingMetrics>;
  using Applied = SourceMutationResult<WatcherFilesystemBatchApplyResult>;
  using PartialUpserts = WatcherPartialApplyError<WatcherFilesystemBatchApplyResult>;
  assertOnMain("processSpecificFiles");
  WatcherProcessingMetrics metrics;

  if (sourceType == kBrowserClips) {
    auto draining = BrowserClipQueue::drain(*this, std::move(events), sourceId, std::move(sourceNamespace),
                                            std::move(runToken), std::move(expectedWatcherIdentityToken));
    co_return co_await std::move(draining);
  }
  if (!isFilesystemSourceType(sourceType)) {
    for (std::size_t index = 0; index < events.size(); ++index) {
      metrics.recordDecisionKey(std::string(kNonFilesystemBypass));
    }
    co_return Outcome::applied(std::move(metrics));
  }

  const auto startedAt = clock_->steadyNow();
  const auto eventCount = static_cast<std::int64_t>(events.size());
  WatcherFilesystemBatchApplyRequest request{&database_,
                                             sourceId,
                                             sourceNamespace,
                                             sourceType,
                                             adapter.supportedExtensions(),
                                             std::move(runToken),
                                             &lifecycleRegistry_,
                                             std::move(events),
                                             fileReading(),
                                             options_.sourceFileIdentity,
                                             failedChanges};
  std::optional<Applied> applied;
  std::optional<PartialUpserts> partial;
  try {
    auto applying =
        platform::awaitOn(batchExecutor(), WatcherFilesystemBatchApplier::applyUpserts(std::move(request)));
    applied.emplace(co_await std::move(applying));
  } catch (const PartialUpserts& error) {
    partial.emplace(error);
  }

  if (partial) {
    // What was stored before the failure still gets its pipeline work and reaches the caller.
    metrics.merge(partial->partial);
    watcher_batch::startPipelineWork(*mainQueue_, pipeline(), partial->partial);
    throw WatcherPartialApplyError<WatcherProcessingMetrics>(std::move(metrics), partial->underlying);
  }
  if (applied->isStale()) co_return Outcome::stale();

  const WatcherFilesystemBatchApplyResult& result = applied->value();
  metrics.merge(result);
  watcher_batch::startPipelineWork(*mainQueue_, pipeline(), result);
  const std::chrono::duration<double> elapsed = clock_->steadyNow() - startedAt;
  LogInfo("[WatcherBatchApply] namespace=" + sourceNamespace + " sourceType=" + sourceType + " events=" +
              std::to_string(eventCount) + " elapsed=" + fixedDecimalText(elapsed.count(), 3) + "s",
          LogCategory::fileWatcher);
  co_return Outcome::applied(std::move(metrics));
}

asio::awaitable<SourceMutationResult<std::int64_t>> SourcesCoordinator::handleRenames(
    std::vector<SourceChange> changes, std::int64_t sourceId, std::string sourceNamespace,
    std::string sourceType, SourceRunToken runToken, std::vector<WatcherFailedChange>* failedChanges) {
  using Outcome = SourceMutationResult<std::int64_t>;
  assertOnMain("handleRenames");
  if (changes.empty()) co_return Outcome::applied(0);

  if (isFilesystemSourceType(sourceType)) {
    NormalizedWatcherBatch normalized = WatcherEventNormalizer::normalize(changes);
    if (normalized.renames.empty()) co_return Outcome::applied(0);
    WatcherFilesystemRenameApplyRequest request{&database_,          sourceId,
                                                sourceNamespace,     std::move(runToken),
                                                &lifecycleRegistry_, std::move(normalized.renames),
                                                failedChanges};
    auto renaming =
        platform::awaitOn(batchExecutor(), WatcherFilesystemBatchApplier::applyRenames(std::move(request)));
    co_return co_await std::move(renaming);
  }

  // Every other type: the item is found by its old path, and only its own source may move it.
  std::int64_t count = 0;
  for (const SourceChange& change : changes) {
    if (!change.type.isRenamed()) continue;
    const std::string from = change.type.from;
    const std::string to = change.type.to;

    auto find = [from](SourcesDatabase& database) -> std::optional<Item> {
      const std::optional<Note> note = database.items().getItemByFilepath(from);
      if (!note || !note->id) return std::nullopt;
      return database.items().getItemById(*note->id);
    };
    auto finding = database_.performRead(std::move(find));
    const std::optional<Item> item = co_await std::move(finding);
    if (!item || !item->id) {
      LogWarning("Rename reported but item not found for " + from + " → " + to, LogCategory::fileWatcher);
      continue;
    }

    const std::int64_t rowId = *item->id;
    nlohmann::json metadata =
        item->metadata && item->metadata->is_object() ? *item->metadata : nlohmann::json::object();
    metadata["filepath"] = to;
    metadata["namespace"] = sourceNamespace;
    const std::optional<std::string> title = titleAfterRename(*item, from, to);

    // Path, metadata and title of one rename land together or not at all; the fence also checks
    // that the row belongs to the token's source, whose path alone cannot tell.
    auto move = [&database = database_, &registry = lifecycleRegistry_, token = runToken, rowId, to, metadata,
                 title, modifiedAt = item->modifiedAt] {
      return database.performSourceMutation(
          token, registry, rowId, /*requireActive=*/true, kLegacyRenameOperation, [&] {
            database.withStrictMutationSavepoint(kLegacyRenameOperation, [&] {
              database.items().updateItemFilepathThrowing(rowId, to, metadata,
                                                          kLegacyRenameFilepathOperation);
              if (!title) return;
              database.withStrictMutationSavepoint(kLegacyRenameTitleOperation, [&] {
                database.items().updateItemMetadataThrowing(rowId, *title, modifiedAt,
                                                            kLegacyRenameTitleOperation);
              });
            });
          });
    };
    if (co_await watcher_batch::countedStrictWrite(database_, std::move(move), count))
      co_return Outcome::stale();

    ++count;
    Log("Preserved item " + item->itemId + " on rename: " + from + " → " + to, LogCategory::fileWatcher);
  }
  co_return Outcome::applied(count);
}

}  // namespace quorvel
