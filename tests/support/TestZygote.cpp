/*
 * Runs a poll loop that turns each relay connection into one forked child, and hands the child's
 * command line back to the caller. serveForkedRunsIfAsked blocks SIGCHLD, opens a signalfd and the
 * listening socket, then enters Server::serve, which accepts clients, reads a request from each,
 * forks, and answers with the wait status once the child is reaped. The server side leaves only
 * through _exit, while a child returns up through startRun and serve. The client list links a
 * connection to its child, and serve's fixed order of reaping, reading, erasing and accepting
 * keeps its descriptors and pids valid.
 */
#include "support/TestZygote.h"

#include "support/ProcessThreads.h"
#include "support/TestZygoteProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quorvel::testing_support {
namespace {

namespace zygote = quorvel::testing_support::zygote;

// With no relay and no child for this long the server ends: a run of tests keeps it busy, and the
// next run starts another.
constexpr int kIdleTimeoutMs = 30'000;

// Open fd with child 0 awaits a request; open fd with a child is running; fd -1 with a child was
// killed and awaits reaping; fd -1 with child 0 is erased by serve.
struct Client {
  int fd = -1;  // -1 once the relay has hung up
  pid_t child = 0;
};

// The request as it arrived: argv, environment and working folder, and the relay's three streams.
struct Request {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string cwd;
  // Plain descriptors with no destructor behind them: whoever holds the request must close them.
  std::vector<int> fds;
};

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) close(fd);
}

// Splits the NUL-terminated strings of a request; nothing if the request is not whole.
bool parseStrings(const char* data, std::size_t size, std::uint32_t count, std::size_t& offset,
                  std::vector<std::string>& into) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // With offset at size the search covers zero bytes and fails, so a count larger than the
    // strings present ends here.
    const void* end = std::memchr(data + offset, '\0', size - offset);
    if (end == nullptr) return false;
    const std::size_t length = static_cast<const char*>(end) - (data + offset);
    into.emplace_back(data + offset, length);
    offset += length + 1;
  }
  return true;
}

// Nothing means a hang-up, a receive error or a malformed request; startRun treats them alike and
// closes the connection without a reply.
std::optional<Request> receiveRequest(int fd) {
  static std::vector<char> buffer(zygote::kMaxRequestBytes);
  iovec data{buffer.data(), buffer.size()};
  // Room for more than the three descriptors expected, so a request with four is received, counted
  // and closed below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
  msghdr envelope{};
  envelope.msg_iov = &data;
  envelope.msg_iovlen = 1;
  envelope.msg_control = control;
  envelope.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(fd, &envelope, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;

  Request request;
  // Descriptors are collected before the request is judged, because they are already open in this
  // process and must be closed even if it is rejected.
  for (cmsghdr* part = CMSG_FIRSTHDR(&envelope); part != nullptr; part = CMSG_NXTHDR(&envelope, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header: with a 16-byte header, three descriptors give 28, and (28 -
    // 16) / 4 = 3.
    const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(part) + i * sizeof(int), sizeof received);
      request.fds.push_back(received);
    }
  }
  zygote::RequestHeader header;
  const auto size = static_cast<std::size_t>(got);
  std::size_t offset = sizeof header;
  bool whole = (envelope.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && request.fds.size() == 3 &&
               size >= sizeof header;
  if (whole) {
    std::memcpy(&header, buffer.data(), sizeof header);
    std::vector<std::string> cwd;
    // The strings must fill the datagram exactly. With argc 1 and envc 1, "t", "A=1" and "/" take
    // 2 + 4 + 2 bytes after the 8-byte header, so offset ends at 16 and any other size is
    // rejected.
    whole = header.argc >= 1 && parseStrings(buffer.data(), size, header.argc, offset, request.argv) &&
            parseStrings(buffer.data(), size, header.envc, offset, request.environment) &&
            parseStrings(buffer.data(), size, 1, offset, cwd) && offset == size;
    if (whole) request.cwd = cwd.front();
  }
  if (!whole) {
    closeAll(request.fds);
    return std::nullopt;
  }
  return request;
}

void sendReply(int fd, zygote::ReplyKind kind, int waitStatus) {
  zygote::Reply reply{kind, waitStatus};
  // MSG_NOSIGNAL turns a vanished relay into an error instead of a SIGPIPE that would end the
  // server; errors other than EINTR drop the reply.
  while (send(fd, &reply, sizeof reply, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

class Server {
 public:
  Server(int listening, int children, std::string socketPath, sigset_t originalMask)
      : listening_(listening),
        children_(children),
        socketPath_(std::move(socketPath)),
        originalMask_(originalMask) {
    struct stat info {};
    // The inode lets endIfStillIdle tell its own socket from one bound later under the same path.
    if (stat(socketPath_.c_str(), &info) == 0) socketInode_ = info.st_ino;
    serverPid_ = getpid();
  }

  // Serves until idle; returns only in a forked child, with the run it is to make.
  std::optional<ZygoteRun> serve();

 private:
  void acceptClients();
  // Returns the run in the child it forked, nothing in the server.
  std::optional<ZygoteRun> startRun(Client& client);
  void reapChildren();
  void dropHungUpClient(Client& client);
  bool endIfStillIdle();
  ZygoteRun becomeChild(Request& request);

  int listening_;
  int children_;
  std::string socketPath_;
  sigset_t originalMask_;
  ino_t socketInode_ = 0;
  pid_t serverPid_ = 0;
  std::vector<Client> clients_;
};

std::optional<ZygoteRun> Server::serve() {
  std::vector<pollfd> watched;
  for (;;) {
    watched.clear();
    watched.push_back({listening_, POLLIN, 0});
    watched.push_back({children_, POLLIN, 0});
    for (const Client& client : clients_) {
      if (client.fd >= 0) watched.push_back({client.fd, POLLIN, 0});
    }
    // The idle timeout applies only with an empty client list, so a long test cannot run into it.
    // After EINTR all revents are still 0 and the pass does nothing.
    const int ready = poll(watched.data(), watched.size(), clients_.empty() ? kIdleTimeoutMs : -1);
    if (ready < 0 && errno != EINTR) _exit(1);
    if (ready == 0) {
      if (endIfStillIdle()) _exit(0);
      continue;
    }
    // Reaping comes first: a finished client is answered and its fd set to -1, so the loop below
    // no longer matches it and does not take it for a hang-up.
    if (watched[1].revents != 0) reapChildren();
    // The clients that had something to say when poll returned, by fd: the list may grow meanwhile.
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      for (Client& client : clients_) {
        if (client.fd != watched[i].fd) continue;
        if (client.child == 0) {
          if (std::optional<ZygoteRun> run = startRun(client)) return run;
        } else {
          dropHungUpClient(client);
        }
        break;
      }
    }
    // Erased only after the loop, which holds references into the list. Accepting comes last
    // because a new connection may reuse an fd number closed in this pass.
    std::erase_if(clients_, [](const Client& client) { return client.fd < 0 && client.child == 0; });
    if (watched[0].revents != 0) acceptClients();
  }
}

void Server::acceptClients() {
  for (;;) {
    const int fd = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    clients_.push_back({fd, 0});
  }
}

std::optional<ZygoteRun> Server::startRun(Client& client) {
  std::optional<Request> request = receiveRequest(client.fd);
  if (!request) {
    close(client.fd);
    client.fd = -1;
    return std::nullopt;
  }
  // fork copies only the calling thread, so a lock held by another would stay locked in the child;
  // with more than one thread the run is refused, just as when fork fails.
  const pid_t child = processThreadNames().size() == 1 ? fork() : -1;
  if (child == 0) return becomeChild(*request);
  // The child has its own copies; kept open here, the relay's streams would not reach end of file
  // when the test ends.
  closeAll(request->fds);
  if (child < 0) {
    sendReply(client.fd, zygote::ReplyKind::refused, 0);
    close(client.fd);
    client.fd = -1;
    return std::nullopt;
  }
  // Also here, not only in the child: a relay that hangs up at once finds the group to kill.
  setpgid(child, child);
  client.child = child;
  return std::nullopt;
}

// Runs in the child and empties clients_, so startRun's client reference is dead afterwards.
// Close-on-exec does not help here, as no exec follows the fork, hence the explicit closes.
ZygoteRun Server::becomeChild(Request& request) {
  close(listening_);
  close(children_);
  for (const Client& client : clients_) {
    if (client.fd >= 0) close(client.fd);
  }
  clients_.clear();
  // A group of its own, so that a relay's hang-up (CTest's timeout) kills what the test started too.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal is not sent for a parent that died before prctl, so the parent is checked
  // after it.
  if (getppid() != serverPid_) _exit(1);
  signal(SIGCHLD, SIG_DFL);
  // The blocked SIGCHLD is inherited through fork and would otherwise reach the test and what it
  // starts.
  sigprocmask(SIG_SETMASK, &originalMask_, nullptr);

  for (int stream = 0; stream < 3; ++stream) {
    if (dup2(request.fds[stream], stream) < 0) _exit(127);
  }
  for (int fd : request.fds) {
    if (fd > 2) close(fd);
  }
  clearenv();
  for (const std::string& entry : request.environment) {
    const std::size_t equals = entry.find('=');
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c"; entries without a name are
    // skipped.
    if (equals == std::string::npos || equals == 0) continue;
    setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
  // Done after the streams are in place, so the message reaches the relay's stderr.
  if (chdir(request.cwd.c_str()) != 0) {
    std::fprintf(stderr, "test fork server: cannot enter %s: %s\n", request.cwd.c_str(),
                 std::strerror(errno));
    _exit(127);
  }
  ZygoteRun run;
  run.arguments = std::move(request.argv);
  // The pointers lead into the strings of arguments. Moving the run keeps them valid, since the
  // vector's elements stay where they are; a copy would still point into the source.
  for (std::string& argument : run.arguments) run.argv.push_back(argument.data());
  run.argv.push_back(nullptr);
  return run;
}

void Server::reapChildren() {
  signalfd_siginfo info;
  // Several exits can merge into one SIGCHLD, so the records are only drained and waitpid loops
  // until none is left. Draining first means a later exit raises a fresh signal.
  while (read(children_, &info, sizeof info) == sizeof info) {
  }
  int status = 0;
  pid_t child;
  while ((child = waitpid(-1, &status, WNOHANG)) > 0) {
    for (Client& client : clients_) {
      if (client.child != child) continue;
      if (client.fd >= 0) {
        sendReply(client.fd, zygote::ReplyKind::finished, status);
        close(client.fd);
        client.fd = -1;
      }
      client.child = 0;
      break;
    }
  }
}

// Called only with a child set: kill with 0 would hit the server's own group. The child stays
// listed until reapChildren collects it, so its pid cannot have been reused.
void Server::dropHungUpClient(Client& client) {
  char byte;
  const ssize_t got = recv(client.fd, &byte, 1, MSG_DONTWAIT);
  if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) return;
  close(client.fd);
  client.fd = -1;
  kill(-client.child, SIGKILL);
  kill(client.child, SIGKILL);
}

// Under the relays' lock: a relay that connected at the last moment is served, and the socket's name
// is removed only while it is still this server's.
bool Server::endIfStillIdle() {
  // "/tmp/t.sock" gives "/tmp/t.lock"; the path must end in ".sock".
  const std::string lockPath =
      socketPath_.substr(0, socketPath_.size() - std::string_view(".sock").size()) + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  if (lock >= 0) flock(lock, LOCK_EX);
  pollfd pending{listening_, POLLIN, 0};
  if (poll(&pending, 1, 0) > 0) {
    if (lock >= 0) close(lock);
    return false;
  }
  struct stat info {};
  if (stat(socketPath_.c_str(), &info) == 0 && info.st_ino == socketInode_) unlink(socketPath_.c_str());
  // The lock stays open on purpose of order: serve calls _exit next, which releases it after the
  // name is gone.
  return true;
}

}  // namespace

std::optional<ZygoteRun> serveForkedRunsIfAsked() {
  const char* variable = std::getenv(zygote::kSocketVariable);
  if (variable == nullptr) return std::nullopt;
  // Copied before unsetenv, which may invalidate the pointer from getenv.
  const std::string socketPath = variable;
  unsetenv(zygote::kSocketVariable);

  sigset_t originalMask;
  sigset_t withChildren;
  sigprocmask(SIG_SETMASK, nullptr, &originalMask);
  withChildren = originalMask;
  sigaddset(&withChildren, SIGCHLD);
  // signalfd delivers only signals that are blocked; otherwise SIGCHLD would take its normal
  // disposition.
  sigprocmask(SIG_SETMASK, &withChildren, nullptr);
  sigset_t onlyChildren;
  sigemptyset(&onlyChildren);
  sigaddset(&onlyChildren, SIGCHLD);
  const int children = signalfd(-1, &onlyChildren, SFD_CLOEXEC | SFD_NONBLOCK);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int listening = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The strict comparison leaves room for the terminating NUL that the copy includes.
  const bool listens = children >= 0 && listening >= 0 && socketPath.size() < sizeof address.sun_path &&
                       (std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1),
                        bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) &&
                       listen(listening, 64) == 0;
  // The relay that started this server waits for this end of its pipe to close.
  close(zygote::kReadyFd);
  if (!listens) _exit(1);
  Server server(listening, children, socketPath, originalMask);
  return server.serve();
}

}  // namespace quorvel::testing_support
