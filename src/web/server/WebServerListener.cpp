#include "web/server/WebServerListener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/net/IPAddress.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "web/server/WebServerClientAddresses.h"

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
// address, in the order they came; taken on the listener queue, released from wherever the last
// holder lets go.
struct OpenConnectionCount {
  enum class Refusal { none, total, address };

  struct Admission {
    std::weak_ptr<platform::TcpConnection> connection;
    std::optional<IPAddress> address;
    // None while the request is still arriving.
    std::optional<WebServerReadRequest> read;
    // Once the answer's bytes are on their way: since when, and the peer's progress then.
    std::chrono::steady_clock::time_point writingSince;
    std::uint64_t progressAtStart = 0;
    // Still among the open ones: not released, not closed to make room.
    bool counted = true;
  };
  struct Taken {
    Refusal refusal = Refusal::none;
    std::shared_ptr<Admission> admission;
    // The connection closed to make room for this one, and whether it is a reader that takes
    // nothing much, whose unsent answer the kernel drops.
    std::shared_ptr<platform::TcpConnection> displaced;
    bool displacedReader = false;
  };

  std::mutex mutex;
  std::vector<std::shared_ptr<Admission>> admissions;  // oldest first
  std::unordered_map<IPAddress, std::size_t> openByAddress;
  std::optional<std::chrono::steady_clock::time_point> lastLimitLog;  // listener queue only

  // Counts one more connection from the address unless a limit refuses it; when the listener is
  // full, the oldest connection whose request is still arriving with nothing waiting to be read
  // gives up its place, else the slowest reader of an answer, else the oldest stream its client
  // resumes, else the newest whose request was read to wait: a login that waits in the line keeps
  // its place against the crowd that comes after it, and a check under way is never wasted.
  Taken take(const std::shared_ptr<platform::TcpConnection>& connection,
             const std::optional<IPAddress>& address, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex);
    if (address) {
      const auto found = openByAddress.find(*address);
      if (found != openByAddress.end() && found->second >= kWebServerMaxOpenConnectionsPerAddress)
        return {Refusal::address, nullptr, nullptr};
    }
    Taken taken;
    if (admissions.size() >= kWebServerMaxOpenConnections) {
      auto displaced = oldestStillArriving();
      if (displaced == admissions.end()) {
        displaced = slowestReader(now);
        taken.displacedReader = displaced != admissions.end();
      }
      if (displaced == admissions.end()) displaced = oldest(WebServerReadRequest::resumedStream);
      if (displaced == admissions.end()) displaced = newest(WebServerReadRequest::closedLast);
      if (displaced == admissions.end()) return {Refusal::total, nullptr, nullptr};
      taken.displaced = (*displaced)->connection.lock();
      forget(displaced);
    }
    taken.admission = std::make_shared<Admission>(Admission{connection, address});
    admissions.push_back(taken.admission);
    if (address) ++openByAddress[*address];
    return taken;
  }
  void release(Admission& admission) {
    std::lock_guard lock(mutex);
    if (!admission.counted) return;
    const auto found = std::find_if(admissions.begin(), admissions.end(),
                                    [&](const auto& open) { return open.get() == &admission; });
    if (found != admissions.end()) forget(found);
  }
  // On the listener queue, where the connection lives.
  void markRequestRead(Admission& admission, WebServerReadRequest read,
                       const platform::TcpConnection& connection) {
    std::lock_guard lock(mutex);
    admission.read = read;
    if (read == WebServerReadRequest::writingAnswer) {
      admission.writingSince = clock->steadyNow();
      admission.progressAtStart = connection.sendProgress();
    }
  }

  platform::Clock* clock = nullptr;

 private:
  // With the lock held.
  std::vector<std::shared_ptr<Admission>>::iterator oldest(WebServerReadRequest read) {
    return std::find_if(admissions.begin(), admissions.end(),
                        [&](const auto& admission) { return admission->read == read; });
  }
  std::vector<std::shared_ptr<Admission>>::iterator newest(WebServerReadRequest read) {
    const auto found = std::find_if(admissions.rbegin(), admissions.rend(),
                                    [&](const auto& admission) { return admission->read == read; });
    return found == admissions.rend() ? admissions.end() : std::prev(found.base());
  }
  // With the lock held, on the listener queue, where the connections live. Bytes waiting to be read
  // may hold the rest of the request or the whole of it: the connection's handler has not seen
  // them yet, so its request is not known to be unfinished.
  std::vector<std::shared_ptr<Admission>>::iterator oldestStillArriving() {
    return std::find_if(admissions.begin(), admissions.end(), [](const auto& admission) {
      if (admission->read) return false;
      const std::shared_ptr<platform::TcpConnection> connection = admission->connection.lock();
      return !connection || connection->bytesWaiting() == 0;
    });
  }
  // With the lock held, on the listener queue. The peer of each answer under way is judged by what
  // it took for each second since the answer began to go; the slowest below the floor goes first.
  std::vector<std::shared_ptr<Admission>>::iterator slowestReader(std::chrono::steady_clock::time_point now) {
    auto slowest = admissions.end();
    double slowestRate = 0;
    for (auto open = admissions.begin(); open != admissions.end(); ++open) {
      const Admission& admission = **open;
      if (admission.read != WebServerReadRequest::writingAnswer) continue;
      const std::shared_ptr<platform::TcpConnection> connection = admission.connection.lock();
      const double seconds = std::chrono::duration<double>(now - admission.writingSince).count();
      if (!connection || seconds <= 0) continue;
      const double rate =
          static_cast<double>(connection->sendProgress() - admission.progressAtStart) / seconds;
      if (rate >= static_cast<double>(kWebServerSlowAnswerBytesPerSecond)) continue;
      if (slowest == admissions.end() || rate < slowestRate) {
        slowest = open;
        slowestRate = rate;
      }
    }
    return slowest;
  }
  // With the lock held.
  void forget(std::vector<std::shared_ptr<Admission>>::iterator open) {
    Admission& admission = **open;
    admission.counted = false;
    if (admission.address) {
      const auto found = openByAddress.find(*admission.address);
      if (found != openByAddress.end() && --found->second == 0) openByAddress.erase(found);
    }
    admissions.erase(open);
  }
};

// The deleter of the connection a listener hands out: the count drops once the last holder (the
// connection handler) lets the connection go. It also carries the connection's admission, which
// markWebServerRequestRead finds through it.
struct AdmittedConnection {
  std::shared_ptr<OpenConnectionCount> count;
  std::shared_ptr<OpenConnectionCount::Admission> admission;
  std::shared_ptr<platform::TcpConnection> connection;

  void operator()(platform::TcpConnection*) {
    connection.reset();
    count->release(*admission);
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
    count_->clock = &clock;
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
    OpenConnectionCount::Taken taken = count->take(connection, address, clock.steadyNow());
    const bool full = taken.refusal == OpenConnectionCount::Refusal::total || taken.displaced;
    if (taken.refusal != OpenConnectionCount::Refusal::none || taken.displaced) {
      const auto now = clock.steadyNow();
      if (!count->lastLimitLog || now - *count->lastLimitLog >= kConnectionLimitLogInterval) {
        count->lastLimitLog = now;
        if (full) {
          LogError("Web server connection limit reached (" + std::to_string(kWebServerMaxOpenConnections) +
                       (taken.displaced ? "); closing the oldest unfinished requests or the slowest readers."
                                        : "); closing new connections."),
                   LogCategory::error);
        } else {
          LogError("Web server connection limit of one client reached (" +
                       std::to_string(kWebServerMaxOpenConnectionsPerAddress) + ", " + address->text() +
                       "); closing its new connections.",
                   LogCategory::error);
        }
      }
    }
    if (taken.displaced && taken.displacedReader) {
      taken.displaced->reset();
    } else if (taken.displaced) {
      taken.displaced->cancel();
    }
    if (taken.refusal != OpenConnectionCount::Refusal::none) {
      connection->cancel();
      return;
    }
    platform::TcpConnection* raw = connection.get();
    std::shared_ptr<platform::TcpConnection> counted(
        raw, AdmittedConnection{count, std::move(taken.admission), std::move(connection)});
    handler(std::move(counted));
  }

  std::shared_ptr<ListenerHandlers> handlers_ = std::make_shared<ListenerHandlers>();
  std::shared_ptr<OpenConnectionCount> count_ = std::make_shared<OpenConnectionCount>();
  platform::TcpListener primary_;
  std::optional<platform::TcpListener> secondary_;
};

}  // namespace

void markWebServerRequestRead(const std::shared_ptr<platform::TcpConnection>& connection,
                              WebServerReadRequest read) {
  if (auto* admitted = std::get_deleter<AdmittedConnection>(connection))
    admitted->count->markRequestRead(*admitted->admission, read, *connection);
}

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
