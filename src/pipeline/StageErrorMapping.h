// How an error that reaches a stage runner becomes the run's result: one fixed order of tests that
// every runner applies, so that a cancellation never counts as a failure, a failed store write is
// reported as such and not retried as model trouble, and an embedding input no model call can
// accept is not retried at all. Internal to src/pipeline/.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "database/processing/PipelineProcessingState.h"
#include "pipeline/PipelineStageWork.h"

namespace quorvel {

class StrictPipelineOrchestrator;

// An embedding input the model will refuse however often it is sent: the reason stored with the
// failure and the provider's code when it gave one.
struct TerminalEmbeddingInput {
  std::string reason;
  std::optional<std::string> providerCode;

  bool operator==(const TerminalEmbeddingInput&) const = default;
};

// What a failure's reason begins with, one per stage: "embedding error: " and the like.
std::string_view stageFailurePrefix(PipelineStage stage);

// The online service's answers that the text is too long for the embedding model; nothing for
// every other error, which may succeed on a later attempt.
std::optional<TerminalEmbeddingInput> deterministicEmbeddingFailure(const std::exception_ptr& error);

// The first that holds: the run's task was cancelled or the error is a cancellation (cancelled); a
// store write error (persistenceFailed); a local helper infrastructure error of the mixed mode
// (infrastructureBlocked); for the embeddings stage a terminal input (terminalInvalidInput);
// otherwise a failure whose reason is the stage's prefix and the error's description.
StageExecutionResult stageExecutionResultForError(const StrictPipelineOrchestrator& self, PipelineStage stage,
                                                  const std::exception_ptr& error, bool taskCancelled);

}  // namespace quorvel
