// The safety copies of moved clips: taken along to the destination Set's folder, or written anew
// from the database where the old Set had none. A copy the destination already holds wins: the
// safety sync reads it back, so replacing it could bring back an older text.
#include <exception>
#include <system_error>
#include <utility>

#include "core/clips/BrowserClipsSafety.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/AtomicFile.h"
#include "sources/clips/BrowserClipMarkdown.h"
#include "sources/clips/BrowserClipMove.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

// Tag source that marks model-written tags; readClipSnapshot copies tags of this source and leaves
// tags of another source out of the safety copy.
constexpr std::string_view kAITagSource = "llm";

// The error_code overload keeps a failed lookup from throwing. Such a lookup yields
// file_type::none and so reads as absent, which is tolerable because the rename and the write
// further down do not replace what is there.
bool pathExists(const fs::path& path) {
  std::error_code ignored;
  // A link counts as taken, even one pointing nowhere.
  const fs::file_type type = fs::symlink_status(path, ignored).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

// Runs inside the database read and gathers the values a safety copy needs in one pass. Returns
// nullopt when the row no longer exists, which the caller counts as a failure.
std::optional<BrowserClipMarkdownFields> readClipSnapshot(SourcesDatabase& database, std::int64_t itemId,
                                                          const std::string& stableId, bool includeAI,
                                                          const std::string& summaryLang) {
  std::optional<Item> item = database.items().getItemById(itemId);
  if (!item) return std::nullopt;
  BrowserClipMarkdownFields fields;
  fields.stableId = stableId;
  // The fallbacks chain: without "url" the display name stands in, and without "canonical_url"
  // whatever url ended up as is used again. A clip with neither key carries its display name in
  // both fields.
  fields.url = item->metadataString("url").value_or(item->displayName);
  fields.canonicalURL = item->metadataString("canonical_url").value_or(fields.url);
  fields.originalTitle = trimWhitespaceAndNewlines(item->metadataString("title").value_or(item->title));
  // With includeAI false the model title, summary and tags stay as constructed, while summaryLang
  // below is set either way.
  if (includeAI) {
    fields.aiTitle = trimWhitespaceAndNewlines(database.knowledge().getModelTitle(itemId).value_or(""));
    if (auto summary = database.knowledge().getItemSummary(itemId, summaryLang))
      fields.summary = trimWhitespaceAndNewlines(summary->summary);
    for (const KnowledgeStore::DetailedTag& tag : database.knowledge().getTagsForItemDetailed(itemId))
      if (tag.source == kAITagSource) fields.tags.push_back(tag.name);
  }
  fields.summaryLang = summaryLang;
  fields.timestamp = item->modifiedAt;
  fields.content = item->content;
  // A row without metadata gets an empty JSON object, not a JSON null.
  fields.metadata = item->metadata.value_or(nlohmann::json::object());
  return fields;
}

}  // namespace

// The list and strings are taken by value so that the coroutine frame owns them across the
// co_await; database is a reference and must outlive the run. A candidate raises at most one
// counter. Some raise none, so the sum can be smaller than the number of candidates.
asio::awaitable<MoveBrowserClipsSafetyResult> moveBrowserClipSafetyCopies(
    std::vector<BrowserClipMoveCandidate> moved, std::string destinationSetId, SourcesDatabase& database,
    bool includeAI, std::string summaryLang) {
  MoveBrowserClipsSafetyResult result;
  for (const BrowserClipMoveCandidate& candidate : moved) {
    // Both ids are needed to locate the old copy, so a candidate lacking one is passed over
    // without being counted.
    if (isBlank(candidate.oldSetId) || isBlank(candidate.stableId)) continue;
    const std::optional<fs::path> oldCopy =
        BrowserClipsSafety::safetyFileURL(candidate.oldSetId, candidate.stableId, false);
    if (!oldCopy) continue;
    const std::optional<fs::path> folder = BrowserClipsSafety::safetyFolderURL(destinationSetId, true);
    // Without a destination folder this candidate fails, but the loop goes on and asks again for
    // the next.
    if (!folder) {
      ++result.failed;
      continue;
    }
    const fs::path newCopy = *folder / BrowserClipsSafety::safetyFileName(candidate.stableId);

    if (pathExists(*oldCopy)) {
      // The old copy is left where it is, and the skip is counted so that the caller can tell.
      if (pathExists(newCopy)) {
        ++result.skippedBecauseDestinationExists;
        continue;
      }
      try {
        // A copy that appeared since the check is kept, and this one stays where it was.
        platform::renameWithoutReplacing(*oldCopy, newCopy);
        ++result.moved;
      } catch (const std::exception& error) {
        ++result.failed;
        LogError(
            "Failed to move Browser Clips safety file " + oldCopy->filename().string() + ": " + error.what(),
            LogCategory::database);
      }
      // Applies after a failed rename too: while an old copy was found, the database is not used
      // as a substitute.
      continue;
    }
    // No old copy and one already at the destination: nothing is left to do, and no counter
    // changes.
    if (pathExists(newCopy)) continue;

    // Ids and language are copied into the closure; the database is captured by reference.
    auto read = database.performRead(
        [&database, itemId = candidate.itemId, stableId = candidate.stableId, includeAI, summaryLang] {
          return readClipSnapshot(database, itemId, stableId, includeAI, summaryLang);
        });
    const std::optional<BrowserClipMarkdownFields> snapshot = co_await std::move(read);
    if (!snapshot) {
      ++result.failed;
      continue;
    }
    try {
      // Mode 0600 keeps the file to its owner. With noReplace, a file that took the name since the
      // check above survives, and this clip counts as failed.
      platform::writeFileAtomically(newCopy, browserClipMarkdown(*snapshot), 0600,
                                    platform::AtomicFilePlacement::noReplace);
      ++result.created;
    } catch (const std::exception& error) {
      ++result.failed;
      LogError(
          "Failed to write Browser Clips safety file " + newCopy.filename().string() + ": " + error.what(),
          LogCategory::database);
    }
  }
  co_return result;
}

}  // namespace quorvel
