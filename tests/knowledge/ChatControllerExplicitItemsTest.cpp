// The chat controller's explicit context items: remembering named items with the context metadata
// mirroring them, the score and membership a direct context gives its items, follow-up chunks
// newest first within the expansion limit, and the items that user prompts link to, resolved over
// a SQLite file with alias rows and two sources.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "knowledge/ChatContextWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Internals = ChatControllerInternals;
using Hit = ChatControllerInternals::Hit;
using Ids = std::vector<std::int64_t>;

// The UUIDs in this group share all but their last digits, so an item is found only by comparing
// the whole text. They contain hex letters, which gives the capitals test below something to
// change.
constexpr std::string_view kUUIDX = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view kUUIDY = "0a1b2c3d-0000-4000-8000-00000000000b";
constexpr std::string_view kUUIDOther = "0a1b2c3d-0000-4000-8000-00000000000c";
constexpr std::string_view kAlias = "0a1b2c3d-0000-4000-8000-0000000000aa";
// Never stored as an item or as an alias, so a link to it resolves to nothing.
constexpr std::string_view kUnknown = "0a1b2c3d-0000-4000-8000-0000000000ff";

// The item id defaults to 1 because the expansion checks look at chunk ids alone; content and
// score play no part in them.
Hit hit(std::int64_t chunkId, std::int64_t itemId = 1) { return Hit{chunkId, itemId, "c", 0.5, ""}; }

ChatTurn userTurn(std::string text) { return ChatTurn{ChatTurn::Role::user, std::move(text), "", {}}; }
ChatTurn answerTurn(std::string text) {
  return ChatTurn{ChatTurn::Role::assistant, std::move(text), "ctx", {}};
}

// The scheme is a parameter because links under several schemes have to reach the same item; the
// path and the UUID are what identify it.
std::string link(std::string_view uuid, std::string_view scheme = "quorvel") {
  return std::string(scheme) + "://item/" + std::string(uuid);
}

class ChatControllerExplicitItemsTest : public testing_support::ChatContextWorld {
 protected:
  Internals::SessionState session() { return drive(Internals::sessionState(*controller)); }

  void remember(Ids ids) { drive(Internals::rememberExplicitContextItemIds(*controller, std::move(ids))); }

  // Sets the seed to empty and the expansion to the given list before the hits are integrated.
  // Each call therefore starts from its own state, and several cases can follow one another in one
  // test.
  Ids expansionAfter(Ids expansion, std::vector<Hit> hits) {
    drive(Internals::setSessionChunks(*controller, {}, std::move(expansion)));
    drive(Internals::integrateExpansionChunkIds(*controller, std::move(hits)));
    return session().expansionChunkIds;
  }

  // Replaces the controller's turns first, since the lookup reads the transcript held by the
  // controller and not an argument. An empty namespace list sets no limit.
  Ids linkedItems(std::vector<ChatTurn> turns, std::vector<std::string> namespaces) {
    drive(Internals::setTurns(*controller, std::move(turns)));
    return drive(Internals::explicitContextItemIdsReferencedByTranscript(*controller, std::move(namespaces)));
  }
};

TEST_F(ChatControllerExplicitItemsTest, RememberedItemsAreCleanedAppendedAndMirroredInTheMetadata) {
  drive(Internals::setSessionMetadata(*controller, {3}, R"({"explicitItemIds":[3],"scope":"day"})"));
  // Of the five ids only the first 5 is new: 0 and -2 are not positive, 3 is already remembered
  // and the second 5 is a repeat. It is appended after 3, which gives {3, 5}.
  remember({5, 0, 3, 5, -2});
  EXPECT_EQ(session().sessionExplicitContextItemIds, (Ids{3, 5}));
  // Compared as parsed JSON, so key order and spacing do not matter here. The unrelated "scope"
  // key has to survive the rewrite.
  EXPECT_EQ(nlohmann::json::parse(session().sessionContextMetadataJSON),
            (nlohmann::json{{"explicitItemIds", {3, 5}}, {"scope", "day"}}));

  // Nothing new: the metadata text stays exactly as it was, spacing and all.
  const std::string spaced = R"({ "scope" : "day", "explicitItemIds" : [3, 5] })";
  // The spaces in this text would vanish if it were parsed and written again, so the plain string
  // comparison below detects any rewrite, even one that keeps the same values.
  drive(Internals::setSessionMetadata(*controller, {3, 5}, spaced));
  remember({5, 3, 0, -7});
  remember({});
  EXPECT_EQ(session().sessionContextMetadataJSON, spaced);
  EXPECT_EQ(session().sessionExplicitContextItemIds, (Ids{3, 5}));

  // From an empty session the metadata gains the key.
  drive(Internals::setSessionMetadata(*controller, {}, "{}"));
  remember({8});
  EXPECT_EQ(session().sessionContextMetadataJSON, R"({"explicitItemIds":[8]})");
}

TEST_F(ChatControllerExplicitItemsTest, ADirectContextPutsItsItemsInTheSessionAtLeastAtFullScore) {
  Internals::CitationState state;
  state.sessionContextItemIds = {2};
  // One item for each case: 9 scores below 1, 5 scores above 1, and 2 belongs to the session but
  // not to the direct context registered next.
  state.bestScoreByItemId = {{9, 0.42}, {5, 1.3}, {2, 0.7}};
  drive(Internals::setCitationState(*controller, state));

  DirectContextFormattingResult result;
  // Item 4 has no score yet and gets 1.0, item 9 rises from 0.42 to 1.0, and item 5 keeps its 1.3
  // because full score is a lower bound, not a fixed value. Item 2 is not listed and stays at 0.7.
  result.usedIds = {4, 9, 5};
  drive(Internals::registerDirectContext(*controller, result));
  const Internals::CitationState after = drive(Internals::citationState(*controller));
  EXPECT_EQ(after.sessionContextItemIds, (std::set<std::int64_t>{2, 4, 5, 9}));
  EXPECT_EQ(after.bestScoreByItemId,
            (std::map<std::int64_t, double>{{2, 0.7}, {4, 1.0}, {5, 1.3}, {9, 1.0}}));

  // A context without used items must leave the whole citation state as it was, so the complete
  // structure is compared.
  drive(Internals::registerDirectContext(*controller, DirectContextFormattingResult{}));
  EXPECT_EQ(drive(Internals::citationState(*controller)), after);
}

TEST_F(ChatControllerExplicitItemsTest, FollowUpChunksComeFirstAndTheOldestFallOffAtTheLimit) {
  // The 3 among these budgets is the expansion limit that the cases below run into.
  drive(Internals::updateContextBudgets(*controller, {140, 3, 90000, 700000}));
  // Chunk 2 is already in the expansion, so it takes its place among the new hits and does not
  // appear twice. The full order would be 7, 2, 8, 1, and the cut to three drops 1.
  EXPECT_EQ(expansionAfter({1, 2}, {hit(7), hit(2), hit(8)}), (Ids{7, 2, 8}));
  EXPECT_EQ(expansionAfter({1, 2}, {hit(9)}), (Ids{9, 1, 2}));
  // Duplicates are judged by chunk id: chunk 9 arrives under two item ids and is still added once.
  EXPECT_EQ(expansionAfter({1, 2}, {hit(9, 1), hit(9, 4)}), (Ids{9, 1, 2}));
  EXPECT_EQ(expansionAfter({1, 2}, {}), (Ids{1, 2}));
  // The limit also shortens a list that was already too long: 5, 1, 2, 3, 4 is cut to its first
  // three.
  EXPECT_EQ(expansionAfter({1, 2, 3, 4}, {hit(5)}), (Ids{5, 1, 2}));
}

TEST_F(ChatControllerExplicitItemsTest, OnlyUserPromptsMakeLinkedItemsExplicit) {
  addItem({.id = 1, .stableUUID = std::string(kUUIDX)});
  addItem({.id = 2, .stableUUID = std::string(kUUIDY)});
  // This item sits in the second source, so a namespace filter can separate it from items 1 and 2.
  addItem({.id = 3, .stableUUID = std::string(kUUIDOther), .sourceId = 2});
  addAlias(kAlias, 3);

  // The same item twice (once in capitals, under another scheme); the answer's link is ignored.
  std::string upper(kUUIDX);
  // The cast to unsigned char comes first because std::toupper is undefined for a negative char
  // value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<ChatTurn> turns{userTurn("Compare " + link(kUUIDX) + " with " + link(upper, "tessaro")),
                                    answerTurn("See " + link(kUUIDY))};
  // Item 1 is linked twice but listed once. Item 2 is linked from the answer alone and therefore
  // stays out.
  EXPECT_EQ(linkedItems(turns, {}), (Ids{1}));

  // An alias finds its item; unknown links are skipped without a message.
  const std::vector<ChatTurn> withAlias{userTurn(link(kUnknown) + " " + link(kAlias, "zel-qiv")),
                                        userTurn(link(kUUIDY) + " and again " + link(kAlias))};
  // The order is that of first appearance in the prompts: the unknown link is skipped, the alias
  // gives 3, then 2 follows, and the second alias link adds nothing. Blank namespaces are ignored,
  // so this list sets no limit, like an empty one.
  EXPECT_EQ(linkedItems(withAlias, {" ", ""}), (Ids{3, 2}));
  // Outside the allowed namespaces an item is skipped.
  EXPECT_EQ(linkedItems(withAlias, {" ns\n", " "}), (Ids{2}));
  // With the other source's namespace the outcome is reversed: item 3, found through its alias,
  // stays and item 2 drops out.
  EXPECT_EQ(linkedItems(withAlias, {"other"}), (Ids{3}));
}

TEST_F(ChatControllerExplicitItemsTest, ATranscriptWithoutLinksReadsNothing) {
  // Created before the turns are set, so it also covers the statements of that step.
  testing_support::ReadQueueStatementTrace trace(db);
  // The answer does contain a link, but an answer's link must not cause a lookup. That item is not
  // stored in this test, so the empty list alone would prove little; the statement count is the
  // real check.
  EXPECT_EQ(linkedItems({userTurn("no links here"), answerTurn(link(kUUIDY))}, {"ns"}), Ids{});
  EXPECT_EQ(trace.runCount(), 0u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
