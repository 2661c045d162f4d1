// A client of a TCP server under test in the same process, in plain blocking socket calls: it
// writes the bytes the test gives and a thread of its own reads everything the server sends until
// the server closes, so the test thread stays free to drive the server's manual executor (see
// DriveManualExecutor.h). It can also tell when the server has read every byte sent so far, which
// lets a test move a manual clock knowing the server saw the bytes first.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::testing_support {

class RawTcpClient {
 public:
  // host: IPv4 or IPv6 text. Throws when it cannot connect. A client that does not read leaves
  // the server's answer in the socket, with a small receive buffer, so a large answer stalls.
  // from: the client's own address (another loopback address, say), the system's choice when empty.
  RawTcpClient(const std::string& host, std::uint16_t port, bool readsAnswers = true,
               const std::string& from = {})
      : fd_(connectedSocket(host, port, readsAnswers, from)) {
    if (readsAnswers) reader_ = std::thread([this] { readUntilClosed(); });
  }

  // A connection whose socket another user of the machine made: a child process that has taken
  // the user's identity (which needs the administrator's rights) makes and connects it, and hands
  // it over, so the kernel names that user as its owner. Throws when it cannot be made.
  struct OtherUser {
    uid_t uid;
    gid_t gid;
  };
  RawTcpClient(OtherUser user, const std::string& host, std::uint16_t port)
      : fd_(socketOfOtherUser(user, host, port)) {
    reader_ = std::thread([this] { readUntilClosed(); });
  }

  ~RawTcpClient() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    ::close(fd_);
  }
  RawTcpClient(const RawTcpClient&) = delete;
  RawTcpClient& operator=(const RawTcpClient&) = delete;

  // Writes every byte before it returns; keep it to what the socket buffers hold (tens of KiB) or
  // use sendInBackground.
  void send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t written = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // the server went away: what it answered is in received()
      }
      done += static_cast<std::size_t>(written);
    }
  }

  // For a body larger than the socket buffers, which the server reads only while it is driven.
  void sendInBackground(std::string bytes) {
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      send(bytes);
      backgroundSent_ = true;
    });
  }
  // The same from bytes other clients share, so many large bodies take the test no memory each.
  void sendInBackground(std::shared_ptr<const std::string> bytes) {
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      send(*bytes);
      backgroundSent_ = true;
    });
  }
  bool backgroundSent() const { return backgroundSent_; }

  // Half-closes: the server reads the end of the stream.
  void closeSending() { ::shutdown(fd_, SHUT_WR); }

  // Ends the connection with a reset (linger zero), as a client that crashed.
  void reset() {
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::shutdown(fd_, SHUT_RD);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  // The server closed its side (or reset the connection).
  bool closed() const { return closed_; }
  // For a server on a thread of its own; false when it did not close within the limit.
  bool waitUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // True once `text` arrived (or the server closed without it).
  bool receivedOrClosed(std::string_view text) const {
    return closed_ || received().find(text) != std::string::npos;
  }
  // For a server on threads of its own: true once `text` arrived, false when the server closed
  // without it or the limit passed.
  bool waitUntilReceived(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    const auto arrived = [&] { return received_.find(text) != std::string::npos; };
    arrivals_.wait_for(lock, limit, [&] { return arrived() || closed_; });
    return arrived();
  }

  // For a client that does not read by itself: whether bytes, or the server's end, wait to be
  // taken, without waiting.
  bool hasArrivals() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }
  // For a client that does not read by itself: one read, without waiting, of at most maximum
  // bytes of what has arrived, into received(); it sees the server's close too. How many bytes it
  // took. Each read opens the client's window by what it took, so a test reads at its own pace.
  std::size_t takeSome(std::size_t maximum = 4096) {
    std::string buffer(maximum, '\0');
    for (;;) {
      const ssize_t count = ::recv(fd_, buffer.data(), maximum, MSG_DONTWAIT);
      if (count > 0) {
        std::lock_guard lock(mutex_);
        received_.append(buffer.data(), static_cast<std::size_t>(count));
        return static_cast<std::size_t>(count);
      }
      if (count < 0 && errno == EINTR) continue;
      if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return 0;
    }
  }
  // The server ended the connection (closed its side or reset it), though bytes it sent before
  // may still wait to be read. Without waiting.
  bool serverEnded() const {
    pollfd state{fd_, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // The server's end holds bytes of its answer that it cannot send and has none on their way: this
  // client's window is closed, so the server sees no progress until the client takes some. Only
  // while the server holds its socket: one that has handed the kernel its whole answer may have
  // closed it.
  bool serverIsHeldByWindow() {
    const int server = serverDescriptor();
    int queued = 0;
    int unsent = 0;
    return server >= 0 && ::ioctl(server, SIOCOUTQ, &queued) == 0 &&
           ::ioctl(server, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 && queued == unsent;
  }

  // Every byte sent so far is in the server's socket (acknowledged) and the server has read it
  // out of its socket. Only while the connection is open.
  bool serverHasReadEverything() {
    int unacknowledged = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
    const int server = serverDescriptor();
    if (server < 0) return false;
    int unread = 0;
    return ::ioctl(server, FIONREAD, &unread) == 0 && unread == 0;
  }

  std::uint16_t localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }

 private:
  static int connectedSocket(const std::string& host, std::uint16_t port, bool readsAnswers,
                             const std::string& from) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    } else {
      throw std::runtime_error("not an address: " + host);
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (!readsAnswers) {
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (!from.empty()) {
      sockaddr_storage local{};
      auto* local4 = reinterpret_cast<sockaddr_in*>(&local);
      auto* local6 = reinterpret_cast<sockaddr_in6*>(&local);
      const bool isV4 = address.ss_family == AF_INET;
      const int parsed = isV4 ? inet_pton(AF_INET, from.c_str(), &local4->sin_addr)
                              : inet_pton(AF_INET6, from.c_str(), &local6->sin6_addr);
      local.ss_family = address.ss_family;
      if (parsed != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind to " + from);
      }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
    }
    return fd;
  }

  // One byte with room for one descriptor beside it, as a socket pair passes a descriptor.
  struct DescriptorMessage {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    DescriptorMessage() {
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
  };

  // The child only makes system calls: the parent may have threads, whose locks a fork copies held.
  static int socketOfOtherUser(OtherUser user, const std::string& host, std::uint16_t port) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw std::runtime_error("socketpair failed");
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(pair[0]);
      ::close(pair[1]);
      throw std::runtime_error("fork failed");
    }
    if (child == 0) {
      ::close(pair[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
      int fd = -1;
      try {
        fd = connectedSocket(host, port, true, {});
      } catch (...) {
        ::_exit(3);
      }
      DescriptorMessage sent;
      cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
      ::_exit(::sendmsg(pair[1], &sent.message, 0) == 1 ? 0 : 4);
    }
    ::close(pair[1]);
    DescriptorMessage received;
    msghdr& message = received.message;
    const ssize_t got = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
    ::close(pair[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
      throw std::runtime_error("the other user's socket did not come (child status " +
                               std::to_string(status) + ")");
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
  }

  void readUntilClosed() {
    char buffer[65536];
    for (;;) {
      const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      std::lock_guard lock(mutex_);
      received_.append(buffer, static_cast<std::size_t>(count));
      arrivals_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    arrivals_.notify_all();
  }

  // The server's end of this connection, found among the process's descriptors as the socket
  // whose two addresses are this one's swapped.
  int serverDescriptor() {
    if (server_ >= 0) return server_;
    const std::string mine = socketName(fd_, false);
    const std::string peer = socketName(fd_, true);
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    while (dirent* entry = ::readdir(folder)) {
      const int candidate = std::atoi(entry->d_name);
      if (candidate <= 2 || candidate == fd_) continue;
      if (socketName(candidate, false) == peer && socketName(candidate, true) == mine) {
        server_ = candidate;
        break;
      }
    }
    ::closedir(folder);
    return server_;
  }

  static std::string socketName(int fd, bool ofPeer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int result = ofPeer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                              : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0) return {};
    // An IPv4 client of a dual-stack server shows there as its IPv4-mapped IPv6 form.
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      std::string mapped = "::ffff:";
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
      return mapped + text + "#" + std::to_string(port);
    }
    if (address.ss_family != AF_INET6) return {};
    const auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
    return std::string(text) + "#" + std::to_string(port);
  }

  int fd_ = -1;
  int server_ = -1;
  std::thread reader_;
  std::thread writer_;
  std::atomic<bool> backgroundSent_ = false;
  std::atomic<bool> closed_ = false;
  mutable std::mutex mutex_;
  std::condition_variable arrivals_;
  std::string received_;
};

}  // namespace quorvel::testing_support
