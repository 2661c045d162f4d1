#include "platform/FileEventStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace quorvel::platform {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// A root that is a link is resolved once, when its watch is added: the folder it leads to is
// watched, its events named below the root as given. Links below it are never followed.
constexpr std::uint32_t kRootWatchMask = kWatchMask & ~static_cast<std::uint32_t>(IN_DONT_FOLLOW);

std::int64_t readMaxUserWatches() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::int64_t value = -1;
  if (!(in >> value)) return -1;
  return value;
}

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool isBelowOrSame(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

std::uint32_t kindBit(bool isDir) { return isDir ? FileEventFlags::itemIsDir : FileEventFlags::itemIsFile; }

}  // namespace

struct FileEventStream::State : std::enable_shared_from_this<State> {
  State(std::string rootPath, SerialQueue& ownerQueue, Clock& ownerClock, EventHandler events,
        WatchLimitHandler limit, Options streamOptions)
      : root(std::move(rootPath)),
        queue(ownerQueue),
        clock(ownerClock),
        onEvents(std::move(events)),
        onWatchLimit(std::move(limit)),
        options(std::move(streamOptions)) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
  }

  ~State() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  std::string root;
  SerialQueue& queue;
  Clock& clock;
  EventHandler onEvents;
  WatchLimitHandler onWatchLimit;
  Options options;

  std::mutex lifecycle;  // start and stop
  bool started = false;
  std::atomic<bool> stopped{false};
  std::atomic<bool> overflowRequested{false};
  std::atomic<bool> unmountRequested{false};
  int inotifyFd = -1;
  int wakeFd = -1;
  std::thread reader;

  // Reader thread only (and start(), before the reader runs).
  std::unordered_map<int, std::string> watches;

  // Queue only.
  std::vector<FileEvent> buffered;
  std::unique_ptr<Timer> timer;
  bool timerArmed = false;
  std::optional<std::chrono::steady_clock::time_point> lastDelivery;

  bool isExcluded(std::string_view name) const {
    return std::find(options.excludedFolderNames.begin(), options.excludedFolderNames.end(), name) !=
           options.excludedFolderNames.end();
  }

  // The watch descriptor, or -1 with errno set.
  int addWatch(const std::string& folder) {
    if (options.addWatchErrno) {
      if (int simulated = options.addWatchErrno(folder); simulated != 0) {
        errno = simulated;
        return -1;
      }
    }
    return inotify_add_watch(inotifyFd, folder.c_str(), folder == root ? kRootWatchMask : kWatchMask);
  }

  // Watches folder and every folder below it. The watch goes on before the folder is listed, so an
  // entry made meanwhile is either listed or reported by the kernel. With reportExisting, every
  // entry found is reported as created: they appeared with a folder that was not watched yet.
  void addTree(const std::string& folder, bool reportExisting, std::vector<FileEvent>& events,
               std::vector<std::string>& limitedFolders) {
    std::vector<std::string> pending{folder};
    while (!pending.empty()) {
      std::string current = std::move(pending.back());
      pending.pop_back();
      int wd = addWatch(current);
      if (wd < 0) {
        if (errno == ENOSPC) limitedFolders.push_back(current);
        continue;
      }
      watches[wd] = current;
      DIR* listing = ::opendir(current.c_str());
      if (listing == nullptr) continue;
      while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = joinPath(current, name);
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat info {};
          isDir = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (isDir && isExcluded(name)) continue;
        if (reportExisting) events.push_back({path, FileEventFlags::itemCreated | kindBit(isDir)});
        if (isDir) pending.push_back(std::move(path));
      }
      ::closedir(listing);
    }
  }

  void renameSubtree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : watches) {
      if (isBelowOrSame(path, from)) path = to + path.substr(from.size());
    }
  }

  void dropSubtree(const std::string& folder) {
    for (auto it = watches.begin(); it != watches.end();) {
      if (isBelowOrSame(it->second, folder)) {
        inotify_rm_watch(inotifyFd, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  struct PendingMove {
    std::string path;
    bool isDir = false;
  };

  void parse(const char* buffer, ssize_t length, std::vector<FileEvent>& events,
             std::vector<std::string>& limitedFolders) {
    std::unordered_map<std::uint32_t, PendingMove> movesOut;
    // The leaving halves of files' renames, by cookie: each cookie names one rename.
    std::unordered_map<std::uint32_t, std::string> filesMovedOut;
    for (const char* cursor = buffer; cursor < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(cursor);
      cursor += sizeof(inotify_event) + event->len;
      // The kernel queues a move's two halves back to back: a folder whose arrival does not follow
      // at once left the tree, and later events from its watches must not be reported.
      if (!movesOut.empty() && !((event->mask & IN_MOVED_TO) && movesOut.contains(event->cookie))) {
        for (const auto& [cookie, move] : movesOut) dropSubtree(move.path);
        movesOut.clear();
      }
      if (event->mask & IN_Q_OVERFLOW) {
        events.push_back({root, FileEventFlags::mustScanSubDirs | FileEventFlags::kernelDropped});
        continue;
      }
      auto folder = watches.find(event->wd);
      if (folder == watches.end()) continue;
      // The file system holding the root was unmounted: every watch on it ends (IN_IGNORED follows)
      // and the root went away with it, whatever stands at its path now. An unmount below the root
      // is not reported: the folders there are looked at again with the next change.
      if ((event->mask & IN_UNMOUNT) && folder->second == root) {
        events.push_back({root, FileEventFlags::unmount | FileEventFlags::itemIsDir});
        continue;
      }
      if (event->mask & IN_IGNORED) {
        watches.erase(folder);
        continue;
      }
      const bool isDir = (event->mask & IN_ISDIR) != 0;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Below the root the parent's own event reports this.
        if (folder->second == root) {
          events.push_back({root, ((event->mask & IN_DELETE_SELF) ? FileEventFlags::itemRemoved
                                                                  : FileEventFlags::itemRenamed) |
                                      FileEventFlags::itemIsDir});
        }
        continue;
      }
      if (event->len == 0) continue;
      std::string name(event->name, ::strnlen(event->name, event->len));
      std::string path = joinPath(folder->second, name);
      const std::uint32_t kind = kindBit(isDir);
      if (event->mask & IN_CREATE) {
        events.push_back({path, FileEventFlags::itemCreated | kind});
        if (isDir && !isExcluded(name)) addTree(path, true, events, limitedFolders);
      } else if (event->mask & IN_DELETE) {
        events.push_back({path, FileEventFlags::itemRemoved | kind});
      } else if (event->mask & (IN_MODIFY | IN_ATTRIB)) {
        events.push_back({path, FileEventFlags::itemModified | kind});
      } else if (event->mask & IN_MOVED_FROM) {
        events.push_back({path, FileEventFlags::itemRenamed | kind});
        if (isDir) {
          movesOut[event->cookie] = PendingMove{path, true};
        } else {
          filesMovedOut[event->cookie] = path;
        }
      } else if (event->mask & IN_MOVED_TO) {
        events.push_back({path, FileEventFlags::itemRenamed | kind});
        if (!isDir) {
          if (auto left = filesMovedOut.find(event->cookie); left != filesMovedOut.end()) {
            events.back().renamedFrom = std::move(left->second);
            filesMovedOut.erase(left);
          }
          continue;
        }
        auto matched = movesOut.find(event->cookie);
        if (matched != movesOut.end()) {
          // Moved within the root: the kernel keeps the watches, only their paths change.
          renameSubtree(matched->second.path, path);
          movesOut.erase(matched);
        } else if (!isExcluded(name)) {
          addTree(path, true, events, limitedFolders);
        }
      }
    }
    // A folder moved away with no arrival inside the root left the tree: stop watching it.
    for (const auto& [cookie, move] : movesOut) dropSubtree(move.path);
  }

  // What the kernel queues when the root's file system is unmounted: IN_UNMOUNT, then IN_IGNORED,
  // on the root's watch, read as the kernel's own events are.
  void parseUnmountOfRoot(std::vector<FileEvent>& events, std::vector<std::string>& limitedFolders) {
    const auto rootWatch =
        std::find_if(watches.begin(), watches.end(), [&](const auto& watch) { return watch.second == root; });
    if (rootWatch == watches.end()) return;
    alignas(inotify_event) char buffer[2 * sizeof(inotify_event)] = {};
    inotify_event unmounted{};
    unmounted.wd = rootWatch->first;
    unmounted.mask = IN_UNMOUNT;
    inotify_event ignored = unmounted;
    ignored.mask = IN_IGNORED;
    std::memcpy(buffer, &unmounted, sizeof unmounted);
    std::memcpy(buffer + sizeof unmounted, &ignored, sizeof ignored);
    parse(buffer, static_cast<ssize_t>(sizeof buffer), events, limitedFolders);
  }

  void reportLimits(const std::vector<std::string>& limitedFolders) {
    if (limitedFolders.empty()) return;
    std::int64_t limit = readMaxUserWatches();
    for (const auto& folder : limitedFolders) {
      FileWatchLimitReached report{root, folder, limit};
      queue.post([self = shared_from_this(), report] {
        if (!self->stopped && self->onWatchLimit) self->onWatchLimit(report);
      });
    }
  }

  void post(std::vector<FileEvent> events) {
    if (events.empty()) return;
    queue.post([self = shared_from_this(), batch = std::move(events)]() mutable {
      self->receive(std::move(batch));
    });
  }

  void readLoop() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stopped) {
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopped) return;
      std::vector<FileEvent> events;
      std::vector<std::string> limitedFolders;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(wakeFd, &count, sizeof count);
        if (overflowRequested.exchange(false)) {
          events.push_back({root, FileEventFlags::mustScanSubDirs | FileEventFlags::kernelDropped});
        }
        if (unmountRequested.exchange(false)) parseUnmountOfRoot(events, limitedFolders);
      }
      if (fds[0].revents & POLLIN) {
        ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
        if (length > 0) parse(buffer, length, events, limitedFolders);
      }
      reportLimits(limitedFolders);
      post(std::move(events));
    }
  }

  // Queue only: the first event after a quiet spell goes out at once, the rest waits until
  // `latency` after the previous hand-over.
  void receive(std::vector<FileEvent> events) {
    if (stopped) return;
    buffered.insert(buffered.end(), std::make_move_iterator(events.begin()),
                    std::make_move_iterator(events.end()));
    if (timerArmed) return;
    auto now = clock.steadyNow();
    if (!lastDelivery || now - *lastDelivery >= options.latency) {
      deliver(now);
      return;
    }
    if (!timer) timer = clock.makeTimer(queue.executor());
    timer->expiresAt(*lastDelivery + options.latency);
    timerArmed = true;
    timer->asyncWait([weak = weak_from_this()](std::error_code error) {
      auto self = weak.lock();
      if (!self || error) return;
      self->timerArmed = false;
      if (!self->stopped) self->deliver(self->clock.steadyNow());
    });
  }

  void deliver(std::chrono::steady_clock::time_point now) {
    lastDelivery = now;
    if (buffered.empty()) return;
    std::vector<FileEvent> batch = std::move(buffered);
    buffered.clear();
    onEvents(std::move(batch));
  }
};

FileEventStream::FileEventStream(std::string root, SerialQueue& queue, Clock& clock, EventHandler onEvents,
                                 WatchLimitHandler onWatchLimit, Options options)
    : state_(std::make_shared<State>(std::move(root), queue, clock, std::move(onEvents),
                                     std::move(onWatchLimit), std::move(options))) {}

FileEventStream::~FileEventStream() { stop(); }

const std::string& FileEventStream::root() const { return state_->root; }

FileEventStream::StartResult FileEventStream::start() {
  std::lock_guard lock(state_->lifecycle);
  if (state_->started || state_->stopped) return StartResult::cannotStart;
  state_->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->inotifyFd < 0) return StartResult::cannotCreate;
  std::vector<FileEvent> none;
  std::vector<std::string> limitedFolders;
  // The root is the first folder watched: without its watch there is no stream.
  state_->addTree(state_->root, false, none, limitedFolders);
  if (state_->watches.empty()) return StartResult::cannotCreate;
  state_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->wakeFd < 0) return StartResult::cannotStart;
  try {
    state_->reader = std::thread([self = state_] { self->readLoop(); });
  } catch (const std::system_error&) {
    return StartResult::cannotStart;
  }
  state_->started = true;
  state_->reportLimits(limitedFolders);
  return StartResult::started;
}

void FileEventStream::stop() {
  std::thread reader;
  {
    std::lock_guard lock(state_->lifecycle);
    if (state_->stopped.exchange(true)) return;
    if (state_->wakeFd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(state_->wakeFd, &one, sizeof one);
    }
    reader = std::move(state_->reader);
  }
  if (reader.joinable()) reader.join();
  if (!state_->started) return;
  // The timer belongs to the queue: release it there.
  state_->queue.post([self = state_] {
    self->timer.reset();
    self->buffered.clear();
  });
}

namespace {

// Raises the reader's request and wakes it, while the stream runs.
void requestOfReader(FileEventStream::State& state, std::atomic<bool> FileEventStream::State::*request) {
  std::lock_guard lock(state.lifecycle);
  if (state.wakeFd < 0 || state.stopped) return;
  (state.*request) = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(state.wakeFd, &one, sizeof one);
}

}  // namespace

void FileEventStream::injectOverflowForTesting() { requestOfReader(*state_, &State::overflowRequested); }

void FileEventStream::injectUnmountForTesting() { requestOfReader(*state_, &State::unmountRequested); }

std::vector<FileEvent> FileEventStream::bufferedEventsForTesting() const { return state_->buffered; }

}  // namespace quorvel::platform
