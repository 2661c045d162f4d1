/*
 * Runs SemanticSearchService against a real test database with fake operations and follows a query
 * through planning, the mode and key check, the reading of a time reference, embedding, dense
 * chunk search, ranking by item and loading of headers. The fixture owns the database, clock,
 * settings and one Fakes object; the services it builds call back into that object, so a test sets
 * its fields first, searches, and then reads the recorded calls. Stored chunks are unit vectors
 * whose score is chosen by the test, which lets the expected order be worked out by hand. Tests
 * that need a changing mode, a worker executor or the default operations fill in their own
 * Options.
 */
#include "search/SemanticSearchService.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "ai/AISubprocessError.h"
#include "ai/TemporalIntent.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "database/DatabaseTestSupport.h"
#include "database/knowledge/ChunkStore.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "search/SearchParser.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::TestDatabase;
using Kind = ChatTemporalIntent::Kind;
using AppliesTo = ChatTemporalIntent::AppliesTo;
using Outcome = SemanticSearchService::Outcome;
using Result = SemanticSearchService::Result;
using TextFallback = SemanticSearchService::TextFallback;
using Clock = std::chrono::system_clock;

// In seconds, like kNow, so a value such as kNow - 8 * kDay can go straight into modified_at and,
// through at(), into a window bound.
constexpr double kDay = 86400;
// 2024-03-12 12:00:00 UTC, the searches' reference time.
constexpr double kNow = 1710244800;

Clock::time_point at(double seconds) { return dateFromSecondsSince1970(seconds); }

// Tree and errors come from one parse and travel together, because the plan looks at both: an
// error alone is enough to refuse a query.
SearchQuery queryOf(const std::string& text, SearchScope scope = SearchScope::semantic) {
  SearchParser::Result parsed = SearchParser::parse(text);
  return SearchQuery{text, scope, SearchOptions::empty(), std::move(parsed.expression),
                     std::move(parsed.errors)};
}

// The six operations and the skip log as fakes that count their calls and keep their arguments.
struct Fakes {
  // The defaults let a search succeed: online, a key that is not blank, no embedding error and no
  // time intent. Tests override what they examine, and assigning Fakes{} brings the defaults back
  // and empties the records.
  AIOperationalMode mode = AIOperationalMode::online;
  std::optional<std::string> key = "sk-test";
  // addChunk builds on this direction: against (1, 0) a dot product is simply the chunk's first
  // component.
  std::vector<float> vector{1, 0};
  std::exception_ptr embedError;
  std::optional<SearchTemporalIntent> intent;

  int modeReads = 0;
  int keyReads = 0;
  int missingKeyReports = 0;
  std::vector<std::pair<std::string, EmbeddingPurpose>> embedded;
  std::vector<std::pair<std::string, std::optional<std::string>>> extracted;
  std::vector<std::pair<TemporalIntentSurface, std::optional<std::string>>> skips;
  struct LocalReport {
    std::string description;
    std::string context;
    AIOperationalMode mode;
  };
  std::vector<LocalReport> localReports;
  std::vector<AIOperationalMode> missingKeyHandlerCalls;
  // The order in which the reporter and the caller's handler were told.
  std::vector<std::string> events;

  // The coroutines here take their arguments by value because an asio::awaitable does not start
  // until it is awaited; a reference to a caller's temporary could be dangling by then.
  asio::awaitable<std::vector<float>> embed(std::string text, EmbeddingPurpose purpose) {
    // Recorded before the error is thrown, so a failed embedding still counts as one call.
    embedded.emplace_back(std::move(text), purpose);
    if (embedError) std::rethrow_exception(embedError);
    co_return vector;
  }
  asio::awaitable<std::optional<SearchTemporalIntent>> extract(std::string text,
                                                               std::optional<std::string> chatModelId) {
    extracted.emplace_back(std::move(text), std::move(chatModelId));
    co_return intent;
  }
  asio::awaitable<void> reportMissingKey() {
    ++missingKeyReports;
    events.push_back("missingKeyReporter");
    co_return;
  }
  asio::awaitable<void> reportLocalFailure(AISubprocessError error, std::string context,
                                           AIOperationalMode atStart) {
    // The text of what() is copied into a string, since the error is a parameter and its buffer
    // goes away with it.
    localReports.push_back({error.what(), std::move(context), atStart});
    co_return;
  }
  asio::awaitable<void> handleMissingKey(AIOperationalMode told) {
    missingKeyHandlerCalls.push_back(told);
    events.push_back("onMissingKey");
    co_return;
  }

  // The lambdas hold a pointer to this object and read its fields when called. Changing mode, key,
  // intent or embedError therefore affects a service that is already built, and this object has to
  // outlive that service.
  SemanticSearchService::Operations operations() {
    SemanticSearchService::Operations ops;
    ops.embed = [this](std::string text, EmbeddingPurpose purpose) {
      return embed(std::move(text), purpose);
    };
    ops.temporalExtraction = [this](std::string text, std::optional<std::string> model) {
      return extract(std::move(text), std::move(model));
    };
    ops.apiKeyProvider = [this] {
      ++keyReads;
      return key;
    };
    ops.modeProvider = [this] {
      ++modeReads;
      return mode;
    };
    ops.missingKeyReporter = [this] { return reportMissingKey(); };
    ops.localHelperFailureReporter = [this](AISubprocessError error, std::string context,
                                            AIOperationalMode m) {
      return reportLocalFailure(std::move(error), std::move(context), m);
    };
    ops.logSkippedNoKey = [this](TemporalIntentSurface surface, std::optional<std::string> route) {
      skips.emplace_back(surface, std::move(route));
    };
    return ops;
  }
  // Handed to each search call rather than stored in the operations, and recorded apart from
  // missingKeyReporter, because mixed mode calls this one without the other.
  SemanticSearchService::MissingKeyHandler missingKeyHandler() {
    return [this](AIOperationalMode told) { return handleMissingKey(told); };
  }
};

// A Set "A" with the sources "folder:a" and "folder:b" and the Set "B" with "folder:other"; chunks
// are stored by the chunk store's own writer, so the dense search scores the real stored form.
class SemanticSearchServiceTest : public ::testing::Test {
 protected:
  SemanticSearchServiceTest() : clock(manual), settings(db.dir() / "service-settings.json") {
    clock.setWallNow(at(kNow));
    exec(
        "INSERT INTO sets (id, name) VALUES ('A', 'Main'), ('B', 'Work');"
        "INSERT INTO sources (id, type, namespace, set_id) VALUES (1, 'folder', 'folder:a', 'A'), "
        "(2, 'folder', 'folder:b', 'A'), (3, 'folder', 'folder:other', 'B');");
    // Written to the database's own defaults, not to settings. The two are separate stores: this
    // one holds the current Set and the mode saved per Set, while settings is what the service
    // gets as options.defaults.
    db.defaults().setString(AIOperationalModeSettings::kCurrentSetIdKey, "A");
  }

  void exec(const std::string& sql) {
    // The job borrows sql by reference, which works because onWriteQueue does not return until the
    // job is done.
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  // The defaults give a live item modified one day before kNow. The content is 'text ' followed by
  // the id, and addChunk hands the same text and source id to the chunk writer, so the two formats
  // have to change together.
  void addItem(std::int64_t id, std::int64_t sourceId, double modifiedAt = kNow - kDay,
               bool deleted = false) {
    exec(
        "INSERT INTO items (id, source_id, item_id, display_name, title, content, processing_state, "
        "modified_at, word_count, deleted) VALUES (" +
        std::to_string(id) + ", " + std::to_string(sourceId) + ", 'stable-" + std::to_string(id) +
        "', 'name-" + std::to_string(id) + "', 'Title " + std::to_string(id) + "', 'text " +
        std::to_string(id) + "', 1, " + std::to_string(modifiedAt) + ", 3, " + (deleted ? "1" : "0") + ")");
  }

  // A unit vector whose dot product with the query (1, 0) is the score.
  void addChunk(std::int64_t itemId, std::int64_t sourceId, std::int64_t index, double score) {
    // A score of 0.6 gives (0.6, 0.8), which has length 1 and dot product 0.6 with (1, 0). Scores
    // must lie within -1 and 1, or the square root is NaN. Storing floats costs some precision,
    // hence the 1e-6 tolerance where tests compare scores.
    const std::vector<float> embedding{static_cast<float>(score),
                                       static_cast<float>(std::sqrt(1 - score * score))};
    const std::string content = "text " + std::to_string(itemId);
    // The writer returns whether it stored the chunk, so a refused insert shows up here instead of
    // as a puzzling empty search later.
    const bool stored = db.onWriteQueue([&] {
      return db->knowledge().chunks().insertItemChunkIfCurrentThrowing(
          {itemId, content, sourceId, PipelineProcessingState::embeddingInProgress},
          {index, "chunk", 0, 1, 0, 0, embedding}, "test.chunk");
    });
    // ASSERT_TRUE leaves only this helper; the calling test carries on with the failure recorded.
    ASSERT_TRUE(stored) << "chunk of item " << itemId;
  }

  // Sets no worker executor. Clock and settings are passed as pointers, so the service must not
  // outlive the fixture.
  SemanticSearchService service() {
    SemanticSearchService::Options options;
    options.operations = fakes.operations();
    options.clock = &clock;
    options.defaults = &settings;
    return SemanticSearchService(std::move(options));
  }

  Outcome search(const std::string& text, std::vector<std::string> namespaces = {"folder:a", "folder:b"},
                 SearchScope scope = SearchScope::semantic) {
    // A named local, so that the service is still alive while awaitResult drives the coroutine
    // that belongs to it.
    SemanticSearchService searcher = service();
    return awaitResult(
        searcher.search(queryOf(text, scope), std::move(namespaces), db.db(), fakes.missingKeyHandler()));
  }

  Result semanticResult(const std::string& text,
                        std::vector<std::string> namespaces = {"folder:a", "folder:b"}) {
    Outcome outcome = search(text, std::move(namespaces));
    // The ASSERT macros need a function returning void, so a wrong outcome is recorded with EXPECT
    // and an empty Result is returned in its place.
    EXPECT_TRUE(std::holds_alternative<Result>(outcome)) << text;
    return std::holds_alternative<Result>(outcome) ? std::get<Result>(std::move(outcome)) : Result{};
  }

  // The order matters: clock is built on manual, and settings takes its path from the directory of
  // db, so each must be declared after what it uses.
  platform::ManualExecutor manual;
  platform::ManualClock clock;
  TestDatabase db;
  platform::UserDefaults settings;
  Fakes fakes;
};

std::vector<std::int64_t> idsOf(const std::vector<ItemHeader>& headers) {
  std::vector<std::int64_t> ids;
  // A header without an item id becomes -1, an id no test inserts, so it spoils the comparison
  // instead of disappearing from the list.
  for (const ItemHeader& header : headers) ids.push_back(header.itemId.value_or(-1));
  return ids;
}

// ---- Refusals and the missing key ---------------------------------------------------------------

TEST_F(SemanticSearchServiceTest, RefusedPlansFallBackWithoutTouchingModeKeyEmbeddingOrStore) {
  struct Case {
    std::string text;
    SearchScope scope;
  };
  // This item would match with 0.9 if the search ran, so a fallback cannot be mistaken for an
  // empty index.
  addItem(10, 1);
  addChunk(10, 1, 0, 0.9);
  // Counts statements on the read queue from here on. A count of zero shows that the store was not
  // asked at all, which an empty result alone would not.
  testing_support::ReadQueueStatementTrace trace(db);
  for (const Case& c : {Case{"budget", SearchScope::titles}, Case{"title:budget", SearchScope::semantic},
                        Case{"\"budget", SearchScope::semantic}, Case{"day:week", SearchScope::semantic},
                        Case{"   ", SearchScope::semantic}}) {
    SCOPED_TRACE(c.text);
    const Outcome outcome = search(c.text, {"folder:a"}, c.scope);
    ASSERT_TRUE(std::holds_alternative<TextFallback>(outcome));
    // The cases are a title scope, a title term, an unclosed quote, a date term alone and blank
    // text. The planner tells such refusals apart, but callers of the service see this one string
    // for each of them.
    EXPECT_EQ(std::get<TextFallback>(outcome).fallbackReason, "structured_query");
  }
  EXPECT_EQ(fakes.modeReads, 0);
  EXPECT_EQ(fakes.keyReads, 0);
  EXPECT_TRUE(fakes.embedded.empty());
  EXPECT_TRUE(fakes.extracted.empty());
  EXPECT_EQ(trace.runCount(), 0u);
}

TEST_F(SemanticSearchServiceTest, OnlineWithABlankKeyReportsThenTellsTheCallerAndEmbedsNothing) {
  // A key made up of whitespace counts as no key, just like an absent one.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>("  \n"), std::optional<std::string>()}) {
    // Clears what the previous key left behind, since the events and handler calls are compared as
    // whole lists.
    fakes = Fakes{};
    fakes.key = key;
    const Outcome outcome = search("budget plans");
    ASSERT_TRUE(std::holds_alternative<TextFallback>(outcome));
    EXPECT_EQ(std::get<TextFallback>(outcome).fallbackReason, "missing_openrouter_api_key");
    // Order is part of the contract: the reporter has finished before the caller's handler hears
    // of it.
    EXPECT_EQ(fakes.events, (std::vector<std::string>{"missingKeyReporter", "onMissingKey"}));
    EXPECT_EQ(fakes.missingKeyHandlerCalls, std::vector<AIOperationalMode>{AIOperationalMode::online});
    EXPECT_TRUE(fakes.embedded.empty());
    EXPECT_TRUE(fakes.extracted.empty());
    // The search ends before a time reference would be read, so there is no skipped extraction to
    // log. Mixed mode goes on without a key and does log one.
    EXPECT_TRUE(fakes.skips.empty());
  }
}

// ---- Mixed mode and the local helper ------------------------------------------------------------

TEST_F(SemanticSearchServiceTest,
       MixedWithoutKeySkipsExtractionAndReportsTheHelperFailureBeforeRethrowingIt) {
  fakes.mode = AIOperationalMode::mixed;
  fakes.key = std::nullopt;
  fakes.embedError = std::make_exception_ptr(AISubprocessError::hardwareUnavailable("too little memory"));
  // Holds the address of the exception object inside embedError, found by rethrowing it once. The
  // pointer stays valid because embedError keeps the object alive, and comparing it with the
  // address caught from the search shows that the error was passed on rather than copied or
  // rebuilt.
  const void* thrown = nullptr;
  try {
    std::rethrow_exception(fakes.embedError);
  } catch (const AISubprocessError& error) {
    thrown = &error;
  }

  const void* caught = nullptr;
  try {
    search("  budget plans ");
    ADD_FAILURE() << "the helper's error was swallowed";
  } catch (const AISubprocessError& error) {
    caught = &error;
  }
  EXPECT_EQ(caught, thrown) << "not the same error object";
  ASSERT_EQ(fakes.skips.size(), 1u);
  EXPECT_EQ(fakes.skips[0].first, TemporalIntentSurface::search);
  EXPECT_EQ(fakes.skips[0].second, std::nullopt);
  // In mixed mode a missing key costs only the reading of the time reference. The caller is told,
  // with the mode, but missingKeyReporter stays silent and the embedding still goes ahead.
  EXPECT_EQ(fakes.missingKeyHandlerCalls, std::vector<AIOperationalMode>{AIOperationalMode::mixed});
  EXPECT_EQ(fakes.missingKeyReports, 0);
  EXPECT_TRUE(fakes.extracted.empty());
  ASSERT_EQ(fakes.embedded.size(), 1u);
  // The needle is the query without its outer spaces, and it is embedded as a query.
  EXPECT_EQ(fakes.embedded[0].first, "budget plans");
  EXPECT_EQ(fakes.embedded[0].second, EmbeddingPurpose::query);
  ASSERT_EQ(fakes.localReports.size(), 1u);
  EXPECT_EQ(fakes.localReports[0].description, "Local AI unavailable on this computer: too little memory");
  EXPECT_EQ(fakes.localReports[0].context, "semantic search query embedding");
  EXPECT_EQ(fakes.localReports[0].mode, AIOperationalMode::mixed);
}

TEST_F(SemanticSearchServiceTest, MixedWithoutKeyAndADateTermNeitherLogsNorTellsButStillFailsInTheHelper) {
  fakes.mode = AIOperationalMode::mixed;
  fakes.key = std::nullopt;
  // The message differs from the hardware failure above; what leads to the report is the exception
  // type, not its text.
  fakes.embedError = std::make_exception_ptr(AISubprocessError::operationFailed("Mixed mode is retired."));
  EXPECT_THROW(search("budget day:today"), AISubprocessError);
  // day:today already gives the plan a window, so no extraction would have run even with a key.
  // Nothing was skipped, hence no log entry and no call to the handler.
  EXPECT_TRUE(fakes.skips.empty());
  EXPECT_TRUE(fakes.missingKeyHandlerCalls.empty());
  ASSERT_EQ(fakes.embedded.size(), 1u);
  // The date term is taken out of the needle, so only the word is embedded.
  EXPECT_EQ(fakes.embedded[0].first, "budget");
  ASSERT_EQ(fakes.localReports.size(), 1u);
  EXPECT_EQ(fakes.localReports[0].mode, AIOperationalMode::mixed);
}

TEST_F(SemanticSearchServiceTest,
       TheReportCarriesTheModeReadWhenTheEmbeddingStartsAndOtherErrorsGoUnreported) {
  // The mode changes between the key check and the embedding: the report names the later reading.
  int reads = 0;
  SemanticSearchService::Options options;
  options.operations = fakes.operations();
  options.operations.modeProvider = [&reads] {
    // The first read, online with the default key, passes the key check; the second, taken for the
    // embedding, says mixed. Reading the mode once and reusing it would put online in the report.
    return ++reads == 1 ? AIOperationalMode::online : AIOperationalMode::mixed;
  };
  options.clock = &clock;
  options.defaults = &settings;
  // Takes effect although options already holds the operations, because they read the fakes when
  // called.
  fakes.embedError = std::make_exception_ptr(AISubprocessError::clamped());
  SemanticSearchService searcher(std::move(options));
  EXPECT_THROW(awaitResult(searcher.search(queryOf("budget plans"), {"folder:a"}, db.db())),
               AISubprocessError);
  // Exactly two reads per search: one for the key check and one for the embedding.
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(fakes.localReports.size(), 1u);
  EXPECT_EQ(fakes.localReports[0].mode, AIOperationalMode::mixed);

  // A second search on the same service, now failing with an error that is not an
  // AISubprocessError. It reaches the caller unchanged, and the report count stays at the one from
  // the first search.
  fakes.embedError = std::make_exception_ptr(std::runtime_error("OpenRouter API key required"));
  EXPECT_THROW(awaitResult(searcher.search(queryOf("budget plans"), {"folder:a"}, db.db())),
               std::runtime_error);
  EXPECT_EQ(fakes.localReports.size(), 1u);
}

// ---- Natural-language time windows ---------------------------------------------------------------

TEST_F(SemanticSearchServiceTest, AWindowWithoutWordsListsTheNamespacesItemsInItNewestFirstWithoutEmbedding) {
  // With kNow at 1710244800 the window runs from 1709553600 up to, but not including, 1710158400.
  // Item 11 sits 100 seconds before its end and item 12 exactly on it.
  const double start = kNow - 8 * kDay;
  const double end = kNow - kDay;
  addItem(10, 1, start + 100);        // in
  addItem(11, 2, end - 100);          // in, newer
  addItem(12, 1, end);                // the end is exclusive
  addItem(13, 1, start - 1);          // before the start
  addItem(14, 1, start + 200, true);  // deleted
  addItem(15, 3, start + 300);        // another Set's source
  // The intent's remaining text is blank once trimmed. With nothing left to embed, the search
  // lists items by modified time instead.
  fakes.intent = SearchTemporalIntent{Kind::window, AppliesTo::itemModifiedAt, at(start), at(end), "  "};

  const Result result = semanticResult(" receipts from last week ");
  EXPECT_EQ(idsOf(result.headers), (std::vector<std::int64_t>{11, 10}));
  // Absent rather than empty: nothing was scored. A search that embeds but finds nothing returns
  // an empty map instead.
  EXPECT_EQ(result.similarityScoresByItemId, std::nullopt);
  // The reason is set on a Result, so the listing is the answer and the caller is not sent to the
  // text search.
  EXPECT_EQ(result.fallbackReason, "semantic_date_only_listing");
  EXPECT_TRUE(fakes.embedded.empty());
  ASSERT_EQ(fakes.extracted.size(), 1u);
  // The raw text goes to the model, untrimmed, with no chat model.
  EXPECT_EQ(fakes.extracted[0].first, " receipts from last week ");
  EXPECT_EQ(fakes.extracted[0].second, std::nullopt);
}

TEST_F(SemanticSearchServiceTest, AWindowWithWordsEmbedsTheWordsAndSearchesOnlyInsideTheWindow) {
  addItem(10, 1, kNow - 3 * kDay);
  // The better match, 0.9 against 0.7, is 30 days old and so outside the seven-day window. If the
  // window were ignored, item 11 would come first.
  addItem(11, 1, kNow - 30 * kDay);
  addChunk(10, 1, 0, 0.7);
  addChunk(11, 1, 0, 0.9);
  // A window may be open at one end: there is a start and no end. The text left over by the model
  // replaces the whole query as needle, trimmed.
  fakes.intent = SearchTemporalIntent{Kind::window, AppliesTo::itemModifiedAt, at(kNow - 7 * kDay),
                                      std::nullopt, " receipts\n"};
  const Result result = semanticResult("receipts from last week");
  ASSERT_EQ(fakes.embedded.size(), 1u);
  EXPECT_EQ(fakes.embedded[0].first, "receipts");
  EXPECT_EQ(idsOf(result.headers), std::vector<std::int64_t>{10});
  EXPECT_EQ(result.fallbackReason, std::nullopt);
}

TEST_F(SemanticSearchServiceTest, IntentsThatImposeNoModifiedWindowEmbedTheWholeNormalisedText) {
  addItem(10, 1, kNow - 30 * kDay);
  addChunk(10, 1, 0, 0.9);
  // These bounds would shut out item 10, which is 30 days old, and the empty leftover text would
  // turn the search into a listing without embedding. An intent wrongly taken as a window
  // therefore fails the checks below.
  const auto start = at(kNow - 7 * kDay);
  const auto end = at(kNow);
  const std::vector<std::optional<SearchTemporalIntent>> intents = {
      std::nullopt,
      SearchTemporalIntent{Kind::preferRecent, AppliesTo::itemModifiedAt, start, end, ""},
      SearchTemporalIntent{Kind::chronology, AppliesTo::itemModifiedAt, start, end, ""},
      SearchTemporalIntent{Kind::contentPeriod, AppliesTo::itemModifiedAt, start, end, ""},
      SearchTemporalIntent{Kind::none, AppliesTo::itemModifiedAt, start, end, ""},
      SearchTemporalIntent{Kind::legacyRegexFallback, AppliesTo::itemModifiedAt, start, end, ""},
      SearchTemporalIntent{Kind::window, AppliesTo::contentEventDate, start, end, ""},
      SearchTemporalIntent{Kind::window, AppliesTo::unclear, start, end, ""},
      SearchTemporalIntent{Kind::window, AppliesTo::itemModifiedAt, std::nullopt, std::nullopt, ""},
      SearchTemporalIntent{Kind::asOf, AppliesTo::itemModifiedAt, start, std::nullopt, ""},
  };
  // The last two intents have a fitting kind and target but lack bounds: a window with neither
  // end, and an asOf without its end.
  for (const std::optional<SearchTemporalIntent>& intent : intents) {
    SCOPED_TRACE(intent
                     ? std::string(rawValue(intent->intent)) + "/" + std::string(rawValue(intent->appliesTo))
                     : std::string("no intent"));
    fakes.embedded.clear();
    fakes.intent = intent;
    const Result result = semanticResult("  receipts from spring  ");
    ASSERT_EQ(fakes.embedded.size(), 1u);
    // Without a window the intent's own text is ignored and the trimmed query is embedded whole,
    // time words included.
    EXPECT_EQ(fakes.embedded[0].first, "receipts from spring");
    // No window: the item modified a month ago is found.
    EXPECT_EQ(idsOf(result.headers), std::vector<std::int64_t>{10});
    EXPECT_EQ(result.fallbackReason, std::nullopt);
  }
}

TEST_F(SemanticSearchServiceTest, AnInstanceWithoutItsOwnExtractionUsesTheInstalledOne) {
  addItem(10, 1, kNow - 3 * kDay);
  addChunk(10, 1, 0, 0.7);
  SemanticSearchService::Options options;
  options.operations = fakes.operations();
  // Clearing both makes the service look for the operations shared through
  // installTemporalIntentOperations.
  options.operations.temporalExtraction = nullptr;
  options.operations.logSkippedNoKey = nullptr;
  options.clock = &clock;
  options.defaults = &settings;
  // Built before anything is installed and used for all three searches, so the test also shows
  // that the shared operations are looked up at search time, not at construction.
  const SemanticSearchService searcher(std::move(options));

  // Before anything is installed the query is read without a window.
  awaitResult(searcher.search(queryOf("receipts from last week"), {"folder:a"}, db.db()));
  ASSERT_EQ(fakes.embedded.size(), 1u);
  EXPECT_EQ(fakes.embedded[0].first, "receipts from last week");

  fakes.intent = SearchTemporalIntent{Kind::window, AppliesTo::itemModifiedAt, at(kNow - 7 * kDay),
                                      std::nullopt, "receipts"};
  // Stored outside any single service, while the lambdas capture this fixture; the call at the end
  // of the test takes them out again.
  SemanticSearchService::installTemporalIntentOperations(
      [this](std::string text, std::optional<std::string> model) {
        return fakes.extract(std::move(text), std::move(model));
      },
      [this](TemporalIntentSurface surface, std::optional<std::string> route) {
        fakes.skips.emplace_back(surface, std::move(route));
      });
  awaitResult(searcher.search(queryOf("receipts from last week"), {"folder:a"}, db.db()));
  // One call in total, so the first search did not reach the fake extraction.
  ASSERT_EQ(fakes.extracted.size(), 1u);
  EXPECT_EQ(fakes.extracted[0].first, "receipts from last week");
  EXPECT_EQ(fakes.extracted[0].second, std::nullopt);
  ASSERT_EQ(fakes.embedded.size(), 2u);
  EXPECT_EQ(fakes.embedded[1].first, "receipts");

  // Without a key in mixed mode the extraction is skipped, and the installed logger is the one
  // told. The embedding succeeds here because embedError is not set.
  fakes.mode = AIOperationalMode::mixed;
  fakes.key = std::nullopt;
  awaitResult(searcher.search(queryOf("receipts from last week"), {"folder:a"}, db.db()));
  ASSERT_EQ(fakes.skips.size(), 1u);
  EXPECT_EQ(fakes.skips[0].first, TemporalIntentSurface::search);
  // Replaces the shared lambdas with empty ones, so that later searches do not call into a fixture
  // that no longer exists.
  SemanticSearchService::installTemporalIntentOperations({}, {});
}

TEST(SemanticSearchWindow, AsOfNeedsAnEndAndKeepsAMissingStart) {
  const auto day = at(kNow);
  using W = std::optional<ModifiedAtWindow>;
  // A missing start is kept as an open lower bound, since asOf needs only its end.
  EXPECT_EQ(
      SemanticSearchService::modifiedAtWindow({Kind::asOf, AppliesTo::itemModifiedAt, std::nullopt, day, ""}),
      (W{ModifiedAtWindow{std::nullopt, day}}));
  // The same kind with a start alone gives no window at all, whereas Kind::window with the same
  // bounds, checked next, gives an open-ended one.
  EXPECT_EQ(
      SemanticSearchService::modifiedAtWindow({Kind::asOf, AppliesTo::itemModifiedAt, day, std::nullopt, ""}),
      W{});
  EXPECT_EQ(SemanticSearchService::modifiedAtWindow(
                {Kind::window, AppliesTo::itemModifiedAt, day, std::nullopt, ""}),
            (W{ModifiedAtWindow{day, std::nullopt}}));
  // Both bounds are present, so it is the target alone that rules the window out: dates of the
  // content do not limit the modified time.
  EXPECT_EQ(SemanticSearchService::modifiedAtWindow({Kind::asOf, AppliesTo::contentEventDate, day, day, ""}),
            W{});
}

// ---- Hits, items and scores ---------------------------------------------------------------------

TEST_F(SemanticSearchServiceTest, TenStrongHitsAreUsedAloneAndFewerFallBackToTheFirstTenAboveTheWeakFloor) {
  // Items 1..10 at 0.605..0.695 and items 11..15 at 0.15..0.55.
  for (int i = 1; i <= 15; ++i) {
    addItem(i, 1);
    // One chunk per item, so hits and items coincide. The strong scores begin at 0.605 rather than
    // 0.6, which keeps them clear of the boundary when they are rounded to float.
    addChunk(i, 1, 0, i <= 10 ? 0.605 + 0.01 * (i - 1) : 0.1 * (i - 10) + 0.05);
  }
  Result result = semanticResult("budget plans");
  // Items 11 to 15 are left out although they lie above the weak floor, because ten hits reach
  // 0.6.
  EXPECT_EQ(idsOf(result.headers), (std::vector<std::int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  ASSERT_TRUE(result.similarityScoresByItemId);
  EXPECT_EQ(result.similarityScoresByItemId->size(), 10u);

  // Item 1 falls below 0.6: nine strong hits, so the ten best at or above 0.1 are used.
  exec("DELETE FROM chunks WHERE item_id = 1");
  // Now items 2 to 10 are the only strong ones.
  addChunk(1, 1, 0, 0.3);
  addItem(16, 1);
  addChunk(16, 1, 0, 0.05);  // below the weak floor
  result = semanticResult("budget plans");
  // The nine strong items are joined by item 15 at 0.55, which makes ten. Item 14 at 0.45 and item
  // 1 at 0.3 pass the floor of 0.1 but come too late.
  EXPECT_EQ(idsOf(result.headers), (std::vector<std::int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 15}));
  ASSERT_TRUE(result.similarityScoresByItemId);
  EXPECT_NEAR(result.similarityScoresByItemId->at(15), 0.55, 1e-6);
  EXPECT_EQ(result.similarityScoresByItemId->count(1), 0u);
}

TEST_F(SemanticSearchServiceTest, AnItemIsListedOnceWithItsBestChunkScore) {
  addItem(10, 1);
  addItem(11, 2);
  // The best chunk of item 10 is the second of three, so neither taking the first stored nor the
  // last would give 0.9.
  addChunk(10, 1, 0, 0.7);
  addChunk(10, 1, 1, 0.9);
  addChunk(10, 1, 2, 0.65);
  addChunk(11, 2, 0, 0.8);
  const Result result = semanticResult("budget plans");
  EXPECT_EQ(idsOf(result.headers), (std::vector<std::int64_t>{10, 11}));
  ASSERT_TRUE(result.similarityScoresByItemId);
  // Four hits become two entries: the scores are kept per item, not per chunk.
  EXPECT_EQ(result.similarityScoresByItemId->size(), 2u);
  EXPECT_NEAR(result.similarityScoresByItemId->at(10), 0.9, 1e-6);
  EXPECT_NEAR(result.similarityScoresByItemId->at(11), 0.8, 1e-6);
  const ItemHeader& first = result.headers[0];
  EXPECT_EQ(first.id, "note:10");
  EXPECT_EQ(first.title, "Title 10");
  EXPECT_EQ(first.sourceNamespace, "folder:a");
}

TEST_F(SemanticSearchServiceTest, EqualBestScoresKeepTheOrderOfTheirFirstHitsWhateverTheModifiedTime) {
  // Same score for all three; the dense search returns them in its own order, which the ranking
  // keeps rather than re-sorting by modified time.
  addItem(10, 1, kNow - 3 * kDay);
  addItem(11, 1, kNow - 1 * kDay);
  addItem(12, 1, kNow - 2 * kDay);
  addChunk(10, 1, 0, 0.5);
  addChunk(11, 1, 0, 0.5);
  addChunk(12, 1, 0, 0.5);
  // Asks the store for its own order with the same query vector, instead of assuming how ties come
  // out. Sorting by modified time would give 11, 12, 10.
  const std::vector<ChunkStore::DenseChunkHit> hits = awaitResult(db->knowledge().chunks().denseChunkSearch(
      std::vector<std::string>{"folder:a", "folder:b"}, std::vector<float>{1, 0}, 200));
  std::vector<std::int64_t> dense;
  for (const auto& hit : hits) dense.push_back(hit.itemId);
  const Result result = semanticResult("budget plans");
  // Each item has a single chunk, so the item ids of the hits are already the expected ranking.
  EXPECT_EQ(idsOf(result.headers), dense);
}

TEST_F(SemanticSearchServiceTest, ItemsWhoseHeadersDoNotLoadAreLeftOut) {
  addItem(10, 1);
  addItem(11, 1);
  addItem(12, 1);
  addChunk(10, 1, 0, 0.9);
  addChunk(11, 1, 0, 0.8);
  addChunk(12, 1, 0, 0.7);
  // Marked as deleted after its chunk was stored, so the chunk row is still there when the search
  // runs.
  exec("UPDATE items SET deleted = 1 WHERE id = 11");
  const Result result = semanticResult("budget plans");
  EXPECT_EQ(idsOf(result.headers), (std::vector<std::int64_t>{10, 12}));
  ASSERT_TRUE(result.similarityScoresByItemId);
  // The score goes together with the header, so the map holds no id that the list lacks.
  EXPECT_EQ(result.similarityScoresByItemId->count(11), 0u);
}

TEST_F(SemanticSearchServiceTest, NoHitsOrNoNamespacesGiveAnEmptyResultAfterOneEmbedding) {
  addItem(10, 1);
  // Below the weak floor of 0.1, so the first round finds nothing even though its namespace has a
  // chunk.
  addChunk(10, 1, 0, 0.05);
  for (const std::vector<std::string>& namespaces :
       {std::vector<std::string>{"folder:a"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(namespaces.size());
    fakes.embedded.clear();
    const Result result = semanticResult("budget plans", namespaces);
    EXPECT_TRUE(result.headers.empty());
    // Present but empty, which sets a search without hits apart from a listing by date, where the
    // scores are absent.
    ASSERT_TRUE(result.similarityScoresByItemId);
    EXPECT_TRUE(result.similarityScoresByItemId->empty());
    EXPECT_EQ(result.fallbackReason, std::nullopt);
    // The query is embedded even when the list of namespaces is empty.
    EXPECT_EQ(fakes.embedded.size(), 1u);
  }
}

TEST_F(SemanticSearchServiceTest, AChunkOfAnotherEmbeddingSpaceFailsTheSearchWithTheMismatch) {
  addItem(10, 1);
  // The chunk is stored while Set A is in mixed mode, and the setting is put back to online before
  // the search. The stored chunk then names one embedding model and the search expects another.
  // fakes.mode stays online throughout.
  db.defaults().setString(AIOperationalModeSettings::userDefaultsKey("A"), "mixed");
  addChunk(10, 1, 0, 0.9);
  db.defaults().setString(AIOperationalModeSettings::userDefaultsKey("A"), "online");
  try {
    // Vectors of different models cannot be compared, so the search throws instead of returning
    // scores or falling back to text.
    search("budget plans");
    ADD_FAILURE() << "no mismatch";
  } catch (const ChunkStore::EmbeddingSpaceMismatchError& error) {
    EXPECT_EQ(error.expectedModelId, "qwen/qwen3-embedding-8b");
    EXPECT_EQ(error.foundModelId, "mxbai-embed-large-v1");
  }
}

// ---- Where ordering and ranking run ---------------------------------------------------------------

TEST_F(SemanticSearchServiceTest, TheWorkerFlagMovesOrderingAndRankingOffTheCallerWithTheSameResult) {
  for (int i = 1; i <= 12; ++i) {
    addItem(i, i % 2 == 0 ? 1 : 2, kNow - i * kDay);
    // Scores run from 0.93 for item 1 down to 0.71 for item 12, all above 0.6. All twelve are
    // listed, so ten is the number needed to use strong hits alone, not a cap on them.
    addChunk(i, i % 2 == 0 ? 1 : 2, 0, 0.95 - 0.02 * i);
    addChunk(i, i % 2 == 0 ? 1 : 2, 1, 0.4);
  }
  // Jobs posted here wait until runUntilIdle is called, which lets the test count them and see
  // which work left the caller's thread of control.
  platform::ManualExecutor worker;
  SemanticSearchService::Options options;
  options.operations = fakes.operations();
  options.clock = &clock;
  options.defaults = &settings;
  options.workerExecutor = worker.executor();
  const SemanticSearchService searcher(std::move(options));

  // Drives the caller's loop and the worker from the test thread; counts the worker's jobs.
  auto run = [&](std::size_t& workerJobs) {
    asio::io_context caller;
    // Keeps the loop from stopping for lack of work while the search waits on a database queue or
    // the worker.
    auto guard = asio::make_work_guard(caller);
    std::optional<Outcome> outcome;
    asio::co_spawn(caller, searcher.search(queryOf("budget plans"), {"folder:a", "folder:b"}, db.db()),
                   [&](std::exception_ptr error, Outcome value) {
                     // Thrown inside the completion handler, an error leaves through run_one_for
                     // and ends the test with its own message.
                     if (error) std::rethrow_exception(error);
                     outcome = std::move(value);
                   });
    while (!outcome) {
      // The wait is short because a job posted to the worker does not wake this loop. Waiting
      // without a limit would hang, as the search resumes only after the worker has been drained
      // below.
      caller.run_one_for(std::chrono::milliseconds(5));
      workerJobs += worker.runUntilIdle();
    }
    // The database queue that resumed the search may still be leaving its job, holding an executor
    // of caller; caller must outlive that job.
    db.onReadQueue([] {});
    db.onWriteQueue([] {});
    return std::get<Result>(*outcome);
  };

  std::size_t inlineJobs = 0;
  const Result inlineResult = run(inlineJobs);
  // Set after the service was built, so the flag has to be read at each search.
  settings.setBool(PerformanceFeatureFlags::kSearchWorkerKey, true);
  std::size_t workerJobs = 0;
  const Result workerResult = run(workerJobs);

  // The executor was already supplied in this run, so supplying one is not enough; the flag
  // decides.
  EXPECT_EQ(inlineJobs, 0u);
  // At least one job for ordering and one for ranking; a finer split into more jobs would still
  // pass.
  EXPECT_GE(workerJobs, 2u);
  EXPECT_EQ(idsOf(inlineResult.headers), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(idsOf(workerResult.headers), idsOf(inlineResult.headers));
  EXPECT_EQ(workerResult.similarityScoresByItemId, inlineResult.similarityScoresByItemId);
}

// ---- Defaults ---------------------------------------------------------------------------------------

TEST(SemanticSearchServiceDefaults, TheDefaultEmbeddingFailsPlainlyAndTheSkipLineNamesSearch) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQLThrowing("INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'folder:a')", "t");
  });
  platform::UserDefaults settings(db.dir() / "service-settings.json");
  SemanticSearchService::Options options;
  options.defaults = &settings;
  // A key and online mode carry the search past the key check, so that it reaches the default
  // embedding, for which no operation is given.
  options.operations.apiKeyProvider = [] { return std::optional<std::string>("sk"); };
  options.operations.modeProvider = [] { return AIOperationalMode::online; };
  const SemanticSearchService searcher(std::move(options));
  // The failure comes out as an exception, not as a fallback to the text search.
  EXPECT_THROW(awaitResult(searcher.search(queryOf("budget plans"), {"folder:a"}, db.db())),
               std::runtime_error);

  // Raised before the capture so that the line is written, and held until the end of the test.
  testing_support::ScopedLogLevel level(LogLevel::full);
  ::testing::internal::CaptureStdout();
  SemanticSearchService::logSkippedNoKeyLine(TemporalIntentSurface::search, "remote:route");
  const std::string output = ::testing::internal::GetCapturedStdout();
  // The line is checked in pieces, because the mode and the elapsed time between them are not
  // fixed by the test.
  EXPECT_NE(output.find("temporal_extraction surface=search mode="), std::string::npos) << output;
  EXPECT_NE(output.find(" route=remote:route intent=none applies_to=unclear window=none elapsed_ms="),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(" outcome=skipped_no_key"), std::string::npos) << output;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
