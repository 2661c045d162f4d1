#include "maintenance/DeveloperResetManager.h"

#include <exception>
#include <system_error>

#include "ai/LocalModelConfig.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/PlatformError.h"
#include "core/files/QuorvelPaths.h"
#include "core/json/StrictJson.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "maintenance/BackupFormat.h"
#include "maintenance/BackupRestore.h"
#include "maintenance/OpenRouterKeyRestore.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/JsonNesting.h"
#include "platform/Keychain.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLegacyDatabaseFileName = "quorvel.db";

// A file, a link or a whole folder; a missing one and any error are ignored.
void removeItemIfExists(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return;
  fs::remove_all(path, error);
}

void removeSQLiteSidecars(const fs::path& database) {
  removeItemIfExists(database);
  for (const std::string_view side : {"-wal", "-shm", "-journal"}) {
    removeItemIfExists(fs::path(database.string() + std::string(side)));
  }
}

// Every entry of a real folder (not one reached through a link), hidden ones included; the folder
// stays. An entry that cannot be removed is skipped.
void removeDirectoryContentsIfExists(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    removeItemIfExists(it->path());
  }
}

// The reset options as the marker holds them: both keys required.
DeveloperResetManager::Options optionsFromJson(const json& value) {
  using namespace strictjson;
  const json& options = object(required(value, "options"), "options");
  return {boolean(required(options, "preserveOpenRouterApiKey"), "preserveOpenRouterApiKey"),
          boolean(required(options, "clearFeedbinCredentials"), "clearFeedbinCredentials")};
}

}  // namespace

DeveloperResetManager& DeveloperResetManager::shared() {
  static auto* const manager = new DeveloperResetManager(Environment{});
  return *manager;
}

DeveloperResetManager::DeveloperResetManager(Environment environment)
    : defaults_(environment.defaults != nullptr ? *environment.defaults : platform::UserDefaults::standard()),
      openLegacySuite_(MaintenanceStores::legacySuiteOr(std::move(environment.openLegacySuite))),
      keychain_(MaintenanceStores::keychainOr(environment.keychain)),
      openRouterKeychain_(MaintenanceStores::openRouterKeychainOr(environment.openRouterKeychain)),
      clock_(environment.clock != nullptr ? *environment.clock : platform::Clock::system()),
      backupsDirectory_(MaintenanceStores::backupsDirectoryOr(std::move(environment.backupsDirectory))),
      databaseFile_(environment.databaseFile ? std::move(environment.databaseFile)
                                             : [] { return QuorvelPaths::resolveDatabaseFileURL(); }),
      modelsDirectory_(environment.modelsDirectory
                           ? std::move(environment.modelsDirectory)
                           : [] { return std::optional<fs::path>(LocalModelConfig::modelsDirectoryURL()); }),
      appGroupContainer_(
          environment.appGroupContainer
              ? std::move(environment.appGroupContainer)
              : [] { return platform::appGroupContainer(ChromeClipStorage::kAppGroupIdentifier); }),
      applicationSupportDirectory_(environment.applicationSupportDirectory
                                       ? std::move(environment.applicationSupportDirectory)
                                       : [] { return platform::applicationSupportDirectory(); }),
      removeMarker_(environment.removeMarker ? std::move(environment.removeMarker)
                                             : [](const fs::path& marker) {
                                                 std::error_code ignored;
                                                 fs::remove(marker, ignored);
                                               }) {}

DeveloperResetManager::~DeveloperResetManager() = default;

std::optional<fs::path> DeveloperResetManager::markerPath(bool createIfMissing) const {
  const std::optional<fs::path> backups = backupsDirectory_(createIfMissing);
  if (!backups) return std::nullopt;
  return *backups / QuorvelPaths::kPendingResetFileName;
}

void DeveloperResetManager::stageReset(const Options& options) const {
  const std::optional<fs::path> marker = markerPath(true);
  if (!marker) {
    throw PlatformError(std::string(kErrorDomain), kUnresolvedMarkerPathCode,
                        std::string(kUnresolvedMarkerPathDescription));
  }
  const json request = {
      {"version", kRequestVersion},
      {"requestedAt", BackupFormat::formatDate(clock_.wallNow())},
      {"options",
       {{"preserveOpenRouterApiKey", options.preserveOpenRouterApiKey},
        {"clearFeedbinCredentials", options.clearFeedbinCredentials}}},
  };
  platform::writeFileAtomically(*marker, request.dump());
}

bool DeveloperResetManager::hasPendingReset() const {
  const std::optional<fs::path> marker = markerPath(false);
  std::error_code error;
  return marker && fs::exists(fs::symlink_status(*marker, error));
}

bool DeveloperResetManager::applyPendingResetIfNeeded() {
  const std::optional<fs::path> marker = markerPath(false);
  std::error_code error;
  if (!marker || !fs::exists(fs::symlink_status(*marker, error))) return false;

  Options options;
  std::string digest;
  try {
    const std::string bytes = platform::readWholeFile(*marker);
    digest = platform::sha256Hex(bytes);
    // Applied already and left behind because it could not be deleted: never a second reset.
    if (defaults_.string(kAppliedMarkerDigestKey) == digest) {
      removeMarker_(*marker);
      return false;
    }
    const json request = platform::parseBoundedJsonOrThrow(bytes);
    if (!request.is_object()) throw strictjson::Unreadable("not a JSON object");
    const std::int64_t version = strictjson::integer(strictjson::required(request, "version"), "version");
    strictjson::requiredText(request, "requestedAt");
    options = optionsFromJson(request);
    if (version != kRequestVersion) {
      removeMarker_(*marker);
      return false;
    }
  } catch (const std::exception&) {
    removeMarker_(*marker);
    return false;
  }

  applyReset(options);
  defaults_.setString(kAppliedMarkerDigestKey, digest);
  // The digest is on disk before the marker goes: a process that ends in between resets again,
  // never one whose settings lack the digest and whose marker is gone.
  if (defaults_.synchronize()) removeMarker_(*marker);
  return true;
}

void DeveloperResetManager::applyReset(const Options& options) {
  const std::unique_ptr<platform::UserDefaults> legacySuite = openLegacySuite_();

  // A key that only an earlier version's plain-text settings hold would go with the settings; it
  // is moved into the keychain instead. A key already in the keychain simply stays there.
  std::optional<std::string> preservedKey;
  if (options.preserveOpenRouterApiKey && !OpenRouterAPIKeyStore::load(openRouterKeychain_)) {
    preservedKey = OpenRouterKeyRestore::normalizeOpenRouterKey(
        defaults_.string(OpenRouterAPIKeyStore::kLegacyDefaultsKey));
    if (!preservedKey && legacySuite) {
      preservedKey = OpenRouterKeyRestore::normalizeOpenRouterKey(
          legacySuite->string(OpenRouterAPIKeyStore::kLegacyDefaultsKey));
    }
  }

  if (const std::optional<fs::path> backups = backupsDirectory_(false)) {
    removeItemIfExists(*backups / QuorvelPaths::kPendingRestoreFileName);
    // Nor does a restore's settings still waiting to be written come back over the reset's.
    removeItemIfExists(*backups / BackupRestore::kKeptSettingsFileName);
  }
  removeDatabaseFiles();
  removeLocalModels();
  clearAppGroupWebClips();
  // Window frames live in the settings, which go below: there is no separate saved window state.
  clearLegacyApplicationSupport();
  if (options.clearFeedbinCredentials) clearFeedbinKeychain();
  if (!options.preserveOpenRouterApiKey) OpenRouterAPIKeyStore::deleteKey(openRouterKeychain_, &defaults_);

  defaults_.replaceStoredValues(json::object());
  if (legacySuite) legacySuite->replaceStoredValues(json::object());
  // A failed save loses the key; the reset goes on regardless.
  if (preservedKey) OpenRouterAPIKeyStore::save(*preservedKey, openRouterKeychain_, &defaults_);
}

void DeveloperResetManager::removeDatabaseFiles() const {
  const std::optional<fs::path> database = databaseFile_();
  if (!database) return;
  removeSQLiteSidecars(*database);
  // The file of an earlier version beside it; its side files were never ours to keep in step.
  removeItemIfExists(database->parent_path() / kLegacyDatabaseFileName);
}

void DeveloperResetManager::removeLocalModels() const {
  if (const std::optional<fs::path> models = modelsDirectory_()) removeItemIfExists(*models);
}

void DeveloperResetManager::clearAppGroupWebClips() const {
  if (const std::optional<fs::path> container = appGroupContainer_()) {
    removeDirectoryContentsIfExists(*container / ChromeClipStorage::kClipsFolderName);
  }
}

void DeveloperResetManager::clearLegacyApplicationSupport() const {
  const std::optional<fs::path> support = applicationSupportDirectory_();
  if (!support) return;
  // The folders of older versions: only their database files and models go.
  const fs::path legacy = *support / QuorvelPaths::kLegacySupportFolderName;
  removeSQLiteSidecars(legacy / QuorvelPaths::kDatabaseFileName);
  removeItemIfExists(legacy / kLegacyDatabaseFileName);
  removeItemIfExists(legacy / LocalModelConfig::kModelsFolderName);
  removeItemIfExists(*support / LocalModelConfig::kLegacyBundleFolderName /
                     LocalModelConfig::kModelsFolderName);
}

void DeveloperResetManager::clearFeedbinKeychain() const {
  keychain_.deleteAllPasswords(FeedbinCredentialsStore::kService);
}

}  // namespace quorvel
