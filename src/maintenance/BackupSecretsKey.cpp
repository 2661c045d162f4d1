#include "maintenance/BackupSecretsKey.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/secrets/KeychainHelper.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// The key in the item; nothing when there is no item. Throws for a refused read or a damaged item.
std::optional<BackupSecretsKey::Key> storedKey(platform::Keychain& keychain) {
  const platform::Keychain::ReadResult read =
      keychain.copyPassword(BackupSecretsKey::kKeychainService, BackupSecretsKey::kKeychainAccount);
  // Without a Secret Service nothing can be stored, so there is no key either; adding one then
  // fails with the keychain's own status.
  if (read.status == platform::kKeychainItemNotFound || read.status == platform::kKeychainNotAvailable) {
    return std::nullopt;
  }
  if (read.status != platform::kKeychainSuccess) throw KeychainHelperError::unexpectedStatus(read.status);
  const auto bytes = read.data ? platform::base64Decode(*read.data) : std::nullopt;
  if (!bytes || bytes->size() != BackupSecretsKey::Key().size()) throw KeychainHelperError::encodingFailed();
  BackupSecretsKey::Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

std::optional<BackupSecretsKey::Key> BackupSecretsKey::load(platform::Keychain& keychain) {
  try {
    return storedKey(keychain);
  } catch (const KeychainHelperError&) {
    return std::nullopt;
  }
}

BackupSecretsKey::Key BackupSecretsKey::loadOrCreate(platform::Keychain& keychain) {
  if (auto key = storedKey(keychain)) return *key;

  const std::vector<std::uint8_t> bytes = platform::randomBytes(Key().size());
  const platform::KeychainStatus status =
      keychain.addPassword(kKeychainService, kKeychainAccount, platform::base64Encode(bytes));
  if (status == platform::kKeychainDuplicateItem) {
    // Another backup added a key meanwhile: the stored one is the one restores will use.
    if (auto key = storedKey(keychain)) return *key;
    throw KeychainHelperError::itemNotFound();
  }
  if (status != platform::kKeychainSuccess) throw KeychainHelperError::unexpectedStatus(status);
  Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace quorvel
