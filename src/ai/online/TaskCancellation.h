// How a task's end by cancellation is recognised here: asio's operation_aborted, thrown at the first
// await after the cancellation (a sleep, a hop, a transfer's next piece), and the URL-loading error
// "cancelled" that a cancelled transfer ends with.
#pragma once

#include <exception>
#include <system_error>

#include <asio/error.hpp>

#include "platform/TaskCancellation.h"
#include "platform/UrlError.h"

namespace quorvel {

using platform::isTaskCancellation;

// A task cancellation, or the URL error cancelled (-999). The online health monitor, the adaptive
// concurrency controller and the pipeline leave such failures uncounted.
inline bool isCancellationError(const std::exception_ptr& error) {
  if (!error) return false;
  if (isTaskCancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const platform::UrlError& failure) {
    return failure.code() == platform::UrlError::Code::cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace quorvel
