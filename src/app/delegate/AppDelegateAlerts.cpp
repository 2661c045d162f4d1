// The delegate's alerts: a database written by a newer version or that cannot be written, and the two
// after a staged restore, the second of which can start a Browser Clips sync.
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/composition/LibraryLock.h"
#include "app/delegate/AppDelegate.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kRefusalTitle = "This library needs a newer version of tessaro";
constexpr std::string_view kUnwritableTitle = "tessaro cannot store your library";
constexpr std::string_view kQuitButton = "Quit";
constexpr std::string_view kRestoreRefusedTitle = "Restore not applied";
constexpr std::string_view kUnrecordedRestoreTitle = "tessaro could not record the restore";
constexpr std::string_view kRestoreCompleteTitle = "Restore complete";
constexpr std::string_view kRestoreIncompleteTitle = "Restore not complete";
constexpr std::string_view kRestoreCompleteMessage =
    "tessaro restored a backup. If Obsidian/Folder sources show permission errors, re-grant folder access "
    "via "
    "Manage Sources.";
// Starts with a blank line because it is appended to whatever text came before: the standard
// completion message or the stored settings message, with or without the OpenRouter warning after
// it.
constexpr std::string_view kSyncQuestion = "\n\nSync Browser Clips from the Safety Folder now?";
constexpr std::string_view kSyncNowButton = "Sync now";
constexpr std::string_view kLaterButton = "Later";
constexpr std::string_view kSyncCompleteTitle = "Browser Clips sync complete";
constexpr std::string_view kSyncFailedTitle = "Browser Clips sync failed";

// Puts the four counters on one line and shows zeros too. Counts of 3, 1, 12 and 0 read "Imported
// 3 • Updated 1 • Skipped up-to-date 12 • Skipped invalid 0".
std::string syncSummary(const BrowserClipsSafetySyncResult& result) {
  return "Imported " + std::to_string(result.imported) + " \u2022 Updated " + std::to_string(result.updated) +
         " \u2022 Skipped up-to-date " + std::to_string(result.skippedUpToDate) + " \u2022 Skipped invalid " +
         std::to_string(result.skippedInvalid);
}

}  // namespace

// Chooses between two wordings by looking at the disk when called. If the folder exists, the text
// says the library in it could not be opened for writing. If it is missing, the text names the
// nearest ancestor that does exist, as the place where the folder could not be made. For /a/b/c
// with only /a present, the message names /a/b/c as the library folder and /a as the folder around
// it.
std::string AppDelegate::unwritableLibraryMessage(const std::string& libraryFolder, const std::string& reason,
                                                  const std::string& file) {
  // An empty file name means the advice is about the folder and its disk space; otherwise it is
  // about that one file.
  const std::string tail =
      file.empty() ? ". Nothing you add could be kept, so tessaro will quit. Make the folder writable "
                     "(or free space on its disk) and start tessaro again."
                   : ". Nothing you add could be kept, so tessaro will quit. Make the file \"" + file +
                         "\" in that folder writable and start tessaro again.";
  // With an error_code, exists() does not throw on a failed look-up: it returns false, so a path
  // that cannot be examined counts as absent and the walk goes on upward.
  std::error_code error;
  std::filesystem::path existing(libraryFolder);
  // has_relative_path() ends the walk at a root such as "/", whose parent is itself and which
  // would otherwise loop for ever if reported missing. A relative name such as "lib" becomes empty
  // after one step, which the first test catches.
  while (!existing.empty() && !std::filesystem::exists(existing, error) && existing.has_relative_path())
    existing = existing.parent_path();
  // Either the walk did not move, so the folder exists, or it ran out of ancestors and has none to
  // name. Both get the plain wording.
  if (existing.empty() || existing == std::filesystem::path(libraryFolder))
    return "tessaro could not open its library for writing in the folder \"" + libraryFolder +
           "\": " + reason + tail;
  return "tessaro could not make its library folder \"" + libraryFolder + "\" in the folder \"" +
         existing.string() + "\": " + reason + tail;
}

// Without a presenter the alert and its handler are both dropped, so onChoice does not run. A
// caller that must act even then has to test for the presenter itself, as presentAndTerminate
// does.
void AppDelegate::present(const Alert& alert, AlertPresenter::ChoiceHandler onChoice) {
  if (options_.alertPresenter != nullptr) options_.alertPresenter->present(alert, std::move(onChoice));
}

void AppDelegate::presentAndTerminate(const Alert& alert) {
  // Told once: the launch's own check and the database's start-up may both find the library
  // unusable.
  if (startRefused_) return;
  // Set before the alert goes up, so a second refusal that arrives while it is open already
  // returns above.
  startRefused_ = true;
  // Copied out of the options so that the handler holds nothing of the delegate and can still quit
  // if the delegate is gone when the button is pressed.
  const std::function<void(int)> terminate = options_.terminate;
  // A start that could not go on is a failure to whoever started the program.
  const auto quit = [terminate](std::size_t) {
    // Calling an empty std::function would throw, so an unset one is skipped.
    if (terminate) terminate(EXIT_FAILURE);
  };
  // Without a way to ask the user the program still must not go on.
  if (options_.alertPresenter == nullptr) {
    quit(0);
    return;
  }
  present(alert, quit);
}

// The optional failure tells two cases apart: with a value, the lock could not be taken again and
// the value is the reason; without one, another copy holds it. Title, message and log line all
// follow that one test.
void AppDelegate::libraryTakenByAnotherCopy(const std::filesystem::path& libraryFolder,
                                            const std::optional<std::string>& failure) {
  assertOnMainQueue("libraryTakenByAnotherCopy");
  // Tested here as well as in presentAndTerminate, so that a repeated report is not logged either.
  if (startRefused_) return;
  LogError(failure ? "The library's lock could not be taken again (" + *failure + "); this copy quits"
                   : std::string("Another copy of tessaro took the library's lock; this copy quits"),
           LogCategory::startup);
  presentAndTerminate(Alert{Alert::Style::critical,
                            std::string(failure ? LibraryLock::kUnkeptTitle : LibraryLock::kLostTitle),
                            LibraryLock::lostMessage(libraryFolder, failure),
                            {std::string(kQuitButton)}});
}

// Turns a refusal into a critical alert that ends in quitting. The unwritable kind uses the
// folder, reason and file of the refusal; any other kind uses its two version numbers.
void AppDelegate::presentDatabaseStartupRefusalAndTerminate(const DatabaseStartupRefusal& refusal) {
  if (refusal.kind == DatabaseStartupRefusal::Kind::unwritable) {
    // Nothing could be kept, so the program does not go on as if it were.
    presentAndTerminate(Alert{Alert::Style::critical,
                              std::string(kUnwritableTitle),
                              unwritableLibraryMessage(refusal.folder, refusal.reason, refusal.file),
                              {std::string(kQuitButton)}});
    return;
  }
  // With 12 found and 10 supported, the middle reads "(database version 12; this version supports
  // up to 10)".
  const std::string message =
      "Your library was last opened by a newer version of tessaro (database version " +
      std::to_string(refusal.foundVersion) + "; this version supports up to " +
      std::to_string(refusal.supportedVersion) +
      "). To avoid damaging it, tessaro won't open it. Please update tessaro and try again.";
  presentAndTerminate(
      Alert{Alert::Style::critical, std::string(kRefusalTitle), message, {std::string(kQuitButton)}});
}

// True tells the caller that the launch stops here. The stored message counts by being present, so
// even an empty one stops the launch; when there is none, nothing is changed.
bool AppDelegate::refuseUnrecordedRestore() {
  const std::optional<std::string> message = defaults_->string(kRestoreUnrecordedMessageKey);
  if (!message) return false;
  // Never kept for a later start, which decides afresh.
  defaults_->remove(kRestoreUnrecordedMessageKey);
  LogError("The launch stops: the restore it made could not be recorded", LogCategory::startup);
  presentAndTerminate(Alert{
      Alert::Style::critical, std::string(kUnrecordedRestoreTitle), *message, {std::string(kQuitButton)}});
  return true;
}

// A missing, empty or blank message shows nothing. The test is made on the trimmed text, which is
// also what the alert shows.
void AppDelegate::maybeShowRestoreRefusedAlert() {
  const std::string message =
      trimWhitespaceAndNewlines(defaults_->string(kRestoreRefusedMessageKey).value_or(std::string()));
  if (message.empty()) return;
  // Forgotten once answered: a start that ends while it is up tells it again.
  present(Alert{Alert::Style::warning,
                std::string(kRestoreRefusedTitle),
                message,
                {std::string(AppDelegate::kOKButton)}},
          [delegate = std::weak_ptr<AppDelegate*>(liveness_)](std::size_t) {
            // The choice can come long after this method returned, so the handler holds the
            // liveness token weakly and looks the delegate up again instead of capturing this.
            if (AppDelegate* self = liveDelegate(delegate))
              self->defaults_->remove(kRestoreRefusedMessageKey);
          });
}

// The flag alone decides whether the alert appears; the two stored messages only shape it. With
// both present, the text is the settings message, a blank line, the warning, and then the sync
// question, under the "not complete" title.
void AppDelegate::maybeShowRestoreCompletedAlert() {
  if (!defaults_->boolean(kDidJustRestoreBackupKey)) return;
  const std::string warning = trimWhitespaceAndNewlines(
      defaults_->string(kRestoreOpenRouterWarningMessageKey).value_or(std::string()));

  // Never called complete while a part of the backup is not in place.
  const std::optional<std::string> settingsNotWritten = defaults_->string(kRestoreSettingsMessageKey);
  // The settings message replaces the standard text instead of joining it. Style and title below
  // depend on the same optional, so the three cannot disagree.
  std::string message = settingsNotWritten ? *settingsNotWritten : std::string(kRestoreCompleteMessage);
  if (!warning.empty()) message += "\n\n" + warning;
  message += kSyncQuestion;
  present(Alert{settingsNotWritten ? Alert::Style::warning : Alert::Style::informational,
                std::string(settingsNotWritten ? kRestoreIncompleteTitle : kRestoreCompleteTitle),
                message,
                {std::string(kSyncNowButton), std::string(kLaterButton)}},
          [delegate = std::weak_ptr<AppDelegate*>(liveness_)](std::size_t button) {
            AppDelegate* self = liveDelegate(delegate);
            if (self == nullptr) return;
            // Used up once answered, not when shown: a start that ends while it is up (killed, or
            // quit from elsewhere) offers it again.
            self->defaults_->setBool(kDidJustRestoreBackupKey, false);
            // Both messages go together with the flag. Left behind, they could turn up in the
            // alert of a later restore.
            self->defaults_->remove(kRestoreOpenRouterWarningMessageKey);
            self->defaults_->remove(kRestoreSettingsMessageKey);
            // Index 0 is "Sync now", so the order of the labels above matters. The stored state is
            // already cleared, so a sync that fails does not bring the restore alert back at the
            // next start.
            if (button == 0) self->syncBrowserClipsAfterRestore();
          });
}

// Hands the sync to the main queue as a coroutine and reports its outcome in a second alert. If
// the delegate or its environment is gone when the task begins, it ends without one.
void AppDelegate::syncBrowserClipsAfterRestore() {
  queueTask(mainQueue_->executor(),
            [delegate = std::weak_ptr<AppDelegate*>(liveness_)]() -> asio::awaitable<void> {
              AppDelegate* self = liveDelegate(delegate);
              if (self == nullptr || !self->environment_) co_return;
              // One of these two is filled by the try block. They live outside it so that success
              // and failure share one new look-up of the delegate before an alert is shown.
              std::optional<BrowserClipsSafetySyncResult> result;
              std::string failure;
              try {
                auto sync = self->environment_->sourcesCoordinator().syncBrowserClipsFromSafetyFolder();
                result = co_await std::move(sync);
              } catch (...) {
                failure = describeForAlert(std::current_exception());
              }
              // The delegate may have gone during the wait, so the pointer from before it must not
              // be used again.
              self = liveDelegate(delegate);
              if (self == nullptr) co_return;
              // Decided by the result and not by the failure text, so a failure with an empty
              // description is still reported as one.
              if (result) {
                self->present(Alert{Alert::Style::informational,
                                    std::string(kSyncCompleteTitle),
                                    syncSummary(*result),
                                    {std::string(AppDelegate::kOKButton)}});
              } else {
                self->present(Alert{Alert::Style::warning,
                                    std::string(kSyncFailedTitle),
                                    failure,
                                    {std::string(AppDelegate::kOKButton)}});
              }
            });
}

}  // namespace quorvel
