// Advertises one network service on the local network (DNS-SD over mDNS) while it is published.
// The web server's browser listener is advertised through it; errors are not followed: a service
// that cannot be published is simply not seen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel::platform {

class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;

  // Replaces the service published before, if any. type "_name._tcp", domain "local.".
  virtual void publish(const std::string& name, const std::string& type, const std::string& domain,
                       std::uint16_t port) = 0;
  // Withdraws the published service; nothing when none is.
  virtual void withdraw() = 0;

  // The Avahi daemon's advertiser, or the no-op one when the daemon cannot be reached. Made on
  // first use and kept to the end.
  static ServiceAdvertiser& shared();
  // Over the Avahi daemon; publishing waits for the daemon when it is not running yet.
  static std::unique_ptr<ServiceAdvertiser> makeAvahi();
  static std::unique_ptr<ServiceAdvertiser> makeNoOp();
};

}  // namespace quorvel::platform
