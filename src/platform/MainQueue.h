// The program's main loop: the queue "on the main thread" means. Helper programs and tests run it
// with run() on the thread that is to be main; tests may instead put it on a ManualExecutor.
// Services receive it by reference; main-thread checks are isCurrent() on that instance.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/SerialQueue.h"

namespace quorvel::platform {

class ManualExecutor;

class MainQueue {
 public:
  // A loop of its own, run by run().
  MainQueue();
  // On a test's manual executor: its owner thread is the main thread while it drives.
  explicit MainQueue(ManualExecutor& executor);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Never destroyed, so threads still posting at exit find it alive.
  static MainQueue& shared();

  SerialQueue& queue() { return *queue_; }
  asio::any_io_executor executor() const { return queue_->executor(); }
  bool isCurrent() const { return queue_->isCurrent(); }
  void post(std::function<void()> job) { queue_->post(std::move(job)); }

  // Runs the loop on the calling thread until stop(), waiting while it is empty; returns the exit
  // status (0). A stop() that comes before run() makes run() return at once. On a manual
  // executor it also returns when nothing is left to run.
  int run();
  // Thread-safe; the job running when it is called finishes first.
  void stop();

 private:
  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  ManualExecutor* manual_ = nullptr;
  std::atomic<bool> stopRequested_ = false;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace quorvel::platform
