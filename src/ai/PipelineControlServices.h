// What the pipeline's two controllers, the runtime governor and the background processing
// controller, both run on: the queues, notices, settings and clock they read, and the kick and the
// kill they send. Each is the one a test gives or, left empty, the process's shared one.
#pragma once

#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"

namespace quorvel {
namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

struct PipelineControlServices {
  platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
  platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
  // Where the Set's modes and the online concurrency are read (and the background mode written);
  // the standard store when null.
  platform::UserDefaults* defaults = nullptr;
  platform::Clock* clock = nullptr;  // the system clock when null
  // Where kills, kicks and the controllers' other unawaited work run: the global queue when empty.
  asio::any_io_executor detachedExecutor;
  // Wakes the processing pipeline; PipelineKick::kick when empty.
  std::function<void()> kick;
  // Stops the local AI helper for the reason, leaving it alone in online mode; the shared
  // AISubprocess's kill when empty.
  std::function<asio::awaitable<void>(AISubprocessKillReason)> kill;

  // These services with the shared ones in every place left empty. A shared one is reached only
  // for a place left empty, so a test that gives its own never makes it.
  PipelineControlServices resolved() &&;
};

}  // namespace quorvel
