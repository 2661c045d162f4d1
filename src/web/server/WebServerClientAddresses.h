// A connection's client address as the route tables judge it, and this machine's own IPv4
// addresses as the web server's status shows them (local network and Tailscale apart).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/net/IPAddress.h"
#include "platform/PathMonitor.h"

namespace quorvel {

// The peer's address text parsed as an IPAddress. An IPv4 peer is v4; an IPv6 one stays v6, also
// an IPv4-mapped one (the dual-stack listener delivers every IPv4 client so). A peer whose text
// carries a zone (a link-local one, "fe80::1%eth0") does not parse and gives nothing, so the route
// tables refuse it. The connection handler calls it once per connection.
std::optional<IPAddress> extractRemoteAddress(const asio::ip::tcp::endpoint& remoteEndpoint);
// The socket's remote endpoint as above; nothing when the socket has none (not connected, closed).
std::optional<IPAddress> extractRemoteAddress(const asio::ip::tcp::socket& connection);

// This machine's IPv4 addresses, each list in ascending text order, duplicates kept.
struct WebServerIPv4Addresses {
  std::vector<std::string> local;      // RFC 1918 and IPv4 link-local
  std::vector<std::string> tailscale;  // 100.64.0.0/10

  bool operator==(const WebServerIPv4Addresses&) const = default;
};

// The IPv4 rows' numeric host texts sorted into the two lists; loopback, public addresses and
// rows without text are left out. No interface list (the enumeration failed) gives two empty lists.
WebServerIPv4Addresses ipv4AddressesFromInterfaces(
    const std::optional<std::vector<platform::InterfaceAddress>>& interfaces);

}  // namespace quorvel
