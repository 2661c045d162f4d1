// Hands a link or a file to the desktop's default application. Programs are started by argument
// vector (never through a shell), so no address can become a command.
#pragma once

#include <string>
#include <vector>

namespace quorvel::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program named by arguments[0] (looked up on PATH) without waiting for it; false
  // when it could not be started.
  virtual bool launch(const std::vector<std::string>& arguments) = 0;

  // The real launcher.
  static ProcessLauncher& system();
};

// "xdg-open <target>": the default application of a file path or a URL.
bool openInDefaultApplication(ProcessLauncher& launcher, const std::string& target);

}  // namespace quorvel::platform
