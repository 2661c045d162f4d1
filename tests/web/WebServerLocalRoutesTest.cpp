// The loopback route table: the guard with its Host and Origin check, health before the client
// policy, each kind's routes and refusals, the 30 s limit where it applies, the settings the
// tables read, and the MCP connector's telemetry through the hand-off.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "web/WebRouteTableWorld.h"
#include "web/api/WebContentHandlers.h"
#include "web/server/WebServerConfig.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using World = testing_support::WebRouteTableWorld;

// The world is a protected base, so test bodies use its server, handlers, clock, manual executor
// and analytics by bare name. gtest builds a new fixture object for each test, so no calls,
// counters or clock time carry over.
class WebServerLocalRoutesTest : public testing::Test, protected World {};

// The four refusal texts differ only in the client they name and are compared whole, so a refusal
// meant for another client kind fails the test.
const std::string kUnclassifiedText =
    "This tessaro local API route is not available to unclassified local clients.";
const std::string kMCPText = "This tessaro local API route is not available to the MCP Connector.";
const std::string kRaycastText =
    "This tessaro local API route is not available to the tessaro Raycast Extension.";
const std::string kUnknownText = "This tessaro local API route is not available to unknown local clients.";

// dump() without an indent gives compact JSON with no spaces, which lets callers compare response
// bodies as exact strings.
std::string errorJSON(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

TEST_F(WebServerLocalRoutesTest, ForeignPeersAndForeignPagesAreForbiddenBeforeAnythingElse) {
  struct Case {
    // nullopt stands for a peer whose address is not known; the guard must treat it like a foreign
    // one.
    std::optional<IPAddress> from;
    std::map<std::string, std::string> headers;
  };
  // The rows break the peer, Host or Origin condition in turn. The last adds a known client marker
  // to a foreign peer: the answer must still be the guard's plain text, not a client policy's
  // JSON. Browsers send the Origin "null" for opaque origins such as sandboxed frames, so it must
  // not pass as no Origin at all.
  const std::vector<Case> cases = {
      {address("10.0.0.5"), {}},
      {std::nullopt, {}},
      {address("127.0.0.1"), {{"host", "evil.example:18765"}}},
      {address("127.0.0.1"), {{"origin", "null"}}},
      {address("10.0.0.5"), {{"x-zel-local-client", "mcp"}}},
  };
  for (const Case& c : cases) {
    const HTTPResponse answer = plain(local(request("GET", "/api/health", c.headers), c.from));
    EXPECT_EQ(answer.statusCode, 403);
    EXPECT_EQ(answer.body, "Forbidden");
    EXPECT_EQ(answer.headers.at("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(handlers.calls.empty());

  // Only the host part of Host decides: port 18765, port 18766 and no port at all pass alike. IPv6
  // hosts come in brackets, and the IPv4 loopback address is also recognised in its mapped form.
  for (const auto& host : {"127.0.0.1:18765", "localhost", "[::1]:18766", "[::ffff:127.0.0.1]:18765"}) {
    EXPECT_EQ(plain(local(request("GET", "/api/health", {{"host", host}}))).statusCode, 200) << host;
  }
  EXPECT_EQ(plain(local(request("GET", "/api/health"), address("::1"))).statusCode, 200);
  EXPECT_EQ(plain(local(request("GET", "/api/health"), address("::ffff:127.0.0.9"))).statusCode, 200);
}

TEST_F(WebServerLocalRoutesTest, AnUnclassifiedClientReachesOnlyTheHealthRoute) {
  const HTTPResponse health = plain(local(request("GET", "/api/health")));
  EXPECT_EQ(health.statusCode, 200);
  // The raw string needs the delimiter j because the version text ends in a parenthesis followed
  // by a quote, which would close a plain raw string early.
  EXPECT_EQ(health.body, R"j({"appVersion":"1.2 (45)","ok":true})j");

  const HTTPResponse items = plain(local(request("GET", "/api/items")));
  EXPECT_EQ(items.statusCode, 403);
  EXPECT_EQ(items.body, errorJSON(kUnclassifiedText));

  // For a client without a marker, 403 is kept for a path and method the table knows; a path
  // outside it gives 404.
  const HTTPResponse nope = plain(local(request("GET", "/nope")));
  EXPECT_EQ(nope.statusCode, 404);
  EXPECT_EQ(nope.body, "Not Found");
  // HEAD is not served as GET and so finds no route here, while the method's letter case does not
  // matter.
  EXPECT_EQ(plain(local(request("HEAD", "/api/health"))).statusCode, 404);
  EXPECT_EQ(plain(local(request("get", "/api/health"))).statusCode, 200);
  EXPECT_TRUE(handlers.calls.empty());
}

TEST_F(WebServerLocalRoutesTest, EachClientKindGetsItsRoutesAndItsOwnRefusal) {
  struct Case {
    std::string marker;
    std::string method;
    std::string path;
    int status;
    std::string body;  // the handler's call, or the refusal
  };
  // The stub handlers answer with their own name and path argument, so a 200 row also proves which
  // handler ran and what it was given. Markers are trimmed and matched without regard to case ("
  // MCP ", "Raycast"). The item route takes exactly one non-empty segment: "u-1" matches, while
  // "/api/items/" and "/api/items/a/b" are refused. For mcp even HEAD on the health path is a 403,
  // where an unmarked client gets 404.
  const std::vector<Case> cases = {
      {" MCP ", "GET", "/api/sources", 200, "handleSourcesAPI"},
      {"mcp", "get", "/api/items", 200, "handleItemsAPI"},
      {"mcp", "POST", "/api/search", 200, "handleSearchAPI"},
      {"mcp", "GET", "/api/items/u-1", 200, "itemAPIResponse u-1"},
      {"mcp", "POST", "/api/clip", 403, errorJSON(kMCPText)},
      {"mcp", "GET", "/api/summaries/daily/x", 403, errorJSON(kMCPText)},
      {"mcp", "GET", "/api/chat/sessions", 403, errorJSON(kMCPText)},
      {"mcp", "POST", "/api/items/u/star", 403, errorJSON(kMCPText)},
      {"mcp", "GET", "/api/items/", 403, errorJSON(kMCPText)},
      {"mcp", "GET", "/api/items/a/b", 403, errorJSON(kMCPText)},
      {"mcp", "HEAD", "/api/health", 403, errorJSON(kMCPText)},
      {"raycast", "GET", "/api/sources", 403, errorJSON(kRaycastText)},
      {"Raycast", "POST", "/api/clip", 200, "handleClipAPI"},
      {"raycast", "GET", "/api/summaries/daily/2025-03-03", 200, "handleDailySummaryAPI 2025-03-03"},
      {"raycast", "GET", "/api/search", 200, "handleSearchAPI"},
      {"foo", "GET", "/api/search", 403, errorJSON(kUnknownText)},
      {"foo", "GET", "/elsewhere", 404, "Not Found"},
  };
  for (const Case& c : cases) {
    const HTTPResponse answer = plain(local(request(c.method, c.path, {{"x-zel-local-client", c.marker}})));
    EXPECT_EQ(answer.statusCode, c.status) << c.marker << " " << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.marker << " " << c.method << " " << c.path;
  }
}

TEST_F(WebServerLocalRoutesTest, TheLoopbackClipRouteHasNoWriteLimit) {
  // The clock stands still and fifteen is more than the ten clip writes that use up an address's
  // allowance in consumeWriteRateLimit, so a limit applied on this route would refuse the last
  // ones.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(plain(local(request("POST", "/api/clip", {{"x-zel-local-client", "raycast"}}))).statusCode,
              200);
  }
}

TEST_F(WebServerLocalRoutesTest, ASilentHandlerIsCutOffAfterThirtySecondsExceptOnSearch) {
  // Both handlers answer only after 60 s of test clock, so the requests are started and left
  // pending instead of being run to their end.
  handlers.delay = 60s;
  const auto items = start(server->routeLocal(request("GET", "/api/items", {{"x-zel-local-client", "mcp"}}),
                                              address("127.0.0.1")));
  const auto search = start(server->routeLocal(request("GET", "/api/search", {{"x-zel-local-client", "mcp"}}),
                                               address("127.0.0.1")));
  // Both requests must reach their handlers before the clock moves, or their delays and the limit
  // would be counted from a later moment.
  manual.runUntilIdle();
  clock.advance(29s);
  manual.runUntilIdle();
  EXPECT_FALSE(items->finished);
  // 29 s + 1 s reaches the limit exactly, and the request ends at that point, not after it.
  clock.advance(1s);
  manual.runUntilIdle();
  ASSERT_TRUE(items->finished);
  const HTTPResponse timedOut = plain(items->get());
  EXPECT_EQ(timedOut.statusCode, 504);
  EXPECT_EQ(timedOut.body, R"({"error":"Request timed out."})");
  EXPECT_FALSE(search->finished);

  // At 30 s + 30 s the handler's own delay is over, so the search ends with its real answer.
  clock.advance(30s);
  manual.runUntilIdle();
  ASSERT_TRUE(search->finished);
  EXPECT_EQ(plain(search->get()).statusCode, 200);
}

TEST_F(WebServerLocalRoutesTest, AnMCPSearchThatFailsIsCountedBeforeItsAnswerAndSendsBothEvents) {
  handlers.statusByHandler["handleSearchAPI"] = 500;
  const HTTPResponse answer = plain(local(request("GET", "/api/search", {{"x-zel-local-client", "mcp"}})));
  EXPECT_EQ(answer.statusCode, 500);
  // The counters are read before any posted job has run, so they must have been raised by the time
  // the answer is ready. A failed search counts as a request and an error but not as a search.
  EXPECT_EQ(counter("analytics_mcp_requests_total"), 1);
  EXPECT_EQ(counter("analytics_mcp_errors_total"), 1);
  EXPECT_EQ(counter("analytics_mcp_searches_total"), 0);
  EXPECT_TRUE(analytics.events.empty());  // the events wait for their own jobs
  runPostedEvents();
  ASSERT_EQ(analytics.events.size(), 2u);
  EXPECT_EQ(analytics.events[0].kind, "mcp_request");
  EXPECT_EQ(analytics.events[1].kind, "mcp_failed");
  EXPECT_EQ(analytics.events[1].family, "search");
  EXPECT_EQ(analytics.events[1].statusCode, 500);

  // The connector's refused requests count too; nobody else's do.
  EXPECT_EQ(plain(local(request("POST", "/api/clip", {{"x-zel-local-client", "mcp"}}))).statusCode, 403);
  // The refused clip request takes the count from 1 to 2; the raycast, unmarked and health
  // requests below must leave it there.
  EXPECT_EQ(counter("analytics_mcp_requests_total"), 2);
  local(request("GET", "/api/search", {{"x-zel-local-client", "raycast"}}));
  local(request("GET", "/api/items"));
  local(request("GET", "/api/health"));
  EXPECT_EQ(counter("analytics_mcp_requests_total"), 2);
  EXPECT_EQ(postedEvents.size(), 2u);
  // None of the loopback requests in this test may show up in the web access counter.
  EXPECT_EQ(counter("analytics_web_access_local_requests_total"), 0);
}

TEST(WebServerConfigTest, LoadReadsTheCurrentSettingsWithTheirDefaults) {
  testing_support::TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  // Nothing has been stored in the new directory yet, so this is the set of defaults.
  EXPECT_EQ(WebServerConfig::load(defaults), (WebServerConfig{false, 8080, false}));

  defaults.setBool("webServerEnabled", true);
  defaults.setBool("webServerRemoteAccessEnabled", true);
  struct PortCase {
    // Wider than the port itself, so that values a 16-bit port cannot hold can be stored.
    std::int64_t stored;
    std::uint16_t loaded;
  };
  // Ports 1 to 65535 are kept and the rest become 8080. The range has to be checked before
  // narrowing: -1 cut to 16 bits would be 65535, which looks like a valid port.
  for (const PortCase& c : std::vector<PortCase>{
           {1, 1}, {9000, 9000}, {65535, 65535}, {0, 8080}, {-1, 8080}, {65536, 8080}, {4295032832, 8080}}) {
    defaults.setInteger("webServerPort", c.stored);
    const WebServerConfig config = WebServerConfig::load(defaults);
    EXPECT_EQ(config, (WebServerConfig{true, c.loaded, true})) << c.stored;
  }
  // A value of the wrong type falls back in the same way as a number out of range.
  defaults.setString("webServerPort", "not a number");
  EXPECT_EQ(WebServerConfig::load(defaults).port, 8080);
}

TEST(UnavailableWebContentHandlersTest, EveryAnswerIsServiceUnavailable) {
  UnavailableWebContentHandlers& handlers = UnavailableWebContentHandlers::shared();
  const HTTPHandlerResult stream = handlers.handleChatStreamSSE(1);
  // The result need not hold a plain response, and response() is then null, so the test stops here
  // before the pointer is used.
  ASSERT_NE(stream.response(), nullptr);
  EXPECT_EQ(stream.response()->statusCode, 503);
  EXPECT_EQ(stream.response()->body, "Service Unavailable");
  EXPECT_EQ(handlers.handleLoginPage(HTTPRequest{}).headers.at("Content-Type"), "text/plain; charset=utf-8");
}

TEST(WebServerRouteCensusTest, BothTablesListEachMethodAndPatternOnce) {
  for (const auto& routes : {WebServer::localRoutes(), WebServer::browserRoutes()}) {
    // Starting j at i + 1 compares each pair once and no route with itself.
    for (std::size_t i = 0; i < routes.size(); ++i) {
      for (std::size_t j = i + 1; j < routes.size(); ++j)
        EXPECT_FALSE(routes[i] == routes[j]) << routes[i].pattern;
    }
  }
  // The sizes are pinned, so adding or removing a route means changing the number here as well.
  EXPECT_EQ(WebServer::localRoutes().size(), 12u);
  EXPECT_EQ(WebServer::browserRoutes().size(), 35u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
