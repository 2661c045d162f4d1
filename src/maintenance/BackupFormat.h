// The form of a backup on disk, shared by the code that writes backups and the code that reads them
// back: the folder name, the four files, the manifest and its strict reader, the settings export
// and the credentials payload, whose secret values are sealed with the backup secrets key.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/PlatformError.h"
#include "platform/FileIdentity.h"

namespace quorvel {

// The failures backups report themselves: PlatformError of the domain "BackupManager" with these
// codes and fixed descriptions. File, JSON and keychain errors are passed on as they are.
inline constexpr std::string_view kBackupErrorDomain = "BackupManager";
enum class BackupErrorCode : std::int64_t {
  unableToResolveBackupsFolder = 1,          // creating a backup
  invalidBackupIdentifier = 2,               // staging a restore
  unableToWriteRestoreRequest = 3,           // staging a restore
  unableToResolveBackupsFolderAtLaunch = 4,  // applying a staged restore
  invalidUserDefaultsBackup = 10,            // reading "user-defaults.json"
  unableToResolveDatabasePath = 11,          // replacing the database
  backupDatabaseFileMissing = 12,            // replacing the database
};
// "Unable to resolve backups folder.", "Invalid backup identifier.", ...: what the user is shown.
std::string_view backupErrorDescription(BackupErrorCode code);
PlatformError backupError(BackupErrorCode code);

// Who made a backup; stored in the manifest as the raw text.
enum class BackupKind { manual, safety, modeState, tagConsolidation };

// "manual", "safety", "modeState", "tagConsolidation": the case names.
std::string_view rawValue(BackupKind kind);
std::string_view toString(BackupKind kind);
// Exact and case-sensitive; nothing for any other text.
std::optional<BackupKind> backupKindFromRawValue(std::string_view raw);

// A manifest (or another backup file) whose JSON is well formed but not of the expected shape: a
// required key missing or null, a value of the wrong type, an unknown backup kind.
class BackupFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "manifest.json": what a backup holds and how it was made.
struct BackupManifest {
  // Which parts the backup was asked to hold; all four are required in the file.
  struct Included {
    bool database = false;
    bool userDefaults = false;
    // True when the caller asked for the OpenRouter key, whether or not one was found.
    bool openRouterApiKey = false;
    bool feedbinKeychain = false;
    bool operator==(const Included&) const = default;
  };

  std::int64_t version = 1;  // written 1; not checked on reading
  std::string createdAt;     // the internet date-time form with milliseconds, UTC
  std::optional<std::string> appVersion;
  Included included;
  std::optional<std::string> aiOperationalMode;  // "online" or "mixed"
  std::optional<std::int64_t> totalItems;
  std::optional<std::int64_t> totalSources;
  std::optional<std::int64_t> totalSets;
  std::optional<std::string> note;
  std::optional<BackupKind> backupKind;

  bool operator==(const BackupManifest&) const = default;

  // An object keyed by the field names; fields without a value are left out, never null.
  nlohmann::json toJson() const;
  // Strict: throws BackupFormatError unless the value is an object with every required key of the
  // right type and a known backup kind. Unknown keys are ignored and null reads as a missing
  // optional key. An integer field also takes a real number with no fraction.
  static BackupManifest fromJson(const nlohmann::json& value);
};

// "keychain.json": the Feedbin credentials and, when asked for, the OpenRouter key. Written with
// version 2, whose secret values (every password and the OpenRouter key) are sealed boxes in
// base64 text (BackupFormat::sealSecret).
struct BackupKeychainPayload {
  struct Item {
    std::string account;
    std::string password;
    bool operator==(const Item&) const = default;
  };

  std::int64_t version = 2;
  std::string service;
  std::vector<Item> items;
  std::optional<std::string> openRouterApiKey;

  bool operator==(const BackupKeychainPayload&) const = default;

  // "openRouterApiKey" only when there is one.
  nlohmann::json toJson() const;
  // Strict like the manifest's reader (BackupFormatError); the values are taken as they stand,
  // sealed or not.
  static BackupKeychainPayload fromJson(const nlohmann::json& value);
};

// "user-defaults.json" as read back: the values decoded into the settings store's own forms.
struct BackupUserDefaultsPayload {
  std::int64_t version = 1;
  std::string domain;
  nlohmann::json values = nlohmann::json::object();
  bool operator==(const BackupUserDefaultsPayload&) const = default;
};

class BackupFormat {
 public:
  static constexpr std::string_view kFolderExtension = ".quorvelbackup";
  static constexpr std::string_view kDatabaseFileName = "sources.db";
  static constexpr std::string_view kUserDefaultsFileName = "user-defaults.json";
  static constexpr std::string_view kKeychainFileName = "keychain.json";
  static constexpr std::string_view kManifestFileName = "manifest.json";
  // Written into a backup found unfit to restore: why, in words. A backup holding it is listed as
  // damaged and never restored.
  static constexpr std::string_view kDamageFileName = "damaged.txt";

  static constexpr std::int64_t kManifestVersion = 1;
  static constexpr std::int64_t kUserDefaultsVersion = 1;
  static constexpr std::int64_t kSealedKeychainVersion = 2;
  // The settings domain written when the build has no bundle identifier.
  static constexpr std::string_view kFallbackDomain = "ch.halvenor.Quorvel";

  BackupFormat() = delete;

  // The settings domain a backup exports and a restore accepts: the bundle identifier, or the
  // fallback when the build has none.
  static std::string settingsDomain(const std::optional<std::string>& bundleIdentifier);

  // "yyyyMMdd_HHmmss" of the instant in UTC (Gregorian, whole seconds cut, not rounded): two
  // instants in the same UTC second give the same stamp.
  static std::string folderStamp(std::chrono::system_clock::time_point instant);
  // The stamp followed by ".quorvelbackup".
  static std::string folderName(std::chrono::system_clock::time_point instant);

  // The instant a folder name's stamp gives (its start, "yyyyMMdd_HHmmss", in UTC); nothing for a
  // name that does not start with one.
  static std::optional<std::chrono::system_clock::time_point> folderStampInstant(std::string_view folderName);

  // The one date form of backups: "2025-01-01T12:34:56.789Z", cut to whole milliseconds.
  static std::string formatDate(std::chrono::system_clock::time_point instant);
  // Reads that form (a fraction is required); nothing for any other text.
  static std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text);

  // Whether a backup folder name from outside (a folder to delete or restore, the restore marker)
  // may be joined to the Backups folder as one component: it ends with ".quorvelbackup" and holds
  // no "/", backslash, "..", NUL (where the file system's C calls would cut it) or line break (LF, VT,
  // FF, CR, U+0085, U+2028, U+2029).
  static bool isSafeBackupFolderName(std::string_view name);

  // The settings export. The store keeps plain JSON (dates as seconds, data as base64 text), so
  // encoding keeps text, Booleans and finite numbers, and arrays and objects element by element;
  // null (and anything else) cannot be encoded and is dropped, from an array too, whose other
  // elements keep their order.
  static std::optional<nlohmann::json> encodeUserDefaultsValue(const nlohmann::json& value);
  // An object of the encodable entries; anything but an object gives an empty one.
  static nlohmann::json encodeUserDefaults(const nlohmann::json& values);
  // Back into the store's forms. An object whose "_quorvel_type" entry is text is a tagged value:
  // "data" (base64 text under "base64") gives base64 text, "date" (the date form under "iso8601")
  // gives seconds since 1970 with milliseconds, "url" (text under "absolute") gives that text;
  // another tag, or a tagged value that does not decode, gives nothing. Any other object decodes
  // entry by entry. Null gives nothing; arrays and objects drop what gives nothing.
  static std::optional<nlohmann::json> decodeUserDefaultsValue(const nlohmann::json& value);
  static nlohmann::json decodeUserDefaults(const nlohmann::json& values);

  // The object of "user-defaults.json": version 1, the domain, and the encoded stored values,
  // without the legacy plain-text OpenRouter key "openrouterApiKey".
  static nlohmann::json userDefaultsPayload(const nlohmann::json& storedValues, std::string_view domain);

  // The secret sealed under the backup secrets key (AES-256-GCM), as standard base64 text without
  // line breaks. Throws what sealing throws (a key that is not 32 bytes long).
  static std::string sealSecret(std::span<const std::uint8_t> key, std::string_view secret);
  // A secret value of a "keychain.json" of that version: opened with the key when sealed (version
  // 2), taken as it stands before secrets were sealed (version 1). Nothing when it cannot be
  // opened: no key, another key, a value that is not base64 or was changed, another version.
  static std::optional<std::string> openSecret(const std::optional<std::span<const std::uint8_t>>& key,
                                               std::int64_t payloadVersion, std::string_view value);
  // The payload's items with their passwords opened; an item whose password cannot be opened is
  // left out.
  static std::vector<BackupKeychainPayload::Item> openItems(
      const BackupKeychainPayload& payload, const std::optional<std::span<const std::uint8_t>>& key);

  // The files of a backup folder. Each throws std::system_error when the file cannot be read and
  // BackupFormatError, naming the file in words, when it is not JSON or nests past the bound. Otherwise a
  // manifest or credentials payload not of its shape throws BackupFormatError, and a settings export that is
  // not an object with "version" 1, text "domain" and an object "values" throws PlatformError
  // "BackupManager" 10. read stands in for read(2) when given.
  static BackupManifest readManifest(const std::filesystem::path& backupFolder,
                                     const platform::FileReadFunction& read = {});

  // Removes the folders in the Backups folder of backups whose writer ended before it was done: a
  // folder of a backup's name (a directory itself, not a link) without the manifest, which is
  // written last. They are never listed, and their copies of the library would fill a bounded
  // disk. The names removed; nothing when the folder cannot be read. Run at launch, before
  // anything makes a backup.
  static std::vector<std::string> removeUnfinishedBackups(const std::filesystem::path& backupsFolder);

  // The counts a manifest lists, read from a database file: live items, sources, Sets.
  struct DatabaseCounts {
    std::int64_t items = 0;
    std::int64_t sources = 0;
    std::int64_t sets = 0;
  };
  // Nothing when the file is not a database SQLite can read those tables of.
  static std::optional<DatabaseCounts> countDatabase(const std::filesystem::path& databaseFile);
  // Why a backup's database must not replace a library, in words ("its database is damaged
  // (...)"); nothing when it may: it is missing, SQLite cannot read it, PRAGMA integrity_check finds
  // it damaged, or it lacks the tables of a library. Reads the file without writing anything beside
  // it; it may take a while.
  static std::optional<std::string> databaseDamage(const std::filesystem::path& databaseFile);
  // How the database's counts differ from those the manifest lists, in words ("its database holds
  // 3 items where its manifest lists 4"); nothing when they agree (a count the manifest leaves out is
  // not compared). Not a damage: a manifest may have been counted apart from its copy, and the
  // database is what a restore puts back.
  static std::optional<std::string> countDifference(const DatabaseCounts& counts,
                                                    const BackupManifest& manifest);
  // The damage recorded in the backup's folder; nothing for a backup not found damaged.
  static std::optional<std::string> readDamage(const std::filesystem::path& backupFolder);
  // Records it there; a failure to write it is ignored. Only for damage a check found in the
  // backup's own files, never for a file that could not be read: a mark keeps Restore from the
  // backup until a later check finds it sound.
  static void markDamaged(const std::filesystem::path& backupFolder, std::string_view damage);
  // Removes the record, for a backup a check found sound again; a failure is ignored.
  static void clearDamage(const std::filesystem::path& backupFolder);
  // Whether a failure to read a backup's files is the system's (the disk, the descriptors, a
  // permission: the backup may be whole) rather than the backup's own: a file missing, a folder in
  // its place, or a file that holds something else than it should (damage).
  static bool isReadFailure(const std::exception_ptr& failure);
  static BackupUserDefaultsPayload readUserDefaultsPayload(const std::filesystem::path& backupFolder,
                                                           const platform::FileReadFunction& read = {});
  static BackupKeychainPayload readKeychainPayload(const std::filesystem::path& backupFolder,
                                                   const platform::FileReadFunction& read = {});
};

}  // namespace quorvel
