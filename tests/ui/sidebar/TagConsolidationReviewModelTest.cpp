// The tag consolidation review's model: rows from the plan, the texts, the selection actions and
// the one answer of Apply or Cancel.
#include "ui/sidebar/TagConsolidationReviewModel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/TagConsolidationProposals.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Model = TagConsolidationReviewModel;
using Mapping = TagConsolidationService::MappingSelection;

using testing_support::consolidationProposal;

// Builds a review model from a plan of three proposals and checks its texts, ticks and final
// answer. The plan's order, counts (3, 4, 5) and default ticks (on, off, on) are the basis of most
// expected numbers here. A model answers through the callback given to begin, so begin has to come
// before apply or cancel, and the first of those two to run uses the callback up. Editing a count
// or a default tick changes the expected summaries in several tests.
Model::Plan threeProposals() {
  return testing_support::consolidationPlan(
      {consolidationProposal("Machine Learning", {"ML", "machine-learning"}, 3, true),
       consolidationProposal("Rust", {"rust-lang"}, 4, false),
       consolidationProposal("Python", {"python3", "py"}, 5, true)},
      {"folder:/a", "mail:b"});
}

TEST(TagConsolidationReviewModelTest, ShowsThePlanInItsOrderWithItsTexts) {
  const Model model(threeProposals(), "Work");
  ASSERT_EQ(model.numberOfRows(), 3u);
  EXPECT_EQ(model.rows()[1].proposal.canonicalTag, "Rust");
  EXPECT_FALSE(model.rows()[1].isSelected);
  EXPECT_TRUE(model.rows()[2].defaultSelected);
  EXPECT_EQ(model.scopeText(), "Scope: Set \"Work\" + active sources only (inactive sources are excluded).");
  EXPECT_EQ(model.foundText(),
            "Found 12 distinct AI tags and 3 consolidation proposals across 2 active sources.");
  // Machine Learning's 3 plus Python's 5 make 8; Rust's 4 stays out because its row starts
  // unticked.
  EXPECT_EQ(model.selectedSummaryText(), "Selected 2 mappings \u2022 estimated affected items: 8");
  EXPECT_EQ(Model::aliasesText({"ML", "machine-learning"}), "ML, machine-learning");
  EXPECT_EQ(Model::aliasesText({}), "");
}

TEST(TagConsolidationReviewModelTest, ConfidenceIsAWholePercentageWithHalvesRoundedUp) {
  struct Case {
    double confidence;
    const char* text;
  };
  // 0.875 and 0.125 are exact in binary, so 87.5 and 12.5 are true halves. The second one matters:
  // rounding halves to even would give 12, not 13.
  const Case cases[] = {{0.875, "88%"}, {0.9, "90%"}, {1.0, "100%"},
                        {0.125, "13%"}, {0.0, "0%"},  {0.004, "0%"}};
  for (const Case& c : cases) EXPECT_EQ(Model::confidenceText(c.confidence), c.text) << c.confidence;
}

TEST(TagConsolidationReviewModelTest, SelectionActionsAndResetToDefaults) {
  Model model(threeProposals(), "Work");
  model.selectNoRows();
  EXPECT_EQ(model.selectedSummaryText(), "Selected 0 mappings \u2022 estimated affected items: 0");
  // Ticked from the bottom up, and the total still comes to 5 + 3 = 8.
  EXPECT_TRUE(model.setRowSelected(2, true));
  EXPECT_TRUE(model.setRowSelected(0, true));
  EXPECT_EQ(model.selectedSummaryText(), "Selected 2 mappings \u2022 estimated affected items: 8");
  // With three rows the valid indexes are 0 to 2, so 3 is the first one past the end. A refused
  // index is reported by the return value.
  EXPECT_FALSE(model.setRowSelected(3, true));
  EXPECT_FALSE(model.setRowSelected(-1, true));
  model.selectAllRows();
  EXPECT_EQ(model.selectedSummaryText(), "Selected 3 mappings \u2022 estimated affected items: 12");
  // After this the ticks are off, on, on, so the reset has to turn row 0 back on and row 1 off to
  // reach the defaults.
  model.setRowSelected(0, false);
  model.resetToDefaults();
  std::vector<bool> selected;
  for (const Model::RowModel& row : model.rows()) selected.push_back(row.isSelected);
  EXPECT_EQ(selected, (std::vector<bool>{true, false, true}));
}

TEST(TagConsolidationReviewModelTest, AnswersOnceWithTheMappingsInPlanOrderOrNothing) {
  Model model(threeProposals(), "Work");
  std::vector<std::optional<Model::Selection>> answers;
  // One recorder serves all three models below, so the expected size of answers grows from 1 to 3.
  auto record = [&](std::optional<Model::Selection> answer) { answers.push_back(std::move(answer)); };

  EXPECT_FALSE(model.apply()) << "nothing is pending before the sheet is presented";
  ASSERT_TRUE(model.begin(record));
  EXPECT_FALSE(model.begin(record)) << "only one continuation is ever stored";
  model.selectNoRows();
  // Row 2 is ticked before row 0, yet the answer must list Machine Learning first: plan order
  // counts, not click order.
  model.setRowSelected(2, true);
  model.setRowSelected(0, true);
  EXPECT_TRUE(model.apply());
  EXPECT_FALSE(model.cancel()) << "a second finish does nothing";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (Model::Selection{Mapping{"Machine Learning", {"ML", "machine-learning"}},
                                          Mapping{"Python", {"python3", "py"}}}));

  Model cancelled(threeProposals(), "Work");
  ASSERT_TRUE(cancelled.begin(record));
  EXPECT_TRUE(cancelled.cancel());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::nullopt) << "Cancel answers nothing even with rows ticked";

  Model none(threeProposals(), "Work");
  ASSERT_TRUE(none.begin(record));
  none.selectNoRows();
  EXPECT_TRUE(none.apply());
  ASSERT_EQ(answers.size(), 3u);
  // The optional holds an empty list here, which differs from the nullopt that Cancel gives. A
  // caller can tell "apply nothing" from "stop".
  EXPECT_EQ(answers[2], Model::Selection{}) << "Apply with none ticked answers an empty list";
}

TEST(TagConsolidationReviewModelTest, APlanWithoutProposalsShowsNothingSelected) {
  Model::Plan plan;
  // One source gives "1 active sources": the wording has no singular form.
  plan.sourceNamespaces = {"x"};
  const Model model(plan, "Personal");
  EXPECT_EQ(model.numberOfRows(), 0u);
  EXPECT_EQ(model.selectedSummaryText(), "Selected 0 mappings \u2022 estimated affected items: 0");
  EXPECT_EQ(model.foundText(),
            "Found 0 distinct AI tags and 0 consolidation proposals across 1 active sources.");
  EXPECT_EQ(model.selectedMappings(), Model::Selection{});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
