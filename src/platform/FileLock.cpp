#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::platform {

namespace {

// Whether the descriptor and the name lead to the same file (a link at the name is never one).
bool sameFile(int descriptor, const std::filesystem::path& file) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(descriptor, &opened) != 0 || ::lstat(file.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::optional<bool> lockedByAnotherProcess(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  const long self = ::getpid();
  // "1: POSIX  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line has "->" after its number.
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    long pid = 0;
    if (!(fields >> number >> kind) || kind == "->" || !(fields >> mode >> access >> pid >> device)) continue;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(info.st_dev) || minor != ::minor(info.st_dev) || inode != info.st_ino) continue;
    // An open file description's lock names no process (-1): it may be another's.
    if (pid != self) return true;
  }
  return false;
}

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& file) {
  // Another process may remove or replace the file between our open and our lock: the lock would
  // then be on a file no later start opens. Bounded: each round needs another such change.
  for (int attempt = 0;; ++attempt) {
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (descriptor < 0)
      throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    FileLock lock(descriptor, file);
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot inspect " + file.string());
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
      throw std::runtime_error("unsafe lock file " + file.string());
    }
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      if (errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "cannot lock " + file.string());
    }
    if (lock.holdsItsName() || attempt >= 8) return lock;
  }
}

bool FileLock::holdsItsName() const { return descriptor_ >= 0 && sameFile(descriptor_, file_); }

bool FileLock::writeContent(std::string_view bytes) const {
  if (descriptor_ < 0 || ::ftruncate(descriptor_, 0) != 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count =
        ::pwrite(descriptor_, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

FileLock::FileLock(FileLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), file_(std::move(other.file_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace quorvel::platform

namespace quorvel::platform {

KeptFileLock::KeptFileLock(FileLock lock, LostHandler onLost)
    : lock_(std::move(lock)), file_(lock_->file()), onLost_(std::move(onLost)) {
  watch_ = std::make_unique<FolderEntryWatch>(file_.has_parent_path() ? file_.parent_path() : ".",
                                              std::vector<std::string>{file_.filename().string()},
                                              [this] { keep(); });
}

KeptFileLock::~KeptFileLock() { watch_.reset(); }

int KeptFileLock::watchFailure() const { return watch_->watchFailure(); }

bool KeptFileLock::holds() const {
  std::lock_guard lock(mutex_);
  return !lost_ && lock_ && lock_->holdsItsName();
}

std::optional<FileLock> KeptFileLock::retake() {
  try {
    return FileLock::tryAcquire(file_);
  } catch (const std::exception&) {
    // A link or a FIFO at the name (a link is never followed), or a file of another user: no lock
    // can be taken on it, and a later start would find none held there either. It goes, and the
    // name gets a file of ours; a folder there, or a folder gone, is not mended.
    struct stat found {};
    if (::lstat(file_.c_str(), &found) != 0 || S_ISDIR(found.st_mode) || ::unlink(file_.c_str()) != 0) throw;
  }
  return FileLock::tryAcquire(file_);
}

void KeptFileLock::keep() {
  std::lock_guard lock(mutex_);
  if (lost_ || (lock_ && lock_->holdsItsName())) return;
  std::optional<FileLock> retaken;
  std::optional<std::string> failure;
  try {
    retaken = retake();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!retaken) {
    // Not held at the name any more, whatever the cause: another start could take the library.
    lost_ = true;
    if (onLost_) onLost_(failure);
    return;
  }
  lock_ = std::move(retaken);
  // What another start reads of the holder goes into the new file too.
  if (!content_.empty()) lock_->writeContent(content_);
}

bool KeptFileLock::writeContent(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  content_ = std::string(bytes);
  return lock_ && lock_->writeContent(bytes);
}

}  // namespace quorvel::platform
