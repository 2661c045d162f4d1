#include "platform/RouteLookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::platform {

namespace {

// Closes the descriptor whatever way the lookup ends.
struct RouteSocket {
  int fd = -1;
  ~RouteSocket() {
    if (fd >= 0) ::close(fd);
  }
};

struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  // RTA_DST and the address, room for an IPv6 one.
  alignas(NLMSG_ALIGNTO) unsigned char destination[RTA_SPACE(16)];
};

// The kernel's refusals that say where a packet would go: nowhere on this machine. Any other error
// (a request it could not read, a blackhole's EINVAL among them) leaves the question open.
bool isNoRouteAnswer(int error) { return error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES; }

}  // namespace

std::optional<RouteKind> routeKindOf(std::span<const std::uint8_t> address) {
  if (address.size() != 4 && address.size() != 16) return std::nullopt;

  RouteRequest request{};
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = address.size() == 4 ? AF_INET : AF_INET6;
  request.route.rtm_dst_len = static_cast<unsigned char>(address.size() * 8);
  auto* destination = reinterpret_cast<rtattr*>(request.destination);
  destination->rta_type = RTA_DST;
  destination->rta_len = static_cast<unsigned short>(RTA_LENGTH(address.size()));
  std::memcpy(RTA_DATA(destination), address.data(), address.size());
  request.header.nlmsg_len =
      static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(address.size()));

  RouteSocket route{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (route.fd < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(route.fd, &request, request.header.nlmsg_len, 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.header.nlmsg_len)) return std::nullopt;

  // The kernel answers a route lookup inside the send, so the answer is there already: a read that
  // would wait is no answer, and the caller's thread is never held.
  alignas(nlmsghdr) unsigned char buffer[8192];
  sockaddr_nl from{};
  socklen_t fromLength = sizeof from;
  ssize_t received;
  do {
    received = ::recvfrom(route.fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                          reinterpret_cast<sockaddr*>(&from), &fromLength);
  } while (received < 0 && errno == EINTR);
  // MSG_TRUNC makes the length the message's own: one longer than the buffer was cut.
  if (received <= 0 || static_cast<std::size_t>(received) > sizeof buffer) return std::nullopt;
  // Only the kernel (port 0) answers for the routing tables.
  if (fromLength != sizeof from || from.nl_pid != 0) return std::nullopt;

  int length = static_cast<int>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      if (isNoRouteAnswer(error)) return RouteKind::elsewhere;
      return std::nullopt;
    }
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
      return std::nullopt;
    const auto* found = static_cast<const rtmsg*>(NLMSG_DATA(header));
    return found->rtm_type == RTN_LOCAL ? RouteKind::local : RouteKind::elsewhere;
  }
  return std::nullopt;
}

}  // namespace quorvel::platform
