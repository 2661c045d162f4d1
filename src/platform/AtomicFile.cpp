#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/Crypto.h"

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write " + name);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A finished, flushed file beside its target, waiting to be placed. Removed when it goes away
// unplaced, so that no failure leaves it behind. Placing it (today: renaming it over the target)
// is the one step a caller chooses.
class TemporarySibling {
 public:
  TemporarySibling(const fs::path& target, std::string_view bytes, unsigned mode) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const auto token = randomBytes(6);
    // Random: two writers of the same target never share a temporary file.
    path_ = folder / ("." + target.filename().string() + ".tmp-" + hexLower(token.data(), token.size()));
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) throwErrno(errno, "open " + path_.string());
    try {
      writeAll(fd, bytes, path_.string());
      if (::fsync(fd) != 0) throwErrno(errno, "fsync " + path_.string());
    } catch (...) {
      ::close(fd);
      ::unlink(path_.c_str());
      throw;
    }
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(path_.c_str());
      throwErrno(error, "close " + path_.string());
    }
    pending_ = true;
  }
  ~TemporarySibling() {
    if (pending_) ::unlink(path_.c_str());
  }
  TemporarySibling(const TemporarySibling&) = delete;
  TemporarySibling& operator=(const TemporarySibling&) = delete;

  const fs::path& path() const { return path_; }
  void markPlaced() { pending_ = false; }

 private:
  fs::path path_;
  bool pending_ = false;
};

// A rename is durable only once the folder's entry is on disk. Best effort: the file itself is.
void syncFolderOf(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  ::fsync(folderFd);
  ::close(folderFd);
}

}  // namespace

void writeFileAtomically(const fs::path& target, std::string_view bytes, unsigned mode) {
  TemporarySibling temporary(target, bytes, mode);
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) throwErrno(errno, "rename " + target.string());
  temporary.markPlaced();
  syncFolderOf(target);
}

}  // namespace quorvel::platform
