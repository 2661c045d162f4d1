/*
 * Feeds model replies of many odd shapes to a lenient reader and checks which tag clusters come
 * back. The large table drives the whole path, from raw text to finished clusters; the tests after
 * it take the stages one at a time, from cutting JSON candidates out of the text, through the
 * search for a cluster list inside wrapper objects, to the splitting of member strings and the
 * parsing of numbers. An empty cluster list is a valid answer and differs from nullopt, which
 * stands for a reply without readable clusters.
 */
#include "knowledge/TagClusterReplyReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using json = nlohmann::json;
using Clusters = std::vector<LLMCluster>;

// Leaving out the confidence means that none is expected, which is not the same as an expected 0.
LLMCluster cluster(std::string canonical, std::vector<std::string> members,
                   std::optional<double> confidence = std::nullopt) {
  return LLMCluster{std::move(canonical), std::move(members), confidence};
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::optional<Clusters> expected;
};

class ReplyReading : public ::testing::TestWithParam<ReplyCase> {};

// Candidates are tried in a fixed order, so a reply with several readable parts has one definite
// result. Members and confidences are compared exactly, including spaces and letter case.
TEST_P(ReplyReading, ReadsTheFirstCandidateAReaderAccepts) {
  EXPECT_EQ(TagClusterReplyReader::decodeClustersLenient(GetParam().reply), GetParam().expected);
}

// A well-formed cluster without a confidence, pasted into larger replies. Its members differ just
// in case, and the rows expect both back, so joining spellings is not the reader's work.
const std::string kAIPair = R"({"canonical":"AI","members":["AI","ai"]})";

// The rows fix how far leniency goes. A confidence may be a number, a numeric text or true, which
// reads as 1; "90%" is not a number as a whole and gives none, and "high" passes the turn to the
// similarity field. Numbers among the members become text, while null and blank entries vanish. A
// cluster whose members are blank is kept with an empty list. A valid JSON string and an object
// that never closes both give nullopt.
INSTANTIATE_TEST_SUITE_P(
    OddReplies, ReplyReading,
    ::testing::Values(
        ReplyCase{"EmptyClusterList", R"({"clusters":[]})", Clusters{}},
        ReplyCase{"ProseAroundAJsonFence",
                  "Here you go:\n```json\n{\"clusters\":[{\"canonical\":\"AI\",\"members\":[\"AI\",\"A.I.\"],"
                  "\"confidence\":0.9}]}\n```\nAnything else?",
                  Clusters{cluster("AI", {"AI", "A.I."}, 0.9)}},
        ReplyCase{"UpperCaseFenceLabel", "```JSON\n{\"clusters\":[" + kAIPair + "]}\n```",
                  Clusters{cluster("AI", {"AI", "ai"})}},
        ReplyCase{"JavascriptFenceReadThroughItsBalancedObject",
                  "```javascript\n{\"clusters\":[" + kAIPair + "]}\n```",
                  Clusters{cluster("AI", {"AI", "ai"})}},
        ReplyCase{"TopLevelListOfClusters", "[" + kAIPair + "]", Clusters{cluster("AI", {"AI", "ai"})}},
        // The strict reader keeps what it reads untrimmed.
        ReplyCase{
            "CanonicalTagWithAliases",
            R"({"clusters":[{"canonicalTag":" ML ","aliases":[" ML ","Machine Learning"],"confidence":1}]})",
            Clusters{cluster(" ML ", {" ML ", "Machine Learning"}, 1.0)}},
        ReplyCase{"NameWithGroupAndScore",
                  R"({"clusters":[{"name":" ML ","group":["ML"," Machine Learning ",""],"score":0.8}]})",
                  Clusters{cluster("ML", {"ML", "Machine Learning"}, 0.8)}},
        ReplyCase{"MembersAsOneString",
                  R"({"clusters":[{"canonical":"AI","members":"AI, A.I.; artificial intelligence"}]})",
                  Clusters{cluster("AI", {"AI", "A.I.", "artificial intelligence"})}},
        ReplyCase{"NumbersAmongMembers", R"({"clusters":[{"canonical":"x","members":[3, 7, "x", null]}]})",
                  Clusters{cluster("x", {"3", "7", "x"})}},
        ReplyCase{"BlankMemberString", R"({"clusters":[{"canonical":"AI","members":"   "}]})",
                  Clusters{cluster("AI", {})}},
        ReplyCase{"ConfidenceAsNumericString",
                  R"({"clusters":[{"canonical":"AI","members":["AI","ai"],"confidence":" 0.9 "}]})",
                  Clusters{cluster("AI", {"AI", "ai"}, 0.9)}},
        ReplyCase{"ConfidenceAsPercentIsNone",
                  R"({"clusters":[{"canonical":"AI","members":["AI","ai"],"confidence":"90%"}]})",
                  Clusters{cluster("AI", {"AI", "ai"})}},
        ReplyCase{"ConfidenceAsBooleanIsOne",
                  R"({"clusters":[{"canonical":"AI","members":["AI","ai"],"confidence":true}]})",
                  Clusters{cluster("AI", {"AI", "ai"}, 1.0)}},
        ReplyCase{
            "UnreadableConfidenceFallsToTheNextKey",
            R"({"clusters":[{"canonical":"AI","members":["AI","ai"],"confidence":"high","similarity":0.4}]})",
            Clusters{cluster("AI", {"AI", "ai"}, 0.4)}},
        ReplyCase{"EmptyCanonicalBesideCanonicalTag",
                  R"({"clusters":[{"canonical":"","canonicalTag":"AI","members":["AI","ai"]}]})",
                  Clusters{cluster("AI", {"AI", "ai"})}},
        ReplyCase{"ListUnderAnUnlistedKey", "{\"result\":[" + kAIPair + "]}",
                  Clusters{cluster("AI", {"AI", "ai"})}},
        ReplyCase{"MismatchedCloserDropsOnlyItsSpan", "[1, 2} then {\"clusters\":[" + kAIPair + "]} done",
                  Clusters{cluster("AI", {"AI", "ai"})}},
        ReplyCase{"BracketsAndEscapedQuotesInsideStrings",
                  R"(Result: {"clusters":[{"canonical":"a \"}]\" b","members":["a \"}]\" b","c"]}]} ok)",
                  Clusters{cluster("a \"}]\" b", {"a \"}]\" b", "c"})}},
        ReplyCase{"ItemsListIsAClusterBesideACanonical", R"({"data":{"canonical":"AI","items":["AI","ai"]}})",
                  Clusters{cluster("AI", {"AI", "ai"})}},
        ReplyCase{"ProseOnly", "I cannot cluster these tags.", std::nullopt},
        ReplyCase{"BareStringIsNoJSONReply", R"("clusters")", std::nullopt},
        ReplyCase{"UnclosedObject", R"({"clusters":[{"canonical":"AI","members":["AI")", std::nullopt}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The whole reply comes first, then the body of the fence, the brace span and the bracket span.
// The label "javascript" stays in the fence body, so that candidate does not parse and the object
// after it is the first that does.
TEST(TagClusterReplyCandidates, ComeInTrialOrderTrimmedAndDistinct) {
  const std::string reply = "```javascript\n{\"a\":[1]}\n```";
  EXPECT_EQ(TagClusterReplyReader::jsonCandidates(reply),
            (std::vector<std::string>{reply, "javascript\n{\"a\":[1]}", "{\"a\":[1]}", "[1]"}));
}

// The first opening brace stands after the last closing one, so a span from one to the other would
// have a negative length. Brackets are looked at separately and still give "[1]".
TEST(TagClusterReplyCandidates, NoBraceSpanWhenEveryCloserComesFirst) {
  EXPECT_EQ(TagClusterReplyReader::jsonCandidates("} x [1] {"),
            (std::vector<std::string>{"} x [1] {", "[1]"}));
}

// The closing brace and the escaped quote inside strings do not end a span, and the inner "[2]" is
// not listed apart from the list around it. The mismatched "[}" is dropped and the scan goes on
// behind it. The raw literal ends at the closing parenthesis, so the text itself ends in "{open",
// which never closes and gives nothing.
TEST(TagClusterReplySnippets, AreTheTopLevelBalancedSpans) {
  EXPECT_EQ(TagClusterReplyReader::balancedJSONSnippets(R"(a {"x":"}"} b [1,[2]] c [} d {"y":"\""} {open)"),
            (std::vector<std::string>{R"({"x":"}"})", "[1,[2]]", R"({"y":"\""})"}));
  EXPECT_TRUE(TagClusterReplyReader::isMatching('{', '}'));
  EXPECT_TRUE(TagClusterReplyReader::isMatching('[', ']'));
  EXPECT_FALSE(TagClusterReplyReader::isMatching('[', '}'));
  // Parentheses do pair up in ordinary text, but they do not delimit JSON and so must not count as
  // a match.
  EXPECT_FALSE(TagClusterReplyReader::isMatching('(', ')'));
}

json wrapped(json inner, int wrappers) {
  // The doubled braces build an object with the single key "data"; one pair fewer would build a
  // two-element array. Each turn adds one level, and zero wrappers return the value as it came.
  for (int level = 0; level < wrappers; ++level) inner = json{{"data", std::move(inner)}};
  return inner;
}

// The search counts depth from the 0 passed in: a list below seven wrappers is still reached, one
// below eight is not. The limit bounds the recursion on deeply nested replies, and the reading by
// clustersFromJSONObject is held to the same depth.
TEST(TagClusterReplyExtraction, SeesSevenWrappersButNotEight) {
  const json list = json::array({json::parse(kAIPair)});
  const std::optional<std::vector<json>> seven =
      TagClusterReplyReader::extractClusterObjects(wrapped(list, 7), 0);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->size(), 1u);
  EXPECT_FALSE(TagClusterReplyReader::extractClusterObjects(wrapped(list, 8), 0));
  EXPECT_FALSE(TagClusterReplyReader::clustersFromJSONObject(wrapped(list, 8)));
}

// "groups" is a key under which a list is expected, so an empty list there is the answer "no
// clusters" and hides the filled list under "result".
TEST(TagClusterReplyExtraction, EmptyListUnderAWrapperKeyEndsTheSearch) {
  const json reply = {{"groups", json::array()}, {"result", json::array({json::parse(kAIPair)})}};
  const std::optional<std::vector<json>> found = TagClusterReplyReader::extractClusterObjects(reply, 0);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // Under an unlisted key the empty list does not count and the search goes on.
  const json unlisted = {{"alpha", json::array()}, {"result", json::array({json::parse(kAIPair)})}};
  // These JSON objects keep their keys sorted, so "alpha" is visited before "result". A search
  // that took the first list it met would therefore return the empty one here.
  const std::optional<std::vector<json>> later = TagClusterReplyReader::extractClusterObjects(unlisted, 0);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 1u);
}

// Each piece is trimmed and empty ones are dropped, so doubled separators and a final line feed
// add no member. A space inside a piece does not split it: "c d" stays whole.
TEST(TagClusterReplyMembers, SplitAtCommasSemicolonsAndLineFeeds) {
  EXPECT_EQ(LLMCluster::splitMemberString(" a ,b;;\nc d\n"), (std::vector<std::string>{"a", "b", "c d"}));
  EXPECT_TRUE(LLMCluster::splitMemberString(" , ;\n").empty());
}

// Blanks around the number are allowed, other text behind it is not. The comparison with 0.9 is
// exact, so both spellings must round to the same double. A comma is no decimal sign, whatever the
// system's settings, and empty text is no number instead of zero.
TEST(TagClusterReplyNumbers, ReadTheWholeTextWhateverTheLocale) {
  EXPECT_EQ(TagClusterReplyReader::numberFromText(" 0.9 "), 0.9);
  EXPECT_EQ(TagClusterReplyReader::numberFromText("9e-1"), 0.9);
  EXPECT_FALSE(TagClusterReplyReader::numberFromText("0,9"));
  EXPECT_FALSE(TagClusterReplyReader::numberFromText("0.9 points"));
  EXPECT_FALSE(TagClusterReplyReader::numberFromText(""));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
