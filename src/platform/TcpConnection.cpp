#include "platform/TcpConnection.h"

#include "platform/FatalError.h"
#include "platform/SerialQueue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace quorvel::platform {

namespace {
constexpr std::size_t kReceiveBufferSize = 16384;

// The kernel's TCP_INFO answer past the part the C library declares (the fields are only ever
// appended, and the kernel fills as much as it has and the caller asks for).
struct KernelTcpInfo {
  tcp_info known;
  std::uint64_t pacingRate;
  std::uint64_t maxPacingRate;
  std::uint64_t bytesAcked;
  std::uint64_t bytesReceived;
  std::uint32_t segmentsOut;
  std::uint32_t segmentsIn;
  std::uint32_t notSentBytes;
  std::uint32_t minimumRtt;
  std::uint32_t dataSegmentsIn;
  std::uint32_t dataSegmentsOut;
  std::uint64_t deliveryRate;
  std::uint64_t busyTime;
  std::uint64_t receiveWindowLimited;
  std::uint64_t sendBufferLimited;
  std::uint32_t delivered;
  std::uint32_t deliveredCe;
  std::uint64_t bytesSent;
  std::uint64_t bytesRetransmitted;
};
static_assert(offsetof(KernelTcpInfo, bytesAcked) == 120);
static_assert(offsetof(KernelTcpInfo, bytesSent) == 200);
static_assert(offsetof(KernelTcpInfo, bytesRetransmitted) == 208);

constexpr socklen_t kTcpInfoThrough(std::size_t offset) {
  return static_cast<socklen_t>(offset + sizeof(std::uint64_t));
}

}  // namespace

std::shared_ptr<TcpConnection> TcpConnection::make(SerialQueue& queue, asio::ip::tcp::socket socket) {
  return std::shared_ptr<TcpConnection>(new TcpConnection(queue, std::move(socket)));
}

TcpConnection::TcpConnection(SerialQueue& queue, asio::ip::tcp::socket socket)
    : queue_(queue), socket_(std::move(socket)) {
  std::error_code error;
  asio::ip::tcp::endpoint peer = socket_.remote_endpoint(error);
  if (!error) remoteEndpoint_ = peer;
  asio::ip::tcp::endpoint local = socket_.local_endpoint(error);
  if (!error) localEndpoint_ = local;
  // Reads take what is there once the socket is readable, and never wait.
  socket_.non_blocking(true, error);
}

TcpConnection::~TcpConnection() = default;

void TcpConnection::requireQueue(const char* operation) const {
  if (!queue_.isCurrent()) fatalError(std::string("TcpConnection.") + operation + " off its queue");
}

void TcpConnection::setStateHandler(StateHandler handler) {
  requireQueue("setStateHandler");
  stateHandler_ = std::move(handler);
}

void TcpConnection::start() {
  requireQueue("start");
  asio::post(queue_.executor(), [self = shared_from_this()] {
    if (!self->ended_) self->report(State::ready, {});
  });
}

void TcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
  requireQueue("receive");
  maximum = std::clamp<std::size_t>(maximum, 1, maximumReceiveLength);
  minimum = std::clamp<std::size_t>(minimum, 1, maximum);
  // Left unfilled: a request's read would otherwise clear 64 KiB, and fault in its pages, to take
  // a few hundred bytes. Only the bytes read are copied out. A read may hand back less than the
  // maximum, so the buffer holds what a head and a small body take; a larger one comes in several
  // reads. Below 64 KiB its release at the connection's end also spares the allocator a sweep of
  // its free lists.
  const std::size_t size = std::max(minimum, std::min(maximum, kReceiveBufferSize));
  if (receiveBufferSize_ < size) {
    receiveBuffer_ = std::make_unique_for_overwrite<char[]>(size);
    receiveBufferSize_ = size;
  }
  receiveWhenReadable(std::string(), minimum, size, std::move(completion));
}

void TcpConnection::receiveWhenReadable(std::string data, std::size_t minimum, std::size_t size,
                                        ReceiveCompletion completion) {
  socket_.async_wait(
      asio::socket_base::wait_read, [self = shared_from_this(), data = std::move(data), minimum, size,
                                     completion = std::move(completion)](std::error_code error) mutable {
        if (!error) {
          const std::size_t count =
              self->socket_.read_some(asio::buffer(self->receiveBuffer_.get(), size - data.size()), error);
          data.append(self->receiveBuffer_.get(), count);
          if (error == asio::error::would_block || error == asio::error::try_again) error.clear();
          if (!error && data.size() < minimum) {
            self->receiveWhenReadable(std::move(data), minimum, size, std::move(completion));
            return;
          }
        }
        if (error == asio::error::eof) {
          completion(std::move(data), true, {});
          return;
        }
        // The reader hears of its failure first, then the state handler.
        completion(std::move(data), false, error);
        if (error && error != asio::error::operation_aborted) self->reportEnd(State::failed, error);
      });
}

void TcpConnection::send(std::string bytes, SendCompletion completion) {
  requireQueue("send");
  auto buffer = std::make_shared<std::string>(std::move(bytes));
  asio::async_write(socket_, asio::buffer(buffer->data(), buffer->size()),
                    [self = shared_from_this(), buffer, completion = std::move(completion)](
                        std::error_code error, std::size_t written) {
                      self->bytesWritten_ += written;
                      completion(error);
                      if (error && error != asio::error::operation_aborted) {
                        self->reportEnd(State::failed, error);
                      }
                    });
}

std::size_t TcpConnection::bytesWaiting() const {
  requireQueue("bytesWaiting");
  std::error_code error;
  const std::size_t count = socket_.available(error);
  return error ? 0 : count;
}

std::uint64_t TcpConnection::sendProgress() const {
  requireQueue("sendProgress");
  KernelTcpInfo info{};
  socklen_t length = sizeof info;
  std::uint64_t progress = bytesWritten_;
  // asio hands out the descriptor of a non-const socket only; reading its state changes nothing.
  const int descriptor = const_cast<asio::ip::tcp::socket&>(socket_).native_handle();
  if (socket_.is_open() && ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
    if (length >= kTcpInfoThrough(offsetof(KernelTcpInfo, bytesRetransmitted))) {
      progress = info.bytesAcked + (info.bytesSent - info.bytesRetransmitted);
    } else if (length >= kTcpInfoThrough(offsetof(KernelTcpInfo, bytesAcked))) {
      progress = info.bytesAcked;
    }
  }
  // Never backwards: a closed socket keeps what it reached.
  lastProgress_ = std::max(lastProgress_, progress);
  return lastProgress_;
}

void TcpConnection::cancel() {
  requireQueue("cancel");
  if (!socket_.is_open()) return;
  std::error_code ignored;
  socket_.close(ignored);
  // Through the queue, after the aborted completions asio has already queued.
  asio::post(queue_.executor(), [self = shared_from_this()] { self->reportEnd(State::cancelled, {}); });
}

void TcpConnection::reset() {
  requireQueue("reset");
  if (!socket_.is_open()) return;
  std::error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  cancel();
}

void TcpConnection::reportEnd(State state, std::error_code error) {
  if (ended_) return;
  ended_ = true;
  report(state, error);
}

void TcpConnection::report(State state, std::error_code error) {
  // A copy: the handler may replace itself.
  if (StateHandler handler = stateHandler_) handler(state, error);
}

}  // namespace quorvel::platform
