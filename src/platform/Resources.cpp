/*
 * Builds candidate paths from where the running executable sits and from build-tree folders
 * compiled in as macros, and returns the first that passes a check on disk. Nothing is cached, so
 * each call looks again, and a file system error counts as not found.
 */
#include "platform/Resources.h"

#include <unistd.h>

#include <system_error>

namespace quorvel::platform {

namespace {

bool isDirectory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// <prefix> of a program in <prefix>/bin; nothing when the running program cannot be found.
std::optional<std::filesystem::path> installPrefix() {
  std::error_code error;
  // The link's target is the executable's full path: /opt/q/bin/app gives /opt/q/bin, then /opt/q
  // as the prefix.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return program.parent_path().parent_path();
}

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  // The file type is tested first because X_OK also succeeds on a directory that may be searched.
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::filesystem::path> helperProgramCandidates(std::string_view name) {
  std::vector<std::filesystem::path> candidates;
  if (const std::optional<std::filesystem::path> prefix = installPrefix()) {
    candidates.push_back(*prefix / "libexec" / "quorvel" / name);
  }
  const std::filesystem::path buildTree =
      (std::filesystem::path(QUORVEL_BUILD_LIBEXEC_DIR) / name).lexically_normal();
  // Path equality compares text, so the normalising above is what lets /b/bin/../libexec/x match
  // /b/libexec/x and keeps one place from being listed twice.
  if (candidates.empty() || candidates.front() != buildTree) candidates.push_back(buildTree);
  return candidates;
}

std::optional<std::filesystem::path> helperProgramPath(std::string_view name) {
  for (const std::filesystem::path& candidate : helperProgramCandidates(name)) {
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resourcesDirectory() {
  if (const std::optional<std::filesystem::path> prefix = installPrefix()) {
    // An installed program sits in <prefix>/bin and its files in <prefix>/share/quorvel.
    const std::filesystem::path installed = *prefix / "share" / "quorvel";
    if (isDirectory(installed)) return installed;
  }
  const std::filesystem::path buildTree = QUORVEL_BUILD_RESOURCES_DIR;
  if (isDirectory(buildTree)) return buildTree;
  return std::nullopt;
}

}  // namespace quorvel::platform
