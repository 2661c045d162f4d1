// Chat answers for the web: citation links and markers rewritten into item-page and video links,
// what stays as the engine wrote it, the lenient readers of stored chat data and the model names
// and times of the chat API.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/RemoteModelOption.h"
#include "knowledge/chat/ChatRecords.h"
#include "web/server/WebServer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

ChatCitation citation(std::int64_t index, std::int64_t itemId, std::optional<std::string> videoId = {}) {
  return ChatCitation{index, itemId, "Title " + std::to_string(itemId), std::move(videoId)};
}

// Items 42 and 44 have UUIDs; 43 has none.
const WebServer::StableUUIDByItemId kUUIDs = {{42, "u-42"}, {44, "u-44"}};

TEST(ChatCitationLinksForWeb, LinksWithAUUIDBecomeItemPagesAndTheRestStay) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"See [the note](quorvel-chat-citation://citation/42?source=https://a.example/x).",
       "See [the note](/item/u-42)."},
      {"[n](<quorvel-chat-citation://citation/42?source=https://a.example/x>)", "[n](/item/u-42)"},
      // Only a destination closed on both sides loses its brackets.
      {"<quorvel-chat-citation://citation/42", "</item/u-42"},
      {"[a](quorvel-chat-citation://citation/43?source=https://b.example)",
       "[a](quorvel-chat-citation://citation/43?source=https://b.example)"},
      // The query ends at white space, ")", ">" or a double quote.
      {"quorvel-chat-citation://citation/42?source=x\"y", "/item/u-42\"y"},
      // Positions count UTF-16 units: text outside the basic plane before a link moves nothing.
      {"😀 é [x](quorvel-chat-citation://citation/44) 😀 [y](<quorvel-chat-citation://citation/42>)",
       "😀 é [x](/item/u-44) 😀 [y](/item/u-42)"},
      {"quorvel-chat-citation://citation/99999999999999999999",
       "quorvel-chat-citation://citation/99999999999999999999"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WebServer::rewriteChatCitationLinksToWeb(c.in, kUUIDs), c.out) << c.in;

  EXPECT_EQ(WebServer::extractChatCitationItemIds(
                "[a](quorvel-chat-citation://citation/42) quorvel-chat-citation://citation/7?source=s "
                "quorvel-chat-citation://citation/42 quorvel-chat-citation://citation/99999999999999999999"),
            (std::vector<std::int64_t>{42, 7, 42}));
  EXPECT_TRUE(WebServer::extractChatCitationItemIds("").empty());
}

TEST(ChatCitationMarkersForWeb, MarkersLinkToTheirItemOrToTheVideoAtTheirTime) {
  const std::vector<ChatCitation> citations = {citation(2, 42, "V"), citation(3, 43), citation(4, 44),
                                               citation(5, 42, "")};
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"As noted [#2].", "As noted [\\[#2\\]](/item/u-42)."},
      {"[#2@3:07]", "[\\[#2 @ 3:07\\]](https://www.youtube.com/watch?v=V&t=187s)"},
      {"[#2 @  1:02:03]", "[\\[#2 @ 1:02:03\\]](https://www.youtube.com/watch?v=V&t=3723s)"},
      // A time that does not read, or a citation without a video, goes to the item page.
      {"[#2 @ 3:75]", "[\\[#2 @ 3:75\\]](/item/u-42)"},
      {"[#4@3:07]", "[\\[#4 @ 3:07\\]](/item/u-44)"},
      {"[#5@3:07]", "[\\[#5 @ 3:07\\]](/item/u-42)"},
      {"[#02]", "[\\[#2\\]](/item/u-42)"},
      // No UUID, no citation, or a number too long: the marker stays.
      {"[#3] [#3@1:00] [#9] [#99999999999999999999]", "[#3] [#3@1:00] [#9] [#99999999999999999999]"},
      // Escaped, a reference definition, already a link.
      {"\\[#2] and \\[#2@1:00]", "\\[#2] and \\[#2@1:00]"},
      {"[#2]: x\n[#2] : y\n[#2@1:00]: z", "[#2]: x\n[#2] : y\n[#2@1:00]: z"},
      {"[#2](y) [#2@1:00](z)", "[#2](y) [#2@1:00](z)"},
      {"😀[#4] then [#2@0:05]",
       "😀[\\[#4\\]](/item/u-44) then [\\[#2 @ 0:05\\]](https://www.youtube.com/watch?v=V&t=5s)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WebServer::linkifyChatCitationMarkersToWeb(c.in, citations, kUUIDs), c.out) << c.in;
  }
  EXPECT_EQ(WebServer::linkifyChatCitationMarkersToWeb("[#2]", {}, kUUIDs), "[#2]");

  // Of two citations with one number, the later decides.
  EXPECT_EQ(WebServer::linkifyChatCitationMarkersToWeb("[#2]", {citation(2, 42), citation(2, 44)}, kUUIDs),
            "[\\[#2\\]](/item/u-44)");
}

// Replaced in place from the last match back, every marker moved the rest of the answer: tens of
// thousands of markers cost minutes. Written out first to last, the answer is the same.
TEST(ChatCitationMarkersForWeb, ManyMarkersAreLinkedInOnePass) {
  std::string answer;
  std::string expected;
  for (int i = 0; i < 40'000; ++i) {
    answer += "a [#2] b [#2@0:05] ";
    expected += "a [\\[#2\\]](/item/u-42) b [\\[#2 @ 0:05\\]](https://www.youtube.com/watch?v=V&t=5s) ";
  }
  EXPECT_EQ(WebServer::linkifyChatCitationMarkersToWeb(answer, {citation(2, 42, "V")}, kUUIDs), expected);
  // A link in angle brackets goes with its brackets, also right after another one.
  EXPECT_EQ(WebServer::rewriteChatCitationLinksToWeb(
                "<quorvel-chat-citation://citation/42><quorvel-chat-citation://citation/44>x", kUUIDs),
            "/item/u-42/item/u-44x");
}

TEST(ChatStoredDataReaders, CitationsReadLenientlyAndAreCappedAtTheLimit) {
  for (const char* text : {"", "  ", "[]", " [] ", "[", "{\"index\":1}", "[{\"index\":1}]", "not json"}) {
    EXPECT_TRUE(WebServer::decodeChatCitationsJSON(text, 512).empty()) << text;
  }
  EXPECT_EQ(
      WebServer::decodeChatCitationsJSON(
          R"( [{"index":1,"itemId":42,"title":"A","videoId":"V"},{"index":2,"itemId":7,"title":"B"}] )", 512),
      (std::vector<ChatCitation>{{1, 42, "A", "V"}, {2, 7, "B", std::nullopt}}));

  std::string many = "[";
  for (int i = 1; i <= 600; ++i) {
    if (i > 1) many += ",";
    many += R"({"index":)" + std::to_string(i) + R"(,"itemId":)" + std::to_string(i) + R"(,"title":"t"})";
  }
  many += "]";
  const std::vector<ChatCitation> kept = WebServer::decodeChatCitationsJSON(many, 512);
  ASSERT_EQ(kept.size(), 512U);
  EXPECT_EQ(kept.front().index, 1);
  EXPECT_EQ(kept.back().index, 512);
}

TEST(ChatStoredDataReaders, IntegerArraysTakeWhatReadsAsAnInteger) {
  struct Case {
    std::string json;
    std::size_t limit;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {R"([5," 12 ",3.9,"x"])", 512, {5, 12, 3}},
      {R"({"a":1})", 512, {}},
      {"", 512, {}},
      {"[]", 512, {}},
      {"[1,", 512, {}},
      {R"([-3.9,"+4","-5",null,true,[1],{"a":1},"1.5","",1e300,-9223372036854775808,9223372036854775807,)"
       R"(9223372036854775808,"9223372036854775808"])",
       512,
       {-3, 4, -5, INT64_MIN, INT64_MAX}},
      {"[1,2,3,4]", 2, {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(WebServer::decodeIntArrayJSON(c.json, c.limit), c.ids) << c.json;
}

TEST(ChatAPIValues, ModelIdentifiersAndTimes) {
  const std::string defaultIdentifier =
      RemoteModelOption::defaultOption(RemoteModelSelection::manual).identifier();
  EXPECT_EQ(WebServer::historicalChatModelIdentifier(std::nullopt), defaultIdentifier);
  EXPECT_EQ(WebServer::historicalChatModelIdentifier(" \n"), defaultIdentifier);
  const RemoteModelOption& known = RemoteModelOption::grokHigh();
  EXPECT_EQ(WebServer::historicalChatModelIdentifier(" " + known.storageId + " "), known.identifier());
  EXPECT_EQ(WebServer::historicalChatModelIdentifier(" some/unknown-model \n"), "some/unknown-model");

  EXPECT_EQ(WebServer::chatAPITime(1738311304), "2025-01-31T08:15:04Z");
  EXPECT_EQ(WebServer::chatAPITime(1738311304.75), "2025-01-31T08:15:04Z");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
