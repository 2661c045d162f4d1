// The coordinator's Browser Clips steps that its own source files share: the drain task of a
// namespace and its passes, the drain of one batch, and the checks between them. Only the
// coordinator's .cpp files include this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/sources/SourceLifecycle.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/watchers/WatcherEventNormalizer.h"

namespace quorvel {

struct ChromeClipEnvelope;

class SourcesCoordinator::BrowserClipQueue {
 public:
  BrowserClipQueue() = delete;

  // The body of a namespace's drain task: one pass with the requested reason, then one more for
  // every burst of requests that came meanwhile, while the namespace stays current; then the task's
  // entries go, unless they belong to a newer task or a teardown removed them.
  static asio::awaitable<void> runDrainTask(std::weak_ptr<SourcesCoordinator> weak,
                                            std::string sourceNamespace, std::string reason,
                                            std::string drainToken);

  // One pass: the namespace's watcher (started when missing), its list of valid envelopes, the
  // backlog warning, and the list handed to the batch processing under the watcher's identity.
  static asio::awaitable<void> runPass(SourcesCoordinator& self, const std::string& sourceNamespace,
                                       const std::string& reason);

  // Active, of the current Set, and still run by the same Browser Clips watcher start.
  static bool isDrainScopeCurrent(const SourcesCoordinator& self, std::string_view sourceNamespace,
                                  std::string_view watcherIdentityToken);

  // Warns once when the oldest waiting clip is 30 s old or more; a young or empty queue ends the
  // episode.
  static void updateBacklogHealth(SourcesCoordinator& self, const std::string& sourceNamespace,
                                  const std::vector<SourceChange>& changes);

  // The Browser Clips branch of processSpecificFiles: the envelopes by file name, oldest first,
  // through the intake one at a time; a later envelope of a page whose earlier one failed waits for
  // the next pass. Stale as soon as the watcher start, the Set or the run is no longer current.
  static asio::awaitable<SourceMutationResult<WatcherProcessingMetrics>> drain(
      SourcesCoordinator& self, std::vector<NormalizedWatcherEvent> events, std::int64_t sourceId,
      std::string sourceNamespace, SourceRunToken runToken,
      std::optional<std::string> expectedWatcherIdentityToken);

  // Why a clip's safety copy was not written: the intake's stage name and its failure line.
  struct SafetyCopyFailure {
    std::string stage;
    std::string message;
  };
  // Writes the clip's Markdown safety copy into the Set's safety folder (made when missing), off the
  // main queue and atomically, over an earlier copy of the same clip. Nothing when it was written.
  // Every path that consumes a clip file writes this copy first. Awaited at once by the caller.
  static asio::awaitable<std::optional<SafetyCopyFailure>> writeSafetyCopy(SourcesCoordinator& self,
                                                                           const ChromeClipEnvelope& envelope,
                                                                           const std::string& setId);
};

}  // namespace quorvel
