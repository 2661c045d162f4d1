// A forked child for tests of what the kernel's network state decides, with what it printed
// brought back: either as it is, or in a network namespace of its own (a user namespace too where
// the test is not root), which holds nothing but its loopback, up, and the local routes the test
// adds there, so nothing the test sets up reaches the machine. A process forks soundly only while
// it has one thread (see KilledChild.h): the test starts none before it calls these.
#pragma once

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/IPAddress.h"
#include "support/ProcessThreads.h"

namespace quorvel::testing_support {

// What the child's body returned, or (no output) why it could not run; the test fails when the
// child ended otherwise.
struct ChildOutput {
  std::optional<std::string> output;
  std::string skipReason;
};

namespace own_network_detail {

constexpr int kCannotRunStatus = 2;

inline void writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// The loopback of a new network namespace starts down.
inline bool bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace own_network_detail

// Runs body in a forked child (in a network namespace of its own when asked) and returns what it
// returned. A body that throws fails the test.
inline ChildOutput childOutput(const std::function<std::string()>& body, bool ownNetwork) {
  using namespace own_network_detail;
  if (const std::vector<std::string> threads = processThreadNames(); threads.size() != 1) {
    ADD_FAILURE() << "the test forks only while it has one thread; it has " << threads.size();
    return {std::nullopt, "threads"};
  }
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {std::nullopt, "no pipe"};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    if (ownNetwork) {
      const bool unshared = ::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
      if (!unshared || !bringLoopbackUp()) {
        writeAll(pipeEnds[1], std::string("no network namespace of the test's own: ") + std::strerror(errno));
        ::_exit(kCannotRunStatus);
      }
    }
    try {
      writeAll(pipeEnds[1], body());
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string printed;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kCannotRunStatus)
    return {std::nullopt, printed};
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child ended with status " << status;
    return {std::nullopt, "the child failed"};
  }
  return {printed, ""};
}

// In the child's own namespace: a local route for the prefix on the loopback, as
// `ip route add local <prefix>/<length> dev lo` adds it. False when the kernel refuses it.
inline bool addLocalRoute(const IPAddress& prefix, int length) {
  struct {
    nlmsghdr header;
    rtmsg route;
    alignas(NLMSG_ALIGNTO) unsigned char attributes[RTA_SPACE(16) + RTA_SPACE(sizeof(int))];
  } request{};
  const std::size_t size = prefix.bytes().size();
  request.header.nlmsg_type = RTM_NEWROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = size == 4 ? AF_INET : AF_INET6;
  request.route.rtm_dst_len = static_cast<unsigned char>(length);
  request.route.rtm_table = RT_TABLE_LOCAL;
  request.route.rtm_protocol = RTPROT_BOOT;
  request.route.rtm_scope = RT_SCOPE_HOST;
  request.route.rtm_type = RTN_LOCAL;
  auto* destination = reinterpret_cast<rtattr*>(request.attributes);
  destination->rta_type = RTA_DST;
  destination->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(destination), prefix.bytes().data(), size);
  auto* device = reinterpret_cast<rtattr*>(request.attributes + RTA_SPACE(size));
  device->rta_type = RTA_OIF;
  device->rta_len = RTA_LENGTH(sizeof(int));
  const int loopback = static_cast<int>(::if_nametoindex("lo"));
  std::memcpy(RTA_DATA(device), &loopback, sizeof loopback);
  request.header.nlmsg_len =
      static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(size) + RTA_SPACE(sizeof(int)));

  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool added = ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel) == static_cast<ssize_t>(request.header.nlmsg_len);
  alignas(nlmsghdr) unsigned char answer[4096];
  const ssize_t received = added ? ::recv(fd, answer, sizeof answer, 0) : -1;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  added = received >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
          header->nlmsg_type == NLMSG_ERROR && static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == 0;
  ::close(fd);
  return added;
}

}  // namespace quorvel::testing_support
