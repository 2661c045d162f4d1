// GET "/chat": one fixed page shell; the client script does the rest in the browser.
#include <string>

#include "core/text/TextUtils.h"
#include "web/chat/WebChatSessionHandlers.h"
#include "web/pages/WebChatPageScript.h"

namespace quorvel {

namespace {

// An absent name and a value of nothing but whitespace both give an empty string, so the caller
// needs only one test for "not given".
std::string chatPageQueryValue(const HTTPRequest& request, const std::string& name) {
  const auto found = request.query.find(name);
  return found == request.query.end() ? std::string() : trimWhitespaceAndNewlines(found->second);
}

}  // namespace

// Builds the page around two query values and reads no chat data itself: the script fetches
// sessions and messages afterwards. A wrong sid is therefore not refused here; it reaches the
// script as text and fails when the script asks for that session.
HTTPResponse WebChatSessionHandlers::handleChatPage(const HTTPRequest& request) {
  const std::string sessionId = chatPageQueryValue(request, "sid");
  const std::string item = chatPageQueryValue(request, "item");
  // The script makes the same choice from the same two values when it starts, so the class written
  // here already matches and the view does not switch on load.
  const bool conversationFirst = !sessionId.empty() || !item.empty();

  std::string page = WebServer::standardPageHead("Chat");
  page += "</head>\n<body class=\"";
  page += conversationFirst ? "chat-view-chat" : "chat-view-sessions";
  page +=
      "\">\n<div class=\"wrap wrap-wide chat-wrap\">\n"
      "<div class=\"card\">\n"
      "<div "
      "style=\"display:flex;align-items:center;justify-content:space-between;gap:12px;flex-wrap:wrap;\">\n"
      "<div><div style=\"font-size:16px;font-weight:700;\">tessaro Server</div>"
      "<div class=\"muted\">Chat</div></div>\n"
      "<div style=\"display:flex;align-items:center;gap:8px;\">"
      "<a class=\"button secondary\" href=\"/\">Timeline</a>"
      "<form method=\"POST\" action=\"/logout\" style=\"margin:0;\">"
      "<button type=\"submit\" class=\"secondary\">Log out</button></form></div>\n"
      "</div>\n"
      "<div style=\"display:flex;align-items:center;gap:8px;margin-top:8px;\">"
      "<div id=\"chat-status\" class=\"muted\">Loading\xE2\x80\xA6</div>"
      "<button type=\"button\" class=\"secondary chat-mobile-toggle\" "
      "id=\"chat-toggle-view\">Sessions</button>"
      "<button type=\"button\" class=\"secondary\" id=\"chat-retry\" style=\"display:none;\">Retry</button>"
      "</div>\n"
      "</div>\n"
      "<div id=\"initial-session\" style=\"display:none\" data-session=\"";
  // The value comes from the request and stands inside a double-quoted attribute, where a raw
  // quote would end it early. The browser undoes the escaping, so the script's getAttribute sees
  // the trimmed text again.
  page += WebServer::escapeHTML(sessionId);
  page += "\"></div>\n<div id=\"initial-item\" style=\"display:none\" data-item=\"";
  // Both values may be present; the script looks at the session first and then leaves the item
  // unused.
  page += WebServer::escapeHTML(item);
  // The script finds these elements by id as soon as it runs and uses them without null checks, so
  // an id changed here must change there too. The two script files stay ahead of the inline
  // script, which calls window.renderMarkdownInto without defining it. A hex escape takes in every
  // hex digit after it, so text that starts with a digit or a to f must begin a new literal after
  // one.
  page +=
      "\"></div>\n"
      "<div class=\"chat-layout\">\n"
      "<div class=\"card chat-sidebar\">\n"
      "<div style=\"display:flex;align-items:center;justify-content:space-between;gap:8px;\">"
      "<div style=\"font-weight:700;\">Sessions</div>"
      "<button type=\"button\" id=\"new-session\">New</button></div>\n"
      "<div style=\"display:flex;align-items:center;justify-content:space-between;gap:8px;margin:8px 0;\">"
      "<button type=\"button\" class=\"secondary\" id=\"sessions-prev\">Prev</button>"
      "<div class=\"muted\" id=\"sessions-page\">Page 1</div>"
      "<button type=\"button\" class=\"secondary\" id=\"sessions-next\">Next</button></div>\n"
      "<div id=\"session-list\" class=\"chat-sessions\">Loading sessions\xE2\x80\xA6</div>\n"
      "</div>\n"
      "<div class=\"chat-main\">\n"
      "<div id=\"chat-messages\" class=\"card chat-messages\">Loading\xE2\x80\xA6</div>\n"
      "<div class=\"card chat-composer\">\n"
      "<form id=\"chat-form\" style=\"display:flex;gap:8px;\">"
      "<input type=\"text\" id=\"chat-input\" autocomplete=\"off\" placeholder=\"Ask a "
      "question\xE2\x80\xA6\" "
      "style=\"flex:1;\" />"
      "<button type=\"submit\" id=\"chat-send\">Send</button></form>\n"
      "<div class=\"muted\" style=\"margin-top:6px;font-size:12px;\">"
      "Citations like [#1] become clickable once the answer finishes.</div>\n"
      "</div>\n"
      "</div>\n"
      "</div>\n"
      "</div>\n"
      "<script src=\"/static/marked.min.js\" nonce=\"{{CSP_NONCE}}\"></script>\n"
      "<script src=\"/static/app.js\" nonce=\"{{CSP_NONCE}}\"></script>\n"
      "<script nonce=\"{{CSP_NONCE}}\">\n";
  // Appended unescaped inside the script element, so the script text must not contain a closing
  // script tag. It also has to follow the markup, because it looks its elements up at once.
  page += webChatPageScript();
  page += "</script>\n</body>\n</html>\n";
  // The {{CSP_NONCE}} marks are still in the text as written when it is handed over here.
  return HTTPResponse::html(page, 200, {}, kChatPageImageSources);
}

}  // namespace quorvel
