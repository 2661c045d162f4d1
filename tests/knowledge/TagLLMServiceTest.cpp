// The tag cleaning every tag writer applies: white space, then quotes, dashes, bullets and
// brackets off both ends, too-short texts, stopwords and case-only repeats dropped, order and case
// of the kept texts unchanged.
#include "knowledge/TagLLMService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strings = std::vector<std::string>;

struct SanitizeCase {
  const char* name;
  Strings input;
  Strings expected;
};

class TagSanitizeTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(TagSanitizeTest, CleansTheList) {
  EXPECT_EQ(TagLLMService::sanitize(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagSanitizeTest,
    ::testing::Values(
        SanitizeCase{"QuotesDashesStopwordsAndCaseRepeats",
                     {"\"News\"", "-tech-", "a", "the,", "NEWS"},
                     {"News", "tech"}},
        SanitizeCase{
            "EveryEdgeCharacterGoesInsideOnesStay",
            {"\u2022 x", "[(\u201csmart\u201d)]", "{`ai`}", "\u2013\u2014deep-learning;:", "'rock'n'roll'"},
            {" x", "\u201csmart\u201d", "ai", "deep-learning", "rock'n'roll"}},
        SanitizeCase{"WhiteSpaceFirstThenEdgesButNotWhiteSpaceAgain",
                     {"  \"  spaced  \"  \n", "\t-x-\t"},
                     {"  spaced  "}},
        SanitizeCase{
            "OneCharacterIsAUserPerceivedCharacter", {"\u00e9", "e\u0301", "\U0001F600", "ab"}, {"ab"}},
        SanitizeCase{"StopwordsInAnyCaseIncludingUmlauts", {"F\u00dcR", "\u00dcber", "Notiz", "NONE"}, {}},
        SanitizeCase{"TheFirstSpellingOfARepeatStays",
                     {"Swift", "swift", "SWIFT\"", "\u00c4pfel", "\u00e4pfel"},
                     {"Swift", "\u00c4pfel"}},
        SanitizeCase{"NothingIn", {}, {}}),
    [](const ::testing::TestParamInfo<SanitizeCase>& info) { return std::string(info.param.name); });

TEST(TagLLMServiceTest, TheStopwordsAreTheEightyOneLowerCaseWords) {
  const auto& words = TagLLMService::stopwords();
  EXPECT_EQ(words.size(), 81u);
  for (const char* word : {"und", "zwischen", "f\u00fcr", "\u00fcber", "note", "notiz", "the", "well"}) {
    EXPECT_TRUE(words.contains(word)) << word;
  }
  EXPECT_FALSE(words.contains("The"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
