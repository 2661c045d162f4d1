/*
 * Carries the end of a spawned task to the coroutines awaiting it, and makes an exception that
 * escaped the task fatal. A waiter hands onFinish() a resumption, which is stored until finish()
 * runs it, or run at once if the task has already ended. The mutex decides between the two, so a
 * resumption is called once, unless abandon() drops it.
 */
#include "platform/Coroutines.h"

#include "platform/FatalError.h"

#include <string>
#include <system_error>

#include <asio/error.hpp>

namespace quorvel::platform::detail {

void failOnEscapedException(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& cancelled) {
    if (cancelled.code() == asio::error::operation_aborted) return;
    fatalError(std::string("Uncaught exception in a task: ") + cancelled.what());
  } catch (const std::exception& escaped) {
    fatalError(std::string("Uncaught exception in a task: ") + escaped.what());
  } catch (...) {
    fatalError("Uncaught exception in a task");
  }
}

void TaskState::finish() {
  std::vector<std::function<void()>> resumes;
  {
    // Setting the flag and taking the list under one lock means a racing onFinish() is either in
    // resumes or sees finished set.
    std::lock_guard lock(mutex_);
    finished = true;
    resumes.swap(waiters_);
  }
  for (std::function<void()>& resume : resumes) resume();
}

void TaskState::onFinish(std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (!finished) {
      waiters_.push_back(std::move(resume));
      return;
    }
  }
  resume();
}

void TaskState::abandon() {
  // Declared outside the locked block, so the dropped resumptions are destroyed only after the
  // mutex is released.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiters_);
  }
}

asio::awaitable<void> awaitTaskCompletion(std::shared_ptr<TaskState> state) {
  if (!state || state->finished) co_return;
  // Named, not written inside the co_await (see the header). The state leaves it when it runs, so
  // the waiting frame does not keep the task's state alive.
  auto initiation = [state = std::move(state)](auto handler) mutable {
    const std::shared_ptr<TaskState> task = std::move(state);
    task->onFinish(resumptionOf(std::move(handler)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                         asio::use_awaitable);
}

}  // namespace quorvel::platform::detail
