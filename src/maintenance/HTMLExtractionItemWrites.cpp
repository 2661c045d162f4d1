// The writes of one saved-page item of the HTML extraction backfill: a folder item's content
// rewritten from a fresh extraction, and the stamps that record an attempt in the item's metadata.
// Each runs on the write queue under the Set guard and first checks that the item is still what
// was read before the slow extraction, so a concurrent writer or a Set switch wins.
#include "maintenance/DatabaseMaintenanceController.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SetManager.h"
#include "sources/extraction/TextExtractor.h"

namespace quorvel {

namespace {

using nlohmann::json;
using Outcome = DatabaseMaintenanceController::HTMLCandidateMutationOutcome;

// The cap is inclusive and ignores the item's present size: 131071 characters get past it, 131072
// do not.
constexpr std::int64_t kSanityMaxCharacters = 131072;
// A rewrite is refused as growth only when it reaches this factor and also the minimum gain below,
// so a short item may multiply many times and a long one may gain a lot of text.
constexpr std::int64_t kSanityGrowthFactor = 8;
constexpr std::int64_t kSanityMinGrowthCharacters = 32768;

constexpr std::string_view kApplyFolderOutputOperation = "htmlExtractionBackfill.applyFolderOutput";
constexpr std::string_view kRejectionMetadataOperation = "htmlExtractionBackfill.rejectionMetadata";
constexpr std::string_view kUpdateContentOperation = "htmlExtractionBackfill.updateContent";
constexpr std::string_view kUpdateMetadataOperation = "htmlExtractionBackfill.updateMetadata";

// Returns a copy, and an empty object for missing or non-object metadata, so that callers can set
// and erase keys without nlohmann throwing a type error.
json metadataObjectOf(const Item& item) {
  if (item.metadata && item.metadata->is_object()) return *item.metadata;
  return json::object();
}

// The figure at key when it is a whole number (a number written as text does not count).
std::optional<std::int64_t> integerFigure(const json& figures, std::string_view key) {
  const auto found = figures.find(key);
  // A float such as 12.0 is turned away as well, since nlohmann keeps it as a float and not as an
  // integer.
  if (found == figures.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

// Unlike integerFigure this takes either kind of number, so a stored 2 reads as 2.0.
std::optional<double> realFigure(const json& figures, std::string_view key) {
  const auto found = figures.find(key);
  if (found == figures.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

}  // namespace

// Gives the reason to refuse a rewrite, or nothing when it may go ahead. The cap is tested first,
// so an output that breaks both limits is reported as sanity_rejected_max_characters.
std::optional<std::string> DatabaseMaintenanceController::htmlRewriteSanityRejection(
    std::int64_t originalCharacters, std::int64_t outputCharacters) {
  if (outputCharacters >= kSanityMaxCharacters) return std::string("sanity_rejected_max_characters");
  // The product is taken in doubles so that a huge count cannot overflow. Empty content counts as
  // one character, which makes the bound 8 and leaves the decision to the minimum gain: from 0
  // characters, 32767 pass and 32768 are refused.
  const double grownBound = static_cast<double>(kSanityGrowthFactor) *
                            static_cast<double>(std::max<std::int64_t>(originalCharacters, 1));
  // With 4000 characters stored the bound is 32000, yet an output of 36767 passes because it gains
  // only 32767; 36768 is refused. With 100 stored, 5000 pass although that is fifty times as much.
  if (grownBound <= static_cast<double>(outputCharacters) &&
      outputCharacters - originalCharacters >= kSanityMinGrowthCharacters)
    return std::string("sanity_rejected_growth");
  return std::nullopt;
}

// Builds the metadata for an attempt that leaves the content alone: rejected, to be retried, or
// given up. It starts from the item's own metadata, so keys it does not name survive.
json DatabaseMaintenanceController::legacyHTMLExtractionMetadata(
    const Item& item, std::string_view reason, const std::optional<HTMLExtractionOutput>& output,
    std::chrono::system_clock::time_point now) {
  json metadata = metadataObjectOf(item);
  // These keys may remain from an earlier attempt and would contradict the new stamp. The retry
  // time goes too, so a caller that wants one must set it afterwards.
  for (const char* key : {"htmlExtractionSelected", "htmlExtractionCoverage", "htmlExtractionCleanChars",
                          "htmlExtractionHeadTailGuardPassed", "htmlExtractionRetryAfter"})
    metadata.erase(key);
  metadata["htmlExtracted"] = true;
  metadata["htmlExtractionVersion"] = 3;
  metadata["htmlExtractionMode"] = std::string(reason);
  metadata["htmlExtractionSelectionReason"] = std::string(reason);
  // Without an output the full count is 0, while the baseline is still measured on the item's
  // present content.
  metadata["htmlExtractionFullChars"] = output ? characterCount(output->canonicalText) : 0;
  metadata["htmlExtractionBaselineChars"] = characterCount(item.content);
  metadata["htmlExtractionEngineVersion"] =
      output ? output->diagnostics.engineVersion : kHTMLExtractionEngineVersion;
  metadata["htmlExtractionLastAttemptAt"] = secondsSince1970(now);
  return metadata;
}

// Stamps an extraction that was accepted. The retry and attempt times that
// legacyHTMLExtractionMetadata may have left are dropped first, then TextExtractor fills in the
// rest.
void DatabaseMaintenanceController::applyHTMLExtractionMetadata(
    json& metadata, const std::optional<HTMLExtractionOutput>& output) {
  // Erasing by key throws on JSON that is not an object.
  if (metadata.is_object()) {
    metadata.erase("htmlExtractionRetryAfter");
    metadata.erase("htmlExtractionLastAttemptAt");
  }
  TextExtractor::applyFullHTMLExtractionMetadata(metadata, output);
}

// Makes an output without running an extraction: the given text serves as both canonical and full
// text, and the figures come from source_metadata.fullCapture where it has them.
HTMLExtractionOutput DatabaseMaintenanceController::extractDiagnosticsFromSourceMetadata(
    const json& metadata, std::string_view fallbackContent) {
  // Stays empty when any level is missing or is not an object, so each lookup below falls back to
  // its default.
  json figures = json::object();
  if (metadata.is_object()) {
    const auto source = metadata.find("source_metadata");
    if (source != metadata.end() && source->is_object()) {
      const auto capture = source->find("fullCapture");
      if (capture != source->end() && capture->is_object()) figures = *capture;
    }
  }
  // A recorded count wins over the length of the text: with 5000 recorded and 4200 characters
  // given, both the full and the baseline figure become 5000, which agrees with the coverage of
  // 1.0.
  const std::int64_t fullChars =
      integerFigure(figures, "fullChars").value_or(characterCount(fallbackContent));

  HTMLExtractionOutput output;
  output.canonicalText = std::string(fallbackContent);
  output.fullText = std::string(fallbackContent);
  HTMLExtractionDiagnostics& diagnostics = output.diagnostics;
  diagnostics.cleanChars = 0;
  diagnostics.fullChars = fullChars;
  diagnostics.baselineChars = fullChars;
  diagnostics.coverage = 1.0;
  diagnostics.headTailGuardPassed = true;
  diagnostics.selectionReason = HTMLExtractionSelectionReason::fullCapture;
  diagnostics.engineVersion = integerFigure(figures, "engineVersion").value_or(kHTMLExtractionEngineVersion);
  diagnostics.selected = HTMLExtractionSelectedCandidate::full;
  // These three have no fallback and stay empty when the capture did not record them.
  diagnostics.visibleChars = integerFigure(figures, "visibleChars");
  diagnostics.hiddenInflationRatio = realFigure(figures, "hiddenInflationRatio");
  diagnostics.excludedNodeCount = integerFigure(figures, "excludedNodeCount");
  return output;
}

// Reads the item again and returns it only if it still matches what the extraction started from.
// Run it inside the write that relies on the answer, since the match holds only as long as nothing
// else can write.
std::optional<Item> DatabaseMaintenanceController::validatedCurrentItem(
    const HTMLExtractionBackfillCandidate& candidate, const Item& expectedItem,
    std::string_view capturedSetId) {
  if (currentSetIdentifierFromDefaults(defaults_) != capturedSetId) return std::nullopt;
  std::optional<Item> current = database_->items().getItemByIdForMutation(candidate.itemId);
  if (!current || current->isDeleted) return std::nullopt;
  // The content is compared in full, but the metadata is not: a change to metadata alone does not
  // make the item stale.
  if (current->sourceId != expectedItem.sourceId || current->content != expectedItem.content)
    return std::nullopt;
  // Still an HTML item of the Set with the same file or address, whatever its stamps say: the
  // targeted form, which a re-extraction of an item already done needs too.
  const std::vector<HTMLExtractionBackfillCandidate> still =
      database_->processing().listHTMLExtractionBackfillCandidates({candidate.itemId}, capturedSetId, 1);
  if (still.size() != 1 || still.front().sourceType != candidate.sourceType ||
      still.front().filepath != candidate.filepath || still.front().url != candidate.url)
    return std::nullopt;
  // The fresh copy is returned so that stamps build on the metadata as it is now, not on
  // expectedItem's older version.
  return current;
}

asio::awaitable<DatabaseMaintenanceController::HTMLCandidateMutationOutcome>
DatabaseMaintenanceController::applyExtractedFolderOutput(HTMLExtractionBackfillCandidate candidate,
                                                          Item expectedItem, std::string capturedSetId,
                                                          HTMLExtractionOutput output,
                                                          std::string resetReason) {
  SourcesDatabase& database = *database_;
  // The references point at this coroutine's by-value parameters, which live in its frame, so the
  // write has to be awaited here and must not outlive the call.
  auto write = database.performWrite([this, &database, &candidate, &expectedItem, &capturedSetId, &output,
                                      &resetReason]() -> Outcome {
    return SetManager::withCurrentSetIdMutationGuard(
        capturedSetId, defaults_, [] { return Outcome::stale(); },
        [&]() -> Outcome {
          // Remains the answer when validation fails and the transaction body returns early.
          Outcome outcome = Outcome::stale();
          try {
            // The check, the updates and the pipeline reset share one transaction. An immediate
            // one takes SQLite's write lock at the start, so no other connection can change the
            // item between the check and the updates.
            database.withTransaction(TransactionMode::immediate, kApplyFolderOutputOperation, [&] {
              const std::optional<Item> current =
                  validatedCurrentItem(candidate, expectedItem, capturedSetId);
              if (!current) return;
              const std::optional<std::string> rejection = htmlRewriteSanityRejection(
                  characterCount(current->content), characterCount(output.canonicalText));
              // A refused output changes the metadata only. The body then returns normally rather
              // than throwing, so that the stamp is kept.
              if (rejection) {
                const json metadata =
                    legacyHTMLExtractionMetadata(*current, *rejection, output, clock_.wallNow());
                database.items().updateItemMetadataJSONThrowing(candidate.itemId, metadata,
                                                                kRejectionMetadataOperation);
                outcome = Outcome::rejected(*rejection);
                return;
              }
              json metadata = metadataObjectOf(*current);
              applyHTMLExtractionMetadata(metadata, output);
              // Identical text still gets its content, word count and metadata written, but skips
              // the reset below, so the item is not sent through embeddings again for nothing.
              const bool contentChanged = output.canonicalText != current->content;
              database.items().updateItemContentThrowing(candidate.itemId, output.canonicalText,
                                                         wordCount(output.canonicalText),
                                                         kUpdateContentOperation);
              database.items().updateItemMetadataJSONThrowing(candidate.itemId, metadata,
                                                              kUpdateMetadataOperation);
              if (contentChanged) {
                database.processing().resetItemPipelineForStageThrowing(
                    candidate.itemId, PipelineStage::embeddings, PipelineTransitionActor::maintenance,
                    resetReason, true, true);
              }
              outcome = Outcome::updated(contentChanged);
            });
          } catch (...) {
            LogError("[Maintenance] HTML extraction write failed (item=" + std::to_string(candidate.itemId) +
                         ", error=" + describeException(std::current_exception()) + ")",
                     LogCategory::database);
            // Not the outcome variable: it may already say updated or rejected when the error
            // comes as the transaction ends. The caller sees a failed write as stale, and only the
            // log tells the two apart.
            return Outcome::stale();
          }
          return outcome;
        });
  });
  co_return co_await std::move(write);
}

// The shared path of the three stamps below. The stamp function runs inside the write, on the
// freshly validated item, and its result replaces the item's metadata.
asio::awaitable<bool> DatabaseMaintenanceController::stampHTMLMetadata(
    HTMLExtractionBackfillCandidate candidate, Item expectedItem, std::string capturedSetId,
    HTMLMetadataStamp stamp) {
  SourcesDatabase& database = *database_;
  auto write = database.performWrite([this, &database, &candidate, &expectedItem, &capturedSetId, &stamp] {
    return SetManager::withCurrentSetIdMutationGuard(
        capturedSetId, defaults_, [] { return false; },
        [&] {
          const std::optional<Item> current = validatedCurrentItem(candidate, expectedItem, capturedSetId);
          if (!current) return false;
          // Lenient: a failed write logs itself, and the item stays a candidate.
          database.items().updateItemMetadataJSON(candidate.itemId, stamp(*current));
          // True means that the item still matched and the write was tried, not that it succeeded.
          return true;
        });
  });
  co_return co_await std::move(write);
}

asio::awaitable<bool> DatabaseMaintenanceController::stampRetryableHTMLMetadata(
    HTMLExtractionBackfillCandidate candidate, Item expectedItem, std::string capturedSetId,
    std::string retryReason, std::chrono::system_clock::time_point retryAfter,
    std::chrono::system_clock::time_point now) {
  // Captured by value, because the stamp runs later, on the write queue.
  HTMLMetadataStamp stamp = [retryReason, retryAfter, now](const Item& current) {
    json metadata = legacyHTMLExtractionMetadata(current, retryReason, std::nullopt, now);
    // Has to follow legacyHTMLExtractionMetadata, which erases this key.
    metadata["htmlExtractionRetryAfter"] = secondsSince1970(retryAfter);
    return metadata;
  };
  auto write = stampHTMLMetadata(std::move(candidate), std::move(expectedItem), std::move(capturedSetId),
                                 std::move(stamp));
  co_return co_await std::move(write);
}

// Same stamp as the retryable one but with no retry time. The attempt time is read from the clock
// when the write runs, not passed in by the caller.
asio::awaitable<bool> DatabaseMaintenanceController::stampTerminalHTMLMetadata(
    HTMLExtractionBackfillCandidate candidate, Item expectedItem, std::string capturedSetId,
    std::string terminalReason) {
  HTMLMetadataStamp stamp = [this, terminalReason](const Item& current) {
    return legacyHTMLExtractionMetadata(current, terminalReason, std::nullopt, clock_.wallNow());
  };
  auto write = stampHTMLMetadata(std::move(candidate), std::move(expectedItem), std::move(capturedSetId),
                                 std::move(stamp));
  co_return co_await std::move(write);
}

// Records an extraction's figures while keeping the stored content, so neither the sanity check
// nor a pipeline reset takes part.
asio::awaitable<bool> DatabaseMaintenanceController::stampChromeHTMLMetadata(
    HTMLExtractionBackfillCandidate candidate, Item expectedItem, std::string capturedSetId,
    HTMLExtractionOutput output) {
  HTMLMetadataStamp stamp = [output = std::move(output)](const Item& current) {
    json metadata = metadataObjectOf(current);
    applyHTMLExtractionMetadata(metadata, output);
    return metadata;
  };
  auto write = stampHTMLMetadata(std::move(candidate), std::move(expectedItem), std::move(capturedSetId),
                                 std::move(stamp));
  co_return co_await std::move(write);
}

}  // namespace quorvel
