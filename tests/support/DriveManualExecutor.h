// Runs a test's manual executor while real I/O on other threads (an HTTP transfer, a local server)
// posts the work that resumes its coroutines: ready handlers run, then the test thread waits a
// moment for the next post, until the condition holds or the bound is reached.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Runs the executor until done is set by a job it runs. Nothing ready on the executor does not mean
// that job will not come: while another thread (a pass the code under test runs off the main queue)
// posts to the main queue, the queue's strand can hold the job back for a moment with nothing ready
// to run. So the wait goes on, for at most a minute of real time; a job that never runs ends the
// process, since the caller's frame, which the job refers to, cannot be left while it may still run.
inline void runUntilItsJobRan(platform::ManualExecutor& executor, const bool& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!executor.runUntil([&] { return done; })) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fputs("a job posted to the main queue never ran\n", stderr);
      std::abort();
    }
    std::this_thread::yield();
  }
}

// Runs fn as one job of the main queue (driven by the manual executor) and returns once it has run.
inline bool runJobOnMainQueue(platform::ManualExecutor& executor, platform::MainQueue& main,
                              const std::function<void()>& fn) {
  bool done = false;
  main.post([&] {
    fn();
    done = true;
  });
  runUntilItsJobRan(executor, done);
  return true;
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
