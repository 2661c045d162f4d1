#include "platform/SystemPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::platform {
namespace fs = std::filesystem;

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> homeDirectory() {
  if (auto home = environmentValue("HOME"); home && !home->empty()) return fs::path(*home);
  return userDatabaseHomeDirectory();
}

std::optional<fs::path> userDatabaseHomeDirectory() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

// XDG base folders must be absolute; a relative value is ignored as the XDG rules say.
std::optional<fs::path> xdgFolder(const char* variable, const char* fallbackBelowHome) {
  if (auto value = environmentValue(variable); value && !value->empty() && value->front() == '/') {
    return fs::path(*value);
  }
  auto home = homeDirectory();
  if (!home) return std::nullopt;
  return *home / fallbackBelowHome;
}

}  // namespace

std::optional<fs::path> applicationSupportDirectory() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> configDirectory() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> appGroupContainer(std::string_view groupIdentifier) {
  if (groupIdentifier.empty() || groupIdentifier == "." || groupIdentifier == ".." ||
      groupIdentifier.find('/') != std::string_view::npos ||
      groupIdentifier.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto base = applicationSupportDirectory();
  if (!base) return std::nullopt;
  return *base / std::string(groupIdentifier);
}

fs::path temporaryDirectory() {
  if (auto value = environmentValue("TMPDIR"); value && !value->empty()) return fs::path(*value);
  return fs::path("/tmp");
}

void ensurePrivateDirectory(const fs::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot inspect " + folder.string());
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
    throw std::runtime_error("unsafe private folder " + folder.string());
  }
}

fs::path privateTemporaryDirectory() {
  const fs::path folder = temporaryDirectory() / ("quorvel-" + std::to_string(getuid()));
  ensurePrivateDirectory(folder);
  return folder;
}

}  // namespace quorvel::platform
