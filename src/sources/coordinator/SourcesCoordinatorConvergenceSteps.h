// The coordinator's convergence steps: the task that brings one namespace's watcher and catch-up in
// line with the active set, and what an activation or a deactivation does around it. Only the
// coordinator's .cpp files include this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "database/sources/SourceLifecycle.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class SourcesCoordinator::ConvergenceSteps {
 public:
  ConvergenceSteps() = delete;

  // Starts or stops the namespace's watcher to match the active set and, after an activation in
  // full mode, catches the source up. Stops quietly once its token is superseded.
  static asio::awaitable<void> convergeSourceState(SourcesCoordinator& self, std::string sourceNamespace,
                                                   std::int64_t token);
  static bool isSourceConvergenceCurrent(const SourcesCoordinator& self, std::string_view sourceNamespace,
                                         std::int64_t token);
  // The body of a convergence task, holding the coordinator weakly between its steps.
  static asio::awaitable<void> runSourceConvergence(std::weak_ptr<SourcesCoordinator> weak,
                                                    std::string sourceNamespace, std::int64_t token);
  // Takes down whatever runtime the source of an inactive row still has, and waits for the
  // convergence that follows.
  static asio::awaitable<void> stopInactiveSourceRuntime(SourcesCoordinator& self, SourceIdentity row,
                                                         std::string reason);
  // Lists the namespace as active, announces it and converges it.
  static void publishActivatedSource(SourcesCoordinator& self, const std::string& sourceNamespace,
                                     const std::string& setId);
};

}  // namespace quorvel
