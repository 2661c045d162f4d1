#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/IPAddress.h"
#include "search/SearchQuery.h"
#include "web/api/WebAPIRecords.h"
#include "web/http/HTTPRequest.h"

namespace quorvel {

struct WebServerIPv4Addresses;

// The login's records, limits and cookie texts, and the session tokens: what the login and
// session code shares with its callers and tests.
struct WebLoginRecords {
  // This machine's IPv4 addresses now, local network and Tailscale apart.
  static WebServerIPv4Addresses listIPv4Addresses();
  // 32 secure random bytes as 64 lower-case hexadecimal digits. Should the random source fail, a
  // new random UUID without its hyphens (32 upper-case digits), so a login never fails for it.
  static std::string generateSessionToken();
  // The same over the given random source (which throws when it fails).
  static std::string generateSessionToken(
      const std::function<std::vector<std::uint8_t>(std::size_t)>& randomSource);

  // The session cookie is named for the listener's port (sessionCookieNameFor): a browser sends a
  // cookie of a host to every port of it, so one name for every server on a machine would have a
  // login to one end the session of another. This name alone is a request's that came on no
  // connection; it is still read.
  static constexpr std::string_view sessionCookieName = "tessaro_session";
  // Still read, never written or cleared.
  static constexpr std::string_view legacySessionCookieName = "dravik_session";
  // Fixed from login: a session is not extended by use.
  static constexpr std::chrono::seconds sessionLifetime{1209600};
  static constexpr std::chrono::seconds loginRateLimitWindow{60};
  static constexpr std::size_t loginRateLimitMaxFailures = 5;
  static constexpr std::chrono::seconds writeRateLimitPruneInterval{60};
  // Input limits the content handlers apply.
  static constexpr std::size_t maxSearchQueryLength = kMaxSearchQueryCharacters;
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
  using ErrorResponse = web_api::APIErrorResponse;
  struct OK {
    bool ok = true;

    nlohmann::json toJSON() const;
  };
  struct HealthResponse {
    bool ok = true;
    std::string appVersion;  // "1.2 (45)"

    nlohmann::json toJSON() const;
  };

  // How one password login ended; busy: no place in the login queue (full, waited too long, given
  // up for another's, or its client gone); keyringLocked: the locked keyring kept the hash back.
  struct PasswordLoginOutcome {
    enum class Kind {
      passwordNotConfigured,
      keyringLocked,
      throttled,
      invalidRequest,
      wrongPassword,
      loggedIn,
      busy
    };
    Kind kind = Kind::invalidRequest;
    std::int64_t retryAfterSeconds = 0;  // throttled and busy only
    std::string token;                   // loggedIn only
  };

  // A request cut off by its time limit.
  class WebRequestTimeoutError : public std::runtime_error {
   public:
    WebRequestTimeoutError();
  };

  // "Too many login attempts. Try again in ns.": what a throttled address is told, by the JSON
  // login and the form alike.
  static std::string loginThrottledMessage(std::int64_t retryAfterSeconds);
  // What a login is told while the keyring, locked, keeps the stored password back (the Web Server
  // pane's words for it), by the JSON login (503) and the form alike.
  static std::string loginKeyringLockedMessage();
  // The address failed logins are counted under. An IPv6 client rotates its address inside its
  // /64, so the /64 is the key; IPv4 and IPv4-mapped clients keep their whole address, so the
  // dual-stack listener's mapped clients are not lumped together.
  static IPAddress loginThrottleAddress(const IPAddress& remoteAddress);
  // The name a request came under: its "host" header without the port or a trailing dot, lower
  // case; empty without one, or for one that is no host and port.
  static std::string loginHostName(const HTTPRequest& request);
  // Whether the name is one of the server's own for a request that came in on the local address: an
  // IP literal of that address ("127.0.0.1", "[::1]", mapped or not), "localhost", or the machine's
  // host name, also under ".local" (its name on the local network).
  static bool isServerOwnHostName(std::string_view name, const std::optional<IPAddress>& localAddress);
  // The name a login came under, whether it is the server's own (the name alone counts for a
  // login's throttle only once it proves to be, see LoginThrottleKey), and the port of the listener
  // it came to (the session cookie's name).
  struct LoginName {
    std::string host;
    bool serverOwn = false;
    std::uint16_t listenerPort = 0;
  };
  static LoginName loginNameOf(const HTTPRequest& request);

  // sessionCookieName and "_<port>", or sessionCookieName alone for port 0.
  static std::string sessionCookieNameFor(std::uint16_t port);
  // The Set-Cookie values of a login and of a logout, for the listener's port. Host-only (no
  // Domain), so a page under another name that points here never gets it; no Secure attribute: the
  // server speaks plain HTTP, and a browser never sends a Secure cookie back over it.
  static std::string sessionCookieHeaderValue(std::string_view token, std::uint16_t port);
  static std::string expiredSessionCookieHeaderValue(std::uint16_t port);
};

}  // namespace quorvel
