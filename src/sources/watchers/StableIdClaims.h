// Re-binds of the rows of a folder or vault source to their files' new stable ids that meet the
// other row a stable id still names: a file system that hands a freed file number to another file
// at once leaves the row of the deleted file holding the number its new owner's row takes. They are
// settled inside the caller's write by who owns an item: the row whose path holds the file keeps
// the id; the other row is re-bound to the file its own path holds now, folded into the keeper when
// its path holds that same file (two rows of one path), or removed, as a deletion, when its path
// holds no file. The watcher batch upserts and identity repair write through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/items/ItemStore.h"
#include "sources/watchers/WatcherFilesystemBatchApplyRecords.h"

namespace quorvel {

class SourcesDatabase;

struct StableIdClaimsResult {
  // The rows re-bound, the given ones and the other rows re-bound to their own files.
  std::int64_t rebound = 0;
  // Rows folded into the row that keeps their path's file.
  std::int64_t merged = 0;
  // Rows whose path holds no file, removed with their artefacts, in the order removed.
  std::vector<WatcherFilesystemDeletedNotification> removed;
  // The given re-binds that were not made because their rows were folded into another.
  std::vector<std::int64_t> foldedRows;
};

class StableIdClaims {
 public:
  // The stable id of the file the source takes at the path now; nothing when no regular file
  // stands there. Reads the disk.
  using FileIdentityAt = std::function<std::optional<std::string>(const std::string& path)>;

  StableIdClaims() = delete;

  // The re-binds, with every other row that names one of their new ids settled first; all in the
  // caller's strict mutation, on the write queue. The operation names the writes.
  static StableIdClaimsResult rebind(SourcesDatabase& database, std::int64_t sourceId,
                                     std::vector<ItemStore::FilesystemIdentityRebind> rebinds,
                                     std::string_view sourceNamespace, const FileIdentityAt& fileIdentityAt,
                                     std::string_view operation);

  // The identity a folder or vault file is known by, or nothing when no regular file (a link is
  // none) stands at the path. An entry whose status cannot be read for any reason but its absence
  // (EACCES in a folder that can be listed but not entered, an I/O error) is unseen, not gone: it
  // answers unseenIdentity(path), so that the row holding it follows it there instead of going.
  static std::optional<std::string> fileIdentityAt(const std::string& path);
  // The id of a file known by its path alone, as a file whose identity cannot be read is.
  static constexpr std::string_view kUnseenIdentityPrefix = "path:";
  static std::string unseenIdentity(const std::string& path);
};

}  // namespace quorvel
