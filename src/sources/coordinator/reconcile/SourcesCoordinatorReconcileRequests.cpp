// The file-system reconcile requests, which keep at most one reconcile run per namespace as work of
// the source's run, and the deletion of the rows whose files are gone from a scan. Main queue.
#include "sources/coordinator/SourcesCoordinator.h"

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/identity/FilesystemIdentity.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/reconcile/SourcesCoordinatorReconcileRun.h"

namespace quorvel {

namespace {

constexpr std::string_view kReconcileWorkKind = "filesystem-reconcile";
constexpr std::string_view kDeleteOperation = "reconcile.delete";

asio::awaitable<void> nothingToRun() { co_return; }

// The stable ids of the scanned files; a file the indexer gave none is asked for its own, with its
// path standing in when that cannot be read. Reads the file system.
std::set<std::string, std::less<>> currentStableIds(const std::vector<IndexedFile>& files) {
  std::set<std::string, std::less<>> ids;
  for (const IndexedFile& file : files) {
    ids.insert(file.stableId ? *file.stableId : FilesystemIdentity::stableIdWithPathFallback(file.path));
  }
  return ids;
}

}  // namespace

// ---- Requests ------------------------------------------------------------------------------------------

asio::awaitable<platform::TaskHandle> SourcesCoordinator::requestFilesystemReconcile(
    std::string sourceNamespace, std::string reason, bool force, bool requireActive,
    FilesystemIdentityRepairMode identityRepairMode) {
  assertOnMain("requestFilesystemReconcile");
  auto& runs = reconciliation_.filesystemReconcileRunByNamespace;
  // A request that finds a run joins it; its own arguments are dropped.
  if (const auto running = runs.find(sourceNamespace); running != runs.end()) co_return running->second.task;

  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  auto lookup = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceInfo(sourceNamespace);
  };
  auto reading = read(std::move(lookup));
  const std::optional<SourceStore::SourceInfo> source = co_await std::move(reading);
  const std::optional<SourceRunToken> token =
      source ? lifecycleToken(*source, SourceRunDomain::ingestion) : std::nullopt;
  if (!token) co_return platform::coSpawn(mainQueue_->executor(), nothingToRun());
  // Another request may have started a run while the row was read.
  if (const auto running = runs.find(sourceNamespace); running != runs.end()) co_return running->second.task;

  const std::uint64_t runId = ++reconciliation_.lastFilesystemReconcileRunId;
  const platform::TaskHandle task = platform::coSpawn(
      mainQueue_->executor(),
      ReconcileSourceRun::runFilesystemReconcile(weak_from_this(), runId, sourceNamespace, std::move(reason),
                                                 force, requireActive, identityRepairMode, *token));
  runs[sourceNamespace] = FilesystemReconcileRun{runId, task, std::nullopt};
  // Tearing the source down cancels the run through its tracked work.
  const std::optional<SourceLifecycleRegistry::WorkId> workId =
      lifecycleRegistry_.registerWork(*token, std::string(kReconcileWorkKind), [task] { task.cancel(); });
  if (!workId) {
    // The token went stale meanwhile: the run starts cancelled and its own end removes it.
    task.cancel();
    co_return task;
  }
  const auto stored = runs.find(sourceNamespace);
  if (stored == runs.end() || stored->second.id != runId) {
    task.cancel();
    lifecycleRegistry_.unregisterWork(workId);
    co_return task;
  }
  stored->second.lifecycleWorkId = workId;
  co_return task;
}

asio::awaitable<void> SourcesCoordinator::ReconcileSourceRun::runFilesystemReconcile(
    std::weak_ptr<SourcesCoordinator> weak, std::uint64_t runId, std::string sourceNamespace,
    std::string reason, bool force, bool requireActive, FilesystemIdentityRepairMode mode,
    SourceRunToken runToken) {
  const std::shared_ptr<SourcesCoordinator> self = weak.lock();
  if (!self) co_return;
  try {
    auto reconciling =
        self->options_.reconcileSourceForTesting
            ? self->options_.reconcileSourceForTesting(*self, sourceNamespace, std::move(reason), force,
                                                       requireActive, mode, std::move(runToken))
            : self->reconcileSource(sourceNamespace, std::move(reason), force, requireActive, mode,
                                    std::move(runToken));
    co_await std::move(reconciling);
  } catch (const std::system_error& error) {
    // A cancelled run still ends through the step below, which keeps the table in line.
    if (error.code() != asio::error::operation_aborted) throw;
  }
  // Only this run's own entry: a teardown may have replaced it with a newer run meanwhile.
  auto& runs = self->reconciliation_.filesystemReconcileRunByNamespace;
  const auto entry = runs.find(sourceNamespace);
  if (entry == runs.end() || entry->second.id != runId) co_return;
  const std::optional<SourceLifecycleRegistry::WorkId> workId = entry->second.lifecycleWorkId;
  runs.erase(entry);
  self->lifecycleRegistry_.unregisterWork(workId);
}

std::optional<platform::TaskHandle> SourcesCoordinator::cancelFilesystemReconcileRun(
    std::string_view sourceNamespace) {
  assertOnMain("cancelFilesystemReconcileRun");
  auto& runs = reconciliation_.filesystemReconcileRunByNamespace;
  const auto run = runs.find(sourceNamespace);
  if (run == runs.end()) return std::nullopt;
  platform::TaskHandle task = run->second.task;
  task.cancel();
  lifecycleRegistry_.unregisterWork(run->second.lifecycleWorkId);
  runs.erase(run);
  return task;
}

const std::map<std::string, FilesystemReconcileRun, std::less<>>&
SourcesCoordinator::filesystemReconcileRuns() const {
  return reconciliation_.filesystemReconcileRunByNamespace;
}

// ---- Deletion of vanished items --------------------------------------------------------------------------

asio::awaitable<ReconcileDeletedItemsResult> SourcesCoordinator::reconcileDeletedItems(
    std::int64_t sourceId, std::vector<IndexedFile> currentFiles, std::string sourceNamespace,
    SourceRunToken runToken) {
  assertOnMain("reconcileDeletedItems");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();

  auto identify = [files = std::move(currentFiles)] { return currentStableIds(files); };
  auto identifying = platform::runOn(utilityExecutor(), std::move(identify));
  const std::set<std::string, std::less<>> currentIds = co_await std::move(identifying);
  auto listStored = [sourceId](SourcesDatabase& db) { return db.items().getAllItemIdsForSource(sourceId); };
  auto listing = read(std::move(listStored));
  const std::vector<std::string> storedIds = co_await std::move(listing);

  std::set<std::string, std::less<>> orphans;
  for (const std::string& stableId : storedIds) {
    if (!currentIds.contains(stableId)) orphans.insert(stableId);
  }
  if (orphans.empty()) co_return ReconcileDeletedItemsResult::completed;

  const std::string orphanCount = std::to_string(orphans.size());
  Log("Reconciling " + orphanCount + " orphaned items for source: " + sourceNamespace, LogCategory::deletion);
  for (const std::string& stableId : orphans) {
    auto lookup = [stableId, sourceId](SourcesDatabase& db) {
      return db.items().getItemByStableId(stableId, sourceId);
    };
    auto looking = read(std::move(lookup));
    const std::optional<Item> item = co_await std::move(looking);
    // Rows marked deleted, and rows gone meanwhile, need nothing.
    if (!item || !item->id) continue;
    const std::int64_t itemId = *item->id;

    auto remove = [&db = database_, &registry = lifecycleRegistry_, token = runToken, itemId] {
      return db.performSourceMutation(token, registry, itemId, /*requireActive=*/true, kDeleteOperation, [&] {
        db.withStrictMutationSavepoint(
            kDeleteOperation, [&] { db.items().deleteItemWithArtifactsThrowing(itemId, kDeleteOperation); });
      });
    };
    std::optional<SourceMutationResult<void>> written;
    std::exception_ptr failure;
    try {
      auto deleting = writeThrowing(std::move(remove));
      written.emplace(co_await std::move(deleting));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      LogError("Reconcile deletion persistence failed namespace=" + sourceNamespace +
                   " itemId=" + std::to_string(itemId) + ": " + describeException(failure),
               LogCategory::database);
      co_return ReconcileDeletedItemsResult::failed;
    }
    if (written->isStale()) co_return ReconcileDeletedItemsResult::stale;

    center_->post(quorvelItemDeleted, itemDeletedUserInfo(stableId, item->displayName, sourceNamespace));
    LogSuccess("Reconciled deleted item: " + item->displayName, LogCategory::deletion);
  }
  LogSuccess("Reconciliation complete: removed " + orphanCount + " orphaned items", LogCategory::deletion);
  co_return ReconcileDeletedItemsResult::completed;
}

}  // namespace quorvel
