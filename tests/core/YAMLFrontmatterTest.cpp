/*
 * Checks how a note's YAML front matter is hidden for display, through a function that returns a
 * string and one that returns a view. Both must agree on a table of fixed notes and on random
 * ones, where shownByLines serves as a slow, plain second implementation to compare with. The last
 * test checks that the view points into the caller's text and leaves the joining buffer empty when
 * no line end has to change.
 */
#include "core/text/YAMLFrontmatter.h"

#include "core/text/TextUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(YAMLFrontmatterTest, FrontmatterIsHiddenOnlyWhenItHoldsAKey) {
  // Text without a closed fence or without a key comes back unchanged, outer spaces included; only
  // a note whose front matter is removed has its body trimmed.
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
    // The buffer starts filled, so a view that picked up old contents would show up as a wrong
    // result.
    std::string joined = "left over";
    EXPECT_EQ(yamlFrontmatterDisplayView(c.text, joined), c.shown) << c.text;
  }
}

// The lines-first reading of the rule: split, find the fence, join what follows, trim.
std::string shownByLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // CR and LF each end a line by themselves, so "\r\n" yields an extra empty line: "Body\r\nmore"
  // becomes "Body\n\nmore".
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    // Lengths are in UTF-8 bytes: U+0085 takes two, U+2028 and U+2029 take three.
    std::size_t length = rest.starts_with('\n') || rest.starts_with('\r')           ? 1
                         : rest.starts_with("\u0085")                               ? 2
                         : rest.starts_with("\u2028") || rest.starts_with("\u2029") ? 3
                                                                                    : 0;
    if (length == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  // The rest after the last line end is added even when empty, so lines.front() is valid for an
  // empty text too.
  lines.push_back(text.substr(start));
  if (trimmedView(lines.front()) != "---") return std::string(text);
  std::size_t closing = 1;
  while (closing < lines.size() && trimmedView(lines[closing]) != "---") ++closing;
  if (closing == lines.size()) return std::string(text);
  bool key = false;
  for (std::size_t i = 1; i < closing; ++i) {
    const std::string_view line = trimmedView(lines[i]);
    // A key needs a colon after at least one other character, so ":x" is none. The npos test is
    // needed because npos is itself greater than 0.
    key = key || (!line.empty() && line.front() != '#' && line.find(':') != std::string_view::npos &&
                  line.find(':') > 0);
  }
  if (!key) return std::string(text);
  std::string body;
  for (std::size_t i = closing + 1; i < lines.size(); ++i) {
    if (i > closing + 1) body += '\n';
    body += lines[i];
  }
  return std::string(trimmedView(body));
}

// Random notes of fences, keys, comments, blanks and every kind of line end read as the rule says.
TEST(YAMLFrontmatterTest, RandomNotesReadAsTheirLinesSay) {
  const std::vector<std::string> pieces = {"---", "a: 1", "#",      ":",      " ",      "x", "\n",
                                           "\r",  "\r\n", "\u2028", "\u0085", "\u2029", "\t"};
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937 random(256);
  for (int round = 0; round < 20000; ++round) {
    // Half of the rounds begin with a fence, since random pieces alone would seldom open front
    // matter.
    std::string text = round % 2 == 0 ? "---\n" : "";
    for (int piece = static_cast<int>(random() % 14); piece > 0; --piece)
      text += pieces[random() % pieces.size()];
    std::string joined;
    ASSERT_EQ(stripYAMLFrontmatterForDisplay(text), shownByLines(text)) << testing::PrintToString(text);
    ASSERT_EQ(yamlFrontmatterDisplayView(text, joined), shownByLines(text)) << testing::PrintToString(text);
  }
}

// A large note is shown without a copy of its text wherever its lines end with LF alone.
TEST(YAMLFrontmatterTest, TheViewIsOfTheTextItselfUnlessLineEndsChange) {
  const std::string text = "---\ntitle: A\n---\n\nBody\n" + std::string(1 << 20, 'x') + "\n";
  std::string joined;
  const std::string_view shown = yamlFrontmatterDisplayView(text, joined);
  EXPECT_EQ(shown.data(), text.data() + text.find("Body"));
  // One byte less than the rest of the text, for the final LF that is trimmed.
  EXPECT_EQ(shown.size(), text.size() - text.find("Body") - 1);
  EXPECT_TRUE(joined.empty());
  const std::string plain = "no front matter\r\n";
  EXPECT_EQ(yamlFrontmatterDisplayView(plain, joined).data(), plain.data());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
