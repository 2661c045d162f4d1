// Whether the machine has a network path: the monitor the source coordinator starts to hear when the
// network comes back, and whose current state the online client reads. On Linux it polls the
// interfaces on a Clock; ManualPathMonitor stands in for it in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace quorvel::platform {

class Clock;
class Timer;

enum class NetworkPathStatus { satisfied, unsatisfied };

std::string_view toString(NetworkPathStatus status);

struct NetworkPath {
  NetworkPathStatus status = NetworkPathStatus::unsatisfied;

  bool isSatisfied() const { return status == NetworkPathStatus::satisfied; }
  bool operator==(const NetworkPath&) const = default;
};

// One row of getifaddrs, reduced to what decides the path and what the web server lists.
struct InterfaceAddress {
  std::string name;
  unsigned int flags = 0;  // IFF_* of <net/if.h>
  // AF_* of the row's address; nullopt when the row has none.
  std::optional<int> family;
  // The address as numeric host text (getnameinfo, NI_NUMERICHOST) for AF_INET and AF_INET6 rows;
  // nullopt for other rows and when the conversion fails.
  std::optional<std::string> numericHost;
};

// Satisfied when some interface is up, is not the loopback and has an IPv4 or IPv6 address.
NetworkPath pathFromInterfaces(const std::vector<InterfaceAddress>& interfaces);

// The interfaces as getifaddrs reports them now; nullopt when it fails.
std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses();

// The path of the interfaces now; unsatisfied when they cannot be read.
NetworkPath readCurrentPath();

class PathMonitor {
 public:
  using UpdateHandler = std::function<void(const NetworkPath&)>;

  virtual ~PathMonitor() = default;

  // Starts watching: handler runs on executor once with the path at start, then once on every
  // change of it, never twice in a row with the same path. A monitor starts once; a second start,
  // or one after cancel, does nothing.
  virtual void start(asio::any_io_executor executor, UpdateHandler handler) = 0;
  // Stops watching for good: no handler call begins after it returns. Thread-safe.
  virtual void cancel() = 0;
  // The path as the monitor last saw it; before start, the path at the moment of asking.
  // Thread-safe.
  virtual NetworkPath currentPath() const = 0;
};

// The Linux monitor: reads the interfaces every interval on the clock, on a strand over the start
// executor, and reports the path when it differs from the one reported last.
class PollingPathMonitor final : public PathMonitor {
 public:
  // Short enough that a title check follows a reconnect promptly, long enough that the poll
  // costs nothing noticeable.
  static constexpr std::chrono::seconds kDefaultPollInterval{2};

  struct Options {
    // Clock::system() when null.
    Clock* clock = nullptr;
    std::chrono::nanoseconds pollInterval = kDefaultPollInterval;
    // readCurrentPath when empty; tests script the interfaces with it.
    std::function<NetworkPath()> readPath;
  };

  PollingPathMonitor();
  explicit PollingPathMonitor(Options options);
  // Cancels.
  ~PollingPathMonitor() override;
  PollingPathMonitor(const PollingPathMonitor&) = delete;
  PollingPathMonitor& operator=(const PollingPathMonitor&) = delete;

  void start(asio::any_io_executor executor, UpdateHandler handler) override;
  void cancel() override;
  NetworkPath currentPath() const override;

 private:
  struct State;
  static void poll(const std::shared_ptr<State>& state);
  static void armPoll(const std::shared_ptr<State>& state);

  // Shared with the poll's handlers, which may still be queued when the monitor goes.
  std::shared_ptr<State> state_;
};

// The monitor of tests: the test sets the path and the handler hears of changes on the executor
// given to start, after the executor runs.
class ManualPathMonitor final : public PathMonitor {
 public:
  explicit ManualPathMonitor(NetworkPath initial = {});
  ~ManualPathMonitor() override;

  void start(asio::any_io_executor executor, UpdateHandler handler) override;
  void cancel() override;
  NetworkPath currentPath() const override;

  // Reports path to a started handler when it differs from the path before.
  void setPath(NetworkPath path);

  bool isStarted() const;
  bool isCancelled() const;

 private:
  void deliver(NetworkPath path);

  mutable std::mutex mutex_;
  NetworkPath path_;
  std::optional<asio::any_io_executor> executor_;
  UpdateHandler handler_;
  bool started_ = false;
  // Shared with queued deliveries, so cancel stops those already posted.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvel::platform
