#include "platform/TcpPeerOwner.h"

#include "platform/SystemError.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quorvel::platform {

namespace {

// The address as the kernel's socket id holds it: four 32-bit words, an IPv4 address in the first.
struct DiagAddress {
  int family = AF_INET;
  std::array<std::uint32_t, 4> words{};
};

DiagAddress diagAddress(const asio::ip::address& address) {
  DiagAddress result;
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    result.family = AF_INET6;
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(result.words.data(), bytes.data(), bytes.size());
    return result;
  }
  const asio::ip::address_v4 v4 =
      address.is_v4() ? address.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  const auto bytes = v4.to_bytes();
  std::memcpy(result.words.data(), bytes.data(), bytes.size());
  return result;
}

// An IPv4 address as an IPv6 socket holds it: ::ffff:a.b.c.d.
DiagAddress v4Mapped(const DiagAddress& v4) {
  DiagAddress mapped;
  mapped.family = AF_INET6;
  mapped.words = {0, 0, htonl(0x0000FFFF), v4.words[0]};
  return mapped;
}

bool diagAddressIs(const __be32 (&words)[4], const DiagAddress& address) {
  return std::memcmp(words, address.words.data(), sizeof words) == 0;
}

// Whether the kernel's answer is the socket at exactly these two ends. It answers in the family of
// the socket it found: an IPv6 socket that connected to an IPv4 address (a client whose runtime
// opens every socket dual-stack) shows both ends as their v4-mapped forms.
bool isSocketAt(const inet_diag_msg& found, const DiagAddress& peer, const DiagAddress& local,
                std::uint16_t peerPort, std::uint16_t localPort) {
  if (found.id.idiag_sport != htons(peerPort) || found.id.idiag_dport != htons(localPort)) return false;
  if (found.idiag_family == peer.family)
    return diagAddressIs(found.id.idiag_src, peer) && diagAddressIs(found.id.idiag_dst, local);
  if (peer.family == AF_INET && found.idiag_family == AF_INET6)
    return diagAddressIs(found.id.idiag_src, v4Mapped(peer)) &&
           diagAddressIs(found.id.idiag_dst, v4Mapped(local));
  return false;
}

// Closes the descriptor whatever way the lookup ends.
struct NetlinkSocket {
  int fd = -1;
  ~NetlinkSocket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<uid_t> tcpPeerOwner(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer) {
  const DiagAddress peerAddress = diagAddress(peer.address());
  const DiagAddress localAddress = diagAddress(local.address());
  // A connection between an IPv4 and an IPv6 address has no socket on this machine.
  if (peerAddress.family != localAddress.family) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(peerAddress.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The peer's socket: its own address is the source, ours the destination.
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  std::memcpy(message.request.id.idiag_src, peerAddress.words.data(), sizeof message.request.id.idiag_src);
  std::memcpy(message.request.id.idiag_dst, localAddress.words.data(), sizeof message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  NetlinkSocket diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) throwErrno(errno, "socket diagnostics: socket");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) throwErrno(errno, "socket diagnostics: send");

  // The kernel answers a lookup of one socket inside the send, so the answer is there already: a
  // read that would wait is no answer, and the caller's thread is never held.
  alignas(nlmsghdr) char buffer[8192];
  ssize_t received;
  do {
    received = ::recv(diag.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0) throwErrno(errno, "socket diagnostics: receive");

  int length = static_cast<int>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      if (error == ENOENT) return std::nullopt;
      throwErrno(error, "socket diagnostics: lookup");
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Only the connected socket of exactly these two ends, never a listener on the peer's port.
    if (!isSocketAt(*found, peerAddress, localAddress, peer.port(), local.port()) ||
        found->idiag_state == TCP_LISTEN)
      return std::nullopt;
    // A socket no file holds any more (its program has closed it, or it waits out its end) shows no
    // inode: no user owns it.
    if (found->idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  throwErrno(EBADMSG, "socket diagnostics: answer");
}

}  // namespace quorvel::platform
