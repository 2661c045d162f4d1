#include "app/DeepLinkVault.h"

#include <exception>
#include <system_error>
#include <vector>

#include "core/FilesystemIdentity.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kObsidianSourceType = "obsidian";
constexpr std::string_view kFolderSourceType = "folder";

// The path with links resolved and "." and ".." removed, or nothing when a step fails. One pass
// resolves links only up to the first part that does not exist, and removing ".." after that part
// can lead back into parts that do exist; the second pass, with no ".." left, resolves those too.
std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return std::nullopt;
  resolved = std::filesystem::weakly_canonical(resolved, error);
  if (error) return std::nullopt;
  return resolved.lexically_normal();
}

}  // namespace

std::string stripTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string normalizePathForComparison(std::string_view path) {
  const std::string stripped = stripTrailingSlashes(path);
  if (stripped.empty()) return stripped;
  const std::filesystem::path original(stripped);
  const std::optional<std::filesystem::path> resolved = resolvedPath(original);
  return stripTrailingSlashes((resolved ? *resolved : original.lexically_normal()).string());
}

std::optional<ObsidianSourceMatch> resolveObsidianSourceMatch(SourcesDatabase& database,
                                                              std::string_view vaultPath,
                                                              std::string_view normalizedVaultPath) {
  if (const std::optional<std::int64_t> sourceId = database.getSourceIdByNamespaceRead(vaultPath)) {
    return ObsidianSourceMatch{*sourceId, std::string(vaultPath),
                               database.sources().isSourceActive(vaultPath)};
  }
  std::optional<ObsidianSourceMatch> folderMatch;
  const std::vector<SourceStore::SourceInfo> sources =
      database.sources().listSources(/*includeInternal=*/false, std::nullopt);
  for (const SourceStore::SourceInfo& source : sources) {
    const bool isVault = source.type == kObsidianSourceType;
    if (!isVault && source.type != kFolderSourceType) continue;
    if (normalizePathForComparison(source.sourceNamespace) != normalizedVaultPath) continue;
    ObsidianSourceMatch match{source.id, source.sourceNamespace, source.isActive};
    if (isVault) return match;
    if (!folderMatch) folderMatch = std::move(match);
  }
  return folderMatch;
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
  const std::optional<std::filesystem::path> resolvedFile = resolvedPath(file);
  const std::optional<std::filesystem::path> resolvedFolder = resolvedPath(folder);
  if (!resolvedFile || !resolvedFolder) return false;
  const std::string fileText = stripTrailingSlashes(resolvedFile->string());
  std::string folderText = stripTrailingSlashes(resolvedFolder->string());
  if (folderText.back() != '/') folderText += '/';
  return fileText.size() > folderText.size() && fileText.compare(0, folderText.size(), folderText) == 0;
}

std::string generateStableItemId(const std::filesystem::path& file) {
  try {
    return FilesystemIdentity::stableId(file);
  } catch (const std::exception&) {
    return "path:" + file.string();
  }
}

}  // namespace quorvel
