// A deterministic executor for tests: an asio io_context that runs handlers only when its owner
// thread (the one that created it) asks. Queues, the main queue and a ManualClock can all sit on
// one ManualExecutor so a concurrency test runs step by step on the test thread.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace quorvel::platform {

class ManualExecutor {
 public:
  ManualExecutor();
  ~ManualExecutor();
  ManualExecutor(const ManualExecutor&) = delete;
  ManualExecutor& operator=(const ManualExecutor&) = delete;

  asio::any_io_executor executor();

  // Runs ready handlers, including those they post, until none is ready; returns how many ran.
  // Only the owner thread may run handlers (a fatal error otherwise). May be called from inside a
  // handler of this executor.
  std::size_t runUntilIdle();

  // Runs one handler at a time until done() holds or nothing is ready; returns done().
  bool runUntil(const std::function<bool()>& done);

  bool isOwnerThread() const;

  // The ManualExecutor behind an executor obtained from executor(), or nullptr for any other.
  static ManualExecutor* behind(const asio::any_io_executor& executor);

 private:
  void requireOwnerThread() const;
  void restartIfStopped();

  asio::io_context context_;
  // Keeps an idle context from stopping itself, so runs never need a restart.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread::id owner_;
};

}  // namespace quorvel::platform
