// The value types of an item's pipeline progress: the nine processing states with their legality
// rule, the four stages with their states and JSON form, who caused a recorded state change and the
// audit row that records it, the kind of a recorded stage failure and the marker of an embedding
// failure that is never retried. Pure values; every function may run on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
// Whether a change is worth an audit row: only a move down from embeddingsComplete or above gives
// up finished work.
bool shouldPersistPipelineTransition(PipelineProcessingState from, PipelineProcessingState to);

// The four stages of the pipeline, in the order an item passes them.
enum class PipelineStage {
  embeddings,
  summary,
  title,
  tags,
};

inline constexpr std::array<PipelineStage, 4> kPipelineStages = {
    PipelineStage::embeddings,
    PipelineStage::summary,
    PipelineStage::title,
    PipelineStage::tags,
};

// The case name ("embeddings"), which is also the key of the JSON form.
std::string_view toString(PipelineStage stage);
// The state an item waits in before the stage (0, 2, 4, 6).
PipelineProcessingState readyState(PipelineStage stage);
// The state an item holds while a worker runs the stage (ready + 1).
PipelineProcessingState inProgressState(PipelineStage stage);
// The state the stage leaves behind (ready + 2): the next stage's ready state, or complete.
PipelineProcessingState completionState(PipelineStage stage);
// Where a given-up claim goes back to: the ready state. Present for every stage.
std::optional<PipelineProcessingState> fallbackState(PipelineStage stage);
// Every stage but embeddings needs a language model.
bool requiresLLM(PipelineStage stage);
// The word the database appends to per-stage operation names ("embeddings", "summary", ...).
std::string_view storageName(PipelineStage stage);
// From the stored number of a ready state (items.failed_at_stage) back to its stage; a number
// that is no ready state (the -1 of an OCR failure) is no key.
const std::map<std::int64_t, PipelineStage>& readyStateMapping();

// A JSON value that does not have the shape the decoded type needs.
struct JsonTypeMismatchError : std::runtime_error {
  JsonTypeMismatchError(std::string type, std::vector<std::string> codingPath, std::string description);

  // The type being decoded ("PipelineStage", or "object" for a value that had to be one).
  std::string type;
  // The keys from the top of the decoded document down to the value.
  std::vector<std::string> codingPath;
  // Fixed English text; also what().
  std::string description;
};

// A stage as an object with its case name as the only key and an empty object as value:
// {"title":{}}.
nlohmann::json toJson(PipelineStage stage);
// Reads that form. Keys other than the four case names are ignored; exactly one case name must be
// present, with an object (whose contents are ignored) as its value. Throws JsonTypeMismatchError,
// with codingPath telling where in the enclosing document the stage sits.
PipelineStage pipelineStageFromJson(const nlohmann::json& value,
                                    const std::vector<std::string>& codingPath = {});
// The same for nlohmann's conversions (json(stage), value.get<PipelineStage>()).
void to_json(nlohmann::json& json, PipelineStage stage);
void from_json(const nlohmann::json& json, PipelineStage& stage);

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

// One row of the audit trail pipeline_transitions as read back.
struct PipelineTransition {
  std::int64_t id = 0;
  std::int64_t itemId = 0;
  PipelineProcessingState fromState = PipelineProcessingState::pending;
  PipelineProcessingState toState = PipelineProcessingState::pending;
  PipelineTransitionActor actor = PipelineTransitionActor::unknown;
  // Trimmed, at most 500 characters, never empty when written.
  std::string reason;
  std::chrono::system_clock::time_point timestamp;

  bool operator==(const PipelineTransition&) const = default;
};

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
