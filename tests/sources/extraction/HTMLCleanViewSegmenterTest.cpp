// Cutting a page's text into clean-view blocks, and applying labels to it.
#include "sources/extraction/HTMLCleanViewSegmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/TextUtils.h"
#include "sources/extraction/HTMLCleanViewService.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Feeds literal page texts to HTMLCleanViewSegmenter::segment and compares the blocks that come
// back by text, id or length. The helpers here reduce a block list to its texts, then to lengths
// in user-perceived characters, so a table row can state its expected result as a plain list. Text
// first gathers into blocks line by line, and a block that is still too long is then cut into
// pieces; the tests follow that order. The cleanText test goes one step further and drops blocks
// by id before joining the rest. No state is shared between tests.
std::vector<std::string> blockTexts(std::string_view text) {
  std::vector<std::string> texts;
  for (const HTMLCleanViewBlock& block : HTMLCleanViewSegmenter::segment(text)) texts.push_back(block.text);
  return texts;
}

// Lengths are counted in characters rather than bytes, so accented and plain texts can share the
// same expected numbers.
std::vector<std::int64_t> characterCounts(const std::vector<std::string>& texts) {
  std::vector<std::int64_t> counts;
  for (const std::string& text : texts) counts.push_back(characterCount(text));
  return counts;
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// "e" with a combining acute accent: one character of three bytes.
constexpr std::string_view kAccentedE = "e\u0301";

// Each case compares the whole list, so an extra, missing or reordered block fails as well as a
// wrong text.
TEST(HTMLCleanViewSegmenter, LinesGatherIntoBlocksByBlankLinesKindsFencesAndStandaloneLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {"line feeds", "a\nb", {"a\nb"}},
      {"carriage return and line feed", "a\r\nb", {"a\nb"}},
      {"lone carriage return", "a\rb", {"a\nb"}},
      {"empty text", "", {}},
      {"only blank lines", "\n\n", {}},
      {"blank lines of spaces and tabs", " \t\n\u00A0\n", {}},
      {"a final line break", "a\n", {"a"}},
      {"two paragraphs", "p1\n\np2", {"p1", "p2"}},
      {"a list after a paragraph line", "p\n- x", {"p", "- x"}},
      {"one list of every marker", "- a\n* b\n1. c\n+ d", {"- a\n* b\n1. c\n+ d"}},
      {"a decimal number is a paragraph line", "p\n1.5 apples", {"p\n1.5 apples"}},
      {"a full stop without white space after it", "p\n1.x", {"p\n1.x"}},
      {"digits of another script", "p\n\u0663. item", {"p", "\u0663. item"}},
      {"a no-break space after the full stop", "p\n2.\u00A0item", {"p", "2.\u00A0item"}},
      {"a heading between paragraph lines", "one\n# H\ntwo", {"one", "# H", "two"}},
      {"table rows stand alone", "| a |\n| b |", {"| a |", "| b |"}},
      {"a pipe anywhere", "p\nx | y\nq", {"p", "x | y", "q"}},
      {"quotations stand alone", "p\n> q\n> r", {"p", "> q", "> r"}},
      {"standalone lines are trimmed", "  # H  ", {"# H"}},
      {"blocks are trimmed, inner lines kept", "  a\n    b  ", {"a\n    b"}},
      {"an opening fence joins the paragraph and keeps everything to the closing one",
       "intro\n```\ncode\n\n# not a heading\n| not a row |\n```\nafter",
       {"intro\n```\ncode\n\n# not a heading\n| not a row |\n```", "after"}},
      {"an indented tilde fence", "  ~~~\nx\n\ny\n  ~~~", {"~~~\nx\n\ny\n  ~~~"}},
      {"an unclosed fence runs to the end", "```\na\n\nb\n# c", {"```\na\n\nb\n# c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blockTexts(c.text), c.blocks) << c.name;
  }
}

// The four digits are a minimum width, not a limit: block 9,999 is "b9999" and the next is
// "b10000". Past that point ids no longer sort as text in block order.
TEST(HTMLCleanViewSegmenter, BlocksAreNumberedFromOneWithAtLeastFourDigits) {
  const std::vector<HTMLCleanViewBlock> blocks = HTMLCleanViewSegmenter::segment("p1\n\np2");
  EXPECT_EQ(blocks, (std::vector<HTMLCleanViewBlock>{{"b0001", "p1"}, {"b0002", "p2"}}));

  // The blank line after each "p" ends its paragraph, so 10,000 repeats give 10,000 blocks. The
  // vector counts from zero and the ids from one, hence index 9,998 for "b9999".
  const std::vector<HTMLCleanViewBlock> many = HTMLCleanViewSegmenter::segment(repeated("p\n\n", 10'000));
  ASSERT_EQ(many.size(), 10'000u);
  EXPECT_EQ(many[9'998].id, "b9999");
  EXPECT_EQ(many[9'999].id, "b10000");
}

TEST(HTMLCleanViewSegmenter, GatheredLinesStopOnceTheyPassEightHundredCharacters) {
  // Nine-character lines: 80 of them joined are 799 characters, 81 are 809, so the 82nd line starts
  // a new block. Accented lines have the same count in characters and three times the bytes.
  for (const std::string& line : {std::string("abcdefghi"), repeated(kAccentedE, 9)}) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += line + "\n";
    const std::vector<std::string> blocks = blockTexts(text);
    // The assertion ends the test on a wrong size, before blocks[1] is read.
    ASSERT_EQ(blocks.size(), 2u) << line;
    // Each line brings nine characters and a line feed, less the last line feed, which is trimmed:
    // 81 lines give 809 and the other 19 give 189.
    EXPECT_EQ(characterCount(blocks[0]), 81 * 10 - 1);
    EXPECT_EQ(characterCount(blocks[1]), 19 * 10 - 1);
  }
}

// A piece holds at most 1,800 characters. The cut falls after the last full stop, exclamation
// mark, question mark or line feed found late enough in that stretch, and at 1,800 exactly when
// there is none. The remainder is then cut by the same rule.
TEST(HTMLCleanViewSegmenter, LongBlocksAreCutAtTheLastSentenceEndWithinTheWindow) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::int64_t> pieces;
  };
  // The text is ASCII, so an index into the string is also a character position. The mark at index
  // 1,650 is the 1,651st character and stays with the first piece; the other 2,349 give 1,800 and
  // 549.
  std::string fullStop(4'000, 'a');
  fullStop[1'650] = '.';
  std::string tooEarly(4'000, 'a');
  tooEarly[1'400] = '!';
  // This text goes inside a fence below. Without one, the first line of 1,700 characters would
  // already pass the gathering limit and the line feed would separate two blocks instead of being
  // a place to cut. The opening fence and its line feed replace the first four letters, so the
  // line feed stays at index 1,700; it is trimmed from the piece, which leaves 1,700 characters.
  std::string lineFeed(4'000, 'a');
  lineFeed[1'700] = '\n';
  std::string lastOfTwo(4'000, 'a');
  lastOfTwo[1'550] = '?';
  lastOfTwo[1'750] = '.';
  // White space after the mark is trimmed from the next piece.
  std::string spaced(4'000, 'a');
  // The cut comes after the full stop and the two spaces are dropped, so 4,000 - 1,653 = 2,347
  // characters remain, cut into 1,800 and 547.
  spaced[1'650] = '.';
  spaced[1'651] = ' ';
  spaced[1'652] = ' ';
  // Long ASCII stretches between an accented letter and a flag: 132 characters a unit.
  std::string mixed;
  // The flag is two code points but one character, so a unit is 100 + 1 + 30 + 1 characters and 30
  // units make 3,960: two full pieces and 360. Counting bytes or code points would put the cuts
  // elsewhere.
  for (int unit = 0; unit < 30; ++unit) {
    mixed += std::string(100, 'a') + std::string(kAccentedE) + std::string(30, 'b') + "\U0001F1E8\U0001F1ED";
  }
  const std::vector<Case> cases = {
      {"no marks", std::string(4'000, 'a'), {1'800, 1'800, 400}},
      {"ASCII stretches between accents and flags", mixed, {1'800, 1'800, 360}},
      {"exactly the limit", std::string(1'800, 'a'), {1'800}},
      {"one over the limit", std::string(1'801, 'a'), {1'800, 1}},
      {"a full stop at 1,650", fullStop, {1'651, 1'800, 549}},
      {"a mark before position 1,500 is not used", tooEarly, {1'800, 1'800, 400}},
      {"a line feed inside a fence", "```\n" + lineFeed.substr(4) + "\n```", {1'700, 1'800, 503}},
      {"the last mark wins", lastOfTwo, {1'751, 1'800, 449}},
      {"white space after the mark", spaced, {1'651, 1'800, 547}},
      {"accented characters", repeated(kAccentedE, 4'000), {1'800, 1'800, 400}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> pieces = blockTexts(c.text);
    EXPECT_EQ(characterCounts(pieces), c.pieces) << c.name;
  }
  // The mark closes the first piece and is not repeated at the start of the second.
  const std::vector<std::string> pieces = blockTexts(fullStop);
  EXPECT_TRUE(pieces[0].ends_with("a."));
  EXPECT_EQ(pieces[1], std::string(1'800, 'a'));
}

TEST(HTMLCleanViewSegmenter, TrimmingThatSplitsACharacterCountsTheRemainderFromTheCut) {
  // The piece ends at the full stop; the rest starts with a space carrying a combining accent, one
  // character of which only the accent is left after trimming.
  std::string text(1'700, 'a');
  text += ". \u0301";
  text += std::string(1'900, 'b');
  // After the cut, the space and its accent are one character; trimming takes the space and leaves
  // the accent, which still counts as one. The second piece is therefore the accent and 1,799
  // letters, and 1,900 - 1,799 = 101 letters are left for the third.
  const std::vector<std::string> pieces = blockTexts(text);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(characterCount(pieces[0]), 1'701);
  EXPECT_TRUE(pieces[1].starts_with("\u0301b"));
  EXPECT_EQ(characterCount(pieces[1]), 1'800);
  EXPECT_EQ(characterCount(pieces[2]), 101);
}

TEST(HTMLCleanViewSegmenter, CleanTextDropsLabelledBlocksAndFallsBackToTheContent) {
  // The extra blank lines make the two results differ: joined blocks have one blank line between
  // them, while the fallback returns this string with all its line feeds. The single line feed
  // inside the article keeps both of its lines in b0002.
  const std::string content = "Menu\n\n\n\nArticle body\nsecond line\n\n\nFooter";
  const auto label = [](const char* id) { return HTMLCleanViewLabel{id, "nav", 0.9}; };
  struct Case {
    const char* name;
    std::vector<HTMLCleanViewLabel> labels;
    std::string clean;
  };
  const std::vector<Case> cases = {
      {"no labels: blocks joined by one blank line", {}, "Menu\n\nArticle body\nsecond line\n\nFooter"},
      {"menu and footer", {label("b0001"), label("b0003")}, "Article body\nsecond line"},
      {"ids no block has change nothing", {label("b0009")}, "Menu\n\nArticle body\nsecond line\n\nFooter"},
      {"every block: the content unchanged", {label("b0001"), label("b0002"), label("b0003")}, content},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTMLCleanViewService::cleanText(content, c.labels), c.clean) << c.name;
  }
}

// A carriage return with its line feed counts as one character, as does a letter with its
// combining accent or a pair of regional indicators. The limits above are measured in this unit.
TEST(HTMLCleanViewSegmenter, CharacterCountsAreUserPerceivedCharacters) {
  EXPECT_EQ(htmlCleanViewCharacterCount("abc"), 3);
  EXPECT_EQ(htmlCleanViewCharacterCount("a\r\nb"), 3);
  EXPECT_EQ(htmlCleanViewCharacterCount(repeated(kAccentedE, 5)), 5);
  EXPECT_EQ(htmlCleanViewCharacterCount("\U0001F1E8\U0001F1ED"), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
