// Hands a link or a file to the desktop's default application. Programs are started by argument
// vector (never through a shell), so no address can become a command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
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

  // What one run of a program left: its exit status (128 plus the signal for a killed one) and
  // everything it wrote to each stream.
  struct RunOutput {
    int terminationStatus = 0;
    std::string standardOutput;
    std::string standardError;
    bool operator==(const RunOutput&) const = default;
  };
  // Runs the program named by arguments[0] (looked up on PATH unless it holds a "/") with no input,
  // reading both streams together so a child filling one never blocks, and waits for it to exit.
  // No time or size limit: for fixed tools only, never for programs outside input names. Nothing
  // when it cannot be started; a launcher that cannot run programs this way answers nothing.
  virtual std::optional<RunOutput> runReportingOutput(const std::vector<std::string>& arguments);

  // The real launcher.
  static ProcessLauncher& system();
};

// "xdg-open <target>": the default application of a file path or a URL.
bool openInDefaultApplication(ProcessLauncher& launcher, const std::string& target);

// Whether the desktop names an application for links of the scheme ("obsidian"), as
// "xdg-mime query default x-scheme-handler/<scheme>" answers; nothing when that cannot be asked.
// Waits for the answer (a few seconds at most): never on the main queue.
std::optional<bool> hasDefaultApplicationForScheme(ProcessLauncher& launcher, std::string_view scheme);

// The type the desktop gives a file ("text/markdown") and whether it names an application for that
// type, as "xdg-mime query filetype <path>" and "xdg-mime query default <type>" answer; nothing
// when that cannot be asked. Waits for the answers (a few seconds at most): never on the main queue.
struct FileTypeApplication {
  std::string type;
  bool hasApplication = false;
  bool operator==(const FileTypeApplication&) const = default;
};
std::optional<FileTypeApplication> defaultApplicationForFile(ProcessLauncher& launcher,
                                                             const std::string& path);

}  // namespace quorvel::platform
