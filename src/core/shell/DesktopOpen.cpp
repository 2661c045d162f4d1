/*
 * Opens targets through xdg-open and turns a failed outcome into a sentence for the user.
 * DesktopOpener::open spawns openAsync on the main queue, which passes the opener's parts to
 * openOnDesktop; that runs the launcher on the work executor and afterwards presents any failure.
 * absentFileText stands apart from this path: callers use it to check the file system before
 * asking for an open.
 */
#include "core/shell/DesktopOpen.h"

#include <system_error>
#include <utility>

#include "core/shell/AlertPresenter.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"

namespace quorvel {

std::string desktopOpenFailureReason(const platform::LaunchOutcome& outcome) {
  using Kind = platform::LaunchOutcome::Kind;
  if (outcome.succeeded()) return {};
  if (outcome.kind == Kind::notStarted)
    return "xdg-open could not be started (the xdg-utils package installs it)";
  const std::string status = std::to_string(outcome.status);
  // The statuses xdg-open documents for itself.
  switch (outcome.status) {
    case 1:
      return "xdg-open refused the way it was called (status 1)";
    case kXdgOpenFoundNothing:
      return "xdg-open found nothing there to open (status 2)";
    case 3:
      return "no application on this desktop opens it (xdg-open ended with status 3)";
    case 4:
      return "the application this desktop opens it with could not open it (xdg-open ended with status 4)";
    default:
      break;
  }
  // Statuses above 128 are read as 128 plus a signal number: 137 gives signal 9, while 128 itself
  // falls through to the plain status.
  if (outcome.status > 128) return "xdg-open was ended by signal " + std::to_string(outcome.status - 128);
  return "xdg-open ended with status " + status;
}

std::string desktopOpenFailureText(std::string_view target, const platform::LaunchOutcome& outcome) {
  return "Nothing was opened: " + desktopOpenFailureReason(outcome) + ". Tried: xdg-open \u201c" +
         std::string(target) + "\u201d.";
}

namespace {

// Whether the system says nothing is at the path (or a part of it is no folder); false when it is
// there or cannot be looked at for another reason.
bool reportedAbsent(const std::filesystem::path& path, bool asFolder) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // Only these two errors prove absence. Any other, such as a denied permission, answers false, so
  // absentFileText does not claim that the file is gone.
  if (error) return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
  if (!std::filesystem::exists(status)) return true;
  // A regular file standing where a folder is expected counts as absent too.
  return asFolder && !std::filesystem::is_directory(status);
}

}  // namespace

std::optional<std::string> absentFileText(const std::filesystem::path& file,
                                          const std::filesystem::path& folder) {
  // Without a given folder, "/a/b.md" is checked in "/a"; a bare "b.md" has an empty parent, which
  // skips the folder check.
  const std::filesystem::path place = folder.empty() ? file.parent_path() : folder;
  // The folder is tested first because a missing folder makes the file missing as well, and naming
  // the folder tells the user the wider cause.
  if (!place.empty() && reportedAbsent(place, /*asFolder=*/true)) {
    return "Nothing was opened: its folder \u201c" + place.string() +
           "\u201d cannot be found; it was renamed, moved or deleted, or its drive is not mounted.";
  }
  if (reportedAbsent(file, /*asFolder=*/false)) {
    return "Nothing was opened: the file \u201c" + file.string() +
           "\u201d cannot be found; it was renamed, moved or deleted.";
  }
  return std::nullopt;
}

asio::awaitable<platform::LaunchOutcome> openOnDesktop(platform::ProcessLauncher& launcher,
                                                       asio::any_io_executor work, AlertPresenter* alerts,
                                                       std::string target, std::string failureTitle) {
  // target is copied, since the failure text below still needs it after the launch. launcher is
  // held by reference and must outlive the wait.
  auto opening = [&launcher, target] { return platform::openInDefaultApplication(launcher, target); };
  const platform::LaunchOutcome outcome = co_await platform::runOn(std::move(work), std::move(opening));
  // Runs after the wait, back on the awaiting coroutine's executor. With alerts given, that has to
  // be the main queue, where present must be called.
  if (!outcome.succeeded() && alerts != nullptr) {
    alerts->present(Alert{
        Alert::Style::warning, std::move(failureTitle), desktopOpenFailureText(target, outcome), {"OK"}});
  }
  co_return outcome;
}

DesktopOpener::DesktopOpener(platform::ProcessLauncher& launcher, platform::MainQueue& mainQueue,
                             asio::any_io_executor work, AlertPresenter* alerts)
    : launcher_(launcher), mainQueue_(mainQueue), work_(std::move(work)), alerts_(alerts) {}

DesktopOpener DesktopOpener::system(AlertPresenter* alerts) {
  return DesktopOpener(platform::ProcessLauncher::system(), platform::MainQueue::shared(),
                       platform::GlobalQueue::shared().executor(), alerts);
}

void DesktopOpener::open(std::string target, std::string failureTitle) const {
  // Spawning on the main queue's executor is what brings the failure alert back to that queue.
  platform::coSpawn(mainQueue_.executor(), openAsync(std::move(target), std::move(failureTitle)));
}

asio::awaitable<platform::LaunchOutcome> DesktopOpener::openAsync(std::string target,
                                                                  std::string failureTitle) const {
  // A plain call, so the task holds copies and not the opener, which may go before the wait ends.
  return openOnDesktop(launcher_, work_, alerts_, std::move(target), std::move(failureTitle));
}

}  // namespace quorvel
