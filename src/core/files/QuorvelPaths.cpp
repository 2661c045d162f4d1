#include "core/files/QuorvelPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/shell/BuildInfo.h"
#include "core/text/TextUtils.h"
#include "platform/Crypto.h"
#include "platform/SystemPaths.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// The last component the way the test runner's configuration path names its file: trailing
// separators do not count.
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    return path.substr(slash + 1);
  }
  return path;
}

bool isTokenCodePoint(UChar32 c) {
  if (c == '-' || c == '_') return true;
  // Invalid UTF-8 (negative) is not a letter of any script.
  if (c < 0) return false;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::optional<fs::path> backupsChild(std::string_view name, bool createIfMissing) {
  auto backups = QuorvelPaths::resolveBackupsDirectoryURL(createIfMissing);
  if (!backups) return std::nullopt;
  return *backups / name;
}

}  // namespace

bool QuorvelPaths::fileExistsOnDisk(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool QuorvelPaths::isRunningUnderTestHost() {
  return platform::environmentValue(kTestHostVariable).has_value();
}

std::string QuorvelPaths::sanitizedPathToken(std::string_view text) {
  std::string token;
  token.reserve(text.size());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(text.data(), offset, length, c);
    if (isTokenCodePoint(c)) {
      token.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    } else {
      token.push_back('-');
    }
  }
  const auto first = token.find_first_not_of('-');
  if (first == std::string::npos) return "session";
  const auto last = token.find_last_not_of('-');
  return token.substr(first, last - first + 1);
}

std::string QuorvelPaths::testRunDatabaseFileName(std::optional<std::string_view> instanceToken) {
  const auto configuration = platform::environmentValue(kTestHostVariable);
  const std::string source = configuration ? *configuration : asciiUppercased(platform::randomUuidString());
  std::string name =
      "sources-" + sanitizedPathToken(lastPathComponent(source)) + "-" + std::to_string(::getpid());
  if (instanceToken) name += "-" + sanitizedPathToken(*instanceToken);
  return name + ".db";
}

std::optional<fs::path> QuorvelPaths::testHostDatabaseFileURL(std::optional<std::string_view> instanceToken) {
  // A test process never falls back to the user's real database, even when its private
  // temporary folder turns out to be unsafe.
  try {
    return platform::privateTemporaryDirectory() / kTestDatabaseFolderName /
           testRunDatabaseFileName(instanceToken);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> QuorvelPaths::databaseOverrideFileURL(std::optional<std::string_view> instanceToken) {
  const auto raw = platform::environmentValue(kDatabaseOverrideVariable);
  if (!raw) return std::nullopt;
  const std::string value = trimWhitespaceAndNewlines(*raw);
  if (value.empty()) return std::nullopt;

  fs::path path(value);
  std::error_code error;
  if (auto absolute = fs::absolute(path, error); !error) path = absolute;

  if (value.back() == '/' || fs::is_directory(path, error)) {
    return path / (isRunningUnderTestHost() ? testRunDatabaseFileName(instanceToken)
                                            : std::string(kDatabaseFileName));
  }
  return path;
}

bool QuorvelPaths::databaseOverrideNamesFile() {
  const auto raw = platform::environmentValue(kDatabaseOverrideVariable);
  if (!raw) return false;
  const std::string value = trimWhitespaceAndNewlines(*raw);
  std::error_code error;
  return !value.empty() && value.back() != '/' && !fs::is_directory(fs::path(value), error);
}

std::optional<fs::path> QuorvelPaths::resolveDatabaseFileURL() {
  if (auto overridden = databaseOverrideFileURL()) return overridden;
  if (isRunningUnderTestHost()) return testHostDatabaseFileURL(std::nullopt);
  return resolveRuntimeDatabaseFileURL();
}

std::optional<fs::path> QuorvelPaths::resolveRuntimeDatabaseFileURL() {
  const auto applicationSupport = platform::applicationSupportDirectory();
  if (!applicationSupport) return std::nullopt;
  return resolveDatabaseFileURL(*applicationSupport, platform::homeDirectory().value_or(fs::path()),
                                BuildInfo::main().bundleIdentifier());
}

fs::path QuorvelPaths::resolveDatabaseFileURL(const fs::path& applicationSupportDirectory,
                                              const fs::path& homeDirectory,
                                              const std::optional<std::string>& bundleIdentifier,
                                              const FileExists& fileExists) {
  // An empty home would turn the container path into one relative to the working folder.
  if (!homeDirectory.empty() && bundleIdentifier && !bundleIdentifier->empty()) {
    fs::path container = legacyContainerDatabaseFileURL(homeDirectory, *bundleIdentifier);
    if (fileExists(container)) return container;
  }
  const fs::path legacyFolder = applicationSupportDirectory / kLegacySupportFolderName;
  if (fileExists(legacyFolder)) return legacyFolder / kDatabaseFileName;
  return applicationSupportDirectory / kSupportFolderName / kDatabaseFileName;
}

fs::path QuorvelPaths::legacyContainerDatabaseFileURL(const fs::path& homeDirectory,
                                                      std::string_view bundleIdentifier) {
  return homeDirectory / "Library/Containers" / bundleIdentifier / "Data/Library/Application Support" /
         kLegacySupportFolderName / kDatabaseFileName;
}

std::optional<fs::path> QuorvelPaths::resolveQuorvelSupportDirectoryURL() {
  auto database = resolveDatabaseFileURL();
  if (!database) return std::nullopt;
  return database->parent_path();
}

std::optional<fs::path> QuorvelPaths::resolveBackupsDirectoryURL(bool createIfMissing) {
  auto support = resolveQuorvelSupportDirectoryURL();
  if (!support) return std::nullopt;
  fs::path backups = *support / kBackupsFolderName;
  if (createIfMissing) {
    std::error_code ignored;
    fs::create_directories(backups.parent_path(), ignored);
    // Private: every backup in it is a full copy of the library. The parents keep the usual mode.
    // A Backups folder made by an earlier build (or by hand) may be open to the group or to
    // everyone: it becomes the owner's alone.
    if (::mkdir(backups.c_str(), 0700) != 0 && errno == EEXIST) platform::closeToOthers(backups);
  }
  return backups;
}

std::optional<fs::path> QuorvelPaths::resolvePendingResetURL(bool createIfMissing) {
  return backupsChild(kPendingResetFileName, createIfMissing);
}

std::optional<fs::path> QuorvelPaths::resolvePendingRestoreURL(bool createIfMissing) {
  return backupsChild(kPendingRestoreFileName, createIfMissing);
}

}  // namespace quorvel
