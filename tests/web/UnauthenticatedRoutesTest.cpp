// The census of both route tables, compared with the tables' own route lists, and every gated route
// asked without a session on the browser listener and by an unclassified and an unknown client on
// the loopback listener: the gate answers, no statement runs on any of the library's connections
// and no content handler, chat engine call, summary call or embedding is reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FakeChatEngine.h"
#include "web/WebContentWorld.h"
#include "web/chat/WebChatSessionHandlers.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// One row per route of the two tables: its pattern on each listener that serves it (empty where
// it is not served), a request that reaches it, and whether it is open without a session.
struct CensusRoute {
  std::string method;
  std::string browserPattern;
  std::string localPattern;
  // May carry a query after "?"; routeRequest splits it off, so the pattern is matched against the
  // part before it.
  std::string path;
  std::string body;
  // Rows that leave this out count as gated, so a newly added row is expected to be refused unless
  // it says otherwise.
  bool open = false;
};

// The table is built on the first call and handed out by reference afterwards. Row order is free,
// because censusRoutes sorts what it takes from here.
const std::vector<CensusRoute>& routeCensus() {
  const std::string uuid = "0b6c7a8e-0000-4000-8000-000000000001";
  static const std::vector<CensusRoute> routes = {
      // Open.
      {"GET", "/api/health", "/api/health", "/api/health", "", true},
      {"POST", "/api/auth/login", "", "/api/auth/login", "", true},
      {"POST", "/api/auth/logout", "", "/api/auth/logout", "", true},
      {"GET", "/api/auth/check", "", "/api/auth/check", "", true},
      {"GET", "/login", "", "/login", "", true},
      {"POST", "/login", "", "/login", "", true},
      {"POST", "/logout", "", "/logout", "", true},
      {"GET", "/static/styles.css", "", "/static/styles.css", "", true},
      {"GET", "/static/marked.min.js", "", "/static/marked.min.js", "", true},
      {"GET", "/static/app.js", "", "/static/app.js", "", true},
      {"GET", "/static/phosphor/{name}", "", "/static/phosphor/style.css", "", true},
      {"GET", "/favicon.ico", "", "/favicon.ico", "", true},
      // Behind the session gate or the loopback client policy.
      {"GET", "/api/sources", "/api/sources", "/api/sources", ""},
      {"GET", "/api/items", "/api/items", "/api/items?page=2&pageSize=5", ""},
      {"GET", "/api/search", "/api/search", "/api/search?q=report", ""},
      {"POST", "/api/search", "/api/search", "/api/search", R"({"query":"report"})"},
      {"GET", "/api/items/{uuid}", "/api/items/{id}", "/api/items/" + uuid, ""},
      {"POST", "/api/items/{uuid}/star", "/api/items/{id}/star", "/api/items/" + uuid + "/star",
       R"({"starred":true})"},
      {"POST", "/item/{uuid}/star", "", "/item/" + uuid + "/star?starred=1", ""},
      {"GET", "/api/summaries/daily/{dayKey}", "/api/summaries/daily/{dayKey}",
       "/api/summaries/daily/2024-05-01", ""},
      {"GET", "/api/summaries/daypart/{dayKey}/{part}", "/api/summaries/daypart/{dayKey}/{part}",
       "/api/summaries/daypart/2024-05-01/morning", ""},
      {"GET", "/api/chat/sessions", "", "/api/chat/sessions?page=2", ""},
      {"POST", "/api/chat/sessions", "", "/api/chat/sessions", R"({"source":"all"})"},
      {"GET", "/api/chat/sessions/{sessionId}", "", "/api/chat/sessions/1", ""},
      {"POST", "/api/chat/sessions/{sessionId}/messages", "", "/api/chat/sessions/1/messages",
       R"({"text":"hello"})"},
      {"GET", "/api/chat/sessions/{sessionId}/stream", "", "/api/chat/sessions/1/stream", ""},
      {"POST", "/api/clip", "/api/clip", "/api/clip", R"({"url":"https://clip.test/"})"},
      {"GET", "/api/clip/jobs/{jobId}", "/api/clip/jobs/{jobId}", "/api/clip/jobs/" + uuid, ""},
      {"GET", "/clip", "", "/clip?url=https%3A%2F%2Fclip.test%2F", ""},
      {"POST", "/clip", "", "/clip", "url=https%3A%2F%2Fclip.test%2F"},
      {"GET", "/clip/status", "", "/clip/status?id=" + uuid, ""},
      {"GET", "/chat", "", "/chat?sid=1", ""},
      {"GET", "/original/{itemId}", "/original/{itemId}", "/original/1", ""},
      {"GET", "/item/{uuid}", "", "/item/" + uuid + "?page=2&q=report", ""},
      {"GET", "/", "", "/?q=report&page=2&source=folder:a", ""},
  };
  return routes;
}

// Reduces the census to what one listener serves. The two patterns are kept apart because they can
// differ in more than presence: the item route is "/api/items/{uuid}" for the browser and
// "/api/items/{id}" on loopback, while "/chat" has an empty local pattern and drops out of the
// loopback list.
std::vector<WebServer::RouteDescription> censusRoutes(bool browser) {
  std::vector<WebServer::RouteDescription> described;
  for (const CensusRoute& route : routeCensus()) {
    const std::string& pattern = browser ? route.browserPattern : route.localPattern;
    if (!pattern.empty()) described.push_back({route.method, pattern});
  }
  // The method has to be part of the key: "/api/search" is there for GET and for POST, and
  // std::sort may leave equal keys in either order. sortedRoutes must use the same key, or equal
  // lists would compare as different.
  std::sort(described.begin(), described.end(), [](const auto& a, const auto& b) {
    return std::tie(a.pattern, a.method) < std::tie(b.pattern, b.method);
  });
  return described;
}

// Takes its list by value, so sorting works on a copy and the caller's list keeps its order.
std::vector<WebServer::RouteDescription> sortedRoutes(std::vector<WebServer::RouteDescription> routes) {
  std::sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) {
    return std::tie(a.pattern, a.method) < std::tie(b.pattern, b.method);
  });
  return routes;
}

// Whole sorted lists are compared, so a route missing on either side, listed twice or spelled
// differently fails here. A route added to a table therefore needs a census row, and that row
// brings it into the gate tests below unless it is marked open.
TEST(RouteCensus, TheCensusListsExactlyTheRoutesOfBothTables) {
  EXPECT_EQ(censusRoutes(true), sortedRoutes(WebServer::browserRoutes()));
  EXPECT_EQ(censusRoutes(false), sortedRoutes(WebServer::localRoutes()));
}

class UnauthenticatedRoutesTest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  // The body runs after the members declared further down are constructed, so the address of
  // withServer is already that of a live object.
  UnauthenticatedRoutesTest() {
    addStandardSources();
    // The program's chain: the server's members, then the chat routes, then the recording handlers.
    WebServer::RouteTableSinks sinks;
    sinks.handlers = &withServer;
    sinks.shortcutTokens = &tokens;
    sinks.analytics = &analytics;
    // Jobs are only collected in postedEvents; handling a request does not run them.
    sinks.postEvent = [this](std::function<void()> job) { postedEvents.push_back(std::move(job)); };
    server->setRouteTableSinks(std::move(sinks));
  }

  // Declared before chat, which keeps a pointer to it. The order of these four members matters:
  // each is built from the ones above it, and destruction runs the other way, so the outer links
  // of the chain go first.
  testing_support::FakeChatEngine engine;
  WebChatSessionHandlers chat{
      WebChatSessionHandlers::Options{&db.db(), &defaults, &engine, server.get(), &clock, manual.executor()}};
  // Puts the chat routes in front of the world's recording handlers; withServer then wraps the
  // result with the server's own members.
  WebContentHandlersWithChat withChat{handlers, chat};
  WebServerContentHandlers withServer{*server, &withChat};

  // Turns a census row into a request. For "/api/items?page=2&pageSize=5" the path becomes
  // "/api/items" and the query holds page and pageSize; a row without "?" keeps the path and query
  // that request() gave it.
  HTTPRequest routeRequest(const CensusRoute& route, std::map<std::string, std::string> headers = {}) {
    HTTPRequest value = request(route.method, route.path, std::move(headers));
    const auto question = route.path.find('?');
    if (question != std::string::npos) {
      value.path = route.path.substr(0, question);
      value.query = WebServer::parseFormURLEncoded(std::string_view(route.path).substr(question + 1));
    }
    value.body = route.body;
    return value;
  }
};

// Two forms of refusal are expected, chosen by the path: "/api/items/.../star" gets a 401 with a
// JSON error, while the page form "/item/.../star" gets a 302 to the login page. Tracing has to
// start before the first request and end after the last one for the statement count to cover them
// all.
TEST_F(UnauthenticatedRoutesTest, TheBrowserGateAnswersWithoutTouchingTheLibrary) {
  traceConnections();
  for (const CensusRoute& route : routeCensus()) {
    if (route.open || route.browserPattern.empty()) continue;
    // No headers are passed, so the request carries no session.
    const HTTPResponse answer = plain(browser(routeRequest(route)));
    if (route.path.starts_with("/api/")) {
      EXPECT_EQ(answer.statusCode, 401) << route.method << " " << route.path;
      EXPECT_EQ(answer.body, R"({"error":"Unauthorized"})") << route.path;
    } else {
      EXPECT_EQ(answer.statusCode, 302) << route.method << " " << route.path;
      EXPECT_EQ(answer.headers.at("Location"), "/login") << route.path;
    }
  }
  // The timeline and item pages with their query options are behind the gate too.
  for (const std::string path : {"/?q=report&page=2", "/?source=folder:a",
                                 "/item/0b6c7a8e-0000-4000-8000-000000000001?page=2&q=report"}) {
    // The patterns can stay empty here, since routeRequest reads only the method, path and body of
    // the row.
    const HTTPResponse answer = plain(browser(routeRequest(CensusRoute{"GET", "", "", path, ""})));
    EXPECT_EQ(answer.statusCode, 302) << path;
    EXPECT_EQ(answer.headers.at("Location"), "/login") << path;
  }
  untraceConnections();
  // The count is a total over the requests above, so a failure tells that some route reached the
  // library but not which one.
  EXPECT_EQ(statementsRun(), 0u);
  EXPECT_TRUE(handlers.calls.empty());
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(summaryCalls.empty());
  EXPECT_TRUE(embedded.empty());
}

// The two kinds of client differ in one header: the first sends no client name, the second a name
// the policy does not know. Both get status 403, and only the text tells them apart.
TEST_F(UnauthenticatedRoutesTest, UnclassifiedAndUnknownLoopbackClientsAreRefusedWithoutTouchingTheLibrary) {
  struct Client {
    std::map<std::string, std::string> headers;
    std::string text;
  };
  const std::vector<Client> clients = {
      {{}, "This tessaro local API route is not available to unclassified local clients."},
      {{{"x-zel-local-client", "someone-else"}},
       "This tessaro local API route is not available to unknown local clients."},
  };
  traceConnections();
  for (const Client& client : clients) {
    for (const CensusRoute& route : routeCensus()) {
      // Leaves out "/api/health", the one open route on this listener, and the rows served to the
      // browser alone, such as "/chat".
      if (route.open || route.localPattern.empty()) continue;
      const HTTPResponse answer = plain(local(routeRequest(route, client.headers)));
      // Holds for "/original/1" as well: unlike the browser gate, this listener does not redirect
      // paths outside "/api/".
      EXPECT_EQ(answer.statusCode, 403) << route.method << " " << route.path;
      EXPECT_EQ(answer.body, nlohmann::json({{"error", client.text}}).dump()) << route.path;
    }
  }
  untraceConnections();
  EXPECT_EQ(statementsRun(), 0u);
  EXPECT_TRUE(handlers.calls.empty());
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(summaryCalls.empty());
  EXPECT_TRUE(embedded.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
