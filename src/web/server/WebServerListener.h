// The two listeners of the web server behind one small interface, so that the server's start,
// restart and recovery logic can run on a scripted listener in tests. The real ones are
// TcpListeners: the loopback listener on 127.0.0.1 (and ::1 beside it when the host has it), the
// browser listener on the dual-stack any-address (0.0.0.0 when IPv6 is off) or a given address.
#pragma once

#include <chrono>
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

// The most connections one listener keeps open. A further one makes room by closing the oldest
// connection whose request has not arrived whole, so clients that never finish a request cannot
// shut others out; a connection with bytes that have arrived and wait to be read is not among
// those, as its request may be whole already. When no such connection is left it closes the one
// whose answer's peer takes it most slowly, among those that take it more slowly than
// kWebServerSlowAnswerBytesPerSecond (so readers that barely read cannot keep others out), then
// the oldest stream its client takes up again by itself (a chat's event stream), then the newest
// connection whose request may wait long for its answer (a login waiting for or in its password
// check, see markWebServerRequestRead), so neither slow readers, streams nor logins can crowd
// others out, while requests held unfinished never push out a login already read. When every open
// connection is being answered, the new one is closed at once, unanswered. Each listener counts
// its own, so the loopback API keeps room for local clients (the MCP connector) when the browser
// listener is full.
inline constexpr std::size_t kWebServerMaxOpenConnections = 128;
// The most connections one client address keeps open on one listener; a further one from that
// address is closed at once, unanswered (it makes no room), while other addresses are still
// served. A quarter of the total, so one client cannot take them all: a browser opens six at a
// time to a host.
inline constexpr std::size_t kWebServerMaxOpenConnectionsPerAddress = 32;
// How long a new connection has to send its first byte; one that sends nothing is closed then,
// unanswered.
inline constexpr std::chrono::seconds kWebServerFirstByteTimeLimit{5};
// How long a connection has, from its first byte, to send its whole request head (request line and
// headers). Each header line does not extend it, so a client that trickles its head cannot hold a
// connection; a head still incomplete then closes the connection, unanswered.
inline constexpr std::chrono::seconds kWebServerRequestHeadTimeLimit{10};
// The slowest rate a body is read at: a request must be whole, head and body, within the head's
// limit plus its body's length at this rate, counted from its first byte (a 2 MiB body has 42 s,
// a login form 10 s). A body trickled byte by byte is closed then, unanswered.
inline constexpr std::size_t kWebServerRequestBodyMinimumBytesPerSecond = 65536;
// An answer's peer that has taken less than this many bytes for each second since the answer's
// bytes began to go is a slow reader, which a full listener may close to make room.
inline constexpr std::size_t kWebServerSlowAnswerBytesPerSecond = 65536;

// What a full listener may do with a connection whose request has been read whole.
enum class WebServerReadRequest {
  // Keeps it until it ends: its answer is on its way.
  kept,
  // Closes it to make room, oldest first, once no connection with a request still arriving is
  // left: a streamed answer that its client takes up again by itself when it ends (the browser
  // reopens a chat's event stream, which starts with the state so far), so its end costs little.
  resumedStream,
  // Closes it to make room, newest first, once neither of the above is left: a request that may
  // wait long for its answer and is dropped when its wait is cut short (a login in the line).
  closedLast,
  // Its answer's bytes are on their way (the answer is whole, or comes from a file): closed to make
  // room, slowest first, once no connection with a request still arriving is left, while its peer
  // takes the answer more slowly than kWebServerSlowAnswerBytesPerSecond; kept otherwise.
  writingAnswer,
};

// Tells the listener that admitted the connection that its request has been read whole, or that
// its streamed answer has begun. Nothing for a connection no TCP listener admitted.
void markWebServerRequestRead(const std::shared_ptr<platform::TcpConnection>& connection,
                              WebServerReadRequest read = WebServerReadRequest::kept);

// The TCP listeners. browserAddress: where the browser listener binds, none for the dual-stack
// any-address. The clock spaces the connection-limit log lines.
WebServerListenerFactory tcpWebServerListenerFactory(std::optional<asio::ip::address> browserAddress,
                                                     platform::Clock& clock);

}  // namespace quorvel
