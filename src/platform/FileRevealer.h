// Shows a file selected in the desktop's file manager: the freedesktop FileManager1 interface's
// ShowItems on the session bus with the file's "file:" address, and where no file manager answers
// there, the file's folder handed to "xdg-open" by argument vector (never through a shell), whose
// status tells whether it opened. Both wait: run it off the main queue.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ProcessLauncher.h"

namespace quorvel::platform {

class FileRevealer {
 public:
  enum class Outcome {
    // A file manager took the ShowItems call.
    shownByFileManager,
    // The folder was handed to xdg-open.
    folderOpened,
    // Neither took it (or the path names no file address).
    failed,
  };
  struct Result {
    Outcome outcome = Outcome::failed;
    // What xdg-open made of the folder, when it was handed over.
    std::optional<LaunchOutcome> folderOpen;
  };

  // How long a file manager that is started for the call may take to answer.
  static constexpr std::chrono::seconds kCallTimeout{5};

  // busAddress is a D-Bus address ("unix:path=/run/user/1000/bus"); the session bus when empty.
  // The launcher outlives the revealer.
  explicit FileRevealer(ProcessLauncher& launcher, std::string busAddress = {});

  // Thread-safe: each call opens its own bus connection. Blocks until the file manager answers,
  // or until xdg-open has told how it went (ProcessLauncher::kOpenWait at most).
  Result reveal(const std::filesystem::path& file) const;

  // The real one: the session bus and the system launcher.
  static FileRevealer& system();

 private:
  bool showItemsOverBus(const std::string& fileURL) const;

  ProcessLauncher& launcher_;
  std::string busAddress_;
};

}  // namespace quorvel::platform
