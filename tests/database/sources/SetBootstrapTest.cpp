// The Set manager's launch bootstrap over a real store and real folders: the Set "Main", the
// current-Set repair, the one-time migration of a library from before Sets with its safety backup,
// the one-time demo seeding, the per-Set settings and folders, and the once-per-process guard with
// its parked callers. The main queue, the database's queues, the actor and the clock run on one
// manual executor; the backups, the alert and the demo library are fakes at the manager's edge.
#include "database/sources/SetManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/settings/LanguageSettings.h"
#include "core/shell/AlertPresenter.h"
#include "database/DatabaseTestSupport.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SetTestSupport.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::queryText;
using testing_support::TestDatabase;
using BootstrapPhase = SetManager::BootstrapPhase;
using DataSet = SetManager::DataSet;
using namespace std::chrono_literals;

// The keys are spelled out here, so a change to a stored key in the manager makes these tests
// fail. A renamed flag key would read as missing on existing installations, and its phase would
// run again.
constexpr std::string_view kCurrentSetIdKey = "dataSets.currentSetId";
constexpr std::string_view kDidMigrateKey = "dataSets.didMigrateToSets.v1";
constexpr std::string_view kDidSeedKey = "publicDemo.didSeed.v1";
// The note doubles as the identity of the backup: hasListedBackup compares it whole, so one
// differing character would count as no backup.
constexpr std::string_view kBackupNote = "Automatic backup before Sets migration";
// Each mark carries its trailing space, so an expected line is simply mark plus "[Sets] ..." with
// nothing between.
const std::string kInfo = "\u2139\uFE0F ";
const std::string kWarning = "\u26A0\uFE0F ";
const std::string kError = "\u274C ";

// The text of each log line after its category ("<mark><message>").
std::vector<std::string> messages(const std::string& output) {
  std::vector<std::string> result;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Cuts at the first " - ", so "cat - a - b" gives "a - b" and a message may contain the
    // separator itself. A line without it is dropped, which keeps other output on stdout out of
    // the result.
    const std::size_t separator = line.find(" - ");
    if (separator != std::string::npos) result.push_back(line.substr(separator + 3));
  }
  return result;
}

// Compares whole lines. An expectation of zero therefore holds for this exact wording, and has to
// be changed together with the log text it names.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Each expected line appears, in this order, among the lines.
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Other lines may stand between the expected ones: with lines A, B, C the expectation A, C
  // passes, while C, A fails at A because the search has already moved past it.
  auto from = lines.begin();
  for (const std::string& line : expected) {
    const auto found = std::find(from, lines.end(), line);
    if (found == lines.end()) {
      ADD_FAILURE() << "missing, or out of order: " << line;
      // Stops at the first miss, since the position for the remaining lines is no longer known and
      // each of them would add a misleading failure.
      return;
    }
    // Continues behind the match, so a line expected twice must also be logged twice.
    from = found + 1;
  }
}

// Records the alerts shown and whether each came on the main queue.
struct RecordingAlerts : AlertPresenter {
  explicit RecordingAlerts(platform::MainQueue& mainQueue) : main(mainQueue) {}
  // The choice handler is dropped, so no button is ever answered here. The two vectors grow
  // together: onMainQueue[i] belongs to shown[i].
  void present(const Alert& alert, ChoiceHandler) override {
    shown.push_back(alert);
    onMainQueue.push_back(main.isCurrent());
  }
  platform::MainQueue& main;
  std::vector<Alert> shown;
  std::vector<bool> onMainQueue;
};

// The launch of one process over the test's store: a Set manager of its own with fake backups, a
// recording alert presenter and a fake demo library. relaunch() starts the next process.
class SetBootstrapWorld : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  // Members are built in the order of their declaration, not of this list. The observer's callback
  // writes to notices and noticesOffMainQueue, which are declared before observation and so exist
  // by the time it can run. The manager comes last, through relaunch().
  SetBootstrapWorld()
      : db(databaseOptions()),
        clipFolder(db.dir().path() / "WebClips"),
        alerts(main),
        observation(center.addObserver("", [this](const platform::Notification& notification) {
          notices.push_back(notification.name);
          if (!main.isCurrent()) ++noticesOffMainQueue;
        })) {
    relaunch();
  }

  // Replaces the manager alone; the store, the defaults, the clock and the state of the fakes
  // carry over, as they would between two processes on one machine. The fakes read their switches
  // when they are called, so backupFails or demoCreatesSet may be changed at any time.
  void relaunch() {
    // The folder is looked up through the lambda at each request, so it is the value of clipFolder
    // at that moment that counts.
    SetManager::Options options = managerOptions([this] { return clipFolder; });
    // This switch is read here and not by the fakes, so a test that changes backupsInstalled must
    // call relaunch() afterwards. The empty struct, with both functions unset, stands for an
    // application without backups.
    options.safetyBackups = backupsInstalled ? fakeBackups() : SetManager::SafetyBackups{};
    options.alertPresenter = &alerts;
    options.publicDemo = fakeDemoLibrary();
    manager = std::make_unique<SetManager>(db.db(), std::move(options));
  }

  SetManager::SafetyBackups fakeBackups() {
    return SetManager::SafetyBackups{
        [this](std::string note) { return hasListedBackup(std::move(note)); },
        [this](bool includeKey, std::string note) { return makeBackup(includeKey, std::move(note)); },
    };
  }
  // The note is taken by value because an asio awaitable starts its body when it is awaited, by
  // which time a referenced argument could be gone.
  asio::awaitable<bool> hasListedBackup(std::string note) {
    co_return std::find(listedSafetyNotes.begin(), listedSafetyNotes.end(), note) != listedSafetyNotes.end();
  }
  asio::awaitable<void> makeBackup(bool includeKey, std::string note) {
    // Recorded before the possible throw, so backupsMade counts attempts: a failing backup still
    // leaves one entry.
    backupsMade.emplace_back(includeKey, note);
    if (backupFails) throw std::runtime_error("disk full");
    // Without a co_return or co_await the function would not be a coroutine and would have no
    // awaitable to return; the throw above does not make it one.
    co_return;
  }

  SetManager::PublicDemoLibrary fakeDemoLibrary() {
    return SetManager::PublicDemoLibrary{
        [this](bool onFirstLaunch) { return installDemo(onFirstLaunch); },
        [this]() { return reportDemoSet(); },
        [this]() { return repairDemo(); },
    };
  }
  // Creates its Set through the manager, as the real installer does, while the bootstrap waits.
  asio::awaitable<void> installDemo(bool onFirstLaunch) {
    // Counts each attempt, also one that ends without a Set.
    demoInstallCalls.push_back(onFirstLaunch);
    if (demoCreatesSet) {
      // Calls back into the manager whose bootstrap is suspended on this very installation. It
      // completes only if the manager serves other calls while it waits; otherwise the two would
      // wait for each other.
      auto create = manager->createSet("Demo", AILanguage::en, AIOperationalMode::online);
      // reportDemoSet answers with this id, and the seed flag follows that answer: it becomes true
      // with an id and stays unwritten without one.
      demoSetId = (co_await std::move(create)).id;
    }
    // The pause comes after the Set is created, so a test can look at the manager with two Sets
    // present and the bootstrap still waiting. The time passes through clock.advance() alone, so
    // bootstrap() cannot be used with it: run() would give up.
    if (demoInstallTakes) co_await clock.sleep(*demoInstallTakes);
  }
  // The id belongs to the fixture and survives relaunch(), like a demo Set found again by the next
  // process.
  asio::awaitable<std::optional<std::string>> reportDemoSet() { co_return demoSetId; }
  asio::awaitable<void> repairDemo() {
    ++demoRepairs;
    co_return;
  }

  // Runs the bootstrap from the main queue to its end and returns what it logged.
  std::string bootstrap() {
    // The full level lets the info lines through that the tests compare, and ends with this
    // function.
    testing_support::ScopedLogLevel level(LogLevel::full);
    // GoogleTest allows one stdout capture at a time, so this helper must not be called while a
    // test is capturing by itself.
    CaptureStdout();
    run(manager->bootstrapIfNeeded());
    return GetCapturedStdout();
  }

  // Spawns the operation on the main queue and drives the manual executor until nothing is ready.
  // The result travels through an optional because T need not have a default constructor. The
  // coroutine refers to locals of this function, which is sound because it has ended before the
  // function returns.
  template <class T>
  T run(asio::awaitable<T> operation) {
    std::optional<T> value;
    bool finished = false;
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      value.emplace(co_await std::move(operation));
      finished = true;
    });
    manual.runUntilIdle();
    if (!finished) {
      ADD_FAILURE() << "the operation did not finish";
      // Aborts instead of returning: there is no T to hand back, and the suspended coroutine still
      // refers to value, finished and operation on this stack frame.
      std::abort();
    }
    return std::move(*value);
  }
  void run(asio::awaitable<void> operation) {
    // Wraps the void operation in one that yields a bool, since the overload above stores its
    // result in a std::optional and std::optional<void> does not exist. The operation is passed as
    // a parameter, so the coroutine frame owns it.
    run([](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    }(std::move(operation)));
  }

  // Starts a bootstrap call from the main queue; its name is recorded when it returns.
  void startCaller(std::string name) {
    // Unlike run(), this does not drive the executor, so several callers can be started before the
    // test lets them proceed. A name missing from returned means that its caller is still waiting.
    platform::coSpawn(main.executor(), [this, name]() -> asio::awaitable<void> {
      auto call = manager->bootstrapIfNeeded();
      co_await std::move(call);
      returned.push_back(name);
    });
  }

  void exec(const std::string& sql) {
    // The throwing variant makes a mistake in the setup SQL fail the test at once, instead of
    // leaving rows out and failing later for a reason hard to see. One string may hold several
    // statements.
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Reads from the database file and not through the manager, so the expectations see what was
  // stored. Results are text, which is why counts are compared with "0" and "1".
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // A key that was never written gives an empty optional, distinct from an empty text.
  std::optional<std::string> setting(std::string_view key) { return db.defaults().string(key); }

  // Like each use of run(), this drains the manual executor, so other work that is ready runs
  // along with the listing.
  std::vector<DataSet> sets() { return run(manager->listSets()); }
  // The name is compared exactly, so "main" is not found. Without such a Set the result is empty,
  // and tests that build keys or namespaces from it check it first.
  std::string mainId() {
    for (const DataSet& set : sets()) {
      if (set.name == "Main") return set.id;
    }
    return "";
  }
  // "type|namespace|set|active" per source row, by id.
  std::string sourceRows() {
    // COALESCE is needed because joining text with NULL gives NULL in SQL, and group_concat skips
    // NULL: a row without a Set would vanish from the result. It also keeps NULL apart from an
    // empty set_id, as "chrome|chrome|NULL|0" against "chrome|chrome||0".
    return query(
        "SELECT group_concat(row, '\n') FROM (SELECT type || '|' || namespace || '|' || COALESCE(set_id, "
        "'NULL') "
        "|| '|' || is_active AS row FROM sources ORDER BY id)");
  }
  // Returns the stored text as it is; the tests compare it with json::dump(), so spacing counts
  // too.
  std::string clipConfig(const std::string& sourceNamespace) {
    return query("SELECT config FROM sources WHERE namespace = '" + sourceNamespace + "'");
  }
  std::string sessionSets() {
    // Gives for example "1=main-id,2=NULL", by id, with the same COALESCE for the same reason as
    // in sourceRows().
    return query(
        "SELECT group_concat(row, ',') FROM (SELECT id || '=' || COALESCE(set_id, 'NULL') AS row FROM "
        "chat_sessions ORDER BY id)");
  }
  void insertSession(int id, const std::string& setIdSql) {
    // The Set is pasted in as SQL, so the caller brings the quotes: "NULL" for no Set, "''" for an
    // empty one, "'other'" for an id.
    exec("INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id) VALUES (" +
         std::to_string(id) + ", " + setIdSql + ", '[]', '||', 'm')");
  }

  // Declared first and therefore destroyed last, after the manager and the observer that work with
  // it.
  TestDatabase db;
  fs::path clipFolder;
  RecordingAlerts alerts;

  bool backupsInstalled = true;
  std::vector<std::string> listedSafetyNotes;
  bool backupFails = false;
  // Per attempt: whether the key was to be included, and the note.
  std::vector<std::pair<bool, std::string>> backupsMade;

  bool demoCreatesSet = false;
  // Unset means that the installation finishes without waiting for the clock.
  std::optional<std::chrono::seconds> demoInstallTakes;
  // Filled by installDemo, or set directly by a test that wants a demo Set reported without
  // creating one.
  std::optional<std::string> demoSetId;
  std::vector<bool> demoInstallCalls;
  int demoRepairs = 0;

  std::vector<std::string> notices;
  int noticesOffMainQueue = 0;
  std::vector<std::string> returned;
  // Placed after the vectors its callback writes to, so it is released before they are destroyed.
  platform::NotificationCenter::Observation observation;
  // Declared last so that it is destroyed first, while the store, the alerts and the state behind
  // the fakes' captured this still exist.
  std::unique_ptr<SetManager> manager;
};

// ---- A new installation --------------------------------------------------------------------------

TEST_F(SetBootstrapWorld, FreshInstallMakesMainCurrentMigratesSeedsAndFillsTheSetsSettings) {
  // Without a Set from the installation the seed flag would not be written, as the next test
  // shows.
  demoCreatesSet = true;
  const std::vector<std::string> lines = messages(bootstrap());
  const std::string main = mainId();
  // The id goes into the expected log lines, keys and namespaces below, so nothing after this is
  // meaningful without it.
  ASSERT_TRUE(testing_support::isLowercaseVersion4Uuid(main)) << main;

  // The order carries the dependencies: Main must exist before its id can repair the current Set,
  // and before the migration can assign that id to rows without a Set.
  expectInOrder(lines,
                {
                    kInfo + "[Sets] bootstrapIfNeeded start (bundleId=ch.halvenor.Quorvel)",
                    kInfo + "[Sets] defaults state: currentSetId=<missing> didMigrate=false",
                    kInfo + "[Sets] ensured default set: Main=" + main,
                    kWarning + "[Sets] repaired missing currentSetId -> " + main + " synchronize=true",
                    kInfo + "[Sets] currentSetId repair complete: " + main,
                    kInfo + "[Sets] migration v1 starting",
                    kInfo + "[Sets] migration v1: assigned set_id to sources + chat_sessions where missing",
                    kInfo + "[Sets] migration v1: migrated legacy Browser Clips source (Main)",
                    kInfo + "[Sets] migration v1 completed: didMigrateToSets.v1=true synchronize=true",
                    kInfo + "[Sets] set Main output language default: en",
                    kInfo + "[Sets] set-scoped AI defaults synchronize=true",
                    kInfo + "[Sets] initialized missing Automatic/Manual model defaults synchronize=true",
                    kInfo + "[Sets] ensuring Main browser source exists",
                });
  ASSERT_FALSE(lines.empty());
  // expectInOrder tolerates further lines, so the end of the log needs a check of its own.
  EXPECT_EQ(lines.back(), kInfo + "[Sets] bootstrapIfNeeded done");

  EXPECT_EQ(setting(kCurrentSetIdKey), main);
  EXPECT_TRUE(db.defaults().boolean(kDidMigrateKey));
  EXPECT_TRUE(db.defaults().boolean(kDidSeedKey));

  // A safety backup even of an empty library, without the key; nothing went wrong, so no alert.
  EXPECT_EQ(backupsMade, (std::vector<std::pair<bool, std::string>>{{false, std::string(kBackupNote)}}));
  EXPECT_TRUE(alerts.shown.empty());

  // The demo Set was created through the manager while the bootstrap waited for the installation.
  EXPECT_EQ(demoInstallCalls, std::vector<bool>{true});
  ASSERT_TRUE(demoSetId.has_value());
  EXPECT_EQ(demoRepairs, 1);
  EXPECT_EQ(sets().size(), 2u);

  // Settings of a Set live under "set.<id>.<name>", which keeps the values of Main and the demo
  // Set apart.
  const std::string prefix = "set." + main + ".";
  // No earlier language was stored, so English is what remains.
  EXPECT_EQ(setting(prefix + "aiLanguage"), "en");
  EXPECT_EQ(setting(prefix + "aiOperationalMode"), "online");
  EXPECT_EQ(setting(prefix + "automaticOpenRouterModel"), "deepseek/deepseek-v4-flash|max");
  EXPECT_EQ(setting(prefix + "manualOpenRouterModel"), "google/gemini-3.1-flash-lite|max");

  const std::string browser = "browser-clips:" + main;
  // Rows come by id: Main's Browser Clips source was made during the migration, before the demo
  // seeding brought the second one. Each namespace carries the id of its own Set.
  EXPECT_EQ(sourceRows(), "chrome|" + browser + "|" + main + "|1\nchrome|browser-clips:" + *demoSetId + "|" +
                              *demoSetId + "|1");
  EXPECT_EQ(clipConfig(browser), (json{{"clipFolder", clipFolder.string()}}.dump()));
  EXPECT_TRUE(fs::is_directory(db.folder() / "BrowserClipsSafety" / main));
  // A Set that came into being during the run has its safety folder by the end of it too.
  EXPECT_TRUE(fs::is_directory(db.folder() / "BrowserClipsSafety" / *demoSetId));

  // Main's creation is announced first, on the main queue; the mode write is announced too.
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front(), quorvelDataSetsChanged);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "quorvelAIOperationalModeChanged"), 1);
  EXPECT_EQ(noticesOffMainQueue, 0);
}

TEST_F(SetBootstrapWorld, WithoutADemoSetTheSeedFlagStaysFalseAndTheNextLaunchSeedsAgain) {
  // demoCreatesSet is off, so the installation ends normally but no demo Set is reported. That
  // alone keeps the seeding open.
  bootstrap();
  EXPECT_FALSE(db.defaults().boolean(kDidSeedKey));
  // A missing key also reads as false, so this second check shows that no value was written at
  // all.
  EXPECT_FALSE(db.defaults().contains(kDidSeedKey));
  ASSERT_EQ(sets().size(), 1u);
  EXPECT_EQ(sets()[0].name, "Main");
  const std::string main = mainId();

  // The next process: Main and the current Set are in place, the migration is not run again, the
  // seeding is.
  relaunch();
  const std::vector<std::string> lines = messages(bootstrap());
  EXPECT_EQ(mainId(), main);
  EXPECT_EQ(sets().size(), 1u);
  expectInOrder(
      lines, {kInfo + "[Sets] defaults state: currentSetId=" + main + " didMigrate=true",
              kInfo + "[Sets] currentSetId already valid: " + main, kInfo + "[Sets] bootstrapIfNeeded done"});
  // The first launch stored the migration flag, so the whole phase is left out and not merely
  // without effect.
  EXPECT_EQ(countOf(lines, kInfo + "[Sets] migration v1 starting"), 0u);
  // Nothing of Main's settings was missing any more.
  EXPECT_EQ(countOf(lines, kInfo + "[Sets] set Main output language default: en"), 0u);
  EXPECT_EQ(
      countOf(lines, kInfo + "[Sets] initialized missing Automatic/Manual model defaults synchronize=true"),
      0u);
  // The backup belongs to the migration: the one entry comes from the first launch.
  EXPECT_EQ(backupsMade.size(), 1u);
  // The second launch tries again and passes true once more, although it is not the first process
  // on this store.
  EXPECT_EQ(demoInstallCalls, (std::vector<bool>{true, true}));
  // The repair runs in each of the two launches, whether or not a demo Set is there.
  EXPECT_EQ(demoRepairs, 2);

  // Once seeded, the phase is not run again.
  demoSetId = "some-demo";
  // The third launch still finds the flag missing and calls the installation again; now a Set is
  // reported, so the flag is stored. The fourth launch finds it, which leaves the calls at three.
  relaunch();
  bootstrap();
  EXPECT_TRUE(db.defaults().boolean(kDidSeedKey));
  relaunch();
  bootstrap();
  EXPECT_EQ(demoInstallCalls.size(), 3u);
}

// The real demo library, creating its Set through this manager from a one-item manifest.
asio::awaitable<void> switchTo(SetManager& manager, std::string setId) {
  // Adapts the manager's request to the awaitable<void> that the service asks for. The id is a
  // by-value parameter and so lives in the coroutine frame as long as the request needs it.
  auto request = manager.switchToSet(std::move(setId));
  co_await std::move(request);
}
asio::awaitable<std::string> storedCurrentSetId(platform::UserDefaults& defaults) {
  // The defaults are read when the result is awaited, not when the function is called, so a change
  // made in between is seen.
  co_return SetManager::currentSetId(defaults);
}
asio::awaitable<bool> unexpectedDeletion(std::string setId) {
  // Both deletion entries of the service end here. A deletion is recorded as a failure and
  // answered with false, so the bootstrap goes on and the test still ends in order.
  ADD_FAILURE() << "deleted " << setId;
  co_return false;
}

TEST_F(SetBootstrapWorld, TheDemoLibrarySeedsItsSetOnceWhileMainStaysCurrent) {
  // Declared before the demo library that reads from it, so the folder outlives it.
  testing_support::TempDir resources;
  fs::create_directories(resources.path() / "PublicDemo");
  // The stream is a temporary: it is closed at the end of this statement, so the manifest is
  // complete on disk before the demo library opens it.
  std::ofstream(resources.path() / "PublicDemo" / "manifest.json") << json{
      {"content_version", 1},
      {"set_name", "Demo Library"},
      {"source", {{"namespace_prefix", "public-demo"}, {"display_name", "Demo"}}},
      {"files", json::array()},
      {"items", json::array({{{"item_id", "a"},
                              {"display_name", "a.name"},
                              {"title", "a title"},
                              {"content", "one two three"},
                              {"url", "https://example.com/a"},
                              {"micro_summary", ""},
                              {"tags", json::array()}}})},
      {"daily_summaries", json::array()},
      {"daypart_summaries", json::array()}}.dump();

  PublicDemoManager::SetService service;
  // Captures this and not the manager, so the call reaches whichever manager is installed when it
  // comes. That matters because the service is built here while the manager it should talk to is
  // made further down.
  service.createSet = [this](std::string name, AILanguage language, AIOperationalMode mode) {
    return manager->createSet(std::move(name), language, mode);
  };
  service.listSets = [this] { return manager->listSets(); };
  service.currentSetId = [this] { return storedCurrentSetId(db.defaults()); };
  service.switchToSet = [this](std::string setId) { return switchTo(*manager, std::move(setId)); };
  service.deleteSet = [](std::string setId) -> asio::awaitable<void> {
    co_await unexpectedDeletion(std::move(setId));
  };
  service.deleteUnstartedSet = [](std::string setId) { return unexpectedDeletion(std::move(setId)); };
  PublicDemoManager::Options demoOptions;
  demoOptions.resourcesDirectory = resources.path();
  demoOptions.notificationCenter = &center;
  // The demo library shares the queues, the clock and the notification center of the manager, so
  // one runUntilIdle() drives both and nothing runs on a real thread or timer.
  demoOptions.mainQueue = &main;
  demoOptions.clock = &clock;
  demoOptions.queueExecutor = manual.executor();
  demoOptions.clipsDirectory = [this] { return clipFolder; };
  PublicDemoManager demo(db.db(), db.defaults(), std::move(service), std::move(demoOptions));

  SetManager::Options options = managerOptions([this] { return clipFolder; });
  options.safetyBackups = fakeBackups();
  // These functions refer to the local demo library, while the manager is a member of the fixture
  // and outlives the test body. The bootstrap may therefore run only inside this test.
  options.publicDemo = SetManager::PublicDemoLibrary{
      [&demo](bool onFirstLaunch) { return demo.installIfMissing(onFirstLaunch); },
      [&demo] { return demo.publicDemoSetId(); },
      [&demo] { return demo.repairExistingDemoSetIfNeeded(); },
  };
  manager = std::make_unique<SetManager>(db.db(), std::move(options));

  bootstrap();
  const std::string main = mainId();
  // Creating the demo Set must not take the user there: the current Set is the one the repair
  // chose.
  EXPECT_EQ(setting(kCurrentSetIdKey), main);
  EXPECT_TRUE(db.defaults().boolean(kDidSeedKey));
  const std::vector<DataSet> all = sets();
  ASSERT_EQ(all.size(), 2u);
  // With exactly two Sets, the one that is not Main is the demo; this does not depend on the order
  // of the listing.
  const std::string demoId = all[0].name == "Main" ? all[1].id : all[0].id;
  // Joins the whole table, so a second row would show up as well and not just a wrong first one.
  EXPECT_EQ(query("SELECT group_concat(set_id || '|' || kind) FROM demo_sets"), demoId + "|public");
  EXPECT_EQ(setting("set." + demoId + ".aiOperationalMode"), "online");
  EXPECT_TRUE(fs::is_directory(db.folder() / "BrowserClipsSafety" / demoId));
  // The demo Set's items landed in the demo Set, none in Main.
  EXPECT_EQ(query("SELECT COUNT(*) FROM items i JOIN sources s ON s.id = i.source_id WHERE s.set_id = '" +
                  main + "'"),
            "0");
  // Asks for at least one item, which guards the zero above: an import that stored nothing would
  // satisfy that check too.
  EXPECT_NE(query("SELECT COUNT(*) FROM items i JOIN sources s ON s.id = i.source_id WHERE s.set_id = '" +
                  demoId + "'"),
            "0");
}

// ---- Main's output language -------------------------------------------------------------------------

struct LanguageCase {
  // Becomes part of the test's name, so GoogleTest needs it to be unique and made of letters,
  // digits and underscores.
  std::string name;
  std::optional<std::string> legacy;  // "aiLanguage"
  std::optional<std::string> preset;  // Main's own key before the launch
  std::string expected;
  // False where Main keeps a value of its own, since no default is applied and no line may claim
  // so.
  bool logged = true;
};

// GoogleTest prints the parameter of a failing test with this operator; without it the report
// would show the raw bytes of the struct. The later cases have one for the same reason.
std::ostream& operator<<(std::ostream& out, const LanguageCase& c) { return out << c.name; }

class SetBootstrapLanguage : public SetBootstrapWorld, public testing::WithParamInterface<LanguageCase> {};

TEST_P(SetBootstrapLanguage, MainTakesTheLegacyLanguageWhenItHasNone) {
  const LanguageCase& c = GetParam();
  // Main is stored before the launch under a known id, so that its own language key can be written
  // in advance.
  exec("INSERT INTO sets (id, name, created_at) VALUES ('main-id', 'Main', 10)");
  if (c.legacy) db.defaults().setString("aiLanguage", *c.legacy);
  if (c.preset) db.defaults().setString("set.main-id.aiLanguage", *c.preset);

  const std::vector<std::string> lines = messages(bootstrap());
  EXPECT_EQ(setting("set.main-id.aiLanguage"), c.expected);
  // Counts both ways: the line appears once when a default was applied and not at all when a value
  // was there. For "DE" the line names "en", because the code is matched with its case.
  EXPECT_EQ(countOf(lines, kInfo + "[Sets] set Main output language default: " + c.expected),
            c.logged ? 1u : 0u);
  // The legacy value is read, never rewritten.
  EXPECT_EQ(setting("aiLanguage"), c.legacy);
}

// Two traces: legacy "de" without a preset stores "de" and logs it; legacy "de" with the preset
// "fr" leaves "fr" and logs nothing.
INSTANTIATE_TEST_SUITE_P(Cases, SetBootstrapLanguage,
                         testing::Values(LanguageCase{"legacyGerman", "de", std::nullopt, "de"},
                                         LanguageCase{"legacyUnknown", "xx", std::nullopt, "en"},
                                         LanguageCase{"legacyWrongCase", "DE", std::nullopt, "en"},
                                         LanguageCase{"noLegacy", std::nullopt, std::nullopt, "en"},
                                         LanguageCase{"presetStays", "de", "fr", "fr", false},
                                         // Any value counts as set, even one naming no language.
                                         LanguageCase{"unknownPresetStays", "de", "zz", "zz", false}),
                         [](const auto& info) { return info.param.name; });

// ---- A library from before Sets --------------------------------------------------------------------

TEST_F(SetBootstrapWorld, LegacySourcesAndChatSessionsMoveIntoMainAndInternalRowsKeepNoSet) {
  // Rows 1 and 2 cover the two forms of having no Set, NULL and empty text. The only Set is not
  // named Main, so the bootstrap has to make Main, and the old rows go there and not to the Set
  // that happens to exist.
  exec(
      "INSERT INTO sets (id, name, created_at) VALUES ('other', 'Other', 5);"
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
      "(1, 'folder', '/notes', NULL, 'Notes', 1, 0),"
      "(2, 'obsidian', '/vault', '', 'Vault', 1, 0),"
      "(3, 'helpdocs', 'helpdocs://docs', NULL, 'Help', 1, 1),"
      "(4, 'folder', '/work', 'other', 'Work', 1, 0)");
  insertSession(1, "NULL");
  insertSession(2, "''");
  insertSession(3, "'other'");

  bootstrap();
  const std::string main = mainId();
  // Row 3 is internal and keeps NULL although it is active; row 4 keeps the Set it had. The last
  // row is Main's new Browser Clips source.
  EXPECT_EQ(sourceRows(),
            "folder|/notes|" + main + "|1\nobsidian|/vault|" + main +
                "|1\nhelpdocs|helpdocs://docs|NULL|1\nfolder|/work|other|1\nchrome|browser-clips:" + main +
                "|" + main + "|1");
  // Sessions follow the same rule as sources: NULL and empty move to Main, an assigned one stays.
  EXPECT_EQ(sessionSets(), "1=" + main + ",2=" + main + ",3=other");
  EXPECT_TRUE(db.defaults().boolean(kDidMigrateKey));
}

// How the oldest "chrome" row of an old library is treated; Main is "main-id".
struct BrowserCase {
  std::string name;
  // Pasted after VALUES, so one text may bring several rows. A sixth value follows these five: the
  // config, as JSON text or NULL.
  std::string rows;                    // VALUES of (id, type, namespace, set_id, is_active)
  std::string expectedRows;            // sourceRows() afterwards
  // Empty when the move is allowed and no warning is expected.
  std::optional<std::string> refusal;  // the refusal warning's "namespace=... setId=..." part
  bool rewritesClipFolder = false;     // the row on browser-clips:main-id got the current clip folder
};

std::ostream& operator<<(std::ostream& out, const BrowserCase& c) { return out << c.name; }

class SetBootstrapBrowserSource : public SetBootstrapWorld,
                                  public testing::WithParamInterface<BrowserCase> {};

TEST_P(SetBootstrapBrowserSource, OnlyASourceWithoutAnotherSetsClaimMovesIntoMain) {
  const BrowserCase& c = GetParam();
  // The rows leave out the display name; the UPDATE behind them gives it to all of them at once.
  exec(
      "INSERT INTO sets (id, name, created_at) VALUES ('main-id', 'Main', 10), ('set-b', 'B', 20);"
      "INSERT INTO sources (id, type, namespace, set_id, is_active, config) VALUES " +
      c.rows + "; UPDATE sources SET display_name = 'Browser Clips'");
  // The current Set is valid from the start, so the repair has nothing to do and the case is about
  // the source alone.
  db.defaults().setString(kCurrentSetIdKey, "main-id");

  const std::vector<std::string> lines = messages(bootstrap());
  EXPECT_EQ(sourceRows(), c.expectedRows);
  const std::string refusal =
      kWarning + "[Sets] refusing to migrate browser source namespace=" + c.refusal.value_or("") +
      " into Main";
  EXPECT_EQ(countOf(lines, refusal), c.refusal ? 1u : 0u);
  const std::string currentFolder = json{{"clipFolder", clipFolder.string()}}.dump();
  // An equality of two truths, so a false expectation is checked as well: where the config was
  // "/kept" or NULL it must not have become the current folder.
  EXPECT_EQ(clipConfig("browser-clips:main-id") == currentFolder, c.rewritesClipFolder);
}

// In the first case one row changes in three ways: its namespace from "chrome" to Main's, active
// from 0 to 1, and "/old" to the current folder. In the refused cases the old row stays inactive
// or active as it was and a second row is added, so Main has a Browser Clips source after a
// refusal too.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetBootstrapBrowserSource,
    testing::Values(
        BrowserCase{"withoutSetTakesMainsNamespace",
                    "(1, 'chrome', 'chrome', NULL, 0, '{\"clipFolder\":\"/old\"}')",
                    "chrome|browser-clips:main-id|main-id|1", std::nullopt, true},
        BrowserCase{"emptySetCountsAsNone", "(1, 'chrome', 'chrome', '', 0, '{\"clipFolder\":\"/old\"}')",
                    "chrome|browser-clips:main-id|main-id|1", std::nullopt, true},
        BrowserCase{"alreadyMainsIsActivated", "(1, 'chrome', 'browser-clips:main-id', 'main-id', 0, NULL)",
                    "chrome|browser-clips:main-id|main-id|1", std::nullopt, false},
        // Main's namespace is taken: the old row only joins Main, active, under its own namespace.
        BrowserCase{"mainsNamespaceTakenKeepsOldNamespace",
                    "(1, 'chrome', 'chrome', NULL, 0, '{\"clipFolder\":\"/old\"}'),"
                    "(2, 'chrome', 'browser-clips:main-id', 'main-id', 0, '{\"clipFolder\":\"/kept\"}')",
                    "chrome|chrome|main-id|1\nchrome|browser-clips:main-id|main-id|0", std::nullopt, false},
        BrowserCase{"otherSetsRowStays", "(1, 'chrome', 'chrome', 'set-b', 0, NULL)",
                    "chrome|chrome|set-b|0\nchrome|browser-clips:main-id|main-id|1", "chrome setId=set-b",
                    true},
        // The back-fill before it gives the Set-less row Main's id; its namespace still names Set B.
        BrowserCase{"otherSetsNamespaceWithoutSetStays",
                    "(1, 'chrome', 'browser-clips:set-b', NULL, 0, NULL)",
                    "chrome|browser-clips:set-b|main-id|0\nchrome|browser-clips:main-id|main-id|1",
                    "browser-clips:set-b setId=main-id", true},
        BrowserCase{"otherSetsNamespaceInItsSetStays",
                    "(1, 'chrome', 'browser-clips:set-b', 'set-b', 1, NULL)",
                    "chrome|browser-clips:set-b|set-b|1\nchrome|browser-clips:main-id|main-id|1",
                    "browser-clips:set-b setId=set-b", true}),
    [](const auto& info) { return info.param.name; });

// Called on its own, with a row no back-fill has touched.
TEST_F(SetBootstrapWorld, TheMoveOnItsOwnRefusesASetlessRowNamedForAnotherSet) {
  exec(
      "INSERT INTO sets (id, name, created_at) VALUES ('main-id', 'Main', 10);"
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
      "(1, 'chrome', 'browser-clips:set-b', NULL, 'Browser Clips', 0)");
  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  run(SetManager::migrateLegacyBrowserSourceToMain(db.db(), "main-id", clipFolder));
  const std::vector<std::string> lines = messages(GetCapturedStdout());
  EXPECT_EQ(
      countOf(lines, kWarning + "[Sets] refusing to migrate browser source namespace=browser-clips:set-b "
                                "setId=<none> into Main"),
      1u);
  // The refused row is left untouched, without a Set and inactive, and Main still gets a source of
  // its own.
  EXPECT_EQ(sourceRows(), "chrome|browser-clips:set-b|NULL|0\nchrome|browser-clips:main-id|main-id|1");
}

TEST_F(SetBootstrapWorld, WithoutAClipFolderNoBrowserSourceIsMovedOrMade) {
  exec(
      "INSERT INTO sets (id, name, created_at) VALUES ('main-id', 'Main', 10);"
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
      "(1, 'chrome', 'chrome', NULL, 'Browser Clips', 0)");
  clipFolder.clear();
  // The folder provider throws, and the bootstrap has to take that as having no folder and go on
  // instead of ending. The manager is built by hand because relaunch() would install the working
  // provider.
  SetManager::Options options =
      managerOptions([]() -> fs::path { throw std::runtime_error("no container"); });
  options.safetyBackups = fakeBackups();
  options.publicDemo = fakeDemoLibrary();
  manager = std::make_unique<SetManager>(db.db(), std::move(options));

  bootstrap();
  // The back-fill still gives the Set-less row Main's id; only the move and the new row wait.
  EXPECT_EQ(sourceRows(), "chrome|chrome|main-id|0");
  // The migration counts as done even though its browser step did nothing.
  EXPECT_TRUE(db.defaults().boolean(kDidMigrateKey));
}

// A namespace is refused only when it starts with "browser-clips:" and differs from Main's.
// "chrome" lacks the prefix and passes, Main's own is equal and passes, "browser-clips:x" belongs
// to another Set and is refused.
TEST(SetBootstrapRules, ShouldMigrateExistingBrowserSource) {
  const std::string desired = "browser-clips:main-id";
  EXPECT_TRUE(SetManager::shouldMigrateExistingBrowserSource("chrome", desired));
  EXPECT_TRUE(SetManager::shouldMigrateExistingBrowserSource(desired, desired));
  EXPECT_FALSE(SetManager::shouldMigrateExistingBrowserSource("browser-clips:x", desired));
  // The prefix is matched as written.
  EXPECT_TRUE(SetManager::shouldMigrateExistingBrowserSource("Browser-Clips:x", desired));
}

// The arguments are whether the migration and the seeding are done, in that order. The migration
// comes first when both are open; (true, false) leaves the seeding alone, and (true, true) leaves
// nothing.
TEST(SetBootstrapRules, PhasesFollowTheTwoFlagsInOrder) {
  using Phases = std::vector<BootstrapPhase>;
  EXPECT_EQ(SetManager::bootstrapPhases(false, false),
            (Phases{BootstrapPhase::migrateLegacySets, BootstrapPhase::seedPublicDemo}));
  EXPECT_EQ(SetManager::bootstrapPhases(true, false), Phases{BootstrapPhase::seedPublicDemo});
  EXPECT_EQ(SetManager::bootstrapPhases(false, true), Phases{BootstrapPhase::migrateLegacySets});
  EXPECT_EQ(SetManager::bootstrapPhases(true, true), Phases{});
}

// ---- The current Set and the Set "Main" ---------------------------------------------------------------

TEST_F(SetBootstrapWorld, AStaleCurrentSetIsReplacedByMainNotByTheOldestSet) {
  // Work is older than Main, so a repair that simply took the first Set by age would choose it and
  // fail here.
  exec("INSERT INTO sets (id, name, created_at) VALUES ('work-id', 'Work', 10), ('main-id', 'Main', 20)");
  // The blanks around the id are deliberate input: the state line shows the stored text as it is,
  // hence the two blanks before didMigrate, while the repair line names the trimmed "gone".
  db.defaults().setString(kCurrentSetIdKey, " gone ");

  const std::vector<std::string> lines = messages(bootstrap());
  EXPECT_EQ(setting(kCurrentSetIdKey), "main-id");
  expectInOrder(lines, {kInfo + "[Sets] defaults state: currentSetId= gone  didMigrate=false",
                        kInfo + "[Sets] ensured default set: Main=main-id",
                        kWarning + "[Sets] repaired invalid currentSetId=gone -> main-id synchronize=true",
                        kInfo + "[Sets] currentSetId repair complete: main-id"});
}

TEST_F(SetBootstrapWorld, AValidCurrentSetStaysAndARenamedMainGetsANewEmptyMain) {
  exec(
      "INSERT INTO sets (id, name, created_at) VALUES ('work-id', 'Work', 10);"
      "INSERT INTO sources (id, type, namespace, set_id, is_active) VALUES (1, 'folder', '/notes', "
      "'work-id', 1)");
  db.defaults().setString(kCurrentSetIdKey, "work-id");
  // With the migration recorded as done, neither the move of old rows nor the backup runs, so what
  // happens below comes from ensuring Main alone.
  db.defaults().setBool(kDidMigrateKey, true);

  const std::vector<std::string> lines = messages(bootstrap());
  const std::string main = mainId();
  ASSERT_TRUE(testing_support::isLowercaseVersion4Uuid(main)) << main;
  // Making a new Main must not take the user away from a Set that still exists.
  EXPECT_EQ(setting(kCurrentSetIdKey), "work-id");
  EXPECT_EQ(countOf(lines, kInfo + "[Sets] currentSetId already valid: work-id"), 1u);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("repaired") != std::string::npos;
  }));
  // The new Main holds nothing but its Browser Clips source; Work keeps its library.
  EXPECT_EQ(sourceRows(), "folder|/notes|work-id|1\nchrome|browser-clips:" + main + "|" + main + "|1");
  EXPECT_TRUE(backupsMade.empty());
  // Exactly one announcement, for the creation of Main. countOf serves here because the notices
  // are texts like the log lines.
  EXPECT_EQ(countOf(notices, std::string(quorvelDataSetsChanged)), 1u);
}

TEST_F(SetBootstrapWorld, TheOldestSetNamedExactlyMainIsTheMainSet) {
  // "main" is the oldest but differs in case, so it does not count; of the two exact matches, 10
  // is earlier than 20 and "first" wins.
  exec(
      "INSERT INTO sets (id, name, created_at) VALUES ('lower', 'main', 5), ('first', 'Main', 10), "
      "('second', 'Main', 20)");
  const std::vector<std::string> lines = messages(bootstrap());
  EXPECT_EQ(countOf(lines, kInfo + "[Sets] ensured default set: Main=first"), 1u);
  EXPECT_EQ(setting(kCurrentSetIdKey), "first");
  EXPECT_EQ(sets().size(), 3u);
  // Main was found and not created, so there is no change of the Sets to announce.
  EXPECT_EQ(countOf(notices, std::string(quorvelDataSetsChanged)), 0u);
}

// A Main that the lenient upsert did not store must not become current or receive the old library.
TEST_F(SetBootstrapWorld, AMainThatWasNotStoredEndsTheBootstrapBeforeAnythingNamesIt) {
  // RAISE(IGNORE) makes SQLite skip the insert without an error, so the statement succeeds
  // although no row exists. A bootstrap that trusted the success would hand out an id that no Set
  // has.
  exec(
      "CREATE TRIGGER ignore_sets BEFORE INSERT ON sets BEGIN SELECT RAISE(IGNORE); END;"
      "INSERT INTO sources (id, type, namespace, set_id, is_active) VALUES (1, 'folder', '/notes', NULL, 1)");
  insertSession(1, "NULL");

  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  startCaller("first");
  // This caller arrives while the first one's run is under way and waits for it. Ending early must
  // wake it as well, or it would hang for the life of the process.
  startCaller("second");
  manual.runUntilIdle();
  const std::vector<std::string> lines = messages(GetCapturedStdout());

  // Both callers are back; the waiter was resumed too.
  EXPECT_EQ(returned, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM sets"), "0");
  EXPECT_FALSE(setting(kCurrentSetIdKey).has_value());
  // With both flags missing, a later launch still has both phases before it; a flag stored here
  // would leave the old library without a Set for good.
  EXPECT_FALSE(db.defaults().contains(kDidMigrateKey));
  EXPECT_FALSE(db.defaults().contains(kDidSeedKey));
  EXPECT_EQ(sourceRows(), "folder|/notes|NULL|1");
  EXPECT_EQ(sessionSets(), "1=NULL");
  EXPECT_TRUE(backupsMade.empty());
  EXPECT_TRUE(demoInstallCalls.empty());
  EXPECT_EQ(demoRepairs, 0);
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(fs::exists(db.folder() / "BrowserClipsSafety"));
  // Only the start of the line is fixed, since further detail may follow it.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with(kError + "[Sets] failed creating default set Main");
  }));
  EXPECT_EQ(countOf(lines, kInfo + "[Sets] bootstrapIfNeeded done"), 0u);

  // This process's bootstrap is over; a later call does not try again.
  CaptureStdout();
  // This failure is final for the process, unlike a disk that refuses writes, after which the
  // bootstrap runs again.
  run(manager->bootstrapIfNeeded());
  EXPECT_TRUE(messages(GetCapturedStdout()).empty());
}

// ---- A disk that refuses writes -----------------------------------------------------------------------

// A library whose disk refuses the bootstrap's writes (a full home disk at the start); Main is
// "main-id" when the library has it.
struct DiskCase {
  std::string name;
  std::string rows;
  // Must agree with rows: it decides whether the current Set is stored beforehand and how many
  // Sets are expected while the disk refuses.
  bool hasMain = false;
};

std::ostream& operator<<(std::ostream& out, const DiskCase& c) { return out << c.name; }

class SetBootstrapOnARefusingDisk : public SetBootstrapWorld, public testing::WithParamInterface<DiskCase> {};

// What the bootstrap could not write (Main, the current Set, the move of a library from before Sets
// into Main) is made once the disk takes writes again, in the same process, and the window is told
// the current Set as after a switch to it; nothing is recorded as done before it was written.
TEST_P(SetBootstrapOnARefusingDisk, WhatTheDiskRefusedIsMadeOnceItTakesWritesAndTheSetIsShown) {
  const DiskCase& c = GetParam();
  if (!c.rows.empty()) exec(c.rows);
  if (c.hasMain) db.defaults().setString(kCurrentSetIdKey, "main-id");
  insertSession(1, "NULL");
  std::vector<std::string> switchedTo;
  // Declared after switchedTo, which its callback writes to, so the observer goes first at the end
  // of the test.
  const platform::NotificationCenter::Observation switches =
      center.addObserver(std::string(quorvelCurrentSetChanged), [&](const platform::Notification& notice) {
        switchedTo.push_back(SetSwitchNotificationPayload::setId(notice));
      });

  // The setup above has to be written before this line; from here on writes below the library's
  // folder fail as on a full disk, while the queries of the test still read.
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  const std::vector<std::string> refused = messages(bootstrap());
  EXPECT_EQ(
      countOf(refused, kError + "[Sets] the library's disk refused writes during the bootstrap; it runs "
                                "again once the disk takes writes"),
      1u);
  EXPECT_EQ(query("SELECT COUNT(*) FROM sets"), c.hasMain ? "1" : "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sources WHERE set_id IS NULL AND type = 'folder'"), "1");
  EXPECT_EQ(sessionSets(), "1=NULL");
  // The flag may be stored only after the move has been written. Stored earlier, it would make a
  // later launch skip the migration, and the old rows would stay without a Set.
  EXPECT_FALSE(db.defaults().contains(kDidMigrateKey));
  EXPECT_TRUE(switchedTo.empty());
  // A caller meanwhile is not held up by the wait for the disk.
  run(manager->bootstrapIfNeeded());

  // Probes while the disk still refuses change nothing.
  clock.advance(LibraryStorageHealth::kFirstProbeDelay);
  EXPECT_EQ(query("SELECT COUNT(*) FROM sets"), c.hasMain ? "1" : "0");

  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  db->stopFailingWritesForTesting();
  // Nothing happens at the moment the disk recovers; a probe has to notice it. Advancing by the
  // longest delay reaches the next probe however far the delays have grown by then.
  clock.advance(LibraryStorageHealth::kLongestProbeDelay);
  const std::vector<std::string> again = messages(GetCapturedStdout());
  EXPECT_EQ(db->storageHealth().fault(), std::nullopt);
  // The bootstrap completed without a new caller: the recovery started it.
  EXPECT_EQ(countOf(again, kInfo + "[Sets] bootstrapIfNeeded done"), 1u);

  // Exactly one Main, so the attempt that was refused left no second one behind.
  ASSERT_EQ(query("SELECT COUNT(*) FROM sets WHERE name = 'Main'"), "1");
  const std::string main = mainId();
  if (c.hasMain) {
    EXPECT_EQ(main, "main-id");
  }
  EXPECT_EQ(setting(kCurrentSetIdKey), main);
  EXPECT_EQ(sourceRows(), "folder|/notes|" + main + "|1\nchrome|browser-clips:" + main + "|" + main + "|1");
  EXPECT_EQ(sessionSets(), "1=" + main);
  EXPECT_TRUE(db.defaults().boolean(kDidMigrateKey));
  // One announcement in both cases, also where "main-id" was the stored current Set from the
  // beginning.
  EXPECT_EQ(switchedTo, std::vector<std::string>{main});
  // Checks that the refused writes left no damage in the database file.
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");

  // Done: a later fault of the disk does not run it again.
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  // Uses the variant that does not throw, because the refusal is wanted here: it is what puts the
  // store into its fault again.
  db.onWriteQueue([&] { db->executeSQL("UPDATE sources SET display_name = 'refused' WHERE id = 1"); });
  // Without a fault the recovery below would be none, and the last expectation would hold for the
  // wrong reason.
  ASSERT_TRUE(db->storageHealth().fault().has_value());
  db->stopFailingWritesForTesting();
  clock.advance(LibraryStorageHealth::kLongestProbeDelay);
  // Still one, so the second recovery did not start the bootstrap again.
  EXPECT_EQ(switchedTo.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, SetBootstrapOnARefusingDisk,
    testing::Values(
        DiskCase{
            "withoutASet",
            "INSERT INTO sources (id, type, namespace, set_id, is_active) VALUES (1, 'folder', '/notes', "
            "NULL, 1)"},
        DiskCase{
            "withMainButNotItsSources",
            "INSERT INTO sets (id, name, created_at) VALUES ('main-id', 'Main', 10);"
            "INSERT INTO sources (id, type, namespace, set_id, is_active) VALUES (1, 'folder', '/notes', "
            "NULL, 1)",
            true}),
    [](const auto& info) { return info.param.name; });

// ---- Per-Set settings and safety folders ---------------------------------------------------------------

TEST_F(SetBootstrapWorld, ASetIdThatCannotNameAFolderGetsNoSafetyFolderAndAnError) {
  // The ids are inserted with SQL so that they can have forms a generated id never has. Joined to
  // the root unchecked, ".." would be the library's own folder, "../escape" a folder beside the
  // root, and "a/b" a folder within "a".
  exec(
      "INSERT INTO sets (id, name, created_at) VALUES ('main-id', 'Main', 10), ('..', 'Dots', 20), "
      "('../escape', 'Up', 30), ('a/b', 'Slash', 40), ('work-id', 'Work', 50)");
  db.defaults().setString(kCurrentSetIdKey, "main-id");

  const std::vector<std::string> lines = messages(bootstrap());
  for (const std::string id : {"..", "../escape", "a/b"}) {
    // One error for each bad id, and the good ids after them still get their folders: a refused id
    // does not end the loop over the Sets.
    EXPECT_EQ(countOf(lines, kError + "[Sets] failed creating BrowserClipsSafety folder (setId=" + id + ")"),
              1u)
        << id;
  }
  const fs::path root = db.folder() / "BrowserClipsSafety";
  EXPECT_TRUE(fs::is_directory(root / "main-id"));
  EXPECT_TRUE(fs::is_directory(root / "work-id"));
  // This is where "../escape" would have ended up, and the next check covers the parent that "a/b"
  // would have needed.
  EXPECT_FALSE(fs::exists(db.folder() / "escape"));
  EXPECT_FALSE(fs::exists(root / "a"));
  // Every Set gets its model selections, whatever its id.
  EXPECT_EQ(setting("set.work-id.automaticOpenRouterModel"), "deepseek/deepseek-v4-flash|max");
  // An id that cannot name a folder can still be part of a settings key, which is plain text.
  EXPECT_EQ(setting("set.a/b.manualOpenRouterModel"), "google/gemini-3.1-flash-lite|max");
}

// ---- The safety backup -------------------------------------------------------------------------------

struct BackupCase {
  std::string name;
  bool installed = true;
  bool listed = false;  // a safety backup with the note exists already
  bool fails = false;
  bool includeKeySetting = false;
  // Attempts and not successes, so the failing case expects an entry as well.
  std::vector<std::pair<bool, std::string>> expectedMade;
  bool alert = false;
};

std::ostream& operator<<(std::ostream& out, const BackupCase& c) { return out << c.name; }

class SetBootstrapSafetyBackup : public SetBootstrapWorld, public testing::WithParamInterface<BackupCase> {};

TEST_P(SetBootstrapSafetyBackup, OneBackupBeforeTheMigrationAndAnAlertWhenItFails) {
  const BackupCase& c = GetParam();
  backupsInstalled = c.installed;
  // The other note comes first, so the search has to go by the note and cannot stop at the mere
  // existence of a backup.
  if (c.listed) listedSafetyNotes = {"Other note", std::string(kBackupNote)};
  backupFails = c.fails;
  db.defaults().setBool("backupIncludeOpenRouterApiKey", c.includeKeySetting);
  // Needed after backupsInstalled has changed, since that is read when the manager is made.
  relaunch();
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, is_active) VALUES (1, 'folder', '/notes', NULL, 1)");

  bootstrap();
  EXPECT_EQ(backupsMade, c.expectedMade);
  if (c.alert) {
    ASSERT_EQ(alerts.shown.size(), 1u);
    const Alert& alert = alerts.shown[0];
    EXPECT_EQ(alert.style, Alert::Style::warning);
    EXPECT_EQ(alert.title, "Automatic backup failed");
    EXPECT_EQ(
        alert.message,
        "tessaro could not create a safety backup before migrating to Sets. Migration will continue, but "
        "it\u2019s recommended to create a manual backup after launch.");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    // The bootstrap works across queues, but an alert must be presented from the main one.
    EXPECT_EQ(alerts.onMainQueue, std::vector<bool>{true});
  } else {
    EXPECT_TRUE(alerts.shown.empty());
  }
  // The migration goes on either way.
  EXPECT_TRUE(db.defaults().boolean(kDidMigrateKey));
  // The old source really moved, so a failed backup is reported but does not hold the migration
  // back.
  EXPECT_EQ(query("SELECT set_id FROM sources WHERE id = 1"), mainId());
}

// A std::string, because the expected pairs are brace-initialised and the conversion from a
// string_view is explicit.
const std::string kNote(kBackupNote);

// The alert stands for having no backup where one was wanted: after a failure and without
// installed backups. In "notMadeTwice" none is made either, but an earlier one is listed, so no
// alert appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetBootstrapSafetyBackup,
    testing::Values(BackupCase{"made", true, false, false, false, {{false, kNote}}, false},
                    BackupCase{
                        "withTheKeyWhenTheSettingSaysSo", true, false, false, true, {{true, kNote}}, false},
                    BackupCase{"notMadeTwice", true, true, false, false, {}, false},
                    BackupCase{"failureShowsTheAlert", true, false, true, false, {{false, kNote}}, true},
                    // No backups installed: no backup was made, and the user is told so.
                    BackupCase{"withoutBackupsTheAlertIsShown", false, false, false, false, {}, true}),
    [](const auto& info) { return info.param.name; });

// ---- Once per process ---------------------------------------------------------------------------------

TEST_F(SetBootstrapWorld, ConcurrentCallersWaitForTheOneRunAndALaterCallReturnsAtOnce) {
  demoCreatesSet = true;
  // Keeps the run open after the demo Set exists, until the test advances the clock.
  demoInstallTakes = 1s;

  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  // The first caller does the work; the next two find the run under way and wait for its end.
  startCaller("a");
  startCaller("b");
  startCaller("c");
  manual.runUntilIdle();
  // The bootstrap waits for the demo installation; no caller is back yet, and the actor is free:
  // the installation's createSet ran and the manager answers in the meantime.
  EXPECT_TRUE(returned.empty());
  // Besides the two Sets, this shows that the manager answers at all: if the waiting bootstrap
  // blocked it, run() would report the unfinished call and abort.
  const std::vector<DataSet> during = sets();
  EXPECT_EQ(during.size(), 2u);

  clock.advance(1s);
  manual.runUntilIdle();
  const std::vector<std::string> lines = messages(GetCapturedStdout());
  // The callers come back in the order in which they arrived.
  EXPECT_EQ(returned, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(countOf(lines, kInfo + "[Sets] bootstrapIfNeeded start (bundleId=ch.halvenor.Quorvel)"), 1u);
  EXPECT_EQ(countOf(lines, kInfo + "[Sets] bootstrapIfNeeded done"), 1u);
  EXPECT_EQ(demoInstallCalls.size(), 1u);
  EXPECT_EQ(backupsMade.size(), 1u);

  CaptureStdout();
  run(manager->bootstrapIfNeeded());
  // No log line at all, so the later call neither started a run nor waited for one.
  EXPECT_TRUE(messages(GetCapturedStdout()).empty());
  EXPECT_EQ(demoInstallCalls.size(), 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
