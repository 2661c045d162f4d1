// The two listeners of the web server behind one small interface, so that the server's start,
// restart and recovery logic can run on a scripted listener in tests. The real ones are
// TcpListeners: the loopback listener on 127.0.0.1 (and ::1 beside it when the host has it), the
// browser listener on the dual-stack any-address (0.0.0.0 when IPv6 is off) or a given address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/ip/address.hpp>

namespace quorvel {

namespace platform {
class Clock;
class SerialQueue;
class TcpConnection;
}  // namespace platform

class WebServerListener {
 public:
  // setup and waiting are states a listener may report on other systems; the TCP listeners here
  // report ready, failed (with the system's error) and cancelled.
  enum class State { setup, waiting, ready, failed, cancelled };
  using StateHandler = std::function<void(State state, std::error_code error)>;
  using NewConnectionHandler = std::function<void(std::shared_ptr<platform::TcpConnection> connection)>;

  virtual ~WebServerListener() = default;

  // Thread-safe; an empty handler removes the one installed, so nothing more reaches it.
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
  // From any thread; the handlers run on the listener queue.
  virtual void start() = 0;
  virtual void cancel() = 0;
};

enum class WebServerListenerKind { browser, loopback };

// Makes a listener for the kind on the port, its callbacks on the queue. Throws std::system_error
// when it cannot be made.
using WebServerListenerFactory = std::function<std::unique_ptr<WebServerListener>(
    WebServerListenerKind kind, std::uint16_t port, platform::SerialQueue& queue)>;

// The most connections one listener keeps open; a further one is closed at once, unanswered.
inline constexpr std::size_t kWebServerMaxOpenConnections = 128;

// The TCP listeners. browserAddress: where the browser listener binds, none for the dual-stack
// any-address. The clock spaces the connection-limit log lines.
WebServerListenerFactory tcpWebServerListenerFactory(std::optional<asio::ip::address> browserAddress,
                                                     platform::Clock& clock);

}  // namespace quorvel
