/*
 * Parses a peer's address for the route tables and sorts this machine's interface addresses for
 * the status. The socket overload ends in the endpoint one, so both follow one parsing rule. The
 * listing reads the interfaces anew at each call and leaves the choice to the sorting function,
 * which works on the rows it is given.
 */
#include "web/server/WebServerClientAddresses.h"

#include "web/server/WebServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>

namespace quorvel {

std::optional<IPAddress> extractRemoteAddress(const asio::ip::tcp::endpoint& remoteEndpoint) {
  // to_string writes a scoped IPv6 address with its "%zone", which parse refuses on purpose.
  return IPAddress::parse(remoteEndpoint.address().to_string());
}

std::optional<IPAddress> extractRemoteAddress(const asio::ip::tcp::socket& connection) {
  std::error_code error;
  // The error_code overload reports a peer already gone as an error instead of throwing.
  const asio::ip::tcp::endpoint remoteEndpoint = connection.remote_endpoint(error);
  if (error) return std::nullopt;
  return extractRemoteAddress(remoteEndpoint);
}

WebServerIPv4Addresses ipv4AddressesFromInterfaces(
    const std::optional<std::vector<platform::InterfaceAddress>>& interfaces) {
  WebServerIPv4Addresses addresses;
  if (!interfaces) return addresses;
  for (const platform::InterfaceAddress& interface : *interfaces) {
    if (interface.family != AF_INET || !interface.numericHost) continue;
    const auto address = IPAddress::parse(*interface.numericHost);
    if (!address || address->isLoopback()) continue;
    if (address->isTailscaleIPv4()) {
      addresses.tailscale.push_back(*interface.numericHost);
    } else if (address->isRFC1918() || address->isIPv4LinkLocal()) {
      addresses.local.push_back(*interface.numericHost);
    }
  }
  std::sort(addresses.local.begin(), addresses.local.end());
  std::sort(addresses.tailscale.begin(), addresses.tailscale.end());
  return addresses;
}

WebServerIPv4Addresses WebLoginRecords::listIPv4Addresses() {
  return ipv4AddressesFromInterfaces(platform::readInterfaceAddresses());
}

}  // namespace quorvel
