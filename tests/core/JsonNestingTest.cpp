// The one-pass reading of how deeply a JSON text nests: the bound counted as the parser counts
// containers, and whichever comes first of a grammar error and a container too deep decides.
#include "core/json/JsonNesting.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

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

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
