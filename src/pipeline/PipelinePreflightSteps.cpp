#include "pipeline/PipelinePreflightSteps.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineRecoverySteps.h"
#include "pipeline/PipelineSelectionSteps.h"

namespace quorvel {

using PreflightSteps = StrictPipelineOrchestrator::PreflightSteps;
using SelectionSteps = StrictPipelineOrchestrator::SelectionSteps;
using State = PipelineOrchestratorState;

asio::awaitable<LocalWorkPreflight> PreflightSteps::admissibleLocalWorkPreflight(
    StrictPipelineOrchestrator& self, LaneLimits limits) {
  State& s = self.state();
  // In mixed mode the start-up gate may rule the helper out before anything is read.
  std::optional<std::chrono::system_clock::time_point> helperBackOff;
  if (CoreSteps::currentMode(self) == AIOperationalMode::mixed) {
    const LocalAIStartupDecision decision =
        RecoverySteps::effectiveLocalAIStartupDecision(self, CoreSteps::now(self));
    if (decision.kind == LocalAIStartupDecision::Kind::terminalPaused)
      co_return LocalWorkPreflight::terminalPaused();
    if (decision.kind == LocalAIStartupDecision::Kind::backingOff) helperBackOff = decision.until;
  }

  // A kick while a read is under way may have brought work the reads did not see: an answer of no
  // work (or of work that waits for the helper) is then stale, and the loop asks again. An answer
  // that found work the loop can go on with stands, so that kicks coming faster than the reads
  // never keep the loop from the lanes; the lanes read the work as it is then.
  const std::uint64_t startKickVersion = s.kickVersion;
  const auto kickedMeanwhile = [&s, startKickVersion] { return s.kickVersion != startKickVersion; };
  const bool online = CoreSteps::currentMode(self) == AIOperationalMode::online;
  bool localOnly = false;
  bool deferredHelper = false;
  // The answer when no candidate needed a usable helper.
  const auto noRunnableHelperResult = [&] {
    if (localOnly) return LocalWorkPreflight::localOnly();
    if (deferredHelper && helperBackOff) return LocalWorkPreflight::backingOff(*helperBackOff);
    return LocalWorkPreflight::none();
  };
  const auto unlessKickedMeanwhile = [&](LocalWorkPreflight answer) {
    const bool stands = answer.kind == LocalWorkPreflight::Kind::helperRequired ||
                        (answer.kind == LocalWorkPreflight::Kind::localOnly && online);
    return stands || !kickedMeanwhile() ? answer : LocalWorkPreflight::stale();
  };

  asio::awaitable<std::vector<PipelineCandidate>> paging =
      SelectionSteps::readCandidatePage(self, State::admissiblePreflightPageLimit);
  const std::vector<PipelineCandidate> candidates = co_await std::move(paging);
  if (candidates.empty()) co_return unlessKickedMeanwhile(noRunnableHelperResult());

  asio::awaitable<PipelineSchedulingFactsMap> readingFacts =
      SelectionSteps::readSchedulingFacts(self, candidates);
  const PipelineSchedulingFactsMap facts = co_await std::move(readingFacts);

  for (const PipelineCandidate& candidate : candidates) {
    const std::optional<PipelineStage> stage = SelectionSteps::readyStage(candidate.state);
    if (!stage || !candidate.item.id) continue;
    const auto itemFacts = facts.find(*candidate.item.id);
    if (itemFacts == facts.end()) continue;
    // Work that needs no helper is never held back by a lane limit or the hold.
    if (SelectionSteps::canAdvanceLocally(*stage, candidate, itemFacts->second,
                                          SelectionSteps::kMaximumEmbeddingRetries)) {
      localOnly = true;
      continue;
    }
    if ((*stage == PipelineStage::embeddings ? limits.embeddings : limits.llm) < 1) continue;
    if (s.manualLLMHoldCount >= 1 && requiresLLM(*stage)) continue;
    if (!helperBackOff) co_return LocalWorkPreflight::helperRequired();
    deferredHelper = true;
  }
  co_return unlessKickedMeanwhile(noRunnableHelperResult());
}

}  // namespace quorvel
