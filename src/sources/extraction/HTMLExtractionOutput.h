// What HTML text extraction produces: the two candidate texts of a parsed page, and the text chosen
// from them with the figures that record how it was chosen (also written into item metadata).
// Shared by the pipeline's HTML step, maintenance's re-extraction and the web clipper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The version of the extraction engine; it is recorded with every extracted text.
inline constexpr std::int64_t kHTMLExtractionEngineVersion = 4;

struct BackgroundHTMLExtractionCandidateSet {
  // The page's text once every non-visible element (scripts, styles, form controls, ...) is gone.
  std::optional<std::string> fullCandidate;
  // The page's text as parsed, before anything is removed.
  std::optional<std::string> visibleCandidate;
  // Elements the exclusion matched, nested ones included.
  std::int64_t excludedNodeCount = 0;
  std::int64_t engineVersion = kHTMLExtractionEngineVersion;

  bool operator==(const BackgroundHTMLExtractionCandidateSet&) const = default;
};

// Why a text was chosen. Only fullCapture is ever produced; the others are kept so that stored
// values and old metadata still read.
enum class HTMLExtractionSelectionReason {
  fullCapture,
  cleanEmpty,
  fullEmpty,
  bothEmpty,
  highCoveragePass,
  mediumCoveragePass,
  smallCoveragePass,
  highCoverageLow,
  mediumCoverageLow,
  smallCoverageLow,
  highHeadTailMissing,
  mediumHeadTailMissing,
  chatCoverageLow,
};

std::string_view toString(HTMLExtractionSelectionReason reason);
// The stored value ("full_capture").
std::string_view rawValue(HTMLExtractionSelectionReason reason);
std::optional<HTMLExtractionSelectionReason> htmlExtractionSelectionReasonFromRawValue(std::string_view raw);

enum class HTMLExtractionSelectedCandidate { clean, full };

std::string_view toString(HTMLExtractionSelectedCandidate candidate);
// "clean" or "full".
std::string_view rawValue(HTMLExtractionSelectedCandidate candidate);
std::optional<HTMLExtractionSelectedCandidate> htmlExtractionSelectedCandidateFromRawValue(
    std::string_view raw);

// Character figures count user-perceived characters.
struct HTMLExtractionDiagnostics {
  std::int64_t cleanChars = 0;
  std::int64_t fullChars = 0;
  std::int64_t baselineChars = 0;
  double coverage = 1.0;
  bool headTailGuardPassed = true;
  HTMLExtractionSelectionReason selectionReason = HTMLExtractionSelectionReason::fullCapture;
  std::int64_t engineVersion = kHTMLExtractionEngineVersion;
  HTMLExtractionSelectedCandidate selected = HTMLExtractionSelectedCandidate::full;
  // Absent when the visible text is empty.
  std::optional<std::int64_t> visibleChars;
  // fullChars / max(visibleChars, 1); absent when the visible text is empty.
  std::optional<double> hiddenInflationRatio;
  std::optional<std::int64_t> excludedNodeCount;

  bool operator==(const HTMLExtractionDiagnostics&) const = default;
};

struct HTMLExtractionOutput {
  // What callers store as the item's text.
  std::string canonicalText;
  // Always empty: no clean candidate is produced.
  std::string cleanText;
  // Equal to canonicalText.
  std::string fullText;
  HTMLExtractionDiagnostics diagnostics;

  bool operator==(const HTMLExtractionOutput&) const = default;
};

}  // namespace quorvel
