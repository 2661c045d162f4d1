// The installation's stable identifier: the profile of usage analytics and the user of crash
// reports. Created once as a random UUID, kept in the keychain and mirrored in the settings, so it
// survives a wiped settings store, and a lost keychain item is bridged by the settings copy. It
// carries nothing about the user or the machine. Main queue at launch, one caller at a time.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorvel {

class InstallationIDKeychainStore;
namespace platform {
class UserDefaults;
}

class InstallationIDProvider {
 public:
  static constexpr std::string_view kKeychainService = "qiv.quorvel.installation";
  static constexpr std::string_view kKeychainAccount = "device_installation_id";

  // The identifier of earlier versions, and where a new one waits while the keychain refuses it.
  static constexpr std::string_view kInstallationIDKey = "installationID";
  // Set once the identifier is known to be in the keychain; while unset, the earlier versions' key
  // is offered to the keychain again.
  static constexpr std::string_view kDidMigrateToKeychainKey = "didMigrateInstallationIDToKeychain_v1";
  // The identifier as last returned.
  static constexpr std::string_view kCachedInstallationIDKey = "installationIDCached_v1";

  // Kept across a restore: another installation's identifier must not come back with its settings.
  static constexpr std::array<std::string_view, 3> restorePreservedDefaultsKeys = {
      kInstallationIDKey, kDidMigrateToKeychainKey, kCachedInstallationIDKey};

  InstallationIDProvider() = delete;

  // The keychain of the identifier in the program: the Secret Service under kKeychainService.
  static InstallationIDKeychainStore& keychain();

  // The identifier from the standard settings and keychain().
  static std::string installationID();
  // Never empty, never fails: keychain errors are taken as a missing item (reads) or leave the
  // identifier in the settings (writes), and are neither logged nor shown.
  static std::string installationID(platform::UserDefaults& defaults,
                                    const InstallationIDKeychainStore& keychain);
};

}  // namespace quorvel
