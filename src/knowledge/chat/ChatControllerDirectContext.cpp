// The chat controller's direct context: explicitly chosen items quoted in full while their texts fit
// the direct-context budget, else condensed to a share of it per item (summary and excerpts); the
// plain form of a caller's own context text; and the small text functions that the numbered
// retrieval context shares (quoted lines, the modified line, local days and day ages).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/net/YouTubeMetadata.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/SummaryService.h"
#include "knowledge/chat/ChatCalendar.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatSessionStateFormats.h"
#include "platform/JsonNesting.h"

namespace quorvel {
namespace {

using Date = ChatController::Date;

// Also the mark by which formatPlainOverrideContext recognises text that already carries its
// heading.
constexpr std::string_view kDirectHeading = "### Context";
constexpr std::string_view kDirectNoNotes = "### Context\n\nNo relevant notes found.";
constexpr std::string_view kDirectUntitled = "Untitled Note";
// The dense search over the chosen items asks for this many chunks per item, and never fewer than
// the floor, so one item with many close chunks cannot crowd out the others entirely.
constexpr std::int64_t kRelevantChunksPerItem = 6;
constexpr std::int64_t kRelevantChunksFloor = 12;

// An empty entry becomes a blank line, which is how the callers separate their sections. No line
// break follows the last entry.
std::string joinedDirectLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) text += '\n';
    text += lines[index];
  }
  return text;
}

std::string directDecimal(std::int64_t value) {
  // Enough for any 64-bit value, which needs at most 19 digits and a sign.
  char buffer[24];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string("0");
}

// At least `width` digits, zero-padded; a negative value keeps its sign inside the width.
std::string directPaddedDecimal(int value, int width) {
  // Widened before negating, since the smallest int has no positive counterpart. With a width of
  // 4, -5 gives "-005"; a number longer than the width is not cut.
  std::string digits = directDecimal(value < 0 ? -static_cast<std::int64_t>(value) : value);
  const int padWidth = value < 0 ? width - 1 : width;
  if (static_cast<int>(digits.size()) < padWidth) digits.insert(0, padWidth - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

// The byte length of the line break at the start of the text: U+000A to U+000D, U+0085, U+2028 or
// U+2029; 0 for anything else.
std::size_t directLineBreakLength(std::string_view text) {
  // Measures one break only, so a carriage return followed by a line feed counts as two breaks of
  // one byte. The size tests keep a sequence cut off at the end of the text from being read past
  // its end.
  if (text.empty()) return 0;
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte >= 0x0A && byte <= 0x0D) return 1;
  if (text.size() >= 2 && byte == 0xC2 && static_cast<unsigned char>(text[1]) == 0x85) return 2;
  if (text.size() >= 3 && byte == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80) {
    const auto third = static_cast<unsigned char>(text[2]);
    if (third == 0xA8 || third == 0xA9) return 3;
  }
  return 0;
}

// The pieces between line breaks, empty ones kept.
std::vector<std::string_view> directLinesSplitAtLineBreaks(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t length = directLineBreakLength(text.substr(position));
    if (length == 0) {
      // Stepping by bytes is enough in valid UTF-8: the bytes that start a break never occur in
      // the middle of another character.
      ++position;
      continue;
    }
    pieces.push_back(text.substr(start, position - start));
    position += length;
    start = position;
  }
  // Adds what follows the last break, even when empty, so the result has at least one piece.
  // "a\n\nb" gives "a", "" and "b".
  pieces.push_back(text.substr(start));
  return pieces;
}

// Local midnight of the date's day; none when the calendar fails.
std::optional<UDate> directContextStartOfDay(icu::GregorianCalendar& calendar, Date date) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU calls do nothing once the status holds a failure, so one test at the end covers them. The
  // caller's calendar is left at the new time and must be set again before further use.
  calendar.setTime(chatCalendarMillis(date), status);
  calendar.set(UCAL_HOUR_OF_DAY, 0);
  calendar.set(UCAL_MINUTE, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
  const UDate start = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return start;
}

// The row's metadata as a JSON object; none when absent, unreadable or of another kind.
std::optional<nlohmann::json> directContextMetadata(const std::optional<std::string>& metadataJSON) {
  if (!metadataJSON) return std::nullopt;
  nlohmann::json parsed = platform::parseBoundedJson(*metadataJSON);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The file name without its extension of the metadata's "filepath", when that is a non-empty text.
std::string directContextFileStem(const std::optional<nlohmann::json>& metadata) {
  if (!metadata) return "";
  const auto found = metadata->find("filepath");
  if (found == metadata->end() || !found->is_string()) return "";
  std::string path = found->get<std::string>();
  // A folder path names its last folder, as it does without the trailing separator.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return "";
  // Only the last extension goes: "/notes/plan.v2.md" gives "plan.v2". A lone "/" has an empty
  // stem, so the title falls through to the next candidate.
  return std::filesystem::path(path).stem().string();
}

// Takes the first usable name: the stored title, the file stem, the display name, the stable id,
// then a fixed text. Blank titles and display names count as missing, and the result is never
// empty.
std::string directContextTitle(const ChatStore::ChatContextItemRow& row,
                               const std::optional<nlohmann::json>& metadata) {
  if (std::string title = trimWhitespaceAndNewlines(row.title); !title.empty()) return title;
  if (std::string stem = directContextFileStem(metadata); !stem.empty()) return stem;
  if (std::string name = trimWhitespaceAndNewlines(row.displayName); !name.empty()) return name;
  if (!isBlank(row.stableId)) return row.stableId;
  return std::string(kDirectUntitled);
}

// Gives a line such as "[#2] **Note: Plan**". The number must equal the one in the item's
// Citation, and callers first flatten the title so that the header stays on one line.
std::string directContextHeader(std::int64_t number, std::string_view title) {
  return "[#" + directDecimal(number) + "] **Note: " + std::string(title) + "**";
}

// Null when the item has no entry. The pointer leads into the map and holds only while that entry
// stays there.
const std::string* directContextText(const std::map<std::int64_t, std::string>& texts, std::int64_t itemId) {
  const auto found = texts.find(itemId);
  return found != texts.end() ? &found->second : nullptr;
}

}  // namespace

// Chooses between three forms. Without ids, or when none of them can be loaded, the caller's own
// text is formatted. Otherwise the items are quoted in full if their texts together fit the
// budget, and condensed if not. Ids that are not found are dropped here, so the numbering further
// on has no gaps.
asio::awaitable<DirectContextFormattingResult> ChatController::formatDirectContext(
    std::vector<std::int64_t> itemIds, std::string fallbackText, std::string question,
    std::optional<std::vector<float>> queryEmbedding) {
  assertOnQueue("formatDirectContext(itemIds:fallbackText:question:queryEmbedding:)");
  // Captures a coroutine parameter by reference. That holds across the awaits because parameters
  // taken by value live in the coroutine's frame.
  const auto plain = [&fallbackText] {
    DirectContextFormattingResult result;
    result.context = formatPlainOverrideContext(fallbackText);
    return result;
  };
  const std::vector<std::int64_t> ids = ChatSessionStateFormats::dedupeItemIdsPreservingOrder(itemIds);
  if (ids.empty()) co_return plain();

  auto loadingItems = loadOverrideContextItemsById(ids);
  const OverrideItemsById loaded = co_await std::move(loadingItems);
  std::vector<OverrideContextItemData> items;
  std::vector<std::int64_t> foundIds;
  // Walks the ids rather than the loaded map so that the items keep the order in which they were
  // chosen.
  for (const std::int64_t id : ids) {
    const auto found = loaded.find(id);
    if (found == loaded.end()) continue;
    items.push_back(found->second);
    foundIds.push_back(id);
  }
  if (items.empty()) co_return plain();

  auto loadingSummaries = loadDirectContextSummariesById(foundIds);
  TextByItemId summaries = co_await std::move(loadingSummaries);
  TextByItemId trimmedContent;
  std::int64_t total = 0;
  for (const OverrideContextItemData& item : items) {
    // Trimmed once and shared by both forms, so the texts measured here are the texts quoted
    // later. Summaries, headings and quote marks do not count towards the total.
    std::string trimmed = trimWhitespaceAndNewlines(item.content);
    total += characterCount(trimmed);
    trimmedContent.insert_or_assign(item.itemId, std::move(trimmed));
  }
  // A negative budget acts as 0, which only items without any text can meet. Contents of 300 and
  // 500 characters are quoted in full with a budget of 800 and condensed with 799.
  const std::int64_t budget = std::max<std::int64_t>(directContextCharacterBudget_, 0);
  if (budget >= total) co_return formatFullDirectContext(items, summaries, trimmedContent, budget);
  auto condensing =
      formatCondensedDirectContext(std::move(items), std::move(summaries), std::move(trimmedContent), budget,
                                   std::move(question), std::move(queryEmbedding));
  co_return co_await std::move(condensing);
}

// Text that already starts with the heading is passed on trimmed, since quoting it would add a
// second heading and put the first inside a quote. Blank text gives the fixed no-notes message.
ContextFormattingResult ChatController::formatPlainOverrideContext(std::string_view text) {
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  ContextFormattingResult result;
  if (trimmed.empty()) {
    result.text = std::string(kDirectNoNotes);
  } else if (trimmed.starts_with(kDirectHeading)) {
    result.text = trimmed;
  } else {
    std::vector<std::string> lines{std::string(kDirectHeading), ""};
    appendQuotedLines(trimmed, lines);
    result.text = joinedDirectLines(lines);
  }
  return result;
}

// Expects a budget that covers all the contents, which formatDirectContext has checked: it leaves
// out summaries for lack of room, never content.
DirectContextFormattingResult ChatController::formatFullDirectContext(
    const std::vector<OverrideContextItemData>& items, const TextByItemId& summariesById,
    const TextByItemId& trimmedContentById, std::int64_t budget) const {
  DirectContextFormattingResult result;
  std::vector<std::string> lines{std::string(kDirectHeading)};
  std::int64_t running = 0;
  // All contents are counted before the first summary, so a summary cannot take room that a later
  // item's text needs. With a budget of 1000 and contents of 700, a summary of 200 fits (900), one
  // of 150 is skipped (1050) and a later one of 100 still fits (1000).
  for (const auto& [itemId, content] : trimmedContentById) running += characterCount(content);
  const Date now = clock_.wallNow();
  std::int64_t number = 0;
  for (const OverrideContextItemData& item : items) {
    ++number;
    lines.emplace_back();
    lines.push_back(directContextHeader(number, singleLineHeadingTitle(item.title)));
    lines.push_back(formatModifiedLine(item.modifiedAt, now));
    if (const std::string* summary = directContextText(summariesById, item.itemId)) {
      const std::int64_t count = characterCount(*summary);
      if (running + count <= budget) {
        lines.emplace_back();
        lines.emplace_back("[Summary]");
        lines.push_back(*summary);
        running += count;
      }
    }
    lines.emplace_back();
    lines.emplace_back("[Full content]");
    const std::string* content = directContextText(trimmedContentById, item.itemId);
    // An item without text still gets its header and citation and counts as used.
    if (content == nullptr || content->empty()) {
      lines.emplace_back("> (Empty note)");
    } else {
      appendQuotedLines(*content, lines);
    }
    result.context.citations.push_back(Citation{number, item.itemId, item.title, item.videoId});
    result.usedIds.push_back(item.itemId);
    result.fullyIncludedItemIds.insert(item.itemId);
  }
  result.context.text = joinedDirectLines(lines);
  result.context.hasYouTube =
      std::any_of(result.context.citations.begin(), result.context.citations.end(),
                  [](const Citation& citation) { return citation.videoId.has_value(); });
  return result;
}

// Divides the budget anew for each item, so characters one item leaves unused pass to those after
// it. With 900 for three items the first may use 300; if it uses 100, the second may use 800 / 2 =
// 400.
asio::awaitable<DirectContextFormattingResult> ChatController::formatCondensedDirectContext(
    std::vector<OverrideContextItemData> items, TextByItemId summariesById, TextByItemId trimmedContentById,
    std::int64_t budget, std::string question, std::optional<std::vector<float>> queryEmbedding) {
  assertOnQueue(
      "formatCondensedDirectContext(items:summariesById:trimmedContentById:budget:question:queryEmbedding:)");
  std::vector<std::int64_t> itemIds;
  for (const OverrideContextItemData& item : items) itemIds.push_back(item.itemId);
  // The chunks are loaded first because the relevance search looks at them to decide whether to
  // run. It receives a copy, as the excerpts below still read the originals.
  auto loadingChunks = loadDirectContextChunksById(itemIds);
  ContextChunkTextsByItemId chunksById = co_await std::move(loadingChunks);
  auto loadingRelevant = loadRelevantDirectContextChunksById(itemIds, std::move(question), chunksById,
                                                             std::move(queryEmbedding));
  const HitsByItemId relevantById = co_await std::move(loadingRelevant);

  DirectContextFormattingResult result;
  std::vector<std::string> lines{std::string(kDirectHeading), "",
                                 "> (Direct context condensed for model budget)"};
  const Date now = clock_.wallNow();
  const std::int64_t itemCount = static_cast<std::int64_t>(items.size());
  std::int64_t consumed = 0;
  for (std::int64_t position = 0; position < itemCount; ++position) {
    const OverrideContextItemData& item = items[static_cast<std::size_t>(position)];
    const std::int64_t remaining = budget - consumed;
    const std::int64_t left = itemCount - position;
    // Not even one character for each item still to come: they are all left out.
    if (remaining < left) break;
    // Items are only ever dropped from the end, by the break above, so the numbers run from 1
    // without gaps and match the citations.
    const std::int64_t number = position + 1;
    lines.emplace_back();
    lines.push_back(directContextHeader(number, singleLineHeadingTitle(item.title)));
    lines.push_back(formatModifiedLine(item.modifiedAt, now));

    // At least 1, because the break above ends the loop when fewer characters than items remain.
    const std::int64_t share = std::max<std::int64_t>(remaining, 0) / left;
    std::int64_t summaryUsed = 0;
    if (const std::string* summary = directContextText(summariesById, item.itemId)) {
      // The summary gets at most a third of the share: with 300 that is 100 characters. A share
      // below 3 gives a limit of 0, and the summary is left out together with its heading.
      const std::int64_t limit = std::min(characterCount(*summary), share / 3);
      if (limit >= 1) {
        lines.emplace_back();
        lines.emplace_back("[Summary]");
        lines.push_back(clampText(*summary, limit));
        // Charges the limit, although clampText may return a little less after trimming. The count
        // can therefore be too high but not too low.
        summaryUsed = limit;
      }
    }
    // What the summary leaves goes to the excerpts: a share of 300 with a summary of 80 leaves
    // 220.
    const std::int64_t excerptBudget = std::max<std::int64_t>(share - summaryUsed, 0);
    const std::string* content = directContextText(trimmedContentById, item.itemId);
    const auto chunks = chunksById.find(item.itemId);
    const auto relevant = relevantById.find(item.itemId);
    const std::vector<std::string> excerpts = directContextExcerpts(
        item.itemId, content != nullptr ? std::string_view(*content) : std::string_view(),
        chunks != chunksById.end() ? chunks->second : std::vector<ContextChunkText>{},
        relevant != relevantById.end() ? relevant->second : Hits{}, excerptBudget);

    lines.emplace_back();
    lines.emplace_back("[Condensed content]");
    std::int64_t used = summaryUsed;
    if (excerpts.empty()) {
      lines.emplace_back("> (Content omitted for context budget)");
    } else {
      for (std::size_t index = 0; index < excerpts.size(); ++index) {
        // A bare quote mark separates two excerpts while keeping them in one Markdown quote. Quote
        // marks and headings are not charged to the budget, so the finished text is longer than
        // the count in `consumed`.
        if (index > 0) lines.emplace_back(">");
        appendQuotedLines(excerpts[index], lines);
        used += characterCount(excerpts[index]);
      }
    }
    lines.emplace_back("> (Content condensed for context budget)");
    result.context.citations.push_back(Citation{number, item.itemId, item.title, item.videoId});
    result.usedIds.push_back(item.itemId);
    result.condensedItemIds.insert(item.itemId);
    consumed += used;
  }

  // Recorded before the early return below, so a run in which no item fitted is logged too. The
  // entry holds counts, not the notes' text.
  automationLog_.record(
      UIAutomationEvent::Kind::chatBudget,
      {{"phase", "direct-context-condensed"},
       {"requestedItemCount", directDecimal(itemCount)},
       {"usedItemCount", directDecimal(static_cast<std::int64_t>(result.usedIds.size()))},
       {"consumedCharacters", directDecimal(consumed)},
       {"directBudgetCharacters", directDecimal(budget)},
       {"condensedItemCount", directDecimal(static_cast<std::int64_t>(result.condensedItemIds.size()))}});

  // Starts from a fresh result because `lines` already holds the heading and the condensed notice,
  // which would otherwise stand above nothing.
  if (result.usedIds.empty()) {
    DirectContextFormattingResult none;
    none.context.text = std::string(kDirectNoNotes);
    co_return none;
  }
  result.context.text = joinedDirectLines(lines);
  // Read from the citations, not from `items`, so an item left out for lack of budget cannot set
  // the flag.
  result.context.hasYouTube =
      std::any_of(result.context.citations.begin(), result.context.citations.end(),
                  [](const Citation& citation) { return citation.videoId.has_value(); });
  co_return result;
}

// Settles each item's title and video id here, so the formatting functions need neither the row
// nor its metadata. Ids without a row are missing from the result.
asio::awaitable<ChatController::OverrideItemsById> ChatController::loadOverrideContextItemsById(
    std::vector<std::int64_t> itemIds) {
  auto readRows = [ids = std::move(itemIds)](SourcesDatabase& database) {
    return database.knowledge().chat().getChatContextItems(ids);
  };
  auto reading = database_.performRead(std::move(readRows));
  const std::vector<ChatStore::ChatContextItemRow> rows = co_await std::move(reading);
  OverrideItemsById items;
  for (const ChatStore::ChatContextItemRow& row : rows) {
    const std::optional<nlohmann::json> metadata = directContextMetadata(row.metadataJSON);
    // Missing or unusable metadata becomes an empty object, so the checks below are given an
    // object in either case.
    const nlohmann::json object = metadata.value_or(nlohmann::json::object());
    OverrideContextItemData item;
    item.itemId = row.itemId;
    item.title = directContextTitle(row, metadata);
    item.content = row.content;
    item.modifiedAt = row.modifiedAt;
    if (YouTubeMetadata::isYouTube(object)) item.videoId = YouTubeMetadata::videoId(object);
    items.insert_or_assign(row.itemId, std::move(item));
  }
  co_return items;
}

// Looks up summaries in the current language setting. The full summary is preferred, and the other
// is used when the full one is missing, blank or a failure placeholder. An item with neither gets
// no entry, which the formatting functions take as having no summary.
asio::awaitable<ChatController::TextByItemId> ChatController::loadDirectContextSummariesById(
    std::vector<std::int64_t> itemIds) {
  const std::string lang(rawValue(LanguageSettings::current(defaults_)));
  auto readSummaries = [ids = std::move(itemIds), lang](SourcesDatabase& database) {
    return database.knowledge().chat().getChatContextSummaries(ids, lang);
  };
  auto reading = database_.performRead(std::move(readSummaries));
  const std::map<std::int64_t, ChatStore::ChatContextSummaries> stored = co_await std::move(reading);
  TextByItemId summaries;
  for (const auto& [itemId, entry] : stored) {
    std::optional<std::string> usable = cleanDirectContextSummary(entry.fullSummary);
    if (!usable) usable = cleanDirectContextSummary(entry.summary);
    if (usable) summaries.insert_or_assign(itemId, std::move(*usable));
  }
  co_return summaries;
}

asio::awaitable<ChatController::ContextChunkTextsByItemId> ChatController::loadDirectContextChunksById(
    std::vector<std::int64_t> itemIds) {
  auto readChunks = [ids = std::move(itemIds)](SourcesDatabase& database) {
    return database.knowledge().chat().getChatContextChunkTexts(ids);
  };
  auto reading = database_.performRead(std::move(readChunks));
  co_return co_await std::move(reading);
}

// Every way out without hits returns an empty map, which makes directContextExcerpts turn to the
// stored chunks or the text.
asio::awaitable<ChatController::HitsByItemId> ChatController::loadRelevantDirectContextChunksById(
    std::vector<std::int64_t> itemIds, std::string question, ContextChunkTextsByItemId chunksById,
    std::optional<std::vector<float>> queryEmbedding) {
  assertOnQueue("loadRelevantDirectContextChunksById(itemIds:question:chunksById:queryEmbedding:)");
  const bool anyChunk = std::any_of(chunksById.begin(), chunksById.end(),
                                    [](const auto& entry) { return !entry.second.empty(); });
  // Tested before the embedding, so no query is embedded when no item has stored chunks or the
  // question is blank.
  if (!anyChunk || isBlank(question)) co_return HitsByItemId{};

  // A failed embedding or search only costs the relevance order: the excerpts then come from the
  // stored chunks or the text. A cancelled send still ends.
  std::vector<float> vector;
  if (queryEmbedding) {
    // An embedding supplied by the caller is used as it is, and the question is then not embedded
    // again.
    vector = std::move(*queryEmbedding);
  } else {
    try {
      auto embedding = embedQuery(std::move(question));
      vector = co_await std::move(embedding);
    } catch (...) {
      if (isCancellationError(std::current_exception())) throw;
      co_return HitsByItemId{};
    }
  }
  // One item asks for 6, raised to 12; five items ask for 30. This has to come before the search
  // call, which moves `itemIds` away.
  const std::int64_t limit = std::max<std::int64_t>(
      kRelevantChunksPerItem * static_cast<std::int64_t>(itemIds.size()), kRelevantChunksFloor);
  Hits hits;
  try {
    auto search = denseSearchItemIds(std::move(itemIds), std::move(vector), limit);
    hits = co_await std::move(search);
  } catch (...) {
    if (isCancellationError(std::current_exception())) throw;
    co_return HitsByItemId{};
  }
  HitsByItemId grouped;
  // Appending keeps each item's hits in the order the search returned them, and the excerpts
  // follow that order.
  for (Hit& hit : hits) grouped[hit.itemId].push_back(std::move(hit));
  co_return grouped;
}

// Gives none for a missing or blank summary and for the placeholder of a failed one, so that such
// text is not quoted as a summary.
std::optional<std::string> ChatController::cleanDirectContextSummary(
    const std::optional<std::string>& summary) {
  if (!summary) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*summary);
  if (trimmed.empty() || SummaryService::isMicroSummaryFailurePlaceholder(trimmed)) return std::nullopt;
  return trimmed;
}

// Uses one source and does not mix them: the relevant hits if there are any, else a sample of the
// stored chunks, else the item's text. Hits all go on to share the budget, while chunks are first
// narrowed by firstMiddleLast.
std::vector<std::string> ChatController::directContextExcerpts(std::int64_t /*itemId*/,
                                                               std::string_view content,
                                                               const std::vector<ContextChunkText>& chunks,
                                                               const Hits& relevantChunks,
                                                               std::int64_t budget) {
  if (budget <= 0) return {};
  if (!relevantChunks.empty()) {
    std::vector<std::string> texts;
    for (const Hit& hit : relevantChunks) texts.push_back(hit.content);
    return boundedExcerpts(texts, budget);
  }
  if (chunks.empty()) return paragraphAlignedExcerpts(content, budget);
  std::vector<ContextChunkText> ordered = chunks;
  // firstMiddleLast picks by position, so the chunks must be in document order first. The sort
  // works on a copy because the caller's list is const; equal indexes keep their order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const ContextChunkText& a, const ContextChunkText& b) {
    return a.chunkIndex < b.chunkIndex;
  });
  std::vector<std::string> texts;
  for (const ContextChunkText& chunk : firstMiddleLast(ordered)) texts.push_back(chunk.content);
  return boundedExcerpts(texts, budget);
}

// Treats each line that is not blank as a paragraph and quotes a selection of them. Blank lines
// are removed before the selection so that none of them can be picked.
std::vector<std::string> ChatController::paragraphAlignedExcerpts(std::string_view content,
                                                                  std::int64_t budget) {
  const std::string trimmed = trimWhitespaceAndNewlines(content);
  if (budget <= 0 || trimmed.empty()) return {};
  std::vector<std::string> lines;
  for (const std::string_view line : directLinesSplitAtLineBreaks(trimmed)) {
    std::string kept = trimWhitespaceAndNewlines(line);
    if (!kept.empty()) lines.push_back(std::move(kept));
  }
  if (!lines.empty()) return boundedExcerpts(firstMiddleLast(lines), budget);
  return {clampText(trimmed, budget)};
}

// Shares the budget evenly and passes on what short excerpts leave. With 100 for lengths 10, 80
// and 80, the first may use 33 but needs 10, the second gets 90 / 2 = 45 and the third the last
// 45.
std::vector<std::string> ChatController::boundedExcerpts(const std::vector<std::string>& excerpts,
                                                         std::int64_t budget) {
  if (budget < 1) return {};
  std::vector<std::string> candidates;
  // Blank excerpts are removed before counting, since each would otherwise lower the share of the
  // others.
  for (const std::string& excerpt : excerpts) {
    std::string trimmed = trimWhitespaceAndNewlines(excerpt);
    if (!trimmed.empty()) candidates.push_back(std::move(trimmed));
  }
  std::vector<std::string> kept;
  std::int64_t remaining = budget;
  const std::int64_t count = static_cast<std::int64_t>(candidates.size());
  for (std::int64_t index = 0; index < count; ++index) {
    if (remaining < 1) break;
    const std::int64_t left = count - index;
    // With fewer characters than excerpts, each gets one until none are left: a budget of 2 for
    // three excerpts keeps two of one character.
    const std::int64_t share = remaining < left ? 1 : remaining / left;
    std::string clamped = clampText(candidates[static_cast<std::size_t>(index)], share);
    if (clamped.empty()) continue;
    // Subtracts the real length, not the share, which is what lets unused characters reach the
    // later excerpts.
    remaining -= characterCount(clamped);
    kept.push_back(std::move(clamped));
  }
  return kept;
}

// Trims again after the cut, so the result can be shorter than the limit: "one two" with a limit
// of 4 gives "one". Nothing marks the cut.
std::string ChatController::clampText(std::string_view text, std::int64_t limit) {
  if (limit < 1) return "";
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  const std::string_view prefix = characterPrefix(trimmed, limit);
  // Both sizes are in bytes, and an equal size means that the prefix is the whole text.
  if (prefix.size() == trimmed.size()) return trimmed;
  return trimWhitespaceAndNewlines(prefix);
}

// Every line gets its own mark so that the whole text stays inside the quote: "a\n\nb" adds "> a",
// ">" and "> b". Empty text adds a single ">". The lines are appended, and what the list already
// holds stays.
void ChatController::appendQuotedLines(std::string_view text, std::vector<std::string>& lines) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    lines.push_back(piece.empty() ? std::string(">") : "> " + std::string(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Both parts use the time zone from timeZoneId_, so the printed day and its age refer to the same
// local calendar.
std::string ChatController::formatModifiedLine(Date date, Date referenceDate) const {
  return "Modified: " + formatLocalDay(date) + " (" + relativeDayAgeDescription(date, referenceDate) + ")";
}

// The outer values change only when all fields were read, so a missing calendar or a failed read
// gives "0000-00-00" rather than a partly filled day.
std::string ChatController::formatLocalDay(Date date) const {
  int year = 0;
  int month = 0;
  int day = 0;
  if (const std::unique_ptr<icu::GregorianCalendar> calendar = chatCalendar(timeZoneId_())) {
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(chatCalendarMillis(date), status);
    const int localYear = calendar->get(UCAL_YEAR, status);
    // ICU counts months from 0, so January needs the 1 added here.
    const int localMonth = calendar->get(UCAL_MONTH, status) + 1;
    const int localDay = calendar->get(UCAL_DATE, status);
    if (U_SUCCESS(status)) {
      year = localYear;
      month = localMonth;
      day = localDay;
    }
  }
  return directPaddedDecimal(year, 4) + "-" + directPaddedDecimal(month, 2) + "-" +
         directPaddedDecimal(day, 2);
}

// Compares local midnights, so it counts calendar days and not spans of 24 hours: a note changed
// at 23:50 and read at 00:10 is "1 day ago". A calendar failure gives "today".
std::string ChatController::relativeDayAgeDescription(Date date, Date referenceDate) const {
  const std::unique_ptr<icu::GregorianCalendar> calendar = chatCalendar(timeZoneId_());
  if (!calendar) return "today";
  const std::optional<UDate> referenceStart = directContextStartOfDay(*calendar, referenceDate);
  const std::optional<UDate> dateStart = directContextStartOfDay(*calendar, date);
  if (!referenceStart || !dateStart) return "today";
  UErrorCode status = U_ZERO_ERROR;
  // The calendar still stands at the last midnight computed, and the helper's use of it is not
  // part of the result, so the start is set explicitly. fieldDifference then counts forward from
  // this time to the reference, positive for a past date. Counting in calendar days also keeps a
  // day of 23 or 25 hours at a clock change as one day.
  calendar->setTime(*dateStart, status);
  const std::int64_t days = calendar->fieldDifference(*referenceStart, UCAL_DATE, status);
  if (U_FAILURE(status) || days == 0) return "today";
  if (days == 1) return "1 day ago";
  if (days > 1) return directDecimal(days) + " days ago";
  if (days == -1) return "in 1 day";
  // Reached for dates at least two days after the reference: -3 gives "in 3 days".
  return "in " + directDecimal(-days) + " days";
}

// A run of line breaks becomes one space, so "A\r\n\r\nB" gives "A B" and the title cannot break
// the header line. Only the header uses this form; the citations keep the title as loaded.
std::string ChatController::singleLineHeadingTitle(std::string_view title) {
  std::string single;
  single.reserve(title.size());
  bool inBreak = false;
  std::size_t position = 0;
  while (position < title.size()) {
    const std::size_t length = directLineBreakLength(title.substr(position));
    if (length > 0) {
      if (!inBreak) single += ' ';
      inBreak = true;
      position += length;
      continue;
    }
    inBreak = false;
    single += title[position];
    ++position;
  }
  return single;
}

}  // namespace quorvel
