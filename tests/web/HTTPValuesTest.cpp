/*
 * Checks the web layer's value code through direct calls, with no socket: what a request yields
 * from its headers, how form bodies and targets are decoded, and which headers and body each kind
 * of answer gets. The tests share no state, so their order is free. Two helpers serve them: one
 * builds a request with a single header, the other cuts the nonce out of a policy so that it can
 * be compared with the body. Cookies, form fields and queries are compared as whole maps, so an
 * extra entry fails as surely as a wrong one.
 */
#include "web/http/HTTPConnectionHandler.h"
#include "web/http/HTTPHandlerResult.h"
#include "web/http/HTTPRequest.h"
#include "web/http/HTTPResponse.h"
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quorvel {
namespace {

// Writes into the header map directly, so the method under test sees the value exactly as given,
// with its outer spaces, or empty. The tests pass the name in lower case.
HTTPRequest requestWithHeader(const std::string& name, const std::string& value) {
  HTTPRequest request;
  request.headers[name] = value;
  return request;
}

TEST(HTTPRequestTest, HeaderLookupIgnoresLetterCase) {
  const HTTPRequest request = requestWithHeader("cookie", "a=1");
  for (const char* name : {"Cookie", "COOKIE", "cookie"}) EXPECT_EQ(request.header(name), "a=1") << name;
  // An absent header gives no value, not an empty string.
  EXPECT_EQ(request.header("authorization"), std::nullopt);
}

TEST(HTTPRequestTest, BearerTokenNeedsTheSchemeWordAndAToken) {
  const struct {
    std::string value;
    std::optional<std::string> token;
  } cases[] = {
      {"bearer   abc ", "abc"},
      {"Bearer abc", "abc"},
      {"BEARER x.y-z", "x.y-z"},
      {"Bearer", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"", std::nullopt},
      // Only ASCII white space is trimmed: any other space is part of the token.
      {"Bearer \u00A0abc\u3000", "\u00A0abc\u3000"},
      {"Bearer \u00A0", "\u00A0"},
  };
  // The scheme word matches in any letter case but needs white space after it, so "Bearerabc" has
  // no token. "bearer   abc " gives "abc": the spaces before and after the token are dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(requestWithHeader("authorization", c.value).bearerToken(), c.token) << c.value;
  }
  // Here the header is absent, while the table's empty row has it present with no text; both mean
  // no token.
  EXPECT_EQ(HTTPRequest{}.bearerToken(), std::nullopt);
}

TEST(HTTPRequestTest, CookiesSplitAtFirstEqualsAndLastOneWins) {
  const auto cookies =
      requestWithHeader("cookie", "a=1; b=2; a=3; c; =x; d=; e=b=c; A=1; q=\"%41\";;").cookies();
  // The later a=3 replaces a=1, while A stays a name of its own. "c" has no equals sign and "=x"
  // has no name, so both are dropped, but "d=" is kept with an empty value. Quotes and "%41" stay
  // as written: cookie values are not decoded.
  const std::map<std::string, std::string> expected = {{"a", "3"},   {"b", "2"}, {"d", ""},
                                                       {"e", "b=c"}, {"A", "1"}, {"q", "\"%41\""}};
  EXPECT_EQ(cookies, expected);
  EXPECT_TRUE(HTTPRequest{}.cookies().empty());
  // A no-break space around a name or a value belongs to it.
  EXPECT_EQ(requestWithHeader("cookie", "\u00A0s=1; t=\u00A02\u00A0;\tu = 3 ").cookies(),
            (std::map<std::string, std::string>{{"\u00A0s", "1"}, {"t", "\u00A02\u00A0"}, {"u", "3"}}));
}

TEST(FormDecodingTest, DecodesPiecesAndKeepsBrokenEscapes) {
  // A name without an equals sign, "b", is kept with an empty value here, unlike in a cookie. In
  // "1%2B1+x" the written plus becomes a space and %2B becomes a plus, giving "1+1 x"; decoding
  // the escapes first and then replacing pluses would lose that difference.
  const std::map<std::string, std::string> expected = {
      {"a", "2"}, {"b", ""}, {"c", "d=e"}, {"q", "1+1 x"}, {"z", "%zz"}};
  EXPECT_EQ(WebServer::parseFormURLEncoded("a=1&a=2&&=x&b&c=d=e&q=1%2B1+x&z=%zz"), expected);
  // An escape that decodes to bytes that are not UTF-8 stays as written; so does a cut escape.
  EXPECT_EQ(WebServer::parseFormURLEncoded("n=%FF&m=%4&%C3%A9=%E2%82%AC"),
            (std::map<std::string, std::string>{{"n", "%FF"}, {"m", "%4"}, {"é", "€"}}));
  // A raw byte that is not UTF-8 empties the whole result, while the same byte written as "%FF"
  // just keeps its escape.
  EXPECT_TRUE(WebServer::parseFormURLEncoded("a=\xFF").empty());
  EXPECT_TRUE(WebServer::parseFormURLEncoded("").empty());
}

TEST(ParseTargetTest, SplitsPathAndQuery) {
  using Query = std::map<std::string, std::string>;
  const struct {
    std::string target;
    std::string path;
    Query query;
  } cases[] = {
      {"/x?q=1&q=2", "/x", {{"q", "2"}}},
      {"/a%20b", "/a b", {}},
      {"?q=1", "/", {{"q", "1"}}},
      {"/a b?x=1", "/a b?x=1", {}},
      {"/", "/", {}},
      {"/x?", "/x", {}},
      {"/static/phosphor/../x", "/static/phosphor/../x", {}},
      {"/%FF", "/%FF", {}},
      {"/search?q=caf%C3%A9+au+lait", "/search", {{"q", "café au lait"}}},
      // An absolute-form target: its path and query, whatever its host.
      {"http://127.0.0.1:8080/login", "/login", {}},
      {"HTTP://evil.example/api/items?page=2", "/api/items", {{"page", "2"}}},
      {"https://h/a%20b?q=1", "/a b", {{"q", "1"}}},
      {"http://h", "/", {}},
      {"http://h?x=1", "/", {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    const auto [path, query] = HTTPConnectionHandler::parseTarget(c.target);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(ReasonPhraseTest, KnownCodesAndOkOtherwise) {
  EXPECT_EQ(HTTPConnectionHandler::reasonPhrase(200), "OK");
  EXPECT_EQ(HTTPConnectionHandler::reasonPhrase(202), "Accepted");
  EXPECT_EQ(HTTPConnectionHandler::reasonPhrase(413), "Payload Too Large");
  EXPECT_EQ(HTTPConnectionHandler::reasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(HTTPConnectionHandler::reasonPhrase(504), "Gateway Timeout");
  EXPECT_EQ(HTTPConnectionHandler::reasonPhrase(505), "HTTP Version Not Supported");
  // A code without a phrase of its own gets "OK" even when it is an error, so the number has to
  // decide, not the phrase.
  EXPECT_EQ(HTTPConnectionHandler::reasonPhrase(409), "OK");
  EXPECT_EQ(HTTPConnectionHandler::reasonPhrase(418), "OK");
}

// Needs an answer whose policy holds a nonce source; at() throws if the header is absent. The
// closing quote is searched from the nonce's start, which skips the quotes of earlier sources such
// as 'none'.
std::string nonceOf(const HTTPResponse& response) {
  const std::string& policy = response.headers.at("Content-Security-Policy");
  const std::string marker = "'nonce-";
  const std::size_t start = policy.find(marker) + marker.size();
  return policy.substr(start, policy.find('\'', start) - start);
}

TEST(HTTPResponseTest, HtmlAnswerCarriesPolicyNonceAndDefaults) {
  const std::string page =
      R"(<script nonce="{{CSP_NONCE}}">a()</script><script nonce="{{CSP_NONCE}}"></script>)";
  const HTTPResponse first = HTTPResponse::html(page, 200, {});
  const HTTPResponse second = HTTPResponse::html(page, 200, {});
  const std::string nonce = nonceOf(first);
  // Base64 turns 16 bytes into 24 characters, the last two being "==". The size is asserted first
  // because substr(22) throws on a string shorter than 22.
  ASSERT_EQ(nonce.size(), 24u);
  EXPECT_EQ(nonce.substr(22), "==");
  // The same page gets a new nonce with each answer, so a finished body cannot be reused under
  // another answer's policy.
  EXPECT_NE(nonce, nonceOf(second));
  EXPECT_EQ(first.headers.at("Content-Security-Policy"),
            "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'; img-src 'self' "
            "data:; style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self' 'nonce-" +
                nonce + "'; connect-src 'self'");
  // Both placeholders must receive the nonce of this answer's policy, or the browser would refuse
  // to run the inline script.
  EXPECT_EQ(first.body,
            "<script nonce=\"" + nonce + "\">a()</script><script nonce=\"" + nonce + "\"></script>");
  // The policy is copied from the answer because its nonce changes from run to run; its text was
  // compared above.
  const HTTPHeaders defaults = {{"Content-Security-Policy", first.headers.at("Content-Security-Policy")},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "same-origin"},
                                {"X-Frame-Options", "DENY"},
                                {"Content-Type", "text/html; charset=utf-8"},
                                {"Cache-Control", "no-store"},
                                {"Pragma", "no-cache"},
                                {"Expires", "0"}};
  EXPECT_EQ(first.headers, defaults);
  EXPECT_EQ(first.statusCode, 200);
}

TEST(HTTPResponseTest, HtmlAnswerKeepsCallerHeadersByExactName) {
  const HTTPResponse exact = HTTPResponse::html("x", 404, {{"Cache-Control", "max-age=60"}});
  EXPECT_EQ(exact.headers.at("Cache-Control"), "max-age=60");
  // Names are compared letter by letter, so a lower-case name does not hold back the default and
  // the answer carries both.
  const HTTPResponse lower = HTTPResponse::html("x", 200, {{"cache-control", "max-age=60"}});
  EXPECT_EQ(lower.headers.at("cache-control"), "max-age=60");
  EXPECT_EQ(lower.headers.at("Cache-Control"), "no-store");
  // A caller's own policy stays, and the placeholder is still replaced.
  const HTTPResponse own =
      HTTPResponse::html("{{CSP_NONCE}}", 200, {{"Content-Security-Policy", "default-src 'self'"}});
  EXPECT_EQ(own.headers.at("Content-Security-Policy"), "default-src 'self'");
  // The placeholder is 13 characters long, so a length of 24 shows that a nonce took its place.
  EXPECT_EQ(own.body.size(), 24u);
  // The semicolons on both sides make the match cover the whole img-src directive, so one more
  // source in it would fail.
  const HTTPResponse chat = HTTPResponse::html("", 200, {}, "'self' data:");
  EXPECT_NE(chat.headers.at("Content-Security-Policy").find("; img-src 'self' data:; style-src"),
            std::string::npos);
}

TEST(HTTPResponseTest, TextRedirectAndAddedHeaders) {
  const HTTPResponse text = HTTPResponse::text("Server unavailable", 503, {{"Content-Type", "text/x"}});
  EXPECT_EQ(text.body, "Server unavailable");
  EXPECT_EQ(text.headers, (HTTPHeaders{{"Content-Type", "text/x"}, {"Cache-Control", "no-store"}}));

  const HTTPResponse redirect = HTTPResponse::redirect("/login?x=1");
  EXPECT_EQ(redirect.statusCode, 302);
  EXPECT_TRUE(redirect.body.empty());
  EXPECT_EQ(redirect.headers, (HTTPHeaders{{"Location", "/login?x=1"},
                                           {"Cache-Control", "no-store"},
                                           {"Pragma", "no-cache"},
                                           {"Expires", "0"}}));

  const HTTPResponse added = redirect.withHeaders({{"Location", "/"}, {"Set-Cookie", "a=1"}});
  EXPECT_EQ(added.headers.at("Location"), "/");
  EXPECT_EQ(added.headers.at("Set-Cookie"), "a=1");
  EXPECT_EQ(added.statusCode, 302);
  // withHeaders gives back a changed copy; the answer it was called on must keep its own headers.
  EXPECT_EQ(redirect.headers.at("Location"), "/login?x=1");
}

TEST(HTTPResponseTest, JsonAnswerSortsEscapesAndDefaultsHeaders) {
  nlohmann::ordered_json built;
  // Members go in as z before a, and b before a inside z, in a type that keeps insertion order, so
  // the sorted body below is the work of sortedJSON.
  built["z"] = {{"b", 1}, {"a", nlohmann::ordered_json::array({"/", 2.5})}};
  built["a"] = "é";
  const HTTPResponse response = HTTPResponse::json(sortedJSON(built), 201, {{"Retry-After", "7"}});
  EXPECT_EQ(response.statusCode, 201);
  // In the raw literal "\/" is two characters: the slash is escaped, while "é" is written as plain
  // UTF-8.
  EXPECT_EQ(response.body, R"({"a":"é","z":{"a":["\/",2.5],"b":1}})");
  EXPECT_EQ(response.headers, (HTTPHeaders{{"Retry-After", "7"},
                                           {"Content-Type", "application/json; charset=utf-8"},
                                           {"Cache-Control", "no-store"}}));
  const HTTPResponse own =
      HTTPResponse::json(nlohmann::json::object(), 200, {{"Cache-Control", "max-age=5"}});
  EXPECT_EQ(own.body, "{}");
  EXPECT_EQ(own.headers.at("Cache-Control"), "max-age=5");
}

TEST(HTTPResponseTest, JsonAnswerOfNonFiniteNumberHasEmptyBody) {
  // JSON has no notation for NaN or infinity, and nlohmann's own dump would write null. Here the
  // body is left empty instead, while the status and headers stay as asked.
  for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // The number sits one level down, in {"x":{"score":...}}, so a check of the top level alone
    // would miss it.
    const HTTPResponse response =
        HTTPResponse::json(nlohmann::json{{"x", {{"score", bad}}}}, 409, {{"A", "b"}});
    EXPECT_EQ(response.statusCode, 409);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.headers.at("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.headers.at("A"), "b");
  }
}

TEST(HTTPResponseTest, JsonAnswerWritesTextThatIsNotUtf8WithReplacementCharacter) {
  // 0xC3 opens a two-byte character, but "(" cannot continue it. Only that byte is replaced, by EF
  // BF BD, and "(b" survives.
  const HTTPResponse response = HTTPResponse::json(nlohmann::json{{"name", std::string("a\xC3(b")}}, 200, {});
  EXPECT_EQ(response.body, "{\"name\":\"a\xEF\xBF\xBD(b\"}");
}

TEST(HTTPHandlerResultTest, StatusCodeOfWhicheverItHolds) {
  const HTTPHandlerResult plain = HTTPResponse::text("x", 404, {});
  EXPECT_EQ(plain.statusCode(), 404);
  // Asking for the kind that is not held gives a null pointer, so callers can test the pointer to
  // tell the two apart.
  ASSERT_NE(plain.response(), nullptr);
  EXPECT_EQ(plain.streaming(), nullptr);
  const HTTPHandlerResult streamed = HTTPStreamingResponse{200, {{"Content-Type", "text/event-stream"}}, {}};
  EXPECT_EQ(streamed.statusCode(), 200);
  EXPECT_EQ(streamed.response(), nullptr);
}

}  // namespace
}  // namespace quorvel
