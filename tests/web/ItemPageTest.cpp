// The item page over a real library: not-found items (404, on the route table and over the wire),
// the timeline state carried back, the star form, tag chips, the optional blocks and escaping of
// the item's own text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/knowledge/KnowledgeStore.h"
#include "web/WebContentWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Builds an item in a real library, asks for its page and looks for exact pieces of HTML in the
// answer. Five tests call the page's handler directly through itemPage; two send raw requests to
// running listeners, so that routing, session and status line are covered too. Items are added by
// source number and key, then looked up by the stable UUID that the page's address carries. The
// fragments are matched byte for byte, so a change in attribute order or spacing of the markup
// shows up here.
class ItemPageTest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  // The tests name sources by number in addItem, so the sources are added before a test body runs.
  ItemPageTest() { addStandardSources(); }

  // The query is appended as it stands: it brings its own "?" and its values are already
  // percent-encoded. The handler is called directly, so neither the route table nor a session
  // takes part.
  HTTPResponse itemPage(const std::string& uuid, const std::string& query = "") {
    return call(server->handleItemPage(uuid, apiRequest("GET", "/item/" + uuid + query)));
  }
  static bool has(const HTTPResponse& answer, std::string_view text) {
    return answer.body.find(text) != std::string::npos;
  }
  // Builds the link with the server's own functions, then escapes it as an href holds it, "&"
  // becoming "&amp;". This shows that the page uses the same building and escaping; the links
  // spelled out in LinksCarryTheTimelineStateBackAndTheStarFormToggles pin the actual text.
  static std::string escaped(const std::string& path,
                             const std::map<std::string, std::optional<std::string>>& query) {
    return WebServer::escapeHTML(WebServer::buildRelativeURL(path, query));
  }
};

TEST_F(ItemPageTest, UnknownAndHiddenItemsAreNotFoundWithStatus404) {
  const auto at = newYork("2024-05-01 10:00");
  // The last two items are really stored, so their 404 comes from the source they belong to and
  // not from a missing row.
  std::vector<std::string> uuids = {"unknown", stableUUIDOf(addItem(3, "inactive", at)),
                                    stableUUIDOf(addItem(5, "other-set", at))};
  for (const std::string& uuid : uuids) {
    SCOPED_TRACE(uuid);
    const HTTPResponse answer = itemPage(uuid);
    EXPECT_EQ(answer.statusCode, 404);
    EXPECT_EQ(answer.headers.at("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(has(answer, ">Not Found</div>"));
    EXPECT_TRUE(has(answer, ">Item not found.</div>"));
  }
}

TEST_F(ItemPageTest, OverTheWireAMissingItemsPageAnswers404AsItsJSONRouteDoes) {
  const std::string uuid = stableUUIDOf(addItem(1, "here", newYork("2024-05-01 10:00"), "Here"));
  const std::uint16_t port = startBrowserListener();
  // The rest of a request after its path, from the space before the version to the blank line that
  // ends the head. All three cases send the same cookie, so a 404 cannot be put down to a missing
  // session.
  const std::string session =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(WebServer::sessionCookieName) + "=" +
      loggedInToken(address("127.0.0.1")) + "\r\n\r\n";
  struct Case {
    std::string path;
    std::string statusLine;
    std::string content;
  };
  // The last case is the control: the same route and session answer 200 for an item that exists.
  const std::vector<Case> cases = {
      {"/item/unknown", "HTTP/1.1 404 Not Found", ">Item not found.</div>"},
      {"/api/items/unknown", "HTTP/1.1 404 Not Found", R"({"error":"Not found"})"},
      {"/item/" + uuid, "HTTP/1.1 200 OK", ">Here</div>"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    const std::string answer = exchange(port, "GET " + test.path + session);
    // The line end is part of the comparison, so a longer reason phrase would not pass.
    EXPECT_TRUE(answer.starts_with(test.statusLine + "\r\n")) << answer.substr(0, 300);
    EXPECT_NE(answer.find(test.content), std::string::npos) << answer.substr(0, 300);
  }
}

// A deleted note's file number went to a new file: the new file's item gets a UUID of its own, and
// the deleted note's UUID finds nothing on the page, the JSON route and the loopback API alike. The
// page says the item no longer exists, as the window says of its link; a UUID that never named an
// item is not found.
TEST_F(ItemPageTest, OverTheWireADeletedItemsUUIDAnswers404AfterANewFileTookItsNumber) {
  const auto at = newYork("2024-05-01 10:00");
  const std::int64_t deleted = addItem(1, "vol:7", at, "Deleted note", "the deleted note's text");
  const std::string uuid = stableUUIDOf(deleted);
  db.onWriteQueue([&] { db->items().deleteItemWithArtifactsThrowing(deleted, "watcher.delete"); });
  // Same source, key and time as the deleted note, so a UUID derived from these alone would come
  // out the same again.
  const std::int64_t newcomer = addItem(1, "vol:7", at, "New note", "the new file's text");
  // Were the two UUIDs equal, the cases below would ask for the new item and prove nothing, so the
  // test stops here.
  ASSERT_NE(stableUUIDOf(newcomer), uuid);

  const std::uint16_t browser = startBrowserListener();
  const std::uint16_t loopback = startLoopbackListener();
  const std::string session =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(WebServer::sessionCookieName) + "=" +
      loggedInToken(address("127.0.0.1")) + "\r\n\r\n";
  // Requests to the loopback listener carry this client header in place of a session cookie.
  const std::string local = " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zel-Local-Client: mcp\r\n\r\n";
  struct Case {
    std::uint16_t port;
    std::string request;
    std::string statusLine;
    std::string content;
  };
  // The first two cases differ in the message alone: both are 404, but a deleted item's UUID is
  // told apart from a well-formed one that no item had.
  const std::vector<Case> cases = {
      {browser, "GET /item/" + uuid + session, "HTTP/1.1 404 Not Found",
       ">This item no longer exists.</div>"},
      {browser, "GET /item/00000000-0000-4000-8000-0000000000ff" + session, "HTTP/1.1 404 Not Found",
       ">Item not found.</div>"},
      {browser, "GET /api/items/" + uuid + session, "HTTP/1.1 404 Not Found", R"({"error":"Not found"})"},
      {loopback, "GET /api/items/" + uuid + local, "HTTP/1.1 404 Not Found", R"({"error":"Not found"})"},
      {loopback, "GET /api/items/" + stableUUIDOf(newcomer) + local, "HTTP/1.1 200 OK",
       "the new file's text"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.request);
    const std::string answer = exchange(test.port, test.request);
    EXPECT_TRUE(answer.starts_with(test.statusLine + "\r\n")) << answer.substr(0, 300);
    EXPECT_NE(answer.find(test.content), std::string::npos) << answer.substr(0, 300);
    // Checked on the new item's 200 answer as well, where the old text could turn up under the
    // reused key.
    EXPECT_EQ(answer.find("the deleted note's text"), std::string::npos);
  }
}

TEST_F(ItemPageTest, LinksCarryTheTimelineStateBackAndTheStarFormToggles) {
  const auto id = addItem(1, "rust", newYork("2024-05-01 10:00"), "Rust notes");
  const std::string uuid = stableUUIDOf(id);
  // The state is tidied before it goes into links: " all " and " rust " lose their spaces, and the
  // unknown scope "bogus" becomes "full". The result is page=3, q=rust, scope=full, source=all, in
  // key order.
  const HTTPResponse unstarred = itemPage(uuid, "?page=3&source=%20all%20&q=%20rust%20&scope=bogus");
  ASSERT_EQ(unstarred.statusCode, 200);
  EXPECT_TRUE(has(unstarred,
                  "<a href=\"/?page=3&amp;q=rust&amp;scope=full&amp;source=all\" "
                  "class=\"secondary\">\xE2\x86\x90 Timeline</a>"));
  // The form carries the timeline state in its action's query. The starred value is the state to
  // set, not the present one: 1 while the item is unstarred, 0 once it is starred.
  EXPECT_TRUE(has(unstarred, "<form method=\"POST\" action=\"/item/" + uuid +
                                 "/star?page=3&amp;q=rust&amp;scope=full&amp;source=all&amp;starred=1\">"
                                 "<button type=\"submit\" class=\"secondary\">\xE2\x98\x86 Star</button>"));
  EXPECT_TRUE(
      has(unstarred, "<a class=\"button secondary\" href=\"/chat?item=" + uuid + "\">Chat with item</a>"));
  EXPECT_TRUE(has(unstarred, "<form method=\"POST\" action=\"/logout\">"));

  // The star is set straight in the table, so the second page has to read the row afresh to show
  // it.
  exec("UPDATE items SET is_starred = 1 WHERE id = " + std::to_string(id));
  const HTTPResponse starred = itemPage(uuid);
  EXPECT_TRUE(
      has(starred, "action=\"/item/" + uuid + "/star?page=1&amp;scope=full&amp;source=all&amp;starred=0\""));
  EXPECT_TRUE(has(starred, ">\xE2\x98\x85 Starred</button>"));
  EXPECT_TRUE(has(starred, "<a href=\"/?page=1&amp;scope=full&amp;source=all\""));

  // Unreadable or low page numbers are page 1; a present but blank source stays blank; a scope
  // the page knows is kept.
  const HTTPResponse odd = itemPage(uuid, "?page=-2&source=%20&scope=content&q=%20");
  // Here -2 becomes page 1, the blank source is kept as "source=", the blank q is left out
  // altogether, and the scope "content" appears in the link as "deep".
  EXPECT_TRUE(has(odd, "<a href=\"/?page=1&amp;scope=deep&amp;source=\" class=\"secondary\">"));
  EXPECT_TRUE(has(itemPage(uuid, "?page=abc"), "<a href=\"/?page=1&amp;scope=full&amp;source=all\""));
}

TEST_F(ItemPageTest, TagChipsAddTheTagToTheTrimmedSearchAndStartAtPage1) {
  const auto id = addItem(1, "tagged", newYork("2024-05-01 10:00"), "Tagged");
  // "bar" is set first, yet the check for a chip following Alpha's expects "bar" after it, so
  // chips do not come in the order they were set.
  db.onWriteQueue([&] {
    db->knowledge().setNoteTagsWithSource(id, {{"bar", "explicit", std::nullopt}, {"Alpha <b>", "llm", 0.5}});
  });
  const std::string uuid = stableUUIDOf(id);
  // From "  foo " on page 4 the chip must lead to page 1 with q equal to foo tag:"bar", while the
  // source stays folder:a.
  const HTTPResponse answer = itemPage(uuid, "?q=%20%20foo%20&page=4&source=folder:a");
  const std::string barLink =
      escaped("/", {{"page", "1"}, {"q", "foo tag:\"bar\""}, {"scope", "full"}, {"source", "folder:a"}});
  EXPECT_TRUE(has(answer, "<a class=\"chip\" href=\"" + barLink + "\">bar</a>"));
  EXPECT_TRUE(has(answer, "<div class=\"muted\">Tags</div>"));
  // Separated by one space, each name escaped.
  EXPECT_TRUE(has(answer, ">Alpha &lt;b&gt;</a> <a class=\"chip\""));
  // The link's q decodes to the search with the tag term.
  const auto query =
      WebServer::parseFormURLEncoded(WebServer::buildRelativeURL("/", {{"q", "foo tag:\"bar\""}}).substr(2));
  // The built address begins with "/?", which substr(2) cuts off so that the parser gets the query
  // alone. The quotes and the space have to survive the round trip.
  EXPECT_EQ(query.at("q"), "foo tag:\"bar\"");

  // Without a search the chip's q is the tag term alone.
  EXPECT_TRUE(has(itemPage(uuid),
                  escaped("/", {{"page", "1"}, {"q", "tag:\"bar\""}, {"scope", "full"}, {"source", "all"}})));
}

TEST_F(ItemPageTest, OptionalBlocksAppearOnlyWithTheirData) {
  // A mail item without a message id has no original link, no tags and no summary.
  const auto bare = addItem(2, "bare", newYork("2024-05-01 10:00"), "Bare");
  const HTTPResponse plain = itemPage(stableUUIDOf(bare));
  // An absent fragment proves something only while the page still uses that wording. The checks on
  // the full item below pin the link and the summary's id, and the tag chip test pins the Tags
  // heading.
  EXPECT_FALSE(has(plain, "Open original"));
  EXPECT_FALSE(has(plain, ">Tags</div>"));
  EXPECT_FALSE(has(plain, "id=\"summary-markdown\""));

  const auto full = addItem(1, "full", newYork("2024-05-01 11:00"), "Full");
  exec("INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence) VALUES (" +
       std::to_string(full) + ", 'en', 'h', 'In *short* <i>', 0.75)");
  const HTTPResponse rich = itemPage(stableUUIDOf(full));
  // The original is addressed by the row's number, unlike the page itself, which goes by UUID.
  EXPECT_TRUE(has(rich, "<a class=\"button\" href=\"/original/" + std::to_string(full) +
                            "\" target=\"_blank\" rel=\"noreferrer noopener\">Open original</a>"));
  EXPECT_TRUE(has(rich, "<div id=\"summary-markdown\" class=\"markdown\" style=\"display: none;\"></div>"));
  // The summary's markdown stays as typed, its asterisks included, while its HTML is escaped.
  EXPECT_TRUE(has(rich, ">In *short* &lt;i&gt;</pre>"));

  // An empty summary has no card.
  const auto empty = addItem(1, "empty", newYork("2024-05-01 12:00"), "Empty");
  // The row exists and has a confidence, so it is the empty text that keeps the card away.
  exec("INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence) VALUES (" +
       std::to_string(empty) + ", 'en', 'h', '', 0.75)");
  EXPECT_FALSE(has(itemPage(stableUUIDOf(empty)), "id=\"summary-markdown\""));
}

TEST_F(ItemPageTest, TheItemsOwnTextIsEscapedAndTheContentIsRenderedInTheBrowser) {
  // The same markup serves as title and as the start of the text, so both places are tried at
  // once.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  const auto id = addItem(1, "hostile", newYork("2024-05-01 10:00"), hostile,
                          hostile + "\n[x](javascript:alert(1))\n\"quoted\" & 'single'");
  const HTTPResponse answer = itemPage(stableUUIDOf(id));
  // Searches the whole body, so an image tag added to the page's own markup would fail this too.
  EXPECT_FALSE(has(answer, "<img"));
  EXPECT_TRUE(has(answer, "<title>&lt;img src=x onerror=alert(1)&gt; \xE2\x80\x94 tessaro</title>"));
  // The javascript: link stays plain text inside the pre, since the server does not turn markdown
  // into HTML; the div checked next is sent empty and hidden.
  EXPECT_TRUE(has(answer,
                  "<pre id=\"raw-markdown\" style=\"white-space: pre-wrap;\">&lt;img src=x "
                  "onerror=alert(1)&gt;\n[x](javascript:alert(1))\n&quot;quoted&quot; &amp; "
                  "&#39;single&#39;</pre>"));
  EXPECT_TRUE(has(answer, "<div id=\"markdown\" class=\"markdown\" style=\"display: none;\"></div>"));
  EXPECT_TRUE(has(answer, "id=\"copy-plain\">Copy as plain text</button>"));
  EXPECT_TRUE(has(answer, "id=\"copy-md\">Copy as markdown</button>"));
  EXPECT_TRUE(has(answer, "<div id=\"copy-status\" class=\"muted\"></div>"));
  // Plain script tags run in document order, so the markdown library is loaded before app.js
  // starts.
  EXPECT_TRUE(has(
      answer, "<script src=\"/static/marked.min.js\"></script>\n<script src=\"/static/app.js\"></script>"));
  // The template's placeholder must have been replaced. The check after it looks for the attribute
  // without comparing its value.
  EXPECT_FALSE(has(answer, "{{CSP_NONCE}}"));
  EXPECT_TRUE(has(answer, "<script nonce=\""));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
