// The server's two listeners: the configuration applied, the loopback port scan, the browser
// listener, their state events, restarts with back-off, Bonjour, and the status with its notice.
// Everything here runs on the server's queue; the listeners report on the listener queue and each
// report is carried over to the queue, where the listener generations drop those of replaced
// listeners.
#include "web/server/WebServer.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/secrets/KeyringLockedText.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/TcpConnection.h"
#include "platform/TcpPeerOwner.h"
#include "platform/UserDefaults.h"
#include "web/http/HTTPConnectionHandler.h"
#include "web/server/WebServerClientAddresses.h"
#include "web/server/WebServerHandedOffConnections.h"
#include "web/server/WebServerPendingTimer.h"

namespace quorvel {

using LocalState = WebServerStatus::LocalAPIStatus::State;

namespace {

std::exception_ptr lifecycleCancellationError() {
  return std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled)));
}

// What the settings pane and the status bar's indicator show of a browser listener that failed: a
// port another program holds is named, so that the user can choose another; any other failure is
// the logged text.
// asio reports the system's errors in a category of its own, which std::errc does not match.
bool isAddressInUse(const std::error_code& error) {
  return error == std::errc::address_in_use || error == asio::error::address_in_use;
}

std::string browserListenerErrorText(const std::string& logged, std::error_code error, std::uint16_t port) {
  if (isAddressInUse(error))
    return "Port " + std::to_string(port) + " is already in use by another program. Choose another port.";
  return logged;
}

std::string localRangeText(std::uint16_t first, std::uint16_t last) {
  return "Failed to start local API server (ports " + std::to_string(first) + "-" + std::to_string(last) +
         ").";
}

}  // namespace

std::chrono::nanoseconds WebListenerSettings::restartDelay(std::int64_t attempt, double jitterSeconds) {
  const std::int64_t exponent = std::max<std::int64_t>(attempt, 1) - 1;
  const double base = exponent >= 5 ? 30.0 : std::min(30.0, static_cast<double>(std::int64_t{1} << exponent));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(base + std::max(0.0, jitterSeconds)));
}

double WebServer::restartJitter() {
  if (restartJitter_) return restartJitter_();
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 0.3)(generator);
}

std::uint64_t WebServer::nextGeneration(std::atomic<std::uint64_t>& generation) {
  if (generation.load() == std::numeric_limits<std::uint64_t>::max()) {
    platform::fatalError("Web server listener generation overflowed.");
  }
  return ++generation;
}

std::unique_ptr<WebServer::PendingTimer> WebServer::startTimer(std::chrono::nanoseconds delay,
                                                               std::function<void()> job) {
  auto pending = std::make_unique<PendingTimer>();
  pending->timer = clock_->makeTimer(queue_->executor());
  pending->timer->expiresAfter(delay);
  pending->timer->asyncWait(
      [armed = pending->armed, weak = std::weak_ptr(liveness_), job = std::move(job)](std::error_code error) {
        if (error || !*armed || platform::aliveObject(weak) == nullptr) return;
        job();
      });
  return pending;
}

// ---- status and notices ----

asio::awaitable<WebServerStatus> WebServer::status() {
  auto onQueue = [this] { return statusOnQueue(); };
  co_return co_await platform::runOn(*queue_, std::move(onQueue));
}

WebServerStatus WebServer::statusOnQueue() const {
  const WebServerIPv4Addresses addresses = listIPv4Addresses();
  WebServerStatus status;
  status.state = state_;
  status.port = activePort_;
  status.localIPv4Addresses = addresses.local;
  status.tailscaleIPv4Addresses = addresses.tailscale;
  status.lastError = lastError_;
  status.localAPI.state = localAPIState_;
  status.localAPI.port = localActivePort_;
  status.localAPI.lastError = localLastError_;
  status.localAPI.restartAttempt = localRestartAttempt_;
  return status;
}

void WebServer::setLocalAPIStatus(LocalState state, std::optional<std::uint16_t> port,
                                  std::optional<std::string> error) {
  localAPIState_ = state;
  localActivePort_ = port;
  localLastError_ = std::move(error);
}

void WebServer::notifyStatusChanged() {
  StatusNotificationKey key{state_,         activePort_,      lastError_,
                            localAPIState_, localActivePort_, localLastError_};
  if (lastNotifiedStatusKey_ && *lastNotifiedStatusKey_ == key) return;
  lastNotifiedStatusKey_ = std::move(key);
  // Posted in order on the main queue: observers then read status() afresh.
  mainQueue().post([center = notificationCenter_] { center->post(quorvelWebServerStatusDidChange); });
}

// ---- entry points ----

asio::awaitable<void> WebServer::applyCurrentConfig() {
  auto body = [](WebServer* self) -> asio::awaitable<void> {
    co_await self->ensureLocalOnQueue();
    co_await self->applyOnQueue(WebServerConfig::load(*self->defaults_), false);
  };
  co_await platform::awaitOn(queue_->executor(), body(this));
}

asio::awaitable<void> WebServer::apply(WebServerConfig config, bool preservingBrowserRecovery) {
  co_await platform::awaitOn(queue_->executor(), applyOnQueue(config, preservingBrowserRecovery));
}

asio::awaitable<void> WebServer::ensureLocalAPIServerRunning() {
  co_await platform::awaitOn(queue_->executor(), ensureLocalOnQueue());
}

asio::awaitable<void> WebServer::reconcileAfterWake() {
  auto body = [](WebServer* self) -> asio::awaitable<void> {
    co_await self->ensureLocalOnQueue();
    co_await self->applyOnQueue(WebServerConfig::load(*self->defaults_), true);
    // A second pass a second later catches a network that came up late; nothing keeps it.
    auto secondPass = [](std::weak_ptr<WebServer*> weak, platform::Clock* clock,
                         asio::any_io_executor executor) -> asio::awaitable<void> {
      co_await clock->sleep(executor, std::chrono::seconds(1));
      WebServer* server = platform::aliveObject(weak);
      if (server == nullptr) co_return;
      co_await server->ensureLocalOnQueue();
      if ((server = platform::aliveObject(weak)) == nullptr) co_return;
      co_await server->applyOnQueue(WebServerConfig::load(*server->defaults_), true);
    };
    // Kept for stop(), which must not see it start a listener again after it.
    std::erase_if(self->wakeSecondPasses_,
                  [](const platform::TaskHandle& pass) { return pass.isFinished(); });
    self->wakeSecondPasses_.push_back(platform::coSpawn(
        *self->queue_, secondPass(std::weak_ptr(self->liveness_), self->clock_, self->queue_->executor())));
  };
  co_await platform::awaitOn(queue_->executor(), body(this));
}

asio::awaitable<void> WebServer::stop() {
  struct Stopped {
    std::vector<platform::TaskHandle> secondPasses;
    platform::SerialQueue* listeners = nullptr;  // none when no listener was ever made
    platform::MainQueue* main = nullptr;
  };
  auto onQueue = [this] {
    stopLocalInternal(true, true);
    stopInternal(true, false);
    for (const platform::TaskHandle& pass : wakeSecondPasses_) pass.cancel();
    return Stopped{std::exchange(wakeSecondPasses_, {}), listenerQueue_, &mainQueue()};
  };
  const Stopped stopped = co_await platform::runOn(*queue_, std::move(onQueue));
  for (const platform::TaskHandle& pass : stopped.secondPasses) co_await pass.completion();

  if (stopped.listeners != nullptr) {
    // A connection a listener reported just before its handler was removed is handed off by the
    // job of the listener queue that reported it: behind this hop every connection of the stopped
    // listeners has reached a handler.
    auto nothing = [] {};
    co_await platform::runOn(*stopped.listeners, nothing);
    auto closeAll = [connections = connections_] {
      for (const std::weak_ptr<HTTPConnectionHandler>& weak : connections->handlers) {
        if (const auto handler = weak.lock()) handler->close();
      }
    };
    co_await platform::runOn(*stopped.listeners, std::move(closeAll));
  }
  // With the handlers gone, every request task has ended: nothing reaches the server through a
  // connection any more, and no request posts an event or a job of the chat any more.
  co_await connections_->work.drained();
  co_await routeEvents_.drained();
  // The notices and Bonjour jobs posted so far have run: they read the notification centre and
  // the advertiser, which the owner may take down next.
  auto posted = [] {};
  co_await platform::runOn(stopped.main->executor(), posted);
}

asio::awaitable<void> WebServer::applyOnQueue(WebServerConfig config, bool preservingBrowserRecovery) {
  if (!config.enabled) {
    // The last error stays for the settings pane to show.
    stopInternal(false, false);
    co_return;
  }
  // The keychain is read off the queue, which meanwhile keeps serving requests.
  auto loadHash = [store = passwordStore_] { return store->readPasswordHash(); };
  const WebServerPasswordStore::HashRead password =
      co_await platform::runOn(passwordCheckExecutor_, std::move(loadHash));
  if (!password.hash) {
    stopInternal(false, false);
    state_ = WebServerStatus::State::failed;
    activePort_.reset();
    // A password the keyring keeps back is no password missing: the user would set one again.
    lastError_ = password.keyringRefused
                     ? keyringLockedReadText("the server password", "turn the web server off and on again")
                     : std::string("Server password is not set.");
    notifyStatusChanged();
    co_return;
  }
  if (listener_ && activePort_ && *activePort_ == config.port) {
    // The listener and its sessions stay.
    notifyStatusChanged();
    co_return;
  }
  stopInternal(false, preservingBrowserRecovery);
  try {
    start(config.port);
  } catch (const std::exception& error) {
    state_ = WebServerStatus::State::failed;
    activePort_.reset();
    lastError_ = std::string("Failed to start server: ") + error.what();
    notifyStatusChanged();
  }
}

void WebServer::stopInternal(bool clearError, bool preservingBrowserRecovery) {
  listenerIntentionalStop_ = true;
  if (!preservingBrowserRecovery) {
    listenerRestartTask_.reset();
    listenerRestartAttempt_ = 0;
    listenerRecoveryActive_ = false;
  }
  if (clearError) lastError_.reset();
  endAllSessionsOnQueue();
  if (listener_) {
    // Handlers first, so no event of it arrives afterwards. Connections already accepted finish
    // their one request.
    listener_->setStateHandler({});
    listener_->setNewConnectionHandler({});
    listener_->cancel();
    listener_.reset();
  }
  activePort_.reset();
  state_ = WebServerStatus::State::stopped;
  listenerHasReachedReady_ = false;
  stopBonjour();
  notifyStatusChanged();
}

void WebServer::stopLocalInternal(bool markStopped, bool intentional) {
  localIntentionalStop_ = intentional;
  localStartTimeoutTask_.reset();
  localRestartTask_.reset();
  if (localStartWaiter_) {
    LocalStartWaiter waiter = std::move(*localStartWaiter_);
    localStartWaiter_.reset();
    waiter.complete(lifecycleCancellationError());
  }
  if (localListener_) {
    localListener_->setStateHandler({});
    localListener_->setNewConnectionHandler({});
    localListener_->cancel();
    localListener_.reset();
  }
  localActivePort_.reset();
  localListenerHasReachedReady_ = false;
  if (markStopped) {
    localRestartAttempt_ = 0;
    setLocalAPIStatus(LocalState::stopped, std::nullopt, std::nullopt);
    notifyStatusChanged();
  }
}

// ---- listeners ----

std::unique_ptr<WebServerListener> WebServer::makeListener(WebServerListenerKind kind, std::uint16_t port,
                                                           std::uint64_t generation) {
  std::unique_ptr<WebServerListener> listener = listenerFactory_(kind, port, listenerQueue());
  const std::weak_ptr<WebServer*> weak = liveness_;
  listener->setStateHandler(
      [weak, kind, port, generation](WebServerListener::State state, std::error_code error) {
        WebServer* server = platform::aliveObject(weak);
        if (server == nullptr) return;
        server->queue_->post([weak, kind, port, generation, state, error] {
          WebServer* alive = platform::aliveObject(weak);
          if (alive == nullptr) return;
          if (kind == WebServerListenerKind::browser) {
            alive->handleListenerState(state, error, generation, port);
          } else {
            alive->handleLocalListenerState(state, error, generation, port);
          }
        });
      });
  // Taken where the listener reports it: a connection costs no hop to the server's queue and back.
  listener->setNewConnectionHandler(
      [weak, kind, generation](std::shared_ptr<platform::TcpConnection> connection) {
        WebServer* server = platform::aliveObject(weak);
        if (server == nullptr) return;  // dropping it closes it
        server->accept(std::move(connection), kind, generation);
      });
  return listener;
}

asio::awaitable<void> WebServer::ensureLocalOnQueue() {
  if (localListener_ || localEnsureInProgress_) co_return;
  localIntentionalStop_ = false;
  localEnsureInProgress_ = true;
  if (localAPIState_ != LocalState::restarting) {
    setLocalAPIStatus(LocalState::starting, std::nullopt, std::nullopt);
    notifyStatusChanged();
  }
  std::vector<std::uint16_t> ports;
  for (std::uint32_t port = localPortFirst_; port <= localPortLast_; ++port) {
    ports.push_back(static_cast<std::uint16_t>(port));
  }
  const std::int64_t remembered = defaults_->integer(kLocalAPIPortKey);
  if (remembered >= localPortFirst_ && remembered <= localPortLast_) {
    const auto found = std::find(ports.begin(), ports.end(), static_cast<std::uint16_t>(remembered));
    std::rotate(ports.begin(), found, found + 1);
  }
  bool started = false;
  for (const std::uint16_t port : ports) {
    try {
      co_await startLocalAPI(port);
      started = true;
      break;
    } catch (const std::exception&) {
      // The next port; nothing of this one is kept.
    }
    // stop() at quit cancelled the attempt: the scan ends there instead of starting the
    // listener again on the next port.
    if (localIntentionalStop_) {
      localEnsureInProgress_ = false;
      co_return;
    }
  }
  if (!started) {
    const std::string text = localRangeText(localPortFirst_, localPortLast_);
    LogError(text, LogCategory::error);
    if (localAPIState_ != LocalState::restarting) {
      setLocalAPIStatus(LocalState::failed, std::nullopt, text);
      notifyStatusChanged();
    }
    scheduleLocalRestartIfNeeded({}, text);
  }
  localEnsureInProgress_ = false;
}

asio::awaitable<void> WebServer::startLocalAPI(std::uint16_t port) {
  const std::uint64_t generation = nextGeneration(localListenerGeneration_);
  if (port == 0) throw std::runtime_error("Invalid local API port " + std::to_string(port) + ".");
  localListener_ = makeListener(WebServerListenerKind::loopback, port, generation);
  localActivePort_.reset();
  localListenerHasReachedReady_ = false;
  if (localAPIState_ != LocalState::restarting) {
    setLocalAPIStatus(LocalState::starting, std::nullopt, std::nullopt);
    notifyStatusChanged();
  }
  localStartTimeoutTask_ = startTimer(localStartTimeout, [this, generation] {
    failLocalStartIfNeeded(generation,
                           std::make_exception_ptr(std::runtime_error("Local API server start timed out.")));
  });
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [this, generation](auto handler) {
        localStartWaiter_ =
            LocalStartWaiter{generation, platform::resumptionOf<std::exception_ptr>(std::move(handler))};
        localListener_->start();
      },
      asio::use_awaitable);
}

void WebServer::failLocalStartIfNeeded(std::uint64_t generation, std::exception_ptr error) {
  if (!localStartWaiter_ || localStartWaiter_->generation != generation) return;
  LocalStartWaiter waiter = std::move(*localStartWaiter_);
  localStartWaiter_.reset();
  stopLocalInternal(false, false);
  waiter.complete(std::move(error));
}

void WebServer::handleLocalListenerState(WebServerListener::State state, std::error_code error,
                                         std::uint64_t generation, std::uint16_t port) {
  if (generation != localListenerGeneration_) return;
  const bool waiterIsThis = localStartWaiter_ && localStartWaiter_->generation == generation;
  switch (state) {
    case WebServerListener::State::setup:
      return;
    case WebServerListener::State::ready: {
      localListenerHasReachedReady_ = true;
      localRestartAttempt_ = 0;
      setLocalAPIStatus(LocalState::running, port, std::nullopt);
      notifyStatusChanged();
      defaults_->setInteger(kLocalAPIPortKey, port);
      Log("Local API server running on 127.0.0.1:" + std::to_string(port) + ".", LogCategory::startup);
      if (waiterIsThis) {
        LocalStartWaiter waiter = std::move(*localStartWaiter_);
        localStartWaiter_.reset();
        localStartTimeoutTask_.reset();
        waiter.complete(nullptr);
      }
      return;
    }
    case WebServerListener::State::waiting: {
      if (waiterIsThis) {
        failLocalStartIfNeeded(generation, std::make_exception_ptr(std::system_error(error)));
        return;
      }
      const std::string message = "Local API server waiting: " + error.message();
      LogError(message, LogCategory::error);
      if (localListenerHasReachedReady_) recoverLocalListenerAfterReadyFailure(port, message, error);
      return;
    }
    case WebServerListener::State::failed: {
      if (waiterIsThis) {
        // The scan passes the port on to the next one of its range (a second instance finds the
        // first port taken): only a scan that finds no port at all is the server's failure.
        LogInfo("Local API server port " + std::to_string(port) + " unavailable: " + error.message(),
                LogCategory::startup);
        failLocalStartIfNeeded(generation, std::make_exception_ptr(std::system_error(error)));
        return;
      }
      const std::string message = "Local API server failed: " + error.message();
      LogError(message, LogCategory::error);
      recoverLocalListenerAfterReadyFailure(port, message, error);
      return;
    }
    case WebServerListener::State::cancelled: {
      localListener_.reset();
      localActivePort_.reset();
      localListenerHasReachedReady_ = false;
      if (localIntentionalStop_) return;
      setLocalAPIStatus(LocalState::failed, std::nullopt, "Local API server cancelled.");
      notifyStatusChanged();
      const std::error_code cancelled = std::make_error_code(std::errc::operation_canceled);
      scheduleLocalRestartIfNeeded(cancelled, cancelled.message());
      return;
    }
  }
}

void WebServer::recoverLocalListenerAfterReadyFailure(std::uint16_t port, std::string message,
                                                      std::error_code reason) {
  if (localListener_) {
    localListener_->setStateHandler({});
    localListener_->setNewConnectionHandler({});
    localListener_->cancel();
    localListener_.reset();
  }
  localListenerHasReachedReady_ = false;
  setLocalAPIStatus(LocalState::failed, port, std::move(message));
  notifyStatusChanged();
  scheduleLocalRestartIfNeeded(reason, reason.message());
}

void WebServer::scheduleLocalRestartIfNeeded(std::error_code reason, std::string description) {
  if (localRestartTask_) return;
  // The remembered port is taken: the next scan starts at the front of the range.
  if (isAddressInUse(reason)) defaults_->remove(kLocalAPIPortKey);
  const std::int64_t attempt = ++localRestartAttempt_;
  setLocalAPIStatus(LocalState::restarting, std::nullopt, std::move(description));
  notifyStatusChanged();
  localRestartTask_ = startTimer(restartDelay(attempt, restartJitter()), [this] {
    localRestartTask_.reset();
    platform::coSpawn(*queue_, ensureLocalOnQueue());
  });
}

void WebServer::start(std::uint16_t port) {
  const std::uint64_t generation = nextGeneration(listenerGeneration_);
  if (port == 0) throw std::runtime_error("Invalid port " + std::to_string(port) + ".");
  listener_ = makeListener(WebServerListenerKind::browser, port, generation);
  activePort_ = port;
  lastError_.reset();
  state_ = WebServerStatus::State::starting;
  listenerHasReachedReady_ = false;
  listenerIntentionalStop_ = false;
  notifyStatusChanged();
  listener_->start();
}

void WebServer::handleListenerState(WebServerListener::State state, std::error_code error,
                                    std::uint64_t generation, std::uint16_t port) {
  if (generation != listenerGeneration_) return;
  const bool firstStart = !listenerHasReachedReady_ && !listenerRecoveryActive_;
  switch (state) {
    case WebServerListener::State::setup:
      return;
    case WebServerListener::State::ready:
      listenerHasReachedReady_ = true;
      listenerRestartAttempt_ = 0;
      listenerRecoveryActive_ = false;
      startBonjour(port);
      state_ = WebServerStatus::State::running;
      activePort_ = port;
      lastError_.reset();
      Log("Server running on port " + std::to_string(port) + ".", LogCategory::startup);
      notifyStatusChanged();
      return;
    case WebServerListener::State::waiting:
    case WebServerListener::State::failed: {
      const bool waiting = state == WebServerListener::State::waiting;
      const std::string message =
          std::string(waiting ? "Server waiting: " : "Server failed: ") + error.message();
      if (!firstStart) {
        recoverBrowserListenerAfterReadyFailure(port, message, error);
        return;
      }
      // A first start that never became ready: no retry until the next apply.
      stopBonjour();
      if (listener_) {
        listener_->cancel();
        listener_.reset();
      }
      listenerHasReachedReady_ = false;
      state_ = WebServerStatus::State::failed;
      activePort_ = port;
      lastError_ = browserListenerErrorText(message, error, port);
      if (!waiting) LogError(message, LogCategory::error);
      notifyStatusChanged();
      return;
    }
    case WebServerListener::State::cancelled:
      stopBonjour();
      listener_.reset();
      listenerHasReachedReady_ = false;
      if (listenerIntentionalStop_) return;
      if (state_ != WebServerStatus::State::failed) {
        state_ = WebServerStatus::State::stopped;
        activePort_.reset();
      }
      notifyStatusChanged();
      return;
  }
}

void WebServer::recoverBrowserListenerAfterReadyFailure(std::uint16_t port, std::string message,
                                                        std::error_code reason) {
  stopBonjour();
  if (listener_) {
    listener_->setStateHandler({});
    listener_->setNewConnectionHandler({});
    listener_->cancel();
    listener_.reset();
  }
  listenerHasReachedReady_ = false;
  state_ = WebServerStatus::State::failed;
  activePort_ = port;
  lastError_ = browserListenerErrorText(message, reason, port);
  LogError(message, LogCategory::error);
  notifyStatusChanged();
  listenerRecoveryActive_ = true;
  scheduleBrowserRestartIfNeeded(reason);
}

void WebServer::scheduleBrowserRestartIfNeeded(std::error_code /*reason*/) {
  if (listenerRestartTask_) return;
  if (!WebServerConfig::load(*defaults_).enabled) return;
  const std::int64_t attempt = ++listenerRestartAttempt_;
  listenerRestartTask_ = startTimer(restartDelay(attempt, restartJitter()), [this] {
    listenerRestartTask_.reset();
    auto restart = [](std::weak_ptr<WebServer*> weak) -> asio::awaitable<void> {
      WebServer* server = platform::aliveObject(weak);
      if (server == nullptr) co_return;
      co_await server->applyOnQueue(WebServerConfig::load(*server->defaults_), true);
      if ((server = platform::aliveObject(weak)) == nullptr) co_return;
      server->scheduleBrowserRestartIfRecoveryStillNeeded();
    };
    platform::coSpawn(*queue_, restart(std::weak_ptr(liveness_)));
  });
}

void WebServer::scheduleBrowserRestartIfRecoveryStillNeeded() {
  if (!listenerRecoveryActive_) return;
  if (!WebServerConfig::load(*defaults_).enabled) {
    listenerRecoveryActive_ = false;
    return;
  }
  // With a listener, its own state events decide.
  if (!listener_ && state_ == WebServerStatus::State::failed) scheduleBrowserRestartIfNeeded({});
}

// ---- Bonjour ----

void WebServer::startBonjour(std::uint16_t port) {
  mainQueue().post([advertiser = &advertiser(), port] {
    advertiser->publish(std::string(kBonjourName), std::string(kBonjourType), std::string(kBonjourDomain),
                        port);
  });
}

void WebServer::stopBonjour() {
  mainQueue().post([advertiser = &advertiser()] { advertiser->withdraw(); });
}

// ---- connections ----

void WebServer::accept(std::shared_ptr<platform::TcpConnection> connection, WebServerListenerKind kind,
                       std::uint64_t generation) {
  const bool local = kind == WebServerListenerKind::loopback;
  // A listener replaced since it reported the connection hands off nothing more.
  if (generation != (local ? localListenerGeneration_ : listenerGeneration_)) {
    connection->cancel();
    return;
  }
  handOff(std::move(connection), local);
}

namespace {

// Whether the program's own user made the other end of a loopback connection, as the kernel tells
// (on the listener queue, when the connection arrives, while its client still holds it). The
// loopback API has no password: any user of the machine could otherwise read the library through
// it. When the owner cannot be told, the connection counts as another user's.
bool loopbackPeerIsOwnUser(const platform::TcpConnection& connection) {
  if (!connection.localEndpoint() || !connection.remoteEndpoint()) return false;
  try {
    const std::optional<uid_t> owner =
        platform::tcpPeerOwner(*connection.localEndpoint(), *connection.remoteEndpoint());
    return owner && *owner == ::geteuid();
  } catch (const std::system_error& error) {
    LogError(std::string("Local API could not tell who made a connection: ") + error.what(),
             LogCategory::error);
    return false;
  }
}

// The request function's work, apart from the function object, which need not outlive it. A
// loopback connection of another user is refused before any route.
asio::awaitable<HTTPHandlerResult> routeThroughWebServer(std::weak_ptr<WebServer*> weak, bool local,
                                                         bool otherUser, HTTPRequest request,
                                                         std::optional<IPAddress> client) {
  if (otherUser) co_return WebServer::localOtherUserDeniedResponse();
  WebServer* server = platform::aliveObject(weak);
  if (server == nullptr) co_return HTTPResponse::text("Server unavailable", 503, {});
  asio::awaitable<HTTPHandlerResult> routed = local
                                                  ? server->routeLocal(std::move(request), std::move(client))
                                                  : server->route(std::move(request), std::move(client));
  co_return co_await std::move(routed);
}

asio::awaitable<std::optional<HTTPResponse>> checkHeadThroughWebServer(std::weak_ptr<WebServer*> weak,
                                                                       HTTPRequest head,
                                                                       std::optional<IPAddress> client) {
  WebServer* server = platform::aliveObject(weak);
  if (server == nullptr) co_return HTTPResponse::text("Server unavailable", 503, {});
  asio::awaitable<std::optional<HTTPResponse>> checked =
      server->browserHeadAnswer(std::move(head), std::move(client));
  co_return co_await std::move(checked);
}

// The browser routes answered from memory without waiting on anything: the login page, the
// stylesheet and the health answer, the pages a browser that is not logged in loads most.
bool browserRouteAnswersAtOnce(const HTTPRequest& request) {
  return request.method == "GET" &&
         (request.path == "/login" || request.path == "/static/styles.css" || request.path == "/api/health");
}

}  // namespace

void WebServer::handOff(std::shared_ptr<platform::TcpConnection> connection, bool local) {
  const bool otherUser = local && !loopbackPeerIsOwnUser(*connection);
  // The handler holds the token through its request function, so the connection counts until the
  // handler, and with it its last request task, is gone.
  HTTPConnectionHandler::RequestFunction onRequest =
      [weak = std::weak_ptr(liveness_), local, otherUser, open = connections_->work.enter()](
          HTTPRequest request, std::optional<IPAddress> client) {
        return routeThroughWebServer(weak, local, otherUser, std::move(request), std::move(client));
      };
  // The browser listener asks for the session before it reads a body; the loopback API has none.
  HTTPConnectionHandler::HeadCheck headCheck;
  HTTPConnectionHandler::AnswersAtOnce answersAtOnce;
  // A login waiting for its password check is dropped, unchecked, when its client goes or a full
  // listener needs its place.
  HTTPConnectionHandler::Droppable droppable;
  if (!local) {
    headCheck = [weak = std::weak_ptr(liveness_)](HTTPRequest head, std::optional<IPAddress> client) {
      return checkHeadThroughWebServer(weak, std::move(head), std::move(client));
    };
    answersAtOnce = browserRouteAnswersAtOnce;
    droppable = [](const HTTPRequest& request) { return isPasswordLoginRoute(request.method, request.path); };
  }
  // Bodies read before any session is checked are kept small.
  HTTPConnectionHandler::BodyLimit bodyLimit = [](const HTTPRequest& head) {
    return maxRequestBodyBytes(head.method, head.path);
  };
  const std::shared_ptr<HTTPConnectionHandler> handler = HTTPConnectionHandler::make(
      std::move(connection), requestExecutor_, *clock_, std::move(onRequest), std::move(headCheck),
      std::move(bodyLimit), std::move(answersAtOnce), std::move(droppable), answerWriteTimeLimit_);
  std::vector<std::weak_ptr<HTTPConnectionHandler>>& handlers = connections_->handlers;
  std::erase_if(handlers, [](const auto& weak) { return weak.expired(); });
  handlers.push_back(handler);
  handler->start();
}

}  // namespace quorvel
