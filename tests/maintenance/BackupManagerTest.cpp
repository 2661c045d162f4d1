// Making and listing backups over a real database file, real folders and an in-memory keychain. The
// main queue, the database's queues, the utility executor and the clock all run on one manual
// executor that the test thread drives.
#include "maintenance/BackupManager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/PlatformError.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/shell/BuildInfo.h"
#include "database/DatabaseMaintenance.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "maintenance/BackupFormat.h"
#include "maintenance/BackupSecretsKey.h"
#include "maintenance/BackupTestSupport.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"
#include "support/FailingFileReads.h"
#include "support/KilledChild.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::system_clock;
using testing_support::queryText;
using testing_support::TestDatabase;
using BackupInfo = BackupManager::BackupInfo;
using namespace std::chrono_literals;

using testing_support::BackupWorld;
using testing_support::kStart;
using testing_support::kStartFolder;
using testing_support::readJson;
using testing_support::Running;

// Inherits the database, folders, keychain, clock and manager from BackupWorld, so tests name them
// directly. start() hands back a running backup that moves on as the manual executor is driven;
// finish() and failedBackup() give its result or its error, and backup() does both steps at once.
// The clock stands still until a test advances it, so two backups in a row need an advance()
// between them to get different folder names. Table tests build a BackupWorld for each row
// instead.
class BackupManagerTest : public testing::Test, public BackupWorld {};

// ---- A backup and its four files ----------------------------------------------------------------------

TEST_F(BackupManagerTest, FreshDatabaseGivesAStampedFolderWithTheFourFilesWrittenInOrder) {
  auto running = start(false, "Automatic backup before restoring older backup", BackupKind::safety);
  const fs::path folder = backups / kStartFolder;
  // The folder's files after each step of the executor, whenever they changed.
  std::vector<std::vector<std::string>> seen;
  // The predicate answers false every time, so it never stops the run early and serves to look at
  // the folder between steps. Equal listings in a row are recorded once, which leaves the order in
  // which the files appeared.
  manual.runUntil([&] {
    std::vector<std::string> now = testing_support::sortedEntryNames(folder);
    if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
    return false;
  });
  const BackupInfo info = finish(running);

  // The manifest must come last. A folder without one is not listed and counts as cut short, so a
  // manifest written earlier would make a half-made backup look complete.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                      {"sources.db"},
                      {"sources.db", "user-defaults.json"},
                      {"keychain.json", "sources.db", "user-defaults.json"},
                      {"keychain.json", "manifest.json", "sources.db", "user-defaults.json"},
                  }));
  EXPECT_EQ(info.folderName, kStartFolder);
  EXPECT_EQ(info.id(), kStartFolder);
  EXPECT_EQ(info.url, folder);
  EXPECT_EQ(testing_support::sortedEntryNames(backups), std::vector<std::string>{kStartFolder});

  // The copy is a database of its own at the current schema version.
  EXPECT_EQ(queryText(folder / "sources.db", "PRAGMA user_version"), "5");
  EXPECT_EQ(queryText(folder / "sources.db", "PRAGMA integrity_check"), "ok");

  const json manifest = readJson(folder / "manifest.json");
  // The numbers of sources and sets are queried from the live database, so the test does not
  // depend on which rows a fresh library starts with.
  EXPECT_EQ(manifest,
            (json{{"version", 1},
                  {"createdAt", "2025-03-04T05:06:07.089Z"},
                  {"appVersion", "4.5.6"},
                  {"included",
                   {{"database", true},
                    {"userDefaults", true},
                    {"openRouterApiKey", false},
                    {"feedbinKeychain", true}}},
                  {"aiOperationalMode", "online"},
                  {"totalItems", 0},
                  {"totalSources", std::stoll(queryText(db.file(), "SELECT COUNT(*) FROM sources"))},
                  {"totalSets", std::stoll(queryText(db.file(), "SELECT COUNT(*) FROM sets"))},
                  {"note", "Automatic backup before restoring older backup"},
                  {"backupKind", "safety"}}));
  // Compact, as the other files of the format.
  EXPECT_EQ(platform::readWholeFile(folder / "manifest.json").find('\n'), std::string::npos);
  // The result handed to the caller must equal what stands on disk, or a backup would look
  // different after the next listing.
  EXPECT_EQ(info.manifest, BackupManifest::fromJson(manifest));

  EXPECT_EQ(readJson(folder / "keychain.json"),
            json::parse(R"({"version":2,"service":"qiv.quorvel.feedbin","items":[]})"));
  // Nothing to seal: the keychain was not written at all.
  EXPECT_EQ(keychain.itemCount(), 0u);

  EXPECT_EQ(manager->listBackups(), std::vector<BackupInfo>{info});
}

TEST_F(BackupManagerTest, TheCopyHoldsTheLibraryAndTheManifestCountsIt) {
  // Three items go in and one of them is then marked deleted. That lets the checks below tell a
  // copy of the whole table from a count of what the user still has.
  exec(
      "INSERT INTO sets (id, name) VALUES ('set-a', 'A'), ('set-b', 'B');"
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
      "(1, 'folder', '/notes', 'set-a', 'Notes', 1), (2, 'folder', '/more', 'set-b', 'More', 1);"
      "INSERT INTO items (source_id, item_id, display_name, content) VALUES "
      "(1, 'a.md', 'a', 'alpha'), (1, 'b.md', 'b', 'beta'), (2, 'c.md', 'c', 'gamma');"
      "UPDATE items SET deleted = 1 WHERE item_id = 'c.md';");
  db.defaults().setString("aiOperationalMode", "mixed");

  const BackupInfo info = backup(true, std::nullopt, BackupKind::manual);
  const fs::path copy = info.url / "sources.db";
  // The copy keeps c.md although it is marked deleted: the backup is of the whole database, not of
  // the visible items.
  EXPECT_EQ(
      queryText(
          copy,
          "SELECT group_concat(item_id || '=' || content, ',') FROM (SELECT * FROM items ORDER BY item_id)"),
      "a.md=alpha,b.md=beta,c.md=gamma");
  EXPECT_EQ(queryText(copy, "SELECT group_concat(id, ',') FROM (SELECT id FROM sets ORDER BY id)"),
            "set-a,set-b");
  // A self-contained file: no journal or shared-memory files beside it.
  EXPECT_EQ(testing_support::sortedEntryNames(info.url),
            (std::vector<std::string>{"keychain.json", "manifest.json", "sources.db", "user-defaults.json"}));

  // Two and not three, because the manifest's count leaves out c.md, which the copy above still
  // holds.
  EXPECT_EQ(info.manifest.totalItems, 2);
  EXPECT_EQ(info.manifest.totalSources, std::stoll(queryText(db.file(), "SELECT COUNT(*) FROM sources")));
  EXPECT_EQ(info.manifest.totalSets, 2);
  EXPECT_EQ(info.manifest.aiOperationalMode, "mixed");
  // The flag records that the key was asked for. No key was stored in this test, so it does not
  // mean that the payload has one.
  EXPECT_TRUE(info.manifest.included.openRouterApiKey);
  EXPECT_EQ(info.manifest.note, std::nullopt);
  EXPECT_EQ(info.manifest.backupKind, BackupKind::manual);
  const json manifest = readJson(info.url / "manifest.json");
  EXPECT_FALSE(manifest.contains("note"));
}

TEST_F(BackupManagerTest, SettingsExportIsTheStoredDomainWithoutTheLegacyOpenRouterKeyAndReadsBackEqual) {
  platform::UserDefaults& defaults = db.defaults();
  // A registered default is a fallback and not a stored value. Exporting it would turn it into a
  // stored one on restore, and later changes of the default would no longer reach the user.
  defaults.registerDefaults({{"registered.only", true}});
  defaults.setString("appearance.dateFormat", "iso");
  defaults.setBool("analytics_opted_out", true);
  defaults.setInteger("webServerPort", 3);
  defaults.setDouble("ratio", 2.5);
  defaults.setDate("dbMaintenance.lastFullVacuumAt", kStart);
  defaults.setData("blob", {0, 1, 254, 255});
  // Mixes plain text, base64 text and null in one array, so that the export has to treat elements
  // one by one.
  defaults.setObject("mixed", json::array({"text", platform::base64Encode({7, 8}), nullptr, "end"}));
  defaults.setObject("nested",
                     json{{"z", json::array({1, "two"})}, {"a", json{{"deep", nullptr}, {"x", 1}}}});
  defaults.setString("openrouterApiKey", "sk-or-plain-text");

  const BackupInfo info = backup();
  const std::string text = platform::readWholeFile(info.url / "user-defaults.json");
  const json payload = json::parse(text);
  // Starts from the store's own raw values, so the expectation follows the forms in which the
  // store keeps dates and data. The changes after it are the legacy key taken out and the nulls
  // dropped.
  json expected = defaults.storedValues();
  expected.erase("openrouterApiKey");
  // JSON null is not a value a setting can hold: it is dropped, also from arrays.
  expected["mixed"] = json::array({"text", platform::base64Encode({7, 8}), "end"});
  expected["nested"]["a"].erase("deep");
  EXPECT_EQ(payload, (json{{"version", 1}, {"domain", "ch.halvenor.Quorvel"}, {"values", expected}}));
  const BackupUserDefaultsPayload readBack = BackupFormat::readUserDefaultsPayload(info.url);
  EXPECT_EQ(readBack, (BackupUserDefaultsPayload{1, "ch.halvenor.Quorvel", expected}));
  // Back in a store, the typed reads give what was stored.
  platform::UserDefaults restored(db.dir().path() / "restored.json");
  // Goes through the untyped setter, as the values come from the file. The typed reads below then
  // prove that no type was lost on the way out and back.
  for (const auto& [key, value] : readBack.values.items()) restored.setObject(key, value);
  EXPECT_EQ(restored.date("dbMaintenance.lastFullVacuumAt"), defaults.date("dbMaintenance.lastFullVacuumAt"));
  EXPECT_EQ(restored.data("blob"), (std::vector<std::uint8_t>{0, 1, 254, 255}));
  EXPECT_EQ(restored.doubleValue("ratio"), 2.5);
  EXPECT_EQ(restored.integer("webServerPort"), 3);
  EXPECT_TRUE(restored.boolean("analytics_opted_out"));
  // Keys sorted inside nested objects too.
  EXPECT_LT(text.find("\"a\": {"), text.find("\"z\": ["));
  // Without note and kind the manifest holds neither key.
  const json manifest = readJson(info.url / "manifest.json");
  EXPECT_FALSE(manifest.contains("note"));
  EXPECT_FALSE(manifest.contains("backupKind"));
  // Searches the raw text and not the parsed values, so neither the name nor the secret can hide
  // at another depth.
  EXPECT_EQ(text.find("openrouterApiKey"), std::string::npos);
  EXPECT_EQ(text.find("sk-or-plain-text"), std::string::npos);
  EXPECT_FALSE(payload["values"].contains("registered.only"));
  // Pretty-printed with keys sorted.
  EXPECT_NE(text.find("\n  \"domain\""), std::string::npos);
  // Compares positions in the text because a parsed object could not show the order: domain,
  // values and version are alphabetical, as are the two settings below.
  EXPECT_LT(text.find("\"domain\""), text.find("\"values\""));
  EXPECT_LT(text.find("\"values\""), text.find("\"version\""));
  EXPECT_LT(text.find("\"analytics_opted_out\""), text.find("\"appearance.dateFormat\""));
}

TEST_F(BackupManagerTest, ABuildWithoutIdentifierOrVersionUsesTheFallbackDomainAndNoAppVersion) {
  // With no identifier and no version in the build, the domain falls back to a fixed name, while
  // the version has no fallback and its key is left out of the manifest.
  buildInfo = BuildInfo(BuildInfo::Values{});
  rebuildManager();
  const BackupInfo info = backup();
  EXPECT_EQ(readJson(info.url / "user-defaults.json")["domain"], "ch.halvenor.Quorvel");
  EXPECT_EQ(info.manifest.appVersion, std::nullopt);
  EXPECT_FALSE(readJson(info.url / "manifest.json").contains("appVersion"));

  // The second backup needs a second of its own. On a clock that stands still its name would be
  // taken and it would wait.
  clock.advance(1s);
  buildInfo = BuildInfo(BuildInfo::Values{{"CFBundleIdentifier", "org.example.Other"}});
  rebuildManager();
  EXPECT_EQ(readJson(backup().url / "user-defaults.json")["domain"], "org.example.Other");
}

// ---- Credentials ---------------------------------------------------------------------------------------

TEST_F(BackupManagerTest, FeedbinPasswordsAreSealedAndSourcesWithoutAPasswordAreLeftOut) {
  exec(
      "INSERT INTO sets (id, name) VALUES ('set-a', 'A'), ('set-b', 'B');"
      "INSERT INTO sources (type, namespace, set_id, display_name, is_active) VALUES "
      "('folder', '/notes', 'set-a', 'Notes', 1);");
  // The four sources cover the ways a password can turn out: two are stored as text, one is
  // missing and one is not text. The folder source above has no credentials and must not appear
  // either.
  addFeedbinSource("feedbin:one", "set-a", "feedbin:one@example.com", "first password");
  addFeedbinSource("feedbin:two", "set-b", "feedbin:two@example.com", "second password");
  addFeedbinSource("feedbin:gone", "set-a", "feedbin:gone@example.com", std::nullopt);
  // A password that is not text cannot be restored as one.
  addFeedbinSource("feedbin:bytes", "set-b", "feedbin:bytes@example.com", std::nullopt);
  // These two bytes are not valid UTF-8, so they cannot go into a JSON string. The length is
  // passed along so that the string holds exactly these bytes. The item is left out and the backup
  // still succeeds.
  keychain.addPassword("qiv.quorvel.feedbin", "feedbin:bytes@example.com", std::string("\xff\xfe", 2));

  const BackupInfo info = backup();
  const std::string text = platform::readWholeFile(info.url / "keychain.json");
  const json payload = json::parse(text);
  EXPECT_EQ(payload["version"], 2);
  EXPECT_EQ(payload["service"], "qiv.quorvel.feedbin");
  EXPECT_FALSE(payload.contains("openRouterApiKey"));
  // Asserted, not merely expected, because the checks below would say little about a list of the
  // wrong length.
  ASSERT_EQ(payload["items"].size(), 2u);
  std::vector<std::pair<std::string, std::string>> opened;
  for (const json& item : payload["items"]) {
    EXPECT_NE(item["password"], "first password");
    EXPECT_NE(item["password"], "second password");
    opened.emplace_back(item["account"].get<std::string>(),
                        unseal(item["password"]).value_or("<unopenable>"));
  }
  // The order of the items is not part of what is promised here, so both sides are compared
  // sorted.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, std::string>>{
                        {"feedbin:one@example.com", "first password"},
                        {"feedbin:two@example.com", "second password"}}));
  EXPECT_EQ(text.find("password\":\"first"), std::string::npos);
  // The key is 32 bytes kept only in the keychain.
  ASSERT_TRUE(secretsKey());
  EXPECT_EQ(secretsKey()->size(), 32u);
  EXPECT_EQ(std::string(info.manifest.createdAt), "2025-03-04T05:06:07.089Z");

  // The next backup seals with the same key.
  const auto firstKey = secretsKey();
  clock.advance(1s);
  const json second = readJson(backup().url / "keychain.json");
  // The key is made once and then reused. A second backup that replaced it would leave the
  // passwords of the first one impossible to open.
  EXPECT_EQ(secretsKey(), firstKey);
  ASSERT_EQ(second["items"].size(), 2u);
  EXPECT_TRUE(unseal(second["items"][0]["password"]));
}

TEST_F(BackupManagerTest, TwoSourcesSharingAnAccountGiveTwoItems) {
  // The password is stored for the account and not for the source, so the second source finds it
  // without storing one itself. The payload has one item per source, which is why the account
  // appears twice.
  addFeedbinSource("feedbin:a", "set-a", "feedbin:shared@example.com", "shared password");
  addFeedbinSource("feedbin:b", "set-b", "feedbin:shared@example.com", std::nullopt);
  const json payload = readJson(backup().url / "keychain.json");
  ASSERT_EQ(payload["items"].size(), 2u);
  for (const json& item : payload["items"]) {
    EXPECT_EQ(item["account"], "feedbin:shared@example.com");
    EXPECT_EQ(unseal(item["password"]), "shared password");
  }
}

struct OpenRouterCase {
  const char* name;
  // What the caller asks for; the manifest's flag follows this even when no key is found.
  bool include;
  std::optional<std::string> keychainKey;
  std::optional<std::string> defaultsKey;
  std::optional<std::string> legacySuiteKey;
  // False makes the legacy suite impossible to open, which must count as having no key there and
  // not fail the backup.
  bool legacySuiteOpens;
  // The trimmed key that the backup must hold, or nothing when it must not hold one.
  std::optional<std::string> expected;
};

TEST(BackupManagerOpenRouterKey, TheFirstNonBlankCandidateGoesInTrimmedAndSealedWhenAskedFor) {
  // The search goes from the keychain to the settings and then to the legacy suite, and a
  // candidate of nothing but white space is passed over. With " \n " in the keychain and
  // "\tsk-defaults" in the settings, the second wins and is sealed as "sk-defaults". Not asking
  // ends the search before it starts, even with a key in each place.
  const std::vector<OpenRouterCase> cases = {
      {"asked, no key anywhere", true, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
      {"asked, only in the legacy suite", true, std::nullopt, std::nullopt, "  sk-legacy \n", true,
       "sk-legacy"},
      {"asked, keychain first", true, " sk-keychain ", "sk-defaults", "sk-legacy", true, "sk-keychain"},
      {"asked, blank keychain", true, " \n ", "\tsk-defaults", "sk-legacy", true, "sk-defaults"},
      {"asked, blank settings", true, std::nullopt, "   ", "sk-legacy", true, "sk-legacy"},
      {"asked, suite cannot be opened", true, std::nullopt, std::nullopt, "sk-legacy", false, std::nullopt},
      {"not asked", false, "sk-keychain", "sk-defaults", "sk-legacy", true, std::nullopt},
  };
  for (const OpenRouterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row, because keys left in the keychain or the settings by one row would
    // change the answer of the next.
    BackupWorld world;
    if (c.keychainKey)
      world.openRouterStore.storePassword(*c.keychainKey, OpenRouterAPIKeyStore::kKeychainAccount);
    if (c.defaultsKey) world.db.defaults().setString("openrouterApiKey", *c.defaultsKey);
    if (c.legacySuiteKey) world.legacySuite.setString("openrouterApiKey", *c.legacySuiteKey);
    world.legacySuiteOpens = c.legacySuiteOpens;
    // Counted after the row's own key is stored, so that an increase can come only from the backup
    // itself.
    const std::size_t keychainItemsBefore = world.keychain.itemCount();

    const BackupInfo info = world.backup(c.include);
    const json payload = readJson(info.url / "keychain.json");
    EXPECT_EQ(info.manifest.included.openRouterApiKey, c.include);
    EXPECT_EQ(readJson(info.url / "manifest.json")["included"]["openRouterApiKey"], c.include);
    EXPECT_EQ(payload.contains("openRouterApiKey"), c.expected.has_value());
    if (c.expected) {
      // Compared with the plain text first, since a payload that simply held the key unsealed must
      // not pass.
      EXPECT_NE(payload["openRouterApiKey"], *c.expected);
      EXPECT_EQ(world.unseal(payload["openRouterApiKey"]), c.expected);
    } else {
      // Nothing sealed: no secrets key was made.
      EXPECT_EQ(world.keychain.itemCount(), keychainItemsBefore);
      EXPECT_EQ(world.secretsKey(), std::nullopt);
    }
    const std::string settings = platform::readWholeFile(info.url / "user-defaults.json");
    EXPECT_EQ(settings.find("openrouterApiKey"), std::string::npos);
    // The key's plain text is nowhere in the backup's JSON files.
    for (const char* file : {"keychain.json", "user-defaults.json", "manifest.json"}) {
      // The prefix is common to the keys in the table, so one search catches the trimmed and the
      // untrimmed form.
      EXPECT_EQ(platform::readWholeFile(info.url / file).find("sk-"), std::string::npos) << file;
    }
  }
}

// ---- Failures ------------------------------------------------------------------------------------------

TEST(BackupManagerFailure, AFailingStepRemovesItsFolderAndLeavesOtherBackupsAlone) {
  struct Case {
    const char* name;
    // The file whose appearance lets the obstacle in, and the obstacle: a folder of that name.
    std::optional<std::string> after;
    // Used only together with after: the folder of this name is created once that file has
    // appeared.
    std::optional<std::string> blockedName;
    // Prepares the fault before the backup starts. It is null in the rows that use an obstacle
    // instead, so it is tested before the call.
    std::function<void(BackupWorld&)> arrange;
    std::function<void(std::exception_ptr)> checkError;
  };
  const auto expectSystemError = [](std::exception_ptr error) {
    EXPECT_THROW(std::rethrow_exception(error), std::system_error);
  };
  const auto expectKeychainStatus = [](platform::KeychainStatus status) {
    // Captures the status by value, because the returned check runs long after this call has
    // ended.
    return [status](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const KeychainHelperError& keychainError) {
        EXPECT_EQ(keychainError.kind(), KeychainHelperErrorKind::unexpectedStatus);
        EXPECT_EQ(keychainError.status(), status);
      } catch (...) {
        ADD_FAILURE() << "not a keychain error";
      }
    };
  };
  // Gives the backup something to seal. Without a secret it would not make a secrets key, the
  // keychain would not be written, and its refusal would go unnoticed.
  const auto legacyKeyToSeal = [](BackupWorld& world) {
    world.legacySuite.setString("openrouterApiKey", "  sk-x \n");
  };
  const std::vector<Case> cases = {
      {"database copy fails", std::nullopt, std::nullopt,
       [](BackupWorld& world) {
         // Replaces the step of SQLite's backup with one that reports an I/O error at once, so the
         // copy itself fails and no other file is reached.
         world.db.db().backupStepForTesting_ = [](sqlite3_backup*, int) { return SQLITE_IOERR; };
       },
       [](std::exception_ptr error) { EXPECT_THROW(std::rethrow_exception(error), DatabaseBackupError); }},
      {"settings file's path taken by a folder", "sources.db", "user-defaults.json", nullptr,
       expectSystemError},
      {"credentials file's path taken by a folder", "user-defaults.json", "keychain.json", nullptr,
       expectSystemError},
      {"manifest's path taken by a folder", "keychain.json", "manifest.json", nullptr, expectSystemError},
      {"no Secret Service to keep the secrets key", std::nullopt, std::nullopt,
       [&](BackupWorld& world) {
         legacyKeyToSeal(world);
         world.keychain.setAvailable(false);
       },
       expectKeychainStatus(platform::kKeychainNotAvailable)},
      {"keychain refuses to store the secrets key", std::nullopt, std::nullopt,
       [&](BackupWorld& world) {
         legacyKeyToSeal(world);
         world.keychain.setForcedStatus(platform::kKeychainAuthFailed);
       },
       expectKeychainStatus(platform::kKeychainAuthFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupWorld world;
    // Made before the fault is arranged, so it is complete and can show that a failure next to it
    // does no harm.
    const BackupInfo earlier = world.backup();
    world.clock.advance(5s);
    if (c.arrange) c.arrange(world);

    auto running = world.start(true);
    // Works out the folder's name from the same clock as the manager. It holds as long as the
    // clock is not advanced between the start and this line.
    const fs::path folder = world.backups / BackupFormat::folderName(world.clock.wallNow());
    if (c.after) {
      // Stops as soon as the earlier file is there, when the next one is not yet written. A
      // directory on that path then makes the write fail with a real error of the file system.
      ASSERT_TRUE(world.manual.runUntil([&] { return fs::exists(folder / *c.after); }));
      fs::create_directory(folder / *c.blockedName);
    }
    const std::exception_ptr error = world.failedBackup(running);
    ASSERT_TRUE(error);
    c.checkError(error);
    // The whole folder has to go, including the files already written and the obstacle the test
    // put in it.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(testing_support::sortedEntryNames(world.backups), std::vector<std::string>{earlier.folderName});
    EXPECT_EQ(world.manager->listBackups(), std::vector<BackupInfo>{earlier});
  }
}

// What the Maintenance pane says of a backup that failed: a full disk, a folder it may not write in
// and a disk that reported an error in plain words, with what to do; anything else as it is.
TEST_F(BackupManagerTest, ABackupTheDiskOrTheFolderRefusesIsToldInPlainWords) {
  const std::string full =
      "The backup could not be written: the disk that holds your backups is full. Free some space on it, "
      "then "
      "make the backup again.";
  const std::string diskError =
      "The backup could not be written: the disk that holds your backups reported an error. Check that disk, "
      "then make the backup again.";
  // Real refusals of the backup's copy, as a full or failing disk gives them.
  for (const auto& [fault, told] :
       {std::pair{StorageFault::diskFull, full}, std::pair{StorageFault::ioError, diskError}}) {
    SCOPED_TRACE(toString(fault));
    // The fault is confined to writes below the Backups folder, so the library itself keeps
    // working and the failure comes from the copy.
    db->failWritesBelowForTesting(backups, fault);
    const std::exception_ptr failure = failedBackup(start());
    // Ends the fault before the next round, which sets its own.
    db->stopFailingWritesForTesting();
    EXPECT_EQ(manager->failureDescription(failure), told);
    clock.advance(1s);
  }
  // Built by hand, since a test run with full rights would not be refused by the folder. The
  // message names the Backups folder and not the path in the error, and gives the system's reason
  // in brackets.
  const auto denied = std::make_exception_ptr(
      fs::filesystem_error("create backup folder", backups / "20250304_050607.quorvelbackup",
                           std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(manager->failureDescription(denied),
            "The backup could not be made: tessaro may not write in the Backups folder \"" +
                backups.string() +
                "\" (Permission denied). Make that folder writable, then make the backup again.");
  // SQLite reports the same obstacle in words of its own. It must lead to the same advice,
  // although it arrives as another type without an error code for permissions.
  const auto readOnly = std::make_exception_ptr(
      DatabaseBackupError::openDestinationFailed("attempt to write a readonly database"));
  EXPECT_EQ(manager->failureDescription(readOnly),
            "The backup could not be made: tessaro may not write in the Backups folder \"" +
                backups.string() +
                "\" (attempt to write a readonly database). Make that folder writable, then make the backup "
                "again.");
  // An error that is not recognised keeps its text, so no advice is given that might not fit.
  const auto other = std::make_exception_ptr(std::runtime_error("Unable to resolve backups folder."));
  EXPECT_EQ(manager->failureDescription(other), "Unable to resolve backups folder.");
}

TEST_F(BackupManagerTest, ALaunchRemovesWhatABackupKilledMidwayLeftAndNothingElse) {
  const BackupInfo earlier = backup();
  clock.advance(5s);
  // A backup killed while SQLite copied the library: the copy and its journal stay behind.
  db->backupStepForTesting_ = [](sqlite3_backup* copy, int pages) {
    // One page is really copied, so there is a partial file on disk when the process dies. The
    // last return satisfies the signature and is not reached.
    sqlite3_backup_step(copy, 1);
    testing_support::killSelf();
    return sqlite3_backup_step(copy, pages);
  };
  db->stopWatchingLibraryFilesForTesting();
  // The backup runs in a child process, because the kill gives no destructor or handler a chance
  // to tidy up. The parent goes on with its own clock, which still shows the second the child used
  // for its folder name.
  const testing_support::ChildEnd end = testing_support::runInChild([&] { backup(); });
  ASSERT_TRUE(end.killedByKill9());
  // The hook is still set in the parent, where the next backup would kill the test itself.
  db->backupStepForTesting_ = nullptr;
  const std::string killed = BackupFormat::folderName(clock.wallNow());
  // Asserts that something was left behind; otherwise the removal below would have nothing to
  // prove.
  ASSERT_TRUE(fs::exists(backups / killed / "sources.db.tmp"));
  EXPECT_EQ(manager->listBackups(), std::vector<BackupInfo>{earlier});

  // What is not a backup cut short stays: a file and a link of a backup's name, a folder of
  // another name, a folder whose manifest is there.
  std::ofstream(backups / "20250101_000000.quorvelbackup") << "a file";
  fs::create_directories(db.dir().path() / "elsewhere");
  // The link carries the name of a backup and points to a folder without a manifest. Judging by
  // its target would take it for a backup cut short.
  fs::create_directory_symlink(db.dir().path() / "elsewhere", backups / "20250102_000000.quorvelbackup");
  fs::create_directories(backups / "Notes");

  // The names of the removed folders are returned, and the killed one is the only one. The earlier
  // backup stays because its manifest is there.
  EXPECT_EQ(BackupFormat::removeUnfinishedBackups(backups), std::vector<std::string>{killed});
  EXPECT_EQ(testing_support::sortedEntryNames(backups),
            (std::vector<std::string>{"20250101_000000.quorvelbackup", "20250102_000000.quorvelbackup",
                                      earlier.folderName, "Notes"}));
  EXPECT_TRUE(fs::exists(db.dir().path() / "elsewhere"));
  EXPECT_EQ(manager->listBackups(), std::vector<BackupInfo>{earlier});
  // The next backup is made as if nothing had been left.
  clock.advance(5s);
  EXPECT_EQ(queryText(backup().url / "sources.db", "PRAGMA integrity_check"), "ok");
}

TEST_F(BackupManagerTest, WithoutABackupsFolderCreationFailsWithCodeOneAndListingIsEmpty) {
  backupsResolvable = false;
  const std::exception_ptr error = failedBackup(start());
  // An error of another type is not caught here and fails the test by leaving it.
  try {
    std::rethrow_exception(error);
  } catch (const PlatformError& platformError) {
    EXPECT_EQ(platformError.domain, "BackupManager");
    EXPECT_EQ(platformError.code, 1);
    EXPECT_STREQ(platformError.what(), "Unable to resolve backups folder.");
  }
  EXPECT_TRUE(manager->listBackups().empty());
  EXPECT_FALSE(fs::exists(backups));
  // The argument says whether the folder may be created: making a backup passes true, and listing
  // passes false.
  EXPECT_EQ(resolverCalls, (std::vector<bool>{true, false}));
}

// ---- Two backups in one second -------------------------------------------------------------------------

TEST_F(BackupManagerTest, ABackupWhoseSecondIsTakenWaitsForTheNextSecond) {
  // Both start within 05:06:07, so the first takes the name and the second finds it in use.
  auto first = start(false, "first");
  auto second = start(false, "second");
  // Runs whatever can run without the clock moving. The second backup is then waiting for time to
  // pass, and neither failing nor writing into the first one's folder.
  manual.runUntilIdle();
  ASSERT_TRUE(first->finished);
  EXPECT_FALSE(second->finished);
  const std::string firstManifest = platform::readWholeFile(backups / kStartFolder / "manifest.json");

  // The clock goes from 07.089 to 08.089 and passes the start of the next second, where the
  // waiting backup resumes. That is why createdAt is 05:06:08.000. The instant has to be taken
  // anew after the wait, or the manifest would disagree with the folder's name.
  clock.advance(1s);
  const BackupInfo later = finish(second);
  EXPECT_EQ(later.folderName, "20250304_050608.quorvelbackup");
  EXPECT_EQ(later.manifest.createdAt, "2025-03-04T05:06:08.000Z");
  EXPECT_EQ(later.manifest.note, "second");
  // The first backup is untouched.
  EXPECT_EQ(platform::readWholeFile(backups / kStartFolder / "manifest.json"), firstManifest);
  EXPECT_EQ(testing_support::sortedEntryNames(backups / kStartFolder),
            (std::vector<std::string>{"keychain.json", "manifest.json", "sources.db", "user-defaults.json"}));
  const std::vector<BackupInfo> listed = manager->listBackups();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], later);
  EXPECT_EQ(listed[1], *first->value);
}

TEST_F(BackupManagerTest, ANameTakenByAnythingElseIsLeftAsItIs) {
  fs::create_directories(backups);
  // The name is taken by a plain file this time. What stands there does not matter: the backup
  // waits for the next second and does not replace it.
  std::ofstream(backups / kStartFolder) << "not a backup";
  auto running = start();
  manual.runUntilIdle();
  EXPECT_FALSE(running->finished);
  clock.advance(1s);
  EXPECT_EQ(finish(running).folderName, "20250304_050608.quorvelbackup");
  EXPECT_EQ(platform::readWholeFile(backups / kStartFolder), "not a backup");
}

// ---- Listing -------------------------------------------------------------------------------------------

TEST_F(BackupManagerTest, ListsOnlyFoldersWithTheExtensionAndAReadableManifestNewestFirst) {
  fs::create_directories(backups);
  // Fills in little more than the required fields, so the date given is what sets these manifests
  // apart.
  const auto manifestWith = [](const char* createdAt) {
    BackupManifest manifest;
    manifest.createdAt = createdAt;
    manifest.included = {true, true, false, true};
    return manifest.toJson();
  };
  const auto writeBackup = [&](const std::string& name, const std::string& manifestText) {
    fs::create_directories(backups / name);
    std::ofstream(backups / name / "manifest.json") << manifestText;
  };
  // The folders that follow differ in one respect each. An unreadable date keeps a backup in the
  // list, while an unknown kind, a missing createdAt or broken JSON keeps it out. A leading dot, a
  // further suffix and the extension in capitals also keep a folder out, even with a good manifest
  // inside.
  writeBackup("20250101_000000.quorvelbackup", manifestWith("2025-01-01T00:00:00.000Z").dump());
  writeBackup("20240101_000000.quorvelbackup", manifestWith("not a date").dump());
  writeBackup("20240102_000000.quorvelbackup", manifestWith("2024-01-02T00:00:00Z").dump());
  writeBackup("named-by-hand.quorvelbackup", manifestWith("2025-02-15T00:00:00.000Z").dump());
  json unknownKind = manifestWith("2025-02-03T00:00:00.000Z");
  unknownKind["backupKind"] = "nightly";
  writeBackup("20250203_000000.quorvelbackup", unknownKind.dump());
  json noCreatedAt = manifestWith("2025-02-04T00:00:00.000Z");
  noCreatedAt.erase("createdAt");
  writeBackup("20250204_000000.quorvelbackup", noCreatedAt.dump());
  writeBackup(".20250205_000000.quorvelbackup", manifestWith("2025-02-05T00:00:00.000Z").dump());
  writeBackup("20250206_000000.quorvelbackup.old", manifestWith("2025-02-06T00:00:00.000Z").dump());
  writeBackup("20250207_000000.QUORVELBACKUP", manifestWith("2025-02-07T00:00:00.000Z").dump());
  writeBackup("20250208_000000.quorvelbackup", "{not json");
  // Has a database but no manifest, as a backup cut short would. The two entries after it are
  // plain files that hold a good manifest as their content, and neither is a folder of a backup.
  fs::create_directories(backups / "20250201_000000.quorvelbackup");
  std::ofstream(backups / "20250201_000000.quorvelbackup" / "sources.db") << "";
  std::ofstream(backups / "20250202_000000.quorvelbackup") << manifestWith("2025-02-02T00:00:00.000Z").dump();
  std::ofstream(backups / "pending_restore.json") << manifestWith("2025-02-09T00:00:00.000Z").dump();

  const BackupInfo made = backup();  // 2025-03-04

  std::vector<std::string> names;
  for (const BackupInfo& info : manager->listBackups()) {
    names.push_back(info.folderName);
    // The path and the manifest are checked against the folder's name, so an entry cannot carry
    // the data of its neighbour.
    EXPECT_EQ(info.url, backups / info.folderName);
    EXPECT_EQ(info.manifest, BackupFormat::readManifest(info.url));
  }
  // Dates that do not parse come last, the later name first among them.
  EXPECT_EQ(names, (std::vector<std::string>{made.folderName, "named-by-hand.quorvelbackup",
                                             "20250101_000000.quorvelbackup", "20240102_000000.quorvelbackup",
                                             "20240101_000000.quorvelbackup"}));
}

TEST_F(BackupManagerTest, ListingNeverCreatesTheBackupsFolder) {
  EXPECT_TRUE(manager->listBackups().empty());
  EXPECT_FALSE(fs::exists(backups));
  EXPECT_EQ(resolverCalls, std::vector<bool>{false});
}

// ---- Deletion ------------------------------------------------------------------------------------------

// ---- Checking ----------------------------------------------------------------------------------------

TEST_F(BackupManagerTest, ACheckMarksOnlyDamageItFindsAndLiftsAMarkFromASoundBackup) {
  // Stands in for a disk that fails on demand. It starts switched off so that the backups can be
  // made, and the manager is rebuilt to take up the new reader.
  testing_support::FailingFileReads failingReads(backups);
  failingReads.failing->store(false);
  readFile = failingReads.reader();
  rebuildManager();
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> arrange;
    // Only the beginning is compared, because the reason in brackets can come from a library and
    // is not fixed here.
    std::optional<std::string> damageStart;
    std::optional<std::string> countDifference;
    // Whether the folder holds a mark afterwards.
    bool marked;
  };
  // Wrong counts are reported on their own and are no damage, so they leave no mark. Damage found
  // in the content sets one, and a sound result lifts an earlier one. A failed read is reported as
  // damage but leaves the mark as it was, on or off, since it tells nothing new about the files
  // themselves.
  const std::vector<Case> cases = {
      {"sound, marked by an earlier check", [](const fs::path&) {}, std::nullopt, std::nullopt, false},
      {"a manifest that counts wrong",
       [](const fs::path& folder) {
         json manifest = readJson(folder / "manifest.json");
         manifest["totalItems"] = 7;
         platform::writeFileAtomically(folder / "manifest.json", manifest.dump());
       },
       std::nullopt, "its database holds 0 items where its manifest lists 7", false},
      {"a flipped byte in a table page",
       [](const fs::path& folder) { testing_support::flipTablePageByte(folder / "sources.db", "sources"); },
       "its database is damaged (", std::nullopt, true},
      {"settings that are not JSON",
       [](const fs::path& folder) { platform::writeFileAtomically(folder / "user-defaults.json", "{\"ver"); },
       "its files cannot be read (", std::nullopt, true},
      {"files the disk fails to read, marked by an earlier check",
       [&](const fs::path&) { failingReads.failing->store(true); },
       "its files cannot be read (Input/output error)", std::nullopt, true},
      {"files the disk fails to read, unmarked", [&](const fs::path&) { failingReads.failing->store(true); },
       "its files cannot be read (Input/output error)", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row may have left reads failing, which would get in the way of this row.
    failingReads.failing->store(false);
    const BackupInfo made = backup();
    clock.advance(1s);
    // The end of the case's name decides whether the backup is marked beforehand, so renaming a
    // row can change what it tests.
    if (std::string_view(c.name).ends_with("earlier check"))
      BackupFormat::markDamaged(made.url, "found earlier");
    c.arrange(made.url);

    const BackupManager::BackupCheck check = manager->checkBackup(made.folderName);
    if (c.damageStart) {
      ASSERT_TRUE(check.damage.has_value());
      // A search backwards from position 0 can match only there, which makes this a test for the
      // prefix.
      EXPECT_EQ(check.damage->rfind(*c.damageStart, 0), 0u) << *check.damage;
    } else {
      EXPECT_EQ(check.damage, std::nullopt);
    }
    EXPECT_EQ(check.countDifference, c.countDifference);
    EXPECT_EQ(BackupFormat::readDamage(made.url).has_value(), c.marked);
  }
}

TEST_F(BackupManagerTest, DeletionRemovesOnlyAFolderOfASafeNameAndReportsAMissingOne) {
  const BackupInfo kept = backup();
  clock.advance(1s);
  const BackupInfo doomed = backup();
  // Things a climbing or foreign name could reach.
  std::ofstream(backups.parent_path() / "x.quorvelbackup") << "outside";
  fs::create_directories(backups / "x");
  // These names are refused without an error. The first would reach the file created outside the
  // folder, and "x" names a folder that exists but lacks the extension. An empty name or ".."
  // would point at the Backups folder itself or at its parent.
  for (const char* name : {"../x.quorvelbackup", "x", "", "..", "x.quorvelbackup/..", "x\n.quorvelbackup"}) {
    EXPECT_NO_THROW(manager->deleteBackup(name)) << name;
  }
  EXPECT_TRUE(fs::exists(backups.parent_path() / "x.quorvelbackup"));
  EXPECT_TRUE(fs::is_directory(backups / "x"));
  EXPECT_EQ(manager->listBackups().size(), 2u);

  manager->deleteBackup(doomed.folderName);
  EXPECT_FALSE(fs::exists(doomed.url));
  EXPECT_EQ(manager->listBackups(), std::vector<BackupInfo>{kept});
  // A well-formed name with no folder behind it throws, unlike a refused name, so the caller
  // learns that the backup is already gone.
  EXPECT_THROW(manager->deleteBackup(doomed.folderName), fs::filesystem_error);
  EXPECT_THROW(manager->deleteBackup("20200101_000000.quorvelbackup"), fs::filesystem_error);
  EXPECT_EQ(manager->listBackups(), std::vector<BackupInfo>{kept});
}

TEST_F(BackupManagerTest, DeletionWithoutABackupsFolderDoesNothing) {
  backupsResolvable = false;
  // With no Backups folder to be found there is nothing to delete, and the call returns without an
  // error.
  EXPECT_NO_THROW(manager->deleteBackup("20250304_050607.quorvelbackup"));
  backupsResolvable = true;
  // Forgets the earlier call, so the check at the end sees just the deletion that follows.
  resolverCalls.clear();
  // A Backups folder that was never made is not made to delete from it.
  EXPECT_THROW(manager->deleteBackup("20250304_050607.quorvelbackup"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(backups));
  EXPECT_EQ(resolverCalls, std::vector<bool>{false});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
