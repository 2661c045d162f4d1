// The Browser Clips export: every clip of a Set's Browser Clips source written as one clip
// Markdown file, with its AI title, summary and model tags, into a folder the user chose, never
// over a file already there. The coordinator's exportBrowserClips finds the source on the main
// queue and awaits writeBrowserClips, which does the rest away from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/time/DateStringCache.h"
#include "database/Item.h"
#include "sources/clips/BrowserClipMarkdown.h"

namespace quorvel {

class SourcesDatabase;

class BrowserClipsExport {
 public:
  BrowserClipsExport() = delete;

  // The name before ".md": characters first, then UTF-8 bytes at whole characters, so that the
  // collision suffixes still fit within the 255 bytes of a file name.
  static constexpr std::int64_t kMaxNameCharacters = 160;
  static constexpr std::int64_t kMaxNameBytes = 240;
  static constexpr std::string_view kUnknownDomain = "unknown-domain";
  // Exported files are for the user's other programs to open.
  static constexpr unsigned kFileMode = 0644;

  // "<day>-<host>-<title>-<id>.md": the day key of the timestamp, the canonical address's host
  // ("unknown-domain" without one), the title and the last 8 characters of the stable id without
  // its "url:", each of the last three through the file-name sanitiser.
  static std::string browserClipExportFileName(std::chrono::system_clock::time_point timestamp,
                                               std::string_view canonicalURLString, std::string_view title,
                                               std::string_view stableId,
                                               const DateStringCache& dates = DateStringCache::shared());

  // What a stored clip says of itself, without model output: "stable_id", "url", "canonical_url"
  // and "title" from its metadata when they are texts, else its item id, display name, that url
  // and its title; the title trimmed, the time its modification date, its content and metadata.
  static BrowserClipMarkdownFields storedClipFields(const Item& item);

  // Writes every live clip of the source, newest first, with the summary in summaryLang, and
  // returns how many files it wrote. Throws BrowserClipsTransferError: invalidFolder when the
  // folder is not one (nothing written), ioError at the first file that cannot be written (the
  // files before it stay).
  static asio::awaitable<std::int64_t> writeBrowserClips(
      SourcesDatabase& database, std::filesystem::path folder, std::string sourceNamespace,
      std::string summaryLang, const DateStringCache& dates = DateStringCache::shared());
};

}  // namespace quorvel
