/*
 * Drives a coordinator in manual mode on hand-run queues and a hand-set clock, and checks what it
 * publishes to its observers and how it computes coverage. A test posts a call to the main queue,
 * drains the queues, then compares the lines or updates the recording observer has collected. The
 * coverage tests add real database rows and count traced statements, which shows when a pass ran
 * and whether it read the items again. Time moves only when a test advances the clock, so a
 * delayed pass stays pending until then.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings/LanguageSettings.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "platform/Coroutines.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::TestDatabase;

// Puts a comma before every name but the first: a and b give [a,b], and an empty list gives [].
std::string joined(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? "," : "") + names[i];
  return text + "]";
}

// Writes every callback down as one line, in the order they come.
class RecordingObserver : public SourcesCoordinatorObserver {
 public:
  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& namespaces,
                                                   bool isHydrated) override {
    calls.push_back("namespaces " + joined(namespaces) + (isHydrated ? " hydrated" : " not-hydrated"));
  }
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>& namespaces) override {
    calls.push_back("list " + joined(namespaces));
  }
  void sourcesCoordinatorIndexingDidChange(bool isIndexing) override {
    calls.push_back(isIndexing ? "indexing on" : "indexing off");
  }
  // Progress and timeline loads go to lists of their own, so exact comparisons of calls are not
  // disturbed by them.
  void sourcesCoordinatorDidUpdateStartupProgress(const StartupProgressUpdate& update) override {
    progress.push_back(update);
  }
  void sourcesCoordinatorDidUpdateSourceTimelineLoad(const SourceTimelineLoadUpdate& update) override {
    loads.push_back(update);
  }

  std::vector<std::string> calls;
  std::vector<StartupProgressUpdate> progress;
  std::vector<SourceTimelineLoadUpdate> loads;
};

// Fixture that owns the database, the lifecycle registry, one observer and the coordinator. The
// queues and the clock come from a base class, so they exist before db and registry are built and
// are destroyed after them.
class PublishingWorld : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  PublishingWorld() : db(databaseOptions()), registry(clock) {
    SourcesCoordinator::Options options;
    options.defaults = &db.defaults();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    // Empty launch arguments and an environment lookup that finds nothing keep the settings of the
    // machine running the test out of the result.
    options.launchArguments = LaunchArguments();
    options.environmentVariable = [](std::string_view) { return std::optional<std::string>(); };
    onMain([&] {
      coordinator = SourcesCoordinator::create(SourcesCoordinator::StartupMode::manual, db.db(), registry,
                                               std::move(options));
      coordinator->addObserver(observer);
    });
    // Attaching an observer can replay current state to it, so the calls are emptied here and each
    // test starts from a blank record.
    observer->calls.clear();
  }
  // Releases the coordinator on the main queue and drains what that posts while the database and
  // the registry are still alive.
  ~PublishingWorld() override {
    onMain([&] { coordinator.reset(); });
  }

  // Posts the function and runs the queues until nothing is ready, so follow-up work has also run
  // on return. Work that waits for the clock stays pending until a test advances it.
  template <class F>
  void onMain(F&& fn) {
    main.post(std::forward<F>(fn));
    manual.runUntilIdle();
  }

  // Writes an active row in set S, but does not tell the coordinator; a test that needs the
  // namespace in the active set must also call setActiveSourceNamespaces.
  void addSource(const std::string& ns, const std::string& displayName) {
    SourceRegistrationRequest request;
    request.type = "folder";
    request.sourceNamespace = ns;
    request.setId = "S";
    request.displayName = displayName;
    request.isActive = true;
    db.onWriteQueue([&] { (void)db->sources().registerSource(request); });
  }

  TestDatabase db;
  SourceLifecycleRegistry registry;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<SourcesCoordinator> coordinator;
};

// ---- The active set ---------------------------------------------------------------------------------------

TEST_F(PublishingWorld, HydratedEmptyStartPublishesOnceThenOnlyRealChanges) {
  onMain([&] { coordinator->setHasHydratedActiveSources(true); });
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"namespaces [] hydrated"}));
  EXPECT_EQ(coordinator->activeSourcesBootstrapState(), (ActiveSourcesBootstrapState{{}, true, 1}));

  observer->calls.clear();
  // The set was already empty, so neither a publication nor a coverage pass follows.
  onMain([&] { coordinator->setActiveSourceNamespaces({}); });
  EXPECT_TRUE(observer->calls.empty());
  EXPECT_FALSE(coordinator->isCoverageRecomputeRunning());

  // The names come back sorted, and the list callback precedes the namespaces callback. This one
  // change moves the revision from 1 to 2.
  onMain([&] { coordinator->setActiveSourceNamespaces({"b", "a"}); });
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"list [a,b]", "namespaces [a,b] hydrated"}));
  EXPECT_EQ(coordinator->activeSourcesRevision(), 2);
  EXPECT_EQ(coordinator->activeSourceList(), (std::vector<std::string>{"a", "b"}));

  observer->calls.clear();
  // The same two names in another order are the same set, so nothing is published.
  onMain([&] { coordinator->setActiveSourceNamespaces({"a", "b"}); });
  EXPECT_TRUE(observer->calls.empty());
}

TEST_F(PublishingWorld, FirstPublicationHappensEvenForTheInitialState) {
  // With nullopt the hydration flag keeps its current value, here still false. The state equals
  // the initial one, yet the first call publishes it and gives revision 1.
  onMain([&] { coordinator->updateActiveSourcePublishers(std::nullopt); });
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"namespaces [] not-hydrated"}));
  EXPECT_EQ(coordinator->activeSourcesRevision(), 1);

  // An unchanged state later publishes nothing more; an override counts as a change.
  observer->calls.clear();
  onMain([&] { coordinator->updateActiveSourcePublishers(std::nullopt); });
  EXPECT_TRUE(observer->calls.empty());
  onMain([&] { coordinator->updateActiveSourcePublishers(true); });
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"namespaces [] hydrated"}));
  EXPECT_EQ(coordinator->activeSourcesRevision(), 2);
}

TEST_F(PublishingWorld, LateObserverHearsListStateAndIndexingAtOnceOnlyOnce) {
  onMain([&] {
    coordinator->setHasHydratedActiveSources(true);
    coordinator->setActiveSourceNamespaces({"x"});
    coordinator->setIsIndexing(true);
  });
  auto late = std::make_shared<RecordingObserver>();
  // Adding the same observer twice in one turn must replay the state once, or the comparison below
  // would see each line doubled.
  onMain([&] {
    coordinator->addObserver(late);
    coordinator->addObserver(late);
  });
  EXPECT_EQ(late->calls, (std::vector<std::string>{"list [x]", "namespaces [x] hydrated", "indexing on"}));

  // A released observer drops out; a removed one hears nothing more.
  late->calls.clear();
  onMain([&] { coordinator->removeObserver(late.get()); });
  // This drops the test's own reference, so observer is null from here on and must not be read.
  // The change to y then has to publish without it.
  observer.reset();
  onMain([&] { coordinator->setActiveSourceNamespaces({"y"}); });
  EXPECT_TRUE(late->calls.empty());
}

// ---- Progress
// ------------------------------------------------------------------------------------------------

TEST_F(PublishingWorld, ReconcileProgressNeverGoesBackAndStopsAfterCompletion) {
  std::vector<std::optional<double>> published;
  onMain([&] {
    // Records one entry per attempt: the published percent, or -1 when the observer's list did not
    // grow. The sentinel is needed because nullopt is itself a valid published value, meaning
    // indeterminate progress.
    const auto emit = [&](std::int64_t generation, std::optional<double> percent) {
      const std::size_t before = observer->progress.size();
      coordinator->emitReconcileProgress("/v", "Vault", generation, percent, "detail");
      published.push_back(observer->progress.size() > before ? observer->progress.back().percent
                                                             : std::optional<double>(-1));
    };
    // Without a begun generation nothing is published.
    emit(1, 0.5);
    const std::int64_t first = coordinator->beginReconcileProgress("/v");
    emit(first, std::nullopt);  // indeterminate before any percent: published
    emit(first, 0.3);
    emit(first, std::nullopt);  // indeterminate after a percent: dropped
    emit(first, 0.2);           // backwards: dropped
    emit(first + 1, 0.9);       // another generation: dropped
    emit(first, 1.0);
    emit(first, 0.5);  // after completion: dropped
    // A new generation clears both the completion and the highest percent so far, so 0.1 is
    // accepted even though the previous generation had reached 1.0.
    const std::int64_t second = coordinator->beginReconcileProgress("/v");
    EXPECT_EQ(second, first + 1);
    emit(second, 0.1);
  });
  const std::optional<double> dropped = -1;
  // Nine attempts give nine entries. Four are published in the first generation's life or after
  // it: nullopt, 0.3, 1.0 and, in the second generation, 0.1; the other five are dropped.
  EXPECT_EQ(published, (std::vector<std::optional<double>>{dropped, std::nullopt, 0.3, dropped, dropped,
                                                           dropped, 1.0, dropped, 0.1}));
  const StartupProgressUpdate& last = observer->progress.back();
  EXPECT_EQ(last.kind, StartupProgressUpdate::Kind::reconciliation);
  EXPECT_EQ(last.phase, "Reconciling sources…");
  EXPECT_EQ(last.sourceNamespace, std::optional<std::string>("/v"));
  EXPECT_EQ(last.displayName, std::optional<std::string>("Vault"));
  EXPECT_EQ(last.detail, std::optional<std::string>("detail"));
}

TEST_F(PublishingWorld, FinishedTimelineLoadOnlyForATokenOfASet) {
  SourceRunToken setToken;
  setToken.sourceId = 5;
  setToken.sourceNamespace = "/v";
  setToken.ownership = SourceLifecycleOwnership::set("S");
  setToken.sourceGeneration = 3;
  // The copy differs from setToken in ownership alone, so ownership must be what decides whether
  // the load is published.
  SourceRunToken globalToken = setToken;
  globalToken.ownership = SourceLifecycleOwnership::globalInternal();
  onMain([&] {
    coordinator->finishSourceTimelineLoad(globalToken);
    coordinator->finishSourceTimelineLoad(setToken);
  });
  ASSERT_EQ(observer->loads.size(), 1u);
  EXPECT_EQ(observer->loads[0].setId, "S");
  EXPECT_EQ(observer->loads[0].sourceId, 5);
  EXPECT_EQ(observer->loads[0].phase, SourceTimelineLoadUpdate::Phase::finished);
  EXPECT_FALSE(observer->loads[0].displayName.has_value());
}

// ---- Coverage
// -------------------------------------------------------------------------------------------------

TEST(SourcesCoordinatorCoverage, FractionsOfTheSums) {
  struct Case {
    SourcesCoordinator::CoverageSums sums;
    SourcesCoordinator::Coverage expected;
  };
  // With the sums ordered N, T, S, D, DS, PS, the fractions are T/N, S/N, DS/D and PS/(4·D). In
  // the second case 9 dayparts over 2 days would be 9/8 and are capped at 1.0; in the third, 3
  // titles over 2 items stay 1.5. In the last, N and D both count as one, so the 2 dayparts give
  // 2/4.
  const std::vector<Case> cases = {
      {{}, {0, 0, 0, 0}},
      // N 4, T 1, S 2, D 2, DS 1, PS 9: dayparts capped at four a day.
      {{4, 1, 2, 2, 1, 9}, {0.25, 0.5, 0.5, 1.0}},
      // Titles and notes are not capped; days are.
      {{2, 3, 4, 1, 5, 2}, {1.5, 2.0, 1.0, 0.5}},
      // No items but summaries: divided by one, not by zero.
      {{0, 0, 1, 0, 0, 2}, {0, 1.0, 0, 0.5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourcesCoordinator::coverageFractions(c.sums), c.expected)
        << c.sums.notes << "," << c.sums.titledTagged << "," << c.sums.noteSummaries;
  }
}

// With no active source the request is settled in the same turn with zero coverage, and no pass is
// left running.
TEST_F(PublishingWorld, CoverageWithoutActiveSourcesIsZero) {
  onMain([&] { coordinator->recomputeOverallCoverage(); });
  EXPECT_EQ(coordinator->overallCoverage(), SourcesCoordinator::Coverage{});
  EXPECT_FALSE(coordinator->isCoverageRecomputeRunning());
}

TEST_F(PublishingWorld, CoverageRequestsFoldAndPassesAreASteadySecondApart) {
  addSource("/v", "Vault");
  // The trace starts after the source row is written, so the counts below cover what the
  // coordinator reads from here on.
  testing_support::ReadQueueStatementTrace trace(db);
  // Each pass looks at the database's data version; only a pass that finds it changed reads the
  // items again.
  const auto passes = [&] { return trace.expandedContaining("PRAGMA data_version").size(); };
  const auto reads = [&] { return trace.expandedContaining("idx_items_source_coverage").size(); };

  // Three requests in one turn: one pass. The set itself asks once.
  onMain([&] {
    coordinator->setActiveSourceNamespaces({"/v"});
    coordinator->recomputeOverallCoverage();
    coordinator->recomputeOverallCoverage();
  });
  EXPECT_EQ(passes(), 1u);
  EXPECT_FALSE(coordinator->isCoverageRecomputeRunning());

  // A wall clock set back does not hold the next pass up; only the steady second counts.
  clock.setWallNow(std::chrono::system_clock::time_point{} + 1h);
  // No steady time has passed since the first pass, so this request has to wait, and the running
  // flag is true during the wait.
  onMain([&] { coordinator->recomputeOverallCoverage(); });
  EXPECT_EQ(passes(), 1u);
  EXPECT_TRUE(coordinator->isCoverageRecomputeRunning());
  // Requests made while a pass waits fold into one more pass, a second after it.
  onMain([&] { coordinator->recomputeOverallCoverage(); });
  // Counting from the first pass at 0 s, the waiting pass runs at 1 s and not at 999 ms. The
  // request made during the wait causes another at 2 s, which is why the running flag stays true
  // after the second pass.
  clock.advance(999ms);
  EXPECT_EQ(passes(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(passes(), 2u);
  EXPECT_TRUE(coordinator->isCoverageRecomputeRunning());
  clock.advance(1s);
  EXPECT_EQ(passes(), 3u);
  EXPECT_FALSE(coordinator->isCoverageRecomputeRunning());

  // A request a second after the last pass runs at once.
  clock.advance(1s);
  onMain([&] { coordinator->recomputeOverallCoverage(); });
  EXPECT_EQ(passes(), 4u);
  // Nothing changed after the first pass.
  EXPECT_EQ(reads(), 1u);
  // SQLite's data_version changes for a connection when another connection commits a change. This
  // insert therefore makes the fifth pass read the items again, the second read in five passes.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO items(source_id, item_id, display_name) SELECT id, 'new', 'n' FROM "
        "sources WHERE namespace = '/v'",
        "test.change");
  });
  clock.advance(1s);
  onMain([&] { coordinator->recomputeOverallCoverage(); });
  EXPECT_EQ(passes(), 5u);
  EXPECT_EQ(reads(), 2u);
}

TEST_F(PublishingWorld, CoverageSumsTheActiveSourcesRowsInTheCurrentLanguage) {
  // Items 1 and 2 lie at 23:30 on 1 January and 00:30 on 2 January 2024 in UTC, which gives /v its
  // two days. Item 5 in /x is titled and tagged as well, so counting that source by mistake would
  // make the first fraction 3/5 instead of 2/4.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT OR IGNORE INTO sets(id, name) VALUES ('S', 'S');"
        "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES"
        "  (1, 'folder', '/v', 'S', 1, 0), (2, 'folder', '/w', 'S', 1, 0), (3, 'folder', '/x', 'S', 1, 0);"
        // /v: two days, one item titled with model tags; /w: one day, one titled and tagged.
        "INSERT INTO items(id, source_id, item_id, display_name, modified_at, title_model, deleted) VALUES"
        "  (1, 1, 'a', 'a', 1704151800, 'T', 0), (2, 1, 'b', 'b', 1704155400, NULL, 0),"
        "  (3, 2, 'c', 'c', 1704155500, 'T', 0), (4, 2, 'd', 'd', 1704155600, NULL, 0),"
        "  (5, 3, 'e', 'e', 1704155600, 'T', 0);"
        "INSERT INTO tags(id, name) VALUES (1, 'x');"
        "INSERT INTO item_tags(item_id, tag_id, source) VALUES (1, 1, 'llm'), (3, 1, 'llm'), (5, 1, 'llm');"
        "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'en', 'h', 's'),"
        "  (2, 'de', 'h', 's'), (3, 'en', 'h', 's'), (4, 'en', 'h', 's');"
        "INSERT INTO daily_summaries(source_id, day, lang, inputs_hash, summary) VALUES"
        "  (1, '2024-01-01', 'en', 'h', 's'), (2, '2024-01-02', 'en', 'h', 's'), (1, '2024-01-02', 'de', 'h', 's');"
        "INSERT INTO daypart_summaries(source_id, day, part, lang, inputs_hash, summary) VALUES"
        "  (1, '2024-01-01', 'morning', 'en', 'h', 's'), (2, '2024-01-02', 'evening', 'en', 'h', 's');",
        "test.setup");
  });
  // /x is not active: its rows count nowhere. N 4, T 2, S 3, D 3, DS 2, PS 2.
  onMain([&] { coordinator->setActiveSourceNamespaces({"/v", "/w"}); });
  // In English the fractions are 2/4 titled and tagged, 3/4 summarised, 2/3 days and 2/(4·3)
  // dayparts. The days are counted per source, so 2 January counts once for /v and once for /w.
  EXPECT_EQ(coordinator->overallCoverage(), (SourcesCoordinator::Coverage{0.5, 0.75, 2.0 / 3.0, 2.0 / 12.0}));

  // In German only item 2's summary and /v's second day count.
  LanguageSettings::setCurrent(AILanguage::de, db.defaults());
  // The wait since the last pass is over after this second, so the request below runs at once
  // instead of being held back.
  clock.advance(1s);
  onMain([&] { coordinator->recomputeOverallCoverage(); });
  // Titles do not depend on the language, so the first fraction stays 2/4. The others become 1/4,
  // 1/3 and 0/12, as there is no German daypart.
  EXPECT_EQ(coordinator->overallCoverage(), (SourcesCoordinator::Coverage{0.5, 0.25, 1.0 / 3.0, 0.0}));
}

TEST_F(PublishingWorld, SourceDisplayNameFromTheRowElseTheLastPathComponent) {
  addSource("/a/b/Named", "My Vault");
  // Runs the lookup as a coroutine on the main executor and drains the queues. One that has not
  // completed by then yields a marker text, so the comparison fails instead of reading an empty
  // optional.
  const auto name = [&](std::string ns) {
    std::optional<std::string> value;
    platform::coSpawn(main.executor(), [&, ns]() -> asio::awaitable<void> {
      value = co_await coordinator->sourceDisplayName(ns);
    });
    manual.runUntilIdle();
    return value.value_or("<unfinished>");
  };
  EXPECT_EQ(name("/a/b/Named"), "My Vault");
  // No row exists for this path, so its last component is the name; a trailing slash does not turn
  // that into an empty one.
  EXPECT_EQ(name("/a/b/Vault"), "Vault");
  EXPECT_EQ(name("/a/b/Vault/"), "Vault");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
