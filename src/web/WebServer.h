#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/AppVersionInfo.h"
#include "core/IPAddress.h"
#include "sources/clips/WebServerClipper.h"
#include "web/HTTPHandlerResult.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/WebAPIRecords.h"
#include "web/WebChatAPIRecords.h"
#include "web/WebChatStreamHub.h"
#include "web/WebServerPasswordStore.h"
// ---- lifecycle and listeners: includes ----
#include <exception>
#include <system_error>

#include <asio/ip/address.hpp>

#include "web/WebServerConfig.h"
#include "web/WebServerListener.h"
#include "web/WebServerStatus.h"
// ---- end lifecycle and listeners: includes ----

namespace quorvel {

// ---- loopback clients, telemetry, client addresses, sessions: declarations ----
class AnalyticsService;
struct WebServerIPv4Addresses;
namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform
// ---- end loopback clients, telemetry, client addresses, sessions: declarations ----

// ---- login, sessions, throttling and time limits: declarations ----
namespace platform {
class NotificationCenter;
class SerialQueue;
}  // namespace platform
// ---- end login, sessions, throttling and time limits: declarations ----

// ---- route tables: declarations ----
class WebContentHandlers;
class WebServerShortcutTokenStore;
// ---- end route tables: declarations ----

// ---- chat stream hub, chat citations and chat sessions: declarations ----
struct ChatCitation;
// ---- end chat stream hub, chat citations and chat sessions: declarations ----

// ---- JSON API content: declarations ----
class DateStringCache;
class SemanticSearchService;
class SourcesDatabase;
struct ItemHeader;
namespace platform {
class MainQueue;
}  // namespace platform
// ---- end JSON API content: declarations ----

// ---- lifecycle and listeners: declarations ----
namespace platform {
class MainQueue;
class ServiceAdvertiser;
}  // namespace platform
// ---- end lifecycle and listeners: declarations ----

// The web server: the records it answers and the helpers its handlers share.
class WebServer {
 public:
  // ---- form and query decoding ----
  // URL-encoded form bytes (a query text or a form body) as name → value: pieces at "&", each
  // split at its first "="; "+" read as a space, then escapes decoded (a piece whose escapes are
  // broken or not UTF-8 keeps them as written); empty names skipped; the last value of a name wins.
  // Bytes that are empty or not UTF-8 give an empty map.
  static std::map<std::string, std::string> parseFormURLEncoded(std::string_view bytes);
  // ---- end form and query decoding ----

  // ---- page building blocks ----
  // "&", "<", ">", '"' and "'" as character references, the ampersand first, so an entity already
  // in the text is escaped again. Every value a page inserts, in text and attributes, goes through.
  static std::string escapeHTML(std::string_view text);
  // The opening every page shares, from "<!doctype html>" to the last element of the head, which
  // stays open for the page's own additions: charset, viewport, the escaped title followed by
  // " — tessaro", the two style sheets and the site icon.
  static std::string standardPageHead(std::string_view title);
  // A whole page with the escaped title and message in one card and a link back to "/"; the
  // caller picks the status code.
  static std::string simpleErrorPage(std::string_view title, std::string_view message);

  // True exactly for "1", "true" and "yes" (trimmed, any case); nothing is false.
  static bool truthy(const std::optional<std::string>& value);
  // "1", "true", "yes", "on" and "0", "false", "no", "off" (trimmed, any case); nothing for
  // anything else, which callers report as an invalid value.
  static std::optional<bool> parseBoolean(std::string_view value);
  // A value fit for usage telemetry: trimmed and lower-cased, 1 to 64 characters, each a letter or
  // a number of any script or "_"; nothing otherwise.
  static std::optional<std::string> safeMCPMetadataValue(const std::optional<std::string>& value);

  // The path, then the present items sorted by name as a query, every name and value escaped so
  // that nothing inside them can split, end or change the query ("+" written "%2B"). No "?" when
  // no item is present.
  static std::string buildRelativeURL(std::string_view path,
                                      const std::map<std::string, std::optional<std::string>>& query);
  // The search text with the token tag:"name" appended (the name's own double quotes dropped).
  static std::string queryByAddingTag(std::string_view currentQuery, std::string_view tag);

  struct SourceIcon {
    std::string phClass;   // icon class of the icon style sheet, "ph-folder"
    std::string cssClass;  // colour class of the page style sheet, "source-icon-folder"
    std::string label;     // text shown beside or over the icon

    bool operator==(const SourceIcon&) const = default;
  };
  // The YouTube icon for any item whose URL is on YouTube, else the icon of the source type.
  static SourceIcon sourceIcon(const std::optional<std::string>& sourceType,
                               const std::optional<std::string>& url);

  // The note's text without a leading YAML front-matter block (see core/YAMLFrontmatter.h).
  static std::string stripYAMLFrontmatterForDisplay(std::string_view text);
  // ---- end page building blocks ----

  // ---- route-path parsers ----
  // None of them decodes or checks the pieces; the handlers do.
  // The rest of a path after the exact prefix, when it is not empty and holds no "/".
  static std::optional<std::string> pathComponent(std::string_view prefix, std::string_view path);
  // The two non-empty segments after the prefix (empty segments skipped): (stable UUID, sub-route).
  static std::optional<std::pair<std::string, std::string>> parseStableUUIDSubroute(std::string_view prefix,
                                                                                    std::string_view path);
  // The two segments after "/api/summaries/daypart/": (dayKey, part).
  static std::optional<std::pair<std::string, std::string>> parseDaypartSummaryRoute(std::string_view path);
  // ---- end route-path parsers ----

  // ---- web API records (web/WebAPIRecords.h) ----
  using APIErrorResponse = web_api::APIErrorResponse;
  using APISource = web_api::APISource;
  using APITimelineItem = web_api::APITimelineItem;
  using APITimelineDaypart = web_api::APITimelineDaypart;
  using APITimelineDay = web_api::APITimelineDay;
  using APITimelineResponse = web_api::APITimelineResponse;
  using APIItemResponse = web_api::APIItemResponse;
  using APIItemStarRequest = web_api::APIItemStarRequest;
  using APIItemStarResponse = web_api::APIItemStarResponse;
  using ItemStarUpdateError = web_api::ItemStarUpdateError;
  using APIDailySummaryResponse = web_api::APIDailySummaryResponse;
  using APIDaypartSummaryResponse = web_api::APIDaypartSummaryResponse;
  using APIClipRequest = web_api::APIClipRequest;
  using APIClipResponse = web_api::APIClipResponse;
  // Why a star change failed, as the text of the error answer.
  static std::string_view message(ItemStarUpdateError error);
  // ---- end web API records ----

  // ---- loopback clients and route permissions ----
  // Who calls the loopback API, from the "x-zel-local-client" header (trimmed, lower-cased).
  struct LocalClientKind {
    enum class Case { bundledMCP, raycast, unclassified, unknown };

    Case kind = Case::unclassified;
    std::string marker;  // unknown only: the cleaned header value

    static LocalClientKind bundledMCP() { return {Case::bundledMCP, {}}; }
    static LocalClientKind raycast() { return {Case::raycast, {}}; }
    static LocalClientKind unclassified() { return {Case::unclassified, {}}; }
    static LocalClientKind unknown(std::string marker) { return {Case::unknown, std::move(marker)}; }

    // The marker that gives this kind again: nothing, "mcp", "raycast" or the held text.
    std::optional<std::string> markerText() const;

    bool operator==(const LocalClientKind&) const = default;
  };

  static constexpr std::string_view kLocalClientHeader = "x-zel-local-client";

  // No marker, or a blank one, is unclassified; "mcp" the MCP connector, "raycast" the Raycast
  // extension; any other text unknown, holding that text.
  static LocalClientKind localClientKind(const std::optional<std::string>& marker);
  // GET "/api/health" for everyone; then the Raycast or the MCP table for those clients; every
  // other client only the routes that are not protected. The method is upper-cased first.
  static bool localRouteIsAllowed(const std::optional<std::string>& localClientMarker,
                                  std::string_view method, std::string_view path);
  static bool localRouteIsAllowedForBundledMCP(std::string_view method, std::string_view path);
  static bool localRouteIsAllowedForRaycast(std::string_view method, std::string_view path);
  // The library's data and the write routes; the method plays no part.
  static bool localRouteIsProtected(std::string_view method, std::string_view path);
  // Status 403 with the JSON error: the message when it is not blank, else the kind's own text.
  static HTTPResponse localClientDeniedResponse(const LocalClientKind& kind,
                                                const std::optional<std::string>& message);
  // The coarse family of a path that usage counting is given instead of the path itself.
  static std::string safeRouteFamily(std::string_view path);

  // The loopback API has no credential, so a web page whose name a DNS server points at 127.0.0.1
  // could otherwise read the library through the user's browser. A browser always sends the name
  // it connected to as "host" and sends "origin" on cross-site requests: false when a "host"
  // header names anything but "127.0.0.1", "localhost" or "[::1]" (port removed, case ignored),
  // or when any "origin" header is present. No "host" header passes: the MCP connector and the
  // Raycast extension may send none. The loopback route table asks this first, before health.
  static bool localRequestHostIsAllowed(const HTTPRequest& request);
  // ---- end loopback clients and route permissions ----

  // ---- MCP telemetry ----
  // Where the telemetry goes; each null or empty member means the program's own.
  struct MCPTelemetrySinks {
    platform::UserDefaults* defaults = nullptr;  // the standard settings store
    AnalyticsService* analytics = nullptr;       // AnalyticsService::shared()
    platform::Clock* clock = nullptr;            // Clock::system()
    // Runs a usage-event job apart from the request; GlobalQueue::shared() when empty.
    std::function<void(std::function<void()>)> postEvent;
  };

  // For the MCP connector's requests, refused and failed ones too, after the answer is ready and
  // before it is sent: the counters run here on the caller; the usage events go to jobs carrying
  // copies of family, status, duration and metadata, which the answer does not wait for.
  static void recordMCPTelemetry(const HTTPRequest& request, const HTTPHandlerResult& result,
                                 std::chrono::steady_clock::time_point startedAt);
  static void recordMCPTelemetry(const HTTPRequest& request, const HTTPHandlerResult& result,
                                 std::chrono::steady_clock::time_point startedAt,
                                 const MCPTelemetrySinks& sinks);
  // Empty unless "x-zel-mcp-followed-search" is truthy; then "followed_search" true and the three
  // search headers that hold a valid value.
  static nlohmann::json mcpItemTelemetryMetadata(const HTTPRequest& request);
  // The four search headers that hold a valid value; then, when the answer reads back as a
  // timeline answer, its scope members (replacing the header values), its page, page size, item
  // and summary counts, the buckets of its total and its top score, and the hint count.
  static nlohmann::json mcpSearchTelemetryMetadata(const HTTPRequest& request,
                                                   const HTTPHandlerResult& result);
  // Every item of every daypart of every day, in answer order; when any has a search rank, sorted
  // by it (stable), the unranked ones after all ranked ones.
  static std::vector<APITimelineItem> searchTelemetryItems(const APITimelineResponse& payload);
  // How many pieces of search advice would apply to the answer's first page; 0 on any other page.
  static std::int64_t searchHintCount(const APITimelineResponse& payload,
                                      const std::vector<APITimelineItem>& items, std::int64_t summaryCount,
                                      std::optional<double> topRelevanceScore);
  static std::string totalItemsBucket(std::int64_t count);
  static std::string relevanceScoreBucket(std::optional<double> score);
  // ---- end MCP telemetry ----

  // ---- client addresses and sessions ----
  // This machine's IPv4 addresses now, local network and Tailscale apart.
  static WebServerIPv4Addresses listIPv4Addresses();
  // 32 secure random bytes as 64 lower-case hexadecimal digits. Should the random source fail, a
  // new random UUID without its hyphens (32 upper-case digits), so a login never fails for it.
  static std::string generateSessionToken();
  // The same over the given random source (which throws when it fails).
  static std::string generateSessionToken(
      const std::function<std::vector<std::uint8_t>(std::size_t)>& randomSource);
  // ---- end client addresses and sessions ----

  // ---- too-many-requests answers, content types and static assets ----
  // 429 with "Retry-After" n and the JSON error "Too many requests. Try again in ns.".
  static HTTPResponse rateLimitedAPIResponse(std::int64_t retryAfterSeconds);
  // 429 with "Retry-After" n and the error page "Too Many Requests" / "Try again in ns.".
  static HTTPResponse rateLimitedHTMLResponse(std::int64_t retryAfterSeconds);
  // The content type of a file extension (any letter case); "application/octet-stream" for any
  // other, and for none.
  static std::string contentType(std::string_view fileExtension);

  // The page files, read from the resources on every request (named folder first, then the top
  // level): 200 with exactly their content type and caching, or 404 "Not found" when the file is
  // missing, unreadable or empty.
  HTTPResponse handleMarkedJS() const;
  HTTPResponse handleAppJS() const;
  // Only the five icon-font names under "/static/phosphor/" reach the disk; any other path is 404.
  HTTPResponse handlePhosphorAsset(std::string_view path) const;
  HTTPResponse handleFavicon() const;

  // Where the page files are looked up instead of the program's resources (tests hand a fixture).
  void setResourcesDirectory(std::optional<std::filesystem::path> directory) {
    resourcesDirectory_ = std::move(directory);
  }
  // ---- end too-many-requests answers, content types and static assets ----

  // ---- login, sessions, throttling and time limits ----
  // The server's state lives on its own queue. Sessions, failed logins and write counts are kept in
  // memory only: they end with the program, with the browser listener and with a password change.

  // What the server is made with; each null or empty member means the program's own.
  struct Options {
    WebServerPasswordStore* passwordStore = nullptr;             // WebServerPasswordStore::shared()
    platform::UserDefaults* defaults = nullptr;                  // the standard settings store
    platform::Clock* clock = nullptr;                            // Clock::system()
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre
    // What the server's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
    // Where the keychain is read and bcrypt runs, off the server's queue: the global queue when empty.
    asio::any_io_executor passwordCheckExecutor;
    // The version the health answer names; AppVersion::current() at each answer when absent.
    std::optional<AppVersionInfo> appVersion;

    // ---- lifecycle and listeners: options ----
    // Makes both listeners: the TCP listeners when empty.
    WebServerListenerFactory listenerFactory;
    // Where the TCP browser listener binds: the dual-stack any-address when absent.
    std::optional<asio::ip::address> browserBindAddress;
    // The loopback ports scanned, first to last.
    std::uint16_t localPortFirst = 18765;
    std::uint16_t localPortLast = 18775;
    // The random part of a restart delay, in seconds (0 to 0.3 when empty).
    std::function<double()> restartJitter;
    // Bonjour for the browser listener: the program's advertiser when null.
    platform::ServiceAdvertiser* serviceAdvertiser = nullptr;
    // Where notices are posted and the advertiser is driven: MainQueue::shared() when null.
    platform::MainQueue* mainQueue = nullptr;
    // Where the listeners and connections run: a queue of its own thread when null.
    platform::SerialQueue* listenerQueue = nullptr;
    // Where request tasks run: the global queue when empty.
    asio::any_io_executor requestExecutor;
    // ---- end lifecycle and listeners: options ----
  };

  WebServer();
  // Registers with the password store: every saved password ends every session.
  explicit WebServer(Options options);
  // Not while a job of its queue runs elsewhere: destroy it once nothing is in flight.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.webserver";
  static constexpr std::string_view sessionCookieName = "tessaro_session";
  // Still read, never written or cleared.
  static constexpr std::string_view legacySessionCookieName = "dravik_session";
  // Fixed from login: a session is not extended by use.
  static constexpr std::chrono::seconds sessionLifetime{1209600};
  static constexpr std::chrono::seconds loginRateLimitWindow{60};
  static constexpr std::size_t loginRateLimitMaxFailures = 5;
  static constexpr std::chrono::seconds writeRateLimitPruneInterval{60};
  // Input limits the content handlers apply.
  static constexpr std::size_t maxSearchQueryLength = 500;
  static constexpr std::size_t maxChatMessageLength = 8000;
  static constexpr std::size_t maxClipURLLength = 2048;
  // The standard limit of every loopback route.
  static constexpr double standardLocalRouteTimeoutSeconds = 30;

  // The writes of the browser interface that are counted per client address.
  enum class WriteRateLimitBucket { itemStar, clip, chatCreateSession, chatSendMessage };
  // At most limit accepted writes within any window.
  struct WriteRateLimitRule {
    std::size_t limit = 0;
    std::chrono::seconds window{0};

    bool operator==(const WriteRateLimitRule&) const = default;
  };
  // itemStar 120, clip 10, chatCreateSession and chatSendMessage 20, each per 60 s.
  static WriteRateLimitRule rule(WriteRateLimitBucket bucket);

  struct LoginRequest {
    std::string password;

    static LoginRequest fromJSON(const nlohmann::json& value);
  };
  struct LoginResponse {
    std::string token;

    nlohmann::json toJSON() const;
  };
  // Every error answer of the login handler: the same body as every other JSON error.
  using ErrorResponse = APIErrorResponse;
  struct OK {
    bool ok = true;

    nlohmann::json toJSON() const;
  };
  struct HealthResponse {
    bool ok = true;
    std::string appVersion;  // "1.2 (45)"

    nlohmann::json toJSON() const;
  };

  // A request cut off by its time limit.
  class WebRequestTimeoutError : public std::runtime_error {
   public:
    WebRequestTimeoutError();
  };

  // POST "/api/auth/login": the JSON body's password against the stored hash. 200 with the token
  // and the session cookie; 500 without a stored hash, 429 with "Retry-After" while the address is
  // throttled, 400 for a body that is not a login request (none of these is counted as a failure),
  // 401 for a wrong password (counted). Never fails.
  asio::awaitable<HTTPResponse> handleLogin(const HTTPRequest& request, const IPAddress& remoteAddress);
  // POST "/api/auth/logout": ends the request's session, if it has one, and expires the session
  // cookie then; {"ok":true} in every case. Never fails.
  asio::awaitable<HTTPResponse> handleLogout(const HTTPRequest& request);
  // The first valid token of the bearer header, the session cookie and the legacy cookie; an
  // invalid one does not stop the search. Nothing when none is valid.
  asio::awaitable<std::optional<std::string>> validatedSessionToken(const HTTPRequest& request);
  // Whether the token names a session that has not expired; an expired one is removed.
  asio::awaitable<bool> validateSessionToken(std::string token);
  // Nothing when the write is allowed, and then it is counted; else the seconds to wait (1 to the
  // window), and the refused write is not counted. Per bucket and exact client address.
  asio::awaitable<std::optional<std::int64_t>> consumeWriteRateLimit(WriteRateLimitBucket bucket,
                                                                     IPAddress remoteAddress);
  // Forgets every session, failed login and write count; the browser listener's stop and every
  // saved password call it.
  asio::awaitable<void> endAllSessions();

  // The operation's response, or its exception, when it ends first; WebRequestTimeoutError when
  // the limit (at least a millisecond) passes first. Either way the other side is cancelled and
  // awaited: a timed-out operation is answered only once it has stopped. Runs on a strand of the
  // caller's executor; the operation reaches the server's state only through its queue.
  asio::awaitable<HTTPResponse> withRequestTimeout(double seconds, asio::awaitable<HTTPResponse> operation);
  // The loopback routes' limit: 504 "Request timed out." after 30 s, 500 with the failure's text
  // for any other failure (a cancelled caller too), else the operation's response. Never fails.
  asio::awaitable<HTTPResponse> withStandardLocalRouteTimeout(asio::awaitable<HTTPResponse> operation);
  // GET "/api/health": 200 {"appVersion":"<version> (<build>)","ok":true}.
  HTTPResponse handleHealth() const;

  // The address failed logins are counted under. An IPv6 client rotates its address inside its
  // /64, so the /64 is the key; IPv4 and IPv4-mapped clients keep their whole address, so the
  // dual-stack listener's mapped clients are not lumped together.
  static IPAddress loginThrottleKey(const IPAddress& remoteAddress);
  // The Set-Cookie values of a login and of a logout. No Secure attribute: the server speaks plain
  // HTTP, and a browser never sends a Secure cookie back over it.
  static std::string sessionCookieHeaderValue(std::string_view token);
  static std::string expiredSessionCookieHeaderValue();
  // ---- end login, sessions, throttling and time limits ----

  // ---- route tables ----
  // The loopback API and the browser interface each have one fixed table. The tables choose the
  // answer; the content handlers do the work.

  // Where the tables send their work; each null or empty member means the program's own.
  struct RouteTableSinks {
    WebContentHandlers* handlers = nullptr;                 // UnavailableWebContentHandlers::shared()
    WebServerShortcutTokenStore* shortcutTokens = nullptr;  // WebServerShortcutTokenStore::shared()
    AnalyticsService* analytics = nullptr;                  // AnalyticsService::shared()
    // Runs a usage-event job apart from the request; GlobalQueue::shared() when empty.
    std::function<void(std::function<void()>)> postEvent;
  };
  void setRouteTableSinks(RouteTableSinks sinks);

  // One row of a table as the route census lists it: the method ("GET or POST" rows give two) and
  // the path, with {name} for one segment.
  struct RouteDescription {
    std::string method;
    std::string pattern;

    bool operator==(const RouteDescription&) const = default;
  };
  static std::vector<RouteDescription> localRoutes();
  static std::vector<RouteDescription> browserRoutes();

  // The loopback listener's hand-off: routeLocalCore's result, unchanged, after the MCP
  // connector's usage has been counted. Never fails.
  asio::awaitable<HTTPHandlerResult> routeLocal(HTTPRequest request, std::optional<IPAddress> remoteAddress);
  // A loopback peer whose Host and Origin pass, health before the client policy, then the seven
  // routes (some under the 30 s limit), else 404 "Not Found". Always a plain answer. Never fails.
  asio::awaitable<HTTPHandlerResult> routeLocalCore(HTTPRequest request,
                                                    std::optional<IPAddress> remoteAddress);
  // The kind named by the request's client header.
  static LocalClientKind localClientKind(const HTTPRequest& request);

  // The browser listener's hand-off: routeCore's result, unchanged, after its usage is counted.
  asio::awaitable<HTTPHandlerResult> route(HTTPRequest request, std::optional<IPAddress> remoteAddress);
  // The address filter (with the remote-access switch read now), the open routes, the Shortcut
  // clip token, the session gate, the gated routes with their write limits, else 404. Never fails.
  asio::awaitable<HTTPHandlerResult> routeCore(HTTPRequest request, std::optional<IPAddress> remoteAddress);

  // 200 {"ok":true} with a valid session, else 401 {"ok":false}.
  asio::awaitable<HTTPResponse> handleAuthCheck(const HTTPRequest& request);
  // The one style sheet of every page, never cached.
  static HTTPResponse handleStylesheet();
  static std::string_view stylesheet();

  // POST (any letter case) of "/api/clip".
  static bool isShortcutClipRoute(std::string_view method, std::string_view path);
  // The Shortcut's clip token opens the clip route, and only it.
  static bool authorizesShortcutToken(
      std::string_view method, std::string_view path, const std::optional<std::string>& bearerToken,
      const std::function<bool(std::optional<std::string_view>)>& verifyToken);

  // "tailscale" for a Tailscale IPv4 or IPv6 peer, else "local" (a missing address too).
  static std::string webAccessMode(const std::optional<IPAddress>& remoteAddress);
  static int statusCode(const HTTPHandlerResult& result);
  // Counts the request (and a 401, 403 or 429 as an authentication failure) here, before the
  // answer goes; the usage events go to jobs of their own that the answer does not wait for.
  void recordWebAccessTelemetry(const HTTPRequest& request, std::string_view mode,
                                const HTTPHandlerResult& result,
                                std::chrono::steady_clock::time_point startedAt);

  // After "/api/chat/sessions/", the pieces between slashes (empty ones dropped): one or two, the
  // first a decimal integer above 0. (id, "") or (id, second piece).
  static std::optional<std::pair<std::int64_t, std::string>> parseChatSessionSubroute(std::string_view path);
  // An optional "+" or "-", then ASCII digits only, within 64 bits, above 0.
  static std::optional<std::int64_t> parsePositiveInteger(std::string_view text);
  // ---- end route tables ----

  // ---- chat stream hub, chat citations and chat sessions ----
  // The one hub of streamed chat answers, made with the server, with no sessions.
  WebChatStreamHub& chatStreamHub() const { return *chatStreamHub_; }

  // One event block, every line ended by LF: "id: " and the id, "event: " and the name, one
  // "data: " line per line of the data (empty pieces kept; "data: {}" for no data), an empty line.
  static std::string encodeSSEEvent(const WebChatSSEEvent& event);
  // The start of every event stream's body (a client reconnects after 1000 ms) and the comment
  // its keep-alive sends every kSSEKeepAliveInterval.
  static constexpr std::string_view kSSERetryPreamble = "retry: 1000\n\n";
  static constexpr std::string_view kSSEKeepAliveComment = ": ping\n\n";
  static constexpr std::chrono::seconds kSSEKeepAliveInterval{15};

  using APIChatSessionSummary = web_api::APIChatSessionSummary;
  using APIChatSessionDetail = web_api::APIChatSessionDetail;
  using APIChatSessionsResponse = web_api::APIChatSessionsResponse;
  using APIChatSessionDetailResponse = web_api::APIChatSessionDetailResponse;
  using APIChatMessage = web_api::APIChatMessage;
  using APIChatCreateSessionRequest = web_api::APIChatCreateSessionRequest;
  using APIChatCreateSessionResponse = web_api::APIChatCreateSessionResponse;
  using APIChatSendMessageRequest = web_api::APIChatSendMessageRequest;
  using APIChatSendMessageResponse = web_api::APIChatSendMessageResponse;
  using APIChatSendStreamResponse = web_api::APIChatSendStreamResponse;

  // Item id → the item's UUID, for the ids that have one.
  using StableUUIDByItemId = std::map<std::int64_t, std::string>;
  // Citation number → citation; of two with one number, the later in the list.
  using CitationByIndex = std::map<std::int64_t, ChatCitation>;

  // The stored model id trimmed: the catalogue's identifier for a stored form it knows (older forms
  // included), else the text itself; the default chat model's identifier when blank or absent.
  static std::string historicalChatModelIdentifier(const std::optional<std::string>& storedModelId);
  // "2025-01-31T08:15:04Z": UTC, whole seconds.
  static std::string chatAPITime(double secondsSince1970);

  // Stored chat data read leniently: "", "[]", broken JSON or the wrong shape give an empty list;
  // at most maxCount entries, the first ones.
  static std::vector<ChatCitation> decodeChatCitationsJSON(std::string_view json, std::size_t maxCount);
  // Integers of a JSON array: exact integers, other finite numbers in range truncated, strings that
  // read (trimmed) as decimal integers; everything else skipped.
  static std::vector<std::int64_t> decodeIntArrayJSON(std::string_view json, std::size_t maxCount);

  // The item ids of every chat citation link in the text, in text order, repeats kept.
  static std::vector<std::int64_t> extractChatCitationItemIds(std::string_view text);
  // Every chat citation link (with its query) whose item has a UUID becomes "/item/<uuid>"; written
  // in angle brackets, the brackets go too. Other links stay as written.
  static std::string rewriteChatCitationLinksToWeb(std::string_view text,
                                                   const StableUUIDByItemId& stableUUIDByItemId);
  // The timestamped markers, then the simple ones, linked to the web.
  static std::string linkifyChatCitationMarkersToWeb(std::string_view text,
                                                     const std::vector<ChatCitation>& citations,
                                                     const StableUUIDByItemId& stableUUIDByItemId);
  // "[#n @ m:ss]" to the video at that second when the citation has a video id and the time reads,
  // else to the item page; the link text is the marker with escaped brackets and one blank on each
  // side of "@". Escaped markers, reference definitions and markers already linked stay.
  static std::string linkifyChatTimestampedCitationMarkersToWeb(std::string_view text,
                                                                const CitationByIndex& citationByIndex,
                                                                const StableUUIDByItemId& stableUUIDByItemId);
  // "[#n]" to the item page of citation n.
  static std::string linkifyChatSimpleCitationMarkersToWeb(std::string_view text,
                                                           const CitationByIndex& citationByIndex,
                                                           const StableUUIDByItemId& stableUUIDByItemId);
  // ---- end chat stream hub, chat citations and chat sessions ----

  // ---- JSON API content: sources, timeline, search, item detail and star, summaries ----
  // What a digest request gets back from the summary service.
  struct WebAggregateSummary {
    std::string text;
    std::optional<double> confidence;
    bool isError = false;
  };
  // The two calls the summary routes make; each empty member forwards to SummaryService::shared().
  struct SummarySeam {
    std::function<asio::awaitable<std::optional<WebAggregateSummary>>(
        std::chrono::system_clock::time_point day, std::vector<std::string> namespaces, bool force,
        bool suppressWorkSignals)>
        dailySummary;
    std::function<asio::awaitable<std::optional<WebAggregateSummary>>(
        std::chrono::system_clock::time_point day, std::int64_t startHour, std::int64_t endHour,
        std::vector<std::string> namespaces, bool force, bool suppressWorkSignals)>
        daypartSummary;
  };
  // What the content handlers read; each null or empty member means the program's own.
  struct ContentSources {
    SourcesDatabase* database = nullptr;                     // SourcesDatabase::shared()
    const DateStringCache* dates = nullptr;                  // DateStringCache::shared()
    std::string timeZoneId;                                  // the user's zone when empty
    std::string localeId;                                    // the user's locale when empty
    const SemanticSearchService* semanticSearch = nullptr;   // SemanticSearchService::shared()
    platform::MainQueue* mainQueue = nullptr;                // MainQueue::shared()
    SummarySeam summaries;
  };
  void setContentSources(ContentSources sources);

  static constexpr double searchTimeoutSeconds = 20;

  // GET "/api/sources": every source of the current Set (all Sets without one), marked active.
  asio::awaitable<HTTPResponse> handleSourcesAPI();
  // GET "/api/items": one page of the active sources' timeline, or of one active source.
  asio::awaitable<HTTPResponse> handleItemsAPI(const HTTPRequest& request);
  // The page's headers as days and parts of days: newest first, or by rank when ranks are given.
  asio::awaitable<std::vector<APITimelineDay>> buildTimelineDays(
      std::vector<ItemHeader> headers, bool includeSummaries,
      std::unordered_map<std::int64_t, double> relevanceScoresByItemId,
      std::unordered_map<std::int64_t, std::int64_t> searchRankByItemId);
  // 1..200, 100 when absent.
  static std::int64_t clampedPageSize(std::optional<std::int64_t> value);
  // An optionally signed decimal integer of the whole (trimmed) text; nothing otherwise.
  static std::optional<std::int64_t> parseQueryInteger(std::string_view text);

  // GET or POST "/api/search": full-text or semantic search, 20 s at most.
  asio::awaitable<HTTPResponse> handleSearchAPI(const HTTPRequest& request);

  // GET "/api/items/{uuid}": 200 with the item's detail, else 404 "Not found".
  asio::awaitable<HTTPResponse> itemAPIResponse(std::string stableUUID);
  // Sets the star, or flips it without a wish; throws ItemStarUpdateError.
  asio::awaitable<APIItemStarResponse> updateItemStar(std::string stableUUID, std::optional<bool> desiredStarred);
  asio::awaitable<HTTPResponse> handleItemStarAPI(std::string stableUUID, const HTTPRequest& request);
  asio::awaitable<HTTPResponse> handleItemStarRedirect(std::string stableUUID, const HTTPRequest& request);

  // GET the daily and the daypart digest of the chosen active sources.
  asio::awaitable<HTTPResponse> handleDailySummaryAPI(std::string dayKey, const HTTPRequest& request);
  asio::awaitable<HTTPResponse> handleDaypartSummaryAPI(std::string dayKey, std::string part,
                                                        const HTTPRequest& request);
  // The start of the day "yyyy-MM-dd" in the zone, read strictly as the whole text.
  static std::optional<std::chrono::system_clock::time_point> parseDayKey(std::string_view dayKey,
                                                                          std::string_view timeZoneId);
  // ---- end JSON API content ----

  // ---- login page, form login and logout; clip API, jobs and pages ----
  // GET "/login": the password form, with "Login failed." under it when the query's "error" is
  // not empty (the line is there, empty, otherwise). 200.
  HTTPResponse handleLoginPage(const HTTPRequest& request) const;
  // POST "/login": the form's "password" field, trimmed, through the one login queue. A session
  // cookie and 302 to "/" when it is right; 302 to "/login?error=1" for every failure (no
  // password set, throttled, empty, wrong: only a wrong one is counted). Never fails.
  asio::awaitable<HTTPResponse> handleLoginForm(const HTTPRequest& request, const IPAddress& remoteAddress);
  // POST "/logout": ends the request's session, if any, and always answers 302 to "/login" with
  // the session cookie expired (never the legacy one).
  asio::awaitable<HTTPResponse> handleLogoutRedirect(const HTTPRequest& request);

  // The clip queue the clip routes hand URLs to: WebServerClipper::create() on first use unless
  // one was set before.
  void setClipper(std::shared_ptr<WebServerClipper> clipper);
  std::shared_ptr<WebServerClipper> clipper();

  // The length a clip URL is measured in: user-perceived characters, not bytes.
  static std::size_t clipURLLength(std::string_view url);

  // POST "/api/clip": 202 {"job":…,"ok":true} for a queued URL; 400 for a body that is not a
  // clip request, a blank or too long URL or one the clipper refuses; 500 when the new job has
  // no status. Never fails.
  asio::awaitable<HTTPResponse> handleClipAPI(const HTTPRequest& request);
  // GET "/api/clip/jobs/{id}": 200 with the job's status object, else 404 "Not found".
  asio::awaitable<HTTPResponse> handleClipJobAPI(std::string jobId);
  // GET "/clip": the entry card, or the confirmation card for a non-blank "url".
  asio::awaitable<HTTPResponse> handleClipPage(const HTTPRequest& request);
  // POST "/clip": queues the form's URL and redirects to its status page; a blank one back to
  // "/clip?error=1" without touching the queue; 400 pages for a too long or refused URL.
  asio::awaitable<HTTPResponse> handleClipStart(const HTTPRequest& request);
  // GET "/clip/status?id=": the job's state, reloading itself every 2 s until the job has ended.
  // A missing or unknown id gets an error page with status 200.
  asio::awaitable<HTTPResponse> handleClipStatusPage(const HTTPRequest& request);
  // The status page of the job, whose id the "Refresh" link names.
  static std::string clipStatusPage(const WebServerClipper::Job& job, std::string_view id);
  // ---- end login page, form login and logout; clip API, jobs and pages ----

  // ---- timeline, item and original-file pages ----
  // GET "/": the timeline, or the search results for a non-blank "q", rendered from the items or
  // the search handler's answer to the very same request; a redirect to "/login" without a session,
  // before anything is read. Always 200 otherwise.
  asio::awaitable<HTTPResponse> handleIndex(const HTTPRequest& request);
  // The current Set's active sources (internal ones left out), in the order they are listed, for
  // the source select. One read.
  asio::awaitable<std::vector<APISource>> loadActiveSourcesForUI();
  // GET "/item/{uuid}": the item with its star form, links, tags, summary and content, rendered in
  // the browser; "Not Found" / "Item not found." for anything the item handler does not answer.
  // Always 200.
  asio::awaitable<HTTPResponse> handleItemPage(std::string stableUUID, const HTTPRequest& request);
  // GET "/original/{n}": the file behind a folder or vault item, confined to its source's folder;
  // Markdown as a rendered page, any other file as its bytes, never cached, sandboxed and (for the
  // kinds a browser would run) as a download. Error pages too answer 200.
  asio::awaitable<HTTPResponse> handleOriginalFile(std::int64_t itemId);
  // The file, with every link resolved and "." and ".." removed, when the root is an existing folder
  // and the file an existing regular file inside it (relative paths count from the working folder);
  // nothing otherwise.
  static std::optional<std::filesystem::path> safeResolvedFileURL(std::string_view filePath,
                                                                  std::string_view sourceRootPath);
  // ---- end timeline, item and original-file pages ----

  // ---- lifecycle and listeners ----
  // The program's server, made on first use with the program's services and kept to the end.
  static WebServer& shared();

  static constexpr std::string_view kListenerQueueLabel = "qiv.quorvel.webserver.listener";
  // The last loopback port that became ready, tried first by the next scan.
  static constexpr std::string_view kLocalAPIPortKey = "webLocalAPIPort";
  static constexpr std::chrono::seconds localStartTimeout{2};
  // Bonjour: only the browser listener, only while it is ready.
  static constexpr std::string_view kBonjourType = "_dravik._tcp";
  static constexpr std::string_view kBonjourName = "tessaro";
  static constexpr std::string_view kBonjourDomain = "local.";

  // The delay before restart attempt n (from 1): min(2^(n-1), 30) s plus the jitter.
  static std::chrono::nanoseconds restartDelay(std::int64_t attempt, double jitterSeconds);

  // None of these fails: every outcome ends in the status.
  // Both listeners, addresses read now.
  asio::awaitable<WebServerStatus> status();
  // The loopback listener, then the browser listener from the stored settings.
  asio::awaitable<void> applyCurrentConfig();
  // Starts, keeps, restarts or stops the browser listener to match; never the loopback one.
  asio::awaitable<void> apply(WebServerConfig config, bool preservingBrowserRecovery);
  // Both listeners again after a wake, and once more a second later for a late network.
  asio::awaitable<void> reconcileAfterWake();
  // A port scan when no loopback listener exists and no scan runs; returns when the scan ends.
  asio::awaitable<void> ensureLocalAPIServerRunning();
  // Both listeners for good (at quit), every session ended.
  asio::awaitable<void> stop();
  // ---- end lifecycle and listeners ----

 private:
  // ---- clip queue state ----
  std::mutex clipperMutex_;
  std::shared_ptr<WebServerClipper> clipper_;
  // ---- end clip queue state ----

  // ---- static asset state ----
  std::optional<std::filesystem::path> resourcesDirectory_;
  // ---- end static asset state ----

  // ---- login, sessions, throttling and time limits: state ----
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  // How one password login ended.
  struct PasswordLoginOutcome {
    enum class Kind { passwordNotConfigured, throttled, invalidRequest, wrongPassword, loggedIn };
    Kind kind = Kind::invalidRequest;
    std::int64_t retryAfterSeconds = 0;  // throttled only
    std::string token;                   // loggedIn only
  };

  // The one road to the password, for the JSON login and the form login alike. Logins take turns
  // in arrival order, so the throttle check, the check and the failure record of one login never
  // interleave with another login's; the keychain read and bcrypt run off the queue meanwhile, so
  // the queue keeps answering every other request. A password that is nothing (an unreadable or
  // empty entry) is an invalid request. Runs to its end even when the caller is cancelled.
  asio::awaitable<PasswordLoginOutcome> attemptPasswordLogin(IPAddress remoteAddress,
                                                             std::optional<std::string> password);
  // On the queue's executor.
  asio::awaitable<PasswordLoginOutcome> passwordLoginInTurn(IPAddress remoteAddress,
                                                            std::optional<std::string> password);
  asio::awaitable<PasswordLoginOutcome> passwordLoginTurn(IPAddress remoteAddress,
                                                          std::optional<std::string> password);
  asio::awaitable<void> takeLoginTurn();
  void releaseLoginTurn();

  asio::awaitable<HTTPResponse> loginResponse(IPAddress remoteAddress, std::optional<std::string> password);
  asio::awaitable<HTTPResponse> logoutResponse(std::vector<std::string> candidates);
  asio::awaitable<std::optional<std::string>> firstValidSessionToken(std::vector<std::string> candidates);
  // The bearer token, the session cookie and the legacy cookie that the request carries, in order.
  static std::vector<std::string> sessionTokenCandidates(const HTTPRequest& request);
  // max(1, the window less the time since the oldest counted time), rounded up to a second.
  static std::int64_t secondsUntilWindowFrees(SteadyTime now, SteadyTime oldest, std::chrono::seconds window);

  // On the queue only.
  bool validateSessionTokenOnQueue(const std::string& token);
  std::optional<std::string> firstValidSessionTokenOnQueue(const std::vector<std::string>& candidates);
  std::optional<std::int64_t> loginRetryAfterSeconds(const IPAddress& throttleKey);
  void recordLoginFailure(const IPAddress& throttleKey);
  std::optional<std::int64_t> consumeWriteRateLimitOnQueue(WriteRateLimitBucket bucket,
                                                           const IPAddress& remoteAddress);
  void pruneWriteRateLimitBucketIfNeeded(WriteRateLimitBucket bucket, SteadyTime now,
                                         const WriteRateLimitRule& rule);
  void endAllSessionsOnQueue();

  WebServerPasswordStore* passwordStore_ = nullptr;
  platform::UserDefaults* defaults_ = nullptr;
  platform::Clock* clock_ = nullptr;
  platform::NotificationCenter* notificationCenter_ = nullptr;
  asio::any_io_executor passwordCheckExecutor_;
  std::optional<AppVersionInfo> appVersion_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Token → expiry (wall time: a stored date). Windows of counted times use the steady clock.
  std::unordered_map<std::string, WallTime> sessions_;
  // Throttle key → failure times, oldest first.
  std::unordered_map<IPAddress, std::vector<SteadyTime>> loginFailures_;
  // Bucket → address → accepted write times, oldest first.
  std::unordered_map<WriteRateLimitBucket, std::unordered_map<IPAddress, std::vector<SteadyTime>>>
      writeRateLimitTimestamps_;
  std::unordered_map<WriteRateLimitBucket, SteadyTime> lastWriteRateLimitPruneAt_;
  // Raised by endAllSessions: a login whose check raced it opens no session.
  std::uint64_t sessionGeneration_ = 0;
  bool loginTurnTaken_ = false;
  std::deque<std::function<void()>> loginTurnWaiters_;  // resumptions, in arrival order

  // Held weakly by the password observer and its queued job.
  std::shared_ptr<WebServer*> liveness_;
  // Declared last, so it is dropped first.
  WebServerPasswordStore::ObserverRegistration passwordObserver_;
  // ---- end login, sessions, throttling and time limits: state ----

  // ---- route tables: state ----
  WebContentHandlers& contentHandlers() const;
  AnalyticsService& routeAnalytics() const;
  void postRouteEvent(std::function<void()> job) const;
  asio::awaitable<HTTPResponse> timedHealthAnswer();
  // The gated rows, after the session gate; nothing when no row matches.
  asio::awaitable<std::optional<HTTPHandlerResult>> gatedRoute(const HTTPRequest& request,
                                                               const std::string& method,
                                                               const IPAddress& remoteAddress);

  RouteTableSinks routeSinks_;
  // ---- end route tables: state ----

  // ---- chat stream hub: state ----
  std::unique_ptr<WebChatStreamHub> chatStreamHub_;
  // ---- end chat stream hub: state ----

  // ---- JSON API content: state ----
  SourcesDatabase& contentDatabase() const;
  const DateStringCache& contentDates() const;
  std::string contentTimeZoneId() const;
  std::string contentLocaleId() const;
  // The current Set's id, trimmed; nothing when blank.
  std::optional<std::string> currentSetId() const;
  struct SearchInputs;
  asio::awaitable<HTTPResponse> searchOperation(std::shared_ptr<const SearchInputs> inputs);
  asio::awaitable<HTTPResponse> runTextSearch(std::shared_ptr<const SearchInputs> inputs,
                                              std::vector<std::string> namespaces, bool toFullScope,
                                              std::string effectiveScope,
                                              std::optional<std::string> fallbackReason);
  asio::awaitable<HTTPResponse> summaryAnswer(std::string dayKey, std::optional<std::string> part,
                                              const HTTPRequest& request);

  ContentSources contentSources_;
  // ---- end JSON API content: state ----

  // ---- lifecycle and listeners: state ----
  // The one pending loopback start: its listener's generation and its resumption.
  struct LocalStartWaiter {
    std::uint64_t generation = 0;
    std::function<void(std::exception_ptr)> complete;
  };
  // A timer and the job its expiry runs; dropping it cancels the job.
  struct PendingTimer;
  struct StatusNotificationKey {
    WebServerStatus::State state = WebServerStatus::State::stopped;
    std::optional<std::uint16_t> port;
    std::optional<std::string> lastError;
    WebServerStatus::LocalAPIStatus::State localState = WebServerStatus::LocalAPIStatus::State::stopped;
    std::optional<std::uint16_t> localPort;
    std::optional<std::string> localLastError;

    bool operator==(const StatusNotificationKey&) const = default;
  };

  // Everything below runs on the server's queue.
  WebServerStatus statusOnQueue() const;
  asio::awaitable<void> applyOnQueue(WebServerConfig config, bool preservingBrowserRecovery);
  asio::awaitable<void> ensureLocalOnQueue();
  asio::awaitable<void> startLocalAPI(std::uint16_t port);
  void start(std::uint16_t port);
  void stopInternal(bool clearError, bool preservingBrowserRecovery);
  void stopLocalInternal(bool markStopped, bool intentional);
  void setLocalAPIStatus(WebServerStatus::LocalAPIStatus::State state, std::optional<std::uint16_t> port,
                         std::optional<std::string> error);
  void notifyStatusChanged();
  void handleListenerState(WebServerListener::State state, std::error_code error, std::uint64_t generation,
                           std::uint16_t port);
  void handleLocalListenerState(WebServerListener::State state, std::error_code error,
                                std::uint64_t generation, std::uint16_t port);
  void failLocalStartIfNeeded(std::uint64_t generation, std::exception_ptr error);
  void scheduleLocalRestartIfNeeded(std::error_code reason, std::string description);
  void recoverLocalListenerAfterReadyFailure(std::uint16_t port, std::string message, std::error_code reason);
  void scheduleBrowserRestartIfNeeded(std::error_code reason);
  void recoverBrowserListenerAfterReadyFailure(std::uint16_t port, std::string message,
                                               std::error_code reason);
  void scheduleBrowserRestartIfRecoveryStillNeeded();
  void startBonjour(std::uint16_t port);
  void stopBonjour();
  void accept(std::shared_ptr<platform::TcpConnection> connection, std::uint64_t generation);
  void acceptLocal(std::shared_ptr<platform::TcpConnection> connection, std::uint64_t generation);
  void handOff(std::shared_ptr<platform::TcpConnection> connection, bool local);
  // A new listener with both handlers carrying its generation back to the queue.
  std::unique_ptr<WebServerListener> makeListener(WebServerListenerKind kind, std::uint16_t port,
                                                  std::uint64_t generation);
  std::unique_ptr<PendingTimer> startTimer(std::chrono::nanoseconds delay, std::function<void()> job);
  double restartJitter();
  // On the queue: the program's own when none was given, made on first use.
  platform::ServiceAdvertiser& advertiser();
  platform::MainQueue& mainQueue();
  platform::SerialQueue& listenerQueue();
  static std::uint64_t nextGeneration(std::uint64_t& generation);

  WebServerListenerFactory listenerFactory_;
  std::uint16_t localPortFirst_ = 18765;
  std::uint16_t localPortLast_ = 18775;
  std::function<double()> restartJitter_;
  platform::ServiceAdvertiser* serviceAdvertiser_ = nullptr;
  platform::MainQueue* mainQueue_ = nullptr;
  std::unique_ptr<platform::SerialQueue> ownListenerQueue_;
  platform::SerialQueue* listenerQueue_ = nullptr;
  asio::any_io_executor requestExecutor_;

  std::unique_ptr<WebServerListener> listener_;
  std::uint64_t listenerGeneration_ = 0;
  bool listenerHasReachedReady_ = false;
  bool listenerIntentionalStop_ = false;
  std::unique_ptr<PendingTimer> listenerRestartTask_;
  std::int64_t listenerRestartAttempt_ = 0;
  bool listenerRecoveryActive_ = false;

  std::unique_ptr<WebServerListener> localListener_;
  std::uint64_t localListenerGeneration_ = 0;
  std::optional<std::uint16_t> localActivePort_;
  WebServerStatus::LocalAPIStatus::State localAPIState_ = WebServerStatus::LocalAPIStatus::State::stopped;
  std::optional<std::string> localLastError_;
  bool localListenerHasReachedReady_ = false;
  bool localIntentionalStop_ = false;
  bool localEnsureInProgress_ = false;
  std::optional<LocalStartWaiter> localStartWaiter_;
  std::unique_ptr<PendingTimer> localStartTimeoutTask_;
  std::unique_ptr<PendingTimer> localRestartTask_;
  std::int64_t localRestartAttempt_ = 0;

  WebServerStatus::State state_ = WebServerStatus::State::stopped;
  std::optional<std::uint16_t> activePort_;
  std::optional<std::string> lastError_;
  std::optional<StatusNotificationKey> lastNotifiedStatusKey_;
  // ---- end lifecycle and listeners: state ----
};

}  // namespace quorvel
