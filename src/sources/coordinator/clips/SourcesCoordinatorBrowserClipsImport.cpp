// The coordinator's Browser Clips import and safety-folder sync: the current Set's Browser Clips
// source and its run token found on the main queue, the folder scanned by BrowserClipsImport or
// BrowserClipsSafetySync on the utility executor, and what changed announced back on the main
// queue. From the scan on, the coordinator is held weakly: what needs it is skipped when it is
// gone, the pipeline is still woken.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clips/BrowserClipsSafety.h"
#include "core/settings/LanguageSettings.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/clips/BrowserClipOutcomes.h"
#include "sources/clips/BrowserClipsImport.h"
#include "sources/clips/BrowserClipsSafetySync.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBrowserClipsSourceType = "chrome";

}  // namespace

asio::awaitable<BrowserClipsTransferRun> SourcesCoordinator::prepareBrowserClipsTransfer() {
  const std::string setId = currentSetIdentifier();
  if (setId.empty()) throw BrowserClipsTransferError::chromeSourceMissing();
  auto listing = read([setId](SourcesDatabase& db) { return db.sources().listSources(false, setId); });
  const std::vector<SourceStore::SourceInfo> sources = co_await std::move(listing);
  std::optional<std::int64_t> sourceId;
  for (const SourceStore::SourceInfo& source : sources) {
    if (source.type == kBrowserClipsSourceType) {
      sourceId = source.id;
      break;
    }
  }
  if (!sourceId) throw BrowserClipsTransferError::chromeSourceMissing();
  auto reread = read([id = *sourceId](SourcesDatabase& db) { return db.sources().getSourceInfo(id); });
  const std::optional<SourceStore::SourceInfo> source = co_await std::move(reread);
  if (!source) throw BrowserClipsTransferError::chromeSourceMissing();
  std::optional<SourceRunToken> token = lifecycleToken(*source, SourceRunDomain::ingestion);
  if (!token) throw BrowserClipsTransferError::chromeSourceMissing();
  co_return BrowserClipsTransferRun{.database = database_,
                                    .registry = lifecycleRegistry_,
                                    .token = std::move(*token),
                                    .sourceId = source->id,
                                    .sourceNamespace = source->sourceNamespace,
                                    .setId = setId};
}

void SourcesCoordinator::enqueueMaintenance(DatabaseMaintenanceTrigger trigger) const {
  if (options_.enqueueMaintenance) {
    options_.enqueueMaintenance(trigger);
  } else {
    SetManager::shared().enqueueMaintenance(trigger);
  }
}

void SourcesCoordinator::notifyHighChurn(std::optional<std::int64_t> estimatedDeletedItems) const {
  if (options_.notifyHighChurn) {
    options_.notifyHighChurn(estimatedDeletedItems);
  } else {
    SetManager::shared().notifyHighChurn(estimatedDeletedItems);
  }
}

asio::awaitable<BrowserClipsImportResult> SourcesCoordinator::importBrowserClips(fs::path from) {
  assertOnMain("importBrowserClips(from:)");
  BrowserClipsTransferRun run = co_await prepareBrowserClipsTransfer();
  std::string summaryLang(rawValue(LanguageSettings::current(defaults())));
  const std::weak_ptr<SourcesCoordinator> weak = weak_from_this();
  ProcessingPipelineControl& pipe = pipeline();
  const asio::any_io_executor mainExecutor = mainQueue().executor();

  // Detached: a cancellation of the caller does not stop it between a clip's writes.
  auto scanning = platform::detachedFromCancellation(
      platform::awaitOn(utilityExecutor(), BrowserClipsImport::scanFolder(run, std::move(from), summaryLang)));
  const BrowserClipsImportScan scan = co_await std::move(scanning);
  // The coordinator may be gone from here on: only `weak` reaches it.
  const std::int64_t imported = scan.result.imported;
  auto announce = [&run, imported](SourcesCoordinator& self) {
    postItemsMutated(run.sourceNamespace, run.token, ItemsMutationReason::import, imported,
                     /*requiresSnapshotReload=*/true, self.currentSetIdentifier(), run.registry,
                     *self.center_, self.automationLog());
    self.enqueueMaintenance(DatabaseMaintenanceTrigger::highChurn);
  };
  if (scan.failure) {
    if (imported > 0 && run.registry.isCurrent(run.token)) {
      if (const std::shared_ptr<SourcesCoordinator> self = weak.lock()) announce(*self);
      pipe.kick();
    }
    std::rethrow_exception(scan.failure);
  }
  if (imported > 0) {
    if (const std::shared_ptr<SourcesCoordinator> self = weak.lock()) announce(*self);
    platform::coSpawn(mainExecutor, [&pipe]() -> asio::awaitable<void> {
      pipe.kick();
      co_return;
    });
  }
  co_return scan.result;
}

asio::awaitable<BrowserClipsSafetySyncResult> SourcesCoordinator::syncBrowserClipsFromSafetyFolder() {
  assertOnMain("syncBrowserClipsFromSafetyFolder()");
  BrowserClipsTransferRun run = co_await prepareBrowserClipsTransfer();
  const std::optional<fs::path> folder = BrowserClipsSafety::safetyFolderURL(run.setId, true);
  const std::weak_ptr<SourcesCoordinator> weak = weak_from_this();
  ProcessingPipelineControl& pipe = pipeline();

  // Detached, as the import: a clip's writes are never cut in two.
  auto scanning = platform::detachedFromCancellation(platform::awaitOn(
      utilityExecutor(), BrowserClipsSafetySync::scanFolder(run, folder.value_or(fs::path()))));
  const BrowserClipsSafetySyncScan scan = co_await std::move(scanning);
  // The coordinator may be gone from here on: only `weak` reaches it.
  const std::int64_t changed = scan.result.imported + scan.result.updated;
  if (changed > 0 && run.registry.isCurrent(run.token)) {
    if (const std::shared_ptr<SourcesCoordinator> self = weak.lock()) {
      postItemsMutated(run.sourceNamespace, run.token, ItemsMutationReason::safetySync, changed,
                       /*requiresSnapshotReload=*/true, self->currentSetIdentifier(), run.registry,
                       *self->center_, self->automationLog());
      self->notifyHighChurn(std::nullopt);
    }
    pipe.kick();
  }
  if (scan.failure) std::rethrow_exception(scan.failure);
  co_return scan.result;
}

}  // namespace quorvel
