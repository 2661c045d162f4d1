// The timeline page over a real library: the session gate before any read, timeline and search
// mode, the count line and paging, the scope and source selects, the empty and error states, tag
// chips in search mode, and escaping of everything the request or the library puts on the page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/net/Url.h"
#include "database/knowledge/KnowledgeStore.h"
#include "web/WebContentWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

// Renders the index page for a logged-in browser and checks the HTML by searching its text. The
// constructor prepares sources, a password and a session, and page() sends that session's cookie
// with each query. Search text switches the page from timeline to search mode, which changes the
// heading, nouns, placeholder and tag chips. Tests that count database statements turn tracing on
// just around the request, since adding items runs statements of its own. Expected markup is
// spelled out in full, so a change to the page's attributes or their order shows up here.
class TimelinePageTest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  TimelinePageTest() {
    addStandardSources();
    storePassword();
    session = loggedInToken(address("192.168.1.20"));
  }

  HTTPResponse page(const std::string& query = "") {
    return call(
        server->handleIndex(apiRequest("GET", "/" + query, {}, {{"cookie", "tessaro_session=" + session}})));
  }
  // Items of "folder:a", one minute apart, newest last; their ids.
  std::vector<std::int64_t> addItems(int count, const std::string& title = "Note") {
    std::vector<std::int64_t> ids;
    const auto start = newYork("2024-05-01 08:00");
    for (int i = 0; i < count; ++i) {
      ids.push_back(addItem(1, "n" + std::to_string(i), start + std::chrono::minutes(i), title));
    }
    return ids;
  }
  static bool has(const HTTPResponse& answer, std::string_view text) {
    return answer.body.find(text) != std::string::npos;
  }
  // Takes the text from the first "Page " up to the next tag, such as "Page 1 of 1" with the
  // bullet and the count. Any earlier "Page " in the markup would be picked up instead. Without a
  // match it returns an empty string, which fails the comparison.
  static std::string countLine(const HTTPResponse& answer) {
    const std::string marker = "Page ";
    const auto start = answer.body.find(marker);
    if (start == std::string::npos) return {};
    return answer.body.substr(start, answer.body.find('<', start) - start);
  }
  // Reads the text of the detail pane's placeholder. The marker includes the closing bracket of
  // the tag, so id has to stay its last attribute.
  static std::string placeholder(const HTTPResponse& answer) {
    const std::string marker = "id=\"timeline-detail-placeholder\">";
    const auto start = answer.body.find(marker);
    if (start == std::string::npos) return {};
    const auto from = start + marker.size();
    return answer.body.substr(from, answer.body.find('<', from) - from);
  }

  // The login token from the constructor, one for each test.
  std::string session;
};

TEST_F(TimelinePageTest, WithoutASessionItRedirectsToLoginAndReadsNothing) {
  addItems(2);
  // Tracing starts after the items are in, because writing them would count as statements too.
  traceConnections();
  // A missing cookie and one with an unknown token must end the same way.
  for (const std::string& cookie : {std::string(), std::string("tessaro_session=not-a-session")}) {
    std::map<std::string, std::string> headers;
    if (!cookie.empty()) headers["cookie"] = cookie;
    const HTTPResponse answer = call(server->handleIndex(apiRequest("GET", "/?q=note", {}, headers)));
    EXPECT_EQ(answer.statusCode, 302);
    EXPECT_EQ(answer.headers.at("Location"), "/login");
    EXPECT_TRUE(answer.body.empty());
  }
  untraceConnections();
  EXPECT_EQ(statementsRun(), 0u);
  // The request carries search text, and that must not be embedded before the session is accepted
  // either.
  EXPECT_TRUE(embedded.empty());
}

TEST_F(TimelinePageTest, TheTimelineRendersDaysRowsAndTheFormsWithThePolicyNonce) {
  // The title holds the characters that have to be escaped in HTML, so the row below shows whether
  // they are.
  const auto ids = addItems(2, "Plan <b>&\"x\"");
  // One of the two items is starred, the newer one.
  exec("UPDATE items SET is_starred = 1 WHERE id = " + std::to_string(ids[1]));
  const std::string starredUUID = stableUUIDOf(ids[1]);
  const HTTPResponse answer = page("?source=folder:a");
  ASSERT_EQ(answer.statusCode, 200);
  EXPECT_EQ(answer.headers.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has(answer, "<title>tessaro \xE2\x80\x94 Server</title>"));
  EXPECT_TRUE(has(answer, ">Timeline</div>"));
  // The bytes are the UTF-8 form of the bullet between page and count.
  EXPECT_EQ(countLine(answer), "Page 1 of 1 \xE2\x80\xA2 2 items");
  EXPECT_EQ(placeholder(answer), "Select an item to view it here.");
  // The active sources of Set A only, the filtered one selected.
  EXPECT_TRUE(has(answer,
                  "<option value=\"all\">All active sources</option>"
                  "<option value=\"folder:a\" selected>Notes</option>"
                  "<option value=\"mail:b\">Mail</option></select>"));
  // Inactive sources are listed by the sources route but are not offered as a filter on the page.
  EXPECT_FALSE(has(answer, "folder:off"));
  EXPECT_FALSE(has(answer, "Work notes"));
  // The starred row: time, star, icon, then the link carrying the timeline state.
  EXPECT_TRUE(has(answer,
                  "<span class=\"star\" title=\"Starred\">\xE2\x98\x85</span>"
                  "<span class=\"source-icon source-icon-folder\" title=\"Folder\">"
                  "<i class=\"ph ph-folder\"></i></span>"
                  "<a class=\"title timeline-item-link\" data-uuid=\"" +
                      starredUUID + "\" href=\"/item/" + starredUUID +
                      "?page=1&amp;scope=full&amp;source=folder:a\">"
                      "Plan &lt;b&gt;&amp;&quot;x&quot;</a>"));
  // The first and last match are the same, so there is exactly one star: the other row has none.
  EXPECT_EQ(answer.body.find("<span class=\"star\""), answer.body.rfind("<span class=\"star\""));
  EXPECT_TRUE(has(answer, "<h3>Morning <span class=\"muted\">("));
  // Without search text there is no clear link and there are no chips, and a single page needs no
  // paging block.
  EXPECT_FALSE(has(answer, ">Clear</a>"));
  EXPECT_FALSE(has(answer, "class=\"chips\""));
  EXPECT_FALSE(has(answer, "justify-content: flex-end; gap: 8px"));
  // The detail pane script runs under the answer's own nonce.
  EXPECT_FALSE(has(answer, "{{CSP_NONCE}}"));
  const std::string policy = answer.headers.at("Content-Security-Policy");
  const auto nonceAt = policy.find("'nonce-");
  ASSERT_NE(nonceAt, std::string::npos);
  // The opening 'nonce- is 7 characters with its quote. In 'nonce-abc' at position 0, the value
  // starts at 7 and the closing quote is at 10, so the length is 10 - 0 - 7 = 3.
  const std::string nonce = policy.substr(nonceAt + 7, policy.find('\'', nonceAt + 7) - nonceAt - 7);
  // The browser runs an inline script under such a policy when its nonce equals the one in the
  // header, so both must come from the same answer.
  EXPECT_TRUE(has(answer, "<script nonce=\"" + nonce + "\">"));
  // Plain script tags run in page order, so marked.min.js has run before app.js starts.
  EXPECT_TRUE(
      has(answer, "<script src=\"/static/marked.min.js\"></script>\n<script src=\"/static/app.js\">"));
  EXPECT_TRUE(has(answer, "id=\"timeline-detail\""));
}

TEST_F(TimelinePageTest, TheCountLineAndPagingFollowTheAnswersPage) {
  // 437 items at the default page size of 100.
  const auto start = newYork("2024-05-01 00:00");
  // All rows go in within one task on the write queue.
  db.onWriteQueue([&] {
    for (int i = 0; i < 437; ++i) {
      Item item;
      item.sourceId = 1;
      item.itemId = "bulk" + std::to_string(i);
      item.displayName = item.itemId + ".md";
      item.title = "Bulk";
      item.content = "text";
      // The last item lies 436 minutes after midnight, at 07:16, so all of them fall on one day
      // with distinct times.
      item.createdAt = item.modifiedAt = start + std::chrono::minutes(i);
      db->items().upsertItem(item);
    }
  });
  struct Case {
    std::string query;
    std::string count;
    bool prev;
    bool next;
  };
  // 437 items make five pages of 100, the last with 37, or three pages of 200. The first page has
  // no Prev and the last no Next, also when the last page stands in for a number beyond it.
  const std::vector<Case> cases = {
      {"?page=2", "Page 2 of 5 \xE2\x80\xA2 437 items", true, true},
      {"", "Page 1 of 5 \xE2\x80\xA2 437 items", false, true},
      {"?page=5", "Page 5 of 5 \xE2\x80\xA2 437 items", true, false},
      // Past the last page the API answers the last one.
      {"?page=99", "Page 5 of 5 \xE2\x80\xA2 437 items", true, false},
      {"?page=1&pageSize=200", "Page 1 of 3 \xE2\x80\xA2 437 items", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HTTPResponse answer = page(c.query);
    EXPECT_EQ(countLine(answer), c.count);
    EXPECT_EQ(has(answer, ">Prev "), c.prev);
    EXPECT_EQ(has(answer, ">Next "), c.next);
  }
  // A middle page has both links. They spell out the default scope and source, so the state
  // survives a click.
  const HTTPResponse second = page("?page=2");
  EXPECT_TRUE(
      has(second,
          "<div class=\"row\" style=\"justify-content: flex-end; gap: 8px; margin-top: 12px;\">"
          "<a class=\"button secondary\" href=\"/?page=1&amp;scope=full&amp;source=all\">Prev 100</a> "
          "<a class=\"button secondary\" href=\"/?page=3&amp;scope=full&amp;source=all\">Next 100</a>"
          "</div>"));
  // The number in the label is the page size in use, not a fixed 100.
  EXPECT_TRUE(has(page("?page=1&pageSize=200"), ">Next 200</a>"));
}

TEST_F(TimelinePageTest, NounsAreSingularForExactlyOneItemOrResult) {
  addItem(1, "one", newYork("2024-05-01 09:00"), "Budget");
  EXPECT_EQ(countLine(page()), "Page 1 of 1 \xE2\x80\xA2 1 item");
  EXPECT_EQ(countLine(page("?q=budget")), "Page 1 of 1 \xE2\x80\xA2 1 result");
  // Zero takes the plural, and the line still reads page 1 of 1 when nothing matches.
  EXPECT_EQ(countLine(page("?q=nothingmatches")), "Page 1 of 1 \xE2\x80\xA2 0 results");
  // The second match is in another source, which the search covers because no filter is given.
  addItem(2, "two", newYork("2024-05-01 10:00"), "Budget too");
  EXPECT_EQ(countLine(page("?q=budget")), "Page 1 of 1 \xE2\x80\xA2 2 results");
  // Page 1 of 1 has no paging block.
  EXPECT_FALSE(has(page("?q=budget"), "justify-content: flex-end; gap: 8px"));
}

TEST_F(TimelinePageTest, SpacesOnlySearchTextIsTimelineMode) {
  const auto ids = addItems(1);
  // The item gets a tag so that the missing chips below are due to the mode and not to a lack of
  // tags.
  db.onWriteQueue([&] {
    db->knowledge().setNoteTagsWithSource(ids[0], {{"alpha", "explicit", std::nullopt}});
  });
  const HTTPResponse answer = page("?q=%20%20%20");
  EXPECT_TRUE(has(answer, ">Timeline</div>"));
  EXPECT_EQ(countLine(answer), "Page 1 of 1 \xE2\x80\xA2 1 item");
  EXPECT_FALSE(has(answer, ">Clear</a>"));
  EXPECT_FALSE(has(answer, "class=\"chip\""));
  // The field comes back empty and does not repeat the three spaces.
  EXPECT_TRUE(has(answer, "placeholder=\"Search (press Enter)\" value=\"\""));
}

TEST_F(TimelinePageTest, TheScopeSelectShowsTheScopeTheRequestMapsTo) {
  struct Case {
    std::string query;
    std::string selected;
  };
  // The value full carries the label Summary and deep the label Content. Both tags and summary map
  // to full, as does an unknown or missing scope, while content maps to deep. Blanks around the
  // name and its letter case are ignored.
  const std::vector<Case> cases = {
      {"", "<option value=\"full\" selected>Summary</option>"},
      {"?scope=tags", "<option value=\"full\" selected>Summary</option>"},
      {"?scope=summary", "<option value=\"full\" selected>Summary</option>"},
      {"?scope=bogus", "<option value=\"full\" selected>Summary</option>"},
      {"?scope=content", "<option value=\"deep\" selected>Content</option>"},
      {"?scope=%20Titles%20", "<option value=\"titles\" selected>Titles</option>"},
      {"?scope=semantic", "<option value=\"semantic\" selected>Semantic</option>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HTTPResponse answer = page(c.query);
    EXPECT_TRUE(has(answer, c.selected));
    // The first selected option after the start of the scope select is also the last on the page,
    // so the scope select has exactly one. This relies on the source select, which has a selected
    // option too, standing before it.
    EXPECT_EQ(answer.body.find(" selected>", answer.body.find("<select name=\"scope\">")),
              answer.body.rfind(" selected>"));
  }
  // The four options in their order.
  EXPECT_TRUE(has(page(),
                  "<select name=\"scope\"><option value=\"titles\">Titles</option>"
                  "<option value=\"full\" selected>Summary</option>"
                  "<option value=\"deep\">Content</option>"
                  "<option value=\"semantic\">Semantic</option></select>"));
}

TEST_F(TimelinePageTest, TheSourceSelectReadsTheFilterAndTheCurrentSet) {
  addItems(1);
  // An empty, a blank and a missing filter all select the entry for all sources.
  for (const std::string& query : {std::string("?source="), std::string("?source=%20%20"), std::string("")}) {
    SCOPED_TRACE(query);
    EXPECT_TRUE(has(page(query), "<option value=\"all\" selected>All active sources</option>"));
  }
  // A blank Set is no Set given: the same sources as without the setting, every one active.
  const auto sourceSelect = [](const HTTPResponse& answer) {
    // Cuts the select out up to its closing tag, so both pages are compared on their options
    // alone.
    const auto start = answer.body.find("<select name=\"source\">");
    return answer.body.substr(start, answer.body.find("</select>", start) - start);
  };
  // The setting is present but blank here, then removed altogether for the second page.
  defaults.setString("dataSets.currentSetId", "  ");
  const std::string blank = sourceSelect(page());
  defaults.remove("dataSets.currentSetId");
  const std::string none = sourceSelect(page());
  EXPECT_EQ(blank, none);
  EXPECT_TRUE(blank.find("<option value=\"folder:a\">Notes</option>") != std::string::npos) << blank;
  // Giving no Set widens the list, but neither this source nor the inactive one may appear in it.
  EXPECT_EQ(blank.find("value=\"help\""), std::string::npos);
  EXPECT_EQ(blank.find("value=\"folder:off\""), std::string::npos);
}

TEST_F(TimelinePageTest, AnInactiveSourceShowsTheAPIsRefusalAsAnErrorCard) {
  // The library has items, so the card below cannot be the empty state.
  addItems(3);
  for (const std::string& query :
       {std::string("?source=folder:off"), std::string("?source=folder:off&q=note")}) {
    SCOPED_TRACE(query);
    const HTTPResponse answer = page(query);
    // The items route answers 400 for this filter. The page itself still loads with 200 and shows
    // the message in a card, leaving the form usable.
    EXPECT_EQ(answer.statusCode, 200);
    EXPECT_TRUE(has(answer,
                    "<div class=\"card muted\" style=\"margin-top: 16px; border-color: "
                    "rgba(255,119,119,0.45);\">Error: Source is not active.</div>"));
    EXPECT_EQ(placeholder(answer), "Timeline unavailable.");
    // The noun follows the mode even when the request failed: items without search text, results
    // with it.
    EXPECT_EQ(countLine(answer), query.find("q=") == std::string::npos
                                     ? "Page 1 of 1 \xE2\x80\xA2 0 items"
                                     : "Page 1 of 1 \xE2\x80\xA2 0 results");
    EXPECT_FALSE(has(answer, "class=\"list\""));
    // No option is selected for a namespace that is not listed.
    EXPECT_FALSE(has(answer, " selected>All active sources"));
    EXPECT_FALSE(has(answer, "<option value=\"folder:off\""));
  }
}

TEST_F(TimelinePageTest, EmptyStatesOfTheLibraryAndOfASearch) {
  // This has to run before the first item is added, since it shows the page of an empty library.
  const HTTPResponse empty = page();
  EXPECT_TRUE(has(empty,
                  "<div class=\"card muted\">No timeline items yet. Add sources in the desktop app, "
                  "then refresh this page.</div>"));
  EXPECT_EQ(placeholder(empty), "No items yet.");
  EXPECT_EQ(countLine(empty), "Page 1 of 1 \xE2\x80\xA2 0 items");

  addItems(1);
  // The library now has one item that does not match, so the page speaks of the search and not of
  // missing sources.
  const HTTPResponse none = page("?q=x");
  EXPECT_TRUE(has(none,
                  "No results for \xE2\x80\x9Cx\xE2\x80\x9D (Summary). Try a different scope, clear the "
                  "source filter, or shorten the query."));
  EXPECT_EQ(placeholder(none), "No results.");
  EXPECT_TRUE(has(none, ">Search</div>"));
  // The name in brackets is the label of the scope, so content shows as Content and not as deep.
  EXPECT_TRUE(has(page("?q=x&scope=content"), "(Content). Try"));
}

TEST_F(TimelinePageTest, SearchTextIsEscapedInTheFieldTheEmptyStateAndEveryLink) {
  addItems(1);
  // The text holds all five characters with an HTML meaning: both angle brackets, the ampersand
  // and both kinds of quote.
  const std::string typed = "<b>&\"it's\"";
  // It is percent-encoded first, otherwise the ampersand would end the q parameter.
  const HTTPResponse answer = page("?q=" + percentEncodedQueryItemPart(typed) + "&source=all");
  const std::string escaped = "&lt;b&gt;&amp;&quot;it&#39;s&quot;";
  EXPECT_TRUE(has(answer, "value=\"" + escaped + "\""));
  EXPECT_TRUE(has(answer, "No results for \xE2\x80\x9C" + escaped + "\xE2\x80\x9D"));
  // The raw text may appear nowhere on the page, in an attribute, a link or the message.
  EXPECT_FALSE(has(answer, "<b>"));
  EXPECT_FALSE(has(answer, "it's"));
  // The clear link keeps source and scope and drops the search.
  EXPECT_TRUE(
      has(answer, "<a class=\"button secondary\" href=\"/?page=1&amp;scope=full&amp;source=all\">Clear</a>"));
}

TEST_F(TimelinePageTest, SearchRowsCarryTagChipsInNameOrderThatAddTheTag) {
  const auto at = newYork("2024-05-01 09:00");
  const auto rome = addItem(1, "rome", at, "Rome budget");
  // This item matches the search as well but has no tags, to show a row without chips.
  const auto plain = addItem(1, "plain", at + 1min, "Budget alone");
  db.onWriteQueue([&] {
    // The tags are stored out of name order, one of them with quote marks in its own name and a
    // score of 0.5.
    db->knowledge().setNoteTagsWithSource(rome, {{"travel", "explicit", std::nullopt},
                                                 {"Art & <History>", "explicit", std::nullopt},
                                                 {"\"quoted\"", "llm", 0.5}});
  });
  const HTTPResponse answer = page("?q=budget&source=folder:a&scope=titles&page=1");
  const std::string romeUUID = stableUUIDOf(rome);
  // Item links carry the search; the chips are ordered by name without regard to case.
  EXPECT_TRUE(has(answer, "href=\"/item/" + romeUUID +
                              "?page=1&amp;q=budget&amp;scope=titles&amp;source=folder:a\">Rome budget</a>"));
  // The first chip and the next closing div bound the only block of chips, so the positions below
  // compare chips with each other.
  const auto firstChip = answer.body.find("<a class=\"chip\"");
  ASSERT_NE(firstChip, std::string::npos);
  const auto chipsEnd = answer.body.find("</div>", firstChip);
  const std::string chips = answer.body.substr(firstChip, chipsEnd - firstChip);
  const auto quoted = chips.find(">&quot;quoted&quot;</a>");
  const auto art = chips.find(">Art &amp; &lt;History&gt;</a>");
  const auto travel = chips.find(">travel</a>");
  ASSERT_NE(quoted, std::string::npos);
  ASSERT_NE(art, std::string::npos);
  ASSERT_NE(travel, std::string::npos);
  // A quote mark sorts before letters, so the order is "quoted", Art, travel.
  EXPECT_LT(quoted, art);
  EXPECT_LT(art, travel);
  EXPECT_TRUE(has(answer, "<div class=\"chips\" style=\"margin-top: 6px;\"><a class=\"chip\""));
  // Each chip goes back to page 1 with the tag added and the filter and scope kept.
  const std::string expected = WebServer::buildRelativeURL(
      "/",
      {{"page", "1"}, {"q", "budget tag:\"Art & <History>\""}, {"scope", "titles"}, {"source", "folder:a"}});
  EXPECT_TRUE(has(answer, "href=\"" + WebServer::escapeHTML(expected) + "\""));
  // The name already has quote marks around it, and the added text holds just one pair, not two.
  EXPECT_TRUE(has(
      answer,
      "href=\"" +
          WebServer::escapeHTML(WebServer::buildRelativeURL(
              "/",
              {{"page", "1"}, {"q", "budget tag:\"quoted\""}, {"scope", "titles"}, {"source", "folder:a"}})) +
          "\""));
  // The item without tags has no chips block: one block on the page.
  EXPECT_EQ(answer.body.find("class=\"chips\""), answer.body.rfind("class=\"chips\""));
  // The untagged item must still be listed, otherwise the single block of chips would prove
  // nothing.
  EXPECT_TRUE(has(answer, stableUUIDOf(plain)));
  EXPECT_TRUE(has(answer, ">Clear</a>"));
}

TEST_F(TimelinePageTest, TagsAreReadOnceInSearchModeAndNeverInTimelineMode) {
  const auto ids = addItems(3);
  // One item is tagged, so the timeline request below has a tag it could have read.
  db.onWriteQueue([&] {
    db->knowledge().setNoteTagsWithSource(ids[0], {{"alpha", "explicit", std::nullopt}});
  });
  // Tag reads are recognised by the start of their SQL, so rewording that query means changing
  // this prefix as well.
  const auto tagStatements = [this] {
    std::size_t count = 0;
    for (const auto& statement : readTrace.statements()) {
      if (statement.starts_with("SELECT it.item_id, t.name FROM item_tags")) ++count;
    }
    return count;
  };
  const auto tagReads = [&](const std::string& query) {
    // Counts the difference between before and after, so statements recorded for an earlier
    // request do not matter.
    const std::size_t before = tagStatements();
    traceConnections();
    const HTTPResponse answer = page(query);
    untraceConnections();
    return std::pair{tagStatements() - before, answer};
  };
  const auto [timelineReads, timeline] = tagReads("");
  EXPECT_EQ(timelineReads, 0u);
  EXPECT_FALSE(has(timeline, "class=\"chip\""));
  const auto [searchReads, search] = tagReads("?q=note");
  // Three items match, yet there is one read: the tags are fetched for the whole page at once and
  // not row by row.
  EXPECT_EQ(searchReads, 1u);
  EXPECT_TRUE(has(search, ">alpha</a>"));
  // A search without hits has nothing to read tags of.
  const auto [emptyReads, empty] = tagReads("?q=zzzz");
  EXPECT_EQ(emptyReads, 0u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
