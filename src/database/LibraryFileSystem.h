// The file layer under every connection the engine opens: SQLite's own layer for this system with
// each write watched, so that a write the disk refuses (no space left on it, or an I/O error) is
// known however the statement that made it deals with its failure. Tests also have it refuse
// writes below a folder, as a full or failing disk refuses them, so that SQLite and everything above
// it meet the same answers they meet on such a disk. Owned by the engine; each instance is a VFS
// registered under a name of its own, which the engine's connections are opened with.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "database/LibraryStorageHealth.h"

namespace quorvel {

class LibraryFileSystem {
 public:
  // Told of a write the disk refused, on the thread that made it and inside SQLite's call: it may
  // only record and post, never call back into SQLite.
  using RefusalHandler = std::function<void(StorageFault)>;

  // Registers the layer over the system's default VFS.
  explicit LibraryFileSystem(RefusalHandler onRefusedWrite);
  // Unregisters it; every connection opened through it must be closed by then.
  ~LibraryFileSystem();
  LibraryFileSystem(const LibraryFileSystem&) = delete;
  LibraryFileSystem& operator=(const LibraryFileSystem&) = delete;

  // The name to open connections with (sqlite3_open_v2's last argument).
  const char* name() const { return name_.c_str(); }

  // The library's database file: refusals of writes to it, its log and its journal are reported;
  // those of other files opened through the layer (a backup's copy) only fail their own call.
  void setLibraryFile(const std::filesystem::path& file);

  // Test seam: while set, every write (and, for an I/O error, every flush) of a file below folder
  // fails as it would on a disk with that fault: SQLITE_FULL, or SQLITE_IOERR_WRITE and
  // SQLITE_IOERR_FSYNC. Any thread.
  void failWritesBelow(const std::filesystem::path& folder, StorageFault fault);
  void stopFailingWrites();
  // Test seam: while set, files below folder are opened as files the process may read but not
  // write (SQLite then opens the database read-only), and writeAccessError finds them so, as for
  // a file without write permission. Any thread.
  void treatAsReadOnlyBelow(const std::filesystem::path& folder);

  // Why this process may not write the file (an errno value: EACCES, EROFS, ...), asked without
  // opening it; nothing when it may, or when the file does not exist.
  std::optional<int> writeAccessError(const std::filesystem::path& file) const;

  // ---- For the file methods (LibraryFileSystem.cpp) -----------------------------------------------

  sqlite3_vfs* base() const { return base_; }
  bool isLibraryFile(const char* path) const;
  // The fault a write of that file meets on purpose now, if any.
  std::optional<StorageFault> injectedFault(const std::string& path) const;
  // Whether that file is to be opened read-only on purpose.
  bool opensReadOnly(const std::string& path) const;
  void reportRefusal(StorageFault fault) const {
    if (onRefusedWrite_) onRefusedWrite_(fault);
  }

 private:
  std::string fullPathname(const std::filesystem::path& path) const;

  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_ = nullptr;
  std::string name_;
  RefusalHandler onRefusedWrite_;
  mutable std::mutex mutex_;
  std::string libraryFile_;
  std::atomic<bool> injecting_{false};
  std::string injectedBelow_;
  StorageFault injectedFault_ = StorageFault::diskFull;
  std::string readOnlyBelow_;
};

}  // namespace quorvel
