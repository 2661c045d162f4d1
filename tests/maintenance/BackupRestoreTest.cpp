// Staging and applying a restore over real backups made by the backup manager: a real database
// file that the engine is closed over before the launch's restore and reopened after it, real
// folders, and an in-memory keychain.
#include "maintenance/BackupRestore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/PlatformError.h"
#include "core/models/AIOperationalMode.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/time/DateTimeFormat.h"
#include "database/DatabaseTestSupport.h"
#include "maintenance/BackupFormat.h"
#include "maintenance/BackupManager.h"
#include "maintenance/BackupTestSupport.h"
#include "maintenance/OpenRouterKeyRestore.h"
#include "maintenance/RefusingKeychain.h"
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
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::BackupWorld;
using testing_support::queryText;
using testing_support::readJson;
using testing_support::RefusingKeychain;

constexpr const char* kFeedbinAccount = "feedbin:reader@example.com";

// Every row of every table in rowid order (tables without rowid in their own order), read without
// leaving anything beside the file.
std::map<std::string, std::vector<std::string>> tableRows(const fs::path& file) {
  std::map<std::string, std::vector<std::string>> rows;
  sqlite3* handle = nullptr;
  const std::string uri = "file:" + file.string() + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    ADD_FAILURE() << "cannot open " << file;
    return rows;
  }
  std::vector<std::string> tables;
  sqlite3_exec(
      handle, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &tables, nullptr);
  for (const std::string& table : tables) {
    std::vector<std::string>& tableRows = rows[table];
    const auto collect = [](void* out, int count, char** values, char**) {
      std::string row;
      for (int i = 0; i < count; ++i) row += std::string(values[i] != nullptr ? values[i] : "NULL") + "|";
      static_cast<std::vector<std::string>*>(out)->push_back(row);
      return 0;
    };
    const std::string byRowid = "SELECT * FROM \"" + table + "\" ORDER BY rowid";
    if (sqlite3_exec(handle, byRowid.c_str(), collect, &tableRows, nullptr) != SQLITE_OK) {
      tableRows.clear();
      const std::string plain = "SELECT * FROM \"" + table + "\"";
      sqlite3_exec(handle, plain.c_str(), collect, &tableRows, nullptr);
    }
  }
  sqlite3_close(handle);
  return rows;
}

void writeUserVersion(const fs::path& file, int version) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
  const std::string sql = "PRAGMA user_version = " + std::to_string(version) + ";";
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
}

void writeJson(const fs::path& file, const json& value) { platform::writeFileAtomically(file, value.dump()); }

class BackupRestoreTest : public testing::Test, public BackupWorld {
 protected:
  BackupRestore::Options restoreOptions(platform::Keychain* restoreKeychain = nullptr) {
    BackupRestore::Options options;
    options.defaults = &db.defaults();
    options.openLegacySuite = [this] {
      // The suite's file as the test's store left it.
      legacySuite.synchronize();
      return std::make_unique<platform::UserDefaults>(legacySuite.filePath());
    };
    options.keychain = restoreKeychain != nullptr ? restoreKeychain : &keychain;
    options.openRouterKeychain = &openRouterStore;
    options.clock = &clock;
    options.buildInfo = &buildInfo;
    options.backupsDirectory = [this](bool createIfMissing) -> std::optional<fs::path> {
      if (createIfMissing) fs::create_directories(backups);
      return backups;
    };
    options.databaseFile = [this]() -> std::optional<fs::path> { return db.file(); };
    options.renameFile = [this](const fs::path& from, const fs::path& to) {
      if (failRenameTo && to == *failRenameTo) return std::make_error_code(std::errc::permission_denied);
      std::error_code error;
      fs::rename(from, to, error);
      return error;
    };
    options.copyFile = [this](const fs::path& from, const fs::path& to) {
      if (copyFailure) throw fs::filesystem_error("copy", from, to, *copyFailure);
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      if (killDuringCopy) testing_support::killSelf();
    };
    options.removeMarker = [this](const fs::path& file) {
      if (!keepMarker) fs::remove(file);
    };
    options.readFile = failingReads.reader();
    options.localeId = "en_US";
    options.timeZoneId = "UTC";
    options.modeNotice = &notice;
    if (restoreOperations) {
      options.openRouterOperations = [this](platform::UserDefaults&) { return *restoreOperations; };
    }
    return options;
  }

  // The next launch's restore, with the engine closed first as at launch.
  bool launchRestore(platform::Keychain* restoreKeychain = nullptr) {
    db.close();
    BackupRestore restore(restoreOptions(restoreKeychain));
    return restore.applyPendingRestoreIfNeeded();
  }

  // The library: two Sets with items (one starred at 100, one deleted), a tag, a chunk, a summary
  // and a chat session.
  void fillLibrary() {
    exec(
        "INSERT INTO sets (id, name) VALUES ('set-a', 'A'), ('set-b', 'B');"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
        "(1, 'folder', '/notes', 'set-a', 'Notes', 1), (2, 'folder', '/more', 'set-b', 'More', 1);"
        "INSERT INTO items (id, source_id, item_id, stable_uuid, display_name, is_starred, starred_at, "
        "deleted) "
        "VALUES (1, 1, 'a.md', 'uuid-1', 'A', 1, 100, 0), (2, 1, 'b.md', 'uuid-2', 'B', 0, NULL, 0), "
        "(3, 2, 'c.md', 'uuid-3', 'C', 0, NULL, 1), (4, 2, 'd.md', 'uuid-4', 'D', 0, NULL, 0);"
        "INSERT INTO tags (id, name) VALUES (1, 'alpha');"
        "INSERT INTO item_tags (item_id, tag_id, source, confidence) VALUES (1, 1, 'ai', 0.9);"
        "INSERT INTO chunks (item_id, chunk_index, content) VALUES (1, 0, 'hello');"
        "INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (1, 'en', 'h', 'summary');"
        "INSERT INTO chat_sessions (set_id, source_ids_json, source_set_sig, model_id) "
        "VALUES ('set-a', '[1]', 'sig', 'model');");
  }

  // A backup of the library as it is, staged for the next launch; its folder.
  fs::path backupAndStage(std::optional<RestoreCarryOverPayload> carryOver = std::nullopt,
                          bool includeOpenRouterApiKey = false) {
    const BackupManager::BackupInfo info = backup(includeOpenRouterApiKey);
    manager->stageRestore(info.folderName, std::nullopt, std::nullopt, std::move(carryOver));
    return info.url;
  }

  fs::path marker() const { return backups / "pending_restore.json"; }
  // The backup as the restore's messages name it: its date, as the list shows it (with seconds for
  // a safety backup that another of the same minute may stand beside).
  static std::string shownName(const fs::path& folder, bool withSeconds = false) {
    std::optional<std::chrono::system_clock::time_point> created;
    if (const auto manifest = platform::readWholeFileIfPresent(folder / "manifest.json")) {
      try {
        created = BackupFormat::parseDate(BackupManifest::fromJson(json::parse(*manifest)).createdAt);
      } catch (const std::exception&) {
      }
    }
    if (!created) created = BackupFormat::folderStampInstant(folder.filename().string());
    return (withSeconds ? dateAndTimeStringWithSeconds : dateAndTimeString)(
        DateDisplayFormat::weekdayDottedLong, TimeDisplayFormat::twentyFourHour, *created, "en_US", "UTC");
  }
  // The safety backups a restore that waited for room made, newest first.
  std::vector<BackupManager::BackupInfo> waitingRestoreSafetyBackups() const {
    std::vector<BackupManager::BackupInfo> found;
    for (const BackupManager::BackupInfo& info : manager->listBackups()) {
      if (info.manifest.note == BackupRestore::kWaitingRestoreSafetyNote) found.push_back(info);
    }
    return found;
  }
  // The launch's restore in a forked child whose settings can no longer be written (as on a full
  // disk), killed right after it; the engine is closed first, as at launch.
  testing_support::ChildEnd launchKilledWithUnwritableSettings() {
    db.close();
    return testing_support::runInChild([&] {
      db.defaults().setFileWriterForTesting([](const fs::path&, const std::string&) {
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "write settings");
      });
      launchRestore();
      testing_support::killSelf();
    });
  }
  fs::path side(std::string_view suffix) const { return fs::path(db.file().string() + std::string(suffix)); }

  // The live file and the side files of a closed library, as bytes.
  std::map<std::string, std::string> liveFiles() const {
    std::map<std::string, std::string> files;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (auto bytes = platform::readWholeFileIfPresent(side(suffix))) files[suffix] = *bytes;
    }
    return files;
  }

  void expectNoLeftovers() const {
    for (const char* suffix : {".restore-tmp", ".restore-old-wal", ".restore-old-shm"}) {
      EXPECT_FALSE(fs::exists(side(suffix))) << suffix;
    }
  }

  // A new engine over the same file, and a backup manager over it.
  void reopenEngine() {
    db.reopen(databaseOptions());
    rebuildManager();
  }

  AIOperationalModeChangeNotice notice{main, center};
  std::optional<fs::path> failRenameTo;
  std::optional<std::error_code> copyFailure;
  bool killDuringCopy = false;
  // The marker's removal fails, as on a folder that refuses it.
  bool keepMarker = false;
  // Reads of the backups' files fail with EIO while switched on.
  testing_support::FailingFileReads failingReads{backups};
  std::optional<OpenRouterRestoreOperations> restoreOperations;

  BackupRestoreTest() { failingReads.failing->store(false); }
};

// ---- A completed restore --------------------------------------------------------------------------------

TEST_F(BackupRestoreTest, TheNextLaunchBringsBackTheLibraryTheSettingsAndThePassword) {
  fillLibrary();
  addFeedbinSource("feedbin-1", "set-a", kFeedbinAccount, "secret");
  db.defaults().setString("custom", "at-backup");
  db.defaults().setString("installationID", "from-the-backup");
  const fs::path folder = backupAndStage();
  const auto backupRows = tableRows(folder / "sources.db");
  ASSERT_EQ(backupRows.at("items").size(), 4u);

  // What the user did after staging.
  exec(
      "UPDATE items SET deleted = 1 WHERE id = 2; DELETE FROM items WHERE id = 4;"
      "INSERT INTO items (source_id, item_id, display_name) VALUES (1, 'new.md', 'New');");
  db.defaults().setString("custom", "changed");
  db.defaults().setString("later", "made after the backup");
  db.defaults().setString("installationID", "this-installation");
  FeedbinCredentialsStore(keychain).deletePassword(kFeedbinAccount);
  // What an earlier run that crashed after putting its file in place left set aside.
  platform::writeFileAtomically(side(".restore-old-wal"), "an older library's log");

  EXPECT_TRUE(launchRestore());

  for (const char* suffix : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(side(suffix))) << suffix;
  expectNoLeftovers();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(tableRows(db.file()), backupRows);

  platform::UserDefaults& settings = db.defaults();
  EXPECT_EQ(settings.string("custom"), "at-backup");
  EXPECT_FALSE(settings.contains("later"));
  EXPECT_EQ(settings.string("installationID"), "this-installation");
  EXPECT_FALSE(settings.contains("installationIDCached_v1"));
  EXPECT_TRUE(settings.boolean("didJustRestoreBackup"));
  EXPECT_TRUE(settings.boolean("dbMaintenance.requestRunOnStartup"));
  EXPECT_FALSE(settings.contains("restoreOpenRouterWarningMessage"));
  // The store's file holds the same once written.
  ASSERT_TRUE(settings.synchronize());
  EXPECT_EQ(platform::UserDefaults(settings.filePath()).storedValues(), settings.storedValues());
  EXPECT_EQ(FeedbinCredentialsStore(keychain).loadPassword(kFeedbinAccount), "secret");

  db.reopen(databaseOptions());
  EXPECT_EQ(queryText(db.file(), "SELECT group_concat(id) FROM items WHERE deleted = 0"), "1,2,4");
  EXPECT_EQ(queryText(db.file(), "PRAGMA integrity_check"), "ok");
}

TEST_F(BackupRestoreTest, FeedbinCredentialsTheKeychainRefusesStillCompleteTheRestoreWithAWarning) {
  exec("INSERT INTO sets (id, name) VALUES ('set-a', 'A');");
  addFeedbinSource("feedbin-1", "set-a", kFeedbinAccount, "secret");
  backupAndStage();
  FeedbinCredentialsStore(keychain).deletePassword(kFeedbinAccount);
  RefusingKeychain refusing(keychain);
  refusing.refuseWritesOf = std::string(FeedbinCredentialsStore::kService);

  EXPECT_TRUE(launchRestore(&refusing));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(db.defaults().boolean("didJustRestoreBackup"));
  EXPECT_TRUE(db.defaults().boolean("dbMaintenance.requestRunOnStartup"));
  EXPECT_EQ(
      db.defaults().string("restoreOpenRouterWarningMessage"),
      "Restore completed with warning: tessaro could not restore the Feedbin credentials to the keyring. "
      "Reauthorize Feedbin in Settings -> Sources.");
}

TEST_F(BackupRestoreTest, TheFeedbinWarningFollowsTheKeyWarningOnItsOwnLine) {
  exec("INSERT INTO sets (id, name) VALUES ('set-a', 'A');");
  addFeedbinSource("feedbin-1", "set-a", kFeedbinAccount, "secret");
  // Made with the key asked for while none was stored: the restore clears the key, and the
  // keychain refuses that too.
  backupAndStage(std::nullopt, true);
  RefusingKeychain refusing(keychain);
  refusing.refuseWritesOf = std::string(FeedbinCredentialsStore::kService);
  OpenRouterRestoreOperations operations =
      OpenRouterKeyRestore::defaultOperations(openRouterStore, db.defaults());
  operations.deleteFromKeychain = [] { return false; };
  restoreOperations = operations;

  EXPECT_TRUE(launchRestore(&refusing));
  EXPECT_EQ(db.defaults().string("restoreOpenRouterWarningMessage"),
            std::string(OpenRouterKeyRestore::kClearFailedWarning) + "\n" +
                std::string(BackupRestore::kFeedbinRestoreFailedWarning));
}

TEST_F(BackupRestoreTest, ABackupHoldingTheKeyPutsItBackUnlessTheRequestKeepsTheCurrentOne) {
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-at-backup", openRouterStore, &db.defaults()));
  const BackupManager::BackupInfo info = backup(true);
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-later", openRouterStore, &db.defaults()));

  manager->stageRestore(info.folderName);
  EXPECT_TRUE(launchRestore());
  EXPECT_EQ(OpenRouterAPIKeyStore::load(openRouterStore), "sk-at-backup");
  EXPECT_TRUE(db.defaults().boolean("openrouterApiKeyPresentV1"));
  EXPECT_FALSE(db.defaults().contains("restoreOpenRouterWarningMessage"));

  reopenEngine();
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-later", openRouterStore, &db.defaults()));
  manager->stageRestore(info.folderName, std::nullopt, true);
  EXPECT_TRUE(launchRestore());
  EXPECT_EQ(OpenRouterAPIKeyStore::load(openRouterStore), "sk-later");
}

// ---- Refusals and failures leave the library as it was ---------------------------------------------------

TEST_F(BackupRestoreTest, ABackupOfANewerSchemaIsRefusedAndTheLiveFilesStayByteIdentical) {
  const fs::path folder = backupAndStage();
  writeUserVersion(folder / "sources.db", 6);
  db.close();
  platform::writeFileAtomically(side("-wal"), "the live log");
  const auto before = liveFiles();

  EXPECT_FALSE(launchRestore());
  EXPECT_EQ(
      db.defaults().string("restoreRefusedMessage"),
      "This backup was created by a newer version of tessaro (database version 6; this version supports "
      "up to 5). Update tessaro, then restore it again. Your current library was left unchanged.");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(liveFiles(), before);
  EXPECT_FALSE(db.defaults().contains("didJustRestoreBackup"));
  // Reading the backup's version left nothing beside it.
  EXPECT_EQ(testing_support::sortedEntryNames(folder),
            (std::vector<std::string>{"keychain.json", "manifest.json", "sources.db", "user-defaults.json"}));
}

TEST_F(BackupRestoreTest, AFailedReplacementLeavesTheLiveFileAndItsSideFilesAsTheyWere) {
  struct Case {
    const char* name;
    bool failFinalRename;
    bool damagedBackup;
  };
  for (const Case c :
       {Case{"final rename fails", true, false}, Case{"backup of random bytes", false, true}}) {
    SCOPED_TRACE(c.name);
    reopenEngine();
    db.defaults().setString("custom", "current");
    const fs::path folder = backupAndStage();
    if (c.damagedBackup) platform::writeFileAtomically(folder / "sources.db", std::string(4096, '\x5a'));
    failRenameTo = c.failFinalRename ? std::optional<fs::path>(db.file()) : std::nullopt;
    db.close();
    platform::writeFileAtomically(side("-wal"), "the live log");
    platform::writeFileAtomically(side("-shm"), "the live shared memory");
    const auto before = liveFiles();
    db.defaults().setString("custom", "changed");

    EXPECT_FALSE(launchRestore());
    EXPECT_EQ(liveFiles(), before);
    expectNoLeftovers();
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(db.defaults().string("custom"), "changed");
    EXPECT_FALSE(db.defaults().contains("didJustRestoreBackup"));
    fs::remove(side("-wal"));
    fs::remove(side("-shm"));
    clock.advance(std::chrono::seconds(1));
  }
}

TEST_F(BackupRestoreTest, ADamagedBackupIsRefusedAtLaunchWithWhyAndMarkedAndTheLibraryStays) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a flipped byte in a table page",
       [](const fs::path& folder) { testing_support::flipTablePageByte(folder / "sources.db", "items"); },
       "its database is damaged ("},
      {"a database cut in half",
       [](const fs::path& folder) { testing_support::cutInHalf(folder / "sources.db"); },
       "its database is damaged ("},
  };
  fillLibrary();
  int later = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = backupAndStage();
    c.damage(folder);
    // The library moves on after the backup, so that the one restored would differ.
    const std::string laterItem = "later-" + std::to_string(++later) + ".md";
    exec("INSERT INTO items (source_id, item_id, display_name) VALUES (1, '" + laterItem + "', 'Later')");
    db.close();
    const auto before = liveFiles();

    EXPECT_FALSE(launchRestore());
    EXPECT_EQ(liveFiles(), before);
    expectNoLeftovers();
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(db.defaults().contains("didJustRestoreBackup"));
    // Told at this launch, and written through: a new start reads it from the file.
    const std::optional<std::string> told =
        platform::UserDefaults(db.defaults().filePath()).string("restoreRefusedMessage");
    ASSERT_TRUE(told.has_value());
    const std::string start = "The backup \"" + shownName(folder) + "\" was not restored: " + c.why;
    EXPECT_EQ(told->rfind(start, 0), 0u) << *told;
    EXPECT_TRUE(told->ends_with(". Your current library was left unchanged.")) << *told;

    // The library works as it did, and the list says the backup is damaged.
    reopenEngine();
    EXPECT_EQ(queryText(db.file(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(queryText(db.file(), "SELECT COUNT(*) FROM items WHERE item_id = '" + laterItem + "'"), "1");
    const std::vector<BackupManager::BackupInfo> listed = manager->listBackups();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front().folderName, folder.filename().string());
    ASSERT_TRUE(listed.front().damage.has_value());
    EXPECT_EQ(told->find(*listed.front().damage), start.size() - std::string(c.why).size());
    // Staged again, it is checked again and refused again.
    manager->stageRestore(listed.front().folderName);
    EXPECT_FALSE(launchRestore());
    EXPECT_EQ(db.defaults().string("restoreRefusedMessage"), told);
    reopenEngine();
    clock.advance(1s);
  }
}

// A full disk (out of space, or the user's quota used up) is told as a full disk, and the request
// waits for a start that finds room; another failure to put it in place ends the request.
TEST_F(BackupRestoreTest, ARestoreTheLibrarysDiskCannotTakeIsToldAndTheBackupStaysGood) {
  struct Case {
    std::errc failure;
    bool waits;
    std::string why;
  };
  const std::vector<Case> cases = {
      {std::errc::no_space_on_device, true, ""},
      {static_cast<std::errc>(EDQUOT), true, ""},
      {std::errc::io_error, false, "tessaro could not put it in place (Input/output error)"},
  };
  fillLibrary();
  const fs::path folder = backupAndStage();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    copyFailure = std::make_error_code(c.failure);
    db.close();
    const auto before = liveFiles();

    EXPECT_FALSE(launchRestore());
    EXPECT_EQ(liveFiles(), before);
    expectNoLeftovers();
    const std::string told = db.defaults().string("restoreRefusedMessage").value_or("");
    if (c.waits) {
      EXPECT_EQ(told, "The backup \"" + shownName(folder) +
                          "\" was not restored yet: the disk that holds your library is full. tessaro "
                          "restores it at its next start once that disk has room; free some space on it. "
                          "Your current library was left unchanged.");
      EXPECT_TRUE(fs::exists(marker()));
    } else {
      EXPECT_EQ(told, "The backup \"" + shownName(folder) + "\" was not restored: " + c.why +
                          ". Your current library was left unchanged.");
      EXPECT_FALSE(fs::exists(marker()));
    }
    // Nothing is wrong with the backup.
    EXPECT_FALSE(BackupFormat::readDamage(folder).has_value());
    copyFailure.reset();
    reopenEngine();
    // Once the disk has room, the request kept is restored; one that ended is staged again.
    if (!c.waits) manager->stageRestore(folder.filename().string());
    db.close();
    EXPECT_TRUE(launchRestore());
    EXPECT_FALSE(fs::exists(marker()));
    reopenEngine();
    manager->stageRestore(folder.filename().string());
  }
}

TEST_F(BackupRestoreTest, EveryRestoreThatDoesNotHappenLeavesWhyForTheLaunch) {
  const fs::path folder = backupAndStage();
  const json staged = readJson(marker());
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string told;
  };
  const std::string name = shownName(folder);
  const std::vector<Case> cases = {
      {"a marker that is not JSON", [&] { platform::writeFileAtomically(marker(), "{"); },
       std::string(BackupRestore::kUnreadableRequest)},
      {"a deleted backup",
       [&] {
         json changed = staged;
         changed["backupFolderName"] = "20240101_000000.quorvelbackup";
         writeJson(marker(), changed);
       },
       "The backup \"Monday, 01. January 2024 00:00\" was not restored: it is no longer in the Backups "
       "folder. Your current library was left unchanged."},
      {"a manifest cut short",
       [&] {
         writeJson(marker(), staged);
         platform::writeFileAtomically(folder / "manifest.json", "{\"version\": 1, \"crea");
       },
       "The backup \"" + name + "\" was not restored: its files cannot be read ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    db.defaults().remove("restoreRefusedMessage");
    EXPECT_FALSE(launchRestore());
    const std::optional<std::string> told = db.defaults().string("restoreRefusedMessage");
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->rfind(c.told, 0), 0u) << *told;
    db.reopen(databaseOptions());
  }
  // Only the backup whose own file was at fault is marked.
  EXPECT_TRUE(BackupFormat::readDamage(folder).has_value());
}

// A settings export nested far past the reader's bound: its conversion back into the store would
// recurse once per level and end the process, at every launch while the marker stays.
TEST_F(BackupRestoreTest, ASettingsExportNestedPastTheBoundIsRefusedAsDamaged) {
  fillLibrary();
  const fs::path folder = backupAndStage();
  json exported = readJson(folder / "user-defaults.json");
  exported["values"]["deep"] = "DEEP";
  const int levels = 25'000;
  std::string text = exported.dump();
  text.replace(text.find("\"DEEP\""), 6, std::string(levels, '[') + std::string(levels, ']'));
  platform::writeFileAtomically(folder / "user-defaults.json", text);
  db.close();
  const auto before = tableRows(db.file());
  db.defaults().setString("custom", "kept");

  EXPECT_FALSE(launchRestore());
  const std::optional<std::string> told = db.defaults().string("restoreRefusedMessage");
  ASSERT_TRUE(told.has_value());
  // In words, never the parser's own text.
  EXPECT_EQ(*told,
            "The backup \"" + shownName(folder) +
                "\" was not restored: its files cannot be read (\"user-defaults.json\" nests its values "
                "deeper than 256 levels). Your current library was left unchanged.");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(BackupFormat::readDamage(folder).has_value());
  EXPECT_EQ(tableRows(db.file()), before);
  EXPECT_EQ(db.defaults().string("custom"), "kept");
}

TEST_F(BackupRestoreTest, AKillJustAfterTheRestoreKeepsItsLastStepsForTheNextLaunch) {
  fillLibrary();
  const fs::path folder = backupAndStage();
  const auto backupRows = tableRows(folder / "sources.db");
  db.close();
  // The process ends right after the restore, before any delayed write of the settings could go.
  const testing_support::ChildEnd end = testing_support::runInChild([&] {
    launchRestore();
    testing_support::killSelf();
  });
  ASSERT_TRUE(end.killedByKill9());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(tableRows(db.file()).at("items"), backupRows.at("items"));
  const platform::UserDefaults nextLaunch(db.defaults().filePath());
  EXPECT_TRUE(nextLaunch.boolean("didJustRestoreBackup"));
  EXPECT_TRUE(nextLaunch.boolean("dbMaintenance.requestRunOnStartup"));
}

TEST_F(BackupRestoreTest, AKillDuringTheCopyIsFinishedByTheNextLaunch) {
  fillLibrary();
  const fs::path folder = backupAndStage();
  const auto backupRows = tableRows(folder / "sources.db");
  exec("DELETE FROM items WHERE id = 4");
  db.close();
  const testing_support::ChildEnd end = testing_support::runInChild([&] {
    killDuringCopy = true;
    launchRestore();
  });
  ASSERT_TRUE(end.killedByKill9());
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(launchRestore());
  EXPECT_EQ(tableRows(db.file()).at("items"), backupRows.at("items"));
  expectNoLeftovers();
}

TEST_F(BackupRestoreTest, CountsTheManifestListsWrongDoNotStopASoundBackupAndAnOldMarkIsCheckedAgain) {
  fillLibrary();
  const fs::path folder = backupAndStage();
  const auto backupRows = tableRows(folder / "sources.db");
  // A manifest counted apart from its copy, as an earlier build counted the live library after the
  // copy, and the mark that build's launch left for it.
  json manifest = readJson(folder / "manifest.json");
  manifest["totalItems"] = 4;
  writeJson(folder / "manifest.json", manifest);
  BackupFormat::markDamaged(folder, "its database holds 3 items where its manifest lists 4");
  exec("INSERT INTO items (source_id, item_id, display_name) VALUES (1, 'later.md', 'Later')");

  EXPECT_TRUE(launchRestore());
  EXPECT_EQ(tableRows(db.file()).at("items"), backupRows.at("items"));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(db.defaults().boolean("didJustRestoreBackup"));
  EXPECT_FALSE(db.defaults().contains("restoreRefusedMessage"));
  // Checked sound, it lost its mark.
  EXPECT_EQ(BackupFormat::readDamage(folder), std::nullopt);

  // A flipped page is still damage, found again and marked again.
  reopenEngine();
  manager->stageRestore(folder.filename().string());
  testing_support::flipTablePageByte(folder / "sources.db", "items");
  EXPECT_FALSE(launchRestore());
  ASSERT_TRUE(BackupFormat::readDamage(folder).has_value());
  EXPECT_EQ(BackupFormat::readDamage(folder)->rfind("its database is damaged (", 0), 0u);
}

TEST_F(BackupRestoreTest, FilesTheSystemFailsToReadAreToldAndMarkNothing) {
  fillLibrary();
  const fs::path folder = backupAndStage();
  failingReads.failing->store(true);

  EXPECT_FALSE(launchRestore());
  EXPECT_EQ(db.defaults().string("restoreRefusedMessage"),
            "The backup \"" + shownName(folder) +
                "\" was not restored: its files cannot be read (Input/output error). Your current library "
                "was left unchanged.");
  EXPECT_GT(failingReads.failed->load(), 0);
  EXPECT_EQ(BackupFormat::readDamage(folder), std::nullopt);

  // Once the disk reads again, the same backup is restored.
  failingReads.failing->store(false);
  reopenEngine();
  manager->stageRestore(folder.filename().string());
  EXPECT_TRUE(launchRestore());
}

// A launch whose settings cannot be written (a folder of another user, a full disk) still goes on
// into the restored library, where the user works: the next launch must not restore over that.
// A restore put off for a full disk, and the user goes on: three stars are set (the program is
// killed before its checkpoint, so they are in the log). The start that finds room first keeps the
// library as it is then in a safety backup of its own, and the confirmation names it; a restore
// made at the start after its staging makes none.
TEST_F(BackupRestoreTest, ARestorePutOffForRoomKeepsTheWorkDoneMeanwhileInASafetyBackup) {
  fillLibrary();
  const fs::path folder = backupAndStage();
  copyFailure = std::make_error_code(std::errc::no_space_on_device);
  EXPECT_FALSE(launchRestore());
  ASSERT_TRUE(fs::exists(marker()));
  copyFailure.reset();
  const testing_support::ChildEnd end = testing_support::runInChild([&] {
    reopenEngine();
    exec(
        "UPDATE items SET is_starred = 1, starred_at = 200 WHERE id IN (2, 4);"
        "INSERT INTO items (id, source_id, item_id, stable_uuid, display_name, is_starred, starred_at, "
        "deleted) "
        "VALUES (5, 1, 'e.md', 'uuid-5', 'E', 1, 200, 0);");
    testing_support::killSelf();
  });
  ASSERT_TRUE(end.killedByKill9());
  ASSERT_TRUE(fs::exists(side("-wal")));
  const std::size_t backupsBefore = manager->listBackups().size();

  EXPECT_TRUE(launchRestore());
  EXPECT_EQ(queryText(db.file(), "SELECT group_concat(id) FROM items WHERE is_starred = 1"), "1");
  reopenEngine();
  const std::vector<BackupManager::BackupInfo> listed = manager->listBackups();
  ASSERT_EQ(listed.size(), backupsBefore + 1);
  const BackupManager::BackupInfo& kept = listed.front();
  EXPECT_NE(kept.folderName, folder.filename().string());
  EXPECT_EQ(kept.manifest.backupKind, BackupKind::safety);
  EXPECT_EQ(kept.manifest.note, "Automatic backup of the work done while a restore waited for room");
  EXPECT_EQ(kept.manifest.totalItems, 4);
  EXPECT_FALSE(kept.damage.has_value());
  EXPECT_EQ(queryText(kept.url / "sources.db", "SELECT group_concat(id) FROM items WHERE is_starred = 1"),
            "1,2,4,5");
  EXPECT_EQ(
      db.defaults().string("restoreOpenRouterWarningMessage"),
      "What you did in tessaro after you asked for this restore is kept in the safety backup \"" +
          shownName(kept.url, true) +
          "\" (\"Automatic backup of the work done while a restore waited for room\"), made just before it: "
          "restore that one to get it back.");
  EXPECT_FALSE(db.defaults().contains(BackupRestore::kDeferredMarkerDigestKey));

  // Made at the start after its staging: the safety backup of the staging holds all there is.
  manager->stageRestore(folder.filename().string());
  EXPECT_TRUE(launchRestore());
  reopenEngine();
  EXPECT_EQ(manager->listBackups().size(), backupsBefore + 1);
  EXPECT_FALSE(db.defaults().contains("restoreOpenRouterWarningMessage"));
}

// A restore that waits for room start after start, the user working in between: each start that
// tries it keeps one safety backup of the work, in the place of the one an earlier start made, which
// holds less; a start whose disk has no room for that copy and the restore's own makes none and waits.
// The restore made at last names its one safety backup, to the second, which holds all the work.
TEST_F(BackupRestoreTest, ARestoreThatWaitsForRoomStartAfterStartKeepsOneSafetyBackupOfTheWork) {
  fillLibrary();
  const fs::path folder = backupAndStage();
  const std::size_t othersBefore = manager->listBackups().size();
  const auto workAndLaunch = [&](const std::string& starred, bool restoreCopyFits,
                                 std::optional<std::uintmax_t> freeBytes) {
    reopenEngine();
    exec("UPDATE items SET is_starred = 1, starred_at = 300 WHERE id = " + starred);
    db.close();
    if (!restoreCopyFits) copyFailure = std::make_error_code(std::errc::no_space_on_device);
    BackupRestore::Options options = restoreOptions();
    if (freeBytes) options.freeBytes = [&](const fs::path&) { return freeBytes; };
    const bool restored = BackupRestore(options).applyPendingRestoreIfNeeded();
    copyFailure.reset();
    return restored;
  };
  copyFailure = std::make_error_code(std::errc::no_space_on_device);
  EXPECT_FALSE(launchRestore());
  copyFailure.reset();

  // Room for the safety copy, not for the restore's own.
  EXPECT_FALSE(workAndLaunch("2", false, std::nullopt));
  reopenEngine();
  ASSERT_EQ(waitingRestoreSafetyBackups().size(), 1u);
  const std::string first = waitingRestoreSafetyBackups().front().folderName;
  EXPECT_EQ(queryText(waitingRestoreSafetyBackups().front().url / "sources.db",
                      "SELECT group_concat(id) FROM items WHERE is_starred = 1"),
            "1,2");
  clock.advance(3s);
  EXPECT_FALSE(workAndLaunch("4", false, std::nullopt));
  reopenEngine();
  ASSERT_EQ(waitingRestoreSafetyBackups().size(), 1u);
  EXPECT_NE(waitingRestoreSafetyBackups().front().folderName, first);

  // No room for both copies: nothing is copied (the library holds what the earlier one did).
  db.close();
  const auto library = liveFiles();
  clock.advance(3s);
  BackupRestore::Options cramped = restoreOptions();
  cramped.freeBytes = [&](const fs::path&) -> std::optional<std::uintmax_t> {
    return fs::file_size(db.file());
  };
  EXPECT_FALSE(BackupRestore(cramped).applyPendingRestoreIfNeeded());
  EXPECT_EQ(liveFiles(), library);
  EXPECT_TRUE(fs::exists(marker()));
  reopenEngine();
  EXPECT_EQ(waitingRestoreSafetyBackups().size(), 0u);
  EXPECT_EQ(manager->listBackups().size(), othersBefore);

  clock.advance(3s);
  EXPECT_TRUE(workAndLaunch("1", true, std::nullopt));
  reopenEngine();
  const std::vector<BackupManager::BackupInfo> kept = waitingRestoreSafetyBackups();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(manager->listBackups().size(), othersBefore + 1);
  EXPECT_EQ(
      queryText(kept.front().url / "sources.db", "SELECT group_concat(id) FROM items WHERE is_starred = 1"),
      "1,2,4");
  const std::string named = shownName(kept.front().url, true);
  EXPECT_EQ(named.size(), shownName(kept.front().url).size() + 3);
  EXPECT_NE(db.defaults().string("restoreOpenRouterWarningMessage").value_or("").find("\"" + named + "\""),
            std::string::npos);
}

// The settings folder refuses the restore's settings: the library is the backup's, but the restore
// is not called complete. The settings wait beside the restore's record and are put in place at the
// next start that can write them; where they cannot be kept either, the words say they were not
// restored.
TEST_F(BackupRestoreTest, ARestoreWhoseSettingsTheFolderRefusesIsNotCompleteUntilTheyAreWritten) {
  struct Case {
    const char* name;
    bool keptBlocked;  // nothing can be written at the kept settings' name either
  };
  fillLibrary();
  db.defaults().setString("custom", "the backup's");
  const fs::path folder = backupAndStage();
  const fs::path kept = backups / "pending_restore.settings.json";
  const fs::path settingsFile = db.defaults().filePath();
  for (const Case c : {Case{"kept for the next start", false}, Case{"not kept", true}}) {
    SCOPED_TRACE(c.name);
    reopenEngine();
    manager->stageRestore(folder.filename().string());
    db.defaults().setString("custom", "before the restore");
    ASSERT_TRUE(db.defaults().synchronize());
    if (c.keptBlocked) fs::create_directories(kept / "taken");
    db.defaults().setFileWriterForTesting([](const fs::path&, const std::string&) {
      throw std::system_error(std::make_error_code(std::errc::permission_denied), "write settings");
    });

    EXPECT_TRUE(launchRestore());
    EXPECT_EQ(tableRows(db.file()).at("items"), tableRows(folder / "sources.db").at("items"));
    EXPECT_EQ(platform::UserDefaults(settingsFile).string("custom"), "before the restore");
    const std::string where = "\"" + settingsFile.string() + "\" (Permission denied)";
    EXPECT_EQ(
        db.defaults().string("restoreSettingsMessage"),
        c.keptBlocked
            ? "tessaro restored your library from the backup, but not its settings: they could not be "
              "written to " +
                  where +
                  ", nor kept for a later start. tessaro uses them only until it quits; after that it "
                  "starts with the settings from before the restore. Make that folder writable, then "
                  "restore the backup again."
            : "tessaro restored your library from the backup, but could not write the backup's settings "
              "to " +
                  where +
                  ". tessaro uses them while it runs and writes them as soon as that folder takes them; "
                  "until then each start puts them in place again. Make that folder writable.");
    EXPECT_EQ(fs::is_regular_file(kept), !c.keptBlocked);

    // The next start, whose settings can be written: a store of its own over the same file.
    db.defaults().setFileWriterForTesting(nullptr);
    db.close();
    platform::UserDefaults next(settingsFile, clock, manual.executor());
    BackupRestore::Options options = restoreOptions();
    options.defaults = &next;
    EXPECT_FALSE(BackupRestore(options).applyPendingRestoreIfNeeded());
    EXPECT_EQ(platform::UserDefaults(settingsFile).string("custom"),
              c.keptBlocked ? "before the restore" : "the backup's");
    EXPECT_FALSE(next.contains("restoreSettingsMessage"));
    EXPECT_FALSE(next.boolean("didJustRestoreBackup"));
    if (!c.keptBlocked) {
      EXPECT_FALSE(fs::exists(kept));
    }
    fs::remove_all(kept);
    EXPECT_FALSE(BackupRestore(options).hasPendingRestore());
    // The fixture's store reads the file as the next start left it.
    db.defaults().replaceStoredValues(next.storedValues());
  }
}

// The settings folder takes writes again in the run that restored: once the settings are written,
// the kept settings go (the next start has nothing to put in place) and the restore is complete; not
// while the writes still fail, nor twice.
TEST_F(BackupRestoreTest, KeptSettingsGoOnceTheSettingsAreWrittenInTheSameRun) {
  fillLibrary();
  db.defaults().setString("custom", "the backup's");
  backupAndStage();
  const fs::path kept = backups / "pending_restore.settings.json";
  db.defaults().setString("custom", "before the restore");
  ASSERT_TRUE(db.defaults().synchronize());
  bool refusing = true;
  db.defaults().setFileWriterForTesting([&](const fs::path& file, const std::string& text) {
    if (refusing)
      throw std::system_error(std::make_error_code(std::errc::permission_denied), "write settings");
    platform::writeFileAtomically(file, text);
  });
  db.close();
  BackupRestore restore(restoreOptions());
  EXPECT_TRUE(restore.applyPendingRestoreIfNeeded());
  ASSERT_TRUE(fs::is_regular_file(kept));
  EXPECT_FALSE(restore.dropKeptSettingsOnceWritten());
  EXPECT_TRUE(fs::is_regular_file(kept));

  refusing = false;
  ASSERT_TRUE(db.defaults().synchronize());
  EXPECT_TRUE(restore.dropKeptSettingsOnceWritten());
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(platform::UserDefaults(db.defaults().filePath()).string("custom"), "the backup's");
  EXPECT_FALSE(restore.dropKeptSettingsOnceWritten());
  EXPECT_FALSE(restore.hasPendingRestore());
  db.defaults().setFileWriterForTesting(nullptr);
}

TEST_F(BackupRestoreTest, ARestoreTheSettingsCannotRecordIsNeverMadeAgainOverLaterWork) {
  struct Case {
    const char* name;
    bool markerKept;     // the marker's removal fails
    bool recordBlocked;  // nothing can be written at the record's name
  };
  const std::vector<Case> cases = {
      {"marker removed", false, false},
      {"marker kept, record beside it", true, false},
      {"marker kept, no record", true, true},
  };
  fillLibrary();
  const fs::path folder = backupAndStage();
  const auto backupRows = tableRows(folder / "sources.db");
  const fs::path record = backups / "pending_restore.applied";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopenEngine();
    exec("INSERT INTO items (source_id, item_id, display_name) VALUES (1, 'before.md', 'Before')");
    manager->stageRestore(folder.filename().string());
    db.defaults().setString("custom", "before the restore");
    ASSERT_TRUE(db.defaults().synchronize());
    // Nothing at all can be written beside the marker: neither the record nor the settings kept
    // for a later start.
    if (c.recordBlocked) {
      fs::create_directories(record / "taken");
      fs::create_directories(backups / "pending_restore.settings.json" / "taken");
    }
    keepMarker = c.markerKept;
    db.close();
    // The launch with unwritable settings restores, the user adds an item in the restored library,
    // and the process is killed; a launch told to stop exits 3 instead.
    const testing_support::ChildEnd end = testing_support::runInChild([&] {
      db.defaults().setFileWriterForTesting([](const fs::path&, const std::string&) {
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "write settings");
      });
      EXPECT_TRUE(launchRestore());
      if (db.defaults().contains("restoreUnrecordedMessage")) std::_Exit(3);
      reopenEngine();
      exec("INSERT INTO items (source_id, item_id, display_name) VALUES (1, 'after.md', 'After')");
      testing_support::killSelf();
    });
    EXPECT_EQ(queryText(db.file(), "SELECT COUNT(*) FROM items WHERE item_id = 'after.md'"),
              c.recordBlocked ? "0" : "1");
    EXPECT_EQ(queryText(db.file(), "SELECT COUNT(*) FROM items WHERE item_id = 'before.md'"), "0");
    EXPECT_EQ(platform::UserDefaults(db.defaults().filePath()).string("custom"), "before the restore");
    if (c.recordBlocked) {
      // Told to stop before anything was done in the library: the next launch restores again.
      EXPECT_FALSE(end.killed);
      EXPECT_EQ(end.exitStatus, 3);
      fs::remove_all(record);
      fs::remove_all(backups / "pending_restore.settings.json");
      keepMarker = false;
      EXPECT_TRUE(launchRestore());
      EXPECT_EQ(tableRows(db.file()).at("items"), backupRows.at("items"));
      EXPECT_FALSE(fs::exists(marker()));
      continue;
    }
    ASSERT_TRUE(end.killedByKill9());
    EXPECT_EQ(fs::exists(marker()), c.markerKept);
    // The next launches, with settings that can be written, restore nothing over the new item.
    for (int launch = 0; launch < 2; ++launch) {
      EXPECT_FALSE(launchRestore());
      EXPECT_EQ(queryText(db.file(), "SELECT COUNT(*) FROM items WHERE item_id = 'after.md'"), "1");
      EXPECT_FALSE(db.defaults().contains("restoreUnrecordedMessage"));
      reopenEngine();
    }
    keepMarker = false;
    EXPECT_FALSE(launchRestore());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(record));
  }
}

TEST_F(BackupRestoreTest, ARefusalTheSettingsCannotKeepIsToldAgainAtTheNextLaunch) {
  const fs::path folder = backupAndStage();
  testing_support::flipTablePageByte(folder / "sources.db", "items");
  ASSERT_TRUE(launchKilledWithUnwritableSettings().killedByKill9());
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(platform::UserDefaults(db.defaults().filePath()).contains("restoreRefusedMessage"));

  EXPECT_FALSE(launchRestore());
  EXPECT_FALSE(fs::exists(marker()));
  const std::optional<std::string> told =
      platform::UserDefaults(db.defaults().filePath()).string("restoreRefusedMessage");
  ASSERT_TRUE(told.has_value());
  EXPECT_NE(told->find("its database is damaged ("), std::string::npos) << *told;
}

TEST_F(BackupRestoreTest, AMarkerThatCannotBeRemovedIsActedOnOnce) {
  fillLibrary();
  backupAndStage();
  keepMarker = true;
  db.close();
  // The restore, whose marker cannot be removed, and a kill right after it.
  const testing_support::ChildEnd end = testing_support::runInChild([&] {
    launchRestore();
    testing_support::killSelf();
  });
  ASSERT_TRUE(end.killedByKill9());
  ASSERT_TRUE(fs::exists(marker()));
  // The next launch reads the settings the killed one left.
  db.defaults().replaceStoredValues(platform::UserDefaults(db.defaults().filePath()).storedValues());
  EXPECT_TRUE(db.defaults().boolean("didJustRestoreBackup"));

  // What the user does in the restored library afterwards stays through the launches that follow.
  reopenEngine();
  exec("INSERT INTO items (source_id, item_id, display_name) VALUES (1, 'after.md', 'After')");
  db.defaults().setBool("didJustRestoreBackup", false);
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    EXPECT_FALSE(launchRestore());
    EXPECT_FALSE(db.defaults().boolean("didJustRestoreBackup"));
    EXPECT_EQ(queryText(db.file(), "SELECT COUNT(*) FROM items WHERE item_id = 'after.md'"), "1");
    reopenEngine();
  }
  // Once it can be removed, it goes.
  keepMarker = false;
  EXPECT_FALSE(launchRestore());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(BackupRestoreTest, WithoutAMarkerNothingHappensAndAnUnusableMarkerIsOnlyDeleted) {
  db.defaults().setString("custom", "current");
  EXPECT_FALSE(launchRestore());
  EXPECT_EQ(db.defaults().string("custom"), "current");
  reopenEngine();

  const fs::path folder = backupAndStage();
  const json staged = readJson(marker());
  const auto stagedWith = [&](const json& patch) {
    json changed = staged;
    changed.update(patch);
    return changed;
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const fs::path deleted = backups / "20240101_000000.quorvelbackup";
  const std::vector<Case> cases = {
      {"deleted backup",
       [&] {
         writeJson(marker(), stagedWith({{"backupFolderName", deleted.filename().string()}}));
       }},
      {"version 2",
       [&] {
         writeJson(marker(), stagedWith({{"version", 2}}));
       }},
      {"unsafe name",
       [&] {
         writeJson(marker(), stagedWith({{"backupFolderName", "../x.quorvelbackup"}}));
       }},
      {"not JSON", [&] { platform::writeFileAtomically(marker(), "{"); }},
      {"settings of another domain",
       [&] {
         writeJson(marker(), staged);
         json settings = readJson(folder / "user-defaults.json");
         settings["domain"] = "../../elsewhere";
         writeJson(folder / "user-defaults.json", settings);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    db.defaults().setString("custom", "current");
    db.close();
    const auto before = liveFiles();
    EXPECT_FALSE(launchRestore());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(liveFiles(), before);
    EXPECT_EQ(db.defaults().string("custom"), "current");
    EXPECT_FALSE(db.defaults().contains("didJustRestoreBackup"));
    db.reopen(databaseOptions());
  }
}

TEST_F(BackupRestoreTest, StagingRefusesAnUnsafeNameAndWritesTheMarkerWithItsOptions) {
  try {
    manager->stageRestore("a/b.quorvelbackup");
    ADD_FAILURE() << "staged";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain, "BackupManager");
    EXPECT_EQ(error.code, 2);
    EXPECT_STREQ(error.what(), "Invalid backup identifier.");
  }
  EXPECT_FALSE(fs::exists(marker()));

  manager->stageRestore("x.quorvelbackup", "why", true,
                        RestoreCarryOverPayload{std::vector<RestoreCarryOverPayload::StarredItem>{
                            {"uuid-1", 5.5}, {"uuid-2", std::nullopt}}});
  EXPECT_EQ(readJson(marker()), json::parse(R"({"version":1,"backupFolderName":"x.quorvelbackup",
      "requestedAt":"2025-03-04T05:06:07.089Z","restoreReason":"why","preserveOpenRouterApiKey":true,
      "carryOver":{"starredItems":[{"stableUUID":"uuid-1","starredAt":5.5},{"stableUUID":"uuid-2"}]}})"));

  BackupRestore restore(restoreOptions());
  restore.stageRestore("y.quorvelbackup");
  EXPECT_EQ(readJson(marker()), json::parse(R"({"version":1,"backupFolderName":"y.quorvelbackup",
      "requestedAt":"2025-03-04T05:06:07.089Z"})"));
}

// ---- Mode, foreign credentials and stars -----------------------------------------------------------------

TEST_F(BackupRestoreTest, TheModeComesFromTheManifestElseFromTheBackupSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> manifestMode;
    AIOperationalMode expected;
  };
  for (const Case& c : {Case{"no mode in the manifest", std::nullopt, AIOperationalMode::mixed},
                        Case{"online in the manifest", "online", AIOperationalMode::online}}) {
    SCOPED_TRACE(c.name);
    reopenEngine();
    db.defaults().setString("aiOperationalMode", "mixed");
    const fs::path folder = backupAndStage();
    json manifest = readJson(folder / "manifest.json");
    if (c.manifestMode) {
      manifest["aiOperationalMode"] = *c.manifestMode;
    } else {
      manifest.erase("aiOperationalMode");
    }
    writeJson(folder / "manifest.json", manifest);
    db.defaults().setString("aiOperationalMode", "online");

    EXPECT_TRUE(launchRestore());
    EXPECT_EQ(AIOperationalModeSettings::current(db.defaults()), c.expected);
    clock.advance(std::chrono::seconds(1));
  }
}

TEST_F(BackupRestoreTest, CredentialsOfAnotherServiceRestoreNothingAndDoNotFail) {
  exec("INSERT INTO sets (id, name) VALUES ('set-a', 'A');");
  addFeedbinSource("feedbin-1", "set-a", kFeedbinAccount, "secret");
  const fs::path folder = backupAndStage();
  json payload = readJson(folder / "keychain.json");
  payload["service"] = "qiv.quorvel.webserver";
  writeJson(folder / "keychain.json", payload);
  FeedbinCredentialsStore(keychain).deletePassword(kFeedbinAccount);
  const std::size_t itemsBefore = keychain.itemCount();

  EXPECT_TRUE(launchRestore());
  EXPECT_EQ(keychain.itemCount(), itemsBefore);
  EXPECT_FALSE(keychain.copyPassword("qiv.quorvel.webserver", kFeedbinAccount).data);
  EXPECT_FALSE(db.defaults().contains("restoreOpenRouterWarningMessage"));
}

TEST_F(BackupRestoreTest, CarriedStarsKeepTheLaterTimeAndLeaveDeletedRowsAlone) {
  exec(
      "INSERT INTO sets (id, name) VALUES ('set-a', 'A');"
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
      "(1, 'folder', '/notes', 'set-a', 'Notes', 1);"
      "INSERT INTO items (id, source_id, item_id, stable_uuid, display_name, is_starred, starred_at, "
      "deleted) VALUES "
      "(1, 1, 'a', 'earlier', 'A', 1, 100, 0), (2, 1, 'b', 'later', 'B', 1, 100, 0), "
      "(3, 1, 'c', 'untimed', 'C', 0, NULL, 0), (4, 1, 'd', 'gone', 'D', 0, NULL, 1);");
  backupAndStage(RestoreCarryOverPayload{std::vector<RestoreCarryOverPayload::StarredItem>{
      {"earlier", 50.0}, {"later", 200.0}, {"untimed", std::nullopt}, {"gone", 300.0}, {"missing", 1.0}}});
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  EXPECT_TRUE(launchRestore());
  EXPECT_EQ(queryText(db.file(),
                      "SELECT group_concat(is_starred || ':' || IFNULL(starred_at, 'NULL'), ',') "
                      "FROM (SELECT * FROM items WHERE id IN (1, 2, 4) ORDER BY id)"),
            "1:100.0,1:200.0,0:NULL");
  const double untimed = std::stod(queryText(db.file(), "SELECT starred_at FROM items WHERE id = 3"));
  EXPECT_NEAR(untimed, static_cast<double>(now), 60.0);
  EXPECT_EQ(queryText(db.file(), "SELECT is_starred FROM items WHERE id = 3"), "1");
}

TEST_F(BackupRestoreTest, ReadingTheSchemaVersionGivesNothingForMissingOrDamagedFiles) {
  const testing_support::TempDir dir;
  EXPECT_EQ(BackupRestore::readSQLiteUserVersion(dir.path() / "missing.db"), std::nullopt);
  platform::writeFileAtomically(dir.path() / "noise.db", std::string(2048, '\x01'));
  EXPECT_EQ(BackupRestore::readSQLiteUserVersion(dir.path() / "noise.db"), std::nullopt);
  // A name that would end the address early in an unescaped URI.
  const fs::path odd = dir.path() / "a?b#c%d.db";
  fs::copy_file(db.file(), odd);
  EXPECT_EQ(BackupRestore::readSQLiteUserVersion(odd), 5);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
