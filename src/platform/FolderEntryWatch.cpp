#include "platform/FolderEntryWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quorvel::platform {

FolderEntryWatch::FolderEntryWatch(const std::filesystem::path& folder, std::vector<std::string> names,
                                   Handler onChange)
    : names_(std::move(names)), onChange_(std::move(onChange)) {
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const std::filesystem::path watched = folder.empty() ? std::filesystem::path(".") : folder;
  if (inotify_ < 0 || wake_ < 0 ||
      ::inotify_add_watch(inotify_, watched.c_str(),
                          IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ATTRIB) < 0) {
    watchFailure_ = errno;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

FolderEntryWatch::~FolderEntryWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (inotify_ >= 0) ::close(inotify_);
}

void FolderEntryWatch::run() {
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
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          ours = true;
        } else if (event->len > 0) {
          const std::string_view name(event->name);
          ours = ours || std::find(names_.begin(), names_.end(), name) != names_.end();
        }
        at += sizeof(struct inotify_event) + event->len;
      }
    }
    if (ours && onChange_) onChange_();
  }
}

}  // namespace quorvel::platform
