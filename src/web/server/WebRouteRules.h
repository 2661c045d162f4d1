#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/IPAddress.h"
#include "web/api/WebAPIRecordNames.h"
#include "web/http/HTTPHandlerResult.h"
#include "web/http/HTTPRequest.h"
#include "web/http/HTTPResponse.h"

namespace quorvel {

class AnalyticsService;
namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

// Who may call which route, the route census, and the usage counting of the loopback clients and
// the browser interface: rules of the route tables that need no server state.
struct WebRouteRules : WebAPIRecordNames {
  // A value fit for usage telemetry: trimmed and lower-cased, 1 to 64 characters, each a letter or
  // a number of any script or "_"; nothing otherwise.
  static std::optional<std::string> safeMCPMetadataValue(const std::optional<std::string>& value);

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

  // The marker trimmed of ASCII white space and lower-cased (ASCII letters only): none, or a blank
  // one, is unclassified; "mcp" the MCP connector, "raycast" the Raycast extension; any other text
  // unknown, holding that text.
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
  // Status 403 with the JSON error that tells another user of this computer that the loopback API
  // answers only the user who runs the program: what every request of a connection it did not make
  // gets, before any route.
  static HTTPResponse localOtherUserDeniedResponse();
  // The coarse family of a path that usage counting is given instead of the path itself.
  static std::string safeRouteFamily(std::string_view path);

  // The loopback API has no credential, so a web page whose name a DNS server points at 127.0.0.1
  // could otherwise read the library through the user's browser. A browser always sends the name
  // it connected to as "host" and sends "origin" on cross-site requests: false when a "host"
  // header names anything but "127.0.0.1", "localhost" or "[::1]" (port removed, case ignored),
  // or when any "origin" header is present. No "host" header passes: the MCP connector and the
  // Raycast extension may send none. The loopback route table asks this first, before health.
  static bool localRequestHostIsAllowed(const HTTPRequest& request);
  // The name of a "host" header's value: all before ":port" (a bracketed IPv6 literal kept whole);
  // nothing when what follows the name is no port.
  static std::optional<std::string_view> hostWithoutPort(std::string_view host);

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

  // One row of a table as the route census lists it: the method ("GET or POST" rows give two) and
  // the path, with {name} for one segment.
  struct RouteDescription {
    std::string method;
    std::string pattern;

    bool operator==(const RouteDescription&) const = default;
  };
  static std::vector<RouteDescription> localRoutes();
  static std::vector<RouteDescription> browserRoutes();

  // The kind named by the request's client header.
  static LocalClientKind localClientKind(const HTTPRequest& request);

  // POST (any letter case) of "/api/clip".
  static bool isShortcutClipRoute(std::string_view method, std::string_view path);
  // The Shortcut's clip token opens the clip route, and only it.
  static bool authorizesShortcutToken(
      std::string_view method, std::string_view path, const std::optional<std::string>& bearerToken,
      const std::function<bool(std::optional<std::string_view>)>& verifyToken);

  // The browser routes open without a session (health, login, logout, the login check, the index,
  // the login form and the static files): the method upper-cased first.
  static bool isOpenBrowserRoute(std::string_view method, std::string_view path);
  // POST (any letter case) of "/api/auth/login" or "/login": the routes that check the password.
  static bool isPasswordLoginRoute(std::string_view method, std::string_view path);
  // The most body bytes of a request to an open browser route, read before anyone has logged in:
  // a password form or a JSON login needs well under 1 KiB, and the other open routes none.
  static constexpr std::size_t kOpenRouteMaxBodyBytes = 8192;
  // The body limit of a request: kOpenRouteMaxBodyBytes on the open browser routes, the parser's
  // limit on every other (the routes behind a session, which are checked before their bodies).
  static std::size_t maxRequestBodyBytes(std::string_view method, std::string_view path);
  // A POST, PUT or DELETE (any letter case) sent from another site: a "sec-fetch-site" header other
  // than "same-origin" or "none", or without one an "origin" header that is not this server's own
  // origin, "http://" and the "host" header (host case ignored, ":80" implied). Neither header
  // passes: clients other than browsers send none.
  static bool isCrossOriginStateChange(const HTTPRequest& request);

  // "tailscale" for a Tailscale IPv4 or IPv6 peer, else "local" (a missing address too).
  static std::string webAccessMode(const std::optional<IPAddress>& remoteAddress);
  static int statusCode(const HTTPHandlerResult& result);
  // Logs a failure that escaped a route's handler as an error, with the request's method and path.
  static void logRouteFailure(const HTTPRequest& request, const std::exception_ptr& failure);
};

}  // namespace quorvel
