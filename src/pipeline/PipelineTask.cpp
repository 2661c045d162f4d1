#include "pipeline/PipelineTask.h"

#include <system_error>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "platform/Clock.h"

namespace quorvel {

asio::awaitable<void> PipelineTask::cooperative(asio::awaitable<void> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await platform::yieldNow();
  co_await std::move(body);
}

asio::awaitable<bool> PipelineTask::sleepUnlessCancelled(platform::Clock& clock,
                                                         std::chrono::nanoseconds duration) {
  try {
    co_await clock.sleep(duration);
  } catch (const std::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) co_return false;
    throw;
  }
  co_return true;
}

}  // namespace quorvel
