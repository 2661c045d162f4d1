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
  }
}

}  // namespace
}  // namespace quorvel
