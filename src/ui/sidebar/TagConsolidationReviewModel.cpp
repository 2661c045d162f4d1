/*
 * Copies the plan's proposals into rows at construction, so checkbox changes touch this model's
 * own copies and not the caller's plan. The summary text and the chosen mappings are worked out
 * from the rows on each call, which leaves no running total to keep in step. The answer travels
 * separately: begin stores a continuation, and finish takes it out and calls it, after which begin
 * accepts a new one.
 */
#include "ui/sidebar/TagConsolidationReviewModel.h"

#include <cmath>
#include <utility>

namespace quorvel {

TagConsolidationReviewModel::TagConsolidationReviewModel(const Plan& plan, std::string setDisplayName)
    : setDisplayName_(std::move(setDisplayName)),
      totalDistinctLLMTags_(plan.totalDistinctLLMTags),
      sourceCount_(plan.sourceNamespaces.size()) {
  rows_.reserve(plan.proposals.size());
  for (const Proposal& proposal : plan.proposals) {
    // Both flags start from the proposal's default. Later changes write the first one alone, which
    // is what lets resetToDefaults restore the second.
    rows_.push_back(RowModel{proposal, proposal.isDefaultSelected, proposal.isDefaultSelected});
  }
}

std::string TagConsolidationReviewModel::scopeText() const {
  return "Scope: Set \"" + setDisplayName_ + "\" + active sources only (inactive sources are excluded).";
}

std::string TagConsolidationReviewModel::foundText() const {
  return "Found " + std::to_string(totalDistinctLLMTags_) + " distinct AI tags and " +
         std::to_string(rows_.size()) + " consolidation proposals across " + std::to_string(sourceCount_) +
         " active sources.";
}

std::string TagConsolidationReviewModel::selectedSummaryText() const {
  std::size_t selected = 0;
  std::int64_t affected = 0;
  // Counts add up as they are: an item touched by two selected proposals counts twice.
  for (const RowModel& row : rows_) {
    if (!row.isSelected) continue;
    ++selected;
    affected += row.proposal.affectedItemCount;
  }
  return "Selected " + std::to_string(selected) +
         " mappings \u2022 estimated affected items: " + std::to_string(affected);
}

std::string TagConsolidationReviewModel::confidenceText(double confidence) {
  // std::llround rounds halves away from zero; integers print in ASCII digits whatever the locale.
  return std::to_string(std::llround(confidence * 100)) + "%";
}

std::string TagConsolidationReviewModel::aliasesText(const std::vector<std::string>& aliases) {
  std::string text;
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    if (i > 0) text += ", ";
    text += aliases[i];
  }
  return text;
}

bool TagConsolidationReviewModel::setRowSelected(std::int64_t row, bool isSelected) {
  // With three rows, 0 to 2 are accepted, while -1 and 3 return false.
  if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return false;
  rows_[static_cast<std::size_t>(row)].isSelected = isSelected;
  return true;
}

void TagConsolidationReviewModel::selectAllRows() {
  for (RowModel& row : rows_) row.isSelected = true;
}

void TagConsolidationReviewModel::selectNoRows() {
  for (RowModel& row : rows_) row.isSelected = false;
}

void TagConsolidationReviewModel::resetToDefaults() {
  for (RowModel& row : rows_) row.isSelected = row.defaultSelected;
}

TagConsolidationReviewModel::Selection TagConsolidationReviewModel::selectedMappings() const {
  Selection mappings;
  for (const RowModel& row : rows_) {
    if (row.isSelected) mappings.push_back({row.proposal.canonicalTag, row.proposal.aliases});
  }
  return mappings;
}

bool TagConsolidationReviewModel::begin(Continuation continuation) {
  // An empty function is refused as well, because isPending reads the stored function itself and
  // could not tell it from no continuation.
  if (continuation_ || !continuation) return false;
  continuation_ = std::move(continuation);
  return true;
}

bool TagConsolidationReviewModel::finish(std::optional<Selection> answer) {
  if (!continuation_) return false;
  // The member is emptied before the call, so the continuation may call begin again, and a nested
  // finish returns false instead of resuming twice. No member is touched after the call.
  Continuation resume = std::exchange(continuation_, nullptr);
  resume(std::move(answer));
  return true;
}

}  // namespace quorvel
