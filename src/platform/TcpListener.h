// A TCP listener over an asio acceptor on the io_context behind its serial queue: binds with
// address reuse, listens and accepts until cancelled, handing each connection and every state
// change to its handlers on that queue. The web server's two listeners are TcpListeners.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/ip/address.hpp>

#include "platform/TcpConnection.h"

namespace quorvel::platform {

class SerialQueue;

namespace detail {
struct TcpListenerState;
}

class TcpListener {
 public:
  // `ready` once bound and listening; `failed` when binding or listening fails, or accepting
  // fails for a reason that is not one connection's; `cancelled` after cancel(). After `failed` or
  // `cancelled` the listener accepts nothing more and reports nothing more.
  enum class State { ready, failed, cancelled };
  using StateHandler = std::function<void(State state, std::error_code error)>;
  // Owns the connection from here; one that is dropped is closed.
  using NewConnectionHandler = std::function<void(std::shared_ptr<TcpConnection> connection)>;

  // address: none listens on the IPv6 any-address, where IPv4 clients arrive as IPv4-mapped IPv6
  // peers; a given address listens there alone. port 0 lets the system choose (see port()).
  // queue outlives the listener and every connection it hands out.
  TcpListener(SerialQueue& queue, std::optional<asio::ip::address> address, std::uint16_t port);
  // Cancels, without a `cancelled` event: no handler runs once the listener is gone.
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Both before start().
  void setStateHandler(StateHandler handler);
  void setNewConnectionHandler(NewConnectionHandler handler);

  // From any thread; the work and every handler run on the queue.
  void start();
  void cancel();

  // The port bound, once `ready` has been reported (0 before); thread-safe.
  std::uint16_t port() const;

 private:
  std::shared_ptr<detail::TcpListenerState> state_;
};

}  // namespace quorvel::platform
