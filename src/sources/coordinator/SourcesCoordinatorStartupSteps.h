// The coordinator's start-up steps: the pass's checks, the Browser Clips upkeep, the wait for the
// timeline's first snapshot, and the start-up work of one source. Only the coordinator's .cpp files
// include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/Clock.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class SourcesCoordinator::StartupSteps {
 public:
  StartupSteps() = delete;

  static bool isBootstrapRunCurrent(const SourcesCoordinator& self, const BootstrapRun& run);
  // Creates the current Set's Browser Clips source when no row holds its namespace; never throws.
  static asio::awaitable<void> ensureBrowserClipsSourceIfNeeded(SourcesCoordinator& self);
  // Rewrites the display name and clip folder of the current Set's Browser Clips row; never throws.
  static asio::awaitable<void> migrateChromeSourceNamespaceIfNeeded(SourcesCoordinator& self);
  // Returns once the timeline showed its first snapshot or the limit passed, whichever is first.
  static asio::awaitable<void> waitForTimelineFirstSnapshotRenderedForStartupWork(
      SourcesCoordinator& self, std::chrono::nanoseconds timeout);
  // The start-up work of one source: its watcher, then its catch-up after the first snapshot;
  // checks the plan after every wait.
  static asio::awaitable<void> runSourceCatchUp(std::weak_ptr<SourcesCoordinator> weak,
                                                SourceCatchUpPlan plan, std::string sourceNamespace);
  // The first-snapshot wait holding the coordinator weakly; false when it went away meanwhile.
  static asio::awaitable<bool> waitForFirstSnapshot(std::weak_ptr<SourcesCoordinator> weak,
                                                    platform::Clock& clock, asio::any_io_executor main,
                                                    std::chrono::nanoseconds timeout);
  // Whether a Mail catch-up may still act.
  static bool isMailCatchUpCurrent(const SourcesCoordinator& self, const std::string& sourceNamespace,
                                   const std::string& setId,
                                   const std::optional<std::int64_t>& sourceConvergenceToken);
};

}  // namespace quorvel
