#include "core/text/YAMLFrontmatter.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(YAMLFrontmatterTest, FrontmatterIsHiddenOnlyWhenItHoldsAKey) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"---\ntitle: A\n---\n\nBody", "Body"},
      {"---\ntitle: x\n---\n\nBody\n", "Body"},
      {"---\n# note\n---\nBody", "---\n# note\n---\nBody"},
      {"--- x\ntitle: y\n---\nBody", "--- x\ntitle: y\n---\nBody"},
      {"---\r\ntitle: A\r\n---\r\nBody\r\nmore", "Body\n\nmore"},
      {" --- \n# note\n---\nBody", " --- \n# note\n---\nBody"},
      {"---\n:x\n---\nBody", "---\n:x\n---\nBody"},
      {"---\n\n---\nBody", "---\n\n---\nBody"},
      {"---\ntitle: A\nBody", "---\ntitle: A\nBody"},
      {"---\ntitle: A\n---", ""},
      {"---\u2028a: 1\u2029---\u0085 Body ", "Body"},
      {"Intro\n---\na: 1\n---\nBody", "Intro\n---\na: 1\n---\nBody"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripYAMLFrontmatterForDisplay(c.text), c.shown) << c.text;
    std::string joined = "left over";
    EXPECT_EQ(yamlFrontmatterDisplayView(c.text, joined), c.shown) << c.text;
  }
}

// A large note is shown without a copy of its text wherever its lines end with LF alone.
TEST(YAMLFrontmatterTest, TheViewIsOfTheTextItselfUnlessLineEndsChange) {
  const std::string text = "---\ntitle: A\n---\n\nBody\n" + std::string(1 << 20, 'x') + "\n";
  std::string joined;
  const std::string_view shown = yamlFrontmatterDisplayView(text, joined);
  EXPECT_EQ(shown.data(), text.data() + text.find("Body"));
  EXPECT_EQ(shown.size(), text.size() - text.find("Body") - 1);
  EXPECT_TRUE(joined.empty());
  const std::string plain = "no front matter\r\n";
  EXPECT_EQ(yamlFrontmatterDisplayView(plain, joined).data(), plain.data());
}

}  // namespace
}  // namespace quorvel
