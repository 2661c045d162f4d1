// Markdown export from the timeline: the item menu (one item to a file of the user's choice, several
// into a folder), the search-export and chat-export buttons, the progress sheet of a folder export,
// its cancellation and the result alerts. Main queue; the file work is the export service's.
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/shell/ExportProgressSheet.h"
#include "core/shell/FolderPicker.h"
#include "database/DBWriteError.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "search/SearchController.h"
#include "sources/export/MarkdownExportService.h"
#include "sources/export/MarkdownExportSheetRun.h"
#include "ui/timeline/TimelineViewController.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgressTitle = "Exporting Markdown\u2026";
constexpr std::string_view kExportingButtonTitle = "Exporting\u2026";

std::string folderPromptMessage(std::size_t count) {
  const std::string files =
      count == 1 ? std::string("1 Markdown file") : std::to_string(count) + " Markdown files";
  return "Choose a folder where tessaro should write " + files + ".";
}

// Looks up the button's normal title in the shared table, so that folderExport can put it back
// after the exporting title. A button missing from the table gives an empty string.
std::string buttonTitle(TimelineModeButton button) {
  for (const TimelineModeButtonSpec& spec : kTimelineModeButtons)
    if (spec.button == button) return std::string(spec.title);
  return {};
}

}  // namespace

// One folder export in progress. The controller's markdownFolderExport_ and the folderExport
// coroutine share ownership, so a run that a newer one has replaced can still finish its own
// clean-up. Its button is empty when the export came from the item menu.
struct TimelineViewController::MarkdownFolderExport {
  platform::TaskHandle task;
  std::shared_ptr<ExportProgressSheet> sheet;
  std::optional<TimelineModeButton> button;
};

// Holds the export steps as static functions that reach into the controller's private state. The
// coroutines take a weak pointer and lock it again after each wait before touching the controller,
// so an open panel or a long export does not keep a closed timeline alive. Their other arguments
// come by value, because the callers start them detached and return before they end.
class TimelineMarkdownExport {
 public:
  using Self = TimelineViewController;

  // Copies the scores, so the file names keep to the chat results of the moment the export began,
  // even if the coordinator's scores change while a panel is open. Without a coordinator or scores
  // the context is still a scored one, with an empty map.
  static MarkdownExportFilenameContext chatContext(const Self& self) {
    std::map<std::int64_t, double> scores;
    if (self.coordinator_) {
      if (auto found = self.coordinator_->currentChatSimilarityScoresByItemId())
        scores.insert(found->begin(), found->end());
    }
    return MarkdownExportFilenameContext::scored(std::move(scores));
  }

  static MarkdownExportFilenameContext searchContext(const Self& self) {
    const SearchController* search = self.collaborators_.searchController;
    if (search == nullptr) return MarkdownExportFilenameContext::dateAndTitle();
    const std::optional<SearchResults>& results = search->latestResults().get();
    // Only semantic results carry scores into the file names; with no results or another scope,
    // names come from date and title.
    if (!results || results->query.scope != SearchScope::semantic)
      return MarkdownExportFilenameContext::dateAndTitle();
    std::map<std::int64_t, double> scores;
    if (results->similarityScoresByItemId)
      scores.insert(results->similarityScoresByItemId->begin(), results->similarityScoresByItemId->end());
    return MarkdownExportFilenameContext::scored(std::move(scores));
  }

  static void presentResult(Self& self, const MarkdownExportResult& result) {
    if (self.collaborators_.alerts == nullptr) return;
    MarkdownExportResultText text = markdownExportResultText(result);
    self.collaborators_.alerts->present(
        Alert{text.isWarning ? Alert::Style::warning : Alert::Style::informational,
              std::move(text.title),
              std::move(text.message),
              {"OK"}});
  }

  static void presentError(Self& self, const std::exception_ptr& error) {
    if (self.collaborators_.alerts == nullptr) return;
    self.collaborators_.alerts->present(
        Alert{Alert::Style::warning, "Export failed", describeForAlert(error), {"OK"}});
  }

  static asio::awaitable<std::optional<fs::path>> promptForExportFolder(FolderPicker* picker,
                                                                        std::string title,
                                                                        std::string message) {
    FolderPickerRequest request{std::move(title), std::move(message), "Export",
                                /*canCreateDirectories=*/true};
    request.forExport = true;
    auto choosing = picker->chooseFolder(std::move(request));
    co_return co_await std::move(choosing);
  }

  static asio::awaitable<void> exportOne(std::weak_ptr<Self> weak, std::int64_t itemId,
                                         MarkdownExportFilenameContext context) {
    std::shared_ptr<Self> self = weak.lock();
    if (!self) co_return;
    MarkdownExportService* service = self->collaborators_.markdownExport;
    FolderPicker* picker = self->collaborators_.folderPicker;
    // Gives up the strong reference before the first wait. The service and picker pointers taken
    // above are used without it, so both must outlive this coroutine.
    self.reset();
    auto suggesting = service->suggestedMarkdownExportFileName(itemId, context);
    std::optional<std::string> suggested = co_await std::move(suggesting);
    // Without this check a save panel could open for a timeline that has gone away while the name
    // was being worked out.
    if (weak.expired()) co_return;
    SaveFilePickerRequest request{"Export Markdown File",
                                  "Choose where to save the Markdown file.",
                                  suggested.value_or("Untitled.md"),
                                  "md",
                                  "Export",
                                  true};
    auto choosing = picker->chooseSaveFile(std::move(request));
    const std::optional<fs::path> file = co_await std::move(choosing);
    // A dismissed panel gives no file and ends quietly, without an alert. Past this point the
    // export runs even if the controller goes away; then just the alert is left out.
    if (!file || weak.expired()) co_return;
    std::optional<MarkdownExportResult> result;
    std::exception_ptr failure;
    try {
      auto exporting = service->exportItemAsMarkdown(itemId, *file, context);
      result = co_await std::move(exporting);
    } catch (...) {
      // The exception is kept rather than shown here, because the controller must first be locked
      // again. Exactly one of result and failure is set after the try block.
      failure = std::current_exception();
    }
    self = weak.lock();
    if (!self) co_return;
    if (result)
      presentResult(*self, *result);
    else
      presentError(*self, failure);
  }

  static asio::awaitable<void> exportToChosenFolder(std::weak_ptr<Self> weak,
                                                    std::vector<std::int64_t> itemIds, std::string title,
                                                    MarkdownExportFilenameContext context,
                                                    std::optional<TimelineModeButton> button) {
    std::shared_ptr<Self> self = weak.lock();
    if (!self) co_return;
    FolderPicker* picker = self->collaborators_.folderPicker;
    self.reset();
    // The prompt's count is taken from itemIds before the list is moved on to runFolderExport
    // below.
    auto prompting = promptForExportFolder(picker, std::move(title), folderPromptMessage(itemIds.size()));
    const std::optional<fs::path> folder = co_await std::move(prompting);
    self = weak.lock();
    // Dismissing the folder panel stops here, before runFolderExport, so an export already in
    // progress is not cancelled by it.
    if (!self || !folder) co_return;
    runFolderExport(*self, std::move(itemIds), *folder, std::move(context), button);
  }

  // Replaces the current folder export, if there is one, then sets up sheet, button and task for
  // the new run. folderExport undoes the button change and clears the run when the task ends, so
  // each state set here needs its counterpart there.
  static void runFolderExport(Self& self, std::vector<std::int64_t> itemIds, fs::path folder,
                              MarkdownExportFilenameContext context,
                              std::optional<TimelineModeButton> button) {
    if (self.markdownFolderExport_) {
      // Cancelling does not wait for the older task. Its coroutine holds its own reference to its
      // run and may reach its clean-up after the new run is in place, which is why folderExport
      // compares the two.
      self.markdownFolderExport_->task.cancel();
      self.markdownFolderExport_.reset();
    }
    auto run = std::make_shared<Self::MarkdownFolderExport>();
    run->button = button;
    MainWindowHandle* host = self.collaborators_.hostWindow ? self.collaborators_.hostWindow() : nullptr;
    if (self.collaborators_.makeExportProgressSheet)
      run->sheet = self.collaborators_.makeExportProgressSheet(std::string(kProgressTitle));
    if (run->sheet) {
      // Sets the total before the sheet appears, so it opens at 0 of the full count. This must
      // also come before itemIds is moved into the task below.
      run->sheet->update(std::nullopt, 0, static_cast<std::int64_t>(itemIds.size()), std::nullopt);
      // With no host window the sheet is updated but not attached, and the export goes on
      // regardless.
      if (host != nullptr) run->sheet->beginSheet(*host);
    }
    if (button && self.surface_ != nullptr) {
      self.surface_->setModeButtonEnabled(*button, false);
      self.surface_->setModeButtonTitle(*button, std::string(kExportingButtonTitle));
    }
    // Stored before the task starts, so that folderExport finds this run as the current one and
    // updateSearchExportButtonVisibility keeps the search button disabled from now on.
    self.markdownFolderExport_ = run;
    run->task = platform::coSpawn(
        self.mainQueue_.executor(),
        folderExport(self.weak_from_this(), run, std::move(itemIds), std::move(folder), std::move(context)));
    if (run->sheet) {
      // The run owns the sheet, so a strong capture in the sheet's callback would make a cycle
      // that keeps both alive. If the run is already gone, the button press does nothing.
      run->sheet->setOnCancel([weakRun = std::weak_ptr<Self::MarkdownFolderExport>(run)] {
        if (const auto cancelled = weakRun.lock()) cancelled->task.cancel();
      });
    }
  }

  // Body of the task started by runFolderExport: runs the service under the sheet, then shows the
  // outcome and restores the button. It holds the run strongly, so sheet and button choice stay
  // available after the controller has dropped or replaced the run.
  static asio::awaitable<void> folderExport(std::weak_ptr<Self> weak,
                                            std::shared_ptr<Self::MarkdownFolderExport> run,
                                            std::vector<std::int64_t> itemIds, fs::path folder,
                                            MarkdownExportFilenameContext context) {
    std::shared_ptr<Self> self = weak.lock();
    if (!self) co_return;
    MarkdownExportService* service = self->collaborators_.markdownExport;
    self.reset();
    auto running = runMarkdownExportUnderSheet(
        run->sheet, [service, &itemIds, &folder, &context](MarkdownExportProgressReporter progress) {
          return service->exportItemsAsMarkdown(std::move(itemIds), std::move(folder), context,
                                                std::move(progress));
        });
    const MarkdownExportOutcome outcome = co_await std::move(running);
    self = weak.lock();
    if (!self) co_return;
    if (outcome.result)
      presentResult(*self, *outcome.result);
    else
      presentError(*self, outcome.failure);
    const std::shared_ptr<Self::MarkdownFolderExport> current = self->markdownFolderExport_;
    // A newer run that took the same button keeps it as it set it.
    const bool buttonTaken = current && current != run && current->button == run->button;
    if (run->button && !buttonTaken && self->surface_ != nullptr) {
      self->surface_->setModeButtonTitle(*run->button, buttonTitle(*run->button));
      self->surface_->setModeButtonEnabled(*run->button, true);
    }
    // A replaced run must not clear the newer one, or that one would lose its place as the current
    // export.
    if (current == run) self->markdownFolderExport_.reset();
    // Comes after the reset, since the visibility rule counts a stored run as an export in
    // progress. It also corrects the unconditional enabling above when, for example, the filtered
    // list is now empty.
    self->updateSearchExportButtonVisibility();
  }
};

void TimelineViewController::exportMarkdownFromContextMenu(const std::vector<std::int64_t>& itemIds) {
  if (itemIds.empty() || collaborators_.markdownExport == nullptr || collaborators_.folderPicker == nullptr)
    return;
  // Built before the coroutine starts, so the naming follows the mode in force when the menu item
  // was chosen, not the one after the panel closes.
  MarkdownExportFilenameContext context = isChatRetrievalMode()
                                              ? TimelineMarkdownExport::chatContext(*this)
                                              : TimelineMarkdownExport::searchContext(*this);
  // One item goes to a file the user names, with no progress sheet; two or more go to a folder.
  // The folder path gets no button, so no mode button changes its title.
  if (itemIds.size() == 1) {
    startDetached(TimelineMarkdownExport::exportOne(weak_from_this(), itemIds.front(), std::move(context)));
    return;
  }
  startDetached(TimelineMarkdownExport::exportToChosenFolder(
      weak_from_this(), itemIds, "Export Markdown Files", std::move(context), std::nullopt));
}

void TimelineViewController::exportSelectionAsMarkdownFromItemMenu(const std::vector<std::int64_t>& itemIds) {
  if (isInteractionEnabled()) exportMarkdownFromContextMenu(itemIds);
}

void TimelineViewController::searchExportTapped() {
  if (isChatRetrievalMode() || isSummaryViewMode() || !coordinator_) return;
  if (collaborators_.markdownExport == nullptr || collaborators_.folderPicker == nullptr) return;
  // The ids are fixed at the tap. A filter change while the folder panel is open does not alter
  // what is exported, and an empty list opens no panel.
  std::vector<std::int64_t> ids = coordinator_->currentFilteredItemIds();
  if (ids.empty()) return;
  startDetached(TimelineMarkdownExport::exportToChosenFolder(
      weak_from_this(), std::move(ids), "Export Search Results", TimelineMarkdownExport::searchContext(*this),
      TimelineModeButton::searchExport));
}

// Counterpart of searchExportTapped for the chat mode; the opposite mode checks mean that one tap
// can start at most one of the two.
void TimelineViewController::chatExportTapped() {
  if (!isChatRetrievalMode() || !coordinator_) return;
  if (collaborators_.markdownExport == nullptr || collaborators_.folderPicker == nullptr) return;
  std::vector<std::int64_t> ids = coordinator_->currentFilteredItemIds();
  if (ids.empty()) return;
  startDetached(TimelineMarkdownExport::exportToChosenFolder(
      weak_from_this(), std::move(ids), "Export Chat Items", TimelineMarkdownExport::chatContext(*this),
      TimelineModeButton::chatExport));
}

// Derives the search button's state afresh from search, mode, coordinator and current export, so
// it can be called after a change in one of them. A hidden button keeps its earlier enabled state,
// which is set again when it is next shown.
void TimelineViewController::updateSearchExportButtonVisibility() {
  if (surface_ == nullptr) return;
  const SearchController* search = collaborators_.searchController;
  const bool shown = search != nullptr && search->latestResults().get().has_value() &&
                     collaborators_.uiModeController->mode().isNormal();
  surface_->setModeButtonHidden(TimelineModeButton::searchExport, !shown);
  if (shown) {
    // A folder export started from elsewhere, such as the item menu, disables this button too,
    // because markdownFolderExport_ holds one run whatever its origin.
    const bool enabled = coordinator_ && !coordinator_->currentFilteredItemIds().empty() &&
                         !search->isRunning().get() && !markdownFolderExport_;
    surface_->setModeButtonEnabled(TimelineModeButton::searchExport, enabled);
  }
  updateProgressOverlayDismissVisibility();
}

}  // namespace quorvel
