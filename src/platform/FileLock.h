// An exclusive lock (flock) on a file of ours, held by one open file at a time across every process
// of the machine for as long as the object lives; the system lets it go when the process ends,
// however it ends. The one listening instance of a user holds one, and the one program of a library
// another.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FolderEntryWatch.h"

namespace quorvel::platform {

class FileLock {
 public:
  // Opens the file (made with mode 0600 when missing; a link is not followed, and a FIFO planted
  // under the name does not hold the start) and takes the lock without waiting: nothing when another
  // open file holds it. Throws std::system_error when the file cannot be opened or locked, and
  // std::runtime_error when it is not a regular file of this user. A file removed or replaced
  // between its opening and its locking is opened again, so the lock taken is on the file the name
  // leads to.
  static std::optional<FileLock> tryAcquire(const std::filesystem::path& file);

  // Whether the lock's name still leads to the locked file: false once the file was removed, or
  // another put in its place, which another process could then lock.
  bool holdsItsName() const;
  const std::filesystem::path& file() const { return file_; }
  // Replaces the file's bytes in place (the lock stays on the same file); false when it cannot.
  bool writeContent(std::string_view bytes) const;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Lets the lock go.
  ~FileLock();

 private:
  FileLock(int descriptor, std::filesystem::path file) : descriptor_(descriptor), file_(std::move(file)) {}

  int descriptor_ = -1;
  std::filesystem::path file_;
};

// Whether a process other than this one holds a lock on the file the path leads to (a link is not
// followed): a lock of flock's, such as a FileLock, or a record lock of fcntl's, such as SQLite's on
// an open database, as the kernel lists them in /proc/locks. Nothing when that list or the file
// cannot be read.
std::optional<bool> lockedByAnotherProcess(const std::filesystem::path& file);

// A FileLock kept on its name: when the file is removed or replaced from under it (a cleaner, a
// user tidying the folder), the lock is taken again at once on the file of that name, made anew
// when missing; anything but a folder found at the name in a file's place (a link, a FIFO) is
// removed and a file made there. So no other process can take the lock meanwhile unnoticed.
// Watches the file's folder on a thread of its own (FolderEntryWatch) until destroyed.
class KeptFileLock {
 public:
  // The lock is lost: another process holds the name's new file (nothing), or the lock could not
  // be taken again at the name (why, in the system's words: its folder is gone, a folder stands
  // there). Called once, on the keeper's thread, which must not be waited for there.
  using LostHandler = std::function<void(const std::optional<std::string>& failure)>;

  // Holds the lock whatever happens; watchFailure() tells when its folder could not be watched.
  KeptFileLock(FileLock lock, LostHandler onLost);
  ~KeptFileLock();
  KeptFileLock(const KeptFileLock&) = delete;
  KeptFileLock& operator=(const KeptFileLock&) = delete;

  // Whether this process holds the lock on the name's file now (any thread).
  bool holds() const;
  // The file's bytes, kept through every new file the name gets (any thread); false when they could
  // not be written now.
  bool writeContent(std::string_view bytes);
  // The errno of the failure to watch the folder; 0 while it is watched.
  int watchFailure() const;

 private:
  // On the keeper's thread: takes the name again when it no longer leads to the locked file.
  void keep();
  // The lock taken again at the name, what stands there in a file's place replaced by a file;
  // throws why it cannot be taken.
  std::optional<FileLock> retake();

  mutable std::mutex mutex_;
  std::optional<FileLock> lock_;
  std::filesystem::path file_;
  std::string content_;
  LostHandler onLost_;
  bool lost_ = false;
  // Last: its thread calls keep(), which uses the members above, and ends before they go.
  std::unique_ptr<FolderEntryWatch> watch_;
};

}  // namespace quorvel::platform
