// Where the kernel would send a packet for an address, as its routing tables say at the call: the
// question `ip route get` asks over rtnetlink (RTM_GETROUTE). An address that has a local route is
// delivered to this machine itself: every address of its interfaces, loopback, and any range a
// local route covers (`ip route add local 198.51.100.0/24 dev lo`, as some hosts and containers set
// up). The public-fetch rule asks it whether an address is this machine's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quorvel::platform {

enum class RouteKind {
  // A local route (RTN_LOCAL): the kernel delivers the packet to this machine.
  local,
  // Any other route, or the kernel's answer that there is none (no route to the network, an
  // unreachable or a prohibited destination).
  elsewhere,
};

// The route of an IPv4 (4 bytes, network order) or IPv6 (16 bytes) address. Nothing when the
// kernel could not be asked (no netlink socket), or gave no answer this lookup can read (any other
// error, a truncated or foreign message): the caller cannot tell whether the address is local.
std::optional<RouteKind> routeKindOf(std::span<const std::uint8_t> address);

}  // namespace quorvel::platform
