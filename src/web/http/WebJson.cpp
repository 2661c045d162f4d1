#include "web/http/WebJson.h"

#include "core/json/JsonText.h"
#include "core/text/TextUtils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// The bytes the tree's writer escapes (control characters, quote, backslash) and "/"; the rest of
// valid UTF-8 goes out raw.
bool escapedInJSON(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

// The place of the first byte at or after from that is escaped, or with stopAtNonASCII that is
// not ASCII either; the size when there is none. Eight bytes are tested at a time: texts are long
// runs of plain bytes, and a byte at a time was most of writing a page.
std::size_t firstSpecialByte(std::string_view text, std::size_t from, bool stopAtNonASCII) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero when a byte of word is zero. A borrow can mark a byte beyond a zero byte too, never
  // one of a word without any, so the test of the whole word is exact.
  const auto zeroByte = [](std::uint64_t word) { return (word - kOnes) & ~word & kHigh; };
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    std::uint64_t special = zeroByte(word ^ (kOnes * '"')) | zeroByte(word ^ (kOnes * '\\')) |
                            zeroByte(word ^ (kOnes * '/')) | ((word - kOnes * 0x20) & ~word & kHigh);
    if (stopAtNonASCII) special |= word & kHigh;
    if (special != 0) break;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (escapedInJSON(c) || (stopAtNonASCII && c >= 0x80)) return i;
  }
  return text.size();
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

void WebJSONWriter::grow(std::size_t count) {
  // Doubling keeps a long text's moves few; the fill of the new room is paid once per doubling.
  text_.resize(std::max({text_.size() * 2, length_ + count, std::size_t{256}}));
}

void WebJSONWriter::reserve(std::size_t bytes) {
  if (text_.size() < bytes) text_.resize(bytes);
}

std::size_t WebJSONWriter::separate(char* out) {
  if (afterKey_) {
    afterKey_ = false;
    return 0;
  }
  const bool comma = !first_;
  first_ = false;
  if (comma) *out = ',';
  return comma ? 1 : 0;
}

void WebJSONWriter::open(char bracket) {
  char* out = room(2);
  const std::size_t comma = separate(out);
  out[comma] = bracket;
  length_ += comma + 1;
  first_ = true;
}

// A closed object or array is a value of the one around it, which is then no longer empty.
void WebJSONWriter::close(char bracket) {
  *room(1) = bracket;
  ++length_;
  first_ = false;
}

// Runs of bytes that go out raw are copied whole: names and texts are mostly such runs.
void WebJSONWriter::escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t rawStart = 0;;) {
    const std::size_t i = firstSpecialByte(text, rawStart, false);
    char* out = room(i - rawStart + 6);
    std::copy_n(text.data() + rawStart, i - rawStart, out);
    length_ += i - rawStart;
    if (i == text.size()) return;
    rawStart = i + 1;
    out = text_.data() + length_;
    const auto c = static_cast<unsigned char>(text[i]);
    char letter = 0;
    switch (c) {
      case '"':
        letter = '"';
        break;
      case '\\':
        letter = '\\';
        break;
      case '/':
        letter = '/';
        break;
      case '\b':
        letter = 'b';
        break;
      case '\f':
        letter = 'f';
        break;
      case '\n':
        letter = 'n';
        break;
      case '\r':
        letter = 'r';
        break;
      case '\t':
        letter = 't';
        break;
      default:
        break;
    }
    if (letter != 0) {
      out[0] = '\\';
      out[1] = letter;
      length_ += 2;
    } else {
      std::copy_n("\\u00", 4, out);
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      length_ += 6;
    }
  }
}

void WebJSONWriter::key(std::string_view name) {
  char* out = room(name.size() + 4);
  const std::size_t comma = separate(out);
  out[comma] = '"';
  length_ += comma + 1;
  escaped(name);
  out = room(2);
  out[0] = '"';
  out[1] = ':';
  length_ += 2;
  afterKey_ = true;
}

void WebJSONWriter::string(std::string_view value) {
  // The common case, plain ASCII without escapes, goes out whole.
  const std::size_t special = firstSpecialByte(value, 0, true);
  const bool plain = special == value.size();
  char* out = room(value.size() + 3);
  const std::size_t comma = separate(out);
  if (!plain && !isValidUtf8(value.substr(special))) {
    length_ += comma;
    // Ill-formed text is rare; the one writer of such text decides how it is replaced.
    const std::string text =
        jsonTextEscapingSlashes(nlohmann::json(std::string(value)), -1, JsonInvalidText::replace);
    std::copy_n(text.data(), text.size(), room(text.size()));
    length_ += text.size();
    return;
  }
  out[comma] = '"';
  if (plain) {
    std::copy_n(value.data(), value.size(), out + comma + 1);
    out[comma + 1 + value.size()] = '"';
    length_ += comma + value.size() + 2;
    return;
  }
  length_ += comma + 1;
  escaped(value);
  *room(1) = '"';
  ++length_;
}

void WebJSONWriter::integer(std::int64_t value) {
  char* out = room(24);
  const std::size_t comma = separate(out);
  const auto end = std::to_chars(out + comma, out + 24, value).ptr;
  length_ = static_cast<std::size_t>(end - text_.data());
}

void WebJSONWriter::boolean(bool value) {
  char* out = room(6);
  const std::size_t comma = separate(out);
  const std::string_view text = value ? "true" : "false";
  std::copy_n(text.data(), text.size(), out + comma);
  length_ += comma + text.size();
}

void WebJSONWriter::number(double value) {
  char* out = room(1);
  length_ += separate(out);
  if (!std::isfinite(value)) {
    finite_ = false;
    return;
  }
  // Written as the tree's writer writes doubles, so both give the same digits.
  const std::string text = nlohmann::json(value).dump();
  std::copy_n(text.data(), text.size(), room(text.size()));
  length_ += text.size();
}

std::optional<std::string> WebJSONWriter::take() {
  if (!finite_) return std::nullopt;
  text_.resize(length_);
  length_ = 0;
  return std::move(text_);
}

}  // namespace quorvel
