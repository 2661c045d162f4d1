/*
 * Carries free-form JSON through the typed coding layer by trying one kind after another when
 * decoding and switching on the stored kind when encoding. Arrays and objects go through
 * containers of AnyCodable, so both directions recurse, one level of nesting at a time.
 */
#include "ClipperShared/AnyCodable.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

using json = nlohmann::json;

namespace {

void encodeValue(const json& value, Encoder& encoder) {
  SingleValueEncodingContainer container = encoder.singleValueContainer();
  switch (value.type()) {
    case json::value_t::null:
      container.encodeNil();
      return;
    case json::value_t::boolean:
      container.encodeBool(value.get<bool>());
      return;
    case json::value_t::number_integer:
      container.encodeInt64(value.get<std::int64_t>());
      return;
    case json::value_t::number_float:
      container.encodeDouble(value.get<double>());
      return;
    case json::value_t::string:
      container.encodeString(value.get_ref<const std::string&>());
      return;
    case json::value_t::array:
      container.encode(std::vector<AnyCodable>(value.begin(), value.end()));
      return;
    case json::value_t::object: {
      // The members are copied into a map of wrapped values, so the encoder comes back to this
      // function for each of them.
      std::map<std::string, AnyCodable> members;
      for (const auto& [key, member] : value.items()) members.emplace(key, AnyCodable(member));
      container.encode(members);
      return;
    }
    // nlohmann keeps unsigned numbers as a kind of their own: a value built from 5 encodes as an
    // integer, one built from 5u ends in the error below.
    case json::value_t::number_unsigned:
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  throw EncodingError(value, encoder.codingPath(), std::string(AnyCodable::kUnsupportedValueDescription));
}

}  // namespace

AnyCodable AnyCodable::decode(const Decoder& decoder) {
  const SingleValueDecodingContainer container = decoder.singleValueContainer();
  if (container.decodeNil()) return AnyCodable(nullptr);
  // Each failed attempt only means the value is of another kind.
  try {
    return AnyCodable(container.decodeBool());
  } catch (const DecodingError&) {
  }
  try {
    // Must come before the real number, or whole numbers could lose their kind.
    // 9223372036854775807 still fits; one more fails here and is read as a real number.
    return AnyCodable(container.decodeInt64());
  } catch (const DecodingError&) {
  }
  try {
    return AnyCodable(container.decodeDouble());
  } catch (const DecodingError&) {
  }
  try {
    return AnyCodable(container.decodeString());
  } catch (const DecodingError&) {
  }
  try {
    json array = json::array();
    // An element that fits no kind throws from the nested decode. The error is caught at this
    // level, the object attempt fails too, and the final throw names this value's path instead of
    // the element's.
    for (AnyCodable& element : container.decode<std::vector<AnyCodable>>()) {
      array.push_back(std::move(element.value_));
    }
    return AnyCodable(std::move(array));
  } catch (const DecodingError&) {
  }
  try {
    json object = json::object();
    for (auto& [key, member] : container.decode<std::map<std::string, AnyCodable>>()) {
      object[key] = std::move(member.value_);
    }
    return AnyCodable(std::move(object));
  } catch (const DecodingError&) {
  }
  throw DecodingError(DecodingError::Kind::dataCorrupted, container.codingPath(),
                      std::string(kUnsupportedValueDescription));
}

void AnyCodable::encode(Encoder& encoder) const { encodeValue(value_, encoder); }

}  // namespace quorvel
