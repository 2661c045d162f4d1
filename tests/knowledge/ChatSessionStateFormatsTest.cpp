// The JSON texts of a chat session's rows: the three shapes of the numbering and of the scores with
// their lenient value conversions and first-wins rules, the duplicate-number warning, the strict
// message citations, the context metadata's explicit ids, the id lists and the id-list cleaning.
#include "knowledge/chat/ChatSessionStateFormats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "platform/UserDefaults.h"
#include "support/PrintedLines.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Formats = ChatSessionStateFormats;
using Numbers = Formats::CitationNumbers;
using Scores = Formats::SimilarityScores;
using Ids = std::vector<std::int64_t>;
using json = nlohmann::json;

// Fixture for the static functions of ChatSessionStateFormats, which turn session rows into JSON
// text and back. Reading the numbering also takes a logger, so the fixture keeps one over settings
// in a temporary directory and captures what a decode prints. Most other functions are called
// directly and need none of this state.
class ChatSessionStateFormatsTest : public testing::Test {
 protected:
  // The level goes into the settings the logger was built over, because the numbering tests
  // compare the lines that are printed.
  ChatSessionStateFormatsTest() { settings.setString(LogManager::kLogLevelKey, "Full"); }

  // Decodes inside the capture and replaces `lines` on each call, so a check of `lines` concerns
  // only the latest decode.
  Numbers numbers(const std::string& text) {
    Numbers read;
    lines = testing_support::printedLines([&] { read = Formats::decodeCitationNumbersJSON(text, logger); });
    return read;
  }

  // The order matters: the settings file lies in this directory, and the logger is built over the
  // settings.
  testing_support::TempDir dir;
  platform::UserDefaults settings{dir / "log.json"};
  LogManager logger{settings};
  std::vector<std::string> lines;
};

TEST_F(ChatSessionStateFormatsTest, NumberingReadsAllThreeShapes) {
  // The map goes from item id to citation number. The last text adds blanks and a newline around
  // the array, which must not make it unreadable.
  const Numbers expected{{812, 1}, {95, 2}};
  for (const char* text : {"[[812,1],[95,2]]", R"([{"itemId":812,"number":1},{"itemId":95,"number":2}])",
                           R"({"812":1,"95":2})", " [[812,1],[95,2]]\n"}) {
    EXPECT_EQ(numbers(text), expected) << text;
    EXPECT_TRUE(lines.empty()) << text;
  }
}

TEST_F(ChatSessionStateFormatsTest, NumberingDropsWhatDoesNotConvert) {
  struct Case {
    const char* text;
    Numbers expected;
  };
  // Each bad entry is dropped on its own and the good ones stay. Numbers are cut to integers, so
  // 2.9 gives 2, and 1e300 does not fit. Text inside an array may have outer blanks or a plus
  // sign, but `"1.5"` and `"12a"` are refused. Object keys are stricter: `" 8"` with its blank is
  // dropped, while `"+9"` is read as 9. Extra elements, as in `[5,1,99]`, are ignored.
  const std::vector<Case> cases = {
      {" [ ] ", {}},
      {"", {}},
      {"not json", {}},
      {"7", {}},
      {"[[812]]", {}},
      {"[[0,1]]", {}},
      {"[[812,-1]]", {}},
      {"[[812,null]]", {}},
      {R"([[" 812 ","1"]])", {{812, 1}}},
      {"[[95,2.9]]", {{95, 2}}},
      {R"([["+7","3"],["1.5",4],["12a",5],[true,6]])", {{7, 3}}},
      {"[[1e300,1],[3,1e300]]", {}},
      {R"([[5,1,99],{"itemId":6},{"itemId":"6","number":2},[]])", {{5, 1}, {6, 2}}},
      {R"({" 8":1,"-8":2,"+9":3,"x":4,"10":"5"})", {{9, 3}, {10, 5}}},
  };
  for (const Case& c : cases) EXPECT_EQ(numbers(c.text), c.expected) << c.text;
}

TEST_F(ChatSessionStateFormatsTest, NumberingKeepsTheFirstOfAnItemAndOfANumber) {
  // Item 812 keeps number 1, and its second pair is dropped without a line. Item 95 then asks for
  // the used number 1, so it is skipped with the one warning checked below.
  EXPECT_EQ(numbers("[[812,1],[812,2],[95,1]]"), (Numbers{{812, 1}}));
  EXPECT_EQ(lines,
            std::vector<std::string>{
                ".chat - \u26A0\uFE0F Duplicate citation number 1 in session mapping; skipping itemId=95"});
  // The object form skips a used number silently.
  EXPECT_EQ(numbers(R"([{"itemId":812,"number":1},{"itemId":95,"number":1}])"), (Numbers{{812, 1}}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(ChatSessionStateFormatsTest, NumberingIsWrittenAsPairsByNumber) {
  // The pairs are ordered by number, not by item id: 95 comes first in the map's key order but is
  // written second because its number is 2.
  EXPECT_EQ(Formats::encodeCitationNumbersJSON({{95, 2}, {812, 1}}), "[[812,1],[95,2]]");
  EXPECT_EQ(Formats::encodeCitationNumbersJSON({}), "[]");
  const Numbers round{{3, 7}, {40, 6}, {9, 1}};
  EXPECT_EQ(numbers(Formats::encodeCitationNumbersJSON(round)), round);
}

TEST_F(ChatSessionStateFormatsTest, ScoresAreWrittenForAllowedItemsClampedAndReadLeniently) {
  // Scores are clamped to the range 0 to 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0. Item 7 is
  // allowed but has no score, so it gets no pair.
  EXPECT_EQ(Formats::encodeSimilarityScoresJSON({{812, 1.7}, {95, -0.2}}, {95, 812, 7}),
            "[[95,0.0],[812,1.0]]");
  // The check above fixes the text, including the `.0`; this one compares the parsed values, where
  // 0 and 0.0 are equal.
  EXPECT_EQ(json::parse(Formats::encodeSimilarityScoresJSON({{812, 1.7}, {95, -0.2}}, {95, 812, 7})),
            json::parse("[[95,0],[812,1]]"));
  // An empty list of allowed items means that none is written, not that the filter is off.
  EXPECT_EQ(Formats::encodeSimilarityScoresJSON({{812, 1.7}}, {}), "[]");
  EXPECT_EQ(Formats::encodeSimilarityScoresJSON({{812, 0.5}}, {7}), "[]");
  EXPECT_EQ(Formats::encodeSimilarityScoresJSON({}, {7}), "[]");
  // A score that is no number is written as the reader takes it, not as null.
  EXPECT_EQ(Formats::encodeSimilarityScoresJSON({{5, std::numeric_limits<double>::quiet_NaN()}}, {5}),
            "[[5,1.0]]");

  struct Case {
    const char* text;
    Scores expected;
  };
  // Reading clamps too: 2 becomes 1.0, and `" -3 "` is trimmed and becomes 0.0. The first score of
  // item 4 wins, ids of zero or below are dropped, and `"nan"` gives 1.0, matching the writer.
  // Text that is broken or holds no container yields an empty map.
  const std::vector<Case> cases = {
      {R"([[812,"0.5"],{"itemId":95,"score":2}])", {{812, 0.5}, {95, 1.0}}},
      {R"([[4,0.25],[4,0.75],[0,0.5],[5,"x"],[6,null],[7," -3 "]])", {{4, 0.25}, {7, 0.0}}},
      {R"({"3":0.4,"x":0.1,"-2":0.3,"8":"+0.125"})", {{3, 0.4}, {8, 0.125}}},
      {R"([[9,"nan"]])", {{9, 1.0}}},
      {"[]", {}},
      {"{", {}},
      {"\"0.5\"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Formats::decodeSimilarityScoresJSON(c.text), c.expected) << c.text;
}

// Unlike the numbering and the scores, citations are taken whole or not at all: a partial list
// could leave a message with markers that lead nowhere.
TEST_F(ChatSessionStateFormatsTest, MessageCitationsAreStrict) {
  const std::vector<ChatCitation> citations{{3, 812, "Title", std::nullopt},
                                            {4, 95, "Clip", std::string("vid")}};
  const std::string text = Formats::encodeMessageCitationsJSON(citations);
  EXPECT_EQ(
      text,
      R"([{"index":3,"itemId":812,"title":"Title"},{"index":4,"itemId":95,"title":"Clip","videoId":"vid"}])");
  EXPECT_EQ(Formats::decodeMessageCitationsJSON(text), citations);
  EXPECT_EQ(Formats::encodeMessageCitationsJSON({}), "[]");
  // One element without a title empties the whole result.
  EXPECT_TRUE(
      Formats::decodeMessageCitationsJSON(R"([{"index":3,"itemId":812,"title":"T"},{"index":4,"itemId":95}])")
          .empty());
  for (const char* empty : {"", "  [] ", "nope", "{}", R"([{"index":1.5,"itemId":2,"title":""}])"}) {
    EXPECT_TRUE(Formats::decodeMessageCitationsJSON(empty).empty()) << empty;
  }
}

TEST_F(ChatSessionStateFormatsTest, ABadTitleDoesNotLoseTheMessageCitations) {
  // `\xC3` opens a two-byte UTF-8 sequence, but `\x28` is an ordinary `(` and cannot continue it.
  // The stray byte becomes U+FFFD, the bytes EF BF BD, and the parenthesis survives. Since the
  // reader rejects a whole list for one bad element, the writer has to produce valid JSON here.
  const std::string invalid = "bad \xC3\x28 title";
  const std::string text = Formats::encodeMessageCitationsJSON({{1, 2, invalid, std::nullopt}});
  const std::vector<ChatCitation> back = Formats::decodeMessageCitationsJSON(text);
  ASSERT_EQ(back.size(), 1u) << text;
  EXPECT_EQ(back[0].title, "bad \xEF\xBF\xBD( title");
}

TEST_F(ChatSessionStateFormatsTest, MetadataSetsOrRemovesTheExplicitIds) {
  // Text that is no JSON object counts as an empty object. The ids are cleaned before they are
  // stored: of 3, 3 and 0 only one 3 remains.
  EXPECT_EQ(Formats::metadataJSONBySettingExplicitContextItemIds("not json", {3, 3, 0}),
            R"({"explicitItemIds":[3]})");
  EXPECT_EQ(
      Formats::metadataJSONBySettingExplicitContextItemIds(R"({"query":"q","explicitItemIds":[1]})", {}),
      R"({"query":"q"})");
  // -4 does not survive the cleaning, so the list is empty and the key is removed as if no ids had
  // been given.
  EXPECT_EQ(Formats::metadataJSONBySettingExplicitContextItemIds(R"({"explicitItemIds":[1]})", {-4}), "{}");
  EXPECT_EQ(Formats::metadataJSONBySettingExplicitContextItemIds("[1,2]", {}), "{}");
  // The other keys stay, and the old ids are replaced rather than extended. Parsing both sides
  // keeps the check independent of key order.
  EXPECT_EQ(json::parse(Formats::metadataJSONBySettingExplicitContextItemIds(
                R"({"title":"Day","startHour":6,"explicitItemIds":[9]})", {5, 2, 5})),
            json::parse(R"({"title":"Day","startHour":6,"explicitItemIds":[5,2]})"));
  EXPECT_TRUE(Formats::decodeContextMetadataObject(" ").empty());
  EXPECT_TRUE(Formats::decodeContextMetadataObject("[1]").empty());
  EXPECT_EQ(Formats::decodeContextMetadataObject(R"({"a":1})").size(), 1u);

  // Reading the explicit ids back.
  const json values = json::parse(R"([[1,"2",3.7,"x",null,[4]],"7",true])");
  // Numbers in text are accepted and 3.7 is cut to 3, while null, words and nested arrays are
  // passed over. A lone `"7"` counts as a list of one, but `true` does not count as a number.
  EXPECT_EQ(Formats::intArray(&values[0]), (Ids{1, 2, 3}));
  EXPECT_EQ(Formats::intArray(&values[1]), (Ids{7}));
  EXPECT_EQ(Formats::intArray(&values[2]), Ids{});
  EXPECT_EQ(Formats::intArray(nullptr), Ids{});
}

TEST_F(ChatSessionStateFormatsTest, IdListsKeepIntegersInOrder) {
  // Stricter and looser than intArray at once: `"7"` in quotes is dropped, but duplicates and
  // negative ids stay, since this step does no cleaning. The second argument limits the count, and
  // zero or a negative value means no limit.
  EXPECT_EQ(Formats::decodeIds(R"([5,5,-1,"7",2.8])", 0), (Ids{5, 5, -1, 2}));
  EXPECT_EQ(Formats::decodeIds(R"([5,5,-1,"7",2.8])", 2), (Ids{5, 5}));
  EXPECT_EQ(Formats::decodeIds(R"([5,5,-1,"7",2.8])", -3), (Ids{5, 5, -1, 2}));
  EXPECT_EQ(Formats::decodeIds("", 0), Ids{});
  EXPECT_EQ(Formats::decodeIds("{}", 0), Ids{});
  // Cutting goes towards zero, so -2.5 gives -2. 1e300 and the largest unsigned 64-bit value do
  // not fit a signed 64-bit id and are dropped, while the largest signed one is kept.
  EXPECT_EQ(Formats::decodeIds("[1e300,-2.5,18446744073709551615,9223372036854775807]", 0),
            (Ids{-2, std::numeric_limits<std::int64_t>::max()}));
}

TEST_F(ChatSessionStateFormatsTest, IdListsAreCleanedAndMerged) {
  // The first occurrence fixes an id's place, and ids of zero or below are removed.
  EXPECT_EQ(Formats::dedupeItemIdsPreservingOrder({3, 0, 1, 3, -2, 1, 8}), (Ids{3, 1, 8}));
  EXPECT_EQ(Formats::mergedOverrideItemIds(Ids{4, 2}, Ids{2, 9}), (Ids{4, 2, 9}));
  EXPECT_EQ(Formats::mergedOverrideItemIds(std::nullopt, std::nullopt), std::nullopt);
  // A list with no usable id gives nullopt, not an empty list, so the caller sees no override at
  // all.
  EXPECT_EQ(Formats::mergedOverrideItemIds(Ids{0, -1}, std::nullopt), std::nullopt);
  EXPECT_EQ(Formats::mergedOverrideItemIds(std::nullopt, Ids{6}), (Ids{6}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
