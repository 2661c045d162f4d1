/*
 * Takes JSON text into AnyCodable and back out, and holds both the kind of the stored value and
 * the encoded text to fixed expectations. A table of texts covers scalars and containers; the
 * tests after it cover nesting depth and values whose kind is refused. Refusals share one message
 * but differ in their coding path: decoding reports the outermost value, while encoding reports
 * the very element that could not be written.
 */
#include "ClipperShared/AnyCodable.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/JsonCoding.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;

// Whether the value holds nlohmann's unsigned kind anywhere: decoded values never do.
bool holdsUnsigned(const json& value) {
  // nlohmann's own parser gives a plain 1 the unsigned kind, so this would find one in any
  // ordinary parse of "[1]".
  if (value.is_number_unsigned()) return true;
  if (value.is_structured()) {
    for (const json& element : value) {
      if (holdsUnsigned(element)) return true;
    }
  }
  return false;
}

struct KindCase {
  std::string text;
  json::value_t kind;
  // Differs from text where the number changes kind: 9223372036854775808 is one past the largest
  // signed 64-bit integer, so it becomes a double and comes back as 9.223372036854776e+18.
  std::string encoded;  // the text encoding gives back
};

class AnyCodableKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(AnyCodableKinds, DecodesAsTheKindAndEncodesBack) {
  const KindCase& c = GetParam();
  const AnyCodable value = JsonDecoder::decode<AnyCodable>(c.text);
  EXPECT_EQ(value.value().type(), c.kind) << c.text;
  EXPECT_FALSE(holdsUnsigned(value.value())) << c.text;
  EXPECT_EQ(JsonEncoder::encode(value), c.encoded) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    AnyCodable, AnyCodableKinds,
    ::testing::Values(KindCase{"null", json::value_t::null, "null"},
                      KindCase{"true", json::value_t::boolean, "true"},
                      KindCase{"false", json::value_t::boolean, "false"},
                      KindCase{"1", json::value_t::number_integer, "1"},
                      KindCase{"0", json::value_t::number_integer, "0"},
                      KindCase{"9223372036854775807", json::value_t::number_integer, "9223372036854775807"},
                      KindCase{"-9223372036854775808", json::value_t::number_integer, "-9223372036854775808"},
                      KindCase{"9223372036854775808", json::value_t::number_float, "9.223372036854776e+18"},
                      KindCase{"1.5", json::value_t::number_float, "1.5"},
                      KindCase{"\"1\"", json::value_t::string, "\"1\""},
                      KindCase{"\"true\"", json::value_t::string, "\"true\""},
                      KindCase{"[]", json::value_t::array, "[]"}, KindCase{"{}", json::value_t::object, "{}"},
                      KindCase{R"([1,"a",null,[true]])", json::value_t::array, R"([1,"a",null,[true]])"},
                      KindCase{R"({"a":{"b":[{"c":[1,2.5]}]},"d":null})", json::value_t::object,
                               R"({"a":{"b":[{"c":[1,2.5]}]},"d":null})"}));

TEST(AnyCodable, UnwrapsNestedValuesIntoPlainJson) {
  const AnyCodable value = JsonDecoder::decode<AnyCodable>(R"([1,"a",null,[true]])");
  // nlohmann compares numbers across kinds, so a signed 1 equals the unsigned 1 parsed here; the
  // exact kind is pinned by the table above.
  EXPECT_EQ(value.value(), json::parse(R"([1,"a",null,[true]])"));
  EXPECT_TRUE(value.value()[0].is_number_integer());
  EXPECT_TRUE(value.value()[3][0].is_boolean());
}

TEST(AnyCodable, KeepsNestingUpTo256LevelsAndRefusesDeeper) {
  std::string text;
  // Even levels open an array and odd ones an object, so both containers count towards the depth.
  // Level 255 is an object, and the closing loop runs backwards to match.
  for (int level = 0; level < 256; ++level) text += level % 2 == 0 ? "[" : "{\"k\":";
  text += "1";
  for (int level = 255; level >= 0; --level) text += level % 2 == 0 ? "]" : "}";
  const AnyCodable value = JsonDecoder::decode<AnyCodable>(text);
  EXPECT_EQ(JsonEncoder::encode(value), text);

  // One more array around the 256 levels makes 257, which is the first depth refused.
  try {
    (void)JsonDecoder::decode<AnyCodable>("[" + text + "]");
    FAIL();
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind, DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.debugDescription, "Unsupported JSON value");
  }
}

TEST(AnyCodable, AValueOfNoKindFailsAtTheOutermostValue) {
  // JSON text cannot produce a binary value, so the decoder is run on a document built in memory.
  const json binary = json::binary({1, 2});
  const json document = {{"meta", {{"list", json::array({1, binary})}}}};
  try {
    (void)AnyCodable::decode(Decoder(document["meta"], {CodingKey::member("meta")}));
    FAIL();
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind, DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.debugDescription, "Unsupported JSON value");
    // The bad element sits at meta.list[1], yet the path stops at the value the decoding began
    // with.
    EXPECT_EQ(codingPathDescription(error.codingPath), "meta");
  }
}

TEST(AnyCodable, EncodingRefusesValuesOutsideTheSevenKinds) {
  // The unsigned 5 would fit a signed integer and is still refused, because the kind decides and
  // not the size. An empty path means the outermost value itself.
  const struct {
    json value;
    std::string path;
  } cases[] = {{json(std::uint64_t{5}), ""},
               {json::array({1, json(std::uint64_t{5})}), "[1]"},
               {json{{"a", {{"b", json::binary({1})}}}}, "a.b"}};
  for (const auto& c : cases) {
    try {
      (void)JsonEncoder::encode(AnyCodable(c.value));
      FAIL() << c.path;
    } catch (const EncodingError& error) {
      EXPECT_EQ(error.debugDescription, "Unsupported JSON value");
      EXPECT_EQ(codingPathDescription(error.codingPath), c.path);
    }
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
