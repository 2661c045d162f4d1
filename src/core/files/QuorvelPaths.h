// Folder core/files/: where the program's files live and how paths are confined, named and extended. It
// includes only platform/ and core/.
//
// Where the database file lives, and the folders that belong beside it (backups and the markers of
// a staged restore or reset). Every subsystem that needs one of these asks here, so all of them
// agree on one place; the database engine reuses the override and test-host rules for the file it
// opens.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class QuorvelPaths {
 public:
  using FileExists = std::function<bool(const std::filesystem::path&)>;

  static constexpr const char* kDatabaseOverrideVariable = "QUORVEL_DB_PATH";
  // Set by the test runner that hosts a test process; its presence keeps tests off the user's data.
  static constexpr const char* kTestHostVariable = "XCTestConfigurationFilePath";

  static constexpr std::string_view kDatabaseFileName = "sources.db";
  static constexpr std::string_view kLegacySupportFolderName = "Quorvel";
  static constexpr std::string_view kSupportFolderName = "tessaro";
  static constexpr std::string_view kTestDatabaseFolderName = "QuorvelTestsDB";
  static constexpr std::string_view kBackupsFolderName = "Backups";
  static constexpr std::string_view kPendingResetFileName = "pending_reset.json";
  static constexpr std::string_view kPendingRestoreFileName = "pending_restore.json";
  // Beside the database file: the lock its one program holds ("sources.db.lock").
  static constexpr std::string_view kLibraryLockSuffix = ".lock";

  QuorvelPaths() = delete;

  // The database file: the override when set, else the per-run test file under a test host, else
  // the normal run's file. Nothing when no location can be found.
  static std::optional<std::filesystem::path> resolveDatabaseFileURL();

  // The database file of a normal run; nothing when there is no application-support folder.
  static std::optional<std::filesystem::path> resolveRuntimeDatabaseFileURL();

  // The normal run's decision with its inputs passed in. An empty home folder or a missing or
  // empty bundle identifier skips the earlier sandbox container. Creates nothing.
  static std::filesystem::path resolveDatabaseFileURL(
      const std::filesystem::path& applicationSupportDirectory, const std::filesystem::path& homeDirectory,
      const std::optional<std::string>& bundleIdentifier, const FileExists& fileExists = fileExistsOnDisk);

  // Where an earlier sandboxed build kept its database inside its container.
  static std::filesystem::path legacyContainerDatabaseFileURL(const std::filesystem::path& homeDirectory,
                                                              std::string_view bundleIdentifier);

  // The file named by QUORVEL_DB_PATH (trimmed, relative to the working folder). A folder, or a
  // value ending in "/", holds "sources.db" (the per-run test file under a test host). Nothing when
  // the variable is unset or blank.
  // The database engine passes its instance token, which joins the per-run test file name.
  static std::optional<std::filesystem::path> databaseOverrideFileURL(
      std::optional<std::string_view> instanceToken = std::nullopt);

  // Whether QUORVEL_DB_PATH names a file (not a folder), which may lie in a folder of other things.
  static bool databaseOverrideNamesFile();

  // The per-run test file in "QuorvelTestsDB" of the private temporary folder; nothing when that
  // folder is unsafe.
  static std::optional<std::filesystem::path> testHostDatabaseFileURL(
      std::optional<std::string_view> instanceToken);

  // True when the process runs under the test host (the variable is present, whatever its value).
  static bool isRunningUnderTestHost();

  // "sources-<token>-<pid>.db", the token from the test configuration's file name, or from a fresh
  // random UUID when the variable is absent.
  // With an instance token: "sources-<token>-<pid>-<instance token>.db".
  static std::string testRunDatabaseFileName(std::optional<std::string_view> instanceToken = std::nullopt);

  // Keeps Unicode letters, marks and numbers, "-" and "_"; every other code point becomes "-";
  // leading and trailing "-" are dropped; an empty result is "session".
  static std::string sanitizedPathToken(std::string_view text);

  // The folder of resolveDatabaseFileURL(), or nothing.
  static std::optional<std::filesystem::path> resolveQuorvelSupportDirectoryURL();

  // The "Backups" folder beside the database, created with mode 0700 (its parents with the usual
  // mode). A failure to create it is ignored: whoever writes into it meets the failure and reports
  // it in its own terms.
  static std::optional<std::filesystem::path> resolveBackupsDirectoryURL(bool createIfMissing);
  static std::optional<std::filesystem::path> resolvePendingResetURL(bool createIfMissing);
  static std::optional<std::filesystem::path> resolvePendingRestoreURL(bool createIfMissing);

  static bool fileExistsOnDisk(const std::filesystem::path& path);
};

}  // namespace quorvel
