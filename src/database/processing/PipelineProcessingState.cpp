#include "database/processing/PipelineProcessingState.h"

#include <cmath>

namespace quorvel {

std::string_view toString(PipelineProcessingState state) {
  switch (state) {
    case PipelineProcessingState::pending:
      return "pending";
    case PipelineProcessingState::embeddingInProgress:
      return "embeddingInProgress";
    case PipelineProcessingState::embeddingsComplete:
      return "embeddingsComplete";
    case PipelineProcessingState::summaryInProgress:
      return "summaryInProgress";
    case PipelineProcessingState::summaryComplete:
      return "summaryComplete";
    case PipelineProcessingState::titleInProgress:
      return "titleInProgress";
    case PipelineProcessingState::titleComplete:
      return "titleComplete";
    case PipelineProcessingState::tagsInProgress:
      return "tagsInProgress";
    case PipelineProcessingState::complete:
      return "complete";
  }
  return "pending";
}

std::string_view label(PipelineProcessingState state) {
  // State 1 says "embedding" and state 2 "embeddings": both are stored in logs and reports as is.
  switch (state) {
    case PipelineProcessingState::pending:
      return "pending";
    case PipelineProcessingState::embeddingInProgress:
      return "embedding_in_progress";
    case PipelineProcessingState::embeddingsComplete:
      return "embeddings_complete";
    case PipelineProcessingState::summaryInProgress:
      return "summary_in_progress";
    case PipelineProcessingState::summaryComplete:
      return "summary_complete";
    case PipelineProcessingState::titleInProgress:
      return "title_in_progress";
    case PipelineProcessingState::titleComplete:
      return "title_complete";
    case PipelineProcessingState::tagsInProgress:
      return "tags_in_progress";
    case PipelineProcessingState::complete:
      return "complete";
  }
  return "pending";
}

bool isActiveWork(PipelineProcessingState state) {
  switch (state) {
    case PipelineProcessingState::embeddingInProgress:
    case PipelineProcessingState::summaryInProgress:
    case PipelineProcessingState::titleInProgress:
    case PipelineProcessingState::tagsInProgress:
      return true;
    default:
      return false;
  }
}

std::optional<PipelineProcessingState> fallbackState(PipelineProcessingState state) {
  // A claimed stage that is given up returns to the ready state it was claimed from.
  if (!isActiveWork(state)) return std::nullopt;
  return static_cast<PipelineProcessingState>(rawValue(state) - 1);
}

std::optional<PipelineProcessingState> pipelineProcessingStateFromRawValue(std::int64_t raw) {
  if (raw < 0 || raw > 8) return std::nullopt;
  return static_cast<PipelineProcessingState>(raw);
}

PipelineProcessingState pipelineProcessingStateFrom(std::int64_t raw) {
  return pipelineProcessingStateFromRawValue(raw).value_or(PipelineProcessingState::pending);
}

bool isValidTransition(PipelineProcessingState from, PipelineProcessingState to) {
  if (to == from) return true;
  if (to < from && !isActiveWork(to)) return true;
  if (rawValue(to) == rawValue(from) + 1) return true;
  return from == PipelineProcessingState::embeddingsComplete && to == PipelineProcessingState::complete;
}

std::string_view toString(PipelineTransitionActor actor) {
  switch (actor) {
    case PipelineTransitionActor::orchestrator:
      return "orchestrator";
    case PipelineTransitionActor::pipelineGuard:
      return "pipelineGuard";
    case PipelineTransitionActor::sourcesCoordinator:
      return "sourcesCoordinator";
    case PipelineTransitionActor::userAction:
      return "userAction";
    case PipelineTransitionActor::maintenance:
      return "maintenance";
    case PipelineTransitionActor::migration:
      return "migration";
    case PipelineTransitionActor::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view rawValue(PipelineTransitionActor actor) {
  switch (actor) {
    case PipelineTransitionActor::orchestrator:
      return "orchestrator";
    case PipelineTransitionActor::pipelineGuard:
      return "pipeline_guard";
    case PipelineTransitionActor::sourcesCoordinator:
      return "sources_coordinator";
    case PipelineTransitionActor::userAction:
      return "user_action";
    case PipelineTransitionActor::maintenance:
      return "maintenance";
    case PipelineTransitionActor::migration:
      return "migration";
    case PipelineTransitionActor::unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<PipelineTransitionActor> pipelineTransitionActorFromRawValue(std::string_view raw) {
  for (PipelineTransitionActor actor : kPipelineTransitionActors) {
    if (rawValue(actor) == raw) return actor;
  }
  return std::nullopt;
}

std::string_view toString(FailureKind kind) {
  switch (kind) {
    case FailureKind::failed:
      return "failed";
    case FailureKind::noContent:
      return "noContent";
  }
  return "failed";
}

std::optional<FailureKind> failureKindFromRawValue(std::int64_t raw) {
  if (raw == 1) return FailureKind::failed;
  if (raw == 2) return FailureKind::noContent;
  return std::nullopt;
}

std::optional<FailureKind> failureKindFrom(std::optional<std::int64_t> raw) {
  if (!raw) return std::nullopt;
  return *raw == 2 ? FailureKind::noContent : FailureKind::failed;
}

bool EmbeddingTerminalFailure::isTerminalRetry(std::optional<double> retryNotBeforeSeconds) {
  if (!retryNotBeforeSeconds) return false;
  return std::fabs(*retryNotBeforeSeconds - kRetryNotBeforeSeconds) < 1.0;
}

}  // namespace quorvel
