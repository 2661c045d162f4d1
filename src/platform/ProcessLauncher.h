// Hands a link or a file to the desktop's default application. Programs are started by argument
// vector (never through a shell), so no address can become a command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// What became of a program started to hand something over (xdg-open): it could not be started, it
// ended with a status, or it was still running when the wait ended, which counts as taken: xdg-open
// runs some desktops' applications in the foreground until they end.
struct LaunchOutcome {
  enum class Kind { notStarted, exited, stillRunning };
  Kind kind = Kind::notStarted;
  // exited: the exit status, 128 plus the signal for a program ended by one.
  int status = 0;

  static LaunchOutcome exitedWith(int status) { return {Kind::exited, status}; }
  static LaunchOutcome running() { return {Kind::stillRunning, 0}; }
  bool succeeded() const { return kind == Kind::stillRunning || (kind == Kind::exited && status == 0); }
  bool operator==(const LaunchOutcome&) const = default;
};

class ProcessLauncher {
 public:
  // How long an open waits for xdg-open to tell how it went: its failures come within a moment,
  // while an application it runs in the foreground goes on for as long as the user keeps it.
  static constexpr std::chrono::seconds kOpenWait{5};

  virtual ~ProcessLauncher() = default;
  // Starts the program named by arguments[0] (looked up on PATH) and waits at most wait for it to
  // end; one still running then goes on and is reaped when it ends. Blocks the caller: never on
  // the main queue.
  virtual LaunchOutcome launch(const std::vector<std::string>& arguments, std::chrono::milliseconds wait) = 0;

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

// "xdg-open <target>": the default application of a file path or a URL, waited for kOpenWait.
// Blocks the caller: never on the main queue.
LaunchOutcome openInDefaultApplication(ProcessLauncher& launcher, const std::string& target);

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
