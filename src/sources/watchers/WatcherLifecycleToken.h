// A watcher's start generation. Every piece of work a watcher schedules carries the value of the
// start that scheduled it and runs only while that value is current; a value once passed is never
// current again. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

namespace quorvel {

class WatcherLifecycleToken {
 public:
  std::uint64_t activate() {
    std::lock_guard lock(mutex_);
    ++token_;
    isActive_ = true;
    return token_;
  }

  void invalidate() {
    std::lock_guard lock(mutex_);
    ++token_;
    isActive_ = false;
  }

  bool isCurrent(std::uint64_t token) const {
    std::lock_guard lock(mutex_);
    return isActive_ && token_ == token;
  }

  std::uint64_t currentToken() const {
    std::lock_guard lock(mutex_);
    return token_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t token_ = 0;
  bool isActive_ = false;
};

}  // namespace quorvel
