// Watches some entries of one folder, by name, for being made, removed, renamed or changed in their
// attributes (inotify, on a thread of its own), and calls back on that thread after each batch of
// such changes, also after the kernel's queue overflowed, which may have hidden one. Asked to, it
// also tells which entries had their content written (or cut short), by other processes only where
// the kernel names each writer (fanotify, which any user may use on most local file systems), else
// by any writer. The kept lock and the library's database files are watched this way for a file put
// in their place or written over.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform {

class FolderEntryWatch {
 public:
  // What one batch of changes held beside the entries' own changes.
  struct Batch {
    // The watched entries whose content was written or cut short, when writes are watched; every
    // name after an overflow of the kernel's queue.
    std::vector<std::string> written;
    // Whether the kernel named the writers of written: this process's own writes are left out. When
    // false, written holds every writer's, this process's too.
    bool writersNamed = false;
  };
  // On the watch's thread, which must not be waited for there.
  using Handler = std::function<void()>;
  using BatchHandler = std::function<void(const Batch& batch)>;

  struct Options {
    // Tell the entries whose content is written too.
    bool writes = false;
    // Ask the kernel to name the writers when it can; off, every writer's writes are told (the road
    // of a system that cannot).
    bool namedWriters = true;
    // Called right before each read of the kernel's queues: what the caller did itself by then is
    // in the batch that follows or an earlier one.
    std::function<void()> beforeReading;
    // A descriptor (an eventfd) that, once readable, is drained and makes a batch of its own.
    int alsoWakeOn = -1;
  };

  // Watches until destroyed; watchFailure() tells when the folder could not be watched, and then
  // nothing is ever called back.
  FolderEntryWatch(const std::filesystem::path& folder, std::vector<std::string> names, Handler onChange);
  FolderEntryWatch(const std::filesystem::path& folder, std::vector<std::string> names, BatchHandler onChange,
                   Options options);
  // Ends the thread and waits for it (a call back under way finishes first).
  ~FolderEntryWatch();
  FolderEntryWatch(const FolderEntryWatch&) = delete;
  FolderEntryWatch& operator=(const FolderEntryWatch&) = delete;

  // The errno of the failure to watch the folder; 0 while it is watched.
  int watchFailure() const { return watchFailure_; }
  // Whether writes are told with their writers named (see Batch::writersNamed).
  bool namesWriters() const { return writers_ >= 0; }

 private:
  void run();
  // The writes the kernel named since the last read, into batch; true when any watched entry was
  // written by another process, or the queue overflowed.
  bool readNamedWrites(Batch& batch);

  std::vector<std::string> names_;
  BatchHandler onChange_;
  Options options_;
  int inotify_ = -1;
  int writers_ = -1;  // fanotify, when it names the writers here
  int wake_ = -1;
  int watchFailure_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::platform
