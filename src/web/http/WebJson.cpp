#include "web/http/WebJson.h"

#include "core/json/JsonText.h"

#include <cmath>
#include <cstdint>

namespace quorvel {

namespace {

bool webJSONNumbersAreFinite(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const nlohmann::json& element : value) {
      if (!webJSONNumbersAreFinite(element)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> webJSONText(const nlohmann::json& value) {
  if (!webJSONNumbersAreFinite(value)) return std::nullopt;
  return jsonTextEscapingSlashes(value, -1, JsonInvalidText::replace);
}

nlohmann::json sortedJSON(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) object[key] = sortedJSON(member);
    return object;
  }
  if (value.is_array()) {
    nlohmann::json array = nlohmann::json::array();
    for (const nlohmann::ordered_json& element : value) array.push_back(sortedJSON(element));
    return array;
  }
  // Scalars carry over with their exact kind (unsigned, integer, float, string, boolean, null).
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
      return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

std::optional<bool> optionalWebJSONBoolean(const nlohmann::json& object, std::string_view key) {
  if (const nlohmann::json* value = strictjson::member(object, key)) return strictjson::boolean(*value, key);
  return std::nullopt;
}

}  // namespace quorvel
