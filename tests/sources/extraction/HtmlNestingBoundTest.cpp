#include "sources/extraction/HtmlNestingBound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "HtmlParser/HtmlTreeWire.h"
#include "sources/extraction/HtmlDocument.h"
#include "sources/extraction/HtmlParserProcess.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// With a bound of four every page here stays as it is, though each would pass it if the elements
// the parser ends by itself (paragraphs, list items, cells, options, headings, links), those
// without content, or the tags in scripts and comments added up.
TEST(HtmlNestingBound, PagesWithinTheBoundStayAsTheyAre) {
  struct Row {
    std::string name;
    std::string html;
  };
  const std::vector<Row> rows = {
      {"list items without end tags", "<ul><li>a<li>b<li>c<li>d<li>e</ul>"},
      {"paragraphs without end tags", "<div><p>a<p>b<p>c<p>d<p>e</div>"},
      {"a block ends the paragraph", "<p>a<div>b</div><p>c<blockquote>d</blockquote><p>e<ul><li>f</ul>"},
      {"rows and cells without end tags", "<table><tr><td>a<td>b<tr><td>c<th>d<tr><td>e</table>"},
      {"table sections", "<table><thead><tr><td>a<tbody><tr><td>b<tfoot><tr><td>c</table>"},
      {"definition lists", "<dl><dt>a<dd>b<dt>c<dd>d<dd>e</dl>"},
      {"options", "<select><option>a<option>b<optgroup><option>c<optgroup><option>d</select>"},
      {"headings end headings", "<div><h1>a<h2>b<h3>c<h4>d</div>"},
      {"links end links", "<p><a href=1>a<a href=2>b<a href=3>c<a href=4>d</p>"},
      {"end tags close what they name",
       "<div><span><b>a</b></span></div><div><span><b>b</b></span></div><div><span><b>c</b></span></div>"},
      {"end tags that close nothing",
       "<div>a</b></i></span><span><i>b</span></i></div></div></p><div><i><b>c"},
      {"elements without content", "<div><span><i>a<br><img src=x><input><wbr><hr>b</i></span></div>"},
      {"tags inside scripts, styles and comments",
       "<div><script>'<div><div><div><div>'</script><style>/*<p><p><p><p>*/</style><!-- <div><div><div><div> "
       "--></div>"},
      {"a quoted '>' in an attribute", "<div title=\"a>b\"><span data-x='<div><div>'>t</span></div>"},
      {"self-closed SVG elements", "<div><svg><path/><path/><g><rect/><rect/></g></svg></div>"},
      {"the page's own html, head and body tags",
       "<html><head></head><body><div><p><b>a</b></p></div></body></html>"},
      {"formatting closed with its element and reopened", "<div><b>a</div>b<i>c</i></b><div><b>d</div>e</b>"},
      {"formatting closed by its end tag leaves the list", repeated("<b>a</b><i>b</i>", 100)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(withBoundedNesting(row.html, 4), row.html);
  }
}

TEST(HtmlNestingBound, ElementsBeyondTheBoundAreNotOpenedAndTheirTextStays) {
  struct Row {
    std::string name;
    std::string html;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"one level too deep", "<div><div><div><div>deep</div></div></div></div>after",
       "<div><div><div>deep</div></div></div>after"},
      {"text of left-out elements in order", "<i><b><u><s>one<em>two</em>three</s>four</u></b></i>five",
       "<i><b><u>onetwothreefour</u></b></i>five"},
      {"scripts and line breaks beyond the bound are kept",
       "<div><div><div><div><script>x()</script>a<br>b</div></div></div></div>",
       "<div><div><div><script>x()</script>a<br>b</div></div></div>"},
      {"an end tag at the bound closes what was left out inside it", "<div><div><div><p><span>a</div>b",
       "<div><div><div>a</div>b"},
      {"attributes of a left-out tag go with it",
       "<b><i><u><span title=\"x > y\" class=c>t</span></u></i></b>", "<b><i><u>t</u></i></b>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(withBoundedNesting(row.html, 3), row.expected);
  }
}

TEST(HtmlNestingBound, TheParsedPageNestsNoDeeperThanTheBound) {
  const std::string html = "<body>" + repeated("<div>", 600) + "deep <script>x()</script>text" +
                           repeated("</div>", 600) + "<p>after</p>";
  std::optional<HtmlDocument> document = HtmlDocument::parse(html);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->select("div").size(), kMaxHtmlNestingDepth);
  EXPECT_EQ(document->select("script").size(), 1u);
  EXPECT_EQ(document->text(*document->body()), "deep text after");
}

// The deepest element below the document, counted as the parser built the tree.
std::size_t treeDepth(const HtmlDocument& document) {
  class Depth final : public HtmlDocument::Visitor {
   public:
    bool enter(HtmlDocument::Element) override {
      deepest = std::max(deepest, ++depth);
      return true;
    }
    void leave(HtmlDocument::Element) override { --depth; }
    void text(std::string_view) override {}
    std::size_t depth = 0;
    std::size_t deepest = 0;
  } depth;
  document.walk(*document.body(), depth);
  return depth.deepest;
}

// The parser opens again at every text the formatting elements an end tag closed: a b left open in
// each div nests every next div one level deeper, though no tag in the text nests at all.
TEST(HtmlNestingBound, FormattingElementsTheParserReopensCountTowardsTheBound) {
  EXPECT_EQ(withBoundedNesting(repeated("<div><b></div>x", 3), 3),
            "<div><b></div>x<div><b></div>x<div></div>x");
  for (const std::string& html : {repeated("<div><b></div>x", 2000),
                                  // Formatting closed by a paragraph's end, with different attributes,
                                  // all reopened by one text.
                                  [] {
                                    std::string page;
                                    for (int i = 0; i < 2000; ++i)
                                      page += "<p><b class=c" + std::to_string(i) + "></p>";
                                    return page + "x";
                                  }(),
                                  repeated("<table><tr><td><b></td></tr></table><div><i></div>x", 1000)}) {
    SCOPED_TRACE(html.substr(0, 40));
    std::optional<HtmlDocument> document = HtmlDocument::parse(html);
    ASSERT_TRUE(document.has_value());
    EXPECT_LE(treeDepth(*document), kMaxHtmlNestingDepth + 1);
    EXPECT_GE(treeDepth(*document), 2u);
    EXPECT_NE(document->documentText().find('x'), std::string::npos);
  }
  // Of three alike the parser reopens only the last three, so sloppy paragraphs stay as they are.
  const std::string sloppy = repeated("<p><b>x</p>", 10000);
  EXPECT_EQ(withBoundedNesting(sloppy, 8), sloppy);
  std::optional<HtmlDocument> document = HtmlDocument::parse(sloppy);
  ASSERT_TRUE(document.has_value());
  EXPECT_LE(treeDepth(*document), 6u);
}

// gumbo copies the formatting elements it reopens, attributes and all: 500 of them at each of 16,000
// paragraphs took it to 3.57 GB for a 69 KB page. Past the page's budget the pass ends them
// instead: the tree stays a small multiple of the page and the text is what it was.
TEST(HtmlNestingBound, FormattingReopenedPastThePagesBudgetIsEndedAndTheTextStays) {
  struct Row {
    std::string name;
    std::string opening;
    std::string paragraph;
    int paragraphs;
  };
  std::string fiveHundredOfTheirOwn;
  for (int i = 0; i < 500; ++i) fiveHundredOfTheirOwn += "<b id=a" + std::to_string(i) + ">";
  const std::string longTitle(2000, 't');
  const std::vector<Row> rows = {
      {"500 of their own at each paragraph", "<p>" + fiveHundredOfTheirOwn + "x", "<p>y", 16'000},
      {"one with a long attribute at each paragraph", "<p><b title=\"" + longTitle + "\">x", "<p>y", 20'000},
      {"links and emphasis closed by each list item", "<ul><li><a href=\"/" + longTitle + "\"><em>x", "<li>y",
       20'000},
      {"closed by a block's end, reopened by its text", "<div><i class=" + longTitle + "><s>x</div>",
       "<div>y</div>", 10'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string page = row.opening + repeated(row.paragraph, static_cast<std::size_t>(row.paragraphs));
    const std::string bounded = withBoundedNesting(page);
    EXPECT_NE(bounded, page);
    const std::string tree = parsedHtmlTreeWire(bounded);
    EXPECT_LT(tree.size(), 10 * page.size() + (1 << 20)) << page.size();
    EXPECT_LE(tree.size(), HtmlParseLimits().treeFor(bounded.size()));
    std::optional<HtmlDocument> document = HtmlDocument::parse(page);
    ASSERT_TRUE(document.has_value());
    std::string expected = "x";
    for (int i = 0; i < row.paragraphs; ++i) expected += " y";
    EXPECT_EQ(document->text(*document->body()), expected);
    EXPECT_LE(treeDepth(*document), kMaxHtmlNestingDepth + 1);
  }
}

// isindex, which gumbo expands into a form with a prompt of its own (seventeen bytes of tree for each
// byte of the page), is read as browsers read it now: as its content only.
TEST(HtmlNestingBound, IsindexIsReadAsItsContentOnly) {
  EXPECT_EQ(withBoundedNesting("<p>a<isindex prompt=\"Find\">b</isindex>c</p>"), "<p>ab</isindex>c</p>");
  const std::string page = repeated("<isindex>", 20'000);
  EXPECT_LT(parsedHtmlTreeWire(withBoundedNesting(page)).size(), 1024u);
  std::optional<HtmlDocument> document = HtmlDocument::parse("<p>before<isindex>after</p>");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->documentText(), "beforeafter");
}

TEST(HtmlNestingBound, ATagKeepsItsFirstAttributesOnly) {
  std::string html = "<div";
  for (int i = 0; i < 100'000; ++i) html += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  html += " title=late>text</div><a href=1 x=\"y\" href=2>link</a>";
  const std::string bounded = withBoundedNesting(html);
  EXPECT_NE(bounded.find(" a63=\"63\""), std::string::npos);
  EXPECT_EQ(bounded.find("a64="), std::string::npos);
  EXPECT_EQ(bounded.find("late"), std::string::npos);
  std::optional<HtmlDocument> document = HtmlDocument::parse(html);
  ASSERT_TRUE(document.has_value());
  const HtmlDocument::Element div = document->select("div").at(0);
  EXPECT_EQ(document->attribute(div, "a0"), "0");
  EXPECT_EQ(document->attribute(div, "a63"), "63");
  EXPECT_EQ(document->attribute(div, "a64"), std::nullopt);
  EXPECT_EQ(document->attribute(document->select("a").at(0), "href"), "1");
  EXPECT_EQ(document->documentText(), "text link");
  // End tags, and the end tags of raw text, have theirs bounded too: the parser reads them as well.
  EXPECT_EQ(withBoundedNesting("<script>x</script b0 b1 b2 b3></p b0 b1 b2=\"3\" b3>", 512, 2),
            "<script>x</script b0 b1  ></p b0 b1  >");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
