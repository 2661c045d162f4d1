#include "sources/watchers/StableIdClaims.h"

#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/identity/FilesystemIdentity.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "platform/FileIdentity.h"

namespace quorvel {

namespace {

std::optional<DbDate> bornAt(const std::string& path) {
  const std::optional<platform::FileStatus> status = platform::fileStatus(path);
  return status ? status->bornAt : std::nullopt;
}

// Where the row stands: its stored path, else its display name.
std::string storedPath(const Item& item) {
  const std::optional<std::string> path = item.metadataString("filepath");
  return path && !path->empty() ? *path : item.displayName;
}

}  // namespace

std::optional<std::string> StableIdClaims::fileIdentityAt(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(std::filesystem::path(path), error);
  // What cannot be looked at (its folder may be listed but not entered) may be there all the same:
  // it is known by its path until it can be looked at again, never taken for gone.
  if (error && status.type() != std::filesystem::file_type::not_found) return unseenIdentity(path);
  if (!std::filesystem::is_regular_file(status)) return std::nullopt;
  return FilesystemIdentity::stableIdWithPathFallback(path);
}

std::string StableIdClaims::unseenIdentity(const std::string& path) {
  return std::string(kUnseenIdentityPrefix) + path;
}

StableIdClaimsResult StableIdClaims::rebind(SourcesDatabase& database, std::int64_t sourceId,
                                            std::vector<ItemStore::FilesystemIdentityRebind> rebinds,
                                            std::string_view sourceNamespace,
                                            const FileIdentityAt& fileIdentityAt,
                                            std::string_view operation) {
  ItemStore& items = database.items();
  StableIdClaimsResult result;
  // Row id → its place in rebinds; a row folded away keeps its place, emptied.
  std::map<std::int64_t, std::size_t> planned;
  for (std::size_t i = 0; i < rebinds.size(); ++i) planned.emplace(rebinds[i].itemRowId, i);
  std::set<std::int64_t> folded;
  std::set<std::int64_t> removed;

  // Each new id in turn; an other row re-bound to its own file brings its new id to the list.
  for (std::size_t next = 0; next < rebinds.size(); ++next) {
    const ItemStore::FilesystemIdentityRebind claim = rebinds[next];
    if (folded.contains(claim.itemRowId)) continue;
    const std::optional<std::int64_t> holder = items.itemRowId(sourceId, claim.newStableId);
    // A row of the plan gives its id up in the same write.
    if (!holder || *holder == claim.itemRowId || planned.contains(*holder) || removed.contains(*holder)) {
      continue;
    }
    const std::optional<Item> held = items.getItemByIdForMutation(*holder);
    const std::optional<std::string> holderPath = held ? std::optional(storedPath(*held)) : std::nullopt;
    const std::optional<std::string> present = holderPath ? fileIdentityAt(*holderPath) : std::nullopt;
    if (!present) {
      // The holder's file is gone (or the row is a deleted one): it goes, as its deletion would.
      items.deleteItemWithArtifactsThrowing(*holder, std::string(operation) + ".claim-delete");
      removed.insert(*holder);
      result.removed.push_back(WatcherFilesystemDeletedNotification{
          claim.newStableId, holderPath.value_or(held ? held->displayName : std::string())});
      LogInfo("Stable id " + claim.newStableId + " of " + claim.newFilepath + " was still held by row " +
                  std::to_string(*holder) + ", whose file is gone: removed",
              LogCategory::fileWatcher);
      continue;
    }
    if (*present == claim.newStableId) {
      // Both rows stand for the one file: the row holding the id keeps it and takes the other in.
      folded.insert(claim.itemRowId);
      result.foldedRows.push_back(claim.itemRowId);
      if (items.mergeDuplicateFilesystemItemsThrowing(sourceId, *holder, claim.itemRowId,
                                                      std::string(operation) + ".claim-merge")) {
        ++result.merged;
      }
      continue;
    }
    // The holder's path holds another file now: the holder follows it.
    planned.emplace(*holder, rebinds.size());
    rebinds.push_back({*holder, held->itemId, *present, *holderPath});
  }

  std::vector<ItemStore::FilesystemIdentityRebind> remaining;
  remaining.reserve(rebinds.size());
  for (ItemStore::FilesystemIdentityRebind& rebind : rebinds) {
    if (folded.contains(rebind.itemRowId)) continue;
    // The row is bound to the file there now: what its file system says of that file's birth is
    // what tells it later from a new file handed the same number.
    if (!rebind.newFileBornAt) rebind.newFileBornAt = bornAt(rebind.newFilepath);
    remaining.push_back(std::move(rebind));
  }
  if (remaining.empty()) return result;
  if (items.rebindFilesystemItemIdentitiesThrowing(sourceId, remaining, sourceNamespace, operation)) {
    result.rebound = static_cast<std::int64_t>(remaining.size());
  }
  return result;
}

}  // namespace quorvel
