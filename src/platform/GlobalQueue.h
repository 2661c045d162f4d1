// The shared thread pool behind work that is not tied to one queue (GCD's global queues). Serial
// queues built over its executor borrow its threads.
#pragma once

#include <cstddef>
#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace quorvel::platform {

class GlobalQueue {
 public:
  // max(2, hardware threads).
  static std::size_t defaultThreadCount();

  explicit GlobalQueue(std::size_t threadCount = defaultThreadCount());
  // Jobs already running finish; jobs not yet started are dropped.
  ~GlobalQueue();
  GlobalQueue(const GlobalQueue&) = delete;
  GlobalQueue& operator=(const GlobalQueue&) = delete;

  // Never destroyed, so pool threads still running at exit find it alive.
  static GlobalQueue& shared();

  asio::any_io_executor executor();

  // Jobs run concurrently, in no promised order. An exception escaping a job is a fatal error.
  void post(std::function<void()> job);

 private:
  asio::thread_pool pool_;
};

}  // namespace quorvel::platform
