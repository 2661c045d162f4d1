// Citation markers as text: the two rewrites with their accepted forms and the links and link
// references they leave alone, code and headings that are never markers, cited numbers and items,
// the legacy link forms of earlier answers and the rebuilding of a numbering from stored turns.
#include "knowledge/chat/ChatCitationMarkers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/text/Regex.h"
#include "platform/UserDefaults.h"
#include "support/PrintedLines.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Markers = ChatCitationMarkers;
using Ids = std::vector<std::int64_t>;

const Markers::NumberMap kOneToFiveTwoToNine{{1, 5}, {2, 9}};

std::string rewritten(const std::string& text, const Markers::NumberMap& numbers = kOneToFiveTwoToNine) {
  return Markers::rewriteSimpleCitationNumbers(Markers::rewriteTimestampedCitationNumbers(text, numbers),
                                               numbers);
}

std::string warningLine(const std::string& message) { return ".chat - \u26A0\uFE0F " + message; }

ChatTurn assistantTurn(std::string text, std::vector<ChatCitation> citations = {}) {
  ChatTurn turn;
  turn.role = ChatTurn::Role::assistant;
  turn.text = std::move(text);
  turn.citations = std::move(citations);
  return turn;
}

class ChatCitationMarkersTest : public testing::Test {
 protected:
  ChatCitationMarkersTest() { settings.setString(LogManager::kLogLevelKey, "Full"); }

  testing_support::TempDir dir;
  platform::UserDefaults settings{dir / "log.json"};
  LogManager logger{settings};
  std::vector<std::string> lines;
};

TEST_F(ChatCitationMarkersTest, RewritesEverySimpleFormButLinksAndReferences) {
  EXPECT_EQ(rewritten("A [#1], B [2], C #1 and [#1](x) [#2]: y"),
            "A [#5], B [#9], C [#5] and [#1](x) [#2]: y");
  EXPECT_EQ(rewritten("[ # 2 ] and [ 1 ] and # 2"), "[#9] and [#5] and [#9]");
  EXPECT_EQ(rewritten("[#1] (spaced link text) [1]  : x"), "[#5] (spaced link text) [1]  : x");
  // Numbers that are not local indices of the answer stay, and so does everything without a map.
  EXPECT_EQ(rewritten("[#8] and #3"), "[#8] and #3");
  EXPECT_EQ(rewritten("A [#1] B", {}), "A [#1] B");
  // Too long for 64 bits: no number, no rewrite.
  EXPECT_EQ(rewritten("[#99999999999999999999]", {{1, 5}}), "[#99999999999999999999]");
}

TEST_F(ChatCitationMarkersTest, RewritesTimestampedFormsIntoTheCanonicalOne) {
  for (const char* text : {"[#2 @ 1:02:03]", "2@1:02:03", "[#2 @ 1:02:03", "[2@1:02:03]", "#2 @ 1:02:03"}) {
    EXPECT_EQ(rewritten(text), "[#9 @ 1:02:03]") << text;
  }
  EXPECT_EQ(rewritten("see [#1 @ 4:05] and [#2]"), "see [#5 @ 4:05] and [#9]");
  EXPECT_EQ(rewritten("[12:34]"), "[12:34]");
  EXPECT_EQ(rewritten("x2@1:02"), "x2@1:02");
  // A canonical marker written by the first pass is not mapped again by the second.
  EXPECT_EQ(rewritten("[#1 @ 2:00]", {{1, 2}, {2, 7}}), "[#2 @ 2:00]");
}

TEST_F(ChatCitationMarkersTest, CodeAndHeadingsAreNeverMarkers) {
  const Markers::NumberMap one{{1, 5}, {2, 9}};
  EXPECT_EQ(rewritten("## 1. Overview\nsee [1]", one), "## 1. Overview\nsee [#5]");
  EXPECT_EQ(rewritten("# 2 things", one), "# 2 things");
  EXPECT_EQ(rewritten("   ### 1 @ 1:00 heading", one), "   ### 1 @ 1:00 heading");
  EXPECT_EQ(rewritten("use `arr[1]` not [1]", one), "use `arr[1]` not [#5]");
  EXPECT_EQ(rewritten("``a ` [1] `` and [2]", one), "``a ` [1] `` and [#9]");
  EXPECT_EQ(rewritten("```python\nx = a[2]\n#1\n```\nthen [2]", one),
            "```python\nx = a[2]\n#1\n```\nthen [#9]");
  EXPECT_EQ(rewritten("~~~~\n[#1]\n~~~\nstill code [1]\n~~~~\n[1]", one),
            "~~~~\n[#1]\n~~~\nstill code [1]\n~~~~\n[#5]");
  // An unclosed fence runs to the end; an unmatched backtick is literal.
  EXPECT_EQ(rewritten("[1]\n```\n[1]", one), "[#5]\n```\n[1]");
  EXPECT_EQ(rewritten("a ` b [1]", one), "a ` b [#5]");
  // Not headings: no blank after the run, seven signs, or four spaces of indentation.
  EXPECT_EQ(rewritten("#1 first", one), "[#5] first");
  EXPECT_EQ(rewritten("issue #2 in prose", one), "issue [#9] in prose");
  EXPECT_EQ(rewritten("####### 1", one), "######[#5]");
  // Offsets count UTF-16 units: text before the code does not shift it.
  EXPECT_EQ(rewritten("\U0001F600 é `[1]` [1]", one), "\U0001F600 é `[1]` [#5]");

  EXPECT_EQ(Markers::citedCitationIndices("## 1. Overview\n`[#2]`\n```\n[#3]\n```\n[#4]"),
            (std::set<std::int64_t>{4}));
}

TEST_F(ChatCitationMarkersTest, CitedNumbersAndItems) {
  EXPECT_EQ(Markers::citedCitationIndices("[#3] and #4 and [5] and [#6 @ 1:00] 7@2:00"),
            (std::set<std::int64_t>{3, 4, 5, 6, 7}));
  EXPECT_TRUE(Markers::citedCitationIndices("[#3]: note").empty());
  EXPECT_TRUE(Markers::citedCitationIndices("[#3](link)").empty());
  EXPECT_TRUE(Markers::citedCitationIndices("[12:34] [ 3 ]").empty());

  const std::vector<ChatCitation> citations{{4, 40, "d", std::nullopt},
                                            {1, 10, "a", std::nullopt},
                                            {2, 20, "b", std::nullopt},
                                            {3, 10, "c", std::nullopt}};
  EXPECT_EQ(Markers::citedItemIds("[#4] then [#3] then [#1]", citations), (Ids{10, 40}));
  EXPECT_EQ(Markers::citedItemIds("[#2]", citations), (Ids{20}));
  EXPECT_EQ(Markers::citedItemIds("nothing", citations), Ids{});
  EXPECT_EQ(Markers::citedItemIds("[#1]", {}), Ids{});
}

// Every marker was checked against every code span, and every backtick run without a close searched
// the rest of the answer: an answer of many of both cost time quadratic in its size.
TEST_F(ChatCitationMarkersTest, AnswersWithManyCodeSpansAndMarkersAreReadInOnePass) {
  std::string answer;
  std::string expected;
  for (int i = 0; i < 20'000; ++i) {
    answer += "`[#1]` [#1] #2 ";
    expected += "`[#1]` [#5] [#9] ";
  }
  EXPECT_EQ(rewritten(answer), expected);
  EXPECT_EQ(Markers::citedCitationIndices(answer), (std::set<std::int64_t>{1, 2}));
  // Runs of every length up to 300 without a close are literal: the markers after them count.
  std::string runs;
  for (int length = 1; length <= 300; ++length)
    runs += std::string(static_cast<std::size_t>(length), '`') + " [#1] ";
  EXPECT_EQ(Markers::citedCitationIndices(runs + "[#2]"), (std::set<std::int64_t>{1, 2}));
  // A run of one closed far on still hides everything between.
  EXPECT_EQ(Markers::citedCitationIndices(runs + "`[#2]` [#3]"), (std::set<std::int64_t>{2, 3}));
  // Earlier versions' links without a close stay as they are.
  std::string open;
  for (int i = 0; i < 20'000; ++i) open += "[[#1]](quorvel-chat-citation://citation/7 ";
  EXPECT_EQ(Markers::normalizeLegacyAssistantMarkdown(open), open);
  EXPECT_EQ(Markers::normalizeLegacyAssistantMarkdown(open + ")"), "[#1]");
}

TEST_F(ChatCitationMarkersTest, DedupeKeepsTheFirstCitationOfAnIndex) {
  std::vector<ChatCitation> deduped;
  lines = testing_support::printedLines([&] {
    deduped = Markers::dedupeCitationsByIndex({{2, 5, "a", std::nullopt},
                                               {1, 7, "b", std::nullopt},
                                               {2, 6, "c", std::nullopt},
                                               {2, 5, "d", std::nullopt}},
                                              logger);
  });
  EXPECT_EQ(deduped, (std::vector<ChatCitation>{{1, 7, "b", std::nullopt}, {2, 5, "a", std::nullopt}}));
  EXPECT_EQ(lines, std::vector<std::string>{
                       warningLine("Duplicate citation index 2 maps to itemId=5 and itemId=6; using first")});
  // One citation comes back as it is.
  EXPECT_EQ(Markers::dedupeCitationsByIndex({{9, 1, "", std::nullopt}}, logger).size(), 1u);
}

TEST_F(ChatCitationMarkersTest, LegacyLinksBecomeCanonicalMarkers) {
  EXPECT_EQ(Markers::normalizeLegacyAssistantMarkdown(R"([\[#2\]](quorvel-chat-citation://citation/55?x=1))"),
            "[#2]");
  EXPECT_EQ(Markers::normalizeLegacyAssistantMarkdown("A [[#3]]( <quorvel-chat-citation://citation/7>) B"),
            "A [#3] B");
  EXPECT_EQ(Markers::normalizeLegacyAssistantMarkdown("[#12:34](https://www.youtube.com/watch?v=a&t=754)"),
            "#12:34");
  EXPECT_EQ(Markers::normalizeLegacyAssistantMarkdown("[#3 @ 4:05](https://www.youtube.com/watch?v=a)"),
            "[#3 @ 4:05]");
  EXPECT_EQ(Markers::normalizeLegacyAssistantMarkdown("[#3 @ 4:05](http://www.youtube.com/watch?v=a)"),
            "[#3 @ 4:05]");
  // Another host, a dot that is not one, or a plain link stays.
  for (const char* kept :
       {"[#3 @ 4:05](https://youtube.com/watch?v=a)", "[#3 @ 4:05](https://wwwXyoutube.com/watch?v=a)",
        "[#2](https://a.example/)", ""}) {
    EXPECT_EQ(Markers::normalizeLegacyAssistantMarkdown(kept), kept);
  }
  EXPECT_EQ(Markers::youTubeWatchAddressPattern(), R"(https?://www\.youtube\.com/watch\?)");
  ASSERT_NE(Markers::legacyCitationLinkRegex(), nullptr);
  EXPECT_EQ(Markers::legacyCitationLinkRegex(), Markers::legacyCitationLinkRegex());
  EXPECT_NE(Markers::legacyYouTubeTimestampCitationLinkRegex(), nullptr);
  EXPECT_NE(Markers::legacyYouTubeBareTimestampLinkRegex(), nullptr);
}

TEST_F(ChatCitationMarkersTest, LegacyLinksYieldCitations) {
  EXPECT_EQ(Markers::citationsFromLegacyLinkifiedAssistantText(
                R"([\[#2\]](quorvel-chat-citation://citation/55?x=1))", logger),
            (std::vector<ChatCitation>{{2, 55, "", std::nullopt}}));
  std::vector<ChatCitation> citations;
  lines = testing_support::printedLines([&] {
    citations = Markers::citationsFromLegacyLinkifiedAssistantText(
        "[[#3]](quorvel-chat-citation://citation/8) [[#1]](quorvel-chat-citation://citation/4) "
        "[[#3]](quorvel-chat-citation://citation/9) [[#3]](quorvel-chat-citation://citation/8) "
        "[[#0]](quorvel-chat-citation://citation/2)",
        logger);
  });
  EXPECT_EQ(citations, (std::vector<ChatCitation>{{1, 4, "", std::nullopt}, {3, 8, "", std::nullopt}}));
  EXPECT_EQ(lines, std::vector<std::string>{
                       warningLine("Duplicate citation index 3 maps to itemId=8 and itemId=9; using first")});
  EXPECT_TRUE(Markers::citationsFromLegacyLinkifiedAssistantText("", logger).empty());
}

TEST_F(ChatCitationMarkersTest, ReconstructionKeepsTheFirstNumberOfAnItemAndOfANumber) {
  const std::vector<ChatTurn> turns{
      assistantTurn("", {{2, 7, "", std::nullopt}, {0, 8, "", std::nullopt}}),
      ChatTurn{ChatTurn::Role::user, "q", "", {{5, 50, "", std::nullopt}}},
      assistantTurn("", {{4, 7, "", std::nullopt}, {3, 11, "", std::nullopt}, {3, 12, "", std::nullopt}}),
  };
  std::map<std::int64_t, std::int64_t> numbers;
  lines =
      testing_support::printedLines([&] { numbers = Markers::reconstructCitationNumbers(turns, logger); });
  EXPECT_EQ(numbers, (std::map<std::int64_t, std::int64_t>{{7, 2}, {11, 3}}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                warningLine("Conflicting reconstructed citation numbers for itemId=7: 2 vs 4; keeping first"),
                warningLine("Duplicate reconstructed citation number 3; skipping itemId=12")}));
}

TEST_F(ChatCitationMarkersTest, ReconstructionFallsBackToTheLinksInTheTexts) {
  const std::vector<ChatTurn> turns{
      assistantTurn("See [\\[#2\\]](quorvel-chat-citation://citation/55) and "
                    "[[#1]](quorvel-chat-citation://citation/6"),
      ChatTurn{ChatTurn::Role::user, "[[#4]](quorvel-chat-citation://citation/70)", "", {}},
      assistantTurn("[[#2]](quorvel-chat-citation://citation/56)"),
  };
  std::map<std::int64_t, std::int64_t> numbers;
  lines =
      testing_support::printedLines([&] { numbers = Markers::reconstructCitationNumbers(turns, logger); });
  EXPECT_EQ(numbers, (std::map<std::int64_t, std::int64_t>{{55, 2}, {6, 1}}));
  EXPECT_EQ(lines, std::vector<std::string>{
                       warningLine("Duplicate reconstructed citation number 2; skipping itemId=56")});
  EXPECT_TRUE(Markers::reconstructCitationNumbers({assistantTurn("plain")}, logger).empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
