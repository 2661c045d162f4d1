// The Markdown exports of items: one item to a file, several items into a folder (one file each,
// with progress) and every item of the library into a folder, plus the suggested file name and the
// counts shown before exporting everything. Each operation is called on the main queue and awaits
// a worker of its own on the worker executor, which is not a child of the calling task; rows are
// read on the database's read queue. A cancellation of the calling task reaches a folder export's
// worker, which stops before its next batch or item and reports what it did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/time/DateStringCache.h"
#include "database/ItemReadRecords.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "sources/export/MarkdownExport.h"
#include "sources/export/MarkdownExportRecords.h"

namespace quorvel {

class SourcesDatabase;

namespace platform {
class MainQueue;
}

class MarkdownExportService {
 public:
  using ProgressHandler = SourcesCoordinating::MarkdownExportProgressHandler;

  // Ids per database read of a folder export.
  static constexpr std::size_t kBatchSize = 200;
  // Failures beyond these are counted, not described.
  static constexpr std::size_t kMaxFailureDetails = 12;
  // Exported documents are for the user's other programs to open.
  static constexpr unsigned kFileMode = 0644;

  // The collaborators outlive every operation; dates decides the day keys of file names.
  MarkdownExportService(SourcesDatabase& database, platform::MainQueue& mainQueue,
                        asio::any_io_executor workerExecutor,
                        const DateStringCache& dates = DateStringCache::shared());

  // Writes the item's document to the file at `to`, replacing a file there. Throws
  // MarkdownExportError (invalidFile, itemNotFound, missingStableUUID). The context has no effect.
  asio::awaitable<MarkdownExportResult> exportItemAsMarkdown(
      std::int64_t itemId, std::filesystem::path to, MarkdownExportFilenameContext filenameContext) const;
  // One file per distinct id into the folder `to`, never over an existing file; progress, when
  // given, runs on the main queue and the worker waits for it. Throws MarkdownExportError
  // (invalidFolder) before writing anything.
  asio::awaitable<MarkdownExportResult> exportItemsAsMarkdown(std::vector<std::int64_t> itemIds,
                                                              std::filesystem::path to,
                                                              MarkdownExportFilenameContext filenameContext,
                                                              ProgressHandler progress) const;
  // Every item that is not deleted, of all Sets, newest first, with date-and-title names.
  asio::awaitable<MarkdownExportResult> exportAllItemsAsMarkdown(std::filesystem::path to,
                                                                 ProgressHandler progress) const;
  // The name a folder export gives the item first, without looking at any folder; nothing when the
  // item has no row.
  asio::awaitable<std::optional<std::string>> suggestedMarkdownExportFileName(
      std::int64_t itemId, MarkdownExportFilenameContext filenameContext) const;
  asio::awaitable<MarkdownExportCounts> markdownExportCounts() const;
  asio::awaitable<std::vector<std::int64_t>> listAllItemIdsForMarkdownExport() const;

 private:
  void assertOnMain(const char* operation) const;

  SourcesDatabase& database_;
  platform::MainQueue& mainQueue_;
  asio::any_io_executor workerExecutor_;
  const DateStringCache& dates_;
};

}  // namespace quorvel
