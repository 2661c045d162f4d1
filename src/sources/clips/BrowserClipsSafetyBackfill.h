// The launch's backfill of Browser Clips safety copies: for every Set whose safety folder holds
// fewer Markdown files than its Browser Clips source has live clips, the copy of each clip that
// has none, written from the database in the form the clip intake writes. It reads the database,
// writes only files (never over one) and records in "browserClipsSafety.didBackfill.v1" whether
// it found every Set complete. The bootstrap starts it on every launch and nobody awaits it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quorvel {

class SourcesDatabase;

class BrowserClipsSafetyBackfill {
 public:
  BrowserClipsSafetyBackfill() = delete;

  // In the database's settings store; absent reads as false.
  static constexpr std::string_view kDidBackfillKey = "browserClipsSafety.didBackfill.v1";

  // One pass over every Set, oldest first; its outcome shows only in the "Indexing" log and the
  // flag. Runs wherever it is awaited, the database reads on the read queue. Never throws.
  static asio::awaitable<void> backfillBrowserClipsSafetyFilesIfNeeded(SourcesDatabase& database);

  // The files of the folder and of its subfolders whose extension is ".md" in any letter case;
  // hidden files and folders do not count, nor does anything past a listing error.
  static std::int64_t countMarkdownFiles(const std::filesystem::path& folder);
};

}  // namespace quorvel
