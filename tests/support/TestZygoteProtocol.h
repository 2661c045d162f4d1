// What the test relay and a test program's fork server say to each other over the server's socket.
// Both sides are plain C++ on the system's headers: the relay links nothing of the project.
#pragma once

#include <cstdint>

namespace quorvel::testing_support::zygote {

// Set only in the environment of a test program started as a fork server: the path of the socket
// it listens on. Its fd 3 is the write end of a pipe it closes once it listens.
inline constexpr const char* kSocketVariable = "QUORVEL_TEST_ZYGOTE_SOCKET";
inline constexpr int kReadyFd = 3;
// "0" in the relay's environment starts every test program directly; otherwise the relay runs tests
// through the fork servers.
inline constexpr const char* kSwitchVariable = "QUORVEL_TEST_ZYGOTE";

// A request is one datagram on the SOCK_SEQPACKET socket: a RequestHeader, then argc, envc and one
// NUL-terminated strings each (argv, then the environment), then the working folder, also
// NUL-terminated. It carries the relay's fds 0, 1 and 2 as SCM_RIGHTS.
struct RequestHeader {
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
};
// Far above what a test's command line and environment take; a larger request is refused.
inline constexpr std::uint32_t kMaxRequestBytes = 1u << 20;

enum class ReplyKind : std::int32_t { refused = 0, finished = 1 };

// The one answer to a request: refused (the relay then starts the program itself), or finished
// with the child's wait status.
struct Reply {
  ReplyKind kind = ReplyKind::refused;
  std::int32_t waitStatus = 0;
};

}  // namespace quorvel::testing_support::zygote
