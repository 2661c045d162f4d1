/*
 * Decides whether an item has no text to work with and, if so, which disposition closes it. Small
 * readers of the content and the metadata feed the predicates, and
 * noContentDispositionForBookkeeping combines these into one answer from the item, its state, its
 * retry count and whether it has chunks. finalizeNoContentInTransaction asks that same question
 * again on freshly read evidence before it writes, so a caller's earlier answer is only a
 * proposal. An empty result means that nothing is to be finalized now. Placeholders generally mean
 * that extraction is still pending, so most of them hold an item open until its retries run out.
 */
#include "pipeline/PipelinePredicateSteps.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/net/YouTubeMetadata.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ExtractionPlaceholders.h"
#include "database/processing/ProcessingStateStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"

namespace quorvel {

using PredicateSteps = StrictPipelineOrchestrator::PredicateSteps;
using State = PipelineOrchestratorState;

namespace {

using ContentSource = YouTubeMetadata::ContentSource;

// Taken by position, so the assertion stops the build if the shared list is reordered; the image
// branch would otherwise wait on the wrong placeholder.
constexpr std::string_view kOCRPlaceholder = kExtractionPlaceholders[0];
static_assert(kOCRPlaceholder == "[Image - OCR pending]");
constexpr std::string_view kHTMLPlaceholderPrefix = "[HTML";
constexpr std::string_view kYouTubePlaceholderPrefix = "[YouTube";
constexpr std::string_view kMailSuffix = ".emlx";

// Entries are lower case and have no dot, as lowercasedPathExtension returns them.
constexpr std::array<std::string_view, 4> kHTMLExtensions = {"html", "htm", "xhtml", "mhtml"};
constexpr std::array<std::string_view, 10> kImageExtensions = {"png",  "jpg", "jpeg", "gif",  "bmp",
                                                               "tiff", "tif", "heic", "heif", "webp"};

// Stops at the first letter, combining mark or number of any script: "--- 7" is true at the 7,
// while "--- !" and an empty text are false.
bool hasLetterMarkOrDigit(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    // Ill-formed bytes (negative) are no letter of any script.
    if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) return true;
  }
  return false;
}

// The text after the last dot of the path's last component (trailing slashes ignored), lower-cased;
// empty when that component has no dot.
std::string lowercasedPathExtension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Cutting at the slash first keeps a dot in a folder name out of the search: "/a.b/readme" has
  // no extension, and "/a.b/Photo.JPG/" gives "jpg".
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  const std::size_t dot = path.rfind('.');
  // A leading dot counts as well, so a file named just ".png" has the extension "png". A name that
  // ends in a dot gives an empty extension, which is in neither list.
  if (dot == std::string_view::npos) return {};
  return asciiLowercased(path.substr(dot + 1));
}

template <std::size_t N>
bool hasFileExtensionAmong(const Item& item, const std::array<std::string_view, N>& extensions) {
  const std::optional<std::string> filepath = item.metadataString("filepath");
  if (!filepath || filepath->empty()) return false;
  const std::string extension = lowercasedPathExtension(*filepath);
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// The metadata's "source_metadata" object, or none.
const nlohmann::json* sourceMetadataOf(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return nullptr;
  const auto found = metadata.find("source_metadata");
  // The pointer leads into the caller's metadata and is good only while that object lives
  // unchanged.
  return found != metadata.end() && found->is_object() ? &*found : nullptr;
}

// Only a JSON true counts, not 1 or "true". The type is tested before get<bool>(), which throws on
// any other type.
bool isTrueFlag(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool hasNonEmptySegments(const nlohmann::json& object) {
  if (!object.is_object()) return false;
  const auto found = object.find("transcriptSegments");
  return found != object.end() && found->is_array() && !found->empty();
}

// At the top level of the metadata or in its "source_metadata".
bool hasTranscriptSegments(const nlohmann::json& metadata) {
  const nlohmann::json* nested = sourceMetadataOf(metadata);
  return hasNonEmptySegments(metadata) || (nested && hasNonEmptySegments(*nested));
}

bool isTranscriptMissing(const nlohmann::json& metadata) {
  const nlohmann::json* nested = sourceMetadataOf(metadata);
  return isTrueFlag(metadata, "transcriptMissing") || (nested && isTrueFlag(*nested, "transcriptMissing"));
}

bool isYouTubeItem(const Item& item) { return item.metadata && YouTubeMetadata::isYouTube(*item.metadata); }

// The caller must have established that this is a YouTube item, because the metadata is
// dereferenced unchecked. A video known to have no transcript is finished at once, whatever its
// retry count; one that is merely late is finished when the count reaches the limit. With a limit
// of 10, 9 retries leave it open and 10 finish it, with true passed to show that the limit
// decided.
std::optional<NoContentDisposition> classifyYouTube(const Item& item, std::int64_t retries,
                                                    std::int64_t limit) {
  const nlohmann::json& metadata = *item.metadata;
  const bool marker = item.content == PredicateSteps::kYouTubeTranscriptUnavailable;
  const bool knownUnavailable = marker || isTranscriptMissing(metadata) ||
                                YouTubeMetadata::effectiveContentSource(metadata) == ContentSource::none;
  // A video placeholder is no text either: a video waiting for its transcript under one must still
  // be finished once its waits run out, not deferred for ever.
  const bool noText = item.content.starts_with(kYouTubePlaceholderPrefix) ||
                      PredicateSteps::isGenuinelyContentlessValue(item.content);
  if (!noText || !PredicateSteps::isYouTubeItemWithoutTranscript(item)) return std::nullopt;
  if (knownUnavailable) return NoContentDisposition::transcriptUnavailable(false);
  if (retries < limit) return std::nullopt;
  return NoContentDisposition::transcriptUnavailable(true);
}

}  // namespace

// ---- Content predicates -------------------------------------------------------------------------

bool PredicateSteps::isGenuinelyContentlessValue(std::string_view text) {
  // A placeholder such as "[Image - OCR pending]" contains letters and so is not contentless;
  // callers have to test for placeholders separately.
  return !hasLetterMarkOrDigit(text);
}

bool PredicateSteps::isPlaceholderContentValue(std::string_view text) {
  // The video placeholder is one of the texts with this beginning.
  if (text.starts_with(kYouTubePlaceholderPrefix)) return true;
  // The whole text must equal a list entry, so a document that merely quotes a placeholder is
  // still content.
  return std::find(kExtractionPlaceholders.begin(), kExtractionPlaceholders.end(), text) !=
         kExtractionPlaceholders.end();
}

bool PredicateSteps::isHTMLPlaceholder(std::string_view text) {
  return text.starts_with(kHTMLPlaceholderPrefix) &&
         std::find(kExtractionPlaceholders.begin(), kExtractionPlaceholders.end(), text) !=
             kExtractionPlaceholders.end();
}

bool PredicateSteps::isLikelyHTMLItem(const Item& item) {
  return hasFileExtensionAmong(item, kHTMLExtensions);
}

bool PredicateSteps::isLikelyImageItem(const Item& item) {
  return hasFileExtensionAmong(item, kImageExtensions);
}

// Looks at the end of the whole path, so "12.partial.emlx" is mail too. Unlike the extension
// helper, it does not skip a trailing slash.
bool PredicateSteps::isLikelyMailItem(const Item& item) {
  const std::optional<std::string> filepath = item.metadataString("filepath");
  return filepath && !filepath->empty() && asciiLowercased(*filepath).ends_with(kMailSuffix);
}

// Stored segments outweigh every other sign, even a flag that says the transcript is missing.
// Without segments, a video escapes this predicate only when its effective source is the
// description.
bool PredicateSteps::isYouTubeItemWithoutTranscript(const Item& item) {
  if (!isYouTubeItem(item)) return false;
  const nlohmann::json& metadata = *item.metadata;
  if (hasTranscriptSegments(metadata)) return false;
  if (item.content == kYouTubeTranscriptUnavailable) return true;
  if (isTranscriptMissing(metadata)) return true;
  return YouTubeMetadata::effectiveContentSource(metadata) != ContentSource::description;
}

bool PredicateSteps::isYouTubeAwaitingTranscript(const Item& item) {
  if (!isPlaceholderContentValue(item.content) && !isBlank(item.content)) return false;
  if (!isYouTubeItem(item)) return false;
  const nlohmann::json& metadata = *item.metadata;
  const std::optional<ContentSource> source = YouTubeMetadata::contentSource(metadata);
  // A video with no recorded source passes this test and goes on to count as waiting; only a
  // description or an explicit none ends the wait here.
  if (source == ContentSource::description || source == ContentSource::none) return false;
  return !hasTranscriptSegments(metadata) && !isTranscriptMissing(metadata);
}

// Does not ask whether the item is a YouTube one, nor whether segments exist. The content marker
// alone is enough, even for an item without metadata.
bool PredicateSteps::isYouTubeTranscriptUnavailable(const Item& item) {
  if (item.content == kYouTubeTranscriptUnavailable) return true;
  if (!item.metadata) return false;
  const nlohmann::json& metadata = *item.metadata;
  if (YouTubeMetadata::contentSource(metadata) == ContentSource::none) return true;
  if (isTrueFlag(metadata, "transcriptMissing")) return true;
  const nlohmann::json* nested = sourceMetadataOf(metadata);
  return nested && isTrueFlag(*nested, "transcriptMissing");
}

std::string PredicateSteps::path(const Item& item) {
  // Only a missing path falls back to the display name; an empty string in the metadata would be
  // returned as it is.
  std::optional<std::string> filepath = item.metadataString("filepath");
  return filepath ? std::move(*filepath) : item.displayName;
}

// ---- Classification -----------------------------------------------------------------------------

std::optional<NoContentDisposition> PredicateSteps::noContentDispositionForBookkeeping(
    const NoContentEvidenceSnapshot& evidence, std::int64_t maximumEmbeddingRetries) {
  return noContentDispositionForBookkeeping(evidence.item, evidence.processingState,
                                            evidence.embeddingRetryCount, evidence.hasChunks,
                                            maximumEmbeddingRetries);
}

// The kinds are tried in a fixed order, and the first that matches gives the final answer: an
// image that yields nothing is never judged by the generic rule at the end.
std::optional<NoContentDisposition> PredicateSteps::noContentDispositionForBookkeeping(
    const Item& item, PipelineProcessingState processingState, std::int64_t embeddingRetryCount,
    bool hasChunks, std::int64_t maximumEmbeddingRetries) {
  // Chunks prove that there was text, and a later state means the item has moved on. The
  // comparison is strict, so an item exactly at embeddingsComplete can still be classified.
  if (hasChunks || rawValue(processingState) > rawValue(PipelineProcessingState::embeddingsComplete)) {
    return std::nullopt;
  }
  if (isYouTubeItem(item)) return classifyYouTube(item, embeddingRetryCount, maximumEmbeddingRetries);

  const bool contentless = isGenuinelyContentlessValue(item.content);
  if (isLikelyImageItem(item)) {
    const bool exhausted = embeddingRetryCount >= maximumEmbeddingRetries;
    // The placeholder means that no OCR result has been stored yet, so only spent retries close
    // the image: with a maximum of 10, 9 give nothing and 10 give imageWithoutText(true). Content
    // that is there but has no letters or digits, such as "---", closes it below the maximum too,
    // with false.
    if (item.content == kOCRPlaceholder) {
      return exhausted ? std::optional(NoContentDisposition::imageWithoutText(true)) : std::nullopt;
    }
    return contentless ? std::optional(NoContentDisposition::imageWithoutText(exhausted)) : std::nullopt;
  }
  if (isLikelyHTMLItem(item)) {
    // HTML compares the same retry count with a limit of its own, so the maximum passed in has no
    // effect on this branch.
    const bool exhausted = embeddingRetryCount >= kHTMLExtractionRetryLimit;
    if (isHTMLPlaceholder(item.content)) {
      return exhausted ? std::optional(NoContentDisposition::htmlWithoutText(true)) : std::nullopt;
    }
    return contentless ? std::optional(NoContentDisposition::htmlWithoutText(exhausted)) : std::nullopt;
  }
  if (isLikelyMailItem(item)) {
    return contentless ? std::optional(NoContentDisposition::mailWithoutText()) : std::nullopt;
  }
  // No retry limit applies here: an item of no special kind stays open for as long as it holds a
  // placeholder.
  if (isPlaceholderContentValue(item.content)) return std::nullopt;
  return contentless ? std::optional(NoContentDisposition::genericWithoutText()) : std::nullopt;
}

std::optional<NoContentFinalizationResult> PredicateSteps::finalizeNoContentInTransaction(
    SourcesDatabase& db, const NoContentFinalizationRequest& request, std::int64_t maximumEmbeddingRetries,
    std::string_view languageCode, const SourceRunToken& runToken) {
  ProcessingStateStore& processing = db.processing();
  // Read inside the transaction: a stage that claimed the item since the caller looked wins.
  std::optional<NoContentEvidenceSnapshot> evidence =
      processing.noContentEvidenceForMutationStrict(request.itemId);
  if (!evidence) return std::nullopt;
  const std::optional<NoContentDisposition> disposition =
      noContentDispositionForBookkeeping(*evidence, maximumEmbeddingRetries);
  // The item may have changed kind since the request was made. If the caller expected an image and
  // the fresh evidence now says mail, nothing is written and the result is empty.
  if (!disposition || disposition->family() != request.expectedFamily) return std::nullopt;

  processing.applyNoContentBookkeepingStrict(
      request.itemId, languageCode, disposition->inputsHash(), disposition->summary(), disposition->title(),
      disposition->tags(), evidence->processingState, disposition->failureStage(), disposition->recordAsOCR(),
      disposition->reason(), db.clock().wallNow());
  // The item is handed back as it was read before the bookkeeping, so it does not reflect what was
  // just written.
  return NoContentFinalizationResult{std::move(evidence->item), *disposition, runToken};
}

// ---- On the orchestrator's queue ----------------------------------------------------------------

void PredicateSteps::pruneLoggedFallbacksIfNeeded(StrictPipelineOrchestrator& self, Date now,
                                                  std::string_view reason, bool force) {
  State& s = self.state();
  // Either limit is enough: a day since the last reset, or 50,000 entries. In a new state the last
  // reset is the epoch, so the first call with a present-day date is due; it finds the set empty,
  // logs nothing and starts the interval.
  const bool due = now - s.loggedFallbacksLastResetAt >= State::loggedFallbacksResetInterval ||
                   static_cast<std::int64_t>(s.loggedFallbacks.size()) >= State::loggedFallbacksMaxEntries;
  if (!force && !due) return;
  if (!s.loggedFallbacks.empty()) {
    LogInfo("StrictPipelineOrchestrator: clearing loggedFallbacks (" + std::string(reason) +
                ") [count=" + std::to_string(s.loggedFallbacks.size()) + "]",
            LogCategory::scheduler);
  }
  s.loggedFallbacks.clear();
  s.loggedFallbacksLastResetAt = now;
}

asio::awaitable<ProcessingStateCounts> PredicateSteps::processingStateCountsSnapshot(
    StrictPipelineOrchestrator& self) {
  co_return co_await CoreSteps::uiRead(
      self, [](SourcesDatabase& db) { return db.processing().processingStateCounts(); });
}

}  // namespace quorvel
