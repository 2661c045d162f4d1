/*
 * Tests a client's address against loopback, Tailscale and local-network ranges in a fixed order;
 * the first match decides the answer, and an address in none is refused.
 */
#include "web/server/WebServerAccessPolicy.h"

namespace quorvel {

bool WebServerAccessPolicy::isAllowed(const IPAddress& remoteAddress, bool remoteAccessEnabled) {
  if (remoteAddress.isLoopback()) return true;
  if (remoteAddress.isTailscaleIPv4()) return remoteAccessEnabled;
  if (remoteAddress.isTailscaleIPv6()) return remoteAccessEnabled;
  if (remoteAddress.isRFC1918()) return true;
  if (remoteAddress.isIPv4LinkLocal()) return true;
  if (remoteAddress.isIPv6LinkLocal()) return true;
  if (remoteAddress.isIPv6ULA()) return true;
  return false;
}

}  // namespace quorvel
