// logind's notices reaching SystemPowerEvents' observers over a real, private D-Bus daemon started
// for each test in its temp folder: a stand-in for logind owns its name there, answers the session
// question and sends its signals through sd-bus as logind does. What observers hear, what they must
// not hear (other clients' fakes, other sessions, other properties), and how the connection ends.
#include "platform/LogindPowerEvents.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/SystemPowerEvents.h"
#include "support/PrivateDbusDaemon.h"
#include "support/TempDir.h"

extern char** environ;

namespace quorvel::platform {

// Events by name in failure messages.
void PrintTo(SystemPowerEvent event, std::ostream* out) { *out << toString(event); }

namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::TempDir;
using Events = std::vector<SystemPowerEvent>;

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// Changes of a session's properties come through this standard interface on the session's object;
// the body names the interface whose properties changed.
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// GetSession answers with this path, so signals on it count as ours. The path below it belongs to
// a session whose signals must be ignored.
constexpr const char* kOurSessionPath = "/org/freedesktop/login1/session/_32";
constexpr const char* kOtherSessionPath = "/org/freedesktop/login1/session/c7";
// Only a fault makes a test wait this long.
constexpr auto kDeadline = 30s;

// sd-bus returns errors as negative errno values, while strerror wants the positive number. The
// exception is returned, not thrown, so that the throw stands visibly at the caller.
std::runtime_error failure(const std::string& what, int negativeErrno) {
  return std::runtime_error(what + ": " + std::strerror(-negativeErrno));
}

using testing_support::PrivateBus;

// Returns a started connection whose single reference belongs to the caller. Each step runs only
// if the one before it succeeded, so the first error is the one reported.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  int result = sd_bus_new(&bus);
  if (result >= 0) result = sd_bus_set_address(bus, address.c_str());
  // Makes sd-bus greet the daemon and get a unique name. Without it the connection would be
  // treated as a direct link between two peers, with no daemon to route signals.
  if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
  if (result >= 0) result = sd_bus_start(bus);
  if (result < 0) {
    sd_bus_unref(bus);
    throw failure("cannot connect to the private bus", result);
  }
  return bus;
}

using BodyWriter = std::function<int(sd_bus_message*)>;

// Sends a signal; the body is written by `body`.
void emit(sd_bus* bus, const char* path, const char* interface, const char* member, const BodyWriter& body) {
  // The message is released on success and on failure alike: sending takes a reference of its own,
  // and releasing null does nothing.
  sd_bus_message* message = nullptr;
  int result = sd_bus_message_new_signal(bus, &message, path, interface, member);
  if (result >= 0) result = body(message);
  if (result >= 0) result = sd_bus_send(bus, message, nullptr);
  sd_bus_message_unref(message);
  if (result < 0) throw failure(std::string("cannot send ") + member, result);
  // sd_bus_send may only queue the message. The flush writes it out now, which matters most for
  // the Impostor, as no loop serves its connection.
  sd_bus_flush(bus);
}

BodyWriter boolean(bool value) {
  return [value](sd_bus_message* message) {
    // sd-bus reads a "b" argument as an int from the variable arguments, hence the cast.
    return sd_bus_message_append(message, "b", static_cast<int>(value));
  };
}

BodyWriter nothing() {
  // Zero counts as success and leaves the body empty, as Lock and Unlock have no arguments.
  return [](sd_bus_message*) { return 0; };
}

using PropertyValue = std::variant<bool, std::string>;

// PropertiesChanged's body: the interface, the changed properties in order, no invalidated ones.
BodyWriter changed(std::string interface, std::vector<std::pair<std::string, PropertyValue>> properties) {
  // The writer runs only later, when emit calls it, so it owns its strings and does not refer to
  // the caller's.
  return [interface = std::move(interface), properties = std::move(properties)](sd_bus_message* message) {
    int result = sd_bus_message_append(message, "s", interface.c_str());
    if (result >= 0) result = sd_bus_message_open_container(message, 'a', "{sv}");
    for (const auto& [name, value] : properties) {
      // After an error the containers stay open, but the negative result skips the closing calls
      // and reaches emit, which throws and drops the message.
      if (result < 0) break;
      result = sd_bus_message_open_container(message, 'e', "sv");
      if (result >= 0) result = sd_bus_message_append(message, "s", name.c_str());
      if (result < 0) break;
      // The type held in the variant becomes the D-Bus type on the wire, so a test can send
      // "Active" as a string as well as a boolean.
      if (const bool* flag = std::get_if<bool>(&value)) {
        result = sd_bus_message_append(message, "v", "b", static_cast<int>(*flag));
      } else {
        result = sd_bus_message_append(message, "v", "s", std::get<std::string>(value).c_str());
      }
      if (result >= 0) result = sd_bus_message_close_container(message);
    }
    if (result >= 0) result = sd_bus_message_close_container(message);
    if (result >= 0) result = sd_bus_message_append(message, "as", 0);
    return result;
  };
}

// Stands in for logind on the private bus: owns its name, answers GetSession (with our session's
// path, or with logind's error when `hasSession` is false) on a thread of its own, and sends its
// signals as logind's own connection.
class FakeLogind {
 public:
  FakeLogind(const std::string& address, bool hasSession) : hasSession_(hasSession), bus_(connect(address)) {
    // The object is registered before the name is requested, so whoever sees the name owned also
    // finds GetSession there. The thread starts last; until then the constructor has the
    // connection to itself.
    int result = sd_bus_add_object(bus_, nullptr, kManagerPath, &FakeLogind::onManagerCall, this);
    if (result >= 0) result = sd_bus_request_name(bus_, kLogindName, 0);
    if (result < 0) {
      // A constructor that throws gets no destructor call, so the connection has to be closed
      // here.
      sd_bus_flush_close_unref(bus_);
      throw failure("cannot stand in for logind", result);
    }
    // Non-blocking, because serve() reads it after every poll, also when the bus or the timeout
    // ended the poll and there is nothing to read.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeLogind() {
    // The order matters: the flag is set before the wake so the loop sees it, and the descriptor
    // and the connection are released only after the join, when serve() can no longer use them.
    stopping_ = true;
    wake();
    thread_.join();
    ::close(wakeFd_);
    sd_bus_flush_close_unref(bus_);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  void emitSignal(const char* path, const char* interface, const char* member, const BodyWriter& body) {
    {
      // An sd_bus connection must not be used by two threads at once, and serve() works on this
      // one too.
      std::lock_guard lock(busMutex_);
      emit(bus_, path, interface, member, body);
    }
    // Called with the lock released. It makes serve() leave its poll and work out anew what the
    // connection needs after this thread used it.
    wake();
  }
  void prepareForSleep(bool start) {
    emitSignal(kManagerPath, kManagerInterface, "PrepareForSleep", boolean(start));
  }

  // The arguments of every GetSession so far, and who asked last.
  std::vector<std::string> sessionQuestions() {
    std::lock_guard lock(recordMutex_);
    return questions_;
  }
  std::string lastAsker() {
    std::lock_guard lock(recordMutex_);
    return asker_;
  }

  // Whether the connection with this unique name is still on the bus.
  bool isConnected(const std::string& uniqueName) {
    // The daemon itself answers this call, not serve(), so holding the lock while waiting for the
    // reply cannot deadlock. The daemon does not give a unique name out again, so false means that
    // the connection is gone for good.
    std::lock_guard lock(busMutex_);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int hasOwner = 0;
    const int result =
        sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", uniqueName.c_str());
    if (result >= 0) sd_bus_message_read(reply, "b", &hasOwner);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (result < 0) throw failure("NameHasOwner failed", result);
    return hasOwner != 0;
  }

 private:
  static int onManagerCall(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    // Zero tells sd-bus that the call was not handled here, and it goes on to other handlers or
    // its own error reply.
    if (!sd_bus_message_is_method_call(message, kManagerInterface, "GetSession")) return 0;
    const char* which = nullptr;
    if (sd_bus_message_read(message, "s", &which) < 0) return 0;
    {
      // sd_bus_process calls this while serve() holds busMutex_, so the records have a mutex of
      // their own. They are written before the reply goes out, so a caller that has its answer
      // already finds its question here.
      std::lock_guard lock(self->recordMutex_);
      self->questions_.emplace_back(which);
      self->asker_ = sd_bus_message_get_sender(message);
    }
    if (!self->hasSession_) {
      return sd_bus_reply_method_errorf(message, "org.freedesktop.login1.NoSessionForPID",
                                        "Caller does not belong to any known session.");
    }
    return sd_bus_reply_method_return(message, "o", kOurSessionPath);
  }

  void wake() {
    // An eventfd adds up what is written to it, so several wakes before the next read merge into
    // one.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }

  void serve() {
    while (!stopping_) {
      // poll skips a negative descriptor, so the first entry is inert until it is filled in under
      // the lock.
      pollfd entries[2] = {{-1, 0, 0}, {wakeFd_, POLLIN, 0}};
      {
        std::lock_guard lock(busMutex_);
        int result = 0;
        // Works off everything pending before the poll: a message sd-bus has already read into its
        // own queue would no longer make the socket readable.
        while ((result = sd_bus_process(bus_, nullptr)) > 0) {
        }
        // The connection has failed, so the thread ends early; the destructor can still join it.
        if (result < 0) return;
        // Taken under the lock, while the poll below runs without it, so other threads can send in
        // the meantime. Its one-second limit bounds how long work that raised no wake can wait.
        entries[0] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
      }
      ::poll(entries, 2, 1000);
      std::uint64_t count = 0;
      // Resets the counter; left as it is, it would make each following poll return at once.
      [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &count, sizeof count);
    }
  }

  const bool hasSession_;
  sd_bus* bus_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  // Guards bus_ from the moment the thread runs until it has been joined.
  std::mutex busMutex_;
  std::thread thread_;
  std::mutex recordMutex_;
  std::vector<std::string> questions_;
  std::string asker_;
};

// Another client of the bus, sending logind's signals under its own name.
class Impostor {
 public:
  // Never asks for logind's name, so its signals can match logind's in path, interface and member
  // but still carry another sender.
  explicit Impostor(const std::string& address) : bus_(connect(address)) {}
  ~Impostor() { sd_bus_flush_close_unref(bus_); }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  void emitSignal(const char* path, const char* interface, const char* member, const BodyWriter& body) {
    emit(bus_, path, interface, member, body);
  }
  // Returns once the daemon has handled (delivered or dropped) everything sent before.
  void roundTrip() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The daemon handles the messages of one connection in order, so the reply to this call means
    // that the signals sent before it have been dealt with.
    const int result = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "GetId", &error, &reply, "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (result < 0) throw failure("GetId failed", result);
  }

 private:
  sd_bus* bus_;
};

// Everything the observers of all four events hear, in order; they are called on the posting thread.
class Recorder {
 public:
  explicit Recorder(SystemPowerEvents& events) {
    for (SystemPowerEvent event :
         {SystemPowerEvent::willSleep, SystemPowerEvent::didWake, SystemPowerEvent::sessionDidBecomeActive,
          SystemPowerEvent::sessionDidResignActive}) {
      // The observations are kept in a member for as long as the recorder lives. The callback
      // touches the mutex and the list, which are declared ahead of them and so destroyed after
      // them.
      observations_.push_back(events.addObserver(event, {}, [this, event] {
        std::lock_guard lock(mutex_);
        heard_.push_back(event);
        changed_.notify_all();
      }));
    }
  }

  // What was heard once `count` events have come, or at the deadline.
  Events waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // A timeout is not reported here: the caller gets what was heard and its comparison fails,
    // listing the events by name. More than count events may be returned if they came quickly.
    changed_.wait_for(lock, kDeadline, [&] { return heard_.size() >= count; });
    return heard_;
  }
  Events heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Events heard_;
  std::vector<SystemPowerEvents::Observation> observations_;
};

class LogindPowerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = std::make_unique<PrivateBus>(); }

  // The reference is valid until logind_ is reset or replaced.
  FakeLogind& startLogind(bool hasSession = true) {
    logind_ = std::make_unique<FakeLogind>(bus_->address(), hasSession);
    return *logind_;
  }

  SystemPowerEvents events_;
  Recorder recorder_{events_};
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeLogind> logind_;
  // Declared last and so destroyed first, while the daemon, the recorder and the events it reports
  // to still exist.
  LogindPowerEvents backend_{events_};
};

TEST_F(LogindPowerEventsTest, ReportsSleepWakeAndOurSessionsChangesInOrder) {
  FakeLogind& logind = startLogind();
  ASSERT_TRUE(backend_.start(bus_->address()));
  EXPECT_TRUE(backend_.isRunning());
  // Checked without waiting: the session question has been asked and answered by the time start
  // returns.
  EXPECT_EQ(logind.sessionQuestions(), std::vector<std::string>{"auto"});

  logind.prepareForSleep(true);
  logind.prepareForSleep(false);
  logind.emitSignal(kOurSessionPath, kSessionInterface, "Lock", nothing());
  logind.emitSignal(kOurSessionPath, kSessionInterface, "Unlock", nothing());
  // Each of the six signals stands for one event. Lock and "Active" turning false both mean
  // resigned; Unlock and "Active" turning true both mean became active.
  logind.emitSignal(kOurSessionPath, kPropertiesInterface, "PropertiesChanged",
                    changed(kSessionInterface, {{"Active", false}}));
  // logind sends several properties in one notice; "Active" need not come first.
  logind.emitSignal(
      kOurSessionPath, kPropertiesInterface, "PropertiesChanged",
      changed(kSessionInterface, {{"IdleHint", false}, {"State", std::string("active")}, {"Active", true}}));

  EXPECT_EQ(recorder_.waitFor(6),
            (Events{SystemPowerEvent::willSleep, SystemPowerEvent::didWake,
                    SystemPowerEvent::sessionDidResignActive, SystemPowerEvent::sessionDidBecomeActive,
                    SystemPowerEvent::sessionDidResignActive, SystemPowerEvent::sessionDidBecomeActive}));
}

// Everything below is sent before one genuine Unlock; only that Unlock may be heard.
TEST_F(LogindPowerEventsTest, HearsNoImpostorNoOtherSessionAndNoOtherProperty) {
  FakeLogind& logind = startLogind();
  ASSERT_TRUE(backend_.start(bus_->address()));

  Impostor impostor(bus_->address());
  // These three are well formed and differ from genuine ones only in their sender.
  impostor.emitSignal(kManagerPath, kManagerInterface, "PrepareForSleep", boolean(true));
  impostor.emitSignal(kOurSessionPath, kSessionInterface, "Lock", nothing());
  impostor.emitSignal(kOurSessionPath, kPropertiesInterface, "PropertiesChanged",
                      changed(kSessionInterface, {{"Active", false}}));
  // Order is only given within one connection. This makes sure the fakes have passed through the
  // daemon before logind's own signals are sent.
  impostor.roundTrip();

  logind.emitSignal(kOtherSessionPath, kSessionInterface, "Lock", nothing());
  logind.emitSignal(kOtherSessionPath, kPropertiesInterface, "PropertiesChanged",
                    changed(kSessionInterface, {{"Active", false}}));
  // The right object and the right property name, but the change is of another interface's
  // property.
  logind.emitSignal(kOurSessionPath, kPropertiesInterface, "PropertiesChanged",
                    changed("org.freedesktop.login1.User", {{"Active", false}}));
  logind.emitSignal(kOurSessionPath, kPropertiesInterface, "PropertiesChanged",
                    changed(kSessionInterface, {{"IdleHint", true}}));
  // "Active" with a string for its value must be ignored, neither read as false nor as true.
  logind.emitSignal(kOurSessionPath, kPropertiesInterface, "PropertiesChanged",
                    changed(kSessionInterface, {{"Active", std::string("no")}}));
  // The same for the sleep signal: a body that is not a boolean reports nothing.
  logind.emitSignal(kManagerPath, kManagerInterface, "PrepareForSleep",
                    [](sd_bus_message* message) { return sd_bus_message_append(message, "s", "yes"); });
  logind.emitSignal(kManagerPath, kManagerInterface, "PrepareForShutdown", boolean(true));
  logind.emitSignal(kOurSessionPath, kSessionInterface, "Unlock", nothing());

  // The wait ends with the first event. Had one of the earlier signals been let through, it would
  // stand before the Unlock in the list and the comparison would fail.
  EXPECT_EQ(recorder_.waitFor(1), Events{SystemPowerEvent::sessionDidBecomeActive});
}

TEST_F(LogindPowerEventsTest, WithoutASessionOnlySleepAndWakeAreReported) {
  FakeLogind& logind = startLogind(/*hasSession=*/false);
  // The error reply to GetSession does not fail the start; it only leaves the backend without a
  // session to follow.
  ASSERT_TRUE(backend_.start(bus_->address()));
  EXPECT_EQ(logind.sessionQuestions().size(), 1u);

  logind.emitSignal(kOurSessionPath, kSessionInterface, "Lock", nothing());
  logind.prepareForSleep(true);

  // The Lock was sent first on the same connection, so had it been heard it would come before
  // willSleep.
  EXPECT_EQ(recorder_.waitFor(1), Events{SystemPowerEvent::willSleep});
}

// logind not running at start (or restarted since): the bus answers, sleep and wake are heard once
// it owns its name again.
TEST_F(LogindPowerEventsTest, LogindArrivingAfterTheStartIsHeard) {
  // Nobody owns logind's name yet, and the start succeeds all the same because the bus itself is
  // there.
  ASSERT_TRUE(backend_.start(bus_->address()));

  FakeLogind& logind = startLogind();
  logind.prepareForSleep(false);

  EXPECT_EQ(recorder_.waitFor(1), Events{SystemPowerEvent::didWake});
  // The session is asked about at the start only; logind turning up later does not prompt the
  // question.
  EXPECT_TRUE(logind.sessionQuestions().empty());
}

TEST_F(LogindPowerEventsTest, StopClosesTheConnectionAndAStartAfterItReportsOnce) {
  FakeLogind& logind = startLogind();
  ASSERT_TRUE(backend_.start(bus_->address()));
  EXPECT_FALSE(backend_.start(bus_->address())) << "a second start while running";
  // The unique name of the backend's connection, as logind saw it when it was asked for the
  // session.
  const std::string firstConnection = logind.lastAsker();
  ASSERT_FALSE(firstConnection.empty());
  ASSERT_TRUE(logind.isConnected(firstConnection));

  backend_.stop();
  EXPECT_FALSE(backend_.isRunning());
  // The daemon may notice the closed socket a little after stop has returned, so the test asks
  // every 10 ms until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (logind.isConnected(firstConnection) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(logind.isConnected(firstConnection));
  // Stopping a backend that is already stopped must do nothing.
  backend_.stop();

  ASSERT_TRUE(backend_.start(bus_->address()));
  // Another unique name shows that the second start made a new connection.
  EXPECT_NE(logind.lastAsker(), firstConnection);
  logind.prepareForSleep(true);
  logind.emitSignal(kOurSessionPath, kSessionInterface, "Unlock", nothing());
  // If anything of the first start were still reporting, willSleep would be heard twice and take
  // the second place in the list.
  EXPECT_EQ(recorder_.waitFor(2),
            (Events{SystemPowerEvent::willSleep, SystemPowerEvent::sessionDidBecomeActive}));
}

// The daemon ends under a running backend: it reports nothing more and still stops cleanly.
TEST_F(LogindPowerEventsTest, TheBusEndingUnderItLeavesAQuietStop) {
  startLogind();
  ASSERT_TRUE(backend_.start(bus_->address()));
  // logind goes first, so that it closes its connection while the daemon still runs; then the
  // daemon ends under the backend.
  logind_.reset();
  bus_->stop();
  backend_.stop();
  EXPECT_FALSE(backend_.isRunning());
  EXPECT_TRUE(recorder_.heard().empty());
}

TEST_F(LogindPowerEventsTest, NoBusAtTheAddressStartsNothing) {
  TempDir folder;
  // A socket file nobody listens on, as a crashed daemon leaves it.
  const std::string deadSocket = (folder / "dead").string();
  {
    // Bound but never listening: after the close the file remains and a connection to it is
    // refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, deadSocket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::close(fd);
  }
  // Three different ways to fail: no file at the path, a file nobody answers on, and text that
  // does not parse as an address.
  const std::vector<std::string> addresses = {
      "unix:path=" + (folder / "missing").string(),
      "unix:path=" + deadSocket,
      "not a bus address",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(backend_.start(address));
    EXPECT_FALSE(backend_.isRunning());
    // A stop after a failed start must be harmless, and the same backend is used again for the
    // next address.
    backend_.stop();
  }
  EXPECT_TRUE(recorder_.heard().empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
