// The request parser without sockets: heads arriving in pieces, the header and body limits, the
// Content-Length forms, the request line's minimum, what the header map keeps, and what it drops
// (a pipelined second request, bare LF line ends).
#include "web/http/HTTPRequestParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Parser = HTTPRequestParser;
using Outcome = HTTPRequestParser::Outcome;

Outcome feedOne(std::string_view bytes) {
  Parser parser;
  return parser.append(bytes);
}

bool needsMore(const Outcome& outcome) { return std::holds_alternative<Parser::NeedMore>(outcome); }

const Parser::Request* requestOf(const Outcome& outcome) { return std::get_if<Parser::Request>(&outcome); }

Parser::ErrorAnswer badRequest() { return {400, "Bad Request"}; }

TEST(HTTPRequestParserTest, AHeadArrivingInPiecesIsParsedOnceItsTerminatorArrives) {
  Parser parser;
  EXPECT_TRUE(needsMore(parser.append("GET /x?q=1 HT")));
  EXPECT_TRUE(needsMore(parser.append("TP/1.1\r\nHost: a\r")));
  // The terminator straddles two reads.
  EXPECT_TRUE(needsMore(parser.append("\n\r")));
  const Outcome outcome = parser.append("\n");
  ASSERT_NE(requestOf(outcome), nullptr);
  EXPECT_EQ(*requestOf(outcome), (Parser::Request{"GET", "/x?q=1", {{"host", "a"}}, ""}));
  EXPECT_TRUE(parser.isFinished());
  EXPECT_EQ(parser.bufferedByteCount(), 0u);
}

TEST(HTTPRequestParserTest, ThirtyTwoKibibytesWithoutTerminatorWaitAndOneMoreByteIs431) {
  Parser parser;
  const std::string head = "GET / HTTP/1.1\r\nX-Long: ";
  EXPECT_TRUE(needsMore(parser.append(head + std::string(Parser::maxHeaderBytes - head.size(), 'a'))));
  EXPECT_EQ(parser.bufferedByteCount(), Parser::maxHeaderBytes);
  EXPECT_EQ(parser.append("a"), Outcome(Parser::ErrorAnswer{431, "Request Header Fields Too Large"}));
  EXPECT_EQ(parser.bufferedByteCount(), 0u);
  // Finished: nothing more is taken.
  EXPECT_TRUE(needsMore(parser.append("\r\n\r\n")));
  EXPECT_EQ(parser.bufferedByteCount(), 0u);
}

TEST(HTTPRequestParserTest, AHeadCompleteInTheReadOfItsTerminatorIsTakenWhateverItsLength) {
  const std::string value(40000, 'v');
  const Outcome whole = feedOne("GET / HTTP/1.1\r\nX-Long: " + value + "\r\n\r\n");
  ASSERT_NE(requestOf(whole), nullptr);
  EXPECT_EQ(requestOf(whole)->headers.at("x-long"), value);

  // 30000 bytes wait; the next read brings 10000 more with the terminator.
  Parser parser;
  EXPECT_TRUE(needsMore(parser.append("GET / HTTP/1.1\r\nX-Long: " + std::string(30000, 'v'))));
  ASSERT_NE(requestOf(parser.append(std::string(10000, 'v') + "\r\n\r\n")), nullptr);
}

TEST(HTTPRequestParserTest, ContentLengthDecidesTheBodyOrTheAnswer) {
  struct Case {
    std::string value;
    // The answer once the head is in, before any body byte; none: the parser waits for the body.
    std::optional<Parser::ErrorAnswer> answer;
    std::size_t length = 0;
  };
  const std::vector<Case> cases = {
      {"2097152", std::nullopt, 2097152},
      {"2097153", Parser::ErrorAnswer{413, "Payload Too Large"}},
      {"+5", std::nullopt, 5},
      {" 7 ", std::nullopt, 7},
      {"-0", std::nullopt, 0},
      {"-1", badRequest()},
      {"abc", badRequest()},
      {"", badRequest()},
      {"+", badRequest()},
      {"5x", badRequest()},
      {"0x10", badRequest()},
      {"1 2", badRequest()},
      {"9223372036854775807", Parser::ErrorAnswer{413, "Payload Too Large"}},
      {"9223372036854775808", badRequest()},
      {"-9223372036854775808", badRequest()},
      {"99999999999999999999999", badRequest()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE("Content-Length: " + test.value);
    Parser parser;
    const Outcome head = parser.append("POST /p HTTP/1.1\r\nContent-Length: " + test.value + "\r\n\r\n");
    if (test.answer) {
      EXPECT_EQ(head, Outcome(*test.answer));
      continue;
    }
    if (test.length == 0) {
      ASSERT_NE(requestOf(head), nullptr);
      EXPECT_EQ(requestOf(head)->body, "");
      continue;
    }
    ASSERT_TRUE(needsMore(head));
    // The body in reads of at most 64 KiB, the last byte alone.
    std::string body(test.length, 'b');
    body.back() = 'z';
    Outcome outcome = Parser::NeedMore{};
    for (std::size_t at = 0; at + 1 < body.size(); at += Parser::maxReadBytes) {
      outcome = parser.append(
          std::string_view(body).substr(at, std::min(Parser::maxReadBytes, body.size() - 1 - at)));
      ASSERT_TRUE(needsMore(outcome));
    }
    outcome = parser.append("z");
    ASSERT_NE(requestOf(outcome), nullptr);
    EXPECT_EQ(requestOf(outcome)->body, body);
  }
}

TEST(HTTPRequestParserTest, OfTwoContentLengthsTheLaterCountsAndChunkedIsNotDecoded) {
  const Outcome two = feedOne("POST / HTTP/1.1\r\nContent-Length: 100\r\ncontent-length: 3\r\n\r\nabcdef");
  ASSERT_NE(requestOf(two), nullptr);
  EXPECT_EQ(requestOf(two)->body, "abc");
  EXPECT_EQ(requestOf(two)->headers.at("content-length"), "3");

  const Outcome chunked = feedOne("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_NE(requestOf(chunked), nullptr);
  EXPECT_EQ(requestOf(chunked)->body, "");
  EXPECT_EQ(requestOf(chunked)->headers.at("transfer-encoding"), "chunked");
}

TEST(HTTPRequestParserTest, TheRequestLineNeedsAMethodAndATarget) {
  struct Case {
    std::string head;
    std::optional<std::pair<std::string, std::string>> methodAndTarget;  // none: 400
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt},
      {"GET ", std::nullopt},
      {"   GET   ", std::nullopt},
      {"", std::nullopt},
      {"\r\nGET / HTTP/1.1", std::nullopt},
      {"GET /x", std::pair<std::string, std::string>{"GET", "/x"}},
      {"get /x HTTP/1.1", std::pair<std::string, std::string>{"get", "/x"}},
      {"  PATCH   /a%20b   HTTP/9 extra", std::pair<std::string, std::string>{"PATCH", "/a%20b"}},
      // Only spaces separate: a tab belongs to its token.
      {"GET\t/x HTTP/1.1", std::pair<std::string, std::string>{"GET\t/x", "HTTP/1.1"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.head);
    const Outcome outcome = feedOne(test.head + "\r\n\r\n");
    if (!test.methodAndTarget) {
      EXPECT_EQ(outcome, Outcome(badRequest()));
      continue;
    }
    ASSERT_NE(requestOf(outcome), nullptr);
    EXPECT_EQ(requestOf(outcome)->method, test.methodAndTarget->first);
    EXPECT_EQ(requestOf(outcome)->target, test.methodAndTarget->second);
  }
}

TEST(HTTPRequestParserTest, HeaderNamesAreTrimmedAndLowerCasedAndOddLinesSkipped) {
  const Outcome outcome = feedOne(
      "GET / HTTP/1.1\r\n"
      "Content-Type: text/plain\r\n"
      "  X-Spaced  :   v 1  \r\n"
      "NoColonHere\r\n"
      ": no name\r\n"
      "   : blank name\r\n"
      "X-Colons: a:b:c\r\n"
      "X-Empty:\r\n"
      "x-dup: first\r\n"
      "X-Dup: second\r\n"
      "X-Bad: \xff\xfe\r\n"
      "\r\n");
  ASSERT_NE(requestOf(outcome), nullptr);
  const std::map<std::string, std::string> expected = {
      {"content-type", "text/plain"},
      {"x-spaced", "v 1"},
      {"x-colons", "a:b:c"},
      {"x-empty", ""},
      {"x-dup", "second"},
      {"x-bad", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  EXPECT_EQ(requestOf(outcome)->headers, expected);
}

TEST(HTTPRequestParserTest, BytesAfterTheBodyAreDroppedUnanswered) {
  Parser parser;
  const Outcome outcome =
      parser.append("POST /one HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /two HTTP/1.1\r\n\r\n");
  ASSERT_NE(requestOf(outcome), nullptr);
  EXPECT_EQ(requestOf(outcome)->target, "/one");
  EXPECT_EQ(requestOf(outcome)->body, "ok");
  EXPECT_EQ(parser.bufferedByteCount(), 0u);
  EXPECT_TRUE(needsMore(parser.append("GET /three HTTP/1.1\r\n\r\n")));
}

TEST(HTTPRequestParserTest, BareLineFeedsAreNeverLineEnds) {
  Parser parser;
  EXPECT_TRUE(needsMore(parser.append("GET / HTTP/1.1\nHost: a\n\n")));
  std::string filler;
  while (parser.bufferedByteCount() + filler.size() <= Parser::maxHeaderBytes) filler += "X-Filler: 1\n";
  EXPECT_EQ(parser.append(filler), Outcome(Parser::ErrorAnswer{431, "Request Header Fields Too Large"}));

  // A CR LF inside a line of bare LFs ends that line only.
  const Outcome mixed = feedOne("GET / HTTP/1.1\nX-A: 1\r\nX-B: 2\r\n\r\n");
  ASSERT_NE(requestOf(mixed), nullptr);
  EXPECT_EQ(requestOf(mixed)->target, "/");
  EXPECT_EQ(requestOf(mixed)->headers, (std::map<std::string, std::string>{{"x-b", "2"}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
