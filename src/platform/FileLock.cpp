#include "platform/FileLock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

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
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const std::filesystem::path folder = file_.has_parent_path() ? file_.parent_path() : ".";
  if (inotify_ < 0 || wake_ < 0 ||
      ::inotify_add_watch(inotify_, folder.c_str(),
                          IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ATTRIB) < 0) {
    watchFailure_ = errno;
    return;
  }
  watcher_ = std::thread([this] { watch(); });
}

KeptFileLock::~KeptFileLock() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    watcher_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (inotify_ >= 0) ::close(inotify_);
}

bool KeptFileLock::holds() const {
  std::lock_guard lock(mutex_);
  return !lost_ && lock_ && lock_->holdsItsName();
}

void KeptFileLock::watch() {
  alignas(struct inotify_event) char buffer[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    bool ours = false;
    for (;;) {
      const ssize_t count = ::read(inotify_, buffer, sizeof buffer);
      if (count <= 0) break;
      for (char* at = buffer; at < buffer + count;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(at);
        // An overflow may have hidden ours.
        if ((event->mask & IN_Q_OVERFLOW) != 0 ||
            (event->len > 0 && file_.filename() == std::filesystem::path(event->name)))
          ours = true;
        at += sizeof(struct inotify_event) + event->len;
      }
    }
    if (ours) keep();
  }
}

void KeptFileLock::keep() {
  std::lock_guard lock(mutex_);
  if (lost_ || (lock_ && lock_->holdsItsName())) return;
  std::optional<FileLock> retaken;
  try {
    retaken = FileLock::tryAcquire(file_);
  } catch (const std::exception&) {
    // The folder is gone, or something not ours sits at the name: looked at again at its next change.
    return;
  }
  if (!retaken) {
    lost_ = true;
    if (onLost_) onLost_();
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
