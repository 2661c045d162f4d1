// The one JSON writer of every web answer and the one strict reader of request bodies and of
// answers read back in-process. Records convert themselves with toJSON() and, when readable, a
// static fromJSON() that throws strictjson::Unreadable; these two functions do the rest.
#pragma once

#include "core/json/StrictJson.h"
#include "platform/JsonNesting.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

template <typename Record>
concept WebJSONWritable = requires(const Record& record) {
  { record.toJSON() } -> std::convertible_to<nlohmann::json>;
};

// Writes JSON text straight into one string, in the bytes webJSONText gives for the same value,
// without building the value first (a page of the timeline is thousands of values, each allocated
// in a tree and then walked again). Members go out in the order they are given, which must be the
// byte order of their names; strings are escaped as webJSONText escapes them.
class WebJSONWriter {
 public:
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // The next member's name; its value follows.
  void key(std::string_view name);
  void string(std::string_view value);
  void integer(std::int64_t value);
  void boolean(bool value);
  // A number that is not finite makes the whole text unwritable, as in webJSONText.
  void number(double value);
  // Room for a text of about this many bytes, so that a large one is not moved as it grows.
  void reserve(std::size_t bytes);

  // The text, or nothing when a number was not finite.
  std::optional<std::string> take();

 private:
  // Room for count more bytes after the text, which the caller fills and counts into length_:
  // one check per value instead of one per piece of it.
  char* room(std::size_t count) {
    if (text_.size() - length_ < count) grow(count);
    return text_.data() + length_;
  }
  void grow(std::size_t count);
  // The comma before a value or a member, when it needs one: 1 or 0, written at out.
  std::size_t separate(char* out);
  void open(char bracket);
  void close(char bracket);
  // The text between the quotes, escaped.
  void escaped(std::string_view text);

  std::string text_;  // the text is its first length_ bytes; the rest is room
  std::size_t length_ = 0;
  bool first_ = true;  // nothing written yet in the innermost object or array
  bool afterKey_ = false;
  bool finite_ = true;
};

// Records that write themselves with a WebJSONWriter, in the same bytes as their toJSON() value.
template <typename Record>
concept WebJSONStreamable = requires(const Record& record, WebJSONWriter& writer) {
  record.writeJSON(writer);
};

template <typename Record>
concept WebJSONReadable = requires(const nlohmann::json& value) {
  { Record::fromJSON(value) } -> std::same_as<Record>;
};

// The same tree with every object's members sorted, for values built in insertion order.
nlohmann::json sortedJSON(const nlohmann::ordered_json& value);

inline nlohmann::json webJSONValue(const nlohmann::json& value) { return value; }
inline nlohmann::json webJSONValue(const nlohmann::ordered_json& value) { return sortedJSON(value); }
template <WebJSONWritable Record>
nlohmann::json webJSONValue(const Record& record) {
  return record.toJSON();
}
template <typename Element>
nlohmann::json webJSONValue(const std::vector<Element>& elements) {
  nlohmann::json array = nlohmann::json::array();
  for (const Element& element : elements) array.push_back(webJSONValue(element));
  return array;
}

// Compact UTF-8 text, members sorted by the bytes of their names at every level, "/" written
// "\/", other non-ASCII as raw UTF-8 and ill-formed UTF-8 as U+FFFD (stored text is not always
// valid, and an answer must never throw out of a handler). Nothing when a number is not finite:
// JSON cannot hold it, and writing null would pass an absent value off as a present one.
std::optional<std::string> webJSONText(const nlohmann::json& value);
template <WebJSONStreamable Record>
std::optional<std::string> webJSONText(const Record& record) {
  WebJSONWriter writer;
  record.writeJSON(writer);
  return writer.take();
}

// Object members as the strict reader wants them: a present optional boolean must be one.
std::optional<bool> optionalWebJSONBoolean(const nlohmann::json& object, std::string_view key);

// The body read as one JSON object and then as the record; nothing for text that is not JSON (or
// not UTF-8), for any other top-level value, and for a member the record refuses.
template <WebJSONReadable Record>
std::optional<Record> readWebJSONRecord(std::string_view body) {
  const nlohmann::json value = platform::parseBoundedJson(body);
  if (!value.is_object()) return std::nullopt;
  try {
    return Record::fromJSON(value);
  } catch (const strictjson::Unreadable&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvel
