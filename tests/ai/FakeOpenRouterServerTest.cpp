// The fake OpenRouter service against the program's real HTTP client: streamed pieces held at a
// gate, cut and reset connections, a reply that never comes, bytes without an HTTP head, a client
// that leaves, and the canned answers every online test starts from.
#include "support/FakeOpenRouterServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/Coroutines.h"
#include "platform/HttpClient.h"
#include "platform/ManualExecutor.h"
#include "platform/UrlError.h"
#include "support/AwaitResult.h"
#include "support/DriveManualExecutor.h"

namespace quorvel::testing_support {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::UrlError;

// Plays a scripted HTTP service and the real client against each other over local connections. A
// test queues a FakeReply for a path, sets a handler or leaves the path to its canned answer,
// builds a request with get or post, and runs it with awaitResult. Where the state halfway
// matters, the coroutine is spawned on a ManualExecutor instead and driven until a condition
// holds. The server's own records of requests, connections and clients that left are then compared
// with what the client saw. The fixture makes a new server and client for each test, so queues and
// counters start empty.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The JSON is dumped without spaces, and the observer test relies on this when it compares the
// recorded body with {"input":"x"}.
HttpRequest post(std::string url, nlohmann::json body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}};
  request.body = body.dump();
  return request;
}

// Holds plain copies of what a test checks, so they can still be read once the coroutine and its
// HttpResponse are gone.
struct Fetched {
  int status = 0;
  std::optional<std::string> contentType;
  std::string body;
};

// The request is taken by value so that the coroutine frame owns it across suspensions; the client
// is only referenced and must outlive the call. A failure may come from send or, once the head is
// in, from readAll, and both reach the caller.
asio::awaitable<Fetched> fetch(HttpClient& client, HttpRequest request) {
  HttpResponse response = co_await client.send(std::move(request));
  Fetched fetched{response.status(), response.header("Content-Type"), {}};
  fetched.body = co_await response.readAll();
  co_return fetched;
}

// Gives nullopt when the whole exchange succeeds, so comparing with a code also fails the test if
// no error came. An exception of another type passes through and fails the test as well.
std::optional<UrlError::Code> failureOf(HttpClient& client, HttpRequest request) {
  try {
    awaitResult(fetch(client, std::move(request)));
    return std::nullopt;
  } catch (const UrlError& error) {
    return error.code();
  }
}

class FakeOpenRouterServerTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  FakeOpenRouterServer server;
  HttpClient client;
};

TEST_F(FakeOpenRouterServerTest, StreamedPiecesArriveBeforeTheGateOpens) {
  FakeGate gate;
  FakeReply reply = FakeReply::eventStream({"a"});
  // The head and the first event go out at once; the event "b" stays behind the gate until the
  // client side opens it.
  reply.waitFor(gate).sse("b");
  server.enqueue("/api/v1/chat/completions", reply);

  HttpRequest request = post(server.url("/api/v1/chat/completions"), {{"stream", true}});
  // The captures live in the lambda object, not in the coroutine frame, so body has to stay alive
  // until awaitResult returns.
  auto body = [&]() -> asio::awaitable<std::string> {
    HttpResponse response = co_await client.send(std::move(request));
    // Has to return with the first piece alone. A client that collected the whole body first would
    // wait forever here, because the gate is opened further down in this same coroutine.
    std::optional<std::string> first = co_await response.next();
    EXPECT_EQ(first, std::optional<std::string>("data: a\n\n"));
    EXPECT_FALSE(gate.isOpen());
    gate.open();
    // Returns just what next has not already handed out, hence "data: b\n\n" without the first
    // event.
    co_return co_await response.readAll();
  };
  EXPECT_EQ(awaitResult(body()), "data: b\n\n");
}

TEST_F(FakeOpenRouterServerTest, TransportFailures) {
  FakeReply cut = FakeReply::text(200, "partial");
  // Promises 100 bytes while "partial" has 7, so the client can tell that the closed connection
  // came too early.
  cut.contentLength = 100;
  cut.cut();
  server.enqueue("/cut", cut);
  EXPECT_EQ(failureOf(client, get(server.url("/cut"))), UrlError::Code::networkConnectionLost);

  FakeReply reset = FakeReply::text(200, "partial").chunked();
  // A chunked body is complete only with its closing zero-length chunk. The reset comes 20 ms
  // after the piece, while the client still expects more.
  reset.pause(20ms).reset();
  server.enqueue("/reset", reset);
  EXPECT_EQ(failureOf(client, get(server.url("/reset"))), UrlError::Code::networkConnectionLost);

  FakeReply hang;
  // With no length given, the end of the body is the close of the connection. Silence after
  // "start" therefore looks like a body still on its way, and it takes the idle timeout to end it.
  hang.closeFramed().bytes("start").hang();
  server.enqueue("/hang", hang);
  HttpRequest idle = get(server.url("/hang"));
  idle.idleTimeout = 300ms;
  EXPECT_EQ(failureOf(client, idle), UrlError::Code::timedOut);
  // The client gave up, which the fake sees as its leaving.
  EXPECT_TRUE(server.waitForClientClosedConnections(1));

  // The connection works, but the bytes form no status line, so the error differs from a lost
  // connection.
  server.enqueue("/raw", FakeReply::raw("HELLO"));
  EXPECT_EQ(failureOf(client, get(server.url("/raw"))), UrlError::Code::badServerResponse);

  EXPECT_EQ(failureOf(client, get(FakeOpenRouterServer::closedPortBaseURL() + "/api/v1/models")),
            UrlError::Code::cannotConnectToHost);
}

TEST_F(FakeOpenRouterServerTest, CancellingTheRequestIsSeenAsTheClientLeaving) {
  // Sends a head and then no body, which lets send finish and leaves the client suspended in next.
  server.enqueue("/api/v1/embeddings", FakeReply().closeFramed().hang());
  platform::ManualExecutor manual;
  platform::TaskHandle task;
  std::optional<UrlError::Code> code;
  bool headArrived = false;
  HttpRequest request = post(server.url("/api/v1/embeddings"), {{"input", {"x"}}});
  auto body = [&]() -> asio::awaitable<void> {
    // The error is caught inside the coroutine and its code kept. If cancelling raised nothing,
    // code would stay empty and the comparison below would fail.
    try {
      HttpResponse response = co_await client.send(std::move(request));
      headArrived = true;
      co_await response.next();
    } catch (const UrlError& error) {
      code = error.code();
    }
  };
  task = platform::coSpawn(manual.executor(), body);
  // Waiting for the head makes sure that the cancellation hits an open connection during the body
  // read. Cancelled earlier, the server might have no connection to see closed.
  ASSERT_TRUE(driveUntil(manual, [&] { return headArrived; }));
  EXPECT_EQ(server.clientClosedConnections(), 0u);
  task.cancel();
  ASSERT_TRUE(driveUntil(manual, [&] { return task.isFinished(); }));
  EXPECT_EQ(code, UrlError::Code::cancelled);
  // The server notices the closed socket in its own time, so the count is waited for instead of
  // read once.
  EXPECT_TRUE(server.waitForClientClosedConnections(1));
}

TEST_F(FakeOpenRouterServerTest, AHeaderValueWithALineBreakSendsNothing) {
  HttpRequest request = get(server.url("/api/v1/models"));
  // Written out as it stands, this value would end its header line at the CR LF and start a second
  // header named X-Injected.
  request.headers.push_back({"X-Title", "quorvel\r\nX-Injected: 1"});
  EXPECT_EQ(failureOf(client, request), UrlError::Code::badURL);
  // Zero connections show that the value is refused before the client connects, not merely before
  // it writes.
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FakeOpenRouterServerTest, RecordsRequestsAndServesQueuedThenComputedThenCannedReplies) {
  server.enqueue("/api/v1/key", FakeOpenRouter::error(401, "Bad key"));
  // Registered under the path alone, yet it also answers a target with a query such as "?id=g7".
  server.setHandler("/api/v1/generation", [](const FakeRequest& request) {
    // For "/api/v1/generation?id=g7" the text after the first '=' is "g7", which gives the id
    // "from-g7". Without an '=', npos + 1 wraps to 0 and the whole target is used.
    return FakeReply::json(
        200, FakeOpenRouter::generation("from-" + request.target.substr(request.target.find('=') + 1)));
  });
  HttpRequest first = get(server.url("/api/v1/key"));
  first.headers = {{"Authorization", "Bearer sk-1"}, {"Accept", "application/json"}};
  const Fetched refused = awaitResult(fetch(client, first));
  EXPECT_EQ(refused.status, 401);
  // Both sides are compared as parsed JSON, so key order and spacing in the reply do not matter.
  EXPECT_EQ(nlohmann::json::parse(refused.body),
            (nlohmann::json{{"error", {{"message", "Bad key"}, {"code", 401}}}}));
  // The queue is used up: the canned key usage follows.
  const Fetched usage = awaitResult(fetch(client, get(server.url("/api/v1/key"))));
  EXPECT_EQ(usage.status, 200);
  EXPECT_EQ(nlohmann::json::parse(usage.body).at("data").at("usage_monthly"), 1.25);

  const Fetched generation = awaitResult(fetch(client, get(server.url("/api/v1/generation?id=g7"))));
  EXPECT_EQ(nlohmann::json::parse(generation.body).at("data").at("id"), "from-g7");
  // An unknown path gets 404 but is still recorded, which makes it the fourth request below.
  EXPECT_EQ(awaitResult(fetch(client, get(server.url("/api/v2/other")))).status, 404);

  // The list is in order of arrival: the key twice, then the generation, then the unknown path.
  // Index 2 is therefore the generation request.
  const std::vector<FakeRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/key");
  // Sent as "Authorization" and asked for in capitals: the lookup ignores case, as header names do
  // in HTTP.
  EXPECT_EQ(requests[0].header("AUTHORIZATION"), "Bearer sk-1");
  EXPECT_EQ(requests[2].target, "/api/v1/generation?id=g7");
  EXPECT_EQ(requests[2].path(), "/api/v1/generation");
  EXPECT_EQ(server.requestCount("/api/v1/key"), 2u);
  EXPECT_EQ(server.requestCount("/api/v1/generation"), 1u);
  // Exchanges that ran to their end do not count as the client leaving.
  EXPECT_EQ(server.clientClosedConnections(), 0u);
}

TEST_F(FakeOpenRouterServerTest, CannedRepliesOfEveryEndpoint) {
  const Fetched chat =
      awaitResult(fetch(client, post(server.url("/api/v1/chat/completions"), {{"model", "m"}})));
  const nlohmann::json answer = nlohmann::json::parse(chat.body);
  EXPECT_EQ(answer.at("choices").at(0).at("message").at("content"), "Fake answer.");
  EXPECT_EQ(answer.at("usage").at("prompt_tokens"), 12);
  EXPECT_EQ(answer.at("provider"), "FakeProvider");

  // Same path as before; "stream": true in the body switches the canned answer from one JSON
  // object to an event stream.
  const Fetched stream = awaitResult(
      fetch(client, post(server.url("/api/v1/chat/completions"), {{"model", "m"}, {"stream", true}})));
  EXPECT_EQ(stream.contentType, "text/event-stream");
  // "data: [DONE]" has 12 characters and the two line feeds make 14, so this compares exactly the
  // closing event.
  EXPECT_EQ(stream.body.substr(stream.body.size() - 14), "data: [DONE]\n\n");
  EXPECT_NE(stream.body.find(R"("content":"Fake ")"), std::string::npos);

  const Fetched vectors = awaitResult(
      fetch(client, post(server.url("/api/v1/embeddings"), {{"model", "m"}, {"input", {"one", "two"}}})));
  const nlohmann::json embedded = nlohmann::json::parse(vectors.body);
  ASSERT_EQ(embedded.at("data").size(), 2u);
  EXPECT_EQ(embedded.at("data").at(1).at("index"), 1);
  // Compared without a tolerance: each float has to come back from the JSON text with the very
  // value vectorFor gives.
  EXPECT_EQ(embedded.at("data").at(1).at("embedding").get<std::vector<float>>(),
            FakeOpenRouter::vectorFor("two"));

  const Fetched models = awaitResult(fetch(client, get(server.url("/api/v1/models"))));
  EXPECT_EQ(nlohmann::json::parse(models.body).at("data").at(0).at("pricing").at("prompt"), "0.0000001");
  const Fetched embeddingModels = awaitResult(fetch(client, get(server.url("/api/v1/embeddings/models"))));
  EXPECT_EQ(nlohmann::json::parse(embeddingModels.body).at("data").at(0).at("id"), "qwen/qwen3-embedding-8b");
  EXPECT_EQ(awaitResult(fetch(client, get(server.url("/api/v1/auth/key")))).status, 200);
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(FakeOpenRouterServerTest, AnswersExpectContinueBeforeTheBody) {
  // A bare socket is used so that the interim answer can be read on its own and the body held back
  // until it has arrived.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
  const std::string body = R"({"model":"m","input":["x"]})";
  const std::string head =
      "POST /api/v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // Sends the head only. The server knows the body's length but has none of it yet.
  asio::write(socket, asio::buffer(head));
  asio::streambuf received;
  asio::read_until(socket, received, "\r\n\r\n");
  std::string interim(asio::buffers_begin(received.data()), asio::buffers_end(received.data()));
  // The status line has 21 characters and the two CR LF pairs add 4, hence 25.
  EXPECT_EQ(interim.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(server.requests().empty());
  asio::write(socket, asio::buffer(body));
  // Reading runs until the server closes the connection. Passing an error code keeps that normal
  // end of file from being thrown.
  std::error_code end;
  asio::read(socket, received, end);
  // The interim bytes were looked at but never consumed, so this text holds both answers and is
  // searched for the second.
  std::string all(asio::buffers_begin(received.data()), asio::buffers_end(received.data()));
  EXPECT_NE(all.find("HTTP/1.1 200 OK"), std::string::npos);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, body);
}

TEST_F(FakeOpenRouterServerTest, HandsEachRequestToTheObserverBeforeItsReplyEvenWhenNotKeepingThem) {
  // Guards observed, which the observer fills while the test may be reading it. The predicate
  // below takes the lock anew at each check and lets go in between, so the observer can get in.
  std::mutex mutex;
  std::vector<std::string> observed;
  server.keepRequests(false);
  server.setRequestObserver([&](const FakeRequest& request) {
    std::lock_guard lock(mutex);
    observed.push_back(request.method + " " + request.target + " " + request.body);
  });
  FakeGate gate;
  FakeReply held;
  held.waitFor(gate).bytes("held");
  server.enqueue("/api/v1/embeddings", held);

  platform::ManualExecutor manual;
  std::optional<Fetched> fetched;
  HttpRequest request = post(server.url("/api/v1/embeddings"), {{"input", "x"}});
  // fetched is assigned once the whole body is read, so an empty value means that the reply has
  // not completed.
  auto body = [&]() -> asio::awaitable<void> { fetched = co_await fetch(client, std::move(request)); };
  platform::TaskHandle task = platform::coSpawn(manual.executor(), body);
  ASSERT_TRUE(driveUntil(manual, [&] {
    std::lock_guard lock(mutex);
    return !observed.empty();
  }));
  // Seen while its reply still waits.
  EXPECT_FALSE(fetched.has_value());
  gate.open();
  ASSERT_TRUE(driveUntil(manual, [&] { return task.isFinished(); }));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->body, "held");
  awaitResult(fetch(client, get(server.url("/api/v1/key"))));

  std::lock_guard lock(mutex);
  // The GET entry ends in a space because the observer appends an empty body after it.
  EXPECT_EQ(observed, (std::vector<std::string>{R"(POST /api/v1/embeddings {"input":"x"})", "GET /api/v1/key "}));
  // Counted, not kept.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(server.waitForRequests(2));
  EXPECT_EQ(server.requestCount("/api/v1/embeddings"), 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::testing_support
