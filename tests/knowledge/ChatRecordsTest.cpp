// The chat engine's records: citation equality and hashing with an absent video id apart from an
// empty one, the JSON forms of citations and turns (roles other than user and assistant refused),
// and the context status line.
#include "knowledge/chat/ChatRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json/JsonCoding.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Four fields make up a citation, and an absent video id has to stay distinguishable from an empty
// one both in equality and in the hash. Equal citations must still hash alike, which the
// separately built copy of `video` shows.
TEST(ChatRecordsTest, AbsentAndEmptyVideoIdsMakeDifferentCitationsWithDifferentHashes) {
  const ChatCitation absent{3, 812, "Notes", std::nullopt};
  const ChatCitation empty{3, 812, "Notes", std::string()};
  const ChatCitation video{3, 812, "Notes", std::string("abc")};
  EXPECT_NE(absent, empty);
  EXPECT_NE(std::hash<ChatCitation>{}(absent), std::hash<ChatCitation>{}(empty));
  EXPECT_NE(std::hash<ChatCitation>{}(empty), std::hash<ChatCitation>{}(video));
  EXPECT_EQ(absent, (ChatCitation{3, 812, "Notes", std::nullopt}));
  EXPECT_EQ(std::hash<ChatCitation>{}(video),
            std::hash<ChatCitation>{}(ChatCitation{3, 812, "Notes", "abc"}));
  // Index and item are not interchangeable.
  EXPECT_NE(std::hash<ChatCitation>{}(ChatCitation{1, 2, "", std::nullopt}),
            std::hash<ChatCitation>{}(ChatCitation{2, 1, "", std::nullopt}));
  // Four initialisers, but `absent` occurs twice, so three elements remain. This uses equality and
  // hash together, as a caller's set would.
  const std::unordered_set<ChatCitation> set{absent, empty, video, absent};
  EXPECT_EQ(set.size(), 3u);
}

TEST(ChatRecordsTest, CitationJSONWritesTheVideoIdOnlyWhenPresent) {
  // An absent video id leaves out its key, while an empty string is still written as `""`. That
  // keeps the two apart after a round trip through JSON.
  EXPECT_EQ(JsonEncoder::encode(ChatCitation{3, 812, "T", std::nullopt}),
            R"({"index":3,"itemId":812,"title":"T"})");
  EXPECT_EQ(JsonEncoder::encode(ChatCitation{4, 9, "", std::string()}),
            R"({"index":4,"itemId":9,"title":"","videoId":""})");
  // The reader accepts the keys in another order, ignores the unknown `x` and takes a null
  // `videoId` as absent.
  EXPECT_EQ(JsonDecoder::decode<ChatCitation>(R"({"title":"T","itemId":812,"index":3,"videoId":null,"x":1})"),
            (ChatCitation{3, 812, "T", std::nullopt}));
  EXPECT_EQ(JsonDecoder::decode<ChatCitation>(R"({"index":4,"itemId":9,"title":"","videoId":"v"})").videoId,
            "v");
  // The remaining fields are read without conversion: a missing title, a fractional index, an
  // index in quotes and a numeric title each throw. The session-state formats are more lenient
  // with numbers in the numbering and scores, so the two readers are not interchangeable.
  for (const char* bad :
       {R"({"index":3,"itemId":812})", R"({"index":3.5,"itemId":812,"title":"T"})",
        R"({"index":"3","itemId":812,"title":"T"})", R"({"index":3,"itemId":812,"title":7})"}) {
    EXPECT_THROW(JsonDecoder::decode<ChatCitation>(bad), DecodingError) << bad;
  }
}

TEST(ChatRecordsTest, TurnJSONNeedsAllFourKeysAndAKnownRole) {
  ChatTurn turn;
  turn.role = ChatTurn::Role::assistant;
  turn.text = "See [#1]";
  turn.context = "### Context";
  turn.citations = {ChatCitation{1, 5, "A", std::nullopt}};
  const std::string text = JsonEncoder::encode(turn);
  // Compared as exact text, so key order matters: the turn's keys come out alphabetically, and the
  // nested citation leaves out its absent video id.
  EXPECT_EQ(
      text,
      R"({"citations":[{"index":1,"itemId":5,"title":"A"}],"context":"### Context","role":"assistant","text":"See [#1]"})");
  const ChatTurn back = JsonDecoder::decode<ChatTurn>(text);
  EXPECT_EQ(back.role, ChatTurn::Role::assistant);
  EXPECT_EQ(back.text, turn.text);
  EXPECT_EQ(back.context, turn.context);
  EXPECT_EQ(back.citations, turn.citations);

  EXPECT_EQ(JsonDecoder::decode<ChatTurn>(R"({"role":"user","text":"q","context":"","citations":[]})").role,
            ChatTurn::Role::user);
  // Roles are matched exactly, so `User` fails like the unsupported `system`. The third text lacks
  // `context`, which has to be present even when it is empty.
  for (const char* bad : {R"({"role":"system","text":"q","context":"","citations":[]})",
                          R"({"role":"User","text":"q","context":"","citations":[]})",
                          R"({"role":"user","text":"q","citations":[]})"}) {
    EXPECT_THROW(JsonDecoder::decode<ChatTurn>(bad), DecodingError) << bad;
  }
  EXPECT_EQ(chatTurnRoleFromRawValue("assistant"), ChatTurn::Role::assistant);
  // The plain lookup reports an unknown role as nullopt, whereas decoding a turn with that role
  // throws.
  EXPECT_EQ(chatTurnRoleFromRawValue("system"), std::nullopt);
  // The hash of a role is that of its raw text, so it does not depend on the order of the
  // enumerators.
  EXPECT_EQ(std::hash<ChatTurn::Role>{}(ChatTurn::Role::user), std::hash<std::string_view>{}("user"));
}

TEST(ChatRecordsTest, StatusLineCountsItemsSourcesAndTokens) {
  using Mode = ChatContextBuilder::Mode;
  struct Case {
    ChatContextStats stats;
    std::string line;
  };
  // One item or one source takes the singular, and zero sources drop that segment altogether. An
  // item count of zero or below replaces the whole line, so in the fourth row the 4 sources, the
  // 900 tokens and the truncation are not mentioned.
  const std::vector<Case> cases = {
      {{Mode::balanced, 3, 1, 1200, false},
       "Context: 3 items \u00B7 1 source \u00B7 ~1200 tok \u00B7 Balanced"},
      {{Mode::balanced, 3, 0, 1200, false}, "Context: 3 items \u00B7 ~1200 tok \u00B7 Balanced"},
      {{Mode::high, 1, 2, 40, true},
       "Context: 1 item \u00B7 2 sources \u00B7 ~40 tok \u00B7 High \u00B7 truncated"},
      {{Mode::high, 0, 4, 900, true}, "Context: no items in active sources"},
      {{Mode::balanced, -1, 0, 0, false}, "Context: no items in active sources"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.stats.displayString(), c.line);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
