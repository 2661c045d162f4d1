#include "sources/mail/MailTextDecoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using D = MailTextDecoding;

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

TEST(MailTextDecodingTest, HtmlBecomesLinesWithListsScriptsGoneAndEntitiesKept) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"<p>A</p><p>B</p>", "A\nB"},
      {"<ul><li>One</li><li>Two</li></ul>", "- One\n\n- Two"},
      {"<SCRIPT type=\"x\">var a = 1;\n</Script><style>\np { }\n</style>Text", "Text"},
      {"Tom &amp; Jerry", "Tom &amp; Jerry"},
      {"a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"<h2>Title</h2><div>x<span>y</span>z</div>", "Title\nx y z"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "1\n2"},
  };
  for (const Case& c : cases) EXPECT_EQ(D::stripHTML(c.input), c.expected) << c.input;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
