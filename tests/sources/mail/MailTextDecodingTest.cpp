#include "sources/mail/MailTextDecoding.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text/HtmlEscaping.h"
#include "core/text/IcuText.h"
#include "core/text/Regex.h"
#include "support/RandomPieces.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using D = MailTextDecoding;

using testing_support::randomPieces;
using testing_support::repeated;

// The pieces the HTML steps look at: names folded in full, item tags against word characters,
// marks and format characters, tags cut by scripts, white space of every kind, bytes that are not
// UTF-8.
const std::vector<std::string_view> kMarkupPieces = {"<",
                                                     "&lt;",
                                                     "&gt",
                                                     "&amp;",
                                                     "&#60;",
                                                     ">",
                                                     "/",
                                                     " ",
                                                     "\n",
                                                     "\r\n",
                                                     "\t",
                                                     "\xC2\xA0",
                                                     "\xE3\x80\x80",
                                                     "\x0B",
                                                     "x",
                                                     "ab",
                                                     "-",
                                                     "<>",
                                                     "<<",
                                                     ">>",
                                                     "</",
                                                     "<script",
                                                     "<SCRIPT>",
                                                     "<script type=a>",
                                                     "</script>",
                                                     "</scr",
                                                     "ipt>",
                                                     "<style",
                                                     "<style>",
                                                     "</style>",
                                                     "</STYLE>",
                                                     "<\xC5\xBF"
                                                     "cript>",
                                                     "</\xEF\xAC\x86yle>",
                                                     "<\xEF\xAC\x85yle>",
                                                     "\xC5\xBF",
                                                     "\xEF\xAC\x86",
                                                     "yle>",
                                                     "<br",
                                                     "<br>",
                                                     "<BR />",
                                                     "<br\xC2\x85/>",
                                                     "<br/",
                                                     "<p>",
                                                     "</p>",
                                                     "</P>",
                                                     "</div>",
                                                     "</sect",
                                                     "ion>",
                                                     "</\xC5\xBF"
                                                     "ection>",
                                                     "</article>",
                                                     "</header>",
                                                     "</footer>",
                                                     "</h1>",
                                                     "</h7>",
                                                     "</H6>",
                                                     "</h",
                                                     "<li",
                                                     "<li>",
                                                     "<LI class=a>",
                                                     "<list>",
                                                     "</li>",
                                                     "<li\xCC\x81>",
                                                     "<li\xE2\x80\x8B>",
                                                     "<li\xC2\xAD",
                                                     "<li_",
                                                     "<li-",
                                                     "\xC2\xB2",
                                                     "\xD9\xA0",
                                                     "\xE2\x85\xA0",
                                                     "\xC4\xB0",
                                                     "<l\xC4\xB0>",
                                                     "</tr>",
                                                     "</td>",
                                                     "</table>",
                                                     "</ul>",
                                                     "</ol>",
                                                     "</ol",
                                                     "&amp;",
                                                     "[https://x.y]",
                                                     "[http://a",
                                                     "[",
                                                     "]",
                                                     "https://a.b/c",
                                                     "unsubscribe",
                                                     "\xFF",
                                                     "\xE2\x82",
                                                     "\xAC"};

// The HTML steps as regular expressions, the way they were first written: the reference the one-pass
// reading must equal wherever these finish in time.
std::string regexStripHTML(std::string_view html) {
  static const Regex scripts("(?is)<script.*?>.*?</script>");
  static const Regex styles("(?is)<style.*?>.*?</style>");
  static const Regex tags("<[^>]+>");
  static const std::vector<std::pair<Regex, std::string>> blockRules = [] {
    std::vector<std::pair<Regex, std::string>> rules;
    for (const char* pattern :
         {R"((?i)<br\s*/?>)", "(?i)</p>", "(?i)</div>", "(?i)</section>", "(?i)</article>", "(?i)</header>",
          "(?i)</footer>", "(?i)</h[1-6]>", "(?i)</li>", R"((?i)<li\b[^>]*>)", "(?i)</tr>", "(?i)</td>",
          "(?i)</table>", "(?i)</ul>", "(?i)</ol>"}) {
      rules.emplace_back(Regex(pattern), std::string_view(pattern).starts_with("(?i)<li") ? "\n- " : "\n");
    }
    return rules;
  }();
  std::string text = styles.replaceAll(scripts.replaceAll(html, ""), "");
  for (const auto& [rule, replacement] : blockRules) text = rule.replaceAll(text, replacement);
  return D::normalizePlaintext(decodeHtmlCharacterReferences(tags.replaceAll(text, " ")));
}

// The link step of the line cleanup as regular expressions, with its trimming of spaces and tabs.
std::string regexDropInlineURLs(std::string_view line) {
  static const Regex bracketed(R"(\[https?://[^\s\]]+\])");
  static const Regex bare(R"(https?://\S+)");
  const icu::UnicodeString text = toUnicode(bare.replaceAll(bracketed.replaceAll(line, ""), ""));
  auto isSpace = [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; };
  std::int32_t start = 0;
  std::int32_t end = text.length();
  while (start < end && isSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start && isSpace(text.char32At(text.moveIndex32(end, -1)))) end = text.moveIndex32(end, -1);
  return toUtf8(text.tempSubStringBetween(start, end));
}

TEST(MailTextDecodingTest, QuotedPrintableDecodesEscapesAndSoftBreaksAndKeepsStrayEquals) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"caf=C3=A9", "caf\xC3\xA9"},
      {"a=3Db", "a=b"},
      {"lower=3d", "lower="},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"=ZZ", "=ZZ"},
      {"x=4", "x=4"},
      {"end=", "end="},
      {"=\r", "=\r"},
      {"under_score", "under_score"},
  };
  for (const Case& c : cases) EXPECT_EQ(D::decodeQuotedPrintable(c.input), c.expected) << c.input;
}

TEST(MailTextDecodingTest, TransferEncodingNamesAreTrimmedAndCaseFolded) {
  EXPECT_EQ(D::decodeTextBody("caf=C3=A9", std::string("utf-8"), std::string(" Quoted-Printable ")), "café");
  EXPECT_EQ(D::decodeContentTransferEncoding("a=3Db", std::string("7bit")), "a=3Db");
  EXPECT_EQ(D::decodeContentTransferEncoding("a=3Db", std::nullopt), "a=3Db");
  EXPECT_EQ(D::decodeContentTransferEncoding("a=3Db", std::string("  ")), "a=3Db");
}

TEST(MailTextDecodingTest, Base64BodiesDecodeAcrossLinesAndBrokenOnesStayAsTheyArrived) {
  // 57 bytes per 76-character line, as mail writers break it.
  const std::string text(100, 'x');
  const std::string encoded =
      "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\r\n"
      "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA==\r\n";
  EXPECT_EQ(D::decodeContentTransferEncoding(encoded, std::string("BASE64")), text);
  EXPECT_EQ(D::decodeContentTransferEncoding("Hello, world!", std::string("base64")), "Hello, world!");
  EXPECT_EQ(D::decodeContentTransferEncoding("SGk=SGk=", std::string("base64")), "SGk=SGk=");
}

TEST(MailTextDecodingTest, CharsetsFollowTheTableThenIcuThenTheFallbacks) {
  struct Case {
    std::string bytes;
    std::optional<std::string> charset;
    std::string expected;
  };
  const Case cases[] = {
      // ISO-8859-1 is read as Windows-1252.
      {"\x80", std::string("ISO-8859-1"), "€"},
      // Not UTF-8 after all: the fallbacks reach Windows-1252.
      {"caf\xE9", std::string(" utf-8 "), "café"},
      {"caf\xC3\xA9", std::string(" utf-8 "), "café"},
      {"caf\xE9", std::nullopt, "café"},
      {"abc", std::string("us-ascii"), "abc"},
      {"\x82\xA0", std::string("Shift_JIS"), "あ"},
      {"\xA4\xA2", std::string("euc-jp"), "あ"},
      {"\x1B$B$\"\x1B(B", std::string("iso-2022-jp"), "あ"},
      {"\x81\x30\x81\x30", std::string("gb18030"), "\xC2\x80"},
      // Outside the table but known to ICU: its own converter, not Western mojibake.
      {"\xF0\xD2\xC9\xD7\xC5\xD4", std::string("koi8-r"), "Привет"},
      // Unknown names fall back to UTF-8 first.
      {"caf\xC3\xA9", std::string("x-unknown"), "café"},
      {"", std::string("utf-8"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D::decodeTextData(c.bytes, c.charset), c.expected) << c.charset.value_or("(none)");
  }
}

TEST(MailTextDecodingTest, EncodedWordsDecodeAndWhitespaceBetweenThemGoes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?V29ybGQ=?=", "HelloWorld"},
      {"=?UTF-8?Q?a_b?= plain =?UTF-8?Q?c?=", "a b plain c"},
      {"=?UTF-8?B?***?=", "=?UTF-8?B?***?="},
      {"Re: =?iso-8859-1?q?caf=E9?=", "Re: café"},
      {"=?utf-8?b?SGk?=", "=?utf-8?b?SGk?="},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"  lead =?UTF-8?Q?x?=", "  lead x"},
      // A raw word still counts as a word, so the blank before the next one goes too.
      {"=?UTF-8?B?***?= =?UTF-8?Q?y?= tail", "=?UTF-8?B?***?=y tail"},
      {"no words here", "no words here"},
      {"é =?UTF-8?Q?=C3=A9?=", "é é"},
  };
  for (const Case& c : cases) EXPECT_EQ(D::decodeRFC2047Value(c.input), c.expected) << c.input;
}

TEST(MailTextDecodingTest, HeaderValuesAreTrimmedAndBlankOnesAbsent) {
  EXPECT_EQ(D::decodeHeaderValue(std::nullopt), std::nullopt);
  EXPECT_EQ(D::decodeHeaderValue(std::string()), std::nullopt);
  EXPECT_EQ(D::decodeHeaderValue(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(D::decodeHeaderValue(std::string("=?UTF-8?Q?_?=")), std::nullopt);
  EXPECT_EQ(D::decodeHeaderValue(std::string("  =?UTF-8?Q?Hi?= \r\n")), "Hi");
}

TEST(MailTextDecodingTest, PlainTextNormalisesLinesLinksBlanksAndFooters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"a\r\n\r\n\r\nb", "a\n\nb"},
      {"a\r\rb", "a\n\nb"},
      {"\n\n  a  \n\n", "a"},
      {"word [https://x.example/y] word", "word word"},
      {"a\nhttps://x.example/only\nb", "a\n\nb"},
      {"see http://x.example/p now", "see now"},
      {"a   b\t\tc", "a b c"},
      {"Unsubscribe https://x.example", ""},
      {"keep\nUNSUBSCRIBE here: https://x.example\nend", "keep\nend"},
      {"Unsubscribe", "Unsubscribe"},
      // A dropped footer line leaves the blank-line state alone.
      {"a\n\nSupport https://x.example\n\nb", "a\n\nb"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D::normalizePlaintext(c.input), c.expected) << c.input;
    EXPECT_EQ(D::cleanPlaintext(c.input), c.expected) << c.input;
  }
  EXPECT_TRUE(D::isFooterNoise("Manage preferences: https://x.example/p"));
  EXPECT_FALSE(D::isFooterNoise("Manage preferences"));
  EXPECT_FALSE(D::isFooterNoise("Read https://x.example/p"));
}

TEST(MailTextDecodingTest, HtmlBecomesLinesWithListsScriptsGoneAndReferencesRead) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"<p>A</p><p>B</p>", "A\nB"},
      {"<ul><li>One</li><li>Two</li></ul>", "- One\n\n- Two"},
      {"<SCRIPT type=\"x\">var a = 1;\n</Script><style>\np { }\n</style>Text", "Text"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"<p>L&rsquo;&eacute;t&eacute; &agrave; Paris</p>", "L\u2019\u00e9t\u00e9 \u00e0 Paris"},
      {"&#233;t&#xE9; &#X00e9;", "\u00e9t\u00e9 \u00e9"},
      // What references spell is text, never a tag; each is read once.
      {"&lt;b&gt;bold&lt;/b&gt; &amp;lt;", "<b>bold</b> &lt;"},
      {"a&nbsp;&nbsp;&nbsp;b", "a b"},
      {"&#150; &#0; &#xD800; &#x110000;", "\u2013 \ufffd \ufffd \ufffd"},
      // Named references need their semicolon and a known name; others stay as written.
      {"?a=1&copy=2 &bogus; & &#; &#x;", "?a=1&copy=2 &bogus; & &#; &#x;"},
      {"a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"<h2>Title</h2><div>x<span>y</span>z</div>", "Title\nx y z"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "1\n2"},
  };
  for (const Case& c : cases) EXPECT_EQ(D::stripHTML(c.input), c.expected) << c.input;
}

TEST(MailTextDecodingTest, HtmlStepsApplyInTheirOrderWithShortestScriptsAndStyles) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // The shortest script: up to the first ">" after its name, then to the first closing tag.
      {"a<script>1</script>b<script>2</script>c", "abc"},
      {"a<scripts x>1</SCRIPT>b", "ab"},
      // An unclosed script or one without ">" stays, and its tags become spaces.
      {"a<script>1 b", "a 1 b"},
      {"a<script b</script>", "a"},
      {"a<script x=1>2", "a 2"},
      // Scripts go before styles: a style's closing tag inside a script does not end the style.
      {"<style>s<script></style></script>x</style>y", "y"},
      {"<style><script>x</script></style>y", "y"},
      // Removing a script can join the text around it into a tag.
      {"a</d<script>x</script>iv>b", "a\nb"},
      {"<sty<script></script>le>x</style>y", "y"},
      // Names match in any case, and what folds to their letters.
      {"a<\xC5\xBF"
       "cript>x</script>b<\xEF\xAC\x86yle>y</STYLE>c",
       "abc"},
      {"a</\xC5\xBF"
       "ection>b",
       "a\nb"},
      // The list item tag needs its name to end: not before a letter, digit, mark or format character.
      {"<li>a<LI class=x>b<list>c", "- a\n- b c"},
      {"<li\xCC\x81>a<li\xE2\x80\x8B>b<li-x>c", "a b\n- c"},
      // A list item tag runs to the first ">" the rules before it left.
      {"<li a<br>b>c", "- c"},
      {"<li x</p>y>z", "- z"},
      // A tag reads to the first ">" left by every block rule.
      {"a<</p>>b", "a b"},
      {"a<</tr>b>c", "a c"},
      {"a<>b", "a<>b"},
      {"a<b<c>d", "a d"},
      {"a<br \xC2\xA0/>b</h6>c</h7>d", "a\nb\nc d"},
      {"no tags < here", "no tags < here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D::stripHTML(c.input), c.expected) << c.input;
    EXPECT_EQ(regexStripHTML(c.input), c.expected) << c.input;
  }
}

TEST(MailTextDecodingTest, HtmlStripsByteForByteAsTheRegularExpressionStepsDo) {
  std::mt19937 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::string html = randomPieces(random, kMarkupPieces, 14);
    ASSERT_EQ(D::stripHTML(html), regexStripHTML(html)) << html;
  }
}

// Bodies on which the regular expressions take minutes or hours (cubic in the unclosed scripts,
// quadratic in the brackets after an unclosed style): each is read in one pass.
TEST(MailTextDecodingTest, HostileHtmlIsReadInTimeLinearInItsSize) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  std::string newsletter = "<html><head><style>p { color: #333; }";
  std::string newsletterText;
  for (int i = 0; i < 4000; ++i) {
    newsletter += "<tr><td><a href=\"https://example.com/" + std::to_string(i) + "\">Story " +
                  std::to_string(i) + "</a></td></tr>";
    newsletterText += (i == 0 ? " " : "\n\n") + ("Story " + std::to_string(i));
  }
  const Case cases[] = {
      {"10,000 unclosed scripts", repeated("<script>", 10000), ""},
      {"a million opening brackets", std::string(1000000, '<'), std::string(1000000, '<')},
      {"a million brackets and a close", std::string(1000000, '<') + ">x", "x"},
      {"an unclosed style before every tag", newsletter, "p { color: #333; }" + newsletterText},
      {"an unclosed list item", "<li" + std::string(1000000, '<'), "<li" + std::string(1000000, '<')},
  };
  for (const Case& c : cases) EXPECT_EQ(D::stripHTML(c.input), c.expected) << c.name;
}

TEST(MailTextDecodingTest, BracketedLinksGoAsTheRegularExpressionRemovesThem) {
  const std::vector<std::string_view> pieces = {
      "[",   "]", "[http://", "[https://", "[http:/",      "[htp://",  "[HTTP://",     "http://", "a",
      "b.c", " ", "\t",       "\xC2\xA0",  "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\x8B", "\xFF",    "s"};
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string line = randomPieces(random, pieces, 10);
    ASSERT_EQ(D::dropInlineURLs(line), regexDropInlineURLs(line)) << line;
  }
  // A run of link openings with no "]" after it: quadratic for the expression, one pass here.
  const std::string openings = repeated("[http://", 200000);
  EXPECT_EQ(D::dropInlineURLs(openings), openings);
  EXPECT_EQ(D::dropInlineURLs(openings + "] x"), "x");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
