// TextExtractor's functions for saved web pages.
#include "sources/extraction/TextExtractor.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/WholeFile.h"
#include "sources/extraction/BackgroundHTMLExtractor.h"
#include "sources/extraction/ExtractedTextNormalization.h"
#include "sources/extraction/TextFileReading.h"

namespace quorvel {

namespace {

constexpr std::string_view kFailedToRead = "Failed to read HTML file: ";
constexpr std::string_view kBackgroundExtractionFailed = "Background HTML extraction failed for: ";
constexpr std::string_view kExtractionFailed = "HTML extraction failed for: ";

// These names end up in item metadata: after a rename, the old key stays in items already written
// unless it is added to kRetiredKeys.
constexpr std::string_view kExtractedKey = "htmlExtracted";
constexpr std::string_view kVersionKey = "htmlExtractionVersion";
constexpr std::string_view kEngineVersionKey = "htmlExtractionEngineVersion";
constexpr std::string_view kModeKey = "htmlExtractionMode";
constexpr std::string_view kFullCharsKey = "htmlExtractionFullChars";
constexpr std::string_view kVisibleCharsKey = "htmlExtractionVisibleChars";
constexpr std::string_view kHiddenInflationRatioKey = "htmlExtractionHiddenInflationRatio";
constexpr std::string_view kExcludedNodeCountKey = "htmlExtractionExcludedNodeCount";
// Written by earlier engines, which chose between a clean and a full text.
constexpr std::string_view kRetiredKeys[] = {
    "htmlExtractionSelected",
    "htmlExtractionCoverage",
    "htmlExtractionCleanChars",
    "htmlExtractionBaselineChars",
    "htmlExtractionHeadTailGuardPassed",
    "htmlExtractionSelectionReason",
};
constexpr std::string_view kEmptyCaptureMode = "full_capture_empty";
// Written under kVersionKey, apart from the engine version, which has its own key.
constexpr std::int64_t kMetadataVersion = 4;

// The page's folder, as the address its relative links resolve against.
std::optional<Url> folderURL(const std::filesystem::path& file) {
  std::string folder = file.parent_path().string();
  // Without the final slash, URL resolution would replace the last folder: "a.png" against
  // "/pages/saved" gives "/pages/a.png", against "/pages/saved/" it gives "/pages/saved/a.png".
  if (folder.empty() || folder.back() != '/') folder += '/';
  const std::optional<std::string> text = fileURLText(folder);
  return text ? Url::parse(*text) : std::nullopt;
}

// The file's text, without the byte-order mark some editors put first: it marks the encoding and
// is no part of the page (the parser would keep it as text).
std::optional<std::string> readUtf8File(const std::filesystem::path& file) {
  std::optional<std::string> bytes;
  try {
    // A read that throws std::system_error ends like one that returns nothing; other exceptions
    // pass through to the caller.
    bytes = readUtf8TextFile(file);
  } catch (const std::system_error&) {
  }
  if (!bytes) return std::nullopt;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // A file holding just the mark becomes an empty text, not a failed read.
  if (std::string_view(*bytes).starts_with(kByteOrderMark)) bytes->erase(0, kByteOrderMark.size());
  return bytes;
}

// Moves the blocking read off the caller's executor. The lambda owns its path, so the job depends
// on no variable of the caller.
asio::awaitable<std::optional<std::string>> readUtf8FileOnPool(std::filesystem::path file) {
  auto read = [file = std::move(file)] { return readUtf8File(file); };
  auto job = platform::runOn(platform::GlobalQueue::shared().executor(), std::move(read));
  co_return co_await std::move(job);
}

}  // namespace

// Runs in three stages: read, extract, normalise. Each has its own warning, so the log tells which
// one failed. The path is taken by value because the coroutine still needs it after the first
// suspension.
asio::awaitable<std::optional<HTMLExtractionOutput>> TextExtractor::extractHTMLOutput(
    std::filesystem::path from) {
  const std::string name = from.filename().string();
  auto reading = readUtf8FileOnPool(from);
  std::optional<std::string> html = co_await std::move(reading);
  if (!html) {
    LogWarning(std::string(kFailedToRead) + name, LogCategory::indexing);
    co_return std::nullopt;
  }

  // html is moved away here and must not be used below; from is still intact, since the read was
  // given a copy.
  auto extraction = BackgroundHTMLExtractor::extract(std::move(*html), folderURL(from));
  const std::optional<BackgroundHTMLExtractionCandidateSet> candidates = co_await std::move(extraction);
  if (!candidates) {
    LogWarning(std::string(kBackgroundExtractionFailed) + name, LogCategory::indexing);
    co_return std::nullopt;
  }

  std::optional<HTMLExtractionOutput> output =
      fullHTMLExtraction(candidates->fullCandidate, candidates->visibleCandidate,
                         candidates->excludedNodeCount, candidates->engineVersion);
  if (!output) {
    LogWarning(std::string(kExtractionFailed) + name, LogCategory::indexing);
    co_return std::nullopt;
  }

  // Refers into output, so it is used up in the log line before output is returned.
  const HTMLExtractionDiagnostics& diagnostics = output->diagnostics;
  LogDebug("HTML extraction captured full text (full=" + std::to_string(diagnostics.fullChars) +
           ", visible=" + std::to_string(diagnostics.visibleChars.value_or(0)) +
           ", excluded=" + std::to_string(diagnostics.excludedNodeCount.value_or(0)) + ") for: " + name);
  co_return output;
}

std::optional<HTMLExtractionOutput> TextExtractor::fullHTMLExtraction(
    std::optional<std::string_view> fullCandidate, std::optional<std::string_view> visibleCandidate,
    std::int64_t excludedNodeCount, std::int64_t engineVersion) {
  // Both texts are normalised before they are counted, so the figures describe the text that is
  // stored, not the raw candidate.
  std::string full = normalizeHTMLExtractionText(fullCandidate);
  if (full.empty()) return std::nullopt;
  const std::string visible = normalizeHTMLExtractionText(visibleCandidate);

  HTMLExtractionDiagnostics diagnostics;
  diagnostics.fullChars = characterCount(full);
  diagnostics.baselineChars = diagnostics.fullChars;
  diagnostics.engineVersion = engineVersion;
  diagnostics.excludedNodeCount = excludedNodeCount;
  // Without visible text, the count and the ratio stay unset instead of 0, and
  // applyFullHTMLExtractionMetadata then removes their keys.
  if (!visible.empty()) {
    const std::int64_t visibleChars = characterCount(visible);
    diagnostics.visibleChars = visibleChars;
    // 1200 full characters against 400 visible ones give 3.0; the lower bound of 1 keeps the
    // divisor from being zero.
    diagnostics.hiddenInflationRatio = static_cast<double>(diagnostics.fullChars) /
                                       static_cast<double>(std::max<std::int64_t>(visibleChars, 1));
  }

  HTMLExtractionOutput output;
  output.fullText = full;
  // The copy into fullText has to come first, because this move leaves full without its text.
  output.canonicalText = std::move(full);
  output.diagnostics = diagnostics;
  return output;
}

std::string TextExtractor::normalizeHTMLExtractionText(std::optional<std::string_view> text) {
  if (!text) return {};
  const std::string trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return {};
  return normalizeExtractedText(trimmed);
}

void TextExtractor::applyFullHTMLExtractionMetadata(nlohmann::json& metadata,
                                                    const std::optional<HTMLExtractionOutput>& output) {
  // erase with a key throws on a null JSON value, so the object must exist before the retired keys
  // are removed.
  if (metadata.is_null()) metadata = nlohmann::json::object();
  for (std::string_view key : kRetiredKeys) metadata.erase(std::string(key));

  // Takes an optional: an absent value erases the key, so a figure from an earlier extraction does
  // not survive beside the new ones.
  auto setOrRemove = [&metadata](std::string_view key, const auto& value) {
    if (value) {
      metadata[std::string(key)] = *value;
    } else {
      metadata.erase(std::string(key));
    }
  };

  // Set before output is looked at, so a page that gave no text is marked as extracted too.
  metadata[std::string(kExtractedKey)] = true;
  metadata[std::string(kVersionKey)] = kMetadataVersion;
  if (!output) {
    // With no output to take the engine version from, the current constant is recorded.
    metadata[std::string(kEngineVersionKey)] = kHTMLExtractionEngineVersion;
    metadata[std::string(kModeKey)] = kEmptyCaptureMode;
    metadata[std::string(kFullCharsKey)] = 0;
    // An earlier successful extraction may have left these figures, which would contradict the
    // count of 0.
    for (std::string_view key : {kVisibleCharsKey, kHiddenInflationRatioKey, kExcludedNodeCountKey}) {
      metadata.erase(std::string(key));
    }
    return;
  }
  const HTMLExtractionDiagnostics& diagnostics = output->diagnostics;
  metadata[std::string(kEngineVersionKey)] = diagnostics.engineVersion;
  // fullHTMLExtraction does not assign selectionReason, so for its outputs this is the initial
  // value from HTMLExtractionDiagnostics.
  metadata[std::string(kModeKey)] = rawValue(diagnostics.selectionReason);
  metadata[std::string(kFullCharsKey)] = diagnostics.fullChars;
  setOrRemove(kVisibleCharsKey, diagnostics.visibleChars);
  setOrRemove(kHiddenInflationRatioKey, diagnostics.hiddenInflationRatio);
  setOrRemove(kExcludedNodeCountKey, diagnostics.excludedNodeCount);
}

}  // namespace quorvel
