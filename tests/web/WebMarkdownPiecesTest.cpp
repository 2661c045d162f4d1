// Markdown as the server renders it for the pages: what of a note's text may become markup, links
// and images (no image of another host, no script address), and where a long text is cut into
// pieces (at block boundaries, never inside a fence unless the fence itself is too long, with the
// reference definitions of the whole text given to every piece).
#include "web/pages/WebMarkdownPieces.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using web_pages::appendMarkdownPiecesHTML;
using web_pages::kMarkdownPieceBytes;
using web_pages::kMarkdownPieceHardBytes;
using web_pages::markdownPieceEnds;
using web_pages::markdownPieceHTML;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Counts without overlap, as each search resumes after the last match. The part must not be empty,
// or the search would never move on.
std::size_t countOccurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// One input with the fragments its HTML must contain and those it must not; an empty list checks
// nothing.
struct RenderCase {
  std::string name;
  std::string markdown;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(WebMarkdownPieces, ANotesTextBecomesMarkupOnlyWhereMarkdownSaysAndLoadsNoImageOfAnotherHost) {
  // Absent fragments are searched in the whole output, so they must not show up even as text. The
  // missing "&amp;lt;" proves code is escaped once, not twice, and the address written with &#58;
  // proves that the scheme is judged after the entity has become a colon.
  const std::vector<RenderCase> cases = {
      {"raw HTML is text",
       "<script>alert(1)</script> <img src=x onerror=alert(1)>",
       {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;img src=x onerror=alert(1)&gt;"},
       {"<script", "<img"}},
      {"a block quote stays one", "> quoted\n> > deeper", {"<blockquote>\n<p>quoted</p>\n<blockquote>"}, {}},
      {"code shows its brackets as written",
       "`a<b>` and\n\n```\n<div> & </div>\n```",
       {"<code>a&lt;b&gt;</code>", "<pre><code>&lt;div&gt; &amp; &lt;/div&gt;\n</code></pre>"},
       {"&amp;lt;"}},
      {"a script address is no link",
       "[x](javascript:alert(1)) [y](JaVaScRiPt&#58;alert(2)) [z](data:text/html,a)",
       {"<p>x y z</p>"},
       {"href", "javascript", "alert(2)"}},
      {"web, message and relative links stay",
       "[a](https://example.org/) [b](/item/abc) [c](message:%3Cid%3E)",
       {"<a href=\"https://example.org/\">a</a>", "<a href=\"/item/abc\">b</a>",
        "<a href=\"message:%3Cid%3E\">c</a>"},
       {}},
      {"mail and other schemes are unlinked",
       "[m](mailto:a@b.example) [f](file:///etc/passwd) a@b.example",
       {"<p>m f a@b.example</p>"},
       {"href"}},
      {"an image of another host becomes a link to it",
       "![beacon](http://127.0.0.2/track.png)",
       {"<a href=\"http://127.0.0.2/track.png\">beacon</a>"},
       {"<img"}},
      {"without a description the link reads its address",
       "![](https://example.org/p.png)",
       {"<a href=\"https://example.org/p.png\">https://example.org/p.png</a>"},
       {"<img"}},
      {"a host without a scheme is another host",
       "![a](//evil.example/x.png)",
       {"<a href=\"//evil.example/x.png\">a</a>"},
       {"<img"}},
      {"a data image goes, its description stays",
       "![seen](data:image/png;base64,AAAA)",
       {"<p>seen</p>"},
       {"<img", "data:"}},
      {"an image of the page's own host stays",
       "![local](pictures/a.png)",
       {"<img src=\"pictures/a.png\" alt=\"local\" />"},
       {}},
      {"an image inside a link leaves its description",
       "[![inner](http://x.example/y.png)](https://example.org/)",
       {"<a href=\"https://example.org/\">inner</a>"},
       {"<img", "x.example"}},
      {"an image inside a script link is a link of its own",
       "[![inner](https://x.example/y.png)](javascript:z)",
       {"<a href=\"https://x.example/y.png\">inner</a>"},
       {"<img", "javascript"}},
      {"the extensions",
       "| a |\n|---|\n| 1 |\n\n- [x] done\n\n~~gone~~ www.example.org",
       {"<table>", "<td>1</td>", "type=\"checkbox\"", "<del>gone</del>", "href=\"http://www.example.org\""},
       {}},
  };
  for (const RenderCase& c : cases) {
    // Names the case in every failure below, since all cases share the same two checks.
    SCOPED_TRACE(c.name);
    const std::string html = markdownPieceHTML(c.markdown);
    for (const std::string& part : c.present) EXPECT_TRUE(contains(html, part)) << part << "\n" << html;
    for (const std::string& part : c.absent) EXPECT_FALSE(contains(html, part)) << part << "\n" << html;
  }
}

// Paragraphs of the given size, each followed by a blank line.
std::string paragraphs(std::size_t total, std::string_view paragraph = "A paragraph of a long note.\n\n") {
  // Grows by whole paragraphs, so the result may pass the total by up to one paragraph less a
  // byte: with the default 29 bytes, by at most 28.
  std::string text;
  while (text.size() < total) text += paragraph;
  return text;
}

TEST(WebMarkdownPieces, ALongTextIsCutAtBlockBoundariesAndRendersAsTheWholeWould) {
  const std::string text = paragraphs(3 * kMarkdownPieceBytes);
  const std::vector<std::size_t> ends = markdownPieceEnds(text);
  ASSERT_GE(ends.size(), 3u);
  EXPECT_EQ(ends.back(), text.size());
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    // A piece is at least kMarkdownPieceBytes long unless it is the last, which takes whatever
    // remains.
    EXPECT_GE(end - begin, std::min(kMarkdownPieceBytes, text.size() - begin));
    // A paragraph boundary comes every 29 bytes, so the cut needs to go less than one paragraph
    // past the size; 64 leaves room for two.
    EXPECT_LE(end - begin, kMarkdownPieceBytes + 64);
    // Each piece ends after the blank line that ends a paragraph.
    EXPECT_EQ(text.substr(end - 2, 2), "\n\n");
    begin = end;
  }
  std::string html;
  appendMarkdownPiecesHTML(html, text);
  // One wrapper per end, so the HTML is cut exactly where markdownPieceEnds says.
  EXPECT_EQ(countOccurrences(html, "<div class=\"markdown-piece\">"), ends.size());
  // Equal counts mean that no paragraph was lost, repeated or split between two pieces.
  EXPECT_EQ(countOccurrences(html, "<p>A paragraph of a long note.</p>"),
            countOccurrences(text, "A paragraph"));

  // A short text is one piece.
  EXPECT_EQ(markdownPieceEnds("# Title\n\ntext"), (std::vector<std::size_t>{13}));
  EXPECT_EQ(markdownPieceEnds(""), (std::vector<std::size_t>{0}));
}

TEST(WebMarkdownPieces, NoPieceEndsInsideAFenceOrBeforeAnIndentedLine) {
  // A fence whose blank lines, and the unindented lines after them, fall where a piece would end.
  std::string text = paragraphs(kMarkdownPieceBytes - 100);
  // The fence opens 72 to 100 bytes before the piece size, and its body is 23 lines of 18 bytes,
  // 414 in all, so the size is reached well inside it.
  text += "```\n" + paragraphs(400, "inside the fence\n\n") + "```\n\nafter\n";
  const std::vector<std::size_t> ends = markdownPieceEnds(text);
  const std::size_t fence = text.find("```\n");
  // The last fence mark is the closing one; adding its 4 bytes gives the first offset after the
  // fence.
  const std::size_t closed = text.rfind("```\n") + 4;
  // An end exactly at the opening mark or just after the closing one is allowed; anything between
  // would split the fence.
  for (const std::size_t end : ends) EXPECT_FALSE(end > fence && end < closed) << end;
  std::string html;
  appendMarkdownPiecesHTML(html, text);
  // A fence that was cut would be opened again and give a second block, so a single one shows it
  // stayed whole.
  EXPECT_EQ(countOccurrences(html, "<pre><code>"), 1u);
  EXPECT_EQ(countOccurrences(html, "<p>inside the fence</p>"), 0u);

  // A list item's indented continuation stays with its item.
  std::string list = paragraphs(kMarkdownPieceBytes);
  // The blank line after "- item" looks like a boundary, but a cut there would turn the
  // continuation into a paragraph outside the list.
  list += "- item\n\n  continued\n\nafter\n";
  // 11 is the length of "  continued". The last end equals the size of the text, where compare
  // sees an empty string and simply differs.
  for (const std::size_t end : markdownPieceEnds(list)) EXPECT_NE(list.compare(end, 11, "  continued"), 0);
}

TEST(WebMarkdownPieces, AFenceLongerThanAPieceMayBeIsOpenedAgainInTheNextPiece) {
  std::string text = "```js\n";
  while (text.size() < kMarkdownPieceHardBytes + 1000) text += "let line = 1;\n\nlet after = 2;\n";
  text += "```\n\ntext after\n";
  const std::vector<std::size_t> ends = markdownPieceEnds(text);
  // The text is over the hard limit by at least 1000 bytes, so one cut has to fall inside the
  // fence although fences are otherwise kept whole.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_LE(ends[0], kMarkdownPieceHardBytes);
  std::string html;
  appendMarkdownPiecesHTML(html, text);
  // The second opening repeats the language, so both halves are marked up alike.
  EXPECT_EQ(countOccurrences(html, "<pre><code class=\"language-js\">"), 2u);
  EXPECT_TRUE(contains(html, "<p>text after</p>"));
  // Without the reopened fence, the lines after the cut would be rendered as ordinary paragraphs.
  EXPECT_FALSE(contains(html, "<p>let"));
}

TEST(WebMarkdownPieces, ALineLongerThanAPieceMayBeIsCutBetweenCharacters) {
  std::string text;
  while (text.size() < 2 * kMarkdownPieceHardBytes + 10) text += "\xC3\xA9";  // two bytes a letter
  text += "x";
  const std::vector<std::size_t> ends = markdownPieceEnds(text);
  // There is no line break to cut at, so two pieces reach the hard limit and a short third takes
  // the rest.
  ASSERT_EQ(ends.size(), 3u);
  for (const std::size_t end : ends) {
    EXPECT_LE(end, text.size());
    // The last end is the size of the text and has no byte to inspect.
    if (end < text.size()) {
      // UTF-8 continuation bytes have the form 10xxxxxx, which this mask reduces to 0x80. A piece
      // starting with one, such as the 0xA9 of this letter, would have split a character.
      EXPECT_NE(static_cast<unsigned char>(text[end]) & 0xC0, 0x80) << end;
    }
  }
  std::string html;
  appendMarkdownPiecesHTML(html, text);
  // These three bytes are U+FFFD, the character that stands in for broken UTF-8.
  EXPECT_FALSE(contains(html, "\xEF\xBF\xBD"));
}

TEST(WebMarkdownPieces, AReferenceDefinedInOnePieceLinksInEveryOther) {
  std::string text = "See [the site][home] first.\n\n";
  text += paragraphs(2 * kMarkdownPieceBytes);
  text += "[home]: https://example.org/home\n";
  // With three pieces or more, the use in the first and the definition in the last are at least
  // one whole piece apart.
  ASSERT_GE(markdownPieceEnds(text).size(), 3u);
  std::string html;
  appendMarkdownPiecesHTML(html, text);
  EXPECT_TRUE(contains(html, "See <a href=\"https://example.org/home\">the site</a> first."))
      << html.substr(0, 300);
  // A definition that would lead to a script is no link in any piece.
  std::string hostile =
      "Go [there][x].\n\n" + paragraphs(2 * kMarkdownPieceBytes) + "[x]: javascript:alert(1)\n";
  std::string refused;
  appendMarkdownPiecesHTML(refused, hostile);
  // The whole output is searched, so the refused definition must not appear as plain text either;
  // the link's words stay, without a link.
  EXPECT_FALSE(contains(refused, "javascript"));
  EXPECT_TRUE(contains(refused, "Go there."));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
