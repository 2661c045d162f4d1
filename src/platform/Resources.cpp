#include "platform/Resources.h"

#include <system_error>

namespace quorvel::platform {

namespace {

bool isDirectory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

std::optional<std::filesystem::path> resourcesDirectory() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // An installed program sits in <prefix>/bin and its files in <prefix>/share/quorvel.
    const std::filesystem::path installed = program.parent_path().parent_path() / "share" / "quorvel";
    if (isDirectory(installed)) return installed;
  }
  const std::filesystem::path buildTree = QUORVEL_BUILD_RESOURCES_DIR;
  if (isDirectory(buildTree)) return buildTree;
  return std::nullopt;
}

}  // namespace quorvel::platform
