// Who may call which loopback route, what a refused client is told, the route families of usage
// counting, and the Host/Origin check against pages that reach the loopback API through the
// user's browser.
#include "web/server/WebServer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/net/IPAddress.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// Both markers must stay in lower case, because localClientKind compares them with the header's
// text after trimming and lower-casing it. A capital letter here would never match.
constexpr std::string_view kMCPMarker = "mcp";
constexpr std::string_view kRaycastMarker = "raycast";

constexpr std::string_view kUnclassifiedDeniedMessage =
    "This tessaro local API route is not available to unclassified local clients.";
constexpr std::string_view kBundledMCPDeniedMessage =
    "This tessaro local API route is not available to the MCP Connector.";
constexpr std::string_view kRaycastDeniedMessage =
    "This tessaro local API route is not available to the tessaro Raycast Extension.";
constexpr std::string_view kUnknownDeniedMessage =
    "This tessaro local API route is not available to unknown local clients.";
constexpr std::string_view kOtherUserDeniedMessage =
    "The tessaro local API answers only the user who runs tessaro; this connection belongs to another user "
    "of this computer.";

// Uses the same pathComponent as routeLocalCore, so the policy and the routing agree on which
// paths carry an id.
bool loopbackHasSegmentAfter(std::string_view prefix, std::string_view path) {
  return WebServer::pathComponent(prefix, path).has_value();
}

bool isHealthRequest(std::string_view upperMethod, std::string_view path) {
  return upperMethod == "GET" && path == "/api/health";
}

}  // namespace

// "127.0.0.1:18765" → "127.0.0.1", "[::1]:18766" → "[::1]".
std::optional<std::string_view> WebRouteRules::hostWithoutPort(std::string_view host) {
  // The result is a view into the argument and must not outlive its text. For "[::1]:18766" the
  // bracket closes at index 4, so name is "[::1]" and rest is ":18766". An empty host comes back
  // as an empty name, not as nullopt.
  std::string_view name;
  std::string_view rest;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else {
    // Without a colon, substr takes the whole host and rest stays empty. A bare "::1" splits at
    // index 0, and its rest fails the digit test below, so IPv6 needs its brackets.
    const std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    const std::string_view port = rest.substr(1);
    // Only digits are checked, not the range or the listener's own port. "localhost:" passes too,
    // since all_of holds for an empty range.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  return name;
}

// Gives back text that localClientKind turns into the same kind again. routeLocalCore relies on
// this round trip when it hands the kind to localRouteIsAllowed as a marker.
std::optional<std::string> WebRouteRules::LocalClientKind::markerText() const {
  switch (kind) {
    case Case::bundledMCP:
      return std::string(kMCPMarker);
    case Case::raycast:
      return std::string(kRaycastMarker);
    case Case::unclassified:
      return std::nullopt;
    case Case::unknown:
      return marker;
  }
  return std::nullopt;
}

// A missing header and a blank one both count as unclassified, while " MCP " becomes "mcp" and
// matches. Any other text is kept, cleaned, as the unknown client's marker.
WebServer::LocalClientKind WebRouteRules::localClientKind(const std::optional<std::string>& marker) {
  if (!marker) return LocalClientKind::unclassified();
  std::string cleaned = asciiLowercased(asciiTrimmedView(*marker));
  if (cleaned.empty()) return LocalClientKind::unclassified();
  if (cleaned == kMCPMarker) return LocalClientKind::bundledMCP();
  if (cleaned == kRaycastMarker) return LocalClientKind::raycast();
  return LocalClientKind::unknown(std::move(cleaned));
}

// The two known clients have lists of what they may call, the others a list of what they may not.
// A new route is therefore refused to the known clients until it is added to their lists, but open
// to the others until localRouteIsProtected covers it.
bool WebRouteRules::localRouteIsAllowed(const std::optional<std::string>& localClientMarker,
                                        std::string_view method, std::string_view path) {
  const std::string upperMethod = asciiUppercased(method);
  if (isHealthRequest(upperMethod, path)) return true;
  switch (localClientKind(localClientMarker).kind) {
    case LocalClientKind::Case::raycast:
      return localRouteIsAllowedForRaycast(upperMethod, path);
    case LocalClientKind::Case::bundledMCP:
      return localRouteIsAllowedForBundledMCP(upperMethod, path);
    case LocalClientKind::Case::unclassified:
    case LocalClientKind::Case::unknown:
      return !localRouteIsProtected(upperMethod, path);
  }
  return false;
}

bool WebRouteRules::localRouteIsAllowedForBundledMCP(std::string_view method, std::string_view path) {
  const std::string upperMethod = asciiUppercased(method);
  if (upperMethod == "GET") {
    return path == "/api/health" || path == "/api/sources" || path == "/api/items" || path == "/api/search" ||
           loopbackHasSegmentAfter("/api/items/", path);
  }
  if (upperMethod == "POST") return path == "/api/search";
  return false;
}

// Unlike the MCP list, this one leaves out the sources and adds daily summaries and sending a
// clip. Daypart summaries and clip job status stay refused.
bool WebRouteRules::localRouteIsAllowedForRaycast(std::string_view method, std::string_view path) {
  const std::string upperMethod = asciiUppercased(method);
  if (upperMethod == "GET") {
    return path == "/api/health" || path == "/api/items" || path == "/api/search" ||
           loopbackHasSegmentAfter("/api/items/", path) ||
           loopbackHasSegmentAfter("/api/summaries/daily/", path);
  }
  if (upperMethod == "POST") return path == "/api/search" || path == "/api/clip";
  return false;
}

// The path alone decides, so an unsupported method on a protected path gets the 403 refusal, not a
// 404. The prefixes end in a slash, which is why "/api/items" itself is listed beside
// "/api/items/".
bool WebRouteRules::localRouteIsProtected(std::string_view /*method*/, std::string_view path) {
  return path == "/api/sources" || path == "/api/items" || path.starts_with("/api/items/") ||
         path == "/api/search" || path == "/api/clip" || path.starts_with("/api/clip/") ||
         path.starts_with("/api/summaries/") || path.starts_with("/api/chat/") ||
         path.starts_with("/original/");
}

// A message that is not blank replaces the standard text; routeLocalCore passes none, so there the
// kind picks it.
HTTPResponse WebRouteRules::localClientDeniedResponse(const LocalClientKind& kind,
                                                      const std::optional<std::string>& message) {
  std::string text;
  if (message && !isBlank(*message)) {
    text = *message;
  } else {
    switch (kind.kind) {
      case LocalClientKind::Case::unclassified:
        text = kUnclassifiedDeniedMessage;
        break;
      case LocalClientKind::Case::bundledMCP:
        text = kBundledMCPDeniedMessage;
        break;
      case LocalClientKind::Case::raycast:
        text = kRaycastDeniedMessage;
        break;
      case LocalClientKind::Case::unknown:
        text = kUnknownDeniedMessage;
        break;
    }
  }
  return HTTPResponse::json(APIErrorResponse{std::move(text)}, 403, {});
}

HTTPResponse WebRouteRules::localOtherUserDeniedResponse() {
  return HTTPResponse::json(APIErrorResponse{std::string(kOtherUserDeniedMessage)}, 403, {});
}

// Returns fixed labels only, so no id from a path gets into the counts: "/api/items/42" gives
// "item", "/api/items" gives "items". A path outside the list gives "unknown".
std::string WebRouteRules::safeRouteFamily(std::string_view path) {
  if (path == "/api/health") return "health";
  if (path == "/api/auth/login" || path == "/api/auth/logout" || path == "/api/auth/check" ||
      path == "/login" || path == "/logout") {
    return "auth";
  }
  if (path == "/api/sources") return "sources";
  if (path == "/api/items") return "items";
  if (path == "/api/search") return "search";
  if (path == "/api/clip" || path == "/clip" || path == "/clip/status") return "clip";
  if (path == "/api/chat/sessions" || path == "/chat") return "chat";
  if (path == "/" || path == "/favicon.ico") return "page";
  if (path.starts_with("/api/items/") || path.starts_with("/item/")) return "item";
  if (path.starts_with("/api/summaries/")) return "summary";
  if (path.starts_with("/api/clip/jobs/")) return "clip";
  if (path.starts_with("/api/chat/sessions/")) return "chat";
  if (path.starts_with("/original/")) return "original";
  if (path.starts_with("/static/")) return "static";
  return "unknown";
}

bool WebRouteRules::localRequestHostIsAllowed(const HTTPRequest& request) {
  // Any Origin is refused, whatever its value, since it marks a request made by a web page.
  if (request.header("origin")) return false;
  const auto host = request.header("host");
  // Browsers always send Host, so a request without one does not come from a page.
  if (!host) return true;
  const auto name = hostWithoutPort(asciiTrimmedView(*host));
  if (!name) return false;
  // An empty name is refused by the length test below before front() and back() read it.
  const std::string lowered = asciiLowercased(*name);
  if (lowered == "127.0.0.1" || lowered == "localhost") return true;
  // An IPv6 literal names this listener as ::1 or as 127.0.0.1 in its mapped form (which curl
  // sends for the owner's "::ffff:127.0.0.1"), however it is spelt.
  if (lowered.size() < 2 || lowered.front() != '[' || lowered.back() != ']') return false;
  const std::optional<IPAddress> literal =
      IPAddress::parse(std::string_view(lowered).substr(1, lowered.size() - 2));
  if (!literal || literal->family() != IPAddress::Family::v6) return false;
  constexpr std::array<std::uint8_t, 16> kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  constexpr std::array<std::uint8_t, 4> kIPv4Loopback = {127, 0, 0, 1};
  return *literal == IPAddress::v6(kIPv6Loopback) || literal->mappedIPv4() == kIPv4Loopback;
}

}  // namespace quorvel
