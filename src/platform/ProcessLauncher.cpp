#include "platform/ProcessLauncher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace quorvel::platform {

namespace {

class SpawnLauncher final : public ProcessLauncher {
 public:
  bool launch(const std::vector<std::string>& arguments) override {
    if (arguments.empty()) return false;
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Reap the child in the background so it never lingers as a zombie.
    std::thread([pid] {
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
    return true;
  }
};

}  // namespace

ProcessLauncher& ProcessLauncher::system() {
  static SpawnLauncher* launcher = new SpawnLauncher();
  return *launcher;
}

bool openInDefaultApplication(ProcessLauncher& launcher, const std::string& target) {
  return launcher.launch({"xdg-open", target});
}

}  // namespace quorvel::platform
