/*
 * Compares the path as text with the home folder's cloud root, resolving no links.
 */
#include "sources/coordinator/CloudStorageFolders.h"

#include <filesystem>
#include <optional>
#include <string>

#include "platform/SystemPaths.h"

namespace quorvel {

namespace {
constexpr std::string_view kCloudStorageFolder = "Library/CloudStorage";
}  // namespace

bool isUnderCloudStorage(std::string_view path) {
  const std::optional<std::filesystem::path> home = platform::homeDirectory();
  if (!home) return false;
  std::string root = (*home / kCloudStorageFolder).string();
  // The slash keeps out siblings such as "CloudStorage2", and the folder itself.
  root.push_back('/');
  return path.starts_with(root);
}

}  // namespace quorvel
