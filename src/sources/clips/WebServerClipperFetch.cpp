// The address policy, name resolution and the page fetch of the web clipper.
#include "sources/clips/WebServerClipper.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

ClipError notAllowed(const char* reason) { return ClipError::urlNotAllowed(reason); }

// The IPv4 address an IPv6 one carries and reaches: mapped (::ffff:a.b.c.d), compatible
// (::a.b.c.d, which :: and ::1 are too), NAT64 (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::).
std::optional<std::array<std::uint8_t, 4>> embeddedIPv4(const IPAddress& address) {
  if (address.family() == IPAddress::Family::v4) {
    const auto bytes = address.bytes();
    return std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]};
  }
  if (auto mapped = address.mappedIPv4()) return mapped;
  const auto b = address.bytes();
  auto zeroFrom = [&b](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  const std::array<std::uint8_t, 4> tail = {b[12], b[13], b[14], b[15]};
  if (zeroFrom(0, 12)) return tail;
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeroFrom(4, 12)) return tail;
  if (b[0] == 0x20 && b[1] == 0x02) return std::array<std::uint8_t, 4>{b[2], b[3], b[4], b[5]};
  return std::nullopt;
}

int defaultPort(std::string_view lowercaseScheme) { return lowercaseScheme == "https" ? 443 : 80; }

// The port a URL connects to; nothing for a port text that is no port.
std::optional<int> connectionPort(const Url& url) {
  const auto& components = url.components();
  const std::string scheme = asciiLowercased(components.scheme.value_or(""));
  if (!components.port || components.port->empty()) return defaultPort(scheme);
  int port = 0;
  const std::string& text = *components.port;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535)
    return std::nullopt;
  return port;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 4);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

std::string absoluteOrDash(const std::optional<Url>& url) { return url ? url->absoluteString() : "-"; }

}  // namespace

// --- Address policy ---

WebServerClipper::FetchPermission WebServerClipper::validateFetchURL(const Url& url,
                                                                     const HostAddressResolver& resolveHost) {
  const auto& scheme = url.components().scheme;
  const std::string lowerScheme = asciiLowercased(scheme.value_or(""));
  if (lowerScheme != "http" && lowerScheme != "https") return {notAllowed("scheme"), {}};
  const std::optional<std::string> host = url.hostName();
  if (!host || host->empty()) return {notAllowed("missing host"), {}};
  if (asciiLowercased(*host) == "localhost") return {notAllowed("localhost"), {}};
  if (const std::optional<IPAddress> literal = IPAddress::parse(*host)) {
    return {validateResolvedIPAddress(*literal), {}};
  }
  std::vector<IPAddress> addresses = resolveHost(*host);
  if (addresses.empty()) return {notAllowed("unresolvable host"), {}};
  for (const IPAddress& address : addresses) {
    if (std::optional<ClipError> refusal = validateResolvedIPAddress(address))
      return {std::move(refusal), {}};
  }
  return {std::nullopt, std::move(addresses)};
}

std::optional<ClipError> WebServerClipper::validateResolvedIPAddress(const IPAddress& address) {
  if (const auto v4 = embeddedIPv4(address)) {
    const IPAddress judged = IPAddress::v4(*v4);
    // 0.0.0.0/8 reaches this machine's own services on Linux.
    if (judged.isLoopback() || (*v4)[0] == 0) return notAllowed("loopback");
    if (judged.isRFC1918()) return notAllowed("private IPv4");
    if (judged.isIPv4LinkLocal()) return notAllowed("link-local IPv4");
    if (judged.isTailscaleIPv4()) return notAllowed("tailscale");
    return std::nullopt;
  }
  if (address.isLoopback()) return notAllowed("loopback");
  if (address.isTailscaleIPv6()) return notAllowed("tailscale");
  if (address.isIPv6LinkLocal()) return notAllowed("link-local IPv6");
  if (address.isIPv6ULA()) return notAllowed("private IPv6");
  return std::nullopt;
}

std::vector<IPAddress> WebServerClipper::resolveIPAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (host.find('\0') != std::string::npos || getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) {
    return {};
  }
  std::vector<IPAddress> addresses;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const char* written = nullptr;
    if (entry->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      written = inet_ntop(AF_INET, &v4->sin_addr, text, INET_ADDRSTRLEN);
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      written = inet_ntop(AF_INET6, &v6->sin6_addr, text, INET6_ADDRSTRLEN);
    }
    if (written == nullptr) continue;
    if (std::optional<IPAddress> address = IPAddress::parse(text)) addresses.push_back(*address);
  }
  freeaddrinfo(results);
  return addresses;
}

std::string WebServerClipper::redirectNormalizationKey(const Url& url) {
  Url::Components components = url.components();
  components.fragment.reset();
  if (components.scheme) components.scheme = asciiLowercased(*components.scheme);
  if (components.host) components.host = asciiLowercased(*components.host);
  if (components.port && components.scheme && !components.port->empty()) {
    const std::optional<int> port = connectionPort(url);
    const bool isDefault =
        (*components.scheme == "http" && port == 80) || (*components.scheme == "https" && port == 443);
    if (isDefault) components.port.reset();
  }
  if (components.path.empty()) components.path = "/";
  const std::optional<Url> key = Url::fromComponents(components);
  return key ? key->absoluteString() : url.absoluteString();
}

std::string_view WebServerClipper::failureClass(const ClipError& error) {
  switch (error.kind) {
    case ClipError::Kind::redirectBlocked:
      return "redirect_blocked";
    case ClipError::Kind::tooManyRedirects:
      return "too_many_redirects";
    case ClipError::Kind::redirectLoop:
      return "redirect_loop";
    case ClipError::Kind::httpError:
      return "http_error";
    case ClipError::Kind::responseTooLarge:
      return "response_too_large";
    case ClipError::Kind::decodeFailed:
      return "decode_failed";
    case ClipError::Kind::networkError:
      return "network_error";
    default:
      // No other failure reaches the summary.
      return toString(error.kind);
  }
}

// --- The fetch ---

namespace {

// The request of one hop: a plain GET from a private cookie jar, without a proxy, connecting only
// to the addresses the policy checked for it.
platform::HttpRequest hopRequest(const Url& current, const std::vector<IPAddress>& addresses,
                                 const WebServerClipper::SessionConfiguration& session,
                                 const std::shared_ptr<platform::HttpCookieJar>& jar) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = current.absoluteString();
  request.headers = {{"User-Agent", std::string(WebServerClipper::kUserAgent)}};
  request.idleTimeout = WebServerClipper::kRequestIdleTimeout;
  request.totalTimeout = WebServerClipper::kResourceTimeout;
  request.cookieJar = jar;
  request.proxy = platform::HttpProxy::none;
  request.connectTo = session.connectTo;
  if (!addresses.empty()) {
    std::vector<std::string> texts;
    for (const IPAddress& address : addresses) texts.push_back(address.text());
    std::string host = asciiLowercased(current.hostName().value_or(""));
    // A port that is no port pins nothing; the client then refuses the request as it stands.
    const int port = connectionPort(current).value_or(0);
    request.resolvePins.push_back({host, port, texts});
    // The client looks a name up without its one trailing dot: pin that spelling too.
    if (host.size() > 1 && host.back() == '.') {
      host.pop_back();
      request.resolvePins.push_back({host, port, texts});
    }
  }
  return request;
}

}  // namespace

asio::awaitable<WebServerClipper::FetchOutcome> WebServerClipper::fetchHTML(
    Url url, std::vector<IPAddress> firstHopAddresses) {
  const SessionConfiguration session = sessionConfigurationProvider_();
  // Cookies set by one hop go to the next hops of this fetch and are gone afterwards.
  const auto jar = std::make_shared<platform::HttpCookieJar>();
  std::set<std::string> visited = {redirectNormalizationKey(url)};
  int redirectCount = 0;
  Url current = url;
  std::vector<IPAddress> addresses = std::move(firstHopAddresses);

  auto fail = [&](ClipError error, std::optional<Url> fallback, const std::optional<Url>& final,
                  std::optional<int> status, int redirects) -> FetchOutcome {
    logFetchSummary(url, final, status, redirects, error);
    return FetchFailure{std::move(error), std::move(fallback)};
  };

  while (true) {
    platform::HttpRequest request = hopRequest(current, addresses, session, jar);
    if (session.requestObserver) session.requestObserver(request);
    std::optional<platform::HttpResponse> response;
    std::optional<std::string> transferFailure;
    try {
      response.emplace(co_await httpClient_.send(std::move(request)));
    } catch (const platform::UrlError& error) {
      transferFailure = error.what();
    }
    if (transferFailure) {
      co_return fail(ClipError::networkError(*transferFailure), current, current, std::nullopt,
                     redirectCount);
    }

    const int status = response->status();
    if (status >= 300 && status <= 399) {
      const std::optional<std::string> location = response->header("Location");
      const std::optional<Url> next = location ? Url::resolve(*location, current) : std::nullopt;
      if (next) {
        // The redirect's own body is of no use.
        response.reset();
        const int nextCount = redirectCount + 1;
        FetchPermission permission = validateFetchURL(*next, hostAddressResolver_);
        if (permission.refusal) {
          co_return fail(ClipError::of(ClipError::Kind::redirectBlocked), std::nullopt, next, status,
                         nextCount);
        }
        if (redirectCount == redirectLimit_) {
          co_return fail(ClipError::of(ClipError::Kind::tooManyRedirects), next, next, status, nextCount);
        }
        std::string key = redirectNormalizationKey(*next);
        if (visited.contains(key)) {
          co_return fail(ClipError::of(ClipError::Kind::redirectLoop), next, next, status, nextCount);
        }
        visited.insert(std::move(key));
        redirectCount = nextCount;
        current = *next;
        addresses = std::move(permission.addresses);
        continue;
      }
    }
    if (status < 200 || status > 299) {
      co_return fail(ClipError::httpError(status), current, current, status, redirectCount);
    }

    std::string body;
    bool tooLarge = false;
    try {
      while (std::optional<std::string> piece = co_await response->next()) {
        body += *piece;
        // Stops the transfer at the first byte over the limit instead of receiving all of it.
        if (body.size() > kMaxBodyBytes) {
          tooLarge = true;
          break;
        }
      }
    } catch (const platform::UrlError& error) {
      transferFailure = error.what();
    }
    response.reset();
    if (transferFailure) {
      co_return fail(ClipError::networkError(*transferFailure), current, current, std::nullopt,
                     redirectCount);
    }
    if (tooLarge) {
      co_return fail(ClipError::of(ClipError::Kind::responseTooLarge), current, current, status,
                     redirectCount);
    }
    // The declared character set is not consulted; Latin-1 reads any bytes.
    std::string html = isValidUtf8(body) ? std::move(body) : latin1ToUtf8(body);
    logFetchSummary(url, current, status, redirectCount, std::nullopt);
    co_return FetchResult{std::move(html), current};
  }
}

void WebServerClipper::logFetchSummary(const Url& sourceURL, const std::optional<Url>& finalURL,
                                       std::optional<int> statusCode, int redirectCount,
                                       const std::optional<ClipError>& failure) {
  std::string line = "Web clip fetch summary source=" + sourceURL.absoluteString();
  line += " final=" + absoluteOrDash(finalURL);
  line += " status=" + (statusCode ? std::to_string(*statusCode) : std::string("-"));
  line += " redirects=" + std::to_string(redirectCount);
  line += " failure=" + (failure ? std::string(failureClass(*failure)) : std::string("none"));
  logger_.log(line, LogCategory::debug, LogLevel::full);
}

}  // namespace quorvel
