// Hands a link or a file to the desktop's default application. Programs are started by argument
// vector (never through a shell), so no address can become a command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program named by arguments[0] (looked up on PATH) without waiting for it; false
  // when it could not be started.
  virtual bool launch(const std::vector<std::string>& arguments) = 0;

  // Runs the program named by arguments[0] (looked up on PATH) with no input and waits for it; its
  // standard output when it exits with status 0. Nothing when it cannot be started, fails, writes
  // more than kMaxCapturedOutput bytes, or is still running after timeout (it is then killed), so a
  // hanging tool never holds its caller. A launcher that cannot run programs this way answers
  // nothing.
  static constexpr std::size_t kMaxCapturedOutput = 64 * 1024;
  virtual std::optional<std::string> runCapturingOutput(const std::vector<std::string>& arguments,
                                                        std::chrono::milliseconds timeout);

  // The real launcher.
  static ProcessLauncher& system();
};

// "xdg-open <target>": the default application of a file path or a URL.
bool openInDefaultApplication(ProcessLauncher& launcher, const std::string& target);

}  // namespace quorvel::platform
