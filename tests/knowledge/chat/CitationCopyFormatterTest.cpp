// Copying without citations: which links and markers go, what stays, how lines are rejoined; and
// the items a rendered page cites, with file links looked up in a real database.
#include "knowledge/chat/CitationCopyFormatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/net/Url.h"
#include "core/text/Regex.h"
#include "database/DatabaseTestSupport.h"
#include "knowledge/ChatCitationLink.h"
#include "support/AwaitResult.h"
#include "support/RandomPieces.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Formatter = CitationCopyFormatter;
using testing_support::awaitResult;
using testing_support::TestDatabase;

TEST(CitationCopyFormatter, StripsCitationLinksAndMarkers) {
  struct Case {
    std::string name;
    std::string text;
    std::string stripped;
  };
  // A marker takes the white space before it along, so "Rain fell [#3]." leaves no blank before
  // the full stop. In "\[#4\]" the backslash stands where the closing bracket would have to
  // follow, so it is no marker, while "[\[#5\]]" has its own outer brackets and goes. The last
  // piece "d" is a separate literal because the hex escape before it would otherwise swallow the
  // letter.
  const std::vector<Case> cases = {
      {"plain marker", "Rain fell [#3].", "Rain fell."},
      {"timed marker with hours", "See [#2 @ 1:05:09] there", "See there"},
      {"escaped brackets", "A \\[#4\\] and [\\[#5\\]] b", "A \\[#4\\] and b"},
      {"marker alone on its line takes the line break before it", "Line one\n[#1]\nLine two",
       "Line one\nLine two"},
      {"marker followed by a parenthesis stays", "Keep [#1](x) here", "Keep [#1](x) here"},
      {"linkified marker", "Done [\\[#3\\]](<quorvel-chat-citation://citation/12>).", "Done."},
      {"select-item link", "Go [#1](tessaro://select-item?id=4) now", "Go now"},
      {"item page on any host", "Read [#2](https://host.example:8080/item/9)", "Read"},
      {"server path", "Read [#2](/item/9)", "Read"},
      {"other web page stays", "Read [#2](https://host.example/page/9)",
       "Read [#2](https://host.example/page/9)"},
      {"ordinary link stays", "A [site](https://example.com) b", "A [site](https://example.com) b"},
      {"first time field has at most two digits", "x [#1 @ 123:45]", "x [#1 @ 123:45]"},
      {"trailing blanks of every line", "a [#1]  \nb\t\t\nc ", "a\nb\nc"},
      {"a CR LF pair is one line end",
       "a [#1]\r\nb\rc\xE2\x80\xA8"
       "d",
       "a\nb\nc\nd"},
      {"nothing to strip", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Formatter::stripCitations(c.text), c.stripped) << c.name;
  }
}

TEST(CitationCopyFormatter, RemovableCitationsAreThoseStrippingWouldDrop) {
  EXPECT_FALSE(Formatter::hasRemovableCitations("No markers here.\n"));
  // "[#1](x)" looks like a marker, but the parenthesis makes it a link, and its target is no
  // citation.
  EXPECT_FALSE(Formatter::hasRemovableCitations("[site](https://example.com) and [#1](x)"));
  // Trailing blanks alone do not count: only links and markers are citations.
  EXPECT_FALSE(Formatter::hasRemovableCitations("line  \nline"));
  EXPECT_TRUE(Formatter::hasRemovableCitations("At [#1 @ 1:02:03]"));
  EXPECT_TRUE(Formatter::hasRemovableCitations("[#1](quorvel-chat-citation://citation/1)"));
}

// The marker, label and trailing-blank expressions as first written: the references for the ones
// the formatter uses, which take white space whole and start only where a run of it starts.
const Regex& firstMarkerPattern() {
  // The closing lookahead leaves a bracket followed by "(" alone, since that is a link's label.
  // The leading white space belongs to the match, so it is removed with the marker.
  static const Regex pattern(
      R"(\s*\[(?:\\\[)?\s*#\s*\d+\s*(?:@\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)?\s*(?:\\\])?\](?!\())");
  return pattern;
}

TEST(CitationCopyFormatter, MarkersLabelsAndBlanksAreFoundAsTheFirstExpressionsFoundThem) {
  // Unlike the marker pattern, this one has no lookahead and captures the digits, because here the
  // number is wanted and not the removal.
  static const Regex cited(
      R"(\[(?:\\\[)?\s*#\s*(\d+)\s*(?:@\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)?\s*(?:\\\])?\])");
  // The marker's inside without its outer brackets, anchored at both ends: "#1" is a citation
  // label, "x#1" is not.
  static const Regex label(
      R"(^(?:\\\[)?\s*#\s*\d+\s*(?:@\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)?\s*(?:\\\])?$)");
  static const Regex trailingBlanks(R"([ \t]+$)");
  // Mostly fragments, so that joining them gives near misses as well as markers; the whole "[#1]"
  // makes real ones frequent. The no-break space is not among the trailing blanks, and the byte FF
  // never occurs in valid UTF-8. No piece holds a line break, so "$" in the reference means the
  // end of the text.
  const std::string_view pieces[] = {"[",        "]", "\\[",  "\\]", "#", "1", "23",   " ",   "\t",
                                     "\xC2\xA0", "@", "1:05", ":09", "x", "(", "[#1]", "\xFF"};
  // The fixed seed gives the same sequence on each run, so a failing text can be met again.
  std::mt19937 random(23);
  for (int i = 0; i < 30000; ++i) {
    const std::string text = testing_support::randomPieces(random, pieces, 12);
    // The reference patterns know bare markers only; a text with "](" may hold a link, which the
    // formatter judges by its target.
    if (text.find("](") != std::string::npos) continue;
    // The reference removes markers first and trailing blanks second: "a [#1] " becomes "a " and
    // then "a".
    ASSERT_EQ(Formatter::stripCitations(text),
              trailingBlanks.replaceAll(firstMarkerPattern().replaceAll(text, ""), ""))
        << text;
    std::set<std::int64_t> numbers;
    for (const Regex::Match& match : cited.allMatches(text)) {
      // Up to 18 digits always fit in 64 bits; with a longer run stoll could throw, so the
      // reference leaves it out.
      if (match.groups[0]->size() < 19) numbers.insert(std::stoll(*match.groups[0]));
    }
    ASSERT_EQ(Formatter::citedCitationNumbers(text), numbers) << text;
    // A link is dropped when its label is a citation label.
    if (text.find_first_of("[]\\") != std::string::npos) continue;
    const std::string linked = "[" + text + "](quorvel-chat-citation://citation/1)";
    // The link is either dropped whole or returned unchanged: "#1" as label gives an empty text,
    // "x" gives the link back.
    ASSERT_EQ(Formatter::stripCitations(linked), label.containsMatch(text) ? "" : linked) << text;
  }
}

// Answers on which the first expressions take seconds to forever: a label of backslashes without a
// link after it (exponential), long runs of white space around a marker (quadratic).
TEST(CitationCopyFormatter, HostileAnswersAreReadInTimeLinearInTheirSize) {
  using testing_support::repeated;
  // An opened bracket that is never closed, followed by 100000 pairs of a backslash and a letter.
  // There is nothing to strip, so the text must come back as it was.
  const std::string backslashes = "Say [" + repeated("\\a", 100000);
  EXPECT_EQ(Formatter::stripCitations(backslashes), backslashes);
  EXPECT_FALSE(Formatter::hasRemovableCitations(backslashes));
  const std::string spaces(200000, ' ');
  EXPECT_EQ(Formatter::stripCitations("a" + spaces + "[#1]"), "a");
  // The inner run stands before an ordinary letter and stays; only the run at the end goes.
  EXPECT_EQ(Formatter::stripCitations("a" + spaces + "b" + spaces), "a" + spaces + "b");
  // The "x" before the closing bracket spoils the marker after the whole run has been read, so
  // nothing is removed.
  EXPECT_EQ(Formatter::stripCitations("[#1" + spaces + "x]"), "[#1" + spaces + "x]");
  EXPECT_EQ(Formatter::citedCitationNumbers("[#1" + spaces + "@ 1:00" + spaces + "]"),
            std::set<std::int64_t>{1});
  EXPECT_EQ(Formatter::stripCitations("[#1" + spaces + "](/item/1)"), "");
}

TEST(CitationCopyFormatter, CitedItemsOfALinkifiedPage) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', 'ns', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, metadata_json, deleted) VALUES"
        " (21, 1, 'a', 'a.md', '{\"filepath\":\"/notes/a.md\"}', 0);",
        "citation.test");
  });
  const std::string page =
      "One [\\[#1\\]](<quorvel-chat-citation://citation/7>) and [file](file:///notes/a.md), "
      "[#2](quorvel-chat-citation://citation/7), [x](tessaro://select-item?id=9), [y](not a url) "
      "[z](file:///notes/missing.md) [again](quorvel://select-item?id=21)";
  // Ids come in the order of their first appearance, each one once: 7 from the citation link, 21
  // from the file path found in the table, 9 from the select-item link. Items 7 and 9 have no row,
  // so an id in a link counts without a lookup, while the unreadable target and the missing file
  // add nothing.
  EXPECT_EQ(awaitResult(Formatter::citedItemIds(page, db.db())), (std::vector<std::int64_t>{7, 21, 9}));
  EXPECT_TRUE(awaitResult(Formatter::citedItemIds("", db.db())).empty());
}

// The video id decides whether a time can become a link into a video; without one the citation
// stands for a plain document.
ChatCitation copyCitation(std::int64_t index, std::int64_t itemId,
                          std::optional<std::string> videoId = std::nullopt) {
  return ChatCitation{index, itemId, "t", std::move(videoId)};
}

// The source link a linkified text's only link carries, read back through the citation scheme.
std::optional<std::string> linkedSource(const std::string& linkified) {
  // Captures what stands between "](<" and ">)", the form linkifying writes. Each later step that
  // fails gives nullopt, so a comparison with an expected address fails cleanly instead of reading
  // an empty optional.
  const Regex target(R"(\]\(<([^>]+)>\))");
  const std::optional<Regex::Match> match = target.firstMatch(linkified);
  if (!match || !match->groups[0]) return std::nullopt;
  const std::optional<Url> url = Url::parse(*match->groups[0]);
  if (!url) return std::nullopt;
  const std::optional<ChatCitationLink::Parsed> parsed = ChatCitationLink::parse(*url);
  if (!parsed || !parsed->sourceURL) return std::nullopt;
  return parsed->sourceURL->absoluteString();
}

TEST(CitationCopyFormatter, StrippingEdges) {
  // The line break before the marker is white space and goes with it, so no empty last line
  // remains.
  EXPECT_EQ(Formatter::stripCitations("Intro\n[#2]"), "Intro");
  EXPECT_EQ(Formatter::stripCitations("[#3](x)"), "[#3](x)");
  EXPECT_EQ(Formatter::stripCitations("A [#5](https://x.example/item/5)"), "A");
  EXPECT_EQ(Formatter::stripCitations("A [#5](https://x.example/page/5)"),
            "A [#5](https://x.example/page/5)");
  // What linkifying made, stripping takes away again.
  const std::string linked = Formatter::linkifyCitations("Rain [#1] fell.", {copyCitation(1, 42)});
  EXPECT_EQ(Formatter::stripCitations(linked), "Rain fell.");
}

TEST(CitationCopyFormatter, CitedNumbersOfEveryMarkerForm) {
  EXPECT_TRUE(Formatter::citedCitationNumbers("").empty());
  // The third form is the escaped one that linkifying writes. The 20-digit number does not fit in
  // 64 bits and is left out, and "[#x]" has no number at all.
  EXPECT_EQ(Formatter::citedCitationNumbers("[#3] [# 4 @ 1:05] [\\[#5\\]] [#99999999999999999999] [#x]"),
            (std::set<std::int64_t>{3, 4, 5}));
}

TEST(CitationCopyFormatter, LinkifiesMarkersOfKnownCitations) {
  // Number 2 appears twice, for items 7 and 8, to show which one wins; only number 6 has a video.
  const std::vector<ChatCitation> citations = {copyCitation(3, 42), copyCitation(2, 7), copyCitation(2, 8),
                                               copyCitation(6, 9, "vid")};
  // The label is written from the parsed number, so the leading zero of "03" is gone.
  EXPECT_EQ(Formatter::linkifyCitations("[#03]", citations),
            "[\\[#3\\]](<quorvel-chat-citation://citation/42>)");
  // The first citation of a number decides.
  EXPECT_EQ(Formatter::linkifyCitations("[#2]", citations),
            "[\\[#2\\]](<quorvel-chat-citation://citation/7>)");
  EXPECT_EQ(Formatter::linkifyCitations("[#4] stays", citations), "[#4] stays");
  EXPECT_EQ(Formatter::linkifyCitations("[#4]", {}), "[#4]");
  // A timed marker without a video still links to its item and keeps its time.
  EXPECT_EQ(Formatter::linkifyCitations("[#3 @ 1:05]", citations),
            "[\\[#3 @ 1:05\\]](<quorvel-chat-citation://citation/42>)");
  const std::string video = Formatter::linkifyCitations("[#6 @ 1:15]", citations);
  EXPECT_TRUE(video.starts_with("[\\[#6 @ 1:15\\]](<quorvel-chat-citation://citation/9?source=")) << video;
  // 1:15 is 60 + 15 = 75 seconds, the start time in the video's address.
  EXPECT_EQ(linkedSource(video), "https://www.youtube.com/watch?v=vid&t=75s");
}

TEST(CitationCopyFormatter, BareTimesLinkOnlyInASingleVideoAnswer) {
  const std::vector<ChatCitation> oneVideo = {copyCitation(1, 42, "abc")};
  // A range links to its start: 03:10 is 3 * 60 + 10 = 190 seconds. Its end stays in the label but
  // does not reach the address.
  const std::string range = Formatter::linkifyCitations("See [03:10–04:00].", oneVideo);
  EXPECT_TRUE(range.starts_with("See [\\[03:10–04:00\\]](<quorvel-chat-citation://citation/42?source="))
      << range;
  EXPECT_TRUE(range.ends_with(">)."));
  EXPECT_EQ(linkedSource(range), "https://www.youtube.com/watch?v=abc&t=190s");
  // Citing only the video's number is the same as citing nothing.
  EXPECT_NE(Formatter::linkifyCitations("[#1] at [0:05]", oneVideo).find("[\\[0:05\\]](<"),
            std::string::npos);

  // The same two citations give different results below. When the answer cites both, the bare time
  // could belong to either and stays plain; when it cites nothing, the one video among them is
  // taken.
  const std::vector<ChatCitation> twoSources = {copyCitation(1, 42, "abc"), copyCitation(2, 5)};
  EXPECT_TRUE(
      Formatter::linkifyCitations("[03:10–04:00] [#1] [#2]", twoSources).starts_with("[03:10–04:00] [\\[#1"));
  // A document beside the one video does not count against it.
  EXPECT_NE(Formatter::linkifyCitations("at [0:05]", twoSources).find("[\\[0:05\\]](<"), std::string::npos);
  // In turn: 75 is no valid seconds field, the bracket is escaped, and a parenthesis follows,
  // directly or after a blank.
  for (const char* untouched : {"[01:75]", "\\[03:10]", "[03:10](x)", "[03:10] (x)"}) {
    EXPECT_EQ(Formatter::linkifyCitations(untouched, oneVideo), untouched);
  }
  // Two videos: no bare time links.
  EXPECT_EQ(Formatter::linkifyCitations("[0:05]", {copyCitation(1, 42, "abc"), copyCitation(2, 43, "def")}),
            "[0:05]");
}

TEST(CitationCopyFormatter, TranscriptMarkdown) {
  using Message = Formatter::TranscriptMessage;
  const std::vector<ChatCitation> citations = {copyCitation(1, 42)};
  // The first field marks a prompt. Both questions and both answers are short, so the expected
  // texts show the separators clearly: a blank line between prompt and answer, and a rule before
  // the second prompt.
  const std::vector<Message> conversation = {
      {true, "A [#1]", {}}, {false, "B [#1]", citations}, {true, "C", {}}, {false, "D", {}}};
  // With both flags false the answer loses its marker, while the prompt keeps "[#1]" as the user
  // typed it.
  EXPECT_EQ(Formatter::buildTranscriptMarkdown(conversation, false, false),
            "## Prompt\nA [#1]\n\n## Response\nB\n\n---\n\n## Prompt\nC\n\n## Response\nD");
  EXPECT_EQ(Formatter::buildTranscriptMarkdown(conversation, true, false),
            "## Prompt\nA [#1]\n\n## Response\nB [#1]\n\n---\n\n## Prompt\nC\n\n## Response\nD");
  // With both flags true the marker becomes a link, looked up in the citations of that same
  // message: number 1 leads to item 42.
  EXPECT_EQ(Formatter::buildTranscriptMarkdown({conversation[1]}, true, true),
            "## Response\nB [\\[#1\\]](<quorvel-chat-citation://citation/42>)");
  EXPECT_EQ(Formatter::buildTranscriptMarkdown({{false, "B", {}}}, false, false), "## Response\nB");
  // A prompt after a leading answer follows it directly.
  EXPECT_EQ(Formatter::buildTranscriptMarkdown({{false, "B", {}}, {true, "A", {}}}, false, false),
            "## Response\nB\n## Prompt\nA");
  EXPECT_EQ(Formatter::buildTranscriptMarkdown({}, true, true), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
