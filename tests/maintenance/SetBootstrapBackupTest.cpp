// The safety backup the Set bootstrap makes before its one-time migration, made by the real backup
// manager into the Backups folder beside the test's database, with an in-memory keychain. The main
// queue, the database's queues, both managers and the clock run on one manual executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/BuildInfo.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "maintenance/BackupFormat.h"
#include "maintenance/BackupManager.h"
#include "maintenance/BackupSecretsKey.h"
#include "maintenance/SetsSafetyBackups.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2025-03-04 05:06:07.089 UTC.
const system_clock::time_point kStart =
    std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + 5h + 6min + 7s + 89ms;
// The folder name is the clock's start time in UTC to the second: 05:06:07.089 on 4 March 2025
// gives 20250304_050607, with the milliseconds dropped.
constexpr const char* kStartFolder = "20250304_050607.quorvelbackup";
constexpr std::string_view kNote = "Automatic backup before Sets migration";

// Keeps each alert and drops its choice handler uncalled, so a bootstrap that waited for an answer
// would never finish.
struct RecordingAlerts : AlertPresenter {
  void present(const Alert& alert, ChoiceHandler) override { shown.push_back(alert); }
  std::vector<Alert> shown;
};

// The queues and the clock come from the base class, which is built before the members; the
// database member needs that, since its options are taken from there.
class SetBootstrapBackupTest : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  SetBootstrapBackupTest()
      : db(databaseOptions()),
        openRouterStore(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain) {
    // Set before any backup is made, because the expected folder name is derived from this time.
    clock.setWallNow(kStart);
    BackupManager::Options options;
    options.defaults = &db.defaults();
    // A null suite: these backups have no older settings file to read from.
    options.openLegacySuite = [] { return std::unique_ptr<platform::UserDefaults>(); };
    options.keychain = &keychain;
    options.openRouterKeychain = &openRouterStore;
    options.clock = &clock;
    options.buildInfo = &buildInfo;
    // No Backups folder is given: the program's own, beside the database file, is used.
    options.utilityExecutor = manual.executor();
    backups = std::make_unique<BackupManager>(db.db(), std::move(options));
  }

  // One process's bootstrap to its end.
  void bootstrap() {
    // Each call builds a new manager over the same database, settings and backup manager, so a
    // second call sees only what the first one stored, as a later process would.
    SetManager::Options options = managerOptions([this] { return db.dir().path() / "WebClips"; });
    options.safetyBackups = setsSafetyBackups(*backups);
    options.alertPresenter = &alerts;
    options.publicDemo = SetManager::PublicDemoLibrary{};
    SetManager manager(db.db(), std::move(options));
    bool finished = false;
    // The coroutine refers to the manager and the flag on this stack frame, so it has to be
    // finished before the function returns.
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      auto run = manager.bootstrapIfNeeded();
      co_await std::move(run);
      finished = true;
    });
    // Drains the manual executor on this thread. If it runs idle with the flag still false, the
    // bootstrap is waiting for something that will not come.
    manual.runUntilIdle();
    if (!finished) {
      ADD_FAILURE() << "the bootstrap did not finish";
      // Returning would destroy locals that the suspended coroutine still refers to, so the
      // process ends here, after the failure has been recorded.
      std::abort();
    }
  }

  fs::path backupsFolder() const { return db.folder() / "Backups"; }

  // The backup manager is given pointers to the members above it, so it is declared after them and
  // destroyed before them.
  testing_support::TestDatabase db;
  platform::InMemoryKeychain keychain;
  KeychainHelper openRouterStore;
  BuildInfo buildInfo{BuildInfo::Values{{"CFBundleIdentifier", "ch.halvenor.Quorvel"},
                                        {"CFBundleShortVersionString", "4.5.6"}}};
  std::unique_ptr<BackupManager> backups;
  RecordingAlerts alerts;
};

TEST_F(SetBootstrapBackupTest, AFreshInstallGetsOneSafetyBackupAndAnInterruptedMigrationNoSecond) {
  bootstrap();
  ASSERT_EQ(testing_support::sortedEntryNames(backupsFolder()), std::vector<std::string>{kStartFolder});
  const fs::path folder = backupsFolder() / kStartFolder;
  // The whole listing is compared, so an extra file left in the backup fails the test just as a
  // missing one does.
  EXPECT_EQ(testing_support::sortedEntryNames(folder),
            (std::vector<std::string>{"keychain.json", "manifest.json", "sources.db", "user-defaults.json"}));
  const json manifest = json::parse(platform::readWholeFile(folder / "manifest.json"));
  EXPECT_EQ(manifest["backupKind"], "safety");
  EXPECT_EQ(manifest["note"], kNote);
  EXPECT_EQ(manifest["included"]["openRouterApiKey"], false);
  EXPECT_TRUE(alerts.shown.empty());
  // Nothing to seal, so the keychain was never written.
  EXPECT_EQ(keychain.itemCount(), 0u);
  EXPECT_TRUE(db.defaults().boolean("dataSets.didMigrateToSets.v1"));

  // A later process whose migration has not been recorded as done finds the backup and makes none.
  db.defaults().setBool("dataSets.didMigrateToSets.v1", false);
  // Moves the clock so that a second backup would get a name of its own, 20250304_060607, and show
  // up in the listing instead of sharing the first one's name.
  clock.advance(1h);
  bootstrap();
  EXPECT_EQ(testing_support::sortedEntryNames(backupsFolder()), std::vector<std::string>{kStartFolder});
  EXPECT_TRUE(db.defaults().boolean("dataSets.didMigrateToSets.v1"));
}

TEST_F(SetBootstrapBackupTest, ABackupsPathTakenByAFileShowsTheAlertAndTheMigrationGoesOn) {
  // The temporary stream closes at the end of the statement, so a regular file already holds the
  // path when the bootstrap tries to use it as a folder.
  std::ofstream(backupsFolder()) << "not a folder";
  db.onWriteQueue([&] {
    // A source that belongs to no Set, which gives the migration something to change and the test
    // a way to see that it ran.
    db->executeSQLThrowing(
        "INSERT INTO sources (id, type, namespace, set_id, is_active) VALUES (1, 'folder', '/notes', NULL, "
        "1)",
        "test.setup");
  });

  bootstrap();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown[0].title, "Automatic backup failed");
  EXPECT_EQ(alerts.shown[0].message,
            "tessaro could not create a safety backup before migrating to Sets. Migration will continue, but "
            "it\u2019s recommended to create a manual backup after launch.");
  EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(fs::is_regular_file(backupsFolder()));
  EXPECT_TRUE(db.defaults().boolean("dataSets.didMigrateToSets.v1"));
  // COALESCE turns a missing Set into empty text, so any other answer means the source was given
  // one despite the failed backup.
  EXPECT_NE(testing_support::queryText(db.file(), "SELECT COALESCE(set_id, '') FROM sources WHERE id = 1"),
            "");
}

TEST_F(SetBootstrapBackupTest, FeedbinPasswordsAreSealedAndTheSettingsCopyHoldsNoOpenRouterKey) {
  // The second value is the account name: the password is saved under the same text below, and the
  // backup has to list it under that name.
  const FeedbinSourceConfig config{"reader@example.com", "feedbin:reader@example.com",
                                   FeedbinRefreshInterval::hourly, std::nullopt};
  db.onWriteQueue([&] {
    // The Set has to exist first, because the source is registered into it by this id.
    db->executeSQLThrowing("INSERT INTO sets (id, name, created_at) VALUES ('main-id', 'Main', 10)",
                           "test.setup");
    ASSERT_TRUE(
        db->sources().registerFeedbinSource("Feedbin", "feedbin:reader", "main-id", config).isCreated());
  });
  FeedbinCredentialsStore(keychain).savePassword("plain password", "feedbin:reader@example.com");
  // A plain key in the settings, with its inclusion switched on below, is the case where a
  // straight copy of the settings would carry the key along.
  db.defaults().setString("openrouterApiKey", "sk-or-plain-text");
  db.defaults().setBool("backupIncludeOpenRouterApiKey", true);

  bootstrap();
  ASSERT_EQ(testing_support::sortedEntryNames(backupsFolder()), std::vector<std::string>{kStartFolder});
  const fs::path folder = backupsFolder() / kStartFolder;
  const json manifest = json::parse(platform::readWholeFile(folder / "manifest.json"));
  EXPECT_EQ(manifest["included"]["openRouterApiKey"], true);

  // The raw text is kept beside the parsed form, so the plain password can be looked for anywhere
  // in the file and not just in the expected field.
  const std::string keychainText = platform::readWholeFile(folder / "keychain.json");
  const json payload = json::parse(keychainText);
  EXPECT_EQ(payload["version"], 2);
  ASSERT_EQ(payload["items"].size(), 1u);
  EXPECT_EQ(payload["items"][0]["account"], "feedbin:reader@example.com");
  EXPECT_EQ(keychainText.find("plain password"), std::string::npos);
  // The test never stored this item; it exists because the backup had a password to seal, unlike
  // in the first test, where the keychain stays empty.
  const auto key =
      keychain.copyPassword(BackupSecretsKey::kKeychainService, BackupSecretsKey::kKeychainAccount);
  ASSERT_TRUE(key.data);
  const auto box = platform::base64Decode(payload["items"][0]["password"].get<std::string>());
  ASSERT_TRUE(box);
  // Both the stored key and the sealed password are base64 text and are decoded before opening.
  // Getting the password back shows that the item can be restored with the key in this keychain.
  EXPECT_EQ(platform::AesGcm::open(*platform::base64Decode(*key.data), *box), "plain password");

  const std::string settingsText = platform::readWholeFile(folder / "user-defaults.json");
  // The search is case-sensitive, so the backupIncludeOpenRouterApiKey setting, with its capital O
  // and R, does not match. The next check looks for the key's value, in case it was copied under
  // another name.
  EXPECT_EQ(settingsText.find("openrouterApiKey"), std::string::npos);
  EXPECT_EQ(settingsText.find("sk-or-plain-text"), std::string::npos);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
