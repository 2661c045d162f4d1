// Restoring a stored session's context into the chat model over a real database (scope, pinned
// items, note and selection text, availability, metadata rewritten), the condition that lets a
// restore be overtaken, the first restore from the engine's open session, and day keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "knowledge/chat/ChatModelWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using chat_model_world::ChatModelWorld;
using chat_model_world::utcNoon;
using Availability = RestoredContextState::Availability;

// The metadata is taken as raw text, so a case can pass something that is no JSON at all. The
// fixed id 31 is what the hydration test later expects as the session of the restored context.
ChatStore::ChatSessionRecord sessionRecord(std::string type, std::string metadata,
                                           std::string itemIds = "[]") {
  ChatStore::ChatSessionRecord record;
  record.id = 31;
  record.contextType = std::move(type);
  record.contextMetadataJSON = std::move(metadata);
  record.contextItemIdsJSON = std::move(itemIds);
  return record;
}

class ChatModelContextRestoreTest : public ChatModelWorld {
 protected:
  // Drives the restore to its end and returns the state it reports. The default condition is an
  // empty function, which leaves the restore unconditional.
  RestoredContextState restore(const std::optional<ChatStore::ChatSessionRecord>& record,
                               ChatModel::RestoreCondition condition = {}) {
    return drive(model->restoreContext(record, std::move(condition)));
  }
};

TEST_F(ChatModelContextRestoreTest, EachStoredContextBecomesAScopeAndAnAvailability) {
  struct Case {
    std::string label;
    ChatStore::ChatSessionRecord record;
    // The state covers the type, the rewritten metadata and the availability. The metadata is
    // compared as text, so the order of its keys matters too.
    RestoredContextState state;
    ConversationScope scope;
    std::vector<std::int64_t> pinned;
    // Whether the restored context is still active afterwards. It holds for available and partly
    // available contexts, except for "all", which has nothing to hold on to; missing and unknown
    // contexts leave none.
    bool inForce;
  };
  // Items 5 and 99 cannot be restored. Repeats go before availability is judged: [2,1,2] becomes
  // [2,1] and counts as available, while [3,5,3] becomes [3] and is only partly so. Ids in the
  // metadata come first, the record's own ids fill in when they are absent. "2024-5-7" is read and
  // rewritten as "2024-05-07". "2024/05/07" cannot be read, so the scope falls back to all, yet
  // the items stay pinned and the date stays as stored. Search results go into the scope and are
  // not pinned.
  const std::vector<Case> cases = {
      {"items with a deleted one",
       sessionRecord("items", R"({"itemIds":[3,5,3],"extra":"kept"})"),
       {ChatSessionContextType::items, R"({"extra":"kept","itemIds":[3]})", Availability::partiallyAvailable},
       ConversationScope::items({3}),
       {3},
       true},
      {"items all deleted",
       sessionRecord("items", R"({"itemIds":[5,99]})"),
       {ChatSessionContextType::items, "{}", Availability::missing},
       ConversationScope::all(),
       {},
       false},
      {"items from the record's ids",
       sessionRecord("items", R"({"title":"x"})", "[2,1,2]"),
       {ChatSessionContextType::items, R"({"itemIds":[2,1],"title":"x"})", Availability::available},
       ConversationScope::items({2, 1}),
       {2, 1},
       true},
      {"a type with a capital",
       sessionRecord("Day", R"({"itemIds":[1],"date":"2024-05-07"})"),
       {ChatSessionContextType::unknown, "{}", Availability::unknown},
       ConversationScope::all(),
       {},
       false},
      {"day with a short date",
       sessionRecord("day", R"({"itemIds":[1,2],"date":"2024-5-7"})"),
       {ChatSessionContextType::day, R"({"date":"2024-05-07","itemIds":[1,2]})", Availability::available},
       ConversationScope::day(utcNoon(2024, 5, 7)),
       {1, 2},
       true},
      {"day with slashes",
       sessionRecord("day", R"({"itemIds":[1,2],"date":"2024/05/07"})"),
       {ChatSessionContextType::day, R"({"date":"2024/05/07","itemIds":[1,2]})", Availability::available},
       ConversationScope::all(),
       {1, 2},
       true},
      {"day without ids",
       sessionRecord("day", R"({"date":"2024-05-07"})"),
       {ChatSessionContextType::day, "{}", Availability::missing},
       ConversationScope::all(),
       {},
       false},
      {"daypart",
       sessionRecord("daypart", R"({"itemIds":[4,6],"date":"2024-05-08","startHour":"6","endHour":11})"),
       {ChatSessionContextType::daypart,
        R"({"date":"2024-05-08","endHour":11,"itemIds":[4,6],"startHour":6})", Availability::available},
       ConversationScope::daypart(utcNoon(2024, 5, 8), 6, 11),
       {4, 6},
       true},
      {"daypart without an end",
       sessionRecord("daypart", R"({"itemIds":[4],"date":"2024-05-08","startHour":6})"),
       {ChatSessionContextType::daypart, R"({"date":"2024-05-08","itemIds":[4],"startHour":6})",
        Availability::available},
       ConversationScope::all(),
       {4},
       true},
      {"tag",
       sessionRecord("tag", R"({"itemIds":[4,5,1],"name":"  foo "})"),
       {ChatSessionContextType::tag, R"({"itemIds":[4,1],"name":"foo"})", Availability::partiallyAvailable},
       ConversationScope::tag("foo"),
       {4, 1},
       true},
      {"help without a namespace",
       sessionRecord("help", R"({"other":1})"),
       {ChatSessionContextType::help, R"({"namespace":"helpdocs://docs.quorvel.invalid"})",
        Availability::available},
       ConversationScope::help(),
       {},
       true},
      {"all",
       sessionRecord("all", R"({"itemIds":[1]})"),
       {ChatSessionContextType::all, "{}", Availability::available},
       ConversationScope::all(),
       {},
       false},
      {"search with a query only",
       sessionRecord("search", R"({"query":" budget "})"),
       {ChatSessionContextType::search, R"({"itemIds":[],"query":"budget"})", Availability::available},
       ConversationScope::search({"budget", {}}),
       {},
       true},
      {"search with ids only",
       sessionRecord("search", R"({"itemIds":[4,2,4],"query":"  "})"),
       {ChatSessionContextType::search, R"({"itemIds":[4,2]})", Availability::available},
       ConversationScope::search({"", {4, 2}}),
       {},
       true},
      {"search with a result gone since",
       sessionRecord("search", R"({"itemIds":[5,2,99],"query":"lisbon"})"),
       {ChatSessionContextType::search, R"({"itemIds":[2],"query":"lisbon"})",
        Availability::partiallyAvailable},
       ConversationScope::search({"lisbon", {2}}),
       {},
       true},
      {"search whose results are all gone",
       sessionRecord("search", R"({"itemIds":[5]})"),
       {ChatSessionContextType::search, "{}", Availability::missing},
       ConversationScope::all(),
       {},
       false},
      {"the web interface's chat with an item",
       sessionRecord("selection", R"({"signature":"selection:item:3","stableUUID":"u","itemId":3})", "[3]"),
       {ChatSessionContextType::item,
        R"({"itemId":3,"signature":"selection:item:3","stableUUID":"u","title":"report"})",
        Availability::available},
       ConversationScope::item(3),
       {3},
       true},
      {"the web interface's chat with its sources",
       sessionRecord(" web ", "{}"),
       {ChatSessionContextType::all, "{}", Availability::available},
       ConversationScope::all(),
       {},
       false},
      {"search with neither",
       sessionRecord("search", "{}"),
       {ChatSessionContextType::search, "{}", Availability::missing},
       ConversationScope::all(),
       {},
       false},
      {"item",
       sessionRecord("item", R"({"itemId":"3","title":"old"})"),
       {ChatSessionContextType::item, R"({"itemId":3,"title":"report"})", Availability::available},
       ConversationScope::item(3),
       {3},
       true},
      {"item from the record's ids",
       sessionRecord("item", "not json", "[1]"),
       {ChatSessionContextType::item, R"({"itemId":1,"title":"A"})", Availability::available},
       ConversationScope::item(1),
       {1},
       true},
      // The chat keeps its item, gone as it is: it is no library chat.
      {"item deleted",
       sessionRecord("item", R"({"itemId":5,"title":"old"})"),
       {ChatSessionContextType::item, R"({"itemId":5})", Availability::missing},
       ConversationScope::item(5),
       {},
       false},
      {"item without an id",
       sessionRecord("item", "{}"),
       {ChatSessionContextType::item, "{}", Availability::missing},
       ConversationScope::all(),
       {},
       false},
  };
  // All cases run on the same model, so each restore must also clear what the one before it left.
  // "items all deleted" comes right after a case that pinned item 3 and must end with no pins.
  for (const Case& each : cases) {
    const RestoredContextState state = restore(each.record);
    EXPECT_EQ(state, each.state) << each.label;
    runOnMain([&] {
      EXPECT_EQ(model->lastRestoredContextState(), each.state) << each.label;
      EXPECT_EQ(model->activeRestoredContext().has_value(), each.inForce) << each.label;
      EXPECT_EQ(model->activeConversationScope(), each.scope) << each.label;
      EXPECT_EQ(model->overrideContextItemIds(), each.pinned) << each.label;
      // The signature has to match the restored scope. It is what lets a later apply of that scope
      // be recognised as no change, so that the conversation is kept.
      EXPECT_EQ(model->lastContextSignature(), ChatModel::makeContextSignature(each.scope)) << each.label;
      EXPECT_EQ(model->helpModeEnabled(), each.scope == ConversationScope::help()) << each.label;
    });
  }
}

// Four restores in a row on one model. Each fills the override that belongs to its type and has to
// empty those of the type before, or text from an earlier context would be sent along with the
// next question.
TEST_F(ChatModelContextRestoreTest, TheOverridesFollowTheContextType) {
  restore(sessionRecord("item", R"({"itemId":3})"));
  runOnMain([&] {
    EXPECT_EQ(model->noteContext(), std::optional<std::string>("Title: report\n\nquarterly figures"));
    EXPECT_FALSE(model->selectionContext());
    EXPECT_EQ(model->currentSelectionSnapshot(), TimelineSelection::item(3));
  });

  // An unreadable date keeps the items' text and the restored context in force.
  restore(sessionRecord("day", R"({"itemIds":[1,2],"date":"2024/05/07"})"));
  runOnMain([&] {
    EXPECT_FALSE(model->noteContext());
    // Each item gives a heading with its title and then its text, with a horizontal rule between
    // two items. The order is that of the stored ids.
    EXPECT_EQ(model->selectionContext(),
              std::optional<std::string>("# A\n\nalpha\n\n\n---\n\n# B\n\nbeta\n"));
    EXPECT_FALSE(model->currentSelectionSnapshot());
  });

  // The search has its own fields for results and query. Item 2 was part of the selection text a
  // moment ago; as a search result it no longer adds any.
  restore(sessionRecord("search", R"({"itemIds":[2],"query":"q"})"));
  runOnMain([&] {
    EXPECT_FALSE(model->selectionContext());
    EXPECT_EQ(model->searchResultItemIds(), (std::optional<std::vector<std::int64_t>>{{2}}));
    EXPECT_EQ(model->searchQueryText(), std::optional<std::string>("q"));
  });

  // Moving from a search to plain items must clear both search fields, not just replace the scope.
  restore(sessionRecord("items", R"({"itemIds":[1]})"));
  runOnMain([&] {
    EXPECT_FALSE(model->searchResultItemIds());
    EXPECT_FALSE(model->searchQueryText());
    EXPECT_EQ(model->currentSelectionSnapshot(), TimelineSelection::items({1}));
  });
}

TEST_F(ChatModelContextRestoreTest, ARestoreTellsTheObserversOnceAndStartsNoFreshSession) {
  // The message is set before the log is cleared, so the log afterwards holds nothing but what the
  // restore itself reports.
  runOnMain([&] { model->setMessages({userMessage("q")}); });
  log.clear();
  restore(sessionRecord("items", R"({"itemIds":[3]})"));
  // The comparison is exact, so it also shows what is absent: no "messages" entry, since a restore
  // of the context leaves the conversation alone. The empty call list below shows the same for the
  // engine.
  EXPECT_EQ(log, (std::vector<std::string>{"stats none", "restored"}));
  ASSERT_EQ(observer->restored.size(), 1u);
  EXPECT_EQ(observer->restored.front().metadataJSON, R"({"itemIds":[3]})");
  EXPECT_TRUE(engine->calls.empty());

  // The next apply of the same scope keeps the conversation and ends the restored context.
  apply(ConversationScope::items({3}));
  runOnMain([&] {
    EXPECT_EQ(model->messages().size(), 1u);
    EXPECT_FALSE(model->activeRestoredContext());
    EXPECT_EQ(model->lastRestoredContextState().type, ChatSessionContextType::unknown);
  });
}

TEST_F(ChatModelContextRestoreTest, NoRecordResetsTheRestoredStateSilently) {
  // The help context is restored first so that there is something to reset: a scope, the help mode
  // and a signature. All three must be back at their defaults below.
  restore(sessionRecord("help", "{}"));
  log.clear();
  const RestoredContextState state = restore(std::nullopt);
  EXPECT_EQ(state, (RestoredContextState{ChatSessionContextType::unknown, "{}", Availability::unknown}));
  // Unlike a restore from a record, this reset sends no notice. Code that depends on it has to use
  // the returned state.
  EXPECT_TRUE(log.empty());
  runOnMain([&] {
    EXPECT_FALSE(model->activeRestoredContext());
    EXPECT_EQ(model->activeConversationScope(), ConversationScope::all());
    EXPECT_FALSE(model->helpModeEnabled());
    EXPECT_EQ(model->lastContextSignature(), "scope:all");
  });
}

// The condition is asked twice, before the reads and again after them. Everything is applied after
// the second answer, so a restore that was overtaken while reading leaves no half of its context
// behind.
TEST_F(ChatModelContextRestoreTest, AConditionThatTurnsFalseLeavesEverythingAsItWas) {
  restore(sessionRecord("items", R"({"itemIds":[1]})"));
  const RestoredContextState before =
      RestoredContextState{ChatSessionContextType::items, R"({"itemIds":[1]})", Availability::available};
  log.clear();
  // True when the restore starts, false once its reads are done.
  int asked = 0;
  // The counter makes the first answer true and the second false, which puts the change exactly
  // into the time of the reads. The result is the state that was already in force, not the one of
  // the day that had been read.
  const RestoredContextState state = restore(sessionRecord("day", R"({"itemIds":[1,2],"date":"2024-05-07"})"),
                                             [&asked] { return ++asked == 1; });
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(state, before);
  EXPECT_TRUE(log.empty());
  runOnMain([&] {
    EXPECT_EQ(model->lastRestoredContextState(), before);
    EXPECT_EQ(model->activeConversationScope(), ConversationScope::items({1}));
    EXPECT_EQ(model->overrideContextItemIds(), (std::vector<std::int64_t>{1}));
    // The day's two items would have produced selection text. Its absence shows that the text was
    // thrown away together with the scope.
    EXPECT_FALSE(model->selectionContext());
  });
  // A condition that is false from the start also stops the reset that a missing record would
  // otherwise bring.
  EXPECT_EQ(restore(std::nullopt, [] { return false; }), before);
}

TEST_F(ChatModelContextRestoreTest, RestoredItemsAreTheVisibleOnesOnceInFirstOrder) {
  const std::vector<Item> items = drive(model->restoreItems({4, 5, 1, 4, 99}));
  std::vector<std::int64_t> ids;
  // An item without an id would show up as -1 and fail the comparison instead of being passed
  // over.
  for (const Item& item : items) ids.push_back(item.id.value_or(-1));
  // From 4, 5, 1, 4, 99 the second 4 goes as a repeat, and 5 and 99 go because they cannot be
  // restored. The rest keeps the order of the request, not that of the ids.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 1}));
  EXPECT_TRUE(drive(model->restoreItems({})).empty());
}

TEST(ChatModelDayKeyTest, DayKeysGiveNoonUtcOfTheirDay) {
  struct Case {
    std::string key;
    std::optional<ChatModel::Date> date;
  };
  // The key is split at hyphens and empty parts are dropped, so doubled or outer hyphens do no
  // harm, but exactly three whole numbers must remain. Days and months carry over: February 2024
  // has 29 days, so the 30th becomes 1 March, and month 13 becomes January 2025. 4294967303 is
  // 2^32 + 7; cut to 32 bits it would pass for day 7, so it has to be refused before the
  // conversion.
  const std::vector<Case> cases = {
      {"2024-05-07", utcNoon(2024, 5, 7)},
      {" 2024-5-7\n", utcNoon(2024, 5, 7)},
      {"2024--05-07", utcNoon(2024, 5, 7)},
      {"-2024-05-07-", utcNoon(2024, 5, 7)},
      {"2024-02-30", utcNoon(2024, 3, 1)},  // the lenient calendar carries over
      {"2024-13-01", utcNoon(2025, 1, 1)},
      {"2024-05", std::nullopt},
      {"2024-05-07-01", std::nullopt},
      {"2024/05/07", std::nullopt},
      {"2024-05-x7", std::nullopt},
      {"2024-05-07.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2024-05-4294967303", std::nullopt},  // does not fit the calendar's 32-bit fields
  };
  for (const Case& each : cases) EXPECT_EQ(ChatModel::dateFromDayKey(each.key), each.date) << each.key;
}

// ---- The first restore -------------------------------------------------------------------------

class ChatModelInitialHydrationTest : public ChatModelContextRestoreTest {
 protected:
  // The gate is set before the hydration starts, so the engine's snapshot is held back. Running
  // the queue until it is idle brings the hydration up to that point, and a test can then act
  // between the request and the arrival of the snapshot.
  void startHeld() {
    engine->snapshotGate = &gate;
    runOnMain([&] { model->startInitialHydration(); });
    manual.runUntilIdle();
  }
  // Opens the gate and does no more. The caller still has to drive the queue, with settle() when
  // there is a result to wait for or until idle when there is none.
  void release() {
    runOnMain([&] { gate.open(); });
  }
  // Lets the hydration and the database reads it waits for come to an end.
  void settle(const std::function<bool()>& done) { ASSERT_TRUE(testing_support::driveUntil(manual, done)); }

  // The engine gets a pointer to this gate, so each test that starts held has to call release()
  // before it can expect a result.
  testing_support::Gate gate;
};

TEST_F(ChatModelInitialHydrationTest, TheOpenSessionFillsANewModelAndItsContextIsRestored) {
  // The role is not set here; the check below that the first message comes from the user relies on
  // the default of a turn.
  ChatTurn question;
  question.text = "What changed?";
  ChatTurn answer;
  answer.role = ChatTurn::Role::assistant;
  answer.text = "Figures [#1]";
  answer.context = "ctx";
  answer.citations = {ChatCitation{1, 3, "report", std::nullopt}};
  engine->restoreSnapshot.history = {question, answer};
  engine->restoreSnapshot.sessionRecord = sessionRecord("item", R"({"itemId":3})");
  // The items used as chat context are kept apart from the scope: 3 and 8 are listed here, while
  // the session's own record names item 3 alone. Both must arrive unmixed.
  engine->restoreSnapshot.contextItemIds = {3, 8};
  engine->restoreSnapshot.citationNumbers = {{3, 1}};
  engine->restoreSnapshot.similarityScoresByItemId = {{8, 0.5}};
  startHeld();
  release();
  // The notice of the restored context is the last one in the expected log, so waiting for it
  // means that messages and items are already in place. A timeout is reported as a failure, but
  // the test body goes on, since the assertion sits in a helper.
  settle([&] { return !observer->restored.empty(); });
  runOnMain([&] {
    ASSERT_EQ(model->messages().size(), 2u);
    EXPECT_EQ(model->messages()[0].role, ChatRole::user);
    EXPECT_EQ(model->messages()[0].content, "What changed?");
    EXPECT_EQ(model->messages()[1].role, ChatRole::assistant);
    EXPECT_EQ(model->messages()[1].citations, answer.citations);
    // A stored answer is complete, so it must not look like one that is still being written.
    EXPECT_TRUE(model->messages()[1].isFinal);
    // The stored turns are given no ids here, so the model has to hand out a different one for
    // each message.
    EXPECT_NE(model->messages()[0].id, model->messages()[1].id);
    EXPECT_EQ(model->chatContextItemOrder(), (std::vector<std::int64_t>{3, 8}));
    EXPECT_EQ(model->chatContextSessionId(), 31);
    EXPECT_EQ(model->contextSimilarityScoresByItemId(), (std::map<std::int64_t, double>{{8, 0.5}}));
    EXPECT_EQ(model->activeConversationScope(), ConversationScope::item(3));
    EXPECT_EQ(model->lastContextSignature(), "scope:item:3");
  });
  // The order is part of the contract: first the messages, then the context items with their
  // session, and last the restored context. An observer told of the restore can already read the
  // conversation.
  EXPECT_EQ(log, (std::vector<std::string>{"messages 2", "items 3 8 session 31", "stats none", "restored"}));
}

TEST_F(ChatModelInitialHydrationTest, AnEmptySessionStillTellsTheObserversOnce) {
  startHeld();
  release();
  // Waits for any log entry, because without a session record no restore notice comes and waiting
  // for one would run into the timeout.
  settle([&] { return !log.empty(); });
  // Empty lists are still announced, with session 0 standing for no stored session. No "restored"
  // entry follows.
  EXPECT_EQ(log, (std::vector<std::string>{"messages 0", "items session 0"}));
}

TEST_F(ChatModelInitialHydrationTest, ASendBeforeTheSnapshotArrivesWins) {
  // The snapshot has a turn and a context of its own, so applying it by mistake would change the
  // messages, the scope and the session id checked below.
  engine->restoreSnapshot.history = {ChatTurn{}};
  engine->restoreSnapshot.sessionRecord = sessionRecord("item", R"({"itemId":3})");
  startHeld();
  // What a send does first: the visible conversation becomes the new one.
  runOnMain([&] {
    // The hydration is invalidated before the new message is set, while the snapshot is still
    // held. When the snapshot arrives later, it finds itself out of date and is dropped.
    model->invalidateInitialHydration();
    model->setMessages({userMessage("new question")});
  });
  release();
  // There is no event to wait for, since the expected outcome is that nothing happens. Running
  // until idle gives a late snapshot the chance to do damage before the checks.
  manual.runUntilIdle();
  runOnMain([&] {
    ASSERT_EQ(model->messages().size(), 1u);
    EXPECT_EQ(model->messages()[0].content, "new question");
    EXPECT_EQ(model->activeConversationScope(), ConversationScope::all());
    // Session 0 shows that the context items were dropped as well, not just the messages. The
    // record would have brought in session 31.
    EXPECT_EQ(model->chatContextSessionId(), 0);
  });
  EXPECT_TRUE(observer->restored.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
