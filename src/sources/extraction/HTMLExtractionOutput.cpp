/*
 * Converts the selection reason and the selected candidate to text and back. Reasons go through
 * one table that holds the enumerator's name beside its stored form, so writing and reading use
 * the same rows; the two candidates are spelled out in code. Unknown text reads back as nothing,
 * while writing falls back to a default.
 */
#include "sources/extraction/HTMLExtractionOutput.h"

#include <array>

namespace quorvel {

namespace {

struct ReasonName {
  HTMLExtractionSelectionReason reason;
  std::string_view caseName;
  std::string_view raw;
};

// The size is fixed: one row more than 13 does not compile, and an enumerator without a row would
// be written under the first row's names.
constexpr std::array<ReasonName, 13> kReasons = {{
    {HTMLExtractionSelectionReason::fullCapture, "fullCapture", "full_capture"},
    {HTMLExtractionSelectionReason::cleanEmpty, "cleanEmpty", "clean_empty"},
    {HTMLExtractionSelectionReason::fullEmpty, "fullEmpty", "full_empty"},
    {HTMLExtractionSelectionReason::bothEmpty, "bothEmpty", "both_empty"},
    {HTMLExtractionSelectionReason::highCoveragePass, "highCoveragePass", "high_coverage_pass"},
    {HTMLExtractionSelectionReason::mediumCoveragePass, "mediumCoveragePass", "medium_coverage_pass"},
    {HTMLExtractionSelectionReason::smallCoveragePass, "smallCoveragePass", "small_coverage_pass"},
    {HTMLExtractionSelectionReason::highCoverageLow, "highCoverageLow", "high_coverage_low"},
    {HTMLExtractionSelectionReason::mediumCoverageLow, "mediumCoverageLow", "medium_coverage_low"},
    {HTMLExtractionSelectionReason::smallCoverageLow, "smallCoverageLow", "small_coverage_low"},
    {HTMLExtractionSelectionReason::highHeadTailMissing, "highHeadTailMissing", "high_head_tail_missing"},
    {HTMLExtractionSelectionReason::mediumHeadTailMissing, "mediumHeadTailMissing",
     "medium_head_tail_missing"},
    {HTMLExtractionSelectionReason::chatCoverageLow, "chatCoverageLow", "chat_coverage_low"},
}};

// A value without a row gets the first one, so the fullCapture row has to stay at the front.
const ReasonName& entryFor(HTMLExtractionSelectionReason reason) {
  for (const ReasonName& entry : kReasons) {
    if (entry.reason == reason) return entry;
  }
  return kReasons.front();
}

}  // namespace

std::string_view toString(HTMLExtractionSelectionReason reason) { return entryFor(reason).caseName; }

std::string_view rawValue(HTMLExtractionSelectionReason reason) { return entryFor(reason).raw; }

// The match is exact and on the stored form: "full_capture" gives fullCapture, while "fullCapture"
// or "FULL_CAPTURE" gives nothing.
std::optional<HTMLExtractionSelectionReason> htmlExtractionSelectionReasonFromRawValue(std::string_view raw) {
  for (const ReasonName& entry : kReasons) {
    if (entry.raw == raw) return entry.reason;
  }
  return std::nullopt;
}

std::string_view toString(HTMLExtractionSelectedCandidate candidate) { return rawValue(candidate); }

std::string_view rawValue(HTMLExtractionSelectedCandidate candidate) {
  return candidate == HTMLExtractionSelectedCandidate::clean ? "clean" : "full";
}

std::optional<HTMLExtractionSelectedCandidate> htmlExtractionSelectedCandidateFromRawValue(
    std::string_view raw) {
  if (raw == "clean") return HTMLExtractionSelectedCandidate::clean;
  if (raw == "full") return HTMLExtractionSelectedCandidate::full;
  return std::nullopt;
}

}  // namespace quorvel
