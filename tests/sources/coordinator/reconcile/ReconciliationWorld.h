// What the reconciliation tests share: the coordinator in manual mode over a real database file,
// one active folder source on a real folder, rows stored as ingestion stores them, and a second
// manual executor for the coordinator's work off the main queue, so that a test can hold a step
// there (an identity-repair plan, say) while it changes the world, then let it go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "platform/WholeFile.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/watchers/WatcherBatchTestSupport.h"

namespace quorvel::testing_support {

class ReconciliationWorld : public CoordinatorWatcherWorld {
 public:
  // When rows were stored; files are dated the same unless a test says otherwise.
  static constexpr DbDate kStored = DbDate{} + std::chrono::hours(480000);

 protected:
  ReconciliationWorld() {
    utilityExecutor = utility.executor();
    std::filesystem::create_directories(root());
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      o.reconcileSourceForTesting = [this](SourcesCoordinator& coordinator, std::string sourceNamespace,
                                           std::string reason, bool force, bool requireActive,
                                           FilesystemIdentityRepairMode mode,
                                           SourceRunToken runToken) -> asio::awaitable<void> {
        if (!reconcileRun) co_return;
        auto running = reconcileRun(coordinator, std::move(sourceNamespace), std::move(reason), force,
                                    requireActive, mode, std::move(runToken));
        co_await std::move(running);
      };
    });
    source = registerActiveSource(db, registry, "folder", root().string(), "S", "Notes");
    notices =
        center.addObserver(std::string(quorvelItemDeleted), [this](const platform::Notification& notice) {
          const nlohmann::json* info = notice.payloadAs<nlohmann::json>();
          deletedNotices.push_back(info != nullptr ? *info : nlohmann::json());
          if (onItemDeleted) onItemDeleted();
        });
  }
  // The coordinator goes before the executor its work was handed to.
  ~ReconciliationWorld() override { releaseCoordinator(); }

  std::filesystem::path root() const { return files / "Notes"; }
  const std::string& ns() const { return source.identity.sourceNamespace; }
  std::int64_t sourceId() const { return source.identity.sourceId; }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((root() / name).parent_path());
    platform::writeFileAtomically(root() / name, text);
    return root() / name;
  }

  // An item of the source stored the way ingestion stores it (content hash included), under the
  // path as display name and metadata "filepath".
  std::int64_t storeRow(const std::string& stableId, const std::filesystem::path& path,
                        const std::string& content, std::optional<std::int64_t> ofSource = std::nullopt) {
    Item item;
    item.sourceId = ofSource.value_or(sourceId());
    item.itemId = stableId;
    item.displayName = path.string();
    item.title = path.filename().string();
    item.content = content;
    item.createdAt = kStored;
    item.modifiedAt = kStored;
    item.metadata = nlohmann::json{{"filepath", path.string()}, {"namespace", ns()}};
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.upsert"); });
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  std::string column(std::int64_t rowId, const std::string& expression) {
    return query("SELECT " + expression + " FROM items WHERE id = " + std::to_string(rowId));
  }

  // Awaits the step from a task on the main queue. `between` runs once the main queue is idle,
  // while whatever the step handed off the main queue still waits; then both executors run until
  // the step is done. Its error is rethrown.
  template <class T>
  T drive(asio::awaitable<T> step, const std::function<void()>& between = nullptr) {
    StepOutcome<T> outcome;
    startOnMain(std::move(step), outcome);
    manual.runUntilIdle();
    if (between) between();
    while (!outcome.finished && manual.runUntilIdle() + utility.runUntilIdle() > 0) {
    }
    // And what the step started on its way out.
    while (manual.runUntilIdle() + utility.runUntilIdle() > 0) {
    }
    if (!outcome.finished) {
      // The task still refers to this frame.
      ADD_FAILURE() << "the step did not finish";
      std::abort();
    }
    return outcome.take();
  }

  // What a file-system reconcile run awaits; a run ends at once while empty.
  std::function<asio::awaitable<void>(SourcesCoordinator&, std::string sourceNamespace, std::string reason,
                                      bool force, bool requireActive, FilesystemIdentityRepairMode mode,
                                      SourceRunToken runToken)>
      reconcileRun;
  platform::ManualExecutor utility;
  RegisteredSource source;
  std::vector<nlohmann::json> deletedNotices;
  std::function<void()> onItemDeleted;
  platform::NotificationCenter::Observation notices;
};

}  // namespace quorvel::testing_support
