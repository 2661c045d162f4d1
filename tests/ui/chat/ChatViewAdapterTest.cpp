// The chat view adapter over a real chat model, a scripted engine and a real database with two
// Sets: mirroring and the status line, messages held back behind the history sheet, the restored
// context's caption, the deep link and its copy, history entries, the history commands, new chat
// with and without the host's hook, and the steps of loading a saved session.
#include "ui/chat/ChatViewAdapter.h"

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

#include "core/shell/Pasteboard.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "support/ChatTestCollaborators.h"
#include "support/CoroutineGate.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"
#include "ui/chat/ChatViewAdapterServices.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::FakeChatEngine;
using testing_support::TestDatabase;
using Entry = ChatViewAdapter::HistoryEntry;
using Record = ChatStore::ChatSessionRecord;

// Readiness is a default-constructed value on each call and the object has no state, so it plays
// no part in the outcome of a test.
class AdapterReadiness final : public HelpDocsReadinessProviding {
 public:
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness{}; }
};

// An engine that lets a test act while the model awaits the open session's history.
class ScriptedChatEngine final : public FakeChatEngine {
 public:
  // Empty unless a test sets it. It runs inside the coroutine body, before the fake's own reading
  // is created, so whatever it changes in the model happens while a load is already under way.
  std::function<void()> onCurrentHistory;
  asio::awaitable<std::vector<ChatTurn>> currentHistory() override {
    if (onCurrentHistory) onCurrentHistory();
    auto reading = FakeChatEngine::currentHistory();
    co_return co_await std::move(reading);
  }
};

// The using-declarations make these inherited members callable from the tests, which can then push
// a single state change into the model without running a send or a load to get there.
class AdapterModel final : public ChatModel {
 public:
  using ChatModel::ChatModel;
  using ChatModel::notifyRestoredContext;
  using ChatModel::setContextStats;
  using ChatModel::setLoading;
  using ChatModel::setMessages;
  using ChatModel::updateChatContextItems;
};

// GoogleTest builds a new fixture for each test, so sessions, notices and settings start over.
// Main-queue work is queued on one manual executor and runs when a test drives it; that lets a
// test look at the state between a command and its effect. Model and adapter share the same
// database, notification center, clock and main queue.
class ChatViewAdapterTest : public testing::Test {
 protected:
  // The current Set in the settings is switched before each session is created, which puts one
  // session in each Set. B comes first because the setting must end on A: later expectations, such
  // as links ending in "set=A", depend on it.
  ChatViewAdapterTest() {
    exec("INSERT INTO sets (id, name, created_at) VALUES ('A', 'Alpha', 10), ('B', 'Beta', 20)");
    db.defaults().setString("dataSets.currentSetId", "B");
    sessionInB = createSession();
    db.defaults().setString("dataSets.currentSetId", "A");
    sessionInA = createSession();
    notices = center.addObserver("", [this](const platform::Notification& notice) {
      std::string line = notice.name;
      // A notice with a JSON payload is stored as its name, a space and the dumped JSON. Tests
      // that compare an entry with a bare name therefore match only a notice posted without such a
      // payload.
      if (const auto* payload = notice.payloadAs<nlohmann::json>()) line += " " + payload->dump();
      posted.push_back(line);
    });
    runOnMain([&] {
      ChatModel::Collaborators collaborators = testing_support::chatModelCollaborators(
          engine, db.db(), readiness, center, clock, main, manual.executor());
      model = std::make_shared<AdapterModel>(std::move(collaborators));
    });
  }
  // Adapter and model are released on the main queue, the adapter first because it works on the
  // model. The final drain then runs whatever they left queued while the executor, database and
  // engine members still exist.
  ~ChatViewAdapterTest() override {
    runOnMain([&] {
      adapter.reset();
      model.reset();
    });
    manual.runUntilIdle();
  }

  // Stores a session with one user message in it. A failed creation is reported by the expectation
  // and gives 0 instead of reading an empty optional; an expectation does not stop the fixture
  // from being built, so the test still runs afterwards.
  std::int64_t createSession() {
    auto creating = db->knowledge().chat().createChatSession({}, "model-1", {}, {}, {}, "all", "{}");
    const std::optional<std::int64_t> id = testing_support::awaitResult(std::move(creating));
    EXPECT_TRUE(id.has_value());
    auto appending = db->knowledge().chat().appendChatMessage(id.value_or(0), "user", "hello", "", "[]");
    EXPECT_TRUE(testing_support::awaitResult(std::move(appending)));
    return id.value_or(0);
  }

  // Kept out of the constructor so that a test can fill the model first and see what a new adapter
  // takes over from it. Tests that need an adapter must call this before touching the member,
  // which is null until then.
  void makeAdapter() {
    runOnMain([&] {
      ChatViewAdapter::Services services =
          testing_support::chatViewAdapterServices(db.db(), center, pasteboard, db.defaults(), clock, main);
      adapter = std::make_unique<ChatViewAdapter>(model, services);
    });
  }

  // A fatal assertion returns only from the function it stands in. A failure here ends this
  // helper, and an ASSERT inside a passed lambda ends that lambda; in both cases the calling test
  // goes on.
  void runOnMain(const std::function<void()>& fn) {
    ASSERT_TRUE(testing_support::runJobOnMainQueue(manual, main, fn));
  }

  template <class T>
  T drive(asio::awaitable<T> operation) {
    // Starts the operation on the main queue's executor and turns the manual executor until it has
    // finished, so the caller gets a plain result. Adapter and model coroutines thus run where the
    // rest of their work runs.
    return testing_support::driveToEnd(manual, main.executor(), std::move(operation));
  }
  void driveVoid(asio::awaitable<void> operation) {
    testing_support::driveToEnd(manual, main.executor(), std::move(operation));
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "chat.view.adapter.test"); });
  }

  // Counts the announcements of one published value, the first (the replay) left out.
  template <class T>
  std::shared_ptr<int> countAnnouncements(const Observable<T>& value) {
    // Observing calls back at once with the current value, which lifts the count from -1 to 0. Two
    // later assignments then read as 2.
    auto count = std::make_shared<int>(-1);
    // The token goes into the fixture to keep the observation going after this helper returns. The
    // closure holds its own share of the count, so the number stays valid even if the caller drops
    // its copy.
    tokens.push_back(value.observe([count](const T&) { ++*count; }));
    return count;
  }

  static ChatMessage message(std::string id, std::string content) {
    ChatMessage made;
    made.id = std::move(id);
    made.content = std::move(content);
    return made;
  }
  // The least a test needs: an id and a whole-library context without metadata. Title, preview,
  // times and count keep their defaults, so a test that checks one of them has to set it, and one
  // about another context overwrites the type.
  static Record record(std::int64_t id) {
    Record made;
    made.id = id;
    made.contextType = "all";
    made.contextMetadataJSON = "{}";
    return made;
  }

  // Declared first because the main queue and the clock are built on it. Members are destroyed in
  // reverse order, so the executor outlasts both.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  platform::NotificationCenter::Observation notices;
  std::vector<std::string> posted;
  InMemoryPasteboard pasteboard;
  TestDatabase db;
  AdapterReadiness readiness;
  std::shared_ptr<ScriptedChatEngine> engine = std::make_shared<ScriptedChatEngine>();
  std::shared_ptr<AdapterModel> model;
  std::unique_ptr<ChatViewAdapter> adapter;
  std::vector<ObservationToken> tokens;
  std::int64_t sessionInA = 0;
  std::int64_t sessionInB = 0;
};

// Shown in the status line as "3 items", "1 source", "~1200 tok" and "Balanced". The single source
// also exercises the singular form.
const ChatContextStats kStats{ChatContextBuilder::Mode::balanced, 3, 1, 1200, false};

TEST_F(ChatViewAdapterTest, CreationMirrorsTheModelAndTheStatusLineFollowsLoadingThenStatistics) {
  runOnMain([&] {
    // All three values reach the model before an adapter exists, so no change is announced to it
    // later. It has to read the current state when it is created.
    model->setMessages({message("m1", "hi")});
    model->setContextStats(kStats);
    // The second argument is the session id; it comes back as "session=42" in the link below.
    model->updateChatContextItems({}, 42, {}, {}, {});
  });
  makeAdapter();
  runOnMain([&] {
    const ChatViewAdapter::Published& published = adapter->published();
    ASSERT_EQ(published.messages->size(), 1u);
    EXPECT_EQ(published.messages->front().id, "m1");
    EXPECT_FALSE(published.isLoading.get());
    EXPECT_EQ(published.statusLine.get(),
              "Context: 3 items \u00b7 1 source \u00b7 ~1200 tok \u00b7 Balanced");
    EXPECT_EQ(published.currentChatSessionDeepLink.get(), "tessaro://chat?session=42&set=A");
    EXPECT_EQ(published.contextDescription.get(), "");
    EXPECT_EQ(published.contextKind.get(), ChatSessionContextType::all);
    EXPECT_EQ(published.focusToken.get(), 0);
    EXPECT_FALSE(published.showHistory.get());

    // Loading outranks statistics: the counts are still set, yet the line changes to the thinking
    // text.
    model->setLoading(true);
    EXPECT_EQ(published.statusLine.get(), "Thinking\u2026");
    // Clearing the statistics during loading must not disturb the text. The effect appears when
    // loading ends: the line becomes empty instead of going back to the old counts.
    model->setContextStats(std::nullopt);
    EXPECT_EQ(published.statusLine.get(), "Thinking\u2026");
    model->setLoading(false);
    EXPECT_EQ(published.statusLine.get(), std::nullopt);

    // Every assignment is announced, an equal value too.
    const auto loadingAnnouncements = countAnnouncements(published.isLoading);
    model->setLoading(false);
    model->setLoading(false);
    EXPECT_EQ(*loadingAnnouncements, 2);
  });
}

TEST_F(ChatViewAdapterTest, MessagesWaitBehindTheHistorySheetAndOnlyTheNewestIsPublishedOnce) {
  makeAdapter();
  runOnMain([&] {
    const auto announcements = countAnnouncements(adapter->published().messages);
    adapter->setShowHistory(true);
    // With the sheet open, the second list replaces the first one being held, so "first" is never
    // published. Observers hear nothing until the sheet closes, and then get "second" in a single
    // announcement.
    model->setMessages({message("first", "a")});
    model->setMessages({message("second", "b")});
    EXPECT_TRUE(adapter->published().messages->empty());
    EXPECT_EQ(*announcements, 0);
    adapter->setShowHistory(false);
    ASSERT_EQ(adapter->published().messages->size(), 1u);
    EXPECT_EQ(adapter->published().messages->front().id, "second");
    EXPECT_EQ(*announcements, 1);
    EXPECT_FALSE(adapter->hasDeferredHistoryMessages());
    // Closing a sheet that is already closed finds nothing held back and must not publish the same
    // list again, so the count stays at 1.
    adapter->setShowHistory(false);
    EXPECT_EQ(*announcements, 1);
    // With the sheet closed there is no holding back: the new list is visible as soon as the model
    // sets it, without driving the executor.
    model->setMessages({message("third", "c")});
    EXPECT_EQ(adapter->published().messages->front().id, "third");
  });
}

TEST_F(ChatViewAdapterTest, ARestoredContextBecomesTheHeaderCaptionWithItsWarningOnASecondLine) {
  using Availability = RestoredContextState::Availability;
  makeAdapter();
  runOnMain([&] {
    const ChatViewAdapter::Published& published = adapter->published();
    // The missing state replaces the name in the caption and adds the warning after a line break.
    // The kind stays item, so the header still knows what the chat was about.
    model->notifyRestoredContext({ChatSessionContextType::item, "{}", Availability::missing});
    EXPECT_EQ(published.contextDescription.get(),
              "Chatting with: Context no longer available\nOriginal item missing, so no notes are used");
    EXPECT_EQ(published.contextKind.get(), ChatSessionContextType::item);
    ASSERT_TRUE(published.restoredContextState.get());
    EXPECT_EQ(published.restoredContextState.get()->availability, Availability::missing);

    // An available context takes its name from the metadata, "ideas" giving "#ideas", and the
    // warning line from the previous restore must be gone.
    model->notifyRestoredContext(
        {ChatSessionContextType::tag, R"({"name":"ideas"})", Availability::available});
    EXPECT_EQ(published.contextDescription.get(), "Chatting with: #ideas");
    EXPECT_EQ(published.contextKind.get(), ChatSessionContextType::tag);

    // Naming a different scope drops the restored state along with its caption; otherwise the
    // header would go on describing the earlier chat.
    adapter->setContext("Chatting with: Library", ChatSessionContextType::all);
    EXPECT_FALSE(published.restoredContextState.get());
    EXPECT_EQ(published.contextDescription.get(), "Chatting with: Library");
    EXPECT_EQ(published.contextKind.get(), ChatSessionContextType::all);
  });
}

// An item chat whose item is gone kept "Chatting with: Current item" once the sidebar named its scope
// again. The header keeps saying that the item is gone while the chat is about that item.
TEST_F(ChatViewAdapterTest, AnItemChatWhoseItemIsGoneKeepsSayingSoWhenTheSidebarNamesItsScope) {
  makeAdapter();
  ChatStore::ChatSessionRecord record;
  record.id = 7;
  record.contextType = "item";
  // The fixture inserts no item 99, so the lookup made during the restore ends as missing. Here
  // the model reaches that state itself, where the previous test handed it over ready-made.
  record.contextMetadataJSON = R"({"itemId":99})";
  drive(model->restoreContext(record));
  const std::string gone =
      "Chatting with: Context no longer available\nOriginal item missing, so no notes are used";
  runOnMain([&] {
    const ChatViewAdapter::Published& published = adapter->published();
    EXPECT_EQ(published.contextDescription.get(), gone);
    // The kind equals that of the restored chat, so the call counts as the same scope being named
    // again, and both the caption and the missing state survive it.
    adapter->setContext("Chatting with: Current item", ChatSessionContextType::item);
    EXPECT_EQ(published.contextDescription.get(), gone);
    ASSERT_TRUE(published.restoredContextState.get());
    EXPECT_EQ(published.restoredContextState.get()->availability,
              RestoredContextState::Availability::missing);
    // Another scope is another chat.
    adapter->setContext("Chatting with: Library", ChatSessionContextType::all);
    EXPECT_EQ(published.contextDescription.get(), "Chatting with: Library");
  });
}

TEST_F(ChatViewAdapterTest, DeepLinks) {
  struct Case {
    std::int64_t session;
    std::optional<std::string> set;
    std::optional<std::string> expected;
  };
  // The Set is trimmed and then percent-encoded. " \n " trims to nothing and drops the parameter
  // just as no Set does, and " a&b=c+d " becomes "a%26b%3Dc%2Bd", so its own "&", "=" and "+"
  // cannot be read as part of the query. A session id of 0 or below gives no link at all.
  const Case cases[] = {
      {42, "S", "tessaro://chat?session=42&set=S"},
      {7, std::nullopt, "tessaro://chat?session=7"},
      {7, " \n ", "tessaro://chat?session=7"},
      {7, " a&b=c+d ", "tessaro://chat?session=7&set=a%26b%3Dc%2Bd"},
      {0, "S", std::nullopt},
      {-3, "S", std::nullopt},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(ChatViewAdapter::buildChatSessionDeepLink(each.session, each.set), each.expected)
        << each.session << " " << each.set.value_or("(none)");
  }
}

TEST_F(ChatViewAdapterTest, TheSessionLinkFollowsTheContextItemsAndIsCopiedOnlyWhenThere) {
  makeAdapter();
  runOnMain([&] {
    EXPECT_FALSE(adapter->canCopyCurrentChatSessionLink());
    // Puts known text on the pasteboard: a refused copy must return false and also leave what the
    // user had there.
    pasteboard.clearAndSetString("before");
    EXPECT_FALSE(adapter->copyCurrentChatSessionLink());
    EXPECT_EQ(pasteboard.string(), "before");

    // The Set is stored with spaces around it and must appear as plain "B" in the link. It is
    // changed before the context items are updated, because that update is what brings the new
    // session and Set into the link.
    db.defaults().setString("dataSets.currentSetId", " B ");
    model->updateChatContextItems({}, 9, {}, {}, {});
    EXPECT_TRUE(adapter->canCopyCurrentChatSessionLink());
    EXPECT_TRUE(adapter->copyCurrentChatSessionLink());
    EXPECT_EQ(pasteboard.string(), "tessaro://chat?session=9&set=B");

    // This call takes effect within the same main-queue job, so the link is gone at once. The
    // startNewChat call used in later tests only queues its work.
    adapter->handleStartNewChat();
    EXPECT_FALSE(adapter->canCopyCurrentChatSessionLink());
  });
}

TEST_F(ChatViewAdapterTest, HistoryEntries) {
  // Pins the wall clock that the metadata line is given, so the stored update time lies exactly
  // 7200 seconds, or two hours, before now.
  clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  Record stored = record(5);
  stored.title = "  ";
  stored.firstMessagePreview = "\nword\n";
  stored.updatedAt = 1'800'000'000 - 7200;
  stored.pinnedAt = 1'700'000'000;
  stored.messageCount = 1;
  stored.modelId = "m";
  stored.contextType = "tag";
  stored.contextMetadataJSON = R"({"name":"ideas"})";
  const Entry entry = ChatViewAdapter::makeHistoryEntry(stored);
  EXPECT_EQ(entry.id, 5);
  // A title of spaces counts as none, so the preview is used, trimmed from "\nword\n" to "word".
  EXPECT_EQ(entry.displayTitle(), "word");
  EXPECT_EQ(entry.updatedAt,
            std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 - 7200)));
  EXPECT_EQ(entry.pinnedAt, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(entry.contextType(), ChatSessionContextType::tag);
  EXPECT_EQ(entry.contextSummary(), "Chatting with: #ideas");
  const std::string line = entry.metadataLine(clock);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The age after the bullet is not compared; the next check only asks that some text
  // follows.
  EXPECT_EQ(line.rfind("1 message \u2022 ", 0), 0u) << line;
  EXPECT_GT(line.size(), std::string("1 message \u2022 ").size()) << line;

  struct Case {
    std::string title;
    std::string preview;
    std::int64_t count;
    std::string contextType;
    std::string displayTitle;
    std::string linePrefix;
    ChatSessionContextType parsed;
  };
  // The first row shows a trimmed title winning over the preview and zero taking the plural. The
  // other two have blank titles and previews and end in "(No title)"; a context type that is not
  // recognised, the empty one included, becomes unknown instead of failing.
  const Case cases[] = {
      {" Trip ", "ignored", 0, "day", "Trip", "0 messages \u2022 ", ChatSessionContextType::day},
      {"", " \n", 2, "weird", "(No title)", "2 messages \u2022 ", ChatSessionContextType::unknown},
      {"\t", "", 3, "", "(No title)", "3 messages \u2022 ", ChatSessionContextType::unknown},
  };
  for (const Case& each : cases) {
    Record made = record(1);
    made.title = each.title;
    made.firstMessagePreview = each.preview;
    made.messageCount = each.count;
    made.contextType = each.contextType;
    const Entry built = ChatViewAdapter::makeHistoryEntry(made);
    EXPECT_EQ(built.displayTitle(), each.displayTitle);
    EXPECT_EQ(built.metadataLine(clock).rfind(each.linePrefix, 0), 0u) << built.metadataLine(clock);
    EXPECT_EQ(built.contextType(), each.parsed);
    // No pin time was stored, and it must stay absent: a time at the epoch would make the session
    // look pinned.
    EXPECT_FALSE(built.pinnedAt);
  }
}

TEST_F(ChatViewAdapterTest, HistoryPresentationReloadsTheListUnlessDisabled) {
  makeAdapter();
  Record first = record(2);
  first.title = "second newest";
  Record second = record(1);
  // The ids run 2, then 1, so the later checks show that the adapter keeps the engine's order and
  // does not sort by id.
  engine->sessions = {first, second};
  runOnMain([&] {
    const auto reasonAnnouncements =
        countAnnouncements(adapter->published().historyPresentationDisabledReason);
    adapter->setHistoryPresentationDisabledReason("Preparing timeline\u2026");
    // Setting an equal reason again is silent, unlike the loading flag, which announces equal
    // values too. Setting and clearing twice each therefore gives 2 announcements, not 4.
    adapter->setHistoryPresentationDisabledReason("Preparing timeline\u2026");
    EXPECT_EQ(*reasonAnnouncements, 1);
    // With a reason set, the request is dropped, not postponed. The single "listSessions" at the
    // end of the test shows that this attempt did not start a reload either.
    adapter->presentHistory();
    EXPECT_FALSE(adapter->published().showHistory.get());
    adapter->setHistoryPresentationDisabledReason(std::nullopt);
    adapter->setHistoryPresentationDisabledReason(std::nullopt);
    EXPECT_EQ(*reasonAnnouncements, 2);
    adapter->presentHistory();
    // The sheet opens on the previous list; the reload lands afterwards.
    EXPECT_TRUE(adapter->published().showHistory.get());
    EXPECT_TRUE(adapter->published().historySessions->empty());
  });
  manual.runUntilIdle();
  runOnMain([&] {
    const std::vector<Entry>& entries = adapter->published().historySessions.get();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 2);
    EXPECT_EQ(entries[1].id, 1);
  });
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"listSessions"}));
}

TEST_F(ChatViewAdapterTest, HistoryCommandsGoThroughTheModelAndReloadTheList) {
  makeAdapter();
  engine->sessions = {record(3)};
  driveVoid(adapter->renameHistorySession(3, "  New name \n"));
  driveVoid(adapter->setHistorySessionPinned(3, true));
  driveVoid(adapter->deleteHistorySession(3));
  // The name reaches the engine trimmed. Each command is followed by its own "listSessions", so
  // the list is read again after the change and not before it.
  EXPECT_EQ(engine->calls[0], "renameSession 3 New name");
  EXPECT_EQ(engine->calls[1], "listSessions");
  EXPECT_EQ(engine->calls[2], "setSessionPinned 3 true");
  EXPECT_EQ(engine->calls[3], "listSessions");
  EXPECT_EQ(engine->calls[4], "deleteSession 3");
  EXPECT_EQ(engine->calls.back(), "listSessions");
  // Emptying the log lets the next check compare the whole call sequence. The engine's sessions
  // are emptied as well, so the reload has nothing to return.
  engine->calls.clear();
  engine->sessions.clear();
  driveVoid(adapter->deleteAllHistorySessions());
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"deleteAllSessions", "listSessions"}));
  runOnMain([&] { EXPECT_TRUE(adapter->published().historySessions->empty()); });
  // The notices have been collecting since the fixture was built, so the check counts from the
  // end: leaving the chat view is the last but one. The size is asserted first because the index
  // would wrap around on a shorter list.
  ASSERT_GE(posted.size(), 2u);
  EXPECT_EQ(posted[posted.size() - 2], std::string(quorvelExitChatView));
}

TEST_F(ChatViewAdapterTest, CancellingASendReturnsAtOnceAndTheModelAsksTheEngine) {
  makeAdapter();
  runOnMain([&] {
    adapter->cancelSend();
    // Still false within the same job: the request to the model is queued and runs only when the
    // executor is driven.
    EXPECT_FALSE(model->cancelSendRequested());
  });
  manual.runUntilIdle();
  runOnMain([&] { EXPECT_TRUE(model->cancelSendRequested()); });
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"cancelActiveSend"}));
}

TEST_F(ChatViewAdapterTest, NewChatWithTheHostsHookRunsOnlyTheHook) {
  makeAdapter();
  int hookRuns = 0;
  runOnMain([&] {
    ChatViewAdapterHooks hooks;
    hooks.startNewChatPreparation = [&hookRuns]() -> asio::awaitable<void> {
      ++hookRuns;
      co_return;
    };
    adapter->setHooks(std::move(hooks));
    // Gives the chat a link for session 4. Its survival at the end shows that the model was not
    // reset, just as the two tokens still at 0 show that the adapter was not.
    model->updateChatContextItems({}, 4, {}, {}, {});
    adapter->startNewChat();
  });
  manual.runUntilIdle();
  runOnMain([&] {
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(adapter->published().resetDraftToken.get(), 0);
    EXPECT_EQ(adapter->published().focusToken.get(), 0);
    EXPECT_TRUE(adapter->canCopyCurrentChatSessionLink());
  });
}

TEST_F(ChatViewAdapterTest, NewChatWithoutAHookResetsTheModelThenTheAdapter) {
  using Availability = RestoredContextState::Availability;
  makeAdapter();
  std::vector<std::string> order;
  runOnMain([&] {
    model->setContextStats(kStats);
    model->notifyRestoredContext({ChatSessionContextType::tag, "{}", Availability::available});
    model->updateChatContextItems({}, 4, {}, {}, {});
    tokens.push_back(adapter->published().resetDraftToken.observe(
        [&order](std::int64_t value) { order.push_back("draft " + std::to_string(value)); }));
    tokens.push_back(adapter->published().focusToken.observe(
        [&order](std::int64_t value) { order.push_back("focus " + std::to_string(value)); }));
    // Observing replayed the current values as "draft 0" and "focus 0". Without clearing them, the
    // exact comparison below would fail.
    order.clear();
    adapter->startNewChat();
    // Nothing has been announced yet, since the reset waits for the executor. Once it runs, the
    // draft is reset before focus is asked for.
    EXPECT_TRUE(order.empty());
  });
  manual.runUntilIdle();
  runOnMain([&] {
    const ChatViewAdapter::Published& published = adapter->published();
    EXPECT_EQ(order, (std::vector<std::string>{"draft 1", "focus 1"}));
    EXPECT_FALSE(adapter->contextStats());
    EXPECT_EQ(published.statusLine.get(), std::nullopt);
    EXPECT_FALSE(published.restoredContextState.get());
    EXPECT_FALSE(published.currentChatSessionDeepLink.get());
    // The caption waits for the host.
    EXPECT_EQ(published.contextKind.get(), ChatSessionContextType::tag);
    EXPECT_FALSE(model->hasPendingInitialHydration());
  });
}

TEST_F(ChatViewAdapterTest, LoadingADeletedSessionAnswersFalseAndChangesNothing) {
  makeAdapter();
  runOnMain([&] {
    // Recognisable messages and a caption are set up beforehand, so a load that cleared or
    // replaced anything before finding the session missing would show.
    model->setMessages({message("kept", "q")});
    adapter->setContext("Chatting with: #x", ChatSessionContextType::tag);
  });
  db.onWriteQueue([&] {
    db->executeSQLThrowing("DELETE FROM chat_sessions WHERE id = " + std::to_string(sessionInA), "t");
  });
  EXPECT_FALSE(drive(adapter->loadHistorySession(sessionInA)));
  // An id that was not created gets the same answer as a deleted row. The empty call log below
  // shows that the existence check comes before the engine is asked for anything.
  EXPECT_FALSE(drive(adapter->loadHistorySession(987654)));
  EXPECT_TRUE(engine->calls.empty());
  EXPECT_TRUE(posted.empty());
  runOnMain([&] {
    const ChatViewAdapter::Published& published = adapter->published();
    ASSERT_EQ(published.messages->size(), 1u);
    EXPECT_EQ(published.messages->front().id, "kept");
    EXPECT_EQ(published.contextDescription.get(), "Chatting with: #x");
    EXPECT_EQ(published.focusToken.get(), 0);
    EXPECT_EQ(published.resetDraftToken.get(), 0);
    EXPECT_EQ(model->historyRestoreDepth(), 0);
  });
}

TEST_F(ChatViewAdapterTest, AReadinessHookThatDeclinesStopsBeforeAnyReadOrModelCall) {
  makeAdapter();
  runOnMain([&] {
    ChatViewAdapterHooks hooks;
    hooks.historySessionLoadReadinessCheck = []() -> asio::awaitable<bool> { co_return false; };
    hooks.historySessionLoadPreparation = []() -> asio::awaitable<void> {
      ADD_FAILURE() << "prepared";
      co_return;
    };
    adapter->setHooks(std::move(hooks));
  });
  // Created after the adapter, so reads made while building it are not counted. The session does
  // exist, which means the false answer comes from the hook and not from a failed lookup.
  testing_support::ReadQueueStatementTrace reads(db);
  EXPECT_FALSE(drive(adapter->loadHistorySession(sessionInA)));
  EXPECT_EQ(reads.runCount(), 0u);
  EXPECT_TRUE(engine->calls.empty());
  runOnMain([&] {
    EXPECT_EQ(model->historyRestoreDepth(), 0);
    // An epoch of 0 shows that no restore was begun at all; a depth of 0 alone could also mean one
    // that was opened and closed again.
    EXPECT_EQ(model->restoreEpoch(), 0u);
  });
}

TEST_F(ChatViewAdapterTest, LoadingASessionRunsEveryStepInOrder) {
  makeAdapter();
  std::vector<std::string> steps;
  std::optional<SessionRestoreSnapshot> completedWith;
  ChatTurn question;
  question.text = "from the store";
  // A session of the other Set exists as far as the existence check is concerned.
  engine->loadedSession = {{question}, record(sessionInB)};
  engine->sessionRecord = record(sessionInB);
  engine->history = {question};
  runOnMain([&] {
    ChatViewAdapterHooks hooks;
    hooks.historySessionLoadReadinessCheck = [&]() -> asio::awaitable<bool> {
      // Each hook records the restore depth it sees. Readiness is asked before the bracket opens,
      // at depth 0; preparation and completion run inside it, at depth 1, and the sheet is already
      // hidden when completion runs.
      steps.push_back("ready depth " + std::to_string(model->historyRestoreDepth()));
      co_return true;
    };
    hooks.historySessionLoadPreparation = [&]() -> asio::awaitable<void> {
      steps.push_back("prepare depth " + std::to_string(model->historyRestoreDepth()));
      co_return;
    };
    hooks.historySessionLoadCompletion = [&](SessionRestoreSnapshot snapshot) -> asio::awaitable<void> {
      steps.push_back("complete depth " + std::to_string(model->historyRestoreDepth()) + " history " +
                      (adapter->published().showHistory.get() ? "shown" : "hidden"));
      completedWith = snapshot;
      co_return;
    };
    adapter->setHooks(std::move(hooks));
    // The load starts with the sheet open, where messages are held back, so the stored message is
    // visible at the end only if the load closes the sheet. The statistics set next make it
    // visible that the load clears them.
    adapter->setShowHistory(true);
    model->setContextStats(kStats);
  });
  std::vector<std::string> tokenOrder;
  runOnMain([&] {
    tokens.push_back(adapter->published().resetDraftToken.observe(
        [&](std::int64_t value) { tokenOrder.push_back("draft " + std::to_string(value)); }));
    tokens.push_back(adapter->published().focusToken.observe(
        [&](std::int64_t value) { tokenOrder.push_back("focus " + std::to_string(value)); }));
    tokenOrder.clear();
  });

  EXPECT_TRUE(drive(adapter->loadHistorySession(sessionInB)));

  EXPECT_EQ(steps, (std::vector<std::string>{"ready depth 0", "prepare depth 1",
                                             "complete depth 1 history hidden"}));
  ASSERT_TRUE(completedWith);
  EXPECT_EQ(completedWith->sessionId, sessionInB);
  EXPECT_TRUE(completedWith->hasMessages);
  EXPECT_EQ(engine->calls.front(), "loadSession " + std::to_string(sessionInB));
  EXPECT_EQ(tokenOrder, (std::vector<std::string>{"draft 1", "focus 1"}));
  // The restored context is "all", so one exit notice and no enter notice is expected. Counting
  // both names catches a repeat as well as a brief switch into help mode.
  int helpNotices = 0;
  for (const std::string& line : posted) {
    if (line == quorvelEnterHelpMode || line == quorvelExitHelpMode) ++helpNotices;
  }
  EXPECT_EQ(helpNotices, 1);
  EXPECT_EQ(posted.back(), std::string(quorvelExitHelpMode));
  runOnMain([&] {
    const ChatViewAdapter::Published& published = adapter->published();
    EXPECT_EQ(model->historyRestoreDepth(), 0);
    EXPECT_FALSE(published.showHistory.get());
    ASSERT_EQ(published.messages->size(), 1u);
    EXPECT_EQ(published.messages->front().content, "from the store");
    EXPECT_FALSE(adapter->contextStats());
    EXPECT_EQ(published.statusLine.get(), std::nullopt);
    EXPECT_TRUE(published.restoredContextState.get());
    // The link joins the loaded session with the current Set in the settings, which is still A,
    // although the session was created in B.
    EXPECT_EQ(published.currentChatSessionDeepLink.get(),
              "tessaro://chat?session=" + std::to_string(sessionInB) + "&set=A");
  });
}

TEST_F(ChatViewAdapterTest, LoadingAHelpSessionEntersHelpModeOnce) {
  makeAdapter();
  Record help = record(sessionInA);
  help.contextType = "help";
  // The session has no turns, so entering help mode has to follow from the record's context type
  // alone.
  engine->loadedSession = {{}, help};
  EXPECT_TRUE(drive(adapter->loadHistorySession(sessionInA)));
  int enter = 0;
  int exit = 0;
  for (const std::string& line : posted) {
    if (line == quorvelEnterHelpMode) ++enter;
    if (line == quorvelExitHelpMode) ++exit;
  }
  EXPECT_EQ(enter, 1);
  EXPECT_EQ(exit, 0);
  runOnMain([&] { EXPECT_EQ(adapter->published().contextKind.get(), ChatSessionContextType::help); });
}

TEST_F(ChatViewAdapterTest, TheStatusLineStillSaysThinkingWhenASendStartedDuringTheLoad) {
  makeAdapter();
  engine->loadedSession = {{}, record(sessionInA)};
  // Turns loading on while the load awaits the history. The load must then work out the status
  // line from the current flag, not blank it as it does after an undisturbed load.
  engine->onCurrentHistory = [&] { model->setLoading(true); };
  EXPECT_TRUE(drive(adapter->loadHistorySession(sessionInA)));
  runOnMain([&] { EXPECT_EQ(adapter->published().statusLine.get(), "Thinking\u2026"); });
}

TEST_F(ChatViewAdapterTest, TheRestoreBracketClosesWhenTheLoadIsCancelledMidway) {
  makeAdapter();
  testing_support::Gate gate;
  runOnMain([&] {
    ChatViewAdapterHooks hooks;
    // Preparation runs inside the restore bracket, so waiting on the gate here holds the load at
    // depth 1 until the test opens it.
    hooks.historySessionLoadPreparation = [&gate]() -> asio::awaitable<void> {
      auto waiting = gate.wait();
      co_await std::move(waiting);
    };
    adapter->setHooks(std::move(hooks));
  });
  bool finished = false;
  runOnMain([&] {
    auto body = [&]() -> asio::awaitable<void> {
      // Whether the load returns or throws once the adapter is gone is left open. Either way the
      // flag is set, and the test asks only that the coroutine ends and does not hang.
      try {
        auto loading = adapter->loadHistorySession(sessionInA);
        co_await std::move(loading);
      } catch (...) {
      }
      finished = true;
    };
    platform::coSpawn(main.executor(), body);
  });
  // The existence check reads on the database's own queue.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return model->historyRestoreDepth() == 1; }));
  // The host goes away while the load waits: the adapter is destroyed, the gate opens late.
  runOnMain([&] { adapter.reset(); });
  gate.open();
  manual.runUntilIdle();
  EXPECT_TRUE(finished);
  runOnMain([&] {
    EXPECT_EQ(model->historyRestoreDepth(), 0);
    // One end more than there were begins: the depth must stay at 0 and not go to -1, or the next
    // restore would count from the wrong place.
    model->endHistorySessionRestore();
    EXPECT_EQ(model->historyRestoreDepth(), 0);
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
