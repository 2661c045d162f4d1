// An exclusive lock (flock) on a file of ours, held by one open file at a time across every process
// of the machine for as long as the object lives; the system lets it go when the process ends,
// however it ends. The one listening instance of a user holds one, and the one program of a library
// another.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::platform {

class FileLock {
 public:
  // Opens the file (made with mode 0600 when missing; a link is not followed, and a FIFO planted
  // under the name does not hold the start) and takes the lock without waiting: nothing when another
  // open file holds it. Throws std::system_error when the file cannot be opened or locked, and
  // std::runtime_error when it is not a regular file of this user.
  static std::optional<FileLock> tryAcquire(const std::filesystem::path& file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Lets the lock go.
  ~FileLock();

 private:
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}

  int descriptor_ = -1;
};

}  // namespace quorvel::platform
