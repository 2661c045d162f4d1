// One accepted TCP connection, over an asio socket on the io_context behind its serial queue: reads
// of a bounded size, whole writes, and its state as events, every completion and event on that
// queue. The web server's connection handler drives one per client; a TcpListener makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace quorvel::platform {

class SerialQueue;

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  // A reset, a failed read or a failed write is `failed` with its error (reported after the failed
  // operation's own completion); cancel() is `cancelled`. Each connection reports `ready` once (at
  // start()) and at most one of the other two.
  enum class State { ready, failed, cancelled };
  using StateHandler = std::function<void(State state, std::error_code error)>;
  // data: what arrived (possibly nothing). isComplete: the peer closed its sending side, so no
  // more will come. error: a failure of the read (operation_aborted after cancel()).
  using ReceiveCompletion = std::function<void(std::string data, bool isComplete, std::error_code error)>;
  using SendCompletion = std::function<void(std::error_code error)>;

  // The most one receive hands back.
  static constexpr std::size_t maximumReceiveLength = 65536;

  // socket: connected, with its executor on queue (as a listener's accepted sockets are).
  static std::shared_ptr<TcpConnection> make(SerialQueue& queue, asio::ip::tcp::socket socket);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  SerialQueue& queue() const { return queue_; }
  // The peer as the socket had it when the connection was made; none when it was already gone.
  const std::optional<asio::ip::tcp::endpoint>& remoteEndpoint() const { return remoteEndpoint_; }
  // This end's address and port, read at the same time.
  const std::optional<asio::ip::tcp::endpoint>& localEndpoint() const { return localEndpoint_; }

  // Everything below is called on the queue.

  // Replaces the state handler; an empty one removes it, so no further event reaches anyone.
  void setStateHandler(StateHandler handler);
  // Reports `ready` through a job on the queue. Receives and sends may be issued at once.
  void start();
  // One read of at least minimum (at least 1) and at most maximum (at most 65536) bytes, fewer
  // when the peer closes first. One receive at a time. The bytes leave the socket in the job that
  // hands them to the completion, so until then bytesWaiting() counts them.
  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion);
  // Writes every byte, as one operation; the completion comes once the kernel has them all or the
  // write failed.
  void send(std::string bytes, SendCompletion completion);
  // How many bytes have arrived that no receive has taken yet (0 once the socket is closed).
  std::size_t bytesWaiting() const;
  // How far the peer has taken what this connection sent, as a count that rises whenever the
  // kernel hands the peer new bytes (as far as the peer's window lets it) and whenever the peer
  // acknowledges bytes. It stands still while the peer takes nothing: a reader that stopped
  // reading, or a peer gone (bytes sent again do not count). Kept once the socket is closed.
  std::uint64_t sendProgress() const;
  // Closes the socket: pending receives and sends end with operation_aborted, and the state
  // handler hears `cancelled` unless the connection had failed already. Calling again does nothing.
  // What the kernel still holds to send goes on to the peer before the close.
  void cancel();
  // As cancel(), but the kernel drops what it still holds to send and resets the connection: for a
  // peer that takes nothing, whose unsent bytes would otherwise stay in the kernel's memory for as
  // long as the kernel keeps trying.
  void reset();

 private:
  TcpConnection(SerialQueue& queue, asio::ip::tcp::socket socket);

  void requireQueue(const char* operation) const;
  // Waits until the socket is readable, then reads what is there into data, again until it holds
  // minimum bytes (size at most).
  void receiveWhenReadable(std::string data, std::size_t minimum, std::size_t size,
                           ReceiveCompletion completion);
  // The terminal state, once: later reports are dropped.
  void reportEnd(State state, std::error_code error);
  void report(State state, std::error_code error);

  SerialQueue& queue_;
  asio::ip::tcp::socket socket_;
  std::optional<asio::ip::tcp::endpoint> remoteEndpoint_;
  std::optional<asio::ip::tcp::endpoint> localEndpoint_;
  StateHandler stateHandler_;
  // What the one receive at a time reads into, kept for the next.
  std::unique_ptr<char[]> receiveBuffer_;
  std::size_t receiveBufferSize_ = 0;
  // What the kernel took of the sends so far: the progress where the kernel tells no more.
  std::uint64_t bytesWritten_ = 0;
  mutable std::uint64_t lastProgress_ = 0;
  bool ended_ = false;
};

}  // namespace quorvel::platform
