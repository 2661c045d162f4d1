// Moving Browser Clips items from one Set to another: the rule that decides whether the move must
// reset the clips' AI output, the preparation of the destination Set's Browser Clips source, the one
// write transaction that re-homes the rows, and the task that carries the clips' safety copies to
// the destination Set's safety folder afterwards. The timeline's move flow runs them in this order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelOption.h"
#include "core/settings/LanguageSettings.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/sources/SourceLifecycle.h"

namespace quorvel {

class SourcesDatabase;

// One clip that can move: its row id, its source-local stable id and the Set that owns it now, both
// trimmed.
struct BrowserClipMoveCandidate {
  std::int64_t itemId = 0;
  std::string stableId;
  std::string oldSetId;
  bool operator==(const BrowserClipMoveCandidate&) const = default;
};

struct MoveBrowserClipsDBResult {
  // In input order.
  std::vector<BrowserClipMoveCandidate> moved;
  // Left in their Set: the destination already holds their stable id.
  std::int64_t skippedDuplicates = 0;
  // The items whose AI output the reset changed; 0 without a reset.
  std::int64_t strippedAI = 0;
  bool operator==(const MoveBrowserClipsDBResult&) const = default;
};

struct MoveBrowserClipsSafetyResult {
  std::int64_t moved = 0;
  std::int64_t skippedBecauseDestinationExists = 0;
  std::int64_t created = 0;
  std::int64_t failed = 0;
  bool operator==(const MoveBrowserClipsSafetyResult&) const = default;
};

// Pure rules; any thread.
class BrowserClipMoveAIPolicy {
 public:
  // No reset, or a reset from the stage: summary keeps the embeddings, embeddings redoes everything.
  struct Decision {
    std::optional<PipelineStage> resetStage;

    static Decision noReset() { return {}; }
    static Decision resetFrom(PipelineStage stage) { return {stage}; }
    bool requiresReset() const { return resetStage.has_value(); }
    bool operator==(const Decision&) const = default;
  };

  BrowserClipMoveAIPolicy() = delete;

  // In each pair the source Set's value comes first; the models are compared by storageId, and only
  // when both Sets are online.
  static Decision resolve(AILanguage sourceLang, AILanguage destLang, AIOperationalMode sourceMode,
                          AIOperationalMode destMode, const RemoteModelOption& sourceAutomaticModel,
                          const RemoteModelOption& destAutomaticModel);
  // A summary reset leaves items that have no embeddings yet alone: the reset could not move them
  // back to a state they never reached.
  static bool shouldResetItem(PipelineProcessingState currentState, PipelineStage resetStage);
};

class BrowserClipMoveDestinationPreparation {
 public:
  struct PreparationError : std::runtime_error {
    enum class Kind { missingSource, identityMismatch, activationRejected };

    static constexpr std::string_view kMissingSourceText =
        "Browser Clips source for the destination Set is missing.";
    static constexpr std::string_view kIdentityMismatchText =
        "The destination Browser Clips source no longer belongs to the selected Set.";
    static constexpr std::string_view kActivationRejectedText =
        "The destination Browser Clips source changed before it could be activated.";

    PreparationError(Kind kind, std::string sourceNamespace, std::string setId = {});

    Kind kind;
    std::string sourceNamespace;
    // identityMismatch only.
    std::string setId;
  };

  BrowserClipMoveDestinationPreparation() = delete;

  // Write queue, inside the move's transaction. With a clip folder the Set's Browser Clips source is
  // found or registered (an existing row keeps its activation), without one it must exist. The
  // identity must be the Set's own "chrome" row; it is then made active. Returns it with isActive
  // true. Throws PreparationError or the database's errors.
  static SourceIdentity prepare(SourcesDatabase& database, std::string_view displayName,
                                std::string_view sourceNamespace, std::string_view setId,
                                const std::optional<std::filesystem::path>& clipFolder);
};

// The transaction's own failures: domain "BrowserClipsMove".
struct BrowserClipsMoveError {
  static constexpr std::string_view kDomain = "BrowserClipsMove";
  static constexpr std::int64_t kResetFailedCode = 2;
  static constexpr std::int64_t kNoResultCode = 3;
  static constexpr std::string_view kResetFailedText = "AI reset failed; no Browser Clips were moved.";
  static constexpr std::string_view kNoResultText = "Move failed before any database changes were committed.";
};

inline constexpr std::string_view kBrowserClipsDestinationDisplayName = "Browser Clips";

// Write queue (run it through performWriteThrowing). One IMMEDIATE transaction: the destination's
// preparation, each clip the destination does not hold yet moved in its own strict savepoint, and
// with a reset decision one bulk reset of the moved items that need it. Any error leaves the
// database as it was; a failed reset throws PlatformError "BrowserClipsMove" 2.
MoveBrowserClipsDBResult moveBrowserClipsTransaction(SourcesDatabase& database,
                                                     std::string_view destinationNamespace,
                                                     std::string_view destinationSetId,
                                                     const std::optional<std::filesystem::path>& clipFolder,
                                                     const std::vector<BrowserClipMoveCandidate>& candidates,
                                                     BrowserClipMoveAIPolicy::Decision decision);

// After the transaction committed: per moved clip, its safety copy goes from the old Set's folder to
// the destination's, or, where the old one is missing, a new copy is written from the database (with
// the AI title, summary in summaryLang and AI tags only when includeAI). A copy the destination
// already has is never replaced, also one that appears while the task runs. Runs on the awaiting
// coroutine's executor with its reads on the user-interface read queue; never throws.
asio::awaitable<MoveBrowserClipsSafetyResult> moveBrowserClipSafetyCopies(
    std::vector<BrowserClipMoveCandidate> moved, std::string destinationSetId, SourcesDatabase& database,
    bool includeAI, std::string summaryLang);

}  // namespace quorvel
