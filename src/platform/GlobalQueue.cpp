/*
 * Runs posted jobs on an asio thread pool, each wrapped so that an exception escaping it reaches
 * fatalError with its message instead of unwinding into the pool's thread.
 */
#include "platform/GlobalQueue.h"

#include "platform/FatalError.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <asio/post.hpp>

namespace quorvel::platform {

std::size_t GlobalQueue::defaultThreadCount() {
  // hardware_concurrency() may return 0 when the count is unknown; that still gives 2 threads.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

GlobalQueue::GlobalQueue(std::size_t threadCount) : pool_(std::max<std::size_t>(1, threadCount)) {}

GlobalQueue::~GlobalQueue() {
  // Without stop() first, join() would wait for the queued jobs too.
  pool_.stop();
  pool_.join();
}

GlobalQueue& GlobalQueue::shared() {
  static GlobalQueue* const instance = new GlobalQueue();
  return *instance;
}

asio::any_io_executor GlobalQueue::executor() { return pool_.get_executor(); }

void GlobalQueue::post(std::function<void()> job) {
  asio::post(pool_, [job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& error) {
      fatalError(std::string("Uncaught exception on the global queue: ") + error.what());
    } catch (...) {
      fatalError("Uncaught exception on the global queue");
    }
  });
}

}  // namespace quorvel::platform
