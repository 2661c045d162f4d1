// A program of the system (cp, rm, truncate) run as a process of its own, as a user runs it from a
// shell beside the program under test: what it does to a file is another process's doing, as the
// kernel sees it. Found on PATH; started with posix_spawnp (no shell), waited for.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::testing_support {

// Its exit status; -1 when it could not be started or did not end by itself.
inline int runOutsideProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (arguments.empty() || ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvel::testing_support
