/*
 * Counts the tokens held in a shared state; the last one released resumes every coroutine parked
 * in drained(). The count and the waiter list change only under one mutex. Reaching zero closes
 * nothing, so enter() may raise the count again afterwards.
 */
#include "platform/InFlightWork.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Coroutines.h"

namespace quorvel::platform {

struct InFlightWork::State {
  std::mutex mutex;
  std::size_t count = 0;
  std::vector<std::function<void()>> waiters;

  void leave() {
    std::vector<std::function<void()>> resumes;
    {
      std::lock_guard lock(mutex);
      if (--count == 0) resumes.swap(waiters);
    }
    // Run after the lock is released, since a resumed caller may come back into this state and the
    // mutex is not recursive.
    for (std::function<void()>& resume : resumes) resume();
  }
};

InFlightWork::InFlightWork() : state_(std::make_shared<State>()) {}

InFlightWork::Token InFlightWork::enter() const {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
  }
  // The deleter holds the state, so a token may outlive this object.
  return Token(state_.get(), [state = state_](const void*) { state->leave(); });
}

asio::awaitable<void> InFlightWork::drained() const {
  // Named, not written inside the co_await (see Coroutines.h).
  auto initiation = [state = state_](auto handler) {
    std::function<void()> resume = resumptionOf<>(std::move(handler));
    {
      // Checking the count and joining the waiters under one lock keeps the last leave() from
      // slipping in between, which would strand this waiter.
      std::lock_guard lock(state->mutex);
      if (state->count > 0) {
        state->waiters.push_back(std::move(resume));
        return;
      }
    }
    resume();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

}  // namespace quorvel::platform
