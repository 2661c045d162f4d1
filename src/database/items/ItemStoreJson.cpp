// The strict JSON codec of containers held in text columns, and the rewrites that move item row
// ids inside them (chat context lists, citation tuples, payload objects) from a merged-away row to
// the row that survives. Pure functions: no table, no queue. Texts that need no change come back
// byte for byte, so callers can compare and skip the update.
#include "core/json/JsonCoding.h"
#include "core/json/JsonText.h"
#include "database/items/ItemStore.h"
#include "platform/JsonNesting.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/identity/NoticeItemId.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// Members are JSON values and every number is finite (the writer would turn the others into null).
bool isValidJsonValue(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::string:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return true;
    case json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case json::value_t::array:
    case json::value_t::object:
      for (const auto& member : value) {
        if (!isValidJsonValue(member)) return false;
      }
      return true;
    case json::value_t::binary:
    case json::value_t::discarded:
      return false;
  }
  return false;
}

// The mapped id when the value reads as an id that the map sends elsewhere.
std::optional<std::int64_t> replacementFor(const json& value, const ItemStore::ItemIdMap& itemIdMap) {
  const auto id = ItemStore::decodeItemId(value);
  if (!id) return std::nullopt;
  const auto found = itemIdMap.find(*id);
  if (found == itemIdMap.end() || found->second == *id) return std::nullopt;
  return found->second;
}

bool isItemIdKey(std::string_view key) { return key == "itemId" || key == "item_id"; }

DBWriteError codecError(std::string_view operation, std::string_view suffix, std::string message) {
  return makeWriteError(DBWriteErrorKind::invalidInput, std::string(operation) + std::string(suffix),
                        std::nullopt, std::move(message));
}

}  // namespace

std::string_view ItemStore::description(StrictJSONContainerShape shape) {
  switch (shape) {
    case StrictJSONContainerShape::array:
      return "array";
    case StrictJSONContainerShape::object:
      return "object";
    case StrictJSONContainerShape::arrayOrObject:
      return "array or object";
  }
  return "array or object";
}

bool ItemStore::accepts(StrictJSONContainerShape shape, const nlohmann::json& value) {
  switch (shape) {
    case StrictJSONContainerShape::array:
      return value.is_array();
    case StrictJSONContainerShape::object:
      return value.is_object();
    case StrictJSONContainerShape::arrayOrObject:
      return value.is_array() || value.is_object();
  }
  return false;
}

nlohmann::json ItemStore::decodeJSONContainerThrowing(std::string_view text, StrictJSONContainerShape shape,
                                                      std::string_view operation) {
  if (!isValidUtf8(text)) throw codecError(operation, ".decode", "JSON payload is not valid UTF-8");
  // The rewrites and the writer recurse once per level: a payload of a few megabytes of brackets
  // would overflow the stack, so nesting beyond the coding layer's bound is refused.
  if (platform::jsonNesting(text, JsonDecoder::kMaximumDepth) == platform::JsonNesting::tooDeep) {
    throw codecError(operation, ".decode",
                     "Malformed JSON payload: nested deeper than " +
                         std::to_string(JsonDecoder::kMaximumDepth) + " levels");
  }
  json value;
  try {
    value = json::parse(text.begin(), text.end());
  } catch (const json::exception& error) {
    // Parse errors and numbers beyond a double's range both end here.
    throw codecError(operation, ".decode", std::string("Malformed JSON payload: ") + error.what());
  }
  // Only a container may stand at the top level of a stored payload.
  if (!value.is_array() && !value.is_object()) {
    throw codecError(operation, ".decode",
                     "Malformed JSON payload: top-level value is not an array or object");
  }
  if (!accepts(shape, value)) {
    throw codecError(operation, ".shape", "Expected a JSON " + std::string(description(shape)));
  }
  return value;
}

std::string ItemStore::encodeJSONContainerThrowing(const nlohmann::json& value, std::string_view operation) {
  if ((!value.is_array() && !value.is_object()) || !isValidJsonValue(value)) {
    throw codecError(operation, ".encode", "Value is not a valid JSON container");
  }
  try {
    // The writer refuses text that is not UTF-8, so what it returns is UTF-8.
    return jsonTextEscapingSlashes(value);
  } catch (const json::exception& error) {
    throw codecError(operation, ".encode", std::string("JSON encoding failed: ") + error.what());
  }
}

std::optional<std::int64_t> ItemStore::decodeItemId(const nlohmann::json& value) {
  return decodeItemIdValue(value);
}

nlohmann::json ItemStore::rewriteJSONValue(const nlohmann::json& value, const ItemIdMap& itemIdMap,
                                           std::int64_t& rewriteCount, bool& didRewrite) {
  if (value.is_array()) {
    // Elements of an array are never ids themselves; only keys name ids.
    json result = json::array();
    for (const auto& element : value)
      result.push_back(rewriteJSONValue(element, itemIdMap, rewriteCount, didRewrite));
    return result;
  }
  if (!value.is_object()) return value;

  json result = json::object();
  for (const auto& [key, member] : value.items()) {
    if (isItemIdKey(key)) {
      if (const auto mapped = replacementFor(member, itemIdMap)) {
        result[key] = *mapped;
        ++rewriteCount;
        didRewrite = true;
      } else {
        result[key] = rewriteJSONValue(member, itemIdMap, rewriteCount, didRewrite);
      }
    } else if (key == "itemIds" && member.is_array()) {
      json ids = json::array();
      for (const auto& element : member) {
        if (const auto mapped = replacementFor(element, itemIdMap)) {
          ids.push_back(*mapped);
          ++rewriteCount;
          didRewrite = true;
        } else {
          ids.push_back(element);
        }
      }
      result[key] = std::move(ids);
    } else {
      result[key] = rewriteJSONValue(member, itemIdMap, rewriteCount, didRewrite);
    }
  }
  return result;
}

std::string ItemStore::rewriteJSONPayloadThrowing(std::string_view text, StrictJSONContainerShape shape,
                                                  const ItemIdMap& itemIdMap, std::int64_t& rewriteCount,
                                                  std::string_view operation) {
  const json value = decodeJSONContainerThrowing(text, shape, operation);
  bool didRewrite = false;
  json result = rewriteJSONValue(value, itemIdMap, rewriteCount, didRewrite);
  if (!didRewrite) return std::string(text);
  return encodeJSONContainerThrowing(result, operation);
}

std::string ItemStore::rewriteItemIdArrayJSONThrowing(std::string_view text, const ItemIdMap& itemIdMap,
                                                      std::int64_t& rewriteCount,
                                                      std::string_view operation) {
  json value = decodeJSONContainerThrowing(text, StrictJSONContainerShape::array, operation);
  bool changed = false;
  for (auto& element : value) {
    if (const auto mapped = replacementFor(element, itemIdMap)) {
      element = *mapped;
      ++rewriteCount;
      changed = true;
    }
  }
  if (!changed) return std::string(text);
  return encodeJSONContainerThrowing(value, operation);
}

std::string ItemStore::rewriteItemIdTupleJSONThrowing(std::string_view text, const ItemIdMap& itemIdMap,
                                                      std::int64_t& rewriteCount,
                                                      std::string_view operation) {
  json value = decodeJSONContainerThrowing(text, StrictJSONContainerShape::arrayOrObject, operation);
  if (value.is_object()) return std::string(text);
  bool changed = false;
  for (auto& element : value) {
    // A tuple is a non-empty array; its first element is the id, the rest (a score) stays.
    if (!element.is_array() || element.empty()) continue;
    if (const auto mapped = replacementFor(element.front(), itemIdMap)) {
      element.front() = *mapped;
      ++rewriteCount;
      changed = true;
    }
  }
  if (!changed) return std::string(text);
  return encodeJSONContainerThrowing(value, operation);
}

}  // namespace quorvel
