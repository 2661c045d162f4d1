// Requests per second through the real loopback listener on 127.0.0.1, from 8 client threads with
// one connection per request: (a) a request function answering 200 "ok" at once, (b) GET
// /api/health through the loopback route table, (c) the MCP connector's GET /api/items through the
// table with content handlers answering a fixed 20 KB JSON page.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "analytics/AnalyticsService.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/TcpConnection.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"
#include "web/api/WebContentHandlers.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/http/HTTPConnectionHandler.h"
#include "web/server/WebServer.h"
#include "web/server/WebServerListener.h"

namespace quorvel {
namespace {

// Each iteration sends 8 × 250 = 2,000 requests, and runClients compares the number of 200 answers
// with this same product, so either constant can change without touching the check.
constexpr int kClientThreads = 8;
constexpr int kRequestsPerThread = 250;

// One fixed JSON page for the items route; everything else as the program serves it today.
class FixedPageContentHandlers final : public WebContentHandlers {
 public:
  // The body is built once here, so the timed requests do not pay for assembling JSON. Each entry
  // is 96 bytes and takes 97 with its separator or the opening bracket: 211 entries give 20,467
  // bytes, still under 20,480, so a 212th brings it to 20,564, and the closing bracket makes
  // 20,565.
  FixedPageContentHandlers() {
    std::string items = "[";
    while (items.size() < 20 * 1024) {
      // A length of 1 means only the opening bracket is there, so the first entry gets no comma
      // before it.
      if (items.size() > 1) items += ",";
      items +=
          R"({"id":"0b4e5f8a-1c2d-4e3f-9a8b-7c6d5e4f3a2b","title":"A note about the week","day":"2026-12-29"})";
    }
    page_ = HTTPResponse::text(items + "]", 200, {{"Content-Type", "application/json"}});
  }
  // The request is ignored, so any page or filter gets the same body. Each answer is a copy of
  // page_, which nothing changes after the constructor, so requests running at the same time only
  // read it.
  asio::awaitable<HTTPResponse> handleItemsAPI(const HTTPRequest&) override { co_return page_; }

  // This and the overrides below are plain functions, not coroutines: they hand back the
  // fallback's own awaitable. A request taken by reference is passed on as the same reference, so
  // it has to live until the caller has finished awaiting.
  asio::awaitable<HTTPResponse> handleSourcesAPI() override { return fallback().handleSourcesAPI(); }
  asio::awaitable<HTTPResponse> handleSearchAPI(const HTTPRequest& r) override {
    return fallback().handleSearchAPI(r);
  }
  asio::awaitable<HTTPResponse> itemAPIResponse(std::string id) override {
    return fallback().itemAPIResponse(std::move(id));
  }
  asio::awaitable<HTTPResponse> handleItemStarAPI(std::string id, const HTTPRequest& r) override {
    return fallback().handleItemStarAPI(std::move(id), r);
  }
  asio::awaitable<HTTPResponse> handleDailySummaryAPI(std::string day, const HTTPRequest& r) override {
    return fallback().handleDailySummaryAPI(std::move(day), r);
  }
  asio::awaitable<HTTPResponse> handleDaypartSummaryAPI(std::string day, std::string part,
                                                        const HTTPRequest& r) override {
    return fallback().handleDaypartSummaryAPI(std::move(day), std::move(part), r);
  }
  asio::awaitable<HTTPResponse> handleClipAPI(const HTTPRequest& r) override {
    return fallback().handleClipAPI(r);
  }
  asio::awaitable<HTTPResponse> handleClipJobAPI(std::string id) override {
    return fallback().handleClipJobAPI(std::move(id));
  }
  asio::awaitable<HTTPResponse> handleOriginalFile(std::int64_t id) override {
    return fallback().handleOriginalFile(id);
  }
  asio::awaitable<HTTPResponse> handleChatSessionsListAPI(const HTTPRequest& r) override {
    return fallback().handleChatSessionsListAPI(r);
  }
  asio::awaitable<HTTPResponse> handleChatSessionCreateAPI(const HTTPRequest& r) override {
    return fallback().handleChatSessionCreateAPI(r);
  }
  asio::awaitable<HTTPResponse> handleChatSessionGetAPI(std::int64_t id) override {
    return fallback().handleChatSessionGetAPI(id);
  }
  asio::awaitable<HTTPResponse> handleChatMessageSendAPI(std::int64_t id, const HTTPRequest& r) override {
    return fallback().handleChatMessageSendAPI(id, r);
  }
  HTTPHandlerResult handleChatStreamSSE(std::int64_t id) override {
    return fallback().handleChatStreamSSE(id);
  }
  asio::awaitable<HTTPResponse> handleIndex(const HTTPRequest& r) override {
    return fallback().handleIndex(r);
  }
  HTTPResponse handleLoginPage(const HTTPRequest& r) override { return fallback().handleLoginPage(r); }
  asio::awaitable<HTTPResponse> handleLoginForm(const HTTPRequest& r, const IPAddress& a) override {
    return fallback().handleLoginForm(r, a);
  }
  asio::awaitable<HTTPResponse> handleLogoutRedirect(const HTTPRequest& r) override {
    return fallback().handleLogoutRedirect(r);
  }
  asio::awaitable<HTTPResponse> handleChatPage(const HTTPRequest& r) override {
    return fallback().handleChatPage(r);
  }
  asio::awaitable<HTTPResponse> handleItemPage(std::string id, const HTTPRequest& r) override {
    return fallback().handleItemPage(std::move(id), r);
  }
  asio::awaitable<HTTPResponse> handleItemStarRedirect(std::string id, const HTTPRequest& r) override {
    return fallback().handleItemStarRedirect(std::move(id), r);
  }
  asio::awaitable<HTTPResponse> handleClipPage(const HTTPRequest& r) override {
    return fallback().handleClipPage(r);
  }
  asio::awaitable<HTTPResponse> handleClipStart(const HTTPRequest& r) override {
    return fallback().handleClipStart(r);
  }
  asio::awaitable<HTTPResponse> handleClipStatusPage(const HTTPRequest& r) override {
    return fallback().handleClipStatusPage(r);
  }

 private:
  static WebContentHandlers& fallback() { return UnavailableWebContentHandlers::shared(); }
  HTTPResponse page_;
};

// A free port on 127.0.0.1 now.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which makes bind let the kernel pick an unused one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // getsockname reads the length as the room available and then writes back the address, now
  // holding the port the kernel picked.
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order. Port 8080 is 0x1F90, and without this conversion a
  // little-endian machine would read it as 0x901F, or 36895.
  return ntohs(address.sin_port);
}

// One request on a connection of its own; true for a 200 answer read to the server's close.
bool exchangeOnce(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  // A refused connection counts as an unanswered request. The descriptor is closed on this path
  // too, or every failed attempt would use one up.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return false;
  }
  std::size_t sent = 0;
  // send may take only part of the request, so each pass continues after the bytes already
  // accepted. MSG_NOSIGNAL turns a write to a closed connection into an error return, where
  // SIGPIPE would by default end the whole benchmark process.
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  // The answer's end is found by the connection closing, not by a Content-Length, so a server that
  // kept the connection open would hold this client thread here.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 200");
}

// The timed part covers starting the threads, opening every connection and joining, not only the
// server's work. The server has to be listening before this is called.
void runClients(benchmark::State& state, std::uint16_t port, const std::string& request) {
  std::int64_t served = 0;
  for (auto _ : state) {
    // The count starts afresh in each iteration and is atomic because all client threads add to
    // it.
    std::atomic<std::int64_t> ok = 0;
    std::vector<std::thread> clients;
    for (int t = 0; t < kClientThreads; ++t) {
      // Capturing by reference works because every thread is joined before ok and clients leave
      // scope.
      clients.emplace_back([&] {
        for (int i = 0; i < kRequestsPerThread; ++i) {
          if (exchangeOnce(port, request)) ++ok;
        }
      });
    }
    for (auto& client : clients) client.join();
    // One miss is enough: 1,999 good answers out of 2,000 mark the run as failed.
    if (ok != kClientThreads * kRequestsPerThread) state.SkipWithError("a request was not answered with 200");
    served += ok;
  }
  // The library divides this total by the measured time to report requests per second.
  state.SetItemsProcessed(served);
}

// The server with the program's queues, its loopback listener on a free port of 127.0.0.1.
struct BenchServer {
  BenchServer() {
    WebServer::Options options;
    options.passwordStore = &passwords;
    options.defaults = &defaults;
    options.appVersion = AppVersionInfo("1.2", "45");
    options.serviceAdvertiser = advertiser.get();
    options.mainQueue = &mainQueue;
    port = freeLoopbackPort();
    // First and last are the same port, so the clients know where to connect without asking the
    // server.
    options.localPortFirst = port;
    options.localPortLast = port;
    server = std::make_unique<WebServer>(std::move(options));
    WebServer::RouteTableSinks sinks;
    sinks.handlers = &content;
    sinks.analytics = &analytics;
    // Events handed to this sink are dropped without being run, so their work stays out of the
    // measurement.
    sinks.postEvent = [](std::function<void()>) {};
    server->setRouteTableSinks(sinks);
    // The coroutine sets this flag from another thread through a reference, so the constructor
    // must not return before it is set. The wait below ensures that, and also that no client
    // connects too early.
    std::atomic<bool> done = false;
    platform::coSpawn(platform::GlobalQueue::shared().executor(), [this, &done]() -> asio::awaitable<void> {
      co_await server->ensureLocalAPIServerRunning();
      done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Member order matters from here on: defaults needs dir, passwords needs keychain, and analytics
  // needs defaults.
  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::InMemoryKeychain keychain;
  WebServerPasswordStore passwords{keychain};
  std::unique_ptr<platform::ServiceAdvertiser> advertiser = platform::ServiceAdvertiser::makeNoOp();
  platform::MainQueue mainQueue;
  FixedPageContentHandlers content;
  AnalyticsService analytics{&defaults};
  std::uint16_t port = 0;
  // Declared last so that it is destroyed first, while the objects its options and sinks point to
  // still exist.
  std::unique_ptr<WebServer> server;
};

void BM_PlainReplyOnTheLoopbackListener(benchmark::State& state) {
  // Declared before the listener, which is given a reference to this queue, so the queue outlives
  // it.
  std::unique_ptr<platform::SerialQueue> queue =
      platform::SerialQueue::withOwnThread(std::string(WebServer::kListenerQueueLabel));
  const std::uint16_t port = freeLoopbackPort();
  std::unique_ptr<WebServerListener> listener = tcpWebServerListenerFactory(
      std::nullopt, platform::Clock::system())(WebServerListenerKind::loopback, port, *queue);
  std::atomic<bool> ready = false;
  // Both handlers are set before start, so neither the ready state nor an early connection can be
  // missed.
  listener->setStateHandler([&](WebServerListener::State s, std::error_code) {
    if (s == WebServerListener::State::ready) ready = true;
  });
  listener->setNewConnectionHandler([](std::shared_ptr<platform::TcpConnection> connection) {
    HTTPConnectionHandler::make(
        std::move(connection), platform::GlobalQueue::shared().executor(), platform::Clock::system(),
        [](HTTPRequest, std::optional<IPAddress>) -> asio::awaitable<HTTPHandlerResult> {
          // The reply looks at neither the request nor the address, leaving the cost of the
          // connection, parsing and writing.
          co_return HTTPResponse::text("ok", 200, {});
        })
        ->start();
  });
  listener->start();
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runClients(state, port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The state handler refers to ready, a local declared after the listener and so destroyed before
  // it. Clearing the handlers and releasing the listener here ends that use while ready still
  // exists.
  listener->setStateHandler({});
  listener->setNewConnectionHandler({});
  listener.reset();
}
// Real time is needed because the measuring thread mostly waits in join, so its own CPU time would
// leave out nearly all the work. Three iterations make 6,000 requests.
BENCHMARK(BM_PlainReplyOnTheLoopbackListener)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HealthThroughTheLoopbackTable(benchmark::State& state) {
  // The server is built and started before the timed loop in runClients, so its start-up is not
  // counted.
  BenchServer bench;
  runClients(state, bench.port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}
BENCHMARK(BM_HealthThroughTheLoopbackTable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MCPItemsPageThroughTheLoopbackTable(benchmark::State& state) {
  BenchServer bench;
  runClients(state, bench.port,
             "GET /api/items?page=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nx-zel-local-client: mcp\r\n\r\n");
}
BENCHMARK(BM_MCPItemsPageThroughTheLoopbackTable)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace quorvel
