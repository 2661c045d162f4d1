// Makes, lists and deletes backups: dated folders in the Backups folder beside the database, each with a
// copy of the database, the settings, the Feedbin credentials (and, when asked, the OpenRouter key)
// sealed with the backup secrets key, and a manifest written last. The Maintenance pane, the Set
// manager and the tag consolidation make backups through the one shared() instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "maintenance/BackupFormat.h"
#include "maintenance/BackupRestore.h"
#include "maintenance/MaintenanceStores.h"

namespace quorvel {

namespace platform {
class Clock;
class Keychain;
class UserDefaults;
}  // namespace platform

class BuildInfo;
class OpenRouterAPIKeyKeychainStore;
class SourcesDatabase;

class BackupManager {
 public:
  using BackupKind = quorvel::BackupKind;
  using Manifest = BackupManifest;

  // One backup as listed or just made; its folder name is its identifier everywhere.
  struct BackupInfo {
    std::string folderName;
    std::filesystem::path url;
    Manifest manifest;
    // Why the backup cannot be restored, when it was found damaged (BackupFormat::readDamage).
    std::optional<std::string> damage;
    const std::string& id() const { return folderName; }
    bool operator==(const BackupInfo&) const = default;
  };

  using BackupsDirectoryResolver = quorvel::BackupsDirectoryResolver;
  using LegacySuiteOpener = quorvel::LegacySuiteOpener;

  struct Options {
    platform::UserDefaults* defaults = nullptr;  // the database's settings store when null
    LegacySuiteOpener openLegacySuite;           // UserDefaults::suite("ch.tarvin.Quorvel") when empty
    // Holds the Feedbin passwords and the backup secrets key; the system keychain when null.
    platform::Keychain* keychain = nullptr;
    // Where the OpenRouter key is read; OpenRouterAPIKeyStore::keychain() when null.
    const OpenRouterAPIKeyKeychainStore* openRouterKeychain = nullptr;
    platform::Clock* clock = nullptr;           // the database's clock when null
    const BuildInfo* buildInfo = nullptr;       // BuildInfo::main() when null
    BackupsDirectoryResolver backupsDirectory;  // QuorvelPaths::resolveBackupsDirectoryURL when empty
    // Runs the credentials export, which blocks on the keychain: the global queue when empty.
    asio::any_io_executor utilityExecutor;
    // Stands in for read(2) on a checked backup's files when set.
    platform::FileReadFunction readFile;
  };

  // The program's instance over the shared database, created on first use.
  static BackupManager& shared();

  BackupManager(SourcesDatabase& database, Options options);
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // Writes a new backup folder and returns it as read back. The caller passes the setting
  // "backupIncludeOpenRouterApiKey". Throws backupError(unableToResolveBackupsFolder) when there is
  // no Backups folder; otherwise the failing step's own error (file system, JSON, database export, keychain)
  // after removing the folder it made. When the folder name of this second is taken (another
  // backup made in the same second), it waits on the clock for the next second and takes that
  // instant instead, so a backup never writes into or removes another one's folder. A backup once
  // begun is written to its end though its caller is cancelled meanwhile. The copy of the database
  // is checked as a restore checks it (BackupFormat::databaseDamage): a copy of a damaged library
  // is kept but marked damaged, so that it is never offered for a restore. The manifest counts
  // the copy itself. The OpenRouter key, when asked for, is read on the utility executor.
  asio::awaitable<BackupInfo> createBackup(bool includeOpenRouterApiKey, std::optional<std::string> note,
                                           std::optional<BackupKind> backupKind);

  // What a failed createBackup tells the user: a full disk, a Backups folder it may not write in or
  // a disk that reported an error, in plain words with what to do; any other failure as alerts
  // describe it (describeForAlert).
  std::string failureDescription(const std::exception_ptr& failure) const;

  // Every entry of the Backups folder named "*.quorvelbackup" with a readable manifest, newest
  // first by its creation date; a creation date that does not parse sorts last (ties by folder
  // name, the later name first), each with the damage found in it. Never fails: problems give
  // fewer or no entries.
  std::vector<BackupInfo> listBackups() const;

  // What checking a backup before its restore found.
  struct BackupCheck {
    // Why it cannot be restored; nothing when it can.
    std::optional<std::string> damage;
    // How its database's counts differ from its manifest's (BackupFormat::countDifference), for
    // the restore's confirmation: the restore puts back what the database holds.
    std::optional<std::string> countDifference;
    bool operator==(const BackupCheck&) const = default;
  };
  // Checks a backup before it is staged, as the launch checks it before it replaces the library,
  // whether or not it was marked damaged before: a manifest or settings export that does not read
  // as one, or what BackupFormat::databaseDamage finds, marks it damaged; a backup found sound
  // loses an earlier mark; files the system fails to read (an I/O error, no descriptors left) are
  // told as damage for this restore and change no mark. Nothing when there is no Backups folder or
  // the name is no backup's (staging refuses those). Blocks while SQLite reads the whole copy: call
  // it off the main queue.
  BackupCheck checkBackup(std::string_view folderName) const;

  // Removes the backup folder of that name with everything in it, on the caller's thread. Does
  // nothing without a Backups folder or for a name BackupFormat::isSafeBackupFolderName refuses;
  // throws std::filesystem::filesystem_error when the removal fails or no such entry exists.
  void deleteBackup(std::string_view folderName) const;

  // Stages the restore of a backup for the next launch (BackupRestore::stageRestore over this
  // manager's Backups folder and clock).
  void stageRestore(std::string_view folderName, std::optional<std::string> restoreReason = std::nullopt,
                    std::optional<bool> preserveOpenRouterApiKey = std::nullopt,
                    std::optional<RestoreCarryOverPayload> carryOver = std::nullopt) const;

  // Applies a staged restore at launch. Static: the restore replaces the database file, so it must
  // run before anything creates the database object, which shared() does.
  static bool applyPendingRestoreIfNeeded() { return BackupRestore::shared().applyPendingRestoreIfNeeded(); }
  // Removes what backups cut short by the end of an earlier run left (BackupFormat::
  // removeUnfinishedBackups); static for the same reason, run at launch beside the restore.
  static void removeUnfinishedBackupsAtLaunch() { BackupRestore::shared().removeUnfinishedBackups(); }

 private:
  asio::awaitable<BackupInfo> writeBackup(bool includeOpenRouterApiKey, std::optional<std::string> note,
                                          std::optional<BackupKind> backupKind);
  // Creates the folder of a new backup without taking over an existing one: the instant and the
  // folder's name.
  asio::awaitable<std::pair<std::chrono::system_clock::time_point, std::string>> createBackupFolder(
      std::filesystem::path backupsFolder);
  asio::awaitable<void> exportDatabase(std::filesystem::path folder);
  void exportUserDefaults(const std::filesystem::path& folder) const;
  asio::awaitable<void> exportFeedbinKeychain(std::filesystem::path folder, bool includeOpenRouterApiKey);
  // The credentials export proper, on the utility executor.
  asio::awaitable<void> writeKeychainPayload(std::filesystem::path folder,
                                             std::optional<std::string> openRouterValue);
  void writeManifest(const std::filesystem::path& folder, std::chrono::system_clock::time_point createdAt,
                     bool includeOpenRouterApiKey, std::optional<std::string> note,
                     std::optional<BackupKind> backupKind,
                     const std::optional<BackupFormat::DatabaseCounts>& counts) const;

  // None when not asked for; else the first candidate (keychain, settings, legacy suite) that is not
  // blank, trimmed.
  static std::optional<std::string> openRouterBackupExportValue(
      bool includeOpenRouterApiKey, const std::optional<std::string>& keychainOpenRouterApiKey,
      const std::optional<std::string>& defaultsOpenRouterApiKey,
      const std::optional<std::string>& legacySuiteOpenRouterApiKey);

  SourcesDatabase& database_;
  platform::UserDefaults& defaults_;
  LegacySuiteOpener openLegacySuite_;
  platform::Keychain& keychain_;
  const OpenRouterAPIKeyKeychainStore& openRouterKeychain_;
  platform::Clock& clock_;
  const BuildInfo& buildInfo_;
  BackupsDirectoryResolver backupsDirectory_;
  asio::any_io_executor utilityExecutor_;
  platform::FileReadFunction readFile_;
};

}  // namespace quorvel
