/*
 * Turns the state of a chat session into compact JSON text and back: citations, citation numbers,
 * similarity scores, context metadata and id lists. The encoders write one form, while the
 * decoders for numbers and scores also accept arrays of objects and a single object keyed by item
 * id. Text that does not parse decodes to an empty result instead of an exception, so a caller
 * cannot tell it from state that was stored empty. Lenient number reading is shared through
 * intValue and scoreValue, and no state is kept between calls.
 */
#include "knowledge/chat/ChatSessionStateFormats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/json/JsonCoding.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// Nothing for text that is not one JSON value; never throws.
std::optional<json> parsedStateJSON(std::string_view text) {
  try {
    return JsonDecoder::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

// A decimal integer over the whole text with an optional "+" or "-", in the 64-bit range.
std::optional<std::int64_t> parseStateDecimal(std::string_view text) {
  // std::from_chars takes a leading "-" but no "+", so the plus is removed by hand. The second
  // sign check is needed because "+-5" would otherwise read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars stops at the first character it cannot use without reporting an error, so the
  // end is compared too: "12a" is refused, not read as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A floating-point number over the whole text in the C locale's syntax.
std::optional<double> parseStateDouble(std::string_view text) {
  // The sign is taken off first and applied at the end, so "+0.5" and "-0.5" both work while a
  // doubled sign such as "--1" is refused.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Drops the fraction toward zero, so 3.9 gives 3 and -3.9 gives -3. The range is checked before
// the cast because converting a double that does not fit is undefined behaviour.
std::optional<std::int64_t> truncatedInt64(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double truncated = std::trunc(value);
  // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

// Accepts a JSON number or a string holding one, such as " 0.4 ". Booleans, null, arrays and
// objects give nothing.
std::optional<double> scoreValue(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string())
    return parseStateDouble(trimWhitespaceAndNewlines(value.get_ref<const std::string&>()));
  return std::nullopt;
}

double clampedScore(double score) {
  // NaN needs its own case: std::clamp would pass it through, and the JSON writer would then store
  // it as null, which scoreValue refuses. Infinities need none, as they clamp to 0 or 1.
  if (std::isnan(score)) return 1.0;
  return std::clamp(score, 0.0, 1.0);
}

// The pointer refers into the object, so it is valid only while that object lives and is not
// changed.
const json* memberOf(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::string ChatSessionStateFormats::compactJSON(const json& value) {
  // The indent of -1 keeps the text on one line. The replace handler puts a replacement character
  // in place of invalid UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A failed encoding gives the same "[]" as an empty list, so storing a message does not fail
// because of its citations.
std::string ChatSessionStateFormats::encodeMessageCitationsJSON(const std::vector<ChatCitation>& citations) {
  if (citations.empty()) return "[]";
  try {
    json root;
    SingleValueEncodingContainer(root, {}).encode(citations);
    return compactJSON(root);
  } catch (...) {
    return "[]";
  }
}

// All or nothing: one citation without a required key empties the whole list, unlike the decoders
// for numbers and scores, which skip only the bad element.
std::vector<ChatCitation> ChatSessionStateFormats::decodeMessageCitationsJSON(std::string_view text) {
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty() || trimmed == "[]") return {};
  try {
    return JsonDecoder::decode<std::vector<ChatCitation>>(trimmed);
  } catch (...) {
    return {};
  }
}

std::string ChatSessionStateFormats::encodeCitationNumbersJSON(const CitationNumbers& numbers) {
  if (numbers.empty()) return "[]";
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs(numbers.begin(), numbers.end());
  // Ordered by number, then by item id, so {7: 2, 9: 1} becomes [[9,1],[7,2]]. The second key also
  // settles which item survives a shared number, because the decoder keeps the first pair it
  // meets.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  json array = json::array();
  for (const auto& [itemId, number] : pairs) array.push_back(json::array({itemId, number}));
  try {
    return compactJSON(array);
  } catch (...) {
    return "[]";
  }
}

// Keeps the mapping one to one: an item has one number, no number serves two items, and the first
// valid entry wins. In [[9,1],[7,1],[7,2]] item 9 takes 1, the pair [7,1] is skipped because 1 is
// used, and [7,2] is still accepted because item 7 was not recorded before.
ChatSessionStateFormats::CitationNumbers ChatSessionStateFormats::decodeCitationNumbersJSON(
    std::string_view text, LogManager& logger) {
  CitationNumbers numbers;
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty() || trimmed == "[]") return numbers;
  const std::optional<json> root = parsedStateJSON(trimmed);
  if (!root) return numbers;
  std::set<std::int64_t> used;

  if (root->is_array()) {
    for (const json& element : *root) {
      std::optional<std::int64_t> itemId;
      std::optional<std::int64_t> number;
      // Only the pair form reports a number used twice; in the object forms such an entry is
      // dropped silently.
      bool warnOnDuplicate = false;
      if (element.is_array() && element.size() >= 2) {
        itemId = intValue(&element[0]);
        number = intValue(&element[1]);
        warnOnDuplicate = true;
      } else if (element.is_object() && element.contains("itemId") && element.contains("number")) {
        itemId = intValue(memberOf(element, "itemId"));
        number = intValue(memberOf(element, "number"));
      } else {
        continue;
      }
      if (!itemId || !number || *itemId < 1 || *number < 1) continue;
      // Tested before the number, so an exact repeat of a pair is skipped without a warning.
      if (numbers.count(*itemId) != 0) continue;
      if (used.count(*number) != 0) {
        if (warnOnDuplicate) {
          logger.warning("Duplicate citation number " + std::to_string(*number) +
                             " in session mapping; skipping itemId=" + std::to_string(*itemId),
                         LogCategory::chat);
        }
        continue;
      }
      numbers[*itemId] = *number;
      used.insert(*number);
    }
    return numbers;
  }

  // The form {"7": 2}, with the item id as key. Keys are not trimmed, and they are walked in
  // string order, so in {"9": 1, "10": 1} item 10 comes first and keeps the number.
  if (root->is_object()) {
    for (const auto& [key, value] : root->items()) {
      const std::optional<std::int64_t> itemId = parseStateDecimal(key);
      const std::optional<std::int64_t> number = intValue(&value);
      if (!itemId || !number || *itemId < 1 || *number < 1) continue;
      if (numbers.count(*itemId) != 0 || used.count(*number) != 0) continue;
      numbers[*itemId] = *number;
      used.insert(*number);
    }
  }
  return numbers;
}

// Writes only the scores of allowed items, each clamped to 0 through 1. Scores {3: 1.4, 5: 0.2}
// with only item 3 allowed give [[3,1.0]].
std::string ChatSessionStateFormats::encodeSimilarityScoresJSON(
    const SimilarityScores& scores, const std::vector<std::int64_t>& allowedItemIds) {
  if (scores.empty() || allowedItemIds.empty()) return "[]";
  const std::set<std::int64_t> allowed(allowedItemIds.begin(), allowedItemIds.end());
  json array = json::array();
  // The map walks its items in ascending order.
  for (const auto& [itemId, score] : scores) {
    if (allowed.count(itemId) == 0) continue;
    array.push_back(json::array({itemId, clampedScore(score)}));
  }
  if (array.empty()) return "[]";
  try {
    return compactJSON(array);
  } catch (...) {
    return "[]";
  }
}

// Reads the same three forms as the citation numbers, but two items may share a score, so only the
// item id has to be new. Out-of-range scores are clamped, not dropped: [3,1.7] gives item 3 the
// score 1.
ChatSessionStateFormats::SimilarityScores ChatSessionStateFormats::decodeSimilarityScoresJSON(
    std::string_view text) {
  SimilarityScores scores;
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty() || trimmed == "[]") return scores;
  const std::optional<json> root = parsedStateJSON(trimmed);
  if (!root) return scores;

  if (root->is_array()) {
    for (const json& element : *root) {
      const json* idValue = nullptr;
      const json* scoreJSON = nullptr;
      if (element.is_array() && element.size() >= 2) {
        idValue = &element[0];
        scoreJSON = &element[1];
      } else if (element.is_object() && element.contains("itemId") && element.contains("score")) {
        idValue = memberOf(element, "itemId");
        scoreJSON = memberOf(element, "score");
      } else {
        continue;
      }
      const std::optional<std::int64_t> itemId = intValue(idValue);
      // Both pointers are set here: the array branch checked the size and the object branch
      // checked that the keys exist.
      const std::optional<double> score = scoreValue(*scoreJSON);
      if (!itemId || *itemId < 1 || !score) continue;
      // emplace leaves an existing entry alone, so the first score of a repeated item stays.
      scores.emplace(*itemId, clampedScore(*score));
    }
    return scores;
  }

  if (root->is_object()) {
    for (const auto& [key, value] : root->items()) {
      const std::optional<std::int64_t> itemId = parseStateDecimal(key);
      const std::optional<double> score = scoreValue(value);
      if (!itemId || *itemId < 1 || !score) continue;
      scores.emplace(*itemId, clampedScore(*score));
    }
  }
  return scores;
}

// Valid JSON of another kind, such as an array, counts as no metadata, just like text that does
// not parse.
json::object_t ChatSessionStateFormats::decodeContextMetadataObject(std::string_view text) {
  const std::optional<json> root = parsedStateJSON(text);
  if (!root || !root->is_object()) return {};
  return root->get<json::object_t>();
}

// Replaces one key and carries the other members of the object over unchanged. Metadata that is
// not an object starts again from an empty one, so its old content is not kept.
std::string ChatSessionStateFormats::metadataJSONBySettingExplicitContextItemIds(
    std::string_view metadata, const std::vector<std::int64_t>& itemIds) {
  json::object_t object = decodeContextMetadataObject(metadata);
  const std::vector<std::int64_t> cleaned = dedupeItemIdsPreservingOrder(itemIds);
  const std::string key(kExplicitItemIdsKey);
  if (cleaned.empty()) {
    // An empty selection removes the key instead of storing an empty array, which lets metadata
    // holding nothing else shrink to "{}".
    object.erase(key);
  } else {
    object[key] = cleaned;
  }
  if (object.empty()) return "{}";
  try {
    return compactJSON(json(std::move(object)));
  } catch (...) {
    return "{}";
  }
}

// Stricter about kinds than intArray, as strings are skipped, but it neither removes repeats nor
// drops ids below 1. With a maxCount of 2, [4,"5",6.9,4] is read as 4, 6, 4 and cut to 4, 6.
std::vector<std::int64_t> ChatSessionStateFormats::decodeIds(std::string_view text, std::int64_t maxCount) {
  std::vector<std::int64_t> ids;
  const std::optional<json> root = parsedStateJSON(text);
  if (!root || !root->is_array()) return ids;
  for (const json& element : *root) {
    if (element.is_number_integer()) {
      // is_number_integer also holds for unsigned values, and one above the signed maximum would
      // change its value in the conversion, so it is skipped.
      if (element.is_number_unsigned() &&
          element.get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        continue;
      }
      ids.push_back(element.get<std::int64_t>());
    } else if (element.is_number_float()) {
      if (const std::optional<std::int64_t> value = truncatedInt64(element.get<double>()))
        ids.push_back(*value);
    }
  }
  // The limit applies after unusable elements are gone, so it counts ids and not array positions.
  // A maxCount below 1 means no limit.
  if (maxCount >= 1 && static_cast<std::int64_t>(ids.size()) > maxCount) {
    ids.resize(static_cast<std::size_t>(maxCount));
  }
  return ids;
}

// Takes a null pointer, so a memberOf result can be passed straight in. 7.9 gives 7 and " 42 "
// gives 42, but the string "7.9" gives nothing because parseStateDecimal must use up the whole
// text. Booleans are refused.
std::optional<std::int64_t> ChatSessionStateFormats::intValue(const json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  // Must come before the is_number_integer test, which unsigned values pass as well and which does
  // no range check.
  if (value->is_number_unsigned()) {
    const std::uint64_t raw = value->get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(raw);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) return truncatedInt64(value->get<double>());
  if (value->is_string())
    return parseStateDecimal(trimWhitespaceAndNewlines(value->get_ref<const std::string&>()));
  return std::nullopt;
}

// A lone value acts as a list of one, so 5 and "5" both give [5]. Inside an array, unusable
// elements are skipped: [1,"2",null] gives [1,2].
std::vector<std::int64_t> ChatSessionStateFormats::intArray(const json* value) {
  std::vector<std::int64_t> ids;
  if (value == nullptr) return ids;
  if (value->is_array()) {
    for (const json& element : *value) {
      if (const std::optional<std::int64_t> id = intValue(&element)) ids.push_back(*id);
    }
    return ids;
  }
  if (const std::optional<std::int64_t> id = intValue(value)) ids.push_back(*id);
  return ids;
}

std::vector<std::int64_t> ChatSessionStateFormats::dedupeItemIdsPreservingOrder(
    const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> kept;
  std::set<std::int64_t> seen;
  for (const std::int64_t id : ids) {
    // insert reports whether the id is new, which tests and records it in one step: [3,0,3,-1,2]
    // gives [3,2].
    if (id < 1 || !seen.insert(id).second) continue;
    kept.push_back(id);
  }
  return kept;
}

// The ids of first lead and repeats in second fall away: [4,2] and [2,9] give [4,2,9]. The result
// is never an empty list: without a valid id on either side it is absent.
std::optional<std::vector<std::int64_t>> ChatSessionStateFormats::mergedOverrideItemIds(
    const std::optional<std::vector<std::int64_t>>& first,
    const std::optional<std::vector<std::int64_t>>& second) {
  std::vector<std::int64_t> joined = first.value_or(std::vector<std::int64_t>{});
  if (second) joined.insert(joined.end(), second->begin(), second->end());
  std::vector<std::int64_t> cleaned = dedupeItemIdsPreservingOrder(joined);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

}  // namespace quorvel
