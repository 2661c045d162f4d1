// Watches some entries of one folder, by name, for being made, removed, renamed or changed in their
// attributes (inotify, on a thread of its own), and calls back on that thread after each batch of
// such changes, also after the kernel's queue overflowed, which may have hidden one. The kept lock
// and the library's database files are watched this way for a file put in their place.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform {

class FolderEntryWatch {
 public:
  // On the watch's thread, which must not be waited for there.
  using Handler = std::function<void()>;

  // Watches until destroyed; watchFailure() tells when the folder could not be watched, and then
  // nothing is ever called back.
  FolderEntryWatch(const std::filesystem::path& folder, std::vector<std::string> names, Handler onChange);
  // Ends the thread and waits for it (a call back under way finishes first).
  ~FolderEntryWatch();
  FolderEntryWatch(const FolderEntryWatch&) = delete;
  FolderEntryWatch& operator=(const FolderEntryWatch&) = delete;

  // The errno of the failure to watch the folder; 0 while it is watched.
  int watchFailure() const { return watchFailure_; }

 private:
  void run();

  std::vector<std::string> names_;
  Handler onChange_;
  int inotify_ = -1;
  int wake_ = -1;
  int watchFailure_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::platform
