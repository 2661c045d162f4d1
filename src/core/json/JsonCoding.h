// Folder core/json/: reading and writing JSON: typed coding, strict parsing, text and line files (the
// nesting bound of outside JSON is platform/JsonNesting.h). It includes only platform/ and core/.
//
// A typed coding layer over nlohmann::json. Each record type declares its members and reads every
// one as exactly one kind (null, Boolean, 64-bit integer, 64-bit real number, text, list, map from
// text, or another record), through a decoder positioned at the value; writing mirrors it. Every
// failure names the coding path, the keys and indexes that lead from the root to the value. The
// clip receivers read their messages through it.
//
// A record type T takes part by declaring
//   static T decode(const Decoder& decoder);
//   void encode(Encoder& encoder) const;
#pragma once

#include "platform/JsonNesting.h"

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

// One step from a value to a value inside it: an object member's key or an array index.
struct CodingKey {
  std::string stringValue;               // the key; "Index n" for an index
  std::optional<std::int64_t> intValue;  // the index

  static CodingKey member(std::string_view key);
  static CodingKey index(std::int64_t position);

  bool operator==(const CodingKey&) const = default;
};

using CodingPath = std::vector<CodingKey>;

// The keys joined by ".", indexes as "[n]": "metadata.tags[2]"; empty for the root.
std::string codingPathDescription(const CodingPath& path);

// what() is the text a user is shown, one per group of kinds; the path and the debug description
// say what exactly went wrong.
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  static constexpr std::string_view kMissingDescription = "The data couldn’t be read because it is missing.";
  static constexpr std::string_view kIncorrectFormatDescription =
      "The data couldn’t be read because it isn’t in the correct format.";

  DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription);

  Kind kind;
  CodingPath codingPath;
  std::string debugDescription;
};

std::string_view toString(DecodingError::Kind kind);

class EncodingError : public std::runtime_error {
 public:
  enum class Kind { invalidValue };

  static constexpr std::string_view kDescription =
      "The data couldn’t be written because it isn’t in the correct format.";

  EncodingError(nlohmann::json value, CodingPath codingPath, std::string debugDescription);

  Kind kind = Kind::invalidValue;
  nlohmann::json value;  // the value that could not be written
  CodingPath codingPath;
  std::string debugDescription;
};

class Decoder;
class Encoder;

template <typename T>
concept DecodableRecord = requires(const Decoder& decoder) {
  { T::decode(decoder) } -> std::same_as<T>;
};

template <typename T>
concept EncodableRecord = requires(const T& value, Encoder& encoder) {
  value.encode(encoder);
};

namespace coding_detail {
template <typename T>
struct ListOf : std::false_type {};
template <typename Element>
struct ListOf<std::vector<Element>> : std::true_type {
  using element = Element;
};
template <typename T>
struct MapOf : std::false_type {};
template <typename Value>
struct MapOf<std::map<std::string, Value, std::less<>>> : std::true_type {
  using mapped = Value;
};
template <typename Value>
struct MapOf<std::map<std::string, Value>> : std::true_type {
  using mapped = Value;
};
}  // namespace coding_detail

// One value read as one kind. Each read fails with valueNotFound for null and typeMismatch for a
// value of another kind.
class SingleValueDecodingContainer {
 public:
  SingleValueDecodingContainer(const nlohmann::json& value, CodingPath codingPath);

  const CodingPath& codingPath() const { return codingPath_; }

  bool decodeNil() const;
  bool decodeBool() const;
  // A JSON integer within the signed 64-bit range; a number written with a fraction or an exponent
  // is not one.
  std::int64_t decodeInt64() const;
  // Any JSON number; whole numbers too wide for a double are rounded to the nearest one.
  double decodeDouble() const;
  std::string decodeString() const;

  // bool, std::int64_t, double, std::string, std::vector of any of these, std::map from
  // std::string to any of these, or a record type.
  template <typename T>
  T decode() const;

 private:
  const nlohmann::json& expect(nlohmann::json::value_t kind, std::string_view typeName) const;

  const nlohmann::json* value_;
  CodingPath codingPath_;
};

// The members of one JSON object. Members that are never asked for are ignored.
class KeyedDecodingContainer {
 public:
  KeyedDecodingContainer(const nlohmann::json& object, CodingPath codingPath);

  const CodingPath& codingPath() const { return codingPath_; }
  bool contains(std::string_view key) const;

  // keyNotFound when the member is missing, valueNotFound when it is null, else as the single-value
  // container reads T.
  template <typename T>
  T decode(std::string_view key) const;

  // Nothing when the member is missing or null; a value of another kind still fails.
  template <typename T>
  std::optional<T> decodeIfPresent(std::string_view key) const;

 private:
  const nlohmann::json* member(std::string_view key) const;
  CodingPath pathTo(std::string_view key) const;

  const nlohmann::json* object_;
  CodingPath codingPath_;
};

// A position in a parsed document: the value there and the path that leads to it.
class Decoder {
 public:
  Decoder(const nlohmann::json& value, CodingPath codingPath);

  const CodingPath& codingPath() const { return codingPath_; }
  SingleValueDecodingContainer singleValueContainer() const { return {*value_, codingPath_}; }
  // typeMismatch (valueNotFound for null) unless the value is an object.
  KeyedDecodingContainer container() const;

 private:
  const nlohmann::json* value_;
  CodingPath codingPath_;
};

// Writes one value into its place in the document being built.
class SingleValueEncodingContainer {
 public:
  SingleValueEncodingContainer(nlohmann::json& target, CodingPath codingPath);

  const CodingPath& codingPath() const { return codingPath_; }

  void encodeNil();
  void encodeBool(bool value);
  void encodeInt64(std::int64_t value);
  // invalidValue for infinities and NaN, which JSON cannot hold.
  void encodeDouble(double value);
  void encodeString(std::string_view value);

  // The kinds decode<T>() reads, and text of any form.
  template <typename T>
  void encode(const T& value);

 private:
  nlohmann::json* target_;
  CodingPath codingPath_;
};

// The members of one JSON object being built.
class KeyedEncodingContainer {
 public:
  KeyedEncodingContainer(nlohmann::json& object, CodingPath codingPath);

  template <typename T>
  void encode(std::string_view key, const T& value) {
    SingleValueEncodingContainer(memberSlot(key), pathTo(key)).encode(value);
  }

  // Writes nothing at all for an absent value, never a null.
  template <typename T>
  void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, *value);
  }

 private:
  nlohmann::json& memberSlot(std::string_view key);
  CodingPath pathTo(std::string_view key) const;

  nlohmann::json* object_;
  CodingPath codingPath_;
};

class Encoder {
 public:
  Encoder(nlohmann::json& target, CodingPath codingPath);

  const CodingPath& codingPath() const { return codingPath_; }
  SingleValueEncodingContainer singleValueContainer() { return {*target_, codingPath_}; }
  // Makes the value an object (keeping members already written).
  KeyedEncodingContainer container();

 private:
  nlohmann::json* target_;
  CodingPath codingPath_;
};

class JsonDecoder {
 public:
  // Deeper nesting is refused while parsing: the serialiser and every conversion over a parsed
  // document recurse, and a body of a few megabytes of brackets would overflow the stack.
  static constexpr int kMaximumDepth = platform::kMaximumJsonDepth;
  static constexpr std::string_view kNotJSONDescription = "The given data was not valid JSON.";
  static constexpr std::string_view kTooDeepDescription = "Unsupported JSON value";

  JsonDecoder() = delete;

  // dataCorrupted for text that is not one JSON value (empty text, invalid UTF-8, trailing
  // characters and numbers beyond the range of a double included) and for nesting deeper than
  // kMaximumDepth arrays and objects.
  static nlohmann::json parse(std::string_view text);

  template <typename T>
  static T decode(std::string_view text) {
    const nlohmann::json root = parse(text);
    return SingleValueDecodingContainer(root, {}).decode<T>();
  }
};

class JsonEncoder {
 public:
  JsonEncoder() = delete;

  // Compact text (no white space). Throws EncodingError, or nlohmann::json::type_error for text
  // that is not UTF-8.
  template <typename T>
  static std::string encode(const T& value) {
    nlohmann::json root;
    SingleValueEncodingContainer(root, {}).encode(value);
    return root.dump();
  }
};

// --- Templates ---

template <typename T>
T SingleValueDecodingContainer::decode() const {
  if constexpr (std::is_same_v<T, bool>) {
    return decodeBool();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return decodeInt64();
  } else if constexpr (std::is_same_v<T, double>) {
    return decodeDouble();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decodeString();
  } else if constexpr (coding_detail::ListOf<T>::value) {
    using Element = typename coding_detail::ListOf<T>::element;
    const nlohmann::json& array = expect(nlohmann::json::value_t::array, "Array");
    T list;
    list.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      CodingPath path = codingPath_;
      path.push_back(CodingKey::index(static_cast<std::int64_t>(i)));
      list.push_back(SingleValueDecodingContainer(array[i], std::move(path)).template decode<Element>());
    }
    return list;
  } else if constexpr (coding_detail::MapOf<T>::value) {
    using Value = typename coding_detail::MapOf<T>::mapped;
    const nlohmann::json& object = expect(nlohmann::json::value_t::object, "Dictionary");
    T map;
    for (const auto& [key, value] : object.items()) {
      CodingPath path = codingPath_;
      path.push_back(CodingKey::member(key));
      map.emplace(key, SingleValueDecodingContainer(value, std::move(path)).template decode<Value>());
    }
    return map;
  } else {
    static_assert(DecodableRecord<T>, "decode<T>() needs a kind of the coding layer or a record type");
    return T::decode(Decoder(*value_, codingPath_));
  }
}

template <typename T>
T KeyedDecodingContainer::decode(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr) {
    throw DecodingError(DecodingError::Kind::keyNotFound, pathTo(key),
                        "No value associated with key \"" + std::string(key) + "\".");
  }
  return SingleValueDecodingContainer(*value, pathTo(key)).decode<T>();
}

template <typename T>
std::optional<T> KeyedDecodingContainer::decodeIfPresent(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return SingleValueDecodingContainer(*value, pathTo(key)).decode<T>();
}

template <typename T>
void SingleValueEncodingContainer::encode(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    encodeBool(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    encodeInt64(value);
  } else if constexpr (std::is_same_v<T, double>) {
    encodeDouble(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    encodeString(value);
  } else if constexpr (coding_detail::ListOf<T>::value) {
    *target_ = nlohmann::json::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      CodingPath path = codingPath_;
      path.push_back(CodingKey::index(static_cast<std::int64_t>(i)));
      target_->push_back(nullptr);
      SingleValueEncodingContainer((*target_)[i], std::move(path)).encode(value[i]);
    }
  } else if constexpr (coding_detail::MapOf<T>::value) {
    *target_ = nlohmann::json::object();
    for (const auto& [key, element] : value) {
      CodingPath path = codingPath_;
      path.push_back(CodingKey::member(key));
      SingleValueEncodingContainer((*target_)[key], std::move(path)).encode(element);
    }
  } else {
    static_assert(EncodableRecord<T>, "encode() needs a kind of the coding layer or a record type");
    Encoder encoder(*target_, codingPath_);
    value.encode(encoder);
  }
}

}  // namespace quorvel
