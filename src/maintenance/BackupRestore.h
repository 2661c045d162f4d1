// A restore is never applied to a running library: staging writes the marker "pending_restore.json"
// into the Backups folder, and early in the next launch, before anything creates the database
// object, applyPendingRestoreIfNeeded() replaces the database file, the settings and the Feedbin
// credentials with the backup's, settles the OpenRouter key and the operational mode, carries stars
// over and leaves the settings that the launch turns into alerts and a maintenance run. A restore
// put off for room on the library's disk keeps the library as it is by then in a safety backup
// first, and a restore whose settings the settings folder does not take keeps them beside its
// record until a later start can write them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models/AIOperationalMode.h"
#include "maintenance/BackupFormat.h"
#include "maintenance/MaintenanceStores.h"
#include "maintenance/OpenRouterKeyRestore.h"

namespace quorvel {

namespace platform {
class Clock;
class Keychain;
class UserDefaults;
}  // namespace platform

class BuildInfo;
class OpenRouterAPIKeyKeychainStore;
struct AIOperationalModeChangeNotice;

// Stars the user set since the backup, carried into the restored library by stable UUID.
struct RestoreCarryOverPayload {
  struct StarredItem {
    std::string stableUUID;
    std::optional<double> starredAt;  // seconds since 1970
    bool operator==(const StarredItem&) const = default;
  };
  std::optional<std::vector<StarredItem>> starredItems;
  bool operator==(const RestoreCarryOverPayload&) const = default;
};

// The marker's content.
struct PendingRestoreRequest {
  std::int64_t version = 1;
  std::string backupFolderName;
  std::string requestedAt;
  std::optional<std::string> restoreReason;
  std::optional<bool> preserveOpenRouterApiKey;
  std::optional<RestoreCarryOverPayload> carryOver;

  // Optional keys are left out when empty.
  nlohmann::json toJson() const;
  // Strict on the required keys and on the types of those present (BackupFormatError); null reads as
  // a missing optional key and unknown keys are ignored.
  static PendingRestoreRequest fromJson(const nlohmann::json& value);
};

// A backup's database that must not replace the library; what() says why, in words.
struct DamagedBackupDatabase : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class BackupRestore {
 public:
  static constexpr std::int64_t kRequestVersion = 1;
  static constexpr std::string_view kRestoreTemporarySuffix = ".restore-tmp";
  // Where the live database's side files wait while the new file takes its name.
  static constexpr std::string_view kSetAsideSuffix = ".restore-old";

  static constexpr std::string_view kRestoreRefusedMessageKey = "restoreRefusedMessage";
  static constexpr std::string_view kRestoreWarningMessageKey = "restoreOpenRouterWarningMessage";
  static constexpr std::string_view kDidJustRestoreBackupKey = "didJustRestoreBackup";
  static constexpr std::string_view kRequestMaintenanceRunKey = "dbMaintenance.requestRunOnStartup";
  // The SHA-256 (hex) of the last marker acted on, written with its outcome: a marker that could
  // not be removed would otherwise restore over the library again at every launch.
  static constexpr std::string_view kAppliedMarkerDigestKey = "backupRestore.appliedMarkerSHA256";
  // The same digest in a file beside the marker, written when the settings cannot take it: the
  // restore reads it there whatever the settings do, and never restores over the library again.
  static constexpr std::string_view kAppliedRecordFileName = "pending_restore.applied";
  // Left in the settings (in memory) when a restore replaced the library and neither the settings,
  // nor the record beside the marker, nor the marker's removal could keep that it did: the launch
  // must not go on into a library that the next start would restore over again.
  static constexpr std::string_view kRestoreUnrecordedMessageKey = "restoreUnrecordedMessage";
  // The SHA-256 of a marker whose restore waited for room on the library's disk: the library the
  // user goes on with then is kept in a safety backup before that restore replaces it.
  static constexpr std::string_view kDeferredMarkerDigestKey = "backupRestore.deferredMarkerSHA256";
  static constexpr std::string_view kSafetyBackupNote = "Automatic backup before restoring older backup";
  // The note of the safety backup that a restore put off for room makes of the library just before
  // it replaces it: it holds what was done while the restore waited. One is kept per such restore.
  static constexpr std::string_view kWaitingRestoreSafetyNote =
      "Automatic backup of the work done while a restore waited for room";
  // The settings a restore put in place and the settings folder did not take, with the digest of
  // its marker, beside its record: put in place again at each start until they are written.
  static constexpr std::string_view kKeptSettingsFileName = "pending_restore.settings.json";
  // Left in the settings (in memory) for the launch's confirmation when the backup's settings could
  // not be written: the restore is not complete, and the words say so.
  static constexpr std::string_view kRestoreSettingsMessageKey = "restoreSettingsMessage";

  // The end of every message of a restore that did not happen.
  static constexpr std::string_view kLibraryUnchanged = "Your current library was left unchanged.";
  static constexpr std::string_view kUnreadableRequest =
      "The restore you asked for could not be read, so no backup was restored. Your current library was "
      "left unchanged.";

  // Credentials that could not be put back would otherwise go unnoticed behind "Restore complete".
  static constexpr std::string_view kFeedbinRestoreFailedWarning =
      "Restore completed with warning: tessaro could not restore the Feedbin credentials to the keyring. "
      "Reauthorize Feedbin in Settings -> Sources.";

  // Renames a file, replacing the target; the error of the call.
  using RenameFile =
      std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
  // Copies a file over the target; throws what the copy throws.
  using CopyFile = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
  // Removes a file; its failure is ignored.
  using RemoveFile = std::function<void(const std::filesystem::path& file)>;

  struct Options {
    platform::UserDefaults* defaults = nullptr;  // UserDefaults::standard() when null
    LegacySuiteOpener openLegacySuite;           // UserDefaults::suite("ch.tarvin.Quorvel") when empty
    // Holds the Feedbin passwords and the backup secrets key; the system keychain when null.
    platform::Keychain* keychain = nullptr;
    // Where the OpenRouter key is kept; OpenRouterAPIKeyStore::keychain() when null.
    const OpenRouterAPIKeyKeychainStore* openRouterKeychain = nullptr;
    platform::Clock* clock = nullptr;           // the system clock when null
    const BuildInfo* buildInfo = nullptr;       // BuildInfo::main() when null
    BackupsDirectoryResolver backupsDirectory;  // QuorvelPaths::resolveBackupsDirectoryURL when empty
    std::function<std::optional<std::filesystem::path>()>
        databaseFile;                     // QuorvelPaths::resolveDatabaseFileURL
    RenameFile renameFile;                // rename(2) when empty
    CopyFile copyFile;                    // std::filesystem::copy_file when empty
    RemoveFile removeMarker;              // removes the marker; std::filesystem::remove when empty
    platform::FileReadFunction readFile;  // stands in for read(2) on the backup's files when set
    // The free bytes of the disk that holds the folder; std::filesystem::space's when empty.
    std::function<std::optional<std::uintmax_t>(const std::filesystem::path& folder)> freeBytes;
    // The locale and time zone the backup's date is named in; the user's when empty.
    std::string localeId;
    std::string timeZoneId;
    // Where the change of operational mode is announced; the program's when null.
    const AIOperationalModeChangeNotice* modeNotice = nullptr;
    // The four operations of the OpenRouter key decision; the program's over the stores above when
    // empty.
    std::function<OpenRouterRestoreOperations(platform::UserDefaults& defaults)> openRouterOperations;
  };

  // Over the program's settings, keychain and paths; it never touches the database object.
  static BackupRestore& shared();

  explicit BackupRestore(Options options);
  ~BackupRestore();
  BackupRestore(const BackupRestore&) = delete;
  BackupRestore& operator=(const BackupRestore&) = delete;

  // Writes the marker, replacing a staged one. Throws backupError(invalidBackupIdentifier) for a
  // name BackupFormat::isSafeBackupFolderName refuses (whether the backup exists is not checked),
  // backupError(unableToWriteRestoreRequest) without a Backups folder, and the write's own error.
  void stageRestore(std::string_view folderName, std::optional<std::string> restoreReason = std::nullopt,
                    std::optional<bool> preserveOpenRouterApiKey = std::nullopt,
                    std::optional<RestoreCarryOverPayload> carryOver = std::nullopt) const;

  // Whether a restore is staged (its marker is there), or the settings of one wait to be written.
  // Reads nothing but the folder.
  bool hasPendingRestore() const;

  // Applies a staged restore on the calling thread, which may wait for the keyring (never the main
  // queue); true when one was completed. Never throws. Before the backup's database replaces the
  // library, its copy must pass BackupFormat::databaseDamage, whatever an earlier check marked;
  // counts that differ from the manifest's do not stop it. A restore that does not happen leaves
  // why under "restoreRefusedMessage" for the launch's alert ("The backup "<its date>" was not
  // restored: <why>. Your current library was left unchanged."), and a backup whose own files are
  // at fault is marked damaged. The marker is acted on once: its outcome, the settings the launch
  // reads afterwards and the marker's digest are written through before it goes. A refusal whose
  // outcome the settings cannot keep leaves the marker, to be told at the next launch; a completed
  // restore never does: its digest goes beside the marker and the marker goes, and when neither can
  // be done the launch is told to stop (kRestoreUnrecordedMessageKey). A marker whose digest the
  // settings or the record beside it hold is only removed. A restore whose marker an earlier start
  // put off for room on the library's disk first keeps the library in a safety backup, named in
  // the confirmation (kRestoreWarningMessageKey); without that backup it is not made. Settings the
  // settings folder does not take are kept beside the record (kKeptSettingsFileName) and put in
  // place at each later start until they are written, and the confirmation says they are not yet
  // (kRestoreSettingsMessageKey).
  bool applyPendingRestoreIfNeeded();

  // Once the settings were written again after failing: settings a restore kept beside its record
  // are written with them, and their file goes. True when it went: the restore is complete now. Any
  // thread but the restore's.
  bool dropKeptSettingsOnceWritten();

  // BackupFormat::removeUnfinishedBackups over this restore's Backups folder (never made for it),
  // each removal logged; run at launch, before anything makes a backup.
  void removeUnfinishedBackups() const;

  // The schema version of a database file, read without writing anything beside it (no journal, no
  // log); nothing when the file is missing or is not a readable database.
  static std::optional<std::int32_t> readSQLiteUserVersion(const std::filesystem::path& file);

  // The manifest's mode when it names one, else the backup settings' "aiOperationalMode" when it
  // does, else nothing.
  static std::optional<AIOperationalMode> resolveRestoredMode(
      const BackupManifest& manifest, const BackupUserDefaultsPayload& defaultsPayload);

 private:
  std::optional<std::filesystem::path> markerPath(bool createIfMissing) const;
  // The digest the record beside the marker holds; nothing when there is none.
  std::optional<std::string> recordedDigest(const std::filesystem::path& marker) const;
  // Settings a restore left beside its record: put in place when the settings do not hold its
  // marker's digest yet (the run that restored never wrote them), and gone once written.
  void applyKeptSettings(const std::filesystem::path& backupsFolder);
  // The settings in place after a restore could not be written: kept beside the marker's record
  // for the next starts, and the confirmation's words.
  void keepUnwrittenSettings(const std::filesystem::path& backupsFolder, const std::string& digest);
  // The library as it is now, in a new safety backup of its own for the waiting restore, which
  // takes the place of the one an earlier start made for it (the library holds all that one does);
  // its folder name. Throws what fails (the folder it made removed), ENOSPC at once when the disk
  // has no room for the copy and the restore's own.
  std::string keepLibraryInSafetyBackup(const PendingRestoreRequest& request,
                                        const std::filesystem::path& backupFolder) const;
  // The backup as the list names it: the date and time it was made, in the user's formats; with
  // seconds, for a backup that another of the same minute may stand beside.
  std::string displayName(const std::string& folderName, const BackupManifest* manifest,
                          bool withSeconds = false) const;
  // The steps that change something, run once the backup's files were read; throws when the
  // library stays as it was (DamagedBackupDatabase for a backup's copy that does not pass).
  // keptLibrary: the words naming the safety backup made first, for the confirmation.
  void applyRestore(const PendingRestoreRequest& request, const std::filesystem::path& backupFolder,
                    const BackupManifest& manifest, const BackupUserDefaultsPayload& defaultsPayload,
                    const BackupKeychainPayload& keychainPayload, const std::string& keptLibrary);
  // Puts the backup's database in place of the live file in one rename; on any failure the live
  // file and its side files are as they were, and the failure is thrown: DamagedBackupDatabase
  // when the backup's copy does not pass the check.
  void restoreDatabase(const std::filesystem::path& backupFolder, const BackupManifest& manifest) const;
  void restoreUserDefaults(const BackupUserDefaultsPayload& payload) const;
  OpenRouterRestoreApplyResult applyOpenRouterRestore(const BackupManifest& manifest,
                                                      const BackupUserDefaultsPayload& defaultsPayload,
                                                      const BackupKeychainPayload& keychainPayload,
                                                      bool preserveOpenRouterApiKey,
                                                      const RestoreSecretSnapshot& snapshot,
                                                      platform::UserDefaults* legacySuite) const;
  // Throws the first store's failure; later items are not stored.
  void restoreFeedbinKeychain(const BackupKeychainPayload& payload) const;
  static void applyStarredCarryOver(const std::vector<RestoreCarryOverPayload::StarredItem>& items,
                                    const std::optional<std::filesystem::path>& databaseFile);
  std::string settingsDomain() const;

  platform::UserDefaults& defaults_;
  LegacySuiteOpener openLegacySuite_;
  platform::Keychain& keychain_;
  const OpenRouterAPIKeyKeychainStore& openRouterKeychain_;
  platform::Clock& clock_;
  const BuildInfo& buildInfo_;
  BackupsDirectoryResolver backupsDirectory_;
  std::function<std::optional<std::filesystem::path>()> databaseFile_;
  RenameFile renameFile_;
  CopyFile copyFile_;
  RemoveFile removeMarker_;
  platform::FileReadFunction readFile_;
  std::function<std::optional<std::uintmax_t>(const std::filesystem::path& folder)> freeBytes_;
  const AIOperationalModeChangeNotice* modeNotice_;
  std::string localeId_;
  std::string timeZoneId_;
  std::function<OpenRouterRestoreOperations(platform::UserDefaults& defaults)> openRouterOperations_;
};

}  // namespace quorvel
