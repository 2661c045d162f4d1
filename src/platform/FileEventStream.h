// A recursive watch of one folder tree over inotify, for the file-tree watchers: one event per file
// change with the change's kind bits (and one for the root when it is removed, moved, or its file
// system unmounted), handed to the owner on its serial queue in groups timed by
// the owner's Clock. The first event after a quiet spell of `latency` goes out at once; what follows
// is grouped and handed over `latency` after the previous hand-over. It logs nothing: the per-user
// watch limit and start failures are reported to the owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::platform {

class Clock;
class SerialQueue;

// The bits of FileEvent::flags; the values are the ones the watchers test.
namespace FileEventFlags {
inline constexpr std::uint32_t mustScanSubDirs = 0x1;
inline constexpr std::uint32_t kernelDropped = 0x4;
// The file system holding the root was unmounted: the stream watches nothing from now on.
inline constexpr std::uint32_t unmount = 0x80;
inline constexpr std::uint32_t itemCreated = 0x100;
inline constexpr std::uint32_t itemRemoved = 0x200;
inline constexpr std::uint32_t itemRenamed = 0x800;  // both sides of a move
inline constexpr std::uint32_t itemModified = 0x1000;
inline constexpr std::uint32_t itemIsFile = 0x10000;
inline constexpr std::uint32_t itemIsDir = 0x20000;
}  // namespace FileEventFlags

struct FileEvent {
  std::string path;  // absolute
  std::uint32_t flags = 0;
  // On the arriving half of a file's rename within the tree: the path it left, when the kernel
  // reported both halves in one read (it queues them back to back). Empty otherwise.
  std::string renamedFrom;
  bool operator==(const FileEvent&) const = default;
};

// A folder that got no watch because the per-user inotify limit is used up; its subtree is not
// watched either.
struct FileWatchLimitReached {
  std::string root;
  std::string folder;
  std::int64_t maxUserWatches = -1;  // fs.inotify.max_user_watches, -1 when unreadable
};

class FileEventStream {
 public:
  using EventHandler = std::function<void(std::vector<FileEvent>)>;
  using WatchLimitHandler = std::function<void(const FileWatchLimitReached&)>;

  struct Options {
    std::chrono::nanoseconds latency = std::chrono::milliseconds(500);
    // Folders below the root with one of these names get no watch, nor does anything below them.
    std::vector<std::string> excludedFolderNames;
    // Test seam: an errno that adding the watch of that folder fails with instead of asking the
    // kernel; 0 asks the kernel.
    std::function<int(const std::string& folder)> addWatchErrno;
  };

  enum class StartResult { started, cannotCreate, cannotStart };

  // Both handlers run on queue. The stream must be stopped (or destroyed) before queue and clock.
  FileEventStream(std::string root, SerialQueue& queue, Clock& clock, EventHandler onEvents,
                  WatchLimitHandler onWatchLimit, Options options);
  // Stops.
  ~FileEventStream();
  FileEventStream(const FileEventStream&) = delete;
  FileEventStream& operator=(const FileEventStream&) = delete;

  // Watches the root and every folder below it, from now on. cannotCreate when no inotify
  // instance can be made or the root cannot be watched; cannotStart when the reader cannot run.
  // A stream starts once.
  StartResult start();
  // Safe to call repeatedly and from a handler; events not yet handed over are dropped.
  void stop();

  const std::string& root() const;

  // Test seam: makes the reader report a kernel queue overflow, as the kernel would.
  void injectOverflowForTesting();
  // Test seam: hands the reader the events the kernel queues on the root's watch when its file
  // system is unmounted.
  void injectUnmountForTesting();
  // Events that reached the queue and wait for their hand-over. Queue only.
  std::vector<FileEvent> bufferedEventsForTesting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::platform
