// Awaits an asynchronous operation from the test thread, as any caller outside the program's queues
// would: the operation runs on an io_context of the test thread until it ends; its error is rethrown.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace quorvel::testing_support {

template <class T>
T awaitResult(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T result) {
    error = e;
    if (!e) value.emplace(std::move(result));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void awaitResult(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace quorvel::testing_support
