// What other parts of the program ask of the pipeline: visibility boosts, forced and front-queued
// language-model work, the cancellation of a source's work and the wait for it to stop, the
// maintenance and manual holds and the switch of the current Set; with the small store reads they
// need and the current Set's identifier. The requests are only recorded here: the loop and the
// candidate selection act on them. Internal to src/pipeline/.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/sources/SourceLifecycle.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class SourcesDatabase;

class StrictPipelineOrchestrator::RequestSteps {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::string_view kSetSwitchSubsystem = "pipeline.setSwitch";
  static constexpr std::string_view kSetSwitchSupersededReason = "set-switch-superseded";
  // How often the quiescence wait and the maintenance hold look again, and how long the hold waits
  // after cancelling the work in flight.
  static constexpr std::chrono::milliseconds kQuiescencePollInterval{25};
  static constexpr std::chrono::milliseconds kMaintenancePollInterval{100};
  static constexpr std::chrono::seconds kMaintenanceCancelGrace{1};

  RequestSteps() = delete;

  // ---- Work requests ----------------------------------------------------------------------------

  // Boosts the visible paths for 10 s after each call that sees them; never kicks.
  static void promoteVisible(StrictPipelineOrchestrator& self, const std::set<std::string>& paths);
  // Forced work for 600 s (force) or 30 s, replacing any earlier expiry; with front, the ids go to
  // the head of the front queue, the last id first. Kicks unless the list is empty.
  static void enqueueLLM(StrictPipelineOrchestrator& self, const std::vector<std::int64_t>& noteIds,
                         bool force, bool front);
  static void cancelLLMRequests(StrictPipelineOrchestrator& self, const std::vector<std::int64_t>& noteIds);
  // Items wait in a state between embedded and tagging.
  static asio::awaitable<bool> hasPendingLLM(StrictPipelineOrchestrator& self);

  // ---- A source's work --------------------------------------------------------------------------

  // Drops the source's forced and front-queued items, cancels its online stage tasks and, when its
  // local stage runs inside the loop and nothing moved meanwhile, restarts the loop.
  static asio::awaitable<void> cancelSource(StrictPipelineOrchestrator& self, std::int64_t sourceId,
                                            std::optional<std::uint64_t> tokenGeneration);
  // Runs on the caller's executor, looking at the queue every 25 ms; false when the time is up or
  // the caller's task is cancelled, and without looking for a timeout of zero or less.
  static asio::awaitable<bool> waitForSourceQuiescence(StrictPipelineOrchestrator& self,
                                                       std::int64_t sourceId,
                                                       std::optional<std::uint64_t> tokenGeneration,
                                                       std::chrono::duration<double> timeout);
  // Stage work of the source (of that generation when given) in flight, online or local.
  static bool hasSourceWorkInFlight(const StrictPipelineOrchestrator& self, std::int64_t sourceId,
                                    std::optional<std::uint64_t> tokenGeneration);

  // ---- Holds ------------------------------------------------------------------------------------

  static asio::awaitable<bool> acquireMaintenanceHold(StrictPipelineOrchestrator& self,
                                                      std::chrono::duration<double> timeout);
  // Never below zero; the release of the last hold kicks.
  static void releaseMaintenanceHold(StrictPipelineOrchestrator& self);
  static void beginManualSummaryHold(StrictPipelineOrchestrator& self);
  static void endManualSummaryHold(StrictPipelineOrchestrator& self);

  // ---- The current Set --------------------------------------------------------------------------

  // Empties the requests and starts the drain of the outgoing Set under a new switch generation; a
  // blank new id is ignored, and an outgoing Set still draining from an earlier switch loses its
  // pipeline tokens.
  static void onSetChanged(StrictPipelineOrchestrator& self, std::string_view newSetId,
                           const std::optional<std::string>& outgoingSetId);
  // "dataSets.currentSetId" trimmed; empty for no current Set.
  static std::string currentSetIdentifier(const StrictPipelineOrchestrator& self);

  // ---- Store reads ------------------------------------------------------------------------------

  // The ids whose (visible) item belongs to the source; on a read queue.
  static std::set<std::int64_t> itemsOfSource(SourcesDatabase& db, const std::set<std::int64_t>& itemIds,
                                              std::int64_t sourceId);

 private:
  static bool tokenMatches(const SourceRunToken& token, std::int64_t sourceId,
                           std::optional<std::uint64_t> tokenGeneration);
  static std::map<std::int64_t, SourceRunToken> matchingLocalStages(
      const StrictPipelineOrchestrator& self, std::int64_t sourceId,
      std::optional<std::uint64_t> tokenGeneration);
  static void dropLLMRequest(StrictPipelineOrchestrator& self, std::int64_t itemId);
  static bool drainedForMaintenance(const StrictPipelineOrchestrator& self);
  // Polls until drained (true) or until the time has passed or the task is cancelled (false).
  static asio::awaitable<bool> waitUntilDrainedForMaintenance(StrictPipelineOrchestrator& self,
                                                              std::chrono::steady_clock::duration limit);
  static asio::awaitable<void> drainTask(std::weak_ptr<StrictPipelineOrchestrator> weak,
                                         std::uint64_t generation, std::optional<std::string> outgoingSetId);
};

}  // namespace quorvel
