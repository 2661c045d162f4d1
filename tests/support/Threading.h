// Small thread-coordination helpers for tests that cross queues: a one-shot latch and a bounded
// wait on a future. Both give up only to turn a deadlock into a failure instead of a hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace quorvel::testing_support {

// A one-shot signal between threads. Its waits are bounded only as a guard against deadlock.
class Latch {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool isSet() {
    std::lock_guard lock(mutex_);
    return set_;
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Only a deadlock makes a test wait this long; then there is nothing left to clean up safely.
template <class T>
T waitOrDie(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    std::abort();
  }
  return future.get();
}

}  // namespace quorvel::testing_support
