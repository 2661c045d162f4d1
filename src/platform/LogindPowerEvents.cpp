#include "platform/LogindPowerEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "platform/SystemPowerEvents.h"

namespace quorvel::platform {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// logind resolves it to the caller's own session, or to the user's graphical session when the
// caller runs outside any (started by a user service, say).
constexpr const char* kOurSession = "auto";
// Bounds how long start() can hold up the launch when a bus accepts the connection but does not
// answer; a live bus answers in milliseconds.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

struct BusCloser {
  // Closing without flushing: nothing worth sending is ever queued after start(), and a flush could
  // wait on a bus that does not read.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusHandle = std::unique_ptr<sd_bus, BusCloser>;

BusHandle openBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    // Honours DBUS_SYSTEM_BUS_ADDRESS, the standard way to point a process elsewhere.
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    BusHandle handle(bus);
    if (sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec) < 0) return nullptr;
    return handle;
  }
  if (sd_bus_new(&bus) < 0) return nullptr;
  BusHandle handle(bus);
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec) < 0 || sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return handle;
}

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  int goingToSleep = 0;
  if (sd_bus_message_read(message, "b", &goingToSleep) < 0) return 0;
  static_cast<SystemPowerEvents*>(userdata)->post(goingToSleep ? SystemPowerEvent::willSleep
                                                               : SystemPowerEvent::didWake);
  return 0;
}

int onLock(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<SystemPowerEvents*>(userdata)->post(SystemPowerEvent::sessionDidResignActive);
  return 0;
}

int onUnlock(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<SystemPowerEvents*>(userdata)->post(SystemPowerEvent::sessionDidBecomeActive);
  return 0;
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated). logind sends "Active" with its
// value; any other property, or an "Active" that is not a boolean, reports nothing.
int onSessionPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const char* interface = nullptr;
  if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, kSessionInterface) != 0) {
    return 0;
  }
  if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return 0;
  while (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return 0;
    if (std::strcmp(name, "Active") == 0) {
      int active = 0;
      if (sd_bus_message_read(message, "v", "b", &active) < 0) return 0;
      static_cast<SystemPowerEvents*>(userdata)->post(active ? SystemPowerEvent::sessionDidBecomeActive
                                                             : SystemPowerEvent::sessionDidResignActive);
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return 0;
    }
    if (sd_bus_message_exit_container(message) < 0) return 0;
  }
  return 0;
}

// The object path of our session, or empty when logind is not there or knows no session of ours.
// logind is never started for this question: where it is not running there are no sessions.
std::string ourSessionPath(sd_bus* bus) {
  sd_bus_message* request = nullptr;
  if (sd_bus_message_new_method_call(bus, &request, kLogindName, kManagerPath, kManagerInterface,
                                     "GetSession") < 0) {
    return {};
  }
  std::string path;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const char* answer = nullptr;
  if (sd_bus_message_append(request, "s", kOurSession) >= 0 &&
      sd_bus_message_set_auto_start(request, 0) >= 0 && sd_bus_call(bus, request, 0, &error, &reply) >= 0 &&
      sd_bus_message_read(reply, "o", &answer) >= 0) {
    path = answer;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(request);
  return path;
}

// Every match filters on logind's name as the sender: the bus delivers only what its current owner
// sends, so no other client of the bus can fake a sleep or a session change. All three or none:
// a session followed halfway would report locking but never unlocking.
void subscribeToSession(sd_bus* bus, const std::string& sessionPath, SystemPowerEvents* events) {
  const std::string propertiesRule = std::string("type='signal',sender='") + kLogindName + "',path='" +
                                     sessionPath + "',interface='" + kPropertiesInterface +
                                     "',member='PropertiesChanged',arg0='" + kSessionInterface + "'";
  sd_bus_slot* slots[3] = {nullptr, nullptr, nullptr};
  const bool subscribed =
      sd_bus_match_signal(bus, &slots[0], kLogindName, sessionPath.c_str(), kSessionInterface, "Lock", onLock,
                          events) >= 0 &&
      sd_bus_match_signal(bus, &slots[1], kLogindName, sessionPath.c_str(), kSessionInterface, "Unlock",
                          onUnlock, events) >= 0 &&
      sd_bus_add_match(bus, &slots[2], propertiesRule.c_str(), onSessionPropertiesChanged, events) >= 0;
  for (sd_bus_slot* slot : slots) {
    if (slot == nullptr) continue;
    // A floating slot lives as long as the connection; unreferencing any other removes its match.
    if (subscribed) {
      sd_bus_slot_set_floating(slot, 1);
    }
    sd_bus_slot_unref(slot);
  }
}

// Milliseconds until sd-bus's own next deadline (an absolute CLOCK_MONOTONIC time), -1 for none.
int pollTimeoutMs(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) <= 0 || until == std::numeric_limits<std::uint64_t>::max()) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUsec =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
  if (until <= nowUsec) return 0;
  const std::uint64_t ms = (until - nowUsec + 999) / 1'000;
  return ms > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                          : static_cast<int>(ms);
}

// Dispatches the bus's messages until the wake descriptor is written or the bus goes away.
void runLoop(sd_bus* bus, int wakeFd) {
  for (;;) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return;  // the connection is gone; nothing more will come
    if (processed > 0) continue;
    const int busFd = sd_bus_get_fd(bus);
    const int busEvents = sd_bus_get_events(bus);
    if (busFd < 0 || busEvents < 0) return;
    pollfd entries[2] = {{busFd, static_cast<short>(busEvents), 0}, {wakeFd, POLLIN, 0}};
    if (::poll(entries, 2, pollTimeoutMs(bus)) < 0 && errno != EINTR) return;
    if (entries[1].revents != 0) return;
  }
}

}  // namespace

struct LogindPowerEvents::Connection {
  BusHandle bus;
  int wakeFd = -1;
  std::thread thread;

  ~Connection() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      // An eventfd write of 1 cannot fail short of a counter overflow, and it is written once.
      [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    bus.reset();
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

LogindPowerEvents::LogindPowerEvents(SystemPowerEvents& events) : events_(events) {}

LogindPowerEvents::~LogindPowerEvents() { stop(); }

bool LogindPowerEvents::start(const std::string& busAddress) {
  if (connection_) return false;
  auto connection = std::make_unique<Connection>();
  connection->bus = openBus(busAddress);
  sd_bus* bus = connection->bus.get();
  if (bus == nullptr) return false;
  // The first match waits for the bus's answer, so a socket that accepts but never answers ends
  // here too.
  if (sd_bus_match_signal(bus, nullptr, kLogindName, kManagerPath, kManagerInterface, "PrepareForSleep",
                          onPrepareForSleep, &events_) < 0) {
    return false;
  }
  const std::string sessionPath = ourSessionPath(bus);
  // A session we cannot follow costs the session events only.
  if (!sessionPath.empty()) subscribeToSession(bus, sessionPath, &events_);

  connection->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (connection->wakeFd < 0) return false;
  try {
    connection->thread = std::thread(runLoop, bus, connection->wakeFd);
  } catch (const std::system_error&) {
    return false;
  }
  connection_ = std::move(connection);
  return true;
}

void LogindPowerEvents::stop() { connection_.reset(); }

}  // namespace quorvel::platform
