/*
 * Exercises JSON reading and writing through small types that supply their own decode and encode
 * functions. Reading parses the text first and then lets the type pull members out of a keyed
 * container; a failure on the way surfaces as an error with a kind and a path to the offending
 * value. The tests cover good values, a table of failures, the nesting limit, number ranges, and
 * writing with its own refusals.
 */
#include "core/json/JsonCoding.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;

// Has one required member and four optional ones of different kinds, so a single type reaches
// strings, integers, arrays, maps and booleans.
struct Tagged {
  std::string name;
  std::optional<std::int64_t> count;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::map<std::string, double>> weights;
  std::optional<bool> flag;

  // Only the name is required: without it decoding throws, while the other members come back empty
  // when absent or null. A value of the wrong kind still throws, even for an optional member.
  static Tagged decode(const Decoder& decoder) {
    const KeyedDecodingContainer container = decoder.container();
    return Tagged{.name = container.decode<std::string>("name"),
                  .count = container.decodeIfPresent<std::int64_t>("count"),
                  .tags = container.decodeIfPresent<std::vector<std::string>>("tags"),
                  .weights = container.decodeIfPresent<std::map<std::string, double>>("weights"),
                  .flag = container.decodeIfPresent<bool>("flag")};
  }
  // Empty optionals leave no member behind, not a null. An optional holding an empty list is
  // present and is written as [].
  void encode(Encoder& encoder) const {
    KeyedEncodingContainer container = encoder.container();
    container.encode("name", name);
    container.encodeIfPresent("count", count);
    container.encodeIfPresent("tags", tags);
    container.encodeIfPresent("weights", weights);
    container.encodeIfPresent("flag", flag);
  }
};

// Wraps the tagged values in a list under a key, so that failure paths mix members and indexes, as
// in items[1].name.
struct Outer {
  std::vector<Tagged> items;

  static Outer decode(const Decoder& decoder) {
    return Outer{decoder.container().decode<std::vector<Tagged>>("items")};
  }
};

TEST(JsonCoding, ReadsEachMemberAsItsKindAndNullAsAbsent) {
  // The count is the largest signed 64-bit integer, which a double could not hold exactly, so a
  // detour through a real number would show. The integer 1 is accepted as a weight, and the
  // unknown member is ignored.
  const auto value = JsonDecoder::decode<Tagged>(
      R"({"name":"n","count":9223372036854775807,"tags":["a","b"],"weights":{"x":1,"y":0.5},"flag":null,
          "unknown":[1]})");
  EXPECT_EQ(value.name, "n");
  EXPECT_EQ(value.count, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(value.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(value.weights, (std::map<std::string, double>{{"x", 1.0}, {"y", 0.5}}));
  EXPECT_FALSE(value.flag.has_value());

  const auto minimal = JsonDecoder::decode<Tagged>(R"({"name":""})");
  EXPECT_FALSE(minimal.count || minimal.tags || minimal.weights || minimal.flag);
}

// The path is written as codingPathDescription renders it, and is empty when the failure belongs
// to the whole document.
struct FailureCase {
  std::string text;
  DecodingError::Kind kind;
  std::string path;
};

class JsonCodingFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(JsonCodingFailures, NamesTheKindAndThePath) {
  const FailureCase& c = GetParam();
  try {
    (void)JsonDecoder::decode<Outer>(c.text);
    FAIL() << "decoded " << c.text;
  } catch (const DecodingError& error) {
    // Kinds are compared by name so that a mismatch prints readable text.
    EXPECT_EQ(toString(error.kind), toString(c.kind)) << c.text << ": " << error.debugDescription;
    EXPECT_EQ(codingPathDescription(error.codingPath), c.path) << c.text;
    EXPECT_FALSE(error.debugDescription.empty());
    // The general message has just two forms: one for a missing key or a null where a value is
    // needed, the other for the remaining kinds.
    const bool missing =
        c.kind == DecodingError::Kind::keyNotFound || c.kind == DecodingError::Kind::valueNotFound;
    EXPECT_EQ(std::string(error.what()),
              missing ? DecodingError::kMissingDescription : DecodingError::kIncorrectFormatDescription);
  }
}

// An absent key and a null are told apart by kind. An integer one past the signed maximum is
// corrupt data at its own path, whereas broken syntax, invalid UTF-8 and 1e400, too large for a
// double, fail for the whole text and so carry an empty path.
INSTANTIATE_TEST_SUITE_P(
    JsonCoding, JsonCodingFailures,
    ::testing::Values(
        FailureCase{R"({})", DecodingError::Kind::keyNotFound, "items"},
        FailureCase{R"({"items":null})", DecodingError::Kind::valueNotFound, "items"},
        FailureCase{R"({"items":{}})", DecodingError::Kind::typeMismatch, "items"},
        FailureCase{R"({"items":[{"name":"a"},{}]})", DecodingError::Kind::keyNotFound, "items[1].name"},
        FailureCase{R"({"items":[{"name":null}]})", DecodingError::Kind::valueNotFound, "items[0].name"},
        FailureCase{R"({"items":[{"name":1}]})", DecodingError::Kind::typeMismatch, "items[0].name"},
        FailureCase{R"({"items":[{"name":"a","flag":"yes"}]})", DecodingError::Kind::typeMismatch,
                    "items[0].flag"},
        FailureCase{R"({"items":[{"name":"a","flag":1}]})", DecodingError::Kind::typeMismatch,
                    "items[0].flag"},
        FailureCase{R"({"items":[{"name":"a","count":1.5}]})", DecodingError::Kind::typeMismatch,
                    "items[0].count"},
        // Written with a fraction or an exponent, a number is a real number, never an integer.
        FailureCase{R"({"items":[{"name":"a","count":2e3}]})", DecodingError::Kind::typeMismatch,
                    "items[0].count"},
        FailureCase{R"({"items":[{"name":"a","count":9223372036854775808}]})",
                    DecodingError::Kind::dataCorrupted, "items[0].count"},
        FailureCase{R"({"items":[{"name":"a","tags":["x",null]}]})", DecodingError::Kind::valueNotFound,
                    "items[0].tags[1]"},
        FailureCase{R"({"items":[{"name":"a","weights":{"k":"1"}}]})", DecodingError::Kind::typeMismatch,
                    "items[0].weights.k"},
        FailureCase{R"([])", DecodingError::Kind::typeMismatch, ""},
        FailureCase{R"(null)", DecodingError::Kind::valueNotFound, ""},
        FailureCase{"", DecodingError::Kind::dataCorrupted, ""},
        FailureCase{"{\"items\":[]} x", DecodingError::Kind::dataCorrupted, ""},
        FailureCase{"{\"items\":[], }", DecodingError::Kind::dataCorrupted, ""},
        FailureCase{"{\"items\":[\"\xff\"]}", DecodingError::Kind::dataCorrupted, ""},
        FailureCase{R"({"items":[{"name":"a","weights":{"k":1e400}}]})", DecodingError::Kind::dataCorrupted,
                    ""}));

// Builds bare nesting with nothing inside: depth 2 with square brackets gives "[[]]".
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) +
         std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonCoding, RefusesNestingDeeperThan256LevelsWhileParsing) {
  EXPECT_NO_THROW((void)JsonDecoder::parse(nested(256, '[', ']')));
  // 255 objects around one innermost array make exactly 256 levels, the deepest accepted. Wrapping
  // this text in one more object below gives 257, which shows that objects and arrays count toward
  // the same limit.
  std::string objects;
  for (int i = 0; i < 255; ++i) objects += "{\"a\":";
  objects += "[]" + std::string(255, '}');
  EXPECT_NO_THROW((void)JsonDecoder::parse(objects));

  for (const std::string& text : {nested(257, '[', ']'), "{\"a\":" + objects + "}",
                                  // Refused before the rest is read: no stack or memory grows with it.
                                  std::string(1 << 20, '[')}) {
    try {
      (void)JsonDecoder::parse(text);
      FAIL() << "parsed " << text.size() << " bytes";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind, DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(error.debugDescription, "Unsupported JSON value");
    }
  }
}

TEST(JsonCoding, ReadsIntegersOfTheWholeSignedRangeAndNumbersAsReals) {
  EXPECT_EQ(JsonDecoder::decode<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(JsonDecoder::decode<std::int64_t>("0"), 0);
  EXPECT_EQ(JsonDecoder::decode<double>("3"), 3.0);
  // This is 2 to the power 64, one more than an unsigned 64-bit integer can hold, yet exact as a
  // double because it is a power of two.
  EXPECT_EQ(JsonDecoder::decode<double>("18446744073709551616"), 18446744073709551616.0);
  EXPECT_THROW((void)JsonDecoder::decode<double>("\"3\""), DecodingError);
  EXPECT_THROW((void)JsonDecoder::decode<bool>("0"), DecodingError);
}

TEST(JsonCoding, WritesPresentMembersOnlyAndRoundTrips) {
  const Tagged value{.name = "n", .count = -3, .tags = std::vector<std::string>{}, .flag = false};
  const std::string text = JsonEncoder::encode(value);
  // Comparing parsed values keeps member order out of the check; the next line separately requires
  // output without spaces.
  EXPECT_EQ(json::parse(text), json::parse(R"({"name":"n","count":-3,"tags":[],"flag":false})"));
  EXPECT_EQ(text.find(' '), std::string::npos);

  const Tagged back = JsonDecoder::decode<Tagged>(text);
  EXPECT_EQ(back.count, -3);
  EXPECT_EQ(back.flag, false);
  EXPECT_FALSE(back.weights.has_value());
}

// Infinity has no JSON form, so encoding throws instead of writing a substitute. The path leads to
// the map entry, weights.bad, not merely to the member holding the map.
TEST(JsonCoding, RefusesToWriteNumbersJsonCannotHold) {
  const Tagged value{.name = "n",
                     .weights = std::map<std::string, double>{
                         {"ok", 1.0}, {"bad", std::numeric_limits<double>::infinity()}}};
  try {
    (void)JsonEncoder::encode(value);
    FAIL();
  } catch (const EncodingError& error) {
    EXPECT_EQ(codingPathDescription(error.codingPath), "weights.bad");
    EXPECT_EQ(std::string(error.what()), EncodingError::kDescription);
  }
}

// A dot goes before a member only when something precedes it, and an index adds its brackets
// without one: index 0 then member "a" gives "[0].a".
TEST(JsonCoding, DescribesPathsWithKeysAndIndexes) {
  EXPECT_EQ(codingPathDescription({}), "");
  EXPECT_EQ(codingPathDescription({CodingKey::index(0), CodingKey::member("a"), CodingKey::index(2),
                                   CodingKey::index(3), CodingKey::member("b")}),
            "[0].a[2][3].b");
  EXPECT_EQ(CodingKey::index(4).stringValue, "Index 4");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
