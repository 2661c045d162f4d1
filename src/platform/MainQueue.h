// The program's main loop: the queue "on the main thread" means. Helper programs and tests run it
// with run() on the thread that is to be main; tests may instead put it on a ManualExecutor; the
// desktop program puts it on its GUI loop's executor and installs it with setShared().
// Services receive it by reference; main-thread checks are isCurrent() on that instance.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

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
  // On a loop the program owns and runs (the GUI loop): executor runs its jobs one at a time on
  // the loop's thread, which must be the thread constructing this queue. Every piece of code
  // that loop runs, posted here or not (a window system's event handler), is on the main queue.
  // stopLoop ends the loop; run() is the loop owner's, not ours.
  MainQueue(asio::any_io_executor executor, std::function<void()> stopLoop);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // The queue installed by setShared(), else one of its own (made on first use). Never
  // destroyed, so threads still posting at exit find it alive. Thread-safe.
  static MainQueue& shared();
  // Makes queue the program's shared() queue; it must live until the process ends. Call it
  // before anything asks for shared(): a second queue would split the main thread in two, so a
  // queue already made or set is a fatal error.
  static void setShared(MainQueue& queue);

  SerialQueue& queue() { return *queue_; }
  asio::any_io_executor executor() const { return queue_->executor(); }
  bool isCurrent() const;
  void post(std::function<void()> job) { queue_->post(std::move(job)); }

  // Runs the loop on the calling thread until stop(), waiting while it is empty; returns the exit
  // status (0). A stop() that comes before run() makes run() return at once. On a manual
  // executor it also returns when nothing is left to run. A fatal error on the program's loop.
  int run();
  // Thread-safe; the job running when it is called finishes first.
  void stop();

 private:
  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  ManualExecutor* manual_ = nullptr;
  // Set for a loop the program runs.
  std::function<void()> stopLoop_;
  std::optional<std::thread::id> loopThread_;
  std::atomic<bool> stopRequested_ = false;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace quorvel::platform
