// The search controller over a real store in a temporary folder: the main queue, the database's
// queues, the clock and the controller's background tasks all run on one manual executor that the
// test thread drives. The semantic service is the real one with its outside operations (embedding,
// key, mode) answered by the test; alerts and analytics are recorded.
#include "search/SearchController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <locale>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/AISubprocessError.h"
#include "ai/TemporalIntent.h"
#include "analytics/AnalyticsService.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/EmbeddingPurpose.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/Observable.h"
#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChunkStore.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetTestSupport.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "search/SearchParser.h"
#include "search/SearchTestSupport.h"
#include "search/SemanticSearchService.h"
#include "support/DeathTests.h"
#include "support/DriveManualExecutor.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using Strings = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;

asio::awaitable<void> nothing() { co_return; }
asio::awaitable<std::optional<SearchTemporalIntent>> noIntent() { co_return std::nullopt; }

// The flag is held by reference and set only after the awaited work has ended, so it must outlive
// this coroutine. If the awaited work throws, the flag stays false.
asio::awaitable<void> markWhenDone(asio::awaitable<void> awaited, bool& done) {
  co_await std::move(awaited);
  done = true;
}

ItemHeader header(std::optional<std::int64_t> itemId, std::string id) {
  ItemHeader h;
  h.itemId = itemId;
  h.id = std::move(id);
  return h;
}

// Uses the same key as the merge, the row id if there is one and the text id otherwise, so a
// wrongly kept duplicate appears as a repeated key.
Strings keysOf(const std::vector<ItemHeader>& headers) {
  Strings keys;
  for (const ItemHeader& h : headers) keys.push_back(h.itemId ? std::to_string(*h.itemId) : h.id);
  return keys;
}

// ---- The observable value ---------------------------------------------------------------------------

TEST(ObservableTest, ObserverGetsTheCurrentValueThenEveryChangeUntilItsTokenEnds) {
  Observable<int> value(1);
  std::vector<int> seen;
  // observe() calls the observer at once with the value held, so the list starts with 1 before
  // anything is set. Setting 2 twice adds a single entry, and 4 is stored but no longer heard
  // because the token has been reset.
  ObservationToken token = value.observe([&](const int& v) { seen.push_back(v); });
  value.set(2);
  value.set(2);  // no change
  value.set(3);
  token.reset();
  value.set(4);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(value.get(), 4);
  EXPECT_EQ(value.observerCount(), 0u);
}

TEST(ObservableTest, AnObserverMayEndItsOwnObservationAndTokensMayOutliveTheValue) {
  std::vector<int> first;
  std::vector<int> second;
  // Declared outside the block, so this token is still alive when the value it observes has been
  // destroyed.
  ObservationToken late;
  {
    Observable<int> value(0);
    ObservationToken self;
    // The lambda captures the token by reference because the token is assigned only when observe()
    // returns. The first call, with 0, comes before that, so the observer waits for 1 before it
    // ends itself.
    self = value.observe([&](const int& v) {
      first.push_back(v);
      if (v == 1) self.reset();
    });
    late = value.observe([&](const int& v) { second.push_back(v); });
    // The first observer removes itself in the middle of this round. The second must still hear 1
    // in the same round, and 2 afterwards.
    value.set(1);
    value.set(2);
  }
  late.reset();  // the value is gone: nothing to remove, nothing to crash
  EXPECT_EQ(first, (std::vector<int>{0, 1}));
  EXPECT_EQ(second, (std::vector<int>{0, 1, 2}));
}

// ---- Pure rules ---------------------------------------------------------------------------------------

TEST(SearchControllerRulesTest, MergeKeepsStrictOrderThenNewFuzzyHitsAndCountsOnlyNewOnes) {
  struct Case {
    std::vector<ItemHeader> strict;
    std::vector<ItemHeader> fuzzy;
    Strings merged;
    std::int64_t added;
  };
  // In the first case row 2 is already among the strict hits, so the fuzzy list adds just row 3
  // and the count is 1. In the third case the second header with row id 5 is dropped although its
  // text id differs, which leaves two added.
  const std::vector<Case> cases = {
      {{header(1, "note:1"), header(2, "note:2")},
       {header(2, "note:2"), header(3, "note:3")},
       {"1", "2", "3"},
       1},
      // Duplicates inside the strict list are dropped and not counted as added.
      {{header(1, "note:1"), header(1, "note:1")}, {}, {"1"}, 0},
      // Fuzzy rank order is kept; the key is the row id, whatever the text id says.
      {{}, {header(5, "x"), header(4, "y"), header(5, "z")}, {"5", "4"}, 2},
      // Headers without a row id are keyed by their id.
      {{header(std::nullopt, "a")}, {header(std::nullopt, "a"), header(std::nullopt, "b")}, {"a", "b"}, 1},
  };
  for (const Case& c : cases) {
    const SearchController::MergedHeaders merged = SearchController::mergeStrictAndFuzzy(c.strict, c.fuzzy);
    EXPECT_EQ(keysOf(merged.headers), c.merged);
    EXPECT_EQ(merged.addedCount, c.added);
  }
}

// Parses the text first, so the expression and the errors both come from it. The fuzzy switch is
// on, so a skip reason can only come from the text or the scope.
SearchQuery parsedQuery(const std::string& text, SearchScope scope) {
  SearchParser::Result parsed = SearchParser::parse(text);
  return SearchQuery{text, scope, SearchOptions{true}, std::move(parsed.expression),
                     std::move(parsed.errors)};
}

TEST(SearchControllerRulesTest, FuzzySkipReasonsInTheirOrder) {
  struct Case {
    std::string text;
    SearchScope scope;
    std::optional<std::string_view> reason;
  };
  // A nullopt means the fuzzy pass may run. The last two cases each have two grounds for skipping:
  // "cat" is also too short and the open quote is also a parse error, yet the scope is the reason
  // given. A reordering of the checks would show up here.
  const std::vector<Case> cases = {
      {"budget plans", SearchScope::titles, std::nullopt},
      {"2024", SearchScope::full, std::nullopt},
      {"budget", SearchScope::deep, std::nullopt},
      {"cat dog", SearchScope::titles, SearchController::kFuzzyTooShort},
      {"title:budget", SearchScope::titles, SearchController::kFuzzyAdvancedSyntax},
      {"a OR budget", SearchScope::titles, SearchController::kFuzzyAdvancedSyntax},
      {"NOT budget", SearchScope::titles, SearchController::kFuzzyAdvancedSyntax},
      {"budget is:starred", SearchScope::titles, SearchController::kFuzzyAdvancedSyntax},
      {"\"budget", SearchScope::titles, SearchController::kFuzzyParseErrors},
      // Scope reasons come before everything else.
      {"cat", SearchScope::semantic, SearchController::kFuzzySemanticScope},
      {"\"budget", SearchScope::tags, SearchController::kFuzzyTagsScope},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchController::fuzzySkipReason(parsedQuery(c.text, c.scope)), c.reason) << c.text;
  }
}

TEST(SearchControllerRulesTest, MinimumLengthCountsUserPerceivedLettersAndNumbers) {
  struct Case {
    std::string text;
    bool passes;
  };
  // What passes holds an unbroken run of four letters or numbers. "cat dog" has six letters but
  // runs of three, and the hyphens and the underscore break a run: "abc_d" gives three and one.
  // The accented e's are separate literals because e is a hex digit, and written together it would
  // be read as part of the \x81 escape before it.
  const std::vector<Case> cases = {
      {"cat dog", false},
      {"2024", true},
      {"a-b-c-d", false},
      {"abc_d", false},
      {"", false},
      // "cafe" with a combining accent: five code points, four characters.
      {"cafe\xCC\x81", true},
      {"caf\xC3\xA9", true},
      // Three letters with accents are still three.
      {"e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81",
       false},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE", true},  // four CJK and kana letters
      {"x\xC2\xB2yz", true},                                       // a superscript two is a number
  };
  for (const Case& c : cases)
    EXPECT_EQ(SearchController::fuzzyTextHasMinimumLength(c.text), c.passes) << c.text;
}

TEST(SearchControllerRulesTest, StoredScopeRestoresCanonicallyAndSaysWhenToRewrite) {
  using Restore = SearchController::SelectedScopeRestore;
  struct Case {
    std::optional<nlohmann::json> stored;
    Restore restore;
  };
  // The second member says whether the setting should be written again, which is so when the
  // stored value is not the exact name of the scope chosen: " Titles " gives titles and a rewrite,
  // "titles" gives titles and none. Nothing stored means full without a rewrite, whereas a stored
  // JSON null or number counts as an unreadable value and is replaced.
  const std::vector<Case> cases = {
      {std::nullopt, {SearchScope::full, false}},
      {"full", {SearchScope::full, false}},
      {"Summary", {SearchScope::full, true}},
      {"SUMMARY", {SearchScope::full, true}},
      {"tags", {SearchScope::full, true}},
      {" Titles ", {SearchScope::titles, true}},
      {"titles", {SearchScope::titles, false}},
      {"Titles", {SearchScope::titles, true}},
      {"semantic", {SearchScope::semantic, false}},
      {"content", {SearchScope::deep, true}},
      {"bogus", {SearchScope::full, true}},
      {42, {SearchScope::full, true}},
      {nlohmann::json(nullptr), {SearchScope::full, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchController::restoredSelectedScope(c.stored), c.restore)
        << (c.stored ? c.stored->dump() : "nothing");
  }
}

// ---- The controller -------------------------------------------------------------------------------------

struct RecordingAlerts : AlertPresenter {
  // Nothing is shown and no choice is made here. Alert and handler are kept at the same index, so
  // a test can look at the alert first and then play the user by calling the handler with a
  // button's index.
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    shown.push_back(alert);
    handlers.push_back(std::move(onChoice));
  }
  std::vector<Alert> shown;
  std::vector<ChoiceHandler> handlers;
};

struct RecordingAnalytics : AnalyticsService {
  struct Commit {
    std::string scope;
    bool fuzzyTitlesEnabled;
    std::int64_t resultCount;
    double duration;
  };
  void trackSearchCommitted(std::string_view scope, bool fuzzyTitlesEnabled, std::int64_t resultCount,
                            double duration) override {
    // The scope arrives as a view, so its text is copied; the viewed text need not exist any
    // longer when the test reads the list.
    commits.push_back({std::string(scope), fuzzyTitlesEnabled, resultCount, duration});
  }
  std::vector<Commit> commits;
};

// Sources "alpha" (1) and "beta" (2) with a few items; the controller is made by each test once its
// settings are in place.
class SearchControllerTest : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  // Members are built in the order of their declaration, whatever the order of this list.
  // semanticOptions() reads db, and the notice callback writes to notices, so both have to be
  // declared ahead of the members that use them.
  SearchControllerTest()
      : db(databaseOptions()),
        semantic(semanticOptions()),
        noticeObservation(
            center.addObserver("", [this](const platform::Notification& n) { notices.push_back(n.name); })) {
    // The fixed ids 1 and 2 are what the tests pass to addItem() as the source.
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'alpha', 1), "
          "(2, 'folder', 'beta', 1);",
          "test.setup");
    });
  }

  // The controller is destroyed on the main queue, where its operations have to run. Running the
  // executor until idle then lets the work it left behind finish while the database, the service
  // and the recorders it may refer to still exist.
  ~SearchControllerTest() override {
    onMain([&] { controller.reset(); });
    manual.runUntilIdle();
  }

  // The operations capture the fixture and read its fields when they are called, not when the
  // service is built. That is why a test can change the key, the mode or the missing-key report
  // afterwards and still affect the next search. With the manual executor as worker, the service's
  // background work also waits for the test thread to drive it.
  SemanticSearchService::Options semanticOptions() {
    SemanticSearchService::Options options;
    SemanticSearchService::Operations& ops = options.operations;
    ops.embed = [this](std::string, EmbeddingPurpose) { return embedNeedle(); };
    ops.temporalExtraction = [](std::string, std::optional<std::string>) { return noIntent(); };
    ops.apiKeyProvider = [this] { return apiKey; };
    ops.modeProvider = [this] { return mode; };
    ops.missingKeyReporter = [this] { return reportMissingKey(); };
    ops.localHelperFailureReporter = [](AISubprocessError, std::string, AIOperationalMode) {
      return nothing();
    };
    ops.logSkippedNoKey = [](TemporalIntentSurface, std::optional<std::string>) {};
    options.clock = &clock;
    options.defaults = &db.defaults();
    options.workerExecutor = manual.executor();
    return options;
  }

  asio::awaitable<std::vector<float>> embedNeedle() {
    // Counted before the possible throw, so a failed embedding counts as well. As an asio
    // awaitable the body starts only when it is awaited, so the count tells of embeddings that
    // really ran.
    ++embedCalls;
    // The embedding is where a semantic search spends its time.
    clock.sleepBlocking(embedTime);
    if (throwMismatch) {
      // The model and dimension expected come first, then those found; the mismatch test looks for
      // them in this order in the log line.
      throw ChunkStore::EmbeddingSpaceMismatchError("qwen/qwen3-embedding-8b", 4096, "mxbai-embed-large-v1",
                                                    1024);
    }
    // The contents of the vector do not matter to these tests, because none of them stores a chunk
    // it could be compared with.
    co_return std::vector<float>(8, 0.5f);
  }

  // Hands over pointers to the fixture's own queue, clock and recorders, so the fixture has to
  // outlive the controller; its destructor ends the controller first.
  SearchController::Options controllerOptions() {
    SearchController::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.clock = &clock;
    options.alertPresenter = &alerts;
    options.analytics = &analytics;
    options.workerExecutor = manual.executor();
    return options;
  }

  // Settings the controller reads at its start, such as the stored scope, must be in place before
  // this call. A test may call it again to start over with other settings: the new controller is
  // built first and the old one is destroyed by the assignment. Running until idle finishes what
  // the construction began, such as loading the recent searches.
  void makeController(bool loadRecents = false) {
    onMain([&] {
      controller = std::make_unique<SearchController>(db.db(), db.defaults(), semantic, loadRecents,
                                                      /*observeSetChanges=*/true, controllerOptions());
    });
    settle();
  }

  // Runs fn as one job on the main queue and stops right after it, leaving what it started queued.
  template <class F>
  void onMain(F&& fn) {
    bool done = false;
    // The job holds fn and done by reference, so this function has to stay until the job has run.
    // Stopping right there lets a test look at the controller between a commit and its results.
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
  }
  void settle() { manual.runUntilIdle(); }

  std::int64_t addItem(std::int64_t sourceId, const std::string& stableId, const std::string& title,
                       double modifiedAt) {
    return testing_support::addSearchItem(db, sourceId, stableId, title, modifiedAt);
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // "text|scope" of every stored recent search, ordered by text and scope.
  std::string storedRecents() {
    // group_concat gives NULL for an empty table; coalesce turns that into empty text, which is
    // what the tests compare with when nothing was recorded.
    return query(
        "SELECT coalesce(group_concat(row, ','), '') FROM (SELECT query || '|' || scope AS row "
        "FROM recent_searches ORDER BY query, scope)");
  }

  // Commits and runs everything that follows; the output written meanwhile.
  std::string commitAndSettle(const std::string& text) {
    // GoogleTest allows one capture of stdout at a time, so this must not be called while a test
    // is capturing output itself.
    CaptureStdout();
    onMain([&] { controller->commit(text); });
    settle();
    return GetCapturedStdout();
  }

  // No results published and results without headers both give an empty list. A test that has to
  // tell them apart looks at latestResults() itself.
  Ids resultIds() {
    Ids ids;
    const std::optional<SearchResults>& results = controller->latestResults().get();
    if (!results) return ids;
    for (const ItemHeader& h : results->headers) ids.push_back(h.itemId.value_or(-1));
    return ids;
  }

  // Reads the stored counter for one scope. A scope that was not counted gives 0, which the tests
  // for ignored searches and reruns rely on.
  std::int64_t searchCount(std::string_view scope) {
    return db.defaults().integer("analytics_search_count_" + std::string(scope));
  }

  // Titles scope with the fuzzy switch on, over both sources.
  void prepareFuzzyTitles() {
    // Both settings are written before the controller is made, so it starts with them and no
    // observer sees a change from other values.
    db.defaults().setString("searchSelectedScope", "titles");
    db.defaults().setBool("searchFuzzyEnabled", true);
    makeController();
    onMain([&] { controller->setActiveNamespaces({"alpha", "beta"}); });
  }

  // Full logging has to be in force while the searches run, since many tests look for lines the
  // controller writes. As the first member it is set before the others are built and is destroyed
  // after them.
  ScopedLogLevel logLevel{LogLevel::full};
  TestDatabase db;
  std::optional<std::string> apiKey = "sk-test";
  // Kept replaceable, so a test can swap in a report that waits on another queue and so hold a
  // search in the middle of its run.
  std::function<asio::awaitable<void>()> reportMissingKey = [] { return nothing(); };
  AIOperationalMode mode = AIOperationalMode::online;
  bool throwMismatch = false;
  int embedCalls = 0;
  // The semantic tests expect exactly this time as the duration of a search: 1500 milliseconds
  // show as 1.5, and as "1.50s" in the log.
  std::chrono::nanoseconds embedTime = std::chrono::milliseconds(1500);
  SemanticSearchService semantic;
  RecordingAlerts alerts;
  RecordingAnalytics analytics;
  Strings notices;
  platform::NotificationCenter::Observation noticeObservation;
  // Holds references to the database and the service above. The fixture's destructor resets it on
  // the main queue, so by the time the members are destroyed it is already empty.
  std::unique_ptr<SearchController> controller;
};

// ---- Committing ---------------------------------------------------------------------------------------

TEST_F(SearchControllerTest, StartsFromTheStoredScopeWithAnEmptyDraftAndAnnouncesItToNewObservers) {
  db.defaults().setString("searchSelectedScope", "titles");
  makeController();
  std::vector<SearchScope> scopes;
  std::vector<std::string> drafts;
  // An observation lasts as long as its token, so the tokens live outside the job that makes them.
  ObservationToken scopeToken, draftToken;
  onMain([&] {
    scopeToken = controller->selectedScope().observe([&](const SearchScope& s) { scopes.push_back(s); });
    draftToken = controller->draftQuery().observe([&](const SearchQuery& q) { drafts.push_back(q.text); });
    controller->updateDraft("budget");
  });
  // One entry means that updateDraft() left the scope alone; the draft was reported twice, empty
  // on observing and then with the new text. Typing starts no search either: nothing is active or
  // committed.
  EXPECT_EQ(scopes, std::vector<SearchScope>{SearchScope::titles});
  EXPECT_EQ(drafts, (Strings{"", "budget"}));
  EXPECT_EQ(controller->draftQuery()->scope, SearchScope::titles);
  EXPECT_FALSE(controller->isActive().get());
  EXPECT_FALSE(controller->committedQuery()->has_value());
}

TEST_F(SearchControllerTest, CommitRunsStrictSearchAcrossNamespacesLogsLocaleFreeAndPublishesInOrder) {
  const std::int64_t review = addItem(1, "review", "Budget review", 200);
  const std::int64_t travel = addItem(2, "travel", "Travel budget", 100);
  addItem(1, "groceries", "Grocery list", 300);
  makeController();

  // A decimal comma for every stream made from now on: the log line must not follow it.
  struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The locale takes ownership of the facet, so the plain new needs no delete. Making it global
  // affects streams created from here on, and the previous locale is put back before the checks,
  // so a failing one does not leave it in place for later tests.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));

  Strings events;
  std::vector<ObservationToken> tokens;
  onMain([&] {
    controller->setActiveNamespaces({"beta", "alpha"});
    tokens.push_back(
        controller->isRunning().observe([&](const bool& v) { events.push_back(v ? "running" : "idle"); }));
    tokens.push_back(controller->latestResults().observe(
        [&](const std::optional<SearchResults>& r) { events.push_back(r ? "results" : "none"); }));
    tokens.push_back(
        controller->isActive().observe([&](const bool& v) { events.push_back(v ? "active" : "inactive"); }));
  });
  // Observing reported the three current values at once. They are dropped, so the list shows what
  // the commit itself causes.
  events.clear();

  CaptureStdout();
  // onMain() stops after this one job, so the checks that follow see the state before the store
  // has been asked for anything.
  onMain([&] { controller->commit("  budget "); });
  // Active and running at once; the results come with the run.
  EXPECT_TRUE(controller->isRunning().get());
  EXPECT_TRUE(controller->isActive().get());
  ASSERT_TRUE(controller->committedQuery()->has_value());
  EXPECT_EQ(controller->committedQuery().get()->text, "  budget ");
  settle();
  const std::string output = GetCapturedStdout();
  std::locale::global(previous);

  EXPECT_THAT(output, HasSubstr("Search commit started for 'budget' across 2 namespaces."));
  // The test clock stands still during a text search, hence a duration of exactly zero. A number
  // formatted with the global locale would read "0,00" here.
  EXPECT_THAT(output, HasSubstr("Search commit completed with 2 results in 0.00s."));
  // The run is reported as ended before its results are published, so an observer that receives
  // results already finds the controller idle.
  EXPECT_EQ(events, (Strings{"active", "running", "idle", "results"}));
  // The newer item comes first: the review was modified at 200 and the travel note at 100,
  // although "beta" was named before "alpha".
  EXPECT_EQ(resultIds(), (Ids{review, travel}));
  const SearchResults& results = *controller->latestResults().get();
  EXPECT_EQ(results.query.scope, SearchScope::full);
  EXPECT_FALSE(results.fuzzyInfo.has_value());
  EXPECT_FALSE(results.similarityScoresByItemId.has_value());
  EXPECT_EQ(results.executionDuration, 0.0);
  EXPECT_EQ(results.timestamp, clock.wallNow());
  EXPECT_FALSE(controller->isRunning().get());
  EXPECT_TRUE(controller->isActive().get());
  // A user's search is counted (in the scope asked for) and reported once.
  EXPECT_EQ(searchCount("full"), 1);
  ASSERT_EQ(analytics.commits.size(), 1u);
  EXPECT_EQ(analytics.commits[0].scope, "full");
  EXPECT_FALSE(analytics.commits[0].fuzzyTitlesEnabled);
  EXPECT_EQ(analytics.commits[0].resultCount, 2);
  // The committed query keeps the blanks the user typed, while the log line and the recorded
  // search use the trimmed text.
  EXPECT_EQ(storedRecents(), "budget|full");
  ASSERT_EQ(controller->recentSearches()->size(), 1u);
  EXPECT_EQ(controller->recentSearches().get()[0].text, "budget");
}

TEST_F(SearchControllerTest, AWordHoldingNothingTheIndexKeepsAsksForNothingWithFuzzyTitlesOnOrOff) {
  const std::int64_t salt = addItem(1, "salt", "Salt & Pepper_notes", 200);
  addItem(2, "pepper", "Pepper mill", 100);
  for (const bool fuzzy : {false, true}) {
    db.defaults().setBool("searchFuzzyEnabled", fuzzy);
    // Each round makes a new controller, so it starts with the fuzzy setting written just above.
    makeController();
    onMain([&] { controller->setActiveNamespaces({"alpha", "beta"}); });
    for (SearchScope scope : {SearchScope::titles, SearchScope::full, SearchScope::deep}) {
      SCOPED_TRACE(testing::Message() << toString(scope) << (fuzzy ? " fuzzy" : ""));
      onMain([&] { controller->selectUserScope(scope, /*rerunCommittedQuery=*/false); });
      // The "&" stands between two words that can be found and must not keep the item from
      // matching.
      commitAndSettle("Salt & Pepper_notes");
      EXPECT_EQ(resultIds(), (Ids{salt}));
      // Here the query holds nothing else. The answer has to be no items, not all of them, and
      // also not the hits left over from the search before.
      commitAndSettle("& \u2013");
      EXPECT_EQ(resultIds(), Ids{});
    }
  }
}

TEST_F(SearchControllerTest, BlankCommitClearsAndEmptiesTheDraftWhileNoNamespacesKeepsIt) {
  makeController();
  // Blanks alone count as empty. Both log lines are written inside the commit's own job, so the
  // output can be collected without running the executor any further.
  onMain([&] { controller->updateDraft("   "); });
  CaptureStdout();
  onMain([&] { controller->commitDraft(); });
  std::string output = GetCapturedStdout();
  EXPECT_THAT(output, HasSubstr("Search commit ignored \u2013 empty query, performing clear."));
  EXPECT_THAT(output, HasSubstr("Search cleared."));
  EXPECT_EQ(controller->draftQuery()->text, "");

  // No namespaces have been set in this test, so a real query is turned away as well. The draft is
  // kept this time, and the text can be committed again once there is something to search.
  onMain([&] { controller->updateDraft("budget"); });
  CaptureStdout();
  onMain([&] { controller->commitDraft(); });
  output = GetCapturedStdout();
  EXPECT_THAT(output, HasSubstr("Search commit ignored \u2013 no active namespaces."));
  EXPECT_EQ(controller->draftQuery()->text, "budget");
  EXPECT_FALSE(controller->isActive().get());
  settle();
  // Neither counts as a search.
  EXPECT_EQ(searchCount("full"), 0);
  EXPECT_TRUE(analytics.commits.empty());
}

// 10,000 ORed terms took the desktop 16.6 s and 1.6 GB; the web routes refused them at 500
// characters. The desktop refuses them at the same bound and says so, keeping the search before.
TEST_F(SearchControllerTest, AQueryPastTheBoundIsRefusedWithWhyAndTheSearchBeforeItStays) {
  const std::int64_t budget = addItem(1, "budget", "Budget review", 100);
  makeController();
  std::vector<std::optional<std::string>> refusals;
  ObservationToken token;
  onMain([&] {
    controller->setActiveNamespaces({"alpha"});
    token = controller->notice().observe([&](const std::optional<std::string>& r) { refusals.push_back(r); });
  });
  onMain([&] { controller->commit("budget"); });
  settle();
  ASSERT_EQ(resultIds(), Ids{budget});

  std::string orTerms = "w0";
  for (int i = 1; i < 10'000; ++i) orTerms += " OR w" + std::to_string(i);
  // Characters, not bytes, are counted, and the ends are trimmed first.
  const std::string atTheBound = "  " + std::string(498, 'a') + " \u00e9" + "  ";
  const std::string pastTheBound = std::string(499, 'a') + "\u00e9\u00e9";
  for (const std::string& refused : {orTerms, pastTheBound}) {
    CaptureStdout();
    onMain([&] { controller->commit(refused); });
    // The refusal happens within the commit's own job: the notice is set and no run starts.
    // Running the executor afterwards shows that nothing was queued either, as the earlier query
    // and its result remain.
    EXPECT_THAT(GetCapturedStdout(),
                HasSubstr("Search commit refused: the query is longer than 500 characters."));
    EXPECT_FALSE(controller->isRunning().get());
    EXPECT_EQ(controller->notice().get(), "Query too long (max 500 characters).");
    settle();
    EXPECT_EQ(controller->committedQuery().get()->text, "budget");
    EXPECT_EQ(resultIds(), Ids{budget});
  }
  // An edit of the draft takes the notice away; a query at the bound runs.
  onMain([&] { controller->updateDraft("budget "); });
  EXPECT_EQ(controller->notice().get(), std::nullopt);
  // The refused commit puts the notice back, so that the accepted one after it can be seen to take
  // it away.
  onMain([&] { controller->commit(pastTheBound); });
  onMain([&] { controller->commit(atTheBound); });
  EXPECT_EQ(controller->notice().get(), std::nullopt);
  settle();
  EXPECT_EQ(controller->committedQuery().get()->text, atTheBound);
  // Five entries: none on observing, the refusal, none after the edit, the refusal again, none
  // after the accepted commit. The two refusals in the loop give one entry, because the second
  // sets the same text and an unchanged value is not reported.
  EXPECT_EQ(refusals, (std::vector<std::optional<std::string>>{
                          std::nullopt, "Query too long (max 500 characters).", std::nullopt,
                          "Query too long (max 500 characters).", std::nullopt}));
  // The first "budget" and the query at the bound were counted; the three refused commits were
  // not.
  EXPECT_EQ(searchCount("full"), 2);
}

// A query a text search could not run as typed said "No items match this search." while only the log
// said why. It still runs, and the field is told why, until the next commit or edit.
TEST_F(SearchControllerTest, AQueryThatCannotRunAsTypedRunsAndTheFieldIsToldWhy) {
  const std::int64_t budget = addItem(1, "budget", "Budget review", 100);
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  const std::vector<std::pair<std::string, std::string>> told = {
      {"&", std::string(kSearchQueryNothingToSearchMessage)},
      {"\U0001F33B", std::string(kSearchQueryNothingToSearchMessage)},
      {"title:(memo", "Expected value after title:"},
  };
  for (const auto& [text, why] : told) {
    SCOPED_TRACE(text);
    // Each round starts with a search that finds the item and clears the notice. The empty result
    // further down therefore belongs to the text under test and was not left over from the round
    // before.
    onMain([&] { controller->commit("budget"); });
    settle();
    ASSERT_EQ(resultIds(), Ids{budget});
    EXPECT_EQ(controller->notice().get(), std::nullopt);
    CaptureStdout();
    onMain([&] { controller->commit(text); });
    // The reason is logged and shown as soon as the commit is made, before the run has found
    // anything. The run itself then goes through and replaces the earlier result with an empty
    // one.
    EXPECT_THAT(GetCapturedStdout(),
                HasSubstr("Search commit for '" + text + "' cannot run as typed: " + why));
    EXPECT_EQ(controller->notice().get(), why);
    settle();
    EXPECT_EQ(controller->committedQuery().get()->text, text);
    EXPECT_EQ(resultIds(), Ids{});
  }
  onMain([&] { controller->updateDraft("budget"); });
  EXPECT_EQ(controller->notice().get(), std::nullopt);
}

TEST_F(SearchControllerTest, OfTwoQuickCommitsOnlyTheSecondPublishes) {
  addItem(1, "budget", "Budget review", 100);
  const std::int64_t plans = addItem(1, "plans", "Holiday plans", 200);
  makeController();
  std::vector<std::string> published;
  ObservationToken token;
  onMain([&] {
    controller->setActiveNamespaces({"alpha"});
    token = controller->latestResults().observe([&](const std::optional<SearchResults>& r) {
      // The observer is first called with no results, and a clear also reports none; only real
      // publications are collected.
      if (r) published.push_back(r->query.text);
    });
  });
  onMain([&] { controller->commit("budget"); });
  // The first run is still queued at this point, since onMain() stopped right after the job that
  // started it.
  onMain([&] { controller->commit("plans"); });
  settle();
  EXPECT_EQ(published, Strings{"plans"});
  EXPECT_EQ(resultIds(), Ids{plans});
  EXPECT_EQ(controller->committedQuery().get()->text, "plans");
  // Both were the user's: both are counted, only the published one is reported and recorded.
  EXPECT_EQ(searchCount("full"), 2);
  EXPECT_EQ(analytics.commits.size(), 1u);
  EXPECT_EQ(storedRecents(), "plans|full");
}

TEST_F(SearchControllerTest, ClearDuringARunStopsAtOnceAndPublishesNothing) {
  addItem(1, "budget", "Budget review", 100);
  makeController();
  int publications = 0;
  ObservationToken token;
  onMain([&] {
    controller->setActiveNamespaces({"alpha"});
    token = controller->latestResults().observe([&](const std::optional<SearchResults>& r) {
      if (r) ++publications;
    });
  });
  onMain([&] { controller->commit("budget"); });
  onMain([&] { controller->clear(/*resetDraft=*/false); });
  // Clearing takes effect within its own job. The run's remaining work is still queued, and
  // running it below must neither publish nor record anything.
  EXPECT_FALSE(controller->isRunning().get());
  EXPECT_FALSE(controller->isActive().get());
  settle();
  EXPECT_EQ(publications, 0);
  EXPECT_FALSE(controller->committedQuery()->has_value());
  EXPECT_FALSE(controller->isRunning().get());
  EXPECT_EQ(storedRecents(), "");
}

// Ending or replacing a run at every point of its way: whatever has already come back from the
// store, a run that is no longer the newest publishes nothing.
TEST_F(SearchControllerTest, ARunEndedOrReplacedAtAnyStepPublishesNothingOfItsOwn) {
  addItem(1, "budget", "Budget review", 100);
  const std::int64_t plans = addItem(1, "plans", "Holiday plans", 200);
  makeController();
  std::vector<std::string> published;
  ObservationToken token;
  onMain([&] {
    controller->setActiveNamespaces({"alpha"});
    token = controller->latestResults().observe([&](const std::optional<SearchResults>& r) {
      if (r) published.push_back(r->query.text);
    });
  });
  for (const bool replace : {false, true}) {
    bool reachedTheEnd = false;
    // Each round commits again and lets the run go one step further before ending or replacing it,
    // until a run finishes by itself within the steps allowed. The bound of 500 keeps the loop
    // from going on forever if no run ever ends.
    for (int steps = 0; !reachedTheEnd && steps < 500; ++steps) {
      published.clear();
      onMain([&] { controller->commit("budget"); });
      int ran = 0;
      // The condition counts its own calls: with steps at 3 it answers false three times and then
      // true, and with 0 it is true at once.
      manual.runUntil([&] { return ran++ >= steps; });
      reachedTheEnd = !controller->isRunning().get();
      if (reachedTheEnd) break;
      // Results already on their way to the main queue may still arrive before the job below: a
      // run that ended first is no stale run. Only what comes after the job counts.
      onMain([&] {
        // The marker separates what arrived before this job from what came after it.
        published.push_back("|");
        if (replace) {
          controller->commit("plans");
        } else {
          controller->clear(/*resetDraft=*/false);
        }
      });
      settle();
      // The marker was pushed in the job above, so the search finds it and the range starts just
      // behind it.
      const Strings afterwards(std::find(published.begin(), published.end(), "|") + 1, published.end());
      if (replace) {
        EXPECT_EQ(afterwards, Strings{"plans"}) << "after " << steps << " steps";
        EXPECT_EQ(resultIds(), Ids{plans});
      } else {
        EXPECT_EQ(afterwards, Strings{}) << "after " << steps << " steps";
        EXPECT_FALSE(controller->isActive().get());
      }
    }
    // Shows that the loop ended because a run had finished, so every earlier stopping point was
    // tried, and not because it reached its bound.
    EXPECT_TRUE(reachedTheEnd);
  }
}

TEST_F(SearchControllerTest, DestroyingTheControllerDuringARunLeavesTheRunWithoutEffect) {
  addItem(1, "budget", "Budget review", 100);
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  onMain([&] { controller->commit("budget"); });
  // The run's work is still queued when the controller goes. Running it below must do without the
  // controller: nothing is recorded and nothing reported.
  onMain([&] { controller.reset(); });
  settle();
  EXPECT_EQ(storedRecents(), "");
  EXPECT_TRUE(analytics.commits.empty());
}

// A run waiting on another queue (the health monitor's in the program) goes on after the commit
// that replaced it, and after the controller itself. Each run here waits on a queue of its own that
// the test holds shut: searchesEnded() resumes only once the replaced run has come back and ended
// too, though the newer run published first.
TEST_F(SearchControllerTest, SearchesEndedWaitsForReplacedRunsStillAwayOnAnotherQueue) {
  std::unique_ptr<platform::SerialQueue> firstAway = platform::SerialQueue::withOwnThread("test.first");
  std::unique_ptr<platform::SerialQueue> secondAway = platform::SerialQueue::withOwnThread("test.second");
  std::promise<void> releaseFirst, releaseSecond;
  // A job that waits on the promise blocks the queue's thread, so whatever is sent to that queue
  // afterwards stays there until the test sets the value. share() gives a future that can be
  // copied, so the lambda holding it can be copied too.
  firstAway->post([held = releaseFirst.get_future().share()] { held.wait(); });
  secondAway->post([held = releaseSecond.get_future().share()] { held.wait(); });
  std::vector<platform::SerialQueue*> away{firstAway.get(), secondAway.get()};
  std::size_t reports = 0;
  // Each semantic search without a key awaits this report. The first goes to the first queue and
  // the second to the second, so the test can let the runs return in the opposite order. at()
  // throws if a third report is made.
  reportMissingKey = [&] { return platform::runOn(*away.at(reports++), [] {}); };
  apiKey = std::nullopt;
  db.defaults().setString("searchSelectedScope", "semantic");
  makeController();
  bool ended = false;
  onMain([&] {
    controller->setActiveNamespaces({"alpha"});
    controller->commit("budget");
    controller->commit("plans");
    // Started in the same job as the two commits, so both runs are still under way when the
    // waiting begins.
    platform::coSpawn(main.executor(), markWhenDone(controller->searchesEnded(), ended));
  });
  settle();
  // Both runs have reached their report and are held on separate threads, so the manual executor
  // has nothing left to do.
  EXPECT_EQ(reports, 2u);

  releaseSecond.set_value();
  // The answer now comes from a real thread, and a single run until idle could finish before it
  // arrives; driveUntil() goes on until the condition holds.
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return !controller->isRunning().get(); }));
  EXPECT_EQ(controller->committedQuery().get()->text, "plans");
  EXPECT_FALSE(ended) << "the replaced run is still away";
  // The controller is destroyed with the first run still away. The waiting coroutine must survive
  // that and resume once the run has returned.
  onMain([&] { controller.reset(); });

  releaseFirst.set_value();
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return ended; }));
}

TEST(SearchControllerDeathTest, OperationsOffTheMainQueueStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        testing_support::ManualSetQueues queues;
        TestDatabase db(queues.databaseOptions());
        SemanticSearchService semantic(SemanticSearchService::Options{});
        std::unique_ptr<SearchController> controller;
        bool made = false;
        queues.main.post([&] {
          // The controller is made properly, in a job on the main queue. The commit further down
          // is then called straight from the test thread, outside any job, so that call is the one
          // that stops the program.
          controller =
              testing_support::makeManualSearchController(db, db.defaults(), semantic, queues, nullptr);
          made = true;
        });
        queues.manual.runUntil([&] { return made; });
        controller->commit("budget");
      },
      fatalMessage("SearchController.commit(queryText:) ran off the main queue"));
}

// ---- Fuzzy titles -------------------------------------------------------------------------------------

TEST_F(SearchControllerTest, FuzzyPassAddsTitlesWithTyposBehindTheStrictHits) {
  const std::int64_t exact = addItem(1, "exact", "Budget plans", 200);
  // The swapped letters keep "plnas" from matching "plans" in the strict search, so this item can
  // only come from the fuzzy pass.
  const std::int64_t typo = addItem(2, "typo", "Budget plnas", 100);
  addItem(1, "other", "Grocery list", 300);
  prepareFuzzyTitles();
  commitAndSettle("budget plans");
  EXPECT_EQ(resultIds(), (Ids{exact, typo}));
  const SearchResults& results = *controller->latestResults().get();
  ASSERT_TRUE(results.fuzzyInfo.has_value());
  // The second field is true because the pass ran, no reason for skipping is given, and the last
  // field is the one header the merge added. The exact title is in the strict result already and
  // would not be counted again.
  EXPECT_EQ(*results.fuzzyInfo, (SearchResults::FuzzyInfo{true, true, std::nullopt, 1}));
  EXPECT_TRUE(results.query.options.fuzzyTitlesEnabled);
  ASSERT_EQ(analytics.commits.size(), 1u);
  EXPECT_TRUE(analytics.commits[0].fuzzyTitlesEnabled);
  EXPECT_EQ(analytics.commits[0].scope, "titles");
}

TEST_F(SearchControllerTest, TheMergeWorkerGivesTheSameResultAsTheInlineMerge) {
  const std::int64_t exact = addItem(1, "exact", "Budget plans", 200);
  const std::int64_t typo = addItem(2, "typo", "Budget plnas", 100);
  // Set before the controller is made. The items and the query are those of the test above, so
  // moving the merge to the worker must change neither the order nor the count.
  db.defaults().setBool("perf.search.worker.enabled", true);
  prepareFuzzyTitles();
  commitAndSettle("budget plans");
  EXPECT_EQ(resultIds(), (Ids{exact, typo}));
  EXPECT_EQ(controller->latestResults().get()->fuzzyInfo->addedResultCount, 1);
}

TEST_F(SearchControllerTest, SkippedFuzzyPassReportsItsReasonWithStrictResults) {
  const std::int64_t budget = addItem(1, "budget", "Budget review", 200);
  prepareFuzzyTitles();
  struct Case {
    std::string text;
    std::string_view reason;
  };
  for (const Case& c : {Case{"title:budget", SearchController::kFuzzyAdvancedSyntax},
                        Case{"NOT grocery", SearchController::kFuzzyAdvancedSyntax},
                        Case{"cat dog", SearchController::kFuzzyTooShort}}) {
    commitAndSettle(c.text);
    const SearchResults& results = *controller->latestResults().get();
    ASSERT_TRUE(results.fuzzyInfo.has_value()) << c.text;
    // The pass was asked for but did not run, so the second field is false, the reason is filled
    // in and nothing was added.
    EXPECT_EQ(*results.fuzzyInfo, (SearchResults::FuzzyInfo{true, false, std::string(c.reason), 0}))
        << c.text;
  }
  // The last case, "cat dog", matches neither title. The commit after it shows that a skipped
  // fuzzy pass leaves the strict hits in place.
  EXPECT_EQ(resultIds(), Ids{});
  commitAndSettle("title:budget");
  EXPECT_EQ(resultIds(), Ids{budget});
}

TEST_F(SearchControllerTest, UnterminatedQuoteIsSearchedStrictlyAndPublishedButNotRecorded) {
  const std::int64_t budget = addItem(1, "budget", "Budget review", 200);
  prepareFuzzyTitles();
  commitAndSettle("\"budget");
  const SearchResults& results = *controller->latestResults().get();
  EXPECT_FALSE(results.query.errors.empty());
  EXPECT_EQ(resultIds(), Ids{budget});
  ASSERT_TRUE(results.fuzzyInfo.has_value());
  EXPECT_EQ(results.fuzzyInfo->skippedReason, std::string(SearchController::kFuzzyParseErrors));
  // A query with parse errors still gives results, but it is kept out of the stored recent
  // searches as well as out of the list the controller publishes.
  EXPECT_EQ(storedRecents(), "");
  EXPECT_TRUE(controller->recentSearches()->empty());
}

TEST_F(SearchControllerTest, FuzzyPreferenceIsKeptPerSetWithTheLegacyKeyAsFallback) {
  db.defaults().setString("dataSets.currentSetId", " ABC ");
  db.defaults().setBool("searchFuzzyEnabled", true);
  makeController();
  // The Set has no value of its own yet: the legacy global one holds.
  EXPECT_TRUE(controller->fuzzyTitlesEnabled().get());
  EXPECT_TRUE(controller->draftQuery()->options.fuzzyTitlesEnabled);

  onMain([&] { controller->setFuzzyTitlesEnabled(false); });
  // The Set id is trimmed and put in lower case for the key, so " ABC " writes under "set.abc.".
  // The global value stays untouched and remains the fallback for other Sets.
  EXPECT_EQ(db.defaults().object("set.abc.searchFuzzyEnabled"), nlohmann::json(false));
  EXPECT_EQ(db.defaults().object("searchFuzzyEnabled"), nlohmann::json(true));
  EXPECT_FALSE(controller->draftQuery()->options.fuzzyTitlesEnabled);

  // Another Set without a value of its own reads the legacy key again once the switch is announced.
  db.defaults().setString("dataSets.currentSetId", "other");
  // Changing the id in the settings does not reach the controller by itself; this notice is what
  // makes it read the preference again. The new Set has no value, so the global true applies once
  // more.
  onMain([&] { center.post(quorvelCurrentSetChanged); });
  settle();
  EXPECT_TRUE(controller->fuzzyTitlesEnabled().get());

  // Without a current Set the switch writes the legacy key.
  db.defaults().remove("dataSets.currentSetId");
  // No notice is posted this time and the global key is still the one written, so the current Set
  // is looked up when the switch is used.
  onMain([&] { controller->setFuzzyTitlesEnabled(false); });
  EXPECT_EQ(db.defaults().object("searchFuzzyEnabled"), nlohmann::json(false));
}

TEST_F(SearchControllerTest, SwitchingFuzzyOffRerunsACommittedTextSearchButNotASemanticOne) {
  addItem(1, "exact", "Budget plans", 200);
  prepareFuzzyTitles();
  commitAndSettle("budget plans");
  ASSERT_TRUE(controller->latestResults().get()->fuzzyInfo.has_value());
  ASSERT_EQ(searchCount("titles"), 1);

  int runs = 0;
  ObservationToken token;
  onMain([&] {
    // The controller is idle when the observer is added, so the immediate first call brings false
    // and is not counted. Each later change to true stands for one run.
    token = controller->isRunning().observe([&](const bool& running) {
      if (running) ++runs;
    });
  });
  onMain([&] { controller->setFuzzyTitlesEnabled(false); });
  settle();
  EXPECT_EQ(runs, 1);
  // The rerun was made with the switch off, so its results carry no fuzzy information at all,
  // rather than information about a skipped pass.
  EXPECT_FALSE(controller->latestResults().get()->fuzzyInfo.has_value());
  // A rerun is neither counted nor reported.
  EXPECT_EQ(searchCount("titles"), 1);
  EXPECT_EQ(analytics.commits.size(), 1u);

  onMain([&] { controller->selectUserScope(SearchScope::semantic, /*rerunCommittedQuery=*/true); });
  settle();
  ASSERT_EQ(controller->committedQuery().get()->scope, SearchScope::semantic);
  // The change of scope has just caused a run of its own, so the counter starts again before the
  // switch is used.
  runs = 0;
  onMain([&] { controller->setFuzzyTitlesEnabled(true); });
  settle();
  EXPECT_EQ(runs, 0);
}

// ---- Scopes -------------------------------------------------------------------------------------------

TEST_F(SearchControllerTest, TagsScopeSelectsFullAndTheSelectedScopeChangesNothing) {
  const std::int64_t budget = addItem(1, "budget", "Budget review", 200);
  db.defaults().setString("searchSelectedScope", "titles");
  makeController();
  onMain([&] { controller->selectUserScope(SearchScope::tags, /*rerunCommittedQuery=*/false); });
  EXPECT_EQ(controller->selectedScope().get(), SearchScope::full);
  // The setting receives the scope actually selected and not the one asked for, so "tags" does not
  // get stored.
  EXPECT_EQ(db.defaults().string("searchSelectedScope"), "full");

  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  commitAndSettle("budget");
  // A draft that differs from the committed text would show if choosing the same scope rebuilt it.
  onMain([&] { controller->updateDraft("other"); });
  int runs = 0;
  ObservationToken token;
  onMain([&] {
    token = controller->isRunning().observe([&](const bool& running) {
      if (running) ++runs;
    });
  });
  // Tags stands for full, which is selected already, so both rounds ask for the scope in force.
  // Neither starts a run, even with a rerun requested.
  for (SearchScope same : {SearchScope::full, SearchScope::tags}) {
    onMain([&] { controller->selectUserScope(same, /*rerunCommittedQuery=*/true); });
  }
  settle();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(controller->draftQuery()->text, "other");

  // Another scope rebuilds the draft from the committed text and reruns it there.
  onMain([&] { controller->applyProgrammaticScope(SearchScope::titles, /*rerunCommittedQuery=*/true); });
  EXPECT_EQ(controller->draftQuery()->text, "budget");
  EXPECT_EQ(controller->draftQuery()->scope, SearchScope::titles);
  settle();
  // Only the change to titles caused a run. It was a rerun, so the counters stay at one search for
  // full and none for titles.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(controller->committedQuery().get()->scope, SearchScope::titles);
  EXPECT_EQ(resultIds(), Ids{budget});
  // Not the user's choice: the stored scope stays.
  EXPECT_EQ(db.defaults().string("searchSelectedScope"), "full");
  EXPECT_EQ(searchCount("full"), 1);
  EXPECT_EQ(searchCount("titles"), 0);
}

TEST_F(SearchControllerTest, StoredScopeIsRestoredAndRewrittenCanonically) {
  struct Case {
    std::optional<nlohmann::json> stored;
    SearchScope scope;
    std::optional<nlohmann::json> afterwards;
  };
  const std::vector<Case> cases = {
      {nlohmann::json("Summary"), SearchScope::full, nlohmann::json("full")},
      {nlohmann::json(" Titles "), SearchScope::titles, nlohmann::json("titles")},
      {nlohmann::json(7), SearchScope::full, nlohmann::json("full")},
      {nlohmann::json("deep"), SearchScope::deep, nlohmann::json("deep")},
      {std::nullopt, SearchScope::full, std::nullopt},
  };
  // Each round makes a new controller, because the stored scope is read when it starts. A value
  // that already has the right form, such as "deep", is left as it is, and with nothing stored the
  // setting stays absent instead of being filled with the default.
  for (const Case& c : cases) {
    if (c.stored) {
      db.defaults().setObject("searchSelectedScope", *c.stored);
    } else {
      db.defaults().remove("searchSelectedScope");
    }
    makeController();
    EXPECT_EQ(controller->selectedScope().get(), c.scope);
    EXPECT_EQ(controller->draftQuery()->scope, c.scope);
    EXPECT_EQ(db.defaults().object("searchSelectedScope"), c.afterwards);
  }
}

// ---- Semantic search ----------------------------------------------------------------------------------

TEST_F(SearchControllerTest, SemanticAnswerKeepsTheSemanticScope) {
  addItem(1, "budget", "Budget review", 200);
  db.defaults().setString("searchSelectedScope", "semantic");
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  CaptureStdout();
  onMain([&] { controller->commit("budget"); });
  settle();
  const std::string output = GetCapturedStdout();
  EXPECT_EQ(embedCalls, 1);
  const SearchResults& results = *controller->latestResults().get();
  // The results keep the semantic scope although nothing was found: an empty semantic answer is
  // still an answer and does not lead to a text search.
  EXPECT_EQ(results.query.scope, SearchScope::semantic);
  EXPECT_FALSE(results.query.options.fuzzyTitlesEnabled);
  // No chunk is stored, so nothing is found; the duration is the embedding's.
  EXPECT_TRUE(results.headers.empty());
  EXPECT_EQ(results.executionDuration, 1.5);
  EXPECT_THAT(output, HasSubstr("Search commit completed with 0 results in 1.50s."));
  EXPECT_EQ(storedRecents(), "budget|semantic");
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(SearchControllerTest, TextFallbackShowsStrictResultsInFullWhileSemanticStaysSelected) {
  const std::int64_t budget = addItem(1, "budget", "Budget review", 200);
  db.defaults().setString("searchSelectedScope", "semantic");
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  // A structured query is not for the semantic pass.
  commitAndSettle("title:budget");
  // The field prefix sends the query to the text search before an embedding is made. The committed
  // query takes on the scope that ran, full, while the user's selection stays semantic for the
  // next search.
  EXPECT_EQ(embedCalls, 0);
  EXPECT_EQ(resultIds(), Ids{budget});
  EXPECT_EQ(controller->committedQuery().get()->scope, SearchScope::full);
  EXPECT_EQ(controller->latestResults().get()->query.scope, SearchScope::full);
  EXPECT_EQ(controller->selectedScope().get(), SearchScope::semantic);
  EXPECT_EQ(storedRecents(), "title:budget|full");
  // The user asked in the semantic scope: so it is counted; the report names the scope run.
  EXPECT_EQ(searchCount("semantic"), 1);
  EXPECT_EQ(analytics.commits.at(0).scope, "full");

  // Rerunning the fallen-back search runs it strictly.
  onMain([&] { controller->rerunCommittedQuery(); });
  settle();
  EXPECT_EQ(embedCalls, 0);
  EXPECT_EQ(controller->latestResults().get()->query.scope, SearchScope::full);
}

TEST_F(SearchControllerTest, EmbeddingSpaceMismatchWarnsAnnouncesAndFallsBack) {
  const std::int64_t budget = addItem(1, "budget", "Budget review", 200);
  db.defaults().setString("searchSelectedScope", "semantic");
  // The next embedding throws. The search is expected to survive that in three ways: a log line
  // with the reason, one notice for the rest of the program, and the results of a text search in
  // place of semantic ones.
  throwMismatch = true;
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  const std::string output = commitAndSettle("budget");
  EXPECT_THAT(
      output,
      HasSubstr("Semantic search failed (Embedding model mismatch. Expected qwen/qwen3-embedding-8b (4096d), "
                "found mxbai-embed-large-v1 (1024d). Re-embed required.); falling back to text search."));
  EXPECT_EQ(std::count(notices.begin(), notices.end(), std::string(quorvelEmbeddingSpaceMismatchDetected)),
            1);
  EXPECT_EQ(resultIds(), Ids{budget});
  EXPECT_EQ(controller->latestResults().get()->query.scope, SearchScope::full);
}

TEST_F(SearchControllerTest, MissingOnlineKeyShowsOneAlertWhoseFirstButtonOpensTheAISettings) {
  const std::int64_t budget = addItem(1, "budget", "Budget review", 200);
  db.defaults().setString("searchSelectedScope", "semantic");
  apiKey.reset();
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  commitAndSettle("budget");
  commitAndSettle("budget plans");
  // Two searches ran without a key, but the user is told once; the second goes on silently as a
  // text search.
  ASSERT_EQ(alerts.shown.size(), 1u);
  const Alert& alert = alerts.shown[0];
  EXPECT_EQ(alert.style, Alert::Style::warning);
  EXPECT_EQ(alert.title, "OpenRouter API key required");
  EXPECT_EQ(alert.message,
            "Semantic search in Online mode needs an OpenRouter API key. Add your key in Settings \u2192 AI, "
            "then retry.");
  EXPECT_EQ(alert.buttons, (Strings{"Open Settings", "OK"}));
  // The searches went on as text searches.
  EXPECT_EQ(embedCalls, 0);
  EXPECT_EQ(controller->latestResults().get()->query.scope, SearchScope::full);
  // The latest search was for "budget plans", so "budget" is committed again before the check for
  // the item.
  commitAndSettle("budget");
  EXPECT_EQ(resultIds(), Ids{budget});

  EXPECT_EQ(std::count(notices.begin(), notices.end(), std::string(quorvelShowAITab)), 0);
  // Index 0 is the first button, "Open Settings". The check just above shows that the notice is
  // posted because of this choice and not by showing the alert.
  onMain([&] { alerts.handlers[0](0); });
  settle();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), std::string(quorvelShowAITab)), 1);
}

TEST_F(SearchControllerTest, MissingKeyInMixedModeExplainsTheDateAwarenessAndOKOnlyCloses) {
  db.defaults().setString("searchSelectedScope", "semantic");
  apiKey.reset();
  mode = AIOperationalMode::mixed;
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  commitAndSettle("budget");
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].message,
            "Date-aware Semantic search in Mixed mode needs an OpenRouter API key. This search will continue "
            "without natural-language date awareness.");
  // Mixed mode embeds locally and goes on semantically.
  EXPECT_EQ(embedCalls, 1);
  EXPECT_EQ(controller->latestResults().get()->query.scope, SearchScope::semantic);
  // Index 1 is "OK", which closes the alert without opening the settings.
  onMain([&] { alerts.handlers[0](1); });
  settle();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), std::string(quorvelShowAITab)), 0);
}

// ---- Namespaces ---------------------------------------------------------------------------------------

TEST_F(SearchControllerTest, NamespacesRerunOnlyWhenTheSetOfThemChanges) {
  addItem(1, "alpha-budget", "Budget review", 200);
  const std::int64_t beta = addItem(2, "beta-budget", "Travel budget", 100);
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha", "beta"}); });
  commitAndSettle("budget");
  int runs = 0;
  ObservationToken token;
  onMain([&] {
    token = controller->isRunning().observe([&](const bool& running) {
      if (running) ++runs;
    });
  });
  // The names are compared as a set, so another order and a repeated name are no change.
  onMain([&] { controller->setActiveNamespaces({"beta", "alpha", "beta"}); });
  settle();
  EXPECT_EQ(runs, 0);

  CaptureStdout();
  onMain([&] { controller->setActiveNamespaces({"beta"}); });
  settle();
  std::string output = GetCapturedStdout();
  EXPECT_THAT(output, HasSubstr("Active namespaces updated \u2013 rerunning search for 'budget'."));
  // Dropping "alpha" changes the set, so the committed query runs once more over "beta" alone. It
  // counts as a rerun, and the analytics still hold just the user's own commit.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(resultIds(), Ids{beta});
  EXPECT_EQ(analytics.commits.size(), 1u);

  CaptureStdout();
  // With no namespace left there is nothing to search, so the shown search is cleared instead of
  // being rerun to an empty result. That happens within the job, which is why the checks need no
  // further run.
  onMain([&] { controller->setActiveNamespaces({}); });
  output = GetCapturedStdout();
  EXPECT_THAT(output, HasSubstr("Active namespaces cleared while search active \u2013 performing clear."));
  EXPECT_FALSE(controller->isActive().get());
  EXPECT_FALSE(controller->latestResults()->has_value());
  // The draft stays.
  EXPECT_EQ(controller->draftQuery()->text, "");
}

// ---- Recent searches ----------------------------------------------------------------------------------

TEST_F(SearchControllerTest, RecentSearchesAreRecordedTrimmedPerTextAndScope) {
  db.defaults().setString("searchSelectedScope", "titles");
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  commitAndSettle("budget");
  // Setting the time back to 1 lets the check below see that the repeated search renewed it, even
  // within the same second.
  exec("UPDATE recent_searches SET last_used = 1;");
  commitAndSettle(" budget ");
  EXPECT_EQ(storedRecents(), "budget|titles");
  EXPECT_GT(std::stod(query("SELECT last_used FROM recent_searches")), 1.0);

  commitAndSettle("Budget");
  // A flag on its own is searched but not recorded, whatever its case and the blanks around it.
  // Together with a word, as in the next commit, it is.
  for (const std::string flag : {" IS:STARRED ", "is:youtube"}) commitAndSettle(flag);
  commitAndSettle("is:starred budget");
  onMain([&] { controller->selectUserScope(SearchScope::full, /*rerunCommittedQuery=*/false); });
  commitAndSettle("budget");
  // Four rows remain: "Budget" is kept apart from "budget" by its case, and "budget" appears once
  // for each scope it was searched in.
  EXPECT_EQ(storedRecents(), "Budget|titles,budget|full,budget|titles,is:starred budget|titles");
  // Searches within one second tie on their time, so only the number is certain.
  EXPECT_EQ(controller->recentSearches()->size(), 4u);
}

TEST_F(SearchControllerTest, RecordingBeyondFifteenDropsTheOldest) {
  for (int i = 1; i <= 15; ++i) {
    exec("INSERT INTO recent_searches (query, scope, last_used) VALUES ('q" + std::to_string(i) +
         "', 'full', " + std::to_string(i) + ");");
  }
  makeController();
  onMain([&] { controller->setActiveNamespaces({"alpha"}); });
  commitAndSettle("budget");
  EXPECT_EQ(query("SELECT count(*) FROM recent_searches"), "15");
  EXPECT_EQ(query("SELECT count(*) FROM recent_searches WHERE query = 'q1'"), "0");
  ASSERT_EQ(controller->recentSearches()->size(), 15u);
  EXPECT_EQ(controller->recentSearches().get()[0].text, "budget");
  // The new search comes first, followed by q15 down to q2, which puts q2 at index 14; q1 was
  // trimmed from the table and from the list.
  EXPECT_EQ(controller->recentSearches().get()[14].text, "q2");
}

TEST_F(SearchControllerTest, RecentSearchesLoadAtStartAndClearAtOnce) {
  exec(
      "INSERT INTO recent_searches (query, scope, last_used) VALUES ('old tags', 'tags', 1), "
      "('unknown', 'bogus', 2), ('newest', 'titles', 3);");
  makeController(/*loadRecents=*/true);
  const std::vector<RecentSearchEntry>& loaded = controller->recentSearches().get();
  // Three rows are stored but two are loaded: the one with the unknown scope is left out, and
  // "tags" is read as full.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].text, "newest");
  EXPECT_EQ(loaded[0].scope, SearchScope::titles);
  EXPECT_EQ(loaded[1].text, "old tags");
  EXPECT_EQ(loaded[1].scope, SearchScope::full);

  onMain([&] { controller->clearRecentSearchHistory(); });
  // The list empties within the job, while the table still holds its three rows until the queued
  // deletion runs. The deletion also removes the row that was not loaded, and the list stays empty
  // afterwards.
  EXPECT_TRUE(controller->recentSearches()->empty());
  EXPECT_EQ(query("SELECT count(*) FROM recent_searches"), "3");
  settle();
  EXPECT_EQ(query("SELECT count(*) FROM recent_searches"), "0");
  EXPECT_TRUE(controller->recentSearches()->empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
