#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/Crypto.h"
#include "platform/SystemError.h"

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

// NAME_MAX of the file systems the program writes to.
constexpr std::size_t kMaxFileNameBytes = 255;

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

// The target's name as far as it fits before the suffix within one path component: a target of
// the longest name allowed would otherwise fail for its temporary file's name alone. Cut at a whole
// UTF-8 character.
std::string temporaryStem(const std::string& name, std::size_t suffixBytes) {
  const std::size_t room = kMaxFileNameBytes - 1 - suffixBytes;
  if (name.size() <= room) return name;
  std::size_t end = room;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// A finished, flushed file beside its target, waiting to be placed. Removed when it goes away
// unplaced, so that no failure leaves it behind. Placing it (over the target, or only into a free
// name) is the one step a caller chooses.
class TemporarySibling {
 public:
  TemporarySibling(const fs::path& target, std::string_view bytes, unsigned mode) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const auto token = randomBytes(6);
    // Random: two writers of the same target never share a temporary file.
    const std::string suffix = ".tmp-" + hexLower(token.data(), token.size());
    path_ = folder / ("." + temporaryStem(target.filename().string(), suffix.size()) + suffix);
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

// Gives the temporary file the target's name unless something already has it. File systems
// without the no-replace rename (NFS) refuse the flag with EINVAL; a hard link is the same
// all-or-nothing claim of the name there, after which the temporary name goes.
void placeWithoutReplacing(const fs::path& temporary, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throwErrno(errno, "rename " + target.string());
  if (::link(temporary.c_str(), target.c_str()) != 0) throwErrno(errno, "link " + target.string());
  ::unlink(temporary.c_str());
}

}  // namespace

void writeFileAtomically(const fs::path& target, std::string_view bytes, unsigned mode,
                         AtomicFilePlacement placement) {
  TemporarySibling temporary(target, bytes, mode);
  if (placement == AtomicFilePlacement::noReplace) {
    placeWithoutReplacing(temporary.path(), target);
  } else if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
    throwErrno(errno, "rename " + target.string());
  }
  temporary.markPlaced();
  syncFolderOf(target);
}

void renameWithoutReplacing(const fs::path& from, const fs::path& to) {
  placeWithoutReplacing(from, to);
  syncFolderOf(to);
}

}  // namespace quorvel::platform
