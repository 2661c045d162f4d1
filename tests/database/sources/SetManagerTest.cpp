/*
 * Drives the Set manager through creating, renaming and switching Sets and through adding their
 * Browser Clips source, then checks what each step leaves behind. The main queue, the database,
 * the manager and the clock share one manual executor, so nothing runs until a test drives it, and
 * orders of events are repeatable. Results are read from three places: table rows, stored settings
 * and the notices that an observer records. Refused calls are compared with snapshots taken before
 * them. Creating writes the Set row first, and switching stores the setting before it posts its
 * notice; later steps count on that order.
 */
#include "database/sources/SetManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/clips/BrowserClipsSafety.h"
#include "core/diagnostics/PlatformError.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelOption.h"
#include "core/models/RemoteModelResolution.h"
#include "core/settings/LanguageSettings.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::queryText;
using testing_support::TestDatabase;
using DataSet = SetManager::DataSet;

constexpr std::string_view kCurrentSetIdKey = "dataSets.currentSetId";

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One notice as an observer on the posting thread saw it.
struct Notice {
  std::string name;
  // Filled only when the payload is JSON. A payload of another type leaves this empty while
  // hasPayload is true, so the two fields together tell "none" from "other".
  std::optional<json> userInfo;
  bool hasPayload = false;
  bool onMainQueue = false;
};

// The main queue, the database's queues, the Set manager's queue and the clock on one manual
// executor that the test thread drives; the database on a file of its own with its own settings.
class SetManagerWorld : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  // The base class is built first, so its queues and options are ready when the members are set
  // up. The members follow in the order of their declaration: clipFolder and manager both use db,
  // so db has to stay declared before them.
  SetManagerWorld()
      : db(databaseOptions()),
        clipFolder(db.dir().path() / "WebClips"),
        manager(db.db(), managerOptions()),
        observation(center.addObserver("", [this](const platform::Notification& notification) {
          // Whether this is the main queue must be asked inside the callback, since only there
          // does it tell where the notice was delivered.
          Notice notice{notification.name, std::nullopt, notification.payload.has_value(), main.isCurrent()};
          if (const json* info = notification.payloadAs<json>()) notice.userInfo = *info;
          notices.push_back(std::move(notice));
          events.push_back(notification.name);
        })) {}

  SetManager::Options managerOptions() {
    // The folder is looked up through a lambda that calls clips each time, so a test can replace
    // clips after the manager has been built.
    SetManager::Options options = ManualSetQueues::managerOptions([this] { return clips(); });
    options.notifyHighChurn = [this](std::optional<std::int64_t> estimate) {
      highChurnEstimates.push_back(estimate);
      // Goes into the same list as the notices, which lets a test check the order of a notice and
      // a maintenance request.
      events.push_back("highChurn");
    };
    return options;
  }


  // The defaults, English and online, serve tests that do not care about them. A refused creation
  // comes out of run as an exception, which errorOf relies on.
  DataSet create(std::string name, AILanguage language = AILanguage::en,
                 AIOperationalMode mode = AIOperationalMode::online) {
    return run(manager.createSet(std::move(name), language, mode));
  }
  // Returns the request id of the switch, or 0 when the switch was refused.
  std::uint64_t switchTo(std::string id) { return run(manager.switchToSet(std::move(id))); }
  std::vector<DataSet> listSets() { return run(manager.listSets()); }

  // Runs the call and returns the Set manager error it threw.
  template <class F>
  PlatformError errorOf(F&& call) {
    // Only PlatformError is caught; any other exception leaves the helper and fails the test. A
    // call that throws nothing is recorded as a failure, and the blank error returned then lets
    // the caller's remaining checks run.
    try {
      call();
    } catch (const PlatformError& error) {
      return error;
    }
    ADD_FAILURE() << "no error";
    return PlatformError("", 0, "");
  }

  std::string sourceRows() {
    // One line for each source, in id order: type, namespace, Set, name, config, active, internal.
    // In SQLite, joining NULL to text gives NULL and group_concat skips NULL, so without COALESCE
    // a row with one empty column would vanish from the result. The inner query sorts the rows
    // before they are joined.
    return queryText(db.file(),
                     "SELECT group_concat(row, '\n') FROM (SELECT type || '|' || namespace || '|' || "
                     "COALESCE(set_id, 'NULL') || '|' || COALESCE(display_name, 'NULL') || '|' || "
                     "COALESCE(config, 'NULL') || '|' || is_active || '|' || is_internal AS row FROM sources "
                     "ORDER BY id)");
  }
  std::string setRows() {
    // The cast prints whole seconds, so a time stored as 100.0 reads as 100. Rows of equal age are
    // ordered by id, which keeps the text stable.
    return queryText(db.file(),
                     "SELECT group_concat(row, '\n') FROM (SELECT id || '|' || name || '|' || "
                     "CAST(created_at AS INTEGER) AS row "
                     "FROM sets ORDER BY created_at, id)");
  }
  std::optional<std::string> setting(const std::string& key) { return db.defaults().string(key); }
  void insertSetRows(const std::string& values) {
    // Writes rows past the manager, so these Sets have no settings, no Browser Clips source and no
    // notice unless a test adds them.
    db.onWriteQueue([&] { db->executeSQL("INSERT INTO sets (id, name, created_at) VALUES " + values); });
  }

  TestDatabase db;
  fs::path clipFolder;
  std::function<fs::path()> clips = [this] { return clipFolder; };
  std::vector<std::optional<std::int64_t>> highChurnEstimates;
  std::vector<Notice> notices;
  std::vector<std::string> events;
  SetManager manager;
  platform::NotificationCenter::Observation observation;
};

// ---- Creating ------------------------------------------------------------------------------------

TEST_F(SetManagerWorld, CreateSetMakesTheRowBrowserSourceSettingsAndSafetyFolderAndPostsOneNotice) {
  // Capturing has to start before the call, since the log line is written while the Set is being
  // created.
  CaptureStdout();
  const DataSet set = create("  Work\n", AILanguage::en, AIOperationalMode::online);
  const std::string output = GetCapturedStdout();

  EXPECT_TRUE(lastRunResumedOnMainQueue);
  // The name is stored trimmed: "  Work\n" becomes "Work".
  EXPECT_EQ(set.name, "Work");
  EXPECT_TRUE(testing_support::isLowercaseVersion4Uuid(set.id)) << set.id;
  // The clock is driven by the test and stands still here, so the time can be compared exactly.
  EXPECT_EQ(set.createdAt, clock.wallNow());
  const std::vector<DataSet> listed = listSets();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, set.id);
  EXPECT_EQ(listed[0].name, "Work");

  // The config is built with the same JSON library instead of being typed out, so characters in
  // the folder path are escaped alike on both sides.
  const std::string clipConfig = json{{"clipFolder", clipFolder.string()}}.dump();
  EXPECT_EQ(sourceRows(),
            "chrome|browser-clips:" + set.id + "|" + set.id + "|Browser Clips|" + clipConfig + "|1|0");

  const std::string prefix = "set." + set.id + ".";
  EXPECT_EQ(setting(prefix + "aiLanguage"), "en");
  EXPECT_EQ(setting(prefix + "aiOperationalMode"), "online");
  EXPECT_EQ(setting(prefix + "backgroundProcessingMode"), "throttled");
  EXPECT_EQ(setting(prefix + "automaticOpenRouterModel"), "deepseek/deepseek-v4-flash|max");
  EXPECT_EQ(setting(prefix + "manualOpenRouterModel"), "google/gemini-3.1-flash-lite|max");
  // The catalog reads the new Set's choices back under the same keys.
  EXPECT_EQ(RemoteModelOption::option(setting(RemoteModelOption::userDefaultsKey(RemoteModelSelection::automatic,
                                                                                 " " + set.id + " "))),
            RemoteModelOption::deepSeekHigh());
  EXPECT_EQ(RemoteModelOption::option(setting(RemoteModelOption::userDefaultsKey(RemoteModelSelection::manual, set.id))),
            RemoteModelOption::gemini31FlashLiteHigh());
  // Reads the choice through the catalog's own lookup by Set id, not only through the raw setting.
  EXPECT_EQ(RemoteModelOption::model(set.id, RemoteModelSelection::automatic, db.defaults()),
            RemoteModelOption::deepSeekHigh());
  // Creating a Set does not make it current.
  EXPECT_FALSE(setting(std::string(kCurrentSetIdKey)).has_value());

  EXPECT_TRUE(fs::is_directory(db.folder() / "BrowserClipsSafety" / set.id));

  // The row, the source, the settings and the folder together cause one notice, without a payload
  // and on the main queue.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].name, quorvelDataSetsChanged);
  EXPECT_FALSE(notices[0].hasPayload);
  EXPECT_TRUE(notices[0].onMainQueue);

  EXPECT_NE(
      output.find(".startup - \u2139\uFE0F [Sets] created new set defaults: lang=en mode=online "
                  "automaticModel=deepseek/deepseek-v4-flash|max "
                  "manualModel=google/gemini-3.1-flash-lite|max background=throttled synchronize=true\n"),
      std::string::npos)
      << output;
}

struct DefaultsCase {
  std::string name;
  AILanguage language;
  AIOperationalMode mode;
  // Settings present before the Set is created.
  std::vector<std::pair<std::string, std::string>> before;
  std::string expectedBackground;
};

// GoogleTest calls this to print the parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the shared fixture, so every case starts with its own database, settings
// and manager.
class SetManagerDefaults : public SetManagerWorld, public testing::WithParamInterface<DefaultsCase> {};

TEST_P(SetManagerDefaults, ANewSetTakesTheChosenLanguageAndModeAndTheCurrentSetsBackgroundMode) {
  const DefaultsCase& c = GetParam();
  // These settings must be in place before the creation, because the new Set copies the background
  // mode while it is being made.
  for (const auto& [key, value] : c.before) db.defaults().setString(key, value);

  CaptureStdout();
  const DataSet set = create("Second", c.language, c.mode);
  const std::string output = GetCapturedStdout();

  const std::string prefix = "set." + set.id + ".";
  EXPECT_EQ(setting(prefix + "aiLanguage"), std::string(rawValue(c.language)));
  EXPECT_EQ(setting(prefix + "aiOperationalMode"), std::string(rawValue(c.mode)));
  // Language and mode come from the call, but the background mode is inherited from settings that
  // were already there.
  EXPECT_EQ(setting(prefix + "backgroundProcessingMode"), c.expectedBackground);
  EXPECT_NE(
      output.find("lang=" + std::string(rawValue(c.language)) + " mode=" + std::string(rawValue(c.mode))),
      std::string::npos);
  EXPECT_NE(output.find(" background=" + c.expectedBackground + " synchronize=true"), std::string::npos);
  // The settings of the current Set are left as they were.
  for (const auto& [key, value] : c.before) EXPECT_EQ(setting(key), value);
}

// The background mode is taken from the current Set; without one, the key that names no Set is
// used, and after that "throttled". In currentSetStop the current id is stored as " AAAA " and
// still finds the settings of "aaaa", so it is trimmed and lowercased before the key is built. The
// last argument turns each case name into the test's suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SetManager, SetManagerDefaults,
    testing::Values(
        DefaultsCase{"noCurrentSet", AILanguage::de, AIOperationalMode::mixed, {}, "throttled"},
        DefaultsCase{"currentSetFull",
                     AILanguage::pl,
                     AIOperationalMode::online,
                     {{"dataSets.currentSetId", "aaaa"}, {"set.aaaa.backgroundProcessingMode", "full"}},
                     "full"},
        DefaultsCase{"currentSetStop",
                     AILanguage::en,
                     AIOperationalMode::mixed,
                     {{"dataSets.currentSetId", " AAAA "}, {"set.aaaa.backgroundProcessingMode", "stop"}},
                     "stop"},
        // The mode of the current Set counts, not the mode an older Set was created with.
        DefaultsCase{"currentSetThrottledOlderSetFull",
                     AILanguage::fr,
                     AIOperationalMode::online,
                     {{"dataSets.currentSetId", "aaaa"},
                      {"set.aaaa.backgroundProcessingMode", "throttled"},
                      {"set.bbbb.backgroundProcessingMode", "full"}},
                     "throttled"},
        DefaultsCase{"legacyModeWithoutCurrentSet",
                     AILanguage::en,
                     AIOperationalMode::online,
                     {{"backgroundProcessingMode", "full"}},
                     "full"}),
    [](const testing::TestParamInfo<DefaultsCase>& info) { return info.param.name; });

TEST_F(SetManagerWorld, TwoSetsMayShareAName) {
  const DataSet first = create("Work");
  const DataSet second = create("Work");
  // Sets are told apart by id alone, so a repeated name is neither refused nor merged.
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(listSets().size(), 2u);
}

TEST_F(SetManagerWorld, ABlankNameIsRefusedBeforeAnythingIsWritten) {
  const DataSet existing = create("Main");
  // Creating "Main" has already posted a notice; dropping it lets the later check for no notices
  // speak for the refused calls only.
  notices.clear();
  const nlohmann::json settingsBefore = db.defaults().storedValues();
  const std::string setsBefore = setRows();
  const std::string sourcesBefore = sourceRows();

  for (const char* blank : {"", "   ", " \n\t "}) {
    // Creating and renaming refuse a blank name with the same text but with different codes, 1 and
    // 2, so a caller can tell them apart.
    const PlatformError created = errorOf([&] { create(blank); });
    EXPECT_EQ(created.domain, "SetManager");
    EXPECT_EQ(created.code, 1);
    EXPECT_STREQ(created.what(), "Set name cannot be empty.");

    const PlatformError renamed = errorOf([&] { run(manager.renameSet(existing.id, blank)); });
    EXPECT_EQ(renamed.domain, "SetManager");
    EXPECT_EQ(renamed.code, 2);
    EXPECT_STREQ(renamed.what(), "Set name cannot be empty.");
  }

  EXPECT_EQ(db.defaults().storedValues(), settingsBefore);
  EXPECT_EQ(setRows(), setsBefore);
  EXPECT_EQ(sourceRows(), sourcesBefore);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(highChurnEstimates.empty());
}

TEST_F(SetManagerWorld, ASetRowThatCouldNotBeWrittenStopsTheCreationBeforeAnythingElseIsWritten) {
  // The trigger aborts every insert into sets, which makes the first write of a creation fail
  // while the rest of the database still works.
  db.onWriteQueue([&] {
    db->executeSQL(
        "CREATE TRIGGER refuse_sets BEFORE INSERT ON sets BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  });
  const nlohmann::json settingsBefore = db.defaults().storedValues();

  CaptureStdout();
  const PlatformError error = errorOf([&] { create("Work"); });
  const std::string output = GetCapturedStdout();

  EXPECT_EQ(error.domain, "SetManager");
  EXPECT_EQ(error.code, 3);
  // The caller gets the manager's own message; the trigger's text "refused" does not appear in it.
  EXPECT_STREQ(error.what(), "The Set could not be created.");
  EXPECT_EQ(setRows(), "");
  EXPECT_EQ(sourceRows(), "");
  EXPECT_EQ(db.defaults().storedValues(), settingsBefore);
  // Even the parent folder is absent, so the creation stopped before it touched the disk for the
  // safety folder.
  EXPECT_FALSE(fs::exists(db.folder() / "BrowserClipsSafety"));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(output.find("[Sets] created new set defaults"), std::string::npos);
}

TEST_F(SetManagerWorld, WithoutAClipFolderTheSetIsCreatedWithoutABrowserSourceAndNothingIsLogged) {
  // Takes effect although the manager already exists, because its options call clips anew whenever
  // the folder is needed.
  clips = []() -> fs::path { throw PlatformError("ChromeClipStorage", 1, "no container"); };

  CaptureStdout();
  const DataSet set = create("Work");
  const std::string output = GetCapturedStdout();

  EXPECT_EQ(listSets().size(), 1u);
  EXPECT_EQ(sourceRows(), "");
  // A missing clip folder skips the browser source quietly. The log line is kept for a source that
  // was attempted and could not be written.
  EXPECT_EQ(output.find("Failed ensuring Browser source"), std::string::npos);
  EXPECT_EQ(setting("set." + set.id + ".aiLanguage"), "en");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].name, quorvelDataSetsChanged);
}

TEST_F(SetManagerWorld, OperationsWaitForTheDatabaseWithoutHoldingUpTheMainQueue) {
  // A database of its own whose start-up is held, on the same manual executor.
  SourcesDatabase::Options options = databaseOptions();
  options.holdStartupForTesting = true;
  TestDatabase held(std::move(options));
  SetManager::Options managerOptionsForHeld = managerOptions();
  // Declared after the database it uses, so it is destroyed first.
  SetManager heldManager(held.db(), std::move(managerOptionsForHeld));

  std::optional<std::vector<DataSet>> listed;
  platform::coSpawn(main.executor(),
                    [&]() -> asio::awaitable<void> { listed = co_await heldManager.listSets(); });
  manual.runUntilIdle();
  // The executor has run out of work and the call is still open: it waits for the held start-up
  // and returns neither an empty list nor an error.
  EXPECT_FALSE(listed.has_value());

  bool mainQueueRan = false;
  bool managerQueueRan = false;
  main.post([&] { mainQueueRan = true; });
  // Both queues must still accept work while the call waits. One thread drives everything here, so
  // a blocking wait would stop the test altogether.
  heldManager.queue().post([&] { managerQueueRan = true; });
  manual.runUntilIdle();
  EXPECT_TRUE(mainQueueRan);
  EXPECT_TRUE(managerQueueRan);

  held->releaseStartupForTesting();
  manual.runUntilIdle();
  ASSERT_TRUE(listed.has_value());
  // The waiting call goes on by itself after the release, and the new database has no Sets.
  EXPECT_TRUE(listed->empty());
}

// ---- Renaming ------------------------------------------------------------------------------------

TEST_F(SetManagerWorld, RenameSetRenamesTheRowKeepsItsAgePostsTheNoticeAndAsksForMaintenance) {
  insertSetRows("('a', 'Main', 100), ('b', 'Work', 200)");
  std::vector<std::optional<std::int64_t>> registered;
  // Replaces the hook given in the options, which is why highChurnEstimates stays empty below.
  manager.setHighChurnNotifier([&](std::optional<std::int64_t> estimate) {
    registered.push_back(estimate);
    events.push_back("highChurn");
  });

  run(manager.renameSet("b", "  Projects \n"));

  EXPECT_TRUE(lastRunResumedOnMainQueue);
  // Only the name changes. The creation time of 200 is kept, so the Set also keeps its place in
  // the order by age.
  EXPECT_EQ(setRows(), "a|Main|100\nb|Projects|200");
  // The notice comes first and the request for maintenance after it.
  EXPECT_EQ(events, (std::vector<std::string>{std::string(quorvelDataSetsChanged), "highChurn"}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(notices[0].hasPayload);
  EXPECT_TRUE(notices[0].onMainQueue);
  // A rename asks for maintenance without an estimate, so the hook gets nullopt rather than a
  // number such as 0.
  EXPECT_EQ(registered, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  EXPECT_TRUE(highChurnEstimates.empty());
}

TEST_F(SetManagerWorld, RenameSetWithoutAMaintenanceHookStillRenames) {
  insertSetRows("('a', 'Main', 100)");
  // An empty function removes the hook, so the rename has to check for one before calling it.
  manager.setHighChurnNotifier({});
  run(manager.renameSet("a", "Home"));
  EXPECT_EQ(setRows(), "a|Home|100");
  EXPECT_EQ(events, (std::vector<std::string>{std::string(quorvelDataSetsChanged)}));
}

TEST_F(SetManagerWorld, TheMaintenanceHooksPassEstimatesAndTriggersOnAndAskNothingWhileEmpty) {
  std::vector<std::string> asked;
  manager.setHighChurnNotifier({});
  // This call and the next are dropped, not saved for later: the final list holds "churn 7" and
  // "enqueue highChurn" once each, from the calls made after the hooks were set.
  manager.notifyHighChurn(7);
  manager.enqueueMaintenance(DatabaseMaintenanceTrigger::highChurn);
  manager.setHighChurnNotifier([&](std::optional<std::int64_t> estimate) {
    asked.push_back("churn " + (estimate ? std::to_string(*estimate) : std::string("none")));
  });
  manager.setMaintenanceEnqueuer([&](DatabaseMaintenanceTrigger trigger) {
    asked.push_back("enqueue " + std::string(toString(trigger)));
  });
  manager.notifyHighChurn(7);
  manager.notifyHighChurn();
  manager.enqueueMaintenance(DatabaseMaintenanceTrigger::highChurn);
  EXPECT_EQ(asked, (std::vector<std::string>{"churn 7", "churn none", "enqueue highChurn"}));
}

TEST_F(SetManagerWorld, RenameSetOfAnIdNoSetHasIsRefusedAndWritesNothing) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  insertSetRows("('" + id + "', 'Main', 100)");

  // Ids are compared exactly when renaming: a leading space, a trailing newline or upper case
  // makes another id. The new name is trimmed, the id is not.
  for (const std::string& unknown :
       {std::string("missing"), " " + id, id + "\n", upper(id), std::string("")}) {
    const PlatformError error = errorOf([&] { run(manager.renameSet(unknown, "Other")); });
    EXPECT_EQ(error.domain, "SetManager") << unknown;
    EXPECT_EQ(error.code, 4) << unknown;
    EXPECT_STREQ(error.what(), "Set not found.");
  }

  EXPECT_EQ(setRows(), id + "|Main|100");
  EXPECT_EQ(sourceRows(), "");
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(highChurnEstimates.empty());
}

// ---- Switching -----------------------------------------------------------------------------------

TEST_F(SetManagerWorld, SwitchesCountFromOneAndARefusedSwitchUsesNoIdAndChangesNothing) {
  // Inserted out of order on purpose, so the listing has to sort by creation time: z-set at 0,
  // a-set at 100, b-set at 200.
  insertSetRows("('b-set', 'Work', 200), ('a-set', 'Main', 100), ('z-set', 'Zero', 0)");
  const std::vector<DataSet> listed = listSets();
  ASSERT_EQ(listed.size(), 3u);
  // A stored time of 0 means that no creation time is known, so it is listed as nullopt and not as
  // the start of 1970.
  EXPECT_EQ(listed[0], (DataSet{"z-set", "Zero", std::nullopt}));
  EXPECT_EQ(listed[1].id, "a-set");
  EXPECT_EQ(listed[1].createdAt, dateFromSecondsSince1970(100));
  EXPECT_EQ(listed[2].id, "b-set");

  CaptureStdout();
  EXPECT_EQ(switchTo("a-set"), 1u);
  EXPECT_EQ(setting(std::string(kCurrentSetIdKey)), "a-set");
  // The refused switches below must not add to this count.
  const std::size_t noticesAfterFirst = notices.size();
  // Switching matches ids exactly as well. The answer 0 stands for a refusal and is never given to
  // a switch that happened.
  for (const char* refused : {"missing", " b-set", "b-set\n", "B-SET", ""}) {
    EXPECT_EQ(switchTo(refused), 0u) << refused;
  }
  EXPECT_EQ(setting(std::string(kCurrentSetIdKey)), "a-set");
  EXPECT_EQ(notices.size(), noticesAfterFirst);
  // Five refusals lie between the two switches, yet this one gets 2 and not 7, because a refused
  // switch does not move the counter.
  EXPECT_EQ(switchTo("b-set"), 2u);
  const std::string output = GetCapturedStdout();

  EXPECT_EQ(setting(std::string(kCurrentSetIdKey)), "b-set");
  // The whole output is compared, so a log line from any refused switch would fail here.
  EXPECT_EQ(output,
            ".startup - \u2139\uFE0F [Sets] switchToSet persisted currentSetId=a-set synchronize=true\n"
            ".startup - \u2139\uFE0F [Sets] switchToSet persisted currentSetId=b-set synchronize=true\n");
  ASSERT_EQ(notices.size(), 2u);
  for (const Notice& notice : notices) {
    EXPECT_EQ(notice.name, quorvelCurrentSetChanged);
    EXPECT_TRUE(notice.onMainQueue);
  }
  EXPECT_EQ(notices[0].userInfo, (json{{"setId", "a-set"}, {"switchRequestId", 1u}}));
  EXPECT_EQ(notices[1].userInfo, (json{{"setId", "b-set"}, {"switchRequestId", 2u}}));
  // Reads the id back from the JSON, so the posted payload and the function that parses it are
  // checked against each other.
  EXPECT_EQ(SetSwitchNotificationPayload::switchRequestId(&*notices[1].userInfo), 2u);
}

TEST_F(SetManagerWorld, SwitchingToTheCurrentSetStillIssuesAnIdRewritesTheSettingAndAnnounces) {
  insertSetRows("('a-set', 'Main', 100)");
  // Current by the trimmed reading, yet not stored exactly as the switch stores it.
  db.defaults().setString(kCurrentSetIdKey, " a-set\n");

  CaptureStdout();
  EXPECT_EQ(switchTo("a-set"), 1u);
  EXPECT_EQ(setting(std::string(kCurrentSetIdKey)), "a-set");
  // A repeated switch is not skipped: it gets its own id, log line and notice, so a caller waiting
  // for that id has something to wait for.
  EXPECT_EQ(switchTo("a-set"), 2u);
  const std::string output = GetCapturedStdout();

  EXPECT_EQ(setting(std::string(kCurrentSetIdKey)), "a-set");
  EXPECT_EQ(output,
            ".startup - \u2139\uFE0F [Sets] switchToSet persisted currentSetId=a-set synchronize=true\n"
            ".startup - \u2139\uFE0F [Sets] switchToSet persisted currentSetId=a-set synchronize=true\n");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].userInfo, (json{{"setId", "a-set"}, {"switchRequestId", 2u}}));
}

TEST_F(SetManagerWorld, ASwitchIsAnnouncedOnlyAfterTheSettingIsStored) {
  insertSetRows("('a-set', 'Main', 100)");
  std::optional<std::string> storedWhenAnnounced;
  auto watch = center.addObserver(std::string(quorvelCurrentSetChanged), [&](const platform::Notification&) {
    // Read inside the callback. If the notice were posted first, this would still be empty, as no
    // Set was current before.
    storedWhenAnnounced = SetManager::currentSetId(db.defaults());
  });
  switchTo("a-set");
  EXPECT_EQ(storedWhenAnnounced, "a-set");
}

TEST_F(SetManagerWorld, ASwitchCompletedByTheSourceCoordinatorCanBeAwaited) {
  insertSetRows("('a-set', 'Main', 100), ('b-set', 'Work', 200)");
  SetSwitchAwaiter awaiter(main, center, clock);
  // A stand-in for the source coordinator: it finishes every switch it is told about.
  auto coordinator = center.addObserver(
      std::string(quorvelCurrentSetChanged), main.executor(),
      [&](const platform::Notification& notification) {
        // The id is taken from the notice, so the completion belongs to this very switch even when
        // several are under way.
        const std::uint64_t requestId = SetSwitchNotificationPayload::switchRequestId(notification);
        awaiter.recordCompletion(requestId);
        center.post(quorvelCurrentSetDidFinishSwitch,
                    SetSwitchNotificationPayload::userInfo(SetSwitchNotificationPayload::setId(notification),
                                                           requestId));
      });

  // The lambda is called at once and its coroutine refers to what it captured. The temporary
  // lambda lives until the end of this whole expression, so until run has returned, and the
  // references stay valid.
  const bool completed = run([&]() -> asio::awaitable<bool> {
    // Made before the co_await: a temporary text inside it would be destroyed twice by g++ 12.
    auto switching = manager.switchToSet("b-set");
    // An awaitable can be moved but not copied, so awaiting a named one needs std::move.
    const std::uint64_t requestId = co_await std::move(switching);
    // Gives true only when the completion recorded by the coordinator has the id that the switch
    // returned.
    co_return co_await awaiter.waitForCompletion(requestId);
  }());

  EXPECT_TRUE(completed);
  EXPECT_EQ(SetManager::currentSetId(db.defaults()), "b-set");
}

// A counter value and the request id that must follow it.
struct RequestIdCase {
  std::uint64_t counter;
  std::uint64_t next;
};

void PrintTo(const RequestIdCase& c, std::ostream* os) { *os << c.counter << " -> " << c.next; }

// Needs no database or queues, because requestIdAfter is static and depends on its argument alone.
class SetManagerRequestIds : public testing::TestWithParam<RequestIdCase> {};

TEST_P(SetManagerRequestIds, CountUpAndWrapToOneNeverZero) {
  EXPECT_EQ(SetManager::requestIdAfter(GetParam().counter), GetParam().next);
}

// Adding one to the largest 64-bit value would give 0, the answer that marks a refused switch, so
// the count goes on at 1 instead. The case just below the limit shows that the largest value
// itself is still used.
INSTANTIATE_TEST_SUITE_P(SetManager, SetManagerRequestIds,
                         testing::Values(RequestIdCase{0, 1}, RequestIdCase{1, 2},
                                         RequestIdCase{std::numeric_limits<std::uint64_t>::max() - 1,
                                                       std::numeric_limits<std::uint64_t>::max()},
                                         RequestIdCase{std::numeric_limits<std::uint64_t>::max(), 1}));

// ---- The Browser Clips source ------------------------------------------------------------------

TEST_F(SetManagerWorld, EnsureBrowserSourceLeavesAnyRowThatHoldsTheNamespaceAsItIs) {
  insertSetRows("('a-set', 'Main', 100)");
  db.onWriteQueue([&] {
    // Neither row is what the manager would create: the first is inactive with an empty config,
    // the second has another type. The namespace alone decides, so both block a new row.
    db->executeSQL(
        "INSERT INTO sources (type, namespace, set_id, display_name, config, is_active, last_active) VALUES "
        "('chrome', 'browser-clips:a-set', 'a-set', 'Old', '{}', 0, 5),"
        "('obsidian', 'browser-clips:b-set', 'b-set', 'Vault', NULL, 1, 5);");
  });
  const std::string before = sourceRows();

  run(SetManager::ensureBrowserSourceExists(db.db(), "a-set", "/elsewhere"));
  run(SetManager::ensureBrowserSourceExists(db.db(), "b-set", "/elsewhere"));

  // The comparison covers the columns listed by sourceRows; last_active is not among them.
  EXPECT_EQ(sourceRows(), before);
}

TEST_F(SetManagerWorld, EnsureBrowserSourceCreatesAnActiveRowForASetWithout) {
  insertSetRows("('a-set', 'Main', 100)");
  // The function is static and takes the database and folder as arguments, so it works for a Set
  // row that was not made by this manager.
  run(SetManager::ensureBrowserSourceExists(db.db(), "a-set", "/clips"));
  EXPECT_EQ(sourceRows(), "chrome|browser-clips:a-set|a-set|Browser Clips|{\"clipFolder\":\"/clips\"}|1|0");
}

TEST_F(SetManagerWorld, AFailedBrowserSourceWriteIsLoggedAndNotReported) {
  insertSetRows("('a-set', 'Main', 100)");

  CaptureStdout();
  // A folder name that is not UTF-8 cannot be stored in the configuration.
  run(SetManager::ensureBrowserSourceExists(db.db(), "a-set", fs::path("/clips/\xff")));
  const std::string output = GetCapturedStdout();

  EXPECT_EQ(sourceRows(), "");
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  // The reason after the colon is left open, as its wording comes from elsewhere.
  EXPECT_EQ(output.rfind(".sources - \u274C Failed ensuring Browser source for Set a-set: ", 0), 0u)
      << output;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
