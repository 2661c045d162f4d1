/*
 * Calls static helpers of WebServer with literal input and compares the results; no server object
 * is built and the tests share no state, so they can run in any order. One group covers what goes
 * into a page: escaped text, links, tag queries, icons and the error page. The other covers what
 * is read from a request: flag words, metadata values and path segments. Parsers that refuse their
 * input answer std::nullopt, which the tests keep apart from an empty or false value.
 */
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel {
namespace {

// The ampersand has to be replaced before the other four: done last, it would turn the "&lt;" made
// from "<" into "&amp;lt;".
TEST(PageBlocksTest, EscapeHTMLReplacesFiveCharactersAmpersandFirst) {
  EXPECT_EQ(WebServer::escapeHTML("<&\"'>"), "&lt;&amp;&quot;&#39;&gt;");
  // Escaping is not idempotent: text that is already escaped gets escaped again, so a caller must
  // apply it exactly once.
  EXPECT_EQ(WebServer::escapeHTML("&amp;"), "&amp;amp;");
  EXPECT_EQ(WebServer::escapeHTML("plain é"), "plain é");
}

TEST(PageBlocksTest, ErrorPageEscapesTitleTwiceAndMessageOnce) {
  const std::string page = WebServer::simpleErrorPage("A<b>", "x & y");
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />"));
  // The three escaped bytes are the UTF-8 form of an em dash.
  EXPECT_NE(page.find("<title>A&lt;b&gt; \xE2\x80\x94 tessaro</title>"), std::string::npos);
  EXPECT_NE(page.find("<div style=\"font-size:16px;font-weight:700;\">A&lt;b&gt;</div>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"muted\" style=\"margin-top:8px;\">x &amp; y</div>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/\">Back</a>"), std::string::npos);
  const std::size_t styles = page.find("/static/styles.css");
  const std::size_t icons = page.find("/static/phosphor/style.css");
  const std::size_t favicon = page.find("<link rel=\"icon\" href=\"/favicon.ico\" type=\"image/x-icon\" />");
  // A link that is missing gives npos, the largest size_t, so it fails the comparison in which it
  // stands on the left.
  EXPECT_LT(styles, icons);
  EXPECT_LT(icons, favicon);
  EXPECT_LT(favicon, page.find("</head>"));
  EXPECT_EQ(page.find("A<b>"), std::string::npos);
}

TEST(PageBlocksTest, FlagsReadTheirOwnWords) {
  const struct {
    std::string text;
    bool truthy;
    // std::nullopt means the word is not recognised, which is different from a recognised "no".
    std::optional<bool> parsed;
  } cases[] = {
      {" Yes ", true, true},     {"1", true, true},          {"TRUE", true, true},
      {"on", false, true},       {"Off", false, false},      {"0", false, false},
      {"no", false, false},      {"false", false, false},    {"maybe", false, std::nullopt},
      {"", false, std::nullopt}, {"2", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The two readers differ on "on": truthy() refuses it while parseBoolean() gives true. For
    // "maybe", truthy() says false and parseBoolean() gives no answer.
    EXPECT_EQ(WebServer::truthy(c.text), c.truthy) << c.text;
    EXPECT_EQ(WebServer::parseBoolean(c.text), c.parsed) << c.text;
  }
  EXPECT_FALSE(WebServer::truthy(std::nullopt));
}

TEST(PageBlocksTest, SafeMCPMetadataValueKeepsOnlyLettersNumbersAndUnderscore) {
  // 64 characters is the longest value accepted; one more refuses the whole value instead of
  // cutting it.
  const std::string letters64(64, 'A');
  const struct {
    std::optional<std::string> value;
    std::optional<std::string> safe;
  } cases[] = {
      {" My_Client ", "my_client"},
      {"my-client", std::nullopt},
      {"a.b", std::nullopt},
      {"a b", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
      {letters64, std::string(64, 'a')},
      {letters64 + "B", std::nullopt},
      {"Über٣日本", "über٣日本"},
      // A letter with a combining accent is one character: 64 of them still pass.
      {[] {
         std::string text;
         // Each turn adds three bytes and two code points, so the text has 192 bytes and 128 code
         // points; a limit counted in either unit would refuse it.
         for (int i = 0; i < 64; ++i) text += "e\xCC\x81";
         return text;
       }(),
       [] {
         std::string text;
         for (int i = 0; i < 64; ++i) text += "e\xCC\x81";
         return text;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebServer::safeMCPMetadataValue(c.value), c.safe) << c.value.value_or("<none>");
  }
}

TEST(PageBlocksTest, RelativeURLSortsPresentItemsAndEscapesThem) {
  // Items come out in key order, "page" before "q", and one without a value is left out. The plus
  // sign must become %2B because a form decoder reads a bare "+" as a space.
  EXPECT_EQ(WebServer::buildRelativeURL("/", {{"q", "1+1"}, {"page", "2"}, {"scope", std::nullopt}}),
            "/?page=2&q=1%2B1");
  // With no item left, the path stands alone without a trailing "?".
  EXPECT_EQ(WebServer::buildRelativeURL("/", {{"scope", std::nullopt}}), "/");
  EXPECT_EQ(WebServer::buildRelativeURL("/chat", {}), "/chat");
  // The value holds the characters that would split or cut a query (&, =, #), plus a space, a plus
  // sign and a non-ASCII letter.
  const std::string value = "a&b=c #d é+";
  const std::string url = WebServer::buildRelativeURL("/", {{"q", value}, {"a b", "1"}});
  EXPECT_EQ(url.find(' '), std::string::npos);
  EXPECT_EQ(url.find('+'), std::string::npos);
  // substr(2) drops the leading "/?", so the parser sees just the pairs and must give back the
  // original text.
  EXPECT_EQ(WebServer::parseFormURLEncoded(url.substr(2)),
            (std::map<std::string, std::string>{{"q", value}, {"a b", "1"}}));
}

TEST(PageBlocksTest, TagQueryAppendsTokenWithoutInnerQuotes) {
  EXPECT_EQ(WebServer::queryByAddingTag("  ", "x"), "tag:\"x\"");
  // The outer blanks go, and so do the quotes inside the tag, since they would end the quoted
  // token early.
  EXPECT_EQ(WebServer::queryByAddingTag(" notes ", "my \"tag\""), "notes tag:\"my tag\"");
}

TEST(PageBlocksTest, SourceIconByURLThenType) {
  using Icon = WebServer::SourceIcon;
  const Icon youtube{"ph-play-circle", "source-icon-youtube", "YouTube"};
  // The address wins over the type: a "folder" item still gets the YouTube icon, and the host is
  // matched in any case.
  EXPECT_EQ(WebServer::sourceIcon("folder", "https://YOUTU.BE/x"), youtube);
  EXPECT_EQ(WebServer::sourceIcon(std::nullopt, "https://www.youtube.com/watch?v=1"), youtube);
  EXPECT_EQ(WebServer::sourceIcon(" Gmail ", std::nullopt),
            (Icon{"ph-envelope", "source-icon-mail", "Mail"}));
  // An address of another host decides nothing, so the type is used.
  EXPECT_EQ(WebServer::sourceIcon("feedbin", "https://a.example"),
            (Icon{"ph-rss", "source-icon-rss", "RSS"}));
  EXPECT_EQ(WebServer::sourceIcon("bookmark", std::nullopt),
            (Icon{"ph-globe", "source-icon-bookmark", "Bookmark"}));
  EXPECT_EQ(WebServer::sourceIcon("helpdocs", std::nullopt),
            (Icon{"ph-book", "source-icon-default", "Help"}));
  // An unknown type becomes its own label, with each word capitalised and the rest in lower case:
  // "NOTION" gives "Notion".
  EXPECT_EQ(WebServer::sourceIcon("notion tools", std::nullopt),
            (Icon{"ph-file-text", "source-icon-default", "Notion Tools"}));
  EXPECT_EQ(WebServer::sourceIcon("NOTION", std::nullopt),
            (Icon{"ph-file-text", "source-icon-default", "Notion"}));
  EXPECT_EQ(WebServer::sourceIcon(std::nullopt, std::nullopt),
            (Icon{"ph-file-text", "source-icon-default", "Item"}));
  EXPECT_EQ(WebServer::sourceIcon("  ", std::nullopt).label, "Item");
}

TEST(PageBlocksTest, FrontmatterForDisplayIsTheCoreOne) {
  EXPECT_EQ(WebServer::stripYAMLFrontmatterForDisplay("---\ntitle: A\n---\n\nBody"), "Body");
  // A block holding just a comment line is not taken for frontmatter, so the text comes back
  // whole, fences included.
  EXPECT_EQ(WebServer::stripYAMLFrontmatterForDisplay("---\n# note\n---\nBody"), "---\n# note\n---\nBody");
}

TEST(RouteParsersTest, PathComponentWantsOneSegmentAfterTheExactPrefix) {
  EXPECT_EQ(WebServer::pathComponent("/item/", "/item/abc"), "abc");
  EXPECT_EQ(WebServer::pathComponent("/item/", "/item/"), std::nullopt);
  EXPECT_EQ(WebServer::pathComponent("/item/", "/item/a/b"), std::nullopt);
  EXPECT_EQ(WebServer::pathComponent("/item/", "/ITEM/a"), std::nullopt);
  // The segment is returned still encoded; decoded first, %2F would become a slash and look like a
  // second segment.
  EXPECT_EQ(WebServer::pathComponent("/original/", "/original/%2F"), "%2F");
}

TEST(RouteParsersTest, SubroutesWantExactlyTwoSegments) {
  using Pair = std::pair<std::string, std::string>;
  // Empty segments are dropped before counting, so a doubled or trailing slash still leaves two.
  EXPECT_EQ(WebServer::parseStableUUIDSubroute("/api/items/", "/api/items/abc//star"), (Pair{"abc", "star"}));
  EXPECT_EQ(WebServer::parseStableUUIDSubroute("/api/items/", "/api/items/abc/star/"), (Pair{"abc", "star"}));
  EXPECT_EQ(WebServer::parseStableUUIDSubroute("/api/items/", "/api/items/abc"), std::nullopt);
  EXPECT_EQ(WebServer::parseStableUUIDSubroute("/api/items/", "/api/items/a/b/c"), std::nullopt);
  // The prefix includes its closing slash, so "/items/" does not pass for "/item/".
  EXPECT_EQ(WebServer::parseStableUUIDSubroute("/item/", "/items/a/star"), std::nullopt);
  EXPECT_EQ(WebServer::parseDaypartSummaryRoute("/api/summaries/daypart/2024-05-01/morning"),
            (Pair{"2024-05-01", "morning"}));
  EXPECT_EQ(WebServer::parseDaypartSummaryRoute("/api/summaries/daypart/2024-05-01"), std::nullopt);
}

}  // namespace
}  // namespace quorvel
