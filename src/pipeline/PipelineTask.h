// A task of the pipeline the orchestrator may cancel, with the mark a TaskHandle lacks: cancel() sets
// the mark at once, for the task to read at its next check, and interrupts the task's current wait.
// Cancellation is cooperative: inside the task no await throws for it (asio's throw_if_cancelled is
// off), only waits on timers end early, and the task ends where it finds its mark set. A task starts
// on a later turn of its executor, never inside the call that starts it, so the caller stores the
// task before its first step runs. Copies share the task. Internal to src/pipeline/.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/Coroutines.h"

namespace quorvel {

namespace platform {
class Clock;
}

class PipelineTask {
 public:
  // What the task reads to know whether it was cancelled.
  using Mark = std::shared_ptr<const std::atomic<bool>>;

  // Starts makeTask(mark)'s awaitable on executor (the orchestrator's queue). The awaitable takes
  // everything it uses as coroutine parameters: makeTask itself is gone once this returns.
  template <class MakeTask>
  static PipelineTask start(const asio::any_io_executor& executor, MakeTask&& makeTask) {
    auto mark = std::make_shared<std::atomic<bool>>(false);
    platform::TaskHandle handle = platform::coSpawn(executor, cooperative(makeTask(Mark(mark))));
    return PipelineTask(std::move(handle), std::move(mark));
  }

  // Thread-safe.
  void cancel() const {
    mark_->store(true);
    handle_.cancel();
  }
  bool isCancelled() const { return mark_->load(); }
  bool isFinished() const { return handle_.isFinished(); }
  Mark mark() const { return mark_; }
  // Resumes the awaiting coroutine once the task has ended.
  asio::awaitable<void> completion() const { return handle_.completion(); }

  // The same task.
  bool operator==(const PipelineTask& other) const { return handle_ == other.handle_; }

  // Sleeps on the clock from inside a task; false when the task's cancellation ended the sleep.
  static asio::awaitable<bool> sleepUnlessCancelled(platform::Clock& clock,
                                                    std::chrono::nanoseconds duration);

 private:
  PipelineTask(platform::TaskHandle handle, std::shared_ptr<std::atomic<bool>> mark)
      : handle_(std::move(handle)), mark_(std::move(mark)) {}

  static asio::awaitable<void> cooperative(asio::awaitable<void> body);

  platform::TaskHandle handle_;
  std::shared_ptr<std::atomic<bool>> mark_;
};

}  // namespace quorvel
