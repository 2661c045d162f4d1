// What a program the app starts holds of the app's descriptors: a program started through the
// launcher, looked at in /proc/<pid>/fd while it runs.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ProcessLauncher.h"
#include "support/ChildProcesses.h"

namespace quorvel::testing_support {

// Whether the process is in its sleep system call within the limit.
inline bool sleepingWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (call >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep)) return true;
    std::this_thread::yield();
  }
  return false;
}

// The descriptors above standard error ("5 -> socket:[123]") that `sleep`, started through the
// launcher, holds once it runs: none when the launcher gave it only its standard streams. The
// program is ended then. A launch that did not leave it running gives one entry that says so.
inline std::vector<std::string> descriptorsOfALaunchedProgram(platform::ProcessLauncher& launcher) {
  // Sleeps an earlier test of this process left running are not the one started here.
  const std::vector<pid_t> before = childProcesses("sleep");
  // The spawn returns once the program runs, with the descriptors it keeps.
  if (launcher.launch({"sleep", "30"}, std::chrono::milliseconds(0)) != platform::LaunchOutcome::running())
    return {"sleep did not keep running"};
  std::vector<pid_t> started = childProcesses("sleep");
  std::erase_if(started, [&](pid_t pid) { return std::find(before.begin(), before.end(), pid) != before.end(); });
  if (started.size() != 1) return {std::to_string(started.size()) + " sleep programs running"};
  // Listed once it sleeps, past its loader's own files.
  if (!sleepingWithin(started.front(), std::chrono::seconds(30))) {
    ::kill(started.front(), SIGKILL);
    return {"sleep did not reach its sleep"};
  }
  std::vector<std::string> beyond;
  std::error_code error;
  const std::filesystem::path folder = "/proc/" + std::to_string(started.front()) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string number = entry.path().filename().string();
    if (number == "0" || number == "1" || number == "2") continue;
    std::error_code unreadable;
    beyond.push_back(number + " -> " + std::filesystem::read_symlink(entry.path(), unreadable).string());
  }
  if (error) beyond.push_back("unlisted: " + error.message());
  // The launcher reaps it.
  ::kill(started.front(), SIGKILL);
  return beyond;
}

}  // namespace quorvel::testing_support
