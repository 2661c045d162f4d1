#include "core/identity/InstallationIDProvider.h"

#include <exception>
#include <optional>

#include "core/secrets/KeychainHelper.h"
#include "core/text/TextUtils.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// The keychain's value, or nothing when it has none or cannot be read.
std::optional<std::string> readInstallationKeychainItem(const InstallationIDKeychainStore& keychain) {
  try {
    return keychain.readPassword(InstallationIDProvider::kKeychainAccount);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool storeInstallationKeychainItem(const InstallationIDKeychainStore& keychain, const std::string& id) {
  try {
    keychain.storePassword(id, InstallationIDProvider::kKeychainAccount);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The setting's text trimmed, or nothing when it is absent, not text or blank.
std::optional<std::string> nonEmptyTrimmedSetting(const platform::UserDefaults& defaults,
                                                  std::string_view key) {
  std::optional<std::string> value = defaults.string(key);
  if (!value) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void markInKeychain(platform::UserDefaults& defaults) {
  defaults.remove(InstallationIDProvider::kInstallationIDKey);
  defaults.setBool(InstallationIDProvider::kDidMigrateToKeychainKey, true);
}

}  // namespace

InstallationIDKeychainStore& InstallationIDProvider::keychain() {
  static KeychainHelper* const helper = new KeychainHelper(std::string(kKeychainService));
  return *helper;
}

std::string InstallationIDProvider::installationID() {
  return installationID(platform::UserDefaults::standard(), keychain());
}

std::string InstallationIDProvider::installationID(platform::UserDefaults& defaults,
                                                   const InstallationIDKeychainStore& keychain) {
  // The keychain is the identifier's home: its value wins and repairs the settings copy.
  if (std::optional<std::string> stored = readInstallationKeychainItem(keychain);
      stored && !isBlank(*stored)) {
    defaults.setString(kCachedInstallationIDKey, *stored);
    markInKeychain(defaults);
    return *stored;
  }

  if (!defaults.boolean(kDidMigrateToKeychainKey)) {
    if (std::optional<std::string> legacy = nonEmptyTrimmedSetting(defaults, kInstallationIDKey)) {
      // A refused write keeps the earlier key and the flag as they are: the next call offers the
      // identifier to the keychain again.
      if (storeInstallationKeychainItem(keychain, *legacy)) markInKeychain(defaults);
      defaults.setString(kCachedInstallationIDKey, *legacy);
      return *legacy;
    }
  }

  // A lost keychain item is bridged by the settings copy; the keychain is not rewritten here.
  if (std::optional<std::string> cached = nonEmptyTrimmedSetting(defaults, kCachedInstallationIDKey)) {
    return *cached;
  }
  if (std::optional<std::string> fallback = nonEmptyTrimmedSetting(defaults, kInstallationIDKey)) {
    defaults.setString(kCachedInstallationIDKey, *fallback);
    return *fallback;
  }

  const std::string created = asciiLowercased(platform::randomUuidString());
  if (storeInstallationKeychainItem(keychain, created)) {
    markInKeychain(defaults);
  } else {
    defaults.setString(kInstallationIDKey, created);
  }
  defaults.setString(kCachedInstallationIDKey, created);
  return created;
}

}  // namespace quorvel
