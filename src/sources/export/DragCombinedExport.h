// The one Markdown document a drag of item rows out of the timeline delivers: for each dragged
// item its title, its short summary and its body, and the file name the document goes by. The
// builder reads everything in one read on the database's read queue; the other functions are pure.
// All of them are stateless and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/time/DateStringCache.h"

namespace quorvel {

class SourcesDatabase;

struct DragCombinedExportBlock {
  std::string title;
  // The item's short summary or "No summary yet.".
  std::string summary;
  // The item's body or "No content available.".
  std::string content;

  bool operator==(const DragCombinedExportBlock&) const = default;
};

struct DragCombinedExportDocument {
  // Ends in ".md".
  std::string filename;
  std::string markdown;
  // The number of blocks.
  std::int64_t itemCount = 0;

  bool operator==(const DragCombinedExportDocument&) const = default;
};

class DragCombinedExport {
 public:
  DragCombinedExport() = delete;

  static constexpr std::string_view kNoSummaryText = "No summary yet.";
  static constexpr std::string_view kNoContentText = "No content available.";
  // What a failed summary leaves behind, skipped when any language's summary is looked for.
  static constexpr std::string_view kInvalidSummaryPlaceholder = "Unable to create summary.";

  // The document of the dragged items, each once in drag order; items without a row are passed
  // over. Nothing when none of them can be loaded. The summary is the one in preferredLang, else
  // a usable one of another language.
  static asio::awaitable<std::optional<DragCombinedExportDocument>> buildDragCombinedExportDocumentDetached(
      SourcesDatabase& database, std::vector<std::int64_t> itemIds, std::string preferredLang,
      std::chrono::system_clock::time_point timestamp,
      const DateStringCache& dates = DateStringCache::shared());
  // "## " title, "## Summary", the summary, a rule, "## Content", the content; blocks joined by
  // one blank line, nothing after the last.
  static std::string dragCombinedExportMarkdown(const std::vector<DragCombinedExportBlock>& blocks);
  // Date and time prefix, the sanitised first title and, for two items or more, "-and-<n>-more";
  // within maxBytes with ".md".
  static std::string dragCombinedExportFileName(std::string_view firstTitle, std::int64_t itemCount,
                                                std::chrono::system_clock::time_point timestamp,
                                                std::int64_t maxBytes,
                                                const DateStringCache& dates = DateStringCache::shared());
  // "2025-03-14-0930": the day key and the hour and minute, in the cache's time zone.
  static std::string dragCombinedExportDateAndTimePrefix(
      std::chrono::system_clock::time_point timestamp,
      const DateStringCache& dates = DateStringCache::shared());
  // The trimmed summary; nothing for none, a blank one or the failed-summary placeholder.
  static std::optional<std::string> normalizedDragSummaryText(const std::optional<std::string>& text);
  // The trimmed body, or "No content available." for none or a blank one.
  static std::string normalizedDragContentText(const std::optional<std::string>& text);
};

}  // namespace quorvel
