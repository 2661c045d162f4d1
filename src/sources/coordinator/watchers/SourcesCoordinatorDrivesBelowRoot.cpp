// Drives mounted below the root of a folder or vault source. At every start of its watcher the
// drives mounted there join the ones the source remembers (kept in its configuration), and one that
// is away stays remembered while items of the source lie below it: the watcher keeps their files,
// no reconcile or index session deletes their items, and the Sources row says which drives are
// away. A drive mounted or unmounted below the root while it is watched starts the watcher anew, as
// the watcher reports, so that its folders are watched and read again. Main queue; the looks at the
// disk run on the utility executor.
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/watchers/SourcesCoordinatorWatcherSteps.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "sources/watchers/DrivesBelowRoot.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRememberOperation = "drives-below-root.remember";
constexpr std::string_view kMountsChangedReason = "drive mounted or unmounted below the folder";

// The drives below the root as of now, and which of them are away.
struct DriveLook {
  std::vector<DriveBelowRoot> drives;
  std::vector<fs::path> away;
};

DriveLook lookAtDrives(const fs::path& root, const std::vector<DriveBelowRoot>& remembered,
                       const std::optional<std::vector<std::string>>& itemPaths) {
  DriveLook look{DrivesBelowRoot::mountedBelow(root), {}};
  for (const DriveBelowRoot& drive : remembered) {
    if (std::find(look.drives.begin(), look.drives.end(), drive) != look.drives.end()) continue;
    if (!DrivesBelowRoot::isAway(root, drive)) {
      look.drives.push_back(drive);
      continue;
    }
    // Away, a drive is remembered only while it holds what the source would lose.
    const fs::path folder = root / drive.relativePath;
    const bool holdsItems =
        itemPaths && std::any_of(itemPaths->begin(), itemPaths->end(), [&](const std::string& path) {
          return DrivesBelowRoot::liesBelow(path, {folder});
        });
    if (holdsItems) look.drives.push_back(drive);
  }
  std::sort(look.drives.begin(), look.drives.end(), [](const DriveBelowRoot& a, const DriveBelowRoot& b) {
    return a.relativePath != b.relativePath ? a.relativePath < b.relativePath : a.volumeUuid < b.volumeUuid;
  });
  look.away = DrivesBelowRoot::awayFolders(root, look.drives);
  return look;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t at = 0; at < names.size(); ++at) {
    if (at > 0) text += at + 1 == names.size() ? " and " : ", ";
    text += "“" + names[at] + "”";
  }
  return text;
}

}  // namespace

asio::awaitable<std::vector<DriveBelowRoot>> SourcesCoordinator::WatcherSteps::rememberDrivesBelowRoot(
    SourcesCoordinator& self, std::string sourceNamespace, fs::path root, nlohmann::json storedConfig) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  const std::vector<DriveBelowRoot> remembered = DrivesBelowRoot::fromConfig(storedConfig);
  std::optional<std::vector<std::string>> itemPaths;
  if (!remembered.empty()) {
    auto anyAway = [root, remembered] { return !DrivesBelowRoot::awayFolders(root, remembered).empty(); };
    if (co_await platform::runOn(self.utilityExecutor(), std::move(anyAway))) {
      auto readSource = [sourceNamespace](SourcesDatabase& db) {
        return db.sources().getSourceInfo(sourceNamespace);
      };
      if (const std::optional<SourceStore::SourceInfo> source =
              co_await self.database_.performRead(std::move(readSource))) {
        itemPaths = co_await sourceItemPaths(self, source->id);
      }
    }
  }
  auto look = [root, remembered, itemPaths] { return lookAtDrives(root, remembered, itemPaths); };
  DriveLook found = co_await platform::runOn(self.utilityExecutor(), std::move(look));

  if (found.drives != remembered) {
    if (found.drives.empty()) {
      storedConfig.erase(std::string(DrivesBelowRoot::kConfigKey));
    } else {
      storedConfig[std::string(DrivesBelowRoot::kConfigKey)] = DrivesBelowRoot::toJson(found.drives);
    }
    auto write = [&db = self.database_, sourceNamespace, storedConfig] {
      db.sources().updateSourceConfig(sourceNamespace, storedConfig);
    };
    try {
      co_await self.database_.performWriteThrowing(std::move(write));
    } catch (const std::exception& error) {
      // The watcher still keeps what it is told of; the next start records it again.
      LogError(std::string(kRememberOperation) + " failed for " + sourceNamespace + ": " + error.what(),
               LogCategory::database);
    }
  }
  for (const fs::path& folder : found.away) {
    LogWarning("The drive mounted at " + folder.string() + " in " + sourceNamespace +
                   " is not mounted; the items below it are kept until it is back",
               LogCategory::fileWatcher);
  }
  const auto known = self.drivesAway_.find(sourceNamespace);
  const bool changed = known == self.drivesAway_.end() ? !found.away.empty() : known->second != found.away;
  if (found.away.empty()) {
    self.drivesAway_.erase(sourceNamespace);
  } else {
    self.drivesAway_[sourceNamespace] = std::move(found.away);
  }
  if (changed) {
    for (const auto& observer : self.observers_.snapshot())
      observer->sourcesCoordinatorFolderNoticesDidChange();
  }
  co_return std::move(found.drives);
}

asio::awaitable<void> SourcesCoordinator::WatcherSteps::watchAnewAfterMountChange(
    SourcesCoordinator& self, std::string sourceNamespace) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  co_await self.teardownWatcher(sourceNamespace);
  if (!self.activeSourceNamespaces_.contains(sourceNamespace)) co_return;
  const StartFileWatcherResult started = co_await self.startFileWatcher(sourceNamespace);
  if (started != StartFileWatcherResult::started) co_return;
  auto requesting = self.requestFilesystemReconcile(sourceNamespace, std::string(kMountsChangedReason),
                                                    /*force=*/false, /*requireActive=*/true,
                                                    FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn);
  (void)co_await std::move(requesting);
}

std::optional<std::string> SourcesCoordinator::WatcherSteps::drivesAwayNotice(
    const SourcesCoordinator& self, std::string_view sourceNamespace) {
  const auto away = self.drivesAway_.find(sourceNamespace);
  if (away == self.drivesAway_.end() || away->second.empty()) return std::nullopt;
  std::vector<std::string> names;
  const fs::path root(sourceNamespace);
  for (const fs::path& folder : away->second) {
    const fs::path relative = folder.lexically_relative(root);
    names.push_back(relative.empty() || relative.native().starts_with("..") ? folder.string()
                                                                            : relative.string());
  }
  if (names.size() == 1) {
    return "The drive mounted at " + quotedList(names) +
           " in this folder is not mounted. Its items are kept until it is back.";
  }
  return "The drives mounted at " + quotedList(names) +
         " in this folder are not mounted. Their items are kept until they are back.";
}

std::optional<std::string> SourcesCoordinator::WatcherSteps::heldBackDeletions(
    const SourcesCoordinator& self, std::string_view sourceNamespace) {
  if (self.arrivingFolders_.contains(sourceNamespace)) {
    return std::string("its folder was just taken for the source's and may still be arriving");
  }
  if (self.drivesAway_.contains(sourceNamespace))
    return std::string("a drive mounted below its folder is away");
  return std::nullopt;
}

std::size_t SourcesCoordinator::WatcherSteps::spareHeldBackDeletions(const SourcesCoordinator& self,
                                                                     std::string_view sourceNamespace,
                                                                     std::vector<SourceChange>& deletions) {
  const std::size_t before = deletions.size();
  if (self.arrivingFolders_.contains(sourceNamespace)) {
    deletions.clear();
    return before;
  }
  const auto away = self.drivesAway_.find(sourceNamespace);
  if (away == self.drivesAway_.end()) return 0;
  std::erase_if(deletions, [&](const SourceChange& deletion) {
    return DrivesBelowRoot::liesBelow(deletion.path, away->second);
  });
  return before - deletions.size();
}

}  // namespace quorvel
