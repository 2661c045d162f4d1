// The chat controller's open session over a SQLite file with two Sets: recording turns creates the
// row once and refreshes its metadata afterwards, the lazy restore brings back the current Set's
// newest session with its numbering, scores and explicit items, legacy answers are given their
// citations and rewritten in the background, a row that cannot be created leaves the chat in
// memory, two callers share one restore, and no question goes into a session of another Set.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/ChatContextWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"
#include "knowledge/chat/ChatSessionStateFormats.h"
#include "platform/Coroutines.h"
#include "support/DriveManualExecutor.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Internals = ChatControllerInternals;
using Ids = std::vector<std::int64_t>;
using Record = ChatStore::ChatSessionRecord;

// Used both when a test stores a session directly and when the controller records a message, so
// the two routes name the same namespaces.
const std::vector<std::string> kNamespaces{"ns"};

// Compares line endings, so whatever is printed in front of the message does not matter. An empty
// list gives false.
bool hasLineEndingWith(const std::vector<std::string>& lines, std::string_view tail) {
  for (const std::string& line : lines) {
    if (line.ends_with(tail)) return true;
  }
  return false;
}
// The model id a row gets when a message is recorded without naming one; the restore test also
// hands it back when it persists metadata itself.
constexpr std::string_view kDefaultModel = "openrouter:google/gemini-3.1-flash-lite|max";

// The tests reach the data by two routes: through the controller, and through the store or plain
// SQL on the same file, so what is in memory can be checked against what was written. The
// controller restores lazily, so a session that is meant to be restored has to be stored, and its
// Set made current, before the first controller call that loads the history.
class ChatControllerSessionStateTest : public testing_support::ChatContextWorld {
 protected:
  // The current Set lives in the defaults and not in the table, so the two rows alone would not
  // select one.
  ChatControllerSessionStateTest() {
    exec("INSERT INTO sets (id, name, created_at) VALUES ('A', 'Alpha', 10), ('B', 'Beta', 20)");
    makeCurrent("A");
  }

  // Changes the default and nothing else. The controller is not told, so a test that calls this
  // midway checks that the controller notices by itself.
  void makeCurrent(const std::string& setId) { db.defaults().setString("dataSets.currentSetId", setId); }
  ChatStore& chat() { return db->knowledge().chat(); }
  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  std::vector<Record> list() { return drive(chat().listChatSessionsAsync()); }
  ChatStore::ChatSessionLoad load(std::int64_t id) { return drive(chat().loadChatSessionAsync(id)); }

  // Returns the id of the session the message went into, or 0 when no row holds it, as for blank
  // text or a refused insert.
  std::int64_t record(std::string text, std::string type = "", std::string metadata = "") {
    return drive(
        controller->recordUserMessage(std::move(text), kNamespaces, std::move(type), std::move(metadata)));
  }

  // A stored session of the current Set with its state and turns (role, content, citations).
  std::int64_t storeSession(Ids contextIds, std::string numbersJSON, std::string scoresJSON,
                            std::string metadata,
                            const std::vector<std::tuple<std::string, std::string, std::string>>& messages,
                            Ids seed = {}) {
    // The row belongs to whichever Set is current at this moment, so callers switch Sets before
    // calling.
    const std::optional<std::int64_t> id =
        drive(chat().createChatSession(kNamespaces, "m", contextIds, seed, {}, "folder", metadata));
    EXPECT_TRUE(id.has_value());
    // Creation takes no numbering or scores. The update repeats the values given above and adds
    // these two as raw text, which lets a test store an older or unreadable form.
    drive(chat().updateChatSessionMetadata(*id, kNamespaces, "m", contextIds, seed, {}, "folder", metadata,
                                           std::move(numbersJSON), std::move(scoresJSON)));
    // Appended in the given order, which is the order the tests index the restored turns by.
    for (const auto& [role, content, citations] : messages) {
      EXPECT_TRUE(drive(chat().appendChatMessage(*id, role, content, "", citations)));
    }
    return *id;
  }

  // Takes the controller as an argument so that a second one on the same file can be inspected as
  // well.
  Internals::SessionState session(ChatController& which) { return drive(Internals::sessionState(which)); }
  Internals::CitationState citations(ChatController& which) { return drive(Internals::citationState(which)); }
};

TEST_F(ChatControllerSessionStateTest, RecordingCreatesTheRowOnceAndRefreshesItsMetadataAfterwards) {
  // Whitespace trims to nothing, so no row is created and the id is 0.
  EXPECT_EQ(record("  \n"), 0);
  EXPECT_TRUE(list().empty());

  // The state a context build would have left before the first message.
  drive(Internals::ensureHistoryLoaded(*controller));
  // The history was loaded just before, so the lazy restore is over when this state goes in and
  // the first recorded message finds it in place.
  Internals::CitationState state;
  state.sessionContextItemIds = {9, 3};
  state.bestScoreByItemId = {{3, 0.5}, {9, 0.8}};
  drive(Internals::setCitationState(*controller, state));

  // The question is trimmed before it is stored: "Hi " is read back as "Hi".
  const std::int64_t id = record("Hi ");
  ASSERT_GT(id, 0);
  ChatStore::ChatSessionLoad stored = load(id);
  ASSERT_TRUE(stored.session);
  EXPECT_EQ(stored.session->title, "");
  EXPECT_EQ(stored.session->modelId, kDefaultModel);
  EXPECT_EQ(stored.session->contextType, "unknown");
  // Given as 9, 3 above and stored in ascending order.
  EXPECT_EQ(stored.session->contextItemIdsJSON, "[3,9]");
  EXPECT_EQ(stored.session->contextMetadataJSON, "{}");
  ASSERT_EQ(stored.messages.size(), 1u);
  EXPECT_EQ(stored.messages[0].role, "user");
  EXPECT_EQ(stored.messages[0].content, "Hi");
  EXPECT_EQ(stored.messages[0].context, "");
  EXPECT_EQ(stored.messages[0].citationsJSON, "[]");

  // The second message refreshes the same row, numbers and scores included; the metadata keeps
  // the explicit items it named.
  EXPECT_EQ(record("Then?", "folder", R"({"explicitItemIds":[9, 0]})"), id);
  // Unlike a question, an answer is stored as it came, so its trailing space is expected below.
  drive(controller->recordAssistantMessage("Answer [#1] ", "ctx"));
  ASSERT_EQ(list().size(), 1u);
  stored = load(id);
  // Neither item exists: the higher id comes first among undated items.
  EXPECT_EQ(stored.session->citationNumbersJSON, "[[9,1],[3,2]]");
  // The pairs run by item id here, while the numbering above lists 9 before 3.
  EXPECT_EQ(stored.session->similarityScoresJSON, "[[3,0.5],[9,0.8]]");
  EXPECT_EQ(stored.session->contextType, "folder");
  // Compared as parsed JSON so that formatting does not matter. The 0 in the message's metadata is
  // not a usable item id and is dropped, leaving 9.
  EXPECT_EQ(nlohmann::json::parse(stored.session->contextMetadataJSON),
            (nlohmann::json{{"explicitItemIds", {9}}}));
  ASSERT_EQ(stored.messages.size(), 3u);
  EXPECT_EQ(stored.messages[2].role, "assistant");
  EXPECT_EQ(stored.messages[2].content, "Answer [#1] ");
  EXPECT_EQ(stored.messages[2].context, "ctx");
  EXPECT_EQ(session(*controller).sessionExplicitContextItemIds, (Ids{9}));
}

// The open session may stop being one a question can go into while it is open: the current Set
// changed, or its row went (its source was removed). The question then starts a session of the
// current Set and the old one keeps its turns and sources; a session from before Sets stays open.
TEST_F(ChatControllerSessionStateTest, AQuestionNeverGoesIntoASessionOfAnotherSetOrOneThatIsGone) {
  // The change runs between two questions and receives the id of the session the first one opened.
  struct Case {
    std::string name;
    std::function<void(std::int64_t)> change;
    bool staysOpen;
  };
  const std::vector<Case> cases = {
      {"another Set is current", [this](std::int64_t) { makeCurrent("B"); }, false},
      {"the row is gone", [this](std::int64_t id) { drive(chat().deleteChatSession(id)); }, false},
      {"a session from before Sets",
       [this](std::int64_t id) {
         // A NULL Set marks a session from before Sets, which belongs to no other Set and so may
         // go on.
         exec("UPDATE chat_sessions SET set_id = NULL WHERE id = " + std::to_string(id));
       },
       true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // The cases share one database, and the first leaves B current. Going back to A, emptying the
    // store and building a new controller keeps an earlier case's open session out of the next.
    makeCurrent("A");
    drive(chat().deleteAllChatSessions());
    controller = std::make_shared<ChatController>(controllerOptions());
    const std::int64_t first = record("First");
    ASSERT_GT(first, 0);
    // Read before the change, so that a later rewrite of the old row's sources would show.
    const std::string sourcesBefore =
        query("SELECT source_ids_json FROM chat_sessions WHERE id = " + std::to_string(first));
    each.change(first);

    const std::int64_t next = record("Next");
    ASSERT_GT(next, 0);
    // One check covers both outcomes: the same id when the session stays open, a different one
    // when it does not.
    EXPECT_EQ(next == first, each.staysOpen);
    EXPECT_EQ(session(*controller).currentSessionId, std::optional<std::int64_t>(next));
    // A session that stays open holds "First" and "Next", so 2. A new one begins with "Next"
    // alone, so 1.
    EXPECT_EQ(session(*controller).turnCount, each.staysOpen ? 2u : 1u);
    if (!each.staysOpen) {
      // The expected Set is read from the defaults because it differs by case: B after the switch,
      // still A after the deletion.
      EXPECT_EQ(query("SELECT set_id FROM chat_sessions WHERE id = " + std::to_string(next)),
                db.defaults().string("dataSets.currentSetId").value_or(""));
      // "First" on its own shows that the second question was not added to the old session. With
      // the row deleted no messages are left, and group_concat over none is NULL, which reads as
      // empty text.
      EXPECT_EQ(query("SELECT group_concat(content, '|') FROM chat_messages WHERE session_id = " +
                      std::to_string(first)),
                each.name == "the row is gone" ? "" : "First");
      // A deleted row has no sources left to compare.
      if (each.name != "the row is gone") {
        EXPECT_EQ(query("SELECT source_ids_json FROM chat_sessions WHERE id = " + std::to_string(first)),
                  sourcesBefore);
      }
    }
  }
}

// The numbering is stored here as an object with the item ids as string keys. The answer's own
// citation list is empty, so its markers are resolved through that numbering: [#1] is item 3 and
// [#2] is item 7.
TEST_F(ChatControllerSessionStateTest, AnswersWithoutCitationsTakeThemFromTheNumberingAndAreRewritten) {
  const std::int64_t id = storeSession({3, 7}, R"({"7":2,"3":1})", "[]", "{}",
                                       {{"user", "Q", "[]"}, {"assistant", "A [#1] and [#2]", "[]"}});
  // This is the first controller call, so it is the one that runs the restore.
  const ChatRestoreSnapshot snapshot = drive(controller->currentRestoreSnapshot());
  ASSERT_EQ(snapshot.history.size(), 2u);
  EXPECT_EQ(snapshot.history[1].citations,
            (std::vector<ChatCitation>{{1, 3, "", std::nullopt}, {2, 7, "", std::nullopt}}));
  EXPECT_EQ(snapshot.citationNumbers, (std::map<std::int64_t, std::int64_t>{{3, 1}, {7, 2}}));

  // The rewrite is a task of its own. Without waiting for it to complete, the row could still be
  // read with its empty list.
  const platform::TaskHandle rewrite = drive(Internals::legacyRewriteTask(*controller));
  drive(rewrite.completion());
  EXPECT_EQ(
      nlohmann::json::parse(load(id).messages[1].citationsJSON),
      nlohmann::json::parse(R"([{"index":1,"itemId":3,"title":""},{"index":2,"itemId":7,"title":""}])"));
}

TEST_F(ChatControllerSessionStateTest, ANewControllerRestoresTheCurrentSetsNewestSession) {
  // The numbers run against the id order, so a restore that renumbered the items instead of
  // reading them would be caught. The explicit ids hold a duplicate and a negative value to be
  // filtered out, and "scope" is a key that has to survive.
  const std::int64_t inA =
      storeSession({4, 5}, "[[4,2],[5,1]]", "[[4,0.25],[5,0.75]]",
                   R"({"explicitItemIds":[5,5,-1],"scope":"x"})", {{"user", "in A", "[]"}}, {40, 41});
  // A newer session of Set B is not the current Set's.
  makeCurrent("B");
  // Stored last, so without the filter by Set this session would be the one restored.
  storeSession({8}, "[[8,1]]", "[]", "{}", {{"user", "in B", "[]"}});
  makeCurrent("A");

  // A is current again before this first call, which is when the session is chosen.
  const ChatRestoreSnapshot snapshot = drive(controller->currentRestoreSnapshot());
  ASSERT_TRUE(snapshot.sessionRecord);
  EXPECT_EQ(snapshot.sessionRecord->id, inA);
  ASSERT_EQ(snapshot.history.size(), 1u);
  EXPECT_EQ(snapshot.history[0].text, "in A");
  EXPECT_EQ(snapshot.contextItemIds, (Ids{4, 5}));
  EXPECT_EQ(snapshot.citationNumbers, (std::map<std::int64_t, std::int64_t>{{4, 2}, {5, 1}}));
  EXPECT_EQ(snapshot.similarityScoresByItemId, (std::map<std::int64_t, double>{{4, 0.25}, {5, 0.75}}));
  const Internals::SessionState state = session(*controller);
  EXPECT_EQ(state.currentSessionId, inA);
  EXPECT_EQ(state.seedChunkIds, (Ids{40, 41}));
  EXPECT_EQ(state.sessionExplicitContextItemIds, (Ids{5}));
  // The cleaned id list replaces the stored one inside the metadata: 5, 5, -1 becomes 5, and the
  // other key stays.
  EXPECT_EQ(nlohmann::json::parse(state.sessionContextMetadataJSON),
            (nlohmann::json{{"explicitItemIds", {5}}, {"scope", "x"}}));
  // One past the highest restored number, which is 2.
  EXPECT_EQ(citations(*controller).citationNextNumber, 3);

  // What this controller writes, a second one on the same file reads back.
  drive(Internals::persistSessionMetadata(*controller, kNamespaces, std::string(kDefaultModel)));
  // It shares no memory with the first controller, so whatever it reports was read from the file.
  auto second = std::make_shared<ChatController>(controllerOptions());
  EXPECT_EQ(drive(second->currentContextItemIds()), (Ids{4, 5}));
  EXPECT_EQ(citations(*second), citations(*controller));
  EXPECT_EQ(session(*second).sessionExplicitContextItemIds, (Ids{5}));
}

TEST_F(ChatControllerSessionStateTest, AnUnreadableNumberingIsRebuiltFromTheTurnsCitations) {
  // The context holds 5 and 6, but the answer cites just item 5, under number 4.
  storeSession({5, 6}, "not json", "[]", "{}",
               {{"user", "Q", "[]"}, {"assistant", "A [#4]", R"([{"index":4,"itemId":5,"title":"t"}])"}});
  drive(Internals::ensureHistoryLoaded(*controller));
  const Internals::CitationState state = citations(*controller);
  // 5 keeps the number its answer cited; 6 takes the next one when the context is numbered.
  EXPECT_EQ(state.citationNumberByItemId, (std::map<std::int64_t, std::int64_t>{{5, 4}, {6, 5}}));
  // 5 holds 4 and 6 was given 5, so the next free number is 6.
  EXPECT_EQ(state.citationNextNumber, 6);
}

TEST_F(ChatControllerSessionStateTest, UnknownRolesAreSkippedAndAtMost512ContextItemsComeBack) {
  Ids many;
  // One id more than comes back, so the limit itself is exercised.
  for (std::int64_t id = 1; id <= 513; ++id) many.push_back(id);
  const std::int64_t id = storeSession(many, "[]", "[]", "{}", {{"user", "Q", "[]"}});
  // The table's check on roles would refuse 'system', so checking is off for this one insert and
  // on again afterwards.
  exec(
      "PRAGMA ignore_check_constraints = ON; INSERT INTO chat_messages (session_id, role, content) VALUES (" +
      std::to_string(id) + ", 'system', 'S'); PRAGMA ignore_check_constraints = OFF;");
  // Added after the unknown role, to show that the restore carries on past a message it skips.
  EXPECT_TRUE(drive(chat().appendChatMessage(id, "assistant", "A", "", "[]")));

  std::vector<std::int64_t> restored;
  // The warning is printed while restoring, so the call that triggers the restore has to run
  // inside the capture.
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { restored = drive(controller->currentContextItemIds()); });
  EXPECT_EQ(restored.size(), 512u);
  // Ids 1 to 512 remain in order, and it is the last one, 513, that is cut.
  EXPECT_EQ(restored.back(), 512);
  EXPECT_TRUE(hasLineEndingWith(lines, ".chat - ⚠️ Skipping chat message with unknown role 'system'"));
  const std::vector<ChatTurn> turns = drive(Internals::turns(*controller));
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].text, "A");
}

TEST_F(ChatControllerSessionStateTest, ARowThatCannotBeCreatedLeavesTheChatInMemoryAndIsTriedAgain) {
  // Aborts inserts into the session table alone, so the failure is the creation of the row.
  exec("CREATE TRIGGER refuse_sessions BEFORE INSERT ON chat_sessions BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // Starts at a value the call is not expected to return, so the 0 checked below must come from
  // the call.
  std::int64_t id = -1;
  const std::vector<std::string> lines = testing_support::printedLines([&] { id = record("First"); });
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(hasLineEndingWith(lines, "Failed to create chat session; chat history will not persist"))
      << testing::PrintToString(lines);
  // The turn is kept in memory although no session is open.
  EXPECT_EQ(drive(Internals::turns(*controller)).size(), 1u);
  EXPECT_FALSE(session(*controller).currentSessionId);

  // With the trigger gone, the next message tries again to create the row.
  exec("DROP TRIGGER refuse_sessions;");
  id = record("Second");
  ASSERT_GT(id, 0);
  const ChatStore::ChatSessionLoad stored = load(id);
  // "First" is not written afterwards: the new row holds "Second" alone, while the chat in memory
  // has both turns.
  ASSERT_EQ(stored.messages.size(), 1u);
  EXPECT_EQ(stored.messages[0].content, "Second");
  EXPECT_EQ(drive(Internals::turns(*controller)).size(), 2u);
}

// Recording a message and asking for a snapshot both need the history. If each ran its own
// restore, the later one could drop the turn just recorded.
TEST_F(ChatControllerSessionStateTest, TwoCallersShareOneRestoreAndTheRecordedTurnIsKept) {
  addItem({.id = 3});
  addItem({.id = 4});
  const std::int64_t id =
      storeSession({3, 4}, "[]", "[]", "{}", {{"user", "Q", "[]"}, {"assistant", "A", "[]"}});
  // Every restore says once that it skipped this message, so the warnings count the restores.
  exec(
      "PRAGMA ignore_check_constraints = ON; INSERT INTO chat_messages (session_id, role, content) VALUES (" +
      std::to_string(id) + ", 'system', 'S'); PRAGMA ignore_check_constraints = OFF;");

  // Empty until the matching coroutine has finished, which is what the driving loop below waits
  // for.
  std::optional<std::int64_t> recorded;
  std::optional<ChatRestoreSnapshot> snapshot;
  // The closure is a named local because a coroutine made from a lambda reaches its captures
  // through it, so it must outlive the coroutine.
  auto recording = [&]() -> asio::awaitable<void> {
    recorded = co_await controller->recordUserMessage("More", kNamespaces, "", "");
  };
  auto restoring = [&]() -> asio::awaitable<void> {
    snapshot = co_await controller->currentRestoreSnapshot();
  };
  const std::vector<std::string> lines = testing_support::printedLines([&] {
    // Both callers are started before the loop drives the executor, so that neither has to finish
    // before the other begins.
    platform::coSpawn(main.executor(), recording);
    platform::coSpawn(main.executor(), restoring);
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return recorded && snapshot; }));
  });

  std::size_t restores = 0;
  for (const std::string& line : lines) restores += line.ends_with("unknown role 'system'") ? 1 : 0;
  EXPECT_EQ(restores, 1u);
  EXPECT_EQ(*recorded, id);
  // In memory there are "Q", "A" and "More". The store holds one more, the skipped 'system'
  // message.
  EXPECT_EQ(drive(Internals::turns(*controller)).size(), 3u);
  EXPECT_EQ(load(id).messages.size(), 4u);
  ASSERT_TRUE(snapshot->sessionRecord);
  EXPECT_EQ(snapshot->sessionRecord->id, id);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
