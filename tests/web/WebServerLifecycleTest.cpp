// The web server's two listeners: the loopback port scan, the browser listener, their restarts and
// recoveries, Bonjour and the status notice, on scripted listeners with a manual clock; then the
// real loopback listener on 127.0.0.1.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "database/ItemNotifications.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/TcpConnection.h"
#include "platform/UserDefaults.h"
#include "support/DriveManualExecutor.h"
#include "support/PrintedLines.h"
#include "support/RawTcpClient.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"
#include "web/WebServerTestWorld.h"
#include "web/server/WebServerListener.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::driveUntil;
using testing_support::RawTcpClient;
using testing_support::TempDir;
using Kind = WebServerListenerKind;
using LocalState = WebServerStatus::LocalAPIStatus::State;
using BrowserState = WebServerStatus::State;

// What a scripted listener reports when started.
enum class Script { ready, addressInUse, silent };

// Makes listeners without sockets whose outcome at start is looked up by kind and port, and keeps
// a record of them. The listeners hold a reference back to this object and remove themselves from
// it when destroyed, so it has to outlive the server that owns them.
class ScriptedListeners {
 public:
  class Listener final : public WebServerListener {
   public:
    Listener(ScriptedListeners& owner, Kind kind, std::uint16_t port)
        : kind(kind), port(port), owner_(owner) {
      owner_.live_.push_back(this);
    }
    ~Listener() override { std::erase(owner_.live_, this); }
    // An empty handler means removal and is not recorded, so installed gains an entry for each
    // real handler and lets a test send events after the server has let go of the listener. The
    // copy has to be made before the move below empties the argument.
    void setStateHandler(StateHandler handler) override {
      // Kept by the factory too: an event already on its way when the handler was removed.
      if (handler) owner_.installed.push_back(handler);
      state_ = std::move(handler);
    }
    void setNewConnectionHandler(NewConnectionHandler handler) override { connection_ = std::move(handler); }
    // The outcome is reported from inside start(), so the state handler has to be installed before
    // this call or the event is lost.
    void start() override {
      started = true;
      switch (owner_.scriptFor(kind, port)) {
        case Script::ready:
          report(State::ready);
          break;
        case Script::addressInUse:
          report(State::failed, std::make_error_code(std::errc::address_in_use));
          break;
        // Nothing is reported, which leaves the server waiting until its own time limit for a
        // start runs out.
        case Script::silent:
          break;
      }
    }
    // Only the call is noted. A real listener may follow with a cancelled event; a test that wants
    // one sends it through report().
    void cancel() override { cancelled = true; }
    void report(State state, std::error_code error = {}) {
      if (state_) state_(state, error);
    }
    bool hasHandlers() const { return static_cast<bool>(state_); }

    const Kind kind;
    const std::uint16_t port;
    bool started = false;
    bool cancelled = false;

   private:
    ScriptedListeners& owner_;
    StateHandler state_;
    NewConnectionHandler connection_;
  };

  // The returned function holds a pointer to this object and notes each listener before making it.
  // The queue is left unused because events are delivered directly on the caller's stack.
  WebServerListenerFactory factory() {
    return
        [this](Kind kind, std::uint16_t port, platform::SerialQueue&) -> std::unique_ptr<WebServerListener> {
          made.emplace_back(kind, port);
          return std::make_unique<Listener>(*this, kind, port);
        };
  }
  // Called at start, not when the listener is made, so a script changed by a test applies to the
  // next start. A port without an entry uses the fallback.
  Script scriptFor(Kind kind, std::uint16_t port) const {
    const auto& scripts = kind == Kind::loopback ? loopback : browser;
    const auto found = scripts.find(port);
    return found == scripts.end() ? fallback : found->second;
  }
  // The newest listener of the kind that still exists.
  Listener* current(Kind kind) const {
    // Listeners are appended as they are made, so the search runs from the back: while one
    // replaces another, two of a kind may exist. The pointer is valid until the server drops that
    // listener.
    for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
      if ((*it)->kind == kind) return *it;
    }
    return nullptr;
  }
  std::vector<std::uint16_t> portsMade(Kind kind) const {
    std::vector<std::uint16_t> ports;
    for (const auto& [madeKind, port] : made) {
      if (madeKind == kind) ports.push_back(port);
    }
    return ports;
  }

  std::map<std::uint16_t, Script> loopback;
  std::map<std::uint16_t, Script> browser;
  Script fallback = Script::ready;
  // Entries stay after their listeners are gone, so the size counts every start attempt so far.
  // The tests rely on this to show that no further attempt was made.
  std::vector<std::pair<Kind, std::uint16_t>> made;
  std::vector<WebServerListener::StateHandler> installed;  // in the order the listeners were made

 private:
  // Not owned: the server holds the listeners, and each one adds and removes its own entry.
  std::vector<Listener*> live_;
};

class RecordingAdvertiser final : public platform::ServiceAdvertiser {
 public:
  void publish(const std::string& name, const std::string& type, const std::string& domain,
               std::uint16_t port) override {
    events.push_back("publish " + name + " " + type + " " + domain + " " + std::to_string(port));
  }
  void withdraw() override { events.push_back("withdraw"); }
  // True once anything was ever published, even if it was withdrawn later. For the present state
  // the tests look at the last event.
  bool published() const {
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.starts_with("publish"); });
  }

  std::vector<std::string> events;
};

class WebServerLifecycleWorld : public testing_support::WebServerWorld {
 public:
  WebServerLifecycleWorld() {
    // The observer captures this object and counts notices as they come. Most tests compare counts
    // before and after a step, because the number of notices during one start is not fixed.
    noticeObservation_ = notices.addObserver(std::string(quorvelWebServerStatusDidChange),
                                             [this](const platform::Notification&) { ++noticeCount; });
  }
  // The server goes first: its listeners run on this world's queues.
  ~WebServerLifecycleWorld() {
    // The server belongs to the base class and would otherwise be destroyed after the queues,
    // settings and clock declared in this class. The run that follows lets work already queued
    // finish while those still exist.
    server.reset();
    manual.runUntilIdle();
  }

  void makeLifecycleServer(WebServerListenerFactory factory, std::uint16_t first = 18765,
                           std::uint16_t last = 18775) {
    // Every executor and queue is driven by the one manual executor, and time by the manual clock.
    // Nothing moves between two steps of a test, and a delay can be checked to a hundredth of a
    // second.
    WebServer::Options options;
    options.passwordStore = &passwords;
    options.defaults = &defaults;
    options.clock = &clock;
    options.notificationCenter = &notices;
    options.queueExecutor = manual.executor();
    options.passwordCheckExecutor = manual.executor();
    options.appVersion = AppVersionInfo("1.2", "45");
    options.listenerFactory = std::move(factory);
    options.localPortFirst = first;
    options.localPortLast = last;
    // Without the random part a restart falls due exactly at 1, 2, 4 seconds and so on, which the
    // checks just before and at those times need.
    options.restartJitter = [] { return 0.0; };
    options.serviceAdvertiser = &advertiser;
    options.mainQueue = &mainQueue;
    options.listenerQueue = &listenerQueue;
    options.requestExecutor = manual.executor();
    // The old server goes before the new one is built, since both would use the same settings,
    // queues and advertiser.
    server.reset();
    server = std::make_unique<WebServer>(std::move(options));
  }

  WebServerStatus status() { return run(server->status()); }
  // Changes the stored settings only. The server takes no notice until applyCurrentConfig runs or
  // a pending restart applies them.
  void enable(bool on, std::int64_t port = 8080) {
    defaults.setBool("webServerEnabled", on);
    defaults.setInteger("webServerPort", port);
  }

  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::NotificationCenter notices;
  platform::MainQueue mainQueue{manual};
  platform::SerialQueue listenerQueue{std::string(WebServer::kListenerQueueLabel), manual};
  RecordingAdvertiser advertiser;
  int noticeCount = 0;

 private:
  // Declared last and so destroyed first, which ends the observation before the counter and the
  // notification centre go.
  platform::NotificationCenter::Observation noticeObservation_;
};

class WebServerLifecycleTest : public testing::Test, protected WebServerLifecycleWorld {
 protected:
  void SetUp() override { makeLifecycleServer(listeners.factory()); }
  // The scripted listeners are a member of this class and are gone before the base destructor
  // runs, so the server has to be dropped already here.
  void TearDown() override {
    server.reset();
    manual.runUntilIdle();
  }

  ScriptedListeners listeners;
};

TEST_F(WebServerLifecycleTest, LaunchWithTheServerOffRunsOnlyTheLoopbackListener) {
  run(server->applyCurrentConfig());
  const WebServerStatus now = status();
  EXPECT_EQ(now.state, BrowserState::stopped);
  EXPECT_EQ(now.port, std::nullopt);
  EXPECT_EQ(now.localAPI.state, LocalState::running);
  EXPECT_EQ(now.localAPI.port, 18765);
  EXPECT_EQ(now.localAPI.lastError, std::nullopt);
  // The port that worked is stored, so that the next scan can begin with it.
  EXPECT_EQ(defaults.integer(WebServer::kLocalAPIPortKey), 18765);
  EXPECT_EQ(listeners.made, (std::vector<std::pair<Kind, std::uint16_t>>{{Kind::loopback, 18765}}));
  EXPECT_GE(noticeCount, 1);
  EXPECT_FALSE(advertiser.published());
}

TEST_F(WebServerLifecycleTest, TheScanTriesTheRememberedPortFirstAndRestartsWithBackOffWhenAllAreTaken) {
  // 18770 is tried first and then left out of its place in the range, so the scan makes eleven
  // attempts and not twelve.
  defaults.setInteger(WebServer::kLocalAPIPortKey, 18770);
  listeners.fallback = Script::addressInUse;
  run(server->ensureLocalAPIServerRunning());
  EXPECT_EQ(listeners.portsMade(Kind::loopback),
            (std::vector<std::uint16_t>{18770, 18765, 18766, 18767, 18768, 18769, 18771, 18772, 18773, 18774,
                                        18775}));
  WebServerStatus now = status();
  // A scan that finds no free port is not final: the state is restarting with attempt 1, and the
  // next scan is already scheduled.
  EXPECT_EQ(now.localAPI.state, LocalState::restarting);
  EXPECT_EQ(now.localAPI.restartAttempt, 1);
  EXPECT_EQ(now.localAPI.lastError, "Failed to start local API server (ports 18765-18775).");
  EXPECT_EQ(now.localAPI.port, std::nullopt);

  double t = 0;
  std::size_t scans = 1;
  std::int64_t attempt = 1;
  // The times add up to 1, 3, 7, 15, 31, 61 and 91 seconds, since each wait begins when the scan
  // before it has failed. The second 30 shows that the delay stays at its upper bound. Each round
  // looks a hundredth of a second early, where no new scan may have begun, and then at the due
  // time, where eleven more listeners must exist.
  for (const double delay : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
    at(t + delay - 0.01);
    manual.runUntilIdle();
    EXPECT_EQ(listeners.made.size(), scans * 11) << "early scan before " << delay << " s";
    t += delay;
    at(t);
    manual.runUntilIdle();
    ++scans;
    ++attempt;
    EXPECT_EQ(listeners.made.size(), scans * 11) << "no scan after " << delay << " s";
    EXPECT_EQ(status().localAPI.restartAttempt, attempt);
    EXPECT_EQ(status().localAPI.state, LocalState::restarting);
  }
}

TEST_F(WebServerLifecycleTest, ASilentPortTimesOutAfterTwoSecondsAndASecondScanMeanwhileDoesNothing) {
  listeners.loopback[18765] = Script::silent;
  // The scan is started but not driven to its end, because it now waits for a listener that says
  // nothing.
  auto scan = start(server->ensureLocalAPIServerRunning());
  manual.runUntilIdle();
  EXPECT_FALSE(scan->finished);
  EXPECT_EQ(status().localAPI.state, LocalState::starting);

  // The first scan is still waiting, so this call has to return without a listener of its own. Two
  // scans at once would compete for the same ports.
  run(server->ensureLocalAPIServerRunning());
  EXPECT_EQ(listeners.made.size(), 1u);

  // The limit is two seconds for each port. Just before it the scan still waits for 18765; at 2.0
  // it gives that port up and takes 18766.
  at(1.99);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.made.size(), 1u);
  at(2.0);
  manual.runUntilIdle();
  ASSERT_TRUE(scan->finished);
  EXPECT_EQ(listeners.portsMade(Kind::loopback), (std::vector<std::uint16_t>{18765, 18766}));
  EXPECT_EQ(status().localAPI.port, 18766);
  // The port that answered is remembered, not the one that was tried first.
  EXPECT_EQ(defaults.integer(WebServer::kLocalAPIPortKey), 18766);
}

TEST_F(WebServerLifecycleTest, StopDuringAScanEndsTheScan) {
  // With every port silent the scan would go on to 18766 after two seconds, so a single listener
  // at the end proves that the stop ended it.
  listeners.fallback = Script::silent;
  auto scan = start(server->ensureLocalAPIServerRunning());
  manual.runUntilIdle();
  ASSERT_EQ(listeners.made.size(), 1u);
  run(server->stop());
  manual.runUntilIdle();
  EXPECT_TRUE(scan->finished);
  // Sixty seconds cover both the two-second limit for a port and the longest restart delay of
  // thirty, so a timer that survived the stop would show.
  at(60);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.made.size(), 1u);
  const WebServerStatus now = status();
  EXPECT_EQ(now.localAPI.state, LocalState::stopped);
  EXPECT_EQ(now.localAPI.lastError, std::nullopt);
  EXPECT_EQ(now.localAPI.restartAttempt, 0);
}

TEST_F(WebServerLifecycleTest, ALoopbackListenerThatLosesItsAddressForgetsTheRememberedPort) {
  defaults.setInteger(WebServer::kLocalAPIPortKey, 18770);
  run(server->ensureLocalAPIServerRunning());
  ASSERT_EQ(status().localAPI.port, 18770);

  // The listener had been running, so this is a loss while serving and not a failed attempt within
  // a scan. It leads to a restart with the system's own error text.
  listeners.current(Kind::loopback)
      ->report(WebServerListener::State::failed, std::make_error_code(std::errc::address_in_use));
  manual.runUntilIdle();
  WebServerStatus now = status();
  EXPECT_EQ(now.localAPI.state, LocalState::restarting);
  EXPECT_EQ(now.localAPI.restartAttempt, 1);
  EXPECT_EQ(now.localAPI.lastError, std::make_error_code(std::errc::address_in_use).message());
  // The remembered port is the one that was just lost. If it were kept, the restart would begin
  // with 18770 again; with it gone the scan begins at 18765.
  EXPECT_FALSE(defaults.contains(WebServer::kLocalAPIPortKey));

  at(1.0);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.portsMade(Kind::loopback), (std::vector<std::uint16_t>{18770, 18765}));
  now = status();
  EXPECT_EQ(now.localAPI.state, LocalState::running);
  // A successful start sets the attempt count back to 0, so a later failure waits one second
  // again.
  EXPECT_EQ(now.localAPI.restartAttempt, 0);
}

TEST_F(WebServerLifecycleTest, TheBrowserListenerNeedsAPasswordAndIsAdvertisedOnceReady) {
  enable(true);
  run(server->applyCurrentConfig());
  WebServerStatus now = status();
  // Without a password no listener is even made, so there is no port to show. The loopback
  // listener runs on regardless, as the two are judged separately.
  EXPECT_EQ(now.state, BrowserState::failed);
  EXPECT_EQ(now.port, std::nullopt);
  EXPECT_EQ(now.lastError, "Server password is not set.");
  EXPECT_EQ(now.localAPI.state, LocalState::running);
  EXPECT_TRUE(listeners.portsMade(Kind::browser).empty());

  storePassword();
  run(server->applyCurrentConfig());
  now = status();
  EXPECT_EQ(now.state, BrowserState::running);
  EXPECT_EQ(now.port, 8080);
  EXPECT_EQ(now.lastError, std::nullopt);
  ASSERT_FALSE(advertiser.events.empty());
  // The service is published with the port the listener really serves on, after it has reported
  // ready.
  EXPECT_EQ(advertiser.events.back(), "publish tessaro _dravik._tcp local. 8080");
}

// A password the locked keyring keeps back (its unlock prompt declined) is told as such, not as a
// password never set; once the keyring is unlocked, the next apply starts the listener.
TEST_F(WebServerLifecycleTest, APasswordTheLockedKeyringKeepsBackIsToldAsALockedKeyring) {
  enable(true);
  storePassword();
  keychain.setLocked(true);
  run(server->applyCurrentConfig());
  WebServerStatus now = status();
  EXPECT_EQ(now.state, BrowserState::failed);
  EXPECT_EQ(now.lastError,
            "The keyring is locked, so the server password could not be read. Unlock it (your desktop's "
            "passwords and keys manager does, or logging in again), then turn the web server off and on "
            "again.");
  EXPECT_TRUE(listeners.portsMade(Kind::browser).empty());

  keychain.setLocked(false);
  run(server->applyCurrentConfig());
  EXPECT_EQ(status().state, BrowserState::running);
  EXPECT_EQ(status().lastError, std::nullopt);
}

TEST_F(WebServerLifecycleTest, AHeldBrowserPortFailsWithoutRetryOrAdvertisement) {
  enable(true);
  storePassword();
  listeners.browser[8080] = Script::addressInUse;
  run(server->applyCurrentConfig());
  WebServerStatus now = status();
  EXPECT_EQ(now.state, BrowserState::failed);
  // The port stays in the status here, unlike with a missing password, because a listener for it
  // was tried.
  EXPECT_EQ(now.port, 8080);
  // The pane and the status bar show what to do about it.
  constexpr std::string_view kPortInUse =
      "Port 8080 is already in use by another program. Choose another port.";
  EXPECT_EQ(now.lastError, kPortInUse);
  // Two minutes are far beyond the longest restart delay, so a retry scheduled by mistake would
  // show as a second listener.
  at(120);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.portsMade(Kind::browser).size(), 1u);
  EXPECT_FALSE(advertiser.published());

  // Disabling keeps the last error for the settings pane.
  enable(false);
  run(server->applyCurrentConfig());
  now = status();
  EXPECT_EQ(now.state, BrowserState::stopped);
  EXPECT_EQ(now.port, std::nullopt);
  EXPECT_EQ(now.lastError, kPortInUse);
}

TEST_F(WebServerLifecycleTest, TheSamePortKeepsTheListenerAndItsSessionsWhileAnyRestartEndsThem) {
  enable(true);
  storePassword();
  run(server->applyCurrentConfig());
  const std::string token = loggedInToken(address("192.168.1.20"));
  // Kept to compare identity: the second apply must leave this very listener in place, not replace
  // it with another on the same port.
  auto* first = listeners.current(Kind::browser);
  const int noticesBefore = noticeCount;

  run(server->applyCurrentConfig());
  manual.runUntilIdle();
  EXPECT_EQ(listeners.current(Kind::browser), first);
  EXPECT_TRUE(valid(token));
  // An apply that changes nothing posts no notice either.
  EXPECT_EQ(noticeCount, noticesBefore);

  // A new port needs a new listener, and with the restart every session ends, so the token from
  // before is no longer valid.
  enable(true, 8081);
  run(server->applyCurrentConfig());
  EXPECT_FALSE(valid(token));
  EXPECT_EQ(status().port, 8081);

  const std::string second = loggedInToken(address("192.168.1.20"));
  // A full stop takes down both listeners and ends the second session as well. It is no failure,
  // so no error is left in the status.
  run(server->stop());
  EXPECT_FALSE(valid(second));
  const WebServerStatus now = status();
  EXPECT_EQ(now.state, BrowserState::stopped);
  EXPECT_EQ(now.lastError, std::nullopt);
  EXPECT_EQ(now.localAPI.state, LocalState::stopped);
  EXPECT_EQ(now.localAPI.port, std::nullopt);
  EXPECT_EQ(advertiser.events.back(), "withdraw");
}

TEST_F(WebServerLifecycleTest, AServingBrowserListenerThatFailsIsRestartedWithBackOffUntilDisabled) {
  enable(true);
  storePassword();
  run(server->applyCurrentConfig());
  ASSERT_EQ(status().state, BrowserState::running);

  // Every new start fails from here, so the recovery keeps going.
  listeners.browser[8080] = Script::addressInUse;
  // This listener had already served, which is what earns it a restart; one that fails at its
  // first start is left failed. The script was changed beforehand so that each recovery attempt
  // fails and the delays can grow.
  listeners.current(Kind::browser)
      ->report(WebServerListener::State::failed, std::make_error_code(std::errc::network_down));
  manual.runUntilIdle();
  EXPECT_EQ(status().state, BrowserState::failed);
  EXPECT_EQ(status().lastError, "Server failed: " + std::make_error_code(std::errc::network_down).message());
  EXPECT_EQ(advertiser.events.back(), "withdraw");

  double t = 0;
  std::size_t starts = 1;
  // The restarts fall due at 1, 3 and 7 seconds. With the first start that makes four listeners in
  // all.
  for (const double delay : {1.0, 2.0, 4.0}) {
    at(t + delay - 0.01);
    manual.runUntilIdle();
    EXPECT_EQ(listeners.portsMade(Kind::browser).size(), starts);
    t += delay;
    at(t);
    manual.runUntilIdle();
    EXPECT_EQ(listeners.portsMade(Kind::browser).size(), ++starts) << "no restart after " << delay << " s";
  }

  // The restart still pending applies the disabled setting, which ends the recovery.
  enable(false);
  // The next restart was due 8 seconds after the last, so it has run by now and found the server
  // disabled. The later look at 600 seconds shows that it scheduled no other.
  at(t + 60);
  manual.runUntilIdle();
  at(t + 600);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.portsMade(Kind::browser).size(), starts);
  EXPECT_EQ(status().state, BrowserState::stopped);
}

TEST_F(WebServerLifecycleTest, TwoFailuresInARowScheduleOneRestart) {
  enable(true);
  storePassword();
  run(server->applyCurrentConfig());
  ASSERT_EQ(status().state, BrowserState::running);

  listeners.browser[8080] = Script::addressInUse;
  auto* failing = listeners.current(Kind::browser);
  // Both failures are reported before the queue runs, so the server meets the second while the
  // first is still being dealt with. If each one scheduled a restart, the counts below would be
  // too high.
  failing->report(WebServerListener::State::failed, std::make_error_code(std::errc::network_down));
  failing->report(WebServerListener::State::failed, std::make_error_code(std::errc::connection_reset));
  manual.runUntilIdle();
  at(0.99);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.portsMade(Kind::browser).size(), 1u);
  at(1);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.portsMade(Kind::browser).size(), 2u);
  // The next attempt waits its own two seconds: no second restart was queued behind the first.
  at(2.99);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.portsMade(Kind::browser).size(), 2u);
  // The second restart is due at 1 + 2 = 3 seconds. A failure counted twice would have moved this
  // time as well.
  at(3);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.portsMade(Kind::browser).size(), 3u);
}

TEST_F(WebServerLifecycleTest, EventsOfAReplacedListenerAreIgnored) {
  enable(true);
  storePassword();
  // The listener on 8080 never becomes ready, so it is still starting when the port changes.
  listeners.browser[8080] = Script::silent;
  run(server->applyCurrentConfig());
  ASSERT_EQ(listeners.installed.size(), 2u);  // loopback, then the browser listener on 8080
  // A copy of the handler, which stays callable after the listener it was given to is destroyed.
  const WebServerListener::StateHandler stale = listeners.installed.back();

  enable(true, 8081);
  run(server->applyCurrentConfig());
  ASSERT_EQ(status().state, BrowserState::running);

  // Events the listener on 8080 sent before it was replaced arrive now.
  stale(WebServerListener::State::failed, std::make_error_code(std::errc::network_down));
  stale(WebServerListener::State::ready, {});
  stale(WebServerListener::State::cancelled, {});
  manual.runUntilIdle();
  const WebServerStatus now = status();
  EXPECT_EQ(now.state, BrowserState::running);
  EXPECT_EQ(now.port, 8081);
  EXPECT_EQ(now.lastError, std::nullopt);
  ASSERT_NE(listeners.current(Kind::browser), nullptr);
  EXPECT_EQ(listeners.current(Kind::browser)->port, 8081);
  // Gives a restart scheduled by a stale event time to run; the list would then hold a third port.
  at(120);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.portsMade(Kind::browser), (std::vector<std::uint16_t>{8080, 8081}));
}

TEST_F(WebServerLifecycleTest, AServingLoopbackListenerThatStopsOnItsOwnIsRestarted) {
  const std::string canceled = std::make_error_code(std::errc::operation_canceled).message();
  const std::string down = std::make_error_code(std::errc::network_down).message();
  struct Case {
    WebServerListener::State event;
    std::error_code error;
    std::string shownWhileRestarting;
  };
  // All three events mean that the listener no longer serves, waiting included. A cancelled event
  // carries no error, so the status shows the text for a cancelled operation in its place.
  const std::vector<Case> cases = {
      {WebServerListener::State::failed, std::make_error_code(std::errc::network_down), down},
      {WebServerListener::State::waiting, std::make_error_code(std::errc::network_down), down},
      {WebServerListener::State::cancelled, {}, canceled},
  };
  double t = 0;
  for (const Case& c : cases) {
    run(server->ensureLocalAPIServerRunning());
    ASSERT_EQ(status().localAPI.state, LocalState::running);
    const std::size_t made = listeners.made.size();
    listeners.current(Kind::loopback)->report(c.event, c.error);
    manual.runUntilIdle();
    const WebServerStatus now = status();
    EXPECT_EQ(now.localAPI.state, LocalState::restarting) << static_cast<int>(c.event);
    EXPECT_EQ(now.localAPI.lastError, c.shownWhileRestarting);
    // The count is 1 in every round, since the recovery at the end of the round before has set it
    // back. That is also why one second is enough each time.
    EXPECT_EQ(now.localAPI.restartAttempt, 1);
    // The remembered port stays: only an address in use makes the scan start afresh.
    EXPECT_EQ(defaults.integer(WebServer::kLocalAPIPortKey), 18765);
    t += 1;
    at(t);
    manual.runUntilIdle();
    EXPECT_EQ(listeners.made.size(), made + 1);
    EXPECT_EQ(status().localAPI.state, LocalState::running);
  }
}

TEST_F(WebServerLifecycleTest, AWakeLeavesARunningListenerAloneAndStartsAFailedOneAgain) {
  enable(true);
  storePassword();
  run(server->applyCurrentConfig());
  // A copy of the whole record, so that the comparison after the wake finds a new listener of
  // either kind.
  const auto before = listeners.made;
  run(server->reconcileAfterWake());
  at(1);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.made, before);
  EXPECT_EQ(status().state, BrowserState::running);

  // A listener that failed at its first start is not retried by itself, but a wake starts it again.
  enable(true, 8081);
  listeners.browser[8081] = Script::addressInUse;
  run(server->applyCurrentConfig());
  ASSERT_EQ(status().state, BrowserState::failed);
  // The port has become free meanwhile. The wake has to use that at once, without waiting for a
  // timer.
  listeners.browser[8081] = Script::ready;
  run(server->reconcileAfterWake());
  EXPECT_EQ(status().state, BrowserState::running);
  EXPECT_EQ(status().port, 8081);
  const std::size_t afterWake = listeners.made.size();
  // A wake that both started the listener and left a delayed restart behind would make another one
  // in this time.
  at(2);
  manual.runUntilIdle();
  EXPECT_EQ(listeners.made.size(), afterWake);
}

TEST_F(WebServerLifecycleTest, EqualStatusKeysPostOneNotice) {
  run(server->ensureLocalAPIServerRunning());
  manual.runUntilIdle();
  const int afterLaunch = noticeCount;
  EXPECT_GE(afterLaunch, 1);
  // Disabled twice: the browser listener was stopped already, so neither stop changes the key.
  enable(false);
  run(server->applyCurrentConfig());
  run(server->applyCurrentConfig());
  manual.runUntilIdle();
  EXPECT_EQ(noticeCount, afterLaunch);

  enable(true);
  storePassword();
  run(server->applyCurrentConfig());
  manual.runUntilIdle();
  const int afterStart = noticeCount;
  // A start may pass through several states, each with its own notice, so only an increase is
  // asked for.
  EXPECT_GT(afterStart, afterLaunch);
  run(server->applyCurrentConfig());
  manual.runUntilIdle();
  EXPECT_EQ(noticeCount, afterStart);
}

TEST(WebServerRestartDelay, DoublesFromOneSecondUpToThirty) {
  // The delay is 2 to the power of attempt - 1: attempt 5 gives 16, and attempt 6 would give 32
  // but is held at 30. Attempt 1000 is there because plain doubling would overflow long before it.
  const std::vector<std::pair<std::int64_t, double>> cases = {{1, 1},  {2, 2},  {3, 4},  {4, 8},
                                                              {5, 16}, {6, 30}, {7, 30}, {1000, 30}};
  for (const auto& [attempt, seconds] : cases) {
    EXPECT_EQ(WebServer::restartDelay(attempt, 0),
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)))
        << attempt;
  }
  // The random part is added after the upper bound is applied, so the wait can exceed 30 seconds:
  // 30 + 0.3 = 30.3.
  EXPECT_EQ(WebServer::restartDelay(6, 0.3),
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(30.3)));
}

TEST(WebServerStatusValues, StatesReadBackFromTheirTexts) {
  for (const auto state :
       {BrowserState::stopped, BrowserState::starting, BrowserState::running, BrowserState::failed}) {
    EXPECT_EQ(webServerStateFromRawValue(rawValue(state)), state);
  }
  for (const auto state : {LocalState::stopped, LocalState::starting, LocalState::running,
                           LocalState::restarting, LocalState::failed}) {
    EXPECT_EQ(localAPIStateFromRawValue(rawValue(state)), state);
  }
  EXPECT_EQ(rawValue(LocalState::restarting), "restarting");
  // Restarting is a state of the loopback listener alone, so the browser listener's reader must
  // not accept it.
  EXPECT_EQ(webServerStateFromRawValue("restarting"), std::nullopt);
  // The texts are matched by exact case.
  EXPECT_EQ(localAPIStateFromRawValue("Running"), std::nullopt);
}

// ---- the real loopback listener ----

// A socket of the test's own on 127.0.0.1, holding a port no one else uses.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As the server's own listener binds: a port that only closed connections still name (a busy
    // parallel run leaves many in TIME_WAIT) is free for it, and so for the probe.
    const int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // Listening is part of holding the port: with SO_REUSEADDR set on both, Linux lets a second
    // socket bind a port whose first holder is bound but not listening.
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 4) == 0;
    // With port 0 the kernel picks a port, so the real number has to be read back from the socket.
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    // The descriptor is reset after closing, so the destructor does not close it again after an
    // explicit release, when the number may already belong to another socket.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

class WebServerRealListenerTest : public testing::Test, protected WebServerLifecycleWorld {
 protected:
  void SetUp() override {
    // Two neighbouring ports: the first held by the test, the second free for the server. They are
    // sought below the kernel's ephemeral range (32768 and up by default) first: on a busy machine
    // (a load test beside the run) client connections take their local ports from that range and
    // can hold nearly every pair of it. The process id spreads parallel test processes apart.
    const int spread = static_cast<int>(::getpid() % 4999);
    // The first fifty tries take even ports from 20000 to 31998, so that the neighbour stays below
    // 32768 too. With a spread of 0 the second try gives 20000 + 101 * 2 = 20202. The last ten
    // pass 0 and let the kernel choose.
    for (int tries = 0; tries < 60 && !held_; ++tries) {
      const auto wanted =
          tries < 50 ? static_cast<std::uint16_t>(20000 + (spread + tries * 101) % 6000 * 2) : 0;
      auto first = std::make_unique<HeldPort>(wanted);
      // After 65535 there is no neighbour: adding 1 would wrap to 0, which asks for any port.
      if (!first->bound() || first->port() >= 65535) continue;
      HeldPort probe(static_cast<std::uint16_t>(first->port() + 1));
      if (!probe.bound()) continue;
      // The probe has shown that the second port can be taken and now gives it up for the server,
      // while the first stays held for the whole test.
      probe.release();
      held_ = std::move(first);
    }
    ASSERT_TRUE(held_);
    makeLifecycleServer(tcpWebServerListenerFactory(asio::ip::make_address("127.0.0.1"), clock),
                        held_->port(), static_cast<std::uint16_t>(held_->port() + 1));
  }
  void TearDown() override {
    server.reset();
    manual.runUntilIdle();
  }

  // Returns what arrived until the server closed the connection, so it suits requests after whose
  // answer the server closes. Driving the executor meanwhile is what lets the server work at all.
  std::string exchange(std::uint16_t port, const std::string& bytes) {
    RawTcpClient client("127.0.0.1", port);
    client.send(bytes);
    EXPECT_TRUE(driveUntil(manual, [&] { return client.closed(); }));
    return client.received();
  }

  std::unique_ptr<HeldPort> held_;
};

TEST_F(WebServerRealListenerTest, TheLoopbackAPIAnswersOnTheFirstFreePortOfTheRange) {
  // The line about the port passed over is printed at information level, so the full log level is
  // needed to see it.
  const testing_support::ScopedLogLevel everything(LogLevel::full);
  const std::vector<std::string> printed = testing_support::printedLines(
      [&] { testing_support::driveToEnd(manual, manual.executor(), server->applyCurrentConfig()); });
  const WebServerStatus now = status();
  ASSERT_EQ(now.localAPI.state, LocalState::running) << now.localAPI.lastError.value_or("");
  const std::uint16_t port = held_->port() + 1;
  // Passing a taken port on to the next is the scan's ordinary course, not a failure of the server.
  for (const std::string& line : printed)
    EXPECT_EQ(line.find("Local API server failed"), std::string::npos) << line;
  const std::string passedOn = "Local API server port " + std::to_string(held_->port()) + " unavailable";
  // The sign in the second condition is the information mark: the line has to be present and must
  // not be printed as an error.
  EXPECT_TRUE(std::any_of(printed.begin(), printed.end(), [&](const std::string& line) {
    return line.find(passedOn) != std::string::npos && line.find("\u2139") != std::string::npos;
  })) << testing::PrintToString(printed);
  EXPECT_EQ(now.localAPI.port, port);
  EXPECT_EQ(defaults.integer(WebServer::kLocalAPIPortKey), port);

  const std::string health = exchange(port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_TRUE(health.ends_with(R"j({"appVersion":"1.2 (45)","ok":true})j")) << health;

  // Clients that resolve "localhost" to ::1 reach it too, where the host has IPv6 loopback.
  std::unique_ptr<RawTcpClient> v6;
  // The client throws where ::1 cannot be reached. The IPv4 checks above have run by then, and a
  // failure among them still counts in spite of the skip.
  try {
    v6 = std::make_unique<RawTcpClient>("::1", port);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  v6->send("GET /api/health HTTP/1.1\r\nHost: [::1]\r\n\r\n");
  ASSERT_TRUE(driveUntil(manual, [&] { return v6->closed(); }));
  EXPECT_TRUE(v6->received().starts_with("HTTP/1.1 200 OK\r\n")) << v6->received();
}

TEST_F(WebServerRealListenerTest, TheConnectionBeyondTheLimitIsClosedUnansweredAndTheOthersAreServed) {
  testing_support::driveToEnd(manual, manual.executor(), server->ensureLocalAPIServerRunning());
  const std::uint16_t port = held_->port() + 1;
  ASSERT_EQ(status().localAPI.port, port);

  // These clients send nothing, so each one keeps its place while the server waits for a request.
  // Together they fill the limit exactly.
  std::vector<std::unique_ptr<RawTcpClient>> open;
  for (std::size_t i = 0; i < kWebServerMaxOpenConnections; ++i) {
    open.push_back(std::make_unique<RawTcpClient>("127.0.0.1", port));
  }
  // Every one of them has reached a connection handler before the next arrives.
  manual.runUntilIdle();
  RawTcpClient extra("127.0.0.1", port);
  ASSERT_TRUE(driveUntil(manual, [&] { return extra.closed(); }));
  // The connection is closed without a byte, not even an error answer.
  EXPECT_EQ(extra.received(), "");

  // The connections within the limit must not suffer from the refused one: the oldest sends its
  // request only now and is answered in full.
  open.front()->send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(driveUntil(manual, [&] { return open.front()->closed(); }));
  EXPECT_TRUE(open.front()->received().starts_with("HTTP/1.1 200 OK\r\n")) << open.front()->received();
  // Its connection has gone, so a new one is served again.
  manual.runUntilIdle();
  // The answered connection has given its place back, so the count goes down as well as up.
  // Otherwise the server would stop answering for good once the limit had been reached.
  const std::string again = exchange(port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK\r\n")) << again;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
