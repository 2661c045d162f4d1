/*
 * Turns an exception caught during a stage run into the StageExecutionResult reported for it. The
 * checks run from the most specific cause to the least, and the first match decides: cancellation,
 * store write, local helper infrastructure, then input too large to embed. What is left becomes a
 * plain failure whose text starts with the stage's prefix.
 */
#include "pipeline/StageErrorMapping.h"

#include <array>
#include <utility>

#include "ai/online/OpenRouterClient.h"
#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/text/IcuText.h"
#include "database/DBWriteError.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

namespace {

constexpr std::string_view kTooLargeProviderCode = "20015";
constexpr std::string_view kTooLargeWithCodeReason =
    "Embedding input rejected as too large (provider code 20015)";
constexpr std::string_view kTooLargeReason = "Embedding input rejected as too large";

// What the service or its providers say when a text exceeds the model's input.
constexpr std::array<std::string_view, 7> kTooLargePhrases = {
    "input sequence",  "less than 131072", "context length", "context window",
    "maximum context", "too many tokens",  "input too long"};

// Rethrowing is how the type behind an exception_ptr is read; nothing escapes, but error must not
// be null.
bool isStoreWriteError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DBWriteError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string_view stageFailurePrefix(PipelineStage stage) {
  switch (stage) {
    case PipelineStage::embeddings:
      return "embedding error: ";
    case PipelineStage::summary:
      return "summary generation error: ";
    case PipelineStage::title:
      return "title generation error: ";
    case PipelineStage::tags:
      return "tags generation error: ";
  }
  // Reached only by a value outside the four cases above.
  return "stage error: ";
}

// Empty for a null error, for another exception type and for a refusal that doesn't clearly blame
// the input's size.
std::optional<TerminalEmbeddingInput> deterministicEmbeddingFailure(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const OpenRouterClient::OpenRouterError& failure) {
    // The code alone decides, whatever the HTTP status.
    if (failure.providerCode == kTooLargeProviderCode) {
      return TerminalEmbeddingInput{std::string(kTooLargeWithCodeReason), std::string(kTooLargeProviderCode)};
    }
    // Wording counts only for 400 and 422: a 500 that mentions "context length" stays an ordinary
    // failure.
    if (failure.status != 400 && failure.status != 422) return std::nullopt;
    std::string said = failure.message + " " + failure.body;
    if (failure.providerCode) said += " " + *failure.providerCode;
    // The phrases are lower case, so "Maximum Context" matches only after this folding.
    const std::string lowered = unicodeLowercased(said);
    for (std::string_view phrase : kTooLargePhrases) {
      if (lowered.find(phrase) != std::string::npos) {
        return TerminalEmbeddingInput{std::string(kTooLargeReason), failure.providerCode};
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

StageExecutionResult stageExecutionResultForError(const StrictPipelineOrchestrator& self, PipelineStage stage,
                                                  const std::exception_ptr& error, bool taskCancelled) {
  // Comes first so that a write error raised while the task is being cancelled still counts as
  // cancelled.
  if (taskCancelled || isCancellationError(error)) return StageExecutionResult::cancelled();
  if (isStoreWriteError(error)) return StageExecutionResult::persistenceFailed(error);
  if (StrictPipelineOrchestrator::RecoverySteps::localHelperInfrastructureError(self, error)) {
    return StageExecutionResult::infrastructureBlocked(error);
  }
  // The same refusal in the summary stage falls through to the plain failure below.
  if (stage == PipelineStage::embeddings) {
    if (std::optional<TerminalEmbeddingInput> terminal = deterministicEmbeddingFailure(error)) {
      return StageExecutionResult::terminalInvalidInput(std::move(terminal->reason),
                                                        std::move(terminal->providerCode));
    }
  }
  return StageExecutionResult::failure(std::string(stageFailurePrefix(stage)) + describeException(error));
}

}  // namespace quorvel
