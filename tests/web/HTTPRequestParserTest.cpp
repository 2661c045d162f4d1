// The request parser without sockets: heads arriving in pieces, the header and body limits, the
// Content-Length forms, the two framings and chunked bodies, the request line judged as it
// arrives, what the header map keeps, and what it drops (a pipelined second request, bare LF line
// ends).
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
      {" 7 ", std::nullopt, 7},
      {"0", std::nullopt, 0},
      {"007", std::nullopt, 7},
      {"5, 5", std::nullopt, 5},
      // A sign is no digit: "+5" and "-0" are read differently by different parsers on the way.
      {"+5", badRequest()},
      {"-0", badRequest()},
      {"5, 6", badRequest()},
      {"-1", badRequest()},
      {"abc", badRequest()},
      {"", badRequest()},
      {"+", badRequest()},
      {"5x", badRequest()},
      {"0x10", badRequest()},
      {"1 2", badRequest()},
      {"9223372036854775807", Parser::ErrorAnswer{413, "Payload Too Large"}},
      {"18446744073709551615", Parser::ErrorAnswer{413, "Payload Too Large"}},
      {"18446744073709551616", badRequest()},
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

TEST(HTTPRequestParserTest, AnAmbiguousFramingIsRefusedAndAChunkedBodyIsDecodedWithinTheLimit) {
  struct Case {
    std::string name;
    std::string framing;  // header lines after the request line
    std::string sent;     // after the head
    Outcome outcome;
  };
  const auto body = [](std::string bytes) {
    return Outcome(Parser::Request{"POST", "/p", {}, std::move(bytes)});
  };
  const Outcome tooLarge = Parser::ErrorAnswer{413, "Payload Too Large"};
  const std::vector<Case> cases = {
      {"two differing lengths", "Content-Length: 100\r\ncontent-length: 3\r\n", "abcdef", badRequest()},
      {"one length twice", "Content-Length: 3\r\nContent-Length: 3\r\n", "abcdef", body("abc")},
      {"both framings", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n",
       badRequest()},
      {"a coding that is not chunked", "Transfer-Encoding: gzip\r\n", "", badRequest()},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "", badRequest()},
      {"a coding before chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "",
       Outcome(Parser::ErrorAnswer{501, "Not Implemented"})},
      {"chunked", "Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       body("hello world")},
      {"extensions, hex in both cases and a trailer", "Transfer-Encoding: chunked\r\n",
       "a;name=value\r\n0123456789\r\nB \r\nabcdefghijk\r\n0\r\nX-T: 1\r\n\r\n",
       body("0123456789abcdefghijk")},
      {"no chunk at all", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", body("")},
      {"a chunk longer than its size", "Transfer-Encoding: chunked\r\n", "2\r\nabc\r\n0\r\n\r\n",
       badRequest()},
      {"a size that is no number", "Transfer-Encoding: chunked\r\n", "x\r\n", badRequest()},
      {"a sign before the size", "Transfer-Encoding: chunked\r\n", "+2\r\nab\r\n", badRequest()},
      {"a size past the limit", "Transfer-Encoding: chunked\r\n", "200001\r\n", tooLarge},
      {"a size past every number", "Transfer-Encoding: chunked\r\n", "fffffffffffffffffffffffff\r\n",
       tooLarge},
      {"a size line without end", "Transfer-Encoding: chunked\r\n", std::string(1025, '1'), badRequest()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string bytes = "POST /p HTTP/1.1\r\n" + test.framing + "\r\n" + test.sent;
    Outcome whole = feedOne(bytes);
    if (auto* request = std::get_if<Parser::Request>(&whole)) request->headers.clear();
    EXPECT_EQ(whole, test.outcome);
    // The same bytes one at a time end the same way.
    Parser parser;
    Outcome last = Parser::NeedMore{};
    for (std::size_t at = 0; at < bytes.size() && !parser.isFinished(); ++at)
      last = parser.append(std::string_view(bytes).substr(at, 1));
    if (auto* request = std::get_if<Parser::Request>(&last)) request->headers.clear();
    EXPECT_EQ(last, test.outcome);
  }

  // Chunks add up to the limit, and no further.
  const std::string head = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string fullChunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
  Parser atLimit;
  EXPECT_TRUE(needsMore(atLimit.append(head + fullChunk)));
  EXPECT_TRUE(needsMore(atLimit.append(fullChunk)));
  const Outcome full = atLimit.append("0\r\n\r\n");
  ASSERT_NE(requestOf(full), nullptr);
  EXPECT_EQ(requestOf(full)->body.size(), Parser::maxBodyBytes);
  Parser past;
  EXPECT_TRUE(needsMore(past.append(head + fullChunk)));
  EXPECT_TRUE(needsMore(past.append(fullChunk)));
  EXPECT_EQ(past.append("1\r\n"), tooLarge);
}

TEST(HTTPRequestParserTest, TheBodyLimitOfTheHeadRefusesALongerLengthOrChunkedBody) {
  std::vector<std::string> asked;
  const auto limitByPath = [&](const Parser::Request& head) -> std::size_t {
    asked.push_back(head.method + " " + head.target + " " + std::to_string(head.body.size()));
    return head.target == "/small" ? 8 : std::size_t(-1);
  };
  struct Case {
    std::string bytes;
    Outcome outcome;
  };
  const Outcome tooLarge = Parser::ErrorAnswer{413, "Payload Too Large"};
  const std::vector<Case> cases = {
      {"POST /small HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678",
       Parser::Request{"POST", "/small", {}, "12345678"}},
      {"POST /small HTTP/1.1\r\nContent-Length: 9\r\n\r\n", tooLarge},
      {"POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n", tooLarge},
      // A limit above the parser's own is the parser's own.
      {"POST /large HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n", tooLarge},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.bytes);
    Parser parser(limitByPath);
    Outcome outcome = parser.append(test.bytes);
    if (auto* request = std::get_if<Parser::Request>(&outcome)) request->headers.clear();
    EXPECT_EQ(outcome, test.outcome);
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "POST /small 0");
  Parser waiting(limitByPath);
  EXPECT_TRUE(needsMore(waiting.append("POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")));
  EXPECT_EQ(waiting.bodyBytesAllowed(), 8u);
  Parser declared(limitByPath);
  EXPECT_TRUE(needsMore(declared.append("POST /large HTTP/1.1\r\nContent-Length: 300\r\n\r\n")));
  EXPECT_EQ(declared.bodyBytesAllowed(), 300u);
}

TEST(HTTPRequestParserTest, ARequestLineIsJudgedAsItArrivesAndItsMethodIsCaseSensitive) {
  const Outcome notImplemented = Parser::ErrorAnswer{501, "Not Implemented"};
  struct Case {
    std::string bytes;
    // The outcome of these bytes alone: a line that cannot be one is refused before any head end.
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"GET /x HTTP/1.1\r\n\r\n", Parser::Request{"GET", "/x", {}, ""}},
      {"HEAD /x HTTP/1.0\r\n\r\n", Parser::Request{"HEAD", "/x", {}, ""}},
      {"DELETE /a%20b?q HTTP/1.1\r\n\r\n", Parser::Request{"DELETE", "/a%20b?q", {}, ""}},
      {"GET /x HTTP/1.1", Parser::NeedMore{}},
      {"GET /x HTT", Parser::NeedMore{}},
      {"get /x HTTP/1.1\r\n", notImplemented},
      {"PoSt /x HTTP/1.1\r\n", notImplemented},
      {"BREW /pot HTTP/1.1\r\n", notImplemented},
      {"PATCH /x HTTP/1.1\r\n", notImplemented},
      // HTTP/0.9 and lines without a version.
      {"GET /\r", badRequest()},
      {"GET\r", badRequest()},
      {"GET /x HTTP/2.0\r", badRequest()},
      {"GET /x HTTP/1.1 extra", badRequest()},
      {"GET /x HTTP/1.10", badRequest()},
      {"GET /x http/1.1", badRequest()},
      {"GET /x HTTP/1.1\n", badRequest()},
      {"GET  /x", badRequest()},
      {" GET", badRequest()},
      {"\r\nGET / HTTP/1.1", badRequest()},
      {"GET\t/x", badRequest()},
      {"GET /a\x01", badRequest()},
      // A TLS hello and the HTTP/2 preface.
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), badRequest()},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", badRequest()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.bytes);
    EXPECT_EQ(feedOne(test.bytes), test.outcome);
  }
  // A byte that cannot continue the line is refused as it comes, whatever came in earlier reads.
  Parser parser;
  EXPECT_TRUE(needsMore(parser.append("GET")));
  EXPECT_TRUE(needsMore(parser.append(" /path")));
  EXPECT_TRUE(needsMore(parser.append("\x80")));
  EXPECT_EQ(parser.append("\x7f"), Outcome(badRequest()));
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
  // In the request line a bare LF is refused at once; within the headers it stays inside its line.
  EXPECT_EQ(feedOne("GET / HTTP/1.1\nHost: a\n\n"), Outcome(badRequest()));
  Parser parser;
  EXPECT_TRUE(needsMore(parser.append("GET / HTTP/1.1\r\nHost: a\n\n")));
  std::string filler;
  while (parser.bufferedByteCount() + filler.size() <= Parser::maxHeaderBytes) filler += "X-Filler: 1\n";
  EXPECT_EQ(parser.append(filler), Outcome(Parser::ErrorAnswer{431, "Request Header Fields Too Large"}));

  // A CR LF inside a line of bare LFs ends that line only.
  const Outcome mixed = feedOne("GET / HTTP/1.1\r\nX-A: 1\nX-B: 2\r\nX-C: 3\r\n\r\n");
  ASSERT_NE(requestOf(mixed), nullptr);
  EXPECT_EQ(requestOf(mixed)->target, "/");
  EXPECT_EQ(requestOf(mixed)->headers,
            (std::map<std::string, std::string>{{"x-a", "1\nX-B: 2"}, {"x-c", "3"}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
