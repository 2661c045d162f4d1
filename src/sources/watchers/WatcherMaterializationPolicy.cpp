/*
 * Maps one extraction outcome to a write decision in a single switch that keeps no state between
 * calls. Content and placeholder outcomes become an upsert when their text is not blank or the
 * source may store blank text, and a no-op with a fixed reason otherwise. The remaining kinds hand
 * on the reason the extraction gave.
 */
#include "sources/watchers/WatcherMaterializationPolicy.h"

#include <string>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

constexpr std::string_view kContentReason = "content";
constexpr std::string_view kEmptyContentNoOp = "empty_content_noop";
constexpr std::string_view kPlaceholderEmptyNoOp = "placeholder_empty_noop";

}  // namespace

// Both values are compared exactly: "MD" or ".md" does not match, so a blank note passed that way
// ends as a no-op.
bool WatcherMaterializationPolicy::allowsEmptyContent(std::string_view sourceType,
                                                      std::string_view fileExtension) {
  return sourceType == "obsidian" && fileExtension == "md";
}

MaterializationDecision WatcherMaterializationPolicy::decideFilesystemMaterialization(
    std::string_view sourceType, std::string_view fileExtension, const ExtractionOutcome& extractionOutcome) {
  const bool storesBlank = allowsEmptyContent(sourceType, fileExtension);
  switch (extractionOutcome.kind) {
    case ExtractionOutcome::Kind::content:
      if (storesBlank || !isBlank(extractionOutcome.text)) {
        return MaterializationDecision::upsert(extractionOutcome.text, std::string(kContentReason));
      }
      return MaterializationDecision::noOp(std::string(kEmptyContentNoOp));
    case ExtractionOutcome::Kind::placeholder:
      // Unlike content, a stored placeholder keeps the extraction's own reason; only the blank
      // case gets a fixed one.
      if (storesBlank || !isBlank(extractionOutcome.text)) {
        return MaterializationDecision::upsert(extractionOutcome.text, extractionOutcome.reason);
      }
      return MaterializationDecision::noOp(std::string(kPlaceholderEmptyNoOp));
    case ExtractionOutcome::Kind::preserveExisting:
      return MaterializationDecision::preserveExisting(extractionOutcome.reason);
    case ExtractionOutcome::Kind::skip:
    case ExtractionOutcome::Kind::readFailed:
      return MaterializationDecision::noOp(extractionOutcome.reason);
  }
  // Reached only if kind holds a value outside the enumerators handled above.
  return MaterializationDecision::noOp(extractionOutcome.reason);
}

}  // namespace quorvel
