/*
 * Converts states, stages, actors and failure kinds to and from their texts and stored values, and
 * holds the arithmetic of the pipeline. The even numbers 0 to 6 are ready states, the odd number
 * after each is that stage's claim, and the next even number is its result; inProgressState and
 * completionState therefore just add 1 or 2 to readyState. Renumbering the state enum would break
 * those sums, the comparisons in isValidTransition and the meaning of stored rows together. Stored
 * numbers are read strictly, giving nothing for an unknown one, or leniently, giving a default.
 */
#include "database/processing/PipelineProcessingState.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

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
  // Reached only by a value cast from a number outside the enum. The switch has no default, so a
  // compiler can warn when a new state lacks its case.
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
  // The check above keeps the subtraction on odd numbers: 5 (titleInProgress) gives 4
  // (summaryComplete), while 0 would give -1, which is no state.
  return static_cast<PipelineProcessingState>(rawValue(state) - 1);
}

std::optional<PipelineProcessingState> pipelineProcessingStateFromRawValue(std::int64_t raw) {
  // The range is tested on the full 64 bits before the cast; narrowed first, 4294967296 would turn
  // into 0 and pass as pending.
  if (raw < 0 || raw > 8) return std::nullopt;
  return static_cast<PipelineProcessingState>(raw);
}

PipelineProcessingState pipelineProcessingStateFrom(std::int64_t raw) {
  return pipelineProcessingStateFromRawValue(raw).value_or(PipelineProcessingState::pending);
}

bool isValidTransition(PipelineProcessingState from, PipelineProcessingState to) {
  if (to == from) return true;
  // A move back may only end in an unclaimed state: 5 to 2 is legal, 5 to 3 is not. A claim can
  // thus be entered only from the ready state directly below it.
  if (to < from && !isActiveWork(to)) return true;
  if (rawValue(to) == rawValue(from) + 1) return true;
  // This jump, 2 to 8, skips the three language model stages. It starts at 2 only; 4 to 8 is
  // refused.
  return from == PipelineProcessingState::embeddingsComplete && to == PipelineProcessingState::complete;
}

bool shouldPersistPipelineTransition(PipelineProcessingState from, PipelineProcessingState to) {
  // Releasing a summary claim, 3 to 2, also counts, while 1 to 0 does not, since no stage was
  // finished before it. Legality is not tested here.
  return from >= PipelineProcessingState::embeddingsComplete && to < from;
}

std::string_view toString(PipelineStage stage) {
  switch (stage) {
    case PipelineStage::embeddings:
      return "embeddings";
    case PipelineStage::summary:
      return "summary";
    case PipelineStage::title:
      return "title";
    case PipelineStage::tags:
      return "tags";
  }
  return "embeddings";
}

PipelineProcessingState readyState(PipelineStage stage) {
  switch (stage) {
    case PipelineStage::embeddings:
      return PipelineProcessingState::pending;
    case PipelineStage::summary:
      return PipelineProcessingState::embeddingsComplete;
    case PipelineStage::title:
      return PipelineProcessingState::summaryComplete;
    case PipelineStage::tags:
      return PipelineProcessingState::titleComplete;
  }
  return PipelineProcessingState::pending;
}

// For title, ready state 4 gives 5.
PipelineProcessingState inProgressState(PipelineStage stage) {
  return static_cast<PipelineProcessingState>(rawValue(readyState(stage)) + 1);
}

// For tags, ready state 6 gives 8, which is complete; for summary, 2 gives 4, where title waits.
PipelineProcessingState completionState(PipelineStage stage) {
  return static_cast<PipelineProcessingState>(rawValue(readyState(stage)) + 2);
}

std::optional<PipelineProcessingState> fallbackState(PipelineStage stage) { return readyState(stage); }

bool requiresLLM(PipelineStage stage) { return stage != PipelineStage::embeddings; }

// Shares its words with toString and so with the JSON key: changing one of them changes the
// database operation names and the JSON form as well.
std::string_view storageName(PipelineStage stage) { return toString(stage); }

const std::map<std::int64_t, PipelineStage>& readyStateMapping() {
  // Built once, on first use, from readyState itself, so the two directions cannot drift apart.
  // The keys are 0, 2, 4 and 6.
  static const std::map<std::int64_t, PipelineStage> mapping = [] {
    std::map<std::int64_t, PipelineStage> built;
    for (PipelineStage stage : kPipelineStages) built.emplace(rawValue(readyState(stage)), stage);
    return built;
  }();
  return mapping;
}

// The base class is initialized first and copies description; only afterwards is the parameter
// moved into the member of the same name. Inside the parentheses each name means the parameter,
// not the member.
JsonTypeMismatchError::JsonTypeMismatchError(std::string type, std::vector<std::string> codingPath,
                                             std::string description)
    : std::runtime_error(description),
      type(std::move(type)),
      codingPath(std::move(codingPath)),
      description(std::move(description)) {}

namespace {

constexpr std::string_view kStageKeyCountDescription = "Invalid number of keys found, expected one.";

// The error any decoder gives for a value that had to be an object.
JsonTypeMismatchError notAnObject(const nlohmann::json& value, std::vector<std::string> codingPath) {
  return JsonTypeMismatchError(
      "object", std::move(codingPath),
      "Expected to decode an object but found " + std::string(value.type_name()) + " instead.");
}

}  // namespace

nlohmann::json toJson(PipelineStage stage) {
  return nlohmann::json::object({{std::string(toString(stage)), nlohmann::json::object()}});
}

PipelineStage pipelineStageFromJson(const nlohmann::json& value, const std::vector<std::string>& codingPath) {
  // Tested before the keys, because contains is false for anything but an object and the error
  // would then speak of a wrong number of keys.
  if (!value.is_object()) throw notAnObject(value, codingPath);
  std::optional<PipelineStage> found;
  int count = 0;
  // The loop does not stop at the first match, so that two stage names are noticed:
  // {"title":{},"tags":{}} counts 2 and is refused like {}, while {"title":{},"x":1} counts 1 and
  // gives title.
  for (PipelineStage stage : kPipelineStages) {
    if (value.contains(std::string(toString(stage)))) {
      found = stage;
      ++count;
    }
  }
  if (count != 1) {
    throw JsonTypeMismatchError("PipelineStage", codingPath, std::string(kStageKeyCountDescription));
  }
  const std::string key(toString(*found));
  const nlohmann::json& payload = value.at(key);
  if (!payload.is_object()) {
    // The wrong value sits one level deeper, so its key joins the path: for {"title":5} the path
    // ends in "title".
    std::vector<std::string> path = codingPath;
    path.push_back(key);
    throw notAnObject(payload, std::move(path));
  }
  return *found;
}

// nlohmann finds these two by argument-dependent lookup; without them it would write the enum as a
// plain number.
void to_json(nlohmann::json& json, PipelineStage stage) { json = toJson(stage); }

// No path can be passed through this interface, so an error's codingPath starts at the stage value
// instead of the top of the document.
void from_json(const nlohmann::json& json, PipelineStage& stage) { stage = pipelineStageFromJson(json); }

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

// These strings are matched exactly when rows are read back, so a changed spelling would leave
// existing rows without a recognized actor.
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
  // Searching through rawValue keeps a single list of spellings; a new actor must also be added to
  // kPipelineTransitionActors to be found here.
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
  // Any number present still means that a failure was recorded, so 0 or 7 reads as failed instead
  // of vanishing.
  return *raw == 2 ? FailureKind::noContent : FailureKind::failed;
}

bool EmbeddingTerminalFailure::isTerminalRetry(std::optional<double> retryNotBeforeSeconds) {
  if (!retryNotBeforeSeconds) return false;
  // The tolerance absorbs small deviations in the stored REAL: 253402300798.5 is half a second off
  // and matches, 253402300798.0 is exactly one second off and does not.
  return std::fabs(*retryNotBeforeSeconds - kRetryNotBeforeSeconds) < 1.0;
}

}  // namespace quorvel
