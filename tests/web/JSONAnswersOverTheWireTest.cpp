// JSON answers as a client receives them: built by the one JSON builder in a route, written by the
// connection handler, read back off a real socket on 127.0.0.1. The bytes of the body, the status
// line and the headers are all the client ever sees.
#include "web/http/HTTPConnectionHandler.h"

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "support/DriveManualExecutor.h"
#include "support/RawTcpClient.h"
#include "web/http/HTTPResponse.h"
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::driveUntil;
using testing_support::RawTcpClient;

// One listener whose route answers with what the test sets.
class JSONRouteWorld {
 public:
  // Sets both handlers before start, so neither the ready state nor a connection can come before
  // there is something to take it. The executor is driven by hand, so the constructor runs it
  // until the listener is ready; from then on fetch can ask for the port.
  JSONRouteWorld() {
    listener_.setStateHandler([this](platform::TcpListener::State state, std::error_code) {
      ready_ = state == platform::TcpListener::State::ready;
    });
    listener_.setNewConnectionHandler([this](std::shared_ptr<platform::TcpConnection> connection) {
      HTTPConnectionHandler::make(std::move(connection), executor.executor(), clock,
                                  [this](HTTPRequest, std::optional<IPAddress>) { return answer(this); })
          ->start();
    });
    listener_.start();
    EXPECT_TRUE(driveUntil(executor, [this] { return ready_; }));
  }
  // Work still queued may refer to this world, so it runs out while the members are alive.
  ~JSONRouteWorld() { executor.runUntilIdle(); }

  // Everything the client received for one GET.
  std::string fetch() {
    RawTcpClient client("127.0.0.1", listener_.port());
    // The path does not matter here: answer ignores the request and returns what route builds.
    client.send("GET /api/sources HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The server closes the connection after its answer, so a closed client has received all of
    // it.
    EXPECT_TRUE(driveUntil(executor, [&] { return client.closed(); }));
    return client.received();
  }

  platform::ManualExecutor executor;
  platform::ManualClock clock{executor};
  platform::SerialQueue queue{"qiv.quorvel.webserver.listener", executor};
  // Has to be set before fetch, as calling an empty std::function throws.
  std::function<HTTPResponse()> route;

 private:
  // Takes the world as a parameter, so the coroutine's frame holds the pointer itself and does not
  // depend on the lambda that started it.
  static asio::awaitable<HTTPHandlerResult> answer(JSONRouteWorld* world) { co_return world->route(); }

  // Port 0 lets the system pick a free port. Declared after the executor and queue, the listener
  // is destroyed before them.
  platform::TcpListener listener_{queue, asio::ip::make_address("127.0.0.1"), 0};
  bool ready_ = false;
};

// The complete head with its headers in alphabetical order. The answers are compared whole, so an
// added header or a changed order fails every case.
std::string jsonHead(const std::string& statusLine, std::size_t length,
                     const std::string& cacheControl = "no-store",
                     const std::string& contentType = "application/json; charset=utf-8") {
  return statusLine + "\r\nCache-Control: " + cacheControl +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: " + contentType + "\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}

TEST(JSONAnswersOverTheWireTest, EveryJSONAnswerHasOneShapeOnTheWire) {
  WebServer::APITimelineItem scored;
  scored.stableUUID = "u";
  // JSON has no way to write NaN, so this one score, nested in a day's section, makes the whole
  // answer impossible to encode.
  scored.relevanceScore = std::numeric_limits<double>::quiet_NaN();
  WebServer::APITimelineResponse withNaN;
  withNaN.days = {{"2025-01-01", "Today", {{"Morning", "6–12", 6, 12, {scored}}}}};

  struct Case {
    std::string name;
    std::function<HTTPResponse()> route;
    std::string expected;
  };
  const std::string unauthorized = R"({"error":"Unauthorized"})";
  // Keys are sorted by name, not in the order of the struct's fields. Each "/" is written as "\/",
  // so the two slashes in the namespace add two bytes to Content-Length.
  const std::string sources =
      R"([{"displayName":"Notes","id":3,"isActive":true,"namespace":"\/notes\/a.md","type":"folder"}])";
  const std::vector<Case> cases = {
      {"error body", [] { return HTTPResponse::json(WebServer::APIErrorResponse{"Unauthorized"}, 401, {}); },
       jsonHead("HTTP/1.1 401 Unauthorized", unauthorized.size()) + unauthorized},
      {"sources in key order, slashes escaped",
       [] {
         return HTTPResponse::json(
             std::vector<WebServer::APISource>{{3, "folder", "/notes/a.md", "Notes", true}}, 200, {});
       },
       jsonHead("HTTP/1.1 200 OK", sources.size()) + sources},
      {"no sources", [] { return HTTPResponse::json(std::vector<WebServer::APISource>{}, 200, {}); },
       jsonHead("HTTP/1.1 200 OK", 2) + "[]"},
      {"a NaN score leaves status and headers and no body",
       [&] { return HTTPResponse::json(withNaN, 200, {}); }, jsonHead("HTTP/1.1 200 OK", 0)},
      {"the caller's Content-Type and Cache-Control win",
       [] {
         // Both headers given here replace the defaults, and neither may appear twice.
         return HTTPResponse::json(
             WebServer::APIErrorResponse{"Unauthorized"}, 401,
             {{"Content-Type", "application/problem+json"}, {"Cache-Control", "max-age=5"}});
       },
       jsonHead("HTTP/1.1 401 Unauthorized", unauthorized.size(), "max-age=5", "application/problem+json") +
           unauthorized},
  };
  JSONRouteWorld world;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The previous connection has closed by now, so changing the route cannot affect an earlier
    // answer.
    world.route = test.route;
    EXPECT_EQ(world.fetch(), test.expected);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
