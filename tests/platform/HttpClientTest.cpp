/*
 * Runs the HTTP client against real servers on the loopback address and checks what the caller
 * gets beside what the server saw. A request goes through send, which yields the head, and then
 * through repeated calls of next, which yield the body until nothing is left; transfers that fail
 * come out of either step as a UrlError with a code. The fixture's server has two routes that
 * block on latches, so a test can hold a transfer at a known point, cancel or drop it there, then
 * release the server and wait for it to notice the closed connection. The TLS tests build their
 * own servers and certificates, since trust is given to a client when it is made. Latches, posted
 * handlers and separate io_contexts fix the order of events between the threads.
 */
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/TimeoutRace.h"
#include "support/AwaitResult.h"
#include "support/LocalHttpServer.h"
#include "support/SelfSignedCertificate.h"
#include "support/Threading.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::Latch;
using testing_support::LocalHttpServer;
using testing_support::SelfSignedCertificate;

// A whole response gathered for comparison. The count of pieces is kept beside the joined body
// because joining hides whether it came in one part or many.
struct Reply {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::optional<std::string> contentType;
  std::string body;
  int pieces = 0;
};

// Takes the request by value so that the coroutine's frame owns it across suspensions; the client
// is only referred to and has to outlive the call.
asio::awaitable<Reply> fetch(HttpClient& client, HttpRequest request) {
  HttpResponse response = co_await client.send(std::move(request));
  // The header is asked for in odd casing on purpose: the server sets Content-Type, so a value is
  // found only if the lookup ignores case.
  Reply reply{response.status(), response.headers(), response.header("content-TYPE"), {}, 0};
  while (std::optional<std::string> piece = co_await response.next()) {
    // An empty piece would be easy to mistake for the end of the body; the end is told by an empty
    // optional alone.
    EXPECT_FALSE(piece->empty());
    reply.body += *piece;
    ++reply.pieces;
  }
  co_return reply;
}

// The code of the UrlError the request fails with, or nothing when it succeeds.
std::optional<UrlError::Code> failureOf(HttpClient& client, HttpRequest request) {
  // The body is read to its end too, so a failure after a good head is reported like one before
  // it. An exception of another type is not caught and fails the test instead of passing for a
  // code.
  try {
    awaitResult(fetch(client, std::move(request)));
    return std::nullopt;
  } catch (const UrlError& error) {
    return error.code();
  }
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Routes are registered in the constructor, and a test may add its own before it sends. The
// blocking handlers use latches of the fixture, so each test starts with them closed.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("X-Reply", "yes");
      response.set_content("hello there", "text/plain");
    });
    server.routes().Get("/headers", [](const httplib::Request& request, httplib::Response& response) {
      std::string listing;
      // Each header ends with a line feed, which lets a test match a value to its end:
      // "Host=clip.test" followed by the line feed does not match a Host that also carries a port.
      for (const auto& [name, value] : request.headers) listing += name + "=" + value + "\n";
      response.set_content(listing, "text/plain");
    });
    server.routes().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      // A status other than the usual 200, so that the test sees the server's own status passed
      // on.
      response.status = 201;
      response.set_content(request.method + " " + request.body, "text/plain");
    });
    server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("nothing here", "text/plain");
    });
    server.routes().Get("/large", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    server.routes().Get("/set-cookie", [](const httplib::Request&, httplib::Response& response) {
      // Path=/ makes the cookie apply to /cookie as well, not just to the route that set it.
      response.set_header("Set-Cookie", "session=abc; Path=/");
      response.set_content("set", "text/plain");
    });
    server.routes().Get("/cookie", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_header_value("Cookie"), "text/plain");
    });
    // Answers nothing until the test lets it go.
    server.routes().Get("/silent", [this](const httplib::Request&, httplib::Response& response) {
      silentRelease.wait();
      response.set_content("late", "text/plain");
    });
    // One piece, then nothing until the test lets it go, then pieces until the client has gone.
    server.routes().Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // A failed write makes the provider return false, which breaks the response off.
        if (!sink.write("first", 5)) return false;
        // While it waits here the server writes nothing and so cannot notice that the client left.
        // A test therefore has to set stallRelease before it waits for clientGone.
        stallRelease.wait();
        const std::string piece(16 * 1024, 'y');
        // The server learns of a closed connection only from a write that fails, and the first
        // writes may still fit in the socket's buffers. Up to 100,000 pieces of 16 KiB, about 1.6
        // GB, go far past any such buffer, yet the loop still ends if the client stays.
        for (int i = 0; i < 100'000; ++i) {
          if (!sink.write(piece.data(), piece.size())) {
            clientGone.set();
            return false;
          }
        }
        sink.done();
        return true;
      });
    });
  }
  // Handlers may still be blocked on these latches, so they are released before the members, the
  // server among them, are destroyed. Some tests have set stallRelease already; setting it again
  // has to be harmless.
  ~HttpClientTest() override {
    silentRelease.set();
    stallRelease.set();
  }

  LocalHttpServer server;
  Latch silentRelease;
  Latch stallRelease;
  Latch clientGone;
  // Declared last and so destroyed first: the client is gone before the latches and the server
  // are.
  HttpClient client;
};

TEST_F(HttpClientTest, AnswersTheHeadThenTheBodyWithOnlyTheGivenHeadersSent) {
  HttpRequest request = get(server.url("/hello"));
  request.headers = {{"User-Agent", "tessaro Server"}};
  const Reply reply = awaitResult(fetch(client, request));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello there");
  EXPECT_EQ(reply.contentType, "text/plain");
  EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(), HttpHeader{"X-Reply", "yes"}),
            reply.headers.end());

  const auto received = server.received();
  // Stops the test here if the count is wrong, since the first entry is read below.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  std::vector<std::string> names;
  for (const auto& [name, value] : received[0].headers) names.push_back(name);
  // cpp-httplib adds the peer's address and port to what it received.
  std::erase_if(names, [](const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
  });
  // Sorted so that the comparison does not depend on the order in which the headers are kept. Host
  // is the one name the request did not give; curl's usual Accept header would show up here as a
  // third.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent"}));
  EXPECT_EQ(received[0].headers.find("User-Agent")->second, "tessaro Server");
}

TEST_F(HttpClientTest, PostsABodyAndReportsAnyStatus) {
  HttpRequest post = get(server.url("/echo"));
  post.method = "POST";
  post.body = "a=1&b=2";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const Reply posted = awaitResult(fetch(client, post));
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "POST a=1&b=2");

  // A 404 is an answer, not a failed transfer: fetch returns it with its body and nothing is
  // thrown.
  const Reply missing = awaitResult(fetch(client, get(server.url("/missing"))));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nothing here");
}

TEST_F(HttpClientTest, ALargeBodyArrivesInPiecesAsTheReaderPulls) {
  const Reply reply = awaitResult(fetch(client, get(server.url("/large"))));
  EXPECT_EQ(reply.body, std::string(1 << 20, 'x'));
  // The body is 1,048,576 bytes; more than one piece shows that it was handed over in parts and
  // not gathered first.
  EXPECT_GT(reply.pieces, 1);
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentFailBeforeAnythingIsSent) {
  struct Row {
    std::string name;
    HttpRequest request;
    UrlError::Code code;
  };
  HttpRequest lineBreak = get(server.url("/hello"));
  // Sent as it stands, this value would end the X-Note line and put a second header, "Injected:
  // yes", into the request.
  lineBreak.headers = {{"X-Note", "a\r\nInjected: yes"}};
  HttpRequest bareLineFeed = get(server.url("/hello"));
  bareLineFeed.headers = {{"X-Note", "a\nb"}};
  HttpRequest nul = get(server.url("/hello"));
  // The length is given because a string made from the bare literal would stop at the NUL and hold
  // just "a".
  nul.headers = {{"X-Note", std::string("a\0b", 3)}};
  HttpRequest badName = get(server.url("/hello"));
  badName.headers = {{"X Note", "a"}};
  HttpRequest badMethod = get(server.url("/hello"));
  // With a space in it, the method would bring a target of its own into the request line, ahead of
  // the real one.
  badMethod.method = "GET /x";
  HttpRequest badPin = get(server.url("/hello"));
  badPin.resolvePins = {{"a.test", 80, {"not an address"}}};
  const std::vector<Row> rows = {
      {"CR LF in a header value", lineBreak, UrlError::Code::badURL},
      {"LF in a header value", bareLineFeed, UrlError::Code::badURL},
      {"NUL in a header value", nul, UrlError::Code::badURL},
      {"space in a header name", badName, UrlError::Code::badURL},
      {"a method that is no token", badMethod, UrlError::Code::badURL},
      {"a pin that is no address", badPin, UrlError::Code::badURL},
      {"an ftp URL", get("ftp://127.0.0.1/x"), UrlError::Code::unsupportedURL},
      {"a file URL", get("file:///etc/passwd"), UrlError::Code::unsupportedURL},
      {"no URL at all", get("not a url"), UrlError::Code::badURL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf(client, row.request), row.code);
  }
  // Checked once after the loop: a request that got out in any row would be counted here, even if
  // it had failed with the expected code.
  EXPECT_EQ(server.receivedCount(), 0u);
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineEndsTheTransfer) {
  struct Outcome {
    std::optional<UrlError::Code> code;
    std::string firstPiece;
  };
  // While the body's next piece is awaited: the server has sent one piece and holds the rest.
  {
    // An io_context of its own, run on the test's thread: run returns when the coroutine has
    // finished, and the outcome can then be read without a lock.
    asio::io_context io;
    TaskHandle task;
    Outcome outcome;
    auto body = [&]() -> asio::awaitable<void> {
      HttpResponse response = co_await client.send(get(server.url("/stall")));
      outcome.firstPiece = co_await response.next() ? "first" : "";
      // Posted before the wait begins, because the coroutine cannot act once it is suspended. With
      // one thread running the context, the cancellation gets its turn only after the coroutine
      // has suspended in next.
      asio::post(io, [&] { task.cancel(); });
      try {
        // The cancellation has to arrive as a UrlError like other failures; asio's own error for
        // an aborted operation would not be caught here.
        co_await response.next();
      } catch (const UrlError& error) {
        outcome.code = error.code();
      }
    };
    task = coSpawn(io.get_executor(), body);
    io.run();
    EXPECT_EQ(outcome.firstPiece, "first");
    EXPECT_EQ(outcome.code, UrlError::Code::cancelled);
    // The server finds the connection closed once it may write again.
    stallRelease.set();
    EXPECT_TRUE(clientGone.wait());
  }
  // While the head is awaited.
  {
    asio::io_context io;
    TaskHandle task;
    std::optional<UrlError::Code> code;
    auto body = [&]() -> asio::awaitable<void> {
      // Same order as above: the posted cancellation runs once send has suspended, and /silent
      // gives no head that could get there first.
      asio::post(io, [&] { task.cancel(); });
      try {
        co_await client.send(get(server.url("/silent")));
      } catch (const UrlError& error) {
        code = error.code();
      }
    };
    task = coSpawn(io.get_executor(), body);
    io.run();
    EXPECT_EQ(code, UrlError::Code::cancelled);
  }
}

// A task that goes on after its cancellation without throwing (it looks at the cancellation
// itself) neither starts a transfer nor goes on reading one.
TEST_F(HttpClientTest, ATaskAlreadyCancelledSendsNothingAndReadsNoFurther) {
  // Counted on a thread of the server and read by the test, hence atomic.
  std::atomic<int> asked{0};
  server.routes().Get("/counted", [&asked](const httplib::Request&, httplib::Response& response) {
    ++asked;
    response.set_content("counted", "text/plain");
  });
  asio::io_context io;
  TaskHandle task;
  std::optional<UrlError::Code> sendCode;
  std::optional<UrlError::Code> readCode;
  auto body = [&]() -> asio::awaitable<void> {
    // By default asio throws from the next co_await of a cancelled coroutine. That would end the
    // body before send or next was reached, and the client's own check would go untested.
    co_await asio::this_coro::throw_if_cancelled(false);
    HttpResponse response = co_await client.send(get(server.url("/stall")));
    co_await response.next();
    // Cancelled while no transfer is awaited.
    asio::post(io, [&] { task.cancel(); });
    // The posted cancellation can run only while the coroutine is off the thread, so it yields
    // here, at a point where neither send nor next is pending.
    co_await yieldNow();
    co_await yieldNow();
    try {
      // The server holds the rest of the body until after io.run, so a next that overlooked the
      // cancellation would find nothing to return and keep waiting.
      co_await response.next();
    } catch (const UrlError& error) {
      readCode = error.code();
    }
    try {
      // This route answers at once, unlike the blocking ones, so a request that did go out would
      // succeed and leave sendCode empty.
      co_await client.send(get(server.url("/counted")));
    } catch (const UrlError& error) {
      sendCode = error.code();
    }
  };
  task = coSpawn(io.get_executor(), body);
  io.run();
  EXPECT_EQ(readCode, UrlError::Code::cancelled);
  EXPECT_EQ(sendCode, UrlError::Code::cancelled);
  stallRelease.set();
  EXPECT_TRUE(clientGone.wait());
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(HttpClientTest, DroppingTheResponseEndsTheTransfer) {
  auto body = [&]() -> asio::awaitable<bool> {
    HttpResponse response = co_await client.send(get(server.url("/stall")));
    const std::optional<std::string> piece = co_await response.next();
    // The response is a local of the coroutine and is destroyed as it ends, with most of the body
    // unread. The client itself lives on, so the closed connection comes from dropping the
    // response.
    co_return piece.has_value();
  };
  EXPECT_TRUE(awaitResult(body()));
  stallRelease.set();
  EXPECT_TRUE(clientGone.wait());
}

TEST_F(HttpClientTest, TimeLimitsEndATransferThatHearsNothing) {
  // The route sends not even a head, so both limits, the one on the whole transfer and the one on
  // silence, run out while send is awaited, and both give the same code.
  HttpRequest total = get(server.url("/silent"));
  total.totalTimeout = std::chrono::milliseconds(100);
  EXPECT_EQ(failureOf(client, total), UrlError::Code::timedOut);

  HttpRequest idle = get(server.url("/silent"));
  idle.idleTimeout = std::chrono::milliseconds(100);
  EXPECT_EQ(failureOf(client, idle), UrlError::Code::timedOut);
}

TEST_F(HttpClientTest, APinnedNameConnectsOnlyToItsAddresses) {
  // curl itself answers names under "localhost" with the loopback addresses: a pin must win.
  const std::string url = "http://pinned.localhost:" + std::to_string(server.port()) + "/hello";
  EXPECT_EQ(awaitResult(fetch(client, get(url))).status, 200);

  HttpRequest pinned = get(url);
  pinned.resolvePins = {{"pinned.localhost", server.port(), {"127.0.0.1"}}};
  EXPECT_EQ(awaitResult(fetch(client, pinned)).body, "hello there");

  // Nothing listens there: the server bound 127.0.0.1 alone.
  HttpRequest elsewhere = get(url);
  // Also a loopback address, so the refusal comes quickly from this machine. Falling back to the
  // name's usual address would have reached the server and succeeded.
  elsewhere.resolvePins = {{"pinned.localhost", server.port(), {"127.0.0.2"}}};
  EXPECT_EQ(failureOf(client, elsewhere), UrlError::Code::cannotConnectToHost);

  // The pin of one request answers no other request for the name.
  EXPECT_EQ(awaitResult(fetch(client, get(url))).status, 200);
  // Three of the four requests arrived: the two without a pin and the one pinned to 127.0.0.1.
  EXPECT_EQ(server.receivedCount(), 3u);
}

TEST_F(HttpClientTest, ConnectToSendsTheRequestElsewhereUnderTheURLsName) {
  HttpRequest request = get("http://clip.test/headers");
  // The URL names no port, so the entry has to match port 80, the default for http. The connection
  // goes to the test server's port while the Host header keeps the name from the URL.
  request.connectTo = {{"clip.test", 80, "127.0.0.1", server.port()}};
  const Reply reply = awaitResult(fetch(client, request));
  EXPECT_NE(reply.body.find("Host=clip.test\n"), std::string::npos) << reply.body;
}

TEST_F(HttpClientTest, ACookieJarCarriesCookiesBetweenItsRequestsOnly) {
  // The test keeps a share of the jar, so the cookies outlast the request that brought them.
  auto jar = std::make_shared<HttpCookieJar>();
  HttpRequest set = get(server.url("/set-cookie"));
  set.cookieJar = jar;
  awaitResult(fetch(client, set));

  HttpRequest withJar = get(server.url("/cookie"));
  withJar.cookieJar = jar;
  EXPECT_EQ(awaitResult(fetch(client, withJar)).body, "session=abc");
  // Same client, no jar: cookies belong to the jar a request carries and not to the client.
  EXPECT_EQ(awaitResult(fetch(client, get(server.url("/cookie")))).body, "");

  HttpRequest otherJar = get(server.url("/cookie"));
  otherJar.cookieJar = std::make_shared<HttpCookieJar>();
  EXPECT_EQ(awaitResult(fetch(client, otherJar)).body, "");
}

TEST_F(HttpClientTest, LoopbackNeverGoesThroughTheEnvironmentsProxy) {
  // A proxy that refuses every connection: a request sent through it fails.
  const char* previous = std::getenv("http_proxy");
  // Copied into a string, because the pointer getenv returned may no longer hold the old value
  // after setenv.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Either variable could exempt loopback by itself, and the test would then pass without the
  // client's own rule.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  EXPECT_EQ(awaitResult(fetch(client, get(server.url("/hello")))).status, 200);
  HttpRequest direct = get(server.url("/hello"));
  direct.proxy = HttpProxy::none;
  EXPECT_EQ(awaitResult(fetch(client, direct)).status, 200);
  // A name that is not loopback does take the proxy, and fails with it.
  HttpRequest proxied = get("http://clip.test/hello");
  // Without the proxy this would reach the running server and succeed, so the failure below shows
  // that the proxy was tried.
  proxied.connectTo = {{"clip.test", 80, "127.0.0.1", server.port()}};
  EXPECT_EQ(failureOf(client, proxied), UrlError::Code::cannotConnectToHost);

  // A variable that was not set before is removed again, not left behind with some value.
  if (saved) {
    setenv("http_proxy", saved->c_str(), 1);
  } else {
    unsetenv("http_proxy");
  }
}

// A certificate for 127.0.0.1 that no authority signed.
TEST(HttpClientTLS, AServerWhoseCertificateNoAuthoritySignedIsRefused) {
  SelfSignedCertificate identity;
  LocalHttpServer server(std::make_unique<httplib::SSLServer>(identity.certificate, identity.key), "https");
  server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("secret", "text/plain");
  });
  // No additional authorities are given, so the server's certificate has nothing to vouch for it.
  HttpClient client;
  EXPECT_EQ(failureOf(client, get(server.url("/hello"))), UrlError::Code::serverCertificateUntrusted);
  // The handshake failed before any request was made.
  EXPECT_EQ(server.receivedCount(), 0u);
}

// A server whose certificate a trusted authority made out to another host is told apart from one
// no authority vouches for, where the request goes without a proxy (a proxy's own certificate
// could be the one found wanting); the same certificate for the host asked is taken.
TEST(HttpClientTLS, ACertificateMadeOutToAnotherHostIsToldApartFromAnUntrustedOne) {
  SelfSignedCertificate other("other.test");
  SelfSignedCertificate own("articles.test");
  // The right host name, but left out of the trusted authorities below: it differs from the second
  // certificate in trust alone.
  SelfSignedCertificate stranger("articles.test");
  LocalHttpServer otherServer(std::make_unique<httplib::SSLServer>(other.certificate, other.key), "https");
  LocalHttpServer ownServer(std::make_unique<httplib::SSLServer>(own.certificate, own.key), "https");
  LocalHttpServer strangerServer(std::make_unique<httplib::SSLServer>(stranger.certificate, stranger.key),
                                 "https");
  for (LocalHttpServer* server : {&otherServer, &ownServer, &strangerServer}) {
    server->routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", "text/plain");
    });
  }
  HttpClient::Options options;
  // A self-signed certificate is its own authority, so listing it makes it trusted. The two PEM
  // texts are simply joined.
  options.trustedAuthorities = other.pem() + own.pem();
  HttpClient client(std::move(options));
  // The URL stays the same for all three servers and connectTo picks the one that answers, so the
  // name the certificate is checked against is always articles.test.
  const auto at = [](const LocalHttpServer& server, HttpProxy proxy) {
    HttpRequest request = get("https://articles.test:443/hello");
    request.connectTo = {{"articles.test", 443, "127.0.0.1", server.port()}};
    request.proxy = proxy;
    return request;
  };
  EXPECT_EQ(failureOf(client, at(ownServer, HttpProxy::none)), std::nullopt);
  EXPECT_EQ(failureOf(client, at(otherServer, HttpProxy::none)),
            UrlError::Code::serverCertificateHostMismatch);
  // Same server and certificate as in the check before; the proxy setting alone turns the mismatch
  // into the general code.
  EXPECT_EQ(failureOf(client, at(otherServer, HttpProxy::environment)),
            UrlError::Code::serverCertificateUntrusted);
  EXPECT_EQ(failureOf(client, at(strangerServer, HttpProxy::none)),
            UrlError::Code::serverCertificateUntrusted);
  // The refused servers saw no request because the handshake failed first; the one request counted
  // is the accepted one.
  EXPECT_EQ(otherServer.receivedCount(), 0u);
  EXPECT_EQ(strangerServer.receivedCount(), 0u);
  EXPECT_EQ(ownServer.receivedCount(), 1u);
}

// A body that ends before its Content-Length is a failed transfer, over TLS as over plain HTTP:
// what came of it is not the body.
TEST(HttpClientTLS, ABodyShorterThanItsLengthFailsTheTransfer) {
  SelfSignedCertificate own("articles.test");
  LocalHttpServer plain;
  LocalHttpServer secure(std::make_unique<httplib::SSLServer>(own.certificate, own.key), "https");
  for (LocalHttpServer* server : {&plain, &secure}) {
    server->routes().Get("/short", [](const httplib::Request&, httplib::Response& response) {
      // Complete JSON in itself, so a reader that ignored the length would take it for a whole
      // answer.
      const std::string body = R"({"content": " Article body"})";
      // The body has 28 bytes and 38 are announced. The provider writes all 28 when called at
      // offset 0; called again at offset 28 it returns false, which ends the response 10 bytes
      // short. It holds its own copy of the body since it runs after the handler has returned.
      response.set_content_provider(body.size() + 10, "application/json",
                                    [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset == 0) sink.write(body.data(), body.size());
                                      return offset == 0;
                                    });
    });
  }
  HttpClient::Options options;
  // The certificate is trusted so that the https case gets past the handshake and fails on the
  // body, as the http case does.
  options.trustedAuthorities = own.pem();
  HttpClient client(std::move(options));
  for (const auto& [scheme, server] :
       {std::pair<std::string, LocalHttpServer*>{"http", &plain}, {"https", &secure}}) {
    SCOPED_TRACE(scheme);
    HttpRequest request = get(scheme + "://articles.test/short");
    // The entry matches on the port as well, so it has to be the default one of the scheme: 443
    // for https, 80 for http.
    request.connectTo = {{"articles.test", scheme == "https" ? 443 : 80, "127.0.0.1", server->port()}};
    EXPECT_EQ(failureOf(client, request), UrlError::Code::networkConnectionLost);
  }
}

// The request's caller runs on a strand of a pool, as a race with a time limit runs it. Its
// transfer ends (a server that never answers, the request's own limit); the seam holds the I/O
// thread right after the end was delivered while the caller resumes, ends, and its pool is
// destroyed; only then does the I/O thread go on and release what the delivery used. Anything of
// the caller's strand left there would be read after it was freed (the sanitizer build tells).
TEST_F(HttpClientTest, ADeliveredEndLeavesNothingOfTheCallersExecutorToTheIOThread) {
  // The two latches set the order: the first says that the I/O thread is inside the hook, the
  // second keeps it there until the caller's pool is gone.
  Latch delivered;
  Latch executorGone;
  HttpClient::Options options;
  options.afterEndDelivered = [&] {
    delivered.set();
    EXPECT_TRUE(executorGone.wait());
  };
  auto seamed = std::make_unique<HttpClient>(std::move(options));
  auto pool = std::make_unique<asio::thread_pool>(2);
  Latch ended;
  std::optional<UrlError::Code> code;
  auto caller = [&]() -> asio::awaitable<void> {
    HttpRequest request = get(server.url("/silent"));
    // Far shorter than the 60 seconds of the race, so the transfer's own end is what resumes the
    // caller. The race's runtime_error is not caught below and would leave the code empty.
    request.totalTimeout = std::chrono::milliseconds(50);
    try {
      auto racing =
          raceWithTimeout(Clock::system(), std::chrono::seconds(60), seamed->send(std::move(request)),
                          std::make_exception_ptr(std::runtime_error("the limit passed")));
      co_await std::move(racing);
    } catch (const UrlError& error) {
      code = error.code();
    }
    // Set as the body's last act, though the coroutine's frame may still be winding up on the
    // pool; join below waits for that too.
    ended.set();
  };
  coSpawn(pool->get_executor(), caller);
  ASSERT_TRUE(delivered.wait());
  ASSERT_TRUE(ended.wait());
  pool->join();
  // The pool has to be destroyed while the I/O thread still waits in the hook; setting
  // executorGone any earlier would let the thread finish before there was anything freed to touch.
  pool.reset();
  executorGone.set();
  // Reset only after executorGone is set, since until then the client's I/O thread is held in the
  // hook.
  seamed.reset();
  EXPECT_EQ(code, UrlError::Code::timedOut);
}

TEST_F(HttpClientTest, DestroyingTheClientCancelsItsTransfers) {
  std::optional<UrlError::Code> code;
  {
    auto ownClient = std::make_unique<HttpClient>();
    asio::io_context io;
    auto body = [&]() -> asio::awaitable<void> {
      try {
        co_await ownClient->send(get(server.url("/silent")));
      } catch (const UrlError& error) {
        code = error.code();
      }
    };
    coSpawn(io.get_executor(), body);
    // Once the request has reached the server, the client goes.
    while (server.receivedCount() == 0) io.run_for(std::chrono::milliseconds(1));
    ownClient.reset();
    // The coroutine was suspended in send when the client went; this run resumes it with the
    // failure, so the code is set only after it.
    io.run();
  }
  EXPECT_EQ(code, UrlError::Code::cancelled);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
