// The connection handler over real sockets on the loopback addresses: a listener hands each
// connection to a handler with a scripted request function, and a raw client writes bytes and reads
// what comes back until the close. The queue, the request tasks and a manual clock share the test's
// manual executor, so the deadlines move without waiting.
#include "web/http/HTTPConnectionHandler.h"

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "support/DriveManualExecutor.h"
#include "support/PrintedLines.h"
#include "support/RawTcpClient.h"
#include "support/TempDir.h"
#include "web/http/HTTPFileBody.h"
#include "web/http/HTTPResponse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::driveUntil;
using testing_support::RawTcpClient;

// One record for each request that reached the script. It is stored before the script runs, so a
// script that throws still leaves its request here.
struct Seen {
  HTTPRequest request;
  std::optional<IPAddress> client;
};

// An answer as the client read it.
struct Answer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order written
  std::string body;

  // Compares names exactly and returns the value of the first match. A test that looks for
  // "Content-Length" therefore also checks the spelling the server wrote.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  // Lower-cases the received name and leaves the argument as it is, so the caller must pass it in
  // lower case. Tests use it to show that a header is absent in whatever spelling.
  bool hasHeaderNamed(const std::string& lowerCaseName) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
      std::string key = header.first;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      return key == lowerCaseName;
    });
  }
};

// Splits raw bytes into status line, headers and the rest, or gives nullopt if the blank line that
// ends the head never came. The body is left as it came off the wire, so a chunked one keeps its
// size lines. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nok" the head ends at 21, the lines read start at
// 0 and 17, and the body starts at 25.
std::optional<Answer> readAnswer(const std::string& bytes) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  Answer answer;
  std::size_t start = 0;
  bool first = true;
  while (start < headEnd) {
    // This find cannot fail: start lies before headEnd, and the blank line itself begins with a
    // line break. The last header line therefore ends exactly at headEnd, and the next start, two
    // further on, stops the loop.
    std::size_t end = bytes.find("\r\n", start);
    const std::string line = bytes.substr(start, end - start);
    if (first) {
      answer.statusLine = line;
      first = false;
    } else {
      // A line without ": " is kept whole as a name with an empty value, so a malformed header
      // shows up in a comparison instead of being dropped.
      const std::size_t colon = line.find(": ");
      answer.headers.emplace_back(line.substr(0, colon),
                                  colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    start = end + 2;
  }
  answer.body = bytes.substr(headEnd + 4);
  return answer;
}

// A listener, its handlers and the state they share, all run by one manual executor: nothing on
// the server side moves until a test drives it or advances the clock. The callbacks hold a plain
// pointer to this object. It can be neither copied nor moved, because of the unique_ptr member and
// the declared destructor, so that pointer stays good for its lifetime.
class HandlerWorld {
 public:
  using Script = std::function<HTTPHandlerResult(const HTTPRequest&)>;

  explicit HandlerWorld(std::optional<asio::ip::address> address = asio::ip::make_address("127.0.0.1")) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // real number is asked of the listener when a client connects.
    listener_ = std::make_unique<platform::TcpListener>(queue, std::move(address), 0);
    listener_->setStateHandler([this](platform::TcpListener::State state, std::error_code) {
      ready_ = state == platform::TcpListener::State::ready;
    });
    listener_->setNewConnectionHandler([this](std::shared_ptr<platform::TcpConnection> connection) {
      // Left empty unless a script for it is set when the connection arrives. A test that wants
      // the check must set headCheck before it calls connect().
      HTTPConnectionHandler::HeadCheck check;
      if (headCheck) {
        check = [this](HTTPRequest head, std::optional<IPAddress>) {
          return checkScripted(this, std::move(head));
        };
      }
      // Both callbacks are plain lambdas that call static coroutines with the world as an
      // argument. Arguments are copied into the coroutine's frame, while the captures of a lambda
      // that is itself a coroutine would be gone once its closure is destroyed.
      auto handler = HTTPConnectionHandler::make(
          std::move(connection), executor.executor(), clock,
          [this](HTTPRequest request, std::optional<IPAddress> client) {
            return answerScripted(this, std::move(request), std::move(client));
          },
          std::move(check));
      // Only a weak reference is kept. The strong one ends with this callback, so from then on the
      // handler lives by what its own connection and tasks hold, and a test can see when it is
      // released.
      handlers.push_back(handler);
      handler->start();
    });
    listener_->start();
    EXPECT_TRUE(driveUntil(executor, [this] { return ready_; }));
  }

  // The listener goes first so that no new connection comes in, then the work that is ready runs
  // while the script, the records and the clock it points to still exist.
  ~HandlerWorld() {
    listener_.reset();
    executor.runUntilIdle();
  }

  // Returns once the server has made the handler for this client, so handlers.back() belongs to
  // the newest connection. With readsAnswers false the client leaves the answer in the socket
  // until takeSome(), which lets a test hold the server's writes back.
  std::unique_ptr<RawTcpClient> connect(const std::string& host = "127.0.0.1", bool readsAnswers = true) {
    auto client = std::make_unique<RawTcpClient>(host, listener_->port(), readsAnswers);
    // Taken before the executor is driven, so the wait ends on a handler added from here on and
    // not on one from an earlier connection.
    const std::size_t before = handlers.size();
    EXPECT_TRUE(driveUntil(executor, [&] { return handlers.size() > before; }));
    return client;
  }

  // Sends the request and drives until the server closes; the answer as read.
  std::optional<Answer> exchange(const std::string& bytes) {
    // The clock is not advanced here, so this suits requests that the server answers and closes
    // without a deadline passing. The result is nullopt if the connection closed without a full
    // head.
    auto client = connect();
    client->send(bytes);
    EXPECT_TRUE(driveUntil(executor, [&] { return client->closed(); }));
    return readAnswer(client->received());
  }

  // Drives until the server has read everything the client sent.
  void letServerRead(RawTcpClient& client) {
    // Needed before the clock is advanced: bytes still in the socket would otherwise be seen by
    // the server at a later virtual time than the test means.
    EXPECT_TRUE(driveUntil(executor, [&] { return client.serverHasReadEverything(); }));
  }

  // Speaks of the newest connection, and needs at least one to have been made. Expired means that
  // no connection, timer or request task holds the handler any longer.
  bool lastHandlerIsGone() const { return handlers.back().expired(); }

  // Declared first because the clock and the queue are built from it. Members are destroyed in
  // reverse order, so it also outlives them and the listener.
  platform::ManualExecutor executor;
  platform::ManualClock clock{executor};
  platform::SerialQueue queue{"qiv.quorvel.webserver.listener", executor};
  // Looked up when a request is answered, not when the connection is made, so a test may replace
  // it between requests.
  Script script = [](const HTTPRequest&) { return HTTPResponse::text("ok", 200, {}); };
  // Given to the handlers made after it is set.
  std::function<std::optional<HTTPResponse>(const HTTPRequest& head)> headCheck;
  // Grows over all connections of one world. A count that stays the same after a second connection
  // shows that its request did not reach the route.
  std::vector<Seen> seen;
  std::vector<std::weak_ptr<HTTPConnectionHandler>> handlers;

 private:
  // Stores the request first and hands the script a reference to the stored one. The script runs
  // without a suspension in between, so no other request can grow the vector and move the element
  // under it. What the script throws leaves through the awaitable.
  static asio::awaitable<HTTPHandlerResult> answerScripted(HandlerWorld* world, HTTPRequest request,
                                                           std::optional<IPAddress> client) {
    world->seen.push_back({std::move(request), std::move(client)});
    co_return world->script(world->seen.back().request);
  }
  static asio::awaitable<std::optional<HTTPResponse>> checkScripted(HandlerWorld* world, HTTPRequest head) {
    co_return world->headCheck(head);
  }

  std::unique_ptr<platform::TcpListener> listener_;
  bool ready_ = false;
};

// What follows the status line in a 400 answer, starting with that line's own line break, so a
// test puts just "HTTP/1.1 400 Bad Request" in front. The length 11 is that of "Bad Request".
// Comparing whole strings also fixes the order of the headers and that nothing follows the body.
const std::string kTextHeaders =
    "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: 11\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\nBad Request";

// Run over IPv4 and IPv6, since the client address handed to the route comes from the socket and
// has a different form in each.
TEST(HTTPConnectionHandlerTest, OneRequestReachesTheRouteWithItsClientAndTheAnswerEndsTheConnection) {
  struct Case {
    std::string listenOn;
    std::string connectTo;
    std::string client;
  };
  for (const Case& test : {Case{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, Case{"::1", "::1", "::1"}}) {
    SCOPED_TRACE(test.listenOn);
    HandlerWorld world(asio::ip::make_address(test.listenOn));
    auto client = world.connect(test.connectTo);
    // Each part tests one decoding rule: "%20" in the path becomes a space, the second "q"
    // replaces the first, and "+" in the query becomes a space. Header names reach the route in
    // lower case. Without a Content-Length the body is empty, and the request is complete at the
    // blank line.
    client->send("POST /a%20b?q=1&q=2&x=y+z HTTP/1.1\r\nHost: here\r\nContent-Type: text/plain\r\n\r\n");
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
    EXPECT_EQ(client->received(),
              "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: 2\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\nok");
    ASSERT_EQ(world.seen.size(), 1u);
    const HTTPRequest& request = world.seen[0].request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/a b");
    EXPECT_EQ(request.query, (std::map<std::string, std::string>{{"q", "2"}, {"x", "y z"}}));
    EXPECT_EQ(request.headers,
              (std::map<std::string, std::string>{{"content-type", "text/plain"}, {"host", "here"}}));
    EXPECT_EQ(request.body, "");
    ASSERT_TRUE(world.seen[0].client.has_value());
    EXPECT_EQ(world.seen[0].client->text(), test.client);
    // Nothing but the open connection held the handler.
    world.executor.runUntilIdle();
    EXPECT_TRUE(world.lastHandlerIsGone());
    // A deadline left behind would still count here, so this shows that finishing a request also
    // gives up its timers.
    EXPECT_EQ(world.clock.pendingTimers(), 0u);
  }
}

TEST(HTTPConnectionHandlerTest, ThirtyTwoKibibytesOfHeadWaitAndOneMoreByteIsAnswered431) {
  HandlerWorld world;
  auto client = world.connect();
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Long: ";
  // The fixed start is 33 bytes long, so 32735 letters bring the head to exactly 32768 bytes with
  // no blank line yet. The server must go on waiting at that size, and the next byte, the 32769th,
  // brings the refusal.
  client->send(start + std::string(32768 - start.size(), 'a'));
  world.letServerRead(*client);
  EXPECT_FALSE(world.lastHandlerIsGone());
  client->send("a");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  EXPECT_EQ(client->received(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Content-Length: 31\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
            "nosniff\r\n\r\nRequest Header Fields Too Large");
  EXPECT_TRUE(world.seen.empty());
}

TEST(HTTPConnectionHandlerTest, ContentLengthIsReadWholeRefusedOrAnsweredBadRequest) {
  {
    HandlerWorld world;
    auto client = world.connect();
    // 2097152 bytes is the largest body taken; the next block announces one byte more. The
    // differing last byte makes the comparison fail if the end of the body is lost or out of
    // place.
    std::string body(2097152, 'b');
    body.back() = 'z';
    // The server reads only while this thread drives the executor, so a send that waited here for
    // two mebibytes to be taken could block with nobody reading.
    client->sendInBackground("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n\r\n" + body);
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
    ASSERT_EQ(world.seen.size(), 1u);
    EXPECT_EQ(world.seen[0].request.body, body);
  }
  {
    // Refused as soon as the head is in: the client has sent no body byte.
    HandlerWorld world;
    const std::optional<Answer> answer =
        world.exchange("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 2097153\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(answer->body, "Payload Too Large");
    EXPECT_EQ(answer->header("Content-Length"), "17");
    EXPECT_TRUE(world.seen.empty());
  }
  // These are malformed lengths, so the answer is 400 and not the 413 of a well-formed length over
  // the limit. The value with a line break in it makes two differing headers, 9 and 2. The last
  // one has twenty digits and does not fit in 64 bits; it must not wrap round to a small number.
  for (const std::string value : {"-1", "abc", "", "+5", "9\r\nContent-Length: 2", "99999999999999999999"}) {
    SCOPED_TRACE("Content-Length: " + value);
    HandlerWorld world;
    auto client = world.connect();
    client->send("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: " + value + "\r\n\r\n");
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
    EXPECT_EQ(client->received(), "HTTP/1.1 400 Bad Request" + kTextHeaders);
    EXPECT_TRUE(world.seen.empty());
  }
}

// Each case on a connection of its own, answered without the clock moving: none of them waits for
// a deadline.
TEST(HTTPConnectionHandlerTest, FramingMethodsAndWhatIsNoHTTPGetTheirAnswersAtOnce) {
  struct Case {
    std::string name;
    std::string sent;
    // What the client reads, to the end of the status line or the whole answer.
    std::string answer;
    // True compares the answer to its last byte; false checks that it starts with the text given,
    // which for those cases is the status line.
    bool whole = false;
    // An empty string is not the same as none: it says that the route ran and was given an empty
    // body, as in the HEAD case.
    std::optional<std::string> routedBody;  // none: the route never ran
  };
  // Stops after the blank line, so it can serve as a full answer to HEAD: the length of 2 is still
  // announced, but no body follows. Cases with a body append it.
  const std::string ok =
      "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: 2\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  // The cases also fix which check comes first. The lower-case and unknown methods have no Host
  // and still get 501, while a known method without Host gets 400. In the chunked case the pieces
  // of 2 and 3 bytes join to "abcde" and the extension ";x=y" is dropped. Some inputs have no
  // blank line at all, so the server must judge them without waiting for a head to end. The two
  // binary ones need explicit lengths because they contain zero bytes.
  const std::vector<Case> cases = {
      {"two lengths", "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request" + kTextHeaders, true},
      {"a signed length", "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request" + kTextHeaders, true},
      {"both framings",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kTextHeaders, true},
      {"a coding before chunked", "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nab\r\n3;x=y\r\ncde\r\n0\r\n\r\n",
       ok + "ok", true, "abcde"},
      {"a lower-case method", "get / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"an unknown method", "FETCH / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"HEAD", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", ok, true, ""},
      {"HTTP/0.9", "GET /\r\n", "HTTP/1.1 400 Bad Request" + kTextHeaders, true},
      {"no version", "GET /x\r\n\r\n", "HTTP/1.1 400 Bad Request" + kTextHeaders, true},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", "HTTP/1.1 400 Bad Request" + kTextHeaders, true},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request" + kTextHeaders, true},
      {"a version not supported", "GET / HTTP/1.9\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nCache-Control: no-store\r\nConnection: close\r\n"
       "Content-Length: 26\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
       "nosniff\r\n\r\nHTTP Version Not Supported",
       true},
      {"a TLS hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),
       "HTTP/1.1 400 Bad Request" + kTextHeaders, true},
      {"noise", std::string("\x8f\x02\xd1\x7a\x00\xee\x13", 7), "HTTP/1.1 400 Bad Request" + kTextHeaders,
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    HandlerWorld world;
    auto client = world.connect();
    client->send(test.sent);
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
    if (test.whole) {
      EXPECT_EQ(client->received(), test.answer);
    } else {
      EXPECT_TRUE(client->received().starts_with(test.answer)) << client->received();
    }
    // The number of requests seen must match as well, so a refusal that still ran the route would
    // fail here. The ASSERT also guards the access to seen[0] below.
    ASSERT_EQ(world.seen.size(), test.routedBody ? 1u : 0u);
    if (test.routedBody) {
      EXPECT_EQ(world.seen[0].request.body, *test.routedBody);
    }
  }
  // HEAD reaches the route as GET.
  HandlerWorld world;
  EXPECT_TRUE(world.exchange("HEAD /x?a=1 HTTP/1.1\r\nHost: a\r\n\r\n").has_value());
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.method, "GET");
}

TEST(HTTPConnectionHandlerTest, AClientThatExpectsContinueHearsItOnceTheHeadPassedAndThenSendsItsBody) {
  HandlerWorld world;
  // Set before the first connect(), because a handler is given its check when it is made.
  world.headCheck = [](const HTTPRequest& head) -> std::optional<HTTPResponse> {
    if (head.path == "/refused") return HTTPResponse::text("no", 401, {});
    return std::nullopt;
  };
  const std::string expect = "Expect: 100-continue\r\n\r\n";
  auto allowed = world.connect();
  allowed->send("POST /allowed HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n" + expect);
  // Waits for the blank line of the interim answer, not for the close: the connection has to stay
  // open for the body that the client is still holding back.
  ASSERT_TRUE(driveUntil(world.executor, [&] { return allowed->receivedOrClosed("\r\n\r\n"); }));
  EXPECT_EQ(allowed->received(), "HTTP/1.1 100 Continue\r\n\r\n");
  allowed->send("hello");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return allowed->closed(); }));
  EXPECT_TRUE(allowed->received().starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"))
      << allowed->received();
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.body, "hello");

  // A refused head, or a body over the limit, gets its final answer at once and no 100.
  for (const std::string& head :
       {std::string("POST /refused HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"),
        std::string("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 2097153\r\n")}) {
    SCOPED_TRACE(head);
    auto refused = world.connect();
    refused->send(head + expect);
    ASSERT_TRUE(driveUntil(world.executor, [&] { return refused->closed(); }));
    // The prefix covers both refusals, the 401 from the check and the 413 for the length. As the
    // body is never sent, an answer that waited for it would not come.
    EXPECT_TRUE(refused->received().starts_with("HTTP/1.1 4")) << refused->received();
    EXPECT_EQ(refused->received().find("100 Continue"), std::string::npos);
  }
  // Still the one from "/allowed": neither refused request reached the route.
  EXPECT_EQ(world.seen.size(), 1u);
}

TEST(HTTPConnectionHandlerTest, APipelinedSecondRequestGetsNoAnswer) {
  HandlerWorld world;
  auto client = world.connect();
  // Both requests go out in one send, so the second may already lie in the server's buffer when
  // the first is answered. It must be dropped there, not routed.
  client->send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  const std::string received = client->received();
  EXPECT_EQ(received.find("HTTP/1.1"), 0u);
  EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos);
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.path, "/one");
}

// Measures the head's limit from both sides. The first request ends its head 8 seconds after its
// first byte but 12 seconds after connecting, so it passes only if the silence before is not
// counted. The second never ends its head and is closed at 10 seconds.
TEST(HTTPConnectionHandlerTest, AHeadMustBeWholeTenSecondsAfterItsFirstByteHoweverItTrickles) {
  HandlerWorld world;
  auto client = world.connect();
  // Silence before the first byte is the first byte's limit to judge, not the head's.
  world.clock.advance(4s);
  for (const std::string piece : {"GET /sl", "ow HTTP/1.1\r\n", "Host: a\r\n", "X-A: 1\r\n"}) {
    SCOPED_TRACE(piece);
    client->send(piece);
    world.letServerRead(*client);
    world.clock.advance(2s);
    ASSERT_FALSE(world.lastHandlerIsGone());
  }
  client->send("\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.path, "/slow");

  // A line every three seconds does not move the limit: closed ten seconds after the first byte.
  auto trickling = world.connect();
  // Skips the wait before the first piece, which puts the first byte at second 0 and the later
  // pieces at 3, 6 and 9.
  bool first = true;
  for (const std::string piece :
       {"GET /stalled HTTP/1.1\r\nHost: a\r\n", "X-A: 1\r\n", "X-B: 2\r\n", "X-C: 3\r\n"}) {
    SCOPED_TRACE(piece);
    if (!first) world.clock.advance(3s);
    first = false;
    ASSERT_FALSE(world.lastHandlerIsGone());
    trickling->send(piece);
    world.letServerRead(*trickling);
  }
  // Nine seconds after the first byte.
  ASSERT_FALSE(world.lastHandlerIsGone());
  world.clock.advance(1s);
  ASSERT_TRUE(driveUntil(world.executor, [&] { return trickling->closed(); }));
  // The connection is closed without an error answer, and the count below shows that the
  // unfinished request was not routed.
  EXPECT_EQ(trickling->received(), "");
  EXPECT_EQ(world.seen.size(), 1u);
}

TEST(HTTPConnectionHandlerTest, ASilentConnectionAndASlowBodyAreClosedAtTheirLimitsFromTheFirstByte) {
  HandlerWorld world;
  // Nothing sent: closed at the first byte's limit.
  auto silent = world.connect();
  // One millisecond short of the limit the connection must still be there. Running the executor
  // until idle gives a timer that fired too early the chance to show itself.
  world.clock.advance(HTTPConnectionHandler::firstByteTimeLimit - 1ms);
  world.executor.runUntilIdle();
  EXPECT_FALSE(world.lastHandlerIsGone());
  world.clock.advance(1ms);
  ASSERT_TRUE(driveUntil(world.executor, [&] { return silent->closed(); }));
  EXPECT_EQ(silent->received(), "");

  // A piece every three seconds does not extend a small body's time: the head's limit and a
  // moment for six bytes, from the first byte.
  auto trickled = world.connect();
  trickled->send("POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\n");
  world.letServerRead(*trickled);
  // Five of the six announced bytes arrive, the last of them 9 seconds after the first byte, so
  // the request stays incomplete up to its limit.
  for (const std::string piece : {"ab", "cd", "e"}) {
    world.clock.advance(3s);
    ASSERT_FALSE(world.lastHandlerIsGone());
    trickled->send(piece);
    world.letServerRead(*trickled);
  }
  // The 9 seconds already spent are taken off, so this lands one millisecond before the limit as
  // counted from the first byte. Were the limit restarted by each piece, the connection would
  // outlive the step after this one.
  world.clock.advance(HTTPConnectionHandler::requestTimeLimit(6) - 9s - 1ms);
  world.executor.runUntilIdle();
  EXPECT_FALSE(world.lastHandlerIsGone());
  world.clock.advance(1ms);
  ASSERT_TRUE(driveUntil(world.executor, [&] { return trickled->closed(); }));
  EXPECT_EQ(trickled->received(), "");

  // A large body has the time its length needs at the slowest rate read, and is served within it.
  const std::size_t length = 1 << 20;
  // 1048576 bytes in 16 seconds means a slowest rate of 65536 bytes a second, on top of the time
  // for the head.
  EXPECT_EQ(HTTPConnectionHandler::requestTimeLimit(length), HTTPConnectionHandler::headTimeLimit + 16s);
  auto large = world.connect();
  large->send("POST /large HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\nab");
  world.letServerRead(*large);
  // Past the 10 seconds of the head but inside the 26 that this length is allowed, so a limit that
  // ignored the length would have closed the connection by now.
  world.clock.advance(25s);
  ASSERT_FALSE(world.lastHandlerIsGone());
  large->sendInBackground(std::string(length - 2, 'c'));
  ASSERT_TRUE(driveUntil(world.executor, [&] { return large->closed(); }));
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.body.size(), length);
  EXPECT_TRUE(large->received().starts_with("HTTP/1.1 200 OK\r\n")) << large->received();
}

TEST(HTTPConnectionHandlerTest, AHeadCheckAnswersBeforeTheBodyOrLetsTheBodyBeRead) {
  HandlerWorld world;
  std::vector<std::string> checked;
  world.headCheck = [&](const HTTPRequest& head) -> std::optional<HTTPResponse> {
    // The body size is recorded to show that the check sees the head alone: it is 0 although
    // 100000 bytes are announced.
    checked.push_back(head.method + " " + head.path + " " + std::to_string(head.body.size()));
    if (head.path == "/refused") return HTTPResponse::text("no", 401, {});
    return std::nullopt;
  };
  const std::string body(100000, 'b');
  auto refused = world.connect();
  refused->send("POST /refused?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return refused->closed(); }));
  EXPECT_TRUE(refused->received().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused->received();
  EXPECT_TRUE(world.seen.empty());

  auto allowed = world.connect();
  allowed->send("POST /allowed HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
  // The head must be taken in before any of the body is sent. If the whole request arrived
  // together, the check would be skipped and the list at the end would lack this entry.
  world.letServerRead(*allowed);
  allowed->sendInBackground(body);
  ASSERT_TRUE(driveUntil(world.executor, [&] { return allowed->closed(); }));
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.body, body);

  // A request whose body came whole with its head is not checked apart: its route judges it.
  EXPECT_TRUE(world.exchange("POST /whole HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok").has_value());
  // "/whole" is missing from the list although its exchange was answered, and the other two were
  // checked once each.
  EXPECT_EQ(checked, (std::vector<std::string>{"POST /refused 0", "POST /allowed 0"}));
}

TEST(HTTPConnectionHandlerTest, ARequestFunctionThatThrowsIsAnswered500AndTheNextConnectionIsServed) {
  HandlerWorld world;
  world.script = [](const HTTPRequest& request) -> HTTPHandlerResult {
    // The message must reach the log but not the client, whose answer carries a general text
    // instead.
    if (request.path == "/throws") throw std::runtime_error("no such table: items");
    return HTTPResponse::text("ok", 200, {});
  };
  std::optional<Answer> failed;
  // The exchange has to run inside the callback, since the lines returned are those printed while
  // it runs.
  const std::vector<std::string> printed = testing_support::printedLines(
      [&] { failed = world.exchange("GET /throws HTTP/1.1\r\nHost: a\r\n\r\n"); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(failed->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(failed->body, R"({"error":"Internal Server Error"})");
  bool logged = false;
  for (const std::string& line : printed)
    logged = logged ||
             line.find("Web server request GET /throws failed: no such table: items") != std::string::npos;
  EXPECT_TRUE(logged);

  // Uses the same listener and executor as the failed request, so it shows that the exception was
  // contained in its own connection.
  const std::optional<Answer> next = world.exchange("GET /fine HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "ok");
}

TEST(HTTPConnectionHandlerTest, AClientThatGoesAwayEarlyGetsNothingAndAResetIsLogged) {
  HandlerWorld world;
  auto halfClosed = world.connect();
  halfClosed->send("GET / HTTP/1.1\r\nHost: a\r\n");
  // Ends the client's sending side in the middle of the head. No more bytes can come to complete
  // it, so the server closes at once, without an answer and without a deadline.
  halfClosed->closeSending();
  ASSERT_TRUE(driveUntil(world.executor, [&] { return halfClosed->closed(); }));
  EXPECT_EQ(halfClosed->received(), "");
  EXPECT_TRUE(world.lastHandlerIsGone());

  auto reset = world.connect();
  reset->send("GET / HTTP/1.1\r\nHost: a\r\n");
  // Makes sure the server has taken the bytes and the connection is set up before the reset, so
  // that the reset is met by a read.
  world.letServerRead(*reset);
  const std::vector<std::string> printed = testing_support::printedLines([&] {
    reset->reset();
    // After a reset the client has no connection left on which to see a close, so the wait is for
    // the handler to be released.
    EXPECT_TRUE(driveUntil(world.executor, [&] { return world.lastHandlerIsGone(); }));
  });
  EXPECT_TRUE(std::any_of(printed.begin(), printed.end(), [](const std::string& line) {
    return line.find("Server receive error: Connection reset by peer") != std::string::npos;
  })) << testing::PrintToString(printed);
  EXPECT_TRUE(world.seen.empty());
}

TEST(HTTPConnectionHandlerTest, ACompleteAnswerAlwaysCarriesItsLengthAndEndsTheConnection) {
  HandlerWorld world;
  world.script = [](const HTTPRequest&) { return HTTPResponse{204, {}, ""}; };
  // The empty Answer stands in when none came, so the comparison fails with a readable message
  // instead of an exception.
  EXPECT_EQ(world.exchange("DELETE /x HTTP/1.1\r\nHost: a\r\n\r\n").value_or(Answer{}).statusLine,
            "HTTP/1.1 204 OK");
  // The script's own length is wrong on purpose. The answer must state the size of the real body,
  // 0, or the client would wait for 99 bytes.
  world.script = [](const HTTPRequest&) { return HTTPResponse{204, {{"Content-Length", "99"}}, ""}; };
  const std::optional<Answer> noContent = world.exchange("DELETE /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(noContent.has_value());
  EXPECT_EQ(noContent->header("Content-Length"), "0");
  EXPECT_EQ(noContent->header("Connection"), "close");

  world.script = [](const HTTPRequest&) {
    // The script's Connection header is sent as given, but it does not change what happens:
    // exchange() returns only after the server has closed.
    return HTTPResponse::text("kept?", 200, {{"Connection", "keep-alive"}});
  };
  const std::optional<Answer> keepAlive = world.exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(keepAlive.has_value());
  EXPECT_EQ(keepAlive->header("Connection"), "keep-alive");
  EXPECT_EQ(keepAlive->body, "kept?");
  EXPECT_TRUE(world.lastHandlerIsGone());
}

TEST(HTTPConnectionHandlerTest, HeaderTextCannotStartHeaderLinesOfItsOwn) {
  HandlerWorld world;
  world.script = [](const HTTPRequest& request) {
    // Three ways for text to reach a header: the path decoded from the request, a header name and
    // a header value. The length 3 is needed because the value contains a zero byte, at which a
    // plain literal would end.
    return HTTPResponse::redirect(request.path).withHeaders({{"X-Name\r\nInjected", std::string("v\0x", 3)}});
  };
  auto client = world.connect();
  client->send("GET /x%0D%0ASet-Cookie:%20a=b HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.path, "/x\r\nSet-Cookie: a=b");
  const std::optional<Answer> answer = readAnswer(client->received());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 302 Found");
  // The line break is removed and the rest is kept, so the would-be cookie stays part of the
  // Location value. The header name and the zero byte in the value are treated the same way.
  EXPECT_EQ(answer->header("Location"), "/xSet-Cookie: a=b");
  EXPECT_EQ(answer->header("X-NameInjected"), "vx");
  EXPECT_FALSE(answer->hasHeaderNamed("set-cookie"));
  EXPECT_FALSE(answer->hasHeaderNamed("injected"));
}

// The deadline is checked once each period: the first check finds what the peer took before it
// stopped, the next one, a whole deadline without a byte, ends the connection.
TEST(HTTPConnectionHandlerTest, ACompleteAnswerWhosePeerTakesNothingForTheWriteDeadlineEndsTheConnection) {
  HandlerWorld world;
  // 32 mebibytes, meant to be more than the socket buffers take in, so the server is left with
  // unsent bytes when the client does not read.
  world.script = [](const HTTPRequest&) { return HTTPResponse::text(std::string(32 << 20, 'x'), 200, {}); };
  auto client = world.connect("127.0.0.1", /*readsAnswers=*/false);
  client->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The clock must not move before the write is stuck. Otherwise bytes still flowing into the
  // buffers could count as progress in a later period and move the close.
  ASSERT_TRUE(
      driveUntil(world.executor, [&] { return world.seen.size() == 1 && client->serverIsHeldByWindow(); }));
  world.clock.advance(HTTPConnectionHandler::writeTimeout);
  // Runs the first check now, so that the period which follows starts from its result.
  world.executor.runUntilIdle();
  EXPECT_FALSE(world.lastHandlerIsGone());
  world.clock.advance(HTTPConnectionHandler::writeTimeout - 1s);
  EXPECT_FALSE(world.lastHandlerIsGone());
  world.clock.advance(1s);
  EXPECT_TRUE(driveUntil(world.executor, [&] { return world.lastHandlerIsGone(); }));
  EXPECT_EQ(world.clock.pendingTimers(), 0u);
}

// Each round takes a little of what has come and waits for more to arrive (the server saw its
// window open), then a third of a deadline passes: every deadline finds bytes taken, so an answer
// read for many deadlines comes whole. The answer is larger than the kernel's buffers, so the
// server is still writing it all along. A file's answer goes the same way, piece by piece.
TEST(HTTPConnectionHandlerTest, AnAnswerThePeerKeepsTakingIsSentWholeHoweverLongItTakes) {
  testing_support::TempDir dir;
  std::string body;
  // Numbered lines make almost every part of the body different from the others, so a piece that
  // is lost, repeated or out of order shows up in the comparison.
  for (int i = 0; body.size() < (6 << 20); ++i) body += std::to_string(i) + "\n";
  std::ofstream(dir / "answer.bin", std::ios::binary) << body;
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    HandlerWorld world;
    world.script = [&](const HTTPRequest&) {
      // For the file case the text is empty and the file alone supplies the body. It is opened
      // inside the script, so the request gets a fresh one.
      HTTPResponse answer = HTTPResponse::text(fromFile ? "" : body, 200, {});
      if (fromFile) answer.file = HTTPFileBody::open(dir / "answer.bin");
      return answer;
    };
    auto client = world.connect("127.0.0.1", /*readsAnswers=*/false);
    client->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::chrono::nanoseconds elapsed{0};
    bool writingLong = false;
    while (!client->closed()) {
      ASSERT_TRUE(driveUntil(world.executor, [&] { return client->hasArrivals(); }));
      client->takeSome(8192);
      ASSERT_TRUE(driveUntil(world.executor, [&] { return client->hasArrivals(); }));
      world.clock.advance(HTTPConnectionHandler::writeTimeout / 3);
      elapsed += HTTPConnectionHandler::writeTimeout / 3;
      // Guards the test itself: it becomes true only if the handler is still alive after more than
      // three deadlines. If the kernel had taken the whole answer early, the deadlines would not
      // have been tested.
      if (elapsed > 3 * HTTPConnectionHandler::writeTimeout && !world.lastHandlerIsGone()) writingLong = true;
    }
    EXPECT_TRUE(writingLong) << "the server handed the kernel its whole answer at once";
    const std::optional<Answer> answer = readAnswer(client->received());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->header("Content-Length"), std::to_string(body.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not two bodies of six
    // mebibytes.
    EXPECT_TRUE(answer->body == body) << answer->body.size() << " of " << body.size() << " bytes";
    EXPECT_TRUE(driveUntil(world.executor, [&] { return world.lastHandlerIsGone(); }));
  }
}

TEST(HTTPConnectionHandlerTest, AFileAnswerCarriesTheFilesLengthAndIsCutShortWhenTheFileShrinks) {
  testing_support::TempDir dir;
  // Larger than the kernel's buffers, so the server still reads the file when it shrinks.
  const std::string body(128 * HTTPFileBody::kPieceBytes, 'f');
  std::ofstream(dir / "original.pdf", std::ios::binary) << body;
  HandlerWorld world;
  world.script = [&](const HTTPRequest&) {
    // The body text is there to show that the file takes precedence: the length below is the
    // file's, not the 7 of "ignored".
    HTTPResponse answer{200, {{"Content-Type", "application/pdf"}}, "ignored"};
    answer.file = HTTPFileBody::open(dir / "original.pdf");
    return answer;
  };
  // A HEAD request: the head alone, with the file's length.
  const std::optional<Answer> head = world.exchange("HEAD /original/1 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head->header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(head->body, "");

  // Cut by a third while the client holds the answer back: the client gets fewer bytes than the
  // head promised, and the close.
  auto client = world.connect("127.0.0.1", /*readsAnswers=*/false);
  client->send("GET /original/1 HTTP/1.1\r\nHost: a\r\n\r\n");
  // The HEAD request was the first one seen, so two means that this GET has reached the script.
  // Waiting for the full window makes sure the head with the old length is out and the rest of the
  // file is still unread.
  ASSERT_TRUE(
      driveUntil(world.executor, [&] { return world.seen.size() == 2 && client->serverIsHeldByWindow(); }));
  std::filesystem::resize_file(dir / "original.pdf", body.size() / 3);
  std::vector<std::string> printed = testing_support::printedLines([&] {
    // Reads inside the condition, so every round of driving makes room for the server to send
    // more. Without that the window would stay shut and the close would not come.
    ASSERT_TRUE(driveUntil(world.executor, [&] {
      client->takeSome(1 << 20);
      return client->closed();
    }));
  });
  const std::optional<Answer> cut = readAnswer(client->received());
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->header("Content-Length"), std::to_string(body.size()));
  // Some of the promised bytes must be missing, but not the third that is still in the file: the
  // server sends what it can read before it gives up.
  EXPECT_LT(cut->body.size(), body.size());
  EXPECT_GE(cut->body.size(), body.size() / 3);
  EXPECT_TRUE(std::any_of(printed.begin(), printed.end(), [](const std::string& line) {
    return line.find("Web server file answer cut short: the file shrank while it was sent.") !=
           std::string::npos;
  })) << testing::PrintToString(printed);
}

// A body procedure that writes the pieces in turn, waiting a virtual second before each, and
// records where a write failed.
struct StreamScript {
  // Written in order, one for each call of the chunk writer. The test owns the script and must
  // keep it alive until the body has returned, as the coroutine works through a pointer to it.
  std::vector<std::string> pieces;
  platform::ManualClock* clock = nullptr;
  // Index of the piece whose write threw. It stays empty if the writes succeeded or if the body
  // was stopped while it waited.
  std::optional<std::size_t> failedAt;
  bool returned = false;
  bool cancelled = false;  // a wait ended by the task's cancellation
};

// Ends normally in both error cases: it notes where it was and leaves the loop, so the server sees
// a body that returned and not one that threw. The two catches are apart so that a test can tell a
// cancelled wait from a failed write.
asio::awaitable<void> writePieces(StreamScript* script, HTTPStreamingResponse::ChunkWriter write) {
  for (std::size_t index = 0; index < script->pieces.size(); ++index) {
    try {
      co_await script->clock->sleep(1s);
    } catch (const std::system_error&) {
      script->cancelled = true;
      break;
    }
    try {
      asio::awaitable<void> writing = write(script->pieces[index]);
      co_await std::move(writing);
    } catch (const std::system_error&) {
      script->failedAt = index;
      break;
    }
  }
  // Reached after the last piece and after either break, so it tells that the body ended, not that
  // it succeeded.
  script->returned = true;
}

// The lambda is not a coroutine itself. It passes the script's address to writePieces(), so the
// running body does not depend on the lambda's captures.
HTTPStreamingResponse streamOf(StreamScript& script, HTTPHeaders headers) {
  return HTTPStreamingResponse{200, std::move(headers), [&script](HTTPStreamingResponse::ChunkWriter write) {
                                 return writePieces(&script, std::move(write));
                               }};
}

// Moves virtual time a second at a time until the stream's body has returned.
bool advanceUntilReturned(HandlerWorld& world, const StreamScript& script) {
  // Bounded, so that a stuck body makes the test fail instead of hang. A hundred seconds leave
  // room for one second per piece and, where the client does not read, for the write deadline as
  // well.
  for (int second = 0; second < 100 && !script.returned; ++second) world.clock.advance(1s);
  return script.returned;
}

TEST(HTTPConnectionHandlerTest, AStreamIsChunkedWithoutLengthAndEndsWithOneLastChunk) {
  HandlerWorld world;
  // The empty piece in the middle is the edge case: written as a chunk it would read "0\r\n\r\n",
  // which ends a chunked body, and the 300 letters after it would be lost.
  StreamScript script{{"hello", "", std::string(300, 'p')}, &world.clock};
  world.script = [&](const HTTPRequest&) {
    return streamOf(
        script, {{"Content-Length", "99"}, {"content-length", "5"}, {"Content-Type", "text/event-stream"}});
  };
  auto client = world.connect();
  client->send("GET /chat HTTP/1.1\r\nHost: a\r\n\r\n");
  // The clock starts to move only once the request has reached the script, as the body's waits are
  // counted in virtual time.
  ASSERT_TRUE(driveUntil(world.executor, [&] { return world.seen.size() == 1; }));
  ASSERT_TRUE(advanceUntilReturned(world, script));
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  EXPECT_FALSE(script.failedAt.has_value());
  const std::optional<Answer> answer = readAnswer(client->received());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->header("Transfer-Encoding"), "chunked");
  // The value a stream gets when the script names none. The server still closes after the last
  // chunk, as the wait above has shown.
  EXPECT_EQ(answer->header("Connection"), "keep-alive");
  EXPECT_EQ(answer->header("Content-Type"), "text/event-stream");
  // Both spellings that the script gave must be gone, because a length must not stand beside
  // chunked framing.
  EXPECT_FALSE(answer->hasHeaderNamed("content-length"));
  // Chunk sizes are in hexadecimal: 300 is 1 * 256 + 2 * 16 + 12, so 12c. Between the two chunks
  // there is no trace of the empty piece.
  EXPECT_EQ(answer->body, "5\r\nhello\r\n12c\r\n" + std::string(300, 'p') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(world.lastHandlerIsGone());
}

TEST(HTTPConnectionHandlerTest, AClientGoneDuringAStreamCancelsItsBodyAtOnceAndEndsTheConnection) {
  for (const bool resets : {true, false}) {
    SCOPED_TRACE(resets ? "reset" : "closed");
    HandlerWorld world;
    // Fifty pieces take fifty virtual seconds, so the body is still far from its end when the
    // client leaves after the first.
    StreamScript script{std::vector<std::string>(50, "data: tick\n\n"), &world.clock};
    world.script = [&](const HTTPRequest&) { return streamOf(script, {{"Connection", "close"}}); };
    auto client = world.connect();
    client->send("GET /chat HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(driveUntil(world.executor, [&] { return world.seen.size() == 1; }));
    // Ends the first wait, so one piece is written, and the body then goes into its second wait,
    // where the client's leaving must find it.
    world.clock.advance(1s);
    ASSERT_TRUE(
        driveUntil(world.executor, [&] { return client->received().find("tick") != std::string::npos; }));
    // A stream's own Connection header stays.
    EXPECT_NE(client->received().find("Connection: close\r\n"), std::string::npos);
    if (resets) {
      client->reset();
    } else {
      // Destroys the client, which closes its connection in the ordinary way, as opposed to the
      // reset above.
      client.reset();
    }
    // No virtual time passes: the body is stopped in its wait, before any further write.
    ASSERT_TRUE(driveUntil(world.executor, [&] { return script.cancelled; }));
    // Shows that the server noticed the client by itself and did not need a failing write to find
    // out.
    EXPECT_FALSE(script.failedAt.has_value());
    EXPECT_TRUE(driveUntil(world.executor, [&] { return world.lastHandlerIsGone(); }));
  }
}

TEST(HTTPConnectionHandlerTest, AStreamBodyThatThrowsIsCutShortWithoutTheLastChunk) {
  HandlerWorld world;
  world.script = [](const HTTPRequest&) {
    // The exception comes after the head and one chunk are sent, so it is too late for a 500. The
    // script names no headers, and the lambda captures nothing, so its coroutine has no captures
    // to outlive.
    return HTTPStreamingResponse{
        200, {}, [](HTTPStreamingResponse::ChunkWriter write) -> asio::awaitable<void> {
          auto writing = write("first");
          co_await std::move(writing);
          throw std::runtime_error("the hub is gone");
        }};
  };
  std::optional<Answer> answer;
  const std::vector<std::string> printed = testing_support::printedLines(
      [&] { answer = world.exchange("GET /chat HTTP/1.1\r\nHost: a\r\n\r\n"); });
  ASSERT_TRUE(answer.has_value());
  // The closing "0\r\n\r\n" is missing, which is how a client can tell a broken stream from a
  // finished one.
  EXPECT_EQ(answer->body, "5\r\nfirst\r\n");
  bool logged = false;
  for (const std::string& line : printed)
    logged = logged || line.find("Web server stream failed: the hub is gone") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(HTTPConnectionHandlerTest,
     AStreamWriteWhosePeerTakesNothingForTheWriteDeadlineFailsAndEndsTheConnection) {
  HandlerWorld world;
  // Forty pieces of one mebibyte: the first ones may vanish into the socket buffers, but a client
  // that reads nothing must bring a later write to a halt.
  StreamScript script{std::vector<std::string>(40, std::string(1 << 20, 's')), &world.clock};
  world.script = [&](const HTTPRequest&) { return streamOf(script, {}); };
  auto client = world.connect("127.0.0.1", /*readsAnswers=*/false);
  client->send("GET /chat HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return world.seen.size() == 1; }));
  // The same steps of the clock serve both purposes here: they end the waits between pieces and,
  // once a write is stuck, run down its deadline.
  ASSERT_TRUE(advanceUntilReturned(world, script));
  ASSERT_TRUE(script.failedAt.has_value());
  // The last index is 39, so the stream must have failed before its last piece. The handler then
  // has to go although the client has neither closed nor read.
  EXPECT_LT(*script.failedAt, 39u);
  EXPECT_TRUE(driveUntil(world.executor, [&] { return world.lastHandlerIsGone(); }));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
