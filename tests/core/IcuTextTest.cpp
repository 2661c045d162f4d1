#include "core/text/IcuText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The direct repair gives, byte for byte, the text ICU's converter gives through UTF-16: random
// bytes biased toward lead and trail bytes meet every kind of ill-formed sequence (truncated,
// overlong, surrogates, past U+10FFFF, stray trail bytes).
TEST(IcuTextTest, WellFormedUtf8RepairsAsTheConversionThroughUtf16Does) {
  const std::string alphabet = "a\x7F\x80\x8F\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF";
  std::mt19937 random(2560);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 12, '\0');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    std::string converted;
    const std::string repaired(wellFormedUtf8(text, converted));
    ASSERT_EQ(repaired, toUtf8(toUnicode(text))) << testing::PrintToString(text);
  }
  std::string converted = "left over";
  const std::string valid = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_EQ(wellFormedUtf8(valid, converted).data(), valid.data());
  EXPECT_EQ(wellFormedUtf8("a\xFF"
                           "b",
                           converted),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
