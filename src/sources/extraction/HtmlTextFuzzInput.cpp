#include "sources/extraction/HtmlTextFuzzInput.h"

#include <cstdint>
#include <vector>

#include "core/text/TextUtils.h"
#include "sources/extraction/BackgroundHTMLExtractor.h"
#include "sources/extraction/HTMLCleanViewSegmenter.h"
#include "sources/extraction/HTMLExtractionOutput.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/extraction/TextExtractor.h"

namespace quorvel {

namespace {

std::optional<std::string> checkSegments(std::string_view text) {
  const std::vector<HTMLCleanViewBlock> blocks = HTMLCleanViewSegmenter::segment(text);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const HTMLCleanViewBlock& block = blocks[i];
    if (block.id != HTMLCleanViewSegmenter::blockId(static_cast<std::int64_t>(i) + 1))
      return "block " + std::to_string(i + 1) + " named " + block.id;
    if (block.text.empty()) return "an empty block " + block.id;
    if (trimWhitespaceAndNewlines(block.text) != block.text) return "an untrimmed block " + block.id;
    if (htmlCleanViewCharacterCount(block.text) > HTMLCleanViewSegmenter::kPieceLimit)
      return "block " + block.id + " longer than the piece limit";
  }
  if (HTMLCleanViewSegmenter::segment(text) != blocks) return "two segmentations of one text differ";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkHtmlTextInput(std::string_view input) {
  const std::optional<BackgroundHTMLExtractionCandidateSet> candidates =
      BackgroundHTMLExtractor::extractCandidates(std::string(input), "https://example.com/page");
  if (!candidates) {
    // gumbo ends its own process on some pages (an assertion): that page alone fails, as an
    // unreadable page. Any other page the parser refuses is a fault of the two ends.
    const HtmlParserProcess::Failure failure = HtmlParserProcess::shared().lastFailure();
    if (failure.kind != HtmlParserProcess::Failure::Kind::parserEnded)
      return "a page without candidates: " + failure.description;
    return checkSegments(input);
  }
  if (candidates->excludedNodeCount < 0) return "a negative count of excluded elements";
  const std::optional<HTMLExtractionOutput> output =
      TextExtractor::fullHTMLExtraction(candidates->fullCandidate, candidates->visibleCandidate,
                                        candidates->excludedNodeCount, candidates->engineVersion);
  if (output) {
    if (output->canonicalText.empty()) return "an output with empty text";
    if (output->fullText != output->canonicalText) return "a full text other than the stored text";
    if (TextExtractor::normalizeHTMLExtractionText(output->canonicalText) != output->canonicalText)
      return "a stored text that normalises again to another";
    if (auto failure = checkSegments(output->canonicalText)) return failure;
  }
  return checkSegments(input);
}

}  // namespace quorvel
