// A program of the project's own run as a process of its own, so that a fault in the library it
// wraps ends that process and not the caller's: started by argument vector (never through a shell)
// with one end of a socket pair as its standard input and output and the caller's standard error,
// inheriting no other descriptor of the caller's. Each request may be given a memory limit and a
// deadline: past the deadline the process is killed. Sending never raises SIGPIPE. Every process
// still running when the caller's process ends (std::exit, or endAll() before a quick exit) is
// killed and reaped then. One thread at a time talks to a process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

class HelperProcess {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // The running program, or nothing when it cannot be started (the reason in failure: the
  // system's words for why, such as "No such file or directory" or "Too many open files").
  static std::unique_ptr<HelperProcess> start(const std::filesystem::path& program, std::string& failure);

  // Kills the process if it still runs and reaps it.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // From now on the process's data (its heap and private mappings) may not grow past bytes: an
  // allocation that would fails there. What it holds already stays. False when the limit could
  // not be set (the process is gone). An AddressSanitizer build sets none: the shadow memory it
  // maps is larger than any limit.
  bool limitMemory(std::size_t bytes);

  enum class Transfer { done, ended, pastDeadline };
  // All the bytes; ended once the process has gone (or closed its input). Past the deadline the
  // transfer stops there (the process is not killed: kill() does that).
  Transfer send(std::string_view bytes, std::optional<Deadline> deadline = std::nullopt);
  // Exactly count bytes; ended when the process ended (or closed its output) first.
  Transfer receive(char* bytes, std::size_t count, std::optional<Deadline> deadline = std::nullopt);

  // How the process ended ("exit status 1", "signal 6 (Aborted)"), once it is reaped: its input
  // is closed first, and a process still running a second later is killed.
  std::string end();
  // Kills the process at once and reaps it; how it ended, as end() tells.
  std::string kill();
  // The exit status of a process that exited; nothing while it runs or when a signal ended it.
  std::optional<int> exitStatus() const;
  // The largest resident size the process reached, once it is reaped; 0 before.
  std::size_t peakResidentBytes() const { return peakResidentBytes_; }
  // What the process holds in memory now (its resident size); nothing once it is reaped or when
  // the system does not tell.
  std::optional<std::size_t> residentBytes() const;

  // In a process forked from the starter, whose copy of the socket this is: lets go of it, leaving
  // the process to its starter.
  void abandon() { reaped_ = true; }

  pid_t pid() const { return pid_; }
  // Readable once the process has ended (a pidfd): a caller that keeps an idle process watches it.
  int endedDescriptor() const { return pidfd_; }

  // Kills and reaps every process this process started that is still running: the program calls
  // it on its way out when it ends without running its exit handlers. Safe from any thread; the
  // owners of those processes find them ended. From then on this process starts none: a start on
  // another thread (a reader taking the place of one just killed) fails, so that nothing started in
  // the last moments outlives the program.
  static void endAll();

 private:
  HelperProcess(pid_t pid, int pidfd, int socket);

  bool reap(bool wait);
  bool waitReadiness(short events, const std::optional<Deadline>& deadline, bool& pastDeadline);

  pid_t pid_;
  // The process that started it: a process forked from that one holds a copy of this record.
  pid_t starter_;
  int pidfd_;
  int socket_;
  bool reaped_ = false;
  int status_ = 0;
  // endAll() reaped the process: its status went with it.
  std::atomic<bool> endedByEndAll_{false};
  std::size_t peakResidentBytes_ = 0;
  friend struct HelperProcessRegistry;
};

}  // namespace quorvel::platform
