// The coordinator's publishing steps: the notices its observers hear about the active sources, the
// indexing flag, the start-up display and the timeline loads, the end of a reconcile signpost, the
// notice of a reconcile run's moves, and the coverage loop. Only the coordinator's .cpp files
// include this header; all on the main queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/Signpost.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class SourcesCoordinator::PublishingSteps {
 public:
  PublishingSteps() = delete;

  static void notifyActiveSourceListChanged(SourcesCoordinator& self,
                                            const std::vector<std::string>& namespaces);
  static void notifyActiveNamespacesChanged(SourcesCoordinator& self,
                                            const ActiveSourcesBootstrapState& state);
  static void notifyIndexingChanged(SourcesCoordinator& self, bool isIndexing);
  static void notifyStartupProgress(SourcesCoordinator& self, const StartupProgressUpdate& update);
  static void notifySourceTimelineLoad(SourcesCoordinator& self, const SourceTimelineLoadUpdate& update);
  static void notifySourceTimelineRemoval(SourcesCoordinator& self,
                                          const SourceTimelineRemovalUpdate& update);
  static void endReconcileSignpost(SourcesCoordinator& self, std::string_view name,
                                   platform::SignpostId signpostId, std::string_view detail);
  static asio::awaitable<void> runCoverageLoop(std::weak_ptr<SourcesCoordinator> weak);
  // The items-mutated notice (reason reconcile, no source id, the current Set) for moves a
  // reconcile run applied; nothing for a count of 0 or less.
  static void emitReconcileRenameMutationIfNeeded(SourcesCoordinator& self,
                                                  const std::string& sourceNamespace,
                                                  std::int64_t renamedCount);
};

}  // namespace quorvel
