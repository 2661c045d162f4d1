// Lenient reading of the model's answer: the JSON candidates cut out of it, the answer record read
// strictly and then as a plain object, the normalisation of kind, applies-to and days, and the
// days themselves, each the first instant of its day in the zone the prompt named.
#include "knowledge/chat/ChatTemporalIntentExtractor.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "core/text/MarkupScan.h"
#include "core/text/TextUtils.h"
#include "platform/JsonNesting.h"

namespace quorvel {
namespace {

using json = nlohmann::json;
using Date = ChatTemporalIntentExtractor::Date;
using TemporalKind = ChatTemporalIntent::Kind;
using TemporalAppliesTo = ChatTemporalIntent::AppliesTo;

// The kinds an answer may name. normalize compares the answer with rawValue of each entry, so a
// kind missing here makes every answer that names it invalid. The array size has to grow with the
// list.
constexpr std::array<TemporalKind, 7> kTemporalKinds = {TemporalKind::none,
                                                        TemporalKind::window,
                                                        TemporalKind::preferRecent,
                                                        TemporalKind::asOf,
                                                        TemporalKind::chronology,
                                                        TemporalKind::contentPeriod,
                                                        TemporalKind::legacyRegexFallback};
// The accepted applies-to values. Unlike an unknown kind, a text that matches none of them does
// not refuse the answer but becomes unclear.
constexpr std::array<TemporalAppliesTo, 3> kTemporalAppliesTo = {
    TemporalAppliesTo::itemModifiedAt, TemporalAppliesTo::contentEventDate, TemporalAppliesTo::unclear};
// The keys the strict reading checks, spelled as temporalResponseFromObject looks them up. Further
// keys in an answer are ignored and do not refuse it.
constexpr std::array<std::string_view, 5> kTemporalAnswerKeys = {"intent", "applies_to", "start",
                                                                 "end_exclusive", "semantic_query"};

// The model's answer as its record holds it: five optional texts.
struct TemporalIntentResponse {
  std::optional<std::string> intent;
  std::optional<std::string> appliesTo;
  std::optional<std::string> start;
  std::optional<std::string> endExclusive;
  std::optional<std::string> semanticQuery;
};

std::optional<std::string> temporalAnswerText(const json& object, std::string_view key) {
  const auto found = object.find(key);
  // A JSON null is not a string, so it counts as absent just like a missing key.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The plain-object reading: any value that is not a text counts as absent.
TemporalIntentResponse temporalResponseFromObject(const json& object) {
  // The values are assigned by position, and all five fields have the same type, so the order must
  // follow the struct. Swapping two of them would still compile.
  return {temporalAnswerText(object, "intent"), temporalAnswerText(object, "applies_to"),
          temporalAnswerText(object, "start"), temporalAnswerText(object, "end_exclusive"),
          temporalAnswerText(object, "semantic_query")};
}

// The strict reading: each of the record's keys, when present, holds a text or null; any other
// value refuses the whole answer.
std::optional<TemporalIntentResponse> decodeTemporalResponse(const json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const std::string_view key : kTemporalAnswerKeys) {
    const auto found = value.find(key);
    if (found != value.end() && !found->is_string() && !found->is_null()) return std::nullopt;
  }
  return temporalResponseFromObject(value);
}

// The parsed candidate; a discarded value when it is no JSON.
json parseTemporalCandidate(const std::string& candidate) {
  // Text that is not valid UTF-8 is turned away before parsing. Both decoders take the discarded
  // value as "no JSON" and go on to the next candidate.
  if (!isValidUtf8(candidate)) return json(json::value_t::discarded);
  return platform::parseBoundedJson(candidate);
}

// Separates "no day given" from "a day given", which normalize needs in order to refuse a day it
// cannot read. Absent, blank, "null" and " NULL " all count as not given.
bool isNonNullDay(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string trimmed = trimWhitespaceAndNewlines(*text);
  return !trimmed.empty() && asciiLowercased(trimmed) != "null";
}

// "yyyy-MM-dd" as the fixed pattern reads it: a four-digit year, a month and a day of one or two
// digits, and nothing else; the day must exist in that month.
std::optional<std::chrono::year_month_day> temporalDayFields(std::string_view text) {
  // Takes digits off the front of text, which it shares with dash, so the calls below must follow
  // the order of the pattern. At most four digits are read, so the int cannot overflow. A fifth
  // digit of a year stays in text and makes the following dash fail.
  auto number = [&text](std::size_t minimum, std::size_t maximum) -> std::optional<int> {
    std::size_t length = 0;
    int value = 0;
    while (length < text.size() && length < maximum && text[length] >= '0' && text[length] <= '9') {
      value = value * 10 + (text[length] - '0');
      ++length;
    }
    if (length < minimum) return std::nullopt;
    text.remove_prefix(length);
    return value;
  };
  auto dash = [&text] {
    if (text.empty() || text.front() != '-') return false;
    text.remove_prefix(1);
    return true;
  };
  const std::optional<int> year = number(4, 4);
  if (!year || !dash()) return std::nullopt;
  const std::optional<int> month = number(1, 2);
  if (!month || !dash()) return std::nullopt;
  const std::optional<int> day = number(1, 2);
  // Anything left over refuses the text: "2024-5-1" is read as 1 May 2024, while
  // "2024-05-01T00:00" fails here.
  if (!day || !text.empty()) return std::nullopt;
  const std::chrono::year_month_day fields{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
  // Checks the calendar and not just the digits: 2024-02-29 passes, while 2023-02-29 and month 13
  // do not.
  if (!fields.ok()) return std::nullopt;
  return fields;
}

// Midnight of the day in the zone, or the first instant after it on a day whose midnight the
// clocks skip.
std::optional<Date> firstInstantOfTemporalDay(const std::chrono::year_month_day& fields,
                                              std::string_view timeZoneId) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString zoneId = icu::UnicodeString::fromUTF8(
      icu::StringPiece(timeZoneId.data(), static_cast<int32_t>(timeZoneId.size())));
  // The calendar takes ownership of the zone object. ICU does not fail on an identifier it does
  // not know but gives a zone that behaves like GMT, so such a name yields GMT days.
  icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone(zoneId), status);
  if (U_FAILURE(status)) return std::nullopt;
  // A new calendar holds the current time. The call below sets the fields only down to the second,
  // so without this the current milliseconds would remain in the result.
  calendar.clear();
  calendar.set(static_cast<int32_t>(static_cast<int>(fields.year())),
               static_cast<int32_t>(static_cast<unsigned>(fields.month())) - 1,
               static_cast<int32_t>(static_cast<unsigned>(fields.day())), 0, 0, 0);
  const UDate millis = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU gives milliseconds since 1970 as a double. 2024-05-01 in Asia/Tokyo gives 1714489200000,
  // which is 15:00 UTC on the day before.
  return Date(std::chrono::duration_cast<Date::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(millis))));
}

}  // namespace

std::optional<Date> ChatTemporalIntentExtractor::parseDay(const std::optional<std::string>& text,
                                                          std::string_view timeZoneId) {
  // Also guards the dereference below, since an absent text ends here.
  if (!isNonNullDay(text)) return std::nullopt;
  const std::optional<std::chrono::year_month_day> fields =
      temporalDayFields(trimWhitespaceAndNewlines(*text));
  if (!fields) return std::nullopt;
  return firstInstantOfTemporalDay(*fields, timeZoneId);
}

std::vector<std::string> ChatTemporalIntentExtractor::jsonCandidates(std::string_view answer) {
  std::vector<std::string> candidates;
  // Drops repeats: for an answer that is just one JSON object, the whole text and the span between
  // the braces are equal, and it is parsed once.
  std::set<std::string> taken;
  auto add = [&](std::string_view text) {
    std::string trimmed = trimWhitespaceAndNewlines(text);
    if (trimmed.empty() || !taken.insert(trimmed).second) return;
    candidates.push_back(std::move(trimmed));
  };
  // The order of the add calls is the order in which the decoders try the candidates, and the
  // first one with a valid reading wins.
  add(answer);
  for (const std::string& body : fencedBlockBodies(answer)) add(body);
  const std::size_t first = answer.find('{');
  const std::size_t last = answer.rfind('}');
  // The order check matters for a text such as "} {", where the last closing brace comes before
  // the first opening one and the length would wrap around.
  if (first != std::string_view::npos && last != std::string_view::npos && last >= first) {
    add(answer.substr(first, last - first + 1));
  }
  return candidates;
}

std::optional<ChatTemporalIntent> ChatTemporalIntentExtractor::normalize(
    const std::optional<std::string>& intentRaw, const std::optional<std::string>& appliesToRaw,
    const std::optional<std::string>& startRaw, const std::optional<std::string>& endRaw,
    std::string_view timeZoneId) {
  // The kind is the one field a chat reading cannot do without. It is compared exactly after
  // trimming, so a different letter case is refused.
  if (!intentRaw) return std::nullopt;
  const std::string kindText = trimWhitespaceAndNewlines(*intentRaw);
  std::optional<TemporalKind> kind;
  for (const TemporalKind candidate : kTemporalKinds) {
    if (rawValue(candidate) == kindText) kind = candidate;
  }
  if (!kind) return std::nullopt;
  const std::string appliesToText = trimWhitespaceAndNewlines(appliesToRaw.value_or(""));
  TemporalAppliesTo appliesTo = TemporalAppliesTo::unclear;
  for (const TemporalAppliesTo candidate : kTemporalAppliesTo) {
    if (rawValue(candidate) == appliesToText) appliesTo = candidate;
  }
  const std::optional<Date> start = parseDay(startRaw, timeZoneId);
  const std::optional<Date> end = parseDay(endRaw, timeZoneId);
  // A day that was given but cannot be read refuses the whole answer. Without this check, a start
  // of "2024-02-30" would count as absent and the window would silently be open at its start.
  if (isNonNullDay(startRaw) && !start) return std::nullopt;
  if (isNonNullDay(endRaw) && !end) return std::nullopt;
  return ChatTemporalIntent{*kind, appliesTo, start, end};
}

std::optional<ChatTemporalIntent> ChatTemporalIntentExtractor::decodeIntentLenient(
    std::string_view answer, std::string_view timeZoneId) {
  // A candidate that parses but gives no valid reading does not end the search; the next one is
  // tried.
  for (const std::string& candidate : jsonCandidates(answer)) {
    const json value = parseTemporalCandidate(candidate);
    if (value.is_discarded()) continue;
    if (const std::optional<TemporalIntentResponse> typed = decodeTemporalResponse(value)) {
      if (std::optional<ChatTemporalIntent> intent =
              normalize(typed->intent, typed->appliesTo, typed->start, typed->endExclusive, timeZoneId)) {
        return intent;
      }
    }
    // Valid JSON that is no object is skipped. For [{"intent":"none"}] the whole answer is an
    // array and stops here, but the span between the braces is a later candidate and gives the
    // reading.
    if (!value.is_object()) continue;
    // With "start": 5 the strict reading refuses the object; here the number counts as absent, so
    // the reading keeps its kind and has no start.
    const TemporalIntentResponse loose = temporalResponseFromObject(value);
    if (std::optional<ChatTemporalIntent> intent =
            normalize(loose.intent, loose.appliesTo, loose.start, loose.endExclusive, timeZoneId)) {
      return intent;
    }
  }
  return std::nullopt;
}

std::optional<SearchTemporalIntent> ChatTemporalIntentExtractor::normalizeSearch(
    const std::optional<std::string>& intentRaw, const std::optional<std::string>& appliesTo,
    const std::optional<std::string>& start, const std::optional<std::string>& end,
    const std::optional<std::string>& semanticQuery, std::string_view timeZoneId) {
  const std::optional<ChatTemporalIntent> intent = normalize(intentRaw, appliesTo, start, end, timeZoneId);
  // The kind and the days follow the same rules as in a chat reading. A semantic_query that is
  // missing, null or a number arrives here as absent and refuses the reading, while an empty text
  // is accepted.
  if (!intent || !semanticQuery) return std::nullopt;
  return SearchTemporalIntent{intent->intent, intent->appliesTo, intent->start, intent->endExclusive,
                              trimWhitespaceAndNewlines(*semanticQuery)};
}

std::optional<SearchTemporalIntent> ChatTemporalIntentExtractor::normalizeSearch(
    const nlohmann::json& object, std::string_view timeZoneId) {
  // A parsed candidate may be an array or a bare value, and decodeSearchIntentLenient passes it on
  // unchecked, so it is refused here.
  if (!object.is_object()) return std::nullopt;
  const TemporalIntentResponse loose = temporalResponseFromObject(object);
  return normalizeSearch(loose.intent, loose.appliesTo, loose.start, loose.endExclusive, loose.semanticQuery,
                         timeZoneId);
}

std::optional<SearchTemporalIntent> ChatTemporalIntentExtractor::decodeSearchIntentLenient(
    std::string_view answer, std::string_view timeZoneId) {
  for (const std::string& candidate : jsonCandidates(answer)) {
    const json value = parseTemporalCandidate(candidate);
    if (value.is_discarded()) continue;
    if (const std::optional<TemporalIntentResponse> typed = decodeTemporalResponse(value)) {
      if (std::optional<SearchTemporalIntent> intent =
              normalizeSearch(typed->intent, typed->appliesTo, typed->start, typed->endExclusive,
                              typed->semanticQuery, timeZoneId)) {
        return intent;
      }
    }
    // The plain-object reading, tried after the strict one gave nothing. A wrongly typed start or
    // end is dropped here, but a wrongly typed intent or semantic_query still leads to the next
    // candidate.
    if (std::optional<SearchTemporalIntent> intent = normalizeSearch(value, timeZoneId)) return intent;
  }
  return std::nullopt;
}

}  // namespace quorvel
