// Where the OpenRouter API key lives: the keychain item "openrouter_api_key_v1" of the service
// "qiv.quorvel.openrouter". This is the one place that reads and writes the key and that moves a
// key left in plain text in the settings by earlier installations (the standard store or the legacy
// suite "ch.tarvin.Quorvel") into the keychain; "openrouterApiKeyPresentV1" tells other components
// whether a key is there without touching the keychain.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets/KeychainHelper.h"

namespace quorvel {
namespace platform {
class UserDefaults;
}

// A keychain store that keeps what it last read or wrote per account. The concurrency controller
// and the pipeline ask for the key several times a second; over the Secret Service each read is a
// D-Bus call (and may ask to unlock a locked collection). Every write of the program goes through
// the process-wide store, so what it keeps is what the keychain holds; a change made by another
// program is seen at the next launch. Only a read that found the text or found no item is kept: a
// refused read (a locked collection, say) is tried again next time. Reads and writes are serialised
// by one lock, so a read cannot put back a value a write replaced meanwhile.
class CachingOpenRouterAPIKeyKeychainStore final : public OpenRouterAPIKeyKeychainStore {
 public:
  // The store must outlive this one.
  explicit CachingOpenRouterAPIKeyKeychainStore(const OpenRouterAPIKeyKeychainStore& store);

  std::string readPassword(std::string_view account) const override;
  void storePassword(std::string_view secret, std::string_view account) const override;
  void deletePassword(std::string_view account) const override;

  // The store it reads through.
  const OpenRouterAPIKeyKeychainStore& store() const { return store_; }

 private:
  const OpenRouterAPIKeyKeychainStore& store_;
  mutable std::mutex mutex_;
  // Per account: the stored text, or nothing for an account known to hold no item.
  mutable std::map<std::string, std::optional<std::string>, std::less<>> known_;
};

class OpenRouterAPIKeyStore {
 public:
  static constexpr std::string_view kKeychainService = "qiv.quorvel.openrouter";
  static constexpr std::string_view kKeychainAccount = "openrouter_api_key_v1";
  static constexpr std::string_view kLegacyDefaultsKey = "openrouterApiKey";
  static constexpr std::string_view kLegacySuiteName = "ch.tarvin.Quorvel";
  static constexpr std::string_view kKeyPresentDefaultsKey = "openrouterApiKeyPresentV1";

  OpenRouterAPIKeyStore() = delete;

  // The default store of every key operation: a KeychainHelper for kKeychainService behind a
  // CachingOpenRouterAPIKeyKeychainStore, so the keychain is read once per run until a write.
  static OpenRouterAPIKeyKeychainStore& keychain();

  // The stored key trimmed of white space and line breaks; nothing when there is none, when it is
  // blank, or when the keychain cannot be read (every read error counts as no key).
  static std::optional<std::string> load(const OpenRouterAPIKeyKeychainStore& keychain);
  // load() over keychain(), the store the program keeps its key in.
  static std::optional<std::string> loadTrimmed();

  // Stores the key trimmed of white space and line breaks; a key that is blank then deletes the
  // stored one instead (deleteKey's result). True when stored. On success the presence flag of
  // defaults (when given) becomes true; a keychain that refuses gives false and leaves the flag.
  // Never throws; the legacy "openrouterApiKey" copies are the caller's business.
  static bool save(std::string_view key, const OpenRouterAPIKeyKeychainStore& keychain,
                   platform::UserDefaults* defaults);
  // save(), telling why the key was not stored: nothing when it was, else the keyring's status
  // (kKeychainInternalComponent for a failure that carries none).
  static std::optional<platform::KeychainStatus> saveFailure(std::string_view key,
                                                             const OpenRouterAPIKeyKeychainStore& keychain,
                                                             platform::UserDefaults* defaults);
  // What a failed save tells the user: why the keyring took no key (it is locked, or no keyring
  // runs in the session) and what to do about it.
  static std::string saveFailureText(platform::KeychainStatus status);
  // Deletes the stored key; true when none is left (also when there was none), and then the
  // presence flag of defaults (when given) becomes false. Never throws.
  static bool deleteKey(const OpenRouterAPIKeyKeychainStore& keychain, platform::UserDefaults* defaults);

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
