// What stands between a model's digest and what is shown: the reply clean-up, the removal of markers
// without an item, the coverage labels and addendum, the notice of unprocessed items, and the links
// and reference list, whose item lookups read a library file.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/net/Url.h"
#include "core/text/Regex.h"
#include "knowledge/AggregateSummaryWorld.h"
#include "knowledge/ChatCitationLink.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Micro = SummaryService::MicroItem;
using Micros = SummaryService::MicroItems;
using Citation = SummaryService::CitationEntry;

// The addendum takes its labels from the citation map, not from the title set here: micro(10) is
// titled "Item 10", yet its line reads "Budget" when the map says so. The date stays at its
// default.
Micro micro(std::int64_t id) { return Micro{id, "Item " + std::to_string(id), "text", {}, false}; }

// Numbers the titles from 1 in the order given, so {10, "A"}, {11, "B"} makes item 10 citation 1
// and item 11 citation 2. An item id given twice would keep its later number and leave a gap, so
// the tests pass distinct ids.
SummaryService::CitationMap mapOf(const std::vector<std::pair<std::int64_t, std::string>>& titles) {
  SummaryService::CitationMap map;
  std::int64_t index = 0;
  for (const auto& [itemId, title] : titles) map[itemId] = {++index, title};
  return map;
}

TEST(AggregateReplyCleanUp, DropsPreambleRoleLabelsNumberedLinesQuotesAndRepeatedBullets) {
  struct Case {
    std::string raw;
    std::string cleaned;
  };
  // Repeats are matched without regard to case: "- budget grew" falls to "- Budget grew". Of the
  // numbered lines, "12 ) x" and "2)b" go while "1. Intro" stays. The closing "---" goes, the one
  // in the middle does not. A \r\n counts as two line ends, which is why "next" follows a blank
  // line, and U+2028 and U+2029 end lines as well.
  const std::vector<Case> cases = {
      {"Sure, here is your summary:\n## Overview\n- Budget grew [#1]\n- budget grew [#1]\nAssistant: done",
       "## Overview\n- Budget grew [#1]"},
      {"No heading here\nnor here", ""},
      {"- a\n---\ntext\n---", "- a\n---\ntext"},
      {"## T\n1) Intro\n12 ) x\n1. Intro\n2)b", "## T\n1. Intro"},
      {"  * \"quoted\" item  \r\n\tnext", "* quoted item\n\nnext"},
      {"## A\n\n\n- b\n\n", "## A\n\n\n- b"},
      {"## A\u2028- b\u2029- B", "## A\n- b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SummaryService::postProcessAggregateOutput(c.raw), c.cleaned) << c.raw;
}

TEST(AggregateCitationMarkers, SanitizingRemovesUnknownMarkersAndTidiesWhatTheyLeave) {
  // [#7] is not among the known numbers 1 and 2, so it goes; the space that then stands before the
  // full stop goes with it, or "beta ." would be left.
  EXPECT_EQ(SummaryService::sanitizeSummaryCitations("Alpha [#1] beta [#7].", {1, 2}), "Alpha [#1] beta.");
  // An empty set of known numbers returns the text as it came: the markers, the blank line and the
  // double space stay.
  EXPECT_EQ(SummaryService::sanitizeSummaryCitations("Alpha [#7]\n\nbeta  [#7] .", {}),
            "Alpha [#7]\n\nbeta  [#7] .");
  // Tidying runs even when no marker is removed. The first of the two line ends is itself white
  // space before a line end and goes, which turns the blank line into a plain break.
  EXPECT_EQ(SummaryService::sanitizeSummaryCitations("A\n\nB", {1}), "A\nB");
  // "[# 2]" counts as number 2 and keeps its inner space. Both [#3] markers go, and so do the
  // spaces left before the comma, the semicolon and the end of the text.
  EXPECT_EQ(SummaryService::sanitizeSummaryCitations("x [# 2] , y [#3] ; z [#3]:  w   ", {2}),
            "x [# 2], y; z: w");
  // Digits beyond 64 bits read as no number: the marker stays and counts as not cited.
  EXPECT_EQ(SummaryService::sanitizeSummaryCitations("a [#99999999999999999999] b", {1}),
            "a [#99999999999999999999] b");
  // A space after the # is allowed, so [# 3] cites 3. A number too large for 64 bits, a letter,
  // and a # without brackets cite nothing.
  EXPECT_EQ(SummaryService::citedCitationIndices("[#1] [# 3] [#99999999999999999999] [#x] #4"),
            (std::set<std::int64_t>{1, 3}));
}

// Replaced in place, 400 KB of spaces took half a second (quadratic); the text is built in one pass.
TEST(AggregateCitationMarkers, LongRunsAreTidiedAsShortOnes) {
  const std::string spaces(400'000, ' ');
  // Taking out the marker joins two runs into 800,000 spaces, which must still shrink to one.
  EXPECT_EQ(SummaryService::sanitizeSummaryCitations("a" + spaces + "[#7]" + spaces + "b", {1}), "a b");
  std::string spacedStops;
  for (int i = 0; i < 100'000; ++i) spacedStops += "w .";
  std::string stops;
  for (int i = 0; i < 100'000; ++i) stops += "w.";
  EXPECT_EQ(SummaryService::sanitizeSummaryCitations(spacedStops, {1}), stops);
  // The 400,002 tabs go entirely because a line end follows them.
  EXPECT_EQ(SummaryService::sanitizeSummaryCitations("a\t\t" + std::string(400'000, '\t') + "\nb", {1}),
            "a\nb");
}

// The white space before line ends goes in one pass as the expression "\s+$" (multiline) took it
// away, the expression being quadratic in a run no line end follows: compared on every short text
// of white space, line ends and letters, the runs of spaces collapsed and the stops tidied first
// as the sanitizer does.
TEST(AggregateCitationMarkers, SpaceBeforeLineEndsGoesAsTheExpressionTookIt) {
  const Regex trailing("\\s+$", Regex::multiline);
  // Line ends of several kinds are mixed with white space that ends no line. The last three pieces
  // take more than one byte in UTF-8, so a pass that cut a character in two would show.
  const std::vector<std::string> pieces = {"a",  " ",  "\t",     "\n",     "\r",
                                           "\f", "\v", "\u0085", "\u2028", "\u00a0"};
  // The seed is fixed, so a failing text comes back on the next run. The pieces are drawn from the
  // high bits (state >> 16), as the low bits of such a generator modulo 2^32 repeat after short
  // periods.
  std::uint32_t state = 12345;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = 1 + round % 9;
    for (int i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      text += pieces[(state >> 16) % pieces.size()];
    }
    std::string collapsed;
    // Going byte by byte is enough, as 0x20 does not occur inside a multi-byte UTF-8 character. No
    // piece holds a punctuation mark, so the tidying of stops has nothing to do and the reference
    // leaves it out.
    for (const char c : text) {
      if (c != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed.push_back(c);
    }
    const std::string expected = trailing.replaceMatches(
        collapsed, [](const Regex::Match&) { return std::optional<std::string>(""); });
    // PrintToString escapes tabs and line ends, which could not be told apart in the failure
    // message otherwise.
    EXPECT_EQ(SummaryService::sanitizeSummaryCitations(text, {1}), expected) << testing::PrintToString(text);
  }
  // A letter follows the run, so it stays whole; tabs are not shrunk to one as spaces are.
  EXPECT_EQ(SummaryService::sanitizeSummaryCitations("a" + std::string(100'000, '\t') + "b", {1}),
            "a" + std::string(100'000, '\t') + "b");
}

TEST(AggregateCoverage, UncitedItemsKeepTheirOrderAndItemsWithoutCitationCountAsUncited) {
  const SummaryService::CitationMap map = mapOf({{10, "A"}, {11, "B"}, {12, "C"}});
  const Micros selected = {micro(12), micro(99), micro(10), micro(11)};
  // [#1] stands for item 10, the first in the map, so 10 is covered. The rest come back in the
  // order of the selection (12, 99, 11); citation order would put 11 before 12.
  const Micros missing = SummaryService::missingMicroItemsWithoutCitation("see [#1]", selected, map);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[0].itemId, 12);
  EXPECT_EQ(missing[1].itemId, 99);
  EXPECT_EQ(missing[2].itemId, 11);
}

TEST(AggregateCoverage, LabelsNameMediaTidyUnderscoresAndCutLongTitles) {
  struct Case {
    std::string title;
    AILanguage lang;
    std::string label;
  };
  const std::string eighty(80, 'a');
  // 71 letters, a space and ten more make 82 characters. The cut at 72 falls just behind the
  // space, and the label drops that space before the ellipsis, which leaves 71 letters.
  const std::string cutAtSpace = std::string(71, 'b') + " " + std::string(10, 'c');
  // A label holds 72 characters: 72 letters pass whole, 80 are cut to 72 with the ellipsis added
  // on top. French gets the English wording. "___" is blank once its underscores are tidied, and
  // so takes the label of a blank title.
  const std::vector<Case> cases = {
      {"IMG_2041.PNG", AILanguage::en, "Screenshots and file attachments"},
      {"CleanShot 2024-05-01", AILanguage::en, "Screenshots and file attachments"},
      {"CleanShot 2024-05-01", AILanguage::de, "Screenshots und Dateianh\u00e4nge"},
      {"notes.json", AILanguage::fr, "Screenshots and file attachments"},
      {"quarterly__report   draft", AILanguage::en, "quarterly report draft"},
      {"  \n", AILanguage::en, "Additional minor topics"},
      {"___", AILanguage::de, "Weitere kleinere Themen"},
      {eighty, AILanguage::en, std::string(72, 'a') + "\u2026"},
      {std::string(72, 'a'), AILanguage::en, std::string(72, 'a')},
      {cutAtSpace, AILanguage::en, std::string(71, 'b') + "\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SummaryService::normalizedCoverageLabel(c.title, c.lang), c.label) << c.title;
  }
  EXPECT_FALSE(SummaryService::looksLikeFilenameTitle("Markdown notes"));
  // The markers come out in rising order, with the repeated 2 written once.
  EXPECT_EQ(SummaryService::citationMarkerList({9, 2, 5, 2}), "[#2] [#5] [#9]");
}

TEST(AggregateCoverage, TheAddendumGroupsByLabelInCitationOrderAndCapsItsLines) {
  // The map numbers the items 1 to 4 in this order. The missing ones are then passed in another
  // order, to show that lines follow the lowest citation of their label: Budget (1 and 3) before
  // attachments (2 and 4). "shot.png" and "x.md" share a line because both read as file names; 99
  // has no number and is left out.
  const SummaryService::CitationMap map =
      mapOf({{10, "Budget"}, {11, "shot.png"}, {12, "Budget"}, {13, "x.md"}});
  EXPECT_EQ(SummaryService::deterministicCoverageAddendum(
                {micro(13), micro(12), micro(99), micro(11), micro(10)}, map, AILanguage::en),
            "## Other Topics\n- Budget [#1] [#3]\n- Screenshots and file attachments [#2] [#4]");
  // With nothing to list, the heading is left out too, and appendCoverageAddendum takes a blank
  // addendum as nothing to add.
  EXPECT_EQ(SummaryService::deterministicCoverageAddendum({}, map, AILanguage::en), "");
  EXPECT_EQ(SummaryService::deterministicCoverageAddendum({micro(99)}, map, AILanguage::en), "");

  // The two counts lie on either side of the limit of 14 bullets, so the result has 15 lines both
  // times, the heading included.
  for (const int labels : {14, 15}) {
    std::vector<std::pair<std::int64_t, std::string>> titles;
    Micros missing;
    for (int n = 1; n <= labels; ++n) {
      titles.emplace_back(100 + n, "Topic " + std::to_string(n));
      missing.push_back(micro(100 + n));
    }
    const std::string addendum =
        SummaryService::deterministicCoverageAddendum(missing, mapOf(titles), AILanguage::de);
    std::vector<std::string> lines;
    // The last line has no line end behind it: find gives npos, the rest is taken, and the
    // condition ends the loop before the wrapped start is used.
    for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
      end = addendum.find('\n', start);
      lines.push_back(addendum.substr(start, end == std::string::npos ? end : end - start));
    }
    ASSERT_EQ(lines.size(), 15u) << labels;
    EXPECT_EQ(lines[0], "## Weitere Themen");
    EXPECT_EQ(lines[13], "- Topic 13 [#13]");
    // With 15 labels, 13 keep a line of their own and the fourteenth bullet gathers numbers 14 and
    // 15 under the general label, so no marker is lost.
    EXPECT_EQ(lines[14], labels == 14 ? "- Topic 14 [#14]" : "- Weitere kleinere Themen [#14] [#15]");
  }
}

TEST(AggregateCoverage, TheAddendumJoinsTheTextsOwnOtherTopicsSection) {
  const std::string addendum = "## Other Topics\n- Travel [#3]";
  EXPECT_EQ(SummaryService::appendCoverageAddendum(" ## Work\n- a [#1] \n", addendum, AILanguage::en),
            "## Work\n- a [#1]\n\n## Other Topics\n- Travel [#3]");
  // The section runs to the next heading of its own level: "### Deeper" belongs to it, "## Next"
  // ends it. The addendum's bullets go in before "## Next" without their heading, which the text
  // already has.
  EXPECT_EQ(
      SummaryService::appendCoverageAddendum(
          "## Work\n- a\n## Other Topics\n- b [#2]\n### Deeper\n- c\n## Next\n- d", addendum, AILanguage::en),
      "## Work\n- a\n## Other Topics\n- b [#2]\n### Deeper\n- c\n\n- Travel [#3]\n## Next\n- d");
  // The blank line that closed the section is not doubled: one stands before the new bullets and
  // none before "## Next".
  EXPECT_EQ(
      SummaryService::appendCoverageAddendum("## Other Topics\n- b\n\n## Next", addendum, AILanguage::en),
      "## Other Topics\n- b\n\n- Travel [#3]\n## Next");
  EXPECT_EQ(SummaryService::appendCoverageAddendum("## Other Topics\n- b", addendum, AILanguage::en),
            "## Other Topics\n- b\n\n- Travel [#3]");
  EXPECT_EQ(SummaryService::appendCoverageAddendum("## Other Topics\n- b", "## Other Topics", AILanguage::en),
            "## Other Topics\n- b");
  EXPECT_EQ(SummaryService::appendCoverageAddendum("  ", addendum, AILanguage::en), addendum);
  EXPECT_EQ(SummaryService::appendCoverageAddendum("base\n", " \n", AILanguage::en), "base");
}

TEST(AggregateMissingNotice, CountsTheItemsAndKeepsToTheTextsLastLine) {
  EXPECT_EQ(SummaryService::appendMissingNotice("x", 1),
            "x\n\n1 item has not been processed yet and was not included in this summary.");
  EXPECT_EQ(SummaryService::appendMissingNotice("", 3),
            "3 items have not been processed yet and were not included in this summary.");
  // A text that already ends its line gets the notice on the next one, while "x" alone gets a
  // blank line between.
  EXPECT_EQ(SummaryService::appendMissingNotice("x\n", 2),
            "x\n2 items have not been processed yet and were not included in this summary.");
  EXPECT_EQ(SummaryService::appendMissingNotice("x", 0), "x");
  EXPECT_EQ(SummaryService::appendMissingNotice("x", -4), "x");
}

// Citation 1 is row 42 "Budget plan"; row 7 is soft-deleted.
class AggregateLinkTest : public testing_support::AggregateSummaryWorld {
 protected:
  // Nothing here inserts row 7, so the UPDATE relies on the base class having done so; in SQL an
  // UPDATE that matches no row is no error.
  AggregateLinkTest() {
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at) "
        "VALUES (42, 1, 'budget', 'budget', 'Budget plan', 'costs', 1735600000);"
        "UPDATE items SET deleted = 1 WHERE id = 7;");
  }
  std::string linked(std::string text, std::vector<Citation> citations = kCitations) {
    return value(summaries->linkify(std::move(text), std::move(citations)));
  }
  std::string referenced(std::string text, std::vector<Citation> citations, std::size_t maxCount = 10) {
    return value(summaries->appendReferencesIfMissing(std::move(text), std::move(citations), maxCount));
  }
  static std::string link(std::int64_t row) { return SummaryService::itemLink(row); }

  // The fields are citation number, row id and title. The list is static because the default
  // argument of linked uses it, which a non-static member could not serve.
  inline static const std::vector<Citation> kCitations = {{1, 42, "Budget plan"}, {2, 7, "Travel"}};
};

TEST_F(AggregateLinkTest, MarkersAndTheOtherCitationFormsLinkOnlyItemsThatExist) {
  // "#1" and the title, matched without regard to case, lead to row 42. "[2]" is brought to the
  // form [#2] but gets no link, its row 7 being deleted.
  EXPECT_EQ(linked("Costs rose #1. See [2] and [[budget plan]]."),
            "Costs rose [#1](tessaro://select-item?id=42). See [#2] and [budget "
            "plan](tessaro://select-item?id=42).");
  // Four ways of writing number 1 end in the same marker. A title keeps the writer's capitals and
  // loses its outer spaces; [[Travel]] stays as written because its item is deleted.
  const std::string once = linked("A [[1]] b [^1] c [# 1][#1] d [[ Budget Plan ]] e [[Travel]]");
  EXPECT_EQ(once, "A [#1](" + link(42) + ") b [#1](" + link(42) + ") c [#1](" + link(42) + ") [#1](" +
                      link(42) + ") d [Budget Plan](" + link(42) + ") e [[Travel]]");
  // A second pass must find nothing to do, or a link would be wrapped in another link.
  EXPECT_EQ(linked(once), once);
  EXPECT_EQ(linked("none", {}), "none");
}

TEST_F(AggregateLinkTest, HeadingMarksStayHeadingsWhileABareNumberStillLinks) {
  // What follows the # decides: "# 1. Budget" has a space and is a heading, "##1 x" has two marks
  // and is left alone, while "#1 first" is a marker even at the start of a line.
  EXPECT_EQ(linked("## 2024 Roadmap\n# 1. Budget\n##1 x\nCosts rose #1.\n#1 first"),
            "## 2024 Roadmap\n# 1. Budget\n##1 x\nCosts rose [#1](" + link(42) + ").\n[#1](" + link(42) +
                ") first");
}

TEST_F(AggregateLinkTest, AMarkerKeepsOnlyTheLinkOfItsOwnItem) {
  const std::vector<Citation> citations = {{2, 10, "Alpha"}, {5, 42, "Budget plan"}};
  // Citation 2 is row 10, so both a foreign address and an empty target are replaced with that
  // row's link. Number 9 is not cited and loses its link, although that link has the right form.
  // Citation 5 is row 42, not row 5, and its link is already the right one.
  EXPECT_EQ(linked("[#2](https://x.example) and [#9](" + link(5) + ") and [#5](" + link(42) + ") and [#2]()",
                   citations),
            "[#2](" + link(10) + ") and [#9] and [#5](" + link(42) + ") and [#2](" + link(10) + ")");
  // A numbered Markdown link the model wrote becomes a marker of that number first.
  EXPECT_EQ(linked("[9](https://evil.example/x)", citations), "[#9]");
}

TEST_F(AggregateLinkTest, EveryLinkWrittenReadsBackAsItsRowId) {
  const std::string text = linked("#1 [2] [[Budget plan]]");
  const std::optional<Url> url = Url::parse(link(42));
  ASSERT_TRUE(url);
  EXPECT_EQ(ChatCitationLink::resolveItemIdIfEncoded(*url), 42);
  EXPECT_NE(text.find("(" + link(42) + ")"), std::string::npos);
}

TEST_F(AggregateLinkTest, AReferenceListFollowsOnlyATextThatCitesNothing) {
  // Number 1 goes to row 42, number 2 to the deleted row 7 and the others to rows 1003 to 1012, so
  // that one linked line is followed by unlinked ones; twelve entries exceed the limit of ten.
  std::vector<Citation> twelve;
  for (std::int64_t n = 1; n <= 12; ++n)
    twelve.push_back({n, n == 1 ? 42 : (n == 2 ? 7 : 1000 + n), "T" + std::to_string(n)});
  const std::string listed = referenced("Digest", twelve);
  // rfind from position 0 can match at the very start and nowhere else, which makes this a
  // comparison of the beginning.
  EXPECT_EQ(listed.rfind("Digest\n\nReferences:\n- [#1](" + link(42) + ") T1\n- [#2] T2\n- [#3] T3\n", 0), 0u)
      << listed;
  std::size_t lines = 0;
  for (std::size_t at = listed.find("\n- "); at != std::string::npos; at = listed.find("\n- ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 10u);
  const std::string lastLine = "\n- [#10] T10";
  // The list is cut after its first ten entries, so number 10 comes last, with no line end behind
  // it.
  EXPECT_EQ(listed.substr(listed.size() - lastLine.size()), lastLine);
  EXPECT_EQ(referenced("Cites [#1]", twelve), "Cites [#1]");
  EXPECT_EQ(referenced("Digest", {}), "Digest");
  // An empty text still gets the blank line in front, and the title is written with its own
  // spaces, hence two before "Budget".
  EXPECT_EQ(referenced("", {{1, 42, " Budget "}}, 10), "\n\nReferences:\n- [#1](" + link(42) + ")  Budget ");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
