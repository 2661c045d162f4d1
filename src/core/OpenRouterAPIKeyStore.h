// Where the OpenRouter API key lives: the keychain item "openrouter_api_key_v1" of the service
// "qiv.quorvel.openrouter". Earlier versions kept the key in plain text in the settings; this reads
// the stored key and picks which of those values is to be moved into the keychain. The saving and
// the move itself belong to the online model client, which builds on these.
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

  // The legacy key to move: the standard store's value, trimmed of white space and line breaks,
  // when not empty; else the legacy suite's, trimmed, when not empty; else nothing.
  static std::optional<std::string> legacyKeyToMigrate(const platform::UserDefaults& standard,
                                                       const platform::UserDefaults* legacySuite);
  // The same over the standard store and the suite "ch.tarvin.Quorvel".
  static std::optional<std::string> legacyKeyToMigrate();
};

}  // namespace quorvel
