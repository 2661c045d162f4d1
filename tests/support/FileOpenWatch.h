// Sees every open of the files of one folder, through inotify's IN_OPEN: a test can tell that
// nothing read a file, without any seam in the code that might.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace quorvel::testing_support {

class FileOpenWatch {
 public:
  explicit FileOpenWatch(const std::filesystem::path& folder) {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && inotify_add_watch(watch_, folder.c_str(), IN_OPEN) < 0) {
      ::close(watch_);
      watch_ = -1;
    }
  }
  ~FileOpenWatch() {
    if (watch_ >= 0) ::close(watch_);
  }
  FileOpenWatch(const FileOpenWatch&) = delete;
  FileOpenWatch& operator=(const FileOpenWatch&) = delete;

  bool watching() const { return watch_ >= 0; }

  // The names of the folder's files opened since the watch began.
  const std::set<std::string>& opened() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t length = ::read(watch_, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) opened_.insert(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opened_;
  }
  bool opened(const std::string& name) { return opened().count(name) > 0; }

 private:
  int watch_ = -1;
  std::set<std::string> opened_;
};

}  // namespace quorvel::testing_support
