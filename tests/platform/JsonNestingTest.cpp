// The one-pass readings of how deeply a JSON text nests and of a document within the bound: the
// bound counted as the parser counts containers, and whichever comes first of a grammar error and a
// container too deep decides.
#include "platform/JsonNesting.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using json = nlohmann::json;

std::string nested(int levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

TEST(JsonNesting, TheFirstOfAGrammarErrorAndADeepContainerDecides) {
  const struct {
    std::string text;
    JsonNesting expected;
  } cases[] = {
      {"5", JsonNesting::withinBound},
      {"{\"a\": [1, {\"b\": 2}]}", JsonNesting::withinBound},
      {nested(3), JsonNesting::withinBound},
      {nested(4), JsonNesting::tooDeep},
      {"{\"a\":{\"b\":{\"c\":{}}}}", JsonNesting::tooDeep},
      // Brackets inside strings are text.
      {"[[\"[[[[[[\"]]", JsonNesting::withinBound},
      {"", JsonNesting::notJSON},
      {"[1,]", JsonNesting::notJSON},
      {"[1e400]", JsonNesting::notJSON},
      {"[1] x", JsonNesting::notJSON},
      {"[[[", JsonNesting::notJSON},
      // The deep container comes before the text breaks off, or after it has.
      {"[[[[", JsonNesting::tooDeep},
      {"[1,,[[[[]]]]]", JsonNesting::notJSON},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNesting(c.text, 3), c.expected) << c.text;
}

TEST(JsonNesting, AMillionLevelsAreReadWithoutRecursion) {
  EXPECT_EQ(jsonNesting(nested(1'000'000), 256), JsonNesting::tooDeep);
  EXPECT_EQ(jsonNesting(nested(256), 256), JsonNesting::withinBound);
  EXPECT_EQ(jsonNesting(nested(257), 256), JsonNesting::tooDeep);
}

TEST(JsonNesting, ABoundedDocumentReadsAsTheParserReadsIt) {
  for (const std::string& text :
       {std::string("5"), std::string("\"x\""),
        std::string(R"({"a": [1, {"b": 2.5}, null, true], "c": "d"})"), std::string(R"({"k": 1, "k": 2})"),
        std::string(R"([[], {}, [{}], -3, 18446744073709551615])"), nested(3, "7"),
        std::string(" \n[ \"\\u00e9\" ] ")}) {
    JsonNesting nesting = JsonNesting::notJSON;
    const json bounded = parseBoundedJson(text, 4, &nesting);
    EXPECT_EQ(nesting, JsonNesting::withinBound) << text;
    EXPECT_EQ(bounded, json::parse(text)) << text;
    EXPECT_EQ(bounded.dump(), json::parse(text).dump()) << text;
    EXPECT_EQ(parseBoundedJsonOrThrow(text, 4), bounded) << text;
  }
}

TEST(JsonNesting, TextPastTheBoundOrNotJsonIsDiscardedOrThrown) {
  const struct {
    std::string text;
    JsonNesting nesting;
  } cases[] = {
      {nested(5), JsonNesting::tooDeep}, {R"({"a":{"b":{"c":{"d":{}}}}})", JsonNesting::tooDeep},
      {"", JsonNesting::notJSON},        {"[1,]", JsonNesting::notJSON},
      {"[1] x", JsonNesting::notJSON},   {"{\"a\":", JsonNesting::notJSON},
      {"[1e400]", JsonNesting::notJSON},
  };
  for (const auto& c : cases) {
    JsonNesting nesting = JsonNesting::withinBound;
    EXPECT_TRUE(parseBoundedJson(c.text, 4, &nesting).is_discarded()) << c.text;
    EXPECT_EQ(nesting, c.nesting) << c.text;
    EXPECT_THROW(parseBoundedJsonOrThrow(c.text, 4), json::exception) << c.text;
  }
  // nlohmann's own exceptions for a grammar error and an overflowing number; a parse error for depth.
  EXPECT_THROW(parseBoundedJsonOrThrow("[1,]"), json::parse_error);
  EXPECT_THROW(parseBoundedJsonOrThrow("[1e400]"), json::out_of_range);
  EXPECT_THROW(parseBoundedJsonOrThrow(nested(300)), json::parse_error);
}

TEST(JsonNesting, AMillionLevelsAreRefusedWithoutRecursion) {
  EXPECT_TRUE(parseBoundedJson(nested(1'000'000)).is_discarded());
  EXPECT_TRUE(parseBoundedJson(R"({"a":)" + nested(1'000'000) + "}").is_discarded());
  const json atTheBound = parseBoundedJson(nested(kMaximumJsonDepth));
  ASSERT_TRUE(atTheBound.is_array());
  EXPECT_EQ(atTheBound.dump(), nested(kMaximumJsonDepth));
  EXPECT_TRUE(parseBoundedJson(nested(kMaximumJsonDepth + 1)).is_discarded());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
