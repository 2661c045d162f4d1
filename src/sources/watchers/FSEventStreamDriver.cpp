/*
 * Runs one file event stream per path and lets its callbacks through while the generation that
 * created them is current. start() stops what runs, raises the generation, starts the streams and
 * hands them to a shared gate once the whole set is up; stop() empties the gate and raises the
 * generation again. Callbacks hold the gate weakly, so one that outlives the driver finds nothing
 * and returns. The gate's mutex is released before handlers are called and before streams are
 * stopped.
 */
#include "sources/watchers/FSEventStreamDriver.h"

#include <mutex>
#include <utility>

#include "core/diagnostics/PlatformError.h"

namespace quorvel {

struct FSEventStreamDriver::Gate {
  mutable std::mutex mutex;
  std::uint64_t generation = 0;
  std::vector<std::unique_ptr<platform::FileEventStream>> streams;
  Handler handler;
  WatchLimitHandler onWatchLimit;

  // Whether a callback of the stream made under generation may go through.
  bool admits(std::uint64_t streamGeneration) const {
    std::lock_guard lock(mutex);
    // The second condition also drops events that arrive while start() is still working through
    // the paths, because the streams reach the gate at its very end.
    return streamGeneration == generation && !streams.empty();
  }
};

namespace {

// The callback context of one stream: the driver's gate, weakly, and the generation that made it.
struct CallbackContext {
  std::weak_ptr<FSEventStreamDriver::Gate> owner;
  std::uint64_t generation = 0;
};

}  // namespace

FSEventStreamDriver::FSEventStreamDriver(std::vector<std::string> paths, std::chrono::nanoseconds latency,
                                         platform::SerialQueue& queue, platform::Clock& clock,
                                         Handler handler, WatchLimitHandler onWatchLimit,
                                         platform::FileEventStream::Options streamOptions)
    : paths_(std::move(paths)),
      latency_(latency),
      queue_(queue),
      clock_(clock),
      handler_(std::move(handler)),
      onWatchLimit_(std::move(onWatchLimit)),
      streamOptions_(std::move(streamOptions)),
      gate_(std::make_shared<Gate>()) {
  streamOptions_.latency = latency_;
  gate_->handler = handler_;
  gate_->onWatchLimit = onWatchLimit_;
}

FSEventStreamDriver::~FSEventStreamDriver() { stop(); }

void FSEventStreamDriver::start() {
  stop();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(gate_->mutex);
    // Raised on top of the increment in stop(): a new driver goes from 0 to 1 in stop() and to 2
    // here, and its callbacks carry 2.
    generation = ++gate_->generation;
  }
  CallbackContext context{gate_, generation};
  std::vector<std::unique_ptr<platform::FileEventStream>> streams;
  for (const auto& path : paths_) {
    auto onEvents = [context](std::vector<platform::FileEvent> events) {
      auto gate = context.owner.lock();
      if (!gate || !gate->admits(context.generation)) return;
      // Outside the lock: the handler may stop the watcher, and with it this driver.
      auto handler = gate->handler;
      handler(std::move(events));
    };
    auto onLimit = [context](const platform::FileWatchLimitReached& report) {
      auto gate = context.owner.lock();
      if (!gate || !gate->admits(context.generation) || !gate->onWatchLimit) return;
      auto handler = gate->onWatchLimit;
      handler(report);
    };
    auto stream = std::make_unique<platform::FileEventStream>(path, queue_, clock_, std::move(onEvents),
                                                              std::move(onLimit), streamOptions_);
    auto result = stream->start();
    if (result != platform::FileEventStream::StartResult::started) {
      // These streams are still local and unknown to the gate, so a later stop() could not reach
      // them; they are stopped here before the exception leaves.
      for (auto& started : streams) started->stop();
      stream->stop();
      if (result == platform::FileEventStream::StartResult::cannotCreate) {
        throw PlatformError(kErrorDomain, kCreateFailedCode, kCreateFailedMessage);
      }
      throw PlatformError(kErrorDomain, kStartFailedCode, kStartFailedMessage);
    }
    streams.push_back(std::move(stream));
  }
  std::lock_guard lock(gate_->mutex);
  gate_->streams = std::move(streams);
}

void FSEventStreamDriver::stop() {
  std::vector<std::unique_ptr<platform::FileEventStream>> streams;
  {
    std::lock_guard lock(gate_->mutex);
    streams = std::move(gate_->streams);
    // Cleared explicitly because admits() relies on empty(), which a moved-from vector does not
    // promise.
    gate_->streams.clear();
    ++gate_->generation;
  }
  // Stopped outside the mutex, so a callback asking admits() at the same time is turned away
  // instead of waiting for the streams to stop.
  for (auto& stream : streams) stream->stop();
}

std::uint64_t FSEventStreamDriver::generationForTesting() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->generation;
}

void FSEventStreamDriver::injectOverflowForTesting() {
  std::lock_guard lock(gate_->mutex);
  for (auto& stream : gate_->streams) stream->injectOverflowForTesting();
}

void FSEventStreamDriver::injectUnmountForTesting() {
  std::lock_guard lock(gate_->mutex);
  for (auto& stream : gate_->streams) stream->injectUnmountForTesting();
}

}  // namespace quorvel
