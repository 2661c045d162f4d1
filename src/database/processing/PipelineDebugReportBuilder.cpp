/*
 * Assembles a diagnostic text for one item in two steps: build first gathers what it needs from
 * the item, source, processing and knowledge stores, then appends the lines in a fixed order and
 * joins them. One bulk read supplies much of the data; where it is missing or lacks a namespace,
 * path or URL, a narrower read or the item's metadata fills in. The control info feeds both the
 * failure lines and the retry section, so its absence shows in both. Ordinary dates pass through
 * formatDate, while next-attempt times stay raw seconds and pass through formatStoredSeconds.
 */
#include "database/processing/PipelineDebugReportBuilder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/ItemReadRecords.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/PipelineControlInfo.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kNone = "<none>";
// The leading space sets the mark apart from the cut text or the last listed tag.
constexpr std::string_view kEllipsis = " \u2026";
constexpr std::size_t kMaxListedTags = 15;
constexpr std::int64_t kSummaryPreviewCharacters = 180;

// Rounded, not cut, to the millisecond: a stored REAL such as 1740821401.125 arrives a few
// nanoseconds short of its millisecond after the conversion to a DbDate, and a cut would show .124.
std::string formatDate(DbDate date) {
  return formatInternetDateTimeMilliseconds(std::chrono::round<std::chrono::milliseconds>(date));
}

// Next-attempt times are kept as stored seconds: the terminal embedding marker (year 9999) lies
// beyond a DbDate and would otherwise show as the clamped end of its range. Rounded to the
// millisecond like every date of the report; values outside the years 1 to 9999 are held at those ends.
std::string formatStoredSeconds(double seconds) {
  constexpr double kFirst = -62135596800.0;   // 0001-01-01T00:00:00Z
  constexpr double kLast = 253402300799.999;  // 9999-12-31T23:59:59.999Z
  // Clamping comes before the conversion because turning a double beyond the range of int64_t into
  // an integer is undefined; a stored 1e300 becomes kLast and prints as the end of year 9999.
  const double clamped = std::clamp(seconds, kFirst, kLast);
  const auto milliseconds = static_cast<std::int64_t>(std::round(clamped * 1000.0));
  // Milliseconds in 64 bits reach far past the year 9999, so the marker 253402300799.0 becomes
  // 253402300799000 and keeps its real date.
  return formatInternetDateTimeMilliseconds(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(milliseconds)));
}

std::string formatOptionalStoredSeconds(std::optional<double> seconds) {
  return seconds ? formatStoredSeconds(*seconds) : std::string(kNone);
}

std::string_view failureKindLabel(FailureKind kind) {
  return kind == FailureKind::noContent ? "noContent" : "failed";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // The line feed goes in front of each line but the first, and an empty entry becomes the blank
  // line between two sections.
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) text.push_back('\n');
    text += lines[index];
  }
  return text;
}

// Trimmed, on one line, at most 180 user-perceived characters (a cut never splits a letter from its
// accents), with the ellipsis when something was cut.
std::string summaryPreview(std::string_view summary) {
  // Trimming first keeps line breaks at the ends from turning into spaces and using up the 180
  // characters.
  std::string text = trimWhitespaceAndNewlines(summary);
  std::replace(text.begin(), text.end(), '\n', ' ');
  const std::string_view prefix = characterPrefix(text, kSummaryPreviewCharacters);
  // prefix is a view into text, so text must stay unchanged until the result is built. Equal byte
  // lengths mean nothing was cut; a summary of 200 characters yields its first 180 and the
  // ellipsis.
  if (prefix.size() == text.size()) return text;
  return std::string(prefix) + std::string(kEllipsis);
}

std::string tagsLine(const std::vector<std::string>& names) {
  std::string line = "  tags: ";
  const std::size_t shown = std::min(names.size(), kMaxListedTags);
  for (std::size_t index = 0; index < shown; ++index) {
    if (index > 0) line += ", ";
    line += names[index];
  }
  // Exactly 15 names print without the mark; with 16, the first 15 appear and the ellipsis stands
  // for the last.
  if (names.size() > kMaxListedTags) line += kEllipsis;
  return line;
}

}  // namespace

std::string PipelineDebugReportBuilder::build(SourcesDatabase& database, std::int64_t itemId,
                                              std::string_view lang, std::int64_t transitionsLimit) {
  if (itemId < 1) return "Pipeline Debug Report: invalid item id " + std::to_string(itemId);

  const std::optional<Item> item = database.items().getItemById(itemId);
  if (!item) return "Pipeline Debug Report: item #" + std::to_string(itemId) + " not found";

  // The summary text is left out of this read because getItemSummary below fetches it together
  // with its inputs hash.
  const ItemStore::TimelineBulkInfoMap bulkInfos =
      database.items().getTimelineBulkInfo({itemId}, lang, /*includeSummaryText=*/false);
  const auto bulkEntry = bulkInfos.find(itemId);
  // bulk points into bulkInfos, which therefore has to live to the end of the method. It is null
  // when the read returned no entry for the item, so test it before each use.
  const TimelineBulkInfo* bulk = bulkEntry == bulkInfos.end() ? nullptr : &bulkEntry->second;

  // The single-value read runs only without a bulk entry; if it finds nothing either, 0 stands for
  // pending.
  const std::int64_t storedState =
      bulk ? bulk->processingState : database.processing().getProcessingState(itemId).value_or(0);
  const PipelineProcessingState state = pipelineProcessingStateFrom(storedState);
  const bool isInternal = database.sources().isSourceInternal(item->sourceId);
  // An entry without a namespace counts like no entry: the lookup by item id then answers, and if
  // that finds nothing the source line says <unknown>.
  const std::optional<std::string> sourceNamespace =
      bulk && bulk->sourceNamespace ? bulk->sourceNamespace
                                    : database.sources().getSourceNamespaceForNoteId(itemId);
  const std::optional<std::string> filepath =
      bulk && bulk->filepath ? bulk->filepath : item->metadataString("filepath");
  const std::optional<std::string> url = bulk && bulk->url ? bulk->url : item->metadataString("url");
  const std::string contentHash = database.items().getItemContentHash(itemId).value_or("<nil>");
  const std::optional<PipelineControlInfo> control = database.processing().pipelineControlInfo(itemId);
  const std::optional<DbDate> modelTitleTS = database.knowledge().getModelTitleTS(itemId);
  const std::optional<DbDate> tagsLLMTS = database.knowledge().getTagsLLMTS(itemId);
  const std::optional<KnowledgeStore::StoredSummary> summary =
      database.knowledge().getItemSummary(itemId, lang);
  const std::vector<PipelineTransition> transitions =
      database.processing().listRecentPipelineTransitions(itemId, transitionsLimit);

  std::vector<std::string> lines;
  lines.emplace_back("Pipeline Debug Report");
  lines.push_back("Item: #" + std::to_string(itemId));

  std::string source = "Source: " + sourceNamespace.value_or("<unknown>");
  if (bulk && bulk->sourceType) source += " (" + *bulk->sourceType + ")";
  if (isInternal) source += " [internal]";
  lines.push_back(std::move(source));
  if (bulk && bulk->stableUUID) lines.push_back("Stable UUID: " + *bulk->stableUUID);
  lines.push_back("Display: " + item->displayName);
  if (filepath) lines.push_back("Filepath: " + *filepath);
  if (url) lines.push_back("URL: " + *url);
  // An out-of-range stored number has already become pending here, so a stored 12 prints as
  // "pending (0)".
  lines.push_back("State: " + std::string(label(state)) + " (" + std::to_string(rawValue(state)) + ")");
  lines.push_back("Content hash: " + contentHash);
  lines.push_back("Word count: " + std::to_string(item->wordCount));
  lines.push_back("Modified: " + formatDate(item->modifiedAt));

  lines.push_back("Failure kind: " +
                  std::string(bulk && bulk->failureKind ? failureKindLabel(*bulk->failureKind) : kNone));
  const std::optional<PipelineStage> failedStage = control ? control->failureStage() : std::nullopt;
  lines.push_back("Failed stage: " + std::string(failedStage ? toString(*failedStage) : kNone));
  const std::string reason = control && control->failureReason()
                                 ? trimWhitespaceAndNewlines(*control->failureReason())
                                 : std::string();
  lines.push_back("Failure reason: " + (reason.empty() ? std::string(kNone) : reason));

  lines.emplace_back();
  lines.emplace_back("Artifacts");
  // Without a bulk entry the yes/no lines of this section all say "no".
  lines.push_back(std::string("- chunks: ") + (bulk && bulk->hasChunks ? "yes" : "no"));
  lines.push_back("- micro summary (" + std::string(lang) +
                  "): " + (bulk && bulk->hasSummary ? "yes" : "no"));
  std::string modelTitle = std::string("- model title: ") +
                           (bulk && bulk->modelTitle && !isBlank(*bulk->modelTitle) ? "yes" : "no");
  // The date comes from a separate read, so it can follow a "no" as well as a "yes"; the tags line
  // below works the same way.
  if (modelTitleTS) modelTitle += " (ts: " + formatDate(*modelTitleTS) + ")";
  lines.push_back(std::move(modelTitle));
  const bool hasTags = bulk && !bulk->tagNames.empty();
  std::string llmTags = std::string("- LLM tags: ") + (hasTags ? "yes" : "no");
  if (tagsLLMTS) llmTags += " (ts: " + formatDate(*tagsLLMTS) + ")";
  lines.push_back(std::move(llmTags));
  // hasTags implies that bulk is not null, which is what permits the dereference here.
  if (hasTags) lines.push_back(tagsLine(bulk->tagNames));
  if (summary) {
    lines.push_back("  summary inputs_hash: " + summary->inputsHash);
    lines.push_back("  summary preview: " + summaryPreview(summary->summary));
  }

  lines.emplace_back();
  lines.emplace_back("Retry / Backoff");
  if (!control) {
    lines.emplace_back("<no retry info>");
  } else {
    for (const PipelineStage stage : kPipelineStages) {
      // The raw seconds are used instead of retryNotBefore, whose clamping to DbDate would hide
      // the year 9999 of a terminal embedding failure.
      lines.push_back(
          "- " + std::string(toString(stage)) + ": " + std::to_string(control->retryCount(stage)) +
          " (notBefore: " + formatOptionalStoredSeconds(control->retryNotBeforeSeconds(stage)) + ")");
    }
  }

  lines.emplace_back();
  lines.emplace_back("Recent pipeline regressions (persisted)");
  if (transitions.empty()) lines.emplace_back(kNone);
  for (const PipelineTransition& transition : transitions) {
    // States use their log labels and the actor its stored string, so a line can be matched with
    // logs and rows: a fall from 6 to 2 reads "title_complete → embeddings_complete".
    lines.push_back("- " + formatDate(transition.timestamp) + " " + std::string(label(transition.fromState)) +
                    " \u2192 " + std::string(label(transition.toState)) +
                    " actor=" + std::string(rawValue(transition.actor)) + " reason=" + transition.reason);
  }
  return joined(lines);
}

}  // namespace quorvel
