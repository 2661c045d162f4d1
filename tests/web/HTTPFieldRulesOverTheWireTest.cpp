// Request heads against the server's own listeners on 127.0.0.1, as a client outside writes them:
// the head limit whatever the writes, an absolute-form target, a header name that only Unicode
// case folding would make a cookie, and the heads HTTP/1.1's field rules refuse (a Host outside
// its syntax among them), each answered and closed before any route runs.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/DriveManualExecutor.h"
#include "support/RawTcpClient.h"
#include "web/WebRouteTableWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::driveUntil;
using testing_support::RawTcpClient;

// GoogleTest builds a new fixture for each test, so the calls recorded in handlers.calls add up
// within one test only. The checks on that list at a test's end therefore cover every request the
// test sent, the refused ones included.
class HTTPFieldRulesOverTheWireTest : public testing::Test, protected testing_support::WebRouteTableWorld {
 protected:
  // The bytes written in the pieces given, the server made to read each piece before the next.
  std::string exchangeInWrites(std::uint16_t port, const std::string& bytes,
                               const std::vector<std::size_t>& cuts) {
    RawTcpClient client("127.0.0.1", port);
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
      // The cuts are offsets from the start of bytes, not piece sizes, and must ascend and stay
      // within it: cut - at is unsigned and would wrap. Cuts of 20000 and 32760 on a head of 32768
      // bytes give pieces of 20000, 12760 and 8.
      client.send(std::string_view(bytes).substr(at, cut - at));
      // A closed connection ends the wait too, since a server that has refused the head need not
      // read the rest.
      EXPECT_TRUE(driveUntil(manual, [&] { return client.serverHasReadEverything() || client.closed(); }));
      at = cut;
    }
    client.send(std::string_view(bytes).substr(at));
    // No request here asks for the connection to be closed, so this wait also requires the server
    // to close it by itself. What is returned is then the whole answer, which the comparison with
    // kTooLarge needs.
    EXPECT_TRUE(driveUntil(manual, [&] { return client.closed(); }));
    return client.received();
  }
};

// Compared byte for byte, so the order of the header lines counts as well. The 31 is the length of
// the body text.
const std::string kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nCache-Control: no-store\r\nConnection: close\r\n"
    "Content-Length: 31\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
    "nosniff\r\n\r\nRequest Header Fields Too Large";

TEST_F(HTTPFieldRulesOverTheWireTest, TheHeadLimitIsTheSameHoweverTheWritesAreCut) {
  const std::uint16_t port = startBrowserListener();
  const std::string start = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
  // The length counts the whole head, its final CR LF CR LF (the 4) included. The start has 48
  // bytes, so 32768 leaves 32716 of filler; a length under 52 would wrap.
  const auto headOf = [&](std::size_t length) {
    return start + std::string(length - start.size() - 4, 'f') + "\r\n\r\n";
  };
  // No cuts means one write. The cut at 32760 lies just under the limit, so a head of 32769 bytes
  // crosses it only with the last 9.
  const std::vector<std::vector<std::size_t>> writes = {{}, {30000}, {20000, 32760}};
  for (const auto& cuts : writes) {
    SCOPED_TRACE(std::to_string(cuts.size() + 1) + " writes");
    EXPECT_EQ(exchangeInWrites(port, headOf(40149), cuts), kTooLarge);
    // One byte past the limit is refused even though the head is complete and its terminator has
    // been sent.
    EXPECT_EQ(exchangeInWrites(port, headOf(32769), cuts), kTooLarge);
    const std::string fits = exchangeInWrites(port, headOf(32768), cuts);
    EXPECT_TRUE(fits.starts_with("HTTP/1.1 200 OK\r\n")) << fits.substr(0, 200);
    EXPECT_TRUE(fits.ends_with("\r\n\r\nhandleLoginPage")) << fits.substr(0, 200);
  }
  // One call for each way of writing, from the head that fits; the two larger heads leave none.
  EXPECT_EQ(handlers.calls, std::vector<std::string>(writes.size(), "handleLoginPage"));
}

TEST_F(HTTPFieldRulesOverTheWireTest, AnAbsoluteFormTargetIsServedAsItsPath) {
  const std::uint16_t port = startBrowserListener();
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  const std::string login =
      exchange(port, "GET http://" + authority + "/login HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_TRUE(login.starts_with("HTTP/1.1 200 OK\r\n")) << login;
  EXPECT_TRUE(login.ends_with("\r\n\r\nhandleLoginPage")) << login;

  const std::uint16_t local = startLoopbackListener();
  // Here the target names the port and the Host does not, and the request is served all the same.
  const std::string health = exchange(local, "GET http://127.0.0.1:" + std::to_string(local) +
                                                 "/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_TRUE(health.ends_with(R"j({"appVersion":"1.2 (45)","ok":true})j")) << health;
}

TEST_F(HTTPFieldRulesOverTheWireTest, OnlyANameThatIsCookieInASCIICarriesTheSession) {
  const std::uint16_t port = startBrowserListener();
  const std::string token = loggedInToken(address("127.0.0.1"));
  const auto sources = [&](const std::string& cookieName) {
    return exchange(port, "GET /api/sources HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieName +
                              ": tessaro_session=" + token + "\r\n\r\n");
  };
  const std::string ascii = sources("cOOKIE");
  EXPECT_TRUE(ascii.ends_with("\r\n\r\nhandleSourcesAPI")) << ascii;
  // "Coo" KELVIN SIGN "ie": lower-cased by Unicode's rules it reads "cookie".
  const std::string kelvin = sources("Coo\xE2\x84\xAAie");
  EXPECT_TRUE(kelvin.starts_with("HTTP/1.1 400 Bad Request\r\n")) << kelvin;
  // A single entry shows that the second request, which carried the same valid token, never
  // reached the handler.
  EXPECT_EQ(handlers.calls, std::vector<std::string>{"handleSourcesAPI"});
}

TEST_F(HTTPFieldRulesOverTheWireTest, AHeadTheFieldRulesRefuseIsAnsweredAndClosedBeforeAnyRoute) {
  const std::uint16_t port = startBrowserListener();
  struct Case {
    std::string name;
    std::string sent;
    std::string statusLine;
  };
  const std::string badRequest = "HTTP/1.1 400 Bad Request";
  // The NUL is added as a char because a string built from a literal ends at its first NUL. The
  // HTTP/1.0 case needs no Host, so its refusal comes from the transfer coding alone.
  const std::vector<Case> cases = {
      {"no host", "GET /login HTTP/1.1\r\n\r\n", badRequest},
      {"two hosts", "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", badRequest},
      {"white space before the colon",
       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length : 5\r\n\r\n", badRequest},
      {"a folded line", "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n Content-Length: 5\r\n\r\n",
       badRequest},
      {"a NUL in a value",
       std::string("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a") + '\0' + "b\r\n\r\n", badRequest},
      {"a line without a colon", "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColon\r\n\r\n", badRequest},
      {"a length of empty elements", "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ,\r\n\r\n",
       badRequest},
      {"chunked on HTTP/1.0", "POST /login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       badRequest},
      {"HTTP/1.9", "GET /login HTTP/1.9\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string answer = exchange(port, test.sent);
    EXPECT_TRUE(answer.starts_with(test.statusLine + "\r\n")) << answer;
    // The CR LF on both sides makes this match a whole header line, not part of a value.
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  }
  EXPECT_TRUE(handlers.calls.empty());
}

TEST_F(HTTPFieldRulesOverTheWireTest, AHostOutsideItsSyntaxIsRefusedBeforeAnyRoute) {
  const std::uint16_t port = startBrowserListener();
  const auto login = [&](const std::string& host) {
    return exchange(port, "GET /login HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  };
  // In turn: a port that is not digits, a second colon, a space, and user information before the
  // host.
  for (const std::string host : {"127.0.0.1:abc", "127.0.0.1:80:81", "a b", "u@127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string answer = login(host);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  }
  EXPECT_TRUE(handlers.calls.empty());

  // Only the syntax is judged: another address, another name and an empty value are served as well
  // as the listener's own authority.
  const std::vector<std::string> served = {"127.0.0.1:" + std::to_string(port), "[::1]:8080", "tessaro.local",
                                           ""};
  for (const std::string& host : served) {
    SCOPED_TRACE(host);
    const std::string answer = login(host);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhandleLoginPage")) << answer;
  }
  // Four calls for four hosts; the refused ones above added none.
  EXPECT_EQ(handlers.calls.size(), served.size());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
