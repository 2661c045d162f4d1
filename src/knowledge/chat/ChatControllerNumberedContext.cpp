// The chat controller's numbered context: retrieved chunk hits grouped into sources numbered from a
// starting index, each with its modified line, its quoted passages and, for the first question of a
// conversation, its summary; and the pure text functions that put a notice under the heading, take
// a context's body, drop chunks of items given in full and join several contexts into one.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/net/YouTubeMetadata.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/SummaryService.h"
#include "knowledge/chat/ChatController.h"

namespace quorvel {
namespace {

// contextBodyLines looks for this exact heading to take a context apart, while formatContext,
// contextByAddingNotice and combineContextTexts write it back. Writers and reader share the
// constant, so a changed wording still round-trips within this code, but a context text built with
// the old heading would keep it as a body line.
constexpr std::string_view kNumberedHeading = "### Context";
constexpr std::string_view kNumberedNoNotes = "No relevant notes found.";

// Puts a newline between entries and none at the end. An entry may itself hold newlines, as a
// multi-line summary or notice does; it passes through unchanged.
std::string joinedNumberedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) text += '\n';
    text += lines[index];
  }
  return text;
}

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 bytes are enough.
// to_chars writes no terminating null, which is why the string is built from the pointer range.
std::string numberedDecimal(std::int64_t value) {
  char buffer[24];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string("0");
}

// What one read gives of an item for its source block.
struct NumberedItemFacts {
  std::optional<std::string> summary;
  // Keeps this value when the read finds no row for the item, so a source always has a date to
  // format.
  ChatController::Date modifiedAt = ChatController::kDistantPast;
  std::optional<std::string> videoId;
};

// One numbered block in the making: all passages of one item, in hit order, under the title of
// that item's first hit.
struct NumberedSource {
  std::int64_t itemId = 0;
  std::string title;
  std::vector<std::string> passages;
};

}  // namespace

// Works in three steps: group the hits by item, read the items' facts in one database read, then
// write one block per source. Numbers follow the first appearance of an item, not its id: hits of
// items 9, 5, 9 with startingIndex 4 give item 9 as [#4] with two passages and item 5 as [#5].
asio::awaitable<ContextFormattingResult> ChatController::formatContext(Hits hits, std::string /*question*/,
                                                                       ContextAssemblyMode mode,
                                                                       std::int64_t startingIndex,
                                                                       std::optional<std::string> notice) {
  assertOnQueue("formatContext(from:question:mode:startingIndex:notice:)");
  std::vector<std::string> lines{std::string(kNumberedHeading)};
  if (notice) {
    // A notice of nothing but whitespace counts as no notice, so no stray blank line appears under
    // the heading.
    std::string trimmed = trimWhitespaceAndNewlines(*notice);
    if (!trimmed.empty()) {
      lines.emplace_back();
      lines.push_back(std::move(trimmed));
    }
  }
  // Without hits there is nothing to number, so the database is not read and the citations stay
  // empty; a notice added above still shows.
  if (hits.empty()) {
    lines.emplace_back();
    lines.emplace_back(kNumberedNoNotes);
    co_return ContextFormattingResult{joinedNumberedLines(lines), {}, false};
  }

  std::vector<NumberedSource> sources;
  std::map<std::int64_t, std::size_t> sourceByItemId;
  for (const Hit& hit : hits) {
    // sources.size() is the index the new source is about to get. For an item already seen,
    // try_emplace leaves the map alone and placed points to its earlier index, so the passage
    // joins that block.
    auto [placed, inserted] = sourceByItemId.try_emplace(hit.itemId, sources.size());
    if (inserted) {
      // Only an empty title falls back; one of blanks stays as it came.
      sources.push_back({hit.itemId, hit.title.empty() ? std::string("Untitled Note") : hit.title, {}});
    }
    std::string passage = trimWhitespaceAndNewlines(hit.content);
    sources[placed->second].passages.push_back(passage.empty() ? std::string("(Empty chunk)")
                                                               : std::move(passage));
  }

  const std::string lang(rawValue(LanguageSettings::current(defaults_)));
  // Summaries are read only in the initial mode; otherwise entry.summary stays empty and the
  // summary section is left out.
  const bool withSummaries = mode == ContextAssemblyMode::initial;
  std::vector<std::int64_t> itemIds;
  for (const NumberedSource& source : sources) itemIds.push_back(source.itemId);
  // The lambda owns its ids and language and returns its facts by value, so it touches neither the
  // controller nor the local sources while the read runs.
  auto readFacts = [ids = std::move(itemIds), lang, withSummaries](SourcesDatabase& database) {
    std::map<std::int64_t, NumberedItemFacts> facts;
    for (const std::int64_t id : ids) {
      NumberedItemFacts entry;
      if (withSummaries) {
        if (auto stored = database.knowledge().getItemSummary(id, lang))
          entry.summary = std::move(stored->summary);
      }
      if (const std::optional<Item> item = database.items().getItemById(id)) {
        entry.modifiedAt = item->modifiedAt;
        const nlohmann::json metadata = item->metadata.value_or(nlohmann::json::object());
        if (YouTubeMetadata::isYouTube(metadata)) entry.videoId = YouTubeMetadata::videoId(metadata);
      }
      facts.insert_or_assign(id, std::move(entry));
    }
    return facts;
  };
  auto reading = database_.performRead(std::move(readFacts));
  const std::map<std::int64_t, NumberedItemFacts> facts = co_await std::move(reading);

  // Taken once, so that all modified lines of this context are measured against the same moment.
  const Date now = clock_.wallNow();
  ContextFormattingResult result;
  for (std::size_t position = 0; position < sources.size(); ++position) {
    const NumberedSource& source = sources[position];
    const std::int64_t number = startingIndex + static_cast<std::int64_t>(position);
    const auto found = facts.find(source.itemId);
    // An item without facts still gets its block and number, with the default date and no video,
    // so the numbering has no gaps.
    const NumberedItemFacts entry = found != facts.end() ? found->second : NumberedItemFacts{};
    // The citation carries the same number as the block heading below, which is what ties a [#n]
    // in the text to its item. It keeps the title as grouped, while the heading gets the
    // single-line form.
    result.citations.push_back(Citation{number, source.itemId, source.title, entry.videoId});

    lines.emplace_back();
    lines.push_back("[#" + numberedDecimal(number) + "] " + singleLineHeadingTitle(source.title));
    lines.emplace_back();
    lines.push_back(formatModifiedLine(entry.modifiedAt, now));
    lines.emplace_back();
    lines.emplace_back("[Retrieved passages]");
    for (std::size_t index = 0; index < source.passages.size(); ++index) {
      // A bare quote mark parts two passages; an empty line here would end the quote in Markdown.
      if (index > 0) lines.emplace_back(">");
      appendQuotedLines(source.passages[index], lines);
    }
    if (entry.summary) {
      const std::string summary = trimWhitespaceAndNewlines(*entry.summary);
      // A blank summary or a stored failure placeholder is dropped together with its label, so the
      // text never shows an empty [Summary] section.
      if (!summary.empty() && !SummaryService::isMicroSummaryFailurePlaceholder(summary)) {
        lines.emplace_back();
        lines.emplace_back("[Summary]");
        lines.push_back(summary);
      }
    }
  }
  result.text = joinedNumberedLines(lines);
  result.hasYouTube = std::any_of(result.citations.begin(), result.citations.end(),
                                  [](const Citation& citation) { return citation.videoId.has_value(); });
  co_return result;
}

// Takes the text apart and rebuilds it, so that the notice lands between the one heading and the
// body. Citations and the video flag are copied unchanged, because the numbers in the body do not
// change. A missing or blank notice returns the context as it came.
ContextFormattingResult ChatController::contextByAddingNotice(const std::optional<std::string>& notice,
                                                              const ContextFormattingResult& context) {
  if (!notice) return context;
  const std::string trimmed = trimWhitespaceAndNewlines(*notice);
  if (trimmed.empty()) return context;
  const std::vector<std::string> body = contextBodyLines(context.text);
  std::vector<std::string> lines{std::string(kNumberedHeading), "", trimmed, ""};
  // contextBodyLines reports the no-notes sentence as an empty body, so it has to be written again
  // below the notice.
  if (body.empty()) {
    lines.emplace_back(kNumberedNoNotes);
  } else {
    lines.insert(lines.end(), body.begin(), body.end());
  }
  return ContextFormattingResult{joinedNumberedLines(lines), context.citations, context.hasYouTube};
}

// Splits the text into lines and drops the heading and the blank lines after it: "### Context",
// "", "[#1] A" becomes just "[#1] A". Text without the heading keeps its first line unless that is
// blank. Blank lines further down stay, as they separate the parts of a block.
std::vector<std::string> ChatController::contextBodyLines(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // Runs at least once, even for empty text, so pieces[0] exists when the heading is checked
    // below.
    pieces.emplace_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t first = 0;
  if (trimWhitespaceAndNewlines(pieces[0]) == kNumberedHeading) first = 1;
  while (first < pieces.size() && isBlank(pieces[first])) ++first;
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
  // Only a body that consists of this one sentence counts as empty; with a notice before it, the
  // lines are returned as they are.
  if (pieces.size() == 1 && pieces[0] == kNumberedNoNotes) return {};
  return pieces;
}

// Removes the chunks of items whose full text is supplied elsewhere and keeps the order of the
// rest.
ChatController::Hits ChatController::filteredRetrievedHits(
    const Hits& hits, const std::set<std::int64_t>& fullyIncludedItemIds) {
  if (fullyIncludedItemIds.empty()) return hits;
  Hits kept;
  for (const Hit& hit : hits) {
    if (fullyIncludedItemIds.count(hit.itemId) == 0) kept.push_back(hit);
  }
  return kept;
}

// Joins the bodies under a single heading, each after an empty line. Source numbers are copied as
// they stand, so the contexts must already have been formatted with starting indexes that do not
// overlap. When no text has a body, the result is the heading alone.
std::string ChatController::combineContextTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> lines{std::string(kNumberedHeading)};
  for (const std::string& text : texts) {
    const std::vector<std::string> body = contextBodyLines(text);
    if (body.empty()) continue;
    lines.emplace_back();
    lines.insert(lines.end(), body.begin(), body.end());
  }
  return joinedNumberedLines(lines);
}

}  // namespace quorvel
