// The browser's own way in and out over the browser route table: the password page, the form post
// through the one login queue (trimming, throttling and what the throttled form says, on the
// route table and over the wire, what is counted), and the logout button.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "web/WebContentWorld.h"
#include "web/credentials/WebServerPasswordStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The helpers send one request through the base's browser() and plain() and then judge the
// response by exact status, headers and body text. GoogleTest builds a new fixture object for each
// test, so what the base holds as members, such as the stored password and the clock moved by
// at(), starts afresh. Within one test, failures add up per address, so the order of the posts
// matters.
class LoginFormTest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  // Does no form encoding: the caller passes the value already encoded, so "+" stands for a space
  // and "%0A" for a newline. A raw "&" or "+" in a password would change what the server reads.
  static std::string formBody(std::string_view password) { return "password=" + std::string(password); }
  // With the default address, repeated calls count against one and the same client, which the
  // counting tests rely on.
  HTTPResponse postLogin(std::string body, const IPAddress& from = address("192.168.1.20")) {
    HTTPRequest value = request("POST", "/login", {{"content-type", "application/x-www-form-urlencoded"}});
    value.body = std::move(body);
    return plain(browser(std::move(value), from));
  }
  // The session token of a redirect that set the cookie, else "".
  static std::string cookieToken(const HTTPResponse& response) {
    const auto cookie = response.headers.find("Set-Cookie");
    if (cookie == response.headers.end()) return {};
    // Every attribute is pinned, so a cookie with a changed lifetime (1209600 seconds is 14 days),
    // a missing HttpOnly or a token that is not 64 lowercase hex digits also yields "", and the
    // caller reports it as no login.
    static const std::regex shape(
        "^tessaro_session=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Lax; Max-Age=1209600$");
    std::smatch match;
    return std::regex_match(cookie->second, match, shape) ? match[1].str() : std::string();
  }
  // The status is tested first, so at("Location") is reached only for a redirect. A Set-Cookie
  // header, even an expiring one, makes this false.
  static bool failed(const HTTPResponse& response) {
    return response.statusCode == 302 && response.headers.at("Location") == "/login?error=1" &&
           response.headers.count("Set-Cookie") == 0;
  }
  // The form again, its error line saying for how long the address is throttled.
  static bool throttled(const HTTPResponse& response, const std::string& seconds) {
    // The wait is compared as text in two places, the Retry-After header and the error line, so
    // the two must agree to the second.
    return response.statusCode == 429 && response.headers.at("Retry-After") == seconds &&
           response.headers.count("Set-Cookie") == 0 &&
           response.headers.at("Content-Type") == "text/html; charset=utf-8" &&
           response.body.find("<form method=\"POST\" action=\"/login\">") != std::string::npos &&
           response.body.find("<div class=\"err\">Too many login attempts. Try again in " + seconds +
                              "s.</div>") != std::string::npos;
  }
  int authCheck(std::map<std::string, std::string> headers) {
    return plain(browser(request("GET", "/api/auth/check", std::move(headers)))).statusCode;
  }
};

TEST_F(LoginFormTest, TheLoginPageShowsTheErrorLineOnlyForANonEmptyErrorValue) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string errorLine;
  };
  // "1" and "anything" must give the same fixed sentence: the value only switches the line on and
  // is not shown in it. Without a value the div is still there, and the search string includes its
  // closing tag, so any text inside would fail the match.
  const std::vector<Case> cases = {
      {{{"error", "1"}}, "<div class=\"err\">Login failed.</div>"},
      {{{"error", "anything"}}, "<div class=\"err\">Login failed.</div>"},
      {{{"error", ""}}, "<div class=\"err\"></div>"},
      {{}, "<div class=\"err\"></div>"},
  };
  for (const Case& c : cases) {
    HTTPRequest value = request("GET", "/login");
    value.query = c.query;
    const HTTPResponse page = plain(browser(std::move(value)));
    EXPECT_EQ(page.statusCode, 200);
    EXPECT_NE(page.body.find(c.errorLine), std::string::npos) << page.body;
    // The three escaped bytes are the UTF-8 form of an em dash. The space after \x94 also ends the
    // escape, which would otherwise swallow any hex digit that followed.
    EXPECT_NE(page.body.find("<title>tessaro \xE2\x80\x94 Server</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<form method=\"POST\" action=\"/login\">"), std::string::npos);
    EXPECT_NE(page.body.find("name=\"password\" type=\"password\" autocomplete=\"current-password\""),
              std::string::npos);
    EXPECT_EQ(page.headers.at("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(page.headers.contains("Content-Security-Policy"));
  }
}

TEST_F(LoginFormTest, ATrimmedRightPasswordRedirectsHomeWithASessionCookieTheJSONAPIAccepts) {
  storePassword("pw");
  const HTTPResponse answer = postLogin(formBody("+pw+%0A"));  // " pw \n"
  EXPECT_EQ(answer.statusCode, 302);
  EXPECT_EQ(answer.headers.at("Location"), "/");
  const std::string token = cookieToken(answer);
  ASSERT_FALSE(token.empty()) << answer.headers.at("Set-Cookie");
  // The one token is accepted both as a cookie and as a bearer header.
  EXPECT_EQ(authCheck({{"cookie", "tessaro_session=" + token}}), 200);
  EXPECT_EQ(authCheck({{"authorization", "Bearer " + token}}), 200);
}

TEST_F(LoginFormTest, BlankAndMissingPasswordsFailWithoutCounting) {
  storePassword("pw");
  // Twelve failures in all, well over the five that throttle an address. "+++" decodes to three
  // spaces and trims to nothing, and "other=pw" has no password field. The right password getting
  // in afterwards shows that none of them counted.
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(failed(postLogin(formBody("+++"))));
    EXPECT_TRUE(failed(postLogin("other=pw")));
  }
  EXPECT_FALSE(cookieToken(postLogin(formBody("pw"))).empty());
}

TEST_F(LoginFormTest, FiveWrongPasswordsThrottleTheAddressUntilTheOldestIsAMinuteOld) {
  storePassword("pw");
  const IPAddress from = address("192.168.1.20");
  // The failures land at seconds 0, 1, 2, 3 and 4. The wait runs from the oldest, so at second 30
  // it is 60 - 30 = 30.
  for (int i = 0; i < 5; ++i) {
    at(i);
    EXPECT_TRUE(failed(postLogin(formBody("wrong"), from)));
  }
  // The right password too is told to wait, and for how long.
  at(30);
  EXPECT_TRUE(throttled(postLogin(formBody("pw"), from), "30"));
  // Another address is not held back.
  EXPECT_FALSE(cookieToken(postLogin(formBody("pw"), address("192.168.1.21"))).empty());
  at(59);
  EXPECT_TRUE(throttled(postLogin(formBody("pw"), from), "1"));
  // A blank password does not count as a failure, yet it gets the throttle answer here: the
  // throttle is looked at before the blank check.
  EXPECT_TRUE(throttled(postLogin(formBody("+++"), from), "1"));
  // The refused attempts meanwhile were not counted: the first failure's minute is over.
  at(60.5);
  // Had the three refusals at 30 and 59 been counted, seven failures would still lie within the
  // last minute (1 to 4, 30, 59 and 59) and this post would get 429.
  EXPECT_FALSE(cookieToken(postLogin(formBody("pw"), from)).empty());
  // The login cleared the count: five more are needed before the next throttle.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(failed(postLogin(formBody("wrong"), from)));
  EXPECT_FALSE(cookieToken(postLogin(formBody("pw"), from)).empty());
}

TEST_F(LoginFormTest, OverTheWireAThrottledFormSaysWhatTheJSONLoginSays) {
  const std::uint16_t port = startBrowserListener();
  const auto post = [&](std::string_view path, std::string_view type, const std::string& body) {
    return exchange(port,
                    "POST " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(type) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    "127.0.0.7");
  };
  const auto form = [&](std::string_view password) {
    return post("/login", "application/x-www-form-urlencoded", formBody(password));
  };
  for (int i = 0; i < 5; ++i) {
    const std::string wrong = form("wrong");
    EXPECT_NE(wrong.find("\r\nLocation: /login?error=1\r\n"), std::string::npos) << wrong;
  }
  // The five failures came at second 0, which leaves 60 - 15 = 45 seconds for both answers below.
  at(15);
  const std::string page = form("correct+horse");  // the right password
  EXPECT_TRUE(page.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << page;
  EXPECT_NE(page.find("\r\nRetry-After: 45\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<div class=\"err\">Too many login attempts. Try again in 45s.</div>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("Set-Cookie"), std::string::npos) << page;

  // The clock has not moved and the refused form post added nothing, so the JSON route must name
  // the same 45 seconds. The password is pasted in without JSON escaping, so it must hold no quote
  // or backslash.
  const std::string json =
      post("/api/auth/login", "application/json", R"({"password":")" + std::string(kPassword) + "\"}");
  EXPECT_TRUE(json.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << json;
  EXPECT_NE(json.find("\r\nRetry-After: 45\r\n"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(R"({"error":"Too many login attempts. Try again in 45s."})")) << json;
}

// Any page the owner visits can make the browser post passwords here: what a browser marks as
// another site's post is refused before any check and counted nowhere, so the owner's own address
// is never throttled by it; a post that tells no origin (a tool, the Shortcut) is checked as before.
TEST_F(LoginFormTest, OverTheWireLoginPostsOfAnotherSiteAreRefusedUncountedAndTheOwnerStillLogsIn) {
  const std::uint16_t port = startBrowserListener();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The headers go in just before Content-Length, so each one passed must end with its own CRLF;
  // an empty string adds none.
  const auto post = [&](std::string_view path, const std::string& headers, const std::string& body) {
    const std::string type = path == "/login" ? "application/x-www-form-urlencoded" : "application/json";
    return exchange(port,
                    "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + type +
                        "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                        body,
                    "127.0.0.7");
  };
  const std::string wrongJSON = R"({"password":"wrong"})";
  const std::string wrongForm = formBody("wrong");
  struct Case {
    std::string_view path;
    std::string headers;
  };
  // Either header alone is enough for a refusal. The second case has a matching Origin but is
  // still refused for its cross-site mark, and "same-site" and a "null" origin count as foreign
  // too.
  const std::vector<Case> cases = {
      {"/api/auth/login", "Origin: http://evil.example\r\n"},
      {"/api/auth/login", "Origin: http://" + host + "\r\nSec-Fetch-Site: cross-site\r\n"},
      {"/api/auth/login", "Sec-Fetch-Site: same-site\r\n"},
      {"/api/auth/login", "Origin: null\r\n"},
      {"/login", "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"},
      {"/login", "Origin: http://127.0.0.1:1\r\n"},
      {"/login", "Sec-Fetch-Site: same-site\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.headers);
    // Six tries per case over seven cases make 42 wrong passwords from one address. If they
    // counted, a 429 would show up in place of the 403 from the sixth on.
    for (int attempt = 0; attempt < 6; ++attempt) {
      const std::string answer = post(c.path, c.headers, c.path == "/login" ? wrongForm : wrongJSON);
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
      // The form route answers in plain text and the API in JSON, so each client gets the refusal
      // in its own format.
      EXPECT_TRUE(answer.ends_with(c.path == "/login" ? "\r\n\r\nForbidden" : R"({"error":"Forbidden"})"))
          << answer;
    }
  }
  // The owner's own page, and a tool that tells no origin, are checked.
  const std::string ownPage = "Origin: http://" + host + "\r\nSec-Fetch-Site: same-origin\r\n";
  // A 401 rather than a 429 shows that the password was really checked and that the 42 refusals
  // left no count. These two wrong tries do count, but two is below five, so the right password
  // still gets in.
  EXPECT_TRUE(post("/api/auth/login", ownPage, wrongJSON).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_TRUE(post("/api/auth/login", "", wrongJSON).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  const std::string right =
      post("/api/auth/login", ownPage, R"({"password":")" + std::string(kPassword) + "\"}");
  EXPECT_TRUE(right.starts_with("HTTP/1.1 200 OK\r\n")) << right;
  // The cookie name is asked for by port here, so cookieToken, which expects one fixed name, is
  // not used.
  EXPECT_NE(right.find("\r\nSet-Cookie: " + WebServer::sessionCookieNameFor(port) + "="), std::string::npos)
      << right;
}

TEST_F(LoginFormTest, WhileTheKeyringIsLockedTheFormSaysSoInsteadOfAFailedLogin) {
  storePassword("pw");
  keychain.setLocked(true);
  // The password is right each time, so the lock alone causes the 503. Six rounds exceed the limit
  // of five, and the login after unlocking shows that an unreadable password is not counted as a
  // wrong one.
  for (int i = 0; i < 6; ++i) {
    const HTTPResponse answer = postLogin(formBody("pw"));
    EXPECT_EQ(answer.statusCode, 503);
    EXPECT_EQ(answer.headers.count("Set-Cookie"), 0u);
    // Only the start of the message is matched, without the closing tag, so the text after it may
    // change freely.
    EXPECT_NE(
        answer.body.find("<div class=\"err\">The keyring is locked, so the server password could not be "
                         "read."),
        std::string::npos)
        << answer.body;
  }
  keychain.setLocked(false);
  EXPECT_FALSE(cookieToken(postLogin(formBody("pw"))).empty());
}

TEST_F(LoginFormTest, WithoutAPasswordEveryAttemptFailsAndNothingIsRecorded) {
  // Seven tries pass the limit of five and still give the plain failure. The same "pw" works as
  // soon as it is stored, with no wait left over.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(failed(postLogin(formBody("pw"))));
  storePassword("pw");
  EXPECT_FALSE(cookieToken(postLogin(formBody("pw"))).empty());
}

TEST_F(LoginFormTest, LogoutAlwaysExpiresTheCookieAndEndsOnlyTheSessionItNames) {
  storePassword("pw");
  const auto logout = [this](std::map<std::string, std::string> headers) {
    return plain(browser(request("POST", "/logout", std::move(headers))));
  };
  const auto expectLoggedOut = [](const HTTPResponse& answer) {
    EXPECT_EQ(answer.statusCode, 302);
    EXPECT_EQ(answer.headers.at("Location"), "/login");
    EXPECT_EQ(answer.headers.at("Set-Cookie"), "tessaro_session=deleted; Path=/; Max-Age=0");
  };
  // With no cookie at all the answer is the same redirect and expiry, so logging out twice is
  // harmless.
  expectLoggedOut(logout({}));

  // Two sessions are open at once, so that ending the first can be told apart from ending all of
  // them.
  const std::string first = cookieToken(postLogin(formBody("pw")));
  const std::string second = cookieToken(postLogin(formBody("pw")));
  expectLoggedOut(logout({{"cookie", "tessaro_session=" + first}}));
  EXPECT_EQ(authCheck({{"cookie", "tessaro_session=" + first}}), 401);
  EXPECT_EQ(authCheck({{"cookie", "tessaro_session=" + second}}), 200);

  // Found through the older cookie: that session ends, and only the current cookie is expired.
  expectLoggedOut(logout({{"cookie", "dravik_session=" + second}}));
  EXPECT_EQ(authCheck({{"cookie", "dravik_session=" + second}}), 401);
}

TEST_F(LoginFormTest, ANewPasswordSendsAnOldSessionBackToTheLoginPage) {
  storePassword("pw");
  const std::string token = cookieToken(postLogin(formBody("pw")));
  ASSERT_FALSE(token.empty());
  WebServerPasswordStore::savePasswordToKeychain("new password", keychain);
  // Work queued by the password change runs to its end before the page is requested; without this
  // step the request could be judged against the old state.
  manual.runUntilIdle();
  const HTTPResponse answer =
      plain(browser(request("GET", "/clip", {{"cookie", "tessaro_session=" + token}})));
  // A page request with an ended session is redirected, where /api/auth/check answers 401. The
  // target has no error=1, so the login page shows no failure line.
  EXPECT_EQ(answer.statusCode, 302);
  EXPECT_EQ(answer.headers.at("Location"), "/login");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
