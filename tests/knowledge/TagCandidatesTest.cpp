// The word statistics of tag runs: which words count (letters, marks and hyphens of at least three
// characters that are no stopwords), the candidate terms the prompt offers, the heading words, and
// the confidence every AI tag gets from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knowledge/TagLLMService.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strings = std::vector<std::string>;

struct ConfidenceCase {
  const char* name;
  const char* title;
  const char* content;
  const char* tag;
  double confidence;
};

class TagConfidenceTable : public ::testing::TestWithParam<ConfidenceCase> {};

// The text's statistics are worked out first and the tag is then scored against them, so a row can
// go wrong in either step. The tolerance of 1e-12 covers rounding in the sums and nothing more: a
// weight changed in the sixth digit already fails.
TEST_P(TagConfidenceTable, ScoresTheTagFromTitleHeadingsAndCounts) {
  const ConfidenceCase& c = GetParam();
  const TagLLMService::ConfidenceMap scores =
      TagLLMService::computeConfidenceMap({c.tag}, TagLLMService::candidateStats(c.title, c.content));
  // Asserted before the map is read, since begin() of an empty map may not be dereferenced. The
  // entry is reached without naming its key because the key is the lower-cased tag, not the tag as
  // given. A tag of blanks must yield an entry too.
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_NEAR(scores.begin()->second, c.confidence, 1e-12);
}

// The single-word rows fit 0.55 plus 0.315 times the word's count over the highest count: alpha
// with 2 of 2 gives 0.865, beta with 2 of 4 gives 0.7075. Delta has 1 of 4, which adds 0.07875,
// and its heading weight of 0.6 adds another 0.126, in all 0.75475. A tag found nowhere stays at
// 0.55, and a title hit on the top word stops at 0.95.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagConfidenceTable,
    ::testing::Values(
        ConfidenceCase{"MostFrequentWord", "", "alpha alpha beta", "alpha", 0.865},
        ConfidenceCase{"MostFrequentWordInTheTitleIsCapped", "Alpha", "alpha alpha beta", "Alpha", 0.95},
        ConfidenceCase{"HalfTheTopCount", "", "alpha alpha alpha alpha beta beta", "beta", 0.7075},
        ConfidenceCase{"AbsentFromTitleAndText", "Alpha", "alpha beta", "gamma", 0.55},
        ConfidenceCase{"OnceInALevelOneHeading", "", "# delta\nalpha alpha alpha alpha", "delta", 0.75475},
        ConfidenceCase{"TwoWordsWithTheirAssociation", "",
                       "zeta zeta zeta zeta zeta zeta zeta zeta alpha beta", "alpha beta",
                       0.7496235729936519},
        ConfidenceCase{"ThreeWordsLoseALittle", "", "zeta zeta zeta zeta zeta zeta zeta zeta alpha beta",
                       "alpha beta zeta", 0.7075},
        ConfidenceCase{"FourWordsLoseMore", "", "zeta zeta zeta zeta zeta zeta zeta zeta alpha beta",
                       "alpha beta zeta zeta", 0.795},
        ConfidenceCase{"OnlySpacesIsNoWord", "", "alpha", "   ", 0.55}),
    [](const ::testing::TestParamInfo<ConfidenceCase>& info) { return std::string(info.param.name); });

// "Rust" and "RUST" both become the key "rust", so three tags give two entries. "go" is too short
// to count, which leaves rust with 2 of 2 and the score 0.865; "Zig" occurs nowhere and gets the
// floor of 0.55.
TEST(TagConfidenceTest, TagsOfOneLowerCaseFormShareOneKeyWithTheLastScore) {
  const TagLLMService::CandidateStats stats = TagLLMService::candidateStats("", "rust rust go");
  const TagLLMService::ConfidenceMap scores =
      TagLLMService::computeConfidenceMap({"Rust", "RUST", "Zig"}, stats);
  EXPECT_EQ(scores, (TagLLMService::ConfidenceMap{{"rust", 0.865}, {"zig", 0.55}}));
}

TEST(TagStatisticsTest, WithoutAnyWordOfThreeLettersTheTablesAreEmptyAndTheMaximaOne) {
  const TagLLMService::CandidateStats stats = TagLLMService::candidateStats("ab", "1 22 333 x y, z!\n# ok");
  EXPECT_TRUE(stats.uni.empty());
  EXPECT_TRUE(stats.bi.empty());
  EXPECT_TRUE(stats.headingWeights.empty());
  // The maxima are one and not zero for empty tables, so a count divided by its maximum stays
  // defined. The last check scores a tag against these very statistics and expects the plain
  // floor.
  EXPECT_EQ(stats.maxUni, 1);
  EXPECT_EQ(stats.maxBi, 1);
  EXPECT_EQ(stats.totalUni, 1);
  EXPECT_EQ(stats.titleTokens, (std::set<std::string>{"ab"}));
  EXPECT_TRUE(TagLLMService::buildCandidates("ab", "1 22 333 x y, z!").empty());
  EXPECT_DOUBLE_EQ(TagLLMService::computeConfidenceMap({"zz"}, stats).at("zz"), 0.55);
}

TEST(TagStatisticsTest, WordsAreLettersMarksAndHyphensLowerCasedAndStopwordsDoNotPartAPair) {
  const TagLLMService::CandidateStats stats = TagLLMService::candidateStats(
      "The Über-Title", "abc123 State-of-the-Art 42\nalpha the beta; alpha xy beta \u0130stanbul");
  EXPECT_EQ(stats.uni, (std::map<std::string, std::int64_t>{{"über-title", 1},
                                                            {"abc", 1},
                                                            {"state-of-the-art", 1},
                                                            {"alpha", 2},
                                                            {"beta", 2},
                                                            {"i\u0307stanbul", 1}}));
  EXPECT_EQ(stats.bi.at("alpha beta"), 2);
  EXPECT_EQ(stats.bi.at("abc state-of-the-art"), 1);
  EXPECT_EQ(stats.bi.at("über-title abc"), 1);
  EXPECT_EQ(stats.maxUni, 2);
  EXPECT_EQ(stats.maxBi, 2);
  EXPECT_EQ(stats.totalUni, 8);
  // The title's tokens are not filtered.
  EXPECT_EQ(stats.titleTokens, (std::set<std::string>{"the", "über-title"}));
}

TEST(TagStatisticsTest, WordsAreCountedInTheFirst1800CharactersOnlyButHeadingsInTheWholeText) {
  // Four-character words and their spaces fill exactly 1800 characters; "tail" comes after them.
  std::string content;
  for (int i = 0; i < 360; ++i) content += "word ";
  content += "tail\n# late";
  // The word "late" has a heading weight but no count, and "tail" has neither. Code that joins
  // both tables therefore has to cope with a heading word that is missing from the counts.
  const TagLLMService::CandidateStats stats = TagLLMService::candidateStats("", content);
  EXPECT_EQ(stats.uni, (std::map<std::string, std::int64_t>{{"word", 360}}));
  EXPECT_EQ(stats.headingWeights, (std::map<std::string, double>{{"late", 0.6}}));
}

struct HeadingCase {
  const char* name;
  const char* content;
  std::map<std::string, double> weights;
};

class TagHeadingTable : public ::testing::TestWithParam<HeadingCase> {};

TEST_P(TagHeadingTable, WeighsTheKeptWordsOfHeadingLines) {
  // The maps are compared exactly, without a tolerance, so even the summed weights must come out
  // as the same doubles.
  EXPECT_EQ(TagLLMService::candidateStats("", GetParam().content).headingWeights, GetParam().weights);
}

// Weights of one word add up over its headings: 0.45 and 0.3 give 0.75, while 0.6 twice would be
// 1.2 and is cut to 1.0. "Delta" and "delta" share a key. In "## # the art of c++" the two signs
// before the space set the level, the third is skipped, and of the words just "art" is neither a
// stopword nor too short.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagHeadingTable,
    ::testing::Values(
        HeadingCase{
            "LevelsOneToSix",
            "# one\n## two\n### three\n#### four\n##### five\n###### six",
            {{"one", 0.6}, {"two", 0.45}, {"three", 0.3}, {"four", 0.2}, {"five", 0.15}, {"six", 0.15}}},
        HeadingCase{"FiveSignsWithoutASpace", "#####word", {{"word", 0.15}}},
        HeadingCase{"SevenSignsAreNoHeading", "#######word", {}},
        HeadingCase{"ASpaceBeforeTheSignIsNoHeading", " #word\ntext", {}},
        HeadingCase{"SignsAndSpacesAfterTheLevelAreSkipped", "## # the art of c++", {{"art", 0.45}}},
        HeadingCase{"TwoLevelOneHeadingsCapAtOne", "# delta\ntext\n# Delta", {{"delta", 1.0}}},
        HeadingCase{"SumsBelowTheCap", "## delta\n### delta", {{"delta", 0.75}}},
        // A carriage return before the line feed still ends the line: the text below the heading
        // is no heading.
        HeadingCase{
            "WindowsLineEnds", "# head\r\nbody words\r\n## next\r\n", {{"head", 0.6}, {"next", 0.45}}}),
    [](const ::testing::TestParamInfo<HeadingCase>& info) { return std::string(info.param.name); });

// Title and content form one run: gamma, beta, beta, alpha. Beta leads with two; gamma and alpha
// tie at one and keep their order in the text. The three pairs occur once each and follow in text
// order, after the words.
TEST(TagCandidatesTest, FrequentWordsThenFrequentPairsEqualCountsInTextOrder) {
  EXPECT_EQ(TagLLMService::buildCandidates("Gamma", "beta beta alpha"),
            (Strings{"beta", "gamma", "alpha", "gamma beta", "beta beta", "beta alpha"}));
}

TEST(TagCandidatesTest, AtMostFifteenWordsAndFifteenPairs) {
  std::string content;
  Strings words;
  // The names differ in a letter and not in a digit, because digits are no part of a word and
  // would make all twenty the same. Each occurs once, so text order alone decides which fifteen
  // stay.
  for (char letter = 'a'; letter <= 't'; ++letter) {
    words.push_back(std::string("wor") + letter);
    content += words.back() + " ";
  }
  Strings expected(words.begin(), words.begin() + 15);
  // The pairs are not limited to the words that made the list: the last one, for i = 14, is "woro
  // worp", and "worp" is the sixteenth word.
  for (int i = 0; i < 15; ++i) expected.push_back(words[i] + " " + words[i + 1]);
  EXPECT_EQ(TagLLMService::buildCandidates("", content), expected);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
