// The chat controller's numbered context over a SQLite file of items and summaries: sources grouped
// by item and numbered from the starting index, their modified lines in Europe/Zurich, quoted
// passages, summaries only for a first question and only when usable, video ids, items that are
// gone; and the pure functions that add a notice, take a context's body, drop chunks of items given
// in full and join contexts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/settings/LanguageSettings.h"
#include "knowledge/ChatContextWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Internals = ChatControllerInternals;
using Hit = ChatControllerInternals::Hit;
using Hits = ChatControllerInternals::Hits;

// The complete text for a context without sources. Several tests compare against it exactly, blank
// line included.
constexpr std::string_view kNoNotes = "### Context\n\nNo relevant notes found.";

// The title travels with the hit, and headings and citations take it from there. That is why a
// source whose item no longer exists can still be named.
Hit chunk(std::int64_t chunkId, std::int64_t itemId, std::string content, std::string title = "") {
  return Hit{chunkId, itemId, std::move(content), 0.8, std::move(title)};
}

class ChatControllerNumberedContextTest : public testing_support::ChatContextWorld {
 protected:
  // Runs the formatter with a fixed question, so a test varies just the hits, the mode, the first
  // number and the notice.
  ContextFormattingResult format(Hits hits, ContextAssemblyMode mode, std::int64_t startingIndex = 1,
                                 std::optional<std::string> notice = std::nullopt) {
    return drive(Internals::formatContext(*controller, std::move(hits), "question", mode, startingIndex,
                                          std::move(notice)));
  }
};

TEST_F(ChatControllerNumberedContextTest, NoHitsGiveTheNoNotesTextUnderAnyTrimmedNotice) {
  // The three parts are the text, the citations and the flag for videos; without hits the last two
  // are empty and false.
  EXPECT_EQ(format({}, ContextAssemblyMode::initial),
            (ContextFormattingResult{std::string(kNoNotes), {}, false}));
  EXPECT_EQ(format({}, ContextAssemblyMode::followUp, 1, "  hint  ").text,
            "### Context\n\nhint\n\nNo relevant notes found.");
  // A notice of nothing but white space is empty after trimming and counts as no notice, so no
  // extra blank lines appear.
  EXPECT_EQ(format({}, ContextAssemblyMode::initial, 1, " \n\t ").text, kNoNotes);
}

TEST_F(ChatControllerNumberedContextTest, OneSourceQuotesEveryPassageUnderItsModifiedLine) {
  // The expected "2 days ago" for noon on 1 July 2026 places the controller's clock on 3 July; the
  // next test relies on the same day for its "today".
  addItem({.id = 7, .title = "Plan", .modifiedAt = zurichNoon(std::chrono::year(2026) / 7 / 1)});
  // Mode followUp never shows summaries, stored or not.
  addSummary(7, "en", "Stored summary");
  // Two chunks of one item make one source, numbered 4 by the starting index. The second chunk is
  // blank and still has to show up as a passage.
  const ContextFormattingResult result =
      format({chunk(1, 7, "a\n\nc", "Plan"), chunk(2, 7, "  \n ", "Plan")}, ContextAssemblyMode::followUp, 4);
  // Each content line gets "> ", and an empty line becomes a bare ">". The same bare line
  // separates the two passages, and the blank chunk is replaced by "(Empty chunk)".
  EXPECT_EQ(result.text,
            "### Context\n\n[#4] Plan\n\nModified: 2026-07-01 (2 days ago)\n\n[Retrieved passages]\n"
            "> a\n>\n> c\n>\n> (Empty chunk)");
  EXPECT_EQ(result.citations, (std::vector<ChatCitation>{{4, 7, "Plan", std::nullopt}}));
  EXPECT_FALSE(result.hasYouTube);
}

TEST_F(ChatControllerNumberedContextTest, SourcesAreNumberedByFirstAppearanceWithSummariesAndVideoIds) {
  addItem({.id = 7, .title = "Seven", .modifiedAt = zurichNoon(std::chrono::year(2026) / 7 / 3)});
  // The video id sits in the item's metadata and reaches both the citation and the flag for
  // videos.
  addItem({.id = 9,
           .title = "Nine",
           .modifiedAt = zurichNoon(std::chrono::year(2026) / 6 / 23),
           .metadataJSON = R"({"youTubeVideoId":"vid123"})"});
  // The output language decides which summary is read.
  defaults.setString(LanguageSettings::kLegacyKey, "de");
  // The spaces and the line break around this summary are trimmed before it goes into the text.
  addSummary(7, "de", "  Sieben kurz \n");
  addSummary(7, "en", "Seven short");
  // Item 9 has an English summary alone. With German as the output language it gets no summary
  // block, as there is no fallback to another language.
  addSummary(9, "en", "Nine short");

  // Chunk 3 belongs to item 7, which has already appeared, so it joins source 4 and does not open
  // a new one. Item 9 becomes source 5.
  const Hits hits{chunk(1, 7, "first", "Seven"), chunk(2, 9, "second", "Nine"),
                  chunk(3, 7, "third", "Seven")};
  const ContextFormattingResult initial = format(hits, ContextAssemblyMode::initial, 4);
  // Within a source the order is heading, modified line, passages and then the summary. The two
  // dates are the clock's own day and ten days earlier.
  EXPECT_EQ(initial.text,
            "### Context\n\n"
            "[#4] Seven\n\nModified: 2026-07-03 (today)\n\n[Retrieved passages]\n> first\n>\n> third\n\n"
            "[Summary]\nSieben kurz\n\n"
            "[#5] Nine\n\nModified: 2026-06-23 (10 days ago)\n\n[Retrieved passages]\n> second");
  EXPECT_EQ(initial.citations, (std::vector<ChatCitation>{{4, 7, "Seven", std::nullopt},
                                                          {5, 9, "Nine", std::string("vid123")}}));
  EXPECT_TRUE(initial.hasYouTube);

  // The same hits in the other mode: the summary goes, while numbers, titles and video ids stay as
  // they were.
  const ContextFormattingResult followUp = format(hits, ContextAssemblyMode::followUp, 4);
  EXPECT_EQ(followUp.text.find("[Summary]"), std::string::npos) << followUp.text;
  EXPECT_EQ(followUp.citations, initial.citations);
}

TEST_F(ChatControllerNumberedContextTest, BlankAndPlaceholderSummariesAddNoSummaryBlock) {
  addItem({.id = 1, .title = "One"});
  addItem({.id = 2, .title = "Two"});
  addSummary(1, "en", " \n ");
  // The placeholder is recognised after trimming, as the stored text has spaces around it.
  addSummary(2, "en", "  Unable to create summary. ");
  const ContextFormattingResult result =
      format({chunk(1, 1, "x", "One"), chunk(2, 2, "y", "Two")}, ContextAssemblyMode::initial);
  // Both items have a stored row in the output language, so the missing block is due to what the
  // summaries contain.
  EXPECT_EQ(result.text.find("[Summary]"), std::string::npos) << result.text;
}

TEST_F(ChatControllerNumberedContextTest, AGoneItemKeepsItsPlaceWithTheDistantPastAndNoVideo) {
  // Item 3 still has a row, marked as deleted and with a video id, while item 99 has no row at
  // all. The formatter has to treat the two alike.
  addItem({.id = 3, .title = "Deleted", .metadataJSON = R"({"youTubeVideoId":"v"})", .deleted = true});
  const ContextFormattingResult result =
      format({chunk(1, 99, "lost", "Lost"), chunk(2, 3, "gone", "Deleted")}, ContextAssemblyMode::initial, 2);
  const std::vector<std::string> body = Internals::contextBodyLines(result.text);
  // An assertion and not an expectation, because the lines below read body[0] and body[2] and must
  // not run on a shorter list.
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body[0], "[#2] Lost");
  // The date at the start and the unit at the end are checked separately, which leaves the number
  // of days between them open.
  EXPECT_TRUE(body[2].starts_with("Modified: 1677-09-22 (")) << body[2];
  EXPECT_TRUE(body[2].ends_with(" days ago)")) << body[2];
  EXPECT_EQ(result.citations,
            (std::vector<ChatCitation>{{2, 99, "Lost", std::nullopt}, {3, 3, "Deleted", std::nullopt}}));
  // The deleted item's metadata does hold a video id, so this shows that the metadata of such a
  // row is not used.
  EXPECT_FALSE(result.hasYouTube);
}

TEST_F(ChatControllerNumberedContextTest, TitlesStayOnTheirHeadingLineAndOnlyAnEmptyOneFallsBack) {
  addItem({.id = 1});
  addItem({.id = 2});
  addItem({.id = 3});
  // Three kinds of title: one with line breaks inside, an empty one and one of two spaces. The
  // items are stored without titles, so the hits supply them.
  const ContextFormattingResult result =
      format({chunk(1, 1, "x", "Plan\r\n\nfinal"), chunk(2, 2, "y", ""), chunk(3, 3, "z", "  ")},
             ContextAssemblyMode::followUp);
  const std::vector<std::string> body = Internals::contextBodyLines(result.text);
  std::vector<std::string> headings;
  for (const std::string& line : body) {
    // Passage lines begin with ">", so this prefix picks out the headings alone.
    if (line.starts_with("[#")) headings.push_back(line);
  }
  // The run of three break characters shrinks to one space. The blank title is kept as it is,
  // which gives three spaces after "[#3]": the separator and the two of the title.
  EXPECT_EQ(headings, (std::vector<std::string>{"[#1] Plan final", "[#2] Untitled Note", "[#3]   "}));
  // The citation keeps the title with its line breaks; just the heading is put on one line. The
  // fallback name, in contrast, is used in both.
  EXPECT_EQ(result.citations[0].title, "Plan\r\n\nfinal");
  EXPECT_EQ(result.citations[1].title, "Untitled Note");
  EXPECT_EQ(result.citations[2].title, "  ");
}

// ---- Pure text functions -----------------------------------------------------------------------------

TEST_F(ChatControllerNumberedContextTest, ANoticeGoesUnderTheHeadingAndKeepsTheSources) {
  const std::vector<ChatCitation> citations{{1, 7, "A", std::string("v")}};
  const ContextFormattingResult withSources{"### Context\n\n[#1] A\n\nbody", citations, true};
  // Without a notice, or with a blank one, the result comes back equal in all its parts.
  EXPECT_EQ(Internals::contextByAddingNotice(std::nullopt, withSources), withSources);
  EXPECT_EQ(Internals::contextByAddingNotice(std::string(" \n"), withSources), withSources);
  // The notice is trimmed and placed between the heading and the first source, with a blank line
  // on either side. Citations and the flag for videos pass through.
  EXPECT_EQ(Internals::contextByAddingNotice(std::string("  Only 2026.  "), withSources),
            (ContextFormattingResult{"### Context\n\nOnly 2026.\n\n[#1] A\n\nbody", citations, true}));
  // Adding the notice afterwards gives the same text as passing it to the formatter in the first
  // test.
  EXPECT_EQ(Internals::contextByAddingNotice(std::string("hint"),
                                             ContextFormattingResult{std::string(kNoNotes), {}, false})
                .text,
            "### Context\n\nhint\n\nNo relevant notes found.");
}

TEST_F(ChatControllerNumberedContextTest, BodyLinesDropTheHeadingAndTheNoNotesLine) {
  EXPECT_TRUE(Internals::contextBodyLines(kNoNotes).empty());
  // The no-notes line is dropped when it is the whole body. Behind a notice it stays, together
  // with the blank line between them.
  EXPECT_EQ(Internals::contextBodyLines("### Context\n\nhint\n\nNo relevant notes found."),
            (std::vector<std::string>{"hint", "", "No relevant notes found."}));
  // The heading is recognised despite the spaces around it, and blank lines right after it are
  // skipped. Blank lines further down belong to the body and are kept.
  EXPECT_EQ(Internals::contextBodyLines(" ### Context \n \n\n[#1] A\n\n> x"),
            (std::vector<std::string>{"[#1] A", "", "> x"}));
  EXPECT_EQ(Internals::contextBodyLines("### Context"), std::vector<std::string>{});
}

TEST_F(ChatControllerNumberedContextTest, CombiningKeepsOnlyTheBodiesThatHaveLines) {
  // A context without notes contributes nothing, so no stray sentence ends up behind real sources.
  EXPECT_EQ(Internals::combineContextTexts({"### Context\n\n[#1] A\n\n> x", std::string(kNoNotes)}),
            "### Context\n\n[#1] A\n\n> x");
  // The second heading is removed and the bodies are joined by one blank line. The sources keep
  // the numbers they came with.
  EXPECT_EQ(Internals::combineContextTexts({"### Context\n\n[#1] A", "### Context\n\n[#2] B"}),
            "### Context\n\n[#1] A\n\n[#2] B");
  // When no body is left the result is the bare heading, without the no-notes sentence.
  EXPECT_EQ(Internals::combineContextTexts({}), "### Context");
  EXPECT_EQ(Internals::combineContextTexts({std::string(kNoNotes)}), "### Context");
}

TEST_F(ChatControllerNumberedContextTest, FilteringDropsEveryChunkOfTheFullyIncludedItems) {
  const Hits hits{chunk(1, 7, "a"), chunk(2, 9, "b"), chunk(3, 7, "c"), chunk(4, 5, "d")};
  EXPECT_EQ(Internals::filteredRetrievedHits(hits, {}), hits);
  // Both chunks of item 7 go, not just the first, and the others keep their order.
  EXPECT_EQ(Internals::filteredRetrievedHits(hits, {7}), (Hits{chunk(2, 9, "b"), chunk(4, 5, "d")}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
