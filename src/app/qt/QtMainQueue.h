// The main queue of the desktop program: an asio executor whose jobs run on the Qt GUI thread, in
// the order they were posted from any thread, and the platform::MainQueue built over it. Timers and
// coroutines made on it work as on any asio executor: it names an execution context of its own, so
// asio runs their reactor on an internal thread and completes them through the GUI loop.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include "platform/MainQueue.h"

namespace quorvel {

namespace detail {

class QtLoopJob {
 public:
  virtual ~QtLoopJob() = default;
  virtual void run() = 0;
};

template <class F>
class QtLoopTypedJob final : public QtLoopJob {
 public:
  explicit QtLoopTypedJob(F function) : function_(std::move(function)) {}
  void run() override { function_(); }

 private:
  F function_;
};

struct QtLoopState;

// Hands the job to the GUI thread; once the loop's queue is gone the job is dropped unrun.
void postToQtLoop(QtLoopState& state, std::unique_ptr<QtLoopJob> job);
asio::execution_context& qtLoopContext(QtLoopState& state);

}  // namespace detail

// Never runs a job inline: every job goes through the GUI thread's event queue.
class QtLoopExecutor {
 public:
  explicit QtLoopExecutor(std::shared_ptr<detail::QtLoopState> state) noexcept : state_(std::move(state)) {}

  template <class F>
  void execute(F&& function) const {
    detail::postToQtLoop(
        *state_, std::make_unique<detail::QtLoopTypedJob<std::decay_t<F>>>(std::forward<F>(function)));
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return detail::qtLoopContext(*state_);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  QtLoopExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  friend bool operator==(const QtLoopExecutor& a, const QtLoopExecutor& b) noexcept {
    return a.state_ == b.state_;
  }
  friend bool operator!=(const QtLoopExecutor& a, const QtLoopExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<detail::QtLoopState> state_;
};

class QtMainQueue {
 public:
  // On the GUI thread, once the QCoreApplication exists (a fatal error otherwise). stop() on the
  // main queue quits the application's loop.
  QtMainQueue();
  // Jobs still waiting are dropped; timers made on the executor must be gone first.
  ~QtMainQueue();
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  // The GUI loop itself, without the main queue's strand.
  asio::any_io_executor loopExecutor() const;
  platform::MainQueue& mainQueue() { return *mainQueue_; }

  // The program's: makes a QtMainQueue that is never destroyed (threads may still post to it
  // while the process ends) and installs its queue as platform::MainQueue::shared(). Call it
  // before anything asks for MainQueue::shared().
  static platform::MainQueue& installShared();

 private:
  // Declared first so that it goes last: the queue's strand and every timer live in it.
  std::unique_ptr<asio::execution_context> context_;
  std::shared_ptr<detail::QtLoopState> state_;
  std::unique_ptr<platform::MainQueue> mainQueue_;
};

}  // namespace quorvel
