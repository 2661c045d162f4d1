/*
 * Checks how WebServer's static helpers sort and limit callers on the local machine. A marker text
 * becomes a client kind, the kind decides which method and path pairs are open, and a refused call
 * gets a 403 JSON answer worded for that kind. Other tests cover the protected paths, the family
 * label derived from a path, and the host and origin headers. The helpers are called directly with
 * plain values, so no server runs and no state passes between tests.
 */
#include "web/server/WebServer.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Kind = WebServer::LocalClientKind;

// Surrounding whitespace goes and letters are lower-cased before the marker is compared, so "
// RAYCAST-PRO\n" becomes the unknown kind holding "raycast-pro". A marker left empty by trimming
// counts as a missing one. The whole word must match: "mcp-v2" is not "mcp".
TEST(WebServerLocalClientKindTest, CleansTheMarkerBeforeNamingTheKind) {
  EXPECT_EQ(WebServer::localClientKind(std::nullopt), Kind::unclassified());
  EXPECT_EQ(WebServer::localClientKind(""), Kind::unclassified());
  EXPECT_EQ(WebServer::localClientKind(" \t\n"), Kind::unclassified());
  EXPECT_EQ(WebServer::localClientKind(" MCP "), Kind::bundledMCP());
  EXPECT_EQ(WebServer::localClientKind(" Raycast "), Kind::raycast());
  EXPECT_EQ(WebServer::localClientKind("mcp-v2"), Kind::unknown("mcp-v2"));
  EXPECT_EQ(WebServer::localClientKind(" RAYCAST-PRO\n"), Kind::unknown("raycast-pro"));

  // The marker each kind hands back gives the same kind again.
  for (const Kind& kind : {Kind::unclassified(), Kind::bundledMCP(), Kind::raycast(), Kind::unknown("x")}) {
    // Later tests pass markerText() back into localRouteIsAllowed, so a kind whose text read back
    // differently would be judged by another client's table.
    EXPECT_EQ(WebServer::localClientKind(kind.markerText()), kind);
  }
}

// One request with the answer expected from each client table. Clients without a marker and
// unknown ones share the last flag, so telling them apart would need another column.
struct RouteCase {
  std::string method;
  std::string path;
  bool mcp;
  bool raycast;
  bool other;  // no marker, or an unknown one
};

class WebServerLocalRouteTest : public ::testing::TestWithParam<RouteCase> {};

// The markers go in raw, as " Raycast " and "RAYCAST-PRO", so localRouteIsAllowed has to clean
// them itself before it picks a table.
TEST_P(WebServerLocalRouteTest, EachClientGetsItsOwnTable) {
  const RouteCase& c = GetParam();
  const std::string where = c.method + " " + c.path;
  EXPECT_EQ(WebServer::localRouteIsAllowed("mcp", c.method, c.path), c.mcp) << where;
  EXPECT_EQ(WebServer::localRouteIsAllowed(" Raycast ", c.method, c.path), c.raycast) << where;
  EXPECT_EQ(WebServer::localRouteIsAllowed(std::nullopt, c.method, c.path), c.other) << where;
  EXPECT_EQ(WebServer::localRouteIsAllowed("RAYCAST-PRO", c.method, c.path), c.other) << where;
}

// The known clients are matched on method and path together, the others on the path alone: POST
// "/api/health" is closed to mcp and raycast but open to the rest. An item path needs exactly one
// non-empty segment after "/api/items/", so "/api/items/abc" passes while "/api/items/" and
// "/api/items/abc/star" do not. Case names use the index because GoogleTest names cannot hold the
// slashes of a path.
INSTANTIATE_TEST_SUITE_P(
    Routes, WebServerLocalRouteTest,
    ::testing::Values(RouteCase{"GET", "/api/health", true, true, true},
                      RouteCase{"get", "/api/health", true, true, true},
                      RouteCase{"POST", "/api/health", false, false, true},
                      RouteCase{"GET", "/api/sources", true, false, false},
                      RouteCase{"GET", "/api/items", true, true, false},
                      // The method is upper-cased before the tables apply.
                      RouteCase{"get", "/api/items", true, true, false},
                      RouteCase{"GET", "/api/search", true, true, false},
                      RouteCase{"POST", "/api/search", true, true, false},
                      RouteCase{"GET", "/api/items/abc", true, true, false},
                      RouteCase{"GET", "/api/items/", false, false, false},
                      RouteCase{"GET", "/api/items/abc/star", false, false, false},
                      RouteCase{"POST", "/api/items/abc/star", false, false, false},
                      RouteCase{"POST", "/api/clip", false, true, false},
                      RouteCase{"GET", "/api/clip/jobs/7", false, false, false},
                      RouteCase{"GET", "/api/summaries/daily/2025-01-02", false, true, false},
                      RouteCase{"GET", "/api/summaries/daypart/2025-01-02/morning", false, false, false},
                      RouteCase{"GET", "/api/chat/sessions", false, false, false},
                      RouteCase{"GET", "/original/5", false, false, false},
                      RouteCase{"POST", "/api/auth/login", false, false, true},
                      RouteCase{"DELETE", "/api/auth/login", false, false, true},
                      RouteCase{"GET", "/api/auth/check", false, false, true},
                      RouteCase{"GET", "/somewhere/else", false, false, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(WebServerLocalRouteProtectionTest, ProtectsTheLibraryWhateverTheMethod) {
  for (const char* path :
       {"/api/sources", "/api/items", "/api/items/x", "/api/search", "/api/clip", "/api/clip/jobs/1",
        "/api/summaries/daily/d", "/api/chat/sessions/s", "/original/1"}) {
    EXPECT_TRUE(WebServer::localRouteIsProtected("GET", path)) << path;
    EXPECT_TRUE(WebServer::localRouteIsProtected("PATCH", path)) << path;
  }
  // Near misses that fix where protection ends: "/api/itemsx" shares the letters of "/api/items"
  // but not the segment, and "/api/chat" and "/original" lack the further segment their protected
  // forms have.
  for (const char* path : {"/api/health", "/api/auth/login", "/", "/api/itemsx", "/api/chat", "/original"}) {
    EXPECT_FALSE(WebServer::localRouteIsProtected("GET", path)) << path;
  }
}

// Checks the status and unpacks the error text. EXPECT_EQ does not end the function, so after a
// wrong status the text is still returned for the caller to compare. A body that cannot be decoded
// gives "<unreadable>", which fails that comparison without reading an empty optional.
std::string deniedMessage(const HTTPResponse& response) {
  EXPECT_EQ(response.statusCode, 403);
  const auto body = response.decodeJSON<WebServer::APIErrorResponse>();
  return body ? body->error : std::string("<unreadable>");
}

// The second argument replaces the standard text only if it has visible content; std::nullopt and
// a blank such as " \n" both select the wording for the kind.
TEST(WebServerLocalClientDeniedTest, TellsEachKindItsOwnText) {
  EXPECT_EQ(deniedMessage(WebServer::localClientDeniedResponse(Kind::unclassified(), std::nullopt)),
            "This tessaro local API route is not available to unclassified local clients.");
  EXPECT_EQ(deniedMessage(WebServer::localClientDeniedResponse(Kind::bundledMCP(), std::nullopt)),
            "This tessaro local API route is not available to the MCP Connector.");
  EXPECT_EQ(deniedMessage(WebServer::localClientDeniedResponse(Kind::raycast(), " \n")),
            "This tessaro local API route is not available to the tessaro Raycast Extension.");
  EXPECT_EQ(deniedMessage(WebServer::localClientDeniedResponse(Kind::unknown("raycast-pro"), std::nullopt)),
            "This tessaro local API route is not available to unknown local clients.");
  EXPECT_EQ(deniedMessage(WebServer::localClientDeniedResponse(Kind::raycast(), "Not here.")), "Not here.");
  // Comparing the raw body also fixes the wire form: a single "error" key and no added whitespace.
  EXPECT_EQ(WebServer::localClientDeniedResponse(Kind::bundledMCP(), std::nullopt).body,
            R"({"error":"This tessaro local API route is not available to the MCP Connector."})");
}

// Follows a client through the whole sequence: marker to kind, kind back to marker text for the
// route decision, and the same kind into the refusal, so decision and message must agree on the
// caller.
TEST(WebServerLocalClientDeniedTest, TheEdgeCasesOfTheClientTables) {
  // An unknown marker passes the auth check but not the items; its refusal names unknown clients.
  const Kind pro = WebServer::localClientKind("RAYCAST-PRO");
  EXPECT_TRUE(WebServer::localRouteIsAllowed(pro.markerText(), "GET", "/api/auth/check"));
  EXPECT_FALSE(WebServer::localRouteIsAllowed(pro.markerText(), "GET", "/api/items"));
  EXPECT_EQ(deniedMessage(WebServer::localClientDeniedResponse(pro, std::nullopt)),
            "This tessaro local API route is not available to unknown local clients.");
  // The MCP connector cannot clip.
  EXPECT_FALSE(WebServer::localRouteIsAllowed("mcp", "POST", "/api/clip"));
  // No marker: refused "/original/5" with the unclassified text.
  const Kind none = WebServer::localClientKind(std::nullopt);
  EXPECT_FALSE(WebServer::localRouteIsAllowed(none.markerText(), "GET", "/original/5"));
  EXPECT_EQ(deniedMessage(WebServer::localClientDeniedResponse(none, std::nullopt)),
            "This tessaro local API route is not available to unclassified local clients.");
}

// The label is a fixed word, so an id in the path does not reach it: "/api/items/u/star" gives
// just "item", while the list "/api/items" gives "items". Matching is case-sensitive, and
// "/api/chat" stays unknown although "/chat" and "/api/chat/sessions" are both "chat".
TEST(WebServerRouteFamilyTest, NamesTheFamilyNeverThePath) {
  const std::pair<const char*, const char*> cases[] = {{"/api/health", "health"},
                                                       {"/api/auth/login", "auth"},
                                                       {"/logout", "auth"},
                                                       {"/api/sources", "sources"},
                                                       {"/api/items", "items"},
                                                       {"/api/search", "search"},
                                                       {"/api/clip", "clip"},
                                                       {"/clip/status", "clip"},
                                                       {"/api/clip/jobs/4", "clip"},
                                                       {"/chat", "chat"},
                                                       {"/api/chat/sessions", "chat"},
                                                       {"/api/chat/sessions/x/stream", "chat"},
                                                       {"/", "page"},
                                                       {"/favicon.ico", "page"},
                                                       {"/api/items/u/star", "item"},
                                                       {"/item/u", "item"},
                                                       {"/api/summaries/daily/d", "summary"},
                                                       {"/original/3", "original"},
                                                       {"/static/app.js", "static"},
                                                       {"/API/health", "unknown"},
                                                       {"/api/chat", "unknown"},
                                                       {"", "unknown"}};
  for (const auto& [path, family] : cases) EXPECT_EQ(WebServer::safeRouteFamily(path), family) << path;
}

HTTPRequest requestWithHeaders(std::map<std::string, std::string> headers) {
  HTTPRequest request;
  request.method = "GET";
  request.path = "/api/items";
  request.headers = std::move(headers);
  return request;
}

// A missing host header passes, but one that is present and empty is refused, so the two cases
// must not be folded into one default.
TEST(WebServerLocalHostCheckTest, PassesOnlyLoopbackNamesAndNoOrigin) {
  EXPECT_TRUE(WebServer::localRequestHostIsAllowed(requestWithHeaders({})));
  for (const char* host : {"127.0.0.1:18765", "127.0.0.1", "localhost", "LOCALHOST:18765", "[::1]:18766",
                           "[::1]", "localhost:", "[::ffff:127.0.0.1]:18765", "[::FFFF:127.0.0.1]",
                           "[::ffff:7f00:1]:18765", "[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(WebServer::localRequestHostIsAllowed(requestWithHeaders({{"host", host}}))) << host;
  }
  for (const char* host : {"evil.example:18765", "evil.example", "127.0.0.1.evil.example",
                           "localhost.evil:80", "", "[::1", "[::1]x", "localhost:80x", "127.0.0.2:18765",
                           "::1", "[::2]:18765", "0.0.0.0:18765", "[::ffff:127.0.0.2]:18765",
                           "[::ffff:10.0.0.1]", "[127.0.0.1]", "[::1%lo]", "[]", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(WebServer::localRequestHostIsAllowed(requestWithHeaders({{"host", host}}))) << host;
  }
  // Any origin, even a sandboxed page's "null" and even beside a loopback host, is refused.
  EXPECT_FALSE(WebServer::localRequestHostIsAllowed(requestWithHeaders({{"origin", "null"}})));
  EXPECT_FALSE(WebServer::localRequestHostIsAllowed(
      requestWithHeaders({{"host", "127.0.0.1:18765"}, {"origin", "http://127.0.0.1:18765"}})));
}

}  // namespace
}  // namespace quorvel
