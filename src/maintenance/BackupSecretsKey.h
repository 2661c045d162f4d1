// The backup secrets key: 32 random bytes that seal the secret values of every backup's
// "keychain.json". It lives only in the keychain, as base64 text in a generic password, so a copied
// Backups folder alone does not give away the credentials it holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/Keychain.h"

namespace quorvel {

class BackupSecretsKey {
 public:
  static constexpr std::string_view kKeychainService = "qiv.quorvel.backup";
  static constexpr std::string_view kKeychainAccount = "backup_secrets_key_v1";

  using Key = std::array<std::uint8_t, 32>;

  BackupSecretsKey() = delete;

  // The stored key, or a new one when none is stored (and none can be while no Secret Service
  // runs). A new key is added, never written over an existing item, so two backups racing to
  // create it end up sealing with the same key. Throws KeychainHelperError: unexpectedStatus when
  // the keychain refuses to read or to store the key (no Secret Service included), encodingFailed
  // when the stored item is not a 32-byte key in base64; such an item is left as it is, since
  // replacing it would lose the key of earlier backups for good.
  static Key loadOrCreate(platform::Keychain& keychain);
  // The stored key for opening sealed values, never made here: nothing when there is none, the
  // keychain refuses the read or the item is not a 32-byte key in base64.
  static std::optional<Key> load(platform::Keychain& keychain);
};

}  // namespace quorvel
