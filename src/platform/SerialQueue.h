// A named serial queue: jobs run one at a time in the order they were posted, on an asio strand
// over a thread pool, a one-thread io_context the queue owns, or a test's ManualExecutor. Actors,
// the database queues and the main queue are SerialQueues; code asks isCurrent() to know where
// it runs, and queue-specific values to know which of several queues it is on.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace quorvel::platform {

class ManualExecutor;

namespace detail {
struct QueueState;
}

class SerialQueue {
 public:
  // A strand over any executor (the GlobalQueue pool, an io_context).
  SerialQueue(std::string label, asio::any_io_executor target);
  // A queue on a test's manual executor: the owner thread's sync drives it instead of waiting.
  SerialQueue(std::string label, ManualExecutor& executor);
  // A queue with a thread of its own, named after the label (first 15 characters).
  static std::unique_ptr<SerialQueue> withOwnThread(std::string label);

  // A queue with its own thread first runs every job posted before, then joins the thread. Other
  // queues leave jobs still pending to their executor; those run with current() == nullptr.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Everything submitted here, handlers and coroutines alike, runs serialised on this queue, with
  // current() and currentSpecific() answering for it.
  asio::any_io_executor executor() const { return executor_; }

  // FIFO. An exception escaping the job is a fatal error.
  void post(std::function<void()> job);

  // Runs fn on the queue after every job posted before and returns its value or rethrows its
  // exception. Another thread blocks until it has run; the thread that drives the queue's
  // executor (a manual executor's owner, a loop's own thread) runs the queue until it has.
  // Onto the queue the caller is running on, it is a fatal error.
  template <class F>
  auto sync(F&& fn) -> std::invoke_result_t<F>;

  // Waits until every job posted before the call has run.
  void drain();

  // True on a job of this queue, including coroutines resumed on its executor.
  bool isCurrent() const { return strand_.running_in_this_thread(); }

  // Per-queue values read back by code running on the queue (GCD's queue-specific keys).
  void setSpecific(int key, std::intptr_t value);
  // The value under key of the innermost queue running on this thread, if it has one.
  static std::optional<std::intptr_t> currentSpecific(int key);
  // The innermost queue running on this thread, or nullptr.
  static SerialQueue* current();

  // Whether executor runs its jobs one at a time: a queue's, a strand's or a test's manual
  // executor, whose owner thread alone runs it. A bare thread pool's does not.
  static bool runsSerially(const asio::any_io_executor& executor);

 private:
  SerialQueue(std::string label, std::unique_ptr<asio::io_context> ownContext);

  void runSync(const std::function<void()>& job);

  std::string label_;
  std::shared_ptr<detail::QueueState> state_;
  // Declared before the strand: the strand may sit on it, so it goes last.
  std::unique_ptr<asio::io_context> ownContext_;
  asio::strand<asio::any_io_executor> strand_;
  asio::any_io_executor executor_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ownWork_;
  std::thread ownThread_;
};

template <class F>
auto SerialQueue::sync(F&& fn) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<Result>) {
    runSync([&fn] { std::invoke(std::forward<F>(fn)); });
  } else if constexpr (std::is_reference_v<Result>) {
    std::remove_reference_t<Result>* result = nullptr;
    runSync([&fn, &result] { result = &std::invoke(std::forward<F>(fn)); });
    return static_cast<Result>(*result);
  } else {
    std::optional<Result> result;
    runSync([&fn, &result] { result.emplace(std::invoke(std::forward<F>(fn))); });
    return std::move(*result);
  }
}

}  // namespace quorvel::platform
