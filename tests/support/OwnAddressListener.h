// A real listener on an address of this machine that is not loopback (the first of its interfaces'
// IPv4 addresses, else IPv6 ones, read when it opens), for tests that a fetch refused by the
// address rule connects nowhere: a connection that reached it waits in its queue whether or not
// anyone accepts it, and connections() counts them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/IPAddress.h"
#include "platform/PathMonitor.h"

namespace quorvel::testing_support {

class OwnAddressListener {
 public:
  // Nothing when the machine has no such address, or none a socket can listen on; why in reason.
  static std::unique_ptr<OwnAddressListener> open(std::string& reason) {
    const auto interfaces = platform::readInterfaceAddresses();
    if (!interfaces) {
      reason = "the machine's interfaces cannot be read";
      return nullptr;
    }
    std::vector<IPAddress> candidates;
    for (const bool wantV4 : {true, false}) {
      for (const platform::InterfaceAddress& interface : *interfaces) {
        if (!interface.numericHost || interface.numericHost->find('%') != std::string::npos) continue;
        const std::optional<IPAddress> address = IPAddress::parse(*interface.numericHost);
        if (!address || address->isLoopback() || address->isIPv6LinkLocal()) continue;
        if ((address->family() == IPAddress::Family::v4) == wantV4) candidates.push_back(*address);
      }
    }
    if (candidates.empty()) {
      reason = "the machine has no interface address but loopback and link-local ones";
      return nullptr;
    }
    for (const IPAddress& address : candidates) {
      auto listener = std::unique_ptr<OwnAddressListener>(new OwnAddressListener(address));
      if (listener->fd_ >= 0) return listener;
    }
    reason = "no socket can listen on the machine's own addresses";
    return nullptr;
  }

  ~OwnAddressListener() {
    for (const int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  OwnAddressListener(const OwnAddressListener&) = delete;
  OwnAddressListener& operator=(const OwnAddressListener&) = delete;

  const IPAddress& address() const { return address_; }
  int port() const { return port_; }
  // "http://192.0.2.2:41234" or "http://[2001:db8::2]:41234", then path.
  std::string url(const std::string& path) const {
    const std::string host =
        address_.family() == IPAddress::Family::v4 ? address_.text() : "[" + address_.text() + "]";
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  // The connections that reached the listener so far.
  std::size_t connections() {
    while (true) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      accepted_.push_back(fd);
    }
    return accepted_.size();
  }

 private:
  explicit OwnAddressListener(IPAddress address) : address_(address) {
    const bool v4 = address.family() == IPAddress::Family::v4;
    fd_ = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      std::memcpy(&in->sin_addr, address.bytes().data(), 4);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      std::memcpy(&in6->sin6_addr, address.bytes().data(), 16);
      length = sizeof(sockaddr_in6);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                     : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }

  IPAddress address_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace quorvel::testing_support
