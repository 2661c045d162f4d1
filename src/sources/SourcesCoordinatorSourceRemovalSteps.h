// The coordinator's steps of a source removal once its row was confirmed: the removal itself, and
// the way back when it cannot go through. Only the coordinator's .cpp files include this header.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SourceStore.h"
#include "sources/SourcesCoordinator.h"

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
};

}  // namespace quorvel
