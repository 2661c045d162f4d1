// The staged developer reset over real folders in a temporary tree standing in for the data home,
// real settings files and an in-memory keychain.
#include "maintenance/DeveloperResetManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/PlatformError.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "maintenance/BackupRestore.h"
#include "platform/Clock.h"
#include "platform/Keychain.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::sortedEntryNames;
using Options = DeveloperResetManager::Options;

// Makes the parent folders before writing, so a test can name a deep path such as
// Quorvel/Models/m.gguf in one call. The content defaults to a single byte for tests that look
// only at whether the file is still there.
void touch(const fs::path& file, std::string_view bytes = "x") {
  fs::create_directories(file.parent_path());
  platform::writeFileAtomically(file, bytes);
}

// Holds everything a reset can reach: folders, settings, keychain and clock. Members are
// initialised in the order they are declared, and later ones build on earlier ones: the paths need
// dir, openRouterStore needs keychain, and clock needs manual. Moving a declaration above what it
// uses would read an unbuilt object.
class DeveloperResetManagerTest : public testing::Test {
 protected:
  DeveloperResetManagerTest() {
    fs::create_directories(backups);
    // A fixed wall time makes the staged marker predictable: its requestedAt comes out as
    // 2025-01-02T00:00:00.000Z.
    clock.setWallNow(std::chrono::sys_days(std::chrono::year(2025) / 1 / 2));
  }

  // The environment only points at fixture members and captures this, so it must not outlive the
  // test. The lambdas read the flags when they are called, so a test can flip databaseResolvable
  // or markerRemovalFails between two launches.
  DeveloperResetManager::Environment environment() {
    DeveloperResetManager::Environment environment;
    environment.defaults = &defaults;
    environment.openLegacySuite = [this] { return std::make_unique<platform::UserDefaults>(legacyFile); };
    environment.keychain = &keychain;
    environment.openRouterKeychain = &openRouterStore;
    environment.clock = &clock;
    environment.backupsDirectory = [this](bool createIfMissing) -> std::optional<fs::path> {
      // Stands for a database location that cannot be resolved. The marker lives in this folder,
      // so its path cannot be found either.
      if (!databaseResolvable) return std::nullopt;
      if (createIfMissing) fs::create_directories(backups);
      return backups;
    };
    environment.databaseFile = [this]() -> std::optional<fs::path> { return database; };
    environment.modelsDirectory = [this]() -> std::optional<fs::path> { return models; };
    environment.appGroupContainer = [this]() -> std::optional<fs::path> { return container; };
    environment.applicationSupportDirectory = [this]() -> std::optional<fs::path> { return support; };
    // Counts the call before deciding whether to delete, so a failed attempt counts too. A
    // simulated failure throws nothing and just leaves the file in place.
    environment.removeMarker = [this](const fs::path& marker) {
      ++markerRemovals;
      if (!markerRemovalFails) fs::remove(marker);
    };
    return environment;
  }

  // Each launch gets a new manager, as a new process would. What one launch passes to the next
  // must therefore be in the files, the settings or the keychain. The result tells whether a reset
  // was applied.
  bool launchReset() {
    DeveloperResetManager manager(environment());
    return manager.applyPendingResetIfNeeded();
  }
  void stage(const Options& options) { DeveloperResetManager(environment()).stageReset(options); }
  void writeMarker(const json& value) { platform::writeFileAtomically(marker(), value.dump()); }
  // The marker sits among the backups, a folder the reset keeps, so it has to be removed by
  // itself.
  fs::path marker() const { return backups / "pending_reset.json"; }

  std::optional<std::string> openRouterKey() { return OpenRouterAPIKeyStore::load(openRouterStore); }

  testing_support::TempDir dir;
  fs::path support = dir.path() / "data";
  fs::path database = support / "tessaro" / "sources.db";
  fs::path backups = support / "tessaro" / "Backups";
  fs::path models = support / "tessaro" / "Models";
  fs::path container = support / "group.ch.halvenor.Quorvel";
  fs::path legacyFile = dir.path() / "config" / "ch.tarvin.Quorvel.json";
  bool databaseResolvable = true;
  bool markerRemovalFails = false;
  int markerRemovals = 0;
  platform::UserDefaults defaults{dir.path() / "config" / "settings.json"};
  platform::InMemoryKeychain keychain;
  // Shares the one in-memory keychain with the Feedbin passwords and is told apart by its service
  // name.
  KeychainHelper openRouterStore{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
  platform::ManualExecutor manual;
  platform::ManualClock clock{manual};
};

TEST_F(DeveloperResetManagerTest, WithoutAMarkerNothingHappens) {
  touch(database);
  defaults.setString("custom", "kept");
  EXPECT_FALSE(launchReset());
  EXPECT_TRUE(fs::exists(database));
  EXPECT_EQ(defaults.string("custom"), "kept");
  // A location that cannot be resolved at launch counts as nothing pending, not as an error. The
  // count below covers both launches.
  databaseResolvable = false;
  EXPECT_FALSE(launchReset());
  EXPECT_EQ(markerRemovals, 0);
}

TEST_F(DeveloperResetManagerTest, AMarkerOfAnotherVersionOrShapeIsDeletedAndNotApplied) {
  // The requestedAt value is no date on purpose: it has to be text, but its content is not
  // checked. Each JSON case below departs from this shape in one respect.
  const json valid = {{"version", 1},
                      {"requestedAt", "whenever"},
                      {"options", {{"preserveOpenRouterApiKey", false}, {"clearFeedbinCredentials", true}}}};
  const auto with = [&](const char* key, const json& value) {
    json changed = valid;
    changed[key] = value;
    return changed;
  };
  // Splits the pointer into holder and key: for /options/clearFeedbinCredentials it erases
  // clearFeedbinCredentials from the options object, and for /options it erases options from the
  // root.
  const auto without = [&](const json::json_pointer& pointer) {
    json changed = valid;
    changed.at(pointer.parent_pointer()).erase(pointer.back());
    return changed;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"version 2", with("version", 2).dump()},
      {"requestedAt not text", with("requestedAt", 5).dump()},
      {"no options", without(json::json_pointer("/options")).dump()},
      {"an option missing", without(json::json_pointer("/options/clearFeedbinCredentials")).dump()},
      {"an option of another type", json::parse(R"({"version":1,"requestedAt":"x","options":{
          "preserveOpenRouterApiKey":"yes","clearFeedbinCredentials":true}})")
                                        .dump()},
      {"not JSON", "{"},
  };
  // The database, the setting and the marker are written anew for each case, so no case depends on
  // the one before. The bytes are written raw because the last case does not parse as JSON.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    touch(database);
    defaults.setString("custom", "kept");
    platform::writeFileAtomically(marker(), bytes);
    EXPECT_FALSE(launchReset());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(fs::exists(database));
    EXPECT_EQ(defaults.string("custom"), "kept");
  }
}

TEST_F(DeveloperResetManagerTest, TheResetEmptiesTheLocalStateAndKeepsTheBackups) {
  // Two of these are meant to survive: quorvel.db-wal and the BrowserClipsSafety tree. The
  // write-ahead, shared-memory and journal companions go along with sources.db, while for
  // quorvel.db only the main file goes.
  for (const char* name : {"sources.db", "sources.db-wal", "sources.db-shm", "sources.db-journal",
                           "quorvel.db", "quorvel.db-wal", "BrowserClipsSafety/set-a/clip.md"}) {
    touch(database.parent_path() / name);
  }
  touch(backups / "20250101_000000.quorvelbackup" / "manifest.json");
  touch(backups / "pending_restore.json", "{}");
  touch(models / "model.gguf");
  // WebClips is emptied with its hidden and nested entries, but the folder itself stays, and so
  // does other.txt beside it.
  for (const char* name :
       {"WebClips/clip.json", "WebClips/.hidden", "WebClips/sub/deeper.json", "other.txt"}) {
    touch(container / name);
  }
  // In these two older folders the reset removes known names only, so notes.txt and keep.txt have
  // to remain.
  for (const char* name :
       {"Quorvel/sources.db", "Quorvel/sources.db-wal", "Quorvel/sources.db-shm",
        "Quorvel/sources.db-journal", "Quorvel/quorvel.db", "Quorvel/Models/m.gguf", "Quorvel/notes.txt",
        "ch.tarvin.Quorvel/Models/m.gguf", "ch.tarvin.Quorvel/keep.txt"}) {
    touch(support / name);
  }
  defaults.setString("custom", "gone");
  defaults.setString("openrouterApiKey", "sk-plain");
  {
    platform::UserDefaults suite(legacyFile);
    suite.setString("openrouterApiKey", "sk-legacy");
  }
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-current", openRouterStore, &defaults));
  FeedbinCredentialsStore(keychain).savePassword("secret", "feedbin:a");
  FeedbinCredentialsStore(keychain).savePassword("secret", "feedbin:b");
  // An item of another service, which shows that clearing the Feedbin passwords does not empty the
  // whole keychain.
  keychain.addPassword("qiv.quorvel.webserver", "password", "hash");
  writeMarker({{"version", 1},
               {"requestedAt", "any text at all"},
               {"options", {{"preserveOpenRouterApiKey", false}, {"clearFeedbinCredentials", true}}}});

  EXPECT_TRUE(launchReset());

  EXPECT_EQ(sortedEntryNames(database.parent_path()),
            (std::vector<std::string>{"Backups", "BrowserClipsSafety", "quorvel.db-wal"}));
  // Comparing the full listing also proves that both pending_restore.json and the reset's own
  // marker are gone.
  EXPECT_EQ(sortedEntryNames(backups), std::vector<std::string>{"20250101_000000.quorvelbackup"});
  EXPECT_FALSE(fs::exists(models));
  EXPECT_TRUE(fs::is_directory(container / "WebClips"));
  EXPECT_EQ(sortedEntryNames(container / "WebClips"), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(container / "other.txt"));
  EXPECT_EQ(sortedEntryNames(support / "Quorvel"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(sortedEntryNames(support / "ch.tarvin.Quorvel"), std::vector<std::string>{"keep.txt"});

  // Only the record of this reset is left in the settings.
  EXPECT_EQ(defaults.storedValues().size(), 1u);
  // The digest is stored even though the marker was deleted here. It is what lets a later launch
  // recognise a marker that has already been applied.
  EXPECT_TRUE(defaults.contains(DeveloperResetManager::kAppliedMarkerDigestKey));
  EXPECT_EQ(platform::UserDefaults(legacyFile).storedValues(), json::object());
  EXPECT_EQ(openRouterKey(), std::nullopt);
  EXPECT_FALSE(keychain.copyPassword(FeedbinCredentialsStore::kService, "feedbin:a").data);
  EXPECT_FALSE(keychain.copyPassword(FeedbinCredentialsStore::kService, "feedbin:b").data);
  EXPECT_EQ(keychain.copyPassword("qiv.quorvel.webserver", "password").data, "hash");
}

TEST_F(DeveloperResetManagerTest, PreservingTheKeyKeepsTheKeychainItemOrMovesALegacyCopyIntoIt) {
  // A key in the keychain stays as it is; the settings go.
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-current", openRouterStore, &defaults));
  defaults.setString("custom", "gone");
  stage({.preserveOpenRouterApiKey = true, .clearFeedbinCredentials = false});
  EXPECT_TRUE(launchReset());
  EXPECT_EQ(openRouterKey(), "sk-current");
  EXPECT_FALSE(defaults.contains("custom"));

  // With an empty keychain, a key only in the legacy suite ends up in the keychain alone.
  openRouterStore.deletePassword(OpenRouterAPIKeyStore::kKeychainAccount);
  {
    platform::UserDefaults suite(legacyFile);
    // The padding checks trimming: the key must arrive in the keychain as sk-legacy, without the
    // spaces and the line break.
    suite.setString("openrouterApiKey", "  sk-legacy\n");
  }
  // Both stagings use the same options, so only requestedAt can tell the markers apart. Without
  // this second the new marker would equal the one already applied and would be skipped.
  clock.advance(std::chrono::seconds(1));
  stage({.preserveOpenRouterApiKey = true, .clearFeedbinCredentials = false});
  EXPECT_TRUE(launchReset());
  EXPECT_EQ(openRouterKey(), "sk-legacy");
  EXPECT_FALSE(defaults.contains("openrouterApiKey"));
  EXPECT_FALSE(platform::UserDefaults(legacyFile).contains("openrouterApiKey"));
  EXPECT_TRUE(defaults.boolean("openrouterApiKeyPresentV1"));
}

TEST_F(DeveloperResetManagerTest, FeedbinPasswordsStayUnlessAskedFor) {
  FeedbinCredentialsStore(keychain).savePassword("secret", "feedbin:a");
  // The two options are independent: giving up the OpenRouter key does not touch the Feedbin
  // password.
  stage({.preserveOpenRouterApiKey = false, .clearFeedbinCredentials = false});
  EXPECT_TRUE(launchReset());
  EXPECT_EQ(FeedbinCredentialsStore(keychain).loadPassword("feedbin:a"), "secret");
}

TEST_F(DeveloperResetManagerTest, AResetWinsOverAStagedRestore) {
  BackupRestore::Options restoreOptions;
  restoreOptions.defaults = &defaults;
  restoreOptions.keychain = &keychain;
  restoreOptions.openRouterKeychain = &openRouterStore;
  restoreOptions.clock = &clock;
  restoreOptions.backupsDirectory = [this](bool) -> std::optional<fs::path> { return backups; };
  restoreOptions.databaseFile = [this]() -> std::optional<fs::path> { return database; };
  BackupRestore restore(std::move(restoreOptions));
  // No backup of this name is created, as the test needs only the staged request.
  restore.stageRestore("20250101_000000.quorvelbackup");
  stage({});

  EXPECT_TRUE(launchReset());
  EXPECT_FALSE(fs::exists(backups / "pending_restore.json"));
  // The reset has removed the staged request, so the restore finds nothing to apply and leaves no
  // flag in the settings.
  EXPECT_FALSE(restore.applyPendingRestoreIfNeeded());
  EXPECT_FALSE(defaults.contains("didJustRestoreBackup"));
}

TEST_F(DeveloperResetManagerTest, StagingWritesTheMarkerOrFailsWithoutADatabaseLocation) {
  stage({.preserveOpenRouterApiKey = true, .clearFeedbinCredentials = false});
  // Both sides are parsed, so key order and spacing do not matter, while the values and the
  // millisecond time format do.
  EXPECT_EQ(json::parse(platform::readWholeFile(marker())),
            json::parse(R"({"version":1,"requestedAt":"2025-01-02T00:00:00.000Z",
                "options":{"preserveOpenRouterApiKey":true,"clearFeedbinCredentials":false}})"));
  // Clears the first marker, so that the last check would notice a file written by the failed
  // staging.
  fs::remove(marker());
  databaseResolvable = false;
  try {
    stage({});
    // Reached only when staging returns without throwing.
    ADD_FAILURE() << "staged";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain, "DeveloperResetManager");
    EXPECT_EQ(error.code, 1);
    EXPECT_STREQ(error.what(), "Unable to resolve pending reset marker path.");
  }
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(DeveloperResetManagerTest, AMarkerThatCouldNotBeDeletedIsNeverAppliedTwice) {
  markerRemovalFails = true;
  stage({});
  EXPECT_TRUE(launchReset());
  // If the marker were gone, the launches below would prove nothing, so the test stops here.
  ASSERT_TRUE(fs::exists(marker()));

  // What the user made after the reset survives the next launches.
  touch(database);
  defaults.setString("onboardingCompleted", "yes");
  EXPECT_FALSE(launchReset());
  // The second launch checks that skipping the marker does not also forget that it was applied.
  EXPECT_FALSE(launchReset());
  EXPECT_TRUE(fs::exists(database));
  EXPECT_EQ(defaults.string("onboardingCompleted"), "yes");

  // Once the marker can go, it goes; a new one is applied again.
  markerRemovalFails = false;
  // An applied marker is not acted on, but its removal is tried again at this launch.
  EXPECT_FALSE(launchReset());
  EXPECT_FALSE(fs::exists(marker()));
  clock.advance(std::chrono::seconds(1));
  stage({});
  EXPECT_TRUE(launchReset());
  EXPECT_FALSE(fs::exists(database));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
