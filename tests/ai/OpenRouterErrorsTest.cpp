// Failed OpenRouter replies read into OpenRouterError: the body's shapes, the statuses an error
// inside a 2xx reply names, JSON inside a message, the bounded previews and the headers.
#include "ai/online/OpenRouterClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Client = OpenRouterClient;
using json = nlohmann::json;

// Bundles a status and optional headers into the reply head the client's functions take.
Client::ReplyHead head(int status, std::vector<platform::HttpHeader> headers = {}) {
  return {status, std::move(headers)};
}

// Derives the success flag from the status, 200 to 299, as a real reply would have it. It throws
// when no error is found, so a test never dereferences an empty optional; tests that expect none
// call makeOpenRouterError directly.
Client::OpenRouterError errorOf(int status, std::string_view body,
                                std::vector<platform::HttpHeader> headers = {}) {
  std::optional<Client::OpenRouterError> error =
      Client::makeOpenRouterError(body, head(status, std::move(headers)), status >= 200 && status <= 299);
  if (!error) throw std::logic_error("no error");
  return *error;
}

TEST(OpenRouterError, ReadsTheServiceErrorObject) {
  const Client::OpenRouterError error = errorOf(401, R"({"error":{"message":"Bad key","code":401}})");
  EXPECT_EQ(error.status, 401);
  EXPECT_EQ(error.outerStatus, 401);
  EXPECT_EQ(error.message, "Bad key");
  // The numeric code in the body comes back as text.
  EXPECT_EQ(error.providerCode, "401");
  EXPECT_EQ(error.body, R"({"error":{"message":"Bad key","code":401}})");
  EXPECT_EQ(error.errorDescription(), "OpenRouter error (outer 401, effective 401): Bad key");
  EXPECT_EQ(error.retryAfter, std::nullopt);
  EXPECT_EQ(error.requestId, std::nullopt);
}

TEST(OpenRouterError, EffectiveStatusOfAnErrorInsideASuccessfulReply) {
  struct Case {
    const char* name;
    std::string body;
    int effective;
  };
  // The outer status stays 200 throughout; only the effective one moves. A code from 400 to 599
  // decides, even as padded text. Otherwise a status following "http" in the message does, so
  // "Upstream http 503 from p" gives 503. A code of 200 or a message naming 302 changes nothing.
  const Case cases[] = {
      {"a numeric code in 400 to 599", R"({"error":{"message":"Slow down","code":429}})", 429},
      {"a code given as text", R"({"error":{"message":"Slow down","code":" 429 "}})", 429},
      {"a code outside 400 to 599", R"({"error":{"message":"odd","code":200}})", 200},
      {"a status named in the message", R"({"error":{"message":"Upstream http 503 from p","code":"x"}})",
       503},
      {"HTTP and the status apart", R"({"error":{"message":"HTTP\t502 bad gateway"}})", 502},
      {"a message naming none", R"({"error":{"message":"Something broke","code":"x"}})", 200},
      {"a 3xx is no error status", R"({"error":{"message":"HTTP 302"}})", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Client::OpenRouterError error = errorOf(200, c.body);
    EXPECT_EQ(error.status, c.effective);
    EXPECT_EQ(error.outerStatus, 200);
  }
}

TEST(OpenRouterError, SuccessfulReplyWithoutErrorObjectIsNoError) {
  // An "error" member that is null or an empty string counts as no error, so a good reply carrying
  // one is not turned into a failure. An unreadable body is no error here either, unlike with a
  // failed status.
  for (std::string_view body :
       {R"({"choices":[]})", "not json", "[1,2]", R"({"error":null})", R"({"error":""})", ""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Client::makeOpenRouterError(body, head(200), true), std::nullopt);
  }
}

TEST(OpenRouterError, UnreadableBodyKeepsStatusAndABoundedPreview) {
  // 6 characters of opening tag, 2487 of filler and 7 of closing tag make 2500 once the outer
  // whitespace is trimmed. That is 500 over the preview's limit.
  const std::string page = "  <html>" + std::string(2487, 'x') + "</html>\n";
  ASSERT_EQ(characterCount(trimWhitespaceAndNewlines(page)), 2500);
  const Client::OpenRouterError error = errorOf(500, page);
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.outerStatus, 500);
  EXPECT_EQ(error.message, "OpenRouter returned an unreadable error response.");
  // The page is trimmed before it is cut. All of it is ASCII, so substr's 2000 bytes are also 2000
  // characters.
  EXPECT_EQ(error.body, trimWhitespaceAndNewlines(page).substr(0, 2000) + "\u2026");

  // Exactly 2000 characters (two-byte letters) are kept whole; a non-UTF-8 body is named.
  std::string letters;
  // Each letter takes two bytes, so the text is 4000 bytes long. A limit counted in bytes would
  // cut it, perhaps in the middle of a letter.
  for (int i = 0; i < 2000; ++i) letters += "\u00e9";
  EXPECT_EQ(Client::bodyPreview(letters), letters);
  // With 2001 characters the last one is replaced by the ellipsis.
  EXPECT_EQ(Client::bodyPreview(letters + "e"), letters + "\u2026");
  EXPECT_EQ(errorOf(502, "\xff\xfe oops").body, "<non-utf8>");
  // A JSON scalar is no error object either.
  EXPECT_EQ(errorOf(503, "42").message, "OpenRouter returned an unreadable error response.");
  // An object without any message.
  EXPECT_EQ(errorOf(503, R"({"detail":"x"})").message, "OpenRouter request failed.");
}

// A body nested past the reader's bound is no error object: copying the one inside it would recurse
// once per level (100,000 levels crashed the program at every start, the pipeline asking again).
TEST(OpenRouterError, ABodyNestedPastTheBoundIsUnreadable) {
  const int levels = 100'000;
  // The brackets balance, so this is well-formed JSON and its depth alone makes it unreadable.
  const std::string deep =
      R"({"error":{"message":"x","detail":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  const Client::OpenRouterError error = errorOf(500, deep);
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.message, "OpenRouter returned an unreadable error response.");
  // With a 2xx status the same body yields no error at all, since there is neither a failed status
  // nor a readable error object.
  EXPECT_EQ(Client::makeOpenRouterError(deep, head(200), true), std::nullopt);
  // Within the bound the same shape reads as before.
  const std::string within =
      R"({"error":{"message":"x","detail":)" + std::string(200, '[') + std::string(200, ']') + "}}";
  // 200 arrays inside two objects, 202 levels in all, are still read.
  EXPECT_EQ(errorOf(500, within).message, "x");
}

TEST(OpenRouterError, JsonInsideTheMessageGivesCodeAndMessage) {
  // The text before the first brace is skipped and the rest is parsed. The inner code and message
  // replace the outer ones, while the status stays 400 because it comes from the reply.
  const Client::OpenRouterError error =
      errorOf(400, R"({"error":{"message":"P: {\"code\":\"20015\",\"message\":\"too long\"}","code":400}})");
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.providerCode, "20015");
  EXPECT_EQ(error.message, "too long");

  // The inner object's own "error" member is read when it has no code or message of its own.
  const Client::OpenRouterError wrapped = errorOf(
      400, R"({"error":{"message":"Provider said {\"error\":{\"code\":7,\"message\":\"no\"}}","code":400}})");
  EXPECT_EQ(wrapped.providerCode, "7");
  EXPECT_EQ(wrapped.message, "no");

  // Text after the closing brace makes it no JSON: the outer message and code stand.
  const Client::OpenRouterError trailing =
      errorOf(400, R"({"error":{"message":"P: {\"code\":\"1\"} and more","code":400}})");
  // With the inner text rejected, the code falls back to the outer 400 and the message is kept
  // whole, prefix included.
  EXPECT_EQ(trailing.providerCode, "400");
  EXPECT_EQ(trailing.message, R"(P: {"code":"1"} and more)");
}

TEST(OpenRouterError, ErrorObjectIsSearchedSixLevelsDown) {
  // Each level wraps the one below in an object or an array, the outermost in an object (the top
  // level must be one); the object holding the error sits `levels` below it.
  auto nested = [](int levels) {
    json value = {{"error", {{"message", "deep"}}}};
    for (int level = 0; level < levels; ++level) {
      // The last pass has levels - level equal to 1, which is odd, so the outermost wrapper is an
      // object for every depth. Going inwards, arrays and objects alternate, so the search has to
      // pass through both.
      value = (levels - level) % 2 == 1 ? json{{"wrap", value}} : json::array({value});
    }
    return value.dump();
  };
  EXPECT_EQ(errorOf(200, nested(6)).message, "deep");
  // One level too deep: in a successful reply the error goes unseen, and with status 500 there is
  // still an error, but with the general message.
  EXPECT_EQ(Client::makeOpenRouterError(nested(7), head(200), true), std::nullopt);
  EXPECT_EQ(errorOf(500, nested(7)).message, "OpenRouter request failed.");
  // "error" may also be a plain string, which then serves as the message itself.
  EXPECT_EQ(errorOf(500, R"({"error":"plain words"})").message, "plain words");
  // The top-level message and code when the error object has none.
  const Client::OpenRouterError top = errorOf(500, R"({"error":{"x":1},"message":"top","code":"c9"})");
  EXPECT_EQ(top.message, "top");
  EXPECT_EQ(top.providerCode, "c9");
}

TEST(OpenRouterError, ProviderAndRequestIdComeFromBodyThenHeaders) {
  // Both the metadata and a header offer a request id, and the one in the body wins.
  const Client::OpenRouterError fromMetadata =
      errorOf(502, R"({"error":{"message":"m","metadata":{"provider_name":"Prov","request_id":"req-meta"}}})",
              {{"X-Request-Id", "req-header"}});
  EXPECT_EQ(fromMetadata.providerName, "Prov");
  EXPECT_EQ(fromMetadata.requestId, "req-meta");

  // An empty provider name is passed over for the provider's id. The reply's own top-level id,
  // gen-1, goes before the request_id inside the error object.
  const Client::OpenRouterError fromTop = errorOf(
      502, R"({"id":"gen-1","provider":{"id":"p-id","name":""},"error":{"message":"m","request_id":"r"}})");
  EXPECT_EQ(fromTop.providerName, "p-id");
  EXPECT_EQ(fromTop.requestId, "gen-1");

  // An empty header value counts as missing, so the search moves on to the next header name.
  const Client::OpenRouterError fromHeader = errorOf(
      502, R"({"error":{"message":"m"}})", {{"x-request-id", ""}, {"X-OpenRouter-Request-Id", "or-7"}});
  EXPECT_EQ(fromHeader.requestId, "or-7");
}

TEST(OpenRouterError, ProviderObjectWithoutNameIsItsSortedJsonCut) {
  // Written with z first to show the sorting: nlohmann's default object keeps its keys in order,
  // so "a" comes out ahead.
  const json small = {{"z", 1}, {"a", {{"k", true}}}};
  EXPECT_EQ(Client::providerIdentity(&small), R"({"a":{"k":true},"z":1})");
  const json large = {{"b", std::string(300, 'q')}, {"a", 1}};
  const std::string written = large.dump();
  // The first 240 characters are kept and the marker is added after them, so the result is longer
  // than 240.
  EXPECT_EQ(Client::providerIdentity(&large), written.substr(0, 240) + "\u2026(truncated)");
  // Only the pointer can be null or the value of another type; a number names no provider, and a
  // null pointer is a valid way to say there is none.
  const json number = 5;
  EXPECT_EQ(Client::providerIdentity(&number), std::nullopt);
  EXPECT_EQ(Client::providerIdentity(nullptr), std::nullopt);
}

TEST(OpenRouterError, NormalizedCodes) {
  struct Case {
    json value;
    std::optional<std::string> code;
  };
  // A whole floating-point number loses its fraction, so 500.0 gives "500". The largest unsigned
  // 64-bit value must keep all its digits, which a detour through a signed integer or a double
  // would spoil. Text is trimmed, and blank text, booleans, null and objects give no code.
  const Case cases[] = {
      {429, "429"},
      {-3, "-3"},
      {500.0, "500"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {18446744073709551615ull, "18446744073709551615"},
      {1e300, "1e+300"},
      {"  abc \n", "abc"},
      {" \t", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Client::normalizedCode(&c.value), c.code);
  }
  EXPECT_EQ(Client::normalizedCode(nullptr), std::nullopt);
}

TEST(OpenRouterError, RetryAfterSecondsOrHttpDate) {
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));  // 2023-11-14T22:13:20Z
  // The current time is passed in, so the date cases give the same result whenever the test runs.
  auto retry = [&](std::string value) {
    return Client::retryAfter(head(429, {{"retry-after", std::move(value)}}), now);
  };
  EXPECT_EQ(retry("7"), 7.0);
  EXPECT_EQ(retry(" 1.5\n"), 1.5);
  EXPECT_EQ(retry("0"), 0.0);
  // A date in the past gives 0 and not a negative wait. The next one is 22:13:50 against 22:13:20,
  // so 30 seconds.
  EXPECT_EQ(retry("Sun, 06 Nov 1994 08:49:37 GMT"), 0.0);
  EXPECT_EQ(retry("Tue, 14 Nov 2023 22:13:50 GMT"), 30.0);
  EXPECT_EQ(retry("soon"), std::nullopt);
  // Negative numbers and exponents are refused, although a general number parser would accept
  // both.
  EXPECT_EQ(retry("-3"), std::nullopt);
  EXPECT_EQ(retry("1e3"), std::nullopt);
  EXPECT_EQ(retry(""), std::nullopt);
  EXPECT_EQ(Client::retryAfter(head(429), now), std::nullopt);

  // The header is spelled with capitals here and in lower case above, so its name has to match in
  // any case. The value ends up in the finished error.
  const std::optional<Client::OpenRouterError> error = Client::makeOpenRouterError(
      R"({"error":{"message":"slow"}})", head(429, {{"Retry-After", "7"}}), false, now);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->retryAfter, 7.0);
}

TEST(OpenRouterStreamError, DescriptionWithAndWithoutCode) {
  EXPECT_EQ(Client::OpenRouterStreamError("429", "busy").errorDescription(),
            "OpenRouter stream error (429): busy");
  // An empty code is treated like a missing one and leaves no empty parentheses. The message is
  // not trimmed, hence the two spaces, and what() gives the description with the code left out in
  // the same way.
  EXPECT_STREQ(Client::OpenRouterStreamError("", " busy").what(), "OpenRouter stream error:  busy");
  EXPECT_EQ(Client::OpenRouterStreamError(std::nullopt, "busy").errorDescription(),
            "OpenRouter stream error: busy");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
