/*
 * Decodes and encodes JSON through small position objects, each pairing a pointer into an
 * nlohmann::json tree with the coding path that led there. Text first goes through parse, which
 * bounds the nesting before a tree is built; containers then step down to a member or element and
 * check its kind before converting it. Writing runs the other way and fills slots of a tree in
 * place. The containers own no JSON, so the tree must outlive them, while each holds its own copy
 * of the path.
 */
#include "core/json/JsonCoding.h"

#include "platform/JsonNesting.h"

#include <cmath>
#include <limits>

namespace quorvel {

using json = nlohmann::json;

namespace {

// Chooses what() for a DecodingError. A missing key and a null share one text, so only kind and
// debugDescription tell them apart.
std::string_view descriptionOf(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::keyNotFound:
    case DecodingError::Kind::valueNotFound:
      return DecodingError::kMissingDescription;
    case DecodingError::Kind::typeMismatch:
    case DecodingError::Kind::dataCorrupted:
      return DecodingError::kIncorrectFormatDescription;
  }
  return DecodingError::kIncorrectFormatDescription;
}

// The three number types share one wording, so reading 1.5 as Int64 reports "Expected to decode
// Int64 but found a number instead."
std::string_view kindFound(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a Boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return "an unsupported value";
}

// Null is tested first so that it becomes valueNotFound, and with it the "missing" text for the
// user, whatever type was asked for.
[[noreturn]] void throwMismatch(const json& value, const CodingPath& path, std::string_view typeName) {
  if (value.is_null()) {
    throw DecodingError(DecodingError::Kind::valueNotFound, path,
                        "Expected " + std::string(typeName) + " value but found null instead.");
  }
  throw DecodingError(DecodingError::Kind::typeMismatch, path,
                      "Expected to decode " + std::string(typeName) + " but found " +
                          std::string(kindFound(value)) + " instead.");
}

}  // namespace

CodingKey CodingKey::member(std::string_view key) { return CodingKey{std::string(key), std::nullopt}; }

// intValue, not the text, marks an index: an object key spelled "Index 2" has the same stringValue
// but no intValue.
CodingKey CodingKey::index(std::int64_t position) {
  return CodingKey{"Index " + std::to_string(position), position};
}

std::string codingPathDescription(const CodingPath& path) {
  std::string text;
  for (const CodingKey& key : path) {
    if (key.intValue) {
      text.append("[").append(std::to_string(*key.intValue)).append("]");
    } else {
      // The dot goes only between a key and earlier text: index 2 then key "id" gives "[2].id",
      // while "id" at the root gets no leading dot.
      if (!text.empty()) text.push_back('.');
      text.append(key.stringValue);
    }
  }
  return text;
}

DecodingError::DecodingError(Kind errorKind, CodingPath path, std::string debug)
    : std::runtime_error(std::string(descriptionOf(errorKind))),
      kind(errorKind),
      codingPath(std::move(path)),
      debugDescription(std::move(debug)) {}

std::string_view toString(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::typeMismatch:
      return "typeMismatch";
    case DecodingError::Kind::valueNotFound:
      return "valueNotFound";
    case DecodingError::Kind::keyNotFound:
      return "keyNotFound";
    case DecodingError::Kind::dataCorrupted:
      return "dataCorrupted";
  }
  return "dataCorrupted";
}

EncodingError::EncodingError(json refused, CodingPath path, std::string debug)
    : std::runtime_error(std::string(kDescription)),
      value(std::move(refused)),
      codingPath(std::move(path)),
      debugDescription(std::move(debug)) {}

// --- Decoding ---

SingleValueDecodingContainer::SingleValueDecodingContainer(const json& value, CodingPath codingPath)
    : value_(&value), codingPath_(std::move(codingPath)) {}

// Compares the exact stored type, with no conversion between kinds. nlohmann::json has separate
// types for signed, unsigned and real numbers, so the number readers can't rely on this check
// alone.
const json& SingleValueDecodingContainer::expect(json::value_t kind, std::string_view typeName) const {
  if (value_->type() != kind) throwMismatch(*value_, codingPath_, typeName);
  return *value_;
}

bool SingleValueDecodingContainer::decodeNil() const { return value_->is_null(); }

bool SingleValueDecodingContainer::decodeBool() const {
  return expect(json::value_t::boolean, "Bool").get<bool>();
}

std::int64_t SingleValueDecodingContainer::decodeInt64() const {
  // The parser keeps non-negative integers as unsigned: those up to 2^63-1 are ours as well.
  if (value_->is_number_integer() && value_->is_number_unsigned()) {
    // 9223372036854775807 is returned; 9223372036854775808 throws dataCorrupted instead of
    // typeMismatch, because it is an integer and only its size is wrong.
    const auto number = value_->get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
    throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath_,
                        "Parsed JSON number <" + value_->dump() + "> does not fit in Int64.");
  }
  // Parsed negative integers arrive here. A number written as 3.0 is stored as a real and fails,
  // even though it is whole.
  return expect(json::value_t::number_integer, "Int64").get<std::int64_t>();
}

double SingleValueDecodingContainer::decodeDouble() const {
  // Accepts signed, unsigned and real storage alike, so 3 and 3.0 both read as 3.0.
  if (!value_->is_number()) throwMismatch(*value_, codingPath_, "Double");
  return value_->get<double>();
}

std::string SingleValueDecodingContainer::decodeString() const {
  return expect(json::value_t::string, "String").get<std::string>();
}

KeyedDecodingContainer::KeyedDecodingContainer(const json& object, CodingPath codingPath)
    : object_(&object), codingPath_(std::move(codingPath)) {}

// Returns nullptr only for a missing member; a member holding null gives a pointer to that null.
// decode needs the difference to choose keyNotFound or valueNotFound, and contains is true for a
// null member.
const json* KeyedDecodingContainer::member(std::string_view key) const {
  const auto found = object_->find(key);
  return found == object_->end() ? nullptr : &*found;
}

// Extends a copy, so sibling members read through the same container each start from the
// container's own path.
CodingPath KeyedDecodingContainer::pathTo(std::string_view key) const {
  CodingPath path = codingPath_;
  path.push_back(CodingKey::member(key));
  return path;
}

bool KeyedDecodingContainer::contains(std::string_view key) const { return member(key) != nullptr; }

Decoder::Decoder(const json& value, CodingPath codingPath)
    : value_(&value), codingPath_(std::move(codingPath)) {}

KeyedDecodingContainer Decoder::container() const {
  // KeyedDecodingContainer does not check the kind itself, so a value that is not an object has to
  // be stopped here.
  if (!value_->is_object()) throwMismatch(*value_, codingPath_, "Dictionary<String, Any>");
  return {*value_, codingPath_};
}

json JsonDecoder::parse(std::string_view text) {
  // Runs before the tree exists, so a document that is too deep is never built. Any other verdict
  // goes on to json::parse, whose exception says what is malformed.
  if (platform::jsonNesting(text, kMaximumDepth) == platform::JsonNesting::tooDeep) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, std::string(kTooDeepDescription));
  }
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& error) {
    // parse_error, or out_of_range for a number beyond any double (1e400).
    throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                        std::string(kNotJSONDescription) + " (" + error.what() + ")");
  }
}

// --- Encoding ---

SingleValueEncodingContainer::SingleValueEncodingContainer(json& target, CodingPath codingPath)
    : target_(&target), codingPath_(std::move(codingPath)) {}

void SingleValueEncodingContainer::encodeNil() { *target_ = nullptr; }

void SingleValueEncodingContainer::encodeBool(bool value) { *target_ = value; }

void SingleValueEncodingContainer::encodeInt64(std::int64_t value) { *target_ = value; }

void SingleValueEncodingContainer::encodeDouble(double value) {
  // The serialiser would write null in their place.
  if (!std::isfinite(value)) {
    // Thrown before the assignment, so the target keeps its earlier value; the refused number
    // travels in the error.
    throw EncodingError(value, codingPath_, "Unable to encode a non-finite number directly in JSON.");
  }
  *target_ = value;
}

// The bytes are copied without a UTF-8 check; text that is not UTF-8 is refused later, when
// JsonEncoder::encode calls dump.
void SingleValueEncodingContainer::encodeString(std::string_view value) { *target_ = std::string(value); }

KeyedEncodingContainer::KeyedEncodingContainer(json& object, CodingPath codingPath)
    : object_(&object), codingPath_(std::move(codingPath)) {}

// operator[] inserts a null member when the key is new and returns the existing one otherwise, so
// encoding the same key twice overwrites the first value.
json& KeyedEncodingContainer::memberSlot(std::string_view key) { return (*object_)[std::string(key)]; }

CodingPath KeyedEncodingContainer::pathTo(std::string_view key) const {
  CodingPath path = codingPath_;
  path.push_back(CodingKey::member(key));
  return path;
}

Encoder::Encoder(json& target, CodingPath codingPath)
    : target_(&target), codingPath_(std::move(codingPath)) {}

KeyedEncodingContainer Encoder::container() {
  // A fresh target is null, so a record that writes no members still comes out as {}. Any value
  // that is not an object is replaced, and a second call keeps what the first one wrote.
  if (!target_->is_object()) *target_ = json::object();
  return {*target_, codingPath_};
}

}  // namespace quorvel
