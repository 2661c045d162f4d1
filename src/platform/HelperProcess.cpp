#include "platform/HelperProcess.h"

#include "platform/ProgramSpawn.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_HELPER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_HELPER_ADDRESS_SANITIZER 1
#endif
#endif

namespace quorvel::platform {

namespace {

// How long a process whose input ended may take to exit before it is killed.
constexpr int kExitWaitMilliseconds = 1000;
// waitid's id type for a pidfd (Linux 5.4), which older headers do not name.
constexpr int kWaitForPidfd = 3;

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void signalThrough(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

// Waits for the process behind the pidfd to end (without wait, only when it already has); its
// status as waitpid gives it and its peak resident size in kilobytes. False when it runs on, or
// someone else reaped it (errno ECHILD).
bool waitThrough(int pidfd, bool wait, int& status, long& peakKilobytes) {
  siginfo_t info{};
  rusage usage{};
  // The system call, not glibc's wrapper: only it hands back the child's resource use.
  while (::syscall(SYS_waitid, kWaitForPidfd, pidfd, &info, WEXITED | (wait ? 0 : WNOHANG), &usage) != 0) {
    if (errno != EINTR) return false;
  }
  if (info.si_pid == 0) {
    errno = 0;
    return false;
  }
  if (info.si_code == CLD_EXITED) {
    status = (info.si_status & 0xff) << 8;
  } else {
    status = info.si_status & 0x7f;
  }
  peakKilobytes = usage.ru_maxrss;
  return true;
}

void pollEnded(int pidfd, int milliseconds) {
  pollfd ended{pidfd, POLLIN, 0};
  while (::poll(&ended, 1, milliseconds) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The processes started here that have not been reaped, so that the end of this process can end
// them: a helper stuck on a request would otherwise outlive its starter.
struct HelperProcessRegistry {
  std::mutex mutex;
  std::vector<HelperProcess*> running;
  // The process whose end ended its helpers: it starts no more. A process forked from it later
  // has a number of its own, and starts its own.
  pid_t endedIn = 0;

  static HelperProcessRegistry& shared() {
    // Never destroyed: endAll runs among the exit handlers, after other statics went.
    static HelperProcessRegistry* const registry = [] {
      auto* made = new HelperProcessRegistry;
      std::atexit(&HelperProcess::endAll);
      return made;
    }();
    return *registry;
  }

  void remove(HelperProcess* process) {
    std::lock_guard lock(mutex);
    running.erase(std::remove(running.begin(), running.end(), process), running.end());
  }
};

HelperProcess::HelperProcess(pid_t pid, int pidfd, int socket)
    : pid_(pid), starter_(::getpid()), pidfd_(pidfd), socket_(socket) {}

std::unique_ptr<HelperProcess> HelperProcess::start(const std::filesystem::path& program,
                                                    std::string& failure) {
  int ends[2];
  // Close-on-exec: no other program the caller starts keeps the process's socket open, which would
  // keep it from seeing its input end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    failure = "socketpair: " + std::generic_category().message(errno);
    return nullptr;
  }
  // The socket as its input and output, the caller's standard error, nothing else of the caller's.
  ProgramSpawn spawn;
  spawn.useDescriptor(ends[1], STDIN_FILENO);
  spawn.useDescriptor(ends[1], STDOUT_FILENO);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // Spawned and recorded under the registry's lock: an endAll on another thread (the program's
  // end) waits for the record, instead of missing a process that already runs.
  HelperProcessRegistry& registry = HelperProcessRegistry::shared();
  std::lock_guard lock(registry.mutex);
  if (registry.endedIn == ::getpid()) {
    ::close(ends[0]);
    ::close(ends[1]);
    failure = path + ": the program is ending";
    return nullptr;
  }
  pid_t pid = 0;
  const int spawned = spawn.spawn(pid, path.c_str(), /*searchPath=*/false, argv);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    failure = path + ": " + std::generic_category().message(spawned);
    return nullptr;
  }
  // Signals and waits go through the pidfd, which names this process and no later one with its
  // number, whoever reaps it first.
  const int pidfd = openPidfd(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(ends[0]);
    failure = "pidfd_open: " + std::generic_category().message(error);
    return nullptr;
  }
  std::unique_ptr<HelperProcess> process(new HelperProcess(pid, pidfd, ends[0]));
  registry.running.push_back(process.get());
  return process;
}

HelperProcess::~HelperProcess() {
  if (!reaped_) end();
  HelperProcessRegistry::shared().remove(this);
  ::close(socket_);
  ::close(pidfd_);
}

bool HelperProcess::limitMemory([[maybe_unused]] std::size_t bytes) {
#if defined(QUORVEL_HELPER_ADDRESS_SANITIZER)
  return !reaped_;
#else
  rlimit current{};
  if (reaped_ || ::prlimit(pid_, RLIMIT_DATA, nullptr, &current) != 0) return false;
  // Only the soft limit: the hard one stays, so that a later request may be given more.
  const rlim_t wanted = static_cast<rlim_t>(bytes);
  const rlimit limit{current.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, current.rlim_max),
                     current.rlim_max};
  return ::prlimit(pid_, RLIMIT_DATA, &limit, nullptr) == 0;
#endif
}

bool HelperProcess::waitReadiness(short events, const std::optional<Deadline>& deadline, bool& pastDeadline) {
  pastDeadline = false;
  if (!deadline) return true;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      pastDeadline = true;
      return false;
    }
    pollfd ready{socket_, events, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (polled < 0 && errno != EINTR) return false;
    // Ready, or hung up or failed: the transfer itself tells which.
    if (polled > 0) return true;
  }
}

HelperProcess::Transfer HelperProcess::send(std::string_view bytes, std::optional<Deadline> deadline) {
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  while (!bytes.empty()) {
    bool pastDeadline = false;
    if (!waitReadiness(POLLOUT, deadline, pastDeadline))
      return pastDeadline ? Transfer::pastDeadline : Transfer::ended;
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), flags);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return Transfer::ended;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return Transfer::done;
}

HelperProcess::Transfer HelperProcess::receive(char* bytes, std::size_t count,
                                               std::optional<Deadline> deadline) {
  const int flags = deadline ? MSG_DONTWAIT : 0;
  while (count > 0) {
    bool pastDeadline = false;
    if (!waitReadiness(POLLIN, deadline, pastDeadline))
      return pastDeadline ? Transfer::pastDeadline : Transfer::ended;
    const ssize_t got = ::recv(socket_, bytes, count, flags);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Transfer::ended;
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return Transfer::done;
}

bool HelperProcess::reap(bool wait) {
  long peakKilobytes = 0;
  if (waitThrough(pidfd_, wait, status_, peakKilobytes)) {
    peakResidentBytes_ = static_cast<std::size_t>(peakKilobytes) * 1024;
  } else if (errno == ECHILD && endedByEndAll_.load()) {
    status_ = SIGKILL;
  } else {
    return false;
  }
  reaped_ = true;
  return true;
}

std::string HelperProcess::end() {
  if (!reaped_) {
    // Its input ends: a process that reads it ends by itself, one that died keeps its own status
    // (its socket closes while it exits, a moment before it can be reaped). One that does neither
    // within a second is killed.
    ::shutdown(socket_, SHUT_RDWR);
    if (!reap(false)) {
      pollEnded(pidfd_, kExitWaitMilliseconds);
      if (!reap(false)) return kill();
    }
  }
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    const int signal = WTERMSIG(status_);
    return "signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
  }
  return "status " + std::to_string(status_);
}

std::string HelperProcess::kill() {
  if (!reaped_) {
    signalThrough(pidfd_, SIGKILL);
    if (!reap(true)) {
      // Reaped elsewhere without a status for it: taken as the kill's.
      status_ = SIGKILL;
      reaped_ = true;
    }
  }
  return end();
}

std::optional<std::size_t> HelperProcess::residentBytes() const {
  // Until it is reaped the number names this process, even once it has exited.
  if (reaped_) return std::nullopt;
  std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
  std::size_t sizePages = 0;
  std::size_t residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return std::nullopt;
  return residentPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<int> HelperProcess::exitStatus() const {
  if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void HelperProcess::endAll() {
  HelperProcessRegistry& registry = HelperProcessRegistry::shared();
  std::lock_guard lock(registry.mutex);
  // A process forked from this one holds copies of the starter's records: only the processes this
  // one started are its own to end.
  const pid_t self = ::getpid();
  registry.endedIn = self;
  std::vector<HelperProcess*> own;
  for (HelperProcess* process : registry.running) {
    if (process->starter_ == self) own.push_back(process);
  }
  for (HelperProcess* process : own) signalThrough(process->pidfd_, SIGKILL);
  for (HelperProcess* process : own) {
    pollEnded(process->pidfd_, kExitWaitMilliseconds);
    int status = 0;
    long peak = 0;
    process->endedByEndAll_.store(true);
    waitThrough(process->pidfd_, false, status, peak);
  }
}

}  // namespace quorvel::platform
