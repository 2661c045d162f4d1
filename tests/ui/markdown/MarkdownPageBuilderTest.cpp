// The page builder as strings: hostile text stays text in both modes, GFM constructs become their
// elements, links and images are filtered by scheme and base, citation and video time links are
// marked, local images go through the private scheme, and long or deeply nested texts stay bounded.
#include "ui/markdown/MarkdownPageBuilder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "ui/markdown/MarkdownLinkRules.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The base is what relative links and images are resolved against, the root is the folder from
// which local images may be shown. By default both are missing, so a test that wants either effect
// passes it explicitly.
std::string page(const std::string& text, const std::optional<Url>& base = std::nullopt,
                 const std::optional<Url>& root = std::nullopt, bool isError = false) {
  return MarkdownPageBuilder().html(MarkdownContent::markdown(text), base, root, isError);
}

std::string plainPage(const std::string& text) {
  return MarkdownPageBuilder().html(MarkdownContent::plainText(text), std::nullopt, std::nullopt, false);
}

// What the content element holds.
std::string body(const std::string& html) {
  const std::size_t start = html.find("<div id=\"content\"");
  const std::size_t open = html.find('>', start) + 1;
  // Takes the last closing div of the page, so the content element must be the last one closed.
  // The wrapper's own tag is cut away, which lets tests search the result for "<div" without
  // finding it.
  const std::size_t end = html.rfind("</div>");
  return html.substr(open, end - open);
}

Url url(const char* text) { return *Url::parse(text); }

TEST(MarkdownPageBuilder, RendersTextAndGfmConstructs) {
  struct Case {
    const char* markdown;
    const char* expected;
  };
  const Case cases[] = {
      {"# Title", "<h1>Title</h1>"},
      {"**bold** and *em*", "<p><strong>bold</strong> and <em>em</em></p>"},
      {"~~gone~~", "<p><s>gone</s></p>"},
      {"`a<b`", "<p><code>a&lt;b</code></p>"},
      {"```\nif (a < b && c > d) {}\n```", "<pre><code>if (a &lt; b &amp;&amp; c &gt; d) {}\n</code></pre>"},
      {"- one\n- two", "<ul>\n<li>one</li>\n<li>two</li>\n</ul>"},
      {"3. three\n4. four", "<ol start=\"3\">"},
      {"- [x] done\n- [ ] todo", "<li class=\"checked\">done</li>\n<li class=\"unchecked\">todo</li>"},
      {"| a | b |\n|:--|--:|\n| 1 | 2 |",
       "<tr><th align=\"left\">a</th><th align=\"right\">b</th></tr>\n<tr><td align=\"left\">1</td>"},
      {"see https://a.example/x>", "<a href=\"https://a.example/x\">https://a.example/x</a>&gt;"},
      {"visit https://a.example/x now", "<a href=\"https://a.example/x\">https://a.example/x</a> now"},
      {"see www.example.com", "<a href=\"http://www.example.com\">www.example.com</a>"},
      {"a  \nb", "a<br />\nb"},
      {"---", "<hr />"},
  };
  for (const Case& c : cases) {
    // Looks for a fragment, not the whole body, so a case can give just the part it is about. The
    // bare address followed by ">" shows that the link ends before that character, which comes out
    // escaped behind it.
    EXPECT_NE(body(page(c.markdown)).find(c.expected), std::string::npos) << c.markdown << "\n"
                                                                          << body(page(c.markdown));
  }
}

TEST(MarkdownPageBuilder, OutsideMarkupStaysTextInBothModes) {
  struct Case {
    const char* text;
    const char* mustContain;
  };
  // "> quote" stays a paragraph with its sign, so quotes do not become elements. "&lt;b&gt;" is an
  // entity that already stands for a tag: once decoded it has to be escaped again, or it would
  // turn into a real <b>.
  const Case cases[] = {
      {"<b>word</b>", "&lt;b&gt;word&lt;/b&gt;"},
      {"</script><script>alert(1)</script>", "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"<div>\n<iframe src=\"https://evil.example\"></iframe>\n</div>", "&lt;iframe src=&quot;"},
      {"see https://a.example/x> and <https://b.example>", "&gt; and &lt;"},
      {"<!-- hidden -->", "&lt;!-- hidden --&gt;"},
      {"> quote", "<p>&gt; quote</p>"},
      {"&lt;b&gt;", "&lt;b&gt;"},
      {"<style>body{display:none}</style>", "&lt;style&gt;"},
  };
  for (const Case& c : cases) {
    const std::string markdown = body(page(c.text));
    EXPECT_NE(markdown.find(c.mustContain), std::string::npos) << c.text << "\n" << markdown;
    // The absence of real tags is checked for each text, not only for the tag it contains, so
    // markup that came about through another construct is found as well.
    for (const char* tag : {"<b>", "<script", "<img", "<iframe", "<div", "<!--", "<blockquote", "<style"}) {
      EXPECT_EQ(markdown.find(tag), std::string::npos) << c.text << " made " << tag;
    }
    const std::string plain = body(plainPage(c.text));
    EXPECT_EQ(plain.find("<b>"), std::string::npos);
    EXPECT_EQ(plain.find("<script"), std::string::npos);
  }
  EXPECT_NE(body(plainPage("</script> & \"x\""))
                .find("<pre class=\"plain\">&lt;/script&gt; &amp; &quot;x&quot;</pre>"),
            std::string::npos);
}

TEST(MarkdownPageBuilder, EmptyTextAndErrorsAndPlainMode) {
  // An empty text still gets one empty preformatted element, so the content element has a child in
  // this case too.
  EXPECT_EQ(body(page("")), "\n<pre class=\"plain\"></pre>\n");
  EXPECT_NE(page("x", std::nullopt, std::nullopt, true).find("class=\"markdown is-error\""),
            std::string::npos);
  // The closing quote right after "markdown" is the point here: it would not match if the error
  // class were added to an ordinary page.
  EXPECT_NE(page("x").find("class=\"markdown\""), std::string::npos);
  const std::string plain = body(plainPage("# not a heading\n**x**"));
  EXPECT_NE(plain.find("<pre class=\"plain\"># not a heading\n**x**</pre>"), std::string::npos);
}

TEST(MarkdownPageBuilder, APagesTextIsParagraphsAndPreformattedBlocksNeverMarkdown) {
  const auto pageText = [](const std::string& text) {
    return body(
        MarkdownPageBuilder().html(MarkdownContent::pageText(text), std::nullopt, std::nullopt, false));
  };
  struct Case {
    const char* text;
    const char* expected;
  };
  // A blank line ends a block. The two lines of the function become preformatted because the
  // second is indented, whereas a single indented line is trimmed to a paragraph. Extra blank
  // lines make no empty blocks, and a text of nothing but white space is kept as it is in one
  // plain block.
  const Case cases[] = {
      {"Pass *args* and **kwargs** to f_g_h", "\n<p>Pass *args* and **kwargs** to f_g_h</p>\n"},
      {"# one\n\n- two [x](https://a.example) <b>",
       "\n<p># one</p>\n<p>- two [x](https://a.example) &lt;b&gt;</p>\n"},
      {"Code:\n\ndef f(*args):\n    return args\n\nEnd",
       "\n<p>Code:</p>\n<pre>def f(*args):\n    return args</pre>\n<p>End</p>\n"},
      {"  indented words  \n\n\n\n", "\n<p>indented words</p>\n"},
      {" \n\n ", "\n<pre class=\"plain\"> \n\n </pre>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(pageText(c.text), c.expected) << c.text;
}

TEST(MarkdownPageBuilder, FiltersLinksByScheme) {
  struct Case {
    const char* markdown;
    const char* href;  // nullptr: the link keeps no address
    bool accent;
  };
  // The accent goes to citations, select-item links and watch links whose label is a time. The
  // same address labelled "watch this" does not get it, nor does the short youtu.be form even with
  // the label 4:05. An "&" in an address is written as "&amp;" in the attribute.
  const Case cases[] = {
      {"[x](ftp://a/x)", nullptr, false},
      {"[x](javascript:alert(1))", nullptr, false},
      {"[x](JavaScript:alert(1))", nullptr, false},
      {"[x](data:text/html,hi)", nullptr, false},
      {"[x](file:///etc/passwd)", nullptr, false},
      {"[x](mailto:a@b.c)", "mailto:a@b.c", false},
      {"[x](https://a.example/p)", "https://a.example/p", false},
      {"[1](quorvel-chat-citation://citation/42)", "quorvel-chat-citation://citation/42", true},
      {"[7](tessaro://select-item?id=7)", "tessaro://select-item?id=7", true},
      {"[i](tessaro://item/ABC-123)", "tessaro://item/ABC-123", false},
      {"[4:05](https://www.youtube.com/watch?v=abc&t=245)", "https://www.youtube.com/watch?v=abc&amp;t=245",
       true},
      {"[1:02 - 1:30](https://www.youtube.com/watch?v=abc&t=62)",
       "https://www.youtube.com/watch?v=abc&amp;t=62", true},
      {"[watch this](https://www.youtube.com/watch?v=abc&t=245)",
       "https://www.youtube.com/watch?v=abc&amp;t=245", false},
      {"[4:05](https://youtu.be/abc?t=245)", "https://youtu.be/abc?t=245", false},
      {"[rel](docs/a.md)", nullptr, false},
  };
  for (const Case& c : cases) {
    const std::string html = body(page(c.markdown));
    if (c.href == nullptr) {
      // No href at all may appear, so a refused link does not keep its address in some other form.
      // The relative link is refused for having no base to resolve against.
      EXPECT_EQ(html.find("href="), std::string::npos) << c.markdown << "\n" << html;
    } else {
      EXPECT_NE(html.find("href=\"" + std::string(c.href) + "\""), std::string::npos) << c.markdown << "\n"
                                                                                      << html;
    }
    // Compared in both directions, so an accent on an ordinary link fails as much as a missing one
    // on a citation.
    EXPECT_EQ(html.find(MarkdownPageBuilder::kAccentLinkClass) != std::string::npos, c.accent) << c.markdown;
  }
  const std::string citation = body(page("[1](quorvel-chat-citation://citation/42)"));
  EXPECT_NE(citation.find("title=\"Select in Timeline (Ctrl: Open in Source)\""), std::string::npos);
  EXPECT_EQ(body(page("[i](tessaro://item/ABC)")).find("title="), std::string::npos);
  // Quotes in an address cannot leave the attribute.
  const std::string quoted = body(page("[x](https://a.example/\"onmouseover=\"x)"));
  EXPECT_EQ(quoted.find("\"onmouseover"), std::string::npos) << quoted;
}

TEST(MarkdownPageBuilder, ResolvesAgainstTheBaseAndRoutesImages) {
  const Url base = url("file:///v/notes/page.md");
  // A relative link against a file base is a file link, which stays out by scheme.
  EXPECT_EQ(body(page("[rel](other.md)", base)).find("href="), std::string::npos);
  const Url web = url("https://a.example/dir/");
  // The base ends in a slash, so its last folder is kept: /dir/ and x.html give /dir/x.html.
  EXPECT_NE(body(page("[rel](x.html)", web)).find("href=\"https://a.example/dir/x.html\""),
            std::string::npos);

  EXPECT_EQ(body(page("![a](img.png)")).find("<img"), std::string::npos) << "relative image without base";
  EXPECT_EQ(body(page("![a](file:///v/img%201.png)")).find("<img"), std::string::npos) << "no root";
  const std::string local = body(page("![a](file:///v/img%201.png)", std::nullopt, url("file:///v/")));
  // The path in the file address is already encoded, and as a query value it is encoded again: "/"
  // becomes "%2F" and the "%" of "%20" becomes "%25", which gives "img%25201.png".
  EXPECT_NE(local.find("<img src=\"tessaro-local://file?path=%2Fv%2Fimg%25201.png\" alt=\"a\" />"),
            std::string::npos)
      << local;
  // The page file serves as base and as root. The image resolves to /v/notes/pics/x.png, which
  // lies below the folder of page.md and is therefore permitted.
  const std::string relative = body(page("![a](pics/x.png)", base, base));
  EXPECT_NE(relative.find("tessaro-local://file?path=%2Fv%2Fnotes%2Fpics%2Fx.png"), std::string::npos)
      << relative;
  // Only the builder may write the private scheme. An image that names it in the text is dropped
  // and does not get past the check against the root.
  EXPECT_EQ(body(page("![a](tessaro-local://file?path=%2Fetc%2Fpasswd)")).find("<img"), std::string::npos);

  // Remote images never load on display: a link to them instead.
  EXPECT_NE(body(page("![chart](https://a.example/c.png)"))
                .find("<a href=\"https://a.example/c.png\">[Image: chart]</a>"),
            std::string::npos);
  // Without an alternative text the label is just "[Image]", with no colon left behind.
  EXPECT_NE(body(page("![](https://a.example/c.png)")).find(">[Image]</a>"), std::string::npos);
  MarkdownPageBuilder::Options keeping;
  keeping.keepsRemoteImages = true;
  EXPECT_NE(
      MarkdownPageBuilder(keeping)
          .html(MarkdownContent::markdown("![c](https://a.example/c.png)"), std::nullopt, std::nullopt, false)
          .find("<img src=\"https://a.example/c.png\""),
      std::string::npos);

  EXPECT_NE(body(page("![d](data:image/png;base64,iVBORw0KGgo=)")).find("<img src=\"data:image/png;base64,"),
            std::string::npos);
  // Embedded images are accepted as PNG but not as SVG, which is a document format and can contain
  // script.
  EXPECT_EQ(body(page("![d](data:image/svg+xml;base64,PHN2Zz4=)")).find("<img"), std::string::npos);
  EXPECT_EQ(body(page("![d](javascript:alert(1))")).find("<img"), std::string::npos);
}

TEST(MarkdownPageBuilder, HostileSizesRenderBounded) {
  std::string deep;
  // Each "- " opens a list inside the one before it, so this single line asks for ten thousand
  // levels.
  for (int i = 0; i < 10000; ++i) deep += "- ";
  deep += "x";
  const std::string deepPage = page(deep);
  std::size_t lists = 0;
  for (std::size_t at = deepPage.find("<ul>"); at != std::string::npos; at = deepPage.find("<ul>", at + 1))
    ++lists;
  EXPECT_LE(lists, static_cast<std::size_t>(MarkdownPageBuilder::kMaxNesting));
  // The innermost text has to survive the nesting bound, which limits the elements and not the
  // content.
  EXPECT_NE(deepPage.find(">x<"), std::string::npos);

  const std::string brackets(100000, '[');
  EXPECT_NE(page(brackets).find("[[[["), std::string::npos);

  std::string big;
  while (big.size() < 5'000'000) big += "line of text number something\n";
  const std::string bigPage = page(big);
  // The text is cut at 1,000,000 bytes. The remaining 200,000 leave room for the style sheet and
  // the markup, so the check fails if the builder wrote the full five million.
  EXPECT_LT(bigPage.size(), 1'200'000u);
  EXPECT_NE(bigPage.find("<p>Preview truncated: the text is longer than 1,000,000 bytes.</p>"),
            std::string::npos);
  const std::string bigPlain = plainPage(big);
  EXPECT_LT(bigPlain.size(), 1'200'000u);
  EXPECT_NE(bigPlain.find("</pre>\n<p>Preview truncated"), std::string::npos);
  // The cut falls on a line break: no partial line is shown.
  EXPECT_NE(bigPlain.find("something</pre>"), std::string::npos);
  // The bound is inclusive: a text of exactly 1,000,000 bytes is shown whole, without the notice.
  EXPECT_EQ(plainPage(std::string(1'000'000, 'a')).find("Preview truncated"), std::string::npos);
}

// Counts without overlap, stepping by the length of the piece. The piece must not be empty, or the
// search would find the same place for ever.
std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
    ++count;
  return count;
}

std::string lines(const std::string& line, int count, int first = 0) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += line + std::to_string(i) + "\n";
  return text;
}

// Qt lays out one list in time quadratic in its items (a note of 25,000 held the window 18 s): a
// long list is written as runs of short lists that read as one.
TEST(MarkdownPageBuilder, ALongListIsWrittenAsRunsOfShortListsThatContinueIt) {
  // 250 items become runs of 100, 100 and 50. The two runs with a successor lose their bottom
  // margin, so no gap shows between them, and the last is an ordinary list.
  const std::string bullets = body(page(lines("- b", 250)));
  EXPECT_EQ(occurrences(bullets, "<ul style=\"margin-bottom: 0\">\n"), 2u);
  EXPECT_EQ(occurrences(bullets, "<ul>\n"), 1u);
  EXPECT_EQ(occurrences(bullets, "</ul>"), 3u);
  EXPECT_EQ(occurrences(bullets, "<li>"), 250u);
  EXPECT_NE(bullets.find("<li>b99</li>\n</ul>\n<ul style=\"margin-bottom: 0\">\n<li>b100</li>"),
            std::string::npos);

  std::string numbered;
  for (int i = 0; i < 201; ++i) numbered += std::to_string(5 + i) + ". n\n";
  const std::string ordered = body(page(numbered));
  // Numbers 5 to 205 are 201 items, so the runs start at 5, 105 and 205. Each needs its own start
  // value, or the count would begin again at 1.
  EXPECT_NE(ordered.find("<ol start=\"5\" style=\"margin-bottom: 0\">"), std::string::npos);
  EXPECT_NE(ordered.find("<ol start=\"105\" style=\"margin-bottom: 0\">"), std::string::npos);
  EXPECT_NE(ordered.find("<ol start=\"205\">"), std::string::npos);
  EXPECT_EQ(occurrences(ordered, "</ol>"), 3u);
  // Task items and a short list stay as they were.
  const std::string tasks = body(page(lines("- [x] t", 150)));
  EXPECT_EQ(occurrences(tasks, "<li class=\"checked\">"), 150u);
  EXPECT_EQ(occurrences(tasks, "<ul"), 2u);
  EXPECT_EQ(body(page("- a\n- b\n")), "\n<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n");
}

TEST(MarkdownPageBuilder, PastTheBoundOnItemsOrCellsTheRestIsPlainText) {
  const int items = static_cast<int>(MarkdownPageBuilder::kMaxListItems);
  const std::string list = body(page("Intro\n\n" + lines("- x", items + 5000)));
  // Exactly the bound is laid out, and the lists must balance, since the plain block has to follow
  // the last list and not land inside it.
  EXPECT_EQ(occurrences(list, "<li>"), static_cast<std::size_t>(items));
  EXPECT_EQ(occurrences(list, "<ul"), occurrences(list, "</ul>"));
  const std::string notice = "<p>" + std::string(MarkdownPageBuilder::kPlainRestNotice) + "</p>\n";
  // The rest begins with the first item past the bound, as written.
  EXPECT_NE(list.find("</ul>\n" + notice + "<pre class=\"plain\">- x" + std::to_string(items) + "\n"),
            std::string::npos);
  // Items count from 0, so number kMaxListItems is the first one past the bound, and the last of
  // the 5000 left over is that number plus 4999.
  EXPECT_NE(list.find("- x" + std::to_string(items + 4999) + "\n</pre>"), std::string::npos);

  // 200 rows of 100 columns: the cells up to the bound are laid out, every element closed.
  std::string row = "|";
  for (int c = 0; c < 100; ++c) row += " c |";
  std::string delimiter = "|";
  for (int c = 0; c < 100; ++c) delimiter += "---|";
  const std::string wide = body(page(row + "\n" + delimiter + "\n" + lines(row + " r", 199)));
  // A header and 199 rows of 100 columns are 20,000 cells, and the text after the final pipe of a
  // row adds none. "<th" would also match "<thead", so the sum is a cell count only while the page
  // writes no such element.
  EXPECT_EQ(occurrences(wide, "<td") + occurrences(wide, "<th"),
            static_cast<std::size_t>(MarkdownPageBuilder::kMaxTableCells));
  EXPECT_EQ(occurrences(wide, "<tr>"), occurrences(wide, "</tr>"));
  EXPECT_EQ(occurrences(wide, "</table>"), 1u);
  EXPECT_NE(wide.find("</table>\n" + notice + "<pre class=\"plain\">"), std::string::npos);
}

// The text without the zero-width spaces that let long runs wrap.
std::string withoutWrapBreaks(std::string text) {
  const std::string zeroWidthSpace = "\u200B";
  // Searches on from the same position, because the text after the erased space has moved there.
  for (std::size_t at = text.find(zeroWidthSpace); at != std::string::npos;
       at = text.find(zeroWidthSpace, at))
    text.erase(at, zeroWidthSpace.size());
  return text;
}

// A list of 250,000 items held the window 1.5 s while Qt laid out its plain-text rest: the rest is
// shown up to its bounds on lines and bytes, cut after a whole line, and a notice says so.
TEST(MarkdownPageBuilder, ThePlainRestIsCutPastItsBoundsWithANotice) {
  const int items = static_cast<int>(MarkdownPageBuilder::kMaxListItems);
  const int restLines = static_cast<int>(MarkdownPageBuilder::kMaxPlainRestLines);
  const std::string cutNotice = "<p>" + std::string(MarkdownPageBuilder::kPlainRestCutNotice) + "</p>\n";
  const std::string manyLines = body(page(lines("- x", items + 240'000)));
  EXPECT_EQ(occurrences(manyLines, "<li>"), static_cast<std::size_t>(items));
  // The last line shown has the number items + restLines - 1, and the next one must be missing.
  // The cut therefore leaves exactly kMaxPlainRestLines lines.
  EXPECT_NE(manyLines.find("- x" + std::to_string(items + restLines - 1) + "\n</pre>\n" + cutNotice),
            std::string::npos);
  EXPECT_EQ(manyLines.find("- x" + std::to_string(items + restLines) + "\n"), std::string::npos);

  // Long lines: as many whole ones as the byte bound holds.
  const std::string longLine(10'000, 'w');
  // One item past the bound starts the plain rest, and the long lines follow it. The wrap spaces
  // are taken out first, because they would add bytes to the length measured below.
  const std::string longLines = withoutWrapBreaks(body(page(lines("- x", items + 1) + lines(longLine, 100))));
  const std::size_t plain = longLines.find("<pre class=\"plain\">");
  const std::size_t end = longLines.find("</pre>", plain);
  ASSERT_NE(end, std::string::npos);
  // The distance starts at the opening tag, which takes 19 of the 32 extra bytes. The newline
  // before the closing tag shows that the last line is whole.
  EXPECT_LE(end - plain, MarkdownPageBuilder::kMaxPlainRestBytes + 32);
  EXPECT_EQ(longLines[end - 1], '\n');
  EXPECT_NE(longLines.find("</pre>\n" + cutNotice), std::string::npos);

  // Within both bounds nothing is cut.
  EXPECT_EQ(body(page(lines("- x", items + restLines))).find(cutNotice), std::string::npos);
}

// cmark-gfm reads a table row in time quadratic in its columns (50,000 of them took 8.6 s): from a
// line with more pipes than a table the page lays out, the text is plain.
TEST(MarkdownPageBuilder, ALineWithMorePipesThanColumnsIsPlainTextFromThere) {
  std::string header = "|";
  for (int c = 0; c < 50'000; ++c) header += "a|";
  const std::string text = "# Title\n\n- kept\n\n" + header + "\n|-|\n";
  const std::string wide = withoutWrapBreaks(body(page(text)));
  EXPECT_NE(wide.find("<h1>Title</h1>"), std::string::npos);
  EXPECT_NE(wide.find("<li>kept</li>"), std::string::npos);
  EXPECT_EQ(wide.find("<table"), std::string::npos);
  // The rest begins with the wide line itself and includes the delimiter row after it, character
  // for character, while the heading and the list before it are still Markdown.
  EXPECT_NE(wide.find("<pre class=\"plain\">" + header + "\n|-|\n</pre>"), std::string::npos);
  // A line of the most pipes a table takes is still a table; a page of nothing but a wide line is
  // all plain text, without the notice.
  std::string widest = "|";
  std::string widestDelimiter = "|";
  // Starts at 1 because the line already holds its first pipe, so it ends with exactly
  // kMaxTableColumns of them.
  for (std::size_t c = 1; c < MarkdownPageBuilder::kMaxTableColumns; ++c) {
    widest += "a|";
    widestDelimiter += "-|";
  }
  EXPECT_NE(body(page(widest + "\n" + widestDelimiter + "\n")).find("<table"), std::string::npos);
  // EXPECT_TRUE over a comparison keeps a failure from printing two strings of some 100,000
  // characters, as EXPECT_EQ would.
  EXPECT_TRUE(withoutWrapBreaks(body(page(header))) == "\n<pre class=\"plain\">" + header + "</pre>\n");
}

// Qt lays out a run without a break opportunity in time quadratic in its length (600 KB of one
// word took 4.5 s): a zero-width space follows every 512 characters of such a run, in every text.
TEST(MarkdownPageBuilder, ALongRunWithoutSpacesGetsAWrapOpportunityEvery512Characters) {
  const std::string zeroWidthSpace = "\u200B";
  const std::string run(1300, 'w');
  const std::string broken =
      std::string(512, 'w') + zeroWidthSpace + std::string(512, 'w') + zeroWidthSpace + std::string(276, 'w');
  for (const std::string& text : {body(page(run)), body(plainPage(run)), body(page("`" + run + "`")),
                                  body(MarkdownPageBuilder().html(MarkdownContent::pageText(run),
                                                                  std::nullopt, std::nullopt, false))}) {
    EXPECT_NE(text.find(broken), std::string::npos);
    // 1300 characters are 512, 512 and 276, so there are two breaks and none at the end, in
    // Markdown, plain text, code and page text alike.
    EXPECT_EQ(occurrences(text, zeroWidthSpace), 2u);
  }
  // The run goes on across emphasis and a link, and ends at a space, a line or a block.
  const std::string spread = body(page(std::string(300, 'a') + "*" + std::string(300, 'b') + "*"));
  // 300 and 300 characters make one run of 600 across the emphasis, with one break after the
  // 512th.
  EXPECT_EQ(occurrences(spread, zeroWidthSpace), 1u);
  EXPECT_EQ(occurrences(body(page(std::string(500, 'a') + " " + std::string(500, 'a'))), zeroWidthSpace), 0u);
  EXPECT_EQ(occurrences(body(page(std::string(500, 'a') + "\n\n" + std::string(500, 'a'))), zeroWidthSpace),
            0u);
  // Multi-byte characters count once and are never cut.
  std::string letters;
  for (int i = 0; i < 513; ++i) letters += "\u00e9";
  // 513 letters of two bytes each put the break before the last letter. Counted in bytes it would
  // come after 256 letters.
  EXPECT_NE(body(plainPage(letters)).find(zeroWidthSpace + "\u00e9</pre>"), std::string::npos);
}

TEST(MarkdownPageBuilder, CssColoursComeFromThePalette) {
  MarkdownPalette palette;
  palette.accent = RGBAColor{1, 0, 0, 1};
  palette.secondaryText = RGBAColor{0, 1, 0, 1};
  const std::string css = MarkdownPageBuilder::css(palette);
  EXPECT_NE(css.find("a.tessaro-accent-link { color: rgba(255, 0, 0, 1.000)"), std::string::npos) << css;
  EXPECT_NE(css.find(".is-error { color: rgba(0, 255, 0, 1.000)"), std::string::npos) << css;
}

TEST(CssRGBAColor, RoundsAndClampsWhateverTheLocale) {
  EXPECT_EQ(cssRGBAColor(RGBAColor{0, 122.0 / 255, 1, 1}), "rgba(0, 122, 255, 1.000)");
  // 0.5 * 255 is 127.5 and rounds up to 128. Values outside 0 to 1 are clamped first, so 1.2 gives
  // 255, -0.1 gives 0 and an alpha of 2 gives 1.000.
  EXPECT_EQ(cssRGBAColor(RGBAColor{0.5, 1.2, -0.1, 2}), "rgba(128, 255, 0, 1.000)");
  EXPECT_EQ(cssRGBAColor(RGBAColor{0, 0, 0, -1}), "rgba(0, 0, 0, 0.000)");
  EXPECT_EQ(cssRGBAColor(std::nullopt), "rgba(0, 122, 255, 1.000)");
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The returned pointer may become invalid with the next setlocale call, so the name is copied
  // before the locale changes.
  const std::string saved = previous ? previous : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr ||
      std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") != nullptr) {
    // Both locales write a decimal comma, which CSS would read as a separator. Where neither is
    // installed, this check is skipped.
    EXPECT_EQ(cssRGBAColor(RGBAColor{0, 0, 0, 0.5}), "rgba(0, 0, 0, 0.500)");
  }
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(MarkdownLinkRules, TimestampLabels) {
  for (const char* yes : {"4:05", " 1:02:03 ", "1:02 - 1:30", "10:00-11:00", "0:00:01 -  2:03"}) {
    EXPECT_TRUE(MarkdownLinkRules::isTimestampLabel(yes)) << yes;
  }
  // The whole label must be a time or a range. Minutes have at most two digits and seconds exactly
  // two, so "123:00" and "4:5" fail, as do a range without its end and a time with words around
  // it.
  for (const char* no : {"", "4", "4:5", "123:00", "4:05 watch", "1:02 -", "a1:02", "1:02:03:04"}) {
    EXPECT_FALSE(MarkdownLinkRules::isTimestampLabel(no)) << no;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
