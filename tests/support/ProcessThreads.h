// The threads of this process, as the kernel lists them: a process forks soundly only while it has
// one, since another thread's locks (the allocator's, a queue's) would stay held in the child.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::testing_support {

// The name of each thread of this process (its own thread among them); empty when the kernel's
// list cannot be read.
inline std::vector<std::string> processThreadNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    std::string name;
    std::getline(std::ifstream(task->path() / "comm"), name);
    names.push_back(name.empty() ? task->path().filename().string() : name);
  }
  if (error) names.clear();
  return names;
}

}  // namespace quorvel::testing_support
