/*
 * Checks how a parsed page is turned into text, searched by tag name and stripped of elements. The
 * table-driven tests pass rows of markup and expected text to expectBodyTexts, which runs each
 * through bodyText: parse the page, then take the text of its body. Tests that need the document
 * itself, for its head, a missing body, selection or removal, call parsed and query the
 * HtmlDocument directly.
 */
#include "sources/extraction/HtmlDocument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Throws when parse yields no document, so the test fails there instead of dereferencing an empty
// optional.
HtmlDocument parsed(const std::string& html) {
  std::optional<HtmlDocument> document = HtmlDocument::parse(html);
  if (!document) throw std::runtime_error("not parsed");
  return std::move(*document);
}

// Only for pages that have a body, since body() is dereferenced unchecked. An empty page
// qualifies: the parser supplies a body and the text is "".
std::string bodyText(const std::string& html) {
  HtmlDocument document = parsed(html);
  return document.text(*document.body());
}

struct TextRow {
  std::string name;
  std::string html;
  std::string expected;
};

void expectBodyTexts(const std::vector<TextRow>& rows) {
  for (const TextRow& row : rows) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(bodyText(row.html), row.expected);
  }
}

TEST(HtmlDocument, TextCollapsesWhiteSpaceAndSetsBlocksApart) {
  // A block boundary or line break yields one space, an inline boundary none: in, line and d join
  // to "inlined". A no-break space is not collapsed into a plain one.
  expectBodyTexts({
      {"runs of white space", "<p>  one \t\n two\r\n\r\nthree  </p>", "one two three"},
      {"inline elements join", "<p>in<b>line</b><i>d</i> text</p>", "inlined text"},
      {"blocks are set apart", "<div>one</div><div>two</div><p>three</p><h1>four</h1>", "one two three four"},
      {"line breaks are set apart", "one<br>two<br/>three", "one two three"},
      {"table cells and list items",
       "<table><tr><td>a</td><td>b</td></tr></table><ul><li>c</li><li>d</li></ul>", "a b c d"},
      {"script and style data is not text", "<p>a<script>var x = 1;</script>b<style>p{}</style>c</p>", "abc"},
      {"entities are decoded", "<p>fish &amp; chips&nbsp;&lt;3</p>", "fish & chips\u00A0<3"},
      {"comments are not text", "<p>a<!-- hidden -->b</p>", "ab"},
      {"options are set apart", "<select><option>One</option><option>Two</option></select>", "One Two"},
      {"non-ASCII text stays whole", "<p>Grüße, 東京 🇨🇭</p>", "Grüße, 東京 🇨🇭"},
      {"nothing", "", ""},
  });
}

TEST(HtmlDocument, PreformattedTextKeepsItsLinesAndStandsApart) {
  // A blank line parts a listing from the text around it. Blank lines at its edges go, but the
  // four spaces before x stay; a listing of white space alone leaves just the usual single space.
  expectBodyTexts({
      {"a code listing between paragraphs",
       "<p>Run   it:</p><pre>\nint main() {\n  return 0;\n}\n</pre><p>Done.</p>",
       "Run it:\n\nint main() {\n  return 0;\n}\n\nDone."},
      {"inline elements inside keep their spaces", "<pre><code>f(*a,  *b)\n<span>  g()</span></code></pre>",
       "f(*a,  *b)\n  g()"},
      {"the first line's indentation stays, blank edge lines go", "<pre>\n \n    x\n  y\n\n  </pre>tail",
       "    x\n  y\n\ntail"},
      {"line breaks inside are line breaks", "<pre>a<br>b</pre>", "a\nb"},
      {"a text area's text", "<p>Note</p><textarea>one\n two</textarea>", "Note\n\none\n two"},
      {"a listing without words is no paragraph", "<p>a</p><pre> \n </pre><p>b</p>", "a b"},
  });
}

TEST(HtmlDocument, DocumentTextIncludesTheHead) {
  HtmlDocument document = parsed("<html><head><title>Title</title></head><body><p>Body</p></body></html>");
  EXPECT_EQ(document.text(*document.body()), "Body");
  EXPECT_EQ(document.documentText(), "Title Body");
}

TEST(HtmlDocument, AFramesetPageHasNoBody) {
  HtmlDocument document = parsed("<html><frameset><frame src=a.html></frameset></html>");
  // A frameset takes the body's place, so callers must test body() before using it.
  EXPECT_FALSE(document.body().has_value());
}

TEST(HtmlDocument, SelectFindsTagsInDocumentOrderNestedOnesIncluded) {
  HtmlDocument document = parsed(
      "<p>x</p><select><optgroup><option>1</option></optgroup></select><my-widget>w</my-widget>"
      "<svg><title>t</title></svg><input>");
  std::vector<std::string> names;
  // Names match whatever their case, with spaces around them and the empty entry after the last
  // comma ignored. Results follow the page, not the list: optgroup comes before the option inside
  // it.
  for (const HtmlDocument::Element& element :
       document.select(" SELECT , option,optgroup,my-widget,svg,input,"))
    names.push_back(element.tagName());
  EXPECT_EQ(names, (std::vector<std::string>{"select", "optgroup", "option", "my-widget", "svg", "input"}));
  EXPECT_TRUE(document.select("").empty());
  EXPECT_TRUE(document.select("blink").empty());
}

TEST(HtmlDocument, ARemovedElementTakesItsTextAlong) {
  HtmlDocument document = parsed("<div>keep <span>drop <b>this</b></span> end</div>");
  // The spaces on both sides of the removed span now meet and collapse into one.
  for (const HtmlDocument::Element& element : document.select("span")) document.remove(element);
  EXPECT_EQ(document.text(*document.body()), "keep end");
  // Its elements are still found, and removing one of them again changes nothing.
  for (const HtmlDocument::Element& element : document.select("b")) document.remove(element);
  EXPECT_EQ(document.text(*document.body()), "keep end");

  // Removal also counts for body(), which then finds none.
  for (const HtmlDocument::Element& element : document.select("body")) document.remove(element);
  EXPECT_FALSE(document.body().has_value());
  EXPECT_EQ(document.documentText(), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
