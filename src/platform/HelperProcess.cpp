#include "platform/HelperProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace quorvel::platform {

namespace {

// How long a process whose input ended may take to exit before it is killed.
constexpr int kExitWaitMilliseconds = 1000;

}  // namespace

std::unique_ptr<HelperProcess> HelperProcess::start(const std::filesystem::path& program,
                                                    std::string& failure) {
  int ends[2];
  // Close-on-exec: no other program the caller starts keeps the process's socket open, which would
  // keep it from seeing its input end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    failure = "socketpair: " + std::generic_category().message(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0 and 1 clears close-on-exec there; the original descriptor closes at exec.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  // Nothing else of the caller's: not every library opens its descriptors close-on-exec, and a
  // process that lives on holding a copy of a connection's socket keeps that connection open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    failure = path + ": " + std::generic_category().message(spawned);
    return nullptr;
  }
  return std::unique_ptr<HelperProcess>(new HelperProcess(pid, ends[0]));
}

HelperProcess::~HelperProcess() {
  if (!reaped_) end();
  ::close(socket_);
}

bool HelperProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool HelperProcess::receive(char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::recv(socket_, bytes, count, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string HelperProcess::end() {
  if (!reaped_) {
    // Its input ends: a process that reads it ends by itself, one that died keeps its own status
    // (its socket closes while it exits, a moment before it can be reaped). One that does neither
    // within a second is killed.
    ::shutdown(socket_, SHUT_RDWR);
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) {
      const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      if (process >= 0) {
        pollfd ended{process, POLLIN, 0};
        while (::poll(&ended, 1, kExitWaitMilliseconds) < 0 && errno == EINTR) {
        }
        ::close(process);
      }
      if (::waitpid(pid_, &status_, WNOHANG) != pid_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
      }
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    const int signal = WTERMSIG(status_);
    return "signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
  }
  return "status " + std::to_string(status_);
}

}  // namespace quorvel::platform
