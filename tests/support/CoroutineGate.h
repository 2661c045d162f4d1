// A gate for coroutines in tests: every waiter is held until the test opens it, then resumed on
// its own executor. Main queue (the test's executor) only.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Coroutines.h"

namespace quorvel::testing_support {

// Holds every waiter until the test opens it.
class Gate {
 public:
  asio::awaitable<void> wait() {
    if (open_) co_return;
    auto initiation = [this](auto handler) {
      waiters_.push_back(platform::resumptionOf<>(std::move(handler)));
    };
    auto waiting =
        asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
    co_await std::move(waiting);
  }
  void open() {
    open_ = true;
    for (auto& resume : waiters_) resume();
    waiters_.clear();
  }

 private:
  bool open_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace quorvel::testing_support
