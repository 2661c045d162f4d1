/*
 * Judges names, keys and values before they reach the analytics client, in two ways that share the
 * same checks. sanitizedProperties builds a trimmed copy for sending, while isSafe judges a
 * finished payload and changes nothing. Both rest on isSafePropertyKey and cleanedValue, so a map
 * that sanitizedProperties returned also passes the property check in isSafe. A refusal is an
 * empty optional or false, without a reason given.
 */
#include "analytics/ZuviRezedPayloadPolicy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text/CharacterIterator.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// The alphabetic property is wider than the letters of a language's alphabet, and the numeric type
// covers "½" and "²" as well as 0 to 9.
bool isPolicyLetterOrNumber(UChar32 codePoint) {
  return u_hasBinaryProperty(codePoint, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(codePoint, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Walks the identifier's user-perceived characters: each must be "_" or begin with a letter or a
// number, and there may be at most 96 of them.
bool isSafeIdentifier(std::string_view text) {
  if (text.empty() || !isValidUtf8(text)) return false;
  const icu::UnicodeString unicode = toUnicode(text);
  icu::BreakIterator* characters = threadCharacterIterator();
  if (characters == nullptr) return false;
  // The iterator refers to the string instead of copying it, so unicode must stay alive and
  // unchanged during the walk.
  characters->setText(unicode);
  std::size_t count = 0;
  for (std::int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    // Counted before the character is judged: the 96th still passes, the 97th ends the walk.
    if (++count > ZuviRezedPayloadPolicy::kMaxIdentifierCharacters) return false;
    // Offsets are UTF-16 units. An underscore followed by a combining accent is one character of
    // two units, so it does not count as "_" and is refused below.
    const bool underscore = end - start == 1 && unicode.charAt(start) == u'_';
    // char32At joins a surrogate pair into one code point. The rest of the character is not looked
    // at: "e" plus a combining accent passes on its "e".
    if (!underscore && !isPolicyLetterOrNumber(unicode.char32At(start))) return false;
  }
  return count > 0;
}

std::optional<std::int64_t> policyInteger(const nlohmann::json& value) {
  // is_number_integer is also true for unsigned values, hence the second test; they need the range
  // check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    // 9223372036854775807 still fits, 9223372036854775808 is refused instead of turning negative.
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  return std::nullopt;
}

std::optional<std::string> policyCleanedText(const std::string& text, std::size_t maxCharacters) {
  if (!isValidUtf8(text)) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(text);
  // Measured after trimming, so surrounding blanks do not use up the limit. The result may be
  // empty; the caller decides whether that is allowed.
  if (characterCount(trimmed) > static_cast<std::int64_t>(maxCharacters)) return std::nullopt;
  return trimmed;
}

std::optional<nlohmann::json> policyCleanedList(const nlohmann::json& list) {
  if (list.size() > ZuviRezedPayloadPolicy::kMaxListElements) return std::nullopt;
  nlohmann::json cleaned = nlohmann::json::array();
  // Also true for an empty list, which therefore comes back as an empty array. A mixed list such
  // as ["a", 1] goes on to the integer loop and is refused there at "a".
  if (std::all_of(list.begin(), list.end(),
                  [](const nlohmann::json& element) { return element.is_string(); })) {
    for (const nlohmann::json& element : list) {
      std::optional<std::string> text = policyCleanedText(element.get_ref<const std::string&>(),
                                                          ZuviRezedPayloadPolicy::kMaxListTextCharacters);
      // A blank text is refused here, though cleanedValue accepts it outside a list.
      if (!text || text->empty()) return std::nullopt;
      cleaned.push_back(std::move(*text));
    }
    return cleaned;
  }
  for (const nlohmann::json& element : list) {
    std::optional<std::int64_t> integer = policyInteger(element);
    if (!integer) return std::nullopt;
    cleaned.push_back(*integer);
  }
  return cleaned;
}

// Asks whether cleaning would succeed and discards the cleaned value. Keys are not trimmed first,
// so " plan" is refused for its blank.
bool arePropertiesSafe(const std::optional<nlohmann::json>& properties) {
  if (!properties || properties->is_null()) return true;
  if (!properties->is_object()) return false;
  for (const auto& [key, value] : properties->items()) {
    if (!ZuviRezedPayloadPolicy::isSafePropertyKey(key)) return false;
    if (!ZuviRezedPayloadPolicy::cleanedValue(value)) return false;
  }
  return true;
}

}  // namespace

bool ZuviRezedPayloadPolicy::isSafeEventName(std::string_view name) { return isSafeIdentifier(name); }

bool ZuviRezedPayloadPolicy::isSafePropertyKey(std::string_view key) {
  if (!isSafeIdentifier(key)) return false;
  const std::string lowered = unicodeLowercased(key);
  // Whole keys are compared: "URL" is refused as "url", while "url_count" passes.
  return std::find(prohibitedPropertyKeys.begin(), prohibitedPropertyKeys.end(), lowered) ==
         prohibitedPropertyKeys.end();
}

std::optional<nlohmann::json> ZuviRezedPayloadPolicy::cleanedValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      std::optional<std::string> text =
          policyCleanedText(value.get_ref<const std::string&>(), kMaxTextCharacters);
      if (!text) return std::nullopt;
      return nlohmann::json(std::move(*text));
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      std::optional<std::int64_t> integer = policyInteger(value);
      if (!integer) return std::nullopt;
      return nlohmann::json(*integer);
    }
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      // JSON has no notation for NaN or infinity.
      if (!std::isfinite(number)) return std::nullopt;
      return nlohmann::json(number);
    }
    case nlohmann::json::value_t::boolean:
      return value;
    case nlohmann::json::value_t::array:
      return policyCleanedList(value);
    default:
      return std::nullopt;
  }
}

std::optional<nlohmann::json> ZuviRezedPayloadPolicy::sanitizedProperties(const nlohmann::json& properties) {
  if (properties.is_null()) return nlohmann::json::object();
  if (!properties.is_object()) return std::nullopt;
  nlohmann::json cleaned = nlohmann::json::object();
  // An object's keys come in ascending order, so of two keys that trim alike the later one wins.
  for (const auto& [key, value] : properties.items()) {
    if (!isValidUtf8(key)) return std::nullopt;
    const std::string trimmedKey = trimWhitespaceAndNewlines(key);
    if (!isSafePropertyKey(trimmedKey)) return std::nullopt;
    std::optional<nlohmann::json> cleanedValueOfKey = cleanedValue(value);
    if (!cleanedValueOfKey) return std::nullopt;
    // Assignment replaces an earlier entry: " plan" sorts before "plan", so the value of "plan"
    // stays.
    cleaned[trimmedKey] = std::move(*cleanedValueOfKey);
  }
  return cleaned;
}

bool ZuviRezedPayloadPolicy::isSafe(const AnalyticsPayload& payload) {
  switch (payload.kind) {
    case AnalyticsPayload::Kind::track:
      return isSafeEventName(payload.name) && arePropertiesSafe(payload.properties);
    case AnalyticsPayload::Kind::increment:
      // The name of an increment is a profile property, so the prohibited keys apply to it too.
      return isSafePropertyKey(payload.name);
    case AnalyticsPayload::Kind::identify:
      return arePropertiesSafe(payload.properties);
  }
  // Reached when kind holds none of the listed values; such a payload is refused.
  return false;
}

}  // namespace quorvel
