#include "maintenance/BackupManager.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <tuple>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/QuorvelPaths.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/shell/BuildInfo.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/DatabaseMaintenance.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "maintenance/BackupFolderWriter.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kFeedbinSourceType = "feedbin";

std::optional<std::string> nonBlankTrimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

BackupManager& BackupManager::shared() {
  // Never destroyed: a backup may still be running on the global queue at exit.
  static auto* const manager = new BackupManager(SourcesDatabase::shared(), Options{});
  return *manager;
}

BackupManager::BackupManager(SourcesDatabase& database, Options options)
    : database_(database),
      defaults_(options.defaults != nullptr ? *options.defaults : database.defaults()),
      openLegacySuite_(MaintenanceStores::legacySuiteOr(std::move(options.openLegacySuite))),
      keychain_(MaintenanceStores::keychainOr(options.keychain)),
      openRouterKeychain_(MaintenanceStores::openRouterKeychainOr(options.openRouterKeychain)),
      clock_(options.clock != nullptr ? *options.clock : database.clock()),
      buildInfo_(options.buildInfo != nullptr ? *options.buildInfo : BuildInfo::main()),
      backupsDirectory_(MaintenanceStores::backupsDirectoryOr(std::move(options.backupsDirectory))),
      utilityExecutor_(options.utilityExecutor ? options.utilityExecutor
                                               : platform::GlobalQueue::shared().executor()),
      readFile_(std::move(options.readFile)) {}

// ---- Creation ----------------------------------------------------------------------------------------

asio::awaitable<BackupManager::BackupInfo> BackupManager::createBackup(bool includeOpenRouterApiKey,
                                                                       std::optional<std::string> note,
                                                                       std::optional<BackupKind> backupKind) {
  // Detached: the user, or the change it guards, counts on the backup once it has begun; a caller
  // that leaves would otherwise take the half-written folder down with it.
  auto writing = writeBackup(includeOpenRouterApiKey, std::move(note), backupKind);
  co_return co_await platform::detachedFromCancellation(std::move(writing));
}

asio::awaitable<BackupManager::BackupInfo> BackupManager::writeBackup(bool includeOpenRouterApiKey,
                                                                      std::optional<std::string> note,
                                                                      std::optional<BackupKind> backupKind) {
  const std::optional<fs::path> backupsFolder = backupsDirectory_(true);
  if (!backupsFolder) throw backupError(BackupErrorCode::unableToResolveBackupsFolder);
  auto makeFolder = createBackupFolder(*backupsFolder);
  const auto [createdAt, folderName] = co_await std::move(makeFolder);
  const fs::path folder = *backupsFolder / folderName;

  try {
    auto database = exportDatabase(folder);
    co_await std::move(database);
    // The copy is the library page for page: a damage of the library shows in it.
    auto check = [file = folder / BackupFormat::kDatabaseFileName] {
      return std::pair{BackupFormat::databaseDamage(file), BackupFormat::countDatabase(file)};
    };
    auto checking = platform::runOn(utilityExecutor_, std::move(check));
    const auto [damage, counts] = co_await std::move(checking);
    exportUserDefaults(folder);
    auto credentials = exportFeedbinKeychain(folder, includeOpenRouterApiKey);
    co_await std::move(credentials);
    // Marked before the manifest makes it a backup: it is never listed as one to restore.
    if (damage) {
      BackupFormat::markDamaged(folder, *damage);
      LogError("The backup " + folderName + " copied a damaged library: " + *damage, LogCategory::database);
    }
    writeManifest(folder, createdAt, includeOpenRouterApiKey, std::move(note), backupKind, counts);
  } catch (...) {
    // The folder is ours alone (createBackupFolder never reuses one), so removing it loses nothing
    // of another backup.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }

  // From here the folder is a complete backup and stays, even when reading it back fails.
  Manifest manifest = BackupFormat::readManifest(folder);
  co_return BackupInfo{folderName, folder, std::move(manifest), BackupFormat::readDamage(folder)};
}

asio::awaitable<std::pair<system_clock::time_point, std::string>> BackupManager::createBackupFolder(
    fs::path backupsFolder) {
  while (true) {
    const system_clock::time_point createdAt = clock_.wallNow();
    std::string folderName = BackupFormat::folderName(createdAt);
    const fs::path folder = backupsFolder / folderName;
    // One mkdir, not create_directories: it fails on a name already taken by anything, so two
    // backups of one second never share (or remove) a folder. Private: the copy holds the library.
    if (::mkdir(folder.c_str(), 0700) == 0) co_return std::pair{createdAt, std::move(folderName)};
    const int error = errno;
    if (error != EEXIST) {
      throw fs::filesystem_error("create backup folder", folder,
                                 std::error_code(error, std::generic_category()));
    }
    // Taken by a backup of this second: the next second gives the next free name.
    const auto intoSecond = createdAt - std::chrono::floor<std::chrono::seconds>(createdAt);
    co_await clock_.sleep(std::chrono::seconds(1) - intoSecond);
  }
}

asio::awaitable<void> BackupManager::exportDatabase(fs::path folder) {
  return database_.exportDatabase(folder / BackupFormat::kDatabaseFileName);
}

void BackupManager::exportUserDefaults(const fs::path& folder) const {
  BackupFolderWriter::writeUserDefaults(folder, defaults_, buildInfo_);
}

asio::awaitable<void> BackupManager::exportFeedbinKeychain(fs::path folder, bool includeOpenRouterApiKey) {
  std::optional<std::string> openRouterValue;
  // The candidates are read only when the key is to go in: the answer is none otherwise, and the
  // keychain is not asked for a secret nobody wants. On the utility executor: the read may wait for
  // the keyring's unlock prompt, and a backup is often started from the main queue.
  if (includeOpenRouterApiKey) {
    auto readCandidates = [this] {
      const std::optional<std::string> keychainKey = OpenRouterAPIKeyStore::load(openRouterKeychain_);
      const std::optional<std::string> defaultsKey =
          defaults_.string(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
      std::optional<std::string> legacySuiteKey;
      if (const std::unique_ptr<platform::UserDefaults> suite = openLegacySuite_()) {
        legacySuiteKey = suite->string(OpenRouterAPIKeyStore::kLegacyDefaultsKey);
      }
      return openRouterBackupExportValue(true, keychainKey, defaultsKey, legacySuiteKey);
    };
    auto reading = platform::runOn(utilityExecutor_, std::move(readCandidates));
    openRouterValue = co_await std::move(reading);
  }
  auto write = writeKeychainPayload(std::move(folder), std::move(openRouterValue));
  co_await platform::awaitOn(utilityExecutor_, std::move(write));
}

asio::awaitable<void> BackupManager::writeKeychainPayload(fs::path folder,
                                                          std::optional<std::string> openRouterValue) {
  auto listFeedbinNamespaces = [](SourcesDatabase& database) {
    std::vector<std::string> namespaces;
    for (const SourceStore::SourceInfo& source : database.sources().listSources(false, std::nullopt)) {
      if (source.type == kFeedbinSourceType) namespaces.push_back(source.sourceNamespace);
    }
    return namespaces;
  };
  const std::vector<std::string> namespaces =
      co_await database_.performRead(std::move(listFeedbinNamespaces));

  std::vector<BackupKeychainPayload::Item> items;
  const FeedbinCredentialsStore credentials(keychain_);
  for (const std::string& sourceNamespace : namespaces) {
    auto readConfig = [sourceNamespace](SourcesDatabase& database) {
      return database.sources().getFeedbinConfig(std::string_view(sourceNamespace));
    };
    const std::optional<FeedbinSourceConfig> config = co_await database_.performRead(std::move(readConfig));
    if (!config) continue;
    try {
      items.push_back({config->keychainAccount, credentials.loadPassword(config->keychainAccount)});
    } catch (const std::exception&) {
      // Not found, refused or not text: the source is left out and the backup goes on.
    }
  }
  BackupFolderWriter::writeKeychainPayload(folder, keychain_, std::move(items), std::move(openRouterValue));
}

std::optional<std::string> BackupManager::openRouterBackupExportValue(
    bool includeOpenRouterApiKey, const std::optional<std::string>& keychainOpenRouterApiKey,
    const std::optional<std::string>& defaultsOpenRouterApiKey,
    const std::optional<std::string>& legacySuiteOpenRouterApiKey) {
  if (!includeOpenRouterApiKey) return std::nullopt;
  for (const std::optional<std::string>* candidate :
       {&keychainOpenRouterApiKey, &defaultsOpenRouterApiKey, &legacySuiteOpenRouterApiKey}) {
    if (auto value = nonBlankTrimmed(*candidate)) return value;
  }
  return std::nullopt;
}

void BackupManager::writeManifest(const fs::path& folder, system_clock::time_point createdAt,
                                  bool includeOpenRouterApiKey, std::optional<std::string> note,
                                  std::optional<BackupKind> backupKind,
                                  const std::optional<BackupFormat::DatabaseCounts>& counts) const {
  BackupFolderWriter::writeManifest(folder, createdAt, buildInfo_, defaults_, includeOpenRouterApiKey,
                                    std::move(note), backupKind, counts);
}

// ---- Failures ----------------------------------------------------------------------------------------

namespace {

// Why the disk or the folder refused a backup; the others are the failing step's own.
enum class BackupStorageFault { full, notWritable, diskError };

std::optional<BackupStorageFault> storageFaultOf(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const DatabaseBackupError& error) {
    if (error.kind() == DatabaseBackupError::Kind::openDestinationFailed)
      return BackupStorageFault::notWritable;
    switch (error.code().value_or(0) & 0xff) {
      case SQLITE_FULL:
        return BackupStorageFault::full;
      case SQLITE_IOERR:
        return BackupStorageFault::diskError;
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
      case SQLITE_PERM:
        return BackupStorageFault::notWritable;
      default:
        return std::nullopt;
    }
  } catch (const std::system_error& error) {
    const std::error_condition condition = error.code().default_error_condition();
    if (platform::isDiskFull(error.code())) return BackupStorageFault::full;
    if (condition == std::errc::permission_denied || condition == std::errc::operation_not_permitted ||
        condition == std::errc::read_only_file_system) {
      return BackupStorageFault::notWritable;
    }
    if (condition == std::errc::io_error) return BackupStorageFault::diskError;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::string BackupManager::failureDescription(const std::exception_ptr& failure) const {
  const std::optional<BackupStorageFault> fault = storageFaultOf(failure);
  if (!fault) return describeForAlert(failure);
  switch (*fault) {
    case BackupStorageFault::full:
      return "The backup could not be written: the disk that holds your backups is full. Free some space on "
             "it, then make the backup again.";
    case BackupStorageFault::diskError:
      return "The backup could not be written: the disk that holds your backups reported an error. Check "
             "that disk, then make the backup again.";
    case BackupStorageFault::notWritable:
      break;
  }
  std::string cause;
  try {
    std::rethrow_exception(failure);
  } catch (const DatabaseBackupError& error) {
    cause = error.message();
  } catch (...) {
    cause = describeFailureCause(failure);
  }
  const std::optional<fs::path> folder = backupsDirectory_(false);
  const std::string where = folder ? " \"" + folder->string() + "\"" : "";
  return "The backup could not be made: tessaro may not write in the Backups folder" + where + " (" + cause +
         "). Make that folder writable, then make the backup again.";
}

// ---- Listing -----------------------------------------------------------------------------------------

std::vector<BackupManager::BackupInfo> BackupManager::listBackups() const {
  const std::optional<fs::path> backupsFolder = backupsDirectory_(false);
  if (!backupsFolder) return {};

  std::vector<BackupInfo> backups;
  std::error_code error;
  for (fs::directory_iterator it(*backupsFolder, error), end; it != end; it.increment(error)) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    if (name.starts_with(".") || entry.extension() != BackupFormat::kFolderExtension) continue;
    try {
      backups.push_back(
          BackupInfo{name, entry, BackupFormat::readManifest(entry), BackupFormat::readDamage(entry)});
    } catch (const std::exception&) {
      // No manifest yet (a backup being written, or one whose writer died), or not a manifest.
    }
  }
  if (error) return {};

  const auto sortDate = [](const BackupInfo& backup) {
    return BackupFormat::parseDate(backup.manifest.createdAt).value_or(system_clock::time_point::min());
  };
  std::sort(backups.begin(), backups.end(), [&](const BackupInfo& a, const BackupInfo& b) {
    const auto dateA = sortDate(a);
    const auto dateB = sortDate(b);
    if (dateA != dateB) return dateA > dateB;
    return a.folderName > b.folderName;
  });
  return backups;
}

// ---- Checking ----------------------------------------------------------------------------------------

BackupManager::BackupCheck BackupManager::checkBackup(std::string_view folderName) const {
  const std::optional<fs::path> backupsFolder = backupsDirectory_(false);
  // Without a folder to look in, or for a name no backup has, nothing is said of the backup: the
  // staging that follows fails with its own error.
  if (!backupsFolder || !BackupFormat::isSafeBackupFolderName(folderName)) return {};
  const fs::path folder = *backupsFolder / fs::path(std::string(folderName));
  const fs::path databaseFile = folder / BackupFormat::kDatabaseFileName;
  // An earlier mark is looked at again, not trusted: the check below decides.
  BackupCheck check;
  try {
    const Manifest manifest = BackupFormat::readManifest(folder, readFile_);
    (void)BackupFormat::readUserDefaultsPayload(folder, readFile_);
    (void)BackupFormat::readKeychainPayload(folder, readFile_);
    check.damage = BackupFormat::databaseDamage(databaseFile);
    if (!check.damage) {
      if (const std::optional<BackupFormat::DatabaseCounts> counts =
              BackupFormat::countDatabase(databaseFile))
        check.countDifference = BackupFormat::countDifference(*counts, manifest);
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    check.damage = "its files cannot be read (" + describeFailureCause(failure) + ")";
    // A file the system could not read now says nothing of the backup: no mark, and no mark goes.
    if (BackupFormat::isReadFailure(failure)) return check;
  }
  if (check.damage) {
    BackupFormat::markDamaged(folder, *check.damage);
  } else {
    BackupFormat::clearDamage(folder);
  }
  return check;
}

// ---- Deletion ----------------------------------------------------------------------------------------

void BackupManager::deleteBackup(std::string_view folderName) const {
  const std::optional<fs::path> backupsFolder = backupsDirectory_(false);
  if (!backupsFolder || !BackupFormat::isSafeBackupFolderName(folderName)) return;
  const fs::path folder = *backupsFolder / fs::path(std::string(folderName));
  // remove_all reports a missing entry as zero removals, not as an error: a name of no backup is
  // the caller's mistake and is reported as one.
  if (!fs::exists(fs::symlink_status(folder))) {
    throw fs::filesystem_error("delete backup", folder,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::remove_all(folder);
}

// ---- Staging a restore -----------------------------------------------------------------------------

void BackupManager::stageRestore(std::string_view folderName, std::optional<std::string> restoreReason,
                                 std::optional<bool> preserveOpenRouterApiKey,
                                 std::optional<RestoreCarryOverPayload> carryOver) const {
  BackupRestore::Options options;
  options.defaults = &defaults_;
  options.keychain = &keychain_;
  options.openRouterKeychain = &openRouterKeychain_;
  options.clock = &clock_;
  options.buildInfo = &buildInfo_;
  options.backupsDirectory = backupsDirectory_;
  BackupRestore(std::move(options))
      .stageRestore(folderName, std::move(restoreReason), preserveOpenRouterApiKey, std::move(carryOver));
}

}  // namespace quorvel
