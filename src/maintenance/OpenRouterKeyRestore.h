// What a restore does with the OpenRouter key: a restore replaces the whole settings domain, and a
// backup may or may not carry the key, so this decides what the keychain holds afterwards and which
// warning the user sees once the program is up. It also copes with the key's legacy home, the
// plain-text "openrouterApiKey" of the standard settings and of the legacy suite.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

namespace platform {
class UserDefaults;
}

class OpenRouterAPIKeyKeychainStore;

// What was known about the key before the restore changed anything, each value trimmed and none
// when blank.
struct RestoreSecretSnapshot {
  std::optional<std::string> keychainOpenRouterApiKey;
  std::optional<std::string> defaultsOpenRouterApiKey;
  std::optional<std::string> legacySuiteOpenRouterApiKey;
  bool operator==(const RestoreSecretSnapshot&) const = default;
};

struct OpenRouterRestoreDecision {
  // keepCurrent: the restore does not decide, whatever the user had stays. clear: the backup says
  // there was no key. restore: the backup's key, trimmed, in key.
  enum class Kind { keepCurrent, clear, restore };
  Kind kind = Kind::keepCurrent;
  std::string key;
  bool operator==(const OpenRouterRestoreDecision&) const = default;
};

enum class OpenRouterRestoreApplyResult {
  kept,
  keptUnconfirmed,
  restored,
  restoreFailed,
  cleared,
  clearFailed
};
std::string_view toString(OpenRouterRestoreApplyResult result);

// The four keychain and settings operations the decision is carried out with; tests pass their own.
struct OpenRouterRestoreOperations {
  // OpenRouterAPIKeyStore::migrateIfNeeded: true when the keychain holds a key afterwards.
  std::function<bool(platform::UserDefaults& defaults, platform::UserDefaults* legacySuite)> migrateIfNeeded;
  // OpenRouterAPIKeyStore::save and deleteKey: true on success.
  std::function<bool(std::string_view key)> saveToKeychain;
  std::function<bool()> deleteFromKeychain;
  // Removes "openrouterApiKey" from both stores (the suite may be null).
  std::function<void(platform::UserDefaults& defaults, platform::UserDefaults* legacySuite)>
      clearLegacyDefaults;
};

class OpenRouterKeyRestore {
 public:
  static constexpr std::string_view kKeptUnconfirmedWarning =
      "Restore completed with warning: tessaro could not confirm migration of your OpenRouter API key to "
      "the keyring. Open Settings -> AI and re-save your key.";
  static constexpr std::string_view kRestoreFailedWarning =
      "Restore completed with warning: tessaro could not save the OpenRouter API key to the keyring. Open "
      "Settings -> AI and save your key again.";
  static constexpr std::string_view kClearFailedWarning =
      "Restore completed with warning: tessaro could not clear the OpenRouter API key from the keyring. "
      "Verify "
      "your key in Settings -> AI.";

  OpenRouterKeyRestore() = delete;

  // Trimmed of white space and line breaks; none for none and for a blank text.
  static std::optional<std::string> normalizeOpenRouterKey(const std::optional<std::string>& key);

  // loadKeychain reads the keychain's key (OpenRouterAPIKeyStore::load); legacySuite may be null.
  static RestoreSecretSnapshot captureRestoreSecretSnapshot(
      const platform::UserDefaults& defaults, const platform::UserDefaults* legacySuite,
      const std::function<std::optional<std::string>()>& loadKeychain);

  // The first rule that applies: the preserve flag, a backup made without the key and a backup key
  // that could not be opened keep the current one; the backup's key, else a text "openrouterApiKey"
  // of its settings export, restores; otherwise the key is cleared. payloadOpenRouterApiKey is the
  // opened value of "keychain.json" (none when absent or unopenable).
  static OpenRouterRestoreDecision openRouterRestoreDecision(
      bool includeOpenRouterApiKey, bool preserveOpenRouterApiKey,
      const std::optional<std::string>& payloadOpenRouterApiKey, bool payloadOpenRouterApiKeyUnopenable,
      const std::optional<nlohmann::json>& legacyDefaultsOpenRouterApiKey);

  // Carries the decision out after the settings were replaced. Never throws: keychain failures
  // become restoreFailed, clearFailed or keptUnconfirmed.
  static OpenRouterRestoreApplyResult applyOpenRouterRestoreDecision(
      const OpenRouterRestoreDecision& decision, const std::optional<RestoreSecretSnapshot>& snapshot,
      platform::UserDefaults& defaults, platform::UserDefaults* legacySuite,
      const OpenRouterRestoreOperations& operations);

  // The program's operations over the given key store and settings.
  static OpenRouterRestoreOperations defaultOperations(const OpenRouterAPIKeyKeychainStore& keychain,
                                                       platform::UserDefaults& defaults);

  // When the keychain held no key, writes the snapshot's plain-text keys back where they were, so a
  // key that lived only in the old settings is not lost by the replacement of the settings.
  static void seedLegacyOpenRouterDefaultsIfNeeded(const std::optional<RestoreSecretSnapshot>& snapshot,
                                                   platform::UserDefaults& defaults,
                                                   platform::UserDefaults* legacySuite);
  // Whether the snapshot or either store (now) holds a key.
  static bool hasKnownOpenRouterKey(const std::optional<RestoreSecretSnapshot>& snapshot,
                                    const platform::UserDefaults& defaults,
                                    const platform::UserDefaults* legacySuite);

  static std::optional<std::string_view> restoreCompletionWarning(OpenRouterRestoreApplyResult result);
};

}  // namespace quorvel
