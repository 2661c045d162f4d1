// What the web server counts failed logins under, and what its login queue takes turns by: the
// client's address and the name the request came under. A page whose own name a DNS server points
// at this machine (a rebound name) posts from the owner's own address; counted under that address
// alone, its wrong passwords would lock the owner out. The name is one of the server's own (its
// addresses, "localhost", the machine's name, a name someone logged in under) or empty: every other
// name of one address counts as one, so a client cannot escape the throttle by naming new hosts.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/net/IPAddress.h"

namespace quorvel {

struct LoginThrottleKey {
  IPAddress address;
  // Lower case, without port or trailing dot; empty for any name that is not one of the server's.
  std::string name;

  bool operator==(const LoginThrottleKey&) const = default;
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::LoginThrottleKey> {
  std::size_t operator()(const quorvel::LoginThrottleKey& key) const noexcept {
    return std::hash<quorvel::IPAddress>()(key.address) * 31 + std::hash<std::string>()(key.name);
  }
};
