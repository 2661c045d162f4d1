/*
 * Finds the user's folders from the environment, with the password database and fixed paths to
 * fall back on, and makes or checks folders closed to other users. Lookups that may find nothing
 * return an empty optional, while the calls that create folders throw. Nothing is cached: each
 * call reads the environment anew, so a changed variable shows in the next one.
 */
#include "platform/SystemPaths.h"

#include <fcntl.h>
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

// A variable set to nothing gives an empty string, not nullopt, so callers test for emptiness
// themselves.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> homeDirectory() {
  // A relative home would put every folder below it under whatever the working folder is.
  if (auto home = environmentValue("HOME"); home && !home->empty() && home->front() == '/')
    return fs::path(*home);
  return userDatabaseHomeDirectory();
}

std::optional<fs::path> userDatabaseHomeDirectory() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when it has no size to suggest. The buffer holds the text entry points to,
  // so pw_dir is copied into a path before the buffer goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also yields 0; only found, left null, tells that case apart.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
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

// The absolute folders of a colon-separated list; empty and relative entries name nothing here.
std::vector<fs::path> absoluteFoldersOf(std::string_view list) {
  std::vector<fs::path> folders;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    // "/a::b:/c" splits into "/a", "", "b" and "/c", of which /a and /c are kept. Without a colon,
    // npos takes the whole rest.
    const std::string_view entry = list.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return folders;
}

}  // namespace

std::optional<fs::path> applicationSupportDirectory() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> configDirectory() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

std::vector<fs::path> dataDirectories() {
  std::vector<fs::path> folders;
  if (std::optional<fs::path> home = applicationSupportDirectory()) folders.push_back(std::move(*home));
  std::vector<fs::path> system = absoluteFoldersOf(environmentValue("XDG_DATA_DIRS").value_or(""));
  if (system.empty()) system = {"/usr/local/share", "/usr/share"};
  folders.insert(folders.end(), system.begin(), system.end());
  return folders;
}

std::optional<fs::path> executableOnPath(std::string_view name) {
  // A slash would let the name leave the folder, and an absolute name would replace the folder
  // altogether in folder / name.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const fs::path& folder : absoluteFoldersOf(environmentValue("PATH").value_or(""))) {
    const fs::path candidate = folder / name;
    std::error_code error;
    // Folders can pass the X_OK test too, hence the file test first. It follows links, so a link
    // to a program counts.
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

void createPrivateDirectories(const fs::path& folder) {
  std::error_code error;
  if (folder.empty() || fs::is_directory(folder, error)) return;
  // Parents come first: with only /a there, /a/b/c climbs to /a, which returns at once, then makes
  // /a/b and /a/b/c. The root is its own parent, which ends the climb.
  if (folder.has_parent_path() && folder.parent_path() != folder)
    createPrivateDirectories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  // Saved at once, as the calls below may change errno.
  const int failure = errno;
  // Made meanwhile by someone else, or a name taken by something that is no folder.
  if (failure == EEXIST) {
    if (fs::is_directory(folder, error)) return;
    throw fs::filesystem_error("not a folder", folder, std::make_error_code(std::errc::not_a_directory));
  }
  throw std::system_error(failure, std::generic_category(), "cannot create " + folder.string());
}

bool closeToOthers(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::getuid()) return false;
  if (S_ISDIR(info.st_mode)) {
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    // Checked again on the descriptor, since the path may have come to name another folder after
    // lstat().
    bool closed = ::fstat(folder, &info) == 0 && info.st_uid == ::getuid() &&
                  ((info.st_mode & 077) == 0 || ::fchmod(folder, info.st_mode & 0700) == 0);
    ::close(folder);
    return closed;
  }
  if (!S_ISREG(info.st_mode)) return false;
  // 0644 has 044 set for others, so it becomes 0600; 0600 needs no change.
  return (info.st_mode & 077) == 0 || ::chmod(path.c_str(), info.st_mode & 0700) == 0;
}

std::optional<fs::path> appGroupContainer(std::string_view groupIdentifier) {
  // "." would name the data home itself and ".." its parent, and a NUL would cut the path short in
  // system calls.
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
  // An existing name is no failure yet: the checks below judge it just like a new folder.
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
  // The user id keeps users of one /tmp apart, as in /tmp/quorvel-1000 for user 1000. Only this
  // last folder is made, so the temporary folder must exist.
  const fs::path folder = temporaryDirectory() / ("quorvel-" + std::to_string(getuid()));
  ensurePrivateDirectory(folder);
  return folder;
}

}  // namespace quorvel::platform
