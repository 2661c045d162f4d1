// The backup secrets key in the keychain: made once, then reused; never replaced; no key when the
// keychain cannot keep one.
#include "maintenance/BackupSecretsKey.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/secrets/KeychainHelper.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The names are spelled out here instead of taken from BackupSecretsKey, so a change of either
// name there fails the tests that store an item first. A key stored under the old name would no
// longer be found.
constexpr std::string_view kService = "qiv.quorvel.backup";
constexpr std::string_view kAccount = "backup_secrets_key_v1";

// Reads the item past BackupSecretsKey, so the tests compare the stored text itself and not what
// the class makes of it. Empty when the read brings no data.
std::optional<std::string> storedText(platform::Keychain& keychain) {
  return keychain.copyPassword(kService, kAccount).data;
}

// Returns the error by value, so kind and status can be checked after the throw. Another exception
// type is not caught here and fails the test.
template <class F>
KeychainHelperError keychainErrorOf(F&& body) {
  try {
    body();
  } catch (const KeychainHelperError& error) {
    return error;
  }
  // The failure is recorded without ending the test, and the error returned next just satisfies
  // the signature.
  ADD_FAILURE() << "no KeychainHelperError thrown";
  return KeychainHelperError::itemNotFound();
}

TEST(BackupSecretsKey, IsMadeOnFirstUseAsBase64OfThirtyTwoBytesAndThenReused) {
  platform::InMemoryKeychain keychain;
  const BackupSecretsKey::Key first = BackupSecretsKey::loadOrCreate(keychain);
  const std::optional<std::string> text = storedText(keychain);
  ASSERT_TRUE(text);
  const auto decoded = platform::base64Decode(*text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::vector<std::uint8_t>(first.begin(), first.end()));
  EXPECT_EQ(keychain.itemCount(), 1u);
  // The second call must give the same key and leave the text alone: what was sealed with the
  // first key opens with no other.
  EXPECT_EQ(BackupSecretsKey::loadOrCreate(keychain), first);
  EXPECT_EQ(storedText(keychain), text);
}

TEST(BackupSecretsKey, AKeyAlreadyStoredIsUsedAsItIs) {
  platform::InMemoryKeychain keychain;
  std::vector<std::uint8_t> bytes(32);
  // The values run from 0 to 31 * 7 = 217, so none wraps and all 32 differ: a shifted or reordered
  // key would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  keychain.addPassword(kService, kAccount, platform::base64Encode(bytes));
  const BackupSecretsKey::Key key = BackupSecretsKey::loadOrCreate(keychain);
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), bytes);
}

TEST(BackupSecretsKey, ADamagedItemIsAnErrorAndStaysAsItWas) {
  // Two kinds of damage: text that is no base64, and good base64 that decodes to three bytes
  // instead of 32.
  for (const std::string& damaged : {std::string("not base64 at all"), platform::base64Encode({1, 2, 3})}) {
    platform::InMemoryKeychain keychain;
    keychain.addPassword(kService, kAccount, damaged);
    EXPECT_EQ(keychainErrorOf([&] { BackupSecretsKey::loadOrCreate(keychain); }).kind(),
              KeychainHelperErrorKind::encodingFailed)
        << damaged;
    EXPECT_EQ(storedText(keychain), damaged);
  }
}

TEST(BackupSecretsKey, AKeychainThatCannotKeepAKeyGivesItsStatusAndNoKey) {
  struct Case {
    const char* name;
    std::function<void(platform::InMemoryKeychain&)> breakIt;
    platform::KeychainStatus status;
  };
  const std::vector<Case> cases = {
      {"no Secret Service", [](platform::InMemoryKeychain& k) { k.setAvailable(false); },
       platform::kKeychainNotAvailable},
      {"refused", [](platform::InMemoryKeychain& k) { k.setForcedStatus(platform::kKeychainAuthFailed); },
       platform::kKeychainAuthFailed},
  };
  for (const Case& c : cases) {
    platform::InMemoryKeychain keychain;
    c.breakIt(keychain);
    const KeychainHelperError error = keychainErrorOf([&] { BackupSecretsKey::loadOrCreate(keychain); });
    EXPECT_EQ(error.kind(), KeychainHelperErrorKind::unexpectedStatus) << c.name;
    EXPECT_EQ(error.status(), c.status) << c.name;
    // The fault is lifted before counting, so an item written in spite of the error would show.
    keychain.setAvailable(true);
    keychain.setForcedStatus(std::nullopt);
    EXPECT_EQ(keychain.itemCount(), 0u) << c.name;
  }
}

// A keychain where another writer adds the key between our read and our add.
class RacingKeychain final : public platform::Keychain {
 public:
  ReadResult copyPassword(std::string_view service, std::string_view account) override {
    return inner.copyPassword(service, account);
  }
  platform::KeychainStatus updatePassword(std::string_view service, std::string_view account,
                                          std::string_view data) override {
    return inner.updatePassword(service, account, data);
  }
  // The other writer's key goes in first, so the caller's own add meets an existing item and gets
  // the status for that. The caller has to read again to learn which key holds.
  platform::KeychainStatus addPassword(std::string_view service, std::string_view account,
                                       std::string_view data) override {
    inner.addPassword(service, account, otherKey);
    return inner.addPassword(service, account, data);
  }
  platform::KeychainStatus deletePassword(std::string_view service, std::string_view account) override {
    return inner.deletePassword(service, account);
  }
  platform::KeychainStatus deleteAllPasswords(std::string_view service) override {
    return inner.deleteAllPasswords(service);
  }

  platform::InMemoryKeychain inner;
  // A well-formed key of 32 bytes, so the loser can use it, and recognisable beside a freshly made
  // one.
  std::string otherKey = platform::base64Encode(std::vector<std::uint8_t>(32, 0xab));
};

TEST(BackupSecretsKey, LosingTheRaceToCreateTheKeyUsesTheWinnersKey) {
  RacingKeychain keychain;
  const BackupSecretsKey::Key key = BackupSecretsKey::loadOrCreate(keychain);
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), std::vector<std::uint8_t>(32, 0xab));
  EXPECT_EQ(storedText(keychain.inner), keychain.otherKey);
}

TEST(BackupSecretsKey, LoadingForARestoreNeverMakesAKeyAndGivesNothingForAnUnusableOne) {
  platform::InMemoryKeychain keychain;
  EXPECT_EQ(BackupSecretsKey::load(keychain), std::nullopt);
  EXPECT_EQ(keychain.itemCount(), 0u);
  const BackupSecretsKey::Key made = BackupSecretsKey::loadOrCreate(keychain);
  EXPECT_EQ(BackupSecretsKey::load(keychain), made);

  // The key is there but cannot be read: load gives nothing, where loadOrCreate throws for a
  // refusing keychain.
  keychain.setForcedStatus(platform::kKeychainInteractionNotAllowed);
  EXPECT_EQ(BackupSecretsKey::load(keychain), std::nullopt);
  keychain.setForcedStatus(std::nullopt);

  platform::InMemoryKeychain damaged;
  // Valid base64 of 16 bytes, so it is the length that makes it unusable. The item must survive
  // the attempt.
  damaged.addPassword(kService, kAccount, platform::base64Encode(std::vector<std::uint8_t>(16, 1)));
  EXPECT_EQ(BackupSecretsKey::load(damaged), std::nullopt);
  EXPECT_EQ(damaged.itemCount(), 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
