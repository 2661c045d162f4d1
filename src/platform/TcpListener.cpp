/*
 * Accepts TCP connections through a state object that outlives its listener: posted work and the
 * pending accept each hold it by shared_ptr. start() posts open(), which binds, listens, reports
 * ready and begins a chain in which each finished accept starts the next. cancel(), the destructor
 * and fatal errors all meet in end(), which takes effect once and closes the acceptor. The
 * acceptor and the ended flag need no lock because only work on the queue touches them; detached
 * and boundPort are atomic because other threads use them.
 */
#include "platform/TcpListener.h"

#include "platform/SerialQueue.h"

#include <atomic>
#include <cerrno>
#include <utility>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>

namespace quorvel::platform {

namespace detail {

struct TcpListenerState : std::enable_shared_from_this<TcpListenerState> {
  TcpListenerState(SerialQueue& queue, std::optional<asio::ip::address> address, std::uint16_t port)
      : queue(queue), acceptor(queue.executor()), address(std::move(address)), requestedPort(port) {}

  SerialQueue& queue;
  // Touched only on the queue, as are the handlers once started.
  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::ip::address> address;
  std::uint16_t requestedPort;
  TcpListener::StateHandler stateHandler;
  TcpListener::NewConnectionHandler connectionHandler;
  bool ended = false;
  // Set by the owner's destructor, from any thread: no handler runs after it.
  std::atomic<bool> detached = false;
  std::atomic<std::uint16_t> boundPort = 0;

  void open();
  void acceptNext();
  void end(TcpListener::State state, std::error_code error);
  void report(TcpListener::State state, std::error_code error) {
    if (detached) return;
    // Calls a copy, so the function object stays alive even if the stored one is replaced while it
    // runs.
    if (TcpListener::StateHandler handler = stateHandler) handler(state, error);
  }
};

namespace {

// Errors that belong to one connection that went away before it was accepted (accept(2) asks to
// retry after them); anything else, such as running out of descriptors, ends the listener.
bool isOneConnectionsError(const std::error_code& error) {
  // The errno values below mean something only in these two categories; another category may use
  // the same number for a different error.
  if (error.category() != asio::system_category() && error.category() != std::generic_category()) {
    return false;
  }
  switch (error.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
    case EPERM:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

void TcpListenerState::open() {
  // A cancel() that ran before this leaves the listener ended for good, so a later start() opens
  // nothing.
  if (ended) return;
  const bool anyAddress = !address.has_value();
  const asio::ip::tcp protocol = anyAddress || address->is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  const asio::ip::tcp::endpoint endpoint(
      anyAddress ? asio::ip::address(asio::ip::address_v6::any()) : *address, requestedPort);
  std::error_code error;
  acceptor.open(protocol, error);
  // Must come before bind(). From here the first error is kept and skips the remaining steps.
  if (!error && anyAddress) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    end(TcpListener::State::failed, error);
    return;
  }
  std::error_code ignored;
  // With requestedPort 0 the real port is known only after bind(). It is stored before the report,
  // so a ready handler can already read port().
  boundPort = acceptor.local_endpoint(ignored).port();
  report(TcpListener::State::ready, {});
  acceptNext();
}

void TcpListenerState::acceptNext() {
  if (ended) return;
  acceptor.async_accept([self = shared_from_this()](std::error_code error, asio::ip::tcp::socket socket) {
    // Closing the acceptor in end() completes the pending accept with an error; without this check
    // that would be handled as an accept failure.
    if (self->ended) return;
    if (error) {
      if (isOneConnectionsError(error)) {
        self->acceptNext();
      } else {
        self->end(TcpListener::State::failed, error);
      }
      return;
    }
    std::shared_ptr<TcpConnection> connection = TcpConnection::make(self->queue, std::move(socket));
    if (!self->detached) {
      if (TcpListener::NewConnectionHandler handler = self->connectionHandler) handler(std::move(connection));
    }
    self->acceptNext();
  });
}

void TcpListenerState::end(TcpListener::State state, std::error_code error) {
  if (ended) return;
  // Whoever comes first decides the final state: a cancel() after a failure reports nothing.
  ended = true;
  std::error_code ignored;
  acceptor.close(ignored);
  report(state, error);
}

}  // namespace detail

TcpListener::TcpListener(SerialQueue& queue, std::optional<asio::ip::address> address, std::uint16_t port)
    : state_(std::make_shared<detail::TcpListenerState>(queue, std::move(address), port)) {}

TcpListener::~TcpListener() {
  // Set before posting, so work queued ahead of end() already sees it. The posted copy of state_
  // keeps the acceptor alive until it is closed.
  state_->detached = true;
  asio::post(state_->queue.executor(), [state = state_] { state->end(State::cancelled, {}); });
}

// Stored without a lock; the post in start() is what orders this write before the queue's reads.
void TcpListener::setStateHandler(StateHandler handler) { state_->stateHandler = std::move(handler); }

void TcpListener::setNewConnectionHandler(NewConnectionHandler handler) {
  state_->connectionHandler = std::move(handler);
}

void TcpListener::start() {
  asio::post(state_->queue.executor(), [state = state_] { state->open(); });
}

void TcpListener::cancel() {
  asio::post(state_->queue.executor(), [state = state_] { state->end(State::cancelled, {}); });
}

std::uint16_t TcpListener::port() const { return state_->boundPort; }

}  // namespace quorvel::platform
