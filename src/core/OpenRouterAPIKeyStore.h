// Where the OpenRouter API key lives: the keychain item "openrouter_api_key_v1" of the service
// "qiv.quorvel.openrouter". This is the one place that reads the key and that moves a key left in
// plain text in the settings by earlier installations (the standard store or the legacy suite
// "ch.tarvin.Quorvel") into the keychain; "openrouterApiKeyPresentV1" tells other components
// whether a key is there without touching the keychain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/KeychainHelper.h"

namespace quorvel {
namespace platform {
class UserDefaults;
}

class OpenRouterAPIKeyStore {
 public:
  static constexpr std::string_view kKeychainService = "qiv.quorvel.openrouter";
  static constexpr std::string_view kKeychainAccount = "openrouter_api_key_v1";
  static constexpr std::string_view kLegacyDefaultsKey = "openrouterApiKey";
  static constexpr std::string_view kLegacySuiteName = "ch.tarvin.Quorvel";
  static constexpr std::string_view kKeyPresentDefaultsKey = "openrouterApiKeyPresentV1";

  OpenRouterAPIKeyStore() = delete;

  // The default store of every key operation: a KeychainHelper for kKeychainService.
  static OpenRouterAPIKeyKeychainStore& keychain();

  // The stored key trimmed of white space and line breaks; nothing when there is none, when it is
  // blank, or when the keychain cannot be read (every read error counts as no key).
  static std::optional<std::string> load(const OpenRouterAPIKeyKeychainStore& keychain);
  // load() over keychain(), the store the program keeps its key in.
  static std::optional<std::string> loadTrimmed();

  // Makes sure a key left under "openrouterApiKey" ends up in the keychain; true when a key is in
  // the keychain afterwards. With a key already there it only sets the presence flag and removes
  // the plain-text copies. Otherwise the candidate is the standard store's value, trimmed, when
  // not blank, else the legacy suite's: stored in the keychain, then the flag set and both copies
  // removed. Without a candidate the flag is cleared and blank values stay where they are. When
  // the keychain refuses the key (no Secret Service, say) it returns false and changes neither
  // settings store, so the key stays where it was and no new plain-text copy is made; the next
  // call tries again. legacySuite may be null.
  static bool migrateIfNeeded(platform::UserDefaults& defaults, platform::UserDefaults* legacySuite,
                              const OpenRouterAPIKeyKeychainStore& keychain);

  // Whether a key was saved, from the store's "openrouterApiKeyPresentV1" flag alone (false when it
  // is absent); the keychain is not read, so display code may ask on any thread.
  static bool hasSavedKeyHint(const platform::UserDefaults& defaults);
};

}  // namespace quorvel
