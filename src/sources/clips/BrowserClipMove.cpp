/*
 * Moves clip rows to another Set's source in one write transaction and, where the AI settings of
 * the two Sets call for it, resets the AI output of the moved rows as well. The caller hands a
 * decision of the AI policy to the transaction, which prepares the destination, moves the
 * candidates one by one, gathers the ids that need a reset and resets them in one call at the end.
 * An exception from any of these steps leaves through the transaction, so preparation, moves and
 * reset stand or fall together.
 */
#include "sources/clips/BrowserClipMove.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kBrowserClipsSourceType = "chrome";
constexpr std::string_view kTransactionOperation = "browserClips.move";
constexpr std::string_view kDestinationLookupOperation = "browserClips.move.destinationLookup";
constexpr std::string_view kItemMoveOperation = "browserClips.move.item";
constexpr std::string_view kProcessingStateOperation = "browserClips.move.item.processingState";
constexpr std::string_view kResetReason = "Moved to Set with different AI settings";

std::string_view preparationText(BrowserClipMoveDestinationPreparation::PreparationError::Kind kind) {
  using Kind = BrowserClipMoveDestinationPreparation::PreparationError::Kind;
  using Error = BrowserClipMoveDestinationPreparation::PreparationError;
  switch (kind) {
    case Kind::missingSource:
      return Error::kMissingSourceText;
    case Kind::identityMismatch:
      return Error::kIdentityMismatchText;
    case Kind::activationRejected:
      return Error::kActivationRejectedText;
  }
  // Reached just by a value outside the enumeration. With no default label in the switch,
  // compilers can warn when a new kind is left out.
  return Error::kMissingSourceText;
}

// The reset's failure stands for the whole move: nothing may be left moved without its reset.
[[noreturn]] void throwResetFailed() {
  throw PlatformError(std::string(BrowserClipsMoveError::kDomain), BrowserClipsMoveError::kResetFailedCode,
                      std::string(BrowserClipsMoveError::kResetFailedText));
}

std::int64_t resetMovedItems(SourcesDatabase& database, const std::vector<std::int64_t>& resetIds,
                             PipelineStage stage) {
  // The set drops repeats and ids that are not positive: {7, 7, 0, 3} becomes {3, 7}. With nothing
  // left the store is not called, and the count is 0.
  std::set<std::int64_t> distinct;
  for (std::int64_t id : resetIds)
    if (id > 0) distinct.insert(id);
  if (distinct.empty()) return 0;
  ProcessingResetMutationResult result;
  try {
    result = database.processing().resetItemsPipelineForStage(
        std::vector<std::int64_t>(distinct.begin(), distinct.end()), stage,
        PipelineTransitionActor::sourcesCoordinator, kResetReason, true, true);
  } catch (const std::exception& error) {
    // The log line keeps the cause, as the error thrown next carries a fixed text. A store that
    // throws and one that reports no success end in the same error.
    LogError(std::string("Browser Clips move AI reset failed: ") + error.what(), LogCategory::database);
    throwResetFailed();
  }
  if (!result.succeeded) throwResetFailed();
  return result.changedCount;
}

}  // namespace

// ---- The AI policy ----------------------------------------------------------------------------------

BrowserClipMoveAIPolicy::Decision BrowserClipMoveAIPolicy::resolve(
    AILanguage sourceLang, AILanguage destLang, AIOperationalMode sourceMode, AIOperationalMode destMode,
    const RemoteModelOption& sourceAutomaticModel, const RemoteModelOption& destAutomaticModel) {
  using Mode = AIOperationalMode;
  if (sourceMode == Mode::online && destMode == Mode::online) {
    // With both Sets online the embeddings can stay, so a different language or model costs a
    // reset from the summary on.
    if (sourceLang != destLang || sourceAutomaticModel.storageId != destAutomaticModel.storageId)
      return Decision::resetFrom(PipelineStage::summary);
    return Decision::noReset();
  }
  if (sourceMode == Mode::mixed && destMode == Mode::mixed) {
    // Two mixed Sets compare the language alone; a difference goes back to the embeddings, and the
    // automatic models are not looked at.
    return sourceLang != destLang ? Decision::resetFrom(PipelineStage::embeddings) : Decision::noReset();
  }
  // Local and online embeddings live in different spaces.
  return Decision::resetFrom(PipelineStage::embeddings);
}

bool BrowserClipMoveAIPolicy::shouldResetItem(PipelineProcessingState currentState,
                                              PipelineStage resetStage) {
  if (resetStage != PipelineStage::summary) return true;
  // The two exceptions are named, so a state added to the enumeration later would be reset.
  return currentState != PipelineProcessingState::pending &&
         currentState != PipelineProcessingState::embeddingInProgress;
}

// ---- The destination ------------------------------------------------------------------------------------

BrowserClipMoveDestinationPreparation::PreparationError::PreparationError(Kind kind,
                                                                          std::string sourceNamespace,
                                                                          std::string setId)
    : std::runtime_error(std::string(preparationText(kind))),
      kind(kind),
      sourceNamespace(std::move(sourceNamespace)),
      setId(std::move(setId)) {}

SourceIdentity BrowserClipMoveDestinationPreparation::prepare(
    SourcesDatabase& database, std::string_view displayName, std::string_view sourceNamespace,
    std::string_view setId, const std::optional<std::filesystem::path>& clipFolder) {
  using Kind = PreparationError::Kind;
  SourceStore& sources = database.sources();
  SourceIdentity identity;
  if (clipFolder) {
    identity = sources.ensureBrowserSourcePreservingExistingActivation(displayName, sourceNamespace, setId,
                                                                       *clipFolder);
  } else {
    std::optional<SourceIdentity> found =
        sources.sourceIdentityForNamespaceOnWriteQueueThrowing(sourceNamespace, kDestinationLookupOperation);
    if (!found) throw PreparationError(Kind::missingSource, std::string(sourceNamespace));
    identity = std::move(*found);
  }
  // A global identity has no owning Set and can never be the Set's own source.
  const std::optional<std::string> owner = identity.owningSetId();
  // Tested before the activation, so a row of another Set or type is not switched on. The owner is
  // checked for presence before it is dereferenced.
  if (identity.sourceNamespace != sourceNamespace || !owner || *owner != setId ||
      identity.type != kBrowserClipsSourceType)
    throw PreparationError(Kind::identityMismatch, std::string(sourceNamespace), std::string(setId));
  // An active source goes through the store too, so a refusal surfaces in both cases.
  const bool activated = identity.isActive ? sources.setSourceActive(identity, true)
                                           : sources.reactivateSourceAtomically(identity);
  if (!activated) throw PreparationError(Kind::activationRejected, std::string(sourceNamespace));
  // The identity was read before the activation, so its flag is brought up to date by hand.
  identity.isActive = true;
  return identity;
}

// ---- The transaction ------------------------------------------------------------------------------------

MoveBrowserClipsDBResult moveBrowserClipsTransaction(SourcesDatabase& database,
                                                     std::string_view destinationNamespace,
                                                     std::string_view destinationSetId,
                                                     const std::optional<std::filesystem::path>& clipFolder,
                                                     const std::vector<BrowserClipMoveCandidate>& candidates,
                                                     BrowserClipMoveAIPolicy::Decision decision) {
  // Filled by the last statement of the body's try block, so it stays empty unless the body got
  // through every step.
  std::optional<MoveBrowserClipsDBResult> result;
  // The transaction turns every error of its body into a database error; the move's own errors
  // keep their fixed texts, so they are kept aside and thrown again after the rollback.
  std::exception_ptr ownError;
  try {
    database.withTransaction(TransactionMode::immediate, kTransactionOperation, [&] {
      try {
        // Runs inside the transaction, so a source registered or activated here is undone when a
        // later step fails.
        const SourceIdentity destination = BrowserClipMoveDestinationPreparation::prepare(
            database, kBrowserClipsDestinationDisplayName, destinationNamespace, destinationSetId,
            clipFolder);
        MoveBrowserClipsDBResult moving;
        std::vector<std::int64_t> resetIds;
        for (const BrowserClipMoveCandidate& candidate : candidates) {
          // Looked up for each candidate after the earlier moves: of two candidates with the same
          // stable id the first moves and the second counts as a duplicate. With a, a and b, where
          // the destination holds just b, one is moved and skippedDuplicates is 2.
          if (database.items().itemRowId(destination.sourceId, candidate.stableId)) {
            ++moving.skippedDuplicates;
            continue;
          }
          database.items().moveBrowserClipItemThrowing(candidate.itemId, destination.sourceId,
                                                       candidate.stableId, destinationNamespace,
                                                       kItemMoveOperation);
          if (decision.resetStage) {
            const PipelineProcessingState state = database.processing().getItemProcessingStateThrowing(
                candidate.itemId, kProcessingStateOperation);
            if (BrowserClipMoveAIPolicy::shouldResetItem(state, *decision.resetStage))
              resetIds.push_back(candidate.itemId);
          }
          moving.moved.push_back(candidate);
        }
        // Waits until the loop is done, so one call covers all gathered ids; an exception from it
        // also undoes the moves above.
        if (decision.resetStage)
          moving.strippedAI = resetMovedItems(database, resetIds, *decision.resetStage);
        result = std::move(moving);
      } catch (const BrowserClipMoveDestinationPreparation::PreparationError&) {
        // Throwing on is what makes the transaction fail; swallowing the error here would let it
        // commit a part of the work.
        ownError = std::current_exception();
        throw;
      } catch (const PlatformError&) {
        ownError = std::current_exception();
        throw;
      }
    });
  } catch (...) {
    // Errors of other types were not kept aside and leave as withTransaction threw them.
    if (ownError) std::rethrow_exception(ownError);
    throw;
  }
  if (!result)
    throw PlatformError(std::string(BrowserClipsMoveError::kDomain), BrowserClipsMoveError::kNoResultCode,
                        std::string(BrowserClipsMoveError::kNoResultText));
  return std::move(*result);
}

}  // namespace quorvel
