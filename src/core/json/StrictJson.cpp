/*
 * Reads members of a parsed document by fixed key and type, throwing Unreadable at the first
 * mismatch. Lookups go through member, which treats missing and null alike; the typed readers then
 * check the value and use the key only for the message. References and pointers returned here
 * point into the caller's document and last only as long as it does.
 */
#include "core/json/StrictJson.h"

#include <cmath>
#include <limits>

namespace quorvel::strictjson {

namespace {

using nlohmann::json;

[[noreturn]] void fail(std::string_view key, std::string_view problem) {
  throw Unreadable("\"" + std::string(key) + "\" " + std::string(problem));
}

}  // namespace

const json* member(const json& object, std::string_view key) {
  // A parent that is not an object counts as having no members, so required reports the key as
  // missing.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

const json& required(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr) fail(key, "is missing");
  return *value;
}

const json& object(const json& value, std::string_view key) {
  if (!value.is_object()) fail(key, "is not an object");
  return value;
}

const json& array(const json& value, std::string_view key) {
  if (!value.is_array()) fail(key, "is not an array");
  return value;
}

std::string text(const json& value, std::string_view key) {
  if (!value.is_string()) fail(key, "is not text");
  return value.get<std::string>();
}

double number(const json& value, std::string_view key) {
  if (!value.is_number()) fail(key, "is not a number");
  return value.get<double>();
}

bool boolean(const json& value, std::string_view key) {
  if (!value.is_boolean()) fail(key, "is not a Boolean");
  return value.get<bool>();
}

std::int64_t integer(const json& value, std::string_view key) {
  // Tested first because is_number_integer is also true for unsigned values. One above 2^63-1
  // falls through to the failure at the end.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    // 3.0 gives 3, while 3.5 fails because trunc yields 3. The lower bound is inclusive, as -2^63
    // itself fits; the range check must precede the cast, which is undefined for values outside
    // it.
    const double number = value.get<double>();
    // 2^63 is the first double past the range; every whole double below it converts exactly.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      return static_cast<std::int64_t>(number);
    }
  }
  fail(key, "is not an integer");
}

std::optional<std::string> optionalText(const json& object, std::string_view key) {
  // Only absence or null gives nothing; a present value of another type still throws from text.
  if (const json* value = member(object, key)) return text(*value, key);
  return std::nullopt;
}

std::optional<double> optionalNumber(const json& object, std::string_view key) {
  if (const json* value = member(object, key)) return number(*value, key);
  return std::nullopt;
}

std::optional<std::int64_t> optionalInteger(const json& object, std::string_view key) {
  if (const json* value = member(object, key)) return integer(*value, key);
  return std::nullopt;
}

}  // namespace quorvel::strictjson
