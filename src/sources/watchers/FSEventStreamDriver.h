// One file event stream per watched path, delivering on the watcher's queue, with a generation
// gate: callbacks of a stream the driver has replaced or stopped are dropped. The stream's callback
// context holds the driver weakly, so a stream never keeps its driver alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileEventStream.h"

namespace quorvel {

namespace platform {
class Clock;
class SerialQueue;
}  // namespace platform

class FSEventStreamDriver {
 public:
  static constexpr const char* kErrorDomain = "FSEventStreamDriver";
  static constexpr std::int64_t kCreateFailedCode = 1;
  static constexpr const char* kCreateFailedMessage = "Failed to create FSEventStream";
  static constexpr std::int64_t kStartFailedCode = 2;
  static constexpr const char* kStartFailedMessage = "Failed to start FSEventStream";

  using Handler = std::function<void(std::vector<platform::FileEvent>)>;
  using WatchLimitHandler = platform::FileEventStream::WatchLimitHandler;

  // streamOptions.latency is replaced by latency.
  FSEventStreamDriver(std::vector<std::string> paths, std::chrono::nanoseconds latency,
                      platform::SerialQueue& queue, platform::Clock& clock, Handler handler,
                      WatchLimitHandler onWatchLimit = nullptr,
                      platform::FileEventStream::Options streamOptions = {});
  // Stops.
  ~FSEventStreamDriver();
  FSEventStreamDriver(const FSEventStreamDriver&) = delete;
  FSEventStreamDriver& operator=(const FSEventStreamDriver&) = delete;

  // Stops any running stream and starts a new one; throws PlatformError (codes 1 and 2).
  void start();
  // Safe to call repeatedly; raises the generation even when nothing runs.
  void stop();

  std::uint64_t generationForTesting() const;
  // Test seam: an overflow report from every running stream.
  void injectOverflowForTesting();
  // Test seam: every running stream's root unmounted, as the kernel reports it.
  void injectUnmountForTesting();

  // The gate a stream's callbacks pass: the generation and whether a stream runs.
  struct Gate;

 private:
  std::vector<std::string> paths_;
  std::chrono::nanoseconds latency_;
  platform::SerialQueue& queue_;
  platform::Clock& clock_;
  Handler handler_;
  WatchLimitHandler onWatchLimit_;
  platform::FileEventStream::Options streamOptions_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace quorvel
