#include "maintenance/BackupRestore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <span>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/QuorvelPaths.h"
#include "core/identity/InstallationIDProvider.h"
#include "core/json/StrictJson.h"
#include "core/net/Url.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/shell/BuildInfo.h"
#include "core/time/DateTimeFormat.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/sources/SourceStore.h"
#include "maintenance/BackupFolderWriter.h"
#include "maintenance/BackupSecretsKey.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/JsonNesting.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLegacyModeKey = "aiOperationalMode";

fs::path withSuffix(const fs::path& file, std::string_view suffix) {
  return fs::path(file.string() + std::string(suffix));
}

void removeIgnoringErrors(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Flushes a file or a folder's entries to the disk; false when it cannot be opened or flushed.
bool syncToDisk(const fs::path& path, bool folder) {
  const int descriptor = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool synced = ::fsync(descriptor) == 0;
  ::close(descriptor);
  return synced;
}

void copyReplacing(const fs::path& from, const fs::path& to) { platform::copyWholeFile(from, to); }

// A failure that says the library's disk is full: the backup is sound and can go in once there is room.
bool isDiskFullFailure(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return platform::isDiskFull(error.code());
  } catch (...) {
  }
  return false;
}

std::error_code renameWithSystemCall(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

// One connection that is closed on every path.
struct Connection {
  sqlite3* handle = nullptr;
  ~Connection() {
    if (handle != nullptr) sqlite3_close_v2(handle);
  }
};

// The system's error behind a failed SQLite call on the copy: a full disk as ENOSPC, which the
// restore waits out.
[[noreturn]] void throwCopyFailure(sqlite3* connection, int code, const std::string& what) {
  int error = connection != nullptr ? sqlite3_system_errno(connection) : 0;
  if (error == 0) error = (code & 0xff) == SQLITE_FULL ? ENOSPC : EIO;
  throw std::system_error(
      error, std::generic_category(),
      what + ": " + (connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code)));
}

// A consistent copy of the library's file with what its log holds, through a temporary file.
void copyLiveDatabase(const fs::path& live, const fs::path& destination) {
  Connection from;
  Connection to;
  const fs::path temporary = withSuffix(destination, ".tmp");
  int code = sqlite3_open_v2(live.c_str(), &from.handle, SQLITE_OPEN_READONLY, nullptr);
  if (code != SQLITE_OK) throwCopyFailure(from.handle, code, "read the library");
  code = sqlite3_open_v2(temporary.c_str(), &to.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) throwCopyFailure(to.handle, code, "write the copy");
  sqlite3_backup* backup = sqlite3_backup_init(to.handle, "main", from.handle, "main");
  if (backup == nullptr) throwCopyFailure(to.handle, sqlite3_errcode(to.handle), "copy the library");
  code = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (code != SQLITE_DONE) throwCopyFailure(to.handle, code, "copy the library");
  if (finished != SQLITE_OK) throwCopyFailure(to.handle, finished, "copy the library");
  sqlite3_close_v2(to.handle);
  to.handle = nullptr;
  std::error_code moved;
  fs::rename(temporary, destination, moved);
  if (moved) throw std::system_error(moved, "move the copy into place");
}

// The Feedbin credentials of the sources a library file holds, from the keychain; a source whose
// password cannot be read is left out.
std::vector<BackupKeychainPayload::Item> feedbinCredentials(const fs::path& databaseFile,
                                                            platform::Keychain& keychain) {
  std::vector<BackupKeychainPayload::Item> items;
  Connection connection;
  const std::string uri = "file:" + percentEncodedPath(databaseFile.string()) + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &connection.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    return items;
  }
  Statement statement(connection.handle, "SELECT config, namespace FROM sources WHERE type = 'feedbin'");
  if (!statement.ok()) return items;
  const FeedbinCredentialsStore credentials(keychain);
  while (statement.step() == SQLITE_ROW) {
    const std::optional<FeedbinSourceConfig> config = FeedbinSourceConfig::from(
        SourceStore::sourceConfigOrFallback(columnNullableText(statement, 0), columnText(statement, 1)));
    if (!config) continue;
    try {
      items.push_back({config->keychainAccount, credentials.loadPassword(config->keychainAccount)});
    } catch (const std::exception&) {
    }
  }
  return items;
}

// The settings that belong to the installation, not to a library, as they are now: a restore
// never replaces them.
void keepInstallationSettings(json& values, const json& stored) {
  for (const std::string_view key : InstallationIDProvider::restorePreservedDefaultsKeys) {
    const std::string name(key);
    values.erase(name);
    if (const auto current = stored.find(name); current != stored.end()) values[name] = *current;
  }
}

json starredItemsJson(const std::vector<RestoreCarryOverPayload::StarredItem>& items) {
  json array = json::array();
  for (const auto& item : items) {
    json entry = {{"stableUUID", item.stableUUID}};
    if (item.starredAt) entry["starredAt"] = *item.starredAt;
    array.push_back(std::move(entry));
  }
  return array;
}

}  // namespace

// ---- The marker ----------------------------------------------------------------------------------------

json PendingRestoreRequest::toJson() const {
  json object = {{"version", version}, {"backupFolderName", backupFolderName}, {"requestedAt", requestedAt}};
  if (restoreReason) object["restoreReason"] = *restoreReason;
  if (preserveOpenRouterApiKey) object["preserveOpenRouterApiKey"] = *preserveOpenRouterApiKey;
  if (carryOver) {
    json carry = json::object();
    if (carryOver->starredItems) carry["starredItems"] = starredItemsJson(*carryOver->starredItems);
    object["carryOver"] = std::move(carry);
  }
  return object;
}

PendingRestoreRequest PendingRestoreRequest::fromJson(const json& value) {
  if (!value.is_object()) throw BackupFormatError("Unreadable restore request: not a JSON object");
  using namespace strictjson;
  try {
    PendingRestoreRequest request;
    request.version = integer(required(value, "version"), "version");
    request.backupFolderName = requiredText(value, "backupFolderName");
    request.requestedAt = requiredText(value, "requestedAt");
    request.restoreReason = optionalText(value, "restoreReason");
    if (const json* preserve = member(value, "preserveOpenRouterApiKey")) {
      request.preserveOpenRouterApiKey = boolean(*preserve, "preserveOpenRouterApiKey");
    }
    if (const json* carry = member(value, "carryOver")) {
      RestoreCarryOverPayload payload;
      if (member(object(*carry, "carryOver"), "starredItems") != nullptr) {
        payload.starredItems = requiredArray<RestoreCarryOverPayload::StarredItem>(
            *carry, "starredItems", [](const json& element) {
              const json& item = object(element, "starredItems[]");
              return RestoreCarryOverPayload::StarredItem{requiredText(item, "stableUUID"),
                                                          optionalNumber(item, "starredAt")};
            });
      }
      request.carryOver = std::move(payload);
    }
    return request;
  } catch (const Unreadable& error) {
    throw BackupFormatError("Unreadable restore request: " + std::string(error.what()));
  }
}

// ---- Construction ----------------------------------------------------------------------------------------

BackupRestore& BackupRestore::shared() {
  static auto* const restore = new BackupRestore(Options{});
  return *restore;
}

BackupRestore::BackupRestore(Options options)
    : defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      openLegacySuite_(MaintenanceStores::legacySuiteOr(std::move(options.openLegacySuite))),
      keychain_(MaintenanceStores::keychainOr(options.keychain)),
      openRouterKeychain_(MaintenanceStores::openRouterKeychainOr(options.openRouterKeychain)),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      buildInfo_(options.buildInfo != nullptr ? *options.buildInfo : BuildInfo::main()),
      backupsDirectory_(MaintenanceStores::backupsDirectoryOr(std::move(options.backupsDirectory))),
      databaseFile_(options.databaseFile ? std::move(options.databaseFile)
                                         : [] { return QuorvelPaths::resolveDatabaseFileURL(); }),
      renameFile_(options.renameFile ? std::move(options.renameFile) : RenameFile(renameWithSystemCall)),
      copyFile_(options.copyFile ? std::move(options.copyFile) : CopyFile(copyReplacing)),
      removeMarker_(options.removeMarker ? std::move(options.removeMarker)
                                         : RemoveFile(removeIgnoringErrors)),
      readFile_(std::move(options.readFile)),
      freeBytes_(options.freeBytes ? std::move(options.freeBytes)
                                   : [](const fs::path& folder) -> std::optional<std::uintmax_t> {
        std::error_code error;
        const fs::space_info space = fs::space(folder, error);
        if (error) return std::nullopt;
        return space.available;
      }),
      modeNotice_(options.modeNotice),
      localeId_(std::move(options.localeId)),
      timeZoneId_(std::move(options.timeZoneId)),
      openRouterOperations_(std::move(options.openRouterOperations)) {}

BackupRestore::~BackupRestore() = default;

std::optional<fs::path> BackupRestore::markerPath(bool createIfMissing) const {
  const std::optional<fs::path> backups = backupsDirectory_(createIfMissing);
  if (!backups) return std::nullopt;
  return *backups / QuorvelPaths::kPendingRestoreFileName;
}

std::string BackupRestore::settingsDomain() const {
  return BackupFormat::settingsDomain(buildInfo_.bundleIdentifier());
}

// ---- Staging ---------------------------------------------------------------------------------------------

void BackupRestore::stageRestore(std::string_view folderName, std::optional<std::string> restoreReason,
                                 std::optional<bool> preserveOpenRouterApiKey,
                                 std::optional<RestoreCarryOverPayload> carryOver) const {
  if (!BackupFormat::isSafeBackupFolderName(folderName)) {
    throw backupError(BackupErrorCode::invalidBackupIdentifier);
  }
  const std::optional<fs::path> marker = markerPath(true);
  if (!marker) throw backupError(BackupErrorCode::unableToWriteRestoreRequest);
  PendingRestoreRequest request;
  request.version = kRequestVersion;
  request.backupFolderName = std::string(folderName);
  request.requestedAt = BackupFormat::formatDate(clock_.wallNow());
  request.restoreReason = std::move(restoreReason);
  request.preserveOpenRouterApiKey = preserveOpenRouterApiKey;
  request.carryOver = std::move(carryOver);
  platform::writeFileAtomically(*marker, request.toJson().dump());
  // A new request is acted on even when it reads as the last one did, and is made at its start
  // unless that start puts it off.
  defaults_.remove(kAppliedMarkerDigestKey);
  defaults_.remove(kDeferredMarkerDigestKey);
  removeIgnoringErrors(marker->parent_path() / kAppliedRecordFileName);
}

// ---- Applying --------------------------------------------------------------------------------------------

bool BackupRestore::hasPendingRestore() const {
  const std::optional<fs::path> marker = markerPath(false);
  std::error_code error;
  return marker && (fs::is_regular_file(*marker, error) ||
                    fs::is_regular_file(marker->parent_path() / kKeptSettingsFileName, error));
}

bool BackupRestore::applyPendingRestoreIfNeeded() {
  const std::optional<fs::path> marker = markerPath(false);
  std::error_code error;
  if (!marker) return false;
  // Before a staged restore, which replaces them again.
  applyKeptSettings(marker->parent_path());
  if (!fs::is_regular_file(*marker, error)) return false;

  std::optional<std::string> markerBytes;
  try {
    markerBytes = platform::readWholeFile(*marker);
  } catch (...) {
    // Told as unreadable below.
  }
  const std::optional<std::string> digest =
      markerBytes ? std::optional<std::string>(platform::sha256Hex(*markerBytes)) : std::nullopt;
  const fs::path record = marker->parent_path() / kAppliedRecordFileName;
  // The record only ever stands for a marker that is still there.
  const auto removeMarkerAndRecord = [&] {
    removeMarker_(*marker);
    std::error_code present;
    if (!fs::exists(fs::symlink_status(*marker, present))) removeIgnoringErrors(record);
  };
  // Acted on already, and left behind because it could not be removed: never a second restore over
  // what the user did since, nor a second alert.
  if (digest &&
      (defaults_.string(kAppliedMarkerDigestKey) == *digest || recordedDigest(*marker) == *digest)) {
    removeMarkerAndRecord();
    return false;
  }
  defaults_.remove(kRestoreUnrecordedMessageKey);
  // The outcome, with the marker's digest, is written through before the marker goes: a process
  // that ends before finds the marker and acts on it again; one that ends after, or finds the
  // marker still there, finds the digest and leaves it. A refusal the settings cannot keep leaves
  // the marker, so the next launch tells it again. A completed restore is never made twice: the
  // library is the backup's now, and the user's work in it would be lost to a second one.
  const auto settle = [&](bool restored) {
    if (digest) defaults_.setString(kAppliedMarkerDigestKey, *digest);
    if (defaults_.synchronize()) {
      removeMarkerAndRecord();
      return;
    }
    if (!restored) {
      LogWarning(
          "The restore's outcome could not be written to the settings yet; its request stays for "
          "the next launch",
          LogCategory::database);
      return;
    }
    if (digest) keepUnwrittenSettings(marker->parent_path(), *digest);
    bool recorded = false;
    if (digest) {
      try {
        platform::writeFileAtomically(record, *digest);
        recorded = true;
      } catch (const std::exception& error) {
        LogError(std::string("The restore could not be recorded beside its request: ") + error.what(),
                 LogCategory::database);
      }
    }
    removeMarker_(*marker);
    std::error_code present;
    const bool markerGone = !fs::exists(fs::symlink_status(*marker, present));
    LogWarning(
        "The restore's outcome could not be written to the settings; the restore is recorded as done "
        "and is not made again",
        LogCategory::database);
    if (markerGone) removeIgnoringErrors(record);
    if (recorded || markerGone) return;
    LogError("The restore could not be recorded as done: the next launch would restore the backup again",
             LogCategory::database);
    defaults_.setString(kRestoreUnrecordedMessageKey,
                        "tessaro restored the backup in place of your library, but could not record that it "
                        "did: its settings could not be written, and the restore request in \"" +
                            marker->parent_path().string() +
                            "\" could not be removed. tessaro stops here, because the next start would "
                            "restore the backup again over anything you did now. Free some space on the "
                            "disk or make those folders writable, then start tessaro again.");
  };
  // Every restore that does not happen is told at this launch, with why: the user was told to
  // reopen the program to complete it. A backup whose own files are at fault is marked damaged.
  const auto refuse = [&](const std::string& message, const std::optional<fs::path>& damagedBackup,
                          const std::string& damage) {
    if (damagedBackup) BackupFormat::markDamaged(*damagedBackup, damage);
    defaults_.setString(kRestoreRefusedMessageKey, message);
    settle(false);
    return false;
  };
  std::optional<BackupManifest> manifest;
  // The backup as the list shows it: its date.
  const auto notRestored = [&](const std::string& folderName, const std::string& why) {
    return "The backup \"" + displayName(folderName, manifest ? &*manifest : nullptr) +
           "\" was not restored: " + why + ". " + std::string(kLibraryUnchanged);
  };

  PendingRestoreRequest request;
  try {
    if (!markerBytes) throw std::runtime_error("unreadable");
    request = PendingRestoreRequest::fromJson(platform::parseBoundedJsonOrThrow(*markerBytes));
  } catch (...) {
    return refuse(std::string(kUnreadableRequest), std::nullopt, {});
  }
  if (request.version != kRequestVersion || !BackupFormat::isSafeBackupFolderName(request.backupFolderName)) {
    return refuse(std::string(kUnreadableRequest), std::nullopt, {});
  }
  const std::string& name = request.backupFolderName;
  const std::optional<fs::path> backups = backupsDirectory_(false);
  if (!backups)
    return refuse(notRestored(name, "tessaro could not find its Backups folder"), std::nullopt, {});
  const fs::path backupFolder = *backups / name;
  if (!fs::is_directory(backupFolder, error)) {
    return refuse(notRestored(name, "it is no longer in the Backups folder"), std::nullopt, {});
  }

  // A mark of an earlier check is not trusted: the copy is checked again before it takes the
  // library's place.
  BackupUserDefaultsPayload defaultsPayload;
  BackupKeychainPayload keychainPayload;
  try {
    manifest = BackupFormat::readManifest(backupFolder, readFile_);
    defaultsPayload = BackupFormat::readUserDefaultsPayload(backupFolder, readFile_);
    keychainPayload = BackupFormat::readKeychainPayload(backupFolder, readFile_);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    const std::string damage = "its files cannot be read (" + describeFailureCause(failure) + ")";
    // Files the system failed to read now say nothing of the backup: it is not marked.
    const bool backupsFault = !BackupFormat::isReadFailure(failure);
    return refuse(notRestored(name, damage),
                  backupsFault ? std::optional<fs::path>(backupFolder) : std::nullopt, damage);
  }
  // The export must be of our own settings: a restore replaces only those, so another domain
  // would put a foreign program's settings in their place.
  if (defaultsPayload.domain != settingsDomain()) {
    const std::string damage = "its settings are not tessaro's";
    return refuse(notRestored(name, damage), backupFolder, damage);
  }
  if (const std::optional<std::int32_t> version =
          readSQLiteUserVersion(backupFolder / BackupFormat::kDatabaseFileName);
      version && *version > SourcesDatabase::kSupportedSchemaVersion) {
    return refuse("This backup was created by a newer version of tessaro (database version " +
                      std::to_string(*version) + "; this version supports up to " +
                      std::to_string(SourcesDatabase::kSupportedSchemaVersion) +
                      "). Update tessaro, then restore it again. " + std::string(kLibraryUnchanged),
                  std::nullopt, {});
  }
  // Nothing is wrong with the backup or the request: the request stays, and a start that finds room
  // makes the restore. The words are told at this start; the next one tells them again or restores.
  const auto waitForRoom = [&] {
    defaults_.setString(kRestoreRefusedMessageKey,
                        "The backup \"" + displayName(name, &*manifest) +
                            "\" was not restored yet: the disk that holds your library is full. tessaro "
                            "restores it at its next start once that disk has room; free some space on "
                            "it. " +
                            std::string(kLibraryUnchanged));
    // What the user does in the library meanwhile is kept before that restore replaces it; the
    // settings store writes this as soon as its disk takes it, as it does every change.
    if (digest) defaults_.setString(kDeferredMarkerDigestKey, *digest);
    defaults_.synchronize();
    LogWarning("The restore waits for room on the library's disk; its request stays for the next launch",
               LogCategory::database);
    return false;
  };
  // Put off by an earlier start: the library holds what was done since it was asked for, and the
  // safety backup made then does not.
  std::string keptLibrary;
  if (digest && defaults_.string(kDeferredMarkerDigestKey) == *digest) {
    try {
      const std::string kept = keepLibraryInSafetyBackup(request, backupFolder);
      if (!kept.empty()) {
        const BackupManifest keptManifest = BackupFormat::readManifest(*backups / kept);
        keptLibrary =
            "What you did in tessaro after you asked for this restore is kept in the safety backup \"" +
            displayName(kept, &keptManifest, true) + "\" (\"" + std::string(kWaitingRestoreSafetyNote) +
            "\"), made just before it: restore that one to get it back.";
      }
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (isDiskFullFailure(failure)) return waitForRoom();
      return refuse(notRestored(name, "tessaro could not first keep your library as it is now in a backup (" +
                                          describeFailureCause(failure) + ")"),
                    std::nullopt, {});
    }
  }
  try {
    applyRestore(request, backupFolder, *manifest, defaultsPayload, keychainPayload, keptLibrary);
  } catch (const DamagedBackupDatabase& damaged) {
    return refuse(notRestored(name, damaged.what()), backupFolder, damaged.what());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (isDiskFullFailure(failure)) return waitForRoom();
    // The backup is sound, but it could not be put in place: it can be tried again once that is
    // mended.
    return refuse(
        notRestored(name, "tessaro could not put it in place (" + describeFailureCause(failure) + ")"),
        std::nullopt, {});
  }
  settle(true);
  return true;
}

std::optional<std::string> BackupRestore::recordedDigest(const fs::path& marker) const {
  try {
    return platform::readWholeFileIfPresent(marker.parent_path() / kAppliedRecordFileName);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The digest of the marker whose restore put in place settings the folder did not take, among the
// settings themselves: once they are written, so is this.
constexpr std::string_view kUnwrittenSettingsDigestKey = "backupRestore.unwrittenSettingsSHA256";

// The confirmation's words of settings the folder refused: kept for the next starts, or not.
constexpr std::string_view kSettingsWaitLead =
    "tessaro restored your library from the backup, but could not write the backup's settings to ";
constexpr std::string_view kSettingsWaitTail =
    ". tessaro uses them while it runs and writes them as soon as that folder takes them; until then each "
    "start puts them in place again. Make that folder writable.";
constexpr std::string_view kSettingsLostLead =
    "tessaro restored your library from the backup, but not its settings: they could not be written to ";
constexpr std::string_view kSettingsLostTail =
    ", nor kept for a later start. tessaro uses them only until it quits; after that it starts with the "
    "settings from before the restore. Make that folder writable, then restore the backup again.";

// What the launch reads once and answers: never put in place again at a later start.
constexpr std::string_view kLaunchWordKeys[] = {
    BackupRestore::kDidJustRestoreBackupKey,     BackupRestore::kRestoreWarningMessageKey,
    BackupRestore::kRestoreRefusedMessageKey,    BackupRestore::kRequestMaintenanceRunKey,
    BackupRestore::kRestoreUnrecordedMessageKey, BackupRestore::kRestoreSettingsMessageKey,
};

}  // namespace

void BackupRestore::keepUnwrittenSettings(const fs::path& backupsFolder, const std::string& digest) {
  const std::string file = defaults_.filePath().string();
  const std::string why = defaults_.lastWriteError().value_or("it could not be written");
  defaults_.setString(kUnwrittenSettingsDigestKey, digest);
  json values = defaults_.storedValues();
  for (const std::string_view key : kLaunchWordKeys) values.erase(std::string(key));
  // Whether the marker was acted on is the record's and the marker's to say: a restore the launch
  // could not record is made again over these.
  values.erase(std::string(kAppliedMarkerDigestKey));
  bool kept = false;
  try {
    const json record = {{"markerSHA256", digest}, {"values", std::move(values)}};
    platform::writeFileAtomically(backupsFolder / kKeptSettingsFileName,
                                  record.dump(-1, ' ', false, json::error_handler_t::replace));
    kept = true;
  } catch (const std::exception& error) {
    LogError(std::string("The restored settings could not be kept for a later start either: ") + error.what(),
             LogCategory::database);
  }
  LogWarning("The restored settings could not be written to " + file + " (" + why + ")" +
                 (kept ? "; they are put in place again at each start until they are written" : ""),
             LogCategory::database);
  const std::string where = "\"" + file + "\" (" + why + ")";
  const std::string message = kept ? std::string(kSettingsWaitLead) + where + std::string(kSettingsWaitTail)
                                   : std::string(kSettingsLostLead) + where + std::string(kSettingsLostTail);
  defaults_.setString(kRestoreSettingsMessageKey, message);
}

bool BackupRestore::dropKeptSettingsOnceWritten() {
  const std::optional<fs::path> backups = backupsDirectory_(false);
  if (!backups || defaults_.lastWriteError()) return false;
  const fs::path file = *backups / kKeptSettingsFileName;
  std::string digest;
  try {
    const std::optional<std::string> bytes = platform::readWholeFileIfPresent(file);
    if (!bytes) return false;
    digest = platform::parseBoundedJsonOrThrow(*bytes).at("markerSHA256").get<std::string>();
  } catch (const std::exception&) {
    return false;
  }
  // The settings written hold the kept ones only once they were put in place.
  if (defaults_.string(kUnwrittenSettingsDigestKey) != digest) return false;
  std::error_code error;
  if (!fs::remove(file, error) || error) return false;
  LogInfo("The settings of the last restore are written now", LogCategory::database);
  return true;
}

void BackupRestore::applyKeptSettings(const fs::path& backupsFolder) {
  const fs::path file = backupsFolder / kKeptSettingsFileName;
  std::optional<std::string> bytes;
  try {
    bytes = platform::readWholeFileIfPresent(file);
  } catch (const std::exception& error) {
    LogError(std::string("The kept settings of a restore cannot be read: ") + error.what(),
             LogCategory::database);
    return;
  }
  if (!bytes) return;
  std::string digest;
  json values;
  try {
    const json kept = platform::parseBoundedJsonOrThrow(*bytes);
    digest = kept.at("markerSHA256").get<std::string>();
    values = kept.at("values");
    if (!values.is_object()) throw std::runtime_error("no settings");
  } catch (const std::exception&) {
    LogError("The kept settings of a restore are not readable; they are dropped", LogCategory::database);
    removeIgnoringErrors(file);
    return;
  }
  // The run that restored wrote them after all.
  if (defaults_.string(kUnwrittenSettingsDigestKey) == digest) {
    removeIgnoringErrors(file);
    return;
  }
  keepInstallationSettings(values, defaults_.storedValues());
  defaults_.replaceStoredValues(std::move(values));
  if (defaults_.synchronize()) {
    removeIgnoringErrors(file);
    LogInfo("The settings of the last restore are written now", LogCategory::database);
    return;
  }
  LogWarning("The settings of the last restore still cannot be written; tessaro uses them while it runs",
             LogCategory::database);
}

std::string BackupRestore::keepLibraryInSafetyBackup(const PendingRestoreRequest& request,
                                                     const fs::path& backupFolder) const {
  const std::optional<fs::path> database = databaseFile_();
  if (!database) throw backupError(BackupErrorCode::unableToResolveDatabasePath);
  std::error_code missing;
  if (!fs::exists(*database, missing)) return {};
  const std::optional<fs::path> backups = backupsDirectory_(true);
  if (!backups) throw backupError(BackupErrorCode::unableToResolveBackupsFolder);
  // One per waiting restore: what an earlier start kept for it, the library holds still, and more.
  const std::optional<std::chrono::system_clock::time_point> requested =
      BackupFormat::parseDate(request.requestedAt);
  std::error_code listed;
  for (const auto& entry : fs::directory_iterator(*backups, listed)) {
    const std::string name = entry.path().filename().string();
    if (!requested || !BackupFormat::isSafeBackupFolderName(name)) continue;
    try {
      const BackupManifest earlier = BackupFormat::readManifest(entry.path());
      const std::optional<std::chrono::system_clock::time_point> made =
          BackupFormat::parseDate(earlier.createdAt);
      if (earlier.backupKind != BackupKind::safety || earlier.note != kWaitingRestoreSafetyNote || !made ||
          *made < *requested) {
        continue;
      }
    } catch (...) {
      continue;
    }
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    if (!removed) {
      LogInfo("Removed the safety backup " + name +
                  " of the restore that waits for room: the new one holds all it did",
              LogCategory::database);
    }
  }
  // The copy and the restore's own copy of the backup's library both need room beside the library:
  // without it, the copy would be made at every start and the restore never.
  const auto sizeOf = [](const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    return error ? std::uintmax_t{0} : size;
  };
  const std::uintmax_t needed = sizeOf(*database) + sizeOf(withSuffix(*database, "-wal")) +
                                sizeOf(backupFolder / BackupFormat::kDatabaseFileName);
  if (const std::optional<std::uintmax_t> available = freeBytes_(*backups);
      available && *available < needed) {
    throw std::system_error(ENOSPC, std::generic_category(),
                            "keep the library in a safety backup and restore the backup: " +
                                std::to_string(needed / (1024 * 1024)) + " MB needed, " +
                                std::to_string(*available / (1024 * 1024)) + " MB free");
  }
  std::chrono::system_clock::time_point createdAt;
  std::string name;
  // One mkdir: a name taken (a backup of this second) is never shared; the next second's is free.
  for (;;) {
    createdAt = clock_.wallNow();
    name = BackupFormat::folderName(createdAt);
    if (::mkdir((*backups / name).c_str(), 0700) == 0) break;
    if (errno != EEXIST) {
      throw fs::filesystem_error("create backup folder", *backups / name,
                                 std::error_code(errno, std::generic_category()));
    }
    clock_.sleepBlocking(std::chrono::seconds(1) -
                         (createdAt - std::chrono::floor<std::chrono::seconds>(createdAt)));
  }
  const fs::path folder = *backups / name;
  try {
    const fs::path copy = folder / BackupFormat::kDatabaseFileName;
    copyLiveDatabase(*database, copy);
    const std::optional<std::string> damage = BackupFormat::databaseDamage(copy);
    const std::optional<BackupFormat::DatabaseCounts> counts = BackupFormat::countDatabase(copy);
    BackupFolderWriter::writeUserDefaults(folder, defaults_, buildInfo_);
    BackupFolderWriter::writeKeychainPayload(folder, keychain_, feedbinCredentials(copy, keychain_),
                                             std::nullopt);
    if (damage) BackupFormat::markDamaged(folder, *damage);
    BackupFolderWriter::writeManifest(folder, createdAt, buildInfo_, defaults_, false,
                                      std::string(kWaitingRestoreSafetyNote), BackupKind::safety, counts);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
  LogInfo("Kept the library in the safety backup " + name + " before the restore that waited for room",
          LogCategory::database);
  return name;
}

std::string BackupRestore::displayName(const std::string& folderName, const BackupManifest* manifest,
                                       bool withSeconds) const {
  std::optional<std::chrono::system_clock::time_point> created;
  if (manifest != nullptr) created = BackupFormat::parseDate(manifest->createdAt);
  if (!created) created = BackupFormat::folderStampInstant(folderName);
  if (!created) return folderName;
  const auto shown = withSeconds ? dateAndTimeStringWithSeconds : dateAndTimeString;
  return shown(DateTimeFormatSettings::currentDateFormat(defaults_),
               DateTimeFormatSettings::currentTimeFormat(defaults_), *created,
               localeId_.empty() ? currentLocaleId() : localeId_,
               timeZoneId_.empty() ? currentTimeZoneId() : timeZoneId_);
}

void BackupRestore::applyRestore(const PendingRestoreRequest& request, const fs::path& backupFolder,
                                 const BackupManifest& manifest,
                                 const BackupUserDefaultsPayload& defaultsPayload,
                                 const BackupKeychainPayload& keychainPayload,
                                 const std::string& keptLibrary) {
  // One store per suite for the whole restore: two would overwrite each other's writes.
  const std::unique_ptr<platform::UserDefaults> legacySuite = openLegacySuite_();
  const RestoreSecretSnapshot snapshot = OpenRouterKeyRestore::captureRestoreSecretSnapshot(
      defaults_, legacySuite.get(), [this] { return OpenRouterAPIKeyStore::load(openRouterKeychain_); });

  // Throws with the live database as it was.
  restoreDatabase(backupFolder, manifest);
  // Its copy passed the check: a mark an earlier check left is gone.
  BackupFormat::clearDamage(backupFolder);

  restoreUserDefaults(defaultsPayload);
  // A backup made while a restore waited holds that restore's word of it; this one is done.
  defaults_.remove(kDeferredMarkerDigestKey);
  const OpenRouterRestoreApplyResult openRouterResult =
      applyOpenRouterRestore(manifest, defaultsPayload, keychainPayload,
                             request.preserveOpenRouterApiKey.value_or(false), snapshot, legacySuite.get());
  if (const std::optional<AIOperationalMode> mode = resolveRestoredMode(manifest, defaultsPayload)) {
    AIOperationalModeSettings::setCurrent(
        *mode, defaults_, modeNotice_ != nullptr ? *modeNotice_ : AIOperationalModeChangeNotice::shared());
  }

  // The library is already the backup's: a failure here must not hide behind "Restore complete", so
  // the remaining steps run and the user is told to sign in to Feedbin again.
  bool feedbinRestored = true;
  try {
    restoreFeedbinKeychain(keychainPayload);
  } catch (...) {
    feedbinRestored = false;
  }

  OpenRouterAPIKeyStore::migrateIfNeeded(defaults_, legacySuite.get(), openRouterKeychain_);

  if (request.carryOver && request.carryOver->starredItems && !request.carryOver->starredItems->empty()) {
    applyStarredCarryOver(*request.carryOver->starredItems, databaseFile_());
  }

  std::string warning(OpenRouterKeyRestore::restoreCompletionWarning(openRouterResult).value_or(""));
  if (!feedbinRestored) {
    if (!warning.empty()) warning += "\n";
    warning += kFeedbinRestoreFailedWarning;
  }
  if (!keptLibrary.empty()) warning = warning.empty() ? keptLibrary : keptLibrary + "\n\n" + warning;
  if (warning.empty()) {
    defaults_.remove(kRestoreWarningMessageKey);
  } else {
    defaults_.setString(kRestoreWarningMessageKey, warning);
  }
  // What the launch tells and runs after the restore; written through by the caller before the
  // marker goes, where a delayed write would lose them with "Restore complete" and the run.
  defaults_.setBool(kDidJustRestoreBackupKey, true);
  defaults_.setBool(kRequestMaintenanceRunKey, true);
}

void BackupRestore::removeUnfinishedBackups() const {
  const std::optional<fs::path> backups = backupsDirectory_(false);
  if (!backups) return;
  for (const std::string& name : BackupFormat::removeUnfinishedBackups(*backups)) {
    LogInfo("Removed the unfinished backup " + name, LogCategory::database);
  }
}

std::optional<std::int32_t> BackupRestore::readSQLiteUserVersion(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return std::nullopt;
  // immutable=1: SQLite takes no locks and makes no journal, log or shared-memory file, so reading
  // a backup's version leaves its folder as it was.
  const std::string uri = "file:" + percentEncodedPath(fs::absolute(file, error).string()) + "?immutable=1";
  if (error) return std::nullopt;
  Connection connection;
  if (sqlite3_open_v2(uri.c_str(), &connection.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  Statement statement(connection.handle, "PRAGMA user_version;");
  if (!statement.ok() || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  return static_cast<std::int32_t>(sqlite3_column_int(statement.get(), 0));
}

void BackupRestore::restoreDatabase(const fs::path& backupFolder, const BackupManifest& manifest) const {
  const std::optional<fs::path> database = databaseFile_();
  if (!database) throw backupError(BackupErrorCode::unableToResolveDatabasePath);
  const fs::path source = backupFolder / BackupFormat::kDatabaseFileName;
  std::error_code missing;
  if (!fs::is_regular_file(source, missing)) throw DamagedBackupDatabase("its database file is missing");
  fs::create_directories(database->parent_path());

  const fs::path temporary = withSuffix(*database, kRestoreTemporarySuffix);
  removeIgnoringErrors(temporary);
  try {
    copyFile_(source, temporary);
    if (!syncToDisk(temporary, false)) {
      throw std::system_error(errno, std::generic_category(), "flush restored database");
    }
    // The copy is checked, not the backup: what takes the library's place is what passed. A
    // damaged copy would have every write of the library fail with "database disk image is
    // malformed".
    if (const std::optional<std::string> damage = BackupFormat::databaseDamage(temporary)) {
      throw DamagedBackupDatabase(*damage);
    }
    // Counts that differ from the manifest's were told before the restore was asked for; the
    // database is what comes back.
    if (const std::optional<BackupFormat::DatabaseCounts> counts = BackupFormat::countDatabase(temporary)) {
      if (const std::optional<std::string> difference = BackupFormat::countDifference(*counts, manifest)) {
        LogInfo("Restoring " + backupFolder.filename().string() + ", " + *difference, LogCategory::database);
      }
    }
  } catch (...) {
    removeIgnoringErrors(temporary);
    throw;
  }

  // The old log and shared memory go aside before the new file takes the name, so they can never
  // be applied to it; they come back when the rename fails.
  const auto asideName = [&](std::string_view side) {
    return withSuffix(*database, std::string(kSetAsideSuffix) + std::string(side));
  };
  std::vector<std::pair<fs::path, fs::path>> setAside;
  const auto putBack = [&] {
    for (const auto& [live, aside] : setAside) renameFile_(aside, live);
    removeIgnoringErrors(temporary);
  };
  for (const std::string_view side : {"-wal", "-shm"}) {
    const fs::path live = withSuffix(*database, side);
    const fs::path aside = asideName(side);
    std::error_code present;
    if (!fs::exists(fs::symlink_status(live, present))) continue;
    if (const std::error_code moved = renameFile_(live, aside)) {
      putBack();
      throw std::system_error(moved, "set aside " + live.string());
    }
    setAside.emplace_back(live, aside);
  }
  if (const std::error_code replaced = renameFile_(temporary, *database)) {
    putBack();
    throw std::system_error(replaced, "replace " + database->string());
  }
  syncToDisk(database->parent_path(), true);
  // Only now may the old side files go, also those a run that crashed after its rename left: they
  // belong to a library that is gone. Until the marker is deleted a crash repeats the restore,
  // which ends here again.
  for (const std::string_view side : {"-wal", "-shm"}) removeIgnoringErrors(asideName(side));
}

void BackupRestore::restoreUserDefaults(const BackupUserDefaultsPayload& payload) const {
  json values = payload.values;
  values.erase(std::string(OpenRouterAPIKeyStore::kLegacyDefaultsKey));
  keepInstallationSettings(values, defaults_.storedValues());
  // One write: a crash leaves the old settings or the backup's, never a mix of both.
  defaults_.replaceStoredValues(std::move(values));
}

OpenRouterRestoreApplyResult BackupRestore::applyOpenRouterRestore(
    const BackupManifest& manifest, const BackupUserDefaultsPayload& defaultsPayload,
    const BackupKeychainPayload& keychainPayload, bool preserveOpenRouterApiKey,
    const RestoreSecretSnapshot& snapshot, platform::UserDefaults* legacySuite) const {
  std::optional<std::string> payloadKey;
  bool payloadKeyUnopenable = false;
  if (keychainPayload.openRouterApiKey) {
    const std::optional<BackupSecretsKey::Key> secretsKey =
        keychainPayload.version == BackupFormat::kSealedKeychainVersion ? BackupSecretsKey::load(keychain_)
                                                                        : std::nullopt;
    std::optional<std::span<const std::uint8_t>> keyBytes;
    if (secretsKey) keyBytes = std::span<const std::uint8_t>(*secretsKey);
    payloadKey =
        BackupFormat::openSecret(keyBytes, keychainPayload.version, *keychainPayload.openRouterApiKey);
    payloadKeyUnopenable = !payloadKey;
  }
  std::optional<json> legacyDefaultsKey;
  if (const auto found = defaultsPayload.values.find(std::string(OpenRouterAPIKeyStore::kLegacyDefaultsKey));
      found != defaultsPayload.values.end()) {
    legacyDefaultsKey = *found;
  }
  const OpenRouterRestoreDecision decision = OpenRouterKeyRestore::openRouterRestoreDecision(
      manifest.included.openRouterApiKey, preserveOpenRouterApiKey, payloadKey, payloadKeyUnopenable,
      legacyDefaultsKey);
  const OpenRouterRestoreOperations operations =
      openRouterOperations_ ? openRouterOperations_(defaults_)
                            : OpenRouterKeyRestore::defaultOperations(openRouterKeychain_, defaults_);
  return OpenRouterKeyRestore::applyOpenRouterRestoreDecision(decision, snapshot, defaults_, legacySuite,
                                                              operations);
}

std::optional<AIOperationalMode> BackupRestore::resolveRestoredMode(
    const BackupManifest& manifest, const BackupUserDefaultsPayload& defaultsPayload) {
  if (manifest.aiOperationalMode) {
    if (auto mode = aiOperationalModeFromRawValue(*manifest.aiOperationalMode)) return mode;
  }
  const auto stored = defaultsPayload.values.find(std::string(kLegacyModeKey));
  if (stored != defaultsPayload.values.end() && stored->is_string()) {
    return aiOperationalModeFromRawValue(stored->get_ref<const std::string&>());
  }
  return std::nullopt;
}

void BackupRestore::restoreFeedbinKeychain(const BackupKeychainPayload& payload) const {
  if (payload.service != FeedbinCredentialsStore::kService || payload.items.empty()) return;
  const std::optional<BackupSecretsKey::Key> secretsKey =
      payload.version == BackupFormat::kSealedKeychainVersion ? BackupSecretsKey::load(keychain_)
                                                              : std::nullopt;
  std::optional<std::span<const std::uint8_t>> keyBytes;
  if (secretsKey) keyBytes = std::span<const std::uint8_t>(*secretsKey);
  const FeedbinCredentialsStore credentials(keychain_);
  for (const BackupKeychainPayload::Item& item : BackupFormat::openItems(payload, keyBytes)) {
    credentials.savePassword(item.password, item.account);
  }
}

void BackupRestore::applyStarredCarryOver(const std::vector<RestoreCarryOverPayload::StarredItem>& items,
                                          const std::optional<fs::path>& databaseFile) {
  if (!databaseFile) return;
  Connection connection;
  if (sqlite3_open_v2(databaseFile->c_str(), &connection.handle, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    return;
  }
  // The later of the carried and the restored time wins; without a carried time the row keeps its
  // own, or gets the current time when it has none. Missing and deleted rows are left alone.
  Statement statement(connection.handle,
                      "UPDATE items SET is_starred = 1, starred_at = CASE "
                      "WHEN ?1 IS NULL THEN COALESCE(starred_at, CAST(strftime('%s','now') AS REAL)) "
                      "WHEN starred_at IS NULL OR starred_at < ?2 THEN ?3 ELSE starred_at END "
                      "WHERE stable_uuid = ?4 AND (deleted IS NULL OR deleted = 0)");
  if (!statement.ok()) return;
  for (const RestoreCarryOverPayload::StarredItem& item : items) {
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    for (int parameter = 1; parameter <= 3; ++parameter) {
      if (item.starredAt) {
        sqlite3_bind_double(statement.get(), parameter, *item.starredAt);
      } else {
        sqlite3_bind_null(statement.get(), parameter);
      }
    }
    sqlite3_bind_text(statement.get(), 4, item.stableUUID.data(), static_cast<int>(item.stableUUID.size()),
                      SQLITE_TRANSIENT);
    sqlite3_step(statement.get());
  }
}

}  // namespace quorvel
