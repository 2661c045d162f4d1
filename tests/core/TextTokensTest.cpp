#include "core/text/TextTokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Tokens = std::vector<std::string>;

TEST(TextTokens, FoldCaseAndDiacriticsAndSplitAtEverythingButLettersAndNumbers) {
  const struct {
    std::string text;
    Tokens tokens;
  } cases[] = {
      {"Café-Bar, 2024!", {"cafe", "bar", "2024"}},
      {"don\u2019t", {"don"}},
      // Full lower-casing: the dotted capital I becomes i and a combining dot, which the folding drops.
      {"\u0130STANBUL \u00dcber Stra\u00dfe", {"istanbul", "uber", "stra\u00dfe"}},
      // Decomposed letters fold like precomposed ones.
      {"Cafe\u0301 cafe\u0301", {"cafe", "cafe"}},
      {"x1 go go a \U0001F44Bwave\U0001F44B", {"x1", "go", "go", "wave"}},
      // A consonant with its vowel sign is one character: too short alone.
      {"\u0915\u093f \u0915\u093f\u0924\u093e\u092c", {"\u0915\u093f\u0924\u093e\u092c"}},
      {"", {}},
      {"a b c ! ?", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(foldedWordTokens(c.text), c.tokens) << c.text;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
