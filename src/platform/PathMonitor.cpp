/*
 * Derives a satisfied or unsatisfied path from the interface list and reports its changes to one
 * handler. In the polling monitor, start queues the first poll on a strand; each poll reads the
 * path, calls the handler if it changed, then arms the timer for the next one. Its state is shared
 * with queued work and so can outlive the monitor, and cancel stops the chain through flags that
 * each poll checks. The manual monitor posts a delivery when setPath changes the path, with no
 * timer or strand.
 */
#include "platform/PathMonitor.h"

#include "platform/Clock.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include <utility>

namespace quorvel::platform {

std::string_view toString(NetworkPathStatus status) {
  switch (status) {
    case NetworkPathStatus::satisfied:
      return "satisfied";
    case NetworkPathStatus::unsatisfied:
      return "unsatisfied";
  }
  return "unsatisfied";
}

namespace {

// The address length passed on must match the family, so other families are turned away first.
std::optional<std::string> numericHostOf(const sockaddr* address) {
  socklen_t length = 0;
  if (address->sa_family == AF_INET) {
    length = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6) {
    length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  std::array<char, NI_MAXHOST> host{};
  // NI_NUMERICHOST formats the address itself, so no name lookup can delay the caller.
  if (getnameinfo(address, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(host.data());
}

}  // namespace

NetworkPath pathFromInterfaces(const std::vector<InterfaceAddress>& interfaces) {
  for (const InterfaceAddress& interface : interfaces) {
    const bool up = (interface.flags & IFF_UP) != 0;
    const bool loopback = (interface.flags & IFF_LOOPBACK) != 0;
    // Link-layer rows (AF_PACKET) exist for every interface, connected or not: only an IP address
    // shows that the interface can carry traffic.
    const bool hasAddress = interface.family == AF_INET || interface.family == AF_INET6;
    if (up && !loopback && hasAddress) return NetworkPath{NetworkPathStatus::satisfied};
  }
  return NetworkPath{NetworkPathStatus::unsatisfied};
}

std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    InterfaceAddress interface;
    if (entry->ifa_name != nullptr) interface.name = entry->ifa_name;
    interface.flags = entry->ifa_flags;
    // getifaddrs may give a row without an address. It is still listed, but with no family it
    // cannot satisfy the path.
    if (entry->ifa_addr != nullptr) {
      interface.family = entry->ifa_addr->sa_family;
      interface.numericHost = numericHostOf(entry->ifa_addr);
    }
    interfaces.push_back(std::move(interface));
  }
  // The rows point into this list, so everything kept has been copied by now.
  freeifaddrs(list);
  return interfaces;
}

NetworkPath readCurrentPath() {
  const auto interfaces = readInterfaceAddresses();
  if (!interfaces) return NetworkPath{};
  return pathFromInterfaces(*interfaces);
}

// ---------------------------------------------------------------------------------------------
// PollingPathMonitor

struct PollingPathMonitor::State {
  State(Clock& clock, std::chrono::nanoseconds interval, std::function<NetworkPath()> readPath)
      : clock(clock), interval(interval), readPath(std::move(readPath)) {}

  // Must outlive this state, which queued handlers may hold for a while after the monitor is gone.
  Clock& clock;
  const std::chrono::nanoseconds interval;
  const std::function<NetworkPath()> readPath;

  // Held while the handler is called and while cancelling, so that once cancel() returns no call
  // is running on another thread. Recursive: the handler itself may cancel.
  std::recursive_mutex deliveryMutex;
  bool cancelled = false;  // under deliveryMutex
  // Atomic, so poll and start can test it without taking deliveryMutex.
  std::atomic<bool> cancelRequested = false;

  mutable std::mutex pathMutex;
  bool started = false;             // under pathMutex
  std::optional<NetworkPath> last;  // under pathMutex

  // Set once by start, under pathMutex, before anything runs on the strand.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  UpdateHandler handler;
  // Touched on the strand only.
  std::unique_ptr<Timer> timer;
};

// Runs on the strand. Each poll arms the next only when it is done, so polls never overlap and a
// slow read or handler pushes the next one back.
void PollingPathMonitor::armPoll(const std::shared_ptr<State>& state) {
  if (!state->timer) state->timer = state->clock.makeTimer(*state->strand);
  state->timer->expiresAfter(state->interval);
  // Weak: the timer belongs to the state, and a strong hold would keep both alive in a cycle.
  std::weak_ptr<State> weak = state;
  state->timer->asyncWait([weak](std::error_code error) {
    // Returning without arming again ends the chain of polls.
    if (error) return;
    if (auto state = weak.lock()) poll(state);
  });
}

void PollingPathMonitor::poll(const std::shared_ptr<State>& state) {
  if (state->cancelRequested) return;
  const NetworkPath path = state->readPath();
  bool changed = false;
  {
    std::lock_guard lock(state->pathMutex);
    // An empty last counts as a change, so the first poll reports even an unsatisfied path.
    // Readings of unsatisfied, satisfied, satisfied call the handler twice.
    changed = !state->last.has_value() || *state->last != path;
    // Stored before the handler is called, and the mutex released, so a handler that calls
    // currentPath gets the new path without deadlock.
    state->last = path;
  }
  if (changed) {
    std::lock_guard lock(state->deliveryMutex);
    // cancel may have come in since the check at the top; under this mutex the answer holds until
    // the handler returns.
    if (state->cancelled) return;
    state->handler(path);
  }
  // The handler itself may have cancelled, and then no further wait may be armed.
  if (state->cancelRequested) return;
  armPoll(state);
}

PollingPathMonitor::PollingPathMonitor() : PollingPathMonitor(Options{}) {}

PollingPathMonitor::PollingPathMonitor(Options options)
    : state_(std::make_shared<State>(
          options.clock != nullptr ? *options.clock : Clock::system(), options.pollInterval,
          options.readPath ? std::move(options.readPath) : std::function<NetworkPath()>(readCurrentPath))) {}

PollingPathMonitor::~PollingPathMonitor() { cancel(); }

void PollingPathMonitor::start(asio::any_io_executor executor, UpdateHandler handler) {
  {
    std::lock_guard lock(state_->pathMutex);
    if (state_->started || state_->cancelRequested) return;
    state_->started = true;
    // The strand keeps polls from running at once even when the executor has several threads.
    state_->strand.emplace(asio::make_strand(executor));
    state_->handler = std::move(handler);
  }
  // Captures the state rather than the monitor, which may be destroyed before this runs.
  asio::post(*state_->strand, [state = state_] { poll(state); });
}

void PollingPathMonitor::cancel() {
  {
    // Waits for a handler call running on another thread, so a caller holding a lock that the
    // handler needs would deadlock here.
    std::lock_guard lock(state_->deliveryMutex);
    state_->cancelled = true;
    state_->cancelRequested = true;
  }
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(state_->pathMutex);
    // Still empty when start was never called, and then there is no timer to drop.
    strand = state_->strand;
  }
  // The timer is used on the strand only; dropping it there ends its pending wait.
  if (strand) asio::post(*strand, [state = state_] { state->timer.reset(); });
}

NetworkPath PollingPathMonitor::currentPath() const {
  {
    std::lock_guard lock(state_->pathMutex);
    if (state_->last) return *state_->last;
  }
  // Read outside the mutex, so a slow read does not hold up start, cancel or a poll.
  return state_->readPath();
}

// ---------------------------------------------------------------------------------------------
// ManualPathMonitor

ManualPathMonitor::ManualPathMonitor(NetworkPath initial) : path_(initial) {}

ManualPathMonitor::~ManualPathMonitor() { cancel(); }

void ManualPathMonitor::start(asio::any_io_executor executor, UpdateHandler handler) {
  NetworkPath path;
  {
    std::lock_guard lock(mutex_);
    if (started_ || *cancelled_) return;
    started_ = true;
    executor_ = std::move(executor);
    handler_ = std::move(handler);
    path = path_;
  }
  deliver(path);
}

void ManualPathMonitor::cancel() { *cancelled_ = true; }

NetworkPath ManualPathMonitor::currentPath() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void ManualPathMonitor::setPath(NetworkPath path) {
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    // Before start the path is only stored, and start then delivers the latest one.
    report = started_ && path != path_;
    path_ = path;
  }
  if (report) deliver(path);
}

bool ManualPathMonitor::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool ManualPathMonitor::isCancelled() const { return *cancelled_; }

// The delivery carries its own copies of the flag, handler and path, so it can run after the
// monitor is gone; the destructor has set the flag by then.
void ManualPathMonitor::deliver(NetworkPath path) {
  asio::post(*executor_, [cancelled = cancelled_, handler = handler_, path] {
    if (!*cancelled) handler(path);
  });
}

}  // namespace quorvel::platform
