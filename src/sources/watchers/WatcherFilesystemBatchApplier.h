// The batch steps that bring one watcher batch of a folder or Obsidian source into the item store:
// upserts of created and modified files, renames that keep each item, deletions that remove items
// outright, and the whole raw batch normalised and applied in that order. Every write is one short
// write of its own under the source's run token, so a stale token or a failing write ends a step
// with what was already written still in place. The steps bind to no executor; the coordinator
// awaits them on a utility task, off the main queue.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/sources/SourceLifecycle.h"
#include "sources/SourceChange.h"
#include "sources/watchers/WatcherEventNormalizer.h"
#include "sources/watchers/WatcherFilesystemBatchApplyRecords.h"

namespace quorvel {

class SourceLifecycleRegistry;
class SourcesDatabase;

// The renames of one normalised batch. The database and the registry are borrowed: both outlive
// the batch.
struct WatcherFilesystemRenameApplyRequest {
  SourcesDatabase* database = nullptr;
  std::int64_t sourceId = 0;
  // Written into each moved item's metadata.
  std::string sourceNamespace;
  SourceRunToken runToken;
  SourceLifecycleRegistry* lifecycleRegistry = nullptr;
  std::vector<NormalizedWatcherRenameEvent> renames;
  // As WatcherFilesystemBatchApplyRequest::failedChanges.
  std::vector<WatcherFailedChange>* failedChanges = nullptr;
};

struct WatcherFilesystemDeletionApplyResult {
  std::int64_t deletedCount() const { return static_cast<std::int64_t>(deletedNotifications.size()); }

  bool operator==(const WatcherFilesystemDeletionApplyResult&) const = default;

  // In event order.
  std::vector<WatcherFilesystemDeletedNotification> deletedNotifications;
};

struct WatcherFilesystemDeletionApplyRequest {
  SourcesDatabase* database = nullptr;
  std::int64_t sourceId = 0;
  // Folder and Obsidian sources resolve a vanished path within the source.
  std::string sourceType;
  SourceRunToken runToken;
  SourceLifecycleRegistry* lifecycleRegistry = nullptr;
  std::vector<NormalizedWatcherEvent> deletions;
  // Lets a source of another type resolve a path across all sources; no caller sets it.
  bool allowGlobalFilepathFallback = false;
  // As WatcherFilesystemBatchApplyRequest::failedChanges.
  std::vector<WatcherFailedChange>* failedChanges = nullptr;
};

// A raw batch of a source, in any order.
struct WatcherFilesystemNormalizedBatchApplyRequest {
  SourcesDatabase* database = nullptr;
  std::int64_t sourceId = 0;
  std::string sourceNamespace;
  // Only "folder" and "obsidian" are applied.
  std::string sourceType;
  std::set<std::string> supportedExtensions;
  SourceRunToken runToken;
  SourceLifecycleRegistry* lifecycleRegistry = nullptr;
  std::vector<SourceChange> changes;
  // How the upserts read the files (WatcherFilesystemBatchApplyRequest::reading).
  WatcherExtractionEngine::Options reading{};
  // As WatcherFilesystemBatchApplyRequest::failedChanges, for every step.
  std::vector<WatcherFailedChange>* failedChanges = nullptr;
};

struct WatcherFilesystemNormalizedBatchApplyResult {
  // Writes after which the timeline rebuilds; renames take no part.
  std::int64_t changedCountForDeltaNotification() const {
    return upsertResult.mutationCountForSnapshotReload + deletionResult.deletedCount();
  }

  bool operator==(const WatcherFilesystemNormalizedBatchApplyResult&) const = default;

  WatcherFilesystemBatchApplyResult upsertResult;
  std::int64_t renamedCount = 0;
  WatcherFilesystemDeletionApplyResult deletionResult;
};

class WatcherFilesystemBatchApplier {
 public:
  // The task yields after every this many events, so a large burst never holds its thread long.
  static constexpr std::int64_t kEventsPerYield = 25;

  WatcherFilesystemBatchApplier() = delete;

  // Each step looks at the task's cancellation before every event: a cancelled call returns
  // applied with what it did so far. A stale write ends it with stale (earlier writes stay); a
  // throwing write ends it with WatcherPartialApplyError<result so far> whose `underlying` is the
  // write's own error, unchanged, unless the request collects failed changes and the library's disk
  // was not the cause: the change is set aside then, and the step goes on.

  // Reads each created or modified file, repairs the item's identity when the file at a known path
  // has a new file number, and upserts it; counts outcomes and decisions for the caller's log. The
  // item left at a change's abandoned path (kSourceChangeAbandonedPathKey) goes first, and such
  // changes come after the batch's others, whose paths they may have left.
  static asio::awaitable<SourceMutationResult<WatcherFilesystemBatchApplyResult>> applyUpserts(
      WatcherFilesystemBatchApplyRequest request);
  // The number of renames written. Each moves path, namespace and (when it was the file name) the
  // title of an item, in one savepoint.
  static asio::awaitable<SourceMutationResult<std::int64_t>> applyRenames(
      WatcherFilesystemRenameApplyRequest request);
  static asio::awaitable<SourceMutationResult<WatcherFilesystemDeletionApplyResult>> applyDeletions(
      WatcherFilesystemDeletionApplyRequest request);
  // Normalises the batch, then upserts, renames and deletions in that order; stops at the first
  // step that finds the token stale. No rollback across steps.
  static asio::awaitable<SourceMutationResult<WatcherFilesystemNormalizedBatchApplyResult>>
  applyNormalizedBatch(WatcherFilesystemNormalizedBatchApplyRequest request);

  // How many times the steps have yielded in this process; only tests read it.
  static std::int64_t yieldCountForTesting();
};

}  // namespace quorvel
