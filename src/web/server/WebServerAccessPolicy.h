// Which clients the browser listener serves: this machine, the local network, and the user's
// Tailscale network only while remote access is on. The browser route table asks it for every
// request; the loopback listener needs only IPAddress::isLoopback.
#pragma once

#include "core/net/IPAddress.h"

namespace quorvel {

class WebServerAccessPolicy {
 public:
  WebServerAccessPolicy() = delete;

  // The first range the address falls in decides: loopback yes; Tailscale IPv4, then Tailscale
  // IPv6, only with remote access; RFC 1918, IPv4 link-local, IPv6 link-local and unique-local
  // yes; anything else no. Tailscale's IPv6 prefix lies inside the unique-local range, so it is
  // tested first: with remote access off such a client is refused.
  static bool isAllowed(const IPAddress& remoteAddress, bool remoteAccessEnabled);
};

}  // namespace quorvel
