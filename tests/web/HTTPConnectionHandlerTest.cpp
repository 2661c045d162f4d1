// The connection handler over real sockets on the loopback addresses: a listener hands each
// connection to a handler with a scripted request function, and a raw client writes bytes and reads
// what comes back until the close. The queue, the request tasks and a manual clock share the test's
// manual executor, so the 30-second deadlines move without waiting.
#include "web/HTTPConnectionHandler.h"

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "support/DriveManualExecutor.h"
#include "support/PrintedLines.h"
#include "support/RawTcpClient.h"
#include "web/HTTPResponse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

struct Seen {
  HTTPRequest request;
  std::optional<IPAddress> client;
};

// An answer as the client read it.
struct Answer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order written
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  bool hasHeaderNamed(const std::string& lowerCaseName) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
      std::string key = header.first;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      return key == lowerCaseName;
    });
  }
};

std::optional<Answer> readAnswer(const std::string& bytes) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  Answer answer;
  std::size_t start = 0;
  bool first = true;
  while (start < headEnd) {
    std::size_t end = bytes.find("\r\n", start);
    const std::string line = bytes.substr(start, end - start);
    if (first) {
      answer.statusLine = line;
      first = false;
    } else {
      const std::size_t colon = line.find(": ");
      answer.headers.emplace_back(line.substr(0, colon),
                                  colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    start = end + 2;
  }
  answer.body = bytes.substr(headEnd + 4);
  return answer;
}

class HandlerWorld {
 public:
  using Script = std::function<HTTPHandlerResult(const HTTPRequest&)>;

  explicit HandlerWorld(std::optional<asio::ip::address> address = asio::ip::make_address("127.0.0.1")) {
    listener_ = std::make_unique<platform::TcpListener>(queue, std::move(address), 0);
    listener_->setStateHandler([this](platform::TcpListener::State state, std::error_code) {
      ready_ = state == platform::TcpListener::State::ready;
    });
    listener_->setNewConnectionHandler([this](std::shared_ptr<platform::TcpConnection> connection) {
      HTTPConnectionHandler::HeadCheck check;
      if (headCheck) {
        check = [this](HTTPRequest head, std::optional<IPAddress>) {
          return checkScripted(this, std::move(head));
        };
      }
      auto handler = HTTPConnectionHandler::make(
          std::move(connection), executor.executor(), clock,
          [this](HTTPRequest request, std::optional<IPAddress> client) {
            return answerScripted(this, std::move(request), std::move(client));
          },
          std::move(check));
      handlers.push_back(handler);
      handler->start();
    });
    listener_->start();
    EXPECT_TRUE(driveUntil(executor, [this] { return ready_; }));
  }

  ~HandlerWorld() {
    listener_.reset();
    executor.runUntilIdle();
  }

  std::unique_ptr<RawTcpClient> connect(const std::string& host = "127.0.0.1", bool readsAnswers = true) {
    auto client = std::make_unique<RawTcpClient>(host, listener_->port(), readsAnswers);
    const std::size_t before = handlers.size();
    EXPECT_TRUE(driveUntil(executor, [&] { return handlers.size() > before; }));
    return client;
  }

  // Sends the request and drives until the server closes; the answer as read.
  std::optional<Answer> exchange(const std::string& bytes) {
    auto client = connect();
    client->send(bytes);
    EXPECT_TRUE(driveUntil(executor, [&] { return client->closed(); }));
    return readAnswer(client->received());
  }

  // Drives until the server has read everything the client sent.
  void letServerRead(RawTcpClient& client) {
    EXPECT_TRUE(driveUntil(executor, [&] { return client.serverHasReadEverything(); }));
  }

  bool lastHandlerIsGone() const { return handlers.back().expired(); }

  platform::ManualExecutor executor;
  platform::ManualClock clock{executor};
  platform::SerialQueue queue{"qiv.quorvel.webserver.listener", executor};
  Script script = [](const HTTPRequest&) { return HTTPResponse::text("ok", 200, {}); };
  // Given to the handlers made after it is set.
  std::function<std::optional<HTTPResponse>(const HTTPRequest& head)> headCheck;
  std::vector<Seen> seen;
  std::vector<std::weak_ptr<HTTPConnectionHandler>> handlers;

 private:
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

const std::string kTextHeaders =
    "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: 11\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nBad Request";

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
    client->send("PoSt /a%20b?q=1&q=2&x=y+z HTTP/1.1\r\nHost: here\r\nContent-Type: text/plain\r\n\r\n");
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
    EXPECT_EQ(client->received(),
              "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: 2\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\nok");
    ASSERT_EQ(world.seen.size(), 1u);
    const HTTPRequest& request = world.seen[0].request;
    EXPECT_EQ(request.method, "PoSt");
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
    EXPECT_EQ(world.clock.pendingTimers(), 0u);
  }
}

TEST(HTTPConnectionHandlerTest, ThirtyTwoKibibytesOfHeadWaitAndOneMoreByteIsAnswered431) {
  HandlerWorld world;
  auto client = world.connect();
  const std::string start = "GET / HTTP/1.1\r\nX-Long: ";
  client->send(start + std::string(32768 - start.size(), 'a'));
  world.letServerRead(*client);
  EXPECT_FALSE(world.lastHandlerIsGone());
  client->send("a");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  EXPECT_EQ(
      client->received(),
      "HTTP/1.1 431 Request Header Fields Too Large\r\nCache-Control: no-store\r\nConnection: close\r\n"
      "Content-Length: 31\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nRequest Header Fields Too Large");
  EXPECT_TRUE(world.seen.empty());
}

TEST(HTTPConnectionHandlerTest, ContentLengthIsReadWholeRefusedOrAnsweredBadRequest) {
  {
    HandlerWorld world;
    auto client = world.connect();
    std::string body(2097152, 'b');
    body.back() = 'z';
    client->sendInBackground("POST /big HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + body);
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
    ASSERT_EQ(world.seen.size(), 1u);
    EXPECT_EQ(world.seen[0].request.body, body);
  }
  {
    // Refused as soon as the head is in: the client has sent no body byte.
    HandlerWorld world;
    const std::optional<Answer> answer =
        world.exchange("POST /big HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(answer->body, "Payload Too Large");
    EXPECT_EQ(answer->header("Content-Length"), "17");
    EXPECT_TRUE(world.seen.empty());
  }
  for (const std::string value : {"-1", "abc", ""}) {
    SCOPED_TRACE("Content-Length: " + value);
    HandlerWorld world;
    auto client = world.connect();
    client->send("POST /p HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n");
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
    EXPECT_EQ(client->received(), "HTTP/1.1 400 Bad Request" + kTextHeaders);
    EXPECT_TRUE(world.seen.empty());
  }
  struct Served {
    std::string head;
    std::string sent;
    std::string body;
  };
  for (const Served& test : {
           Served{"Content-Length: +5", "hello", "hello"},
           Served{"Content-Length: 9\r\nContent-Length: 2", "ab", "ab"},
           // Handled at once: the chunked bytes are never waited for.
           Served{"Transfer-Encoding: chunked", "", ""},
       }) {
    SCOPED_TRACE(test.head);
    HandlerWorld world;
    const std::optional<Answer> answer =
        world.exchange("POST /p HTTP/1.1\r\n" + test.head + "\r\n\r\n" + test.sent);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    ASSERT_EQ(world.seen.size(), 1u);
    EXPECT_EQ(world.seen[0].request.body, test.body);
  }
}

TEST(HTTPConnectionHandlerTest, ARequestLineNeedsTwoTokensAndNoVersion) {
  {
    HandlerWorld world;
    auto client = world.connect();
    client->send("GET\r\n\r\n");
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
    EXPECT_EQ(client->received(), "HTTP/1.1 400 Bad Request" + kTextHeaders);
  }
  HandlerWorld world;
  const std::optional<Answer> answer = world.exchange("GET /x\r\n\r\n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.path, "/x");
}

TEST(HTTPConnectionHandlerTest, APipelinedSecondRequestGetsNoAnswer) {
  HandlerWorld world;
  auto client = world.connect();
  client->send("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  const std::string received = client->received();
  EXPECT_EQ(received.find("HTTP/1.1"), 0u);
  EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos);
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.path, "/one");
}

TEST(HTTPConnectionHandlerTest, ABareLineFeedRequestIsClosedUnansweredTenSecondsAfterItsFirstByte) {
  HandlerWorld world;
  auto client = world.connect();
  world.clock.advance(10s);
  client->send("GET / HTTP/1.1\nHost: a\n\n");
  world.letServerRead(*client);
  const std::vector<std::string> printed = testing_support::printedLines([&] {
    world.clock.advance(9s);
    EXPECT_FALSE(world.lastHandlerIsGone());
    world.clock.advance(1s);
    EXPECT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  });
  EXPECT_EQ(client->received(), "");
  EXPECT_TRUE(world.seen.empty());
  EXPECT_TRUE(world.lastHandlerIsGone());
  // Our own close is no receive error.
  for (const std::string& line : printed)
    EXPECT_EQ(line.find("Server receive error"), std::string::npos) << line;
}

TEST(HTTPConnectionHandlerTest, AHeadMustBeWholeTenSecondsAfterItsFirstByteHoweverItTrickles) {
  HandlerWorld world;
  auto client = world.connect();
  // Silence before the first byte is the idle deadline's to judge, not the head's.
  world.clock.advance(20s);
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
  bool first = true;
  for (const std::string piece : {"GET /stalled HTTP/1.1\r\n", "X-A: 1\r\n", "X-B: 2\r\n", "X-C: 3\r\n"}) {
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
  EXPECT_EQ(trickling->received(), "");
  EXPECT_EQ(world.seen.size(), 1u);
}

TEST(HTTPConnectionHandlerTest, EachPieceOfASlowBodyRestartsTheIdleDeadline) {
  HandlerWorld world;
  auto client = world.connect();
  client->send("POST /slow HTTP/1.1\r\nContent-Length: 6\r\n\r\n");
  world.letServerRead(*client);
  for (const std::string piece : {"ab", "cd"}) {
    world.clock.advance(20s);
    ASSERT_FALSE(world.lastHandlerIsGone());
    client->send(piece);
    world.letServerRead(*client);
  }
  client->send("ef");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.body, "abcdef");

  // A body that stops short is closed 30 seconds after its last piece.
  auto stalled = world.connect();
  stalled->send("POST /stalled HTTP/1.1\r\nContent-Length: 6\r\n\r\nab");
  world.letServerRead(*stalled);
  world.clock.advance(29s);
  EXPECT_FALSE(world.lastHandlerIsGone());
  world.clock.advance(1s);
  ASSERT_TRUE(driveUntil(world.executor, [&] { return stalled->closed(); }));
  EXPECT_EQ(stalled->received(), "");
}

TEST(HTTPConnectionHandlerTest, AHeadCheckAnswersBeforeTheBodyOrLetsTheBodyBeRead) {
  HandlerWorld world;
  std::vector<std::string> checked;
  world.headCheck = [&](const HTTPRequest& head) -> std::optional<HTTPResponse> {
    checked.push_back(head.method + " " + head.path + " " + std::to_string(head.body.size()));
    if (head.path == "/refused") return HTTPResponse::text("no", 401, {});
    return std::nullopt;
  };
  const std::string body(100000, 'b');
  auto refused = world.connect();
  refused->send("POST /refused?x=1 HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return refused->closed(); }));
  EXPECT_TRUE(refused->received().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused->received();
  EXPECT_TRUE(world.seen.empty());

  auto allowed = world.connect();
  allowed->send("POST /allowed HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  world.letServerRead(*allowed);
  allowed->sendInBackground(body);
  ASSERT_TRUE(driveUntil(world.executor, [&] { return allowed->closed(); }));
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.body, body);

  // A request whose body came whole with its head is not checked apart: its route judges it.
  EXPECT_TRUE(world.exchange("POST /whole HTTP/1.1\r\nContent-Length: 2\r\n\r\nok").has_value());
  EXPECT_EQ(checked, (std::vector<std::string>{"POST /refused 0", "POST /allowed 0"}));
}

TEST(HTTPConnectionHandlerTest, ARequestFunctionThatThrowsIsAnswered500AndTheNextConnectionIsServed) {
  HandlerWorld world;
  world.script = [](const HTTPRequest& request) -> HTTPHandlerResult {
    if (request.path == "/throws") throw std::runtime_error("no such table: items");
    return HTTPResponse::text("ok", 200, {});
  };
  std::optional<Answer> failed;
  const std::vector<std::string> printed =
      testing_support::printedLines([&] { failed = world.exchange("GET /throws HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(failed->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(failed->body, R"({"error":"Internal Server Error"})");
  bool logged = false;
  for (const std::string& line : printed)
    logged = logged ||
             line.find("Web server request GET /throws failed: no such table: items") != std::string::npos;
  EXPECT_TRUE(logged);

  const std::optional<Answer> next = world.exchange("GET /fine HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "ok");
}

TEST(HTTPConnectionHandlerTest, AClientThatGoesAwayEarlyGetsNothingAndAResetIsLogged) {
  HandlerWorld world;
  auto halfClosed = world.connect();
  halfClosed->send("GET / HTTP/1.1\r\n");
  halfClosed->closeSending();
  ASSERT_TRUE(driveUntil(world.executor, [&] { return halfClosed->closed(); }));
  EXPECT_EQ(halfClosed->received(), "");
  EXPECT_TRUE(world.lastHandlerIsGone());

  auto reset = world.connect();
  reset->send("GET / HTTP/1.1\r\n");
  world.letServerRead(*reset);
  const std::vector<std::string> printed = testing_support::printedLines([&] {
    reset->reset();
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
  EXPECT_EQ(world.exchange("DELETE /x HTTP/1.1\r\n\r\n").value_or(Answer{}).statusLine, "HTTP/1.1 204 OK");
  world.script = [](const HTTPRequest&) { return HTTPResponse{204, {{"Content-Length", "99"}}, ""}; };
  const std::optional<Answer> noContent = world.exchange("DELETE /x HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(noContent.has_value());
  EXPECT_EQ(noContent->header("Content-Length"), "0");
  EXPECT_EQ(noContent->header("Connection"), "close");

  world.script = [](const HTTPRequest&) {
    return HTTPResponse::text("kept?", 200, {{"Connection", "keep-alive"}});
  };
  const std::optional<Answer> keepAlive = world.exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(keepAlive.has_value());
  EXPECT_EQ(keepAlive->header("Connection"), "keep-alive");
  EXPECT_EQ(keepAlive->body, "kept?");
  EXPECT_TRUE(world.lastHandlerIsGone());
}

TEST(HTTPConnectionHandlerTest, HeaderTextCannotStartHeaderLinesOfItsOwn) {
  HandlerWorld world;
  world.script = [](const HTTPRequest& request) {
    return HTTPResponse::redirect(request.path).withHeaders({{"X-Name\r\nInjected", std::string("v\0x", 3)}});
  };
  auto client = world.connect();
  client->send("GET /x%0D%0ASet-Cookie:%20a=b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  ASSERT_EQ(world.seen.size(), 1u);
  EXPECT_EQ(world.seen[0].request.path, "/x\r\nSet-Cookie: a=b");
  const std::optional<Answer> answer = readAnswer(client->received());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 302 Found");
  EXPECT_EQ(answer->header("Location"), "/xSet-Cookie: a=b");
  EXPECT_EQ(answer->header("X-NameInjected"), "vx");
  EXPECT_FALSE(answer->hasHeaderNamed("set-cookie"));
  EXPECT_FALSE(answer->hasHeaderNamed("injected"));
}

TEST(HTTPConnectionHandlerTest, ACompleteAnswerNotTakenWithinThirtySecondsEndsTheConnection) {
  HandlerWorld world;
  world.script = [](const HTTPRequest&) { return HTTPResponse::text(std::string(32 << 20, 'x'), 200, {}); };
  auto client = world.connect("127.0.0.1", /*readsAnswers=*/false);
  client->send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(
      driveUntil(world.executor, [&] { return world.seen.size() == 1 && world.clock.pendingTimers() == 1; }));
  world.clock.advance(29s);
  EXPECT_FALSE(world.lastHandlerIsGone());
  world.clock.advance(1s);
  EXPECT_TRUE(driveUntil(world.executor, [&] { return world.lastHandlerIsGone(); }));
}

// A body procedure that writes the pieces in turn, waiting a virtual second before each, and
// records where a write failed.
struct StreamScript {
  std::vector<std::string> pieces;
  platform::ManualClock* clock = nullptr;
  std::optional<std::size_t> failedAt;
  bool returned = false;
  bool cancelled = false;  // a wait ended by the task's cancellation
};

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
  script->returned = true;
}

HTTPStreamingResponse streamOf(StreamScript& script, HTTPHeaders headers) {
  return HTTPStreamingResponse{200, std::move(headers), [&script](HTTPStreamingResponse::ChunkWriter write) {
                                 return writePieces(&script, std::move(write));
                               }};
}

// Moves virtual time a second at a time until the stream's body has returned.
bool advanceUntilReturned(HandlerWorld& world, const StreamScript& script) {
  for (int second = 0; second < 100 && !script.returned; ++second) world.clock.advance(1s);
  return script.returned;
}

TEST(HTTPConnectionHandlerTest, AStreamIsChunkedWithoutLengthAndEndsWithOneLastChunk) {
  HandlerWorld world;
  StreamScript script{{"hello", "", std::string(300, 'p')}, &world.clock};
  world.script = [&](const HTTPRequest&) {
    return streamOf(
        script, {{"Content-Length", "99"}, {"content-length", "5"}, {"Content-Type", "text/event-stream"}});
  };
  auto client = world.connect();
  client->send("GET /chat HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return world.seen.size() == 1; }));
  ASSERT_TRUE(advanceUntilReturned(world, script));
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client->closed(); }));
  EXPECT_FALSE(script.failedAt.has_value());
  const std::optional<Answer> answer = readAnswer(client->received());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(answer->header("Connection"), "keep-alive");
  EXPECT_EQ(answer->header("Content-Type"), "text/event-stream");
  EXPECT_FALSE(answer->hasHeaderNamed("content-length"));
  EXPECT_EQ(answer->body, "5\r\nhello\r\n12c\r\n" + std::string(300, 'p') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(world.lastHandlerIsGone());
}

TEST(HTTPConnectionHandlerTest, AClientGoneDuringAStreamCancelsItsBodyAtOnceAndEndsTheConnection) {
  for (const bool resets : {true, false}) {
    SCOPED_TRACE(resets ? "reset" : "closed");
    HandlerWorld world;
    StreamScript script{std::vector<std::string>(50, "data: tick\n\n"), &world.clock};
    world.script = [&](const HTTPRequest&) { return streamOf(script, {{"Connection", "close"}}); };
    auto client = world.connect();
    client->send("GET /chat HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(driveUntil(world.executor, [&] { return world.seen.size() == 1; }));
    world.clock.advance(1s);
    ASSERT_TRUE(
        driveUntil(world.executor, [&] { return client->received().find("tick") != std::string::npos; }));
    // A stream's own Connection header stays.
    EXPECT_NE(client->received().find("Connection: close\r\n"), std::string::npos);
    if (resets) {
      client->reset();
    } else {
      client.reset();
    }
    // No virtual time passes: the body is stopped in its wait, before any further write.
    ASSERT_TRUE(driveUntil(world.executor, [&] { return script.cancelled; }));
    EXPECT_FALSE(script.failedAt.has_value());
    EXPECT_TRUE(driveUntil(world.executor, [&] { return world.lastHandlerIsGone(); }));
  }
}

TEST(HTTPConnectionHandlerTest, AStreamBodyThatThrowsIsCutShortWithoutTheLastChunk) {
  HandlerWorld world;
  world.script = [](const HTTPRequest&) {
    return HTTPStreamingResponse{
        200, {}, [](HTTPStreamingResponse::ChunkWriter write) -> asio::awaitable<void> {
          auto writing = write("first");
          co_await std::move(writing);
          throw std::runtime_error("the hub is gone");
        }};
  };
  std::optional<Answer> answer;
  const std::vector<std::string> printed =
      testing_support::printedLines([&] { answer = world.exchange("GET /chat HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "5\r\nfirst\r\n");
  bool logged = false;
  for (const std::string& line : printed)
    logged = logged || line.find("Web server stream failed: the hub is gone") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(HTTPConnectionHandlerTest, AStreamWriteNotTakenWithinThirtySecondsFailsAndEndsTheConnection) {
  HandlerWorld world;
  StreamScript script{std::vector<std::string>(40, std::string(1 << 20, 's')), &world.clock};
  world.script = [&](const HTTPRequest&) { return streamOf(script, {}); };
  auto client = world.connect("127.0.0.1", /*readsAnswers=*/false);
  client->send("GET /chat HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return world.seen.size() == 1; }));
  ASSERT_TRUE(advanceUntilReturned(world, script));
  ASSERT_TRUE(script.failedAt.has_value());
  EXPECT_LT(*script.failedAt, 39u);
  EXPECT_TRUE(driveUntil(world.executor, [&] { return world.lastHandlerIsGone(); }));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
