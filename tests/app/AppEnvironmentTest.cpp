// The application environment over a real store in a temporary folder, with the real search
// controller, mode controller and selection model; the main queue, the database's queues and the
// clock run on one manual executor that the test thread drives. Settings live in temporary files and
// the keychain in memory. Also the program's placeholder services behind the environment.
#include "app/composition/AppEnvironment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/ModelAvailability.h"
#include "analytics/AnalyticsService.h"
#include "app/FakeSourcesCoordinator.h"
#include "app/composition/ProgramSourcesCoordinator.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "platform/PathMonitor.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "search/SearchController.h"
#include "search/SearchTestSupport.h"
#include "search/SemanticSearchService.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "sources/feedbin/FeedbinClient.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"
#include "ui/RetrievalActivityController.h"
#include "ui/UIModeController.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using Strings = std::vector<std::string>;

// The interface leaves nothing to implement, so an empty type is enough to fill the option.
struct NoRegeneration : ManualSummaryRegenerationOrchestrating {};

struct FixedReadiness : HelpDocsReadinessProviding {
  // The answer is fixed; the tests only check that the environment hands back this very object.
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(3); }
};

// Records what a coordinator tells its observers.
struct RecordingObserver : SourcesCoordinatorObserver {
  void sourcesCoordinatorDidUpdateActiveNamespaces(const Strings& namespaces, bool isHydrated) override {
    // Two hydrated namespaces are recorded as "namespaces:2:hydrated", and without hydration as
    // "namespaces:2".
    calls.push_back("namespaces:" + std::to_string(namespaces.size()) + (isHydrated ? ":hydrated" : ""));
  }
  void sourcesCoordinatorDidUpdateActiveSourceList(const Strings& namespaces) override {
    calls.push_back("list:" + std::to_string(namespaces.size()));
  }
  Strings calls;
};

// Sources "alpha" (1) and "beta" (2), each with a "budget" item; the search controller is the real one
// over them. Each environment gets the settings store the test names.
class AppEnvironmentTest : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  // Members are initialized in their declared order, and the later ones lean on the earlier: the
  // legacy file lies in the database's folder, the keychain helper wraps the in-memory keychain,
  // and the semantic service reads the database's settings. The queues come from a base class and
  // so exist before all of them.
  AppEnvironmentTest()
      : db(databaseOptions()),
        legacyFile(db.dir().path() / "ch.tarvin.Quorvel.json"),
        keychainStore(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain),
        semantic(semanticOptions()) {
    // The sources are written before the items below, which name them by the ids 1 and 2.
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'alpha', 1), "
          "(2, 'folder', 'beta', 1);",
          "test.setup");
    });
    // Both titles contain "budget", so one query matches both items and only the active namespaces
    // decide which of them is found.
    alphaItem = testing_support::addSearchItem(db, 1, "review", "Budget review", 200);
    betaItem = testing_support::addSearchItem(db, 2, "travel", "Travel budget", 100);
    onMain([&] {
      search = testing_support::makeManualSearchController(db, db.defaults(), semantic, *this, &analytics);
    });
  }

  ~AppEnvironmentTest() override {
    // The environment holds a plain pointer to the search controller, so it goes first. Both are
    // destroyed on the main queue, where they were made.
    onMain([&] {
      environment.reset();
      search.reset();
    });
    // Runs the jobs still queued while the members they may use exist.
    manual.runUntilIdle();
  }

  SemanticSearchService::Options semanticOptions() {
    return testing_support::manualSemanticOptions(*this, db.defaults());
  }

  // Most options are plain pointers to fixture members. The settings store is a parameter, so that
  // a test can start from one without a migration flag.
  AppEnvironment::Options environmentOptions(platform::UserDefaults& defaults) {
    AppEnvironment::Options options;
    options.sourcesCoordinator = coordinator;
    options.modelAvailability = &modelAvailability;
    options.searchController = search.get();
    options.helpDocsReadiness = &readiness;
    options.manualSummaryRegenerationOrchestrator = std::make_shared<NoRegeneration>();
    options.defaults = &defaults;
    // Every call opens a new store over the same file, so what writeLegacy put there before a
    // build is found. A null result stands for a legacy suite that cannot be opened.
    options.openLegacySuite = [this]() -> std::unique_ptr<platform::UserDefaults> {
      if (!legacySuiteOpens) return nullptr;
      return std::make_unique<platform::UserDefaults>(legacyFile);
    };
    options.keychain = &keychainStore;
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.database = &db.db();
    options.workerExecutor = manual.executor();
    return options;
  }

  void build(platform::UserDefaults& defaults) {
    onMain([&] {
      // Assigning the new environment directly would construct it while the old one still listened
      // to the notification center. Resetting first means that only one exists at a time.
      environment.reset();
      environment = std::make_unique<AppEnvironment>(environmentOptions(defaults));
    });
    // Construction may leave jobs on the queues. After this the environment is in its resting
    // state.
    settle();
  }
  void build() { build(db.defaults()); }

  // Writes through a store of its own, as the earlier installation did.
  void writeLegacy(std::string_view key, std::string_view value) {
    // The store lives only for this call, so the environment later opens the file with no other
    // store of this helper around.
    platform::UserDefaults legacy(legacyFile);
    legacy.setString(key, value);
  }
  std::optional<std::string> legacyString(std::string_view key) {
    return platform::UserDefaults(legacyFile).string(key);
  }
  std::optional<std::string> keychainKey() { return OpenRouterAPIKeyStore::load(keychainStore); }

  // Posts fn as one main-queue job and drives the executor until that job has run. Jobs that fn
  // itself queues may still be waiting on return, which the set-switch test relies on; call
  // settle() to run those too. A failed assertion here leaves only this helper, not the calling
  // test.
  template <class F>
  void onMain(F&& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
  }
  void settle() { manual.runUntilIdle(); }

  // Empty when there are no results yet. A header without an item id becomes -1, so it shows up as
  // a mismatch instead of vanishing from the list.
  std::vector<std::int64_t> resultIds() {
    std::vector<std::int64_t> ids;
    if (const std::optional<SearchResults>& results = search->latestResults().get()) {
      for (const ItemHeader& header : results->headers) ids.push_back(header.itemId.value_or(-1));
    }
    return ids;
  }

  // Declared first and therefore destroyed last, since most of the members below use its settings,
  // folder or queues.
  TestDatabase db;
  std::filesystem::path legacyFile;
  bool legacySuiteOpens = true;
  platform::InMemoryKeychain keychain;
  KeychainHelper keychainStore;
  SemanticSearchService semantic;
  AnalyticsService analytics;
  ModelAvailability modelAvailability;
  FixedReadiness readiness;
  // Kept across builds, so a test can set its namespaces before the environment exists and read
  // its observers afterwards.
  std::shared_ptr<testing_support::FakeSourcesCoordinator> coordinator =
      std::make_shared<testing_support::FakeSourcesCoordinator>();
  std::unique_ptr<SearchController> search;
  std::unique_ptr<AppEnvironment> environment;
  std::int64_t alphaItem = 0;
  std::int64_t betaItem = 0;
};

// ---- Legacy settings ------------------------------------------------------------------------------

TEST_F(AppEnvironmentTest, LegacySettingsFillOnlyMissingOrEmptyValuesAndTheFlagIsSetEitherWay) {
  // In the three optional fields nullopt means that the key is absent, while an empty string means
  // that it is present without content. The cases tell the two apart.
  struct Case {
    std::string name;
    bool suiteOpens;
    std::optional<std::string> legacy;    // "aiLanguage" in the legacy suite
    std::optional<std::string> standard;  // "aiLanguage" in the standard store before
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"missing is filled", true, "de", std::nullopt, "de"},
      {"empty is filled", true, "de", "", "de"},
      {"a value stays", true, "de", "fr", "fr"},
      {"an empty legacy value copies nothing", true, "", std::nullopt, std::nullopt},
      {"no legacy suite", false, std::nullopt, std::nullopt, std::nullopt},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "de" written by an earlier case would still be in the file for a case that
    // writes no "aiLanguage".
    std::filesystem::remove(legacyFile);
    legacySuiteOpens = c.suiteOpens;
    if (c.legacy) writeLegacy("aiLanguage", *c.legacy);
    // Written in every case, also the one whose suite does not open. There the value is on disk
    // but must not arrive, which shows that the copy goes through openLegacySuite.
    writeLegacy("summariesLocalModel", "legacy-local");
    // Each case gets its own file, "settings-0.json" to "settings-4.json". On a shared one the
    // flag set by the first case would stop the migration in all later cases.
    platform::UserDefaults defaults(db.dir().path() / ("settings-" + std::to_string(index++) + ".json"));
    if (c.standard) defaults.setString("aiLanguage", *c.standard);

    build(defaults);

    EXPECT_EQ(defaults.string("aiLanguage"), c.after);
    EXPECT_EQ(defaults.string("summariesLocalModel"),
              c.suiteOpens ? std::optional<std::string>("legacy-local") : std::nullopt);
    // Also set when no suite could be opened, so the migration counts as done and is not tried
    // again.
    EXPECT_TRUE(defaults.boolean(AppEnvironment::kDidMigrateLegacyDefaultsKey));
    // Compared as a stored object, so a missing key would fail.
    EXPECT_EQ(defaults.object(AppEnvironment::kAISettingsRevampEnabledKey), nlohmann::json(true));
    EXPECT_TRUE(environment->aiSettingsRevampEnabled());
  }
}

TEST_F(AppEnvironmentTest, AfterTheFirstMigrationLegacySettingsAreLeftButALegacyKeyStillMovesToTheKeychain) {
  // The first build finds no legacy file, yet it uses up the one settings migration of this store.
  build();
  ASSERT_TRUE(db.defaults().boolean(AppEnvironment::kDidMigrateLegacyDefaultsKey));
  // The marker is stored as an explicit false; a missing value would not equal it.
  EXPECT_EQ(db.defaults().object(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey), nlohmann::json(false));

  writeLegacy("aiLanguage", "de");
  writeLegacy(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "k2");
  // Same settings store as before, so the flag is already set. The language is passed over, but
  // moving the key does not depend on that flag.
  build();

  EXPECT_EQ(db.defaults().string("aiLanguage"), std::nullopt);
  EXPECT_EQ(keychainKey(), "k2");
  // The key is moved rather than copied: once it is in the keychain, the legacy file no longer has
  // it.
  EXPECT_EQ(legacyString(OpenRouterAPIKeyStore::kLegacyDefaultsKey), std::nullopt);
  EXPECT_TRUE(db.defaults().boolean(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey));
}

// ---- Members --------------------------------------------------------------------------------------

TEST_F(AppEnvironmentTest, TheModeControllerFollowsTheCoordinatorFromTheStartSoSearchesCoverItsSources) {
  // Set before the build, so the mode controller has to take over a state that existed before it
  // began to observe.
  coordinator->namespaces = {"alpha"};
  build();

  ASSERT_EQ(coordinator->observers.size(), 1u);
  // The coordinator holds its observers weakly, so the entry is locked to compare it with the
  // environment's controller.
  EXPECT_EQ(coordinator->observers[0].lock().get(), &environment->uiModeController());
  onMain([&] { search->commit("budget"); });
  settle();
  // The item in "beta" matches the query too. Its absence shows that the search was limited to the
  // active namespace.
  EXPECT_EQ(resultIds(), std::vector<std::int64_t>{alphaItem});
  EXPECT_EQ(&environment->searchController(), search.get());
  EXPECT_EQ(&environment->helpDocsReadiness(), &readiness);
  EXPECT_EQ(&environment->modelAvailability(), &modelAvailability);
  EXPECT_FALSE(environment->historyMode().isActive());
  EXPECT_FALSE(environment->retrievalActivityController().isActive().get());
  EXPECT_FALSE(environment->selectionModel().selection().has_value());
  EXPECT_TRUE(environment->uiModeController().mode().isNormal());
}

// ---- Set switches ---------------------------------------------------------------------------------

TEST_F(AppEnvironmentTest, ASetSwitchLeavesEveryModeEndsTheSearchAndClearsTheSelectionInALaterJob) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing. They return void,
    // which ASSERT_TRUE in the last of them requires.
    void (*enter)(AppEnvironment& environment, std::int64_t itemId);
  };
  const std::vector<Case> cases = {
      {"chat retrieval",
       [](AppEnvironment& e, std::int64_t itemId) {
         e.uiModeController().enterChatRetrieval(ChatRetrievalState{{itemId}, {}, {}, {}, 7},
                                                 UIModeTrigger::userAction);
         e.selectionModel().setSelection(TimelineSelection::item(itemId), SelectionModelTrigger::userAction);
       }},
      {"summary view",
       [](AppEnvironment& e, std::int64_t itemId) {
         e.uiModeController().enterSummaryView(SummaryViewState{"2025-01-01", 8, 12},
                                               UIModeTrigger::userAction);
         e.selectionModel().setSelection(TimelineSelection::item(itemId), SelectionModelTrigger::userAction);
       }},
      // Leaving the documentation gives back the selection from before it, which the reset must
      // still clear afterwards.
      {"help docs",
       [](AppEnvironment& e, std::int64_t itemId) {
         // The selection is made before the mode is entered here, unlike in the other two cases,
         // so there is an earlier selection to give back.
         e.selectionModel().setSelection(TimelineSelection::item(itemId), SelectionModelTrigger::userAction);
         ASSERT_TRUE(e.uiModeController().enterHelpDocs("helpdocs://docs", UIModeTrigger::userAction));
       }},
  };
  coordinator->namespaces = {"alpha", "beta"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new environment, but the search controller is shared. The previous case
    // left it cleared, so the search is started again below.
    build();
    onMain([&] {
      // Going through the draft fills both the draft and the committed query, so the checks at the
      // end can see that both are emptied.
      search->updateDraft("budget");
      search->commitDraft();
    });
    settle();
    ASSERT_TRUE(search->isActive().get());
    onMain([&] { c.enter(*environment, alphaItem); });
    // A copy, so the comparison after the notice is with the mode as it was entered.
    const UIMode entered = environment->uiModeController().mode();
    ASSERT_FALSE(entered.isNormal());

    onMain([&] { center.post(quorvelCurrentSetChanged, nlohmann::json::object()); });
    // onMain returns as soon as the posting job has finished, so an unchanged mode shows that the
    // reset was only queued and did not run inside the post.
    EXPECT_EQ(environment->uiModeController().mode(), entered);
    // Runs the queued reset; everything checked below is its effect.
    settle();

    EXPECT_TRUE(environment->uiModeController().mode().isNormal());
    EXPECT_FALSE(search->isActive().get());
    EXPECT_FALSE(search->committedQuery()->has_value());
    EXPECT_EQ(search->draftQuery()->text, "");
    EXPECT_FALSE(environment->selectionModel().selection().has_value());
  }
}

TEST_F(AppEnvironmentTest, TwoSetSwitchesInARowResetTwice) {
  build();
  ScopedLogLevel level(LogLevel::full);
  // Capture starts after the build, so only lines written because of the two switches are counted.
  CaptureStdout();
  // Both notices go out in one job, so the second arrives before the first reset has run. Merging
  // the pending resets would leave one "Search cleared." line instead of two.
  onMain([&] {
    center.post(quorvelCurrentSetChanged, nlohmann::json::object());
    center.post(quorvelCurrentSetChanged, nlohmann::json::object());
  });
  settle();
  const std::string out = GetCapturedStdout();
  std::size_t cleared = 0;
  // Each search resumes one character past the last match, so every occurrence is counted once.
  for (std::size_t at = out.find("Search cleared."); at != std::string::npos;
       at = out.find("Search cleared.", at + 1)) {
    ++cleared;
  }
  EXPECT_EQ(cleared, 2u) << out;
  EXPECT_TRUE(environment->uiModeController().mode().isNormal());
}

TEST_F(AppEnvironmentTest, AnEnvironmentThatIsGoneNoLongerResetsOnASetSwitch) {
  build();
  onMain([&] { search->updateDraft("budget"); });
  // The search controller outlives the environment and still holds the draft. A subscription left
  // behind would empty it when the notice is posted.
  onMain([&] { environment.reset(); });
  onMain([&] { center.post(quorvelCurrentSetChanged, nlohmann::json::object()); });
  settle();
  EXPECT_EQ(search->draftQuery()->text, "budget");
}

// ---- The program's source coordinator --------------------------------------------------------------

// The program's options on the test's queues, clock and settings, registering nowhere.
SourcesCoordinator::Options programOptions(TestDatabase& db, platform::MainQueue& main,
                                           platform::NotificationCenter& center, platform::Clock& clock) {
  SourcesCoordinator::Options base;
  base.defaults = &db.defaults();
  base.notificationCenter = &center;
  base.mainQueue = &main;
  base.clock = &clock;
  // A manual monitor keeps the machine's real network state out of the tests.
  base.makePathMonitor = [] { return std::make_unique<platform::ManualPathMonitor>(); };
  // Empty functions, so these short-lived coordinators are not announced to anything that outlasts
  // a test.
  base.registerWithSetDeletion = [](std::weak_ptr<SourcesCoordinator>) {};
  base.attachToOrchestrator = [](std::weak_ptr<SourcesCoordinator>) {};
  // The shared Set manager works on the shared database: never asked here.
  base.bootstrapSets = []() -> asio::awaitable<void> { co_return; };
  // The given options pass through the program's own function, so the tests run with the services
  // it fills in and not with a separate set of fakes.
  return ProgramSourcesCoordinator::options(std::move(base));
}

TEST_F(AppEnvironmentTest, ProgramCoordinatorHydratesAfterItsStartAndSyncsOnlyWithABrowserClipsSource) {
  SourceLifecycleRegistry registry(clock);
  // Hides the fixture's fake of the same name. It is declared after the registry, so the registry
  // is still there when the coordinator goes.
  std::shared_ptr<SourcesCoordinator> coordinator;
  auto observer = std::make_shared<RecordingObserver>();
  SourcesCoordinator::Options options = programOptions(db, main, center, clock);
  // The launch's safety backfill runs on the test thread's executor instead of the global queue.
  options.utilityExecutor = manual.executor();
  CaptureStdout();
  // Creation and registration share one job, so nothing the start-up queues on the main queue can
  // run before the observer is added.
  onMain([&] {
    coordinator = SourcesCoordinator::create(SourcesCoordinator::StartupMode::automatic, db.db(), registry,
                                             std::move(options));
    coordinator->addObserver(observer);
  });
  settle();
  // The backfill ran at the end of the start-up pass and found no Set to back up.
  EXPECT_NE(GetCapturedStdout().find("Browser Clips safety backfill: no Sets with Browser Clips sources found"),
            std::string::npos);
  // The start-up pass loaded the library's two active sources.
  EXPECT_TRUE(coordinator->hasHydratedActiveSources());
  EXPECT_EQ(coordinator->activeSourceList(), (Strings{"alpha", "beta"}));
  // Only the last call is compared, since the start-up may report earlier states on the way to the
  // hydrated one.
  EXPECT_EQ(observer->calls.back(), "namespaces:2:hydrated");

  std::string failure;
  // The coroutine refers to locals of this test. It finishes within the settle() below, before
  // failure is read or anything goes out of scope.
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    try {
      auto sync = coordinator->syncBrowserClipsFromSafetyFolder();
      // An awaitable can be moved but not copied, so the named one is handed over with std::move.
      co_await std::move(sync);
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
  });
  settle();
  // The library's Set has no Browser Clips source to sync into.
  EXPECT_EQ(failure, "Browser Clips source is not configured.");
  // Dropped on the main queue, where it was created, while the registry and the database still
  // exist.
  onMain([&] { coordinator.reset(); });
}

TEST_F(AppEnvironmentTest, ProgramCoordinatorCountsTheLibraryAndExportsIt) {
  SourceLifecycleRegistry registry(clock);
  std::shared_ptr<SourcesCoordinator> coordinator;
  SourcesCoordinator::Options options = programOptions(db, main, center, clock);
  // The export's worker runs on the test thread's executor instead of the global queue.
  options.utilityExecutor = manual.executor();
  onMain([&] {
    // With a manual start the test decides what runs; the library is read straight from the
    // fixture's two items.
    coordinator = SourcesCoordinator::create(SourcesCoordinator::StartupMode::manual, db.db(), registry,
                                             std::move(options));
  });
  testing_support::TempDir destination;
  std::optional<MarkdownExportCounts> counts;
  std::optional<MarkdownExportResult> result;
  std::string failure;
  bool batchDone = false;
  // The steps run strictly one after another, because each is awaited before the next begins. If
  // one of them never finished, the flags and optionals after it would stay unset and the checks
  // below would show where it stopped.
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    auto batch = coordinator->processFileChanges({SourceChange{SourceChangeType::modified(), "/v/a.md"}}, "/v",
                                                 std::nullopt);
    co_await std::move(batch);
    batchDone = true;
    auto read = coordinator->markdownExportCounts();
    counts = co_await std::move(read);
    auto exported = coordinator->exportAllItemsAsMarkdown(destination.path(), nullptr);
    result = co_await std::move(exported);
    try {
      // The subfolder was never created. The refusal is an exception, caught here so that the
      // coroutine still ends normally.
      auto refused = coordinator->exportAllItemsAsMarkdown(destination / "missing", nullptr);
      co_await std::move(refused);
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
  });
  settle();
  EXPECT_TRUE(batchDone);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->totalItems, 2);
  // Each item is either exportable or empty, so the two counts must add up to the fixture's two
  // items, however they are divided.
  EXPECT_EQ(counts->exportableItems + counts->emptyItems, 2);
  ASSERT_TRUE(result.has_value());
  // The export has to agree with the counts read before it: whatever was exportable is exported,
  // and the rest is skipped as empty with none failing.
  EXPECT_EQ(result->exported, counts->exportableItems);
  EXPECT_EQ(result->exported + result->skippedEmpty, 2);
  EXPECT_EQ(result->failed, 0);
  // One file per exported item, so two items with clashing file names would show up as a missing
  // entry.
  EXPECT_EQ(static_cast<std::int64_t>(testing_support::sortedEntryNames(destination.path()).size()),
            result->exported);
  EXPECT_EQ(failure, "Please choose a valid folder.");
  onMain([&] { coordinator.reset(); });
}

TEST_F(AppEnvironmentTest, ProgramCoordinatorKickWritesTheOrchestratorsLineOnTheMainQueue) {
  SourceLifecycleRegistry registry(clock);
  std::shared_ptr<SourcesCoordinator> coordinator;
  onMain([&] {
    coordinator = SourcesCoordinator::create(SourcesCoordinator::StartupMode::manual, db.db(), registry,
                                             programOptions(db, main, center, clock));
  });
  ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  // Called directly from the test thread and not through onMain, so the call itself must only
  // queue work.
  coordinator->kickAutoAIBackgroundNow();
  const std::string before = GetCapturedStdout();
  // A second capture separates what the queue writes from what the call wrote.
  CaptureStdout();
  settle();
  const std::string after = GetCapturedStdout();
  EXPECT_EQ(before, "");
  // Compared as a whole, so this one line must be everything the queued work writes, including any
  // left over from the creation.
  EXPECT_EQ(after,
            ".llm - [AIOrchestrator] skip: background summary precomputation disabled (day/daypart now "
            "on-demand, items via AI pipeline)\n");
  onMain([&] { coordinator.reset(); });
}

TEST(ProgramSourcesCoordinatorOptions,
     NewFeedbinAccountsAreCheckedAgainstTheFeedbinServiceUnlessAnotherCheckIsGiven) {
  const SourcesCoordinator::Options options = ProgramSourcesCoordinator::options();
  // The cast gives null both for a missing authenticator and for one of another type, so one check
  // covers both.
  const auto* client = dynamic_cast<const FeedbinClient*>(options.feedbinAuthenticator);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->baseURL().absoluteString(), "https://api.feedbin.com/v2");

  // Lives on the stack and is passed by pointer. The final comparison is by address, so an equal
  // copy would not pass, and no request is made.
  FeedbinClient given(*Url::parse("http://127.0.0.1:9/v2"));
  SourcesCoordinator::Options base;
  base.feedbinAuthenticator = &given;
  EXPECT_EQ(ProgramSourcesCoordinator::options(std::move(base)).feedbinAuthenticator, &given);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
