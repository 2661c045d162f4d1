// This process's table of mounts (/proc/self/mountinfo), read whole, and a watch of it: the kernel
// marks an open table with a priority event (POLLPRI, with POLLERR) after every mount or unmount in
// the process's mount namespace, which a thread of the watch waits for. The folder watchers use it
// to notice drives mounted or unmounted below a watched folder while the program runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/FileIdentity.h"

namespace quorvel::platform {

// Every mount of the table; throws std::system_error when it cannot be read.
std::vector<MountInfoEntry> readMountTable(const std::filesystem::path& table = "/proc/self/mountinfo");

// The mounts whose mount point lies strictly below the folder (a path as the table spells it: no
// link in it), in the table's order. One mounted over another at the same point is listed after it.
std::vector<MountInfoEntry> mountsBelow(const std::vector<MountInfoEntry>& mounts,
                                        const std::filesystem::path& folder);

class MountTableWatch {
 public:
  // On the watch's thread, which must not be waited for there.
  using Handler = std::function<void()>;

  // Watches until destroyed; watchFailure() tells when the table could not be opened, and then
  // nothing is ever called back.
  explicit MountTableWatch(Handler onChange, const std::filesystem::path& table = "/proc/self/mountinfo");
  // Ends the thread and waits for it (a call back under way finishes first).
  ~MountTableWatch();
  MountTableWatch(const MountTableWatch&) = delete;
  MountTableWatch& operator=(const MountTableWatch&) = delete;

  // The errno of the failure to open the table; 0 while it is watched.
  int watchFailure() const { return watchFailure_; }

  // The program's one watch, started at the first subscription and shared by its subscribers; each
  // is called back on the watch's thread after every change until its subscription is destroyed.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class MountTableWatch;
    explicit Subscription(std::uint64_t id) : id_(id) {}
    std::uint64_t id_;
  };
  static std::unique_ptr<Subscription> subscribe(Handler onChange);

 private:
  void run();

  Handler onChange_;
  int table_ = -1;
  int wake_ = -1;
  int watchFailure_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::platform
