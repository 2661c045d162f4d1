// The coordinator's re-authorisation steps: the alerts of a folder or vault source that cannot be
// re-authorised as asked, and the stored part of one that can. Only the coordinator's .cpp files
// include this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/sources/SourceStore.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class SourcesCoordinator::ReauthorizationSteps {
 public:
  ReauthorizationSteps() = delete;

  static asio::awaitable<void> presentReauthorizationMismatchAlert(SourcesCoordinator& self,
                                                                   std::filesystem::path expected,
                                                                   std::filesystem::path selected);
  static asio::awaitable<void> presentSyntheticDemoReauthorizationUnavailableAlert(
      SourcesCoordinator& self, SourceStore::SourceInfo source);
  // The stored part of a re-authorisation, holding the coordinator weakly.
  static asio::awaitable<void> storeReauthorization(std::weak_ptr<SourcesCoordinator> weak,
                                                    SourceStore::SourceInfo source,
                                                    std::vector<std::uint8_t> bookmark);
};

}  // namespace quorvel
