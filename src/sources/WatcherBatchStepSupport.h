// What the watcher batch steps share: looking at the task's cancellation without asio turning it
// into an exception, the yield after every kEventsPerYield events, and the rules for reading event
// metadata. Only the batch steps include it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

namespace quorvel::watcher_batch {

// Whether the task running the calling coroutine has been asked to stop.
asio::awaitable<bool> isCancelled();

// Yields once when (index + 1) is a multiple of kEventsPerYield.
asio::awaitable<void> yieldAfterEvent(std::size_t index);

// Runs a step with asio's throw-on-cancellation off, so a cancelled task reaches the step's own
// check (and its database hops) instead of an operation_aborted at its next co_await; the caller's
// setting is restored afterwards.
template <class T>
asio::awaitable<T> withCancellationAsResult(asio::awaitable<T> step) {
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(step));
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(previous);
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

// The metadata value under the key when it is the Boolean true; text "true" or 1 do not count.
bool metadataFlag(const std::optional<nlohmann::json>& metadata, std::string_view key);

// The metadata's "itemId" when it is a string, as given.
std::optional<std::string> metadataItemId(const std::optional<nlohmann::json>& metadata);

}  // namespace quorvel::watcher_batch
