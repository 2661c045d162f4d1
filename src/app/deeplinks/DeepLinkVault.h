// Where a vault link's file lands: the folder or vault source the link's vault text names and the
// stable id under which the source's watcher stores the file; whether the linked file really lies
// inside that source's folder is the shared check of core/files/FileConfinement.h. Used by the deep links
// of the application delegate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files/FileConfinement.h"

namespace quorvel {

class SourcesDatabase;

// The source a vault link names.
struct ObsidianSourceMatch {
  std::int64_t sourceId = 0;
  std::string sourceNamespace;
  bool isActive = false;
  bool operator==(const ObsidianSourceMatch&) const = default;
};

// The comparison key of a path: trailing slashes stripped, symbolic links resolved as far as the
// path exists, "." and ".." removed. Letter case is kept: Linux file systems tell case apart.
std::string normalizePathForComparison(std::string_view path);

// Read queues. The source whose namespace is exactly the vault text; otherwise, of the folder and
// vault sources of every Set whose normalised namespace equals normalizedVaultPath, the first vault
// source, else the first folder source; nothing when none matches.
std::optional<ObsidianSourceMatch> resolveObsidianSourceMatch(SourcesDatabase& database,
                                                              std::string_view vaultPath,
                                                              std::string_view normalizedVaultPath);

// The stable id a watcher gives the file ("<volume UUID>:<file number>" of the file's own volume),
// or "path:" followed by the path when that cannot be read.
std::string generateStableItemId(const std::filesystem::path& file);

}  // namespace quorvel
