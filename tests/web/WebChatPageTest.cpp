// The chat page shell: the first view from the query, the two hidden values escaped, the one nonce
// in the policy and every script element, and the page's own image sources.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "web/chat/WebChatSessionHandlers.h"
#include "web/pages/WebChatPageScript.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Calls the static handler directly, with no server, route or login in between, so these tests see
// only how the query becomes a page.
HTTPResponse chatPage(std::map<std::string, std::string> query) {
  HTTPRequest request;
  request.method = "GET";
  request.path = "/chat";
  request.query = std::move(query);
  return WebChatSessionHandlers::handleChatPage(request);
}

// Returns the text between the first before and the next after. A missing before gives
// "(missing)", which keeps an absent attribute apart from an empty one. With no after, find
// returns npos and substr runs to the end of the text.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const auto start = text.find(before);
  if (start == std::string::npos) return "(missing)";
  const auto from = start + before.size();
  return text.substr(from, text.find(after, from) - from);
}

TEST(ChatPage, TheFirstViewIsTheConversationWithASessionOrAnItemAndTheListOtherwise) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string bodyClass;
    std::string session;
    std::string item;
  };
  // Values are trimmed before the view is chosen: a sid of two spaces counts as none, and " 12 "
  // is written as "12". Either value alone is enough for the chat view.
  const Case cases[] = {
      {{}, "chat-view-sessions", "", ""},
      {{{"sid", "  "}}, "chat-view-sessions", "", ""},
      {{{"sid", "\n\t"}, {"item", " "}}, "chat-view-sessions", "", ""},
      {{{"item", "abc"}}, "chat-view-chat", "", "abc"},
      {{{"sid", " 12 "}}, "chat-view-chat", "12", ""},
      {{{"sid", "\"><script>x</script>"}, {"item", "a'b&c"}},
       "chat-view-chat",
       "&quot;&gt;&lt;script&gt;x&lt;/script&gt;",
       "a&#39;b&amp;c"},
  };
  for (const Case& c : cases) {
    const HTTPResponse page = chatPage(c.query);
    EXPECT_EQ(page.statusCode, 200);
    EXPECT_EQ(between(page.body, "<body class=\"", "\""), c.bodyClass);
    // The cut ends at the first double quote, so a quote left raw in the value would shorten the
    // result and fail the comparison.
    EXPECT_EQ(between(page.body, "data-session=\"", "\""), c.session);
    EXPECT_EQ(between(page.body, "data-item=\"", "\""), c.item);
    EXPECT_EQ(page.body.find("<script>x"), std::string::npos);
  }
}

TEST(ChatPage, TheImageSourcesAreTheSiteAndDataOnlyUnderTheAnswersOneNonce) {
  const HTTPResponse page = chatPage({});
  const std::string nonce = between(page.body, "<script nonce=\"", "\"");
  // Ends the test when no nonce was found: "(missing)" has 9 characters, and the checks below
  // would otherwise compare against it.
  ASSERT_EQ(nonce.size(), 24u);
  // The whole policy is compared, so one more source in any directive fails the test.
  EXPECT_EQ(page.headers.at("Content-Security-Policy"),
            "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'; img-src 'self' "
            "data:; style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self' 'nonce-" +
                nonce + "'; connect-src 'self'");
  EXPECT_EQ(page.body.find("{{CSP_NONCE}}"), std::string::npos);
  std::size_t scripts = 0;
  // Only opening tags match, since a closing one has a slash after the bracket.
  for (auto at = page.body.find("<script"); at != std::string::npos; at = page.body.find("<script", at + 1)) {
    ++scripts;
    // The 7 skips the characters of nonce=" so that the comparison starts on the value itself.
    EXPECT_EQ(page.body.compare(page.body.find("nonce=\"", at) + 7, nonce.size(), nonce), 0);
  }
  // Without the exact count, the loop would also pass on a page with no script at all.
  EXPECT_EQ(scripts, 3u);
  EXPECT_NE(page.body.find("src=\"/static/marked.min.js\""), std::string::npos);
  EXPECT_NE(page.body.find("src=\"/static/app.js\""), std::string::npos);
  // Another page's nonce is its own.
  EXPECT_NE(between(chatPage({}).body, "<script nonce=\"", "\""), nonce);
}

TEST(ChatPage, TheShellHoldsEveryElementTheScriptNeeds) {
  const std::string body = chatPage({}).body;
  for (const std::string id :
       {"chat-status", "chat-toggle-view", "chat-retry", "initial-session", "initial-item", "new-session",
        "sessions-prev", "sessions-page", "sessions-next", "session-list", "chat-messages", "chat-form",
        "chat-input", "chat-send"}) {
    EXPECT_NE(body.find("id=\"" + id + "\""), std::string::npos) << id;
    // The script must hold the same id as a double-quoted literal, so renaming an element on one
    // side only fails here.
    EXPECT_NE(webChatPageScript().find("\"" + id + "\""), std::string::npos) << id;
  }
  EXPECT_NE(body.find("<title>Chat \xE2\x80\x94 tessaro</title>"), std::string::npos);
  EXPECT_NE(body.find("placeholder=\"Ask a question\xE2\x80\xA6\""), std::string::npos);
  EXPECT_NE(body.find("Citations like [#1] become clickable once the answer finishes."), std::string::npos);
  EXPECT_NE(body.find("<form method=\"POST\" action=\"/logout\""), std::string::npos);
}

TEST(ChatPage, TheScriptWritesTextOnlyAsTextOrThroughTheMarkdownRenderer) {
  const std::string_view script = webChatPageScript();
  for (const std::string_view unsafe :
       {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
    // This is a plain substring search, so even a comment in the script that names one of these
    // calls fails the test.
    EXPECT_EQ(script.find(unsafe), std::string_view::npos) << unsafe;
  }
  EXPECT_NE(script.find("window.renderMarkdownInto("), std::string_view::npos);
  // Nothing in it can end the script element it is written into.
  EXPECT_EQ(script.find("</"), std::string_view::npos);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
