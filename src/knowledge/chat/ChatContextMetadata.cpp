/*
 * Reads loosely typed JSON metadata into strings, integers and id lists, and writes it back as
 * compact text. Decoding falls back to an empty object or list instead of reporting an error, and
 * the value readers take a pointer that may be null and return nothing for a type they cannot
 * convert. Integer reading goes through two helpers, one for JSON numbers and booleans and one for
 * digit strings, so range checks are the same wherever an id is read. Day keys, id deduplication
 * and the items cited by a text stand beside this, without shared state.
 */
#include "knowledge/chat/ChatContextMetadata.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

// A number's integer value cut toward zero; nothing when it is not finite or does not fit.
std::optional<std::int64_t> metadataNumberValue(const nlohmann::json& value) {
  // Call this after metadataIsNumber: any other type would reach the conversion to double below,
  // which throws.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto unsignedValue = value.get<std::uint64_t>();
      // Checked before the cast, since an unsigned value above the signed maximum would turn
      // negative.
      if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return static_cast<std::int64_t>(unsignedValue);
    }
    return value.get<std::int64_t>();
  }
  // 2.9 gives 2 and -2.9 gives -2. Infinity and NaN pass through trunc unchanged and are refused
  // by the next check.
  const double number = std::trunc(value.get<double>());
  // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
  if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// The JSON library does not count booleans as numbers, so they are let in here by name.
bool metadataIsNumber(const nlohmann::json& value) { return value.is_number() || value.is_boolean(); }

std::optional<std::int64_t> metadataDigitsValue(std::string_view text) {
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // With digits alone let through, overflow is what is left for from_chars to refuse. " +42 "
  // gives 42, while "4.2" and a lone "-" give nothing.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsed with its sign so that the lowest value fits.
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

// Stricter than metadataDigitsValue: neither a sign nor surrounding blanks are accepted.
std::optional<std::int64_t> metadataCitedNumber(const std::optional<std::string>& group) {
  if (!group || group->empty()) return std::nullopt;
  if (!std::all_of(group->begin(), group->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(group->data(), group->data() + group->size(), value);
  if (error != std::errc() || end != group->data() + group->size()) return std::nullopt;
  return value;
}

}  // namespace

std::string ChatContextMetadata::encodeContextMetadata(const nlohmann::json& metadata) {
  if (!metadata.is_object() || metadata.empty()) return "{}";
  try {
    // Writes one line without indentation. The strict handler throws on invalid UTF-8, and the
    // whole object then becomes "{}".
    return metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

nlohmann::json ChatContextMetadata::decodeContextMetadataJSON(std::string_view text) {
  nlohmann::json parsed = platform::parseBoundedJson(text);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

std::vector<std::int64_t> ChatContextMetadata::decodeItemIdsJSON(std::string_view text) {
  const nlohmann::json parsed = platform::parseBoundedJson(text);
  std::vector<std::int64_t> ids;
  if (parsed.is_discarded() || !parsed.is_array()) return ids;
  for (const nlohmann::json& element : parsed) {
    // Elements are converted one by one and unreadable ones skipped: [1, "2", null] gives 1 and 2.
    if (const std::optional<std::int64_t> id = intValue(&element)) ids.push_back(*id);
  }
  return ids;
}

std::optional<std::string> ChatContextMetadata::stringValue(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    std::string trimmed = trimWhitespaceAndNewlines(value->get_ref<const std::string&>());
    // A string of blanks counts as no value.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  if (value->is_boolean()) return value->get<bool>() ? "1" : "0";
  if (value->is_number_integer()) return value->dump();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // Whole floats are written without a fraction, so 3.0 gives "3" and 2.5 stays "2.5". Below
    // 1e15 a double holds whole numbers exactly and the cast fits.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
      return std::to_string(static_cast<std::int64_t>(number));
    }
    return value->dump();
  }
  // JSON null, arrays and objects have no string value.
  return std::nullopt;
}

std::optional<std::int64_t> ChatContextMetadata::intValue(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (metadataIsNumber(*value)) return metadataNumberValue(*value);
  if (value->is_string()) return metadataDigitsValue(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::vector<std::int64_t> ChatContextMetadata::intArray(const nlohmann::json* value) {
  std::vector<std::int64_t> result;
  if (value != nullptr && value->is_array()) {
    if (value->empty()) return result;
    // The list has to be all numbers or all strings. A mixed one such as [1, "2"] passes neither
    // test and ends up empty, as intValue gives nothing for an array.
    if (std::all_of(value->begin(), value->end(),
                    [](const nlohmann::json& each) { return metadataIsNumber(each); })) {
      for (const nlohmann::json& each : *value) {
        if (const std::optional<std::int64_t> id = metadataNumberValue(each)) result.push_back(*id);
      }
      return result;
    }
    if (std::all_of(value->begin(), value->end(),
                    [](const nlohmann::json& each) { return each.is_string(); })) {
      for (const nlohmann::json& each : *value) {
        if (const std::optional<std::int64_t> id = metadataDigitsValue(each.get_ref<const std::string&>()))
          result.push_back(*id);
      }
      return result;
    }
  }
  // A lone 7 or "7" is read as a list of one.
  if (const std::optional<std::int64_t> single = intValue(value)) result.push_back(*single);
  return result;
}

std::string ChatContextMetadata::dayKey(std::chrono::system_clock::time_point date) {
  // The day is counted in UTC, not in the user's zone, and floor keeps times before 1970 on their
  // own day: one second before 1970 gives "1969-12-31".
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(date)};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buffer;
}

std::vector<std::int64_t> ChatContextMetadata::dedupeItemIdsPreservingOrder(
    const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> result;
  std::set<std::int64_t> seen;
  for (std::int64_t id : ids) {
    // The set tells whether an id is new, while the vector keeps the order of first sight: 5, 2, 5
    // gives 5, 2.
    if (seen.insert(id).second) result.push_back(id);
  }
  return result;
}

std::vector<std::int64_t> ChatContextMetadata::citedItemIds(std::string_view canonicalMarkdown,
                                                            const std::vector<ChatCitation>& citations) {
  std::vector<std::int64_t> result;
  if (canonicalMarkdown.empty() || citations.empty()) return result;
  std::set<std::int64_t> cited;
  // Only bracketed markers with "#" count here, blanks allowed: "[ #3 ]" does, "#3" and "[3]" do
  // not. Markers in code blocks are read as well, unlike in ChatCitationMarkers::citedItemIds.
  for (std::string_view pattern :
       {std::string_view(R"(\[\s*#\s*(\d+)\s*@\s*([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)\s*\])"),
        std::string_view(R"(\[\s*#\s*(\d+)\s*\])")}) {
    try {
      const Regex regex(pattern);
      for (const Regex::Match& match : regex.allMatches(canonicalMarkdown)) {
        if (match.groups.empty()) continue;
        if (const std::optional<std::int64_t> number = metadataCitedNumber(match.groups[0]))
          cited.insert(*number);
      }
    } catch (const std::invalid_argument&) {
      // A pattern that does not compile is passed over, and the other still contributes.
      continue;
    }
  }
  if (cited.empty()) return result;
  std::vector<ChatCitation> sorted = citations;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ChatCitation& a, const ChatCitation& b) { return a.index < b.index; });
  for (const ChatCitation& citation : sorted) {
    if (cited.contains(citation.index) &&
        std::find(result.begin(), result.end(), citation.itemId) == result.end())
      result.push_back(citation.itemId);
  }
  return result;
}

}  // namespace quorvel
