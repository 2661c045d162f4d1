// The user who owns the other end of a TCP connection made on this machine, as the kernel's socket
// diagnostics tell it (what `ss -e` shows): the peer's socket is looked up by the connection's exact
// addresses and ports, so a client needs to send nothing of its own. The web server's loopback API
// answers only its own user through it.
#pragma once

#include <sys/types.h>

#include <optional>

#include <asio/ip/tcp.hpp>

namespace quorvel::platform {

// local: this end of the connection; peer: the other end, whose socket is looked up (IPv4-mapped
// IPv6 addresses are read as the IPv4 ones they carry; the peer's socket may be an IPv6 one that
// reached an IPv4 address, which the kernel shows in v4-mapped form). The owner is the user whose process
// made the peer's socket. Nothing when no open socket of this machine has those addresses (the peer is not on
// this machine, or its program has closed the socket already: a socket no file holds any more has no owner).
// Throws std::system_error when the kernel could not be asked or answered something else.
std::optional<uid_t> tcpPeerOwner(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer);

}  // namespace quorvel::platform
