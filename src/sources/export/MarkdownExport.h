// The shared rules of the Markdown files written of items: the exported document, the body and
// title an item gives, and its file names (sanitising, byte limits, score and date prefixes,
// collision numbering). Every function is stateless and may run on any thread; only the collision
// numbering looks at a folder. Day keys come from a date-string cache, the shared one (the current
// time zone) unless a caller hands in its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/time/DateStringCache.h"
#include "database/ItemReadRecords.h"

namespace quorvel {

// Which form the file names of an export take.
struct MarkdownExportFilenameContext {
  // Every name starts with the item's score prefix; ids missing from the map score 0.
  static MarkdownExportFilenameContext scored(std::map<std::int64_t, double> scoresByItemId) {
    return MarkdownExportFilenameContext{std::move(scoresByItemId)};
  }
  // Date and title only.
  static MarkdownExportFilenameContext dateAndTitle() { return MarkdownExportFilenameContext{}; }

  // Present exactly for the scored form.
  std::optional<std::map<std::int64_t, double>> scoresByItemId;
};

// A name the collision numbering found free, with the suffix it carries (none for the plain name).
struct MarkdownExportFileNameChoice {
  std::string name;
  std::optional<std::int64_t> suffix;
};

class MarkdownExport {
 public:
  MarkdownExport() = delete;

  // What one path component may take on the file systems the files go to.
  static constexpr std::int64_t kMaxFileNameBytes = 255;
  static constexpr std::string_view kUntitledFileNameComponent = "untitled";
  static constexpr std::string_view kUntitledTitle = "Untitled";
  static constexpr std::string_view kExtension = ".md";

  // Link lines (the original, when there is a non-blank one, then the item's own link), a blank
  // line, and the content trimmed, ending in one line feed.
  static std::string markdownExportMarkdown(std::string_view stableUUID,
                                            const std::optional<std::string>& originalURL,
                                            std::string_view content);
  // The row's text; for an HTML-derived item the text its stored view mode shows.
  static std::string markdownExportResolvedContent(const MarkdownExportRow& row);
  // The AI title, else the title, else the display name (the file name without its extension when
  // it is a path, unchanged when it is a URL), else "Untitled"; each trimmed.
  static std::string markdownExportTitleForFilename(const MarkdownExportRow& row);
  // Safe as part of a file name: no separators, reserved punctuation or control characters, words
  // joined by single "-", no "-" or "." at either end; "untitled" when nothing is left.
  static std::string sanitizeFilenameComponent(std::string_view text);
  // The longest prefix of whole characters within the UTF-8 byte budget; empty below 1.
  static std::string truncateToMaxUTF8Bytes(std::string_view text, std::int64_t maxBytes);
  // base (cut to what suffix and ext leave, at least 1 byte, then trimmed of "-", "." and spaces,
  // "untitled" when empty) + suffix + ext.
  static std::string truncateFilenameToMaxBytes(std::string_view base, std::string_view suffix,
                                                std::string_view ext, std::int64_t maxBytes);
  // "0-873-" for 0.8734: thousandths rounded half away from zero, above 1 counted as 1, below 0
  // and NaN as 0.
  static std::string markdownExportScorePrefix(double score);
  // The day key of the date and "-".
  static std::string markdownExportDatePrefix(std::chrono::system_clock::time_point modifiedAt,
                                              const DateStringCache& dates = DateStringCache::shared());
  // [score prefix] date prefix, sanitised title, ["-" suffix], ".md", within maxBytes.
  static std::string markdownExportFileName(const MarkdownExportRow& row,
                                            const MarkdownExportFilenameContext& filenameContext,
                                            std::optional<std::int64_t> suffix, std::int64_t maxBytes,
                                            const DateStringCache& dates = DateStringCache::shared());
  // The plain name when nothing (file, folder, link) has it in the folder, else the first free of
  // the suffixes 2, 3, 4 ...; each name is built anew, so the suffix counts against the limit.
  static std::string uniqueMarkdownExportFileName(const MarkdownExportRow& row,
                                                  const MarkdownExportFilenameContext& filenameContext,
                                                  const std::filesystem::path& folder, std::int64_t maxBytes,
                                                  const DateStringCache& dates = DateStringCache::shared());
  // The same search starting at a suffix (none: the plain name first).
  static MarkdownExportFileNameChoice freeMarkdownExportFileName(
      const MarkdownExportRow& row, const MarkdownExportFilenameContext& filenameContext,
      const std::filesystem::path& folder, std::optional<std::int64_t> fromSuffix, std::int64_t maxBytes,
      const DateStringCache& dates = DateStringCache::shared());
  // The suffix tried after this one: 2 after the plain name, then one more each time.
  static std::int64_t nextCollisionSuffix(std::optional<std::int64_t> suffix) {
    return suffix ? *suffix + 1 : 2;
  }
  // Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes, 64 characters.
  static std::string sha256Hex(std::string_view text);
};

}  // namespace quorvel
