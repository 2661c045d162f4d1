// The chat controller's direct context over a SQLite file of items, summaries in "en" and "de" and
// chunks, with the question's vector from the fake online service and the automation log on: the
// full form while the trimmed texts fit the budget (counted in user-perceived characters), the
// condensed form with its shares, summaries and excerpts from relevant, first-middle-last or
// paragraph picks, its chat-budget event, failures that only lose the relevance order; the plain
// form of a caller's text, titles, and the day texts in Europe/Zurich.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "knowledge/ChatContextWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Internals = ChatControllerInternals;
using Hit = ChatControllerInternals::Hit;
using Hits = ChatControllerInternals::Hits;
using ChunkText = ChatControllerInternals::ContextChunkText;
using Date = ChatController::Date;
using Lines = std::vector<std::string>;

// The whole text of a context without sources; the tests compare against it exactly, heading
// included.
constexpr std::string_view kNoNotes = "### Context\n\nNo relevant notes found.";

// Builds texts of an exact size, so that budgets can be met or missed by a known number of
// characters.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t index = 0; index < count; ++index) text += piece;
  return text;
}

// Splits at "\n" alone and keeps empty lines, so "a\n" gives "a" and "". Other line separators,
// such as U+2028, stay inside their line, which lets a test see whether they were removed.
Lines linesOf(std::string_view text) {
  Lines lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    // After a final "\n" this equals the size of the text, which substr still accepts; the next
    // round then adds the empty last line and returns.
    start = end + 1;
  }
}

// Compares whole lines, so a shorter or longer run of the same letter does not count as a match.
std::size_t countOf(const Lines& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class ChatControllerDirectContextTest : public testing_support::ChatContextWorld {
 protected:
  // The caller's own text comes last here because few tests need it, while formatDirectContext
  // takes it right after the ids. Without an embedding, a question that needs a search has its
  // vector fetched from the fake service.
  DirectContextFormattingResult direct(std::vector<std::int64_t> ids, std::string question = "",
                                       std::optional<std::vector<float>> embedding = std::nullopt,
                                       std::string fallback = "") {
    return drive(Internals::formatDirectContext(*controller, std::move(ids), std::move(fallback),
                                                std::move(question), std::move(embedding)));
  }

  // The fourth budget is the one for direct context; the other three stay fixed.
  void setDirectBudget(std::int64_t budget) {
    drive(Internals::updateContextBudgets(*controller, {140, 90, 90000, budget}));
  }

  // Calls the condensed form directly, past the check whether the texts fit, so even a short text
  // is condensed. An empty summary gets no entry in the map, as for an item that has none. No
  // chunks, question or vector are involved, so the excerpts come from the paragraphs of the
  // content.
  DirectContextFormattingResult condensed(std::int64_t budget, std::string summary, std::string content) {
    ChatOverrideContextItemData item{1, "One", content, zurichNoon(std::chrono::year(2026) / 7 / 3),
                                     std::nullopt};
    Internals::TextByItemId summaries;
    if (!summary.empty()) summaries.emplace(1, summary);
    return drive(Internals::formatCondensedDirectContext(*controller, {item}, summaries, {{1, content}},
                                                         budget, "", std::nullopt));
  }
};

// ---- Full form ---------------------------------------------------------------------------------------

TEST_F(ChatControllerDirectContextTest, IdsAreCleanedAndTheFoundItemsNumberedInTheirOrder) {
  addItem({.id = 3, .title = "Three", .content = "three"});
  addItem({.id = 5, .title = "Five", .content = "five"});
  addItem({.id = 6, .title = "Deleted", .content = "six", .deleted = true});
  // The list holds a duplicate, two ids that are not positive, a deleted item and an unknown one.
  // None of them leaves a gap: items 3 and 5 become sources 1 and 2, in the order asked for.
  const DirectContextFormattingResult result = direct({3, 3, 0, -2, 6, 5, 44});
  EXPECT_EQ(result.usedIds, (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(result.fullyIncludedItemIds, (std::set<std::int64_t>{3, 5}));
  EXPECT_TRUE(result.condensedItemIds.empty());
  EXPECT_EQ(result.context.citations,
            (std::vector<ChatCitation>{{1, 3, "Three", std::nullopt}, {2, 5, "Five", std::nullopt}}));
  const Lines lines = linesOf(result.context.text);
  EXPECT_EQ(countOf(lines, "[#1] **Note: Three**"), 1u);
  EXPECT_EQ(countOf(lines, "[#2] **Note: Five**"), 1u);
}

TEST_F(ChatControllerDirectContextTest, OneItemIsQuotedInFullAfterItsSummary) {
  addItem({.id = 4,
           .title = "Alpha",
           .content = "  body \n",
           .modifiedAt = zurichNoon(std::chrono::year(2026) / 7 / 2)});
  addSummary(4, "en", "S");
  const DirectContextFormattingResult result = direct({4});
  // The body is trimmed before it is quoted. The age is counted from the fixture's clock, which
  // stands on 3 July 2026.
  EXPECT_EQ(result.context.text,
            "### Context\n\n[#1] **Note: Alpha**\nModified: 2026-07-02 (1 day ago)\n\n[Summary]\nS\n\n"
            "[Full content]\n> body");
  EXPECT_EQ(result.usedIds, (std::vector<std::int64_t>{4}));
  EXPECT_FALSE(result.context.hasYouTube);
}

TEST_F(ChatControllerDirectContextTest, TheLongSummaryComesFirstInTheOutputLanguageWhenUsable) {
  addItem({.id = 1, .content = "a"});
  addItem({.id = 2, .content = "b"});
  addItem({.id = 3, .content = "c"});
  addItem({.id = 4, .content = "d"});
  // Makes German the output language, which the summaries below are then chosen by.
  defaults.setString(LanguageSettings::kLegacyKey, "de");
  addSummary(1, "de", " Lang ", true);
  addSummary(1, "de", "Kurz");
  addSummary(2, "de", "Unable to create summary.", true);
  addSummary(2, "de", "Kurz zwei");
  addSummary(3, "de", "  \n", true);
  addSummary(3, "en", "English only");
  addSummary(4, "en", "English", true);
  // Item 1 takes its long summary, trimmed, over the short one. The long text of item 2 is a
  // failure notice, so the short one steps in. Items 3 and 4 have nothing usable in German, and
  // English does not stand in for it: they are missing from the map.
  EXPECT_EQ(drive(Internals::loadDirectContextSummariesById(*controller, {1, 2, 3, 4})),
            (Internals::TextByItemId{{1, "Lang"}, {2, "Kurz zwei"}}));
}

TEST_F(ChatControllerDirectContextTest, WithinTheBudgetEveryItemIsFullAndOnlySummariesThatFitJoin) {
  // 300,000 accented letters take 900,000 bytes: only a count of characters keeps 600,000 in all.
  addItem({.id = 1, .title = "A", .content = repeated("e\xCC\x81", 300'000)});
  addItem({.id = 2, .title = "B", .content = repeated("b", 300'000)});
  // The two bodies take 600,000 characters. This summary would raise that to 750,000 and is left
  // out; the next one makes 690,000 and joins. A summary that does not fit therefore does not keep
  // a later, shorter one out.
  addSummary(1, "en", repeated("s", 150'000));
  addSummary(2, "en", repeated("t", 90'000));
  const DirectContextFormattingResult result = direct({1, 2});
  EXPECT_EQ(result.fullyIncludedItemIds, (std::set<std::int64_t>{1, 2}));
  const Lines lines = linesOf(result.context.text);
  EXPECT_EQ(countOf(lines, "[Summary]"), 1u);
  EXPECT_EQ(countOf(lines, repeated("t", 90'000)), 1u);
  EXPECT_EQ(countOf(lines, repeated("s", 150'000)), 0u);
  EXPECT_EQ(countOf(lines, "[Full content]"), 2u);
  // The event belongs to the condensed form, so a context in full form records none.
  EXPECT_TRUE(chatBudgetEvents().empty());
}

TEST_F(ChatControllerDirectContextTest, EmptyBodiesReadAsEmptyNotesInFullAndOmittedWhenCondensed) {
  addItem({.id = 1, .title = "Empty", .content = " \n "});
  addItem({.id = 2, .title = "Long", .content = repeated("x", 50)});
  EXPECT_NE(direct({1}).context.text.find("[Full content]\n> (Empty note)"), std::string::npos);

  // The texts now total 50 characters against 20, which condenses the whole context, the empty
  // item included. That item has a share of 10 and uses none of it. Its placeholder is not charged
  // either, so the second item still gets all 20 characters.
  setDirectBudget(20);
  const DirectContextFormattingResult result = direct({1, 2});
  EXPECT_EQ(result.condensedItemIds, (std::set<std::int64_t>{1, 2}));
  EXPECT_TRUE(result.fullyIncludedItemIds.empty());
  EXPECT_EQ(result.context.text,
            "### Context\n\n> (Direct context condensed for model budget)\n\n"
            "[#1] **Note: Empty**\nModified: 2026-07-01 (2 days ago)\n\n[Condensed content]\n"
            "> (Content omitted for context budget)\n> (Content condensed for context budget)\n\n"
            "[#2] **Note: Long**\nModified: 2026-07-01 (2 days ago)\n\n[Condensed content]\n> " +
                repeated("x", 20) + "\n> (Content condensed for context budget)");
}

TEST_F(ChatControllerDirectContextTest, TitlesWithLineBreaksStayOnTheHeadingLine) {
  addItem({.id = 1, .title = "Alpha\n\u2028Beta", .content = "a"});
  const DirectContextFormattingResult result = direct({1});
  // The two breaks in a row become one space, since a break in the heading would split it into two
  // lines. Index 2 is the heading, after "### Context" and an empty line.
  EXPECT_EQ(linesOf(result.context.text)[2], "[#1] **Note: Alpha Beta**");
  // The citation keeps the title as stored; the joining is for the heading alone.
  EXPECT_EQ(result.context.citations[0].title, "Alpha\n\u2028Beta");
}

// ---- Condensed form ------------------------------------------------------------------------------------

TEST_F(ChatControllerDirectContextTest, ABudgetBelowOneCharacterPerItemGivesNoSourcesAndRecordsIt) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 20; ++id) {
    addItem({.id = id, .title = "T", .content = "some text"});
    ids.push_back(id);
  }
  // Twenty items share 10 characters: 10 / 20 is 0 in whole numbers, so no item is used at all.
  setDirectBudget(10);
  const DirectContextFormattingResult result = direct(ids);
  EXPECT_EQ(result, (DirectContextFormattingResult{{std::string(kNoNotes), {}, false}, {}, {}, {}}));
  // The event is recorded even when nothing was used, and its counts are strings, not numbers.
  EXPECT_EQ(chatBudgetEvents(), (std::vector<nlohmann::json>{{{"phase", "direct-context-condensed"},
                                                              {"requestedItemCount", "20"},
                                                              {"usedItemCount", "0"},
                                                              {"consumedCharacters", "0"},
                                                              {"directBudgetCharacters", "10"},
                                                              {"condensedItemCount", "0"}}}));
}

TEST_F(ChatControllerDirectContextTest, EachItemGetsAShareOfWhatIsLeftWithAThirdForItsSummary) {
  // A share of 2 leaves no room for a summary.
  const DirectContextFormattingResult tiny = condensed(2, "Summary", "abcdef");
  // A third of 2 is 0 in whole numbers, so the summary is dropped with its heading and both
  // characters go to the text.
  EXPECT_EQ(tiny.context.text.find("[Summary]"), std::string::npos);
  EXPECT_NE(tiny.context.text.find("[Condensed content]\n> ab\n"), std::string::npos) << tiny.context.text;

  // A share of 300: 100 summary characters, 200 of the text.
  const DirectContextFormattingResult share = condensed(300, repeated("s", 250), repeated("c", 400));
  const Lines lines = linesOf(share.context.text);
  EXPECT_EQ(countOf(lines, repeated("s", 100)), 1u);
  EXPECT_EQ(countOf(lines, "> " + repeated("c", 200)), 1u);
  const std::vector<nlohmann::json> events = chatBudgetEvents();
  // The call for the tiny share recorded the first event, so the one of interest is at index 1.
  // The assertion stops the test before a missing entry is read.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("consumedCharacters"), "300");
  EXPECT_EQ(events[1].at("condensedItemCount"), "1");
}

TEST_F(ChatControllerDirectContextTest, WhatOneItemLeavesUnusedGoesToTheNext) {
  addItem({.id = 1, .title = "Short", .content = "tiny"});
  addItem({.id = 2, .title = "Long", .content = repeated("y", 100)});
  setDirectBudget(60);
  const Lines lines = linesOf(direct({1, 2}).context.text);
  // 30 for the first, which takes 4; the second gets the 56 left.
  EXPECT_EQ(countOf(lines, "> tiny"), 1u);
  // The share is worked out anew for each item from what is left: 60 / 2 is 30 for the first, then
  // 60 - 4 = 56 for the one item remaining.
  EXPECT_EQ(countOf(lines, "> " + repeated("y", 56)), 1u);
  EXPECT_EQ(chatBudgetEvents().back().at("consumedCharacters"), "60");
}

TEST_F(ChatControllerDirectContextTest, WithoutAQuestionExcerptsComeFromTheFirstMiddleAndLastChunks) {
  addItem({.id = 1, .title = "Chunked", .content = repeated("z", 200)});
  for (std::int64_t index = 0; index < 5; ++index) {
    // Stored out of order: the picks go by chunk index.
    addChunk(10 + index, 1, 4 - index, "chunk" + std::to_string(4 - index));
  }
  // The body of 200 characters must exceed the budget, or the item would be quoted in full and no
  // chunk would be used.
  setDirectBudget(100);
  const Lines lines = linesOf(direct({1}).context.text);
  const auto condensedAt = std::find(lines.begin(), lines.end(), "[Condensed content]");
  ASSERT_NE(condensedAt, lines.end());
  // Of the chunks 0 to 4 the picks are 0, 2 and 4. A bare ">" separates two excerpts, so that they
  // stay paragraphs of one quote.
  EXPECT_EQ(Lines(condensedAt + 1, lines.end()), (Lines{"> chunk0", ">", "> chunk2", ">", "> chunk4",
                                                        "> (Content condensed for context budget)"}));
  // Without a question there is nothing to compare chunks with, so no vector is requested.
  EXPECT_EQ(server.requestCount(openrouter_test::kEmbeddingsPath), 0u);
}

TEST_F(ChatControllerDirectContextTest, RelevantChunksComeFromOneSearchOfTheItemsInScoreOrder) {
  answerEmbeddingsWithUnitVector();
  addItem({.id = 1, .title = "Chunked", .content = repeated("z", 2000)});
  addItem({.id = 2, .title = "Other", .content = "o"});
  // Fourteen chunks of item 1; the search of one item asks for at most twelve.
  for (std::int64_t index = 0; index < 14; ++index) {
    // The score rises with the index, from 0.2 for r0 to 0.85 for r13, so the order by relevance
    // is the reverse of the order in the note and the two cannot be confused.
    addChunk(100 + index, 1, index, "r" + std::to_string(index), 0.2 + 0.05 * static_cast<double>(index));
  }
  addItem({.id = 3, .title = "Not chosen"});
  // It scores higher than every chunk of item 1; if the search were not limited to the chosen
  // items, this text would come first.
  addChunk(300, 3, 0, "not chosen", 0.99);
  setDirectBudget(1000);
  const DirectContextFormattingResult result = direct({1}, "  what about r  ");
  EXPECT_EQ(server.requestCount(openrouter_test::kEmbeddingsPath), 1u);
  const Lines lines = linesOf(result.context.text);
  Lines passages;
  for (const std::string& line : lines) {
    if (line.starts_with("> r") || line == "> not chosen") passages.push_back(line);
  }
  Lines expected;
  // Twelve of the fourteen hits remain: r13 down to r2, with the two lowest scores, r1 and r0, cut
  // off. The budget of 1000 is ample for these short texts, so the limit of the search decides and
  // not the budget.
  for (int index = 13; index >= 2; --index) expected.push_back("> r" + std::to_string(index));
  EXPECT_EQ(passages, expected);

  // The caller's vector is used as it is.
  const std::size_t before = server.requestCount(openrouter_test::kEmbeddingsPath);
  // The map names a single chunk of item 1, yet twelve hits come back: the hits are read from the
  // stored chunks, and the map does not list the candidates. Item 2 has no entry and adds nothing.
  const Internals::HitsByItemId grouped = drive(Internals::loadRelevantDirectContextChunksById(
      *controller, {1, 2}, "q", {{1, {ChunkText{100, 1, 0, "r0"}}}}, std::vector<float>{1, 0}));
  EXPECT_EQ(server.requestCount(openrouter_test::kEmbeddingsPath), before);
  ASSERT_EQ(grouped.count(1), 1u);
  EXPECT_EQ(grouped.at(1).size(), 12u);
  EXPECT_EQ(grouped.at(1).front().content, "r13");
}

TEST_F(ChatControllerDirectContextTest, AFailedEmbeddingOrSearchOnlyLosesTheRelevanceOrder) {
  addItem({.id = 1, .title = "Chunked", .content = repeated("z", 200)});
  addChunk(1, 1, 0, "first", 0.9);
  addChunk(2, 1, 1, "second", 0.1);
  setDirectBudget(100);
  const Lines fallback{"> first", ">", "> second", "> (Content condensed for context budget)"};
  // Returns what follows the heading of the condensed part. If the heading is missing it returns
  // no lines, so the comparison fails instead of stepping past the end.
  const auto tail = [](const Lines& lines) {
    const auto condensedAt = std::find(lines.begin(), lines.end(), "[Condensed content]");
    return condensedAt == lines.end() ? Lines{} : Lines(condensedAt + 1, lines.end());
  };

  // The refused request does not fail the call: the excerpts fall back to the picks by position,
  // here both chunks.
  server.setHandler(openrouter_test::kEmbeddingsPath, [](const testing_support::FakeRequest&) {
    return testing_support::FakeOpenRouter::error(400, "bad request");
  });
  EXPECT_EQ(tail(linesOf(direct({1}, "question").context.text)), fallback);

  // Vectors of another embedding model cannot be searched.
  addItem({.id = 2, .title = "Other model", .content = repeated("w", 200)});
  addChunk(3, 2, 0, "third", 0.9, "other/model");
  addChunk(4, 2, 1, "fourth", 0.1, "other/model");
  EXPECT_TRUE(
      drive(Internals::loadRelevantDirectContextChunksById(
                *controller, {2}, "q", {{2, {ChunkText{3, 2, 0, "third"}}}}, std::vector<float>{1, 0}))
          .empty());
  // The caller's vector skips the request, so here it is the search that yields nothing. The
  // outcome is the same fallback to chunks by position.
  EXPECT_EQ(tail(linesOf(direct({2}, "question", std::vector<float>{1, 0}).context.text)),
            (Lines{"> third", ">", "> fourth", "> (Content condensed for context budget)"}));

  // No chunks at all, or a blank question: nothing is searched.
  EXPECT_TRUE(
      drive(Internals::loadRelevantDirectContextChunksById(*controller, {1}, "q", {{1, {}}}, std::nullopt))
          .empty());
  EXPECT_TRUE(drive(Internals::loadRelevantDirectContextChunksById(
                        *controller, {1}, " \n", {{1, {ChunkText{1, 1, 0, "first"}}}}, std::nullopt))
                  .empty());
}

TEST_F(ChatControllerDirectContextTest, WithoutChunksExcerptsComeFromTheFirstMiddleAndLastParagraphs) {
  // "\n", "\r\n" and U+2028 each end a paragraph, and blank ones are dropped before the picks are
  // made. Of the five that remain, the first, third and fifth are taken, each trimmed.
  EXPECT_EQ(Internals::paragraphAlignedExcerpts(" one \n\n two\r\nthree\u2028 four \n five ", 100),
            (Lines{"one", "three", "five"}));
  EXPECT_EQ(Internals::paragraphAlignedExcerpts("abc", 0), Lines{});
  EXPECT_EQ(Internals::paragraphAlignedExcerpts(" \n ", 10), Lines{});
  // The sources are tried in order: hits first, then chunks, then the paragraphs of the text. Here
  // both lists are empty, so the text is used.
  EXPECT_EQ(Internals::directContextExcerpts("a\nb", {}, {}, 10), (Lines{"a", "b"}));
  EXPECT_EQ(Internals::directContextExcerpts("a\nb", {ChunkText{1, 1, 0, "c"}}, {}, 0), Lines{});
  // A hit takes precedence over the chunk and the text, neither of which is added to it.
  EXPECT_EQ(Internals::directContextExcerpts("a", {ChunkText{1, 1, 0, "c"}}, {Hit{2, 1, "hit", 0.5, ""}}, 10),
            (Lines{"hit"}));
}

TEST_F(ChatControllerDirectContextTest, BoundedExcerptsShareTheBudgetInOrder) {
  struct Case {
    Lines excerpts;
    std::int64_t budget;
    Lines expected;
  };
  // Each excerpt gets the characters left divided by the excerpts left. In the second case 9 / 3
  // is 3, but "a" takes 1; 8 / 2 then gives 4, and the last gets the other 4. With a budget of 2
  // for three excerpts the division gives 0, is raised to 1, and the third finds nothing left.
  // Blank excerpts are removed beforehand and take no share.
  const std::vector<Case> cases{
      {{"aaaa", "bbbb", "cccc"}, 9, {"aaa", "bbb", "ccc"}},
      // What a short excerpt leaves goes to the later ones.
      {{"a", "bbbbbbbb", "cccccccc"}, 9, {"a", "bbbb", "cccc"}},
      // Fewer characters than excerpts: one each while any remain.
      {{"aaa", "bbb", "ccc"}, 2, {"a", "b"}},
      {{"  ", "", " x "}, 5, {"x"}},
      {{"abc"}, 0, {}},
      {{}, 5, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Internals::boundedExcerpts(c.excerpts, c.budget), c.expected) << c.budget;
  }
}

TEST_F(ChatControllerDirectContextTest, FirstMiddleLastTakesEachPositionOnce) {
  EXPECT_EQ(Internals::firstMiddleLast(std::vector<int>{}), std::vector<int>{});
  EXPECT_EQ(Internals::firstMiddleLast(std::vector<int>{7}), std::vector<int>{7});
  // With two elements the middle position, 2 / 2 = 1, is also the last one, and it is taken once.
  EXPECT_EQ(Internals::firstMiddleLast(std::vector<int>{7, 8}), (std::vector<int>{7, 8}));
  EXPECT_EQ(Internals::firstMiddleLast(std::vector<int>{0, 1, 2, 3, 4}), (std::vector<int>{0, 2, 4}));
  // For an even count the middle is the later of the two central positions: 4 / 2 = 2.
  EXPECT_EQ(Internals::firstMiddleLast(std::vector<int>{0, 1, 2, 3}), (std::vector<int>{0, 2, 3}));
}

TEST_F(ChatControllerDirectContextTest, ClampingCutsWholeCharactersAndTrims) {
  EXPECT_EQ(Internals::clampText("  abc  ", 0), "");
  EXPECT_EQ(Internals::clampText("  abc  ", 5), "abc");
  // The cut leaves "ab " with its space, so trimming has to follow the cut for the result to end
  // in a letter.
  EXPECT_EQ(Internals::clampText("ab cd", 3), "ab");
  // The accent is a combining mark that belongs to the "e" before it. The two characters kept are
  // therefore four bytes, and the mark is not torn from its letter.
  EXPECT_EQ(Internals::clampText("e\xCC\x81tude", 2), "e\xCC\x81t");
}

// ---- Plain form, quoting, titles and days ----------------------------------------------------------------

TEST_F(ChatControllerDirectContextTest, APlainTextIsQuotedUnderTheHeadingUnlessItHasOne) {
  // An empty line is quoted as a bare ">" without a trailing space, which keeps both paragraphs in
  // one quote.
  EXPECT_EQ(Internals::formatPlainOverrideContext("a\n\nb"),
            (ContextFormattingResult{"### Context\n\n> a\n>\n> b", {}, false}));
  // A text that already starts with the heading, after trimming, is passed on unquoted, so its own
  // source marks stay as they are.
  EXPECT_EQ(Internals::formatPlainOverrideContext("  ### Context\n\n[#1] x \n").text,
            "### Context\n\n[#1] x");
  EXPECT_EQ(Internals::formatPlainOverrideContext(" \n ").text, kNoNotes);
  // A final line break counts as one more, empty line; formatPlainOverrideContext trims its text
  // first, so no such line shows up there.
  EXPECT_EQ(Internals::quotedLines("x\n\ny\n"), (Lines{"> x", ">", "> y", ">"}));

  // Without a usable id or a found item, the caller's text is what the model gets.
  addItem({.id = 6, .title = "Deleted", .content = "six", .deleted = true});
  EXPECT_EQ(direct({0, -1}, "", std::nullopt, "caller text"),
            (DirectContextFormattingResult{{"### Context\n\n> caller text", {}, false}, {}, {}, {}}));
  // The ids are well formed, but one item is deleted and the other unknown. With no text from the
  // caller either, the answer is the one for no notes.
  EXPECT_EQ(direct({6, 8}).context.text, kNoNotes);
}

TEST_F(ChatControllerDirectContextTest, ABlankTitleFallsBackThroughFileNameDisplayNameAndStableId) {
  // The file name wins over the display name, and just its last extension is removed:
  // "Plan.final.md" becomes "Plan.final".
  addItem({.id = 1,
           .title = "  ",
           .metadataJSON = R"({"filepath":"\/v\/Plan.final.md"})",
           .displayName = "Shown"});
  addItem({.id = 2, .title = "", .metadataJSON = R"({"filepath":""})", .displayName = " Shown "});
  // The metadata is valid JSON but an array, not an object. It is treated as having no path, and
  // the blank display name leads on to the stable id.
  addItem({.id = 3, .metadataJSON = "[1, 2]", .displayName = " ", .stableId = "stable-3"});
  addItem({.id = 4, .displayName = " ", .stableId = " "});
  addItem({.id = 5,
           .title = " Video ",
           .metadataJSON = R"({"url":"https://www.youtube.com/watch?v=abcdefghijk"})"});
  const Internals::OverrideItemsById items =
      drive(Internals::loadOverrideContextItemsById(*controller, {1, 2, 3, 4, 5}));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items.at(1).title, "Plan.final");
  EXPECT_EQ(items.at(2).title, "Shown");
  EXPECT_EQ(items.at(3).title, "stable-3");
  // With title, display name and stable id all missing or blank, a fixed title is used, so a
  // source has a name in every case here.
  EXPECT_EQ(items.at(4).title, "Untitled Note");
  EXPECT_EQ(items.at(5).title, "Video");
  // The video id is taken from the address in the metadata; a found id is also what sets
  // hasYouTube for the whole context below.
  EXPECT_EQ(items.at(5).videoId, "abcdefghijk");
  EXPECT_EQ(items.at(1).videoId, std::nullopt);
  EXPECT_TRUE(direct({5}).context.hasYouTube);
}

TEST_F(ChatControllerDirectContextTest, DayAgesCountLocalCalendarDays) {
  const Date now = clock.wallNow();
  // The second argument is the day the age is counted from: a date before it reads as "ago", a
  // later one as "in".
  const auto age = [&](Date date, Date reference) {
    return drive(Internals::relativeDayAgeDescription(*controller, date, reference));
  };
  EXPECT_EQ(age(now - 24h, now), "1 day ago");
  EXPECT_EQ(age(now + 24h, now), "in 1 day");
  // Eleven hours earlier is still the same local day, so the clock of the fixture stands at 11:00
  // or later in Zurich.
  EXPECT_EQ(age(now - 11h, now), "today");
  EXPECT_EQ(age(now - 5 * 24h, now), "5 days ago");
  EXPECT_EQ(age(now + 3 * 24h, now), "in 3 days");
  // 23:30 and 00:10 in Zurich are the same UTC day but two local days.
  const Date lateEvening = Date(std::chrono::sys_days(std::chrono::year(2026) / 7 / 2)) + 21h + 30min;
  EXPECT_EQ(age(lateEvening, lateEvening + 40min), "1 day ago");
  // The date is written in local time as well: the moment is 22:10 UTC on 2 July, but 3 July in
  // Zurich.
  EXPECT_EQ(drive(Internals::formatModifiedLine(*controller, lateEvening + 40min, now)),
            "Modified: 2026-07-03 (today)");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
