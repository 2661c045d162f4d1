// The export of every item as Markdown: the library's counts and a confirmation, the folder, a
// progress sheet on the main window while the sources coordinator writes the files, and the
// summary alert. Main queue; the file work is the coordinator's.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "app/composition/AppServices.h"
#include "app/delegate/AppDelegate.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/ExportProgressSheet.h"
#include "core/shell/FolderPicker.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/TaskCancellation.h"
#include "sources/export/MarkdownExportRecords.h"
#include "sources/export/MarkdownExportSheetRun.h"

namespace quorvel {

namespace {

constexpr std::string_view kConfirmTitle = "Export all items as Markdown?";
constexpr std::string_view kExportButton = "Export";
constexpr std::string_view kPanelTitle = "Export All Items";
constexpr std::string_view kSheetTitle = "Exporting Markdown\u2026";
constexpr std::string_view kFailedTitle = "Export failed";

// Callers add this sentence only for a count above zero. The "(s)" form serves one and many alike:
// 1 gives "1 empty item(s) will be skipped."
std::string skippedSentence(std::int64_t emptyItems) {
  return std::to_string(emptyItems) + " empty item(s) will be skipped.";
}

// Builds the confirmation's text. With 12 exportable and 3 empty items it reads "This will export
// 12 items as Markdown files. 3 empty item(s) will be skipped."; with no empty items the second
// sentence is left out.
std::string confirmationMessage(const MarkdownExportCounts& counts) {
  // The count is joined with "items" even when it is 1.
  std::string message =
      "This will export " + std::to_string(counts.exportableItems) + " items as Markdown files.";
  if (counts.emptyItems > 0) message += " " + skippedSentence(counts.emptyItems);
  return message;
}

std::string folderPanelMessage(const MarkdownExportCounts& counts) {
  // Only exactly 1 takes the singular, so a count of 0 reads "0 Markdown files".
  const std::string files = counts.exportableItems == 1
                                ? std::string("1 Markdown file")
                                : std::to_string(counts.exportableItems) + " Markdown files";
  std::string message = "Choose a folder where tessaro should write " + files + ".";
  if (counts.emptyItems > 0) message += " " + skippedSentence(counts.emptyItems);
  return message;
}

// Shared by a failed count and a failed export, so both show the same title and differ only in the
// described exception.
Alert failureAlert(const std::exception_ptr& error) {
  return Alert{Alert::Style::warning,
               std::string(kFailedTitle),
               describeException(error),
               {std::string(AppDelegate::kOKButton)}};
}

}  // namespace

MainWindowHandle* AppDelegate::sheetParentWindow() const {
  // A window that was never created or is hidden counts as no parent; the export then runs without
  // a sheet.
  return mainWindowController_ && mainWindowController_->isVisible() ? mainWindowController_.get() : nullptr;
}

void AppDelegate::exportAllAsMarkdown(MenuItem* /*sender*/) {
  assertOnMainQueue("exportAllAsMarkdown");
  // Choosing the command again ends a running export at once, before the new confirmation is
  // answered, and cancelling that confirmation does not resume it. Clearing the field also means
  // the ended run no longer finds itself there when it finishes.
  if (markdownExportRun_) {
    markdownExportRun_->task.cancel();
    markdownExportRun_.reset();
  }
  // The dialogue holds only a weak reference to the delegate, so an open alert or folder panel
  // does not keep it alive. It is not recorded in markdownExportRun_, which is set only once a
  // folder is chosen.
  platform::coSpawn(mainQueue_->executor(),
                    runMarkdownExportDialogue(std::weak_ptr<AppDelegate*>(liveness_)));
}

asio::awaitable<void> AppDelegate::runMarkdownExportDialogue(std::weak_ptr<AppDelegate*> delegate) {
  AppDelegate* self = liveDelegate(delegate);
  if (self == nullptr || !self->environment_) co_return;
  // Both pointers are copied before the first suspension, so later steps can use them without
  // going through the delegate.
  AlertPresenter* const alerts = self->options_.alertPresenter;
  FolderPicker* const picker = self->options_.folderPicker;

  MarkdownExportCounts counts;
  std::exception_ptr countFailure;
  try {
    auto counting = self->environment_->sourcesCoordinator().markdownExportCounts();
    counts = co_await std::move(counting);
  } catch (...) {
    // The exception is kept rather than handled here, because the delegate may have gone during
    // the wait and must be looked up again before it can present anything.
    countFailure = std::current_exception();
  }
  self = liveDelegate(delegate);
  if (self == nullptr) co_return;
  // The counts come from a database read, which can fail: the user hears of it instead of a
  // confirmation with made-up numbers.
  if (countFailure) {
    // A cancelled count ends the dialogue silently; any other failure is shown.
    if (!platform::isTaskCancellation(countFailure)) self->present(failureAlert(countFailure));
    co_return;
  }

  if (alerts == nullptr) co_return;  // no one to confirm
  Alert confirmation{Alert::Style::warning,
                     std::string(kConfirmTitle),
                     confirmationMessage(counts),
                     {std::string(kExportButton), std::string(AppDelegate::kCancelButton)}};
  auto confirming = presentAwaitingChoice(*alerts, std::move(confirmation));
  const std::size_t choice = co_await std::move(confirming);
  // The choice is the index into the button list above: 0 is Export, 1 is Cancel. Reordering the
  // buttons would change what this test accepts.
  if (choice != 0 || liveDelegate(delegate) == nullptr) co_return;

  if (picker == nullptr) {
    LogWarning("Export of all items as Markdown: no folder picker, nothing exported", LogCategory::sources);
    co_return;
  }
  FolderPickerRequest request{std::string(kPanelTitle), folderPanelMessage(counts),
                              std::string(kExportButton),
                              /*canCreateDirectories=*/true};
  request.forExport = true;
  auto choosing = picker->chooseFolder(std::move(request));
  std::optional<std::filesystem::path> folder = co_await std::move(choosing);
  self = liveDelegate(delegate);
  // No folder means nothing was chosen, and the dialogue ends without a message.
  if (self == nullptr || !folder) co_return;
  self->startMarkdownExport(std::move(*folder));
}

void AppDelegate::startMarkdownExport(std::filesystem::path folder) {
  // At most one export runs: a dialogue that got here while another run was exporting ends that one.
  if (markdownExportRun_) markdownExportRun_->task.cancel();

  auto run = std::make_shared<MarkdownExportRun>();
  MainWindowHandle* const parent = sheetParentWindow();
  // Without a visible window or a sheet factory, run->sheet stays empty and the export still goes
  // ahead.
  if (parent != nullptr && options_.makeExportProgressSheet) {
    run->sheet = options_.makeExportProgressSheet(std::string(kSheetTitle));
  }
  // Stored before the task is spawned, so the run can recognise itself in the field when it ends.
  markdownExportRun_ = run;
  if (run->sheet) run->sheet->beginSheet(*parent);

  run->task =
      platform::coSpawn(mainQueue_->executor(),
                        runMarkdownExport(std::weak_ptr<AppDelegate*>(liveness_), run, std::move(folder)));
  if (run->sheet) {
    // The callback holds the run weakly: the run owns the sheet and the sheet keeps the callback,
    // so a strong pointer would tie them in a cycle.
    run->sheet->setOnCancel([weakRun = std::weak_ptr<MarkdownExportRun>(run)] {
      if (const std::shared_ptr<MarkdownExportRun> cancelled = weakRun.lock()) cancelled->task.cancel();
    });
  }
}

asio::awaitable<void> AppDelegate::runMarkdownExport(std::weak_ptr<AppDelegate*> delegate,
                                                     std::shared_ptr<MarkdownExportRun> run,
                                                     std::filesystem::path folder) {
  AppDelegate* self = liveDelegate(delegate);
  if (self == nullptr || !self->environment_) co_return;

  SourcesCoordinating& coordinator = self->environment_->sourcesCoordinator();
  // The lambda refers to the coordinator and to the folder in this coroutine's frame, which stays
  // in place while the export is awaited below.
  auto running = runMarkdownExportUnderSheet(
      run->sheet, [&coordinator, &folder](MarkdownExportProgressReporter progress) {
        return coordinator.exportAllItemsAsMarkdown(std::move(folder), std::move(progress));
      });
  const MarkdownExportOutcome outcome = co_await std::move(running);

  // The delegate may have gone while files were being written; then neither a summary nor a
  // failure is shown.
  self = liveDelegate(delegate);
  if (self == nullptr) co_return;
  if (outcome.result) {
    self->presentMarkdownExportResult(*outcome.result);
  } else {
    self->present(failureAlert(outcome.failure));
  }
  // A later run may have taken the field over; it is that run's to clear.
  if (self->markdownExportRun_ == run) self->markdownExportRun_.reset();
}

void AppDelegate::presentMarkdownExportResult(const MarkdownExportResult& result) {
  MarkdownExportResultText text = markdownExportResultText(result);
  const Alert::Style style = text.isWarning ? Alert::Style::warning : Alert::Style::informational;
  present(
      Alert{style, std::move(text.title), std::move(text.message), {std::string(AppDelegate::kOKButton)}});
}

}  // namespace quorvel
