#include "sources/mail/MailTitleBatcher.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/SerialQueue.h"

namespace quorvel {

// The actor's state, shared with the jobs and the window on its queue, so that a job still queued
// when the batcher goes away finds it alive. Touched only on queue.
struct MailTitleBatcher::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, asio::any_io_executor handlerExecutor, platform::Clock& clock)
      : queue(std::string(kQueueLabel), std::move(executor)),
        handlerExecutor(std::move(handlerExecutor)),
        clock(clock) {}

  void enqueue(std::int64_t id, BatchHandler handler);
  void scheduleFlush(BatchHandler handler);
  // The end of a window: everything pending goes, and the next id starts a new window.
  void flush(const BatchHandler& handler);
  // Not bound to the batcher: the batch runs on whatever the handler awaits, however long.
  void handOver(std::vector<std::int64_t> ids, const BatchHandler& handler) const;
  void assertOnQueue(std::string_view operation) const;

  static asio::awaitable<void> runBatch(BatchHandler handler, std::vector<std::int64_t> ids);
  // Holds the state weakly: once the batcher is gone, its window hands nothing over.
  static asio::awaitable<void> runFlushWindow(std::weak_ptr<State> weak, platform::Clock& clock,
                                              BatchHandler handler);

  platform::SerialQueue queue;
  const asio::any_io_executor handlerExecutor;
  platform::Clock& clock;
  // Ordered, so that a batch holds its ids in the same order from run to run.
  std::set<std::int64_t> pending;
  std::optional<platform::TaskHandle> flushTask;
};

MailTitleBatcher::MailTitleBatcher(asio::any_io_executor executor, asio::any_io_executor handlerExecutor,
                                   platform::Clock& clock)
    : state_(std::make_shared<State>(std::move(executor), std::move(handlerExecutor), clock)) {}

MailTitleBatcher::~MailTitleBatcher() {
  // The job holds the state until the window is told to stop; afterwards the window finds it gone.
  state_->queue.post([state = state_] {
    if (state->flushTask) state->flushTask->cancel();
    state->flushTask.reset();
    state->pending.clear();
  });
}

asio::awaitable<void> MailTitleBatcher::enqueue(std::int64_t id, BatchHandler handler) {
  auto record = [state = state_, id, handler = std::move(handler)]() mutable {
    state->enqueue(id, std::move(handler));
  };
  auto recording = platform::runOn(state_->queue, std::move(record));
  co_await std::move(recording);
}

void MailTitleBatcher::State::enqueue(std::int64_t id, BatchHandler handler) {
  assertOnQueue("enqueue(_:handler:)");
  pending.insert(id);
  if (static_cast<std::int64_t>(pending.size()) >= maxBatch) {
    // Ids arrive one at a time, so this takes exactly the ids pending and empties the set.
    std::vector<std::int64_t> batch;
    batch.reserve(static_cast<std::size_t>(maxBatch));
    for (auto it = pending.begin();
         it != pending.end() && static_cast<std::int64_t>(batch.size()) < maxBatch;) {
      batch.push_back(*it);
      it = pending.erase(it);
    }
    handOver(std::move(batch), handler);
  }
  scheduleFlush(std::move(handler));
}

void MailTitleBatcher::State::scheduleFlush(BatchHandler handler) {
  assertOnQueue("scheduleFlush(handler:)");
  // Later ids join the running window without extending it.
  if (flushTask) return;
  flushTask = platform::coSpawn(queue, runFlushWindow(weak_from_this(), clock, std::move(handler)));
}

void MailTitleBatcher::State::flush(const BatchHandler& handler) {
  assertOnQueue("scheduleFlush(handler:)");
  std::vector<std::int64_t> ids(pending.begin(), pending.end());
  pending.clear();
  flushTask.reset();
  if (!ids.empty()) handOver(std::move(ids), handler);
}

void MailTitleBatcher::State::handOver(std::vector<std::int64_t> ids, const BatchHandler& handler) const {
  platform::coSpawn(handlerExecutor, runBatch(handler, std::move(ids)));
}

asio::awaitable<void> MailTitleBatcher::State::runBatch(BatchHandler handler, std::vector<std::int64_t> ids) {
  auto handling = handler(std::move(ids));
  co_await std::move(handling);
}

asio::awaitable<void> MailTitleBatcher::State::runFlushWindow(std::weak_ptr<State> weak,
                                                              platform::Clock& clock, BatchHandler handler) {
  try {
    co_await clock.sleep(std::chrono::nanoseconds(debounceNanos));
  } catch (const std::system_error&) {
    // A window cut short ends at once.
  }
  if (const std::shared_ptr<State> state = weak.lock()) state->flush(handler);
}

void MailTitleBatcher::State::assertOnQueue(std::string_view operation) const {
  if (!queue.isCurrent()) {
    platform::fatalError("MailTitleBatcher." + std::string(operation) + " ran off the batcher's queue");
  }
}

}  // namespace quorvel
