// A web server for route-table tests: the WebServerWorld's server made with settings on a temp
// file, content handlers that record each call (and can take their time on the manual clock),
// a Shortcut token store over an in-memory keychain and an analytics service that records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "analytics/AnalyticsService.h"
#include "core/secrets/KeychainHelper.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/UserDefaults.h"
#include "support/DriveManualExecutor.h"
#include "support/FreeLoopbackPort.h"
#include "support/RawTcpClient.h"
#include "support/TempDir.h"
#include "web/WebServerTestWorld.h"
#include "web/api/WebContentHandlers.h"
#include "web/credentials/WebServerShortcutTokenStore.h"
#include "web/server/WebServerConfig.h"
#include "web/server/WebServerListener.h"

namespace quorvel::testing_support {

// Every handler records "name arguments" and answers 200 with that text, unless a status is set
// for the name or the name is to throw (a failure the handler did not expect, as a database error
// would be); with a delay set, it first sleeps that long on the clock.
class RecordingWebContentHandlers final : public WebContentHandlers {
 public:
  explicit RecordingWebContentHandlers(platform::Clock& clock) : clock_(clock) {}

  static constexpr std::string_view kThrownText = "database disk image is malformed";

  std::vector<std::string> calls;
  std::map<std::string, int> statusByHandler;
  std::set<std::string> throwingHandlers;
  std::optional<std::chrono::nanoseconds> delay;

  asio::awaitable<HTTPResponse> handleSourcesAPI() override { return answer("handleSourcesAPI"); }
  asio::awaitable<HTTPResponse> handleItemsAPI(const HTTPRequest&) override {
    return answer("handleItemsAPI");
  }
  asio::awaitable<HTTPResponse> handleSearchAPI(const HTTPRequest&) override {
    return answer("handleSearchAPI");
  }
  asio::awaitable<HTTPResponse> itemAPIResponse(std::string id) override {
    return answer("itemAPIResponse", id);
  }
  asio::awaitable<HTTPResponse> handleItemStarAPI(std::string id, const HTTPRequest&) override {
    return answer("handleItemStarAPI", id);
  }
  asio::awaitable<HTTPResponse> handleDailySummaryAPI(std::string dayKey, const HTTPRequest&) override {
    return answer("handleDailySummaryAPI", dayKey);
  }
  asio::awaitable<HTTPResponse> handleDaypartSummaryAPI(std::string dayKey, std::string part,
                                                        const HTTPRequest&) override {
    return answer("handleDaypartSummaryAPI", dayKey + " " + part);
  }
  asio::awaitable<HTTPResponse> handleClipAPI(const HTTPRequest&) override { return answer("handleClipAPI"); }
  asio::awaitable<HTTPResponse> handleClipJobAPI(std::string jobId) override {
    return answer("handleClipJobAPI", jobId);
  }
  asio::awaitable<HTTPResponse> handleOriginalFile(std::int64_t itemId) override {
    return answer("handleOriginalFile", std::to_string(itemId));
  }
  asio::awaitable<HTTPResponse> handleChatSessionsListAPI(const HTTPRequest&) override {
    return answer("handleChatSessionsListAPI");
  }
  asio::awaitable<HTTPResponse> handleChatSessionCreateAPI(const HTTPRequest&) override {
    return answer("handleChatSessionCreateAPI");
  }
  asio::awaitable<HTTPResponse> handleChatSessionGetAPI(std::int64_t id) override {
    return answer("handleChatSessionGetAPI", std::to_string(id));
  }
  asio::awaitable<HTTPResponse> handleChatMessageSendAPI(std::int64_t id, const HTTPRequest&) override {
    return answer("handleChatMessageSendAPI", std::to_string(id));
  }
  HTTPHandlerResult handleChatStreamSSE(std::int64_t id) override {
    calls.push_back("handleChatStreamSSE " + std::to_string(id));
    HTTPStreamingResponse stream;
    stream.headers = {{"Content-Type", "text/event-stream"}};
    stream.body = [hold = holdStreams,
                   &clock = clock_](HTTPStreamingResponse::ChunkWriter write) -> asio::awaitable<void> {
      return streamHello(hold, clock, std::move(write));
    };
    // As the program's event stream, which its page reopens.
    stream.resumable = true;
    return stream;
  }
  // The streams made from here on stay open after their first event, until they are ended.
  bool holdStreams = false;
  asio::awaitable<HTTPResponse> handleIndex(const HTTPRequest&) override { return answer("handleIndex"); }
  HTTPResponse handleLoginPage(const HTTPRequest&) override {
    calls.push_back("handleLoginPage");
    if (throwingHandlers.contains("handleLoginPage")) throw std::runtime_error(std::string(kThrownText));
    return HTTPResponse::text("handleLoginPage", 200, {});
  }
  asio::awaitable<HTTPResponse> handleLoginForm(const HTTPRequest&, const IPAddress& from) override {
    return answer("handleLoginForm", from.text());
  }
  asio::awaitable<HTTPResponse> handleLogoutRedirect(const HTTPRequest&) override {
    return answer("handleLogoutRedirect");
  }
  asio::awaitable<HTTPResponse> handleChatPage(const HTTPRequest&) override {
    return answer("handleChatPage");
  }
  asio::awaitable<HTTPResponse> handleItemPage(std::string id, const HTTPRequest&) override {
    return answer("handleItemPage", id);
  }
  asio::awaitable<HTTPResponse> handleItemStarRedirect(std::string id, const HTTPRequest&) override {
    return answer("handleItemStarRedirect", id);
  }
  asio::awaitable<HTTPResponse> handleClipPage(const HTTPRequest&) override {
    return answer("handleClipPage");
  }
  asio::awaitable<HTTPResponse> handleClipStart(const HTTPRequest&) override {
    return answer("handleClipStart");
  }
  asio::awaitable<HTTPResponse> handleClipStatusPage(const HTTPRequest&) override {
    return answer("handleClipStatusPage");
  }

 private:
  static asio::awaitable<void> streamHello(bool hold, platform::Clock& clock,
                                           HTTPStreamingResponse::ChunkWriter write) {
    co_await write("data: hello\n\n");
    if (hold) co_await clock.sleep(std::chrono::hours(24 * 365));
  }
  asio::awaitable<HTTPResponse> answer(std::string name, std::string argument = {}) {
    std::string call = argument.empty() ? name : name + " " + argument;
    calls.push_back(call);
    if (delay) co_await clock_.sleep(*delay);
    if (throwingHandlers.contains(name)) throw std::runtime_error(std::string(kThrownText));
    const auto status = statusByHandler.find(name);
    co_return HTTPResponse::text(call, status == statusByHandler.end() ? 200 : status->second, {});
  }

  platform::Clock& clock_;
};

struct TrackedWebEvent {
  std::string kind;  // "mcp_request", "mcp_failed", "web_access_request", "web_access_failed"
  std::string family;
  int statusCode = 0;
  std::string mode;  // web access only
};

class RecordingRouteAnalytics final : public AnalyticsService {
 public:
  explicit RecordingRouteAnalytics(platform::UserDefaults& defaults) : AnalyticsService(&defaults) {}

  void trackMCPRequest(std::string_view family, int status, double, const nlohmann::json&) override {
    events.push_back({"mcp_request", std::string(family), status, {}});
  }
  void trackMCPFailure(std::string_view family, int status, double, const nlohmann::json&) override {
    events.push_back({"mcp_failed", std::string(family), status, {}});
  }
  void trackWebAccessRequest(std::string_view mode, std::string_view family, int status, double) override {
    events.push_back({"web_access_request", std::string(family), status, std::string(mode)});
  }
  void trackWebAccessFailure(std::string_view mode, std::string_view family, int status, double) override {
    events.push_back({"web_access_failed", std::string(family), status, std::string(mode)});
  }

  std::vector<TrackedWebEvent> events;
};

class WebRouteTableWorld : public WebServerWorld {
 public:
  // answerWriteTimeLimit: the server's write deadline, its own when none is given.
  explicit WebRouteTableWorld(std::optional<std::chrono::nanoseconds> answerWriteTimeLimit = std::nullopt)
      : answerWriteTimeLimit_(answerWriteTimeLimit) {
    makeRouteTableServer(manual.executor());
  }
  // A new server whose request tasks run on the given executor, and its password checks on the
  // other one (the manual executor when none is given).
  void makeRouteTableServer(asio::any_io_executor requestExecutor,
                            asio::any_io_executor passwordCheckExecutor = {}) {
    WebServer::Options options;
    options.passwordStore = &passwords;
    options.defaults = &defaults;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    options.passwordCheckExecutor =
        passwordCheckExecutor ? std::move(passwordCheckExecutor) : manual.executor();
    options.appVersion = AppVersionInfo("1.2", "45");
    // The server's own listeners, on 127.0.0.1 and this world's queues, for the over-the-wire tests.
    options.listenerFactory = tcpWebServerListenerFactory(asio::ip::make_address("127.0.0.1"), clock);
    options.localPortFirst = loopbackPort;
    options.localPortLast = loopbackPort;
    options.restartJitter = [] { return 0.0; };
    options.serviceAdvertiser = advertiser.get();
    options.mainQueue = &mainQueue;
    options.listenerQueue = &listenerQueue;
    options.notificationCenter = &notices;
    options.requestExecutor = std::move(requestExecutor);
    options.answerWriteTimeLimit = answerWriteTimeLimit_;
    server.reset();
    server = std::make_unique<WebServer>(std::move(options));
    WebServer::RouteTableSinks sinks;
    sinks.handlers = &handlers;
    sinks.shortcutTokens = &tokens;
    sinks.analytics = &analytics;
    // Held until the test runs them, so a test sees what was counted before any event went.
    sinks.postEvent = [this](std::function<void()> job) { postedEvents.push_back(std::move(job)); };
    server->setRouteTableSinks(std::move(sinks));
  }
  // The server goes first: its listeners run on this world's queues.
  ~WebRouteTableWorld() {
    server.reset();
    manual.runUntilIdle();
  }

  static HTTPRequest request(std::string_view method, std::string_view path,
                             std::map<std::string, std::string> headers = {}) {
    HTTPRequest value;
    value.method = std::string(method);
    value.path = std::string(path);
    value.headers = std::move(headers);
    return value;
  }

  HTTPHandlerResult local(HTTPRequest value, std::optional<IPAddress> from = address("127.0.0.1")) {
    return run(server->routeLocal(std::move(value), std::move(from)));
  }
  HTTPHandlerResult browser(HTTPRequest value, std::optional<IPAddress> from = address("192.168.1.20")) {
    return run(server->route(std::move(value), std::move(from)));
  }
  // The plain answer of a result that must be one.
  static HTTPResponse plain(const HTTPHandlerResult& result) {
    EXPECT_NE(result.response(), nullptr);
    return result.response() ? *result.response() : HTTPResponse{};
  }

  // ---- over the wire: the server's own listeners on 127.0.0.1 ----
  // The loopback listener, as the program starts it; its port.
  std::uint16_t startLoopbackListener() {
    driveToEnd(manual, manual.executor(), server->ensureLocalAPIServerRunning());
    const WebServerStatus status = driveToEnd(manual, manual.executor(), server->status());
    EXPECT_EQ(status.localAPI.state, WebServerStatus::LocalAPIStatus::State::running);
    return status.localAPI.port.value_or(0);
  }
  // The browser listener on a free port of 127.0.0.1, with the password stored; its port.
  std::uint16_t startBrowserListener() {
    storePassword();
    const std::uint16_t port = freeLoopbackPort();
    defaults.setBool("webServerEnabled", true);
    defaults.setInteger("webServerPort", port);
    driveToEnd(manual, manual.executor(), server->apply(WebServerConfig::load(defaults), false));
    EXPECT_TRUE(driveUntil(manual, [&] {
      return driveToEnd(manual, manual.executor(), server->status()).state == WebServerStatus::State::running;
    }));
    return port;
  }
  // The bytes the server wrote back on one connection (from the client address given) before it
  // closed it.
  std::string exchange(std::uint16_t port, const std::string& bytes, const std::string& from = {}) {
    RawTcpClient client("127.0.0.1", port, true, from);
    client.send(bytes);
    EXPECT_TRUE(driveUntil(manual, [&] { return client.closed(); }));
    return client.received();
  }
  // ---- end over the wire ----

  void runPostedEvents() {
    auto jobs = std::move(postedEvents);
    postedEvents.clear();
    for (auto& job : jobs) job();
  }
  std::int64_t counter(std::string_view key) const { return defaults.integer(key); }

  TempDir dir;
  // Written on the manual executor in virtual time, as the clock says.
  platform::UserDefaults defaults{dir / "settings.json", clock, manual.executor()};
  std::uint16_t loopbackPort = freeLoopbackPort();
  std::unique_ptr<platform::ServiceAdvertiser> advertiser = platform::ServiceAdvertiser::makeNoOp();
  platform::MainQueue mainQueue{manual};
  platform::SerialQueue listenerQueue{std::string(WebServer::kListenerQueueLabel), manual};
  platform::NotificationCenter notices;
  RecordingWebContentHandlers handlers{clock};
  RecordingRouteAnalytics analytics{defaults};
  platform::InMemoryKeychain tokenKeychain;
  KeychainHelper tokenSecrets{std::string(WebServerShortcutTokenStore::kKeychainService), tokenKeychain};
  WebServerShortcutTokenStore tokens{tokenSecrets};
  std::vector<std::function<void()>> postedEvents;

 private:
  std::optional<std::chrono::nanoseconds> answerWriteTimeLimit_;
};

}  // namespace quorvel::testing_support
