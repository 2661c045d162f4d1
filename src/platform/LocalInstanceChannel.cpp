#include "platform/LocalInstanceChannel.h"

#include "platform/SystemPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quorvel::platform {
namespace fs = std::filesystem;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int kListenBacklog = 16;
// Between two looks at a lock held by a start that has not listened yet.
constexpr auto kLockRetryPause = std::chrono::milliseconds(20);
// After a failed accept (out of descriptors, say), so that the loop does not spin.
constexpr int kAcceptErrorPauseMs = 100;
// An answer longer than this is not "ok".
constexpr std::size_t kMaxAnswerBytes = 64;

// Closes a descriptor at the end of a scope unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A real folder (no link) of the current user that no one else may enter.
bool isPrivateFolder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

fs::path ensurePrivateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("cannot create " + folder.string());
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) throwErrno("cannot inspect " + folder.string());
  if (!isPrivateFolder(info)) throw std::runtime_error("unsafe instance folder " + folder.string());
  return folder;
}

std::optional<fs::path> runtimeDirectory() {
  const auto value = environmentValue("XDG_RUNTIME_DIR");
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  struct stat info {};
  if (::lstat(value->c_str(), &info) != 0 || !isPrivateFolder(info)) return std::nullopt;
  return fs::path(*value);
}

sockaddr_un socketAddress(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int remainingMs(SteadyTime deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Waits until the descriptor is ready for events or the deadline passes; false on the deadline.
bool waitFor(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool sendAll(int fd, std::string_view bytes, SteadyTime deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until end of input, `limit` bytes, `enough` says so, or the deadline. True when the peer
// ended its input.
bool receive(int fd, std::string& into, std::size_t limit, SteadyTime deadline,
             const std::function<bool(const std::string&)>& enough) {
  char chunk[4096];
  while (into.size() < limit && !enough(into)) {
    const std::size_t wanted = std::min(sizeof chunk, limit - into.size());
    const ssize_t got = ::recv(fd, chunk, wanted, MSG_DONTWAIT);
    if (got > 0) {
      into.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return false;
}

std::optional<uid_t> peerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

std::size_t completeLinkCount(const std::string& bytes) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
    std::string_view line(bytes.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) ++count;
    start = end + 1;
  }
  return count;
}

// The links of what a connection sent: one per line ("\r\n" too), blank lines skipped, at most the
// limit. A last line without its line break counts only when the peer ended there; cut off by a
// limit or the deadline it is a fragment, not a link.
std::vector<std::string> linksOf(const std::string& bytes, bool peerEnded) {
  std::vector<std::string> links;
  std::size_t start = 0;
  while (start < bytes.size() && links.size() < LocalInstanceChannel::kMaxLinksPerConnection) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      if (!peerEnded) break;
      end = bytes.size();
    }
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) links.push_back(std::move(line));
    start = end + 1;
  }
  return links;
}

// What a start sends: the links that fit within both limits, each on its own line. A link holding
// a line break would arrive as two, so it is left out.
std::string encodeLinks(const std::vector<std::string>& links) {
  std::string payload;
  std::size_t count = 0;
  for (const std::string& link : links) {
    if (count == LocalInstanceChannel::kMaxLinksPerConnection) break;
    if (link.empty() || link.find_first_of("\r\n") != std::string::npos) continue;
    if (payload.size() + link.size() + 1 > LocalInstanceChannel::kMaxBytesPerConnection) break;
    payload += link;
    payload += '\n';
    ++count;
  }
  return payload;
}

bool isAcknowledgement(std::string_view answer) {
  if (!answer.empty() && answer.back() == '\n') answer.remove_suffix(1);
  if (!answer.empty() && answer.back() == '\r') answer.remove_suffix(1);
  return answer == LocalInstanceChannel::kAcknowledgement;
}

// Connects to the socket and hands the links over. Nothing when no one listens there (no file, or
// a file nobody accepts on), so that this start may listen itself.
std::optional<LocalInstanceChannel::Outcome> handOver(const fs::path& socketPath,
                                                      const std::vector<std::string>& links,
                                                      const LocalInstanceChannel::Options& options,
                                                      SteadyTime deadline) {
  using Outcome = LocalInstanceChannel::Outcome;
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throwErrno("cannot make a local socket");
  // A listener whose backlog is full makes connect() wait; this bounds that wait.
  const int waitMs = std::max(remainingMs(deadline), 1);
  timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const sockaddr_un address = socketAddress(socketPath);
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return std::nullopt;
    if (errno == EAGAIN || errno == ETIMEDOUT) return Outcome::unanswered;
    throwErrno("cannot connect to " + socketPath.string());
  }
  if (peerUid(fd.get()) != options.peerUid) {
    throw std::runtime_error("the instance listening on " + socketPath.string() + " is not the user's");
  }
  // A refused or failed send still leaves the peer's answer to read.
  sendAll(fd.get(), encodeLinks(links), deadline);
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  receive(fd.get(), answer, kMaxAnswerBytes, deadline, [](const std::string&) { return false; });
  return isAcknowledgement(answer) ? Outcome::handedOver : Outcome::unanswered;
}

// Removes what a dead instance left at the socket's name; anything else there is not ours to remove.
void removeStaleSocket(const fs::path& socketPath) {
  struct stat info {};
  if (::lstat(socketPath.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throwErrno("cannot inspect " + socketPath.string());
  }
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) {
    throw std::runtime_error("not removing " + socketPath.string() + ": it is not a socket of ours");
  }
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT)
    throwErrno("cannot remove " + socketPath.string());
}

}  // namespace

fs::path LocalInstanceChannel::channelDirectory() {
  if (auto runtime = runtimeDirectory())
    return ensurePrivateFolder(*runtime / std::string(kRuntimeFolderName));
  return privateTemporaryDirectory();
}

LocalInstanceChannel::Start LocalInstanceChannel::start(const std::vector<std::string>& links,
                                                        Options options) {
  const fs::path folder = options.folder.empty() ? channelDirectory() : ensurePrivateFolder(options.folder);
  const fs::path socketPath = folder / std::string(kSocketFileName);
  socketAddress(socketPath);  // refuses a path too long before anything else happens
  const SteadyTime deadline = std::chrono::steady_clock::now() + options.exchangeTimeout;

  std::optional<FileLock> lock;
  for (;;) {
    if (auto outcome = handOver(socketPath, links, options, deadline)) return Start{*outcome, nullptr};
    lock = FileLock::tryAcquire(folder / std::string(kLockFileName));
    if (lock) break;
    // Another start holds the lock: it is about to listen, or it lost its socket file. Either way
    // this start must not listen beside it.
    if (std::chrono::steady_clock::now() >= deadline) return Start{Outcome::unanswered, nullptr};
    std::this_thread::sleep_for(kLockRetryPause);
  }
  // Holding the lock, no other instance of the user is alive; a socket file left is a dead one's.
  if (auto outcome = handOver(socketPath, links, options, deadline)) return Start{*outcome, nullptr};
  removeStaleSocket(socketPath);

  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throwErrno("cannot make a local socket");
  const sockaddr_un address = socketAddress(socketPath);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throwErrno("cannot bind " + socketPath.string());
  }
  struct stat info {};
  if (::chmod(socketPath.c_str(), 0600) != 0 || ::lstat(socketPath.c_str(), &info) != 0 ||
      ::listen(listener.get(), kListenBacklog) != 0) {
    const int error = errno;
    ::unlink(socketPath.c_str());
    errno = error;
    throwErrno("cannot listen on " + socketPath.string());
  }
  return Start{Outcome::listening, std::unique_ptr<LocalInstanceChannel>(new LocalInstanceChannel(
                                       std::move(options), socketPath, std::move(*lock), listener.release(),
                                       info.st_dev, info.st_ino))};
}

LocalInstanceChannel::LocalInstanceChannel(Options options, fs::path socketPath, FileLock lock, int listenFd,
                                           dev_t socketDevice, ino_t socketInode)
    : options_(std::move(options)),
      socketPath_(std::move(socketPath)),
      lock_(std::move(lock)),
      listenFd_(listenFd),
      socketDevice_(socketDevice),
      socketInode_(socketInode) {}

LocalInstanceChannel::~LocalInstanceChannel() {
  if (acceptor_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFds_[1], &byte, 1);
    acceptor_.join();
  }
  ::close(listenFd_);
  struct stat info {};
  if (::lstat(socketPath_.c_str(), &info) == 0 && info.st_dev == socketDevice_ &&
      info.st_ino == socketInode_) {
    ::unlink(socketPath_.c_str());
  }
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
  // Last: the next start may listen once the lock is free.
  lock_.reset();
}

void LocalInstanceChannel::startAccepting(LinksHandler handler) {
  if (acceptor_.joinable()) throw std::logic_error("LocalInstanceChannel already accepts");
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) throwErrno("cannot make the channel's wake pipe");
  handler_ = std::move(handler);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void LocalInstanceChannel::acceptLoop() {
  for (;;) {
    pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      pollfd wake{wakeFds_[0], POLLIN, 0};
      if (::poll(&wake, 1, kAcceptErrorPauseMs) > 0) return;
      continue;
    }
    serve(connection);
    ::close(connection);
  }
}

void LocalInstanceChannel::serve(int connection) {
  // Another user's process gets neither a hearing nor an answer.
  if (peerUid(connection) != options_.peerUid) return;
  const SteadyTime deadline = std::chrono::steady_clock::now() + options_.exchangeTimeout;
  std::string bytes;
  const bool peerEnded =
      receive(connection, bytes, kMaxBytesPerConnection, deadline,
              [](const std::string& read) { return completeLinkCount(read) >= kMaxLinksPerConnection; });
  // A peer that closed instead of waiting for the answer gave up (it refused us, or was stopped):
  // it handed nothing over, not even a reopen.
  if (pollfd entry{connection, POLLOUT, 0};
      ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0) {
    return;
  }
  std::vector<std::string> links = linksOf(bytes, peerEnded);
  try {
    handler_(std::move(links));
  } catch (...) {
    // Not taken: no "ok".
    return;
  }
  sendAll(connection, std::string(kAcknowledgement) + "\n", deadline);
}

}  // namespace quorvel::platform
