// A program of the project's own run as a process of its own, so that a fault in the library it
// wraps ends that process and not the caller's: started by argument vector (never through a shell)
// with one end of a socket pair as its standard input and output and the caller's standard error,
// inheriting no other descriptor of the caller's. Sending never raises SIGPIPE. One thread at a time talks to
// a process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::platform {

class HelperProcess {
 public:
  // The running program, or nothing when it cannot be started (the reason in failure).
  static std::unique_ptr<HelperProcess> start(const std::filesystem::path& program, std::string& failure);

  // Kills the process if it still runs and reaps it.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // False once the process has gone (or closed its input).
  bool send(std::string_view bytes);
  // Exactly count bytes; false when the process ended (or closed its output) first.
  bool receive(char* bytes, std::size_t count);

  // How the process ended ("exit status 1", "signal 6 (Aborted)"), once it is reaped: its input
  // is closed first, and a process still running a second later is killed.
  std::string end();

  // In a process forked from the starter, whose copy of the socket this is: lets go of it, leaving
  // the process to its starter.
  void abandon() { reaped_ = true; }

  pid_t pid() const { return pid_; }

 private:
  HelperProcess(pid_t pid, int socket) : pid_(pid), socket_(socket) {}

  pid_t pid_;
  int socket_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace quorvel::platform
