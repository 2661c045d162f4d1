// The coordinator's work that needs no coordinator: its pure rules (display and file names, coverage
// fractions, item keys, the title sweep's bookkeeping, the Mail poll's back-off) and the detached
// work that runs on the database, executor or clock it is given. The coordinator inherits them, so
// callers write SourcesCoordinator::modelDisplayName as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "platform/Coroutines.h"
#include "sources/coordinator/SourcesCoordinatorTypes.h"
#include "sources/coordinator/SourcesCoordinatorVocabulary.h"
#include "sources/export/DragCombinedExport.h"
#include "sources/indexing/SourceIndexer.h"

namespace quorvel {

namespace platform {
class Clock;
}  // namespace platform

struct SourcesCoordinatorRules : SourcesCoordinatorVocabulary {
  // "model" for none; the two bundled models by their labels; any other id as it is.
  static std::string modelDisplayName(const std::optional<std::string>& modelId);
  // The ids in their order, each kept where it first occurs.
  static std::vector<std::int64_t> dedupePreservingOrder(const std::vector<std::int64_t>& ids);
  // Titles and notes are not capped at 1; days and dayparts are.
  static Coverage coverageFractions(const CoverageSums& sums);
  // Any thread; the timeline's drag-out document and its provisional name, in the current time zone.
  static asio::awaitable<std::optional<DragCombinedExportDocument>> buildDragCombinedExportDocumentDetached(
      SourcesDatabase& database, std::vector<std::int64_t> itemIds, std::string preferredLang,
      std::chrono::system_clock::time_point timestamp);
  static std::string dragCombinedExportFileName(std::string_view firstTitle, std::int64_t itemCount,
                                                std::chrono::system_clock::time_point timestamp,
                                                std::int64_t maxBytes);
  static std::string browserClipExportFileName(std::chrono::system_clock::time_point timestamp,
                                               std::string_view canonicalURLString, std::string_view title,
                                               std::string_view stableId);
  // Any executor: BrowserClipsSafetyBackfill's pass over every Set. Never throws.
  static asio::awaitable<void> backfillBrowserClipsSafetyFilesIfNeeded(SourcesDatabase& database);
  // The demo Set's folder and vault namespaces, which are never watched or reconciled.
  static bool isBundledDemoSyntheticFilesystemNamespace(std::string_view sourceNamespace);
  // The pause before the next probe after that many failed ones.
  static std::chrono::nanoseconds mailAccessPollDelayNs(std::int64_t attempts);
  // Pure: the state without the completed ids, its counters and per-namespace flags brought in line;
  // the totals are never changed.
  static SweepBookkeepingState pruneSweepBookkeeping(SweepBookkeepingState state,
                                                     const std::set<std::int64_t>& completedIds);
  // The stored "titlesTagsLastRegen" as seconds since 1970: 0 unless the whole text is a finite
  // decimal number above 0.
  static double titlesTagsLastRegenSeconds(const std::optional<std::string>& stored);
  // A non-empty "transcriptSegments" array in either dictionary.
  static bool hasTranscriptSegments(const nlohmann::json& metadata, const nlohmann::json& sourceMetadata);
  // The walk of a source addition's file count, on the calling thread: the supported files of the
  // folder for a source of that type, at most maximumCount.
  static std::int64_t countSupportedFilesystemItems(const std::filesystem::path& url,
                                                    std::string_view sourceType,
                                                    std::optional<std::int64_t> maximumCount);
  // True once every task has ended, false when the timeout (negative counts as 0) passed first.
  // The wait runs on executor with the clock's time.
  static asio::awaitable<bool> waitForCancelledTasks(std::vector<platform::TaskHandle> tasks,
                                                     std::chrono::duration<double> timeout,
                                                     platform::Clock& clock, asio::any_io_executor executor);
  // The item key of a file the indexer gave no stable id: its stable id, or "path:" and its path.
  static std::string generateItemId(const std::filesystem::path& url);
  // The item stored for a scanned file of a folder, vault or Browser Clips source.
  static Item buildIndexItem(const IndexedFile& file, const std::string& sourceNamespace,
                             std::int64_t sourceId);
};

}  // namespace quorvel
