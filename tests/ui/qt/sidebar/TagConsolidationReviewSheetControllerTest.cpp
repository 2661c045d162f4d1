// The tag consolidation review sheet under the offscreen platform, its presentation awaited on a
// manual main queue: what the sheet and its table show, that the checkboxes and buttons change the
// selection and its count, and that Apply, Cancel and Escape each resume the caller exactly once.
#include "ui/qt/sidebar/TagConsolidationReviewSheetController.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "support/MainQueueTestSupport.h"
#include "support/TagConsolidationProposals.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Sheet = TagConsolidationReviewSheetController;
using Mapping = TagConsolidationService::MappingSelection;

// Three proposals affecting 3, 4 and 5 items, with just the first ticked beforehand. The different
// counts let a total show which rows are selected: 8 can only be the first and third, 12 all of
// them.
TagConsolidationService::TagConsolidationPlan reviewPlan() {
  using testing_support::consolidationProposal;
  return testing_support::consolidationPlan(
      {consolidationProposal("Machine Learning", {"ML", "machine-learning"}, 3, true, 0.875),
       consolidationProposal("Rust", {"rust-lang"}, 4, false, 0.125),
       consolidationProposal("Python", {"py"}, 5, false, 1.0)});
}

// What the awaiting coroutine records. An empty answer alone can't tell "still waiting" from
// "cancelled", so the flag and the counter say whether, and how often, the caller went on.
struct Presentation {
  bool resumed = false;
  int resumes = 0;
  std::optional<Sheet::Selection> answer;
};

class TagConsolidationReviewSheetTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  // The window is shown before the sheet is made, as the dialog is later presented on it.
  TagConsolidationReviewSheetTest() {
    window.resize(1200, 800);
    window.show();
    onMain([&] { sheet = std::make_unique<Sheet>(reviewPlan(), "Work"); });
  }
  // Destroys the sheet on the main queue, before the window that is its dialog's parent goes with
  // the other members.
  ~TagConsolidationReviewSheetTest() override {
    onMain([&] { sheet.reset(); });
  }

  // Starts awaiting the presentation on the main queue.
  std::shared_ptr<Presentation> present() {
    // Shared with the coroutine, which captures it by value, so the record lives for as long as
    // either the test or the coroutine holds it.
    auto presentation = std::make_shared<Presentation>();
    onMain([&] {
      asio::co_spawn(
          main.executor(),
          [this, presentation]() -> asio::awaitable<void> {
            // The sheet is looked up through the fixture when the coroutine runs, so a test must
            // not replace it until present() has returned.
            auto presenting = sheet->present(&window);
            presentation->answer = co_await std::move(presenting);
            presentation->resumed = true;
            ++presentation->resumes;
          },
          asio::detached);
    });
    // Runs the coroutine up to its wait for the user, so the dialog is up on return while the
    // answer is still open.
    manual.runUntilIdle();
    return presentation;
  }

  // Reads the table from top to bottom as text. It needs a text item in each cell, so it is used
  // for columns 1 to 4; the ticks in column 0 are read through checkbox().
  std::vector<std::string> column(int index) const {
    std::vector<std::string> texts;
    for (int row = 0; row < sheet->tableView()->rowCount(); ++row) {
      texts.push_back(sheet->tableView()->item(row, index)->text().toStdString());
    }
    return texts;
  }

  // Must stay above the window: members are initialised in the order they are declared, and a
  // QWidget can't be made before the application exists.
  QCoreApplication& application = testing_support::qtApplication();
  QWidget window;
  std::unique_ptr<Sheet> sheet;
};

TEST_F(TagConsolidationReviewSheetTest, OpensWindowModalOnTheMainWindowWithThePlansRows) {
  const std::shared_ptr<Presentation> presentation = present();
  onMain([&] {
    QDialog& dialog = *sheet->sheet();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.parentWidget(), &window);
    EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog.size(), QSize(940, 600));
    EXPECT_EQ(dialog.windowTitle(), "Consolidate AI Tags");
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(presentation->resumed);

    // Collects the text of every label in the dialog, so the expected lines are found wherever the
    // layout puts them.
    std::vector<QString> texts;
    for (QLabel* label : dialog.findChildren<QLabel*>()) texts.push_back(label->text());
    for (const char* expected :
         {"Review and select tag replacements",
          "Scope: Set \"Work\" + active sources only (inactive sources are excluded).",
          "A safety backup will be created before applying selected mappings.",
          "Found 12 distinct AI tags and 3 consolidation proposals across 2 active sources.",
          "Selected 1 mappings \u2022 estimated affected items: 3"}) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), QString(expected)), texts.end()) << expected;
    }

    QTableWidget& table = *sheet->tableView();
    ASSERT_EQ(table.columnCount(), 5);
    const int widths[] = {42, 180, 430, 110, 130};
    const char* titles[] = {"\u2713", "Canonical", "Replaces aliases", "Confidence", "Affected items"};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(table.horizontalHeaderItem(i)->text(), titles[i]);
      EXPECT_EQ(table.columnWidth(i), widths[i]);
    }
    EXPECT_TRUE(table.alternatingRowColors());
    EXPECT_FALSE(table.isSortingEnabled());
    EXPECT_FALSE(table.horizontalHeader()->sectionsMovable());
    EXPECT_EQ(table.rowHeight(0), 44);
    EXPECT_GE(table.minimumHeight(), 320);
    EXPECT_EQ(column(1), (std::vector<std::string>{"Machine Learning", "Rust", "Python"}));
    EXPECT_EQ(column(2), (std::vector<std::string>{"ML, machine-learning", "rust-lang", "py"}));
    // 0.875 and 0.125 are exact in binary and land on 87.5 and 12.5 percent. Halves must therefore
    // round up; rounding to the even neighbour would give 12% for the second.
    EXPECT_EQ(column(3), (std::vector<std::string>{"88%", "13%", "100%"}));
    EXPECT_EQ(column(4), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_TRUE(sheet->checkbox(0)->isChecked());
    EXPECT_FALSE(sheet->checkbox(1)->isChecked());

    // Asks for 100 and gets 280, the column's lower limit, so the header does not simply accept
    // the width it is given.
    table.horizontalHeader()->resizeSection(2, 100);
    EXPECT_EQ(table.columnWidth(2), 280) << "no column gets narrower than its least width";
    EXPECT_TRUE(sheet->applyButton()->isDefault());
  });
}

TEST_F(TagConsolidationReviewSheetTest, CheckboxesAndButtonsChangeTheSelectionAndApplyAnswersInPlanOrder) {
  const std::shared_ptr<Presentation> presentation = present();
  onMain([&] {
    // Clears the row the plan had ticked, so the following clicks start from an empty selection.
    sheet->selectNoneButton()->click();
    EXPECT_FALSE(sheet->checkbox(0)->isChecked());
    sheet->checkbox(2)->click();
    sheet->checkbox(0)->click();
    // Rows 2 and 0 are ticked, so 5 + 3 = 8 items.
    EXPECT_EQ(sheet->selectedSummaryLabel()->text(),
              "Selected 2 mappings \u2022 estimated affected items: 8");
    sheet->selectAllButton()->click();
    EXPECT_TRUE(sheet->checkbox(1)->isChecked());
    EXPECT_EQ(sheet->selectedSummaryLabel()->text(),
              "Selected 3 mappings \u2022 estimated affected items: 12");
    // Reset goes back to the plan's own ticks, with row 0 on and the others off, and not to an
    // empty selection.
    sheet->resetButton()->click();
    EXPECT_TRUE(sheet->checkbox(0)->isChecked());
    EXPECT_FALSE(sheet->checkbox(1)->isChecked());
    EXPECT_FALSE(sheet->checkbox(2)->isChecked());
    sheet->checkbox(2)->click();
    // The plan has rows 0 to 2, so row 7 doesn't exist. The call must change nothing, which the
    // two mappings in the answer below confirm.
    sheet->toggleSelection(7, true);
    sheet->applyButton()->click();
    // A second click after the sheet has answered must not resume the caller again; the count of 1
    // below checks it.
    sheet->applyButton()->click();
    EXPECT_FALSE(sheet->sheet()->isVisible()) << "the sheet ends with its answer";
  });
  manual.runUntilIdle();
  EXPECT_EQ(presentation->resumes, 1);
  // The answer carries whole mappings with their aliases, in the order of the plan's rows, and
  // leaves out the unticked one.
  EXPECT_EQ(presentation->answer, (Sheet::Selection{Mapping{"Machine Learning", {"ML", "machine-learning"}},
                                                    Mapping{"Python", {"py"}}}));
}

TEST_F(TagConsolidationReviewSheetTest, CancelAndEscapeAnswerNothingAndApplyWithNoneTickedAnEmptyList) {
  std::shared_ptr<Presentation> presentation = present();
  onMain([&] { sheet->cancelButton()->click(); });
  manual.runUntilIdle();
  EXPECT_EQ(presentation->resumes, 1);
  EXPECT_EQ(presentation->answer, std::nullopt) << "Cancel with a row ticked answers nothing";

  // Each way of ending gets a new sheet, as the one before has already given its answer.
  onMain([&] { sheet = std::make_unique<Sheet>(reviewPlan(), "Work"); });
  presentation = present();
  // The key goes to the dialog itself and must end in the same empty answer as the Cancel button.
  onMain([&] { QTest::keyClick(sheet->sheet(), Qt::Key_Escape); });
  manual.runUntilIdle();
  EXPECT_EQ(presentation->resumes, 1);
  EXPECT_EQ(presentation->answer, std::nullopt);

  onMain([&] { sheet = std::make_unique<Sheet>(reviewPlan(), "Work"); });
  presentation = present();
  onMain([&] {
    sheet->selectNoneButton()->click();
    sheet->applyButton()->click();
  });
  manual.runUntilIdle();
  EXPECT_EQ(presentation->resumes, 1);
  // Matches only when an answer is present and its list is empty, so applying with nothing ticked
  // stays distinct from cancelling.
  EXPECT_EQ(presentation->answer, Sheet::Selection{});
}

TEST_F(TagConsolidationReviewSheetTest, ASheetDestroyedWhileShownResumesItsCallerWithNothing) {
  const std::shared_ptr<Presentation> presentation = present();
  // The coroutine is still waiting on the sheet here. Destroying the sheet has to finish that
  // wait, or the caller would stay suspended for good.
  onMain([&] { sheet.reset(); });
  manual.runUntilIdle();
  // The answer is empty from the start, so it is this count that proves the caller was resumed.
  EXPECT_EQ(presentation->resumes, 1);
  EXPECT_EQ(presentation->answer, std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
