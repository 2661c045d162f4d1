// Collects the ids of processed items into batches for the Mail title override: a batch is handed
// over 100 ms after the first id of its window arrived, or at once when 50 ids are waiting. An
// actor owned by the source coordinator: its state lives on its own queue. Each batch is handed to
// the handler in a task of its own on the handler executor, so batches may run side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace quorvel {

namespace platform {
class Clock;
}

class MailTitleBatcher {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.mail-title-batcher";
  // Ids held at once before they are handed over without waiting for the window's end.
  static constexpr std::int64_t maxBatch = 50;
  // Length of a flush window.
  static constexpr std::uint64_t debounceNanos = 100'000'000;

  using BatchHandler = std::function<asio::awaitable<void>(std::vector<std::int64_t> ids)>;

  // The queue is a strand over executor; batches are handled in tasks on handlerExecutor; the
  // windows are timed by the clock.
  MailTitleBatcher(asio::any_io_executor executor, asio::any_io_executor handlerExecutor,
                   platform::Clock& clock);
  // The running window is cancelled and its ids are dropped; batches already handed over go on.
  ~MailTitleBatcher();
  MailTitleBatcher(const MailTitleBatcher&) = delete;
  MailTitleBatcher& operator=(const MailTitleBatcher&) = delete;

  // Adds the id (held once however often it is given) and returns once it is recorded, resuming
  // on the caller's executor. The handler is the one a window started by this id hands its batch
  // to. The batcher must outlive the call.
  asio::awaitable<void> enqueue(std::int64_t id, BatchHandler handler);

 private:
  struct State;

  std::shared_ptr<State> state_;
};

}  // namespace quorvel
