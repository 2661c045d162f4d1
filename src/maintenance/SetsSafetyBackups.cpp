#include "maintenance/SetsSafetyBackups.h"

#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "maintenance/BackupManager.h"

namespace quorvel {

SetManager::SafetyBackups setsSafetyBackups(BackupManager& backups) {
  return SetManager::SafetyBackups{
      [&backups](std::string note) -> asio::awaitable<bool> {
        for (const BackupManager::BackupInfo& info : backups.listBackups()) {
          // A copy of a damaged library is no safety: the change it guards gets a new one.
          if (info.manifest.backupKind == BackupKind::safety && info.manifest.note == note && !info.damage) {
            co_return true;
          }
        }
        co_return false;
      },
      [&backups](bool includeOpenRouterApiKey, std::string note) -> asio::awaitable<void> {
        auto create = backups.createBackup(includeOpenRouterApiKey, std::move(note), BackupKind::safety);
        co_await std::move(create);
      },
  };
}

}  // namespace quorvel
