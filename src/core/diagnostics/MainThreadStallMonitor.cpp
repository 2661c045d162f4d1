/*
 * Keeps a context provider and a start time behind one mutex, so the accessors can be called from
 * different threads.
 */
#include "core/diagnostics/MainThreadStallMonitor.h"

#include <utility>

#include "platform/Clock.h"

namespace quorvel {

MainThreadStallMonitor& MainThreadStallMonitor::shared() {
  static auto* monitor = new MainThreadStallMonitor(platform::Clock::system());
  return *monitor;
}

MainThreadStallMonitor::MainThreadStallMonitor(const platform::Clock& clock)
    : lastTickUptime_(clock.steadyNow()) {}

void MainThreadStallMonitor::configure(ContextProvider contextProvider) {
  ContextProvider previous;
  {
    std::lock_guard guard(lock_);
    // The swap moves the old provider into a local that outlives the guard. An empty function
    // clears the provider, and hasContextProvider then returns false.
    previous = std::exchange(contextProvider_, std::move(contextProvider));
  }
  // Released outside the lock: the old provider's captures may run arbitrary destructors.
}

void MainThreadStallMonitor::startIfNeeded() {}

std::chrono::steady_clock::time_point MainThreadStallMonitor::lastTickUptime() const {
  std::lock_guard guard(lock_);
  return lastTickUptime_;
}

bool MainThreadStallMonitor::hasContextProvider() const {
  std::lock_guard guard(lock_);
  return static_cast<bool>(contextProvider_);
}

bool MainThreadStallMonitor::isWatching() const { return false; }

}  // namespace quorvel
