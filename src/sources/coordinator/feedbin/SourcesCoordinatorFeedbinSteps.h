// The coordinator's Feedbin steps: the configuration a running Feedbin watcher reports, stored for
// its source, and a new refresh interval handed to it. Only the coordinator's .cpp files include
// this header.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/settings/FeedbinSourceConfig.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/feedbin/FeedbinSourceWatching.h"

namespace quorvel {

class SourcesCoordinator::FeedbinSteps {
 public:
  FeedbinSteps() = delete;

  // The handler a Feedbin watcher reports its configuration through; holds the coordinator and
  // the watcher weakly, and ends once the configuration is stored (or found stale).
  static FeedbinSourceWatching::ConfigUpdated feedbinConfigUpdatedHandler(
      SourcesCoordinator& self, const std::shared_ptr<FeedbinSourceWatching>& watcher,
      std::string sourceNamespace, std::string identityToken);
  // On the main queue: the store of one report, while the coordinator and the watcher live.
  static asio::awaitable<void> storeReportOnMain(std::weak_ptr<SourcesCoordinator> weakSelf,
                                                 std::weak_ptr<FeedbinSourceWatching> weakWatcher,
                                                 const FeedbinSourceWatching* reporting,
                                                 std::string sourceNamespace, std::string identityToken,
                                                 FeedbinSourceConfig config);
  static asio::awaitable<void> storeReportedFeedbinConfig(SourcesCoordinator& self,
                                                          std::shared_ptr<FeedbinSourceWatching> watcher,
                                                          const FeedbinSourceWatching* reporting,
                                                          std::string sourceNamespace,
                                                          std::string identityToken,
                                                          FeedbinSourceConfig config);
  static asio::awaitable<void> applyFeedbinRefreshInterval(SourcesCoordinator& self,
                                                           std::string sourceNamespace,
                                                           FeedbinRefreshInterval interval);
};

}  // namespace quorvel
