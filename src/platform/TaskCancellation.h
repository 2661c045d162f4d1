// Whether a task ended by cancellation: asio's operation_aborted, thrown at the first await after
// the cancellation (a sleep, a hop, a transfer's next piece).
#pragma once

#include <exception>
#include <system_error>

#include <asio/error.hpp>

namespace quorvel::platform {

inline bool isTaskCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace quorvel::platform
