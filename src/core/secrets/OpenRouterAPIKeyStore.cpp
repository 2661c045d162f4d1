#include "core/secrets/OpenRouterAPIKeyStore.h"

#include <exception>

#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

std::optional<std::string> trimmedLegacyValue(const platform::UserDefaults& defaults) {
  auto value = defaults.string(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
  if (!value) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The standard store's value when not blank, else the legacy suite's.
std::optional<std::string> legacyCandidate(const platform::UserDefaults& defaults,
                                           const platform::UserDefaults* legacySuite) {
  if (auto value = trimmedLegacyValue(defaults)) return value;
  if (legacySuite != nullptr) return trimmedLegacyValue(*legacySuite);
  return std::nullopt;
}

void markPresentAndRemoveCopies(platform::UserDefaults& defaults, platform::UserDefaults* legacySuite) {
  defaults.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, true);
  defaults.remove(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
  if (legacySuite != nullptr) legacySuite->remove(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
}

}  // namespace

CachingOpenRouterAPIKeyKeychainStore::CachingOpenRouterAPIKeyKeychainStore(
    const OpenRouterAPIKeyKeychainStore& store)
    : store_(store) {}

std::string CachingOpenRouterAPIKeyKeychainStore::readPassword(std::string_view account) const {
  std::lock_guard lock(mutex_);
  if (auto known = known_.find(account); known != known_.end()) {
    if (!known->second) throw KeychainHelperError::itemNotFound();
    return *known->second;
  }
  try {
    std::string stored = store_.readPassword(account);
    known_.emplace(std::string(account), stored);
    return stored;
  } catch (const KeychainHelperError& error) {
    if (error.kind() == KeychainHelperErrorKind::itemNotFound)
      known_.emplace(std::string(account), std::nullopt);
    throw;
  }
}

void CachingOpenRouterAPIKeyKeychainStore::storePassword(std::string_view secret,
                                                         std::string_view account) const {
  std::lock_guard lock(mutex_);
  // Whatever the keychain holds after a failed write is unknown: the next read asks it.
  known_.erase(std::string(account));
  store_.storePassword(secret, account);
  known_.emplace(std::string(account), std::string(secret));
}

void CachingOpenRouterAPIKeyKeychainStore::deletePassword(std::string_view account) const {
  std::lock_guard lock(mutex_);
  known_.erase(std::string(account));
  store_.deletePassword(account);
  known_.emplace(std::string(account), std::nullopt);
}

OpenRouterAPIKeyKeychainStore& OpenRouterAPIKeyStore::keychain() {
  static auto* helper = new KeychainHelper(std::string(kKeychainService));
  static auto* store = new CachingOpenRouterAPIKeyKeychainStore(*helper);
  return *store;
}

std::optional<std::string> OpenRouterAPIKeyStore::load(const OpenRouterAPIKeyKeychainStore& keychain) {
  std::string stored;
  try {
    stored = keychain.readPassword(kKeychainAccount);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string trimmed = trimWhitespaceAndNewlines(stored);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> OpenRouterAPIKeyStore::loadTrimmed() { return load(keychain()); }

bool OpenRouterAPIKeyStore::migrateIfNeeded(platform::UserDefaults& defaults,
                                            platform::UserDefaults* legacySuite,
                                            const OpenRouterAPIKeyKeychainStore& keychain) {
  if (load(keychain)) {
    markPresentAndRemoveCopies(defaults, legacySuite);
    return true;
  }
  const std::optional<std::string> candidate = legacyCandidate(defaults, legacySuite);
  if (!candidate) {
    defaults.setBool(kKeyPresentDefaultsKey, false);
    return false;
  }
  try {
    keychain.storePassword(*candidate, kKeychainAccount);
  } catch (const std::exception&) {
    // The plain-text copies are the only place the key is kept: they stay for the next try.
    return false;
  }
  markPresentAndRemoveCopies(defaults, legacySuite);
  return true;
}

bool OpenRouterAPIKeyStore::save(std::string_view key, const OpenRouterAPIKeyKeychainStore& keychain,
                                 platform::UserDefaults* defaults) {
  return !saveFailure(key, keychain, defaults).has_value();
}

std::optional<platform::KeychainStatus> OpenRouterAPIKeyStore::saveFailure(
    std::string_view key, const OpenRouterAPIKeyKeychainStore& keychain, platform::UserDefaults* defaults) {
  const std::string trimmed = trimWhitespaceAndNewlines(key);
  try {
    if (trimmed.empty()) {
      keychain.deletePassword(kKeychainAccount);
    } else {
      keychain.storePassword(trimmed, kKeychainAccount);
    }
  } catch (const KeychainHelperError& error) {
    return error.kind() == KeychainHelperErrorKind::unexpectedStatus ? error.status()
                                                                     : platform::kKeychainInternalComponent;
  } catch (const std::exception&) {
    return platform::kKeychainInternalComponent;
  }
  if (defaults != nullptr) defaults->setBool(kKeyPresentDefaultsKey, !trimmed.empty());
  return std::nullopt;
}

std::string OpenRouterAPIKeyStore::saveFailureText(platform::KeychainStatus status) {
  switch (status) {
    case platform::kKeychainNotAvailable:
      return "No keyring is running in this session (no Secret Service answered), so the key could not be "
             "stored. Start your desktop's keyring, such as GNOME Keyring or KWallet, then save the key "
             "again.";
    case platform::kKeychainInteractionNotAllowed:
    case platform::kKeychainUserCanceled:
      return "The keyring is locked, so the key could not be stored. Unlock it (your desktop's passwords "
             "and keys manager does, or logging in again), then save the key again.";
    default:
      break;
  }
  const std::optional<std::string_view> reason = platform::keychainStatusMessage(status);
  std::string text = "The key could not be written to the keyring";
  if (reason) text += std::string(": ") + std::string(*reason);
  text += reason && !reason->empty() && reason->back() == '.' ? " " : ". ";
  return text + "Please try again.";
}

bool OpenRouterAPIKeyStore::deleteKey(const OpenRouterAPIKeyKeychainStore& keychain,
                                      platform::UserDefaults* defaults) {
  try {
    keychain.deletePassword(kKeychainAccount);
  } catch (const std::exception&) {
    return false;
  }
  if (defaults != nullptr) defaults->setBool(kKeyPresentDefaultsKey, false);
  return true;
}

bool OpenRouterAPIKeyStore::hasSavedKeyHint(const platform::UserDefaults& defaults) {
  return defaults.boolean(kKeyPresentDefaultsKey);
}

}  // namespace quorvel
