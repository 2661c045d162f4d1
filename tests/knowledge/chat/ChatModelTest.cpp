// The chat model's state and observers: registration and replay, one call per assignment, the
// private updaters' invariants, the hydration slot and the history-restore depth; and the context
// descriptor with note titles read from a real database.
#include "knowledge/chat/ChatModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/chat/ChatContextMetadata.h"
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

// Every call it receives, as one line each.
class RecordingChatObserver final : public ChatModelObserver {
 public:
  // Tests compare the whole vector, so an extra, missing or reordered call fails them as surely as
  // a wrong value. Each callback appends one line.
  std::vector<std::string> calls;
  // Filled by the context-item callback alone, together with citationNumbers: entry n of both
  // belongs to the n-th "items" line in calls, not to the n-th line overall. The replay on
  // registration adds an entry too.
  std::vector<std::vector<std::int64_t>> newlyAdded;
  std::vector<std::map<std::int64_t, std::int64_t>> citationNumbers;
  // Runs inside the notification, after the line is recorded, so a test can look at the model at
  // that very moment. Left empty by default, hence the check before the call.
  std::function<void()> onMessages;

  void chatModelDidUpdateMessages(ChatModelInterface&, const std::vector<ChatMessage>& messages) override {
    calls.push_back("messages " + std::to_string(messages.size()));
    if (onMessages) onMessages();
  }
  void chatModelDidChangeLoading(ChatModelInterface&, bool loading) override {
    calls.push_back(std::string("loading ") + (loading ? "true" : "false"));
  }
  void chatModelDidUpdateContextStats(ChatModelInterface&,
                                      const std::optional<ChatContextStats>& stats) override {
    calls.push_back(std::string("stats ") + (stats ? "set" : "none"));
  }
  // Records that the call came, not which context was restored.
  void chatModelDidRestoreContext(ChatModelInterface&, const RestoredContextState&) override {
    calls.emplace_back("restored");
  }
  void chatModelDidUpdateThinkingStates(ChatModelInterface&, const ChatThinkingStates& states) override {
    calls.push_back("thinking " + std::to_string(states.byMessageId.size()));
  }
  void chatModelDidChangeRetrievalActive(ChatModelInterface&, bool active) override {
    calls.push_back(std::string("retrieval ") + (active ? "true" : "false"));
  }
  void chatModelDidUpdateContextItems(ChatModelInterface&, const std::vector<std::int64_t>& itemIds,
                                      const std::vector<std::int64_t>& added,
                                      const std::vector<ChatSemanticCitation>&,
                                      const std::map<std::int64_t, std::int64_t>& numbers,
                                      std::int64_t sessionId) override {
    // Ids come before the session, in the order received: ids 3 and 5 in session 9 give "items 3 5
    // session 9", and no ids give "items session 0". The semantic citations are not recorded.
    std::string line = "items";
    for (std::int64_t id : itemIds) line += " " + std::to_string(id);
    line += " session " + std::to_string(sessionId);
    calls.push_back(line);
    newlyAdded.push_back(added);
    citationNumbers.push_back(numbers);
  }
};

class FixedHelpDocsReadiness final : public HelpDocsReadinessProviding {
 public:
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness{}; }
};

// The model with its updaters open to the tests.
class OpenChatModel final : public ChatModel {
 public:
  using ChatModel::ChatModel;
  using ChatModel::clearThinkingStates;
  using ChatModel::invalidateInitialHydration;
  using ChatModel::setActiveConversationScope;
  using ChatModel::setActiveRestoredContext;
  using ChatModel::setContextStats;
  using ChatModel::setLoading;
  using ChatModel::setMessages;
  using ChatModel::setOverrideContextItemIds;
  using ChatModel::setRetrievingContext;
  using ChatModel::setThinkingState;
  using ChatModel::startInitialHydration;
  using ChatModel::updateAssistantMessage;
  using ChatModel::updateChatContextItems;
};

// The model is built, changed and destroyed in main-queue jobs, and those jobs run when the test
// drives the manual executor. No step depends on real time or on a second thread's timing.
class ChatModelTest : public testing::Test {
 protected:
  // Hydration starts here, so each test begins with it already requested: it counts as pending in
  // the first test, and its engine call is the first one listed in the cancel test.
  ChatModelTest() {
    runOnMain([&] {
      ChatModel::Collaborators collaborators = testing_support::chatModelCollaborators(
          engine, db.db(), readiness, center, clock, main, manual.executor());
      model = std::make_shared<OpenChatModel>(std::move(collaborators));
      model->startInitialHydration();
    });
  }
  // The model is released on the main queue like every other access to it. Work it left behind is
  // then drained while the engine, database and queues still exist, because members are destroyed
  // after this body.
  ~ChatModelTest() override {
    runOnMain([&] { model.reset(); });
    manual.runUntilIdle();
  }

  // The assertion sits in a void helper because fatal assertions cannot be used directly in a
  // constructor or destructor. On failure it leaves this helper alone; the calling test carries
  // on, so later expectations may fail as well.
  void runOnMain(const std::function<void()>& fn) {
    ASSERT_TRUE(testing_support::runJobOnMainQueue(manual, main, fn));
  }

  // Takes the coroutine by move and runs the manual executor until it has finished, then hands
  // back its result. Call it from the test body, not from within a runOnMain job, as both drive
  // the same executor.
  template <class T>
  T drive(asio::awaitable<T> operation) {
    return testing_support::driveToEnd(manual, main.executor(), std::move(operation));
  }

  // Joins type and encoded metadata with one space, for example "all {}" or "tag {"name":"work"}",
  // so one string comparison covers both parts.
  std::string descriptorJSON() {
    const ChatModel::ContextDescriptor descriptor = drive(model->currentContextDescriptor());
    return std::string(toString(descriptor.type)) + " " +
           ChatContextMetadata::encodeContextMetadata(descriptor.metadata);
  }

  // The statement runs on the database's write queue; the second argument is a label for the call.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "chat.model.test"); });
  }

  // Fields other than these three keep their defaults. Tests that need an unfinished answer or a
  // fixed timestamp set it on the returned copy.
  static ChatMessage message(std::string id, ChatRole role, std::string content) {
    ChatMessage made;
    made.id = std::move(id);
    made.role = role;
    made.content = std::move(content);
    return made;
  }

  // Declared first because the main queue and the clock are constructed from it; reverse
  // destruction order then lets it outlive both. Moving it below them would hand them an object
  // not yet constructed.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  TestDatabase db;
  FixedHelpDocsReadiness readiness;
  std::shared_ptr<FakeChatEngine> engine = std::make_shared<FakeChatEngine>();
  // Declared last and filled in the constructor body, when everything passed to it as a
  // collaborator already exists.
  std::shared_ptr<OpenChatModel> model;
};

TEST_F(ChatModelTest, StartsEmptyWithItsHydrationPending) {
  runOnMain([&] {
    EXPECT_TRUE(model->messages().empty());
    EXPECT_FALSE(model->isLoading());
    EXPECT_FALSE(model->isRetrievingContext());
    EXPECT_FALSE(model->contextStats());
    EXPECT_EQ(model->activeConversationScope(), ConversationScope::all());
    EXPECT_EQ(model->lastRestoredContextState().type, ChatSessionContextType::unknown);
    EXPECT_EQ(model->lastRestoredContextState().metadataJSON, "{}");
    EXPECT_EQ(model->lastRestoredContextState().availability, RestoredContextState::Availability::unknown);
    EXPECT_FALSE(model->activeRestoredContext());
    EXPECT_EQ(model->chatContextSessionId(), 0);
    EXPECT_EQ(model->restoreEpoch(), 0u);
    EXPECT_TRUE(model->hasPendingInitialHydration());
    EXPECT_EQ(model->historyRestoreDepth(), 0);
  });
}

// Beginning a restore takes the epoch from 0 to 1, and the later invalidation takes it to 2
// although no hydration is pending any more. Ending a restore does not touch the epoch.
TEST_F(ChatModelTest, ARestoreOrInvalidationRaisesTheEpochAndDropsTheHydration) {
  runOnMain([&] {
    model->beginHistorySessionRestore();
    EXPECT_EQ(model->restoreEpoch(), 1u);
    EXPECT_FALSE(model->hasPendingInitialHydration());
    EXPECT_EQ(model->historyRestoreDepth(), 1);
    model->endHistorySessionRestore();
    // One more end than begin: the depth stops at 0 instead of going to -1, so a stray end cannot
    // offset the next begin.
    model->endHistorySessionRestore();
    EXPECT_EQ(model->historyRestoreDepth(), 0);
    model->invalidateInitialHydration();
    EXPECT_EQ(model->restoreEpoch(), 2u);
  });
}

TEST_F(ChatModelTest, AnObserverAddedTwiceIsHeldOnceAndGetsTheReplayEachTime) {
  auto observer = std::make_shared<RecordingChatObserver>();
  runOnMain([&] {
    model->addObserver(observer);
    model->addObserver(observer);
  });
  // The order is part of the contract. An untouched model still replays all six lines, empty
  // values included, and no "restored" line is among them.
  const std::vector<std::string> replay = {"messages 0", "loading false",   "stats none",
                                           "thinking 0", "retrieval false", "items session 0"};
  std::vector<std::string> twice = replay;
  twice.insert(twice.end(), replay.begin(), replay.end());
  EXPECT_EQ(observer->calls, twice);
  // Replayed items are not newcomers: each of the two registrations passes an empty list.
  EXPECT_EQ(observer->newlyAdded, (std::vector<std::vector<std::int64_t>>{{}, {}}));

  // With the replays cleared, one assignment must give one line. Had the second registration been
  // stored as well, "loading true" would appear twice.
  observer->calls.clear();
  runOnMain([&] { model->setLoading(true); });
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"loading true"}));
}

TEST_F(ChatModelTest, EveryAssignmentNotifiesAndAReleasedObserverIsNotCalled) {
  auto kept = std::make_shared<RecordingChatObserver>();
  auto released = std::make_shared<RecordingChatObserver>();
  // The test holds the sole strong reference, so the pointer expiring right after reset() shows
  // that registration does not keep an observer alive.
  std::weak_ptr<RecordingChatObserver> releasedWeak = released;
  runOnMain([&] {
    model->addObserver(kept);
    model->addObserver(released);
  });
  released.reset();
  EXPECT_TRUE(releasedWeak.expired());
  kept->calls.clear();
  runOnMain([&] {
    // Assigning an empty list to an already empty model still notifies, as does assigning an equal
    // list twice below. Messages are not compared with the old value.
    model->setMessages({});
    model->setMessages({message("a", ChatRole::user, "hi")});
    model->setMessages({message("a", ChatRole::user, "hi")});
    model->setContextStats(std::nullopt);
    model->setRetrievingContext(false);  // no change: no call
    model->setRetrievingContext(true);
    // Retrieval is the exception that does compare: of its three assignments here, just the change
    // from false to true is reported.
    model->setRetrievingContext(true);
    model->setThinkingState(std::nullopt, "none");  // nothing to clear, still told
  });
  // Eight assignments give six lines; the two missing ones are the unchanged retrieval values.
  EXPECT_EQ(kept->calls, (std::vector<std::string>{"messages 0", "messages 1", "messages 1", "stats none",
                                                   "retrieval true", "thinking 0"}));
}

TEST_F(ChatModelTest, AnObserverSeesTheStateAlreadyUpdatedAndLaterOnesGetTheCallInOrder) {
  auto first = std::make_shared<RecordingChatObserver>();
  auto second = std::make_shared<RecordingChatObserver>();
  runOnMain([&] {
    model->addObserver(first);
    model->addObserver(second);
  });
  std::vector<std::string> order;
  // Reads the model from inside the callback. If observers were told before the new list was
  // stored, this would record "first 0" instead of "first 1".
  first->onMessages = [&] { order.push_back("first " + std::to_string(model->messages().size())); };
  second->onMessages = [&] { order.push_back("second " + std::to_string(model->messages().size())); };
  runOnMain([&] { model->setMessages({message("a", ChatRole::user, "hi")}); });
  EXPECT_EQ(order, (std::vector<std::string>{"first 1", "second 1"}));
}

TEST_F(ChatModelTest, ALateObserverReceivesTheAnswerInProgress) {
  runOnMain([&] {
    ChatMessage answer = message("answer", ChatRole::assistant, "");
    answer.isFinal = false;
    model->setMessages({message("q", ChatRole::user, "question"), answer});
    model->setLoading(true);
    model->setThinkingState(ChatThinkingState{ChatThinkingState::CollectingContext{}}, "answer");
  });
  // Created after all the assignments, so whatever it records can come from the replay alone.
  auto late = std::make_shared<RecordingChatObserver>();
  runOnMain([&] { model->addObserver(late); });
  // Same six steps as for an empty model, now carrying the current values: two messages, loading
  // on and one thinking state.
  EXPECT_EQ(late->calls, (std::vector<std::string>{"messages 2", "loading true", "stats none", "thinking 1",
                                                   "retrieval false", "items session 0"}));
}

TEST_F(ChatModelTest, UpdatingAnAssistantMessageKeepsWhatIsNotGiven) {
  runOnMain([&] {
    ChatMessage answer = message("answer", ChatRole::assistant, "partial");
    answer.isFinal = false;
    answer.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(100));
    model->setMessages({message("q", ChatRole::user, "question"), answer});

    // Empty content means "not given", just as nullopt does for citations and the final flag.
    // "partial" therefore stays, and this call cannot be used to blank an answer.
    model->updateAssistantMessage("answer", "", std::nullopt, std::nullopt);
    EXPECT_EQ(model->messages()[1].content, "partial");
    EXPECT_FALSE(model->messages()[1].isFinal);

    // The citation numbered 1 matches the [#1] marker in the new text and points to item 10, the
    // id expected from lastAnswerCitedItemIds() below.
    const std::vector<ChatCitation> citations = {ChatCitation{1, 10, "t", std::nullopt}};
    model->updateAssistantMessage("answer", "done [#1]", citations, true);
    EXPECT_EQ(model->messages()[1].content, "done [#1]");
    EXPECT_EQ(model->messages()[1].citations, citations);
    EXPECT_TRUE(model->messages()[1].isFinal);
    // The update takes no timestamp, so the one set at 100 seconds must survive it.
    EXPECT_EQ(model->messages()[1].timestamp,
              std::chrono::system_clock::time_point(std::chrono::seconds(100)));
    EXPECT_EQ(model->lastAnswerCitedItemIds(), (std::vector<std::int64_t>{10}));

    // An unknown id changes nothing; in particular, no new message is appended for it.
    const std::vector<ChatMessage> before = model->messages();
    model->updateAssistantMessage("missing", "x", std::nullopt, true);
    EXPECT_EQ(model->messages(), before);
  });
}

TEST_F(ChatModelTest, ContextItemsAreStoredOnceFilteredAndReportTheirNewcomers) {
  auto observer = std::make_shared<RecordingChatObserver>();
  runOnMain([&] { model->addObserver(observer); });
  // All three lists are cleared together so that their indexes still match; otherwise entry 0 of
  // newlyAdded would be the empty replay.
  observer->calls.clear();
  observer->newlyAdded.clear();
  observer->citationNumbers.clear();
  runOnMain([&] {
    // The repeated 5 is stored once. Item 8 is not among the given ids, so its citation number 3
    // and its score 0.4 are both dropped, which leaves the scores empty.
    model->updateChatContextItems({5, 3, 5}, 9, {}, {{3, 1}, {5, 2}, {8, 3}}, {{8, 0.4}});
    EXPECT_EQ(model->chatContextItemOrder(), (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(model->chatContextCitationNumbers(), (std::map<std::int64_t, std::int64_t>{{3, 1}, {5, 2}}));
    EXPECT_TRUE(model->contextSimilarityScoresByItemId().empty());
    EXPECT_EQ(model->chatContextSessionId(), 9);
    // The new list replaces the old one: 3 disappears, 5 stays and 7 arrives. Newcomers are worked
    // out against the previous list, so {7} is reported here, after {3, 5} for the first update.
    model->updateChatContextItems({5, 7}, 9, {}, {}, {{7, 0.5}});
    EXPECT_EQ(model->contextSimilarityScoresByItemId(), (std::map<std::int64_t, double>{{7, 0.5}}));
  });
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"items 3 5 session 9", "items 5 7 session 9"}));
  EXPECT_EQ(observer->newlyAdded, (std::vector<std::vector<std::int64_t>>{{3, 5}, {7}}));
  // Observers receive the filtered numbers, without the entry for item 8, not the map the caller
  // passed in.
  EXPECT_EQ(observer->citationNumbers.front(), (std::map<std::int64_t, std::int64_t>{{3, 1}, {5, 2}}));
}

TEST_F(ChatModelTest, CancellingASendAsksTheEngine) {
  // The model is a by-value parameter, so the coroutine frame holds its own reference across
  // suspension; a capture would live in the temporary lambda instead. The returned bool merely
  // gives drive() a result.
  drive([](std::shared_ptr<OpenChatModel> chat) -> asio::awaitable<bool> {
    co_await chat->cancelSend();
    co_return true;
  }(model));
  // The request flag is set even though this test never started a send.
  runOnMain([&] { EXPECT_TRUE(model->cancelSendRequested()); });
  // The first restore asked for the engine's open session before.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"currentRestoreSnapshot", "cancelActiveSend"}));
}

TEST_F(ChatModelTest, DescriptorOfEachScope) {
  // Three title cases: item 4 has a title padded with spaces, item 6 an empty title but a file
  // name to fall back on, and item 7 is marked deleted. Id 99, used below, has no row at all.
  exec(
      "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', 'ns', 1, 0);"
      "INSERT INTO items(id, source_id, item_id, display_name, title, metadata_json, deleted) VALUES"
      " (4, 1, 'a', 'a.md', '  Plan  ', NULL, 0),"
      " (6, 1, 'b', 'report.pdf', '', '{\"filepath\":\"/docs/2024/report.pdf\"}', 0),"
      " (7, 1, 'c', 'c.md', 'Gone', NULL, 1);");
  using std::chrono::sys_days;
  // Midnight UTC. The daypart case adds eight hours, giving 08:00, inside its 6 to 11 window and
  // still on 2024-03-05.
  const auto march5 = std::chrono::system_clock::time_point(sys_days(std::chrono::year(2024) / 3 / 5));
  // The pinned ids go in as the override list, and expected has the form descriptorJSON() returns.
  struct Case {
    ConversationScope scope;
    std::vector<std::int64_t> pinned;
    std::string expected;
  };
  // Pinned ids are deduplicated before the type is chosen: {4, 6, 4} becomes items [4,6], while
  // {4, 4} shrinks to a single item with its title. Ids belonging to the scope itself keep their
  // duplicates, as in [3,3,1]. A day scope keeps its type and adds the pinned ids. Titles and
  // queries are trimmed, and a blank query is left out while itemIds stays. A deleted or unknown
  // item yields its id without a title.
  const std::vector<Case> cases = {
      {ConversationScope::all(), {}, "all {}"},
      {ConversationScope::all(), {4, 6, 4}, R"(items {"itemIds":[4,6]})"},
      {ConversationScope::all(), {4}, R"(item {"itemId":4,"title":"Plan"})"},
      {ConversationScope::all(), {4, 4}, R"(item {"itemId":4,"title":"Plan"})"},
      {ConversationScope::item(6), {}, R"(item {"itemId":6,"title":"report"})"},
      {ConversationScope::item(7), {}, R"(item {"itemId":7})"},
      {ConversationScope::item(99), {}, R"(item {"itemId":99})"},
      {ConversationScope::items({3, 3, 1}), {}, R"(items {"itemIds":[3,3,1]})"},
      {ConversationScope::daypart(march5 + std::chrono::hours(8), 6, 11),
       {},
       R"(daypart {"date":"2024-03-05","endHour":11,"startHour":6})"},
      {ConversationScope::day(march5), {2}, R"(day {"date":"2024-03-05","itemIds":[2]})"},
      {ConversationScope::tag("work"), {}, R"(tag {"name":"work"})"},
      {ConversationScope::search({"  budget \n", {5, 5}}),
       {},
       R"(search {"itemIds":[5,5],"query":"budget"})"},
      {ConversationScope::search({"   ", {}}), {}, R"(search {"itemIds":[]})"},
      {ConversationScope::help(), {}, R"(help {"namespace":"helpdocs://docs.quorvel.invalid"})"},
  };
  // Scope and pinned ids are both set on each pass, so an earlier case's pins cannot leak into the
  // next one. The descriptor is read after that job has ended.
  for (const Case& each : cases) {
    runOnMain([&] {
      model->setActiveConversationScope(each.scope);
      model->setOverrideContextItemIds(each.pinned);
    });
    EXPECT_EQ(descriptorJSON(), each.expected) << toString(each.scope.contextType());
  }
}

TEST_F(ChatModelTest, ARestoredContextStillInForceDecidesTheDescriptor) {
  using Availability = RestoredContextState::Availability;
  runOnMain([&] {
    // The tag is the fallback: it shows up in the descriptor only once the restored context no
    // longer counts.
    model->setActiveConversationScope(ConversationScope::tag("x"));
    model->setActiveRestoredContext(RestoredContextState{
        ChatSessionContextType::items, R"({"itemIds":[1,2]})", Availability::partiallyAvailable});
  });
  // Partly available is enough for the restored context to win over the tag scope, and its ids are
  // passed on unchanged.
  EXPECT_EQ(descriptorJSON(), R"(items {"itemIds":[1,2]})");
  runOnMain([&] {
    model->setActiveRestoredContext(
        RestoredContextState{ChatSessionContextType::items, R"({"itemIds":[1,2]})", Availability::missing});
  });
  // Same type and metadata, but now marked missing: the descriptor goes back to the active scope
  // even though the restored context is still set.
  EXPECT_EQ(descriptorJSON(), R"(tag {"name":"x"})");
}

TEST_F(ChatModelTest, CitedItemsOfALinkifiedPageAreFoundOffTheMainQueue) {
  // Four links cover the forms: a citation address, the same one in angle brackets, an id given as
  // a query parameter, and a target that is no address. Item 7 is linked twice but reported once,
  // and the last link is skipped without failing the rest.
  const std::string page =
      "[a](quorvel-chat-citation://citation/7) [b](<quorvel-chat-citation://citation/7>) "
      "[c](tessaro://select-item?id=9) [d](not a url)";
  EXPECT_EQ(drive(model->citedItemIds(page)), (std::vector<std::int64_t>{7, 9}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
