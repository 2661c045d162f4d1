// The installation identifier over a settings file in a temporary folder and a keychain in memory.
#include "core/identity/InstallationIDProvider.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/secrets/KeychainHelper.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

// Accepts 36 characters of lower-case hex with dashes at 8, 13, 18 and 23. Index 14 holds the
// version digit and index 19 the variant, one of 8, 9, a or b. The length check comes first so
// that both indexes exist.
bool isLowerCaseVersion4Uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

// One fresh installation per test: an empty settings file and an empty keychain, which tests can
// preset or inspect behind the provider's back.
struct IdentifierWorld {
  // Turns a failed read into an empty string, so a missing item and a refusing keychain look the
  // same to the caller.
  std::string keychainValue() const {
    try {
      return helper.readPassword(InstallationIDProvider::kKeychainAccount);
    } catch (const KeychainHelperError&) {
      return "";
    }
  }
  std::string installationID() { return InstallationIDProvider::installationID(defaults, helper); }

  // Members are built in declaration order: the settings need the folder's path and the helper
  // needs the keychain, so each must follow what it uses.
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::InMemoryKeychain keychain;
  KeychainHelper helper{std::string(InstallationIDProvider::kKeychainService), keychain};
};

TEST(InstallationIDProviderTest, AFirstLaunchCreatesOneIdentifierKeptInTheKeychainAndTheCache) {
  IdentifierWorld world;
  const std::string id = world.installationID();
  EXPECT_TRUE(isLowerCaseVersion4Uuid(id)) << id;
  EXPECT_EQ(world.keychainValue(), id);
  EXPECT_EQ(world.defaults.string(InstallationIDProvider::kCachedInstallationIDKey), id);
  EXPECT_TRUE(world.defaults.boolean(InstallationIDProvider::kDidMigrateToKeychainKey));
  EXPECT_FALSE(world.defaults.contains(InstallationIDProvider::kInstallationIDKey));
  // The second call has to find the stored identifier; the item count of 1 shows that it added no
  // other item.
  EXPECT_EQ(world.installationID(), id);
  EXPECT_EQ(world.keychain.itemCount(), 1U);
}

// The keychain wins over a differing value in the settings: "stale" is dropped, and "kept-id" is
// copied to the cache with the migration flag set.
TEST(InstallationIDProviderTest, TheKeychainRepairsWipedSettings) {
  IdentifierWorld world;
  world.helper.storePassword("kept-id", InstallationIDProvider::kKeychainAccount);
  world.defaults.setString(InstallationIDProvider::kInstallationIDKey, "stale");
  EXPECT_EQ(world.installationID(), "kept-id");
  EXPECT_EQ(world.defaults.string(InstallationIDProvider::kCachedInstallationIDKey), "kept-id");
  EXPECT_TRUE(world.defaults.boolean(InstallationIDProvider::kDidMigrateToKeychainKey));
  EXPECT_FALSE(world.defaults.contains(InstallationIDProvider::kInstallationIDKey));
}

// With the flag set and the keychain empty, the cached value is returned trimmed, while the stored
// text keeps its spaces.
TEST(InstallationIDProviderTest, TheCacheBridgesALostKeychainItemWithoutCreatingOne) {
  IdentifierWorld world;
  world.defaults.setString(InstallationIDProvider::kCachedInstallationIDKey, " cached-id ");
  world.defaults.setBool(InstallationIDProvider::kDidMigrateToKeychainKey, true);
  EXPECT_EQ(world.installationID(), "cached-id");
  EXPECT_EQ(world.keychain.itemCount(), 0U);
  // Nothing is written on this path.
  EXPECT_EQ(world.defaults.string(InstallationIDProvider::kCachedInstallationIDKey), " cached-id ");
}

// Trimming happens before storing, so the keychain and the cache both hold "abc" without the
// spaces.
TEST(InstallationIDProviderTest, AnEarlierVersionsIdentifierMovesIntoTheKeychainTrimmed) {
  IdentifierWorld world;
  world.defaults.setString(InstallationIDProvider::kInstallationIDKey, " abc ");
  EXPECT_EQ(world.installationID(), "abc");
  EXPECT_EQ(world.keychainValue(), "abc");
  EXPECT_EQ(world.defaults.string(InstallationIDProvider::kCachedInstallationIDKey), "abc");
  EXPECT_TRUE(world.defaults.boolean(InstallationIDProvider::kDidMigrateToKeychainKey));
  EXPECT_FALSE(world.defaults.contains(InstallationIDProvider::kInstallationIDKey));
}

TEST(InstallationIDProviderTest, ARefusingKeychainLeavesTheIdentifierInTheSettingsUntilItTakesIt) {
  IdentifierWorld world;
  // While the status is forced, the new identifier lives under both settings keys and the flag
  // stays false, which leaves the move to be tried again on a later call.
  world.keychain.setForcedStatus(platform::kKeychainInteractionNotAllowed);
  const std::string id = world.installationID();
  EXPECT_TRUE(isLowerCaseVersion4Uuid(id)) << id;
  EXPECT_EQ(world.defaults.string(InstallationIDProvider::kInstallationIDKey), id);
  EXPECT_EQ(world.defaults.string(InstallationIDProvider::kCachedInstallationIDKey), id);
  EXPECT_FALSE(world.defaults.boolean(InstallationIDProvider::kDidMigrateToKeychainKey));
  // Still refusing: the same identifier, offered again.
  EXPECT_EQ(world.installationID(), id);
  EXPECT_EQ(world.defaults.string(InstallationIDProvider::kInstallationIDKey), id);

  // Clearing the forced status lets the next call finish the move: the same identifier enters the
  // keychain, the flag is set and the uncached settings key goes away.
  world.keychain.setForcedStatus(std::nullopt);
  EXPECT_EQ(world.installationID(), id);
  EXPECT_EQ(world.keychainValue(), id);
  EXPECT_TRUE(world.defaults.boolean(InstallationIDProvider::kDidMigrateToKeychainKey));
  EXPECT_FALSE(world.defaults.contains(InstallationIDProvider::kInstallationIDKey));
  EXPECT_EQ(world.installationID(), id);
}

// The keys are spelled out as literals instead of taken from the constants, so renaming one fails
// here. The vector comparison also fixes their order.
TEST(InstallationIDProviderTest, ARestoreKeepsTheThreeKeysOfTheInstallation) {
  EXPECT_EQ(std::vector<std::string_view>(InstallationIDProvider::restorePreservedDefaultsKeys.begin(),
                                          InstallationIDProvider::restorePreservedDefaultsKeys.end()),
            (std::vector<std::string_view>{"installationID", "didMigrateInstallationIDToKeychain_v1",
                                           "installationIDCached_v1"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
