// Coroutine helpers over asio awaitables. A coroutine stays on the executor it was spawned on and
// awaits work elsewhere with runOn or awaitOn, never blocking a thread while it waits. Tasks start
// with coSpawn, which turns an exception escaping a task into a fatal error instead of losing it.
// Cancellation is structured: cancelling a task reaches the coroutine it awaits on another queue
// (and the transfer or timer that one awaits), and the task resumes once that coroutine has ended.
// Work that must go on after its caller leaves is awaited through detachedFromCancellation.
// A trap of g++ 12: a temporary with a destructor written inside a co_await expression (a lambda
// capturing a std::string, say: `co_await runOn(queue, [s] {...})`) is destroyed twice. Name such a
// lambda first and move it in, or let a plain function return the awaitable.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/SerialQueue.h"

namespace quorvel::platform {

namespace detail {

// The value or exception of a function run elsewhere, read back after the hop home.
template <class T>
class Outcome {
 public:
  template <class F>
  void capture(F& fn) {
    try {
      value_.emplace(fn());
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  void set(T value) { value_.emplace(std::move(value)); }
  void fail(std::exception_ptr error) { error_ = std::move(error); }
  T take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <>
class Outcome<void> {
 public:
  template <class F>
  void capture(F& fn) {
    try {
      fn();
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  void set() {}
  void fail(std::exception_ptr error) { error_ = std::move(error); }
  void take() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

struct TaskState {
  explicit TaskState(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  // Emitted only on the task's executor: signals are not thread-safe.
  asio::cancellation_signal signal;
  std::atomic<bool> finished = false;

  // Marks the task finished and resumes whoever awaits its completion.
  void finish();
  // Registers a resumption; runs it at once when the task has finished.
  void onFinish(std::function<void()> resume);
  // Drops the resumptions of a task that can no longer finish (its executor went away with it),
  // so that the coroutines waiting for it, and what they hold, are released.
  void abandon();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> waiters_;
};

// Held by a task's completion handler only: when the handler is destroyed without having run,
// the task was destroyed unfinished.
class TaskAbandonGuard {
 public:
  explicit TaskAbandonGuard(std::weak_ptr<TaskState> state) : state_(std::move(state)) {}
  ~TaskAbandonGuard() {
    if (auto state = state_.lock()) state->abandon();
  }
  TaskAbandonGuard(const TaskAbandonGuard&) = delete;
  TaskAbandonGuard& operator=(const TaskAbandonGuard&) = delete;

 private:
  std::weak_ptr<TaskState> state_;
};

// The caller's cancellation as a hop hands it on to the coroutine it runs elsewhere. The signal is
// emitted only on that coroutine's executor, which runs one job at a time, so it never races the
// coroutine's own use of its slot; once the coroutine has ended, nothing is emitted.
struct ForwardedCancellation : std::enable_shared_from_this<ForwardedCancellation> {
  explicit ForwardedCancellation(asio::any_io_executor serialExecutor)
      : executor(std::move(serialExecutor)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  // Touched on executor only.
  bool finished = false;

  // From the caller's executor, when the caller is cancelled.
  void forward(asio::cancellation_type type) {
    asio::post(executor, [self = shared_from_this(), type] {
      if (!self->finished) self->signal.emit(type);
    });
  }
};

// The executor a hop runs its coroutine on: target itself when it runs one job at a time, else a
// strand over it, where a forwarded cancellation cannot run beside the coroutine.
inline asio::any_io_executor serialExecutorFor(asio::any_io_executor target) {
  if (SerialQueue::runsSerially(target)) return target;
  return asio::make_strand(std::move(target));
}

// Awaits inner and keeps its value or exception in into, which outlives it.
template <class T>
asio::awaitable<void> captureOutcome(asio::awaitable<T> inner, Outcome<T>& into) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      into.set();
    } else {
      into.set(co_await std::move(inner));
    }
  } catch (...) {
    into.fail(std::current_exception());
  }
}

asio::awaitable<void> awaitTaskCompletion(std::shared_ptr<TaskState> state);

// Ends quietly for a task that ended by cancellation (operation_aborted); fatal for anything else.
void failOnEscapedException(const std::exception_ptr& error);

}  // namespace detail

// The resumption of the coroutine a completion handler belongs to, for any thread to call once
// (later calls do nothing): it posts the handler, with the call's arguments, to the coroutine's
// own executor. Post, never dispatch: onto a strand of the same io_context, dispatch could resume
// the coroutine inline, inside the caller's job, with that job's queue still held. Until the
// handler has run it counts as work of that executor. The posted job takes the handler and the
// executor along, moved once into one block it owns, so the calling thread keeps nothing of them
// (a handler moved from still holds a copy of its executor): the coroutine's queue, even one with
// a thread of its own, may go the moment the coroutine is back, while the caller still holds this
// function. Handler and executor are released on that executor, after the handler has run.
template <class... Args, class Handler>
std::function<void(Args...)> resumptionOf(Handler handler) {
  struct Delivery {
    asio::any_io_executor home;
    Handler handler;
  };
  auto pending = std::make_shared<std::unique_ptr<Delivery>>(std::make_unique<Delivery>(
      Delivery{asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked,
                            asio::execution::blocking.never, asio::execution::relationship.fork),
               std::move(handler)}));
  return [pending](Args... args) {
    std::unique_ptr<Delivery> delivery = std::move(*pending);
    if (!delivery) return;
    // Executed on the executor the job owns, which nothing here reads once the job is queued;
    // asio::post would keep copies of it on this thread until it returns. Moving the job moves a
    // pointer only, so nothing of the delivery is left behind here.
    const asio::any_io_executor& home = delivery->home;
    home.execute([delivery = std::move(delivery), ... args = std::move(args)]() mutable {
      std::move(delivery->handler)(std::move(args)...);
    });
  };
}

// Runs fn on target and returns its value, or rethrows its exception, back on the awaiting
// coroutine's executor. A reference result is copied: it would point into another queue's state.
// fn is one synchronous step: a cancellation of the caller while it is queued or running does not
// stop it (a write it makes lands whole), the caller resumes with its value once it has run, and
// the caller's next await sees the cancellation.
template <class F>
auto runOn(asio::any_io_executor target, F fn)
    -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  using Result = std::remove_cvref_t<std::invoke_result_t<F&>>;
  // Both live in this coroutine's frame, which stays put until the job has resumed it.
  detail::Outcome<Result> outcome;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&outcome, &fn, &target](auto handler) {
        asio::post(target, [&outcome, &fn, resume = resumptionOf(std::move(handler))] {
          outcome.capture(fn);
          resume();
        });
      },
      asio::use_awaitable);
  co_return outcome.take();
}

template <class F>
auto runOn(SerialQueue& queue, F fn) {
  return runOn(queue.executor(), std::move(fn));
}

// Runs the coroutine body on target (an actor's queue, the main queue) and resumes the awaiting
// coroutine on its own executor with body's value, or rethrows body's exception there. The
// caller's cancellation reaches body: its cancellation state changes and what it awaits at that
// moment (a timer, a transfer, a hop further on) ends with operation_aborted, or, when it is in a
// synchronous step, its next await throws it. The caller resumes as soon as body has ended that
// way, never before: body may still use what the caller lent it. A body on a bare thread pool runs
// on a strand of it. Work that must not be cut short goes through detachedFromCancellation.
template <class T>
asio::awaitable<T> awaitOn(asio::any_io_executor target, asio::awaitable<T> body) {
  // Lives in this coroutine's frame, which stays put until body has ended and resumed it.
  detail::Outcome<T> outcome;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&outcome, &body, &target](auto handler) {
        auto forwarded =
            std::make_shared<detail::ForwardedCancellation>(detail::serialExecutorFor(std::move(target)));
        asio::cancellation_slot callerSlot = asio::get_associated_cancellation_slot(handler);
        if (callerSlot.is_connected()) {
          callerSlot.assign([forwarded](asio::cancellation_type type) { forwarded->forward(type); });
        }
        const asio::any_io_executor executor = forwarded->executor;
        asio::co_spawn(executor, detail::captureOutcome(std::move(body), outcome),
                       asio::bind_cancellation_slot(
                           forwarded->signal.slot(),
                           [forwarded, resume = resumptionOf(std::move(handler))](std::exception_ptr) {
                             forwarded->finished = true;
                             resume();
                           }));
      },
      asio::use_awaitable);
  co_return outcome.take();
}

// Awaits work to its end whatever happens to the awaiting task meanwhile, and returns its value or
// rethrows its exception: work runs as a coroutine of its own on the caller's executor, which the
// caller's cancellation does not reach (its hops, transfers and timers go on, and its isCancelled()
// stays false). For work whose result must land though its caller leaves: a stage result that is
// stored, a backup, a write that must complete. The caller's own next await still sees its
// cancellation. Every use says why.
template <class T>
asio::awaitable<T> detachedFromCancellation(asio::awaitable<T> work) {
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  detail::Outcome<T> outcome;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&outcome, &work, &executor](auto handler) {
        // Spawned without a slot: nothing connects the caller's cancellation to it.
        asio::co_spawn(executor, detail::captureOutcome(std::move(work), outcome),
                       [resume = resumptionOf(std::move(handler))](std::exception_ptr) { resume(); });
      },
      asio::use_awaitable);
  co_await asio::this_coro::throw_if_cancelled(previous);
  co_return outcome.take();
}

// Awaits inner to its end even when the task is cancelled meanwhile: asio otherwise throws
// operation_aborted at the first co_await after a cancellation, losing a value that work already
// queued elsewhere will still produce. The caller's setting is restored afterwards, so its own
// next co_await still sees the cancellation. inner still runs under the task's cancellation: its
// hops forward it, its transfers and timers end, and isCancelled() inside it tells. To keep the
// work itself going, await it through detachedFromCancellation.
template <class T>
asio::awaitable<T> ignoringCancellation(asio::awaitable<T> inner) {
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(inner);
    } catch (...) {
      error = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(previous);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(inner));
    } catch (...) {
      error = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(previous);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

// Whether the task running the calling coroutine has been asked to stop, read without asio turning
// the request into an exception: the caller decides where a cancelled task ends.
inline asio::awaitable<bool> isCancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Lets jobs already waiting on the coroutine's executor run before it goes on.
inline asio::awaitable<void> yieldNow() {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Cancels a task started by coSpawn: its current wait ends with operation_aborted, and so does the
// wait of the coroutine it awaits through awaitOn on another queue. Copies share the task; dropping
// them all leaves the task running.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Thread-safe: the cancellation is delivered on the task's executor, so spawn tasks that may
  // be cancelled on a SerialQueue.
  void cancel(asio::cancellation_type type = asio::cancellation_type::terminal) const {
    if (!state_) return;
    asio::post(state_->executor, [state = state_, type] {
      if (!state->finished) state->signal.emit(type);
    });
  }
  bool isFinished() const { return state_ && state_->finished; }
  // The same task (or both empty).
  bool operator==(const TaskHandle& other) const { return state_ == other.state_; }
  // Resumes the awaiting coroutine, on its own executor, once the task has ended in any way
  // (returned, thrown or cancelled); at once for a finished task or an empty handle.
  asio::awaitable<void> completion() const { return detail::awaitTaskCompletion(state_); }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts task (an awaitable, or a function returning one, which is kept alive while it runs) on
// executor. An exception escaping it is a fatal error, except the operation_aborted that a
// cancelled task ends with.
template <class Task>
TaskHandle coSpawn(const asio::any_io_executor& executor, Task&& task) {
  auto state = std::make_shared<detail::TaskState>(executor);
  auto guard = std::make_shared<detail::TaskAbandonGuard>(state);
  asio::co_spawn(
      executor, std::forward<Task>(task),
      asio::bind_cancellation_slot(state->signal.slot(), [state, guard](std::exception_ptr error, auto&&...) {
        state->finish();
        detail::failOnEscapedException(error);
      }));
  return TaskHandle(std::move(state));
}

template <class Task>
TaskHandle coSpawn(SerialQueue& queue, Task&& task) {
  return coSpawn(queue.executor(), std::forward<Task>(task));
}

}  // namespace quorvel::platform
