// The coordinator's steps of adding a folder or vault source after the Sources pane's tile: the
// panel's answer, the chosen folder's checks and alerts, the file count, and the row. Only the
// coordinator's .cpp files include this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/sources/SourceStore.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class SourcesCoordinator::SourceAdditionSteps {
 public:
  SourceAdditionSteps() = delete;

  // The steps of an addition after the panel's answer.
  static asio::awaitable<void> runSourceFolderSelection(std::weak_ptr<SourcesCoordinator> weak,
                                                        bool vaultPanel);
  static asio::awaitable<void> handleChosenSourceFolder(SourcesCoordinator& self, std::filesystem::path url,
                                                        bool vaultPanel);
  static asio::awaitable<void> handleSelectedFolder(SourcesCoordinator& self, std::string name,
                                                    std::filesystem::path url, std::string sourceNamespace,
                                                    std::vector<std::uint8_t> bookmark,
                                                    std::optional<SourceStore::SourceInfo> existingSource,
                                                    bool isObsidianVault);
  static asio::awaitable<void> handleSelectedObsidianVault(
      SourcesCoordinator& self, std::string name, std::filesystem::path url, std::string sourceNamespace,
      std::vector<std::uint8_t> bookmark, std::optional<SourceStore::SourceInfo> existingSource,
      bool isObsidianVault);
  static asio::awaitable<void> addFilesystemSource(SourcesCoordinator& self, std::string type,
                                                   std::string name, std::filesystem::path url,
                                                   std::string sourceNamespace,
                                                   std::vector<std::uint8_t> bookmark);
  // "Source Already Added", naming the Set that holds the source when it has a name.
  static asio::awaitable<void> presentDuplicateSourceAlert(SourcesCoordinator& self,
                                                           SourceStore::SourceInfo existing);
  static asio::awaitable<void> presentDuplicateSourceAlert(SourcesCoordinator& self,
                                                           SourceOwnership ownership);
  // Any thread: the supported files of the folder for a source of that type, at most maximumCount;
  // hidden entries, version-control, vault-settings and package folders are never entered. The walk
  // runs on the executor given, within the folder's security scope; 0 for no readable folder.
  static asio::awaitable<std::int64_t> estimateSupportedFilesystemItemCount(
      asio::any_io_executor executor, std::filesystem::path url, std::string sourceType,
      std::optional<std::int64_t> maximumCount);
};

}  // namespace quorvel
