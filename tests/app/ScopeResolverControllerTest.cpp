// The chat scope resolver over the real selection model, mode controller and search controller, with
// a real store in a temporary folder for the item state reads. The main queue, the database's queues
// and the reads' worker run on manual executors that the test thread drives.
#include "app/window/ScopeResolverController.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/AnalyticsService.h"
#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetTestSupport.h"
#include "knowledge/SelectionModel.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "search/SearchController.h"
#include "search/SearchTestSupport.h"
#include "search/SemanticSearchService.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"
#include "ui/UIModeController.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::fatalMessage;
using testing_support::ReadQueueStatementTrace;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using Lines = std::vector<std::string>;
using Date = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// Taken from the controller itself, so the tests check when the reason appears and not how it is
// worded.
constexpr std::string_view kBusy = ScopeResolverController::kItemProcessingReason;
// The text by which stateReads() finds the item state reads among the traced statements.
constexpr std::string_view kStateRead = "SELECT processing_state FROM items";
// 2024-03-05 08:00:00 UTC.
const Date kMarch5 = Date{} + 1709625600s;

// Reports ready whenever asked, so that the mode controller lets the tests enter help docs.
struct ReadyDocs : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(1); }
};

// Names no conversation scope, so the resolver freezes at whatever scope is current. The session
// and the two ids show up in the log as "session=7,items=2". Tests that need a named scope set it
// on a copy.
ChatRetrievalState chatState() {
  ChatRetrievalState state;
  state.itemIds = {11, 12};
  state.sessionId = 7;
  return state;
}

// The resolver's log lines, from "[ScopeResolver]" on; each must be a debug line of the debug
// category.
Lines resolverLines(const std::string& output) {
  Lines lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a newline still counts: it ends where the output ends.
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    const std::size_t tag = line.find("[ScopeResolver]");
    if (tag != std::string::npos) {
      // rfind() with position 0 can match only at the very start, so this checks the prefix. A
      // mismatch is reported, and the line is collected all the same.
      EXPECT_EQ(line.rfind(".debug - \U0001F50D ", 0), 0u) << line;
      lines.push_back(line.substr(tag));
    }
    // Steps over the newline. After an unterminated last line this passes the end of the output,
    // which stops the loop.
    start = end + 1;
  }
  return lines;
}

// Source "alpha" (1) with the items 1, 2, 5 and 42, all pending; a search controller over it, a
// selection model and a mode controller. The resolver is made by each test.
class ScopeResolverControllerTest : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  // The base class with the queues is constructed before the members, so its options are ready for
  // db; semantic in turn reads the defaults of db and has to follow it.
  ScopeResolverControllerTest() : db(databaseOptions()), semantic(semanticOptions()) {
    db.onWriteQueue([&] {
      // The inserts give no processing_state, so the items take the column's default. Tests that
      // need another one call setState().
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'alpha', 1);"
          "INSERT INTO items(id, source_id, item_id, display_name) VALUES (1, 1, 'one', 'one.md'), "
          "(2, 1, 'two', 'two.md'), (5, 1, 'five', 'five.md'), (42, 1, 'answer', 'answer.md');",
          "test.setup");
    });
    onMain([&] {
      search = testing_support::makeManualSearchController(db, db.defaults(), semantic, *this, &analytics);
      search->setActiveNamespaces({"alpha"});
      // The mode controller below takes references to the selection and the search, so both have
      // to exist before it.
      selection = std::make_shared<SelectionModel>(&db.defaults());
      modes = std::make_shared<UIModeController>(*selection, *search, &docs,
                                                 UIModeController::Options{&center, &main});
    });
    // Runs out whatever the setup queued, so a test's log and its counts begin with its own
    // actions.
    settle();
  }

  ~ScopeResolverControllerTest() override {
    // Torn down on the main queue and in reverse order: the resolver goes before the models it
    // follows, and the mode controller before the selection and search it refers to.
    onMain([&] {
      resolver.reset();
      modes.reset();
      selection.reset();
      search.reset();
    });
    // Lets work left over from the teardown finish while the database and the executors still
    // exist.
    settle();
  }

  SemanticSearchService::Options semanticOptions() {
    // Called while the members are still being initialised; that works because db is already
    // constructed by then.
    return testing_support::manualSemanticOptions(*this, db.defaults());
  }

  // afterCreate runs in the same main-queue turn as the creation.
  void makeResolver(asio::any_io_executor worker = {}, const std::function<void()>& afterCreate = {}) {
    onMain([&] {
      ScopeResolverController::Options options;
      options.database = &db.db();
      options.notificationCenter = &center;
      options.mainQueue = &main;
      // An empty executor counts as false and falls back to the one that also drives the queues. A
      // test that wants to hold back a read's answer passes pool.executor() instead.
      options.workerExecutor = worker ? worker : manual.executor();
      resolver = ScopeResolverController::create(selection, *search, modes, options);
      // Observing delivers the current resolution at once, so published starts with one entry: the
      // state that create() left behind.
      token = resolver->resolution().observe([this](const ScopeResolution& r) { published.push_back(r); });
      if (afterCreate) afterCreate();
    });
  }
  // Makes the resolver and runs everything that follows; the resolver's log lines meanwhile.
  Lines loggedCreation(asio::any_io_executor worker = {}, const std::function<void()>& afterCreate = {}) {
    // The capture opens before the creation, so lines logged inside create() are included, and
    // closes only when both executors are idle.
    CaptureStdout();
    makeResolver(std::move(worker), afterCreate);
    settle();
    return resolverLines(GetCapturedStdout());
  }

  // Runs fn as one job on the main queue and stops right after it, leaving what it started queued.
  template <class F>
  void onMain(F&& fn) {
    // The flag is set by the same job right after fn, so runUntil() returns before any later job
    // gets a turn. Tests rely on this to look at the state between a change and the read that it
    // starts.
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
  }
  void settle() {
    // Work on one executor can queue work on the other, so this repeats until a pass runs nothing
    // on either. The sum matters: with a logical "or" the pool would be skipped whenever the first
    // had work.
    while (manual.runUntilIdle() + pool.runUntilIdle() > 0) {
    }
  }
  // Runs fn on the main queue, then everything that follows; the resolver's log lines meanwhile.
  template <class F>
  Lines logged(F&& fn) {
    CaptureStdout();
    onMain(std::forward<F>(fn));
    settle();
    return resolverLines(GetCapturedStdout());
  }

  void select(std::optional<TimelineSelection> value) {
    // Does not settle. A state read started by the selection is still queued afterwards, so a test
    // that needs its answer calls settle() itself.
    onMain([&] { selection->setSelection(std::move(value), SelectionModel::Trigger::userAction); });
  }
  void post(std::string_view name, std::any payload) {
    // The payload is a JSON object or an empty any; the empty one stands for a notice that names
    // no item.
    onMain([&] { center.post(name, std::move(payload)); });
  }

  // Also stores numbers outside 0 to 8, as an older file without the range check may hold.
  void setState(std::int64_t itemId, std::int64_t state) {
    db.onWriteQueue([&] {
      db->executeSQLThrowing("PRAGMA ignore_check_constraints = ON", "test.state");
      db->withWriteConnection("test.state", [&](sqlite3* connection) {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(connection, "UPDATE items SET processing_state = ? WHERE id = ?", -1,
                                     &statement, nullptr),
                  SQLITE_OK);
        // Bound as 64-bit integers, so -1 and 9 reach the column exactly as given.
        sqlite3_bind_int64(statement, 1, state);
        sqlite3_bind_int64(statement, 2, itemId);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
      });
      db->executeSQLThrowing("PRAGMA ignore_check_constraints = OFF", "test.state");
    });
  }

  // Needs a resolver: call makeResolver() or loggedCreation() first.
  const ScopeResolution& current() const { return resolver->resolution().get(); }
  std::optional<std::string> reason() const { return current().ui.chatInputDisabledReason; }
  // Counts from the start of the trace and is never reset, so tests compare it with an earlier
  // value or with the total they expect.
  std::size_t stateReads() const { return trace.parameterCounts(kStateRead).size(); }

  // Full logging lets through the debug lines that resolverLines() looks for.
  ScopedLogLevel logLevel{LogLevel::full};
  // Driven apart from the main executor, so an answer can be held on the worker while the queues
  // move on.
  platform::ManualExecutor pool;
  // Declared before semantic and trace, which are both built from it; moving it below them would
  // hand them an unconstructed database.
  TestDatabase db;
  SemanticSearchService semantic;
  AnalyticsService analytics;
  ReadyDocs docs;
  ReadQueueStatementTrace trace{db};
  std::unique_ptr<SearchController> search;
  std::shared_ptr<SelectionModel> selection;
  std::shared_ptr<UIModeController> modes;
  std::shared_ptr<ScopeResolverController> resolver;
  std::vector<ScopeResolution> published;
  // Last member, so it is destroyed first and the observer is gone before the published list that
  // it writes to.
  ObservationToken token;
};

// ---- Start and publication ----------------------------------------------------------------------------

TEST_F(ScopeResolverControllerTest, StartsAtTheLibraryAndPublishesAndLogsOnlyChanges) {
  Lines lines = loggedCreation();
  // The message is evaluated only when the check fails, which means that there is a first line to
  // show.
  EXPECT_TRUE(lines.empty()) << lines.front();
  // This one entry is the value handed over on observing; the creation itself changed nothing,
  // because nothing is selected or searched.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], ScopeResolution::initial());

  // The repeated 3 is dropped: {3, 5, 3} becomes items(3,5), and the label counts 2. Item 3 has no
  // row in the store, which makes no difference to a scope of several items.
  lines = logged([&] {
    selection->setSelection(TimelineSelection::items({3, 5, 3}), SelectionModel::Trigger::userAction);
  });
  EXPECT_EQ(lines, Lines{"[ScopeResolver] trigger=selection all -> items(3,5) frozen=false"});
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(current().conversationScope, ConversationScope::items({3, 5}));
  EXPECT_EQ(current().ui.displayLabel, "Chatting with: 2 items");
  EXPECT_FALSE(current().ui.summaryEnabled);
  EXPECT_TRUE(current().ui.selectionChatEnabled);

  // A summary view changes nothing the resolution holds: nothing is published or logged.
  lines = logged([&] {
    modes->enterSummaryView(SummaryViewState{"2024-03-05", 9, 12}, UIModeTrigger::userAction);
  });
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(published.size(), 2u);

  lines = logged(
      [&] { selection->setSelection(TimelineSelection::tag("x"), SelectionModel::Trigger::userAction); });
  // The left side of the arrow is the scope before the change, so each line continues from the one
  // logged before it.
  EXPECT_EQ(lines, Lines{"[ScopeResolver] trigger=selection items(3,5) -> tag(\"x\") frozen=false"});
  EXPECT_EQ(current().ui.displayLabel, "Chatting with: #x");
}

TEST_F(ScopeResolverControllerTest, TakesTheCurrentSelectionSearchAndModeWhenCreated) {
  const std::int64_t budget = testing_support::addSearchItem(db, 1, "budget", "Budget plans", 100);
  // The search finishes before the resolver exists, so create() has to pick up the results that
  // are already there and cannot wait for a change.
  onMain([&] { search->commit(" budget "); });
  settle();
  ASSERT_TRUE(search->latestResults().get());
  select(TimelineSelection::item(5));

  const Lines lines = loggedCreation({}, [&] {
    // Already resolved when create() returns, before the results come again on a later turn.
    EXPECT_EQ(current().conversationScope, ConversationScope::search({"budget", {budget}}));
  });
  // One line and one entry for the whole creation: the results are delivered again on a later
  // turn, but they resolve to the same value. The scope on the left is the library, from which
  // every resolver starts.
  EXPECT_EQ(lines, Lines{"[ScopeResolver] trigger=ui-mode:normal all -> search(\"budget\",1) frozen=false"});
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(current().ui.displayLabel, "Chatting with: Search \"budget\" - 1 item");
  EXPECT_EQ(current().ui.allChatButtonTitle, "Filtered");
  EXPECT_EQ(current().ui.allChatButtonToolTip, "Chat with filtered results");
  // The search decides the scope, while the selected item stays the one being inspected.
  EXPECT_EQ(current().inspectionSelection, TimelineSelection::item(5));
  EXPECT_TRUE(current().ui.originalEnabled);
  // The item is not in scope, so nothing was read for it.
  EXPECT_EQ(stateReads(), 0u);
}

TEST_F(ScopeResolverControllerTest, FollowsTheCommittedSearchAndItsEnd) {
  const std::int64_t budget = testing_support::addSearchItem(db, 1, "budget", "Budget plans", 100);
  makeResolver();
  // The tag stays selected beneath both searches and becomes the scope again once they end.
  select(TimelineSelection::tag("x"));

  Lines lines = logged([&] { search->commit(" budget "); });
  // The query was committed as " budget " and appears trimmed; the 1 is the number of matching
  // items, not an id.
  EXPECT_EQ(lines,
            Lines{"[ScopeResolver] trigger=search-results tag(\"x\") -> search(\"budget\",1) frozen=false"});
  ASSERT_TRUE(current().searchContext);
  EXPECT_EQ(*current().searchContext, (ScopeSearchContext{"budget", {budget}}));

  // A search without hits is still a search: the scope holds no items and does not fall back to
  // the tag or the library.
  lines = logged([&] { search->commit("nothingmatchesthis"); });
  EXPECT_EQ(lines, Lines{"[ScopeResolver] trigger=search-results search(\"budget\",1) -> "
                         "search(\"nothingmatchesthis\",0) frozen=false"});
  EXPECT_EQ(current().ui.displayLabel, "Chatting with: Search \"nothingmatchesthis\" - 0 items");

  // Nothing is selected anew here; ending the search is enough to bring tag("x") back.
  lines = logged([&] { search->clear(true); });
  EXPECT_EQ(lines,
            Lines{"[ScopeResolver] trigger=search-results search(\"nothingmatchesthis\",0) -> tag(\"x\") "
                  "frozen=false"});
  EXPECT_EQ(current().ui.allChatButtonTitle, "Library");
  EXPECT_EQ(current().searchContext, std::nullopt);
}

TEST_F(ScopeResolverControllerTest, SearchContextTrimsTheQueryAndSkipsRowsWithoutId) {
  // No results at all means no search context, unlike the empty result below, which gives a
  // context with a query and no ids.
  EXPECT_EQ(ScopeResolverController::searchContext(std::nullopt), std::nullopt);
  SearchResults results;
  // Trimming covers the newline, the tab and the ideographic space U+3000, not just ASCII blanks.
  results.query.text = " \n budget\t\u3000";
  EXPECT_EQ(ScopeResolverController::searchContext(results), (ScopeSearchContext{"budget", {}}));
  for (const std::optional<std::int64_t> id :
       {std::optional<std::int64_t>(3), std::optional<std::int64_t>(), std::optional<std::int64_t>(1),
        std::optional<std::int64_t>(3)}) {
    ItemHeader header;
    header.itemId = id;
    results.headers.push_back(header);
  }
  // Of the rows 3, none, 1 and 3 only the one without an id is left out. Row order and the second
  // 3 stay, whereas a selection of items drops duplicates.
  EXPECT_EQ(ScopeResolverController::searchContext(results), (ScopeSearchContext{"budget", {3, 1, 3}}));
}

// ---- Modes --------------------------------------------------------------------------------------------

TEST_F(ScopeResolverControllerTest, ChatRetrievalFreezesTheScopeUntilItEndsAndHelpDocsClearIt) {
  makeResolver();
  select(TimelineSelection::day(kMarch5));

  // The scope is the same on both sides, yet a line is logged, because the frozen flag is part of
  // the resolution.
  Lines lines = logged([&] { modes->enterChatRetrieval(chatState(), UIModeTrigger::chatSync); });
  EXPECT_EQ(lines,
            Lines{"[ScopeResolver] trigger=ui-mode:chatRetrieval(session=7,items=2) day(1709625600) -> "
                  "day(1709625600) frozen=true"});

  // Selecting an item during the freeze moves only the inspected selection. That is a change to
  // the resolution, so it is logged although the scope stays at the day.
  lines = logged(
      [&] { selection->setSelection(TimelineSelection::item(5), SelectionModel::Trigger::userAction); });
  EXPECT_EQ(lines, Lines{"[ScopeResolver] trigger=selection day(1709625600) -> day(1709625600) frozen=true"});
  EXPECT_EQ(current().conversationScope, ConversationScope::day(kMarch5));
  EXPECT_TRUE(current().isFrozenByChatRetrieval);
  EXPECT_EQ(current().inspectionSelection, TimelineSelection::item(5));
  EXPECT_TRUE(current().ui.summaryEnabled);
  EXPECT_TRUE(current().ui.originalEnabled);
  EXPECT_EQ(current().ui.displayLabel, "Chatting with: Selected day");
  // Item 5 is inspected but not in scope, so its processing state is not read.
  EXPECT_EQ(stateReads(), 0u);

  // Ending chat retrieval applies the selection made meanwhile, so the scope goes straight from
  // the day to item 5.
  lines = logged([&] { modes->exitChatRetrieval(UIModeTrigger::userAction); });
  EXPECT_EQ(lines, Lines{"[ScopeResolver] trigger=ui-mode:normal day(1709625600) -> item(5) frozen=false"});
  EXPECT_EQ(current().conversationScope, ConversationScope::item(5));
  EXPECT_FALSE(current().isFrozenByChatRetrieval);

  // Frozen again at the item; help docs end the freeze, and leaving them does not bring it back.
  onMain([&] { modes->enterChatRetrieval(chatState(), UIModeTrigger::chatSync); });
  select(TimelineSelection::tag("x"));
  // The tag was selected after the freeze and has to wait, as item 5 did before.
  EXPECT_EQ(current().conversationScope, ConversationScope::item(5));
  onMain([&] { ASSERT_TRUE(modes->enterHelpDocs("helpdocs://docs.invalid", UIModeTrigger::userAction)); });
  settle();
  // Help docs win over a frozen scope as well as over the selection.
  EXPECT_EQ(current().conversationScope, ConversationScope::help());
  EXPECT_EQ(current().ui.displayLabel, "Chatting with: tessaro Documentation");
  EXPECT_FALSE(current().isFrozenByChatRetrieval);
  EXPECT_FALSE(current().ui.summaryEnabled);
  lines = logged([&] { modes->enterChatRetrieval(chatState(), UIModeTrigger::chatSync); });
  EXPECT_TRUE(lines.empty()) << "chat retrieval is not entered from help docs";
  onMain([&] { modes->exitHelpDocs(UIModeTrigger::userAction); });
  settle();
  // The selection from before help docs is back, and nothing is frozen.
  EXPECT_EQ(current().conversationScope, ConversationScope::tag("x"));
  // If the freeze had outlasted help docs, the scope would be item 5 again and not the tag.
  EXPECT_FALSE(current().isFrozenByChatRetrieval);
}

TEST_F(ScopeResolverControllerTest, AChatThatNamesItsScopeIsFrozenAtItWhateverIsSelected) {
  makeResolver();
  // After a restart nothing is selected, while the restored conversation is about an item.
  onMain([&] { modes->enterChatRetrieval(chatState(), UIModeTrigger::chatSync); });
  // This state names no scope and nothing is selected, so the chat is frozen at the whole library.
  EXPECT_EQ(current().conversationScope, ConversationScope::all());
  ChatRetrievalState restored = chatState();
  restored.conversationScope = ConversationScope::item(5);
  // Entered again without leaving first: the scope named by the new state replaces the one already
  // frozen.
  onMain([&] { modes->enterChatRetrieval(restored, UIModeTrigger::chatSync); });
  EXPECT_EQ(current().conversationScope, ConversationScope::item(5));
  EXPECT_TRUE(current().isFrozenByChatRetrieval);
  EXPECT_EQ(current().ui.displayLabel, "Chatting with: Current item");
  // The named scope does not act as a selection; there is still nothing to inspect.
  EXPECT_FALSE(current().inspectionSelection.has_value());

  select(TimelineSelection::tag("x"));
  EXPECT_EQ(current().conversationScope, ConversationScope::item(5));
  // Entered at once with it, too.
  onMain([&] { modes->exitChatRetrieval(UIModeTrigger::userAction); });
  // With the chat over, the tag selected during the freeze takes effect.
  EXPECT_EQ(current().conversationScope, ConversationScope::tag("x"));
  restored.conversationScope = ConversationScope::day(kMarch5);
  onMain([&] { modes->enterChatRetrieval(restored, UIModeTrigger::chatSync); });
  // The named day wins over the selected tag, and this time the mode is entered from normal.
  EXPECT_EQ(current().conversationScope, ConversationScope::day(kMarch5));
  EXPECT_EQ(current().ui.displayLabel, "Chatting with: Selected day");
}

TEST_F(ScopeResolverControllerTest, HelpDocsModeWithAnItemSelectedChatsWithTheDocumentation) {
  makeResolver();
  select(TimelineSelection::item(5));
  // Finishes the state read for item 5 before the log is captured, so the first captured line
  // belongs to entering help docs.
  settle();
  const Lines lines = logged([&] {
    ASSERT_TRUE(modes->enterHelpDocs("helpdocs://docs.invalid", UIModeTrigger::userAction));
    // The mode controller clears the selection on entry; a selection made inside help docs keeps the
    // scope at the documentation.
    selection->setSelection(TimelineSelection::item(2), SelectionModel::Trigger::userAction);
  });
  // Only the first line is compared, since the selection changes in the same turn may add lines of
  // their own.
  EXPECT_EQ(
      lines.front(),
      "[ScopeResolver] trigger=ui-mode:helpDocs(\"helpdocs://docs.invalid\") item(5) -> help frozen=false");
  EXPECT_EQ(current().conversationScope, ConversationScope::help());
  EXPECT_FALSE(current().ui.summaryEnabled);
  EXPECT_FALSE(current().ui.originalEnabled);
  EXPECT_TRUE(current().ui.selectionChatEnabled);
  // Item 2 is selected but not in scope, so it cannot bring in a disabled reason.
  EXPECT_EQ(current().ui.chatInputDisabledReason, std::nullopt);
}

TEST(ScopeResolverControllerTextTest, ModesHaveAReadableLocaleFreeForm) {
  // With both numbers missing they are left out; with one missing a "-" holds its place, so 18
  // without an end reads "18,-". A quote inside a text is escaped, and a chat shows how many items
  // it has, not their ids.
  const std::vector<std::pair<UIMode, std::string>> cases = {
      {UIMode::normal(), "normal"},
      {UIMode::summaryView({"2024-03-05", std::nullopt, std::nullopt}), "summaryView(\"2024-03-05\")"},
      {UIMode::summaryView({"2024-03-05", 18, 23}), "summaryView(\"2024-03-05\",18,23)"},
      {UIMode::summaryView({"2024-03-05", 18, std::nullopt}), "summaryView(\"2024-03-05\",18,-)"},
      {UIMode::chatRetrieval(chatState()), "chatRetrieval(session=7,items=2)"},
      {UIMode::helpDocs("a\"b"), "helpDocs(\"a\\\"b\")"},
  };
  for (const auto& [mode, text] : cases) EXPECT_EQ(ScopeResolverController::describe(mode), text);
}

// ---- The item's disabled reason ------------------------------------------------------------------------

TEST_F(ScopeResolverControllerTest, AnItemInProgressDisablesChatOnceItsStateIsRead) {
  // The number as stored, and whether chat must be disabled for it: 1, 3, 5 and 7 are busy, the
  // other numbers in the table are not.
  struct Case {
    std::int64_t state;
    bool busy;
  };
  // 9 and -1 name no state: pending.
  const std::vector<Case> cases = {{0, false}, {1, true}, {2, false}, {3, true},  {4, false}, {5, true},
                                   {6, false}, {7, true}, {8, false}, {9, false}, {-1, false}};
  makeResolver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    setState(42, c.state);
    // Leaves item 42 before each round, so that selecting it again counts as a new item with a
    // read of its own and not as an unchanged selection.
    select(std::nullopt);
    onMain([&] {
      selection->setSelection(TimelineSelection::item(42), SelectionModel::Trigger::userAction);
      // A new item starts without a reason.
      EXPECT_EQ(reason(), std::nullopt);
    });
    settle();
    // The reason appears only now, after the read has run and its answer has come back to the main
    // queue.
    EXPECT_EQ(reason(), c.busy ? std::optional<std::string>(kBusy) : std::nullopt);
    EXPECT_EQ(current().conversationScope, ConversationScope::item(42));
  }
  // One read for each round; clearing the selection in between costs none.
  EXPECT_EQ(stateReads(), cases.size());

  // An item without a row reads as pending.
  select(TimelineSelection::item(4242));
  settle();
  EXPECT_EQ(reason(), std::nullopt);
}

TEST_F(ScopeResolverControllerTest, ProcessingNoticesRefreshOnlyTheItemInScope) {
  // Stored before the resolver exists, so the first read already finds the item busy.
  setState(42, 3);
  makeResolver();
  Lines lines = logged(
      [&] { selection->setSelection(TimelineSelection::item(42), SelectionModel::Trigger::userAction); });
  // The selection is resolved at once, without a reason. The read's answer then changes only the
  // reason, so its line shows item 42 on both sides.
  EXPECT_EQ(lines, (Lines{"[ScopeResolver] trigger=selection all -> item(42) frozen=false",
                          "[ScopeResolver] trigger=item-processing:42 item(42) -> item(42) frozen=false"}));
  ASSERT_EQ(reason(), std::string(kBusy));
  const std::size_t reads = stateReads();

  // A notice for another item reads nothing and changes nothing.
  setState(42, 8);
  // The store already holds the finished state 8 for item 42, so a read made by mistake would
  // clear the reason as well as raise the count.
  post(quorvelItemProcessingComplete, nlohmann::json{{"itemId", 7}});
  settle();
  EXPECT_EQ(stateReads(), reads);
  EXPECT_EQ(reason(), std::string(kBusy));

  // The id as text with spaces names item 42: the finished state clears the text.
  lines = logged([&] { center.post(quorvelItemProcessingStateChanged, nlohmann::json{{"itemId", " 42 "}}); });
  EXPECT_EQ(lines, Lines{"[ScopeResolver] trigger=item-processing:42 item(42) -> item(42) frozen=false"});
  EXPECT_EQ(reason(), std::nullopt);
  EXPECT_EQ(stateReads(), reads + 1);

  // A notice that names no item refreshes the item in scope.
  setState(42, 5);
  // The stored state is now 5, which is busy, so the text has to return even though the empty
  // payload gives no id.
  post(quorvelItemProcessingComplete, std::any());
  settle();
  EXPECT_EQ(reason(), std::string(kBusy));

  // An unchanged answer publishes and logs nothing.
  const std::size_t publishedBefore = published.size();
  lines = logged([&] { center.post(quorvelItemProcessingStateChanged, nlohmann::json{{"itemId", 42}}); });
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(published.size(), publishedBefore);
  // Three notices since the count was taken, each with one read: the id as text, the notice
  // without an id, and this one. The last read finds the same state, so it ends without a
  // publication.
  EXPECT_EQ(stateReads(), reads + 3);

  // Outside an item scope notices read nothing.
  select(TimelineSelection::items({42, 1}));
  post(quorvelItemProcessingComplete, nlohmann::json{{"itemId", 42}});
  settle();
  EXPECT_EQ(stateReads(), reads + 3);
  // Item 42 is still busy and among the selected items, but a scope of several items has no
  // disabled reason.
  EXPECT_EQ(reason(), std::nullopt);
}

TEST_F(ScopeResolverControllerTest, AnAnswerForAnItemNoLongerInScopeIsDropped) {
  setState(1, 3);
  setState(2, 8);
  // The worker runs on the separate pool, so driving the main executor alone cannot deliver the
  // read's answer.
  makeResolver(pool.executor());
  select(TimelineSelection::item(1));
  // Run the read for item 1, and only that far: its answer now waits on the worker.
  for (int round = 0; round < 100 && stateReads() == 0; ++round) {
    if (!manual.runUntil([&] { return stateReads() > 0; })) pool.runUntilIdle();
  }
  ASSERT_EQ(stateReads(), 1u);

  const Lines lines = logged(
      [&] { selection->setSelection(TimelineSelection::item(2), SelectionModel::Trigger::userAction); });
  // Item 1 is busy, so its late answer would have added an item-processing line and a reason. Item
  // 2 is finished, and its own answer changes nothing.
  EXPECT_EQ(lines, Lines{"[ScopeResolver] trigger=selection item(1) -> item(2) frozen=false"});
  EXPECT_EQ(current().conversationScope, ConversationScope::item(2));
  EXPECT_EQ(reason(), std::nullopt);
  EXPECT_EQ(stateReads(), 2u);

  // Both selections in one turn: the busy item 1 is cancelled at once and only item 5 answers.
  setState(5, 7);
  const Lines both = logged([&] {
    selection->setSelection(TimelineSelection::item(1), SelectionModel::Trigger::userAction);
    selection->setSelection(TimelineSelection::item(5), SelectionModel::Trigger::userAction);
  });
  // Each selection is resolved and logged as it happens, even within one job. There is no
  // item-processing line for item 1, although it is still busy.
  EXPECT_EQ(both, (Lines{"[ScopeResolver] trigger=selection item(2) -> item(1) frozen=false",
                         "[ScopeResolver] trigger=selection item(1) -> item(5) frozen=false",
                         "[ScopeResolver] trigger=item-processing:5 item(5) -> item(5) frozen=false"}));
  EXPECT_EQ(current().conversationScope, ConversationScope::item(5));
  EXPECT_EQ(reason(), std::string(kBusy));
}

TEST_F(ScopeResolverControllerTest, ReleasingTheResolverEndsItsReadAndItsObservations) {
  setState(1, 3);
  makeResolver();
  // Watches the resolver without keeping it alive, so the check below shows whether queued work or
  // an observer still holds it.
  const std::weak_ptr<ScopeResolverController> weak = resolver;
  // The selection starts a read, and the last strong reference held by the fixture goes in the
  // same job, before the read can answer.
  const Lines lines = logged([&] {
    selection->setSelection(TimelineSelection::item(1), SelectionModel::Trigger::userAction);
    token.reset();
    resolver.reset();
  });
  EXPECT_TRUE(weak.expired());
  // Item 1 is busy, so an answer handled after the release would have logged a second line.
  EXPECT_EQ(lines, Lines{"[ScopeResolver] trigger=selection all -> item(1) frozen=false"});
  // The models held it only weakly; they go on without it.
  select(TimelineSelection::item(2));
  onMain([&] { modes->enterChatRetrieval(chatState(), UIModeTrigger::chatSync); });
  post(quorvelItemProcessingComplete, std::any());
  // There is no value to compare at this point; what is tested is that these turns run to the end
  // with no resolver behind them.
  settle();
}

TEST(ScopeResolverControllerDeathTest, CreationOffTheMainQueueStopsTheProgram) {
  // The threadsafe style starts the test program anew for the child process instead of only
  // forking it, which matters when threads may already be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole setup sits inside the statement, so the queues and the database of this test are
  // built in the child process that is expected to die.
  EXPECT_DEATH(
      {
        testing_support::ManualSetQueues queues;
        TestDatabase db(queues.databaseOptions());
        SemanticSearchService semantic(SemanticSearchService::Options{});
        ReadyDocs docs;
        std::unique_ptr<SearchController> search;
        std::shared_ptr<SelectionModel> selection;
        std::shared_ptr<UIModeController> modes;
        bool made = false;
        queues.main.post([&] {
          // The search, the selection and the mode controller are made in a job on the main queue,
          // as the fixture does. That leaves the create() call at the end as the one step off the
          // queue, so the expected message can come only from there.
          SearchController::Options options;
          options.mainQueue = &queues.main;
          options.notificationCenter = &queues.center;
          options.clock = &queues.clock;
          options.workerExecutor = queues.manual.executor();
          search =
              std::make_unique<SearchController>(db.db(), db.defaults(), semantic, false, false, options);
          selection = std::make_shared<SelectionModel>(&db.defaults());
          modes = std::make_shared<UIModeController>(*selection, *search, &docs,
                                                     UIModeController::Options{&queues.center, &queues.main});
          // Set last, so runUntil() below returns only when all three objects exist.
          made = true;
        });
        queues.manual.runUntil([&] { return made; });
        ScopeResolverController::Options options;
        options.database = &db.db();
        options.notificationCenter = &queues.center;
        options.mainQueue = &queues.main;
        options.workerExecutor = queues.manual.executor();
        (void)ScopeResolverController::create(selection, *search, modes, options);
      },
      fatalMessage(
          "ScopeResolverController.init(selectionModel:searchController:uiModeController:) ran off the "
          "main queue"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
