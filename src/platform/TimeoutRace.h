// Bounds an operation by a sleep on a Clock: the first of the two to finish decides, and the other is
// cancelled (a cancelled transfer ends at once), so nothing outlives the limit. Used wherever an
// online exchange must end within a fixed time whatever the transfer does.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Clock.h"

namespace quorvel::platform {

namespace detail {

// How the operation's arm of the race ended: never by throwing, so the race ends with the first arm
// to finish instead of waiting for one that succeeds.
template <class T>
struct RaceAttempt {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<RaceAttempt<T>> raceAttempt(asio::awaitable<T> operation) {
  RaceAttempt<T> outcome;
  try {
    outcome.value.emplace(co_await std::move(operation));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

// True when the limit passed, false when the sleep was cancelled.
inline asio::awaitable<bool> raceSleepOut(Clock& clock, std::chrono::nanoseconds limit) {
  try {
    co_await clock.sleep(limit);
    co_return true;
  } catch (const std::system_error&) {
    co_return false;
  }
}

template <class T>
asio::awaitable<std::variant<RaceAttempt<T>, bool>> race(asio::awaitable<T> operation, Clock& clock,
                                                         std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (raceAttempt(std::move(operation)) || raceSleepOut(clock, limit));
}

}  // namespace detail

// The operation's value, or its exception, when it ends first; timeoutError when the limit passes
// first; std::system_error(operation_aborted) when the sleep was cancelled first (the awaiting task
// was cancelled). Returns only once the loser has ended. The race runs on a strand of the caller's
// executor: on a thread pool the reply and the timer could otherwise end on two threads at once,
// and the sleeping arm destroy its timer while the winner is still cancelling it.
template <class T>
asio::awaitable<T> raceWithTimeout(Clock& clock, std::chrono::nanoseconds limit, asio::awaitable<T> operation,
                                   std::exception_ptr timeoutError) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto racing = asio::co_spawn(asio::make_strand(caller), detail::race(std::move(operation), clock, limit),
                               asio::use_awaitable);
  std::variant<detail::RaceAttempt<T>, bool> winner = co_await std::move(racing);
  if (winner.index() == 0) {
    detail::RaceAttempt<T>& done = std::get<0>(winner);
    if (done.error) std::rethrow_exception(done.error);
    co_return std::move(*done.value);
  }
  if (std::get<1>(winner)) std::rethrow_exception(timeoutError);
  throw std::system_error(asio::error::operation_aborted);
}

}  // namespace quorvel::platform
