#include "core/files/FileConfinement.h"

#include <system_error>

namespace quorvel {

std::string stripTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// One pass resolves links only up to the first part that does not exist, and removing ".." after
// that part can lead back into parts that do exist; the second pass, with no ".." left, resolves
// those too.
std::optional<std::filesystem::path> resolvedFilesystemPath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return std::nullopt;
  resolved = std::filesystem::weakly_canonical(resolved, error);
  if (error) return std::nullopt;
  return resolved.lexically_normal();
}

bool isFileInsideFolder(std::string_view filePath, std::string_view folderPath) {
  // The system reads a path only up to a NUL byte, so a check of the rest would prove nothing.
  if (filePath.find('\0') != std::string_view::npos || folderPath.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::filesystem::path file(filePath);
  const std::filesystem::path folder(folderPath);
  // A namespace that is no absolute path (a clip or mail source's) holds no files.
  if (!file.is_absolute() || !folder.is_absolute()) return false;
  const std::optional<std::filesystem::path> resolvedFile = resolvedFilesystemPath(file);
  const std::optional<std::filesystem::path> resolvedFolder = resolvedFilesystemPath(folder);
  if (!resolvedFile || !resolvedFolder) return false;
  const std::string fileText = stripTrailingSlashes(resolvedFile->string());
  std::string folderText = stripTrailingSlashes(resolvedFolder->string());
  if (folderText.back() != '/') folderText += '/';
  return fileText.size() > folderText.size() && fileText.compare(0, folderText.size(), folderText) == 0;
}

}  // namespace quorvel
