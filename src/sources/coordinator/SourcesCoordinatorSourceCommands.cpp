// The source commands of the settings panes: making exactly a list of the current Set's sources
// active, and the user's repair of one source. Main queue; every change awaits and re-checks the Set.
#include "sources/coordinator/SourcesCoordinator.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"

namespace quorvel {

namespace {

constexpr std::string_view kManualRepairReason = "manual repair";
constexpr std::string_view kMailType = "mail";
// A namespace the store knows no type of is treated as a vault.
constexpr std::string_view kObsidianType = "obsidian";

}  // namespace

asio::awaitable<void> SourcesCoordinator::replaceActiveSources(std::vector<std::string> namespaces) {
  assertOnMain("replaceActiveSources(namespaces:)");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const std::string setIdSnapshot = currentSetIdentifier();
  auto listing = [setIdSnapshot](SourcesDatabase& db) {
    return db.sources().listSources(/*includeInternal=*/false, setIdSnapshot);
  };
  const std::vector<SourceStore::SourceInfo> rows = co_await read(std::move(listing));
  if (currentSetIdentifier() != setIdSnapshot) co_return;

  std::map<std::string, SourceStore::SourceInfo, std::less<>> rowByNamespace;
  for (const SourceStore::SourceInfo& row : rows) rowByNamespace.emplace(row.sourceNamespace, row);
  std::set<std::string> wanted;
  for (std::string& ns : namespaces) {
    if (rowByNamespace.contains(ns)) wanted.insert(std::move(ns));
  }
  std::set<std::string> present;
  for (const std::string& ns : activeSourceNamespaces_) {
    if (rowByNamespace.contains(ns)) present.insert(ns);
  }
  if (wanted == present) co_return;

  // Both sets are ordered, so each pass runs in ascending namespace order.
  std::vector<std::pair<std::string, bool>> changes;
  for (const std::string& ns : present) {
    if (!wanted.contains(ns)) changes.emplace_back(ns, false);
  }
  for (const std::string& ns : wanted) {
    if (!present.contains(ns)) changes.emplace_back(ns, true);
  }
  for (const auto& [ns, active] : changes) {
    // A Set switch between two changes leaves the rest to the incoming Set's own state.
    if (currentSetIdentifier() != setIdSnapshot) co_return;
    auto changing = toggleSourceActive(rowByNamespace.at(ns).identity(), active);
    co_await std::move(changing);
  }
}

asio::awaitable<void> SourcesCoordinator::repairSource(std::string sourceNamespace) {
  assertOnMain("repairSource(namespace:)");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  auto readType = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceType(sourceNamespace);
  };
  const std::string type = (co_await read(std::move(readType))).value_or(std::string(kObsidianType));
  if (type == kMailType) {
    const platform::TaskHandle run =
        requestMailReconcile(sourceNamespace, std::string(kManualRepairReason), std::nullopt);
    co_await run.completion();
    co_await queueFullReindex(sourceNamespace);
    co_return;
  }
  // The run itself brings a file source's items in line with the disk; no re-index follows.
  const platform::TaskHandle run =
      co_await requestFilesystemReconcile(sourceNamespace, std::string(kManualRepairReason), /*force=*/true,
                                          /*requireActive=*/false, FilesystemIdentityRepairMode::live);
  co_await run.completion();
}

}  // namespace quorvel
