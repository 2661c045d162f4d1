/*
 * Turns stored chat metadata, days, hours and database rows into short display texts. A saved
 * scope goes from JSON text through lenient value readers into a prefixed caption, with plainer
 * wording where a value cannot be read. Day and daypart totals first gather items source by
 * source, then reduce them to a count, the top tags and a demo flag. Overloads without a format
 * take a snapshot of the current settings and hand it to the overload that does the work.
 */
#include "ui/sidebar/SummaryLabelBuilder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include <unicode/gregocal.h>
#include <unicode/stringpiece.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "core/time/DateStringCache.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "platform/JsonNesting.h"

namespace quorvel {
namespace {

constexpr std::string_view kPrefix = "Chatting with: ";

std::string prefixed(std::string_view text) {
  std::string result(kPrefix);
  result += text;
  return result;
}

// The pointer aims into the object passed in and holds only while that object lives. Null means
// the key is absent, which the stored value readers accept.
const nlohmann::json* member(const nlohmann::json::object_t& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

// Base 10 with an optional sign; nothing else may stand in the text, and overflow gives nothing.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = trimmedView(text);
  // std::from_chars takes a minus sign but no plus, so a plus is cut off by hand. The check after
  // it keeps "+-5" from passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping short of the end is a failure too: "12abc" parses as 12 but leaves end at the "a".
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A number's integer value, fractions cut toward zero; nothing when it does not fit.
std::optional<std::int64_t> numberValue(const nlohmann::json& value) {
  // In nlohmann::json, is_number_integer is also true for unsigned values. They are kept out here
  // so that they reach the range check below; 2^63 read as a signed value would turn negative.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto raw = value.get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(raw);
  }
  if (value.is_number_float()) {
    // Truncation turns -2.7 into -2. The range test has to come before the cast, because casting a
    // double that does not fit the integer type is undefined behaviour.
    const double raw = std::trunc(value.get<double>());
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (!std::isfinite(raw) || raw >= 9223372036854775808.0 || raw < -9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(raw);
  }
  return std::nullopt;
}

std::string countText(std::size_t count) {
  return SummaryLabelBuilder::itemCountLabel(static_cast<std::int64_t>(count));
}

const DateStringCache& timeStringsOf(const SummaryLabelFormat& format) {
  return format.timeStrings != nullptr ? *format.timeStrings : DateStringCache::shared();
}

}  // namespace

// timeStrings stays null here, which timeStringsOf resolves to the shared cache once a time text
// is needed.
SummaryLabelFormat SummaryLabelFormat::current() {
  SummaryLabelFormat format;
  format.dateFormat = DateTimeFormatSettings::currentDateFormat();
  format.timeFormat = DateTimeFormatSettings::currentTimeFormat();
  format.localeId = currentLocaleId();
  format.timeZoneId = currentTimeZoneId();
  return format;
}

// ---- Stored chat contexts ----------------------------------------------------------------------

nlohmann::json::object_t SummaryLabelBuilder::decodeStoredContextMetadata(std::string_view text) {
  nlohmann::json parsed = platform::parseBoundedJson(text);
  // Broken text and valid JSON that is no object, such as [1], both give an empty object, so later
  // lookups find absent keys and the captions take their fallbacks.
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  return parsed.get<nlohmann::json::object_t>();
}

std::optional<std::string> SummaryLabelBuilder::storedStringValue(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // A string with nothing left after trimming counts as absent, so a title of spaces cannot put
  // empty quotes into a caption. Numbers become their JSON text, 42 giving "42"; booleans, null,
  // arrays and objects give nothing.
  if (value->is_string()) {
    std::string trimmed = trimWhitespaceAndNewlines(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  if (value->is_number()) return value->dump();
  return std::nullopt;
}

std::optional<std::int64_t> SummaryLabelBuilder::storedIntValue(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // Numbers and strings differ on fractions: 7.9 is cut to 7, while "7.9" gives nothing, because
  // parseInteger must consume the whole text.
  if (value->is_number()) return numberValue(*value);
  if (value->is_string()) return parseInteger(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::vector<std::int64_t> SummaryLabelBuilder::storedIntArray(const nlohmann::json* value) {
  if (value == nullptr) return {};
  if (value->is_array()) {
    const auto& list = value->get_ref<const nlohmann::json::array_t&>();
    std::vector<std::int64_t> result;
    // An empty list passes this test at once and gives an empty result. Numbers that do not fit 64
    // bits are dropped singly.
    if (std::all_of(list.begin(), list.end(),
                    [](const nlohmann::json& entry) { return entry.is_number(); })) {
      for (const auto& entry : list) {
        if (auto number = numberValue(entry)) result.push_back(*number);
      }
      return result;
    }
    if (std::all_of(list.begin(), list.end(),
                    [](const nlohmann::json& entry) { return entry.is_string(); })) {
      for (const auto& entry : list) {
        // Unreadable strings are skipped without rejecting the list: ["1", "x", "3"] gives 1 and
        // 3, and a caption counting them says "2 items".
        if (auto number = parseInteger(entry.get_ref<const std::string&>())) result.push_back(*number);
      }
      return result;
    }
    // A list of mixed kinds is no list of integers.
    return {};
  }
  // A bare value stands for a list of one: 5 and "5" both give {5}.
  if (auto single = storedIntValue(value)) return {*single};
  return {};
}

std::string SummaryLabelBuilder::chatContextDescription(ChatSessionContextType type,
                                                        std::string_view metadataJSON) {
  return chatContextDescription(type, metadataJSON, SummaryLabelFormat::current());
}

std::string SummaryLabelBuilder::chatContextDescription(ChatSessionContextType type,
                                                        std::string_view metadataJSON,
                                                        const SummaryLabelFormat& format) {
  // The caption is built from this metadata alone, with no database lookup. The object must live
  // until the return, since the pointers from member aim into it.
  const nlohmann::json::object_t metadata = decodeStoredContextMetadata(metadataJSON);
  switch (type) {
    case ChatSessionContextType::all:
      return prefixed("Library");
    case ChatSessionContextType::help:
      return prefixed("tessaro Documentation");
    case ChatSessionContextType::item:
      if (auto title = storedStringValue(member(metadata, "title")))
        return prefixed("Item \"" + *title + "\"");
      return prefixed("Current item");
    case ChatSessionContextType::items:
      // Counts the readable ids, duplicates included; a missing key gives "0 items".
      return prefixed(countText(storedIntArray(member(metadata, "itemIds")).size()));
    case ChatSessionContextType::day: {
      const nlohmann::json* date = member(metadata, "date");
      if (date != nullptr && date->is_string()) {
        if (auto formatted = formatStoredDayKey(date->get_ref<const std::string&>(), format)) {
          return prefixed("Day " + *formatted);
        }
      }
      return prefixed("Selected day");
    }
    case ChatSessionContextType::daypart: {
      std::string dayText;
      const nlohmann::json* date = member(metadata, "date");
      if (date != nullptr && date->is_string()) {
        const std::string& raw = date->get_ref<const std::string&>();
        auto formatted = formatStoredDayKey(raw, format);
        // A date that cannot be formatted still shows as its trimmed raw text here, whereas the
        // day case above drops it for "Selected day".
        dayText = formatted ? std::move(*formatted) : trimWhitespaceAndNewlines(raw);
      }
      const auto startHour = storedIntValue(member(metadata, "startHour"));
      const auto endHour = storedIntValue(member(metadata, "endHour"));
      // Both hours are needed; with either missing, the day text built so far is dropped as well.
      if (!startHour || !endHour) return prefixed("Selected time range");
      const std::string range = timeRangeText(*startHour, *endHour, format);
      if (!range.empty()) dayText += " " + range;
      return prefixed(dayText);
    }
    case ChatSessionContextType::tag:
      if (auto name = storedStringValue(member(metadata, "name"))) return prefixed("#" + *name);
      return prefixed("Tag");
    case ChatSessionContextType::search: {
      const std::string count = countText(storedIntArray(member(metadata, "itemIds")).size());
      if (auto query = storedStringValue(member(metadata, "query"))) {
        return prefixed("Search \"" + *query + "\" - " + count);
      }
      return prefixed("Search results - " + count);
    }
    // Shares the return after the switch with any value that matches no case.
    case ChatSessionContextType::unknown:
      break;
  }
  return prefixed("Context unknown");
}

SummaryLabelBuilder::ChatContextDisplay SummaryLabelBuilder::chatContextDisplay(
    const std::optional<RestoredContextState>& state) {
  return chatContextDisplay(state, SummaryLabelFormat::current());
}

SummaryLabelBuilder::ChatContextDisplay SummaryLabelBuilder::chatContextDisplay(
    const std::optional<RestoredContextState>& state, const SummaryLabelFormat& format) {
  // An absent state is shown as the library without a warning, unlike a state whose availability
  // is unknown.
  if (!state) return {prefixed("Library"), std::nullopt};
  switch (state->availability) {
    case RestoredContextState::Availability::available:
      return {chatContextDescription(state->type, state->metadataJSON, format), std::nullopt};
    case RestoredContextState::Availability::partiallyAvailable:
      // The caption still comes from the stored metadata, so its count may include items that are
      // gone; the warning accounts for that.
      return {chatContextDescription(state->type, state->metadataJSON, format), "Some items may be missing."};
    case RestoredContextState::Availability::unknown:
      return {prefixed("Context unknown"), std::nullopt};
    case RestoredContextState::Availability::missing:
      break;
  }
  // An item chat answers from nothing else once its item is gone; other chats fall back to the
  // library.
  return {prefixed("Context no longer available"), state->type == ChatSessionContextType::item
                                                       ? std::string(kItemChatItemMissingWarning)
                                                       : "Library, since original items missing"};
}

// ---- Dates, hours and counts -------------------------------------------------------------------

std::optional<std::string> SummaryLabelBuilder::formatStoredDayKey(std::string_view dayKey) {
  return formatStoredDayKey(dayKey, SummaryLabelFormat::current());
}

// Splits the key at dashes, takes the three numbers as noon of that day in the format's zone, and
// formats that instant. "2024-03-05" gives the pieces 2024, 3 and 5; a key with two or four pieces
// gives nothing.
std::optional<std::string> SummaryLabelBuilder::formatStoredDayKey(std::string_view dayKey,
                                                                   const SummaryLabelFormat& format) {
  const std::string_view trimmed = trimmedView(dayKey);
  if (trimmed.empty()) return std::nullopt;
  std::vector<std::int64_t> pieces;
  std::size_t start = 0;
  // With no dash left, dash becomes size() and the next start is one past it, which ends the loop.
  // A trailing dash leaves start equal to size(), where substr is still valid and gives an empty
  // piece.
  while (start <= trimmed.size()) {
    const std::size_t dash = std::min(trimmed.find('-', start), trimmed.size());
    const std::string_view piece = trimmed.substr(start, dash - start);
    if (!piece.empty()) {
      const auto number = parseInteger(piece);
      // The trimming inside parseInteger must not let spaces around a piece pass.
      if (!number || piece != trimmedView(piece)) return std::nullopt;
      pieces.push_back(*number);
    }
    start = dash + 1;
  }
  if (pieces.size() != 3) return std::nullopt;
  // ICU calendar fields are 32-bit, so larger numbers are turned down before the casts below could
  // change their value.
  for (const std::int64_t piece : pieces) {
    if (piece < std::numeric_limits<std::int32_t>::min() ||
        piece > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  // One zone id serves both the calendar and the formatter; with two different zones, the noon
  // instant could print as a neighbouring day.
  const std::string zoneId = format.timeZoneId.empty() ? currentTimeZoneId() : format.timeZoneId;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)));
  icu::GregorianCalendar calendar(*zone, status);
  if (U_FAILURE(status)) return std::nullopt;
  // A new ICU calendar starts at the present moment. Clearing it removes leftovers such as the
  // milliseconds, which the set call does not touch.
  calendar.clear();
  // ICU months start at 0, so March is passed as 2. Noon keeps clear of clock changes around
  // midnight, when an hour may be missing or repeated. The calendar is lenient by default, so
  // 2024-02-30 rolls on to 1 March.
  calendar.set(static_cast<std::int32_t>(pieces[0]), static_cast<std::int32_t>(pieces[1] - 1),
               static_cast<std::int32_t>(pieces[2]), 12, 0, 0);
  const UDate millis = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  // UDate is a double counting milliseconds since the Unix epoch, which is also where system_clock
  // starts, so the count can be added to a default time_point.
  const auto date = std::chrono::system_clock::time_point{} +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
  const std::string localeId = format.localeId.empty() ? currentLocaleId() : format.localeId;
  // An exception while formatting becomes an empty result, so callers need only handle the one
  // kind of failure.
  try {
    return string(format.dateFormat, date, localeId, zoneId);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string SummaryLabelBuilder::timeRangeText(std::int64_t startHour, std::int64_t endHour) {
  return timeRangeText(startHour, endHour, SummaryLabelFormat::current());
}

std::string SummaryLabelBuilder::timeRangeText(std::int64_t startHour, std::int64_t endHour,
                                               const SummaryLabelFormat& format) {
  // Hours far outside a day cannot be multiplied safely and make no range anyway.
  if (startHour < 0 || endHour < 0 || startHour > 24 || endHour > 24) return {};
  // The table is indexed by minute of the day and the end hour counts in full: hours 6 to 11 give
  // 360 and 719. Equal hours make a one-hour range, 8 and 8 giving 480 and 539.
  const std::int64_t start = startHour * 60;
  const std::int64_t end = endHour * 60 + 59;
  const std::vector<std::string>& texts = timeStringsOf(format).timeStringCache(format.timeFormat);
  // An end hour of 24 passes the check above and gives index 1499, so the table size has the last
  // word. As start is at most end past this line, the one upper bound covers both lookups.
  if (end < start || end >= static_cast<std::int64_t>(texts.size())) return {};
  return texts[static_cast<std::size_t>(start)] + "\u2013" + texts[static_cast<std::size_t>(end)];
}

// Only the three exact pairs below have names of their own; 18 to 23 and every other pair, such as
// 6 to 12, give "evening".
std::string SummaryLabelBuilder::daypartName(std::int64_t startHour, std::int64_t endHour) {
  if (startHour == 0 && endHour == 5) return "night";
  if (startHour == 6 && endHour == 11) return "morning";
  if (startHour == 12 && endHour == 17) return "afternoon";
  return "evening";
}

std::chrono::system_clock::time_point SummaryLabelBuilder::startOfDay(
    std::chrono::system_clock::time_point date, std::string_view timeZoneId) {
  if (timeZoneId.empty()) return startOfLocalDay(*makeCurrentCalendar(), date);
  // The length is passed along because a string_view need not end in a null character. ICU answers
  // an unknown id with a zone that behaves like GMT, not with null, so such an id does not reach
  // the fallback below.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
      icu::StringPiece(timeZoneId.data(), static_cast<std::int32_t>(timeZoneId.size())))));
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(*zone, status);
  // If the calendar cannot be set up, the user's own calendar supplies the day start, possibly in
  // another zone than the one asked for.
  if (U_FAILURE(status)) return startOfLocalDay(*makeCurrentCalendar(), date);
  return startOfLocalDay(calendar, date);
}

std::string SummaryLabelBuilder::itemCountLabel(std::int64_t count) {
  // Only exactly 1 takes the singular, so zero reads "0 items".
  return std::to_string(count) + (count == 1 ? " item" : " items");
}

// The primary text "3 items" with the tags a and b reads "3 items • Top tags: a, b"; without tags
// the primary text stands alone.
std::string SummaryLabelBuilder::composeInfoLine(std::string_view primary,
                                                 const std::vector<std::string>& tags) {
  std::string line(primary);
  if (tags.empty()) return line;
  line += " \u2022 Top tags: ";
  for (std::size_t index = 0; index < tags.size(); ++index) {
    if (index > 0) line += ", ";
    line += tags[index];
  }
  return line;
}

// ---- Aggregates --------------------------------------------------------------------------------

std::vector<Item> SummaryLabelBuilder::itemsForDaySync(SourcesDatabase& db,
                                                       std::chrono::system_clock::time_point date,
                                                       const std::vector<std::string>& sources,
                                                       std::string_view timeZoneId) {
  std::vector<Item> items;
  // A source listed twice is read twice and its items then count twice, as nothing here removes
  // duplicates.
  for (const std::string& source : sources) {
    std::vector<Item> ofSource = db.items().getItemsForDay(source, date, timeZoneId);
    items.insert(items.end(), std::make_move_iterator(ofSource.begin()),
                 std::make_move_iterator(ofSource.end()));
  }
  return items;
}

std::vector<Item> SummaryLabelBuilder::itemsForDaypartSync(SourcesDatabase& db,
                                                           std::chrono::system_clock::time_point day,
                                                           std::int64_t startHour, std::int64_t endHour,
                                                           const std::vector<std::string>& sources,
                                                           std::string_view timeZoneId) {
  std::vector<Item> items;
  if (sources.empty()) return items;
  // Worked out once, so that the hours of every source count from the same instant.
  const auto dayStart = startOfDay(day, timeZoneId);
  for (const std::string& source : sources) {
    // Both ends are included: 6 to 11 makes six reads for each source, and a start after the end
    // makes none.
    for (std::int64_t hour = startHour; hour <= endHour; ++hour) {
      std::vector<Item> ofHour = db.items().getItemsForHour(source, dayStart, hour, timeZoneId);
      items.insert(items.end(), std::make_move_iterator(ofHour.begin()),
                   std::make_move_iterator(ofHour.end()));
    }
  }
  return items;
}

std::vector<std::string> SummaryLabelBuilder::topTagsSync(SourcesDatabase& db,
                                                          const std::vector<Item>& items) {
  std::unordered_map<std::string, std::int64_t> counts;
  std::vector<std::string> order;
  for (const Item& item : items) {
    // Tags are looked up by id, so an item without one adds no tags, although aggregateInfoOf
    // still counts it.
    if (!item.id) continue;
    for (std::string& name : db.knowledge().getTagsForItem(*item.id)) {
      // The increment yields the old count, so a name enters the order only when first met. The
      // map copies its key before the name is moved away.
      if (counts[name]++ == 0) order.push_back(std::move(name));
    }
  }
  // Equal counts keep the order in which the names were first met.
  std::stable_sort(order.begin(), order.end(),
                   [&counts](const std::string& a, const std::string& b) { return counts[a] > counts[b]; });
  // The cut must follow the sort, or a frequent tag met late would be lost. With a and b on one
  // item and b and c on the next, the order is b, a, c.
  if (order.size() > 5) order.resize(5);
  return order;
}

namespace {

SummaryLabelBuilder::AggregateInfo aggregateInfoOf(SourcesDatabase& db, const std::vector<Item>& items) {
  std::vector<std::int64_t> ids;
  for (const Item& item : items) {
    if (item.id) ids.push_back(*item.id);
  }
  SummaryLabelBuilder::AggregateInfo info;
  info.info = SummaryLabelBuilder::composeInfoLine(
      SummaryLabelBuilder::itemCountLabel(static_cast<std::int64_t>(items.size())),
      SummaryLabelBuilder::topTagsSync(db, items));
  // The emptiness check keeps a day without items from being reported as demo content. Items
  // without an id are left out of the query.
  info.allBundledDemo = !ids.empty() && db.items().areAllBundledDemoItems(ids);
  return info;
}

}  // namespace

asio::awaitable<SummaryLabelBuilder::AggregateInfo> SummaryLabelBuilder::aggregateInfoForDay(
    SourcesDatabase& db, std::chrono::system_clock::time_point date, std::vector<std::string> sources,
    std::string timeZoneId) {
  // The lambda owns the sources and the zone id, so they last as long as the read does, while
  // itemsForDaySync gets only a view of the zone id. The database is held by reference and must
  // outlive the awaited read.
  auto read = [date, sources = std::move(sources),
               timeZoneId = std::move(timeZoneId)](SourcesDatabase& database) {
    return aggregateInfoOf(database, itemsForDaySync(database, date, sources, timeZoneId));
  };
  AggregateInfo info = co_await db.performRead(std::move(read));
  co_return info;
}

asio::awaitable<SummaryLabelBuilder::AggregateInfo> SummaryLabelBuilder::aggregateInfoForDaypart(
    SourcesDatabase& db, std::chrono::system_clock::time_point day, std::int64_t startHour,
    std::int64_t endHour, std::vector<std::string> sources, std::string timeZoneId) {
  // Captures its arguments by value for the same reason as aggregateInfoForDay. Hours are passed
  // on unchecked, and a reversed pair simply ends as "0 items".
  auto read = [day, startHour, endHour, sources = std::move(sources),
               timeZoneId = std::move(timeZoneId)](SourcesDatabase& database) {
    return aggregateInfoOf(database,
                           itemsForDaypartSync(database, day, startHour, endHour, sources, timeZoneId));
  };
  AggregateInfo info = co_await db.performRead(std::move(read));
  co_return info;
}

// ---- Tag summaries and item headers ------------------------------------------------------------

std::string SummaryLabelBuilder::composeTagMarkdown(const std::optional<std::string>& status,
                                                    const std::optional<std::string>& chronology,
                                                    const std::optional<std::string>& open) {
  std::string markdown;
  // The separator is added only when earlier text exists, so a skipped first section leaves no
  // empty lines at the top. Blank sections lose their heading too; other texts are added
  // untrimmed.
  const auto add = [&markdown](std::string_view heading, const std::optional<std::string>& text) {
    if (!text || isBlank(*text)) return;
    if (!markdown.empty()) markdown += "\n\n";
    markdown += heading;
    markdown += *text;
  };
  add("### Current Status\n", status);
  add("### Chronology\n", chronology);
  add("### Open Questions\n", open);
  return markdown;
}

// Falls through four choices: the model's title, the item's own title, the file name without
// folder and last extension, and the display name. Titles are tested for blankness but returned
// untrimmed. A path of "notes/plan.md" gives "plan".
std::string SummaryLabelBuilder::subtitleSync(SourcesDatabase& db, const Item& item) {
  if (item.id) {
    if (auto modelTitle = db.knowledge().getModelTitle(*item.id); modelTitle && !isBlank(*modelTitle)) {
      return *modelTitle;
    }
  }
  if (!isBlank(item.title)) return item.title;
  if (auto path = item.metadataString("filepath")) return std::filesystem::path(*path).stem().string();
  return item.displayName;
}

std::optional<std::string> SummaryLabelBuilder::sourceTypeSync(SourcesDatabase& db, std::int64_t itemId,
                                                               const Item& item) {
  // The type recorded for the note's namespace wins; the adapter is asked only when the namespace
  // or its type is absent.
  if (auto sourceNamespace = db.sources().getSourceNamespaceForNoteId(itemId)) {
    if (auto type = db.sources().getSourceType(*sourceNamespace)) return type;
  }
  if (const SourceAdapter* adapter = db.sources().adapter(item)) return std::string(adapter->sourceType());
  return std::nullopt;
}

std::optional<std::string> SummaryLabelBuilder::sourceKindLabel(
    const std::optional<std::string>& sourceType) {
  // An absent type becomes an empty string, which matches no key and so gives nothing.
  std::string type = sourceType ? trimWhitespaceAndNewlines(*sourceType) : std::string();
  // Lower-casing by hand touches only A to Z, whatever the process locale: " GMail " ends as
  // "gmail" and gets the label "Mail".
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // Keys must be in lower case, since the type is lower-cased before the comparison. The table is
  // built once, on the first call.
  static const std::vector<std::pair<std::string_view, std::string_view>> kLabels = {
      {"obsidian", "Obsidian"},
      {"folder", "Folder"},
      {"chrome", "Browser Clip"},
      {"mail", "Mail"},
      {"gmail", "Mail"},
      {"feedbin", "Feedbin"},
      {"helpdocs", "Documentation"},
      {"bookmark", "Bookmark"},
      {"feed", "RSS"},
      {"rss", "RSS"},
      {"safari", "Safari"},
  };
  for (const auto& [key, label] : kLabels) {
    if (type == key) return std::string(label);
  }
  return std::nullopt;
}

std::string SummaryLabelBuilder::itemHeaderTitle(const std::optional<std::string>& sourceType) {
  // "rss" gives "Item (RSS)"; an absent type or one without a label gives plain "Item".
  if (auto label = sourceKindLabel(sourceType)) return "Item (" + *label + ")";
  return "Item";
}

std::optional<ItemHeaderDisplay> SummaryLabelBuilder::itemHeaderDisplaySync(SourcesDatabase& db,
                                                                            std::int64_t itemId) {
  const std::optional<Item> item = db.items().getItemById(itemId);
  // An empty result means that no item was found, which differs from an item whose title is merely
  // the plain "Item".
  if (!item) return std::nullopt;
  return ItemHeaderDisplay{itemHeaderTitle(sourceTypeSync(db, itemId, *item)), subtitleSync(db, *item)};
}

asio::awaitable<std::optional<ItemHeaderDisplay>> SummaryLabelBuilder::itemHeaderDisplay(
    SourcesDatabase& db, std::int64_t itemId) {
  // Only the id is captured. The item is loaded inside the read, so title and subtitle come from
  // the same loaded item.
  auto read = [itemId](SourcesDatabase& database) { return itemHeaderDisplaySync(database, itemId); };
  std::optional<ItemHeaderDisplay> header = co_await db.performRead(std::move(read));
  co_return header;
}

}  // namespace quorvel
