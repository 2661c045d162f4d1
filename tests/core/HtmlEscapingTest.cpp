/*
 * Pins HTML escaping and its inverse with tables of input and expected text. Escaping is checked
 * both as a returned string and as an append to an existing one, decoding on well-formed,
 * malformed and out-of-range references, and a round trip ties the two together.
 */
#include "core/text/HtmlEscaping.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The NUL row passes its length, 3, because a view built from the bare literal would stop at the
// NUL. An existing "&amp;" is escaped again, not recognised.
TEST(HtmlEscapingTest, MarkupCharactersBecomeReferences) {
  const struct {
    std::string_view text;
    std::string_view escaped;
  } cases[] = {
      {"", ""},
      {"plain text é", "plain text é"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"Q&A", "Q&amp;A"},
      {"&amp;", "&amp;amp;"},
      {R"(" onerror="x)", "&quot; onerror=&quot;x"},
      {"it's", "it&#39;s"},
      {std::string_view("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlEscaped(c.text), c.escaped) << c.text;
  }
}

TEST(HtmlEscapingTest, AppendsAfterWhatIsThere) {
  std::string out = "<p>";
  appendHtmlEscaped(out, "1 < 2");
  EXPECT_EQ(out, "<p>1 &lt; 2");
}

// A numeric reference decodes without its semicolon, while a named one such as "&copy" then stays
// literal.
TEST(HtmlEscapingTest, CharacterReferencesReadBackAsHtmlReadsThem) {
  const struct {
    std::string_view text;
    std::string_view decoded;
  } cases[] = {
      {"", ""},
      {"no references", "no references"},
      {"&eacute;t&eacute; &Eacute; &euro;&hellip;&apos;", "\u00e9t\u00e9 \u00c9 \u20ac\u2026'"},
      {"&#233;&#xe9;&#XE9;&#233", "\u00e9\u00e9\u00e9\u00e9"},
      {"&#128; &#x9F;", "\u20ac \u0178"},
      {"&#0;&#xD800;&#x110000;&#99999999999999999999;", "\ufffd\ufffd\ufffd\ufffd"},
      {"&amp;amp; &lt;&gt;&quot;", "&amp; <>\""},
      {"&copy &copy=1 &Copy; &nosuch; &; &#; &#x;q &", "&copy &copy=1 &Copy; &nosuch; &; &#; &#x;q &"},
      {"&&amp;&", "&&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHtmlCharacterReferences(c.text), c.decoded) << c.text;
  // What escaping writes reads back unchanged.
  const std::string text = "<a href=\"x\">Q&A it's</a> \u00e9";
  EXPECT_EQ(decodeHtmlCharacterReferences(htmlEscaped(text)), text);
}

}  // namespace
}  // namespace quorvel
