// The one rule for which hosts a fetch of an address that came from outside (a link sent to the web
// server, a feed entry's article) may reach: http or https on a host that is neither this machine
// (any address of its interfaces, or one the kernel's routes deliver to it, asked at each check)
// nor on its private or reserved networks, judged by every address the host resolves to. A fetch connects
// only to the addresses checked here (pinned in its request), so a name that resolves differently a moment
// later cannot lead it elsewhere. The web clipper and the Feedbin client judge every hop by it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/IPAddress.h"
#include "core/net/Url.h"
#include "platform/HttpClient.h"

namespace quorvel {

class PublicFetchAddresses {
 public:
  using HostAddressResolver = std::function<std::vector<IPAddress>(const std::string& host)>;

  // The refusal of a host whose name the resolver gave no address for: the only one that may pass
  // once the network answers again.
  static constexpr std::string_view kUnresolvableHost = "unresolvable host";
  // The refusal of an address that could not be told from this machine's own (its interfaces could
  // not be read, or the kernel not asked for its route): refused, as it may be one, until a later
  // check can tell.
  static constexpr std::string_view kUncheckableAddress = "uncheckable address";

  // What the rule says of a URL: why it may not be fetched ("scheme", "loopback", "private IPv4"
  // ...), or the addresses its host may be reached at (none for an IP literal, which needs no
  // lookup).
  struct Permission {
    std::optional<std::string> refusal;
    std::vector<IPAddress> addresses;
  };

  PublicFetchAddresses() = delete;

  // Scheme http or https, a host with no empty label, not "localhost", and every address of the
  // host (the literal, or what the resolver answers) allowed by refusalOf. A host ending in one dot
  // ("own.test.", "192.0.2.2.") names the host without it and is judged, and looked up, as that.
  static Permission check(const Url& url, const HostAddressResolver& resolveHost);
  // Refuses loopback (0.0.0.0/8 and :: too), private, link-local and Tailscale IPv4 ranges,
  // 192.0.0.0/24, 198.18.0.0/15, multicast and the broadcast address; Tailscale, link-local,
  // unique-local, site-local (fec0::/10), local-use NAT64 (64:ff9b:1::/48) and multicast IPv6; and
  // this machine ("this machine"): every address of its interfaces, as getifaddrs lists them at the
  // call, and every address the kernel's route lookup answers with a local route. An IPv4 address
  // inside an IPv6 one (mapped, compatible, NAT64, 6to4) is judged as the IPv4 address, and one in
  // the mapped form (::ffff:0:0/96) is refused whatever it carries. Where the interfaces or the
  // route cannot be read, kUncheckableAddress.
  static std::optional<std::string> refusalOf(const IPAddress& address);
  // Whether a refusal may pass at a later check (the host may resolve then, the route lookup be
  // made): kUnresolvableHost and kUncheckableAddress. Any other refusal stands for good.
  static bool mayPassLater(std::string_view refusal);
  // The system resolver's addresses of the host, in its order; empty when it fails. Blocks.
  static std::vector<IPAddress> resolveIPAddresses(const std::string& host);
  // The port a URL connects to; nothing for a port text that is no port.
  static std::optional<int> connectionPort(const Url& url);
  // The pins that make a request to the URL connect only to the checked addresses (none for an IP
  // literal, whose connection goes where it says).
  static std::vector<platform::HttpResolvePin> resolvePins(const Url& url,
                                                           const std::vector<IPAddress>& addresses);
};

}  // namespace quorvel
