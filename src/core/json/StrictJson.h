// Reading JSON documents whose keys and types are fixed (the shipped manifests, backup files): a
// required member that is missing, null or of another type, an optional one of another type, or an
// integer member holding a fraction makes the whole document unreadable. Missing and null read
// alike; members not asked for are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::strictjson {

// what() names the member and the problem: "\"docs\" is missing".
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The member, or nothing when it is missing or null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
const nlohmann::json& required(const nlohmann::json& object, std::string_view key);

// The value as the type; key only names it in the error.
const nlohmann::json& object(const nlohmann::json& value, std::string_view key);
const nlohmann::json& array(const nlohmann::json& value, std::string_view key);
std::string text(const nlohmann::json& value, std::string_view key);
double number(const nlohmann::json& value, std::string_view key);
bool boolean(const nlohmann::json& value, std::string_view key);
// A whole number in the 64-bit range; a real number counts when it has no fraction (3.0), as some
// writers put integers that way.
std::int64_t integer(const nlohmann::json& value, std::string_view key);

inline std::string requiredText(const nlohmann::json& object, std::string_view key) {
  return text(required(object, key), key);
}
std::optional<std::string> optionalText(const nlohmann::json& object, std::string_view key);
std::optional<double> optionalNumber(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view key);

// Every element through decodeElement; one unreadable element makes the whole array unreadable.
template <typename Element, typename Decode>
std::vector<Element> requiredArray(const nlohmann::json& parent, std::string_view key, Decode decodeElement) {
  const nlohmann::json& elements = array(required(parent, key), key);
  std::vector<Element> result;
  result.reserve(elements.size());
  for (const nlohmann::json& element : elements) result.push_back(decodeElement(element));
  return result;
}

}  // namespace quorvel::strictjson
