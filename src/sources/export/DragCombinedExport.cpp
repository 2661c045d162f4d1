/*
 * Turns a list of item ids into one Markdown document and its file name. The ids are deduplicated,
 * then readBlocks loads title, summary and content for them in a single database read, filling
 * gaps with fixed texts. After that read no database access is needed: the first block's title and
 * the number of blocks give the file name, and the blocks in order give the text. An empty id list
 * or a read without rows ends in no document.
 */
#include "sources/export/DragCombinedExport.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/export/MarkdownExport.h"

namespace quorvel {

namespace {

// 5 gives "05", while two characters or more stay as they are. The size test also keeps the
// unsigned 2 - size from wrapping round.
std::string twoDigits(std::int64_t value) {
  std::string text = std::to_string(value);
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

// Everything the document needs of the database, read in one go on the read queue.
std::vector<DragCombinedExportBlock> readBlocks(SourcesDatabase& database,
                                                const std::vector<std::int64_t>& ids,
                                                const std::string& preferredLang) {
  std::vector<DragCombinedExportBlock> blocks;
  std::vector<MarkdownExportRow> rows = database.items().loadMarkdownExportRows(ids);
  if (rows.empty()) return blocks;
  // Indexing the rows by id lets the loop below follow the order of ids, whatever order the query
  // returned them in.
  std::map<std::int64_t, MarkdownExportRow> rowsById;
  for (MarkdownExportRow& row : rows) rowsById.emplace(row.itemId, std::move(row));
  for (const std::int64_t id : ids) {
    const auto found = rowsById.find(id);
    if (found == rowsById.end()) continue;
    const MarkdownExportRow& row = found->second;
    DragCombinedExportBlock block;
    block.title = trimWhitespaceAndNewlines(MarkdownExport::markdownExportTitleForFilename(row));
    // The title rules can still end in a blank text, for instance when a path yields no file name,
    // and a heading needs some words.
    if (block.title.empty()) block.title = MarkdownExport::kUntitledTitle;

    std::optional<std::string> summary;
    if (auto stored = database.knowledge().getItemSummary(id, preferredLang)) {
      summary = DragCombinedExport::normalizedDragSummaryText(stored->summary);
    }
    // Reached when the preferred language has no summary and also when its text was blank or a
    // failure placeholder. The fallback goes through the same normalisation, so it too can come
    // out as nothing and leave kNoSummaryText.
    if (!summary) {
      if (auto any = database.knowledge().getAnyValidItemSummary(
              id, DragCombinedExport::kInvalidSummaryPlaceholder)) {
        summary = DragCombinedExport::normalizedDragSummaryText(any->summary);
      }
    }
    block.summary = summary ? std::move(*summary) : std::string(DragCombinedExport::kNoSummaryText);
    block.content =
        DragCombinedExport::normalizedDragContentText(MarkdownExport::markdownExportResolvedContent(row));
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace

asio::awaitable<std::optional<DragCombinedExportDocument>>
DragCombinedExport::buildDragCombinedExportDocumentDetached(SourcesDatabase& database,
                                                            std::vector<std::int64_t> itemIds,
                                                            std::string preferredLang,
                                                            std::chrono::system_clock::time_point timestamp,
                                                            const DateStringCache& dates) {
  const std::vector<std::int64_t> ids = SourcesCoordinator::dedupePreservingOrder(itemIds);
  if (ids.empty()) co_return std::nullopt;
  // The lambda owns copies of the ids and the language, so the read does not depend on this
  // coroutine's locals. The date cache is used after the wait, so the caller must keep it alive
  // until the document is done.
  auto reading = database.performRead(
      [ids, preferredLang](SourcesDatabase& db) { return readBlocks(db, ids, preferredLang); });
  const std::vector<DragCombinedExportBlock> blocks = co_await std::move(reading);
  if (blocks.empty()) co_return std::nullopt;
  DragCombinedExportDocument document;
  // Counts the blocks, not the ids: three ids of which one has no row give 2, and the file name
  // then says "-and-1-more".
  document.itemCount = static_cast<std::int64_t>(blocks.size());
  document.filename = dragCombinedExportFileName(blocks.front().title, document.itemCount, timestamp,
                                                 MarkdownExport::kMaxFileNameBytes, dates);
  document.markdown = dragCombinedExportMarkdown(blocks);
  co_return document;
}

std::string DragCombinedExport::dragCombinedExportMarkdown(
    const std::vector<DragCombinedExportBlock>& blocks) {
  std::string markdown;
  for (const DragCombinedExportBlock& block : blocks) {
    // Empty only before the first block, since each block writes at least its headings; so the
    // separator never leads or trails.
    if (!markdown.empty()) markdown += "\n\n";
    markdown.append("## ").append(block.title).append("\n## Summary\n").append(block.summary);
    markdown.append("\n\n---\n\n## Content\n").append(block.content);
  }
  return markdown;
}

std::string DragCombinedExport::dragCombinedExportFileName(std::string_view firstTitle,
                                                           std::int64_t itemCount,
                                                           std::chrono::system_clock::time_point timestamp,
                                                           std::int64_t maxBytes,
                                                           const DateStringCache& dates) {
  std::string title = trimWhitespaceAndNewlines(firstTitle);
  if (title.empty()) title = MarkdownExport::kUntitledTitle;
  // Three items, the first titled "Weekly plan", give "2025-03-14-0930-Weekly-plan-and-2-more"
  // before the extension is added.
  std::string base = dragCombinedExportDateAndTimePrefix(timestamp, dates) + "-" +
                     MarkdownExport::sanitizeFilenameComponent(title);
  if (itemCount >= 2) base += "-and-" + std::to_string(itemCount - 1) + "-more";
  return MarkdownExport::truncateFilenameToMaxBytes(base, "", MarkdownExport::kExtension, maxBytes);
}

std::string DragCombinedExport::dragCombinedExportDateAndTimePrefix(
    std::chrono::system_clock::time_point timestamp, const DateStringCache& dates) {
  // Minute 570 gives hour 9 and minute 30, so "0930". When the cache has no minute for the time,
  // the prefix ends in "0000"; the clamps keep both parts at two digits.
  const std::int64_t minuteOfDay = dates.minuteOfDay(timestamp).value_or(0);
  const std::int64_t hour = std::clamp<std::int64_t>(minuteOfDay / 60, 0, 23);
  const std::int64_t minute = std::clamp<std::int64_t>(minuteOfDay % 60, 0, 59);
  return dates.dayKey(timestamp) + "-" + twoDigits(hour) + twoDigits(minute);
}

std::optional<std::string> DragCombinedExport::normalizedDragSummaryText(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*text);
  // The placeholder is compared after trimming, so white space around it does not let it pass as a
  // summary.
  if (trimmed.empty() || ProcessingStateStore::isMicroSummaryFailurePlaceholder(trimmed)) return std::nullopt;
  return trimmed;
}

std::string DragCombinedExport::normalizedDragContentText(const std::optional<std::string>& text) {
  std::string trimmed = text ? trimWhitespaceAndNewlines(*text) : std::string();
  if (trimmed.empty()) return std::string(kNoContentText);
  return trimmed;
}

}  // namespace quorvel
