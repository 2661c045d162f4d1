// The export of all items as Markdown over a launched delegate: the confirmation and folder panel
// with the library's counts, the progress sheet on the main window, the result and error alerts,
// cancelling from the sheet, and a new run while an export is still writing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "MainMenuTestSupport.h"
#include "core/shell/ExportProgressSheet.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::MenuWorld;
using namespace std::chrono_literals;

// Serves both as the key under which the tests script the answer to the confirmation and as the
// title they expect, so a changed wording has to be followed in this one place.
constexpr const char* kConfirmTitle = "Export all items as Markdown?";

// Keeps the order in which the alerts were shown, so one comparison checks which alerts came, how
// many there were and their sequence.
std::vector<std::string> titles(const std::vector<Alert>& alerts) {
  std::vector<std::string> shown;
  for (const Alert& alert : alerts) shown.push_back(alert.title);
  return shown;
}

class AppDelegateExportTest : public testing::Test, protected MenuWorld {
 protected:
  // Scripts the path that goes right through: the confirmation is answered with Export and the
  // panel with a real folder. A test that wants a refusal has to replace these answers before it
  // calls exportAll().
  void SetUp() override {
    launch();
    dialogueAlerts.choose(kConfirmTitle, "Export");
    folderPicker.answer = exportFolder.path();
  }

  // Returns once the work that can run has run, not necessarily when the export is over: an export
  // waiting on the test's clock is still suspended here, with its sheet up.
  void exportAll() {
    perform(MenuAction::exportAllAsMarkdown);
    settle();
  }

  // An export that writes until an hour of the test's clock has passed, reporting where it is,
  // or until its task is cancelled, which it reports as the coordinator does.
  void exportUntilAnHourPassesOrCancelled() {
    coordinator->onExport = [this](std::filesystem::path,
                                   SourcesCoordinating::MarkdownExportProgressHandler progress)
        -> asio::awaitable<MarkdownExportResult> {
      // The index is taken before the push, so the first call owns entry 0 and the second entry 1.
      // Runs can overlap, and each must mark its own entry even after a later one has been
      // appended.
      const std::size_t call = cancelledCalls.size();
      cancelledCalls.push_back(false);
      // Reported before the wait, so a suspended run has sent its sheet exactly one update.
      progress(MarkdownExportProgress{1, 4, "first.md"});
      try {
        // The test's clock does not move by itself, so the run stays here until a test advances
        // the clock by an hour or the task is cancelled.
        auto waiting = clock.sleep(1h);
        co_await std::move(waiting);
      } catch (const std::system_error& error) {
        // Cancelling the task makes the wait fail with operation_aborted. Other errors are passed
        // on, so they cannot be mistaken for a cancellation.
        if (error.code() != asio::error::operation_aborted) throw;
        cancelledCalls[call] = true;
        // A cancellation is returned as a normal result and not thrown, which leads to the "Export
        // canceled" alert instead of "Export failed". The one exported file agrees with the
        // progress of 1 out of 4 reported above.
        MarkdownExportResult partial;
        partial.exported = 1;
        partial.canceled = true;
        co_return partial;
      }
      MarkdownExportResult done;
      done.exported = 4;
      co_return done;
    };
  }

  testing_support::TempDir exportFolder;
  // Per call of the coordinator's export: whether its task was cancelled.
  std::vector<bool> cancelledCalls;
};

TEST_F(AppDelegateExportTest, ConfirmationAndFolderPanelStateTheCounts) {
  struct Case {
    MarkdownExportCounts counts;
    std::string confirmation;
    std::string panel;
  };
  // Both texts take the second count as the files to write and the third as those skipped; the
  // first, their sum, is not shown. So {7, 5, 2} gives 5 and 2. With nothing skipped the second
  // sentence is dropped, and only the panel has a singular form for 1.
  const Case cases[] = {
      {{1, 1, 0},
       "This will export 1 items as Markdown files.",
       "Choose a folder where tessaro should write 1 Markdown file."},
      {{7, 5, 2},
       "This will export 5 items as Markdown files. 2 empty item(s) will be skipped.",
       "Choose a folder where tessaro should write 5 Markdown files. 2 empty item(s) will be skipped."},
      {{0, 0, 0},
       "This will export 0 items as Markdown files.",
       "Choose a folder where tessaro should write 0 Markdown files."},
      {{3, 0, 3},
       "This will export 0 items as Markdown files. 3 empty item(s) will be skipped.",
       "Choose a folder where tessaro should write 0 Markdown files. 3 empty item(s) will be skipped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirmation);
    // The records grow across runs, so without clearing them front() would keep returning the
    // first row's alert and request.
    alerts.shown.clear();
    folderPicker.requests.clear();
    coordinator->exportFolders.clear();
    coordinator->exportCounts = c.counts;
    exportAll();

    ASSERT_FALSE(alerts.shown.empty());
    const Alert& confirmation = alerts.shown.front();
    EXPECT_EQ(confirmation.style, Alert::Style::warning);
    EXPECT_EQ(confirmation.title, kConfirmTitle);
    EXPECT_EQ(confirmation.message, c.confirmation);
    EXPECT_EQ(confirmation.buttons, (std::vector<std::string>{"Export", "Cancel"}));

    ASSERT_EQ(folderPicker.requests.size(), 1u);
    const FolderPickerRequest& request = folderPicker.requests.front();
    EXPECT_EQ(request.title, "Export All Items");
    EXPECT_EQ(request.message, c.panel);
    EXPECT_EQ(request.prompt, "Export");
    EXPECT_TRUE(request.canCreateDirectories);
    // The picked folder reaches the coordinator once, also in the rows with 0 files to write: an
    // empty library does not stop the export.
    EXPECT_EQ(coordinator->exportFolders, std::vector<std::filesystem::path>{exportFolder.path()});
  }
}

TEST_F(AppDelegateExportTest, DecliningTheConfirmationOrThePanelExportsNothing) {
  // Declined at the confirmation: the panel is never shown.
  dialogueAlerts.choices.clear();
  // With the answer from SetUp cleared, Cancel is the only one scripted for this title.
  dialogueAlerts.choose(kConfirmTitle, "Cancel");
  exportAll();
  // The counts are read even for a declined export, because the confirmation states them.
  EXPECT_EQ(coordinator->exportCountReads, 1);
  EXPECT_TRUE(folderPicker.requests.empty());

  // Declined at the panel.
  dialogueAlerts.choices.clear();
  dialogueAlerts.choose(kConfirmTitle, "Export");
  // An empty answer stands for a panel closed without a folder.
  folderPicker.answer.reset();
  exportAll();
  // Nothing is cleared between the two runs, so this one request belongs to the second run, and
  // the checks below cover both runs together.
  EXPECT_EQ(folderPicker.requests.size(), 1u);

  EXPECT_TRUE(coordinator->exportFolders.empty());
  EXPECT_TRUE(exportSheets.empty());
  // Two confirmations and nothing else: declining does not bring up a result alert.
  EXPECT_EQ(titles(alerts.shown), (std::vector<std::string>{kConfirmTitle, kConfirmTitle}));
}

TEST_F(AppDelegateExportTest, TheSheetFollowsTheProgressAndGoesBeforeTheResultAlert) {
  coordinator->onExport = [this](std::filesystem::path,
                                 SourcesCoordinating::MarkdownExportProgressHandler progress)
      -> asio::awaitable<MarkdownExportResult> {
    // Checked inside the export, since after the run the record could not tell whether the sheet
    // came before or after the start.
    EXPECT_EQ(exportSheets.size(), 1u) << "the sheet is up before the export starts";
    progress(MarkdownExportProgress{3, 10, "a.md"});
    progress(MarkdownExportProgress{10, 10, std::nullopt});
    MarkdownExportResult result;
    result.exported = 4;
    result.skippedEmpty = 2;
    result.failed = 1;
    result.failureDetails = {"x.md: denied"};
    co_return result;
  };
  exportAll();

  // The recorded sheet can still be read after the delegate has let go of its own, which is what
  // makes the ended and destroyed checks possible.
  ASSERT_EQ(exportSheets.size(), 1u);
  const auto& sheet = *exportSheets.front();
  EXPECT_EQ(sheet.title, "Exporting Markdown\u2026");
  EXPECT_EQ(sheet.parent, window);
  ASSERT_EQ(sheet.updates.size(), 2u);
  EXPECT_EQ(sheet.updates[0].title, std::nullopt) << "progress keeps the sheet's title";
  EXPECT_EQ(sheet.updates[0].progress, (MarkdownExportProgress{3, 10, "a.md"}));
  EXPECT_EQ(sheet.updates[1].progress, (MarkdownExportProgress{10, 10, std::nullopt}));
  EXPECT_TRUE(sheet.ended);
  EXPECT_TRUE(sheet.destroyed);

  // Entry 0 is the confirmation, so the result is entry 1.
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, "Export completed with errors");
  EXPECT_EQ(alerts.shown[1].message,
            "Exported 4 Markdown file(s).\n2 empty item(s) were not exported.\n1 file(s) failed to write.\n\n"
            "x.md: denied");
  EXPECT_EQ(alerts.shown[1].buttons, std::vector<std::string>{"OK"});
}

TEST_F(AppDelegateExportTest, ResultAlertsSayWhatHappened) {
  struct Case {
    MarkdownExportResult result;
    std::string title;
    std::string message;
  };
  // The title is chosen by cancellation first, then by any failure, else it is "Export complete".
  // Lines for skipped and failed files appear only when their count is above zero, and the blank
  // line only when there are details: 2 failures without details end right after the failed line.
  const Case cases[] = {
      {{3, 0, 0, {}, false}, "Export complete", "Exported 3 Markdown file(s)."},
      {{0, 0, 0, {}, false}, "Export complete", "Exported 0 Markdown file(s)."},
      {{3, 2, 0, {}, false},
       "Export complete",
       "Exported 3 Markdown file(s).\n2 empty item(s) were not exported."},
      {{1, 0, 2, {}, false},
       "Export completed with errors",
       "Exported 1 Markdown file(s).\n2 file(s) failed to write."},
      {{1, 0, 2, {"a.md: denied", "b.md: disk full"}, false},
       "Export completed with errors",
       "Exported 1 Markdown file(s).\n2 file(s) failed to write.\n\na.md: denied\nb.md: disk full"},
      // Cancelled wins over failures; the counts are those reached.
      {{2, 1, 1, {"c.md: denied"}, true},
       "Export canceled",
       "Exported 2 Markdown file(s).\n1 empty item(s) were not exported.\n1 file(s) failed to "
       "write.\n\nc.md: denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    alerts.shown.clear();
    // The result is handed over directly, without a run, so no confirmation precedes the alert and
    // exactly one is expected.
    onMain([&] { delegate->presentMarkdownExportResult(c.result); });
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, c.title);
    EXPECT_EQ(alerts.shown[0].message, c.message);
    EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
  }
}

TEST_F(AppDelegateExportTest, AThrownExportEndsTheSheetAndShowsExportFailed) {
  coordinator->onExport =
      [](std::filesystem::path,
         SourcesCoordinating::MarkdownExportProgressHandler) -> asio::awaitable<MarkdownExportResult> {
    // The co_return below is never reached, but it makes the lambda a coroutine. The exception
    // therefore surfaces where the export is awaited and not at the call that creates it.
    throw std::runtime_error("The folder cannot be written.");
    co_return MarkdownExportResult{};
  };
  exportAll();
  ASSERT_EQ(exportSheets.size(), 1u);
  EXPECT_TRUE(exportSheets[0]->ended);
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, "Export failed");
  EXPECT_EQ(alerts.shown[1].message, "The folder cannot be written.");
  EXPECT_EQ(alerts.shown[1].buttons, std::vector<std::string>{"OK"});
}

TEST_F(AppDelegateExportTest, CountsThatCannotBeReadEndInExportFailedBeforeAnyQuestion) {
  // The program's own coordinator until the export service exists reads the counts through the
  // database; a failing read must not reach the user as a confirmation.
  struct FailingCounts : testing_support::FakeSourcesCoordinator {
    asio::awaitable<MarkdownExportCounts> markdownExportCounts() override {
      throw std::runtime_error("database is locked");
      co_return MarkdownExportCounts{};
    }
  };
  // The old delegate is destroyed on the main thread and its remaining work settled before the
  // coordinator is exchanged. The new coordinator must be in place before delegateOptions() is
  // called for the next delegate.
  onMain([&] { delegate.reset(); });
  settle();
  coordinator = std::make_shared<FailingCounts>();
  delegate = std::make_unique<AppDelegate>(delegateOptions());
  launch();
  alerts.shown.clear();

  exportAll();
  EXPECT_TRUE(folderPicker.requests.empty());
  // A single alert means that the confirmation was never shown, as it would have been recorded
  // too.
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Export failed");
  EXPECT_EQ(alerts.shown[0].message, "database is locked");
}

TEST_F(AppDelegateExportTest, CancelOnTheSheetCancelsTheExportWhichReportsItAsCanceled) {
  exportUntilAnHourPassesOrCancelled();
  exportAll();
  ASSERT_EQ(exportSheets.size(), 1u);
  EXPECT_FALSE(exportSheets[0]->ended);
  EXPECT_EQ(exportSheets[0]->updates.size(), 1u);

  // The press only requests the cancellation; settling lets the aborted wait return its partial
  // result and the delegate show it.
  exportSheets[0]->pressCancel();
  settle();
  EXPECT_EQ(cancelledCalls, std::vector<bool>{true});
  EXPECT_TRUE(exportSheets[0]->ended);
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, "Export canceled");
  EXPECT_EQ(alerts.shown[1].message, "Exported 1 Markdown file(s).");

  // The next run starts afresh and runs to its end.
  exportAll();
  // The second run ends by time, so its entry stays false. This shows that the first run's
  // cancellation is not carried over to the next.
  clock.advance(1h);
  EXPECT_EQ(cancelledCalls, (std::vector<bool>{true, false}));
  EXPECT_EQ(alerts.shown.back().title, "Export complete");
}

TEST_F(AppDelegateExportTest, WithoutAWindowOnScreenTheExportRunsWithoutASheet) {
  window->surface.visible = false;
  coordinator->onExport = [](std::filesystem::path,
                             SourcesCoordinating::MarkdownExportProgressHandler progress)
      -> asio::awaitable<MarkdownExportResult> {
    // Progress still arrives when there is no sheet to show it, and the run has to carry on to its
    // result.
    progress(MarkdownExportProgress{1, 1, "a.md"});
    MarkdownExportResult result;
    result.exported = 1;
    co_return result;
  };
  exportAll();
  EXPECT_TRUE(exportSheets.empty());
  EXPECT_EQ(coordinator->exportFolders.size(), 1u);
  EXPECT_EQ(alerts.shown.back().title, "Export complete");
  EXPECT_EQ(alerts.shown.back().message, "Exported 1 Markdown file(s).");
}

TEST_F(AppDelegateExportTest, ARunStartedDuringAnExportCancelsItAndKeepsItsOwnSheetAndTask) {
  exportUntilAnHourPassesOrCancelled();
  // The clock is never advanced in this test, so a run can end only by being cancelled.
  exportAll();  // A
  ASSERT_EQ(exportSheets.size(), 1u);

  // B cancels A; A ends only its own sheet and leaves B's run in place.
  exportAll();
  ASSERT_EQ(exportSheets.size(), 2u);
  EXPECT_EQ(cancelledCalls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(exportSheets[0]->ended);
  EXPECT_FALSE(exportSheets[1]->ended) << "the cancelled run ended the next run's sheet";
  // A's result comes after B's confirmation: the running export is not cancelled before the user
  // has agreed to the new one.
  EXPECT_EQ(titles(alerts.shown),
            (std::vector<std::string>{kConfirmTitle, kConfirmTitle, "Export canceled"}));

  // B is still the running export: C cancels it.
  exportAll();
  ASSERT_EQ(exportSheets.size(), 3u);
  // Had A's late ending cleared the delegate's hold on the running task, C would have found
  // nothing to cancel and B's entry would still be false.
  EXPECT_EQ(cancelledCalls, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(exportSheets[1]->ended);
  EXPECT_FALSE(exportSheets[2]->ended);

  // And C's own sheet still cancels C.
  exportSheets[2]->pressCancel();
  settle();
  EXPECT_EQ(cancelledCalls, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(exportSheets[2]->ended);
  EXPECT_EQ(alerts.shown.back().title, "Export canceled");
}

TEST(ExportProgressSheetTexts, BarIsCompletedOverTotalWithinZeroAndOne) {
  struct Case {
    std::int64_t completed;
    std::int64_t total;
    double fraction;
  };
  // The values fit a total raised to at least 1 and a quotient then held within the range: 1/0
  // counts as 1/1, 5/-3 as 5/1 and is cut to 1.0, 12/10 is cut from 1.2, and -2/10 is lifted from
  // -0.2 to 0.0.
  for (const Case c : {Case{3, 10, 0.3}, Case{0, 0, 0.0}, Case{1, 0, 1.0}, Case{1, 1, 1.0}, Case{12, 10, 1.0},
                       Case{-2, 10, 0.0}, Case{5, -3, 1.0}}) {
    EXPECT_DOUBLE_EQ(ExportProgressSheet::progressFraction(c.completed, c.total), c.fraction)
        << c.completed << "/" << c.total;
  }
}

TEST(ExportProgressSheetTexts, DetailIsTheCountsAndTheFileName) {
  EXPECT_EQ(ExportProgressSheet::progressDetail(3, 10, "a.md"), "3/10 \u00B7 a.md");
  // Without a file name the separator goes as well. The total is printed as given, unlike in the
  // bar, where zero needs special care.
  EXPECT_EQ(ExportProgressSheet::progressDetail(0, 0, std::nullopt), "0/0");
  EXPECT_EQ(ExportProgressSheet::progressDetail(2, 5, ""), "2/5");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
