// Every gated route, asked without a session on the browser listener and by an unclassified and an
// unknown client on the loopback listener: the gate answers, no statement runs on any of the
// library's connections and no content handler, summary call or embedding is reached. One row per route; a
// route served only by the browser listener says so.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/WebContentWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

struct GatedRoute {
  std::string method;
  std::string path;
  std::string body;
  bool loopback = true;  // also served by the loopback listener
};

const std::vector<GatedRoute>& gatedRoutes() {
  static const std::vector<GatedRoute> routes = {
      {"GET", "/api/sources", "", true},
      {"GET", "/api/items?page=2&pageSize=5", "", true},
      {"GET", "/api/search?q=report", "", true},
      {"POST", "/api/search", R"({"query":"report"})", true},
      {"GET", "/api/items/0b6c7a8e-0000-4000-8000-000000000001", "", true},
      {"POST", "/api/items/0b6c7a8e-0000-4000-8000-000000000001/star", R"({"starred":true})", true},
      {"POST", "/item/0b6c7a8e-0000-4000-8000-000000000001/star?starred=1", "", false},
      {"GET", "/api/summaries/daily/2024-05-01", "", true},
      {"GET", "/api/summaries/daypart/2024-05-01/morning", "", true},
      {"GET", "/api/chat/sessions?page=2", "", false},
      {"POST", "/api/chat/sessions", R"({"source":"all"})", false},
      {"GET", "/api/chat/sessions/1", "", false},
      {"POST", "/api/chat/sessions/1/messages", R"({"text":"hello"})", false},
      {"GET", "/api/chat/sessions/1/stream", "", false},
      {"POST", "/api/clip", R"({"url":"https://clip.test/"})", true},
      {"GET", "/api/clip/jobs/0b6c7a8e-0000-4000-8000-000000000001", "", true},
      {"GET", "/clip?url=https%3A%2F%2Fclip.test%2F", "", false},
      {"POST", "/clip", "url=https%3A%2F%2Fclip.test%2F", false},
      {"GET", "/clip/status?id=0b6c7a8e-0000-4000-8000-000000000001", "", false},
      {"GET", "/?q=report&page=2", "", false},
      {"GET", "/?source=folder:a", "", false},
      {"GET", "/item/0b6c7a8e-0000-4000-8000-000000000001?page=2&q=report", "", false},
      {"GET", "/original/1", "", true},
  };
  return routes;
}

class UnauthenticatedRoutesTest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  UnauthenticatedRoutesTest() { addStandardSources(); }

  HTTPRequest routeRequest(const GatedRoute& route, std::map<std::string, std::string> headers = {}) {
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

TEST_F(UnauthenticatedRoutesTest, TheBrowserGateAnswersWithoutTouchingTheLibrary) {
  traceConnections();
  for (const GatedRoute& route : gatedRoutes()) {
    const HTTPResponse answer = plain(browser(routeRequest(route)));
    if (route.path.starts_with("/api/")) {
      EXPECT_EQ(answer.statusCode, 401) << route.method << " " << route.path;
      EXPECT_EQ(answer.body, R"({"error":"Unauthorized"})") << route.path;
    } else {
      EXPECT_EQ(answer.statusCode, 302) << route.method << " " << route.path;
      EXPECT_EQ(answer.headers.at("Location"), "/login") << route.path;
    }
  }
  untraceConnections();
  EXPECT_EQ(statementsRun(), 0u);
  EXPECT_TRUE(handlers.calls.empty());
  EXPECT_TRUE(summaryCalls.empty());
  EXPECT_TRUE(embedded.empty());
}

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
    for (const GatedRoute& route : gatedRoutes()) {
      if (!route.loopback) continue;
      const HTTPResponse answer = plain(local(routeRequest(route, client.headers)));
      EXPECT_EQ(answer.statusCode, 403) << route.method << " " << route.path;
      EXPECT_EQ(answer.body, nlohmann::json({{"error", client.text}}).dump()) << route.path;
    }
  }
  untraceConnections();
  EXPECT_EQ(statementsRun(), 0u);
  EXPECT_TRUE(handlers.calls.empty());
  EXPECT_TRUE(summaryCalls.empty());
  EXPECT_TRUE(embedded.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
