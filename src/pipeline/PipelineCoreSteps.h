// The orchestrator's core: its once-only bootstrap, the kick, the start, restart and liveness check
// of the processing loop, the kick counter and the loop's tick and progress marks, and the three
// database wrappers all its reads and writes go through. Internal to src/pipeline/.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/models/AIOperationalMode.h"
#include "database/SourcesDatabase.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::CoreSteps {
 public:
  using Date = std::chrono::system_clock::time_point;
  using Uptime = std::chrono::steady_clock::time_point;

  CoreSteps() = delete;

  // The pipeline's start-up, once: observers, the cost warnings' held sources, the first governor
  // reading, the recovery of items left in progress, the watchdogs, then the loop.
  static asio::awaitable<void> bootstrap(std::shared_ptr<StrictPipelineOrchestrator> self);

  // There may be new work: replaces a parked loop, and starts one unless the system sleeps, a
  // maintenance hold is held or local AI is paused or backing off in mixed mode (each of which
  // leaves or clears the pending kick as it needs).
  static void kick(StrictPipelineOrchestrator& self);
  // Starts the loop unless one runs; with forceRestartIfStalled, also replaces a loop whose last tick
  // is more than 20 s old. Nothing starts while the system sleeps or local AI is terminally paused
  // in mixed mode.
  static void ensureProcessingLoop(StrictPipelineOrchestrator& self, bool forceRestartIfStalled);
  // The liveness watchdog's entry: a park within its time, a local-AI wait and a helper request
  // within its contract count as life; otherwise a stalled loop is replaced.
  static asio::awaitable<void> ensureProcessingLoopForLivenessWatchdog(StrictPipelineOrchestrator& self);

  // Wrapping; the new value.
  static std::uint64_t bumpKickVersion(StrictPipelineOrchestrator& self);
  static void markLoopTick(StrictPipelineOrchestrator& self);
  static void markProgress(StrictPipelineOrchestrator& self);

  // The current Set's operational mode, and the clock's two times.
  static AIOperationalMode currentMode(const StrictPipelineOrchestrator& self);
  static Uptime uptime(const StrictPipelineOrchestrator& self);
  static Date now(const StrictPipelineOrchestrator& self);

  // body(db) on the pipeline read queue, the user-interface read queue or the write queue, after
  // the database's start-up; the caller resumes on its own executor with body's value.
  template <class F>
  static auto read(StrictPipelineOrchestrator& self, F body) {
    SourcesDatabase& db = self.state().db;
    return db.performPipelineRead([&db, body = std::move(body)]() mutable { return body(db); });
  }
  template <class F>
  static auto uiRead(StrictPipelineOrchestrator& self, F body) {
    SourcesDatabase& db = self.state().db;
    return db.performRead([&db, body = std::move(body)]() mutable { return body(db); });
  }
  template <class F>
  static auto write(StrictPipelineOrchestrator& self, F body) {
    SourcesDatabase& db = self.state().db;
    return db.performWrite([&db, body = std::move(body)]() mutable { return body(db); });
  }

  // A fatal error naming the operation unless called on the orchestrator's queue.
  static void assertOnQueue(const StrictPipelineOrchestrator& self, std::string_view operation);
};

}  // namespace quorvel
