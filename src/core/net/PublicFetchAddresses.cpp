#include "core/net/PublicFetchAddresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <utility>

#include "core/text/TextUtils.h"
#include "platform/PathMonitor.h"
#include "platform/RouteLookup.h"

namespace quorvel {

namespace {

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

// The IPv4 ranges, besides this machine's and its private networks, that no public host is at:
// IETF protocol assignments, benchmarking networks, multicast and the limited broadcast.
std::optional<std::string> reservedIPv4Refusal(const std::array<std::uint8_t, 4>& v4) {
  if (v4[0] == 192 && v4[1] == 0 && v4[2] == 0) return "reserved IPv4";
  if (v4[0] == 198 && (v4[1] & 0xFE) == 18) return "reserved IPv4";
  if ((v4[0] & 0xF0) == 224) return "multicast";
  if (v4 == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return "broadcast";
  return std::nullopt;
}

bool isIPv4Mapped(const IPAddress& address) { return address.mappedIPv4().has_value(); }

// 64:ff9b:1::/48, the NAT64 prefix a network may route to its own IPv4 hosts.
bool isLocalNAT64(std::span<const std::uint8_t> b) {
  return b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01;
}

// fec0::/10, the site-local addresses that a few networks still route.
bool isSiteLocal(std::span<const std::uint8_t> b) { return b[0] == 0xFE && (b[1] & 0xC0) == 0xC0; }

// The addresses of this machine's interfaces as getifaddrs lists them now, the zone of a
// link-local one left off; nothing when they cannot be read. Read at each check: an address the
// machine takes later (a new network, a VPN) is refused from then on.
std::optional<std::vector<IPAddress>> interfaceAddresses() {
  const auto interfaces = platform::readInterfaceAddresses();
  if (!interfaces) return std::nullopt;
  std::vector<IPAddress> addresses;
  for (const platform::InterfaceAddress& interface : *interfaces) {
    if (!interface.numericHost) continue;
    std::string_view text = *interface.numericHost;
    text = text.substr(0, text.find('%'));
    if (std::optional<IPAddress> address = IPAddress::parse(text)) addresses.push_back(*address);
  }
  return addresses;
}

// Whether the kernel would deliver a packet for the address to this machine: a local route, which
// every interface address has and which a host may give whole ranges besides. Nothing when it
// cannot be asked.
std::optional<bool> isRoutedHere(const IPAddress& address) {
  const std::optional<platform::RouteKind> kind = platform::routeKindOf(address.bytes());
  if (!kind) return std::nullopt;
  return *kind == platform::RouteKind::local;
}

// Whether the address, or the IPv4 address it carries, is one of this machine's: one of its
// interfaces' or one its routes deliver here. Nothing when either cannot be told.
std::optional<bool> isThisMachine(const IPAddress& address, const std::vector<IPAddress>& own) {
  const std::optional<std::array<std::uint8_t, 4>> v4 = embeddedIPv4(address);
  for (const IPAddress& mine : own) {
    if (mine == address) return true;
    if (v4 && mine.family() == IPAddress::Family::v4 && mine == IPAddress::v4(*v4)) return true;
  }
  std::vector<IPAddress> judged = {address};
  if (v4 && address.family() == IPAddress::Family::v6) judged.push_back(IPAddress::v4(*v4));
  for (const IPAddress& each : judged) {
    const std::optional<bool> here = isRoutedHere(each);
    if (!here) return std::nullopt;
    if (*here) return true;
  }
  return false;
}

std::optional<std::string> rangeRefusalOf(const IPAddress& address) {
  if (const auto v4 = embeddedIPv4(address)) {
    const IPAddress judged = IPAddress::v4(*v4);
    // 0.0.0.0/8 reaches this machine's own services on Linux.
    if (judged.isLoopback() || (*v4)[0] == 0) return "loopback";
    if (judged.isRFC1918()) return "private IPv4";
    if (judged.isIPv4LinkLocal()) return "link-local IPv4";
    if (judged.isTailscaleIPv4()) return "tailscale";
    if (std::optional<std::string> reserved = reservedIPv4Refusal(*v4)) return reserved;
    // A public host is named by its IPv4 address itself; no name or link needs the mapped form, which
    // a connection takes through this machine's IPv4 side.
    if (isIPv4Mapped(address)) return "IPv4-mapped";
    return std::nullopt;
  }
  const auto bytes = address.bytes();
  if (address.isLoopback()) return "loopback";
  if (address.isTailscaleIPv6()) return "tailscale";
  if (address.isIPv6LinkLocal()) return "link-local IPv6";
  if (address.isIPv6ULA()) return "private IPv6";
  if (isSiteLocal(bytes)) return "site-local IPv6";
  if (isLocalNAT64(bytes)) return "local NAT64";
  if (bytes[0] == 0xFF) return "multicast";
  return std::nullopt;
}

// The ranges' refusal, else whether the address is one of this machine's: a public address of
// the machine reaches every service that listens on all its interfaces. An address that cannot be
// told from the machine's own (its interfaces unreadable, no route lookup) is refused too.
std::optional<std::string> refusalAgainst(const IPAddress& address,
                                          const std::optional<std::vector<IPAddress>>& own) {
  if (std::optional<std::string> refusal = rangeRefusalOf(address)) return refusal;
  if (!own) return std::string(PublicFetchAddresses::kUncheckableAddress);
  const std::optional<bool> mine = isThisMachine(address, *own);
  if (!mine) return std::string(PublicFetchAddresses::kUncheckableAddress);
  if (*mine) return "this machine";
  return std::nullopt;
}

// The host as it is looked up and judged: without the one dot that may end a fully qualified
// name ("own.test.", "192.0.2.2."), which names the same host, as the transfer itself drops it.
std::string_view judgedHost(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

// A name with an empty label ("a..b", ".a", "a..") names no host: no lookup ever answers it.
bool hasEmptyLabel(std::string_view host) {
  return host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos;
}

}  // namespace

PublicFetchAddresses::Permission PublicFetchAddresses::check(const Url& url,
                                                             const HostAddressResolver& resolveHost) {
  const std::string scheme = asciiLowercased(url.components().scheme.value_or(""));
  if (scheme != "http" && scheme != "https") return {"scheme", {}};
  const std::optional<std::string> name = url.hostName();
  if (!name || name->empty() || *name == ".") return {"missing host", {}};
  const std::string host(judgedHost(*name));
  if (hasEmptyLabel(host)) return {"invalid host", {}};
  if (asciiLowercased(host) == "localhost") return {"localhost", {}};
  if (const std::optional<IPAddress> literal = IPAddress::parse(host)) return {refusalOf(*literal), {}};
  std::vector<IPAddress> addresses = resolveHost(host);
  if (addresses.empty()) return {std::string(kUnresolvableHost), {}};
  const std::optional<std::vector<IPAddress>> own = interfaceAddresses();
  for (const IPAddress& address : addresses) {
    if (std::optional<std::string> refusal = refusalAgainst(address, own)) return {std::move(refusal), {}};
  }
  return {std::nullopt, std::move(addresses)};
}

std::optional<std::string> PublicFetchAddresses::refusalOf(const IPAddress& address) {
  return refusalAgainst(address, interfaceAddresses());
}

bool PublicFetchAddresses::mayPassLater(std::string_view refusal) {
  return refusal == kUnresolvableHost || refusal == kUncheckableAddress;
}

std::vector<IPAddress> PublicFetchAddresses::resolveIPAddresses(const std::string& host) {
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

std::optional<int> PublicFetchAddresses::connectionPort(const Url& url) {
  const auto& components = url.components();
  if (!components.port || components.port->empty()) {
    return asciiLowercased(components.scheme.value_or("")) == "https" ? 443 : 80;
  }
  int port = 0;
  const std::string& text = *components.port;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535)
    return std::nullopt;
  return port;
}

std::vector<platform::HttpResolvePin> PublicFetchAddresses::resolvePins(
    const Url& url, const std::vector<IPAddress>& addresses) {
  if (addresses.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const IPAddress& address : addresses) texts.push_back(address.text());
  std::string host = asciiLowercased(url.hostName().value_or(""));
  // A port that is no port pins nothing; the client then refuses the request as it stands.
  const int port = connectionPort(url).value_or(0);
  std::vector<platform::HttpResolvePin> pins{{host, port, texts}};
  // The client looks a name up without its one trailing dot: pin that spelling too.
  if (host.size() > 1 && host.back() == '.') {
    host.pop_back();
    pins.push_back({host, port, texts});
  }
  return pins;
}

}  // namespace quorvel
