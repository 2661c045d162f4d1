// The browser route table: the address filter with the remote-access switch read at each request,
// the open routes, the session gate, the Shortcut clip token, the gated rows with their id checks,
// write limits and wrong-method answers, the style sheet, and web-access telemetry.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/WebRouteTableWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using World = testing_support::WebRouteTableWorld;

class WebServerBrowserRoutesTest : public testing::Test, protected World {
 protected:
  // A logged-in session's bearer header.
  std::map<std::string, std::string> session() {
    // The login happens at the first call and its token is kept, so a test that calls this twice
    // goes on with one session. Tests of the open routes call it late or not at all, to stay
    // without a session.
    if (token_.empty()) {
      storePassword();
      token_ = loggedInToken(address("192.168.1.20"));
    }
    return {{"authorization", "Bearer " + token_}};
  }

  std::string token_;
};

TEST_F(WebServerBrowserRoutesTest, TheAddressFilterReadsTheRemoteAccessSwitchAtEachRequest) {
  const HTTPResponse refused = plain(browser(request("GET", "/api/health"), address("100.64.0.1")));
  EXPECT_EQ(refused.statusCode, 403);
  EXPECT_EQ(refused.body, "Forbidden");
  EXPECT_EQ(refused.headers.at("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain(browser(request("GET", "/api/health"), address("fd7a:115c:a1e0::1"))).statusCode, 403);

  // The same server object goes on, with no restart and no apply of the settings between the two
  // halves. A filter that kept the switch from its construction would still answer 403 here.
  defaults.setBool("webServerRemoteAccessEnabled", true);
  EXPECT_EQ(plain(browser(request("GET", "/api/health"), address("100.64.0.1"))).statusCode, 200);
  EXPECT_EQ(plain(browser(request("GET", "/api/health"), address("fd7a:115c:a1e0::1"))).statusCode, 200);

  for (const char* from : {"8.8.8.8", "::ffff:8.8.8.8", "2001:db8::1"}) {
    EXPECT_EQ(plain(browser(request("GET", "/api/health"), address(from))).statusCode, 403) << from;
  }
  // A peer whose address is unknown is refused even with the switch on, so a missing address never
  // counts as a local one.
  EXPECT_EQ(plain(browser(request("GET", "/api/health"), std::nullopt)).statusCode, 403);
  defaults.setBool("webServerRemoteAccessEnabled", false);
  EXPECT_EQ(plain(browser(request("GET", "/api/health"), address("100.64.0.1"))).statusCode, 403);
  // fd00::1 is a unique local address and passes with the switch off, yet fd7a:115c:a1e0::1 from
  // the same fd00::/8 block was refused above. The filter therefore has to tell the Tailscale
  // range apart from the private range around it.
  EXPECT_EQ(plain(browser(request("GET", "/api/health"), address("fd00::1"))).statusCode, 200);
  // The health answer comes from the table itself, so neither the 200s nor the 403s may leave a
  // recorded call.
  EXPECT_TRUE(handlers.calls.empty());
}

TEST_F(WebServerBrowserRoutesTest, WithoutASessionOnlyTheOpenRoutesAnswer) {
  const HTTPResponse items = plain(browser(request("GET", "/api/items")));
  EXPECT_EQ(items.statusCode, 401);
  EXPECT_EQ(items.body, R"({"error":"Unauthorized"})");

  // The gate answers a page with a redirect, where the API path above got a JSON 401. HEAD / is
  // redirected too, although GET / answers below: the open row for "/" matches GET alone.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/chat"}, {"HEAD", "/"}}) {
    const HTTPResponse redirect = plain(browser(request(method, path)));
    EXPECT_EQ(redirect.statusCode, 302) << path;
    // The whole map is compared, so an extra header fails as well. The no-store set matters
    // because a browser that kept this redirect could go on showing the login page after a login.
    EXPECT_EQ(redirect.headers, (HTTPHeaders{{"Location", "/login"},
                                             {"Cache-Control", "no-store"},
                                             {"Pragma", "no-cache"},
                                             {"Expires", "0"}}));
    EXPECT_TRUE(redirect.body.empty());
  }
  EXPECT_EQ(plain(browser(request("GET", "/"))).body, "handleIndex");
  EXPECT_EQ(plain(browser(request("GET", "/login"))).body, "handleLoginPage");
  // The lower-case method must match the same row as POST, and the handler is given the client's
  // address.
  EXPECT_EQ(plain(browser(request("post", "/login"))).body, "handleLoginForm 192.168.1.20");
  EXPECT_EQ(plain(browser(request("POST", "/logout"))).body, "handleLogoutRedirect");
  EXPECT_EQ(plain(browser(request("GET", "/static/styles.css"))).statusCode, 200);
  EXPECT_EQ(plain(browser(request("GET", "/api/health"))).statusCode, 200);
  EXPECT_EQ(plain(browser(request("POST", "/api/auth/logout"))).body, R"({"ok":true})");
  // No page files in the test resources: the server's own asset handlers answer.
  server->setResourcesDirectory(dir.path());
  // A 404 in place of the gate's 302 shows that this asset path is open without a session even
  // when the file does not exist.
  EXPECT_EQ(plain(browser(request("GET", "/static/phosphor/nothing.woff2"))).statusCode, 404);

  // The check route is open and gives its own 401. The body {"ok":false} tells it from the gate's
  // {"error":"Unauthorized"}, which would mean the route had been closed by mistake.
  const HTTPResponse check = plain(browser(request("GET", "/api/auth/check")));
  EXPECT_EQ(check.statusCode, 401);
  EXPECT_EQ(check.body, R"({"ok":false})");
  const HTTPResponse checked = plain(browser(request("GET", "/api/auth/check", session())));
  EXPECT_EQ(checked.statusCode, 200);
  EXPECT_EQ(checked.body, R"({"ok":true})");
}

TEST_F(WebServerBrowserRoutesTest, TheShortcutTokenOpensTheClipRouteAloneAndSpendsClipWrites) {
  const std::string token = tokens.generateAndSaveToken();
  const std::map<std::string, std::string> bearer = {{"authorization", "Bearer " + token}};
  // Ten clips use up the whole allowance of the minute. The clock does not move, so the eleventh
  // falls into the same minute and gets the 429.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(plain(browser(request("POST", "/api/clip", bearer))).body, "handleClipAPI");
  }
  const HTTPResponse limited = plain(browser(request("POST", "/api/clip", bearer)));
  EXPECT_EQ(limited.statusCode, 429);
  // The count stays at ten because the limit is applied before the handler runs.
  EXPECT_EQ(handlers.calls.size(), 10u);

  // Anywhere else the clip token is worth no more than no session: the API path gives 401 and the
  // page path a redirect. POST /clip starts a clip too, but it is the browser form and not the
  // Shortcut route.
  EXPECT_EQ(plain(browser(request("GET", "/api/items", bearer))).statusCode, 401);
  EXPECT_EQ(plain(browser(request("POST", "/clip", bearer))).statusCode, 302);
  // The token has the right prefix but a wrong value. It gets 401 although this address has no
  // clip writes left, so the token is judged before the limit is looked at.
  const std::map<std::string, std::string> wrong = {
      {"authorization", "Bearer tessaro_clip_" + std::string(43, 'A')}};
  EXPECT_EQ(plain(browser(request("POST", "/api/clip", wrong))).statusCode, 401);
  EXPECT_TRUE(WebServer::isShortcutClipRoute("post", "/api/clip"));
  // The check passed in accepts any token, so the false can come from the method alone. The route
  // test has to hold whatever the token store says.
  EXPECT_FALSE(WebServer::authorizesShortcutToken("GET", "/api/clip", token,
                                                  [](std::optional<std::string_view>) { return true; }));
}

TEST_F(WebServerBrowserRoutesTest, WithASessionEachRowReachesItsHandler) {
  const auto headers = session();
  struct Case {
    std::string method;
    std::string path;
    std::string call;
  };
  // The rows also fix how paths are read. Empty segments are dropped, so /api/items//u//star gives
  // the id u; a trailing slash and a plus sign are accepted, so /api/chat/sessions/+5/ gives 5;
  // and "get" matches as GET does. Two rows spend clip writes, well within the ten a minute
  // allows.
  const std::vector<Case> cases = {
      {"GET", "/api/sources", "handleSourcesAPI"},
      {"GET", "/api/items", "handleItemsAPI"},
      {"get", "/api/search", "handleSearchAPI"},
      {"POST", "/api/search", "handleSearchAPI"},
      {"POST", "/api/items/u/star", "handleItemStarAPI u"},
      {"POST", "/api/items//u//star", "handleItemStarAPI u"},
      {"GET", "/api/items/u", "itemAPIResponse u"},
      {"GET", "/api/summaries/daily/2025-03-03", "handleDailySummaryAPI 2025-03-03"},
      {"GET", "/api/summaries/daypart/2025-03-03/morning", "handleDaypartSummaryAPI 2025-03-03 morning"},
      {"POST", "/api/clip", "handleClipAPI"},
      {"GET", "/api/chat/sessions", "handleChatSessionsListAPI"},
      {"POST", "/api/chat/sessions", "handleChatSessionCreateAPI"},
      {"GET", "/api/chat/sessions/5", "handleChatSessionGetAPI 5"},
      {"GET", "/api/chat/sessions/+5/", "handleChatSessionGetAPI 5"},
      {"POST", "/api/chat/sessions/5/messages", "handleChatMessageSendAPI 5"},
      {"GET", "/api/clip/jobs/j1", "handleClipJobAPI j1"},
      {"GET", "/clip", "handleClipPage"},
      {"GET", "/chat", "handleChatPage"},
      {"POST", "/clip", "handleClipStart"},
      {"GET", "/clip/status", "handleClipStatusPage"},
      {"GET", "/original/42", "handleOriginalFile 42"},
      {"POST", "/item/u/star", "handleItemStarRedirect u"},
      {"GET", "/item/u", "handleItemPage u"},
  };
  for (const Case& c : cases) {
    const HTTPResponse answer = plain(browser(request(c.method, c.path, headers)));
    EXPECT_EQ(answer.statusCode, 200) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.call) << c.method << " " << c.path;
  }

  // The stream row stands apart because it answers with the streaming kind of result, which has no
  // whole body to compare. The handler is identified through the last recorded call instead.
  const HTTPHandlerResult stream = browser(request("GET", "/api/chat/sessions/7/stream", headers));
  ASSERT_NE(stream.streaming(), nullptr);
  EXPECT_EQ(WebServer::statusCode(stream), 200);
  EXPECT_EQ(handlers.calls.back(), "handleChatStreamSSE 7");
}

TEST_F(WebServerBrowserRoutesTest, WithASessionTheTableGivesItsFixedAnswers) {
  const auto headers = session();
  // A known path with a wrong method gives 405 and names the methods that would work in Allow. The
  // wrong-method rows in the list further down give 404 instead, so each path's choice is part of
  // the contract.
  const HTTPResponse search = plain(browser(request("PUT", "/api/search", headers)));
  EXPECT_EQ(search.statusCode, 405);
  EXPECT_EQ(search.body, R"({"error":"Method Not Allowed"})");
  EXPECT_EQ(search.headers.at("Allow"), "GET, POST");
  EXPECT_EQ(plain(browser(request("DELETE", "/api/chat/sessions", headers))).headers.at("Allow"),
            "GET, POST");

  const HTTPResponse apiStar = plain(browser(request("GET", "/api/items/u/star", headers)));
  EXPECT_EQ(apiStar.statusCode, 405);
  EXPECT_EQ(apiStar.body, R"({"error":"Method Not Allowed"})");
  EXPECT_EQ(apiStar.headers.at("Allow"), "POST");

  // The form's star path refuses in plain text where the API path refuses in JSON, so the error
  // format follows the path and not the session.
  const HTTPResponse formStar = plain(browser(request("GET", "/item/u/star", headers)));
  EXPECT_EQ(formStar.statusCode, 405);
  EXPECT_EQ(formStar.body, "Method Not Allowed");
  EXPECT_EQ(formStar.headers.at("Allow"), "POST");
  EXPECT_EQ(formStar.headers.at("Content-Type"), "text/plain; charset=utf-8");

  // A session id or file number must be a positive integer, so 0, -1, abc and x end here and not
  // in a handler. Some known paths give 404 for a wrong method, such as DELETE on a chat session.
  // HEAD / is a 404 with a session, where it was a redirect without one.
  const std::vector<std::pair<std::string, std::string>> notFound = {
      {"GET", "/api/chat/sessions/0"},
      {"GET", "/api/chat/sessions/-1"},
      {"GET", "/api/chat/sessions/abc"},
      {"DELETE", "/api/chat/sessions/5"},
      {"GET", "/api/chat/sessions/5/other"},
      {"GET", "/api/chat/sessions/5/stream/x"},
      {"GET", "/api/chat/sessions/5/messages"},
      {"GET", "/chat/"},
      {"HEAD", "/"},
      {"OPTIONS", "/api/items"},
      {"GET", "/original/0"},
      {"GET", "/original/x"},
      {"GET", "/api/items/a/b"},
      {"GET", "/item/"},
      {"GET", "/nothing"},
  };
  for (const auto& [method, path] : notFound) {
    const HTTPResponse answer = plain(browser(request(method, path, headers)));
    EXPECT_EQ(answer.statusCode, 404) << method << " " << path;
    EXPECT_EQ(answer.body, "Not Found") << method << " " << path;
  }
  // Every answer above was made by the table, so a row that let a bad id through to its handler
  // would show here.
  EXPECT_TRUE(handlers.calls.empty());
}

TEST_F(WebServerBrowserRoutesTest, TheEleventhClipOfAMinuteIsRefusedBeforeItsHandler) {
  const auto headers = session();
  // The API and the form share one allowance: five rounds of two make ten writes. Separate counts
  // would stand at five each, and the next request would pass.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(plain(browser(request("POST", "/api/clip", headers))).statusCode, 200);
    EXPECT_EQ(plain(browser(request("POST", "/clip", headers))).statusCode, 200);
  }
  // The ten writes were made at 0 s. At 20 s, 60 - 20 = 40 seconds of the minute remain, which
  // both the message and Retry-After must say.
  at(20);
  const HTTPResponse api = plain(browser(request("POST", "/api/clip", headers)));
  EXPECT_EQ(api.statusCode, 429);
  EXPECT_EQ(api.body, R"({"error":"Too many requests. Try again in 40s."})");
  EXPECT_EQ(api.headers.at("Retry-After"), "40");
  const HTTPResponse form = plain(browser(request("POST", "/clip", headers)));
  // The page's type is compared with that of the server's own helper, so this test asks that the
  // two agree and does not fix the text of the type itself.
  const HTTPResponse expected = WebServer::rateLimitedHTMLResponse(40);
  EXPECT_EQ(form.statusCode, 429);
  EXPECT_EQ(form.headers.at("Retry-After"), "40");
  EXPECT_EQ(form.headers.at("Content-Type"), expected.headers.at("Content-Type"));
  EXPECT_NE(form.body.find("Too Many Requests"), std::string::npos);
  EXPECT_EQ(handlers.calls.size(), 10u);

  // Another address has its own count.
  EXPECT_EQ(plain(browser(request("POST", "/api/clip", headers), address("192.168.1.21"))).statusCode, 200);
}

TEST_F(WebServerBrowserRoutesTest, OnlyTheChatWritesAreCountedAgainstTheirBuckets) {
  const auto headers = session();
  // Twenty-five reads are more than the twenty writes a bucket allows. They all pass, and they
  // leave the allowance for creating sessions on the same path untouched.
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(plain(browser(request("GET", "/api/chat/sessions", headers))).statusCode, 200);
  }
  // Twenty creations and twenty messages pass side by side, so the two have separate buckets. A
  // shared bucket of twenty would refuse from the eleventh round on.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(plain(browser(request("POST", "/api/chat/sessions", headers))).statusCode, 200);
    EXPECT_EQ(plain(browser(request("POST", "/api/chat/sessions/3/messages", headers))).statusCode, 200);
  }
  const HTTPResponse create = plain(browser(request("POST", "/api/chat/sessions", headers)));
  EXPECT_EQ(create.statusCode, 429);
  EXPECT_EQ(create.headers.at("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(plain(browser(request("POST", "/api/chat/sessions/3/messages", headers))).statusCode, 429);
  // The stars still pass with both chat buckets used up, so they are charged to neither.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plain(browser(request("POST", "/api/items/u/star", headers))).statusCode, 200);
  }
  // 25 reads, 40 chat writes and 3 stars make 68; the two refused writes reached no handler.
  EXPECT_EQ(handlers.calls.size(), 68u);
}

TEST_F(WebServerBrowserRoutesTest, TheStylesheetIsServedNeverCached) {
  const HTTPResponse sheet = plain(browser(request("GET", "/static/styles.css")));
  EXPECT_EQ(sheet.statusCode, 200);
  EXPECT_EQ(sheet.headers, (HTTPHeaders{{"Content-Type", "text/css; charset=utf-8"},
                                        {"Cache-Control", "no-store"},
                                        {"Pragma", "no-cache"},
                                        {"Expires", "0"}}));
  // These are samples of colours, selectors and widths, so rules may be added to the sheet freely,
  // while renaming one of these breaks the test.
  for (const char* needle : {"#0b0b0c", ".timeline-detail", ".timeline-layout", ".timeline-item-link.active",
                             "1200px", "900px", ".chat-view-chat", ".source-icon-youtube", "#ff5a5a"}) {
    EXPECT_NE(sheet.body.find(needle), std::string::npos) << needle;
  }
}

TEST_F(WebServerBrowserRoutesTest, EveryRequestIsCountedByModeBeforeItsAnswerAndFailuresSendAnEvent) {
  // With the switch off, the two Tailscale requests below would get 403, which would change both
  // their status and the failure count.
  defaults.setBool("webServerRemoteAccessEnabled", true);
  browser(request("GET", "/api/health"));
  browser(request("GET", "/api/items"));                       // 401
  browser(request("GET", "/api/health"), address("8.8.8.8"));  // 403
  browser(request("GET", "/nope"), address("100.100.1.1"));    // 302 to the login page
  browser(request("GET", "/api/health"), address("fd7a:115c:a1e0::2"));
  EXPECT_EQ(counter("analytics_web_access_local_requests_total"), 3);
  EXPECT_EQ(counter("analytics_web_access_tailscale_requests_total"), 2);
  // The 401 and the 403 count as failures; the redirect to the login page does not.
  EXPECT_EQ(counter("analytics_web_access_auth_failures_total"), 2);
  EXPECT_EQ(counter("analytics_mcp_requests_total"), 0);
  // Counters change during the request itself, while events wait in a queue until runPostedEvents,
  // so none has arrived yet.
  EXPECT_TRUE(analytics.events.empty());

  runPostedEvents();
  std::vector<std::string> seen;
  for (const auto& event : analytics.events) {
    seen.push_back(event.kind + " " + event.mode + " " + event.family + " " +
                   std::to_string(event.statusCode));
  }
  // Five requests and two failures make seven events, and a failure follows directly after its own
  // request. An unknown path is sent as "unknown", never as the path that was asked for.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "web_access_request local health 200",
                      "web_access_request local items 401",
                      "web_access_failed local items 401",
                      "web_access_request local health 403",
                      "web_access_failed local health 403",
                      "web_access_request tailscale unknown 302",
                      "web_access_request tailscale health 200",
                  }));

  const auto headers = session();
  // Ten clips pass and the eleventh gets 429, which raises the failure count from 2 to 3.
  for (int i = 0; i < 11; ++i) browser(request("POST", "/api/clip", headers));
  EXPECT_EQ(counter("analytics_web_access_auth_failures_total"), 3);  // the 429
  // The clip requests left events behind, both sent and still waiting. Both lists are emptied so
  // that the two events counted below belong to the next request alone.
  analytics.events.clear();
  postedEvents.clear();
  // A 404 within a session sends a failure event but is no failure of access, so the counter stays
  // at 3.
  browser(request("GET", "/nope", headers));
  EXPECT_EQ(counter("analytics_web_access_auth_failures_total"), 3);
  runPostedEvents();
  ASSERT_EQ(analytics.events.size(), 2u);
  EXPECT_EQ(analytics.events[1].kind, "web_access_failed");
  EXPECT_EQ(analytics.events[1].statusCode, 404);

  EXPECT_EQ(WebServer::safeRouteFamily("/api/clip/jobs/x"), "clip");
  EXPECT_EQ(WebServer::safeRouteFamily("/item/u"), "item");
  // The family is matched by whole segments: "itemsx" begins with "items" but is not that family.
  EXPECT_EQ(WebServer::safeRouteFamily("/api/itemsx"), "unknown");
}

TEST(WebServerChatSessionSubrouteTest, OnlyAPositiveIdWithAtMostOneSubRouteMatches) {
  using Parsed = std::optional<std::pair<std::int64_t, std::string>>;
  // Leading and doubled slashes are dropped, and any sub-route name is passed on unchecked, so the
  // table itself has to refuse one like "other". 9223372036854775807 is the largest 64-bit value;
  // one more must give nothing instead of wrapping to a negative id. "-0" is refused for its sign
  // although its value is zero, and a space before the digits is not skipped.
  const std::vector<std::pair<std::string, Parsed>> cases = {
      {"/api/chat/sessions/5", Parsed{{5, ""}}},
      {"/api/chat/sessions/+5", Parsed{{5, ""}}},
      {"/api/chat/sessions//12//stream/", Parsed{{12, "stream"}}},
      {"/api/chat/sessions/9223372036854775807/x", Parsed{{9223372036854775807, "x"}}},
      {"/api/chat/sessions/9223372036854775808", std::nullopt},
      {"/api/chat/sessions/0", std::nullopt},
      {"/api/chat/sessions/-1", std::nullopt},
      {"/api/chat/sessions/-0", std::nullopt},
      {"/api/chat/sessions/+", std::nullopt},
      {"/api/chat/sessions/1a", std::nullopt},
      {"/api/chat/sessions/ 1", std::nullopt},
      {"/api/chat/sessions/", std::nullopt},
      {"/api/chat/sessions", std::nullopt},
      {"/api/chat/sessions/1/a/b", std::nullopt},
  };
  for (const auto& [path, parsed] : cases)
    EXPECT_EQ(WebServer::parseChatSessionSubroute(path), parsed) << path;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
