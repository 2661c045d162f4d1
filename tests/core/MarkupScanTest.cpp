// The one-pass readings of markup against the regular expressions they replace: random texts of the
// pieces each looks at must come out byte for byte the same, and the texts that cost the expressions
// cubic or quadratic time are read in one pass.
#include "core/text/MarkupScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/MarkupScanFuzzInput.h"
#include "core/text/Regex.h"
#include "support/FuzzSeeds.h"
#include "support/RandomPieces.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::randomPieces;
using testing_support::repeated;

std::vector<std::string> regexFenceBodies(std::string_view text) {
  static const Regex fence("```(?:json)?\\s*([\\s\\S]*?)\\s*```", Regex::caseInsensitive);
  std::vector<std::string> bodies;
  for (const Regex::Match& match : fence.allMatches(text)) bodies.push_back(match.groups[0].value_or(""));
  return bodies;
}

TEST(MarkupScanTest, LiteralsMatchAsCaseInsensitiveIcuLiteralsDo) {
  struct Case {
    std::string text;
    std::string_view literal;
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"<SCRIPT>", "<script", 7},
      {"<\xC5\xBF"
       "cript",
       "<script", 8},                         // long s folds to "s"
      {"<\xEF\xAC\x86yle", "<style", 7},      // the "st" ligature folds to two letters
      {"<\xEF\xAC\x86", "<s", std::nullopt},  // a fold may not run past the literal
      {"<l\xC4\xB0", "<li", std::nullopt},    // capital I with dot folds to "i" and a mark
      {"</\xE1\xBA\x96"
       "1",
       "</h", std::nullopt},
      {"\xE2\x84\xAA", "k", 3},  // the Kelvin sign
      {"<li", "<lix", std::nullopt},
      {"<l\xFF", "<li", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(foldedLiteralEnd(c.text, 0, c.literal), c.end) << c.text;
}

TEST(MarkupScanTest, FencedBodiesAreWhatTheRegularExpressionCaptures) {
  const std::string_view pieces[] = {"```", "`",  "``",       "json", "JSON", "j\xC5\xBFon", "js",      " ",
                                     "\n",  "\t", "\xC2\xA0", "{}",   "a",    "\xFF",        "\xE2\x82"};
  std::mt19937 random(13);
  for (int i = 0; i < 30000; ++i) {
    const std::string text = randomPieces(random, pieces, 12);
    ASSERT_EQ(fencedBlockBodies(text), regexFenceBodies(text)) << text;
  }
  EXPECT_EQ(fencedBlockBodies("a ```json\n{\"x\": 1}\n``` b ```\n[2] ```"),
            (std::vector<std::string>{"{\"x\": 1}", "[2]"}));
}

TEST(MarkupScanTest, TagsAreReplacedAsTheRegularExpressionReplacesThem) {
  static const Regex tag("<[^>]+>");
  const std::string_view pieces[] = {"<", ">", "<>", "a", " ", "\xFF", "\xE2\x82", "\xAC", "$1"};
  std::mt19937 random(17);
  for (int i = 0; i < 30000; ++i) {
    const std::string text = randomPieces(random, pieces, 12);
    ASSERT_EQ(replaceAngleTags(text, " "), tag.replaceAll(text, " ")) << text;
  }
}

void expectSameMatches(const std::vector<Regex::Match>& found, const std::vector<Regex::Match>& expected,
                       const std::string& text) {
  ASSERT_EQ(found.size(), expected.size()) << text;
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].text, expected[i].text) << text;
    EXPECT_EQ(found[i].groups, expected[i].groups) << text;
    EXPECT_EQ(found[i].utf16Start, expected[i].utf16Start) << text;
    EXPECT_EQ(found[i].utf16Length, expected[i].utf16Length) << text;
  }
}

TEST(MarkupScanTest, MarkdownLinksAreTheMatchesOfTheLinkExpression) {
  static const Regex link(R"(\s*\[((?:\\.|[^\]])+)\]\(\s*(?:<([^>]+)>|([^)]+))\s*\))");
  const std::string_view pieces[] = {"[",
                                     "]",
                                     "\\",
                                     "\\]",
                                     "\\\\",
                                     "(",
                                     ")",
                                     "](",
                                     "<",
                                     ">",
                                     " ",
                                     "\n",
                                     "\r",
                                     "\xC2\x85",
                                     "a",
                                     "#1",
                                     "\xFF",
                                     "\t",
                                     "\xF0\x9F\x98\x80",
                                     "](<a>)",
                                     "](x)",
                                     "\xE2\x80\xA8"};
  std::mt19937 random(19);
  for (int i = 0; i < 30000; ++i) {
    const std::string text = randomPieces(random, pieces, 12);
    expectSameMatches(markdownLinkMatches(text), link.allMatches(text), text);
    if (testing::Test::HasFailure()) return;
  }
}

// A degenerate reply (a fence opened, then thousands of line ends) costs the fence expression cubic
// time, brackets without a close cost the others quadratic time; each is read in one pass.
TEST(MarkupScanTest, HostileTextIsReadInTimeLinearInItsSize) {
  EXPECT_EQ(fencedBlockBodies("```json" + std::string(200000, '\n') + "{}"), std::vector<std::string>{});
  EXPECT_EQ(fencedBlockBodies("```json" + std::string(200000, '\n') + "{}\n```"),
            std::vector<std::string>{"{}"});
  EXPECT_EQ(fencedBlockBodies(repeated("```", 100001)).size(), 50000u);
  const std::string brackets(1000000, '<');
  EXPECT_EQ(replaceAngleTags(brackets, " "), brackets);
  // A label of backslashes without a link after it costs the link expression time exponential in
  // them: already 49 bytes take it seconds.
  EXPECT_EQ(markdownLinkMatches("[" + repeated("\\a", 100000)).size(), 0u);
  EXPECT_EQ(markdownLinkMatches("[" + repeated("\\a", 100000) + "](x)").size(), 1u);
  EXPECT_EQ(markdownLinkMatches(std::string(200000, ' ') + "x").size(), 0u);
  const std::string openings = repeated("[a](", 200000);
  EXPECT_EQ(replaceBracketLinks(openings, {.opening = "["}, [](auto, auto) { return std::string(); }),
            openings);
}

// Each one-pass reading against its expression (checkMarkupScanInput, as the fuzz target runs
// them) over random texts of the pieces it looks at.
TEST(MarkupScanTest, RunsToACloseAreTheMatchesOfTheirExpressions) {
  const std::string watch = "https://www.youtube.com/watch?v=";
  const std::string link = "quorvel-chat-citation://citation/";
  const std::vector<std::string> common = {" ", "\n",       "\xC2\x85",         "\xE2\x80\xA8",
                                           "a", "\xFF",     "\xE2\x82",         "\xF0\x9F\x98\x80",
                                           "1", "\xD9\xA3", "\xF0\x9D\x9F\x8E", ")"};
  const std::vector<std::vector<std::string>> pieceSets = {
      // Link targets, marker links and wiki links.
      {"](", "<", ">", "]", "(", "x", "\t", "[1](", "[#1](", "<>", "<<", "[#", "#", "[# 12](", "[[", "]]",
       "[[b]]", "]]]"},
      // Times linked to a video, in ranges and side by side.
      {"[", "]", "(", "-", " - ", "1:00", "12:34", "1:00:00", ":", "123:4", "0", "s", "&t=", "&t=5s",
       "&t=5s)", "(" + watch, "]("},
      // Earlier versions' citation and watch links.
      {"[", "\\", "[#", "#", "]", "]](", "(", "<", "7", "[\\[#", "\\]](", link, "[[#1]](" + link},
      {"[#",
       "[",
       "#",
       "@",
       " @ ",
       "1:05",
       "12:34:56",
       "]",
       "](",
       "(",
       "<",
       "http",
       "https",
       "://",
       "http://",
       "https://www.youtube.com/watch?",
       "www.youtube.com/watch?",
       "1:2",
       "[#1 @ 1:05](",
       "[# 1:05](",
       "s"},
      // Timed markers in every form.
      {"[", "]", "#", "@", " @ ", "1:05", "12:34:56", "3", "_", "\xC3\xA9", "\t", "  ", "\xCC\x81", "x1"},
  };
  std::mt19937 random(23);
  for (const std::vector<std::string>& set : pieceSets) {
    std::vector<std::string_view> pieces(set.begin(), set.end());
    pieces.insert(pieces.end(), common.begin(), common.end());
    for (int i = 0; i < 15000; ++i) {
      const std::string text = randomPieces(random, pieces, 14);
      ASSERT_EQ(checkMarkupScanInput(text), std::nullopt) << text;
    }
  }
}

TEST(MarkupScanTest, EverySeedOfTheFuzzCorpusReadsAsItsExpressions) {
  const auto seeds = testing_support::fuzzSeeds("markup-scan");
  for (const auto& seed : seeds) EXPECT_EQ(checkMarkupScanInput(seed.bytes), std::nullopt) << seed.name;
  EXPECT_GE(seeds.size(), 10u);
}

// Openings that never close cost each expression time quadratic in their number; each reading
// reads them once and still finds the match after them.
TEST(MarkupScanTest, RunsOfOpeningsAreReadInOnePass) {
  const std::string watch = "https://www.youtube.com/watch?v=";
  const std::string link = "quorvel-chat-citation://citation/";
  // A run that never closes, and what closes it into one match from its start.
  struct Case {
    std::string reading;
    std::string run;
    std::string close;
  };
  const std::vector<Case> cases = {
      {"link targets", repeated("](x[1](y[#1](z", 40000), ")"},
      {"marker links", repeated("[#1](a", 50000), ")"},
      {"wiki links", repeated("[[b", 100000), "]]"},
      {"linked time ranges", repeated("[1:00-2:00](" + watch + "x&t=6s ", 8000), "&t=7s)"},
      {"adjacent time links", repeated("(" + watch + "y&t=1s ", 10000), "&t=2s)[1:00](" + watch},
      {"citation links", repeated("[[#1]](" + link + "1", 10000), ")"},
      {"timed marker watch links", repeated("[#1 @ 1:05](" + watch, 8000), ")"},
      {"time marker watch links", repeated("[#1:05](" + watch, 8000), ")"},
      // Every split of the white space, from every position of it.
      {"timed markers", std::string(200000, ' ') + "3", " @ 1:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    const auto reading = std::find_if(markupScanReadings().begin(), markupScanReadings().end(),
                                      [&](const MarkupScanReading& r) { return r.name == c.reading; });
    ASSERT_NE(reading, markupScanReadings().end());
    EXPECT_EQ(reading->scan(c.run).size(), 0u);
    EXPECT_EQ(reading->scan(c.run + c.close).size(), 1u);
    // The expression does not get through the run in ten million of its steps.
    EXPECT_EQ(reading->expression.allMatchesWithinSteps(c.run, 1000), std::nullopt);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
