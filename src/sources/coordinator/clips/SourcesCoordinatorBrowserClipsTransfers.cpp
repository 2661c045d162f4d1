// The coordinator's Browser Clips export and safety backfill members: the export finds the
// current Set's Browser Clips source on the main queue and hands the writing to BrowserClipsExport;
// the backfill is BrowserClipsSafetyBackfill's. Neither refers to the coordinator once started.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/LanguageSettings.h"
#include "platform/Coroutines.h"
#include "sources/clips/BrowserClipOutcomes.h"
#include "sources/clips/BrowserClipsExport.h"
#include "sources/clips/BrowserClipsSafetyBackfill.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

namespace {

constexpr std::string_view kBrowserClipsSourceType = "chrome";

}  // namespace

asio::awaitable<std::int64_t> SourcesCoordinator::exportBrowserClips(std::filesystem::path to) {
  assertOnMain("exportBrowserClips(to:)");
  const std::string setId = currentSetIdentifier();
  if (setId.empty()) throw BrowserClipsTransferError::chromeSourceMissing();
  auto listing = read([setId](SourcesDatabase& db) { return db.sources().listSources(false, setId); });
  const std::vector<SourceStore::SourceInfo> sources = co_await std::move(listing);
  std::optional<std::string> sourceNamespace;
  // Neither a run token nor an active source is needed: the export only reads.
  for (const SourceStore::SourceInfo& source : sources) {
    if (source.type == kBrowserClipsSourceType) {
      sourceNamespace = source.sourceNamespace;
      break;
    }
  }
  if (!sourceNamespace) throw BrowserClipsTransferError::chromeSourceMissing();

  std::string summaryLang(rawValue(LanguageSettings::current(defaults())));
  // Detached: a cancellation of the caller does not stop it halfway through a file.
  auto exporting = platform::detachedFromCancellation(platform::awaitOn(
      utilityExecutor(), BrowserClipsExport::writeBrowserClips(
                             database_, std::move(to), std::move(*sourceNamespace), std::move(summaryLang))));
  co_return co_await std::move(exporting);
}

std::string SourcesCoordinatorRules::browserClipExportFileName(
    std::chrono::system_clock::time_point timestamp, std::string_view canonicalURLString,
    std::string_view title, std::string_view stableId) {
  return BrowserClipsExport::browserClipExportFileName(timestamp, canonicalURLString, title, stableId);
}

asio::awaitable<void> SourcesCoordinatorRules::backfillBrowserClipsSafetyFilesIfNeeded(
    SourcesDatabase& database) {
  return BrowserClipsSafetyBackfill::backfillBrowserClipsSafetyFilesIfNeeded(database);
}

}  // namespace quorvel
