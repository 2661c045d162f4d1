// The chat controller's context assembly over a SQLite file of items and chunks and the real
// routers and extractor against the fake online service: which builder a question takes and in
// which mode, the chunk budgets, empty and non-empty search scopes with and without named items,
// direct sources numbered before retrieved ones, the plan's notice, and a failed embedding that
// cancels the plan and leaves the session as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/ChatContextWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "support/DriveManualExecutor.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Internals = ChatControllerInternals;
using Ids = std::vector<std::int64_t>;
using Bundle = ChatControllerInternals::RetrievalBundle;
using testing_support::FakeGate;
using testing_support::FakeReply;
namespace Fake = testing_support::FakeOpenRouter;

// Namespace of source 1, which addItem uses unless a row says otherwise, so the items of these
// tests fall inside it.
const std::vector<std::string> kNamespaces{"ns"};
constexpr std::string_view kModel = "openrouter:google/gemini-3.1-flash-lite|max";
// Default reply to the temporal question. A test that needs another intent calls answerTemporal
// again before it builds.
constexpr std::string_view kNoIntent =
    R"({"intent":"none","applies_to":"unclear","start":null,"end_exclusive":null})";
constexpr std::string_view kRecentIntent =
    R"({"intent":"prefer_recent","applies_to":"item_modified_at","start":null,"end_exclusive":null})";

ChatTurn userTurn(std::string text) { return ChatTurn{ChatTurn::Role::user, std::move(text), "", {}}; }
ChatTurn answerTurn(std::string text) {
  return ChatTurn{ChatTurn::Role::assistant, std::move(text), "ctx", {}};
}
// One finished exchange. Passing it to build makes the question a later one of the conversation;
// the default empty list makes it a first one.
const std::vector<ChatTurn> kEarlierTurns{userTurn("What about paddles?"), answerTurn("Paddles [#1].")};

// Keeps the order and any duplicates, so a comparison also checks the order in which the sources
// were numbered.
Ids itemIdsOf(const std::vector<ChatCitation>& citations) {
  Ids ids;
  for (const ChatCitation& citation : citations) ids.push_back(citation.itemId);
  return ids;
}

Ids chunkIdsOf(const ChatControllerInternals::Hits& hits) {
  Ids ids;
  for (const auto& hit : hits) ids.push_back(hit.chunkId);
  return ids;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The tests compare with 1, which catches a repeated heading or notice that a plain find
// would miss.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Each test gets its own controller, database and fake server. Within a test, successive builds
// share the controller's session, so an earlier build decides which path a later one takes.
class ChatControllerContextAssemblyTest : public testing_support::ChatContextWorld {
 protected:
  // Building a context sends a chat completion for the temporal plan, so such requests are
  // expected here. With questions embedded as (1, 0), the score given to addChunk is the score
  // that retrieval sees.
  ChatControllerContextAssemblyTest() {
    expectNoChatCompletions = false;
    answerEmbeddingsWithUnitVector();
    answerTemporal(kNoIntent);
  }

  void answerTemporal(std::string_view answer) {
    // The handler outlives this call, so it captures a string of its own; capturing the view could
    // leave it pointing at freed text.
    const std::string text(answer);
    server.setHandler(openrouter_test::kChatPath, [text](const testing_support::FakeRequest&) {
      return FakeReply::json(200, Fake::chatCompletion(text));
    });
  }

  // An absent filter and an empty one differ: nullopt leaves the search unrestricted, while Ids{}
  // is a scope that holds nothing. The items in forced are the ones the question names.
  Bundle build(std::string question, std::int64_t limit = 100, std::optional<Ids> filter = std::nullopt,
               std::optional<Ids> forced = std::nullopt, std::vector<ChatTurn> turns = {}) {
    return drive(Internals::buildContext(*controller, std::move(question), kNamespaces, std::string(kModel),
                                         limit, std::move(filter), std::move(forced), std::move(turns)));
  }

  Internals::SessionState session() { return drive(Internals::sessionState(*controller)); }
  Internals::CitationState citations() { return drive(Internals::citationState(*controller)); }

  // An open session row, so that what a build stores can be read back.
  std::int64_t openSession() {
    const std::int64_t id = drive(controller->recordUserMessage("Start", kNamespaces, "", ""));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_GT(id, 0);
    return id;
  }
  ChatStore::ChatSessionRecord row(std::int64_t id) {
    // Throws when the session was not found, which fails the test instead of comparing an empty
    // record.
    return drive(db->knowledge().chat().loadChatSessionAsync(id)).session.value();
  }

  // Item 1 with a summary and one chunk 11 that every question finds.
  void addSummarisedItem() {
    addItem({.id = 1, .title = "Paddles", .content = "About paddles."});
    addSummary(1, "en", "Paddle summary");
    addChunk(11, 1, 0, "Paddles are long.", 0.9);
  }
};

// Two independent choices are checked in all four combinations. Stored seed chunks choose the
// builder, and earlier turns choose the mode. The session's chunk lists reveal the builder, and
// the presence of "[Summary]" in the text reveals the mode.
TEST_F(ChatControllerContextAssemblyTest, TheTurnsAndTheSeedChunksChooseTheBuilderAndTheMode) {
  addSummarisedItem();

  // First question: initial builder, mode initial (summaries), its chunks become the seed.
  Bundle bundle = build("Tell me about paddles");
  EXPECT_NE(bundle.context.text.find("[Summary]"), std::string::npos) << bundle.context.text;
  EXPECT_EQ(session().seedChunkIds, (Ids{11}));
  EXPECT_TRUE(session().expansionChunkIds.empty());

  // Second question: follow-up builder (new chunks go to the expansion list), mode followUp.
  bundle = build("And their length?", 100, std::nullopt, std::nullopt, kEarlierTurns);
  EXPECT_EQ(bundle.context.text.find("[Summary]"), std::string::npos) << bundle.context.text;
  EXPECT_EQ(session().seedChunkIds, (Ids{11}));
  // The follow-up search finds chunk 11 again and records it as an expansion, although it is
  // already a seed. The two lists may therefore overlap.
  EXPECT_EQ(session().expansionChunkIds, (Ids{11}));

  // Restored turns without seed chunks: retrieved afresh by the initial builder, in mode followUp.
  drive(Internals::setSessionChunks(*controller, {}, {}));
  bundle = build("Again about paddles", 100, std::nullopt, std::nullopt, kEarlierTurns);
  EXPECT_EQ(bundle.context.text.find("[Summary]"), std::string::npos);
  EXPECT_EQ(session().seedChunkIds, (Ids{11}));
  EXPECT_TRUE(session().expansionChunkIds.empty());

  // Seed chunks without turns: the follow-up builder, in mode initial.
  bundle = build("Paddles once more");
  EXPECT_NE(bundle.context.text.find("[Summary]"), std::string::npos);
  // The list was empty after the previous build, so chunk 11 can only have come from this one.
  EXPECT_EQ(session().expansionChunkIds, (Ids{11}));
  // Chunk 11 is now both seed and expansion, yet it is returned as a single hit.
  EXPECT_EQ(chunkIdsOf(bundle.hits), (Ids{11}));
}

TEST_F(ChatControllerContextAssemblyTest, AFirstQuestionTakesTheSmallerOfItsLimitAndTheSeedBudget) {
  addItem({.id = 1, .title = "Many"});
  // 150 equally good chunks exceed the seed budget of 140, so the counts below come from the
  // limits and not from a shortage of matches.
  for (std::int64_t chunk = 1; chunk <= 150; ++chunk) addChunk(chunk, 1, chunk, "c", 0.9);

  EXPECT_EQ(build("q", 10).hits.size(), 10u);
  // Without this the ten seeds of the first build would send the next question to the follow-up
  // builder, and the seed budget would not be measured.
  drive(Internals::setSessionChunks(*controller, {}, {}));
  EXPECT_EQ(build("q", 500).hits.size(), 140u);
  EXPECT_EQ(session().seedChunkIds.size(), 140u);

  // A follow-up adds at most the expansion budget, whatever the limit.
  drive(Internals::updateContextBudgets(*controller, {140, 5, 90000, 700000}));
  build("more", 500, std::nullopt, std::nullopt, kEarlierTurns);
  EXPECT_EQ(session().expansionChunkIds.size(), 5u);
  EXPECT_EQ(session().seedChunkIds.size(), 140u);
}

TEST_F(ChatControllerContextAssemblyTest, AnEmptyScopeWithoutNamedItemsAnswersAtOnceAndClearsTheStoredState) {
  addSummarisedItem();
  const std::int64_t id = openSession();
  build("Tell me about paddles");
  // Proves that the first build stored something, so the "[]" values below mean cleared and not
  // never written.
  ASSERT_EQ(row(id).contextItemIdsJSON, "[1]");
  const std::size_t embeddings = server.requestCount(openrouter_test::kEmbeddingsPath);
  const std::size_t completions = server.requestCount(openrouter_test::kChatPath);

  const Bundle bundle = build("Anything?", 100, Ids{});
  EXPECT_EQ(bundle.context.text, Internals::noRelevantNotesText());
  EXPECT_TRUE(bundle.context.citations.empty());
  EXPECT_TRUE(bundle.hits.empty());
  // Unchanged counts show that the question was neither embedded nor sent for a temporal plan.
  EXPECT_EQ(server.requestCount(openrouter_test::kEmbeddingsPath), embeddings);
  EXPECT_EQ(server.requestCount(openrouter_test::kChatPath), completions);
  EXPECT_EQ(citations(), Internals::CitationState{});
  EXPECT_TRUE(session().seedChunkIds.empty());
  const ChatStore::ChatSessionRecord stored = row(id);
  EXPECT_EQ(stored.contextItemIdsJSON, "[]");
  EXPECT_EQ(stored.seedChunkIdsJSON, "[]");
  EXPECT_EQ(stored.citationNumbersJSON, "[]");
  EXPECT_EQ(stored.similarityScoresJSON, "[]");
}

TEST_F(ChatControllerContextAssemblyTest, AnEmptyScopeWithNamedItemsGivesOnlyTheirDirectContext) {
  addSummarisedItem();
  addItem({.id = 4, .title = "Named", .content = "Named item text."});
  const Bundle bundle = build("What does it say?", 100, Ids{}, Ids{4});
  // Unlike an empty scope without named items, this question is still embedded and planned once.
  // Chunk 11 would score 0.9 but lies outside the scope, so there are no hits.
  EXPECT_EQ(server.requestCount(openrouter_test::kEmbeddingsPath), 1u);
  EXPECT_EQ(server.requestCount(openrouter_test::kChatPath), 1u);
  EXPECT_TRUE(bundle.hits.empty());
  EXPECT_EQ(itemIdsOf(bundle.context.citations), (Ids{4}));
  EXPECT_NE(bundle.context.text.find("Named item text."), std::string::npos);
  EXPECT_TRUE(session().seedChunkIds.empty());
  EXPECT_EQ(session().sessionExplicitContextItemIds, (Ids{4}));
}

TEST_F(ChatControllerContextAssemblyTest, AScopeWithoutHitsQuotesItsFirstTwentyItemsDirectly) {
  Ids scope;
  // Ids run downwards from 135 to 101, 35 items without chunks. The first twenty of the scope are
  // 135 to 116, so sorting by id before cutting would give a different result.
  for (std::int64_t id = 135; id >= 101; --id) {
    addItem({.id = id, .title = "Item " + std::to_string(id), .content = "Text " + std::to_string(id)});
    scope.push_back(id);
  }
  // A leftover expansion chunk without seeds, so that the empty list checked below shows that the
  // build cleared it.
  drive(Internals::setSessionChunks(*controller, {}, {7}));
  const Bundle bundle = build("Summarise these", 100, scope);
  EXPECT_TRUE(bundle.hits.empty());
  const Ids firstTwenty(scope.begin(), scope.begin() + 20);
  EXPECT_EQ(itemIdsOf(bundle.context.citations), firstTwenty);
  const Internals::CitationState state = citations();
  EXPECT_EQ(state.sessionContextItemIds, std::set<std::int64_t>(firstTwenty.begin(), firstTwenty.end()));
  // Items quoted directly have no retrieval score and are recorded with the full 1.0.
  for (const std::int64_t id : firstTwenty) EXPECT_EQ(state.bestScoreByItemId.at(id), 1.0) << id;
  EXPECT_TRUE(session().seedChunkIds.empty());
  EXPECT_TRUE(session().expansionChunkIds.empty());
  // Not remembered as named items.
  EXPECT_TRUE(session().sessionExplicitContextItemIds.empty());
}

TEST_F(ChatControllerContextAssemblyTest, DirectSourcesComeFirstAndTheirPassagesAreNotQuotedAgain) {
  addItem({.id = 4, .title = "Four", .content = "Four in full."});
  addItem({.id = 9, .title = "Nine", .content = "Nine in full."});
  addItem({.id = 5, .title = "Five", .content = "Five."});
  addChunk(41, 4, 0, "passage of four", 0.9);
  addChunk(91, 9, 0, "passage of nine", 0.8);
  addChunk(51, 5, 0, "passage of five", 0.7);

  const Bundle bundle = build("Compare them", 100, std::nullopt, Ids{4, 9});
  // The chunks of items 4 and 9 score higher than chunk 51, but both items are already quoted in
  // full, so their passages are dropped from the hits.
  EXPECT_EQ(chunkIdsOf(bundle.hits), (Ids{51}));
  EXPECT_EQ(itemIdsOf(bundle.context.citations), (Ids{4, 9, 5}));
  // Numbering runs on across both kinds of source: the direct items take 1 and 2, the retrieved
  // one takes 3.
  EXPECT_EQ(bundle.context.citations[2].index, 3);
  EXPECT_NE(bundle.context.text.find("[#3] Five"), std::string::npos) << bundle.context.text;
  EXPECT_EQ(bundle.context.text.find("passage of four"), std::string::npos);
  // Direct and retrieved sources share one context block, so its heading must not appear a second
  // time.
  EXPECT_EQ(occurrences(bundle.context.text, "### Context"), 1u);
  EXPECT_EQ(session().seedChunkIds, (Ids{51}));
}

TEST_F(ChatControllerContextAssemblyTest, ThePlansNoticeAppearsOnceAndAFollowUpKeepsTheEarlierChunks) {
  ChatTemporalIntent recent;
  recent.intent = ChatTemporalIntent::Kind::preferRecent;
  recent.appliesTo = ChatTemporalIntent::AppliesTo::itemModifiedAt;
  // The expected notice comes from the planner itself, so a change of its wording does not break
  // this test.
  const std::string notice = ChatTemporalIntentExtractor::plan(recent, "Europe/Zurich").notice.value();
  answerTemporal(kRecentIntent);
  addSummarisedItem();
  addItem({.id = 4, .title = "Named", .content = "Named item text."});

  Bundle bundle = build("Latest on paddles", 100, std::nullopt, Ids{4});
  EXPECT_EQ(occurrences(bundle.context.text, notice), 1u) << bundle.context.text;
  // The seed chunk of the first build sends this question to the follow-up builder, so the notice
  // is checked there as well.
  bundle = build("Latest without names");
  EXPECT_EQ(occurrences(bundle.context.text, notice), 1u) << bundle.context.text;

  // Nothing new matches the follow-up; the seed chunk is still quoted.
  server.setHandler(openrouter_test::kEmbeddingsPath, [](const testing_support::FakeRequest& request) {
    return Fake::embeddingsReply(request, [](std::string_view) { return std::vector<float>{-1, 0}; });
  });
  bundle = build("And then?", 100, std::nullopt, std::nullopt, kEarlierTurns);
  EXPECT_EQ(chunkIdsOf(bundle.hits), (Ids{11}));
  EXPECT_NE(bundle.context.text.find("Paddles are long."), std::string::npos);
}

TEST_F(ChatControllerContextAssemblyTest, AFailedEmbeddingCancelsThePlanAndLeavesTheSessionAsItWas) {
  addSummarisedItem();
  const std::int64_t id = openSession();
  build("Tell me about paddles");
  // Taken after a successful build, so the state to be preserved is not empty.
  const Internals::CitationState before = citations();
  const Internals::SessionState sessionBefore = session();
  const ChatStore::ChatSessionRecord rowBefore = row(id);

  FakeGate gate;
  FakeReply held = FakeReply::json(200, Fake::chatCompletion(kNoIntent));
  // The gate comes first in the script and holds the plan's reply back. The embedding therefore
  // fails while the plan is still pending, and there is something to cancel. Both replies are
  // queued only now, so the build above could not use them up.
  held.script.insert(held.script.begin(), FakeReply::Step{FakeReply::Step::Kind::gate, {}, {}, gate});
  server.enqueue(openrouter_test::kChatPath, held);
  server.enqueue(openrouter_test::kEmbeddingsPath, Fake::error(500, "down"));

  std::exception_ptr failure;
  const std::vector<std::string> lines = testing_support::printedLines([&] {
    try {
      build("A new question", 100, std::nullopt, std::nullopt);
    } catch (...) {
      // Kept inside the lambda so that printedLines finishes normally and returns the lines that
      // are examined below.
      failure = std::current_exception();
    }
  });
  // Opened only after the build has failed, so the held reply cannot have completed the plan.
  gate.open();
  EXPECT_TRUE(failure);
  // The cancellation has to reach the network: the client drops the connection of the held request
  // instead of waiting for its reply.
  EXPECT_TRUE(server.waitForClientClosedConnections(1));
  bool cancelled = false;
  for (const std::string& line : lines) cancelled = cancelled || line.ends_with("outcome=cancelled");
  EXPECT_TRUE(cancelled) << testing::PrintToString(lines);
  EXPECT_EQ(citations(), before);
  EXPECT_EQ(session().seedChunkIds, sessionBefore.seedChunkIds);
  EXPECT_EQ(session().expansionChunkIds, sessionBefore.expansionChunkIds);
  const ChatStore::ChatSessionRecord rowAfter = row(id);
  EXPECT_EQ(rowAfter.contextItemIdsJSON, rowBefore.contextItemIdsJSON);
  EXPECT_EQ(rowAfter.citationNumbersJSON, rowBefore.citationNumbersJSON);
  // An unchanged time shows that the row was not written again, even with equal values.
  EXPECT_EQ(rowAfter.updatedAt, rowBefore.updatedAt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
