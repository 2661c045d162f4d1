// The fake online service's answers against the program's own prompts: each request the program
// sends gets the kind its prompt asks for, and the answers that carry citations come through the
// program's own readers of citations with every number they should cite. A prompt reworded in the
// program and no longer recognised here fails these tests rather than the whole-program runs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/LLMRouter.h"
#include "ai/Prompts.h"
#include "core/settings/LanguageSettings.h"
#include "knowledge/SummaryService.h"
#include "knowledge/chat/ChatCitationMarkers.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "support/SystemRoadReplies.h"

namespace quorvel::testing_support {
namespace {

namespace replies = SystemRoadReplies;
using Kind = replies::ChatKind;

// Midnight UTC, 20000 days after the clock's epoch. A fixed day keeps the prompts built from it
// the same on each run.
const std::chrono::system_clock::time_point kToday{std::chrono::hours(24 * 20000)};

// A chat request as the program sends it: the system message, then the user's.
FakeRequest chatRequest(const std::string& system, const std::string& user, bool stream = false) {
  // nlohmann turns a braced list whose items are all pairs starting with a string into an object,
  // and other lists into an array; so messages becomes an array of two objects, each with role and
  // content.
  nlohmann::json body{
      {"model", "some/model"},
      {"messages", {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}}}};
  if (stream) body["stream"] = true;
  return FakeRequest{"POST", std::string(replies::kChatPath), {}, body.dump()};
}

// The chat's system message: its header, the router's separator and the numbered context.
std::string chatSystem(const std::string& context) {
  // Joined with the router's own constant, so a changed separator reaches these tests without an
  // edit here.
  return Prompts::chatSystemHeader(AILanguage::en, true, std::nullopt, kToday, "UTC") +
         std::string(LLMRouter::kContextSeparator) + context;
}

// A numbered context in the chat controller's layout: two sources, the second passage of the
// first after a ">" line.
const std::string kChatContext =
    "### Context\n"
    "\n"
    "[#3] River walk\n"
    "\n"
    "Modified: today\n"
    "\n"
    "[Retrieved passages]\n"
    "> Observations from the river walk.\n"
    "> A kingfisher sat on the willow branch.\n"
    ">\n"
    "> A heron stood in the shallows.\n"
    "\n"
    "[Summary]\n"
    "## A walk\n"
    "\n"
    "[#4] Garden log\n"
    "\n"
    "[Retrieved passages]\n"
    "> The tomatoes ripened early.";

SummaryService::MicroItems digestItems() {
  // The [#9] in the first text is a decoy: it looks like a citation but matches no entry of
  // digestCitations, so the digest test catches a reply that copies it.
  return {{11, "River walk", "## A walk\n\n- A kingfisher on a branch [#9]", {}, false},
          {12, "Garden log", "## Tomatoes\n\n- They ripened early", {}, false},
          {13, "Bread", "## Bread\n\n- Flour, water and salt", {}, false}};
}

// Maps an item id to its citation number and title. The numbers 1 to 3 differ from the ids 11 to
// 13, so a reply that cited ids instead would not pass.
SummaryService::CitationMap digestCitations() {
  return {{11, {1, "River walk"}}, {12, {2, "Garden log"}}, {13, {3, "Bread"}}};
}

// The day digest's context as the summary service builds it.
std::string digestContext() {
  std::string context;
  for (const std::string& block :
       SummaryService::buildSectionContextBlocks(digestItems(), digestCitations())) {
    if (!context.empty()) context += SummaryService::kContextBlockSeparator;
    context += block;
  }
  return context;
}

// A table with one request per prompt. The last row fits no prompt and shows that an unknown
// request gets no reply instead of a wrong one.
TEST(SystemRoadRepliesTest, EachRequestOfTheProgramGetsTheKindItsPromptAsks) {
  const std::string summary = replies::summaryText("Observations from the river walk.");
  struct Case {
    const char* name;
    std::string system;
    std::string user;
    Kind kind;
  };
  // Title and tags send an empty system message, so their kind has to come from the user message.
  // The three digest rows share one system message and differ only in the user's; the starred
  // section counts as a digest, the chunk as a kind of its own.
  const std::vector<Case> cases = {
      {"micro summary", Prompts::microSummaryOnline(AILanguage::en), "Observations from the river walk.",
       Kind::summary},
      {"title", "",
       Prompts::titleFromSummaryPrompt(AILanguage::en, "river.txt") + "\n\nMicro summary:\n" + summary,
       Kind::title},
      {"tags", "", Prompts::tagsForNote(AILanguage::en, {}, {}, {"river"}) + "\n" + summary, Kind::tags},
      {"chat's temporal question", std::string(ChatTemporalIntentExtractor::kChatSystemPrompt),
       ChatTemporalIntentExtractor::userPrompt("What did the kingfisher do?", {}, kToday, "UTC"),
       Kind::chatIntent},
      {"search's temporal question", std::string(ChatTemporalIntentExtractor::kSearchSystemPrompt),
       ChatTemporalIntentExtractor::searchUserPrompt("kingfisher", kToday, "UTC"), Kind::searchIntent},
      {"chat answer", chatSystem(kChatContext), "What did the kingfisher do?", Kind::chatAnswer},
      {"day digest", chatSystem(digestContext()), Prompts::dayDaypartSummary(AILanguage::en, true, false),
       Kind::digest},
      {"starred section", chatSystem(digestContext()),
       Prompts::dayDaypartStarredSection(AILanguage::en, true), Kind::digest},
      {"digest chunk", chatSystem(digestContext()), Prompts::dayDaypartWindowMap(AILanguage::en, true, false),
       Kind::digestChunk},
      {"anything else", "You are helpful.", "Hello", Kind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeRequest request = chatRequest(c.system, c.user);
    // Names are compared instead of enum values, so a mismatch prints as readable words.
    EXPECT_EQ(replies::chatKindName(replies::chatKind(request)), replies::chatKindName(c.kind));
    EXPECT_EQ(replies::replyText(request).has_value(), c.kind != Kind::other);
  }
}

// Both answers go through the program's own lenient decoders. ASSERT_TRUE stands before each
// dereference because reading an empty optional is undefined.
TEST(SystemRoadRepliesTest, TheTemporalAnswersDecodeAsNoTimeIntentAndTheSearchKeepsItsQuery) {
  const std::optional<std::string> chat = replies::replyText(
      chatRequest(std::string(ChatTemporalIntentExtractor::kChatSystemPrompt),
                  ChatTemporalIntentExtractor::userPrompt("What did the kingfisher do?", {}, kToday, "UTC")));
  ASSERT_TRUE(chat);
  const std::optional<ChatTemporalIntent> intent =
      ChatTemporalIntentExtractor::decodeIntentLenient(*chat, "UTC");
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->intent, ChatTemporalIntent::Kind::none);

  // The query is padded with spaces and holds quotes. After decoding, the padding must be gone and
  // the inner quotes still there, which shows that they survive the trip through the prompt and
  // the reply.
  const std::optional<std::string> search = replies::replyText(
      chatRequest(std::string(ChatTemporalIntentExtractor::kSearchSystemPrompt),
                  ChatTemporalIntentExtractor::searchUserPrompt("  kingfisher \"willow\"  ", kToday, "UTC")));
  ASSERT_TRUE(search);
  const std::optional<SearchTemporalIntent> searchIntent =
      ChatTemporalIntentExtractor::decodeSearchIntentLenient(*search, "UTC");
  ASSERT_TRUE(searchIntent);
  EXPECT_EQ(searchIntent->intent, ChatTemporalIntent::Kind::none);
  EXPECT_EQ(searchIntent->semanticQuery, "kingfisher \"willow\"");
}

// The expected text is the first two ">" lines of source 3 joined by a space. The bare ">" ends
// the passage, so the heron line stays out, and so does source 4. The request asks for a stream,
// yet replyText still gives the whole plain text.
TEST(SystemRoadRepliesTest, TheChatAnswerQuotesTheFirstPassageAndCitesItsSource) {
  const std::optional<std::string> answer =
      replies::replyText(chatRequest(chatSystem(kChatContext), "What did the kingfisher do?", true));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            "The notes say: Observations from the river walk. A kingfisher sat on the willow branch. [#3]");
  EXPECT_EQ(ChatCitationMarkers::citedCitationIndices(*answer), (std::set<std::int64_t>{3}));

  // No numbered source: nothing to cite.
  const std::optional<std::string> empty =
      replies::replyText(chatRequest(chatSystem("### Context\n\nNo relevant notes found."), "Anything?"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(ChatCitationMarkers::citedCitationIndices(*empty).empty());
}

// One context is answered for three prompts; each reply has to cite exactly 1, 2 and 3, both as
// first written and after the clean-up.
TEST(SystemRoadRepliesTest, TheDigestCitesEverySectionThroughTheSummaryServicesCleanUp) {
  const std::set<std::int64_t> all{1, 2, 3};
  for (const std::string& prompt : {Prompts::dayDaypartSummary(AILanguage::en, true, false),
                                    Prompts::dayDaypartStarredSection(AILanguage::en, true),
                                    Prompts::dayDaypartWindowMap(AILanguage::en, true, false)}) {
    const std::optional<std::string> reply =
        replies::replyText(chatRequest(chatSystem(digestContext()), prompt));
    ASSERT_TRUE(reply);
    // The item text's own "[#9]" is no section of the context and is never cited.
    EXPECT_EQ(SummaryService::citedCitationIndices(*reply), all) << *reply;
    // Neither step may lose a number. The last check then goes by item: 11, 12 and 13 must each
    // still have their citation in the cleaned text.
    const std::string text =
        SummaryService::sanitizeSummaryCitations(SummaryService::postProcessAggregateOutput(*reply), all);
    EXPECT_EQ(SummaryService::citedCitationIndices(text), all) << text;
    EXPECT_TRUE(
        SummaryService::missingMicroItemsWithoutCitation(text, digestItems(), digestCitations()).empty());
  }
  const std::optional<std::string> starred = replies::replyText(
      chatRequest(chatSystem(digestContext()), Prompts::dayDaypartStarredSection(AILanguage::en, true)));
  ASSERT_TRUE(starred);
  // rfind from position 0 can match only at the start, so a result of 0 means the reply opens with
  // this heading; the newline in the pattern rules out a longer title.
  EXPECT_EQ(starred->rfind("## " + std::string(starredItemsSectionTitle(AILanguage::en)) + "\n", 0), 0u)
      << *starred;
}

TEST(SystemRoadRepliesTest, TheSummariesOfDifferentDocumentsAreNoNearDuplicates) {
  // A digest keeps one item of near-duplicates: alike summaries would leave one citation.
  const SummaryService::MicroItems items = {
      {1, "a", replies::summaryText("Lecture on glaciers and moraines"), {}, false},
      {2, "b", replies::summaryText("Bread: flour, water, salt and patience."), {}, false},
      {3, "c", replies::summaryText("The tomatoes ripened early this year; the basil did not."), {}, false},
      {4, "d", replies::summaryText("Observations from the river walk."), {}, false}};
  // An equal size means none of the four was dropped. They share one opening, as the loop below
  // checks, so the text after it has to set them apart.
  EXPECT_EQ(SummaryService::dedupeMicroItems(items).size(), items.size());
  for (const SummaryService::MicroItem& item : items) {
    EXPECT_EQ(item.text.rfind(replies::summaryOpening(), 0), 0u);
  }
}

}  // namespace
}  // namespace quorvel::testing_support
