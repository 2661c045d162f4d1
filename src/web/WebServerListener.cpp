#include "web/WebServerListener.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/IPAddress.h"
#include "core/LogManager.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "web/WebServerClientAddresses.h"

namespace quorvel {

namespace {

constexpr std::chrono::seconds kConnectionLimitLogInterval{60};

// What both handlers reach through: cleared by the owner from its own queue while the listener
// queue may be reporting, hence the lock.
struct ListenerHandlers {
  std::mutex mutex;
  WebServerListener::StateHandler state;
  WebServerListener::NewConnectionHandler connection;

  WebServerListener::StateHandler stateHandler() {
    std::lock_guard lock(mutex);
    return state;
  }
  WebServerListener::NewConnectionHandler connectionHandler() {
    std::lock_guard lock(mutex);
    return connection;
  }
};

// Counts the connections one listener has handed out and not yet seen closed, in all and per client
// address; taken on the listener queue, released from wherever the last holder lets go.
struct OpenConnectionCount {
  enum class Refusal { none, total, address };

  std::mutex mutex;
  std::size_t open = 0;
  std::unordered_map<IPAddress, std::size_t> openByAddress;
  std::optional<std::chrono::steady_clock::time_point> lastLimitLog;  // listener queue only

  // Counts one more connection from the address unless a limit refuses it.
  Refusal take(const std::optional<IPAddress>& address) {
    std::lock_guard lock(mutex);
    if (open >= kWebServerMaxOpenConnections) return Refusal::total;
    if (address) {
      std::size_t& fromAddress = openByAddress[*address];
      if (fromAddress >= kWebServerMaxOpenConnectionsPerAddress) return Refusal::address;
      ++fromAddress;
    }
    ++open;
    return Refusal::none;
  }
  void release(const std::optional<IPAddress>& address) {
    std::lock_guard lock(mutex);
    --open;
    if (!address) return;
    const auto found = openByAddress.find(*address);
    if (found != openByAddress.end() && --found->second == 0) openByAddress.erase(found);
  }
};

WebServerListener::State listenerState(platform::TcpListener::State state) {
  switch (state) {
    case platform::TcpListener::State::ready:
      return WebServerListener::State::ready;
    case platform::TcpListener::State::failed:
      return WebServerListener::State::failed;
    case platform::TcpListener::State::cancelled:
      return WebServerListener::State::cancelled;
  }
  return WebServerListener::State::failed;
}

bool hostHasIPv6() {
  asio::io_context context;
  asio::ip::tcp::socket probe(context);
  std::error_code error;
  probe.open(asio::ip::tcp::v6(), error);
  return !error;
}

// One TcpListener whose state is the listener's, plus an optional second one on another address
// of the same port whose failures are ignored (the loopback listener's ::1).
class TcpWebServerListener final : public WebServerListener {
 public:
  TcpWebServerListener(platform::SerialQueue& queue, std::optional<asio::ip::address> address,
                       std::optional<asio::ip::address> secondaryAddress, std::uint16_t port,
                       platform::Clock& clock)
      : primary_(queue, std::move(address), port) {
    if (secondaryAddress) secondary_.emplace(queue, std::move(secondaryAddress), port);
    auto onConnection = [handlers = handlers_, count = count_,
                         &clock](std::shared_ptr<platform::TcpConnection> connection) {
      admit(*handlers, count, clock, std::move(connection));
    };
    primary_.setStateHandler(
        [handlers = handlers_](platform::TcpListener::State state, std::error_code error) {
          if (StateHandler handler = handlers->stateHandler()) handler(listenerState(state), error);
        });
    primary_.setNewConnectionHandler(onConnection);
    if (secondary_) secondary_->setNewConnectionHandler(onConnection);
  }

  ~TcpWebServerListener() override {
    setStateHandler({});
    setNewConnectionHandler({});
  }

  void setStateHandler(StateHandler handler) override {
    std::lock_guard lock(handlers_->mutex);
    handlers_->state = std::move(handler);
  }
  void setNewConnectionHandler(NewConnectionHandler handler) override {
    std::lock_guard lock(handlers_->mutex);
    handlers_->connection = std::move(handler);
  }
  void start() override {
    primary_.start();
    if (secondary_) secondary_->start();
  }
  void cancel() override {
    primary_.cancel();
    if (secondary_) secondary_->cancel();
  }

 private:
  // On the listener queue. Slow clients could otherwise hold every descriptor of the process, and
  // one client every connection of the listener.
  static void admit(ListenerHandlers& handlers, const std::shared_ptr<OpenConnectionCount>& count,
                    platform::Clock& clock, std::shared_ptr<platform::TcpConnection> connection) {
    NewConnectionHandler handler = handlers.connectionHandler();
    if (!handler) return;  // dropping it closes it
    std::optional<IPAddress> address;
    if (connection->remoteEndpoint()) address = extractRemoteAddress(*connection->remoteEndpoint());
    const OpenConnectionCount::Refusal refusal = count->take(address);
    if (refusal != OpenConnectionCount::Refusal::none) {
      connection->cancel();
      const auto now = clock.steadyNow();
      if (!count->lastLimitLog || now - *count->lastLimitLog >= kConnectionLimitLogInterval) {
        count->lastLimitLog = now;
        if (refusal == OpenConnectionCount::Refusal::total) {
          LogError("Web server connection limit reached (" + std::to_string(kWebServerMaxOpenConnections) +
                       "); closing new connections.",
                   LogCategory::error);
        } else {
          LogError("Web server connection limit of one client reached (" +
                       std::to_string(kWebServerMaxOpenConnectionsPerAddress) + ", " + address->text() +
                       "); closing its new connections.",
                   LogCategory::error);
        }
      }
      return;
    }
    // The count drops once the last holder (the connection handler) lets the connection go.
    platform::TcpConnection* raw = connection.get();
    std::shared_ptr<platform::TcpConnection> counted(
        raw, [count, connection, address](platform::TcpConnection*) mutable {
          connection.reset();
          count->release(address);
        });
    handler(std::move(counted));
  }

  std::shared_ptr<ListenerHandlers> handlers_ = std::make_shared<ListenerHandlers>();
  std::shared_ptr<OpenConnectionCount> count_ = std::make_shared<OpenConnectionCount>();
  platform::TcpListener primary_;
  std::optional<platform::TcpListener> secondary_;
};

}  // namespace

WebServerListenerFactory tcpWebServerListenerFactory(std::optional<asio::ip::address> browserAddress,
                                                     platform::Clock& clock) {
  return [browserAddress, &clock](WebServerListenerKind kind, std::uint16_t port,
                                  platform::SerialQueue& queue) -> std::unique_ptr<WebServerListener> {
    static const bool ipv6 = hostHasIPv6();
    if (kind == WebServerListenerKind::loopback) {
      // Clients that resolve "localhost" to ::1 reach it too, when the host has IPv6.
      std::optional<asio::ip::address> secondary;
      if (ipv6) secondary = asio::ip::make_address("::1");
      return std::make_unique<TcpWebServerListener>(queue, asio::ip::make_address("127.0.0.1"), secondary,
                                                    port, clock);
    }
    std::optional<asio::ip::address> address = browserAddress;
    if (!address && !ipv6) address = asio::ip::address(asio::ip::address_v4::any());
    return std::make_unique<TcpWebServerListener>(queue, address, std::nullopt, port, clock);
  };
}

}  // namespace quorvel
