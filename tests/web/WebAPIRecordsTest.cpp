/*
 * Pins the JSON text that the web API's records turn into and what is accepted when such text is
 * read back. Records are written through HTTPResponse::json, and the expected strings fix key
 * order, slash escapes and which members are left out. Reading goes through decodeJSON or
 * readWebJSONRecord, where a text that does not fit the record gives an empty optional instead of
 * a partly filled one. The last test compares two ways of writing a timeline page, directly and by
 * way of toJSON(), which must agree byte for byte.
 */
#include "web/http/HTTPResponse.h"
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using WS = WebServer;

// Accepts single records, vectors of records and ready JSON values alike, so the tests compare the
// text a response would really carry.
std::string bodyOf(const auto& record) { return HTTPResponse::json(record, 200, {}).body; }

// Sets the members up to hasSummary and leaves the later optional ones absent. The values are
// positional, so a member inserted into the record shifts them.
WS::APITimelineItem sampleItem() {
  return {"u-1",  5,    "Title", "2024-05-01T10:00:00Z", "10:00", "folder", "folder:a", "https://a.example/x",
          "x.md", true, false};
}

// The values are given as UUID, id, star, but the keys come out in alphabetical order and without
// spaces.
TEST(WebAPIRecordsTest, StarAnswerIsSortedAndCompact) {
  EXPECT_EQ(bodyOf(WS::APIItemStarResponse{"u", 5, true}),
            R"({"isStarred":true,"itemId":5,"stableUUID":"u"})");
  EXPECT_EQ(bodyOf(WS::APIErrorResponse{"Unauthorized"}), R"({"error":"Unauthorized"})");
}

TEST(WebAPIRecordsTest, SourcesAnswerIsABareArray) {
  EXPECT_EQ(bodyOf(std::vector<WS::APISource>{}), "[]");
  EXPECT_EQ(bodyOf(std::vector<WS::APISource>{{3, "folder", "folder:docs", "Docs", true}}),
            R"([{"displayName":"Docs","id":3,"isActive":true,"namespace":"folder:docs","type":"folder"}])");
}

// Absent and empty are different things: an optional without a value loses its key, while an empty
// list or string stays, as "days":[] and "content":"" show. The daily summary has no confidence
// and so no such key; the daypart summary has 0.5 and writes it.
TEST(WebAPIRecordsTest, AbsentMembersAreLeftOutNeverNull) {
  WS::APITimelineItem bare{"u", 1, "T", "2024-05-01T10:00:00Z", "10:00", {}, {}, {}, {}, false, false};
  EXPECT_EQ(
      bodyOf(bare),
      R"({"hasSummary":false,"isStarred":false,"itemId":1,"modifiedAt":"2024-05-01T10:00:00Z","stableUUID":"u","time":"10:00","title":"T"})");
  const std::string items = bodyOf(WS::APITimelineResponse{{}, 1, 100, 0, 1});
  EXPECT_EQ(items, R"({"days":[],"page":1,"pageSize":100,"totalItems":0,"totalPages":1})");
  EXPECT_EQ(bodyOf(WS::APIDailySummaryResponse{"2024-05-01", {}, "none", {}, true}),
            R"({"dayKey":"2024-05-01","isError":true,"sources":[],"text":"none"})");
  EXPECT_EQ(
      bodyOf(WS::APIDaypartSummaryResponse{"2024-05-01", "morning", {"a/b"}, "t", 0.5, false}),
      R"({"confidence":0.5,"dayKey":"2024-05-01","isError":false,"part":"morning","sources":["a\/b"],"text":"t"})");
  WS::APIItemResponse item{"u", 2, "T", "", "m", {}, {}, {}, {}, false, {}};
  EXPECT_EQ(
      bodyOf(item),
      R"({"content":"","isStarred":false,"itemId":2,"modifiedAt":"m","stableUUID":"u","tags":[],"title":"T"})");
}

// With sorted keys, displayName comes first and url last among the members this item has. Each
// slash in the address is written as "\/".
TEST(WebAPIRecordsTest, TimelineItemStartsWithDisplayNameAndEndsWithURL) {
  const std::string body = bodyOf(sampleItem());
  EXPECT_TRUE(body.starts_with(R"({"displayName":"x.md",)")) << body;
  EXPECT_TRUE(body.ends_with(R"("url":"https:\/\/a.example\/x"})")) << body;
}

TEST(WebAPIRecordsTest, ReadableAnswersReadBackEqual) {
  WS::APITimelineItem hit = sampleItem();
  // Only this copy gets the optional members; the plain sample placed beside it takes the same
  // round trip without them.
  hit.summary = "S / s";
  hit.summaryConfidence = 0.1;
  // Needs all sixteen digits: a writer that rounded the number would read back as a different
  // double, and the comparison would fail.
  hit.relevanceScore = 0.7333333333333333;
  hit.searchRank = 1;
  const WS::APITimelineResponse search{{{"2024-05-01",
                                         "Wed 1 May",
                                         {{"Morning", "06:00 – 12:00", 6, 12, {hit, sampleItem()}},
                                          {"Evening", "18:00 – 24:00", 18, 24, {}}}}},
                                       2,
                                       20,
                                       41,
                                       3,
                                       "full",
                                       "semantic",
                                       "question",
                                       std::nullopt};
  EXPECT_EQ(HTTPResponse::json(search, 200, {}).decodeJSON<WS::APITimelineResponse>(), search);
  EXPECT_EQ(HTTPResponse::json(WS::APITimelineResponse{}, 200, {}).decodeJSON<WS::APITimelineResponse>(),
            WS::APITimelineResponse{});

  const WS::APIItemResponse item{"u",
                                 9,
                                 "T",
                                 "Body\n/",
                                 "m",
                                 "mail",
                                 "mail:x",
                                 "https://a.example/x",
                                 "message:%3Cid%3E",
                                 true,
                                 {"a", "b/c"},
                                 "Sum",
                                 0.25};
  // Kept in a variable so that one written text serves both checks: it contains escaped slashes,
  // and reading it restores the plain ones.
  const HTTPResponse written = HTTPResponse::json(item, 200, {});
  EXPECT_NE(written.body.find(R"("url":"https:\/\/a.example\/x")"), std::string::npos);
  EXPECT_EQ(written.decodeJSON<WS::APIItemResponse>(), item);
  EXPECT_EQ(HTTPResponse::json(WS::APIErrorResponse{"Not found"}, 404, {}).decodeJSON<WS::APIErrorResponse>(),
            WS::APIErrorResponse{"Not found"});
  // An error body is no timeline, and the other way round.
  EXPECT_EQ(HTTPResponse::json(WS::APIErrorResponse{"x"}, 500, {}).decodeJSON<WS::APITimelineResponse>(),
            std::nullopt);
  EXPECT_EQ(HTTPResponse::json(search, 200, {}).decodeJSON<WS::APIErrorResponse>(), std::nullopt);
}

// JSON has no notation for NaN, so a single such score, deep inside a day's section, empties the
// body of the whole page. The status and the content type stay as they were.
TEST(WebAPIRecordsTest, NonFiniteScoreGivesEmptyBodyWithHeaders) {
  WS::APITimelineItem hit = sampleItem();
  hit.relevanceScore = std::nan("");
  const HTTPResponse response =
      HTTPResponse::json(WS::APITimelineResponse{{{"d", "t", {{"p", "r", 0, 6, {hit}}}}}}, 200, {});
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.body.size(), 0u);
  EXPECT_EQ(response.headers.at("Content-Type"), "application/json; charset=utf-8");
}

// A missing member and a null one both read as "not given", and unknown members are ignored. A
// value of another type, even the number 1 for true, rejects the whole record.
TEST(WebAPIRecordsTest, StarRequestReading) {
  using Request = WS::APIItemStarRequest;
  EXPECT_EQ(readWebJSONRecord<Request>("{}"), Request{});
  EXPECT_EQ(readWebJSONRecord<Request>(R"({"starred":null})"), Request{});
  EXPECT_EQ(readWebJSONRecord<Request>(R"({"starred":true,"other":"x"})"), Request{true});
  EXPECT_EQ(readWebJSONRecord<Request>(R"({"starred":"yes"})"), std::nullopt);
  EXPECT_EQ(readWebJSONRecord<Request>(R"({"starred":1})"), std::nullopt);
  EXPECT_EQ(readWebJSONRecord<Request>("[]"), std::nullopt);
}

// Here the member is required, so null fails where the star request accepts it. Reading undoes the
// escaped slashes but changes nothing else: surrounding spaces and an empty string come through as
// sent.
TEST(WebAPIRecordsTest, ClipRequestNeedsAURLString) {
  using Request = WS::APIClipRequest;
  EXPECT_EQ(readWebJSONRecord<Request>(R"({"url":" https:\/\/a.example "})"), Request{" https://a.example "});
  EXPECT_EQ(readWebJSONRecord<Request>(R"({"url":""})"), Request{""});
  for (const char* body : {R"({"url":null})", "{}", "[]", "\"x\"", R"({"url":5})", "x"}) {
    EXPECT_EQ(readWebJSONRecord<Request>(body), std::nullopt) << body;
  }
}

TEST(WebAPIRecordsTest, IntegerFieldsTakeWholeNumbersOnly) {
  // Splices raw text into an otherwise valid record, so the spelling of the number reaches the
  // reader and a rejection can only come from itemId.
  const auto withItemId = [](const std::string& itemId) {
    return readWebJSONRecord<WS::APIItemResponse>(
        R"({"stableUUID":"u","itemId":)" + itemId +
        R"(,"title":"t","content":"c","modifiedAt":"m","isStarred":false,"tags":[]})");
  };
  EXPECT_EQ(withItemId("2")->itemId, 2);
  EXPECT_EQ(withItemId("2.0")->itemId, 2);
  // 1e19 is a whole number but exceeds the largest 64-bit signed integer, about 9.22e18, so it is
  // refused like 2.5.
  for (const char* bad : {"2.5", "1e19", "\"2\"", "null", "true"})
    EXPECT_EQ(withItemId(bad), std::nullopt) << bad;
}

TEST(WebAPIRecordsTest, ClipAnswerNestsTheSortedJobStatus) {
  WebServerClipper::APIJobStatus queued{"j1", "https://a.example/x", "queued", "2024-05-01T10:00:00Z",
                                        "2024-05-01T10:00:01Z"};
  EXPECT_EQ(
      bodyOf(WS::APIClipResponse{true, queued}),
      R"({"job":{"createdAt":"2024-05-01T10:00:00Z","id":"j1","state":"queued","updatedAt":"2024-05-01T10:00:01Z","url":"https:\/\/a.example\/x"},"ok":true})");
  // Until they are set, these two members have no key in the answer; once set, they take their
  // alphabetical places, error before id and outputFilename after it.
  queued.error = "Queue full.";
  queued.outputFilename = "clip.json";
  EXPECT_EQ(
      bodyOf(queued.json()),
      R"({"createdAt":"2024-05-01T10:00:00Z","error":"Queue full.","id":"j1","outputFilename":"clip.json","state":"queued","updatedAt":"2024-05-01T10:00:01Z","url":"https:\/\/a.example\/x"})");
}

TEST(WebAPIRecordsTest, StarErrorTexts) {
  EXPECT_EQ(WS::message(WS::ItemStarUpdateError::invalidStableUUID), "Invalid item id.");
  EXPECT_EQ(WS::message(WS::ItemStarUpdateError::notFound), "Not found");
  EXPECT_EQ(WS::message(WS::ItemStarUpdateError::updateFailed), "Failed to update star.");
}

namespace QUORVEL_UNITY_ID {

// The writer that serves timeline pages gives the bytes of the tree's writer for texts that need
// escapes or are not valid UTF-8, and for every number and absent member.
TEST(WebAPIRecordsTest, TimelinePageTextIsTheTreesTextByteForByte) {
  // The text with a NUL inside passes its length of 12, because a plain literal would end at the
  // NUL and leave four characters.
  std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash / </script>",
      std::string("controls \b\f\n\r\t \x01\x1f\x7f end"),
      std::string("nul \0 inside", 12),
      "caf\xc3\xa9 \xe2\x80\xa8 line separator, \xf0\x9f\x8c\xbf emoji",
      "lone continuation \x80 here",
      "truncated \xe2\x82",
      "overlong \xc0\xaf slash",
      "surrogate \xed\xa0\x80 half",
      "beyond \xf4\x90\x80\x80 max",
      "invalid lead \xff\xfe",
      "mixed \xc3\xa9\xc3 end\xe2",
  };
  // Longer than the room the writer starts with, so that it grows in the middle of raw runs and
  // escapes alike.
  std::string longText;
  // Each round adds 34 bytes, so the text reaches 13,600 bytes before escaping.
  for (int i = 0; i < 400; ++i) longText += "run of raw text / \"quoted\" caf\xc3\xa9\x01\n";
  texts.push_back(longText);
  // Every byte that is escaped, is not ASCII or borders on either, at each place of two words of
  // eight: the writer tests eight bytes at a time.
  for (const std::string special : {"\"", "\\", "/", "\x01", "\x1f", " ", "!", "\x7f", "\xc3\xa9", "\x80"}) {
    // Seventeen places cover both words and one byte left over after them. With the two-byte "é"
    // at place 7, its bytes fall on either side of the border between the words.
    for (std::size_t place = 0; place < 17; ++place) {
      std::string text(17, 'a');
      texts.push_back(text.replace(place, 1, special));
    }
  }
  // Covers negative zero, whole values, very large and very small magnitudes and a fraction
  // without an exact double.
  const std::vector<double> numbers = {0.0, -0.0, 0.1, 0.9, 1.0, 5.0, 1e300, 2.5e-8, -123.456, 1.0 / 3.0};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    SCOPED_TRACE(testing::Message() << "text " << i);
    // The same text fills every text member, and the ids take the smallest and largest 64-bit
    // values. The smallest is written as a subtraction because its digits alone do not fit the
    // signed type. The two scores come from different places in the list: text 8 takes numbers 8
    // and 1.
    WS::APITimelineItem full{text,
                             -9'223'372'036'854'775'807 - 1,
                             text,
                             text,
                             text,
                             text,
                             text,
                             text,
                             text,
                             true,
                             true,
                             text,
                             numbers[i % numbers.size()],
                             numbers[(i + 3) % numbers.size()],
                             9'223'372'036'854'775'807};
    WS::APITimelineItem bare{text, 0, text, text, text, {}, {}, {}, {}, false, false};
    // Mixes filled and empty lists at each level, a section without items and a day without
    // sections, so that commas and empty brackets are compared too.
    WS::APITimelineResponse page{
        {{text, text, {{text, text, 0, 23, {full, bare}}, {text, "", 6, 11, {}}}}, {"2024-05-01", text, {}}},
        2,
        100,
        250,
        3,
        text,
        text,
        text,
        text};
    EXPECT_EQ(webJSONText(full), webJSONText(full.toJSON()));
    EXPECT_EQ(webJSONText(bare), webJSONText(bare.toJSON()));
    EXPECT_EQ(webJSONText(page), webJSONText(page.toJSON()));
    // The writer's result is optional, and a page without a text is sent with an empty body, hence
    // the fallback.
    EXPECT_EQ(HTTPResponse::json(page, 200, {}).body, webJSONText(page.toJSON()).value_or(""));
  }
  // The pages in the loop have two days each, so the page without days is compared separately.
  const WS::APITimelineResponse empty{{}, 1, 100, 0, 1};
  EXPECT_EQ(webJSONText(empty), webJSONText(empty.toJSON()));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
