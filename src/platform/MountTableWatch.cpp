#include "platform/MountTableWatch.h"

#include "platform/WholeFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

// The subscribers of the program's one watch, started with the first of them.
class SharedWatch {
 public:
  static SharedWatch& instance() {
    // Never destroyed: a subscription may end during the exit.
    static auto* const shared = new SharedWatch;
    return *shared;
  }

  std::uint64_t add(MountTableWatch::Handler handler) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++lastId_;
    handlers_.emplace(id, std::make_shared<MountTableWatch::Handler>(std::move(handler)));
    if (!watch_) watch_ = std::make_unique<MountTableWatch>([this] { tellAll(); });
    return id;
  }

  // The watch, once started, runs for the rest of the run: a subscription may end on any thread,
  // the watch's own among them, which could not wait for itself.
  // Once it returns, the subscriber is called no more: a call under way on another thread ends first.
  void remove(std::uint64_t id) {
    std::lock_guard calling(calling_);
    std::lock_guard lock(mutex_);
    handlers_.erase(id);
  }

 private:
  void tellAll() {
    std::lock_guard calling(calling_);
    std::vector<std::shared_ptr<MountTableWatch::Handler>> handlers;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, handler] : handlers_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) (*handler)();
  }

  // Held while subscribers are called; a subscriber may end its own subscription meanwhile.
  std::recursive_mutex calling_;
  std::mutex mutex_;
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<MountTableWatch::Handler>> handlers_;
  std::unique_ptr<MountTableWatch> watch_;
};

}  // namespace

std::vector<MountInfoEntry> readMountTable(const fs::path& table) {
  return parseMountInfo(readWholeFile(table));
}

std::vector<MountInfoEntry> mountsBelow(const std::vector<MountInfoEntry>& mounts, const fs::path& folder) {
  std::string prefix = folder.lexically_normal().string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix != "/") prefix += '/';
  std::vector<MountInfoEntry> below;
  for (const MountInfoEntry& mount : mounts) {
    if (mount.mountPoint.size() > prefix.size() && mount.mountPoint.starts_with(prefix))
      below.push_back(mount);
  }
  return below;
}

MountTableWatch::MountTableWatch(Handler onChange, const fs::path& table) : onChange_(std::move(onChange)) {
  // The open table marks the changes made after it was opened; each poll that reports one clears it.
  table_ = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (table_ < 0 || wake_ < 0) {
    watchFailure_ = errno;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

MountTableWatch::~MountTableWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (table_ >= 0) ::close(table_);
}

void MountTableWatch::run() {
  for (;;) {
    pollfd fds[2] = {{table_, POLLPRI, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    // A descriptor that is no table any more (POLLNVAL) is watched no longer.
    if ((fds[0].revents & POLLNVAL) != 0) return;
    if ((fds[0].revents & (POLLPRI | POLLERR)) != 0 && onChange_) onChange_();
  }
}

MountTableWatch::Subscription::~Subscription() { SharedWatch::instance().remove(id_); }

std::unique_ptr<MountTableWatch::Subscription> MountTableWatch::subscribe(Handler onChange) {
  return std::unique_ptr<Subscription>(new Subscription(SharedWatch::instance().add(std::move(onChange))));
}

}  // namespace quorvel::platform
