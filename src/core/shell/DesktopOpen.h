// Opening a file, a folder or a link in the desktop's default application (xdg-open) and telling the
// user, in words, when nothing opened: what was tried and why. The wait for xdg-open's status runs
// off the main queue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/ProcessLauncher.h"

namespace quorvel {

namespace platform {
class MainQueue;
}  // namespace platform

class AlertPresenter;

// xdg-open's status for a file or folder that is not there.
inline constexpr int kXdgOpenFoundNothing = 2;

// Why nothing opened, by xdg-open's status ("no application on this desktop opens it (xdg-open
// ended with status 3)"); empty for an outcome that succeeded.
std::string desktopOpenFailureReason(const platform::LaunchOutcome& outcome);

// "Nothing was opened: <reason>. Tried: xdg-open “<target>”."
std::string desktopOpenFailureText(std::string_view target, const platform::LaunchOutcome& outcome);

// What to tell instead of asking xdg-open when a file to open is plainly not there: its folder (the
// one given, such as its source's, else the file's own), or else the file itself, that the system
// reports as absent. Nothing when both are there, or when they cannot be looked at for another
// reason (no permission), which xdg-open's status tells better. Looks at the file system: off the
// main queue.
std::optional<std::string> absentFileText(const std::filesystem::path& file,
                                          const std::filesystem::path& folder = {});

// Hands target to xdg-open on work and waits for its status there; back on the caller's executor,
// a failure is presented through alerts (when given) as a warning with the title and
// desktopOpenFailureText. The outcome either way.
asio::awaitable<platform::LaunchOutcome> openOnDesktop(platform::ProcessLauncher& launcher,
                                                       asio::any_io_executor work, AlertPresenter* alerts,
                                                       std::string target, std::string failureTitle);

// openOnDesktop for callers on the main queue that only start an open: the launcher, the executor
// the waits run on and the alerts a failure is told through, in one place.
class DesktopOpener {
 public:
  // Everything given outlives the opener; alerts may be null (failures are then not told).
  DesktopOpener(platform::ProcessLauncher& launcher, platform::MainQueue& mainQueue,
                asio::any_io_executor work, AlertPresenter* alerts);
  // The system launcher, the shared main queue and global queue, and alerts.
  static DesktopOpener system(AlertPresenter* alerts);

  // Main queue; returns at once.
  void open(std::string target, std::string failureTitle) const;
  asio::awaitable<platform::LaunchOutcome> openAsync(std::string target, std::string failureTitle) const;

 private:
  platform::ProcessLauncher& launcher_;
  platform::MainQueue& mainQueue_;
  asio::any_io_executor work_;
  AlertPresenter* alerts_;
};

}  // namespace quorvel
