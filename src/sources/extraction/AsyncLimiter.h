// A gate for coroutines: at most maxConcurrent callers hold a slot at once; the others wait and are
// let in strictly in arrival order. The count and the waiters live on the limiter's own serial
// queue, so acquire and release need no lock and may be called from any executor. The HTML parses
// share one (BackgroundHTMLExtractor::extractionLimiter) to bound their memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/SerialQueue.h"

namespace quorvel {

class AsyncLimiter {
 public:
  // The limiter's queue is a strand over target (the shared pool in the program, a test's manual
  // executor in tests). Work posted to it must be able to run for as long as the limiter lives.
  AsyncLimiter(std::int64_t maxConcurrent, asio::any_io_executor target,
               std::string label = "quorvel.limiter");
  AsyncLimiter(const AsyncLimiter&) = delete;
  AsyncLimiter& operator=(const AsyncLimiter&) = delete;

  std::int64_t maxConcurrent() const { return maxConcurrent_; }

  // Resumes the caller, on its own executor, once it holds a slot. A wait cannot be cancelled: a
  // caller cancelled before it asks gets the cancellation and no slot; one already queued keeps
  // its place and is resumed with the slot.
  asio::awaitable<void> acquire();

  // Hands the caller's slot to the oldest waiter, or frees it. Returns at once; never blocks.
  void release();

  // Snapshots for diagnostics, read on the limiter's queue; not callable from that queue.
  std::int64_t inUse();
  std::size_t waitingCount();

 private:
  const std::int64_t maxConcurrent_;
  platform::SerialQueue queue_;
  // Touched only on queue_.
  std::int64_t inUse_ = 0;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace quorvel
