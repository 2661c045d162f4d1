// The library's names (its database file, log and shared memory) watched while the engine has
// them open, as the lock file is: once a name no longer leads to the file the engine's connections
// opened (another file put in its place, a copy of a backup renamed over it, or none), the library
// is told replaced, and the log and shared memory the connections have open leave the names, where
// the next start would apply them to the file now there. Owned by the engine, which ends its writes
// when told. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

namespace platform {
class FolderEntryWatch;
}

class LibraryFileSystem;

class LibraryFileWatch {
 public:
  // onReplaced: told once, on the watch's thread or the caller's, with the name found changed; it
  // must not wait for the engine's queues.
  LibraryFileWatch(LibraryFileSystem& files, std::function<void(const std::string& name)> onReplaced);
  ~LibraryFileWatch();
  LibraryFileWatch(const LibraryFileWatch&) = delete;
  LibraryFileWatch& operator=(const LibraryFileWatch&) = delete;

  // Watches the folder of the database file (once its connections are open) and looks at once.
  void start(const std::filesystem::path& databaseFile);
  // Ends the watch's thread: before the connections end, which removes the log and shared memory.
  void stop();
  // Whether the names still lead to the files the connections opened; the name found changed.
  std::optional<std::string> check();
  bool replaced() const;

  // Held while the connections are opened again (which may make the log and shared memory anew):
  // no look is taken meanwhile, and none is taken once the names were found replaced.
  std::unique_lock<std::mutex> holdForReopen() { return std::unique_lock(mutex_); }

 private:
  LibraryFileSystem& files_;
  std::function<void(const std::string&)> onReplaced_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> databaseFile_;
  bool replaced_ = false;
  std::unique_ptr<platform::FolderEntryWatch> watch_;
};

}  // namespace quorvel
