// A dbus-daemon of one test alone, listening on a socket in a temp folder, with no services to
// start and every name free to own. Missing dbus-daemon is a failure, not a reason to skip.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempDir.h"

// Starts a dbus-daemon child in the constructor, waits for the address line it prints and keeps
// that for address(). The daemon writes its output into a pipe that the constructor reads, and its
// complaints into a log file that is read back only when no address comes. The child's process
// number ties the rest together: stop() signals and reaps that process, and the destructor calls
// stop() too, so a test may end the bus early.
extern char** environ;

namespace quorvel::testing_support {

class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = (folder_ / "bus.conf").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon starts and reads it.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << (folder_ / "bus").string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    int output[2];
    // Both ends close on exec; only the copy that dup2 puts on the child's standard output stays
    // open there.
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // Its complaints (a descriptor limit it may not raise, say) stay out of the test's output.
    const std::string log = (folder_ / "bus.log").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string configArgument = "--config-file=" + config;
    // With --nofork the daemon remains the process that pid_ names, which stop() relies on. The
    // list must end with a null pointer.
    std::vector<char*> arguments = {const_cast<char*>("dbus-daemon"),
                                    const_cast<char*>(configArgument.c_str()), const_cast<char*>("--nofork"),
                                    const_cast<char*>("--print-address"), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    // posix_spawnp returns the error number itself, so the message is made from that and not from
    // errno.
    if (spawned != 0) {
      ::close(output[0]);
      pid_ = -1;
      throw std::runtime_error(
          std::string("cannot run dbus-daemon (the package dbus-daemon must be installed): ") +
          std::strerror(spawned));
    }
    // The daemon prints its address once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string line;
    // One read may bring only part of the line, so pieces are joined until a newline shows. Each
    // poll waits at most a second, which lets the deadline be checked again.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{output[0], POLLIN, 0};
      if (::poll(&entry, 1, 1000) <= 0) continue;
      char buffer[256];
      const ssize_t count = ::read(output[0], buffer, sizeof buffer);
      // Zero is the end of the pipe, seen only because the parent closed its own write end: a
      // daemon that exits early ends the wait here, not at the deadline.
      if (count <= 0) break;
      line.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(output[0]);
    if (line.find('\n') == std::string::npos) {
      // A constructor that throws gets no destructor call, so the child must be ended here.
      stop();
      std::ostringstream complaints;
      complaints << std::ifstream(log).rdbuf();
      throw std::runtime_error("dbus-daemon printed no address: \"" + line +
                               "\"; it said: " + complaints.str());
    }
    address_ = line.substr(0, line.find('\n'));
  }
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // Ends the daemon; every connection to it breaks.
  void stop() {
    // A second call does nothing. Without this check, kill would take 0 or -1 as a whole group of
    // processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may go to another process, so it must not be signalled again.
    pid_ = -1;
  }

 private:
  // Destroyed after the destructor's body, so the daemon has ended before its folder object goes.
  TempDir folder_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace quorvel::testing_support
