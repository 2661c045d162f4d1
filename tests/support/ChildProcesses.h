// The processes this one started, as the kernel lists them: for the tests and benchmarks of the
// helper processes, which the services under test start and keep to themselves.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::testing_support {

// The children of every thread of this process whose command name is name (the kernel keeps its
// first 15 characters).
inline std::vector<pid_t> childProcesses(std::string_view name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string command;
      std::getline(comm, command);
      if (command == name.substr(0, 15)) found.push_back(pid);
    }
  }
  return found;
}

// A field of /proc/<pid>/status ("VmHWM:", "VmRSS:") in megabytes; 0 when absent.
inline double processMegabytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field)) continue;
    std::istringstream values(line.substr(field.size() + 1));
    double kilobytes = 0;
    values >> kilobytes;
    return kilobytes / 1024.0;
  }
  return 0;
}

// Whether the process, a child of this one that something else here reaps, has ended and been
// reaped within the limit: once it has, a wait for it finds no such child.
inline bool reapedWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool reaped = false;
  while (!reaped && std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    // WNOWAIT: looked at, never reaped here.
    reaped = ::waitid(static_cast<idtype_t>(3), static_cast<id_t>(pidfd), &info,
                      WEXITED | WNOHANG | WNOWAIT) != 0 &&
             errno == ECHILD;
    if (!reaped) std::this_thread::yield();
  }
  ::close(pidfd);
  return reaped;
}

}  // namespace quorvel::testing_support
