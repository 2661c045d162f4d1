// The stores that backup, restore and reset reach besides the database, with the program's own
// ones filled in where a caller (a test) passes none. Shared so that all three agree on what the
// program's defaults are.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

namespace platform {
class Keychain;
class UserDefaults;
}  // namespace platform

class OpenRouterAPIKeyKeychainStore;

// The Backups folder, created (with its parents) when asked; nothing when there is none.
using BackupsDirectoryResolver = std::function<std::optional<std::filesystem::path>(bool createIfMissing)>;
// The legacy settings suite "ch.tarvin.Quorvel"; nothing when it cannot be opened.
using LegacySuiteOpener = std::function<std::unique_ptr<platform::UserDefaults>()>;

struct MaintenanceStores {
  // The given one, else QuorvelPaths::resolveBackupsDirectoryURL.
  static BackupsDirectoryResolver backupsDirectoryOr(BackupsDirectoryResolver resolver);
  // The given one, else UserDefaults::suite("ch.tarvin.Quorvel").
  static LegacySuiteOpener legacySuiteOr(LegacySuiteOpener opener);
  // The given one, else the system keychain.
  static platform::Keychain& keychainOr(platform::Keychain* keychain);
  // The given one, else OpenRouterAPIKeyStore::keychain().
  static const OpenRouterAPIKeyKeychainStore& openRouterKeychainOr(
      const OpenRouterAPIKeyKeychainStore* keychain);
};

}  // namespace quorvel
