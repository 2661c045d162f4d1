// The files of a new backup folder besides its database copy, written the same way by the backup
// manager and by a restore that keeps the library in a safety backup before it replaces it: the
// settings export, the credentials payload sealed with the backup secrets key, and the manifest,
// which is written last and makes the folder a backup.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/BackupFormat.h"

namespace quorvel {

namespace platform {
class Keychain;
class UserDefaults;
}  // namespace platform

class BuildInfo;

class BackupFolderWriter {
 public:
  BackupFolderWriter() = delete;

  // "user-defaults.json": every stored setting, in the build's settings domain.
  static void writeUserDefaults(const std::filesystem::path& folder, const platform::UserDefaults& defaults,
                                const BuildInfo& buildInfo);
  // "keychain.json": the Feedbin credentials and the OpenRouter key, sealed. The backup secrets key
  // is fetched (and made on first need) only when there is a secret to seal, so a backup without
  // credentials never touches the keychain.
  static void writeKeychainPayload(const std::filesystem::path& folder, platform::Keychain& keychain,
                                   std::vector<BackupKeychainPayload::Item> feedbinItems,
                                   std::optional<std::string> openRouterApiKey);
  // "manifest.json", counted in the copy (not the live library, which may have changed since).
  static void writeManifest(const std::filesystem::path& folder,
                            std::chrono::system_clock::time_point createdAt, const BuildInfo& buildInfo,
                            const platform::UserDefaults& defaults, bool includeOpenRouterApiKey,
                            std::optional<std::string> note, std::optional<BackupKind> backupKind,
                            const std::optional<BackupFormat::DatabaseCounts>& counts);
};

}  // namespace quorvel
