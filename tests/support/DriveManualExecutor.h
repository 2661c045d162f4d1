// Runs a test's manual executor while real I/O on other threads (an HTTP transfer, a local server)
// posts the work that resumes its coroutines: ready handlers run, then the test thread waits a
// moment for the next post, until the condition holds or the bound is reached.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"

namespace quorvel::testing_support {

// True once done() holds; false when the limit passed first (the test then fails instead of
// hanging).
inline bool driveUntil(platform::ManualExecutor& executor, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    executor.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs fn as one job of the main queue (driven by the manual executor); false when it never ran.
inline bool runJobOnMainQueue(platform::ManualExecutor& executor, platform::MainQueue& main,
                              const std::function<void()>& fn) {
  bool done = false;
  main.post([&] {
    fn();
    done = true;
  });
  return executor.runUntil([&] { return done; });
}

// Runs the operation on `on` (the test's main queue or the manual executor itself) to its end while
// other threads (the database's queues, a local server) post the work that resumes it; its value,
// or what it threw. An operation that does not end within the bound throws instead of hanging.
template <class T>
T driveToEnd(platform::ManualExecutor& executor, const asio::any_io_executor& on,
             asio::awaitable<T> operation) {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      value.emplace(co_await std::move(operation));
    } catch (...) {
      error = std::current_exception();
    }
    finished = true;
  };
  platform::coSpawn(on, body);
  if (!driveUntil(executor, [&] { return finished; })) throw std::runtime_error("the operation did not end");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void driveToEnd(platform::ManualExecutor& executor, const asio::any_io_executor& on,
                       asio::awaitable<void> operation) {
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  driveToEnd<bool>(executor, on, wrapped(std::move(operation)));
}

}  // namespace quorvel::testing_support
