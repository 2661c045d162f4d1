#include "pipeline/PipelineTask.h"

#include <asio/this_coro.hpp>

namespace quorvel {

asio::awaitable<void> PipelineTask::cooperative(asio::awaitable<void> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await platform::yieldNow();
  co_await std::move(body);
}

}  // namespace quorvel
