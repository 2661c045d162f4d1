// The chat controller's contextual query for follow-ups, with a scripted tagger so the rules of the
// topics are seen apart from any tagging: keyword normalisation and the fallback, the caps of the
// query, the titles from the chunk cache, the prior user turns and the history within its budget.
// One test runs the built-in tagger.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/TextUtils.h"
#include "knowledge/ChatControllerWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"
#include "platform/KeyTopicTagger.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Internals = ChatControllerInternals;
using Words = std::vector<std::string>;
using Message = OpenRouterClient::Message;

// Names and nouns looked up by the whole text; it remembers the texts it was given.
class ScriptedKeyTopicTagger final : public platform::KeyTopicTagger {
 public:
  // Records the text before the lookup, so a text without a scripted entry still shows up in
  // tagged. Such a text simply has no names.
  std::vector<std::string> nameTokens(std::string_view text) const override {
    tagged.emplace_back(text);
    const auto found = names.find(std::string(text));
    return found != names.end() ? found->second : Words{};
  }
  // Does not record the text: the size of tagged counts name lookups and leaves noun lookups out.
  std::vector<std::string> nounTokens(std::string_view text) const override {
    const auto found = nouns.find(std::string(text));
    return found != nouns.end() ? found->second : Words{};
  }

  std::map<std::string, Words> names;
  std::map<std::string, Words> nouns;
  // Mutable because the overridden methods are const, yet nameTokens has to append here.
  mutable std::vector<std::string> tagged;
};

ChatTurn userTurn(std::string text) { return ChatTurn{ChatTurn::Role::user, std::move(text), "", {}}; }
ChatTurn answerTurn(std::string text, std::string context = "") {
  return ChatTurn{ChatTurn::Role::assistant, std::move(text), std::move(context), {}};
}

class ChatControllerContextualQueryTest : public testing_support::ChatControllerWorld {
 protected:
  // The options hold the address of the fixture's own tagger, so that tagger must outlive the
  // controller built from them.
  ChatController::Options taggedOptions() {
    ChatController::Options options = controllerOptions();
    options.keyTopicTagger = &tagger;
    return options;
  }

  Words topics(std::string text, std::int64_t limit) {
    return drive(Internals::extractKeyTopics(*scripted, std::move(text), limit));
  }
  std::string query(std::string question, std::vector<ChatTurn> turns) {
    return drive(Internals::buildContextualQuery(*scripted, std::move(question), std::move(turns)));
  }
  // The third of the four budgets is the one for the history. Budget and turns are both replaced
  // before the messages are read, so a test can call this several times on the same controller.
  std::vector<Message> history(std::int64_t budget, std::vector<ChatTurn> turns) {
    drive(Internals::updateContextBudgets(*scripted, {140, 90, budget, 700000}));
    drive(Internals::setTurns(*scripted, std::move(turns)));
    return drive(Internals::historyMessagesForLLM(*scripted));
  }

  // Must stay declared before scripted: members are built in this order and destroyed in reverse,
  // so the controller does not outlive the tagger it points to.
  ScriptedKeyTopicTagger tagger;
  std::unique_ptr<ChatController> scripted = std::make_unique<ChatController>(taggedOptions());
};

// Trimming touches the ends alone, so the inner space of "New York" and the inner hyphen of
// "q3-budget" stay. What is left needs at least three characters: "AI" and "ab" are dropped, while
// "été" passes with three characters in five bytes. "The" is long enough and still dropped, as a
// filtered word.
TEST_F(ChatControllerContextualQueryTest, KeywordsAreLowerCasedTrimmedToLettersAndDigitsAndFiltered) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"Paris,", "paris"},  {"«Zürich»", "zürich"},   {"The", std::nullopt},
      {"AI", std::nullopt}, {"New York", "new york"}, {"--Q3-budget!", "q3-budget"},
      {"Été", "été"},       {"...", std::nullopt},    {"  ab  ", std::nullopt},
      {"ÅSA", "åsa"}};
  for (const auto& [word, expected] : cases) EXPECT_EQ(Internals::normalizeKeyword(word), expected) << word;
}

TEST_F(ChatControllerContextualQueryTest, TheFallbackSplitsAtEveryOtherCharacterAndKeepsNewWords) {
  // "Q3-budget" splits here, unlike in normalizeKeyword, and its "Q3" is then too short to stay.
  // The words "with", "and", "the" and "about" are filtered out despite their length.
  EXPECT_EQ(Internals::fallbackKeywords("Meeting with Anna and the board about Q3-budget", {}),
            (Words{"meeting", "anna", "board", "budget"}));
  // The second argument holds topics already taken: "anna" is skipped in both spellings, and
  // "BOARD board" counts once because words are compared in lower case.
  EXPECT_EQ(Internals::fallbackKeywords("Anna, anna; BOARD board -- Zürich", {"anna"}),
            (Words{"board", "zürich"}));
  EXPECT_TRUE(Internals::fallbackKeywords("", {}).empty());
}

TEST_F(ChatControllerContextualQueryTest, TopicsAreNamesThenNounsThenKeywordsWithinTheLimit) {
  const std::string text = "Anna flew to Paris for the budget review";
  tagger.names[text] = {"Anna", "Paris", "anna", "Al"};
  tagger.nouns[text] = {"budget", "review"};
  // The names give "anna" and "paris", since the second "anna" is a duplicate and "Al" is too
  // short. The nouns add two more, and the fallback over the same text finds only "flew" still
  // new.
  EXPECT_EQ(topics(text, 5), (Words{"anna", "paris", "budget", "review", "flew"}));
  EXPECT_EQ(topics(text, 2), (Words{"anna", "paris"}));
  EXPECT_TRUE(topics(text, 0).empty());
  EXPECT_TRUE(topics("", 5).empty());

  // Only the first 8000 characters are tagged.
  std::string longText;
  for (int index = 0; index < 9000; ++index) longText += "é";
  // The calls above have already recorded their texts; without clearing, the size check below
  // would count them too.
  tagger.tagged.clear();
  topics(longText, 5);
  ASSERT_EQ(tagger.tagged.size(), 1u);
  // The text has 9000 characters in 18000 bytes, so a cut by bytes would leave about 4000
  // characters here.
  EXPECT_EQ(characterCount(tagger.tagged[0]), 8000);
}

// A lower-case word or punctuation ends a run: "Anna" and "New York" stay apart because of "in",
// and the comma and colon separate the three German names. "We" counts as a name merely because it
// is capitalised.
TEST_F(ChatControllerContextualQueryTest, TheBuiltInTaggerJoinsCapitalisedRunsIntoNames) {
  EXPECT_EQ(platform::BuiltInKeyTopicTagger::shared().nameTokens("We met Anna in New York."),
            (Words{"We", "Anna", "New York"}));
  EXPECT_EQ(platform::BuiltInKeyTopicTagger::shared().nameTokens("Ärzte, Zürich: Genf"),
            (Words{"Ärzte", "Zürich", "Genf"}));
  EXPECT_TRUE(platform::BuiltInKeyTopicTagger::shared().nounTokens("We met Anna").empty());
  // "We" is too short to be a topic and uses up none of the limit of 2, which leaves room for "new
  // york".
  EXPECT_EQ(drive(Internals::extractKeyTopics(*controller, "We met Anna in New York.", 2)),
            (Words{"anna", "new york"}));
}

TEST_F(ChatControllerContextualQueryTest, TitlesComeFromTheCachedSessionChunksEachItemOnce) {
  using Hit = Internals::Hit;
  drive(Internals::registerHits(
      *scripted, {Hit{1, 10, "a", 0.9, "Roadmap"}, Hit{2, 10, "b", 0.8, "Roadmap"}, Hit{3, 11, "c", 0.7, ""},
                  Hit{4, 12, "d", 0.6, "Plan"}, Hit{5, 13, "e", 0.5, "Later"}}));
  // Chunk 99 is not cached and is passed over without loading.
  drive(Internals::setSessionChunks(*scripted, {1, 99, 2, 3}, {4, 5}));
  // Chunks 1 and 2 share item 10, so "Roadmap" comes once, and the empty title of item 11 becomes
  // "untitled note". "Plan" from the second list is the third title, so "Later" is not reached.
  EXPECT_EQ(drive(Internals::noteTitleTopics(*scripted, 3)), (Words{"Roadmap", "untitled note", "Plan"}));
  EXPECT_TRUE(drive(Internals::noteTitleTopics(*scripted, 0)).empty());
  // In the query the titles are lower-cased, and one of several words stays together as a single
  // topic.
  EXPECT_EQ(query("and then?", {}), "and then? roadmap untitled note plan");
}

TEST_F(ChatControllerContextualQueryTest, TheQueryGathersEachTopicOnceWithinItsCaps) {
  // No topics: the question itself, without a trailing space.
  EXPECT_EQ(query("why so?", {userTurn("ok"), answerTurn("no", "")}), "why so?");

  // A topic of a recent turn that comes again in the last answer's context is listed once; an older
  // answer's context is not looked at.
  tagger.names["About Anna"] = {"Anna"};
  tagger.names["Anna; Berlin"] = {"Anna", "Berlin"};
  tagger.names["Oslo"] = {"Oslo"};
  // "anna" comes from the user turn, so the last answer's context adds only "berlin". "Oslo"
  // belongs to the earlier answer and stays out.
  EXPECT_EQ(
      query("and her?", {answerTurn("x", "Oslo"), userTurn("About Anna"), answerTurn("ok", "Anna; Berlin")}),
      "and her? anna berlin");

  // Twelve topics from the recent turns, three more from the context.
  std::vector<ChatTurn> turns;
  // Six turns with five names each offer thirty topics. They are taken from the oldest of these
  // turns on, so turns 0 and 1 give ten, turn 2 gives two, and the later ones find no place left.
  for (int turn = 0; turn < 6; ++turn) {
    const std::string text = "turn " + std::to_string(turn);
    tagger.names[text] = {};
    for (int name = 0; name < 5; ++name)
      tagger.names[text].push_back("t" + std::to_string(turn) + "n" + std::to_string(name));
    turns.push_back(turn % 2 == 0 ? userTurn(text) : answerTurn(text, "ctx"));
  }
  tagger.names["ctx"] = {"c01", "c02", "c03", "c04", "c05"};
  std::string expected = "q";
  // The loop variable is a std::string so that the literal " " can be joined to it with +.
  for (const std::string topic : {"t0n0", "t0n1", "t0n2", "t0n3", "t0n4", "t1n0", "t1n1", "t1n2", "t1n3",
                                  "t1n4", "t2n0", "t2n1", "c01", "c02", "c03"}) {
    expected += " " + topic;
  }
  EXPECT_EQ(query("q", turns), expected);
}

TEST_F(ChatControllerContextualQueryTest, PriorUserTurnsAreTheLastTwoOtherQuestions) {
  const std::vector<ChatTurn> turns{userTurn("a"), answerTurn("x"), userTurn(" "), userTurn("b"),
                                    userTurn("c")};
  // The current question is compared after trimming, so "c " leaves out the turn "c". The answer
  // and the blank turn do not count, and the result keeps the order of the conversation.
  EXPECT_EQ(Internals::priorUserTurnsForTemporalIntent(turns, "c "), (Words{"a", "b"}));
  EXPECT_EQ(Internals::priorUserTurnsForTemporalIntent(turns, "d"), (Words{"b", "c"}));
  EXPECT_TRUE(Internals::priorUserTurnsForTemporalIntent({}, "d").empty());
}

TEST_F(ChatControllerContextualQueryTest, HistoryKeepsTheNewestWholeTurnsWithinTheBudget) {
  const std::string forty(40, 'a');
  // Sixty characters of which each "é" is one character of two bytes.
  std::string sixty;
  for (int index = 0; index < 60; ++index) sixty += "é";
  const std::vector<ChatTurn> turns{userTurn(forty), answerTurn(sixty, "never sent")};
  // 40 and 60 characters fill the budget of 100 exactly. Counted in bytes the answer alone would
  // take 120. Its context is not part of the message.
  EXPECT_EQ(history(100, turns), (std::vector<Message>{{"user", forty}, {"assistant", sixty}}));
  // The answer leaves 39 characters, one too few for the older turn, which is dropped whole
  // instead of being shortened.
  EXPECT_EQ(history(99, turns), (std::vector<Message>{{"assistant", sixty}}));
  // The newest turn does not fit, and the search stops there: "old" would fit but is not sent
  // without the turn that followed it.
  EXPECT_TRUE(history(100, {userTurn("old"), userTurn(std::string(120, 'b'))}).empty());
  EXPECT_TRUE(history(100, {}).empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
