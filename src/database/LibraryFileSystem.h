// The file layer under every connection the engine opens: SQLite's own layer for this system with
// each write watched, so that a write the disk refuses (no space left on it, or an I/O error) is
// known however the statement that made it deals with its failure. It knows its own writes of the
// library's files, which the watch of those files tells apart from other processes' where the
// kernel does not name the writers, and guards SQLite's memory maps of them (MappedFileGuard), so
// that a file another process cuts short ends the writes instead of the process. Tests also have it
// refuse writes below a folder, as a full or failing disk refuses them, so that SQLite and
// everything above it meet the same answers they meet on such a disk. Owned by the engine; each
// instance is a VFS registered under a name of its own, which the engine's connections are opened
// with.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "database/LibraryStorageHealth.h"
#include "platform/MappedFileGuard.h"

namespace quorvel {

class LibraryFileSystem {
 public:
  // Told of a write the disk refused, on the thread that made it and inside SQLite's call: it may
  // only record and post, never call back into SQLite.
  using RefusalHandler = std::function<void(StorageFault)>;

  // Registers the layer over the system's default VFS.
  LibraryFileSystem(RefusalHandler onRefusedWrite, std::function<bool()> writesEnded);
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
  // a file without write permission. An empty folder ends it. Any thread.
  void treatAsReadOnlyBelow(const std::filesystem::path& folder);
  // Test seam: the next count flushes of files below folder fail as a disk that reported an error
  // fails them (SQLITE_IOERR_FSYNC); the writes themselves go through. Any thread.
  void failSyncsBelow(const std::filesystem::path& folder, int count);

  // Once writesEnded answers true, endWrites was called or a map of the library's files faulted
  // (for good), no write, flush, truncation or removal of the library's files reaches the disk (they
  // fail as I/O errors, reported to nobody), the shared memory neither grows nor is removed: the
  // files at the library's names may be another library's by then, or written by another program.
  bool libraryWritesEnded() const {
    return endedHere_.load(std::memory_order_acquire) || mappingFaulted() || (writesEnded_ && writesEnded_());
  }
  // Ends the writes at once, ahead of whoever is told why (any thread): whatever is done at the
  // library's names next is done with none of the engine's writes racing it.
  void endWrites() { endedHere_.store(true, std::memory_order_release); }

  // The files at the library's names (its database file, log and shared memory, by suffix: "",
  // "-wal", "-shm") as the layer's connections first opened them: device and inode.
  struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  std::map<std::string, FileId> openedLibraryFiles() const;
  // Before the connections open the library again, which may make its log and shared memory anew.
  void forgetOpenedLibraryFiles();

  // The library's files by suffix, as the counts below name them.
  static constexpr const char* kLibrarySuffixes[] = {"", "-wal", "-shm"};
  // The layer's own calls that may change a library file's content (writes, truncations, growing the
  // shared memory), by suffix index: begun and ended so far. Any thread.
  struct OwnWrites {
    std::uint64_t begun = 0;
    std::uint64_t ended = 0;
    bool operator==(const OwnWrites&) const = default;
  };
  OwnWrites ownWrites(std::size_t suffix) const;

  // Whether a map of that library file (by suffix index: the database file's or its shared
  // memory's) met the file cut short by another process; readable at once as the eventfd below.
  bool mappingFaulted(std::size_t suffix) const {
    return mapFaulted_[suffix].load(std::memory_order_acquire);
  }
  bool mappingFaulted() const { return mappingFaulted(0) || mappingFaulted(2); }
  // Readable once a map faulted; -1 when it could not be made.
  int mappingFaultEvent() const { return mapFaultEvent_; }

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
  // A file of the library's (path: the name SQLite opened it by) was opened or mapped: the first
  // one of each name is recorded.
  void noteOpenedLibraryFile(const std::string& path);
  // Whether a flush of that file is to fail on purpose now; counts it.
  bool takeInjectedSyncFailure(const std::string& path);
  // Around each of the layer's own calls that may change a library file (by suffix index).
  void beginOwnWrite(std::size_t suffix) { ownBegun_[suffix].fetch_add(1, std::memory_order_acq_rel); }
  void endOwnWrite(std::size_t suffix) { ownEnded_[suffix].fetch_add(1, std::memory_order_acq_rel); }
  // The owner a guarded map of that library file reports its fault to.
  platform::MappedFileGuard::Owner mapOwner(std::size_t suffix) {
    return {&mapFaulted_[suffix], mapFaultEvent_};
  }

 private:
  std::string fullPathname(const std::filesystem::path& path) const;
  // The form a seam's folder is compared in; empty for no folder.
  std::string folderKey(const std::filesystem::path& folder) const;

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
  std::string syncFailuresBelow_;
  int syncFailuresLeft_ = 0;
  std::function<bool()> writesEnded_;
  std::atomic<bool> endedHere_{false};
  std::map<std::string, FileId> openedLibraryFiles_;
  std::atomic<std::uint64_t> ownBegun_[3] = {};
  std::atomic<std::uint64_t> ownEnded_[3] = {};
  std::atomic<bool> mapFaulted_[3] = {};
  int mapFaultEvent_ = -1;
};

}  // namespace quorvel
