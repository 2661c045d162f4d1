// One JSON value of any of seven kinds (null, Boolean, 64-bit integer, 64-bit real number, text,
// array, object), carried through the typed coding layer with its kind intact: the values of a
// clip message's free-form metadata.
#pragma once

#include <nlohmann/json.hpp>

#include "core/json/JsonCoding.h"

namespace quorvel {

class AnyCodable {
 public:
  static constexpr std::string_view kUnsupportedValueDescription = "Unsupported JSON value";

  // Wraps the value as it is, without checking its kind.
  explicit AnyCodable(nlohmann::json value) : value_(std::move(value)) {}

  // A decoded value is plain JSON all the way down, and never holds nlohmann's unsigned kind: a
  // whole number up to 2^63-1 is an integer, a larger one a real number.
  const nlohmann::json& value() const { return value_; }

  // The first of null, Boolean, integer, real number, text, array, object that the value reads as;
  // dataCorrupted "Unsupported JSON value" at this value's path when none does, also when the
  // failure lies deeper inside.
  static AnyCodable decode(const Decoder& decoder);

  // EncodingError "Unsupported JSON value" for a value outside the seven kinds (an unsigned or
  // binary value), at the top or anywhere inside.
  void encode(Encoder& encoder) const;

 private:
  nlohmann::json value_;
};

}  // namespace quorvel
