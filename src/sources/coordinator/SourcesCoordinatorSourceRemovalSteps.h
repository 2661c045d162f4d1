// The coordinator's steps of a source removal once its row was confirmed: the removal itself, the
// way back when it cannot go through, and the wait for the stopped work that a Set deletion shares.
// Only the coordinator's .cpp files include this header.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SourceStore.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class SourcesCoordinator::SourceRemovalSteps {
 public:
  SourceRemovalSteps() = delete;

  // Whether any row holds the namespace now.
  static asio::awaitable<bool> namespaceHasRow(SourcesCoordinator& self, std::string sourceNamespace);
  // The steps of a removal after its began notice.
  static asio::awaitable<SourceDeletionOutcome> removeConfirmedSource(
      SourcesCoordinator& self, SourceStore::SourceInfo row, std::optional<std::string> keychainAccount);
  // Gives a source that was active its runtime back, logs, and rethrows error.
  static asio::awaitable<SourceDeletionOutcome> restoreAfterFailedRemoval(SourcesCoordinator& self,
                                                                          SourceStore::SourceInfo row,
                                                                          std::exception_ptr error);
  // Main queue. The two waits of a source removal or a Set deletion, side by side and each bounded by
  // 10 s: the cancelled tasks' end, and the pipeline's letting go of every source. True when both
  // ended in time.
  static asio::awaitable<bool> waitForStoppedSourceWork(SourcesCoordinator& self,
                                                        std::vector<platform::TaskHandle> cancelledTasks,
                                                        std::vector<StoppedSourcePipeline> sources);
};

}  // namespace quorvel
