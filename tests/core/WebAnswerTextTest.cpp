/*
 * Feeds WebAnswerText byte strings as a server might send them and checks both the text that comes
 * back and the cases where there is none. The first test runs one table twice, once reading
 * undeclared bytes as Latin-1 and once refusing them, so each row states both results. The second
 * holds bodies that must stay refused even with the Latin-1 fallback. The last calls the two
 * charset finders directly, one for the Content-Type value and one for the page's own meta tags.
 */
#include "core/net/WebAnswerText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/ContentCoding.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Undeclared = WebAnswerText::Undeclared;

// The rows fix an order of precedence. A UTF-16 mark beats the header, valid UTF-8 beats any other
// declared charset, then the declared charset is tried, then the one the page names. Latin-1 comes
// last, and only when no usable charset was given: "caf\xe9" under charset=x-none reads as café,
// but under charset=utf-8 it has no text in either mode.
TEST(WebAnswerText, BytesAreReadInTheCharacterSetTheyAreDeclaredOrNamedIn) {
  const std::string sjis = "\x93\xfa\x96\x7b";  // 日本 in Shift_JIS
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> contentType;
    std::optional<std::string> latin1Text;  // read with the clipper's Latin-1 for undeclared bytes
    std::optional<std::string> strictText;  // and without it
  };
  // Bodies with NUL bytes are built with an explicit length, because a std::string made from a
  // plain literal ends at the first NUL. The UTF-16 row is FF FE 3C 00 70 00 3E 00, eight bytes
  // that read as "<p>" with the mark dropped, while a UTF-8 mark is kept in the text.
  const std::vector<Case> cases = {
      {"UTF-8", "<p>caf\xc3\xa9</p>", std::nullopt, "<p>café</p>", "<p>café</p>"},
      {"UTF-8 whatever is declared", "caf\xc3\xa9", "text/html; charset=iso-8859-1", "café", "café"},
      {"Latin-1 undeclared", "caf\xe9", "text/html", "café", std::nullopt},
      {"Latin-1 under a label that names nothing", "caf\xe9", "text/html; charset=x-none", "café",
       std::nullopt},
      {"ISO Latin-1 declared, read as browsers read it", "\x93quoted\x94 caf\xe9",
       "text/html; charset=ISO-8859-1", "\u201cquoted\u201d café", "\u201cquoted\u201d café"},
      {"Shift_JIS declared", sjis, "text/html;charset=\"Shift_JIS\"", "日本", "日本"},
      {"Shift_JIS named by the page", "<meta charset='shift_jis'>" + sjis, "text/html",
       "<meta charset='shift_jis'>日本", "<meta charset='shift_jis'>日本"},
      {"windows-1251 named by a pragma",
       "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">\xcf\xf0\xe8",
       std::nullopt,
       "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">При",
       "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">При"},
      {"the page's name when the declared one does not read", "<meta charset=windows-1251>\xcf\xf0\xe8",
       "text/html; charset=utf-8", "<meta charset=windows-1251>При", "<meta charset=windows-1251>При"},
      {"not text of the declared charset", "caf\xe9", "text/html; charset=utf-8", std::nullopt, std::nullopt},
      {"not text of the named charset", "<meta charset=utf-8>caf\xe9", std::nullopt, std::nullopt,
       std::nullopt},
      {"UTF-16 by its mark", std::string("\xff\xfe<\0p\0>\0", 8), "text/html; charset=utf-8", "<p>", "<p>"},
      {"UTF-16 declared without a mark", std::string("<\0p\0>\0", 6), "text/html; charset=utf-16le", "<p>",
       "<p>"},
      {"UTF-16 big-endian by its mark", std::string("\xfe\xff\0<\0p\0>", 8), std::nullopt, "<p>", "<p>"},
      {"a UTF-8 mark stays", "\xef\xbb\xbf<p>", "text/html; charset=windows-1252", "\xef\xbb\xbf<p>",
       "\xef\xbb\xbf<p>"},
      {"a UTF-8 mark on bytes that are not", "\xef\xbb\xbf caf\xe9", std::nullopt, std::nullopt,
       std::nullopt},
      {"a control byte past the sniffed head", std::string(600, 'a') + "\x0b", std::nullopt,
       std::string(600, 'a') + "\x0b", std::string(600, 'a') + "\x0b"},
      {"an empty body", "", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WebAnswerText::text(c.body, c.contentType, Undeclared::latin1), c.latin1Text);
    EXPECT_EQ(WebAnswerText::text(c.body, c.contentType, Undeclared::refused), c.strictText);
  }
}

// What a server sends when it ignores the request (a compressed page, an image) is no text in any
// reading, Latin-1 included.
TEST(WebAnswerText, BinaryBytesAreNoTextInAnyCharacterSet) {
  const std::string page = "<html><body><p>Words</p></body></html>";
  // The NUL cases are valid UTF-8, so decoding alone would accept them; the control bytes are what
  // rule them out. One NUL after 4000 letters is enough, so the check for it must cover the whole
  // body.
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"a gzip page", testing_support::compressed(page, testing_support::Compression::gzip)},
      {"a PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"a NUL in valid UTF-8", std::string("<p>a\0b</p>", 10)},
      {"a NUL deep in the page", std::string(4000, 'a') + std::string(1, '\0')},
      {"a backspace in the head", "<p>\x08</p>"},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    // ISO-8859-1 gives a character to every byte, so declaring it is the hardest case for a
    // refusal.
    for (const char* contentType : {"text/html", "text/html; charset=iso-8859-1"}) {
      EXPECT_EQ(WebAnswerText::text(body, contentType, Undeclared::latin1), std::nullopt) << contentType;
    }
  }
}

TEST(WebAnswerText, TheDeclaredAndTheNamedCharsetsAreFoundWhereBrowsersLook) {
  // The parameter name matches in any case and the charset comes back lower-cased without its
  // quotes. An empty value counts as none, and "charsets" is a different parameter.
  const std::vector<std::pair<std::string, std::optional<std::string>>> declared = {
      {"text/html; charset=UTF-8", "utf-8"},
      {"text/html;Charset = \"EUC-JP\" ; q=1", "euc-jp"},
      {"text/html; format=flowed; charset='koi8-r'", "koi8-r"},
      {"text/html", std::nullopt},
      {"text/html; charset=", std::nullopt},
      {"text/html; charsets=utf-8", std::nullopt},
  };
  for (const auto& [value, charset] : declared)
    EXPECT_EQ(WebAnswerText::declaredCharset(value), charset) << value;

  // A tag inside a comment or an attribute value does not count, and an unknown charset name is
  // passed over for the next tag. A content attribute needs its http-equiv beside it, in either
  // order. After 1024 spaces the tag lies beyond the part that is searched.
  const std::vector<std::pair<std::string, std::optional<std::string>>> named = {
      {"<META CHARSET=EUC-KR>", "euc-kr"},
      {"<meta/charset=\"gb2312\">", "gb2312"},
      {"<meta name=x content=\"text/html; charset=koi8-r\">", std::nullopt},
      {"<meta content='text/html;charset = \"koi8-r\"' http-equiv=content-type>", "koi8-r"},
      {"<!-- <meta charset=koi8-r> --><meta charset=gbk>", "gbk"},
      {"<div title='<meta charset=koi8-r>'><meta charset=big5>", "big5"},
      {"<meta charset=no-such-charset><meta charset=big5>", "big5"},
      {"<metadata charset=koi8-r>", std::nullopt},
      {"<meta charset=\"koi8-r", std::nullopt},
      {std::string(1024, ' ') + "<meta charset=koi8-r>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [page, charset] : named) EXPECT_EQ(WebAnswerText::metaCharset(page), charset) << page;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
