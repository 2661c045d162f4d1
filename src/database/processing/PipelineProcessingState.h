// The value types of an item's pipeline progress: the nine processing states with their legality
// rule, who caused a recorded state change, the kind of a recorded stage failure and the marker of
// an embedding failure that is never retried. Pure values; every function may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

// Stored as the integer in items.processing_state; states order by that integer.
enum class PipelineProcessingState : std::int32_t {
  pending = 0,
  embeddingInProgress = 1,
  embeddingsComplete = 2,
  summaryInProgress = 3,
  summaryComplete = 4,
  titleInProgress = 5,
  titleComplete = 6,
  tagsInProgress = 7,
  complete = 8,
};

// All nine states in raw order.
inline constexpr std::array<PipelineProcessingState, 9> kPipelineProcessingStates = {
    PipelineProcessingState::pending,
    PipelineProcessingState::embeddingInProgress,
    PipelineProcessingState::embeddingsComplete,
    PipelineProcessingState::summaryInProgress,
    PipelineProcessingState::summaryComplete,
    PipelineProcessingState::titleInProgress,
    PipelineProcessingState::titleComplete,
    PipelineProcessingState::tagsInProgress,
    PipelineProcessingState::complete,
};

constexpr std::int32_t rawValue(PipelineProcessingState state) { return static_cast<std::int32_t>(state); }
// The case name ("embeddingInProgress").
std::string_view toString(PipelineProcessingState state);
// The text of log lines and messages ("embedding_in_progress", "embeddings_complete").
std::string_view label(PipelineProcessingState state);
// True for the four states a worker holds while it runs a stage (1, 3, 5, 7).
bool isActiveWork(PipelineProcessingState state);
// For an in-progress state the ready state before it; nothing for every other state.
std::optional<PipelineProcessingState> fallbackState(PipelineProcessingState state);
// The state of a number from 0 to 8; nothing for any other number.
std::optional<PipelineProcessingState> pipelineProcessingStateFromRawValue(std::int64_t raw);
// The lenient reader of the stored column: pending for any number outside 0 to 8.
PipelineProcessingState pipelineProcessingStateFrom(std::int64_t raw);
// Whether an item may move from one state to the other: staying put, back to a lower ready state,
// one step forward, or the one jump from embeddingsComplete to complete.
bool isValidTransition(PipelineProcessingState from, PipelineProcessingState to);

// Who caused a state change recorded in pipeline_transitions.
enum class PipelineTransitionActor {
  orchestrator,
  pipelineGuard,
  sourcesCoordinator,
  userAction,
  maintenance,
  migration,
  unknown,
};

inline constexpr std::array<PipelineTransitionActor, 7> kPipelineTransitionActors = {
    PipelineTransitionActor::orchestrator,
    PipelineTransitionActor::pipelineGuard,
    PipelineTransitionActor::sourcesCoordinator,
    PipelineTransitionActor::userAction,
    PipelineTransitionActor::maintenance,
    PipelineTransitionActor::migration,
    PipelineTransitionActor::unknown,
};

// The case name ("pipelineGuard").
std::string_view toString(PipelineTransitionActor actor);
// The stored string ("pipeline_guard").
std::string_view rawValue(PipelineTransitionActor actor);
// Exact match of a stored string; nothing for any other text (readers then use unknown).
std::optional<PipelineTransitionActor> pipelineTransitionActorFromRawValue(std::string_view raw);

// The kind of a recorded stage failure, stored as the integer in items.failure_kind.
enum class FailureKind : std::int32_t {
  failed = 1,
  noContent = 2,
};

constexpr std::int32_t rawValue(FailureKind kind) { return static_cast<std::int32_t>(kind); }
std::string_view toString(FailureKind kind);
// Exactly 1 and 2; nothing for anything else.
std::optional<FailureKind> failureKindFromRawValue(std::int64_t raw);
// The lenient reader of the stored column: nothing stays nothing, 2 is noContent, every other
// number is failed.
std::optional<FailureKind> failureKindFrom(std::optional<std::int64_t> raw);

// An embedding failure that must never be retried is stored as this retry-not-before time with
// failure_kind 1. The time (9999-12-31 23:59:59 UTC) lies beyond what a system_clock time point
// can hold, so it is kept and compared as stored: REAL seconds since 1970.
struct EmbeddingTerminalFailure {
  static constexpr double kRetryNotBeforeSeconds = 253402300799.0;

  // True when the stored time lies less than one second from the marker, either way.
  static bool isTerminalRetry(std::optional<double> retryNotBeforeSeconds);
};

}  // namespace quorvel
