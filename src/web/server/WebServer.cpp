#include "web/server/WebServer.h"

#include <algorithm>
#include <utility>

#include <asio/thread_pool.hpp>

#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/Liveness.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
// ---- lifecycle and listeners: includes ----
#include "platform/MainQueue.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/TcpConnection.h"
#include "web/http/HTTPConnectionHandler.h"
#include "web/server/WebServerHandedOffConnections.h"
#include "web/server/WebServerPendingTimer.h"
// ---- end lifecycle and listeners: includes ----
// ---- the program's content handlers: includes ----
#include "knowledge/SummaryService.h"
#include "web/api/WebServerContentHandlers.h"
#include "web/chat/WebChatSessionHandlers.h"
// ---- end the program's content handlers: includes ----

namespace quorvel {

namespace {

// The password checks' own threads, as many as may run at once: no other work waits for a check,
// nor a check for other work. Made on first use and never destroyed, as the global queue.
asio::any_io_executor passwordCheckThreads() {
  static asio::thread_pool* const threads = new asio::thread_pool(WebLoginQueue::kMaxRunning);
  return threads->get_executor();
}

}  // namespace

WebServer::WebServer() : WebServer(Options{}) {}

WebServer::WebServer(Options options)
    : passwordStore_(options.passwordStore != nullptr ? options.passwordStore
                                                      : &WebServerPasswordStore::shared()),
      defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      notificationCenter_(options.notificationCenter != nullptr ? options.notificationCenter
                                                                : &platform::NotificationCenter::shared()),
      passwordCheckExecutor_(options.passwordCheckExecutor ? options.passwordCheckExecutor
                                                           : passwordCheckThreads()),
      appVersion_(std::move(options.appVersion)),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      loginHistory_(*clock_, loginRateLimitWindow),
      loginQueue_(*clock_, queue_->executor(),
                  [this](const LoginThrottleKey& throttleKey) { return loginFailedRecently(throttleKey); }),
      liveness_(std::make_shared<WebServer*>(this)) {
  chatStreamHub_ = std::make_unique<WebChatStreamHub>(options.queueExecutor);
  // The store tells on the saving thread. The sessions end there and then, so no request checked
  // after the save finds one; the failed logins and write counts are forgotten on the server's
  // queue, before any request that arrives later counts one.
  passwordObserver_ = WebServerPasswordStore::addPasswordChangedObserver([weak = std::weak_ptr(liveness_)] {
    WebServer* server = platform::aliveObject(weak);
    if (server == nullptr) return;
    server->endEverySession();
    server->queue_->post([weak] {
      if (WebServer* alive = platform::aliveObject(weak)) alive->forgetLoginFailuresAndWriteCounts();
    });
  });

  // ---- lifecycle and listeners ----
  listenerFactory_ = options.listenerFactory
                         ? std::move(options.listenerFactory)
                         : tcpWebServerListenerFactory(options.browserBindAddress, *clock_);
  localPortFirst_ = options.localPortFirst;
  localPortLast_ = std::max(options.localPortFirst, options.localPortLast);
  restartJitter_ = std::move(options.restartJitter);
  // The program's advertiser, main queue and listener queue are reached on first use, so a server
  // that never starts a listener touches none of them.
  serviceAdvertiser_ = options.serviceAdvertiser;
  mainQueue_ = options.mainQueue;
  listenerQueue_ = options.listenerQueue;
  requestExecutor_ =
      options.requestExecutor ? options.requestExecutor : platform::GlobalQueue::shared().executor();
  answerWriteTimeLimit_ = options.answerWriteTimeLimit.value_or(HTTPConnectionHandler::writeTimeout);
  connections_ = std::make_shared<HandedOffConnections>();
  // ---- end lifecycle and listeners ----
}

WebServer::~WebServer() {
  passwordObserver_ = {};
  *liveness_ = nullptr;
  // ---- lifecycle and listeners ----
  listenerRestartTask_.reset();
  localRestartTask_.reset();
  localStartTimeoutTask_.reset();
  listener_.reset();
  localListener_.reset();
  // ---- end lifecycle and listeners ----
}

// ---- lifecycle and listeners ----
platform::ServiceAdvertiser& WebServer::advertiser() {
  if (serviceAdvertiser_ == nullptr) serviceAdvertiser_ = &platform::ServiceAdvertiser::shared();
  return *serviceAdvertiser_;
}

platform::MainQueue& WebServer::mainQueue() {
  if (mainQueue_ == nullptr) mainQueue_ = &platform::MainQueue::shared();
  return *mainQueue_;
}

platform::SerialQueue& WebServer::listenerQueue() {
  if (listenerQueue_ == nullptr) {
    ownListenerQueue_ = platform::SerialQueue::withOwnThread(std::string(kListenerQueueLabel));
    listenerQueue_ = ownListenerQueue_.get();
  }
  return *listenerQueue_;
}

// ---- the program's content handlers: the summary service ----
namespace {

asio::awaitable<std::optional<WebServer::WebAggregateSummary>> programDailySummary(
    std::chrono::system_clock::time_point day, std::vector<std::string> namespaces, bool force,
    bool suppressWorkSignals) {
  auto asking = SummaryService::shared().dailySummary(day, std::move(namespaces), force, suppressWorkSignals);
  const auto result = co_await std::move(asking);
  if (!result) co_return std::nullopt;
  co_return WebServer::WebAggregateSummary{result->summary, result->confidence, result->isError};
}

asio::awaitable<std::optional<WebServer::WebAggregateSummary>> programDaypartSummary(
    std::chrono::system_clock::time_point day, std::int64_t startHour, std::int64_t endHour,
    std::vector<std::string> namespaces, bool force, bool suppressWorkSignals) {
  auto asking = SummaryService::shared().daypartSummary(day, startHour, endHour, std::move(namespaces), force,
                                                        suppressWorkSignals);
  const auto result = co_await std::move(asking);
  if (!result) co_return std::nullopt;
  co_return WebServer::WebAggregateSummary{result->summary, result->confidence, result->isError};
}

}  // namespace
// ---- end the program's content handlers: the summary service ----

WebServer& WebServer::shared() {
  // Never destroyed: request tasks and listener callbacks may still reach it while the program ends.
  static WebServer* const server = [] {
    auto* made = new WebServer(Options{});
    // ---- the program's content handlers ----
    // The JSON API, the login forms and the clip routes on the server's own members; the chat
    // sessions, messages, event stream and page behind them; the rest still 503.
    // The chat routes stream into this server's hub and bound a plain answer by its time limit.
    // Never destroyed either: a streamed answer and a left stream's wait for a reload run on the
    // global queue, which the end of the program does not wait for.
    auto* chatSessions = new WebChatSessionHandlers([made] {
      WebChatSessionHandlers::Options chatOptions;
      chatOptions.server = made;
      return chatOptions;
    }());
    auto* withChat = new WebContentHandlersWithChat(UnavailableWebContentHandlers::shared(), *chatSessions);
    auto* content = new WebServerContentHandlers(*made, withChat);
    WebServer::ContentSources sources;
    sources.summaries.dailySummary = &programDailySummary;
    sources.summaries.daypartSummary = &programDaypartSummary;
    made->setContentSources(std::move(sources));
    WebServer::RouteTableSinks sinks;
    sinks.handlers = content;
    made->setRouteTableSinks(std::move(sinks));
    // ---- end the program's content handlers ----
    return made;
  }();
  return *server;
}
// ---- end lifecycle and listeners ----

}  // namespace quorvel
