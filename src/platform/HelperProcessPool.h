// Helper processes of one program waiting for their next request, kept by the service that runs
// them so that each request does not pay a start: up to a number of them, each taken by one caller
// at a time, and only while a process holds no more memory than a waiting one needs (one that
// kept what a large request took is ended instead). A waiting process that ends (killed from
// outside) is reaped at once by the pool's own thread, not left a zombie until the next request.
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/HelperProcess.h"

namespace quorvel::platform {

class HelperProcessPool {
 public:
  // maxResidentBytes 0: any resident size is kept.
  explicit HelperProcessPool(std::size_t maxWaiting, std::size_t maxResidentBytes = 0);
  // The waiting processes end.
  ~HelperProcessPool();
  HelperProcessPool(const HelperProcessPool&) = delete;
  HelperProcessPool& operator=(const HelperProcessPool&) = delete;

  // A waiting process this process started, the last one given back first; nothing when none
  // waits. Those a process forked from the starter finds are let go of (HelperProcess::abandon).
  std::unique_ptr<HelperProcess> take();
  // Kept for a later take while fewer than maxWaiting wait and its resident size is within
  // maxResidentBytes; ended otherwise.
  void giveBack(std::unique_ptr<HelperProcess> process);

  std::size_t waitingCount() const;

 private:
  struct Waiting {
    std::unique_ptr<HelperProcess> process;
    pid_t starter;
    // The watcher's own copy of the process's pidfd, closed only by the watcher.
    int watched;
  };

  void watch();
  void wakeWatcher();

  const std::size_t maxWaiting_;
  const std::size_t maxResidentBytes_;
  const pid_t creator_;
  mutable std::mutex mutex_;
  std::vector<Waiting> waiting_;
  // Copies whose process left the pool, for the watcher to close once it is out of poll().
  std::vector<int> retired_;
  bool stopping_ = false;
  int wake_ = -1;
  std::thread watcher_;
};

}  // namespace quorvel::platform
