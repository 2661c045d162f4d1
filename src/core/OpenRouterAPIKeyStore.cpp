/*
 * Loads the API key from the keychain and looks for an older copy in the user defaults that could
 * be migrated. Values are trimmed on the way out, and one that is blank after trimming counts as
 * absent. These lookups only read: storing a found legacy key is left to the caller.
 */
#include "core/OpenRouterAPIKeyStore.h"

#include <exception>
#include <memory>

#include "core/TextUtils.h"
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

}  // namespace

OpenRouterAPIKeyKeychainStore& OpenRouterAPIKeyStore::keychain() {
  static auto* helper = new KeychainHelper(std::string(kKeychainService));
  return *helper;
}

std::optional<std::string> OpenRouterAPIKeyStore::load(const OpenRouterAPIKeyKeychainStore& keychain) {
  std::string stored;
  try {
    stored = keychain.readPassword(kKeychainAccount);
  } catch (const std::exception&) {
    // A failed keychain read looks the same to the caller as having no key.
    return std::nullopt;
  }
  std::string trimmed = trimWhitespaceAndNewlines(stored);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> OpenRouterAPIKeyStore::loadTrimmed() { return load(keychain()); }

std::optional<std::string> OpenRouterAPIKeyStore::legacyKeyToMigrate(
    const platform::UserDefaults& standard, const platform::UserDefaults* legacySuite) {
  // The standard defaults win, but a blank value there does not block the suite: "  " here and
  // "k1" in the suite gives "k1".
  if (auto value = trimmedLegacyValue(standard)) return value;
  if (legacySuite != nullptr) return trimmedLegacyValue(*legacySuite);
  return std::nullopt;
}

std::optional<std::string> OpenRouterAPIKeyStore::legacyKeyToMigrate() {
  const std::unique_ptr<platform::UserDefaults> suite = platform::UserDefaults::suite(kLegacySuiteName);
  return legacyKeyToMigrate(platform::UserDefaults::standard(), suite.get());
}

}  // namespace quorvel
