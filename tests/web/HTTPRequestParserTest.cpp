// The request parser without sockets: heads arriving in pieces, the header and body limits
// however the bytes are cut, the Content-Length forms, the two framings and chunked bodies, the
// request line judged as it arrives, HTTP/1.1's field rules line by line, the Host's syntax, what
// the header map keeps, and what it drops (a pipelined second request).
#include "web/http/HTTPRequestParser.h"

#include <gtest/gtest.h>

#include "web/http/HTTPRequestFuzzInput.h"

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

// The bytes in reads of the sizes given, in turn; the outcome of the read that ended it, or of the
// last one.
Outcome feedInReads(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  Parser parser;
  Outcome outcome = Parser::NeedMore{};
  for (std::size_t at = 0, read = 0; at < bytes.size() && !parser.isFinished(); ++read) {
    const std::size_t size = std::min(sizes[read % sizes.size()], Parser::maxReadBytes);
    outcome = parser.append(bytes.substr(at, size));
    at += size;
  }
  return outcome;
}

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

TEST(HTTPRequestParserTest, TheHeadLimitIsTheSameHoweverTheBytesArrive) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Long: ";
  // A head of the given length, its terminator included.
  const auto headOf = [&](std::size_t length) {
    return start + std::string(length - start.size() - 4, 'v') + "\r\n\r\n";
  };
  const Outcome tooLarge = Parser::ErrorAnswer{431, "Request Header Fields Too Large"};
  struct Case {
    std::size_t length;
    bool taken;
  };
  for (const Case& test :
       {Case{Parser::maxHeaderBytes, true}, Case{Parser::maxHeaderBytes + 1, false}, Case{40149, false},
        Case{Parser::maxHeaderBytes + Parser::maxReadBytes - 1, false}}) {
    const std::string head = headOf(test.length);
    const struct {
      std::string name;
      std::vector<std::size_t> sizes;
    } arrivals[] = {
        {"one read", {Parser::maxReadBytes}},
        {"30000 bytes, then the rest", {30000, Parser::maxReadBytes}},
        {"all but the terminator's last byte, then that byte", {head.size() - 1, 1}},
        {"reads of 1000", {1000}},
        {"one byte at a time", {1}},
    };
    for (const auto& arrival : arrivals) {
      SCOPED_TRACE(std::to_string(test.length) + " bytes in " + arrival.name);
      const Outcome outcome = feedInReads(head, arrival.sizes);
      if (test.taken) {
        ASSERT_NE(requestOf(outcome), nullptr);
        EXPECT_EQ(requestOf(outcome)->headers.at("x-long").size(), test.length - start.size() - 4);
      } else {
        EXPECT_EQ(outcome, tooLarge);
      }
    }
  }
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
      {"5 ,\t5,5", std::nullopt, 5},
      {"7, 007", std::nullopt, 7},
      {"\t7", std::nullopt, 7},
      // A list element that is empty is no number, whatever the others say.
      {",", badRequest()},
      {" , ", badRequest()},
      {",5", badRequest()},
      {"5,", badRequest()},
      {"5,,5", badRequest()},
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
    const Outcome head =
        parser.append("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: " + test.value + "\r\n\r\n");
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
      {"no coding at all", "Transfer-Encoding: ,\r\n", "", badRequest()},
      {"a next-line sign before chunked",
       "Transfer-Encoding: \xC2\x85"
       "chunked\r\n",
       "", badRequest()},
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
      {"a size line of 1024 bytes", "Transfer-Encoding: chunked\r\n",
       "1;" + std::string(1022, 'x') + "\r\na\r\n0\r\n\r\n", body("a")},
      {"a size line past 1024 bytes", "Transfer-Encoding: chunked\r\n",
       "1;" + std::string(1023, 'x') + "\r\na\r\n0\r\n\r\n", badRequest()},
      {"a no-break space after the size", "Transfer-Encoding: chunked\r\n", "1\xC2\xA0\r\na\r\n0\r\n\r\n",
       badRequest()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string bytes = "POST /p HTTP/1.1\r\nHost: a\r\n" + test.framing + "\r\n" + test.sent;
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
  const std::string head = "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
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
      {"POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n12345678",
       Parser::Request{"POST", "/small", {}, "12345678"}},
      {"POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n", tooLarge},
      {"POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n", tooLarge},
      // A limit above the parser's own is the parser's own.
      {"POST /large HTTP/1.1\r\nHost: a\r\nContent-Length: 2097153\r\n\r\n", tooLarge},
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
  EXPECT_TRUE(
      needsMore(waiting.append("POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")));
  EXPECT_EQ(waiting.bodyBytesAllowed(), 8u);
  Parser declared(limitByPath);
  EXPECT_TRUE(needsMore(declared.append("POST /large HTTP/1.1\r\nHost: a\r\nContent-Length: 300\r\n\r\n")));
  EXPECT_EQ(declared.bodyBytesAllowed(), 300u);
}

TEST(HTTPRequestParserTest, ARequestLineIsJudgedAsItArrivesAndItsMethodIsCaseSensitive) {
  const Outcome notImplemented = Parser::ErrorAnswer{501, "Not Implemented"};
  const Outcome versionNotSupported = Parser::ErrorAnswer{505, "HTTP Version Not Supported"};
  struct Case {
    std::string bytes;
    // The outcome of these bytes alone: a line that cannot be one is refused before any head end.
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", Parser::Request{"GET", "/x", {{"host", "a"}}, ""}},
      {"HEAD /x HTTP/1.0\r\n\r\n", Parser::Request{"HEAD", "/x", {}, ""}},
      {"DELETE /a%20b?q HTTP/1.1\r\nHost: a\r\n\r\n",
       Parser::Request{"DELETE", "/a%20b?q", {{"host", "a"}}, ""}},
      // An absolute-form target is taken as sent; its path is the route's.
      {"GET http://127.0.0.1:8080/login?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       Parser::Request{"GET", "http://127.0.0.1:8080/login?x=1", {{"host", "127.0.0.1:8080"}}, ""}},
      {"GET /x HTTP/1.1", Parser::NeedMore{}},
      {"GET /x HTT", Parser::NeedMore{}},
      {"get /x HTTP/1.1\r\n", notImplemented},
      {"PoSt /x HTTP/1.1\r\n", notImplemented},
      {"BREW /pot HTTP/1.1\r\n", notImplemented},
      {"PATCH /x HTTP/1.1\r\n", notImplemented},
      // HTTP/0.9 and lines without a version.
      {"GET /\r", badRequest()},
      {"GET\r", badRequest()},
      // A version this server does not speak, answered at the end of the line.
      {"GET /x HTTP/1.9\r", versionNotSupported},
      {"GET /x HTTP/2.0\r", versionNotSupported},
      {"GET /x HTTP/0.9\r\n\r\n", versionNotSupported},
      {"BREW /x HTTP/3.0\r\n", versionNotSupported},
      {"GET /x HTTP/1.1 extra", badRequest()},
      {"GET /x HTTP/1.10", badRequest()},
      {"GET /x HTTP/1.x", badRequest()},
      {"GET /x HTTP/11", badRequest()},
      {"GET /x http/1.1", badRequest()},
      {"GET /x HTTP/1.1\n", badRequest()},
      {"GET  /x", badRequest()},
      {" GET", badRequest()},
      {"\r\nGET / HTTP/1.1", badRequest()},
      {"GET\t/x", badRequest()},
      {"GET /a\x01", badRequest()},
      // A TLS hello and the HTTP/2 preface.
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), badRequest()},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", versionNotSupported},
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

TEST(HTTPRequestParserTest, EveryHeaderLineFollowsTheFieldRules) {
  struct Case {
    std::string name;
    std::string lines;  // the header lines after the request line, each with its CR LF
    // The request's headers when it is taken; none: answered 400.
    std::optional<std::map<std::string, std::string>> headers;
    std::string requestLine = "GET / HTTP/1.1";
  };
  using Headers = std::map<std::string, std::string>;
  const std::string host = "Host: a\r\n";
  const std::vector<Case> cases = {
      // Well-formed lines, kept as they always were.
      {"names in any case, spaces and tabs around values",
       host + "CONTENT-TYPE: text/plain\r\nX-Spaced:   v 1  \r\nX-Tabs:\tv\t2\t\r\n",
       Headers{{"host", "a"}, {"content-type", "text/plain"}, {"x-spaced", "v 1"}, {"x-tabs", "v\t2"}}},
      {"colons in a value and an empty value", host + "X-Colons: a:b:c\r\nX-Empty:\r\nX-Blank:   \r\n",
       Headers{{"host", "a"}, {"x-colons", "a:b:c"}, {"x-empty", ""}, {"x-blank", ""}}},
      {"a later line replaces an earlier one", host + "x-dup: first\r\nX-Dup: second\r\n",
       Headers{{"host", "a"}, {"x-dup", "second"}}},
      // Cookie lines are one list, in order, whatever their case, as a client may split them.
      {"Cookie lines joined in order", host + "Cookie: s=1; a=2\r\ncookie: b=3\r\nCOOKIE:\r\nCookie: s=4\r\n",
       Headers{{"host", "a"}, {"cookie", "s=1; a=2; b=3; ; s=4"}}},
      {"every sign a token may hold", host + "X!#$%&'*+-.^_`|~9: v\r\n",
       Headers{{"host", "a"}, {"x!#$%&'*+-.^_`|~9", "v"}}},
      {"text past ASCII in a value", host + "X-Text: caf\xC3\xA9 \xC2\x85 \xC2\xA0\r\nX-Bad: \xff\xfe\r\n",
       Headers{{"host", "a"},
               {"x-text", "caf\xC3\xA9 \xC2\x85 \xC2\xA0"},
               {"x-bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"HTTP/1.0 without a host", "X-A: 1\r\n", Headers{{"x-a", "1"}}, "GET / HTTP/1.0"},
      {"a host of any case, and an empty one", "hOsT:\r\n", Headers{{"host", ""}}},
      // What a name may not be: white space around it (a folded line too), a character that is
      // not in a token, nothing.
      {"white space before the colon", host + "Content-Length : 5\r\n", std::nullopt},
      {"a tab before the colon", host + "X-A\t: 1\r\n", std::nullopt},
      {"a folded line", host + "X-A: 1\r\n 2\r\n", std::nullopt},
      {"a folded framing header", host + "X-A: 1\r\n Content-Length: 5\r\n", std::nullopt},
      {"a tab-folded coding", host + "X-A: 1\r\n\tTransfer-Encoding: chunked\r\n", std::nullopt},
      {"a no-break space before the colon", host + "Content-Length\xC2\xA0: 5\r\n", std::nullopt},
      {"an ideographic space before the name",
       host + "\xE3\x80\x80"
              "Content-Length: 5\r\n",
       std::nullopt},
      {"a Kelvin sign in the name", host + "Coo\xE2\x84\xAAie: tessaro_session=x\r\n", std::nullopt},
      {"no name", host + ": no name\r\n", std::nullopt},
      {"a line without a colon", host + "NoColonHere\r\n", std::nullopt},
      {"a separator in the name", host + "X(A): 1\r\n", std::nullopt},
      // What a value may not hold: any control character but the tab.
      {"a NUL", host + std::string("X-A: a\0b\r\n", 10), std::nullopt},
      {"a control character", host + "X-A: \x01\r\n", std::nullopt},
      {"a delete", host + "X-A: a\x7f\r\n", std::nullopt},
      {"a bare CR", host + "X-A: a\rb\r\n", std::nullopt},
      {"a bare LF", host + "X-A: 1\nX-B: 2\r\n", std::nullopt},
      {"a vertical tab at the end", host + "X-A: a\x0b\r\n", std::nullopt},
      // One host on HTTP/1.1, at most one on HTTP/1.0.
      {"no host", "X-A: 1\r\n", std::nullopt},
      {"two hosts", host + "host: b\r\n", std::nullopt},
      {"the same host twice", host + host, std::nullopt},
      {"two hosts on HTTP/1.0", host + host, std::nullopt, "GET / HTTP/1.0"},
      // No transfer coding on HTTP/1.0.
      {"chunked on HTTP/1.0", "Transfer-Encoding: chunked\r\n", std::nullopt, "POST / HTTP/1.0"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string bytes = test.requestLine + "\r\n" + test.lines + "\r\n";
    const Outcome outcome = feedOne(bytes);
    if (!test.headers) {
      EXPECT_EQ(outcome, Outcome(badRequest()));
      continue;
    }
    ASSERT_NE(requestOf(outcome), nullptr);
    EXPECT_EQ(requestOf(outcome)->headers, *test.headers);
    // One byte at a time the same.
    EXPECT_EQ(feedInReads(bytes, {1}), outcome);
  }
}

TEST(HTTPRequestParserTest, AHostIsAURIHostWithAnOptionalPort) {
  struct Case {
    std::string value;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"LocalHost:80", true},
      {"", true},
      {"a:", true},  // an empty port, as the grammar allows
      {"xn--bcher-kva.example", true},
      {"a%2Db", true},
      {"a-._~!$&'()*+,;=b", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"[v1.fe80::a+en1]", true},
      {"127.0.0.1:abc", false},
      {"127.0.0.1:80:81", false},
      {"a b", false},
      {"u@127.0.0.1", false},
      {"u:p@127.0.0.1", false},
      {"a/b", false},
      {"a?b", false},
      {"a#b", false},
      {"\"a\"", false},
      {"a%2", false},
      {"a%zz", false},
      {"caf\xC3\xA9.example", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:8o", false},
      {"[127.0.0.1]", false},
      {"[fe80::1%25eth0]", false},
      {"[]", false},
      {"[v1.]", false},
      {"[v.a]", false},
      {"[vg.a]", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE("Host: " + test.value);
    const std::string bytes = "GET / HTTP/1.1\r\nHost: " + test.value + "\r\n\r\n";
    const Outcome outcome = feedOne(bytes);
    if (test.taken) {
      ASSERT_NE(requestOf(outcome), nullptr);
      EXPECT_EQ(requestOf(outcome)->headers.at("host"), test.value);
    } else {
      EXPECT_EQ(outcome, Outcome(badRequest()));
    }
    // The fuzz target's own reading of the grammar agrees.
    EXPECT_EQ(checkHTTPRequestInput(bytes), std::nullopt);
  }
}

TEST(HTTPRequestParserTest, BytesAfterTheBodyAreDroppedUnanswered) {
  Parser parser;
  const Outcome outcome =
      parser.append("POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nokGET /two HTTP/1.1\r\n\r\n");
  ASSERT_NE(requestOf(outcome), nullptr);
  EXPECT_EQ(requestOf(outcome)->target, "/one");
  EXPECT_EQ(requestOf(outcome)->body, "ok");
  EXPECT_EQ(parser.bufferedByteCount(), 0u);
  EXPECT_TRUE(needsMore(parser.append("GET /three HTTP/1.1\r\n\r\n")));
}

TEST(HTTPRequestParserTest, BareLineFeedsAreNeverLineEnds) {
  // In the request line a bare LF is refused at once; within the headers it is a control
  // character, so the head is refused when it is whole, or once it is too large to be one.
  EXPECT_EQ(feedOne("GET / HTTP/1.1\nHost: a\n\n"), Outcome(badRequest()));
  EXPECT_EQ(feedOne("GET / HTTP/1.1\r\nHost: a\nX-B: 2\r\n\r\n"), Outcome(badRequest()));
  Parser parser;
  EXPECT_TRUE(needsMore(parser.append("GET / HTTP/1.1\r\nHost: a\n\n")));
  std::string filler;
  while (parser.bufferedByteCount() + filler.size() <= Parser::maxHeaderBytes) filler += "X-Filler: 1\n";
  EXPECT_EQ(parser.append(filler), Outcome(Parser::ErrorAnswer{431, "Request Header Fields Too Large"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
