// When the program hands the allocator's free memory back to the system: after its large builds.
// Those are the timeline's first snapshot of a start (the whole library read and built at once)
// and the end of a run of processing, when the pipeline's gate returns to idle. The release runs
// on a pool thread, one at a time: a request while one runs is answered by that one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "platform/NotificationCenter.h"

namespace quorvel {

class ProgramMemoryRelease {
 public:
  // release runs on executor; center delivers the notices it watches.
  ProgramMemoryRelease(platform::NotificationCenter& center, asio::any_io_executor executor,
                       std::function<void()> release);

  // The program's one, over the shared centre, the global pool and platform::releaseFreedMemory.
  static void installShared();

  // Asks for a release; one already running answers for this one.
  void requestRelease();

 private:
  asio::any_io_executor executor_;
  std::function<void()> release_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  platform::NotificationCenter::Observation firstSnapshot_;
  platform::NotificationCenter::Observation gate_;
};

}  // namespace quorvel
