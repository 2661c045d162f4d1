// The chat model's history operations over a scripted engine and a real database: context items
// resolved against the item store (stored ids first, chunk lists only when there are none), the
// snapshot and export title of the open session, opening, deleting one and deleting all sessions
// with their notices, and the thin list, rename and pin calls.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/chat/ChatModel.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "support/ChatTestCollaborators.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::FakeChatEngine;
using testing_support::TestDatabase;
using Record = ChatStore::ChatSessionRecord;

// The answer is the same default-constructed state on each call, so nothing in these tests turns
// on the documentation. The model gets a reference to the fixture's object and must not outlive
// it.
class HistoryReadiness final : public HelpDocsReadinessProviding {
 public:
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness{}; }
};

// Counts the calls that tell of a restored context and records the context items it is given.
class HistoryObserver final : public ChatModelObserver {
 public:
  // Kept out of `lines` on purpose: a test that compares the whole list is not disturbed by a
  // restore call, and one that cares about restores checks this number on its own.
  int restoredCalls = 0;
  std::vector<std::string> lines;

  void chatModelDidUpdateMessages(ChatModelInterface&, const std::vector<ChatMessage>& messages) override {
    lines.push_back("messages " + std::to_string(messages.size()));
  }
  void chatModelDidChangeLoading(ChatModelInterface&, bool loading) override {
    lines.push_back(std::string("loading ") + (loading ? "true" : "false"));
  }
  // Only the presence of the stats is logged, not their values. "stats none" therefore tells that
  // a clearing call reached the observer, which is different from no call at all.
  void chatModelDidUpdateContextStats(ChatModelInterface&,
                                      const std::optional<ChatContextStats>& stats) override {
    lines.push_back(std::string("stats ") + (stats ? "set" : "none"));
  }
  void chatModelDidRestoreContext(ChatModelInterface&, const RestoredContextState&) override {
    ++restoredCalls;
  }
  void chatModelDidUpdateThinkingStates(ChatModelInterface&, const ChatThinkingStates& states) override {
    lines.push_back("thinking " + std::to_string(states.byMessageId.size()));
  }
  void chatModelDidUpdateContextItems(ChatModelInterface&, const std::vector<std::int64_t>& itemIds,
                                      const std::vector<std::int64_t>&,
                                      const std::vector<ChatSemanticCitation>&,
                                      const std::map<std::int64_t, std::int64_t>&,
                                      std::int64_t sessionId) override {
    // Ids are appended one by one in the order given, so order and repeats show in the text. Items
    // 11 and 12 in session 8 give "items 11 12 session 8", and an empty list gives "items session
    // 0" with a single space.
    std::string line = "items";
    for (const std::int64_t id : itemIds) line += " " + std::to_string(id);
    lines.push_back(line + " session " + std::to_string(sessionId));
  }
};

// The using declarations sit in the public section, which makes these base members callable from
// the tests. They set up a state directly that would otherwise need a whole send or restore; no
// behaviour of the base is overridden.
class OpenHistoryModel final : public ChatModel {
 public:
  using ChatModel::ChatModel;
  using ChatModel::setActiveConversationScope;
  using ChatModel::setActiveRestoredContext;
  using ChatModel::setContextStats;
  using ChatModel::setMessages;
  using ChatModel::startInitialHydration;
};

class ChatModelHistoryTest : public testing::Test {
 protected:
  // Setup order matters: the rows exist before the model can look anything up, the model is built
  // and observed on the main queue, and whatever its hydration caused is wiped at the end. Tests
  // can then compare complete call lists and not just their tails.
  ChatModelHistoryTest() {
    // Items 11 and 12 exist, 13 is deleted; chunks 1 to 4 belong to 11, 12, 12 and 13.
    exec(
        "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', 'ns', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, deleted) VALUES"
        " (11, 1, 'a', 'a.md', 'A', 0), (12, 1, 'b', 'b.md', 'B', 0), (13, 1, 'c', 'c.md', 'C', 1);"
        "INSERT INTO chunks(id, item_id, chunk_index, content) VALUES"
        " (1, 11, 0, 'a'), (2, 12, 0, 'b'), (3, 12, 1, 'b2'), (4, 13, 0, 'c');");
    // One text line per notice: the name, then the JSON payload if the notice carries one. A
    // notice without such a payload leaves the bare name, which is the form the test for deleting
    // all sessions expects for the exit notice.
    notices = center.addObserver("", [this](const platform::Notification& notice) {
      std::string line = notice.name;
      if (const auto* payload = notice.payloadAs<nlohmann::json>()) line += " " + payload->dump();
      posted.push_back(line);
    });
    runOnMain([&] {
      ChatModel::Collaborators collaborators = testing_support::chatModelCollaborators(
          engine, db.db(), readiness, center, clock, main, manual.executor());
      model = std::make_shared<OpenHistoryModel>(std::move(collaborators));
      model->startInitialHydration();
      model->addObserver(observer);
    });
    // The first restore after launch has run by now; the tests start after it.
    manual.runUntilIdle();
    // All three records are emptied together, after the executor has gone idle. Clearing earlier
    // would let calls of the initial hydration slip into the first comparison of a test.
    engine->calls.clear();
    observer->lines.clear();
    posted.clear();
  }
  // The model is released on the main queue, where it was made. Draining the executor afterwards
  // lets work that is still queued run while the engine, the database and the other members exist.
  ~ChatModelHistoryTest() override {
    runOnMain([&] { model.reset(); });
    manual.runUntilIdle();
  }

  // The assertion returns from this helper only, so it must be a void function, and a failure is
  // recorded without stopping the calling test. The constructor can use it for the same reason,
  // since a fatal assertion cannot stand in a constructor directly.
  void runOnMain(const std::function<void()>& fn) {
    ASSERT_TRUE(testing_support::runJobOnMainQueue(manual, main, fn));
  }

  // Runs the coroutine on the main queue's executor until it ends and hands back its value. Void
  // operations have their own variant below because there is no value to return.
  template <class T>
  T drive(asio::awaitable<T> operation) {
    return testing_support::driveToEnd(manual, main.executor(), std::move(operation));
  }
  void driveVoid(asio::awaitable<void> operation) {
    testing_support::driveToEnd(manual, main.executor(), std::move(operation));
  }

  // Setup statements go through the database's write queue and not straight to the connection, so
  // they keep to the same path as other writes.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "chat.model.history.test"); });
  }

  // Id lists are JSON text, as the record holds them. With the defaults both chunk lists are
  // empty, so a test that names only item ids leaves nothing to fall back on.
  static Record record(std::int64_t id, std::string itemIds, std::string seed = "[]",
                       std::string expansion = "[]") {
    Record made;
    made.id = id;
    made.contextItemIdsJSON = std::move(itemIds);
    made.seedChunkIdsJSON = std::move(seed);
    made.expansionChunkIdsJSON = std::move(expansion);
    made.contextType = "all";
    made.contextMetadataJSON = "{}";
    return made;
  }
  // The context gets a marker text that no test expects in a rebuilt message; only role, text and
  // citations are compared after a session is opened.
  static ChatTurn turn(ChatTurn::Role role, std::string text, std::vector<ChatCitation> citations = {}) {
    ChatTurn made;
    made.role = role;
    made.text = std::move(text);
    made.context = "context not carried";
    made.citations = std::move(citations);
    return made;
  }
  // Finality, timestamp and citations stay at their defaults. The caller picks the id, which lets
  // a test show later that a rebuild replaced it.
  static ChatMessage message(std::string id, ChatRole role, std::string content) {
    ChatMessage made;
    made.id = std::move(id);
    made.role = role;
    made.content = std::move(content);
    return made;
  }

  // Declaration order is a rule here: the main queue and the clock are built from this executor,
  // so it must come first and is destroyed after them. The model stands last and goes before
  // everything it refers to.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  platform::NotificationCenter::Observation notices;
  std::vector<std::string> posted;
  TestDatabase db;
  HistoryReadiness readiness;
  std::shared_ptr<FakeChatEngine> engine = std::make_shared<FakeChatEngine>();
  std::shared_ptr<HistoryObserver> observer = std::make_shared<HistoryObserver>();
  std::shared_ptr<OpenHistoryModel> model;
};

// Each case swaps the engine's record and asks the same model again, so the result must follow the
// current record and not one remembered from the case before.
TEST_F(ChatModelHistoryTest, ContextItemsResolveAgainstTheItemStore) {
  struct Case {
    const char* name;
    std::optional<Record> record;
    std::vector<std::int64_t> expected;
  };
  // Worked cases: of 12, 99, 11, 12, 13 the id 99 has no row and 13 is deleted, which leaves 12,
  // 11, 12. Seed chunks 1 and 2 followed by expansion chunks 2, 3 and 4 lead to items 11, 12, 12,
  // 12 and 13; repeats and the deleted item drop out, leaving 11, 12.
  const Case cases[] = {
      {"no record", std::nullopt, {}},
      {"stored ids keep their order and repeats, deleted and unknown ones dropped",
       record(5, "[12, 99, 11, 12, 13]"),
       {12, 11, 12}},
      {"empty id list falls back to seed then expansion chunks, each item once",
       record(5, "[]", "[1, 2]", "[2, 3, 4]"),
       {11, 12}},
      {"stored ids all deleted: the chunk lists are not consulted", record(5, "[13]", "[1, 2]"), {}},
      {"no ids and no chunks", record(5, "[]"), {}},
      {"chunks that no longer exist", record(5, "[]", "[40]"), {}},
  };
  for (const Case& each : cases) {
    // Assigning the optional also removes the record of the previous case when this one has none.
    engine->sessionRecord = each.record;
    const SessionRestoreSnapshot snapshot = drive(model->currentSessionRestoreSnapshot());
    EXPECT_EQ(snapshot.itemIds, each.expected) << each.name;
  }
}

TEST_F(ChatModelHistoryTest, SnapshotReadsTheOpenSessionAndChangesNothing) {
  engine->history = {turn(ChatTurn::Role::user, "q")};
  engine->citationNumbers = {{11, 1}};
  engine->similarityScores = {{11, 0.5}};
  struct Case {
    std::optional<std::string> storedType;
    ChatSessionContextType expected;
  };
  // The stored type is trimmed before it is matched, so " day \n" still reads as day. A word that
  // is not a known type and a missing record both end as unknown and not as an error.
  const Case cases[] = {{" day \n", ChatSessionContextType::day},
                        {"weird", ChatSessionContextType::unknown},
                        {"", ChatSessionContextType::unknown},
                        {std::nullopt, ChatSessionContextType::unknown}};
  for (const Case& each : cases) {
    // The exact call list is compared in each round, so the calls of the previous round must go
    // first.
    engine->calls.clear();
    engine->sessionRecord.reset();
    if (each.storedType) {
      engine->sessionRecord = record(42, "[11]");
      engine->sessionRecord->contextType = *each.storedType;
    }
    const SessionRestoreSnapshot snapshot = drive(model->currentSessionRestoreSnapshot());
    EXPECT_EQ(snapshot.contextType, each.expected) << each.storedType.value_or("(none)");
    // The session id comes from the record; without a record it is 0, even though the history
    // still has a message in it.
    EXPECT_EQ(snapshot.sessionId, each.storedType ? 42 : 0);
    EXPECT_TRUE(snapshot.hasMessages);
    EXPECT_EQ(snapshot.citationNumbers, (std::map<std::int64_t, std::int64_t>{{11, 1}}));
    EXPECT_EQ(snapshot.similarityScoresByItemId, (std::map<std::int64_t, double>{{11, 0.5}}));
    // Four reads, each made once and in this order, and no call that changes the engine. An added
    // or repeated engine call in the snapshot shows up here.
    EXPECT_EQ(engine->calls,
              (std::vector<std::string>{"currentHistory", "currentSessionRecord", "currentCitationNumbers",
                                        "currentSimilarityScoresByItemId"}));
  }
  // With the history emptied only `hasMessages` is asked about: it follows the history and not the
  // record or the citation numbers.
  engine->history.clear();
  EXPECT_FALSE(drive(model->currentSessionRestoreSnapshot()).hasMessages);
  EXPECT_TRUE(observer->lines.empty());
  // The epoch still stands at zero after five snapshots, so taking one does not count as a
  // restore. The hydration in the fixture has not moved it either.
  runOnMain([&] { EXPECT_EQ(model->restoreEpoch(), 0u); });
}

TEST_F(ChatModelHistoryTest, ExportTitleIsTheTrimmedTitleElseThePreview) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> titleAndPreview;
    std::optional<std::string> expected;
  };
  // Title first, preview second, both trimmed. A title of two spaces is blank and gives way to "
  // Plan ", which becomes "Plan"; when both are blank the result is no title at all, not an empty
  // one.
  const Case cases[] = {
      {std::pair<std::string, std::string>{"  Trip \n", "ignored"}, "Trip"},
      {std::pair<std::string, std::string>{"  ", " Plan "}, "Plan"},
      {std::pair<std::string, std::string>{"", "\n"}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& each : cases) {
    engine->sessionRecord.reset();
    if (each.titleAndPreview) {
      engine->sessionRecord = record(3, "[]");
      engine->sessionRecord->title = each.titleAndPreview->first;
      engine->sessionRecord->firstMessagePreview = each.titleAndPreview->second;
    }
    EXPECT_EQ(drive(model->currentSessionTitleForExport()), each.expected);
  }
}

TEST_F(ChatModelHistoryTest, OpeningASessionRebuildsTheConversationAndPostsTheCitedItems) {
  // Wall time is fixed to a known value so that the timestamps of the rebuilt messages can be
  // compared for equality below.
  clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  const std::vector<ChatCitation> citations{{2, 40, "Forty", std::nullopt}, {5, 20, "Twenty", std::nullopt}};
  // The record lists 12 before 11, while the expected order further down is 11, 12. That agrees
  // with their citation numbers 1 and 2, so the stored order alone does not decide.
  Record stored = record(8, "[12, 11]");
  engine->loadedSession = {
      {turn(ChatTurn::Role::user, "first"), turn(ChatTurn::Role::assistant, "old answer [#2]"),
       turn(ChatTurn::Role::user, "second"),
       turn(ChatTurn::Role::assistant, "See [#5] and [#2].", citations)},
      stored};
  // Number 3 belongs to item 77, which is not among the session's items; it has to be gone from
  // the model's numbers afterwards.
  engine->citationNumbers = {{11, 1}, {12, 2}, {77, 3}};
  engine->similarityScores = {{12, 0.25}};
  runOnMain([&] { model->setMessages({message("old", ChatRole::user, "gone")}); });
  // Setting the old message may itself have been reported, so the lines are emptied before the
  // operation under test.
  observer->lines.clear();

  drive(model->loadHistorySession(8));

  runOnMain([&] {
    const std::vector<ChatMessage>& messages = model->messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].role, ChatRole::user);
    EXPECT_EQ(messages[1].role, ChatRole::assistant);
    EXPECT_EQ(messages[3].content, "See [#5] and [#2].");
    EXPECT_EQ(messages[3].citations, citations);
    // Rebuilt messages count as finished and share one timestamp, the time of opening. Their ids
    // are made anew, and the two questions must not share one.
    for (const ChatMessage& each : messages) {
      EXPECT_TRUE(each.isFinal);
      EXPECT_EQ(each.timestamp, clock.wallNow());
      EXPECT_EQ(each.id.size(), 36u);
    }
    EXPECT_NE(messages[0].id, messages[2].id);
    EXPECT_EQ(model->restoreEpoch(), 1u);
    EXPECT_EQ(model->chatContextItemOrder(), (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(model->chatContextCitationNumbers(), (std::map<std::int64_t, std::int64_t>{{11, 1}, {12, 2}}));
    EXPECT_EQ(model->contextSimilarityScoresByItemId(), (std::map<std::int64_t, double>{{12, 0.25}}));
  });
  // Only the first call is pinned, because the context restore adds calls of its own after the
  // load.
  EXPECT_EQ(engine->calls.front(), "loadSession 8");
  // The context restore follows with its own calls.
  ASSERT_GE(observer->lines.size(), 4u);
  // The length check above guards the range: four lines must exist before `begin() + 4` may be
  // formed. Messages, loading and thinking are reported before the items, so an observer already
  // has the new conversation when the items arrive.
  EXPECT_EQ(std::vector<std::string>(observer->lines.begin(), observer->lines.begin() + 4),
            (std::vector<std::string>{"messages 4", "loading false", "thinking 0", "items 11 12 session 8"}));
  ASSERT_FALSE(posted.empty());
  // Items come in the order of the citation list, 40 then 20, although the answer text names [#5]
  // before [#2]. The comparison with fixed text works because this JSON type writes its keys in
  // sorted order.
  EXPECT_EQ(posted.front(), R"(quorvelChatCitationsUsed {"itemIds":[40,20],"sessionId":8})");
}

TEST_F(ChatModelHistoryTest, OpeningAMissingSessionEmptiesTheConversationUnderTheRequestedId) {
  // A leftover citation number for item 11 must not bring an item into the empty session.
  engine->citationNumbers = {{11, 4}};
  runOnMain([&] {
    // Message and tag scope are there to be replaced: without them, the checks for an empty
    // conversation and for the scope `all` would pass even if the operation did nothing.
    model->setMessages({message("m", ChatRole::user, "kept?")});
    model->setActiveConversationScope(ConversationScope::tag("x"));
  });
  drive(model->loadHistorySession(99));
  runOnMain([&] {
    EXPECT_TRUE(model->messages().empty());
    EXPECT_TRUE(model->chatContextItemOrder().empty());
    EXPECT_EQ(model->chatContextSessionId(), 99);
    EXPECT_EQ(model->lastRestoredContextState().type, ChatSessionContextType::unknown);
    EXPECT_EQ(model->lastRestoredContextState().metadataJSON, "{}");
    EXPECT_EQ(model->lastRestoredContextState().availability, RestoredContextState::Availability::unknown);
    EXPECT_EQ(model->activeConversationScope(), ConversationScope::all());
  });
  ASSERT_FALSE(posted.empty());
  // The notice goes out even when there is nothing to cite. An empty list under the requested id
  // tells listeners that no item is cited any more.
  EXPECT_EQ(posted.front(), R"(quorvelChatCitationsUsed {"itemIds":[],"sessionId":99})");
}

TEST_F(ChatModelHistoryTest, DeletingAnotherSessionRebuildsTheSameContentsWithNewIdsAndClearsTheRestore) {
  using Availability = RestoredContextState::Availability;
  // Session 6 is deleted while 5 stays open, so the engine still returns the same two turns. The
  // messages are rebuilt from them, which is why the texts match and the ids do not.
  engine->history = {turn(ChatTurn::Role::user, "q"), turn(ChatTurn::Role::assistant, "a")};
  engine->sessionRecord = record(5, "[11]");
  // Not re-resolved: the engine's ids are taken as they are, deleted item 13 included.
  engine->contextItemIds = {11, 13};
  engine->citationNumbers = {{13, 1}};
  std::vector<std::string> idsBefore;
  runOnMain([&] {
    model->setMessages({message("id-q", ChatRole::user, "q"), message("id-a", ChatRole::assistant, "a")});
    model->setActiveRestoredContext(
        RestoredContextState{ChatSessionContextType::tag, "{}", Availability::available});
  });
  observer->lines.clear();

  driveVoid(model->deleteHistorySession(6));

  EXPECT_EQ(engine->calls.front(), "deleteSession 6");
  runOnMain([&] {
    ASSERT_EQ(model->messages().size(), 2u);
    EXPECT_EQ(model->messages()[0].content, "q");
    EXPECT_EQ(model->messages()[1].content, "a");
    EXPECT_NE(model->messages()[0].id, "id-q");
    EXPECT_NE(model->messages()[1].id, "id-a");
    // The restored context is dropped although its session stays open, and the last restored state
    // goes back to unknown with empty metadata.
    EXPECT_FALSE(model->activeRestoredContext());
    EXPECT_EQ(model->lastRestoredContextState(),
              (RestoredContextState{ChatSessionContextType::unknown, "{}", Availability::unknown}));
    EXPECT_EQ(model->chatContextCitationNumbers(), (std::map<std::int64_t, std::int64_t>{{13, 1}}));
    EXPECT_EQ(model->restoreEpoch(), 1u);
  });
  // The full list is compared: no stats line appears, and the items are reported under the still
  // open session 5. Together with the next two checks it shows that deleting another session
  // causes neither a restore call nor a notice.
  EXPECT_EQ(observer->lines,
            (std::vector<std::string>{"messages 2", "loading false", "thinking 0", "items 11 13 session 5"}));
  EXPECT_EQ(observer->restoredCalls, 0);
  EXPECT_TRUE(posted.empty());
}

// The engine has no history and no record here, so the rebuild finds nothing and the session id
// falls back to 0.
TEST_F(ChatModelHistoryTest, DeletingTheOpenSessionWithNothingLeftEndsWithSessionZero) {
  driveVoid(model->deleteHistorySession(5));
  runOnMain([&] {
    EXPECT_TRUE(model->messages().empty());
    EXPECT_EQ(model->chatContextSessionId(), 0);
  });
}

TEST_F(ChatModelHistoryTest, DeletingAllEmptiesTheConversationAndPostsExitThenNoCitations) {
  runOnMain([&] {
    model->setMessages({message("m", ChatRole::user, "q")});
    // Stats are set first so that removing them is a real change, seen as "stats none" below.
    model->setContextStats(ChatContextStats{ChatContextBuilder::Mode::high, 3, 1, 900, false});
  });
  observer->lines.clear();
  driveVoid(model->deleteAllHistorySessions());
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"deleteAllSessions"}));
  EXPECT_EQ(observer->lines, (std::vector<std::string>{"messages 0", "loading false", "thinking 0",
                                                       "stats none", "items session 0"}));
  // The exit notice comes before the one about citations. The first has no JSON payload and is
  // logged as its bare name; the second carries an empty list and session 0.
  EXPECT_EQ(posted, (std::vector<std::string>{std::string(quorvelExitChatView),
                                              R"(quorvelChatCitationsUsed {"itemIds":[],"sessionId":0})"}));
  runOnMain([&] {
    EXPECT_FALSE(model->contextStats());
    EXPECT_FALSE(model->activeRestoredContext());
    EXPECT_EQ(model->restoreEpoch(), 1u);
  });
}

TEST_F(ChatModelHistoryTest, ListRenameAndPinForwardToTheEngineUnchanged) {
  Record listed = record(3, "[]");
  listed.title = " Kept as is ";
  engine->sessions = {listed};
  EXPECT_EQ(drive(model->listHistorySessions()), (std::vector<Record>{listed}));
  driveVoid(model->renameHistorySession(3, "  New "));
  driveVoid(model->setHistorySessionPinned(3, true));
  driveVoid(model->setHistorySessionPinned(4, false));
  // Three spaces follow the 3 in the rename line: one separates the fields and two belong to the
  // title. The model hands the text on without trimming it, and the listed title keeps its spaces
  // too.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"listSessions", "renameSession 3   New ",
                                                     "setSessionPinned 3 true", "setSessionPinned 4 false"}));
  // These calls leave the open conversation alone, so the restore epoch does not move.
  runOnMain([&] { EXPECT_EQ(model->restoreEpoch(), 0u); });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
