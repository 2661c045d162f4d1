#include "core/text/HtmlEscaping.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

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

}  // namespace
}  // namespace quorvel
