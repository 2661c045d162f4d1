// The chat controller's history operations over a SQLite file with two Sets: editing the last
// prompt with the rollback of what its turns had added, starting afresh, deleting the open session
// or every Set's sessions, and opening a session of another Set.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/ChatContextWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Internals = ChatControllerInternals;
using Ids = std::vector<std::int64_t>;
using Message = std::tuple<std::string, std::string, std::string>;

const std::vector<std::string> kNamespaces{"ns"};
// Item 2 carries this UUID in the edit test, where the first prompt links to it.
constexpr std::string_view kLinkedUUID = "0a1b2c3d-0000-4000-8000-000000000002";

class ChatControllerHistoryTest : public testing_support::ChatContextWorld {
 protected:
  // Both Sets have to exist before a session is stored, and Set A is made current so that each
  // test starts there.
  ChatControllerHistoryTest() {
    exec("INSERT INTO sets (id, name, created_at) VALUES ('A', 'Alpha', 10), ('B', 'Beta', 20)");
    makeCurrent("A");
  }

  // The current Set is a stored default. It decides which Set a new session belongs to and which
  // sessions are counted or restored, so the tests switch it around their setup steps.
  void makeCurrent(const std::string& setId) { db.defaults().setString("dataSets.currentSetId", setId); }
  ChatStore& chat() { return db->knowledge().chat(); }
  ChatStore::ChatSessionLoad load(std::int64_t id) { return drive(chat().loadChatSessionAsync(id)); }
  // The sessions of both Sets; Set A is current again afterwards.
  std::int64_t sessionCount() {
    // A count covers the current Set alone, so the total needs one count for each Set. Making A
    // current again before the second count also leaves the setting as the tests expect it.
    makeCurrent("B");
    const std::int64_t inB = drive(chat().countChatSessionsAsync());
    makeCurrent("A");
    return inB + drive(chat().countChatSessionsAsync());
  }
  // Moves a session up as a later update would.
  void touchLater(std::int64_t id) {
    // A fixed shift keeps the order by update time independent of how quickly the sessions were
    // stored one after another.
    exec("UPDATE chat_sessions SET updated_at = updated_at + 100 WHERE id = " + std::to_string(id) + ";");
  }

  // Writes through the store and not through the controller, so the controller knows nothing of
  // the session until it restores or loads it. The messages are role, content and citations, in
  // the order of the turns.
  std::int64_t storeSession(Ids contextIds, std::string numbersJSON, std::string metadata,
                            const std::vector<Message>& messages, Ids seed = {}) {
    const std::optional<std::int64_t> id =
        drive(chat().createChatSession(kNamespaces, "m", contextIds, seed, {}, "folder", metadata));
    EXPECT_TRUE(id.has_value());
    // Creating the session takes no citation numbers, so this second write adds them and repeats
    // the other values unchanged.
    drive(chat().updateChatSessionMetadata(*id, kNamespaces, "m", contextIds, seed, {}, "folder", metadata,
                                           std::move(numbersJSON), "[]"));
    for (const auto& [role, content, citations] : messages) {
      EXPECT_TRUE(drive(chat().appendChatMessage(*id, role, content, "", citations)));
    }
    return *id;
  }

  Internals::SessionState session() { return drive(Internals::sessionState(*controller)); }
  Internals::CitationState citations() { return drive(Internals::citationState(*controller)); }
};

TEST_F(ChatControllerHistoryTest, EditingTheLastPromptKeepsTheSeedAndRebuildsTheRestFromTheRemainingTurns) {
  for (const std::int64_t id : {1, 3, 4}) addItem({.id = id});
  addItem({.id = 2, .stableUUID = std::string(kLinkedUUID)});
  // Chunk 10 belongs to item 1 and is the session's seed, which ties that item to the session
  // independently of any turn.
  addChunk(10, 1, 0, "seed chunk", 0.6);
  // Before the edit four items are numbered 1 to 4, and items 2 and 4 are explicit. The first
  // prompt links to item 2, while items 3 and 4 are cited by the second answer alone.
  const std::int64_t id =
      storeSession({1, 2, 3, 4}, "[[1,1],[2,2],[3,3],[4,4]]", R"({"explicitItemIds":[2,4]})",
                   {{"user", "Look at quorvel://item/" + std::string(kLinkedUUID), "[]"},
                    {"assistant", "A [#1]", R"([{"index":1,"itemId":1,"title":""}])"},
                    {"user", "And item four?", "[]"},
                    {"assistant", "B [#3] [#4]",
                     R"([{"index":3,"itemId":3,"title":""},{"index":4,"itemId":4,"title":""}])"}},
                   {10});

  // This is the first use of the controller, so the call has to restore the stored session before
  // it can cut it. The result counts turns: the second prompt and its answer.
  EXPECT_EQ(drive(controller->deleteTurnsFromLastUser(kNamespaces)), 2);
  EXPECT_EQ(drive(Internals::turns(*controller)).size(), 2u);
  // The messages go from the database as well, not just from memory.
  EXPECT_EQ(load(id).messages.size(), 2u);
  const Internals::SessionState state = session();
  EXPECT_EQ(state.seedChunkIds, (Ids{10}));
  // Item 4 was explicit too, but no remaining prompt links to it, so it is forgotten here and in
  // the mirrored metadata.
  EXPECT_EQ(state.sessionExplicitContextItemIds, (Ids{2}));
  EXPECT_EQ(nlohmann::json::parse(state.sessionContextMetadataJSON),
            (nlohmann::json{{"explicitItemIds", {2}}}));
  const Internals::CitationState numbers = citations();
  // Item 1 stays through the seed chunk and the first answer, and item 2 through its link. Items 3
  // and 4 had nothing but the removed turns.
  EXPECT_EQ(numbers.sessionContextItemIds, (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(numbers.citationNumberByItemId, (std::map<std::int64_t, std::int64_t>{{1, 1}, {2, 2}}));
  // The counter goes back from 5 to 3, so the next new source takes the number that item 3 has
  // given up.
  EXPECT_EQ(numbers.citationNextNumber, 3);
  // The seed item's score is the one its chunk comes back with.
  EXPECT_EQ(numbers.bestScoreByItemId.count(1), 1u);
  // An explicit item comes back at full score.
  EXPECT_EQ(numbers.bestScoreByItemId.at(2), 1.0);
  // The stored row has to match the memory, otherwise a later restore would bring items 3 and 4
  // back.
  const ChatStore::ChatSessionRecord row = load(id).session.value();
  EXPECT_EQ(row.contextItemIdsJSON, "[1,2]");
  EXPECT_EQ(row.citationNumbersJSON, "[[1,1],[2,2]]");

  // Nothing but the first prompt and its answer is left to remove once more; then no user turn.
  EXPECT_EQ(drive(controller->deleteTurnsFromLastUser(kNamespaces)), 2);
  // With no user turn left the call removes nothing and returns 0.
  EXPECT_EQ(drive(controller->deleteTurnsFromLastUser(kNamespaces)), 0);
}

TEST_F(ChatControllerHistoryTest, ANewSessionIsEmptyAndStoredOnlyWithItsFirstMessage) {
  const std::int64_t old = storeSession({5}, "[[5,1]]", "{}", {{"user", "Old", "[]"}});
  // This read makes the controller restore the stored session. Without it the empty results below
  // would say nothing about clearing.
  EXPECT_EQ(drive(controller->currentContextItemIds()), (Ids{5}));

  drive(controller->startNewSession());
  EXPECT_TRUE(drive(controller->currentContextItemIds()).empty());
  EXPECT_TRUE(drive(controller->currentSimilarityScoresByItemId()).empty());
  EXPECT_FALSE(drive(controller->currentSessionRecord()));
  EXPECT_TRUE(drive(controller->currentRestoreSnapshot()).history.empty());
  // The old session stays stored, and starting afresh has written no row.
  EXPECT_EQ(sessionCount(), 1);

  // The first message creates the row, which raises the count from 1 to 2 and makes the new
  // session the current one.
  const std::int64_t fresh = drive(controller->recordUserMessage("New", kNamespaces, "", ""));
  EXPECT_NE(fresh, old);
  EXPECT_EQ(sessionCount(), 2);
  EXPECT_EQ(drive(controller->currentSessionRecord()).value().id, fresh);
}

TEST_F(ChatControllerHistoryTest, DeletingTheOpenSessionRestoresTheNewestRemainingOne) {
  const std::int64_t oldest = storeSession({4}, "[[4,1]]", "{}", {{"user", "Oldest", "[]"}});
  const std::int64_t older = storeSession({5}, "[[5,1]]", "{}", {{"user", "Older", "[]"}});
  // Together with the larger shift below, this fixes the order by update time as newer, older,
  // oldest.
  touchLater(older);
  const std::int64_t newer = storeSession({6}, "[[6,1]]", "{}", {{"user", "Newer", "[]"}});
  exec("UPDATE chat_sessions SET updated_at = updated_at + 200 WHERE id = " + std::to_string(newer) + ";");
  // Restoring picks the session updated last, which is the one with item 6.
  EXPECT_EQ(drive(controller->currentContextItemIds()), (Ids{6}));

  // Another session goes without touching the open one.
  drive(controller->deleteSession(oldest));
  EXPECT_EQ(session().currentSessionId, newer);
  EXPECT_TRUE(session().historyLoaded);

  drive(controller->deleteSession(newer));
  // Deleting the open session just resets the controller. The next read restores another session,
  // so these two checks must come before the call that asks for the context items.
  EXPECT_FALSE(session().historyLoaded);
  EXPECT_EQ(session().currentSessionId, std::nullopt);
  // The remaining session is loaded by this read, and the id checked next proves which one it was.
  EXPECT_EQ(drive(controller->currentContextItemIds()), (Ids{5}));
  EXPECT_EQ(session().currentSessionId, older);
}

TEST_F(ChatControllerHistoryTest, DeletingEverythingRemovesEverySetsSessionsAndLeavesTheControllerFresh) {
  storeSession({5}, "[]", "{}", {{"user", "In A", "[]"}});
  makeCurrent("B");
  storeSession({6}, "[]", "{}", {{"user", "In B", "[]"}});
  makeCurrent("A");
  // Opens Set A's session, so the deletion has both stored rows and loaded state to remove.
  EXPECT_EQ(drive(controller->currentContextItemIds()), (Ids{5}));

  drive(controller->deleteAllSessions());
  EXPECT_EQ(sessionCount(), 0);
  // A session stored afterwards is not restored: the controller stays fresh.
  storeSession({7}, "[]", "{}", {{"user", "Later", "[]"}});
  // This differs from deleting a single open session, after which the next read restores the
  // newest one left.
  EXPECT_TRUE(drive(controller->currentContextItemIds()).empty());
  EXPECT_FALSE(drive(controller->currentSessionRecord()));
}

TEST_F(ChatControllerHistoryTest, ASessionOfAnotherSetDoesNotOpen) {
  makeCurrent("B");
  const std::int64_t inB = storeSession({6}, "[]", "{}", {{"user", "In B", "[]"}});
  makeCurrent("A");
  const std::int64_t inA = storeSession({5}, "[[5,1]]", "{}", {{"user", "In A", "[]"}});
  // Set B's session is now the more recently updated one, yet the next read restores item 5:
  // restoring looks at the current Set alone.
  touchLater(inB);
  EXPECT_EQ(drive(controller->currentContextItemIds()), (Ids{5}));

  // A refused session gives no turns and no record, and the checks that follow show that the open
  // session keeps its id, its turn and its items.
  const auto [turns, record] = drive(controller->loadSession(inB));
  EXPECT_TRUE(turns.empty());
  EXPECT_FALSE(record);
  EXPECT_EQ(session().currentSessionId, inA);
  EXPECT_EQ(session().turnCount, 1u);
  EXPECT_EQ(drive(controller->currentContextItemIds()), (Ids{5}));

  // One of the current Set opens and replaces the open session.
  drive(controller->startNewSession());
  // The controller was emptied just before, so the turn, the record and item 5 can come only from
  // this load.
  const auto [opened, openedRecord] = drive(controller->loadSession(inA));
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_TRUE(openedRecord);
  EXPECT_EQ(session().currentSessionId, inA);
  EXPECT_EQ(drive(controller->currentContextItemIds()), (Ids{5}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
