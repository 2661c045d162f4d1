/*
 * Admits coroutines by count and parks the rest as resume functions in a first-in, first-out
 * queue. Both are touched in work run on the serial queue, which makes each test and its change
 * one step.
 */
#include "sources/extraction/AsyncLimiter.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Coroutines.h"

namespace quorvel {

AsyncLimiter::AsyncLimiter(std::int64_t maxConcurrent, asio::any_io_executor target, std::string label)
    : maxConcurrent_(maxConcurrent), queue_(std::move(label), std::move(target)) {}

asio::awaitable<void> AsyncLimiter::acquire() {
  // Named, not written inside the co_await (see platform/Coroutines.h).
  auto initiation = [this](auto handler) {
    std::function<void()> resume = platform::resumptionOf(std::move(handler));
    queue_.post([this, resume = std::move(resume)]() mutable {
      // With a limit of 2, the third caller is parked while inUse_ stays 2. The next release
      // resumes it, still at 2; a release with nobody waiting lowers the count to 1.
      if (inUse_ < maxConcurrent_) {
        ++inUse_;
        resume();
        return;
      }
      waiters_.push_back(std::move(resume));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

void AsyncLimiter::release() {
  queue_.post([this] {
    if (!waiters_.empty()) {
      // The slot passes to the waiter; the count stays.
      std::function<void()> resume = std::move(waiters_.front());
      waiters_.pop_front();
      resume();
      return;
    }
    // Clamped at zero, as a negative count would admit more than maxConcurrent_ callers.
    inUse_ = std::max<std::int64_t>(inUse_ - 1, 0);
  });
}

std::int64_t AsyncLimiter::inUse() {
  return queue_.sync([this] { return inUse_; });
}

std::size_t AsyncLimiter::waitingCount() {
  return queue_.sync([this] { return waiters_.size(); });
}

}  // namespace quorvel
