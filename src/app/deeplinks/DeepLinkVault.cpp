/*
 * Finds the source that a vault link means, first by its exact namespace and then by comparing
 * normalised paths, and supplies the id for the linked file. The caller passes the vault text both
 * raw and through normalizePathForComparison(), because each step needs its own form.
 */
#include "app/deeplinks/DeepLinkVault.h"

#include <exception>
#include <system_error>
#include <vector>

#include "core/identity/FilesystemIdentity.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kObsidianSourceType = "obsidian";
constexpr std::string_view kFolderSourceType = "folder";

}  // namespace

std::string normalizePathForComparison(std::string_view path) {
  const std::string stripped = stripTrailingSlashes(path);
  if (stripped.empty()) return stripped;
  const std::filesystem::path original(stripped);
  const std::optional<std::filesystem::path> resolved = resolvedFilesystemPath(original);
  // Stripped a second time because lexical normalising can leave a slash: "/vault/." becomes
  // "/vault/".
  return stripTrailingSlashes((resolved ? *resolved : original.lexically_normal()).string());
}

std::optional<ObsidianSourceMatch> resolveObsidianSourceMatch(SourcesDatabase& database,
                                                              std::string_view vaultPath,
                                                              std::string_view normalizedVaultPath) {
  // An exact match wins whatever the source's type and spares the file system lookups below.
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
    // A vault source ends the search, while a folder source is only remembered, since a vault with
    // the same path may still follow in the list.
    if (isVault) return match;
    if (!folderMatch) folderMatch = std::move(match);
  }
  return folderMatch;
}

std::string generateStableItemId(const std::filesystem::path& file) {
  try {
    return FilesystemIdentity::stableId(file);
  } catch (const std::exception&) {
    return "path:" + file.string();
  }
}

}  // namespace quorvel
