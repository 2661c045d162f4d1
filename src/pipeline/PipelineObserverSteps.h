// The orchestrator's notice observers and its copy of the runtime governor's limits and mode: sleep
// and wake, the governor, the local helper, the active sources and the timeline's first render, each
// delivered on the main queue and handled by a task on the orchestrator's queue. Internal to
// src/pipeline/.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "ai/ThrottleMode.h"
#include "database/LibraryStorageHealth.h"
#include "pipeline/StrictPipelineOrchestrator.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

class StrictPipelineOrchestrator::ObserverSteps {
 public:
  ObserverSteps() = delete;

  // Once, from the bootstrap: the nine observers, kept in the state while the orchestrator lives.
  static void registerObservers(StrictPipelineOrchestrator& self);

  // ---- The governor snapshot --------------------------------------------------------------------

  // At most one governor reading at a time: read on the main queue, applied on the queue.
  static void scheduleGovernorSnapshotRefresh(StrictPipelineOrchestrator& self);
  // Applies one reading; a kick or reading that moved the kick counter during the helper's answer
  // makes the answer stale, and a new reading is asked for instead.
  static asio::awaitable<void> handleGovernorSnapshot(StrictPipelineOrchestrator& self, LaneLimits limits,
                                                      ThrottleMode mode);

  // ---- The other notices ------------------------------------------------------------------------

  static asio::awaitable<void> handleTimelineFirstSnapshotRendered(StrictPipelineOrchestrator& self);
  static asio::awaitable<void> handleSystemWillSleep(StrictPipelineOrchestrator& self);
  static asio::awaitable<void> handleSystemDidWake(StrictPipelineOrchestrator& self);
  static asio::awaitable<void> onHelperReady(StrictPipelineOrchestrator& self);
  // The library's disk refusing writes (a fault) or taking them again (nothing): the first cancels
  // the work in flight, whose results could not be kept, and holds the loop with the gate saying
  // why; the second puts the items left in progress back to their stage and kicks.
  static asio::awaitable<void> handleLibraryStorageChange(StrictPipelineOrchestrator& self,
                                                          std::optional<StorageFault> fault);
  // An added source of the current Set only forgets which sources are internal; any other change,
  // or a payload that does not decode, resets the requests and the OCR progress.
  static void handleActiveSourcesChanged(StrictPipelineOrchestrator& self,
                                         const platform::Notification& notification);
};

}  // namespace quorvel
