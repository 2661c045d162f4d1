// The browser interface's route table: the address filter, the open routes, the Shortcut clip
// token, the session gate, the gated routes with their write limits, and web-access telemetry.
#include "web/server/WebServer.h"

#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "analytics/AnalyticsCounters.h"
#include "analytics/AnalyticsService.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/TaskCancellation.h"
#include "platform/TimeoutRace.h"
#include "platform/UserDefaults.h"
#include "web/api/WebContentHandlers.h"
#include "web/credentials/WebServerShortcutTokenStore.h"
#include "web/http/HTTPRequestParser.h"
#include "web/server/WebServerAccessPolicy.h"
#include "web/server/WebServerConfig.h"

namespace quorvel {

namespace {

// Chooses the form of a refusal: JSON under /api/, a redirect or plain text elsewhere. The bare
// path "/api" lacks the closing slash and counts as a page.
bool browserPathIsAPI(std::string_view path) { return path.starts_with("/api/"); }

// What a request without a valid session gets on a gated route.
HTTPResponse unauthenticatedBrowserAnswer(std::string_view path) {
  if (browserPathIsAPI(path)) return HTTPResponse::json(web_api::APIErrorResponse{"Unauthorized"}, 401, {});
  return HTTPResponse::redirect("/login");
}

// The expiry of a stream's session, which stops the stream's body as its return would.
struct StreamSessionExpired {};

// Gives a body that returns nothing a value, so that it can be raced as an awaitable with a
// result. The true itself is not read.
asio::awaitable<bool> streamBodyRun(asio::awaitable<void> body) {
  co_await std::move(body);
  co_return true;
}

// Bound and body are taken by value, so the coroutine's frame keeps the session binding and the
// callable alive until the stream ends. The clock is only referenced and must outlive the stream.
asio::awaitable<void> runSessionBoundStream(std::shared_ptr<SessionBoundWork> bound,
                                            HTTPStreamingResponse::Body body, platform::Clock& clock,
                                            HTTPStreamingResponse::ChunkWriter write) {
  // The expiry is a wall-clock time but the race takes a duration, so the time left is worked out
  // once, when the stream starts: a session with 90 seconds to go gives a limit of 90 seconds.
  const auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(bound->sessionExpiresAt - clock.wallNow());
  try {
    // A session already past its expiry gives a negative rest, say -5 seconds, which is raised to
    // 0. The timeout has an exception type of its own, so the catch below swallows the expiry
    // alone and errors of the body still reach the caller.
    auto racing = platform::raceWithTimeout(clock, std::max(left, std::chrono::nanoseconds(0)),
                                            streamBodyRun(body(std::move(write))),
                                            std::make_exception_ptr(StreamSessionExpired{}));
    co_await std::move(racing);
  } catch (const StreamSessionExpired&) {
  }
}

// The stream's body, holding its place among its session's work until it returns.
HTTPStreamingResponse::Body sessionBoundStreamBody(std::shared_ptr<SessionBoundWork> bound,
                                                   HTTPStreamingResponse::Body body, platform::Clock& clock) {
  // The lambda is not mutable, so bound and body are const inside it and are copied into the
  // coroutine, which therefore does not depend on the closure staying alive.
  return
      [bound = std::move(bound), body = std::move(body), &clock](HTTPStreamingResponse::ChunkWriter write) {
        return runSessionBoundStream(bound, body, clock, std::move(write));
      };
}

// Unlike the answer for a missing session, a page gets no redirect to the login here, since the
// session may be perfectly valid and only the request's origin is refused.
HTTPResponse crossOriginRefusal(std::string_view path) {
  if (browserPathIsAPI(path)) return HTTPResponse::json(web_api::APIErrorResponse{"Forbidden"}, 403, {});
  return HTTPResponse::text("Forbidden", 403, {});
}

// The address filter, with the remote-access switch read now.
bool browserPeerIsAllowed(const std::optional<IPAddress>& remoteAddress,
                          const platform::UserDefaults& defaults) {
  const WebServerConfig config = WebServerConfig::load(defaults);
  // An unknown address is refused, and the test guards the dereference. routeCore relies on this
  // when it reads the address without testing it again.
  return remoteAddress && WebServerAccessPolicy::isAllowed(*remoteAddress, config.remoteAccessEnabled);
}

// "host[:port]" lower-cased, a port of 80 left out.
std::string originAuthority(std::string_view authority) {
  // " Example.local:80 " becomes "example.local", while "example.local:8080" does not end in ":80"
  // and stays whole.
  std::string text = asciiLowercased(asciiTrimmedView(authority));
  if (text.ends_with(":80")) text.resize(text.size() - 3);
  return text;
}

}  // namespace

// Must agree with the routes that routeCore serves ahead of its session check. One served there
// but absent here would be turned away by browserHeadAnswer when the client has no session. Paths
// are compared exactly apart from the phosphor prefix, so "/login/" is not open.
bool WebRouteRules::isOpenBrowserRoute(std::string_view method, std::string_view path) {
  const std::string verb = asciiUppercased(method);
  if (verb == "GET") {
    return path == "/api/health" || path == "/api/auth/check" || path == "/" || path == "/login" ||
           path == "/static/styles.css" || path == "/static/marked.min.js" || path == "/static/app.js" ||
           path.starts_with("/static/phosphor/") || path == "/favicon.ico";
  }
  // Verbs other than GET and POST end here as not open, so a HEAD for "/login" needs a session.
  return verb == "POST" &&
         (path == "/api/auth/login" || path == "/api/auth/logout" || path == "/login" || path == "/logout");
}

bool WebRouteRules::isPasswordLoginRoute(std::string_view method, std::string_view path) {
  return asciiUppercased(method) == "POST" && (path == "/api/auth/login" || path == "/login");
}

// Open routes take bodies from clients without a session, so they have a cap of their own. Gated
// and unknown paths get the parser's general maximum.
std::size_t WebRouteRules::maxRequestBodyBytes(std::string_view method, std::string_view path) {
  if (isOpenBrowserRoute(method, path)) return kOpenRouteMaxBodyBytes;
  return HTTPRequestParser::maxBodyBytes;
}

// True means the request should be refused. It looks at neither cookie nor token; the callers
// decide whether a request is exempt. GET passes untested, so a handler that changes state must
// not be reached by GET.
bool WebRouteRules::isCrossOriginStateChange(const HTTPRequest& request) {
  const std::string method = asciiUppercased(request.method);
  if (method != "POST" && method != "PUT" && method != "DELETE") return false;
  // Browsers that tell where a request comes from are believed. They tell it only to origins they
  // trust (https, localhost); elsewhere, on an address of the network, the origin alone tells, and
  // the pages' referrer policy (same-origin) keeps it on their own form posts, while a page that
  // hides its origin from this server sends "null", which is refused.
  if (const std::optional<std::string> site = request.header("sec-fetch-site")) {
    const std::string from = asciiLowercased(asciiTrimmedView(*site));
    // "same-site" is refused along with "cross-site"; "none" is what a browser sends when the user
    // starts the navigation, for example from the address bar. Once this header is present, Origin
    // is not consulted.
    return from != "same-origin" && from != "none";
  }
  const std::optional<std::string> origin = request.header("origin");
  // With neither header there is nothing to judge by, and the request passes; command-line tools
  // commonly send neither.
  if (!origin) return false;
  const std::optional<std::string> host = request.header("host");
  constexpr std::string_view kScheme = "http://";
  const std::string sentOrigin = asciiLowercased(*origin);
  if (!host || !sentOrigin.starts_with(kScheme)) return true;
  return originAuthority(std::string_view(sentOrigin).substr(kScheme.size())) != originAuthority(*host);
}

// The exception's description goes to the log only; route answers the client with
// internalServerErrorResponse, which is given none of it.
void WebRouteRules::logRouteFailure(const HTTPRequest& request, const std::exception_ptr& failure) {
  LogError(
      "Web server route " + request.method + " " + request.path + " failed: " + describeException(failure),
      LogCategory::error);
}

// "42" gives 42; "0", "-3" and text that does not parse give nothing, which callers treat as a
// path that matches no route.
std::optional<std::int64_t> WebRequestReaders::parsePositiveInteger(std::string_view text) {
  // A "-" only ever gives 0 or less, which is no id; it is read for the form's sake.
  const std::optional<std::int64_t> value = signedDecimalInteger(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// "/api/chat/sessions/7/stream" gives 7 and "stream"; "/api/chat/sessions/7" gives 7 and an empty
// string, which gatedRoute reads as the session itself. A third piece, as in "7/a/b", makes the
// path no match.
std::optional<std::pair<std::int64_t, std::string>> WebRequestReaders::parseChatSessionSubroute(
    std::string_view path) {
  constexpr std::string_view prefix = "/api/chat/sessions/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::string_view rest = path.substr(prefix.size());
  // Empty pieces are dropped, so "7/" reads as "7" and "7//stream" as "7/stream". Without a slash,
  // substr takes the whole rest and the loop stops after that piece.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.empty() || pieces.size() > 2) return std::nullopt;
  const auto id = parsePositiveInteger(pieces.front());
  if (!id) return std::nullopt;
  // The pieces are views into the caller's path, so the subroute is copied before it is returned.
  return std::pair{*id, pieces.size() == 2 ? std::string(pieces[1]) : std::string()};
}

bool WebRouteRules::isShortcutClipRoute(std::string_view method, std::string_view path) {
  return asciiUppercased(method) == "POST" && path == "/api/clip";
}

// The route is tested first, so the verifier does not run for other routes and a clip token gains
// nothing there. A request without a bearer token still reaches the verifier, as nullopt. The view
// it gets points into bearerToken and should not be kept after the call.
bool WebRouteRules::authorizesShortcutToken(
    std::string_view method, std::string_view path, const std::optional<std::string>& bearerToken,
    const std::function<bool(std::optional<std::string_view>)>& verifyToken) {
  if (!isShortcutClipRoute(method, path)) return false;
  return verifyToken(bearerToken ? std::optional<std::string_view>(*bearerToken) : std::nullopt);
}

// Labels a request for telemetry and plays no part in access. An unknown address is labelled
// "local", as is a public one that the filter refuses.
std::string WebRouteRules::webAccessMode(const std::optional<IPAddress>& remoteAddress) {
  if (remoteAddress && (remoteAddress->isTailscaleIPv4() || remoteAddress->isTailscaleIPv6()))
    return "tailscale";
  return "local";
}

// routeCore and gatedRoute match paths themselves and do not read this list, so a route added or
// removed there has to be changed here too.
std::vector<WebServer::RouteDescription> WebRouteRules::browserRoutes() {
  return {
      // Open without a session.
      {"GET", "/api/health"},
      {"POST", "/api/auth/login"},
      {"POST", "/api/auth/logout"},
      {"GET", "/api/auth/check"},
      {"GET", "/"},
      {"GET", "/login"},
      {"POST", "/login"},
      {"POST", "/logout"},
      {"GET", "/static/styles.css"},
      {"GET", "/static/marked.min.js"},
      {"GET", "/static/app.js"},
      {"GET", "/static/phosphor/{name}"},
      {"GET", "/favicon.ico"},
      // Behind the session gate.
      {"GET", "/api/sources"},
      {"GET", "/api/items"},
      {"GET", "/api/search"},
      {"POST", "/api/search"},
      {"POST", "/api/items/{uuid}/star"},
      {"GET", "/api/items/{uuid}"},
      {"GET", "/api/summaries/daily/{dayKey}"},
      {"GET", "/api/summaries/daypart/{dayKey}/{part}"},
      {"POST", "/api/clip"},
      {"GET", "/api/chat/sessions"},
      {"POST", "/api/chat/sessions"},
      {"GET", "/api/chat/sessions/{sessionId}/stream"},
      {"GET", "/api/chat/sessions/{sessionId}"},
      {"POST", "/api/chat/sessions/{sessionId}/messages"},
      {"GET", "/api/clip/jobs/{jobId}"},
      {"GET", "/clip"},
      {"GET", "/chat"},
      {"POST", "/clip"},
      {"GET", "/clip/status"},
      {"GET", "/original/{itemId}"},
      {"POST", "/item/{uuid}/star"},
      {"GET", "/item/{uuid}"},
  };
}

// Both outcomes carry the same JSON shape, so a client can read "ok" without looking at the
// status. The 401 also counts as an access failure in recordWebAccessTelemetry.
asio::awaitable<HTTPResponse> WebServer::handleAuthCheck(const HTTPRequest& request) {
  auto validating = validatedSessionToken(request);
  const bool ok = (co_await std::move(validating)).has_value();
  co_return HTTPResponse::jsonFromValue(nlohmann::json{{"ok", ok}}, ok ? 200 : 401, {});
}

asio::awaitable<HTTPHandlerResult> WebServer::route(HTTPRequest request,
                                                    std::optional<IPAddress> remoteAddress) {
  const auto startedAt = clock_->steadyNow();
  // Worked out before the address is moved into routeCore below.
  const std::string mode = webAccessMode(remoteAddress);
  std::optional<HTTPHandlerResult> result;
  std::exception_ptr failure;
  try {
    auto routing = routeCore(request, std::move(remoteAddress));
    result.emplace(co_await std::move(routing));
  } catch (...) {
    // A catch block cannot contain co_await, so the exception is kept and dealt with after the
    // block, where the cancellation state can be awaited.
    failure = std::current_exception();
  }
  if (failure) {
    // Cancelled with its connection (its client gone, its session ended): no answer to count.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Both conditions are needed: a cancellation exception that comes out of inner work while this
    // task itself was not cancelled is an ordinary failure, logged and answered like others.
    if (platform::isTaskCancellation(failure) && state.cancelled() != asio::cancellation_type::none)
      std::rethrow_exception(failure);
    logRouteFailure(request, failure);
    result.emplace(internalServerErrorResponse());
  }
  // Failures turned into an answer are counted too. For a stream, the body has yet to run, so the
  // duration covers only the time until the answer was ready.
  recordWebAccessTelemetry(request, mode, *result, startedAt);
  co_return std::move(*result);
}

// An empty result lets the request go on; a response answers it from its head alone. Telemetry is
// recorded only in the second case, since route records the requests that go on. routeCore repeats
// these checks for itself.
asio::awaitable<std::optional<HTTPResponse>> WebServer::browserHeadAnswer(
    HTTPRequest head, std::optional<IPAddress> remoteAddress) {
  const auto startedAt = clock_->steadyNow();
  const std::string mode = webAccessMode(remoteAddress);
  std::optional<HTTPResponse> answer;
  if (!browserPeerIsAllowed(remoteAddress, *defaults_)) {
    answer = HTTPResponse::text("Forbidden", 403, {});
  } else {
    const std::string method = asciiUppercased(head.method);
    if (isOpenBrowserRoute(method, head.path)) co_return std::nullopt;
    // A store set in routeSinks_ takes precedence over the shared one; routeCore makes the same
    // choice, so both check a token against the same store.
    WebServerShortcutTokenStore& tokens = routeSinks_.shortcutTokens != nullptr
                                              ? *routeSinks_.shortcutTokens
                                              : WebServerShortcutTokenStore::shared();
    // A valid clip token passes here without touching the write limit, which routeCore charges
    // when it handles the request.
    if (authorizesShortcutToken(
            method, head.path, head.bearerToken(),
            [&tokens](std::optional<std::string_view> token) { return tokens.verifyToken(token); })) {
      co_return std::nullopt;
    }
    auto validating = validatedSessionToken(head);
    if (co_await std::move(validating)) co_return std::nullopt;
    answer = unauthenticatedBrowserAnswer(head.path);
  }
  recordWebAccessTelemetry(head, mode, *answer, startedAt);
  co_return answer;
}

asio::awaitable<HTTPHandlerResult> WebServer::routeCore(HTTPRequest request,
                                                        std::optional<IPAddress> remoteAddress) {
  // Read at every request, so turning remote access off takes effect without a restart.
  if (!browserPeerIsAllowed(remoteAddress, *defaults_)) co_return HTTPResponse::text("Forbidden", 403, {});
  // The filter above refuses an empty address, so there is a value to read here.
  const IPAddress peer = *remoteAddress;
  // Upper-cased once for all comparisons below; gatedRoute compares the method as it receives it
  // and depends on this.
  const std::string method = asciiUppercased(request.method);
  const std::string& path = request.path;
  WebContentHandlers& handlers = contentHandlers();

  // Open routes.
  if (method == "GET" && path == "/api/health") co_return handleHealth();
  // A password post that a browser says another site's page made is refused before any check and
  // counts toward no throttle: any page the owner visits could otherwise post wrong passwords until
  // the owner's own address is throttled. Tools that tell no origin are read as before.
  if (isPasswordLoginRoute(method, path) && isCrossOriginStateChange(request))
    co_return crossOriginRefusal(path);
  if (method == "POST" && path == "/api/auth/login") {
    auto answer = handleLogin(request, peer);
    co_return co_await std::move(answer);
  }
  // A logout ends the session of the cookie the browser sends along, so one that another site's
  // page makes is refused, as every state change of a cookie's session is.
  const bool crossOriginCookieWrite = !request.bearerToken() && isCrossOriginStateChange(request);
  if (method == "POST" && path == "/api/auth/logout") {
    if (crossOriginCookieWrite) co_return crossOriginRefusal(path);
    auto answer = handleLogout(request);
    co_return co_await std::move(answer);
  }
  if (method == "GET" && path == "/api/auth/check") {
    auto answer = handleAuthCheck(request);
    co_return co_await std::move(answer);
  }
  if (method == "GET" && path == "/") {
    auto answer = handlers.handleIndex(request);
    co_return co_await std::move(answer);
  }
  if (method == "GET" && path == "/login") co_return handlers.handleLoginPage(request);
  if (method == "POST" && path == "/login") {
    auto answer = handlers.handleLoginForm(request, peer);
    co_return co_await std::move(answer);
  }
  if (method == "POST" && path == "/logout") {
    if (crossOriginCookieWrite) co_return crossOriginRefusal(path);
    auto answer = handlers.handleLogoutRedirect(request);
    co_return co_await std::move(answer);
  }
  if (method == "GET") {
    if (path == "/static/styles.css") co_return handleStylesheet();
    if (path == "/static/marked.min.js") co_return handleMarkedJS();
    if (path == "/static/app.js") co_return handleAppJS();
    // Only the prefix is matched and the whole path is passed on, so finding the asset, or failing
    // to, is up to handlePhosphorAsset.
    if (path.starts_with("/static/phosphor/")) co_return handlePhosphorAsset(path);
    if (path == "/favicon.ico") co_return handleFavicon();
  }

  // The Shortcut's clip token stands in for a session on the clip route alone.
  WebServerShortcutTokenStore& tokens = routeSinks_.shortcutTokens != nullptr
                                            ? *routeSinks_.shortcutTokens
                                            : WebServerShortcutTokenStore::shared();
  // A missing or wrong token is not refused at this point: the request goes on to the session
  // check, so a signed-in browser can post to the same route.
  const bool shortcutClip = isShortcutClipRoute(method, path) &&
                            authorizesShortcutToken(method, path, request.bearerToken(),
                                                    [&tokens](std::optional<std::string_view> token) {
                                                      return tokens.verifyToken(token);
                                                    });
  if (shortcutClip) {
    // The limit is charged before the handler runs. A value is the wait to report to the client;
    // an empty result means the write may go ahead. The clip posts in gatedRoute charge the same
    // bucket.
    auto consuming = consumeWriteRateLimit(WriteRateLimitBucket::clip, peer);
    if (const auto retryAfter = co_await std::move(consuming)) co_return rateLimitedAPIResponse(*retryAfter);
    auto answer = handlers.handleClipAPI(request);
    co_return co_await std::move(answer);
  }

  // Checked here even if the head passed, since the session may have ended in between.
  auto validating = validatedSessionToken(request);
  const std::optional<std::string> session = co_await std::move(validating);
  // Unknown paths stop here as well, so a client without a session gets a 401 or the login page
  // for them, and the 404 below is seen only with a session.
  if (!session) co_return unauthenticatedBrowserAnswer(path);
  // A browser sends the session cookie with every request to this server, also one that another
  // site's page makes it send; a session named by the request's own bearer token is no cookie's.
  if (session != request.bearerToken() && isCrossOriginStateChange(request))
    co_return crossOriginRefusal(path);

  // Answered while its session lasts: the session's end ends it.
  std::optional<SessionBoundWork> inFlight;
  if (request.endRequest) {
    // An empty binding is answered like a missing session. Otherwise inFlight holds its place
    // until this coroutine returns. A request without endRequest is not bound, and a stream it
    // opens is handed back unbound too.
    inFlight = bindToSession(*session, WebSessionWork::Kind::request, request.endRequest);
    if (!inFlight) co_return unauthenticatedBrowserAnswer(path);
  }
  // Request, method and peer are passed by reference; they live in this coroutine's frame, which
  // stays suspended until gatedRoute is done.
  auto gated = gatedRoute(request, method, peer);
  std::optional<HTTPHandlerResult> answer = co_await std::move(gated);
  if (!answer) co_return HTTPResponse::text("Not Found", 404, {});
  HTTPStreamingResponse* stream = answer->streaming();
  if (!stream || !inFlight) co_return std::move(*answer);
  // A stream goes on once this task has handed it over: it is bound to the session for its own
  // time, and ends at the session's expiry too.
  std::optional<SessionBoundWork> streaming = bindToSession(
      *session, stream->resumable ? WebSessionWork::Kind::eventStream : WebSessionWork::Kind::request,
      request.endRequest);
  if (!streaming) co_return unauthenticatedBrowserAnswer(path);
  // The closure and the coroutine it starts share one binding, released when the last of them
  // goes. The old body is moved into the wrapper before the wrapper takes its place.
  stream->body = sessionBoundStreamBody(std::make_shared<SessionBoundWork>(std::move(*streaming)),
                                        std::move(stream->body), *clock_);
  co_return std::move(*answer);
}

// Tries the rows in order and returns nothing if none fits. It makes no session or origin check of
// its own, so it must be called only after routeCore's. Limited writes charge their bucket before
// their handler runs.
asio::awaitable<std::optional<HTTPHandlerResult>> WebServer::gatedRoute(const HTTPRequest& request,
                                                                        const std::string& method,
                                                                        const IPAddress& remoteAddress) {
  WebContentHandlers& handlers = contentHandlers();
  const std::string& path = request.path;
  const bool get = method == "GET";
  const bool post = method == "POST";

  if (get && path == "/api/sources") {
    auto answer = handlers.handleSourcesAPI();
    co_return co_await std::move(answer);
  }
  if (get && path == "/api/items") {
    auto answer = handlers.handleItemsAPI(request);
    co_return co_await std::move(answer);
  }
  // The path is matched before the method, so a wrong method gets a 405 naming the permitted ones.
  // Rows that test both together let it fall through instead: a POST to "/api/sources" ends as
  // 404.
  if (path == "/api/search") {
    if (!get && !post) co_return methodNotAllowedJSONResponse("GET, POST");
    auto answer = handlers.handleSearchAPI(request);
    co_return co_await std::move(answer);
  }
  if (auto star = parseStableUUIDSubroute("/api/items/", path); star && star->second == "star") {
    // Answered before the limit is charged, so a wrong method costs the client none of its writes.
    if (!post) co_return methodNotAllowedJSONResponse("POST");
    auto consuming = consumeWriteRateLimit(WriteRateLimitBucket::itemStar, remoteAddress);
    if (const auto retryAfter = co_await std::move(consuming)) co_return rateLimitedAPIResponse(*retryAfter);
    auto answer = handlers.handleItemStarAPI(std::move(star->first), request);
    co_return co_await std::move(answer);
  }
  if (get) {
    if (auto stableUUID = pathComponent("/api/items/", path)) {
      auto answer = handlers.itemAPIResponse(std::move(*stableUUID));
      co_return co_await std::move(answer);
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
  }
  // Reached with a session; a post carrying a valid clip token has already been answered in
  // routeCore.
  if (post && path == "/api/clip") {
    auto consuming = consumeWriteRateLimit(WriteRateLimitBucket::clip, remoteAddress);
    if (const auto retryAfter = co_await std::move(consuming)) co_return rateLimitedAPIResponse(*retryAfter);
    auto answer = handlers.handleClipAPI(request);
    co_return co_await std::move(answer);
  }
  if (path == "/api/chat/sessions") {
    if (get) {
      auto answer = handlers.handleChatSessionsListAPI(request);
      co_return co_await std::move(answer);
    }
    if (!post) co_return methodNotAllowedJSONResponse("GET, POST");
    // Creating a session and sending a message have separate buckets, so using up one leaves the
    // other. Listing sessions is not limited.
    auto consuming = consumeWriteRateLimit(WriteRateLimitBucket::chatCreateSession, remoteAddress);
    if (const auto retryAfter = co_await std::move(consuming)) co_return rateLimitedAPIResponse(*retryAfter);
    auto answer = handlers.handleChatSessionCreateAPI(request);
    co_return co_await std::move(answer);
  }
  // A session path that fits none of its three rows goes on down the table, to 404.
  if (const auto session = parseChatSessionSubroute(path)) {
    const auto& [sessionId, subroute] = *session;
    // Not awaited, unlike its neighbours: the answer comes back at once, and routeCore ties a
    // streaming body to the session before handing it on.
    if (get && subroute == "stream") co_return handlers.handleChatStreamSSE(sessionId);
    if (get && subroute.empty()) {
      auto answer = handlers.handleChatSessionGetAPI(sessionId);
      co_return co_await std::move(answer);
    }
    if (post && subroute == "messages") {
      auto consuming = consumeWriteRateLimit(WriteRateLimitBucket::chatSendMessage, remoteAddress);
      if (const auto retryAfter = co_await std::move(consuming))
        co_return rateLimitedAPIResponse(*retryAfter);
      auto answer = handlers.handleChatMessageSendAPI(sessionId, request);
      co_return co_await std::move(answer);
    }
  }
  if (get) {
    // The job id stays text, whereas chat session and original file ids must parse as positive
    // integers.
    if (auto jobId = pathComponent("/api/clip/jobs/", path)) {
      auto answer = handlers.handleClipJobAPI(std::move(*jobId));
      co_return co_await std::move(answer);
    }
    if (path == "/clip") {
      auto answer = handlers.handleClipPage(request);
      co_return co_await std::move(answer);
    }
    if (path == "/chat") {
      auto answer = handlers.handleChatPage(request);
      co_return co_await std::move(answer);
    }
  }
  // The form's counterpart of "/api/clip": it charges the same clip bucket but reports a reached
  // limit as HTML.
  if (post && path == "/clip") {
    auto consuming = consumeWriteRateLimit(WriteRateLimitBucket::clip, remoteAddress);
    if (const auto retryAfter = co_await std::move(consuming)) co_return rateLimitedHTMLResponse(*retryAfter);
    auto answer = handlers.handleClipStart(request);
    co_return co_await std::move(answer);
  }
  if (get && path == "/clip/status") {
    auto answer = handlers.handleClipStatusPage(request);
    co_return co_await std::move(answer);
  }
  if (get) {
    if (const auto itemText = pathComponent("/original/", path)) {
      // "/original/abc" and "/original/0" fail this test and fall through to the 404.
      if (const auto itemId = parsePositiveInteger(*itemText)) {
        auto answer = handlers.handleOriginalFile(*itemId);
        co_return co_await std::move(answer);
      }
    }
  }
  // The page form of the star route shares the itemStar bucket with the API route, but its
  // refusals are plain text and HTML instead of JSON.
  if (auto star = parseStableUUIDSubroute("/item/", path); star && star->second == "star") {
    if (!post) co_return HTTPResponse::text("Method Not Allowed", 405, {{"Allow", "POST"}});
    auto consuming = consumeWriteRateLimit(WriteRateLimitBucket::itemStar, remoteAddress);
    if (const auto retryAfter = co_await std::move(consuming)) co_return rateLimitedHTMLResponse(*retryAfter);
    auto answer = handlers.handleItemStarRedirect(std::move(star->first), request);
    co_return co_await std::move(answer);
  }
  if (get) {
    if (auto stableUUID = pathComponent("/item/", path)) {
      auto answer = handlers.handleItemPage(std::move(*stableUUID), request);
      co_return co_await std::move(answer);
    }
  }
  // No row matched; routeCore turns this into the 404.
  co_return std::nullopt;
}

// Called by route for requests it answers, and by browserHeadAnswer for those it turns away.
// startedAt must come from the same steady clock that is read here.
void WebServer::recordWebAccessTelemetry(const HTTPRequest& request, std::string_view mode,
                                         const HTTPHandlerResult& result,
                                         std::chrono::steady_clock::time_point startedAt) {
  const int status = statusCode(result);
  const double duration = std::chrono::duration<double>(clock_->steadyNow() - startedAt).count();
  // Counters and events are given this family in place of the request's path.
  std::string family = safeRouteFamily(request.path);
  std::string accessMode(mode);

  AnalyticsCounters::recordWebAccessRequest(accessMode, *defaults_);
  AnalyticsService& analytics = routeAnalytics();
  // The strings are captured by copy because the event may run after this function has returned,
  // and because the failure event below still needs them. The analytics service is captured by
  // reference and must outlive the event.
  postRouteEvent([&analytics, accessMode, family, status, duration] {
    analytics.trackWebAccessRequest(accessMode, family, status, duration);
  });
  // A 429 counts here as well, so a reached write limit adds to the same counter as a refused
  // login. A page request redirected to the login does not.
  if (status == 401 || status == 403 || status == 429)
    AnalyticsCounters::recordWebAccessAuthFailure(*defaults_);
  // Sent in addition to the request event: a 404 yields both events but leaves the access failure
  // counter alone, while a 403 yields both and raises it.
  if (status >= 400) {
    postRouteEvent([&analytics, accessMode = std::move(accessMode), family = std::move(family), status,
                    duration] { analytics.trackWebAccessFailure(accessMode, family, status, duration); });
  }
}

}  // namespace quorvel
