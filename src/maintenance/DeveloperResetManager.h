// A full reset of the program's local state, staged as "pending_reset.json" in the Backups folder and
// carried out early in the next launch, before anything opens the database and before a staged
// restore. It removes the database files, the local models, the queued browser clips, leftovers of
// older storage places and the settings, and as the staged options say the Feedbin passwords and
// the OpenRouter key. Backups survive. No control of the program stages a reset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "maintenance/MaintenanceStores.h"

namespace quorvel {

namespace platform {
class Clock;
class Keychain;
class UserDefaults;
}  // namespace platform

class OpenRouterAPIKeyKeychainStore;

class DeveloperResetManager {
 public:
  struct Options {
    bool preserveOpenRouterApiKey = false;
    bool clearFeedbinCredentials = false;
    bool operator==(const Options&) const = default;
  };

  static constexpr std::int64_t kRequestVersion = 1;
  static constexpr std::string_view kErrorDomain = "DeveloperResetManager";
  static constexpr std::int64_t kUnresolvedMarkerPathCode = 1;
  static constexpr std::string_view kUnresolvedMarkerPathDescription =
      "Unable to resolve pending reset marker path.";
  // The SHA-256 (hex) of the last marker applied, kept in the cleared settings: a marker that could
  // not be deleted would otherwise reset again at the next launch, wiping what the user did since.
  static constexpr std::string_view kAppliedMarkerDigestKey = "developerReset.appliedMarkerSHA256";

  using PathResolver = std::function<std::optional<std::filesystem::path>()>;

  // What the reset reaches; the program's when left empty.
  struct Environment {
    platform::UserDefaults* defaults = nullptr;  // UserDefaults::standard()
    LegacySuiteOpener openLegacySuite;           // UserDefaults::suite("ch.tarvin.Quorvel")
    platform::Keychain* keychain = nullptr;      // the system keychain (Feedbin passwords)
    const OpenRouterAPIKeyKeychainStore* openRouterKeychain = nullptr;  // OpenRouterAPIKeyStore::keychain()
    platform::Clock* clock = nullptr;                                   // the system clock
    BackupsDirectoryResolver backupsDirectory;  // QuorvelPaths::resolveBackupsDirectoryURL
    PathResolver databaseFile;                  // QuorvelPaths::resolveDatabaseFileURL
    PathResolver modelsDirectory;               // LocalModelConfig::modelsDirectoryURL
    PathResolver appGroupContainer;             // the container of "group.ch.halvenor.Quorvel"
    PathResolver applicationSupportDirectory;   // platform::applicationSupportDirectory
    // Removes the marker file; its failure is ignored. std::filesystem::remove when empty.
    std::function<void(const std::filesystem::path&)> removeMarker;
  };

  // Over the program's settings, keychain and folders.
  static DeveloperResetManager& shared();

  explicit DeveloperResetManager(Environment environment);
  ~DeveloperResetManager();
  DeveloperResetManager(const DeveloperResetManager&) = delete;
  DeveloperResetManager& operator=(const DeveloperResetManager&) = delete;

  // Writes the marker atomically, replacing one already there. Throws PlatformError
  // "DeveloperResetManager" 1 when there is no database location (and so no Backups folder), and
  // the encoding or write error unchanged; no marker is written then.
  void stageReset(const Options& options) const;

  // Whether a reset is staged: its marker is there. Reads nothing but the folder.
  bool hasPendingReset() const;

  // Applies a valid version-1 marker and deletes it; true only then. Another version or a marker
  // that does not decode is deleted and not applied, as is the marker of a reset already applied.
  // Never throws, logs nothing; every deletion is best effort.
  bool applyPendingResetIfNeeded();

 private:
  void applyReset(const Options& options);
  void removeDatabaseFiles() const;
  void removeLocalModels() const;
  void clearAppGroupWebClips() const;
  void clearLegacyApplicationSupport() const;
  void clearFeedbinKeychain() const;
  std::optional<std::filesystem::path> markerPath(bool createIfMissing) const;

  platform::UserDefaults& defaults_;
  LegacySuiteOpener openLegacySuite_;
  platform::Keychain& keychain_;
  const OpenRouterAPIKeyKeychainStore& openRouterKeychain_;
  platform::Clock& clock_;
  BackupsDirectoryResolver backupsDirectory_;
  PathResolver databaseFile_;
  PathResolver modelsDirectory_;
  PathResolver appGroupContainer_;
  PathResolver applicationSupportDirectory_;
  std::function<void(const std::filesystem::path&)> removeMarker_;
};

}  // namespace quorvel
