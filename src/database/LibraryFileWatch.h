// The library's names (its database file, log and shared memory) watched while the engine has
// them open, as the lock file is, for another file put in a file's place (a copy of a backup
// renamed over it), for a file gone, and for a file written by another program (a copy written over
// it in place). Once the database file at its name is no longer the one the connections opened, or
// any of the files was written from outside, the library is told replaced at once: nothing more is
// written, and a log and shared memory of the connections' left at the names, which the next start
// would apply to the file now there, go. A log or shared memory gone or replaced under a database
// file that is still the library's holds work of the connections' (or indexes it): the engine folds
// it into the database file through its own connection before the writes end, and nothing is
// removed. Owned by the engine. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database/LibraryFileSystem.h"
#include "database/LibraryStorageHealth.h"

namespace quorvel {

namespace platform {
class FolderEntryWatch;
}

class LibraryFileWatch {
 public:
  // Told once, on the watch's thread or the caller's; they must not wait for the engine's queues.
  struct Handlers {
    // The writes ended for good because of the change.
    std::function<void(const LibraryFileChange&)> onReplaced;
    // The log or the shared memory gone or replaced under the library's database file: the log is
    // to be folded in, then the writes ended and the change told (onReplaced is not called).
    std::function<void(const LibraryFileChange&)> onLogLost;
  };
  struct Options {
    // Whether the kernel is asked to name the writers; off, the file layer's count of its own writes
    // tells them apart (the road of a system that cannot name them). A test seam.
    bool namedWriters = true;
  };

  LibraryFileWatch(LibraryFileSystem& files, Handlers handlers);
  ~LibraryFileWatch();
  LibraryFileWatch(const LibraryFileWatch&) = delete;
  LibraryFileWatch& operator=(const LibraryFileWatch&) = delete;

  // Watches the folder of the database file (once its connections are open) and looks at once.
  void start(const std::filesystem::path& databaseFile);
  void start(const std::filesystem::path& databaseFile, Options options);
  // Ends the watch's thread: before the connections end, which removes the log and shared memory.
  // Nothing is told afterwards.
  void stop();
  // Whether the names still lead to the files the connections opened; the change found.
  std::optional<LibraryFileChange> check();
  // Whether a change was found (the writes may still wait for the log's fold).
  bool replaced() const { return replaced_.load(std::memory_order_acquire); }
  // Whether the kernel names the writers of the library's files here.
  bool namesWriters() const;
  // How many batches of the watch's it has looked at so far: a test's sign that what was done
  // before a change it made itself has been looked at too.
  std::uint64_t looksTaken() const { return looks_.load(std::memory_order_acquire); }

  // Held while the connections are opened again (which may make the log and shared memory anew):
  // no look is taken meanwhile; once the names were found changed, replaced() says so.
  std::unique_lock<std::mutex> holdForReopen() { return std::unique_lock(mutex_); }

 private:
  // A look after a batch of the watch's (written: the entries written, writersNamed: by other
  // processes only) or without one.
  std::optional<LibraryFileChange> look(const std::vector<std::string>* written, bool writersNamed);
  // Right before the watch reads the kernel's queues: the layer's own writes by then.
  void noteOwnWrites();
  // Whether one of the layer's own writes of that file may be among the writes the watch read last:
  // one of them ended since the watch began the read before (so after that read's first event could
  // have been made, no earlier), or is under way now.
  bool mayBeOwnWrite(std::size_t suffix) const;

  LibraryFileSystem& files_;
  Handlers handlers_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> databaseFile_;
  std::atomic<bool> replaced_{false};
  std::atomic<std::uint64_t> looks_{0};
  // Whether the fault of a map of the database file (0) or of its shared memory (2) was logged.
  bool mapMetCutFile_[3] = {};
  // The layer's own writes when the watch began its last read of the kernel's queues, and the one
  // before.
  LibraryFileSystem::OwnWrites ownAtThisRead_[3];
  LibraryFileSystem::OwnWrites ownAtReadBefore_[3];
  std::unique_ptr<platform::FolderEntryWatch> watch_;
};

}  // namespace quorvel
