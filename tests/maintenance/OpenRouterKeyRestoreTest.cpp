// The OpenRouter key decision of a restore, carried out over real settings files and the key store
// on an in-memory keychain.
#include "maintenance/OpenRouterKeyRestore.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/PrintedLines.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Kind = OpenRouterRestoreDecision::Kind;
using Result = OpenRouterRestoreApplyResult;
using nlohmann::json;

// The tests put readable keys under this name, in the standard settings and in the older suite, to
// stand for a copy saved outside the keychain.
constexpr std::string_view kLegacyKey = "openrouterApiKey";
// A boolean marker beside the key. It has to be true once a key is held, and stored as false, not
// removed, after a clear.
constexpr std::string_view kPresentKey = "openrouterApiKeyPresentV1";

// Each test gets its own folder, two settings files and an empty keychain, so nothing carries over
// from one test to the next. The usual order is to seed the stores, take the snapshot, replace the
// settings and then apply; a snapshot taken after the replacement would miss whatever only the
// standard settings held.
class OpenRouterKeyRestoreTest : public testing::Test {
 protected:
  std::optional<std::string> keychainKey() { return OpenRouterAPIKeyStore::load(store); }

  // The snapshot as the restore takes it before replacing the settings.
  RestoreSecretSnapshot snapshot() {
    // The keychain is read through a callback, so the snapshot records the key as it stands at
    // this moment, before a test forces a keychain failure.
    return OpenRouterKeyRestore::captureRestoreSecretSnapshot(defaults, &legacySuite,
                                                              [this] { return keychainKey(); });
  }

  // The same settings objects serve the snapshot and the apply, so a test sees in them exactly
  // what the apply wrote, removed or left alone.
  Result apply(const OpenRouterRestoreDecision& decision, const std::optional<RestoreSecretSnapshot>& taken) {
    return OpenRouterKeyRestore::applyOpenRouterRestoreDecision(
        decision, taken, defaults, &legacySuite, OpenRouterKeyRestore::defaultOperations(store, defaults));
  }

  // What replacing the settings domain does to the standard store.
  void replaceSettings() { defaults.replaceStoredValues(json::object()); }

  // Order matters from here on: both settings files are built from the folder's path, and the
  // store is built over the keychain, so each must be declared after what it uses.
  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir.path() / "settings.json"};
  platform::UserDefaults legacySuite{dir.path() / "ch.tarvin.Quorvel.json"};
  platform::InMemoryKeychain keychain;
  KeychainHelper store{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
};

TEST_F(OpenRouterKeyRestoreTest, TheFirstRuleThatAppliesDecides) {
  struct Case {
    const char* name;
    bool include;
    bool preserve;
    std::optional<std::string> payload;
    bool unopenable;
    std::optional<json> legacy;
    OpenRouterRestoreDecision expected;
  };
  // Rows follow the order of the rules, and several hold values that a later rule would have used.
  // The unopenable key has "k2" in the settings and still keeps the current key. A payload of two
  // spaces trims to nothing, so the choice falls through to "k2". The number 42 is not text, so it
  // counts as no key and the result is a clear.
  const std::vector<Case> cases = {
      {"preserve flag", true, true, "k", false, std::nullopt, {Kind::keepCurrent, ""}},
      {"made without the key", false, false, "k", false, std::nullopt, {Kind::keepCurrent, ""}},
      {"key that cannot be opened", true, false, std::nullopt, true, json("k2"), {Kind::keepCurrent, ""}},
      {"backup's key trimmed", true, false, " k1\n", false, json("k2"), {Kind::restore, "k1"}},
      {"old settings export", true, false, std::nullopt, false, json("  k1 "), {Kind::restore, "k1"}},
      {"blank key, settings text", true, false, "  ", false, json("k2"), {Kind::restore, "k2"}},
      {"settings value of another type", true, false, std::nullopt, false, json(42), {Kind::clear, ""}},
      {"nothing anywhere", true, false, std::nullopt, false, std::nullopt, {Kind::clear, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenRouterKeyRestore::openRouterRestoreDecision(c.include, c.preserve, c.payload, c.unopenable,
                                                              c.legacy),
              c.expected)
        << c.name;
  }
}

TEST_F(OpenRouterKeyRestoreTest, KeepingTheCurrentKeyLeavesTheKeychainAsItWas) {
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-current", store, &defaults));
  const RestoreSecretSnapshot taken = snapshot();
  // This empties the standard settings, marker included, so the true marker checked at the end can
  // only have been written by the apply.
  replaceSettings();
  EXPECT_EQ(apply({Kind::keepCurrent, ""}, taken), Result::kept);
  EXPECT_EQ(keychainKey(), "sk-current");
  EXPECT_TRUE(defaults.boolean(kPresentKey));
  EXPECT_EQ(OpenRouterKeyRestore::restoreCompletionWarning(Result::kept), std::nullopt);
}

TEST_F(OpenRouterKeyRestoreTest, ABackupThatHadNoKeyClearsTheCurrentOne) {
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-current", store, &defaults));
  // Replacing the settings does not touch this suite, so the key is still here when the apply
  // runs, and its absence afterwards is the apply's work.
  legacySuite.setString(kLegacyKey, "sk-legacy");
  const RestoreSecretSnapshot taken = snapshot();
  replaceSettings();
  EXPECT_EQ(
      apply(OpenRouterKeyRestore::openRouterRestoreDecision(true, false, std::nullopt, false, std::nullopt),
            taken),
      Result::cleared);
  EXPECT_EQ(keychainKey(), std::nullopt);
  // Presence is checked apart from the value, so that the false below is known to be a stored
  // marker and not a missing one.
  EXPECT_TRUE(defaults.contains(kPresentKey));
  EXPECT_FALSE(defaults.boolean(kPresentKey));
  EXPECT_FALSE(legacySuite.contains(kLegacyKey));
}

TEST_F(OpenRouterKeyRestoreTest, AnOldExportsKeyIsRestoredTrimmedAndLeftInNeitherStore) {
  // The settings are not replaced in this test, so both stale copies are still there when the
  // apply runs and it has to remove them itself.
  defaults.setString(kLegacyKey, "stale");
  legacySuite.setString(kLegacyKey, "stale");
  const RestoreSecretSnapshot taken = snapshot();
  const OpenRouterRestoreDecision decision =
      OpenRouterKeyRestore::openRouterRestoreDecision(true, false, std::nullopt, false, json("  k1 "));
  EXPECT_EQ(apply(decision, taken), Result::restored);
  EXPECT_EQ(keychainKey(), "k1");
  EXPECT_FALSE(defaults.contains(kLegacyKey));
  EXPECT_FALSE(legacySuite.contains(kLegacyKey));
}

TEST_F(OpenRouterKeyRestoreTest, AKeyOnlyInTheOldSettingsIsWrittenBackAndMigrated) {
  defaults.setString(kLegacyKey, " sk-plain ");
  const RestoreSecretSnapshot taken = snapshot();
  // The snapshot trims what it reads: " sk-plain " is held as "sk-plain". Once the settings are
  // replaced it holds the only copy of the key, because the keychain never had one.
  EXPECT_EQ(taken.defaultsOpenRouterApiKey, "sk-plain");
  replaceSettings();
  EXPECT_EQ(apply({Kind::keepCurrent, ""}, taken), Result::kept);
  EXPECT_EQ(keychainKey(), "sk-plain");
  EXPECT_FALSE(defaults.contains(kLegacyKey));
  EXPECT_TRUE(defaults.boolean(kPresentKey));
}

TEST_F(OpenRouterKeyRestoreTest, AKnownKeyTheKeychainCannotTakeIsKeptUnconfirmedInTheSettings) {
  legacySuite.setString(kLegacyKey, "sk-plain");
  const RestoreSecretSnapshot taken = snapshot();
  replaceSettings();
  // Forced only after the snapshot, so the failure meets the apply alone. With no confirmed copy
  // in the keychain, the text in the older suite has to stay, or the key would be lost.
  keychain.setForcedStatus(platform::kKeychainAuthFailed);
  EXPECT_EQ(apply({Kind::keepCurrent, ""}, taken), Result::keptUnconfirmed);
  EXPECT_EQ(legacySuite.string(kLegacyKey), "sk-plain");
  EXPECT_EQ(OpenRouterKeyRestore::restoreCompletionWarning(Result::keptUnconfirmed),
            "Restore completed with warning: tessaro could not confirm migration of your OpenRouter API key "
            "to the keyring. Open Settings -> AI and re-save your key.");
}

TEST_F(OpenRouterKeyRestoreTest, AKeychainThatRefusesToStoreGivesRestoreFailedAndNoPlainCopy) {
  defaults.setString(kLegacyKey, "stale");
  const RestoreSecretSnapshot taken = snapshot();
  keychain.setForcedStatus(platform::kKeychainAuthFailed);
  EXPECT_EQ(apply({Kind::restore, "k1"}, taken), Result::restoreFailed);
  // The old text is still there and "k1" is in neither settings file: a failed store must not fall
  // back to writing the new key in plain form.
  EXPECT_EQ(defaults.string(kLegacyKey), "stale");
  EXPECT_FALSE(legacySuite.contains(kLegacyKey));
  EXPECT_EQ(
      OpenRouterKeyRestore::restoreCompletionWarning(Result::restoreFailed),
      "Restore completed with warning: tessaro could not save the OpenRouter API key to the keyring. Open "
      "Settings -> AI and save your key again.");
}

TEST_F(OpenRouterKeyRestoreTest, AKeychainThatRefusesToDeleteGivesClearFailedAndLeavesTheSettings) {
  defaults.setString(kLegacyKey, "sk-plain");
  legacySuite.setString(kLegacyKey, "sk-legacy");
  defaults.setBool(kPresentKey, true);
  const RestoreSecretSnapshot taken = snapshot();
  keychain.setForcedStatus(platform::kKeychainAuthFailed);
  // Starts as a value the test does not expect, so clearFailed can only come from the apply inside
  // the capture.
  Result result = Result::kept;
  // The line is of the debug category, which only the full level prints.
  const LogLevel level = LogManager::shared().currentLevel();
  LogManager::shared().setLogLevel(LogLevel::full);
  const auto lines = testing_support::printedLines([&] { result = apply({Kind::clear, ""}, taken); });
  LogManager::shared().setLogLevel(level);
  EXPECT_EQ(result, Result::clearFailed);
  bool logged = false;
  for (const std::string& line : lines) {
    // A search within the line, so anything the logger prints around the message does not matter.
    logged |= line.find(
                  "⚠️ Restore could not clear OpenRouter API key from the keyring; preserving legacy "
                  "defaults.") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Both plain copies and the marker stay as they were: dropping them while the keychain may still
  // hold a key would leave the settings out of step with it.
  EXPECT_EQ(defaults.string(kLegacyKey), "sk-plain");
  EXPECT_EQ(legacySuite.string(kLegacyKey), "sk-legacy");
  EXPECT_TRUE(defaults.boolean(kPresentKey));
  EXPECT_EQ(
      OpenRouterKeyRestore::restoreCompletionWarning(Result::clearFailed),
      "Restore completed with warning: tessaro could not clear the OpenRouter API key from the keyring. "
      "Verify your key in Settings -> AI.");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
