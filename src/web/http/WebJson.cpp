#include "web/http/WebJson.h"

#include "core/json/JsonText.h"
#include "core/text/TextUtils.h"

#include <charconv>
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

// The escapes of the tree's writer (control characters, quote, backslash) and of "/"; the rest of
// valid UTF-8 goes out raw.
void appendWebJSONEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Runs of bytes that go out raw are copied whole: names and texts are mostly such runs, and a byte
  // appended at a time was a good part of writing a page.
  std::size_t rawStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
    out.append(text.data() + rawStart, i - rawStart);
    rawStart = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + rawStart, text.size() - rawStart);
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

void WebJSONWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) text_.push_back(',');
  first_ = false;
}

void WebJSONWriter::open(char bracket) {
  separate();
  text_.push_back(bracket);
  first_ = true;
}

// A closed object or array is a value of the one around it, which is then no longer empty.
void WebJSONWriter::close(char bracket) {
  text_.push_back(bracket);
  first_ = false;
}

void WebJSONWriter::key(std::string_view name) {
  separate();
  text_.push_back('"');
  appendWebJSONEscaped(text_, name);
  text_ += "\":";
  afterKey_ = true;
}

void WebJSONWriter::string(std::string_view value) {
  separate();
  if (!isValidUtf8(value)) {
    // Ill-formed text is rare; the one writer of such text decides how it is replaced.
    text_ += jsonTextEscapingSlashes(nlohmann::json(std::string(value)), -1, JsonInvalidText::replace);
    return;
  }
  text_.push_back('"');
  appendWebJSONEscaped(text_, value);
  text_.push_back('"');
}

void WebJSONWriter::integer(std::int64_t value) {
  separate();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text_.append(digits, end);
}

void WebJSONWriter::boolean(bool value) {
  separate();
  text_ += value ? "true" : "false";
}

void WebJSONWriter::number(double value) {
  separate();
  if (!std::isfinite(value)) {
    finite_ = false;
    return;
  }
  // Written as the tree's writer writes doubles, so both give the same digits.
  text_ += nlohmann::json(value).dump();
}

std::optional<std::string> WebJSONWriter::take() {
  if (!finite_) return std::nullopt;
  return std::move(text_);
}

}  // namespace quorvel
