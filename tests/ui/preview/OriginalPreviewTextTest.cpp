// The original preview's text conversions: Feedbin pages from HTML, plain text and JSON envelopes
// (with the lead image's attribute kept closed), the JSON clean-up, tag detection, paragraphs,
// front matter and the Quick Look summary text.
#include "ui/preview/OriginalPreviewText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// A blank text or blank content gives no page. Otherwise the lead image, if any, comes first, and
// the body follows: unchanged if it contains tags, as paragraphs if not.
TEST(OriginalPreviewTextTest, FeedbinPages) {
  struct Case {
    std::string stored;
    std::optional<std::string> page;
  };
  // A raw line break inside a JSON string is escaped before decoding, so the second and third
  // cases, one with raw breaks and one with \n escapes, give the same page.
  const Case cases[] = {
      {R"({"content":"<p>Hi</p>","lead_image_url":"a.png"})", "<p><img src=\"a.png\" /></p>\n<p>Hi</p>"},
      {"{\"content\":\"A\nB\n\nC\"}", "<p>A<br>B</p>\n<p>C</p>"},
      {R"({"content":"A\nB\n\nC"})", "<p>A<br>B</p>\n<p>C</p>"},
      {R"({"content":"  "})", std::nullopt},
      {R"({"content":""})", std::nullopt},
      {"   \n ", std::nullopt},
      // No "content": the whole stored text is the body, after the lead image.
      {R"({"lead_image_url":" b.png "})",
       "<p><img src=\"b.png\" /></p>\n<p>{\"lead_image_url\":\" b.png \"}</p>"},
      // Line breaks between members become escapes outside strings: no decode, no lead image.
      {"{\n\"content\": \"<b>x</b>\",\n\"lead_image_url\": \"a.png\"\n}",
       "{\n\"content\": \"<b>x</b>\",\n\"lead_image_url\": \"a.png\"\n}"},
      {"{\n\"content\": \"x\",\n\"lead_image_url\": \"a.png\"\n}",
       "<p>{<br>\"content\": \"x\",<br>\"lead_image_url\": \"a.png\"<br>}</p>"},
      // A member of another kind fails the decode as a whole.
      {R"({"content":5,"lead_image_url":"a.png"})", "<p>{\"content\":5,\"lead_image_url\":\"a.png\"}</p>"},
      {R"({"content":null,"lead_image_url":""})", "<p>{\"content\":null,\"lead_image_url\":\"\"}</p>"},
      {"<div>kept</div>", "<div>kept</div>"},
      {"one\n\ntwo", "<p>one</p>\n<p>two</p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseFeedbinHTML(c.stored), c.page) << c.stored;
  }
}

TEST(OriginalPreviewTextTest, LeadImageUrlCannotLeaveItsAttribute) {
  // The JSON escape \" decodes to a plain quote, which would end the src attribute if it were not
  // written as an entity.
  const auto page = parseFeedbinHTML(R"({"content":"<p>Hi</p>","lead_image_url":"a.png\" onerror=\"x<&>"})");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "<p><img src=\"a.png&quot; onerror=&quot;x&lt;&amp;&gt;\" /></p>\n<p>Hi</p>");
}

TEST(OriginalPreviewTextTest, JsonControlCharacters) {
  EXPECT_EQ(sanitizeJSONControlCharacters(""), "");
  // One byte becomes the six characters of a JSON escape, while a line feed and a carriage return
  // get their short forms.
  EXPECT_EQ(sanitizeJSONControlCharacters("\x1f"), "\\u001f");
  EXPECT_EQ(sanitizeJSONControlCharacters("a\nb"), "a\\nb");
  EXPECT_EQ(sanitizeJSONControlCharacters("a\rb"), "a\\rb");
  // A tab is the one control character here that passes through unchanged.
  EXPECT_EQ(sanitizeJSONControlCharacters("a\tb"), "a\tb");
  // The length is given because the zero byte would otherwise end the literal.
  EXPECT_EQ(sanitizeJSONControlCharacters(std::string("\x00\x01", 2)), "\\u0000\\u0001");
  // Bytes from 0x20 up are kept, so UTF-8 sequences and 0x7f survive.
  EXPECT_EQ(sanitizeJSONControlCharacters("\xC3\xA9 \x7f"), "\xC3\xA9 \x7f");
}

TEST(OriginalPreviewTextTest, TagDetection) {
  EXPECT_TRUE(containsHTMLTags("a <b>bold</b>"));
  EXPECT_TRUE(containsHTMLTags("</p>"));
  EXPECT_TRUE(containsHTMLTags("<a\nhref=x>"));
  // A letter, or a slash and a letter, must follow the bracket directly; a space or a digit does
  // not make a tag.
  EXPECT_FALSE(containsHTMLTags("1 < 2 and 3 > 2"));
  EXPECT_FALSE(containsHTMLTags("<1>"));
  EXPECT_FALSE(containsHTMLTags("<b"));
  // The closing bracket has to come after the opening one.
  EXPECT_FALSE(containsHTMLTags("a > b <c"));
  EXPECT_FALSE(containsHTMLTags(""));
}

TEST(OriginalPreviewTextTest, PlainTextParagraphs) {
  EXPECT_EQ(convertPlainTextToHTML(""), "");
  EXPECT_EQ(convertPlainTextToHTML("\n\n \n\n"), "");
  // Each block is trimmed, and the empty one between the four line breaks is dropped.
  EXPECT_EQ(convertPlainTextToHTML("  a\nb  \n\n\n\nc"), "<p>a<br>b</p>\n<p>c</p>");
  // Characters such as < and & pass through as they are.
  EXPECT_EQ(convertPlainTextToHTML("x < y & z"), "<p>x < y & z</p>");
}

TEST(OriginalPreviewTextTest, FrontMatter) {
  EXPECT_EQ(stripYAMLFrontmatter("---\ntitle: x\n---\n\n# H"), "# H");
  // Spaces, tabs and carriage returns around the dashes are accepted, and the remaining text is
  // trimmed at both ends.
  EXPECT_EQ(stripYAMLFrontmatter(" --- \r\ntitle: x\r\n---\t\r\n# H\r\n"), "# H");
  EXPECT_EQ(stripYAMLFrontmatter("---\ntitle: x\n---"), "");
  // In order: no closing line, a block that is not at the start, empty text, and four dashes
  // instead of three.
  for (const char* unchanged : {"---\ntitle: x\n# H", "# H\n---\nx\n---\n", "", "----\nx\n---\ny"}) {
    EXPECT_EQ(stripYAMLFrontmatter(unchanged), unchanged);
  }
}

TEST(OriginalPreviewTextTest, SummaryText) {
  EXPECT_EQ(normalizedSummaryText(std::nullopt), std::nullopt);
  EXPECT_EQ(normalizedSummaryText(" \n"), std::nullopt);
  // The stored failure message counts as no summary, whatever its case.
  EXPECT_EQ(normalizedSummaryText("Error: Unable to create summary."), std::nullopt);
  EXPECT_EQ(normalizedSummaryText("ERROR: unable to create summary."), std::nullopt);
  EXPECT_EQ(normalizedSummaryText("  A short note.\n"), "A short note.");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
