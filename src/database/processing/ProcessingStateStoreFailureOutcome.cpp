// The stored outcome of one failed stage run: a counted retry with a doubling wait, or, once the
// retries are used up, the failure mark with the stage's fallback so the item moves on. Everything
// lands in one strict savepoint, so a failed write leaves the item exactly as the claim left it.
// Also the test for the placeholder a failed micro summary leaves behind.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/diagnostics/PlatformError.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/StageFailureMutationOutcome.h"

namespace quorvel {

namespace {

using State = PipelineProcessingState;

constexpr std::string_view kErrorDomain = "StrictPipelineOrchestrator";
constexpr std::int64_t kRetryLostClaimCode = 2001;
constexpr std::int64_t kExhaustedLostClaimCode = 2002;
constexpr std::string_view kRetryLostClaimPrefix = "Failure retry lost its claimed stage for item ";
constexpr std::string_view kExhaustedLostClaimPrefix = "Exhausted fallback lost its claimed stage for item ";

constexpr std::string_view kFallbackInputsHash = "fallback-default";
constexpr std::string_view kFallbackSummary = "Could not generate summary";
constexpr std::string_view kFallbackTitle = "Could not generate title";
constexpr std::string_view kFallbackTagName = "no-tags-generated";
constexpr std::string_view kFallbackTagSource = "llm";
constexpr double kFallbackTagConfidence = 0.8;

constexpr std::string_view kPlaceholderText = "unable to create summary";
constexpr std::string_view kErrorPrefix = "error:";

// The wait before attempt n + 1: base doubled for each earlier failure, never beyond the limit. A
// product that overflows (or is not a number) takes the limit.
double retryDelaySeconds(std::int64_t attempt, double base, double limit) {
  const double exponent = static_cast<double>(std::max<std::int64_t>(attempt, 1) - 1);
  const double delay = base * std::pow(2.0, exponent);
  return delay <= limit ? delay : limit;
}

// now plus a wait in seconds, held at the ends of what a time point can carry rather than wrapping.
DbDate addingSeconds(DbDate now, double seconds) {
  using Duration = DbDate::duration;
  const double reach = std::chrono::duration<double>(Duration::max()).count() * 0.99;
  const double target = std::chrono::duration<double>(now.time_since_epoch()).count() + seconds;
  if (!(std::abs(target) < reach)) return target < 0 ? DbDate::min() : DbDate::max();
  return now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// Where an exhausted stage goes: a model stage completes with its fallback; embeddings wait again.
State exhaustionTarget(PipelineStage stage) {
  return stage == PipelineStage::embeddings ? State::pending : completionState(stage);
}

PlatformError lostClaimError(std::int64_t code, std::string_view prefix, std::int64_t itemId) {
  return PlatformError(std::string(kErrorDomain), code, std::string(prefix) + std::to_string(itemId) + ".");
}

const std::optional<Regex>& whitespaceRuns() {
  static const std::optional<Regex> regex = [] {
    try {
      return std::optional<Regex>(Regex(R"(\s+)"));
    } catch (const std::invalid_argument&) {
      return std::optional<Regex>();
    }
  }();
  return regex;
}

// Drops code points of the Unicode punctuation categories at both ends.
std::string_view trimmingPunctuation(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_ispunct(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_ispunct(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

bool ProcessingStateStore::isMicroSummaryFailurePlaceholder(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  const std::optional<Regex>& runs = whitespaceRuns();
  std::string normalized = trimWhitespaceAndNewlines(runs ? runs->replaceAll(lowered, " ") : lowered);
  if (normalized.starts_with(kErrorPrefix)) {
    normalized = trimWhitespaceAndNewlines(std::string_view(normalized).substr(kErrorPrefix.size()));
  }
  return trimmingPunctuation(normalized) == kPlaceholderText;
}

StageFailureMutationOutcome ProcessingStateStore::persistStageFailureOutcome(
    std::int64_t itemId, PipelineStage stage, std::string_view reason, FailureKind failureKind,
    std::string_view fallbackLanguage, std::int64_t maximumRetries, double retryBackoffBase,
    double retryBackoffLimit, double embeddingsExhaustedBackoff, DbDate now, std::string_view operation) {
  database_.debugAssertOnDBQueue(
      "persistStageFailureOutcome(db:itemId:stage:reason:failureKind:fallbackLanguage:maximumRetries:"
      "retryBackoffBase:retryBackoffLimit:embeddingsExhaustedBackoff:now:operation:)");
  const std::string op(operation);
  const State inProgress = inProgressState(stage);

  // The savepoint hands on only DBWriteError; a lost claim is kept here so that the caller receives
  // it with its own domain and code once the savepoint has rolled back.
  std::optional<PlatformError> lostClaim;
  const auto throwLostClaim = [&](std::int64_t code, std::string_view prefix) {
    lostClaim.emplace(lostClaimError(code, prefix, itemId));
    throw *lostClaim;
  };

  try {
    return database_.withStrictMutationSavepoint(op, [&]() -> StageFailureMutationOutcome {
      if (!compareAndSetProcessingStateThrowing(itemId, inProgress, inProgress, op + ".claim")) {
        return StageFailureMutationOutcome::noLongerInProgress();
      }
      const std::int64_t attempt = incrementRetryCountThrowing(itemId, stage, op + ".count");

      if (attempt < maximumRetries) {
        if (!compareAndSetProcessingStateThrowing(itemId, inProgress, readyState(stage),
                                                  op + ".retry-state")) {
          throwLostClaim(kRetryLostClaimCode, kRetryLostClaimPrefix);
        }
        const double delay = retryDelaySeconds(attempt, retryBackoffBase, retryBackoffLimit);
        setRetryNotBeforeThrowing(itemId, stage, addingSeconds(now, delay), op + ".retry-deadline");
        return StageFailureMutationOutcome::retryScheduled(attempt);
      }

      if (!compareAndSetProcessingStateThrowing(itemId, inProgress, exhaustionTarget(stage),
                                                op + ".terminal-state")) {
        throwLostClaim(kExhaustedLostClaimCode, kExhaustedLostClaimPrefix);
      }
      markPipelineFailureThrowing(itemId, stage, reason, failureKind, op + ".failure");

      KnowledgeStore& knowledge = database_.knowledge();
      switch (stage) {
        case PipelineStage::embeddings:
          // The count stays at the limit, so the next ordinary failure is again an exhaustion.
          setRetryNotBeforeThrowing(itemId, stage, addingSeconds(now, embeddingsExhaustedBackoff),
                                    op + ".embeddings-retry");
          return StageFailureMutationOutcome::exhausted(attempt);
        case PipelineStage::summary: {
          // The strict upsert refreshes the item's full-text row in the same language itself.
          const std::string step = op + ".summary";
          database_.withStrictMutationSavepoint(step, [&] {
            knowledge.upsertItemSummaryThrowing(itemId, fallbackLanguage, kFallbackInputsHash,
                                                kFallbackSummary, std::nullopt, step);
          });
          break;
        }
        case PipelineStage::title: {
          const std::string step = op + ".title";
          database_.withStrictMutationSavepoint(
              step, [&] { knowledge.setModelTitleThrowing(itemId, kFallbackTitle, now, step); });
          break;
        }
        case PipelineStage::tags: {
          // Only the model's tags are replaced: tags the user gave stay. An empty set would leave a
          // complete item without model tags, which the invariant repair would send back to this
          // stage again and again.
          const std::string step = op + ".tags";
          const std::vector<KnowledgeStore::TagEntry> fallback = {
              {std::string(kFallbackTagName), std::string(kFallbackTagSource), kFallbackTagConfidence}};
          database_.withStrictMutationSavepoint(
              step, [&] { knowledge.replaceLLMTagsThrowing(itemId, fallback, now, step); });
          break;
        }
      }
      clearRetryStateStrict(itemId, stage, op + ".retry-clear");
      return StageFailureMutationOutcome::exhausted(attempt);
    });
  } catch (const DBWriteError& error) {
    // The savepoint turned the lost claim into transactionFailed under its own name after rolling
    // back; a failed rollback (a longer name) is the more urgent news and passes unchanged.
    if (lostClaim && error.operation == op) throw *lostClaim;
    throw;
  }
}

}  // namespace quorvel
