// The Browser Clips import: a folder tree of clip Markdown files read into the current Set's
// Browser Clips source, each clip that the source does not hold as a live item written with its
// AI title, summary and tags in one strict mutation under the source's run token. The
// coordinator's importBrowserClips finds the source on the main queue, awaits scanFolder on the
// utility executor and announces what was imported.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sources/clips/BrowserClipsTransferRun.h"

namespace quorvel {

struct BrowserClipsImportResult {
  // Clips written (new, or recreated over a deleted row).
  std::int64_t imported = 0;
  // Files of a clip the source holds as a live item.
  std::int64_t skippedDuplicates = 0;
  // Markdown files that could not be read or failed a reading rule.
  std::int64_t skippedInvalid = 0;
  bool operator==(const BrowserClipsImportResult&) const = default;
};

// How a scan ended: the counts, and the database error that stopped it after them, if any.
struct BrowserClipsImportScan {
  BrowserClipsImportResult result;
  std::exception_ptr failure;
};

class BrowserClipsImport {
 public:
  BrowserClipsImport() = delete;

  static constexpr std::string_view kOperation = "browser-clips.import";
  static constexpr std::string_view kRecreateReason = "Browser Clips import: recreate deleted item";
  static constexpr std::string_view kTagSource = "llm";
  static constexpr double kTagConfidence = 0.8;

  // Lower-case hex SHA-256 of "<row id>:<word count>:<whole seconds since 1970>", the seconds cut
  // toward zero.
  static std::string summaryInputsHash(std::int64_t rowId, std::int64_t wordCount,
                                       std::chrono::system_clock::time_point timestamp);

  // Reads every Markdown file under the folder and writes each new clip, with its summary under
  // summaryLang when the file names no language. Throws BrowserClipsTransferError invalidFolder
  // when the folder is none (nothing read) and lifecycleStale at the first write the token no
  // longer allows (earlier clips stay); a database error ends the scan and comes back with the
  // counts so far, the failing clip rolled back whole.
  static asio::awaitable<BrowserClipsImportScan> scanFolder(BrowserClipsTransferRun run,
                                                            std::filesystem::path folder,
                                                            std::string summaryLang);
};

}  // namespace quorvel
