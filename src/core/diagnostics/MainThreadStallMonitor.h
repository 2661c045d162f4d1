// The hook for a main-thread stall watchdog. The chat keeps a description of what the user is
// doing here for a stall report, but no watchdog runs: startIfNeeded() does nothing, no timer is
// made and the description is never asked for.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace quorvel {
namespace platform {
class Clock;
}

class MainThreadStallMonitor {
 public:
  using ContextProvider = std::function<std::string()>;

  // On the system clock; never destroyed.
  static MainThreadStallMonitor& shared();

  explicit MainThreadStallMonitor(const platform::Clock& clock);

  // Replaces the provider (the previous one is released).
  void configure(ContextProvider contextProvider);
  void startIfNeeded();

  std::chrono::steady_clock::time_point lastTickUptime() const;
  bool hasContextProvider() const;
  bool isWatching() const;

 private:
  mutable std::mutex lock_;
  std::chrono::steady_clock::time_point lastTickUptime_;
  ContextProvider contextProvider_;
};

}  // namespace quorvel
