// What the application shell needs of services that other subsystems own, each as the narrow
// interface the shell calls. The program holds placeholders until their owners exist; tests pass
// recording fakes.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

namespace quorvel {

class SourcesCoordinatorObserver;

struct BrowserClipsSafetySyncResult {
  std::int64_t imported = 0;
  std::int64_t updated = 0;
  std::int64_t skippedUpToDate = 0;
  std::int64_t skippedInvalid = 0;
};

// The run-time owner of all sources. Main queue.
class SourcesCoordinating {
 public:
  virtual ~SourcesCoordinating() = default;
  // Held weakly; registration reports the current active source list and namespaces at once.
  virtual void addObserver(const std::shared_ptr<SourcesCoordinatorObserver>& observer) = 0;
  // Imports the clips kept in the safety folder; throws when the sync fails.
  virtual asio::awaitable<BrowserClipsSafetySyncResult> syncBrowserClipsFromSafetyFolder() = 0;
  // Writes one log line; starts no work.
  virtual void kickAutoAIBackgroundNow() = 0;
};

// User-requested summary regeneration.
class ManualSummaryRegenerationOrchestrating {
 public:
  virtual ~ManualSummaryRegenerationOrchestrating() = default;
};

}  // namespace quorvel
