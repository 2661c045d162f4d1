// The program's registration with the Set deletion: a real deletion coordinator over a database
// file and the real online cost meter over its settings, their queues and clock on one manual
// executor, and a stand-in for the source coordinator's quiescing.
#include "app/composition/ProgramSourcesCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SetTestSupport.h"
#include "platform/Keychain.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::TestDatabase;

// Hands out the Set's sources as the source coordinator does once their work has stopped.
class QuiescingSources final : public SetDeletionSourceLifecycle {
 public:
  explicit QuiescingSources(SourcesDatabase& database) : database_(database) {}
  asio::awaitable<std::vector<SourceStore::SourceInfo>> quiesceSourcesForSetDeletion(
      const std::string& setId) override {
    auto list = [setId](SourcesDatabase& db) { return db.sources().listSources(false, setId); };
    co_return co_await database_.performRead(std::move(list));
  }
  asio::awaitable<void> registerActiveLifecycleSources(const std::string&) override { co_return; }

 private:
  SourcesDatabase& database_;
};

// Sets A (current) and B, with the folder sources 10 of A and 20 of B, each with a pending cost
// warning in the meter.
class SetDeletionCostWarningsTest : public ::testing::Test, protected testing_support::ManualSetQueues {
 protected:
  SetDeletionCostWarningsTest()
      : db(databaseOptions()),
        manager(db.db(), managerOptions([this] { return db.dir().path() / "WebClips"; })),
        awaiter(main, center, clock),
        feedbin(keychain),
        meter(meterOptions()),
        deletion(setDeletionOptions(db.db(), db.file(), manager, awaiter, feedbin)),
        sources(std::make_shared<QuiescingSources>(db.db())) {
    db.onWriteQueue([&] {
      db->executeSQL(R"sql(
INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 1), ('B', 'Work', 2);
INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES
  (10, 'folder', '/a/docs', 'A', 'Docs', 1, 0),
  (20, 'folder', '/b/docs', 'B', 'Docs', 1, 0);
)sql");
    });
    SetManager::persistCurrentSetId("A", db.defaults());
    for (const auto& [sourceId, setId] : {std::pair<std::int64_t, const char*>{10, "A"}, {20, "B"}}) {
      run(meter.registerSource({sourceId, std::nullopt, setId, "/" + std::string(setId) + "/docs", "Docs",
                                "folder", 600, 5.0, std::chrono::system_clock::time_point(1'700'000'000s)}));
      // One summary at the threshold raises the warning.
      run(meter.recordRequestCost({sourceId, 1, PipelineStage::summary}, 5.0));
    }
  }

  OnlineSourceCostWarningMeter::Options meterOptions() {
    OnlineSourceCostWarningMeter::Options options;
    options.defaults = &db.defaults();
    options.clock = &clock;
    options.mainQueue = &main;
    options.enqueueWarning = [this](OnlineSourceCostWarningPending pending) -> asio::awaitable<void> {
      raised.push_back(pending.sourceId);
      co_return;
    };
    options.holdRegistry = &holds;
    options.queueExecutor = manual.executor();
    return options;
  }
  TestDatabase db;
  SetManager manager;
  SetSwitchAwaiter awaiter;
  platform::InMemoryKeychain keychain;
  FeedbinCredentialsStore feedbin;
  OnlineSourceCostWarningHoldRegistry holds{manual.executor()};
  std::vector<std::int64_t> raised;
  OnlineSourceCostWarningMeter meter;
  SetDeletionCoordinator deletion;
  std::shared_ptr<QuiescingSources> sources;
};

TEST_F(SetDeletionCostWarningsTest, DeletingASetForgetsTheWarningsOfItsSourcesAndKeepsTheOtherSets) {
  ASSERT_EQ(raised, (std::vector<std::int64_t>{10, 20}));
  ASSERT_EQ(run(meter.pendingSourceIds()), (std::set<std::int64_t>{10, 20}));
  run([this]() -> asio::awaitable<void> {
    ProgramSourcesCoordinator::registerWithSetDeletion(deletion, sources, meter);
    co_return;
  }());

  EXPECT_EQ(run(deletion.deleteSet("B")), SetDeletionOutcome::deleted({"B", {20}, 0}));

  EXPECT_EQ(run(meter.pendingSourceIds()), std::set<std::int64_t>{10});
  EXPECT_EQ(run(holds.heldSources()), std::set<std::int64_t>{10});
  ASSERT_EQ(run(meter.pendingWarnings()).size(), 1u);
  EXPECT_EQ(run(meter.pendingWarnings())[0].setId, "A");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
