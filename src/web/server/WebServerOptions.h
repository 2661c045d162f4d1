// What the web server is made with: its stores, clock and queues, its listeners and where they
// bind. Each null or empty member means the program's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include "core/shell/AppVersionInfo.h"
#include "web/server/WebServerListener.h"

namespace quorvel {

class WebServerPasswordStore;

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SerialQueue;
class ServiceAdvertiser;
class UserDefaults;
}  // namespace platform

struct WebServerOptions {
  WebServerPasswordStore* passwordStore = nullptr;             // WebServerPasswordStore::shared()
  platform::UserDefaults* defaults = nullptr;                  // the standard settings store
  platform::Clock* clock = nullptr;                            // Clock::system()
  platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre
  // What the server's queue runs on: the global queue when empty, or a test's manual executor.
  asio::any_io_executor queueExecutor;
  // Where the keychain is read and bcrypt runs, off the server's queue: when empty, threads of
  // their own, as many as the login queue runs checks at once.
  asio::any_io_executor passwordCheckExecutor;
  // The version the health answer names; AppVersion::current() at each answer when absent.
  std::optional<AppVersionInfo> appVersion;

  // ---- lifecycle and listeners: options ----
  // Makes both listeners: the TCP listeners when empty.
  WebServerListenerFactory listenerFactory;
  // Where the TCP browser listener binds: the dual-stack any-address when absent.
  std::optional<asio::ip::address> browserBindAddress;
  // The loopback ports scanned, first to last.
  std::uint16_t localPortFirst = 18765;
  std::uint16_t localPortLast = 18775;
  // The random part of a restart delay, in seconds (0 to 0.3 when empty).
  std::function<double()> restartJitter;
  // Bonjour for the browser listener: the program's advertiser when null.
  platform::ServiceAdvertiser* serviceAdvertiser = nullptr;
  // Where notices are posted and the advertiser is driven: MainQueue::shared() when null.
  platform::MainQueue* mainQueue = nullptr;
  // Where the listeners and connections run: a queue of its own thread when null.
  platform::SerialQueue* listenerQueue = nullptr;
  // Where request tasks run: the global queue when empty.
  asio::any_io_executor requestExecutor;
  // How long a connection's peer may take none of its answer before the connection is ended
  // (HTTPConnectionHandler::writeTimeout when absent).
  std::optional<std::chrono::nanoseconds> answerWriteTimeLimit;
  // ---- end lifecycle and listeners: options ----
};

}  // namespace quorvel
