/*
 * Exports clips one after another: the items are listed in one database read, then each item gets
 * a second read for its model output, is rendered to Markdown, named and written before the next
 * begins. storedClipFields supplies what the row itself holds and readModelOutput the rest. The
 * file name is only a first proposal, since placeWithoutReplacing moves on to suffixed names until
 * one is free. A failed write is rethrown as a BrowserClipsTransferError and ends the export,
 * leaving the earlier files in place.
 */
#include "sources/clips/BrowserClipsExport.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/AtomicFile.h"
#include "sources/clips/BrowserClipOutcomes.h"
#include "sources/export/MarkdownExport.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStableIdURLPrefix = "url:";
constexpr std::int64_t kStableIdTailCharacters = 8;
// Starts at 2 because the unsuffixed name counts as the first.
constexpr std::int64_t kFirstCollisionCounter = 2;

// The clip's model output as the export writes it.
struct ModelOutput {
  // Empty when the model gave no title; the title choice in writeBrowserClips tests for that.
  std::string aiTitle;
  std::string summary;
  std::vector<std::string> tags;
};

// Called inside a read with the database that the read hands over. Trimming turns a title of
// blanks into an empty one, so it cannot become a file name.
ModelOutput readModelOutput(SourcesDatabase& db, std::int64_t itemId, const std::string& lang) {
  ModelOutput output;
  output.aiTitle = trimWhitespaceAndNewlines(db.knowledge().getModelTitle(itemId).value_or(""));
  if (const auto summary = db.knowledge().getItemSummary(itemId, lang)) {
    output.summary = trimWhitespaceAndNewlines(summary->summary);
  }
  // Only what the model wrote: the user's own tags are no output to carry.
  for (KnowledgeStore::DetailedTag& tag : db.knowledge().getTagsForItemDetailed(itemId)) {
    if (tag.source == "llm") output.tags.push_back(std::move(tag.name));
  }
  return output;
}

// The next name tried after a taken one: built from the taken name, so suffixes accumulate.
fs::path nextCandidate(const fs::path& taken, std::int64_t counter) {
  // With "a.md" taken the series runs "a-2.md", "a-2-3.md", "a-2-3-4.md". stem() drops just the
  // final ".md", so dots from a host name stay in the name.
  return taken.parent_path() /
         (taken.stem().string() + "-" + std::to_string(counter) + std::string(MarkdownExport::kExtension));
}

// Writes the text under the first free name from `name` on and returns the name taken.
fs::path placeWithoutReplacing(const fs::path& folder, const std::string& name, const std::string& text) {
  fs::path candidate = folder / name;
  std::int64_t counter = kFirstCollisionCounter;
  while (true) {
    std::error_code statusError;
    // The link itself is examined, so a dangling link counts as taken. A lookup that fails reads
    // as free, and the write below then decides.
    if (fs::exists(fs::symlink_status(candidate, statusError))) {
      candidate = nextCandidate(candidate, counter++);
      continue;
    }
    try {
      // Claimed only while free: a file that took the name meanwhile stays as it is.
      platform::writeFileAtomically(candidate, text, BrowserClipsExport::kFileMode,
                                    platform::AtomicFilePlacement::noReplace);
      return candidate;
    } catch (const std::system_error& error) {
      // Losing the race for a name is no error: the loop goes on with the next candidate, as if
      // the check above had seen the file. Other system errors end the export.
      if (error.code() == std::errc::file_exists) {
        candidate = nextCandidate(candidate, counter++);
        continue;
      }
      throw BrowserClipsTransferError::ioError("Failed writing " + candidate.filename().string() + ": " +
                                               describeFailureCause(std::current_exception()));
    } catch (...) {
      throw BrowserClipsTransferError::ioError("Failed writing " + candidate.filename().string() + ": " +
                                               describeFailureCause(std::current_exception()));
    }
  }
}

}  // namespace

// Builds a name that need not be unique: two clips can share day, host, title and id tail, and
// placeWithoutReplacing settles that. The id stands last, so when the joined name is too long the
// cuts below reach it first.
std::string BrowserClipsExport::browserClipExportFileName(std::chrono::system_clock::time_point timestamp,
                                                          std::string_view canonicalURLString,
                                                          std::string_view title, std::string_view stableId,
                                                          const DateStringCache& dates) {
  std::string domain(kUnknownDomain);
  // An address that does not parse, or parses without a host, keeps kUnknownDomain.
  if (const std::optional<Url> url = Url::parse(canonicalURLString)) {
    if (std::optional<std::string> host = url->hostName()) domain = std::move(*host);
  }
  std::string_view id = stableId;
  if (id.starts_with(kStableIdURLPrefix)) id.remove_prefix(kStableIdURLPrefix.size());
  // Counts characters, not bytes, so a multi-byte character is not split. "url:0123456789abcdef"
  // has lost its prefix here; of the 16 characters left, the first 8 go and "89abcdef" remains. An
  // id of 8 characters or fewer stays whole.
  if (const std::int64_t count = characterCount(id); count >= kStableIdTailCharacters) {
    id.remove_prefix(characterPrefix(id, count - kStableIdTailCharacters).size());
  }
  // The id comes from metadata too: sanitised like the rest, it can hold no separator or "..".
  std::string name = dates.dayKey(timestamp) + "-" + MarkdownExport::sanitizeFilenameComponent(domain) + "-" +
                     MarkdownExport::sanitizeFilenameComponent(title) + "-" +
                     MarkdownExport::sanitizeFilenameComponent(id);
  // Both limits are needed: 160 characters of three bytes each are 480 bytes, which the next step
  // cuts to 240. With ".md" that makes 243, leaving 12 of the 255 bytes for the suffixes of
  // nextCandidate.
  name = std::string(characterPrefix(name, kMaxNameCharacters));
  name = MarkdownExport::truncateToMaxUTF8Bytes(name, kMaxNameBytes);
  return name + std::string(MarkdownExport::kExtension);
}

// Leaves the model title, summary, tags and summary language untouched; writeBrowserClips fills
// them in afterwards.
BrowserClipMarkdownFields BrowserClipsExport::storedClipFields(const Item& item) {
  BrowserClipMarkdownFields fields;
  fields.stableId = item.metadataString("stable_id").value_or(item.itemId);
  fields.url = item.metadataString("url").value_or(item.displayName);
  fields.canonicalURL = item.metadataString("canonical_url").value_or(fields.url);
  fields.timestamp = item.modifiedAt;
  fields.originalTitle = trimWhitespaceAndNewlines(item.metadataString("title").value_or(item.title));
  fields.content = item.content;
  fields.metadata = item.metadata;
  return fields;
}

// Folder, namespace and language are owned by the coroutine frame. database and dates are
// references and must live until the export has ended.
asio::awaitable<std::int64_t> BrowserClipsExport::writeBrowserClips(SourcesDatabase& database,
                                                                    fs::path folder,
                                                                    std::string sourceNamespace,
                                                                    std::string summaryLang,
                                                                    const DateStringCache& dates) {
  // A link to a folder is a folder the user chose.
  std::error_code folderError;
  // The error_code overload reports a folder that cannot be examined as false, so it too ends as
  // invalidFolder and not as a filesystem exception.
  if (folder.empty() || !fs::is_directory(folder, folderError))
    throw BrowserClipsTransferError::invalidFolder();

  auto listing = database.performRead(
      [sourceNamespace](SourcesDatabase& db) { return db.items().getAllItems(sourceNamespace); });
  const std::vector<Item> items = co_await std::move(listing);
  std::int64_t written = 0;
  for (const Item& item : items) {
    // Without a row id no model output can be looked up; such an item is left out and not counted.
    if (!item.id) continue;
    const std::int64_t itemId = *item.id;
    // The clip's text dates from the listing, its model output from this later read, so a summary
    // finished in between is still exported.
    auto reading = database.performRead(
        [itemId, summaryLang](SourcesDatabase& db) { return readModelOutput(db, itemId, summaryLang); });
    ModelOutput output = co_await std::move(reading);

    BrowserClipMarkdownFields fields = storedClipFields(item);
    fields.aiTitle = output.aiTitle;
    fields.summaryLang = summaryLang;
    fields.summary = std::move(output.summary);
    fields.tags = std::move(output.tags);
    const std::string text = browserClipMarkdown(fields);

    // This choice affects the file name alone, as the Markdown text is already rendered. A clip
    // with neither title is named with kUntitledTitle.
    const std::string title = !fields.originalTitle.empty() ? fields.originalTitle
                              : !fields.aiTitle.empty()     ? fields.aiTitle
                                                            : std::string(MarkdownExport::kUntitledTitle);
    const std::string name =
        browserClipExportFileName(fields.timestamp, fields.canonicalURL, title, fields.stableId, dates);
    // Throws on failure, so the count below covers finished files only.
    placeWithoutReplacing(folder, name, text);
    ++written;
  }
  co_return written;
}

}  // namespace quorvel
