// The loopback API's route table: the loopback guard with the Host and Origin check, health before
// the client policy, its routes and the MCP connector's usage telemetry.
#include "web/server/WebServer.h"

#include <string>
#include <utility>

#include "analytics/AnalyticsService.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "web/api/WebContentHandlers.h"

namespace quorvel {

void WebServer::setRouteTableSinks(RouteTableSinks sinks) { routeSinks_ = std::move(sinks); }

WebContentHandlers& WebServer::contentHandlers() const {
  return routeSinks_.handlers != nullptr ? *routeSinks_.handlers : UnavailableWebContentHandlers::shared();
}

AnalyticsService& WebServer::routeAnalytics() const {
  return routeSinks_.analytics != nullptr ? *routeSinks_.analytics : AnalyticsService::shared();
}

void WebServer::postRouteEvent(std::function<void()> job) {
  // Counted until it has run or been dropped: stop() waits for it, since it reads the analytics
  // sink, which the server's owner may take down once stop() has returned.
  // The program's analytics service hands each event to a queue of its own and the plain one
  // drops it, so without a sink of the owner's the job runs here: a job of the global queue would
  // cost every request one more hop between threads for nothing.
  if (!routeSinks_.postEvent) {
    job();
    return;
  }
  std::function<void()> counted = [job = std::move(job), token = routeEvents_.enter()] { job(); };
  routeSinks_.postEvent(std::move(counted));
}

int WebRouteRules::statusCode(const HTTPHandlerResult& result) { return result.statusCode(); }

WebServer::LocalClientKind WebRouteRules::localClientKind(const HTTPRequest& request) {
  return localClientKind(request.header(kLocalClientHeader));
}

std::vector<WebServer::RouteDescription> WebRouteRules::localRoutes() {
  return {
      {"GET", "/api/health"},
      {"GET", "/api/sources"},
      {"GET", "/api/items"},
      {"GET", "/api/search"},
      {"POST", "/api/search"},
      {"GET", "/api/items/{id}"},
      {"POST", "/api/items/{id}/star"},
      {"GET", "/api/summaries/daily/{dayKey}"},
      {"GET", "/api/summaries/daypart/{dayKey}/{part}"},
      {"POST", "/api/clip"},
      {"GET", "/api/clip/jobs/{jobId}"},
      {"GET", "/original/{itemId}"},
  };
}

asio::awaitable<HTTPResponse> WebServer::timedHealthAnswer() { co_return handleHealth(); }

asio::awaitable<HTTPHandlerResult> WebServer::routeLocal(HTTPRequest request,
                                                         std::optional<IPAddress> remoteAddress) {
  const auto startedAt = clock_->steadyNow();
  const LocalClientKind kind = localClientKind(request);
  std::optional<HTTPHandlerResult> result;
  try {
    auto routing = routeLocalCore(request, std::move(remoteAddress));
    result.emplace(co_await std::move(routing));
  } catch (...) {
    logRouteFailure(request, std::current_exception());
    result.emplace(internalServerErrorResponse());
  }
  if (kind.kind == LocalClientKind::Case::bundledMCP) {
    MCPTelemetrySinks sinks;
    sinks.defaults = defaults_;
    sinks.analytics = &routeAnalytics();
    sinks.clock = clock_;
    sinks.postEvent = [this](std::function<void()> job) { postRouteEvent(std::move(job)); };
    recordMCPTelemetry(request, *result, startedAt, sinks);
  }
  co_return std::move(*result);
}

asio::awaitable<HTTPHandlerResult> WebServer::routeLocalCore(HTTPRequest request,
                                                             std::optional<IPAddress> remoteAddress) {
  // A page elsewhere that had its name pointed at 127.0.0.1 reaches this listener through the
  // user's browser: its Host or Origin gives it away, and it is refused like a foreign peer.
  if (!remoteAddress || !remoteAddress->isLoopback() || !localRequestHostIsAllowed(request)) {
    co_return HTTPResponse::text("Forbidden", 403, {});
  }
  const std::string method = asciiUppercased(request.method);
  const std::string& path = request.path;
  const LocalClientKind kind = localClientKind(request);

  if (method == "GET" && path == "/api/health") {
    auto health = withStandardLocalRouteTimeout(timedHealthAnswer());
    co_return co_await std::move(health);
  }
  if (!localRouteIsAllowed(kind.markerText(), method, path)) {
    co_return localClientDeniedResponse(kind, std::nullopt);
  }

  WebContentHandlers& handlers = contentHandlers();
  if (method == "GET" && path == "/api/sources") {
    auto timed = withStandardLocalRouteTimeout(handlers.handleSourcesAPI());
    co_return co_await std::move(timed);
  }
  if (method == "GET" && path == "/api/items") {
    auto timed = withStandardLocalRouteTimeout(handlers.handleItemsAPI(request));
    co_return co_await std::move(timed);
  }
  // The search handler owns its limits and may take long on a large library: no route timeout.
  if ((method == "GET" || method == "POST") && path == "/api/search") {
    auto answer = handlers.handleSearchAPI(request);
    co_return co_await std::move(answer);
  }
  if (method == "GET") {
    if (auto stableUUID = pathComponent("/api/items/", path)) {
      auto timed = withStandardLocalRouteTimeout(handlers.itemAPIResponse(std::move(*stableUUID)));
      co_return co_await std::move(timed);
    }
    if (auto dayKey = pathComponent("/api/summaries/daily/", path)) {
      auto answer = handlers.handleDailySummaryAPI(std::move(*dayKey), request);
      co_return co_await std::move(answer);
    }
    if (auto daypart = parseDaypartSummaryRoute(path)) {
      auto answer =
          handlers.handleDaypartSummaryAPI(std::move(daypart->first), std::move(daypart->second), request);
      co_return co_await std::move(answer);
    }
    if (auto jobId = pathComponent("/api/clip/jobs/", path)) {
      auto timed = withStandardLocalRouteTimeout(handlers.handleClipJobAPI(std::move(*jobId)));
      co_return co_await std::move(timed);
    }
    if (const auto itemText = pathComponent("/original/", path)) {
      if (const auto itemId = parsePositiveInteger(*itemText)) {
        auto timed = withStandardLocalRouteTimeout(handlers.handleOriginalFile(*itemId));
        co_return co_await std::move(timed);
      }
    }
  }
  if (auto star = parseStableUUIDSubroute("/api/items/", path); star && star->second == "star") {
    if (method != "POST") co_return methodNotAllowedJSONResponse("POST");
    auto answer = handlers.handleItemStarAPI(std::move(star->first), request);
    co_return co_await std::move(answer);
  }
  // No write limit here: only programs on this machine reach this listener.
  if (method == "POST" && path == "/api/clip") {
    auto timed = withStandardLocalRouteTimeout(handlers.handleClipAPI(request));
    co_return co_await std::move(timed);
  }
  co_return HTTPResponse::text("Not Found", 404, {});
}

}  // namespace quorvel
