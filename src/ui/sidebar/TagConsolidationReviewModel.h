// The review of an AI tag consolidation plan: one row per proposal in the plan's order with its
// checkbox, select all or none, reset to the service's defaults, the texts the sheet shows, and the
// one answer it gives: the chosen mappings in plan order (possibly none) after Apply, nothing after
// Cancel. The Qt sheet draws it; it applies nothing itself. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/TagConsolidationService.h"

namespace quorvel {

class TagConsolidationReviewModel {
 public:
  using Plan = TagConsolidationService::TagConsolidationPlan;
  using Proposal = TagConsolidationService::TagConsolidationProposal;
  using Selection = std::vector<TagConsolidationService::MappingSelection>;
  // Resumes the presentation's caller with the answer.
  using Continuation = std::function<void(std::optional<Selection>)>;

  struct RowModel {
    Proposal proposal;
    bool isSelected = false;
    // The proposal's own default, kept for Reset to defaults.
    bool defaultSelected = false;
  };

  static constexpr std::string_view kWindowTitle = "Consolidate AI Tags";
  static constexpr std::string_view kHeading = "Review and select tag replacements";
  static constexpr std::string_view kBackupNote =
      "A safety backup will be created before applying selected mappings.";
  static constexpr std::string_view kSelectAllButton = "Select all";
  static constexpr std::string_view kSelectNoneButton = "Select none";
  static constexpr std::string_view kResetButton = "Reset to defaults";
  static constexpr std::string_view kCancelButton = "Cancel";
  static constexpr std::string_view kApplyButton = "Apply selected mappings";

  TagConsolidationReviewModel(const Plan& plan, std::string setDisplayName);

  const std::vector<RowModel>& rows() const { return rows_; }
  std::size_t numberOfRows() const { return rows_.size(); }

  // ---- Texts -------------------------------------------------------------------------------------
  // Scope: Set "<name>" + active sources only (inactive sources are excluded).
  std::string scopeText() const;
  // Found <tags> distinct AI tags and <proposals> consolidation proposals across <sources> active sources.
  std::string foundText() const;
  // Selected <rows> mappings • estimated affected items: <sum of the rows' counts>.
  std::string selectedSummaryText() const;
  // The fraction as a whole percentage, halves rounded away from zero: 0.875 gives "88%".
  static std::string confidenceText(double confidence);
  static std::string aliasesText(const std::vector<std::string>& aliases);

  // ---- Actions (each false, and nothing changed, for a row outside the rows) -----------------------
  bool setRowSelected(std::int64_t row, bool isSelected);
  void selectAllRows();
  void selectNoRows();
  void resetToDefaults();
  // The selected rows' mappings, in the rows' order.
  Selection selectedMappings() const;

  // ---- The one answer ------------------------------------------------------------------------------
  // Stores the caller's continuation; a second one while the first is pending is refused (false).
  bool begin(Continuation continuation);
  bool isPending() const { return static_cast<bool>(continuation_); }
  // Clears the pending continuation and resumes it with the answer; false, and nothing done, when
  // none is pending (before presenting and after the first finish).
  bool finish(std::optional<Selection> answer);
  bool cancel() { return finish(std::nullopt); }
  bool apply() { return finish(selectedMappings()); }

 private:
  std::vector<RowModel> rows_;
  std::string setDisplayName_;
  std::int64_t totalDistinctLLMTags_ = 0;
  std::size_t sourceCount_ = 0;
  Continuation continuation_;
};

}  // namespace quorvel
