// The installation's stable identifier, kept in the keychain and mirrored in the settings. For now
// it names the settings keys that belong to the installation rather than to the library, so that
// restoring a backup leaves them as they are.
#pragma once

#include <array>
#include <string_view>

namespace quorvel {

class InstallationIDProvider {
 public:
  static constexpr std::string_view kInstallationIDKey = "installationID";
  static constexpr std::string_view kDidMigrateToKeychainKey = "didMigrateInstallationIDToKeychain_v1";
  static constexpr std::string_view kCachedInstallationIDKey = "installationIDCached_v1";

  // Kept across a restore: another installation's identifier must not come back with its settings.
  static constexpr std::array<std::string_view, 3> restorePreservedDefaultsKeys = {
      kInstallationIDKey, kDidMigrateToKeychainKey, kCachedInstallationIDKey};

  InstallationIDProvider() = delete;
};

}  // namespace quorvel
