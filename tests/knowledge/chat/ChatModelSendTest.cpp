// Sending a prompt, editing the last one and starting over, against a scripted engine on virtual
// time: what the observers see and when, what the engine is asked, the four ends of a send, the
// analytics of a turn with its cost, the notices and the signposts; deep-linked items from a real
// SQLite file.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/AnalyticsService.h"
#include "core/diagnostics/PlatformError.h"
#include "database/DBWriteError.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatModel.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/Signpost.h"
#include "platform/UrlError.h"
#include "support/ChatTestCollaborators.h"
#include "support/CoroutineGate.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using std::chrono::milliseconds;
using testing_support::FakeChatEngine;
using testing_support::TestDatabase;
using Step = FakeChatEngine::StreamStep;
using Script = FakeChatEngine::StreamScript;

// One shared timeline of what the observers, the analytics and the notices saw.
using Log = std::vector<std::string>;

// Writes into a log it does not own, shared with the analytics and the notice handlers. Because
// there is a single list, the position of a line tells what happened first across all three
// sources; the log must outlive this observer.
class SendLogObserver final : public ChatModelObserver {
 public:
  explicit SendLogObserver(Log& log) : log_(log) {}
  void chatModelDidUpdateMessages(ChatModelInterface&, const std::vector<ChatMessage>& messages) override {
    log_.push_back("messages " + std::to_string(messages.size()));
    lastMessages = messages;
  }
  void chatModelDidChangeLoading(ChatModelInterface&, bool loading) override {
    log_.push_back(std::string("loading ") + (loading ? "true" : "false"));
  }
  // Left without a log line, so restore calls do not appear in the logs that tests compare as a
  // whole.
  void chatModelDidRestoreContext(ChatModelInterface&, const RestoredContextState&) override {}
  void chatModelDidUpdateThinkingStates(ChatModelInterface&, const ChatThinkingStates& states) override {
    log_.push_back("thinking " + std::to_string(states.byMessageId.size()));
  }
  void chatModelDidChangeRetrievalActive(ChatModelInterface&, bool active) override {
    log_.push_back(std::string("retrieval ") + (active ? "true" : "false"));
  }
  void chatModelDidUpdateContextItems(ChatModelInterface&, const std::vector<std::int64_t>& itemIds,
                                      const std::vector<std::int64_t>&,
                                      const std::vector<ChatSemanticCitation>&,
                                      const std::map<std::int64_t, std::int64_t>&,
                                      std::int64_t sessionId) override {
    // Only the number of items is logged here, not their ids. A cleared context reads "items 0
    // session 0"; tests that need the ids ask the model.
    log_.push_back("items " + std::to_string(itemIds.size()) + " session " + std::to_string(sessionId));
  }
  std::vector<ChatMessage> lastMessages;

 private:
  Log& log_;
};

// Each event becomes one line with its kind as the first word. Tests pick lines by that word, so
// "completed" for a first turn and "continued" for a later one can be told apart and counted.
class RecordingChatAnalytics final : public AnalyticsService {
 public:
  explicit RecordingChatAnalytics(Log& log) : log_(log) {}
  void trackChatStarted(std::string_view scope, std::string_view mode, std::string_view family) override {
    log_.push_back("started " + std::string(scope) + " " + std::string(mode) + " " + std::string(family));
  }
  void trackChatCompleted(std::string_view scope, std::int64_t turns, std::int64_t durationMS,
                          std::int64_t prompt, std::int64_t completion, std::int64_t cost,
                          std::string_view mode, std::string_view family) override {
    log_.push_back("completed " + line(scope, turns, durationMS, prompt, completion, cost, mode, family));
  }
  void trackChatContinued(std::string_view scope, std::int64_t turns, std::int64_t durationMS,
                          std::int64_t prompt, std::int64_t completion, std::int64_t cost,
                          std::string_view mode, std::string_view family) override {
    log_.push_back("continued " + line(scope, turns, durationMS, prompt, completion, cost, mode, family));
  }
  void trackChatFailed(std::string_view scope, std::int64_t durationMS, std::int64_t prompt,
                       std::int64_t completion, std::int64_t cost, std::string_view mode,
                       std::string_view family, std::string_view domain, std::int64_t code) override {
    // A failure reports no turn count, so a fixed 0 fills that place and the line keeps the shape
    // of the others. Error domain and code follow at the end.
    log_.push_back("failed " + line(scope, 0, durationMS, prompt, completion, cost, mode, family) + " " +
                   std::string(domain) + " " + std::to_string(code));
  }

 private:
  // Shared layout of the three lines, for example "all turns=1 ms=20 tokens=1000/500 cost=2000
  // online" followed by the model family. Expected texts in the tests depend on it, so a change
  // here means changing them too.
  static std::string line(std::string_view scope, std::int64_t turns, std::int64_t durationMS,
                          std::int64_t prompt, std::int64_t completion, std::int64_t cost,
                          std::string_view mode, std::string_view family) {
    return std::string(scope) + " turns=" + std::to_string(turns) + " ms=" + std::to_string(durationMS) +
           " tokens=" + std::to_string(prompt) + "/" + std::to_string(completion) +
           " cost=" + std::to_string(cost) + " " + std::string(mode) + " " + std::string(family);
  }
  Log& log_;
};

// Starts out as ready, so a help question is held back only in a test that changes the value. The
// value is read afresh on each call, which lets a test change it after the model is built.
class SettableHelpDocsReadiness final : public HelpDocsReadinessProviding {
 public:
  HelpDocsReadiness value = HelpDocsReadiness::ready(3);
  HelpDocsReadiness helpDocsReadiness() const override { return value; }
};

// The using declarations make these base members public for the tests, which use them to put the
// model in a state directly, for example loading, without running a send to get there.
class SendChatModel final : public ChatModel {
 public:
  using ChatModel::ChatModel;
  using ChatModel::setActiveConversationScope;
  using ChatModel::setActiveRestoredContext;
  using ChatModel::setLoading;
  using ChatModel::setMessages;
  using ChatModel::setOverrideContextItemIds;
  using ChatModel::setThinkingState;
  using ChatModel::updateChatContextItems;
};

// Takes a chosen id so that a test can tell a rebuilt message from the one it put in. Finality,
// timestamp and citations keep their defaults.
ChatMessage chatMessage(std::string id, ChatRole role, std::string content) {
  ChatMessage made;
  made.id = std::move(id);
  made.role = role;
  made.content = std::move(content);
  return made;
}

class ChatModelSendTest : public testing::Test {
 protected:
  // No hydration is started here, so a test begins with an untouched engine call list and an epoch
  // of 0. The notice handlers are added last, after the log has been cleared.
  ChatModelSendTest() {
    // Scripted delays run on the virtual clock and on the engine's own executor. A test thereby
    // decides to the millisecond when a piece of text arrives, and the model has to bring it over
    // to the main queue itself.
    engine->clock = &clock;
    engine->executor = engineQueue;
    runOnMain([&] {
      ChatModel::Collaborators collaborators = testing_support::chatModelCollaborators(
          engine, db.db(), readiness, center, clock, main, manual.executor());
      collaborators.analytics = &analytics;
      collaborators.pricingLookup =
          [this](std::string modelId) -> asio::awaitable<std::optional<ModelPricing>> {
        // The question is noted before the answer is given, so a test can prove both which model's
        // price was asked for and that none was asked for at all.
        pricingAsked.push_back(modelId);
        co_return pricing;
      };
      // This fixed mode is the word "online" in the expected analytics lines.
      collaborators.operationalMode = [] { return AIOperationalMode::online; };
      collaborators.signposts = &signposts;
      collaborators.streamRecordingEnabled = [] { return false; };
      model = std::make_shared<SendChatModel>(std::move(collaborators));
      model->addObserver(observer);
    });
    log.clear();
    // Engine calls are kept in a list of their own, apart from the log. Writing down how many
    // there were when the notice arrived ties the two together: "engine calls 0" means the notice
    // came before the engine was asked anything.
    citationNotices =
        center.addObserver(std::string(quorvelChatCitationsUsed), [this](const platform::Notification& n) {
          const auto* payload = n.payloadAs<nlohmann::json>();
          log.push_back("notice citations " + (payload != nullptr ? payload->dump() : std::string("?")) +
                        " engine calls " + std::to_string(engine->calls.size()));
        });
    exitNotices = center.addObserver(std::string(quorvelExitChatView), [this](const platform::Notification&) {
      log.push_back("notice exit engine calls " + std::to_string(engine->calls.size()));
    });
  }
  // Released on the main queue and then drained, so that queued work ends while the members it
  // uses are still there.
  ~ChatModelSendTest() override {
    runOnMain([&] { model.reset(); });
    manual.runUntilIdle();
  }

  // The assertion leaves only this helper; the calling test goes on after a failure, with the
  // failure recorded.
  void runOnMain(const std::function<void()>& fn) {
    ASSERT_TRUE(testing_support::runJobOnMainQueue(manual, main, fn));
  }

  // Starts the operation on the main queue; `finished` turns true when it has returned.
  void start(asio::awaitable<void> operation) {
    // Reset on each start, because one test may run several operations and the flag of the last
    // one would still be true.
    finished = false;
    // The coroutine takes the operation and the flag as parameters and captures nothing.
    // Parameters live in the coroutine's frame, whereas captures would live in this local object,
    // which is gone once `start` returns while the operation may still be suspended.
    auto body = [](asio::awaitable<void> inner, bool* done) -> asio::awaitable<void> {
      co_await std::move(inner);
      *done = true;
    };
    platform::coSpawn(main.executor(), body(std::move(operation), &finished));
    // Runs what is ready without moving time. An operation that waits for a later scripted step,
    // or for an answer from a database thread, is still unfinished after this.
    manual.runUntilIdle();
  }
  // Runs the operation to its end, letting the database's threads answer.
  void run(asio::awaitable<void> operation) {
    start(std::move(operation));
    // Running the manual executor once is not enough when a database thread has yet to answer, so
    // it is driven until the flag turns true. Virtual time is the business of `finish`, not of
    // this helper.
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return finished; }));
  }
  // Advances virtual time until the running operation has returned.
  void finish(milliseconds step = milliseconds(50)) {
    // Bounded at 200 steps, which is 10 seconds of virtual time with the default of 50 ms. An
    // operation that never returns fails the assertion below and does not hang the test.
    for (int i = 0; i < 200 && !finished; ++i) clock.advance(step);
    ASSERT_TRUE(finished);
  }

  // Turns each record into its type, its name and, if there is one, its message: "event ChatFinal
  // len=8 citations=0" or just "end ChatSend". A missing message adds no trailing space.
  std::vector<std::string> signpostLines() const {
    std::vector<std::string> lines;
    for (const platform::SignpostRecord& record : sink.records()) {
      const char* type = record.type == platform::SignpostType::begin ? "begin"
                         : record.type == platform::SignpostType::end ? "end"
                                                                      : "event";
      lines.push_back(std::string(type) + " " + record.name +
                      (record.message.empty() ? "" : " " + record.message));
    }
    return lines;
  }
  // The log lines that start with the prefix.
  std::vector<std::string> linesStarting(std::string_view prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : log) {
      if (line.starts_with(prefix)) lines.push_back(line);
    }
    return lines;
  }
  // Gives the position of the first matching line, or -1 if there is none. As -1 is smaller than
  // any position, an order check does not by itself prove that the earlier line exists.
  std::ptrdiff_t indexOf(std::string_view prefix) const {
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].starts_with(prefix)) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "chat.send.test"); });
  }

  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  // The engine's own executor: a different queue than the main one.
  asio::any_io_executor engineQueue = manual.executor();
  platform::NotificationCenter center;
  TestDatabase db;
  SettableHelpDocsReadiness readiness;
  // Declared before the analytics and the observer, which both keep a reference to it, so it is
  // built before them and destroyed after them.
  Log log;
  RecordingChatAnalytics analytics{log};
  // Empty unless a test sets it, and a turn without prices costs 0.
  std::optional<ModelPricing> pricing;
  std::vector<std::string> pricingAsked;
  platform::SignpostSink sink;
  // Needs the sink and the clock that are declared above it. The sink keeps the records that
  // `signpostLines` turns into text.
  platform::SignpostLog signposts{"test", "chat.perf", true, sink, clock};
  std::shared_ptr<FakeChatEngine> engine = std::make_shared<FakeChatEngine>();
  std::shared_ptr<SendLogObserver> observer = std::make_shared<SendLogObserver>(log);
  std::shared_ptr<SendChatModel> model;
  // Both handles come after the log and the engine that their handlers use, so they are destroyed
  // before either of them.
  platform::NotificationCenter::Observation citationNotices;
  platform::NotificationCenter::Observation exitNotices;
  bool finished = false;
};

// Three ways to be turned away in turn: a prompt of whitespace only, the help scope while the
// documentation is being prepared, and the scope `all` with a restored help session. In each case
// `send` has to return before it touches anything.
TEST_F(ChatModelSendTest, BlankPromptsAndHelpQuestionsBeforeTheDocumentationIsReadyChangeNothing) {
  run(model->send("  \n \t\n"));
  readiness.value = HelpDocsReadiness::preparing(1, 4);
  runOnMain([&] { model->setActiveConversationScope(ConversationScope::help()); });
  run(model->send("How do I add a source?"));
  // A restored help session counts as help too.
  runOnMain([&] {
    model->setActiveConversationScope(ConversationScope::all());
    model->setActiveRestoredContext(RestoredContextState{ChatSessionContextType::help, "{}",
                                                         RestoredContextState::Availability::available});
  });
  run(model->send("And sets?"));

  // The streamed text is evaluated only when the expectation fails, so `front()` is not reached on
  // an empty log.
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_TRUE(engine->calls.empty());
  // Not even a "begin" was recorded, so the interval of a send opens only after these checks.
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(model->restoreEpoch(), 0u);
}

TEST_F(ChatModelSendTest, ASendShowsQuestionAndPlaceholderThenAsksTheEngineWithTheArgumentTable) {
  engine->streams.push_back(
      Script{{Step::text(milliseconds(10), "Hi")}, ChatSendResult{"Hi there", "", {}, {}, {}}, {}});
  runOnMain([&] {
    model->setSelectedSourceNamespaces({"ns", "other"});
    model->setActiveConversationScope(ConversationScope::tag("work"));
    model->setOverrideContextItemIds({4, 4});
  });
  // Time is not advanced, so the text due after 10 ms has not arrived yet. What follows looks at
  // the state between asking the engine and its first answer.
  start(model->send("  What is new?\n"));

  // Preparation, in order, before the engine is asked anything.
  const Log preparation(log.begin(), log.begin() + 6);
  // In order: the question, the placeholder for the answer, its thinking state, loading on, the
  // old context items cleared, and retrieval on. The log must be at least this long for the
  // six-line range above to be formed.
  EXPECT_EQ(preparation, (Log{"messages 1", "messages 2", "thinking 1", "loading true", "items 0 session 0",
                              "retrieval true"}));
  ASSERT_GE(engine->calls.size(), 2u);
  // The cancel call goes out although nothing is running. It comes before the stream request, so
  // an earlier send has ended by the time the new one is asked for.
  EXPECT_EQ(engine->calls[0], "cancelActiveSend");
  EXPECT_EQ(engine->calls[1], "streamMessage");
  ASSERT_EQ(engine->streamRequests.size(), 1u);
  const ChatEngine::SendRequest& request = engine->streamRequests[0];
  EXPECT_EQ(request.text, "What is new?");
  EXPECT_EQ(request.namespaces, (std::vector<std::string>{"ns", "other"}));
  EXPECT_TRUE(request.includeCitations);
  EXPECT_FALSE(request.overrideContext);
  EXPECT_FALSE(request.overrideItemIds);
  // The override ids 4, 4 become a filter with a single 4, while the stored metadata below keeps
  // both. With a tag scope and no selection text there is no override context, so the ids narrow
  // the search and do not replace it.
  EXPECT_EQ(request.filterItemIds, (std::vector<std::int64_t>{4}));
  // The prompt has no item links, and then the field is absent rather than an empty list.
  EXPECT_FALSE(request.forcedItemIds);
  EXPECT_EQ(request.contextType, "tag");
  EXPECT_EQ(request.contextMetadataJSON, R"({"itemIds":[4,4],"name":"work"})");
  EXPECT_EQ(engine->streamLimits, (std::vector<std::optional<std::int64_t>>{std::nullopt}));

  const std::vector<ChatMessage>& shown = model->messages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].role, ChatRole::user);
  EXPECT_EQ(shown[0].content, "What is new?");
  EXPECT_TRUE(shown[0].isFinal);
  EXPECT_EQ(shown[1].role, ChatRole::assistant);
  EXPECT_FALSE(shown[1].isFinal);
  // Question and placeholder need different ids, because the thinking states are looked up by
  // message id.
  EXPECT_NE(shown[0].id, shown[1].id);
  EXPECT_EQ(model->restoreEpoch(), 1u);

  finish();
  // The response text wins over the streamed "Hi". It has 8 characters, which is the length given
  // in the ChatFinal event below.
  EXPECT_EQ(model->messages()[1].content, "Hi there");
  EXPECT_TRUE(model->messages()[1].isFinal);
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isRetrievingContext());
  EXPECT_TRUE(model->thinkingStates().byMessageId.empty());
  EXPECT_EQ(signpostLines(), (std::vector<std::string>{"begin ChatSend", "event ChatFinal len=8 citations=0",
                                                       "end ChatSend"}));
}

TEST_F(ChatModelSendTest, TheSendContextFollowsScopeSelectionAndPins) {
  using Context = ChatModel::SendContext;
  using Ids = std::vector<std::int64_t>;
  const std::string noNotes = "### Context\n\nNo relevant notes found.";
  const auto day = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  struct Case {
    std::string name;
    ConversationScope scope;
    bool help;
    std::optional<std::string> note;
    std::optional<std::string> selection;
    Ids pins;
    Context expected;
  };
  // The expected triple is the override text, the ids that go with it, and the filter ids. A tag
  // with "Tag text" and pins 3, 3, 1 gives the text with ids 3, 1 and no filter; without a text,
  // pins 5, 5 become the filter 5. Pins lose their repeats, whereas the ids of an items or search
  // scope are passed on as they are. The scope `all` and help ignore note, selection and pins.
  const std::vector<Case> cases = {
      {"day without anything", ConversationScope::day(day), false, {}, {}, {}, {noNotes, {}, {}}},
      {"daypart with an empty selection",
       ConversationScope::daypart(day, 6, 12),
       false,
       {},
       "",
       {},
       {noNotes, {}, {}}},
      {"tag with a selection",
       ConversationScope::tag("t"),
       false,
       {},
       "Tag text",
       {3, 3, 1},
       {"Tag text", Ids{3, 1}, {}}},
      {"day with pins only", ConversationScope::day(day), false, {}, {}, {5, 5}, {{}, {}, Ids{5}}},
      {"item with its note",
       ConversationScope::item(2),
       false,
       "Note",
       {},
       {2, 9, 2},
       {"Selected note context:\n\nNote", Ids{2, 9}, {}}},
      {"item with its note and no pins",
       ConversationScope::item(2),
       false,
       "Note",
       {},
       {},
       {"Selected note context:\n\nNote", {}, {}}},
      // Its item is gone: the chat answers from nothing else, not from the library.
      {"item without note or pins", ConversationScope::item(2), false, {}, {}, {}, {noNotes, {}, {}}},
      {"item with pins only", ConversationScope::item(2), false, {}, {}, {7, 7, 8}, {{}, {}, Ids{7, 8}}},
      {"items keep duplicates", ConversationScope::items({4, 4}), false, {}, {}, {}, {{}, {}, Ids{4, 4}}},
      {"search", ConversationScope::search({"q", {6, 6}}), false, {}, {}, {1}, {{}, {}, Ids{6, 6}}},
      {"all", ConversationScope::all(), false, "Note", "Sel", {1}, {}},
      {"help scope", ConversationScope::help(), false, "Note", "Sel", {1}, {}},
      {"help mode over a day", ConversationScope::day(day), true, {}, "Sel", {1}, {}},
  };
  for (const Case& each : cases) {
    // Called without a model, since the result depends on nothing but these five arguments. The
    // help flag is separate from the scope: the last case has a day scope and still gets an empty
    // context.
    EXPECT_EQ(ChatModel::buildSendContext(each.scope, each.help, each.note, each.selection, each.pins),
              each.expected)
        << each.name;
  }
}

TEST_F(ChatModelSendTest, TheAnalyticsScopeOfEachConversationScope) {
  using Scope = AnalyticsCounters::ChatScope;
  const auto day = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  // A list of exactly one item counts as "item", just like the single item scope, while an empty
  // list and a list of two both count as "selection". Day and daypart share one value.
  const std::vector<std::pair<ConversationScope, std::string_view>> cases = {
      {ConversationScope::search({"q", {1, 2}}), "search"},
      {ConversationScope::item(1), "item"},
      {ConversationScope::items({3}), "item"},
      {ConversationScope::items({3, 4}), "selection"},
      {ConversationScope::items({}), "selection"},
      {ConversationScope::day(day), "time_period"},
      {ConversationScope::daypart(day, 0, 6), "time_period"},
      {ConversationScope::tag("t"), "tag"},
      {ConversationScope::all(), "all"},
      {ConversationScope::help(), "kb"},
  };
  for (const auto& [scope, raw] : cases) {
    EXPECT_EQ(AnalyticsCounters::rawValue(ChatModel::analyticsChatScope(scope)), raw) << describe(scope);
  }
  EXPECT_EQ(AnalyticsCounters::rawValue(Scope::timePeriod), "time_period");
}

TEST_F(ChatModelSendTest, DeepLinkedItemsAreForcedOnceAndOnlyFromTheSelectedNamespaces) {
  // Two items in two namespaces, so that the namespace selection alone decides which of the linked
  // ones may be forced.
  exec(
      "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', 'ns', 1, 0),"
      " (2, 'folder', 'other', 1, 0);"
      "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, title, deleted) VALUES"
      " (4, 1, 'a', '11111111-2222-3333-4444-555555555555', 'a.md', 'A', 0),"
      " (6, 2, 'b', '66666666-2222-3333-4444-555555555555', 'b.md', 'B', 0);");
  // Four links: item 6, item 4 with the other scheme in capitals, item 4 once more, and an id with
  // no row. The repeat must not force item 4 twice, and the unknown id must drop out without
  // failing the send.
  const std::string prompt =
      "Compare tessaro://item/66666666-2222-3333-4444-555555555555 with "
      "QUORVEL://item/11111111-2222-3333-4444-555555555555 and again "
      "tessaro://item/11111111-2222-3333-4444-555555555555, not "
      "tessaro://item/99999999-2222-3333-4444-555555555555";
  // The selection is trimmed and its blank entry ignored, so only "ns" remains and item 6 from
  // "other" is left out.
  runOnMain([&] { model->setSelectedSourceNamespaces({" ns \n", ""}); });
  run(model->send(prompt));
  // An empty selection sets no limit. The second request therefore has both items, in the order in
  // which the prompt first names them: 6, then 4.
  runOnMain([&] { model->setSelectedSourceNamespaces({}); });
  run(model->send(prompt));

  ASSERT_EQ(engine->streamRequests.size(), 2u);
  EXPECT_EQ(engine->streamRequests[0].forcedItemIds, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(engine->streamRequests[1].forcedItemIds, (std::vector<std::int64_t>{6, 4}));
}

TEST_F(ChatModelSendTest, TextReachesTheAnswerAtMostEvery120Milliseconds) {
  // Step times count from the start of the stream, not from the step before. The usage step at
  // 1000 ms keeps the stream open, so the updates seen earlier come from the timer and not from
  // the end of the answer.
  engine->streams.push_back(
      Script{{Step::text(milliseconds(10), "Hel"), Step::text(milliseconds(60), "lo"),
              Step::text(milliseconds(400), " world"), Step::usage(milliseconds(1000), 1, 1)},
             ChatSendResult{},
             {}});
  start(model->send("Hi"));
  const auto answerText = [&] { return model->messages().at(1).content; };
  // Drops the lines of the preparation, which has its own "messages" and "thinking" entries.
  log.clear();
  // The first text at 10 ms opens a window of 120 ms, so nothing is shown until 130. At 129 both
  // pieces, "Hel" and "lo", have arrived and the answer is still empty.
  clock.advance(milliseconds(129));
  EXPECT_EQ(answerText(), "");
  // Each text job removes the indicator (the first one had it to remove).
  EXPECT_EQ(linesStarting("thinking"), (Log{"thinking 0", "thinking 0"}));
  EXPECT_TRUE(linesStarting("messages").empty());
  clock.advance(milliseconds(1));
  // At 130 ms the two pieces appear in one update, which is why exactly one "messages" line is
  // expected.
  EXPECT_EQ(answerText(), "Hello");
  EXPECT_FALSE(model->messages().at(1).isFinal);
  EXPECT_EQ(linesStarting("messages"), (Log{"messages 2"}));
  // Time is now 530 ms. The piece that arrived at 400 was due at 520, so it is visible and makes
  // the second update.
  clock.advance(milliseconds(400));
  EXPECT_EQ(answerText(), "Hello world");
  EXPECT_EQ(linesStarting("messages").size(), 2u);
  finish();
  // The response was empty: the streamed text is the answer.
  EXPECT_EQ(answerText(), "Hello world");
  EXPECT_TRUE(model->messages().at(1).isFinal);
}

TEST_F(ChatModelSendTest, ReasoningShowsAsAThoughtUntilTheAnswerStartsAndNeverAfter) {
  // The blank reasoning at 20 ms must not change the thought, and the reasoning at 510, after the
  // answer has begun, must not bring the indicator back. The late usage step holds the stream open
  // while the phases are examined.
  engine->streams.push_back(
      Script{{Step::reasoning(milliseconds(10), "Let me think"), Step::reasoning(milliseconds(20), "   \n"),
              Step::reasoningComplete(milliseconds(400)), Step::text(milliseconds(500), "A"),
              Step::reasoning(milliseconds(510), "more"), Step::reasoningComplete(milliseconds(520)),
              Step::usage(milliseconds(2000), 0, 0)},
             ChatSendResult{},
             {}});
  start(model->send("Hi"));
  // Copied as a string, so the id can still be used for lookups after the message list has
  // changed.
  const std::string placeholder = model->messages().at(1).id;
  const auto phase = [&]() -> std::optional<ChatThinkingState::Phase> {
    const auto found = model->thinkingStates().byMessageId.find(placeholder);
    // No entry for the placeholder means no indicator is shown, which is reported as an empty
    // optional and is not the same as any phase.
    if (found == model->thinkingStates().byMessageId.end()) return std::nullopt;
    return found->second.phase;
  };
  EXPECT_EQ(phase(), ChatThinkingState::Phase{ChatThinkingState::CollectingContext{}});
  // Reasoning has its own delay of 250 ms: it arrives at 10 and shows at 260. At 259 the phase is
  // still the one set by the preparation.
  clock.advance(milliseconds(259));
  EXPECT_EQ(phase(), ChatThinkingState::Phase{ChatThinkingState::CollectingContext{}});
  clock.advance(milliseconds(1));
  const std::optional<ChatThinkingState::Phase> thinking = phase();
  ASSERT_TRUE(thinking);
  const auto* thought = std::get_if<ChatThinkingState::Thought>(&*thinking);
  // The phase is a variant, so the pointer is null for any other alternative; the assertion has to
  // stand before the text is read.
  ASSERT_NE(thought, nullptr);
  EXPECT_EQ(thought->text, "Let me think");
  // At 460 ms the end of the reasoning, at 400, has switched the phase, although no answer text
  // has arrived yet.
  clock.advance(milliseconds(200));
  EXPECT_EQ(phase(), ChatThinkingState::Phase{ChatThinkingState::PreparingFinalResponse{}});
  // At 560 ms the text from 500 has removed the indicator, without waiting for the text's own
  // delay to pass.
  clock.advance(milliseconds(100));
  EXPECT_FALSE(phase());
  // At 1160 ms the late reasoning from 510 would have been shown long ago with its delay of 250
  // ms, so its absence is not a matter of timing.
  clock.advance(milliseconds(600));
  EXPECT_FALSE(phase());
  finish();
  EXPECT_EQ(model->messages().at(1).content, "A");
}

TEST_F(ChatModelSendTest, CompletionShowsTheAnswerWithCitationsNoticesAndCountsTheTurn) {
  // Prices are per token, so 1000 prompt tokens cost 1000 micro-dollars and 500 completion tokens
  // at twice the price cost another 1000: the 2000 in the "completed" line.
  pricing = ModelPricing{0.000001, 0.000002};
  const ChatCitation citation{1, 42, "Alpha", std::nullopt};
  ChatContextUpdate update;
  update.sessionId = 7;
  update.itemIds = {42, 43};
  // Item 99 is not among the update's items, so its number 2 must not reach the model.
  update.citationNumbers = {{42, 1}, {99, 2}};
  // The response text is empty, so the streamed "abc" has to become the answer. The citations, by
  // contrast, come from the response alone.
  engine->streams.push_back(
      Script{{Step::modelResolved(milliseconds(0), RemoteModelOption::grokHigh()),
              Step::contextReady(milliseconds(5), update), Step::text(milliseconds(10), "abc"),
              Step::usage(milliseconds(20), 1000, 500)},
             ChatSendResult{"", "ctx", {}, {citation}, {42}},
             {}});
  // A negative prompt count is taken as 0. The 3 completion tokens remain and cost 3 times 2,
  // which is the 6 expected for the second turn.
  engine->streams.push_back(Script{{Step::modelResolved(milliseconds(0), RemoteModelOption::grokHigh()),
                                    Step::usage(milliseconds(20), -5, 3)},
                                   ChatSendResult{"Second", "", {}, {}, {}},
                                   {}});
  start(model->send("First?"));
  finish();

  const ChatMessage& answer = model->messages().at(1);
  EXPECT_EQ(answer.content, "abc");
  EXPECT_EQ(answer.citations, std::vector<ChatCitation>{citation});
  EXPECT_TRUE(answer.isFinal);
  EXPECT_EQ(model->chatContextItemOrder(), (std::vector<std::int64_t>{42, 43}));
  EXPECT_EQ(model->chatContextCitationNumbers(), (std::map<std::int64_t, std::int64_t>{{42, 1}}));
  EXPECT_EQ(model->chatContextSessionId(), 7);
  EXPECT_FALSE(model->isRetrievingContext());

  // Read from the option and not written out, so the expected lines follow the model table if the
  // family changes.
  const std::string family(RemoteModelOption::grokHigh().analyticsFamily());
  const std::ptrdiff_t notice = indexOf("notice citations");
  const std::ptrdiff_t started = indexOf("started");
  const std::ptrdiff_t completed = indexOf("completed");
  const std::ptrdiff_t loadingOff = indexOf("loading false");
  ASSERT_GE(notice, 0);
  // Only the cited item 42 is named, not 43, which was merely part of the context. By now the
  // engine has had two calls: the cancel and the stream request.
  EXPECT_EQ(log[static_cast<std::size_t>(notice)],
            R"(notice citations {"itemIds":[42],"sessionId":7} engine calls 2)");
  EXPECT_EQ(log[static_cast<std::size_t>(started)], "started all online " + family);
  // The duration is 20 ms, the time of the last scripted step, even though `finish` moves the
  // clock in steps of 50: the timers fire at their own times within a step.
  EXPECT_EQ(log[static_cast<std::size_t>(completed)],
            "completed all turns=1 ms=20 tokens=1000/500 cost=2000 online " + family);
  // Notice and "started" come before "completed", and loading ends last. Whoever waits for loading
  // to turn false can rely on the turn having been counted.
  EXPECT_LT(notice, completed);
  EXPECT_LT(started, completed);
  EXPECT_LT(completed, loadingOff);
  // One lookup for the turn, made with the id of the model the engine resolved.
  EXPECT_EQ(pricingAsked, (std::vector<std::string>{RemoteModelOption::grokHigh().modelId}));
  EXPECT_EQ(signpostLines(), (std::vector<std::string>{"begin ChatSend", "event ChatFinal len=3 citations=1",
                                                       "end ChatSend"}));

  // The second prompt continues the chat: no start, and usage below zero counts as zero.
  log.clear();
  start(model->send("Second?"));
  finish();
  EXPECT_TRUE(linesStarting("started").empty());
  EXPECT_TRUE(linesStarting("completed").empty());
  EXPECT_EQ(linesStarting("continued"),
            (Log{"continued all turns=1 ms=20 tokens=0/3 cost=6 online " + family}));
}

TEST_F(ChatModelSendTest, CostOfATurn) {
  struct Case {
    std::optional<ModelPricing> pricing;
    std::int64_t prompt;
    std::int64_t completion;
    std::int64_t expected;
  };
  // Multiplied by a token count this passes the range of a double and becomes infinite, which must
  // give 0 and not an undefined conversion to an integer.
  const double huge = std::numeric_limits<double>::max();
  // Dollars per token times tokens, turned into micro-dollars: 0.0000025 times 2 is 5. A negative,
  // undefined or too large sum gives 0. The last two cases lie on either side of the 64-bit limit:
  // 9e12 dollars are 9e18 micro-dollars and still fit.
  const std::vector<Case> cases = {
      {ModelPricing{0.000001, 0.000002}, 1000, 500, 2000},
      {ModelPricing{0.000001, 0.000002}, 0, 0, 0},
      {std::nullopt, 1000, 500, 0},
      {ModelPricing{0.0000025, 0}, 2, 0, 5},
      {ModelPricing{-0.5, 0}, 10, 0, 0},
      {ModelPricing{std::nan(""), 0}, 10, 0, 0},
      {ModelPricing{huge, huge}, 10, 10, 0},
      // 10^13 dollars is 10^19 micro-dollars: beyond 64 bits.
      {ModelPricing{1e13, 0}, 1, 0, 0},
      {ModelPricing{9e12, 0}, 1, 0, 9'000'000'000'000'000'000},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(ChatModel::costMicros(each.pricing, each.prompt, each.completion), each.expected)
        << each.prompt << " " << each.completion;
  }

  // No tokens: the prices are not even looked up, and the turn is still counted.
  engine->streams.push_back(Script{{}, ChatSendResult{"ok", "", {}, {}, {}}, {}});
  // The script has neither a usage step nor a resolved model. The turn therefore has 0 tokens, and
  // its family falls back to that of the default option.
  run(model->send("Free?"));
  EXPECT_TRUE(pricingAsked.empty());
  const std::string family(RemoteModelOption::manualDefault().analyticsFamily());
  EXPECT_EQ(linesStarting("completed"),
            (Log{"completed all turns=1 ms=0 tokens=0/0 cost=0 online " + family}));
}

TEST_F(ChatModelSendTest, AFailureBecomesAStoredErrorReplyAndIsCountedWithItsDomainAndCode) {
  // The cause sits inside the controller's error, next to the context "CTX" that had been built.
  // The reply and the analytics must use the cause, and the stored message the context.
  auto underlying = std::make_exception_ptr(PlatformError("LLMRouter", 401, "OpenRouter API key required"));
  engine->streams.push_back(
      Script{{Step::modelResolved(milliseconds(0), RemoteModelOption::manualDefault())},
             {},
             std::make_exception_ptr(ChatController::SendError::llmFailed("CTX", underlying))});
  // A plain exception without domain, code or context, for the second half of the test.
  engine->streams.push_back(Script{{}, {}, std::make_exception_ptr(std::runtime_error("boom"))});
  start(model->send("Why?"));
  finish();

  const std::string reply = "Sorry, I encountered an error: OpenRouter API key required";
  // The error takes the place of the placeholder, so there are still two messages, and the reply
  // is final and has no citations.
  ASSERT_EQ(model->messages().size(), 2u);
  EXPECT_EQ(model->messages()[1].content, reply);
  EXPECT_TRUE(model->messages()[1].isFinal);
  EXPECT_TRUE(model->messages()[1].citations.empty());
  ASSERT_EQ(engine->assistantMessages.size(), 1u);
  // The engine is given the same text that is shown, so the error reply is still there when the
  // session is read again.
  EXPECT_EQ(engine->assistantMessages[0], std::make_pair(reply, std::string("CTX")));
  const std::string family(RemoteModelOption::manualDefault().analyticsFamily());
  // Domain and code are those of the wrapped error. The failure is written down before loading
  // ends, as with a completed turn.
  EXPECT_EQ(linesStarting("failed"),
            (Log{"failed all turns=0 ms=0 tokens=0/0 cost=0 online " + family + " LLMRouter 401"}));
  EXPECT_LT(indexOf("started"), indexOf("failed"));
  EXPECT_LT(indexOf("failed"), indexOf("loading false"));
  EXPECT_FALSE(model->isLoading());
  EXPECT_TRUE(model->thinkingStates().byMessageId.empty());
  // There is no ChatFinal event after a failure, but the interval is closed all the same.
  EXPECT_EQ(signpostLines(), (std::vector<std::string>{"begin ChatSend", "end ChatSend"}));

  // Without a context from the engine or an override, the prompt itself is stored as context.
  start(model->send("  And now?  "));
  finish();
  ASSERT_EQ(engine->assistantMessages.size(), 2u);
  EXPECT_EQ(engine->assistantMessages[1],
            std::make_pair(std::string("Sorry, I encountered an error: boom"),
                           std::string("### Context\n\nNo relevant notes found.\n\n---\n\nUser: And now?")));
  // The last line is taken because the log still has the first failure. An exception that carries
  // no identity of its own is counted as "ChatModel" with code 0.
  EXPECT_EQ(linesStarting("failed").back(),
            "failed all turns=0 ms=0 tokens=0/0 cost=0 online " + family + " ChatModel 0");
}

TEST_F(ChatModelSendTest, AFailureWithAnOverrideStoresTheOverrideAsContext) {
  engine->streams.push_back(Script{{}, {}, std::make_exception_ptr(std::runtime_error("down"))});
  runOnMain([&] {
    model->setActiveConversationScope(ConversationScope::day(std::chrono::system_clock::time_point{}));
  });
  run(model->send("Day?"));
  ASSERT_EQ(engine->assistantMessages.size(), 1u);
  EXPECT_EQ(engine->assistantMessages[0].second, "### Context\n\nNo relevant notes found.");
}

TEST_F(ChatModelSendTest, ErrorDomainsAndCodesForAnalytics) {
  using Identity = ChatModel::AnalyticsErrorIdentity;
  const auto platformError = std::make_exception_ptr(PlatformError("EmbeddingsRouter", 7, "x"));
  // Wrappers are opened until the real cause is reached: a context error around a model error
  // around the platform error still gives "EmbeddingsRouter" and 7. A wrapper with no cause and an
  // unknown exception both give "ChatModel" and 0; a write error without a code keeps its domain
  // and gets 0.
  const std::vector<std::pair<std::exception_ptr, Identity>> cases = {
      {platformError, {"EmbeddingsRouter", 7}},
      {std::make_exception_ptr(platform::UrlError(platform::UrlError::Code::timedOut)),
       {"NSURLErrorDomain", -1001}},
      {std::make_exception_ptr(makeWriteError(DBWriteErrorKind::constraintFailed, "op", 19, "m")),
       {"DBWriteError", 19}},
      {std::make_exception_ptr(makeWriteError(DBWriteErrorKind::invalidInput, "op", std::nullopt, "m")),
       {"DBWriteError", 0}},
      {std::make_exception_ptr(std::runtime_error("x")), {"ChatModel", 0}},
      {std::make_exception_ptr(ChatController::SendError::contextBuildFailed(
           "", std::make_exception_ptr(ChatController::SendError::llmFailed("", platformError)))),
       {"EmbeddingsRouter", 7}},
      {std::make_exception_ptr(ChatController::SendError::llmFailed("", nullptr)), {"ChatModel", 0}},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(ChatModel::analyticsErrorIdentity(error), expected) << expected.domain;
  }
}

TEST_F(ChatModelSendTest, CancellingDuringPreparationKeepsTheQuestionAndStoresIt) {
  testing_support::Gate hold;
  // Holds the send inside its first engine call, before the stream is requested. This is the only
  // stretch in which the question has been shown but not yet handed to the engine.
  engine->holdNextCancelActiveSend = &hold;
  runOnMain([&] { model->setSelectedSourceNamespaces({"ns"}); });
  start(model->send(" Wait "));
  ASSERT_FALSE(finished);
  bool cancelled = false;
  // The model goes in as a shared pointer parameter, which keeps it alive in the coroutine's frame
  // until the cancel has returned.
  auto cancelling = [](std::shared_ptr<SendChatModel> chat, bool* done) -> asio::awaitable<void> {
    co_await chat->cancelSend();
    *done = true;
  };
  platform::coSpawn(main.executor(), cancelling(model, &cancelled));
  // Lets the cancel make its request while the send is still held; only then is the gate opened,
  // so the send finds the request when it resumes.
  manual.runUntilIdle();
  hold.open();
  manual.runUntilIdle();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(cancelled);

  ASSERT_EQ(model->messages().size(), 1u);
  EXPECT_EQ(model->messages()[0].content, "Wait");
  // The engine never received the prompt through a stream, so the model stores the question
  // itself, with the namespaces and context type the send would have used. Otherwise it would be
  // visible but missing from the session.
  ASSERT_EQ(engine->userMessages.size(), 1u);
  EXPECT_EQ(engine->userMessages[0].text, "Wait");
  EXPECT_EQ(engine->userMessages[0].namespaces, (std::vector<std::string>{"ns"}));
  EXPECT_EQ(engine->userMessages[0].contextType, "all");
  EXPECT_EQ(engine->userMessages[0].contextMetadataJSON, "{}");
  EXPECT_TRUE(engine->streamRequests.empty());
  EXPECT_FALSE(model->isLoading());
  // The request is taken back once the send has ended; left set, it would also concern the next
  // one.
  EXPECT_FALSE(model->cancelSendRequested());
  EXPECT_TRUE(model->thinkingStates().byMessageId.empty());
  EXPECT_TRUE(linesStarting("started").empty());
  EXPECT_TRUE(linesStarting("completed").empty());
  EXPECT_EQ(signpostLines(), (std::vector<std::string>{"begin ChatSend", "end ChatSend"}));
}

TEST_F(ChatModelSendTest, CancellingWhileStreamingRemovesTheAnswerAndRecordsNothing) {
  // The blocking step ends only by cancellation, so the send cannot finish on its own during the
  // test.
  engine->streams.push_back(
      Script{{Step::text(milliseconds(10), "partial"), Step::blockUntilCancelled(milliseconds(20))}, {}, {}});
  start(model->send("Long one"));
  // The text from 10 ms is shown at 130, so after 200 ms there is a partial answer to be removed.
  clock.advance(milliseconds(200));
  EXPECT_EQ(model->messages().at(1).content, "partial");
  bool cancelled = false;
  auto cancelling = [](std::shared_ptr<SendChatModel> chat, bool* done) -> asio::awaitable<void> {
    co_await chat->cancelSend();
    *done = true;
  };
  platform::coSpawn(main.executor(), cancelling(model, &cancelled));
  manual.runUntilIdle();
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(finished);

  // Only the question remains: the partial text goes away with its placeholder.
  ASSERT_EQ(model->messages().size(), 1u);
  EXPECT_EQ(model->messages()[0].role, ChatRole::user);
  // Unlike a cancel during preparation, the model stores nothing itself here, because the prompt
  // had already gone to the engine with the stream request.
  EXPECT_TRUE(engine->userMessages.empty());
  EXPECT_TRUE(engine->assistantMessages.empty());
  EXPECT_TRUE(linesStarting("started").empty());
  EXPECT_TRUE(linesStarting("continued").empty());
  EXPECT_TRUE(linesStarting("failed").empty());
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isRetrievingContext());
  EXPECT_FALSE(model->cancelSendRequested());
  EXPECT_EQ(signpostLines(), (std::vector<std::string>{"begin ChatSend", "end ChatSend"}));
}

TEST_F(ChatModelSendTest, ANewSendCancelsTheRunningOneWhichEndsAsCancelled) {
  engine->streams.push_back(Script{{Step::blockUntilCancelled(milliseconds(0))}, {}, {}});
  engine->streams.push_back(Script{{}, ChatSendResult{"Second answer", "", {}, {}, {}}, {}});
  start(model->send("First"));
  // The second send has a flag of its own. Using `start` for it would reset `finished`, which
  // still has to report the end of the first one.
  bool secondDone = false;
  auto second = [](std::shared_ptr<SendChatModel> chat, bool* done) -> asio::awaitable<void> {
    co_await chat->send("Second");
    *done = true;
  };
  platform::coSpawn(main.executor(), second(model, &secondDone));
  // Both must end within 500 ms of virtual time. The second send's cancel call releases the first
  // one, whose script would otherwise block for good.
  for (int i = 0; i < 10 && !(finished && secondDone); ++i) clock.advance(milliseconds(50));
  ASSERT_TRUE(finished);
  ASSERT_TRUE(secondDone);
  std::vector<std::string> contents;
  for (const ChatMessage& message : model->messages()) contents.push_back(message.content);
  // The first question keeps its place without an answer, and its placeholder is gone. No failure
  // is counted for it either, so being replaced is treated as a cancel.
  EXPECT_EQ(contents, (std::vector<std::string>{"First", "Second", "Second answer"}));
  EXPECT_TRUE(linesStarting("failed").empty());
}

TEST_F(ChatModelSendTest, ASendDestroyedBeforeAnyEndStillClosesItsInterval) {
  // Held by a unique pointer so that the gate can be destroyed in the middle of the test, while
  // the send is waiting at it.
  auto hold = std::make_unique<testing_support::Gate>();
  engine->holdNextCancelActiveSend = hold.get();
  start(model->send("Never answered"));
  ASSERT_FALSE(finished);
  EXPECT_EQ(signpostLines(), (std::vector<std::string>{"begin ChatSend"}));
  // The held resumption is dropped: the send's coroutine is destroyed without running on.
  hold.reset();
  manual.runUntilIdle();
  EXPECT_FALSE(finished);
  // The "end" is written although `finished` is still false: no line after the wait has run, so
  // the closing must hang on the destruction of the coroutine's frame and not on its normal flow.
  EXPECT_EQ(signpostLines(), (std::vector<std::string>{"begin ChatSend", "end ChatSend"}));
}

TEST_F(ChatModelSendTest, EditingTheSecondQuestionRebuildsTheFirstExchangeAndSendsTheNewText) {
  const ChatCitation citation{1, 5, "Five", std::nullopt};
  // This is what the engine has left once the last question and its answer are deleted. Its text
  // "A1 [#1]" differs from the "A1" shown before, which proves that the messages are rebuilt from
  // the engine and not cut from the old list.
  engine->history = {ChatTurn{ChatTurn::Role::user, "Q1", "", {}},
                     ChatTurn{ChatTurn::Role::assistant, "A1 [#1]", "ctx", {citation}}};
  engine->streams.push_back(Script{{}, ChatSendResult{"A2 new", "", {}, {}, {}}, {}});
  runOnMain([&] {
    model->setMessages({chatMessage("u1", ChatRole::user, "Q1"), chatMessage("a1", ChatRole::assistant, "A1"),
                        chatMessage("u2", ChatRole::user, "Q2"),
                        chatMessage("a2", ChatRole::assistant, "A2")});
    // Gives the open session the id 12 and one cited item, so the checks below can tell a session
    // that goes on from one that was replaced.
    model->updateChatContextItems({5}, 12, {}, {{5, 1}}, {});
    model->setThinkingState(ChatThinkingState{}, "a2");
  });
  log.clear();
  run(model->editLastPrompt("  Q2 again  "));

  ASSERT_GE(engine->calls.size(), 4u);
  // The turns are deleted first and the history is read after that; reading earlier would bring
  // the old question back. From the cancel call on it is an ordinary send.
  EXPECT_EQ(std::vector<std::string>(engine->calls.begin(), engine->calls.begin() + 4),
            (std::vector<std::string>{"deleteTurnsFromLastUser", "currentHistory", "cancelActiveSend",
                                      "streamMessage"}));
  const std::vector<ChatMessage>& shown = model->messages();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].content, "Q1");
  EXPECT_EQ(shown[1].content, "A1 [#1]");
  EXPECT_EQ(shown[1].role, ChatRole::assistant);
  EXPECT_EQ(shown[1].citations, std::vector<ChatCitation>{citation});
  EXPECT_TRUE(shown[1].isFinal);
  // New ids show that the first exchange was made again and not carried over.
  EXPECT_NE(shown[0].id, "u1");
  EXPECT_NE(shown[1].id, "a1");
  EXPECT_EQ(shown[1].timestamp, clock.wallNow());
  EXPECT_EQ(shown[2].content, "Q2 again");
  EXPECT_EQ(shown[3].content, "A2 new");
  // The session goes on: its items stay, and the timeline is told to clear the cited items.
  EXPECT_EQ(model->chatContextSessionId(), 12);
  EXPECT_EQ(model->chatContextItemOrder(), (std::vector<std::int64_t>{5}));
  const Log notices = linesStarting("notice");
  ASSERT_FALSE(notices.empty());
  // Two engine calls had been made at this point, the deletion and the history read, so the
  // citations are cleared before the new send begins.
  EXPECT_EQ(notices.front(), R"(notice citations {"itemIds":[],"sessionId":12} engine calls 2)");
  EXPECT_TRUE(linesStarting("notice exit").empty());
  // A continued chat for analytics.
  EXPECT_EQ(linesStarting("continued").size(), 1u);
}

TEST_F(ChatModelSendTest, EditingTheOnlyQuestionStartsANewSessionFirst) {
  engine->streams.push_back(Script{{}, ChatSendResult{"Fresh", "", {}, {}, {}}, {}});
  runOnMain([&] {
    model->setActiveConversationScope(ConversationScope::tag("kept"));
    model->setMessages(
        {chatMessage("u1", ChatRole::user, "Q1"), chatMessage("a1", ChatRole::assistant, "A1")});
  });
  log.clear();
  run(model->editLastPrompt("Q1 better"));

  // The cancel call appears twice because two operations run one after the other: the reset makes
  // the first two calls and the send makes the last two.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"cancelActiveSend", "startNewSession",
                                                     "cancelActiveSend", "streamMessage"}));
  // The exit notice goes out before the engine is asked anything, and the tag scope survives the
  // reset so that the edited question is asked in the same place.
  EXPECT_EQ(linesStarting("notice exit"), (Log{"notice exit engine calls 0"}));
  EXPECT_EQ(model->activeConversationScope(), ConversationScope::tag("kept"));
  std::vector<std::string> contents;
  for (const ChatMessage& message : model->messages()) contents.push_back(message.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"Q1 better", "Fresh"}));
  // The edited question is the first prompt of a new chat.
  EXPECT_EQ(linesStarting("completed").size(), 1u);
}

TEST_F(ChatModelSendTest, EditingWhileLoadingOrToABlankTextChangesNothing) {
  runOnMain([&] {
    model->setMessages({chatMessage("u1", ChatRole::user, "Q1"), chatMessage("u2", ChatRole::user, "Q2")});
  });
  // Copied, not referenced, since it is compared with the model's own list at the end.
  const std::vector<ChatMessage> before = model->messages();
  const std::uint64_t epoch = model->restoreEpoch();
  run(model->editLastPrompt(" \n "));
  // Set only after the blank text has been tried, so each of the two refusals is tested by itself.
  runOnMain([&] { model->setLoading(true); });
  run(model->editLastPrompt("Q2 edited"));
  EXPECT_TRUE(engine->calls.empty());
  EXPECT_EQ(model->messages(), before);
  EXPECT_EQ(model->restoreEpoch(), epoch);
}

TEST_F(ChatModelSendTest, AResetClearsTheConversationAndTellsTheWindowBeforeTheEngine) {
  // Every part that a reset has to clear or keep gets a value first; a check for an empty or
  // default value would prove nothing otherwise.
  runOnMain([&] {
    model->setActiveConversationScope(ConversationScope::tag("work"));
    model->setOverrideContextItemIds({3});
    model->setMessages({chatMessage("u1", ChatRole::user, "Q1")});
    model->setThinkingState(ChatThinkingState{}, "a1");
    model->setLoading(true);
    model->updateChatContextItems({3}, 8, {}, {{3, 1}}, {{3, 0.5}});
    model->setActiveRestoredContext(RestoredContextState{ChatSessionContextType::tag, R"({"name":"work"})",
                                                         RestoredContextState::Availability::available});
  });
  log.clear();
  // Judging by the two calls in this test, the first argument keeps the scope and its item ids,
  // the second posts the exit notice, and the third is passed on in the citations notice as
  // `clearChatRetrievalPresentation`.
  run(model->resetConversation(true, false, true));

  // The complete log, in order: observers first, then the notice, and all of it with 0 engine
  // calls. The window is therefore up to date even if ending the old send takes the engine a
  // while.
  EXPECT_EQ(
      log,
      (Log{
          "messages 0", "loading false", "thinking 0", "items 0 session 0",
          R"(notice citations {"clearChatRetrievalPresentation":true,"itemIds":[],"sessionId":0} engine calls 0)"}));
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"cancelActiveSend", "startNewSession"}));
  EXPECT_EQ(model->activeConversationScope(), ConversationScope::tag("work"));
  EXPECT_EQ(model->overrideContextItemIds(), (std::vector<std::int64_t>{3}));
  // The restored context and the scores go even when the scope is kept, because they belong to the
  // old session.
  EXPECT_FALSE(model->activeRestoredContext());
  EXPECT_EQ(model->lastRestoredContextState().type, ChatSessionContextType::unknown);
  EXPECT_TRUE(model->contextSimilarityScoresByItemId().empty());
  EXPECT_EQ(model->restoreEpoch(), 1u);

  // Not preserving: the scope and its context go, and the exit notice comes first.
  log.clear();
  // Cleared along with the log, since the notice lines count the engine calls and would otherwise
  // include those of the first reset.
  engine->calls.clear();
  run(model->resetConversation(false, true, false));
  EXPECT_EQ(model->activeConversationScope(), ConversationScope::all());
  EXPECT_TRUE(model->overrideContextItemIds().empty());
  // With the exit notice asked for, it comes before the citations notice, and both still precede
  // the first engine call.
  EXPECT_EQ(
      linesStarting("notice"),
      (Log{
          "notice exit engine calls 0",
          R"(notice citations {"clearChatRetrievalPresentation":false,"itemIds":[],"sessionId":0} engine calls 0)"}));
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"cancelActiveSend", "startNewSession"}));
}

// Help mode is entered through the scope operation; until that operation sets it, this test has
// nothing to check.
TEST_F(ChatModelSendTest, AResetInHelpModeShowsTheWelcomeAndTheHelpScope) {
  run(model->applyConversationScope(ConversationScope::help()));
  // The reset below only has a welcome to show in help mode, so the test stops here if the scope
  // change did not switch it on.
  ASSERT_TRUE(model->helpModeEnabled());
  run(model->resetConversation(true, true, false));
  // Exactly one message: the reset empties the conversation and then puts the welcome in as a
  // finished reply, without asking for an answer.
  ASSERT_EQ(model->messages().size(), 1u);
  EXPECT_EQ(model->messages()[0].role, ChatRole::assistant);
  EXPECT_EQ(model->messages()[0].content, "Ask me anything about using tessaro!");
  EXPECT_TRUE(model->messages()[0].isFinal);
  EXPECT_EQ(model->activeConversationScope(), ConversationScope::help());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
