// The file-system reconcile requests: at most one run per namespace, registered as tracked work of
// the source's ingestion run, removed only by its own end or by a teardown of its source. The run's
// reconcile is a test body that records its arguments and waits for the test to let it end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sources/coordinator/reconcile/ReconciliationWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using RepairMode = FilesystemIdentityRepairMode;
using Strings = std::vector<std::string>;

class ReconcileRequestTest : public testing_support::ReconciliationWorld {
 protected:
  ReconcileRequestTest() {
    reconcileRun = [this](SourcesCoordinator&, std::string sourceNamespace, std::string reason, bool force,
                          bool requireActive, RepairMode mode,
                          SourceRunToken runToken) -> asio::awaitable<void> {
      const auto current = registry.token(source.identity, SourceRunDomain::ingestion);
      runs.push_back(sourceNamespace + " | " + reason + " | force=" + std::to_string(force) +
                     " requireActive=" + std::to_string(requireActive) +
                     (mode == RepairMode::live ? " live" : " escalate") +
                     (current == runToken ? " current token" : " other token"));
      if (waitOnOwnClock) {
        // A reconcile that notices cancellation at its next wait.
        co_await clock.sleep(24h);
      } else {
        gates.push_back(platform::coSpawn(main.executor(), clock.sleep(24h)));
        const platform::TaskHandle gate = gates.back();
        co_await gate.completion();
      }
      runs.push_back("end " + reason);
    };
  }
  // Waiting runs end before the coordinator goes.
  ~ReconcileRequestTest() override {
    for (const platform::TaskHandle& gate : gates) gate.cancel();
    manual.runUntilIdle();
  }

  platform::TaskHandle request(const std::string& reason = "startup catch-up", bool force = false,
                               bool requireActive = true,
                               RepairMode mode = RepairMode::dryRunEscalateOnHighChurn,
                               std::optional<std::string> sourceNamespace = std::nullopt) {
    return drive(coordinator->requestFilesystemReconcile(sourceNamespace.value_or(ns()), reason, force,
                                                         requireActive, mode));
  }
  void release(std::size_t gate) {
    gates.at(gate).cancel();
    manual.runUntilIdle();
  }
  const FilesystemReconcileRun* entry() const {
    const auto& table = coordinator->filesystemReconcileRuns();
    const auto found = table.find(ns());
    return found == table.end() ? nullptr : &found->second;
  }
  // Cancels and forgets what the registry tracks for the source; how much that was.
  std::int64_t trackedWork() { return registry.cancelTrackedWork(sourceId(), {SourceRunDomain::ingestion}); }
  std::string started(const std::string& reason, bool force, bool requireActive,
                      const std::string& mode) const {
    return ns() + " | " + reason + " | force=" + std::to_string(force) +
           " requireActive=" + std::to_string(requireActive) + " " + mode + " current token";
  }

  Strings runs;
  std::vector<platform::TaskHandle> gates;
  bool waitOnOwnClock = false;
};

TEST_F(ReconcileRequestTest, RequestsWhileARunExistsJoinItAndItsEndClearsEverything) {
  // Two at once: the second finds the run the first created while it read the source row.
  platform::TaskHandle first;
  platform::TaskHandle second;
  auto ask = [this](platform::TaskHandle& into) -> asio::awaitable<void> {
    auto requesting = coordinator->requestFilesystemReconcile(ns(), "startup catch-up", false, true,
                                                              RepairMode::dryRunEscalateOnHighChurn);
    into = co_await std::move(requesting);
  };
  platform::coSpawn(main.executor(), ask(first));
  platform::coSpawn(main.executor(), ask(second));
  manual.runUntilIdle();
  EXPECT_TRUE(first == second);
  // A manual repair meanwhile gets the catch-up's run; its own arguments are dropped.
  EXPECT_TRUE(request("manual repair", true, false, RepairMode::live) == first);
  EXPECT_EQ(runs, Strings{started("startup catch-up", false, true, "escalate")});
  ASSERT_NE(entry(), nullptr);
  EXPECT_TRUE(entry()->task == first);
  EXPECT_TRUE(entry()->lifecycleWorkId.has_value());
  EXPECT_FALSE(first.isFinished());

  release(0);
  EXPECT_TRUE(first.isFinished());
  EXPECT_EQ(runs.back(), "end startup catch-up");
  EXPECT_EQ(entry(), nullptr);
  EXPECT_EQ(trackedWork(), 0);
}

TEST_F(ReconcileRequestTest, WithoutASourceRowOrRunTokenTheTaskEndsAtOnce) {
  addRow("folder", (files / "off").string(), /*active=*/false);
  for (const std::string& target : {std::string("/nowhere"), (files / "off").string()}) {
    const platform::TaskHandle task = request("manual repair", true, false, RepairMode::live, target);
    EXPECT_TRUE(task.isFinished()) << target;
    EXPECT_TRUE(coordinator->filesystemReconcileRuns().empty()) << target;
  }
  EXPECT_TRUE(runs.empty());
}

TEST_F(ReconcileRequestTest, AfterATeardownANewRequestStartsANewRunThatTheOldOnesEndLeavesAlone) {
  const platform::TaskHandle old = request();
  onMain([&] { EXPECT_TRUE(coordinator->cancelFilesystemReconcileRun(ns()).has_value()); });
  EXPECT_EQ(entry(), nullptr);
  EXPECT_EQ(trackedWork(), 0);  // forgotten, not cancelled again

  // The old run is still finishing its reconcile when the source is brought back.
  const platform::TaskHandle fresh = request("manual repair", true, false, RepairMode::live);
  EXPECT_FALSE(fresh == old);
  EXPECT_EQ(runs, (Strings{started("startup catch-up", false, true, "escalate"),
                           started("manual repair", true, false, "live")}));
  release(0);
  EXPECT_TRUE(old.isFinished());
  ASSERT_NE(entry(), nullptr);
  EXPECT_TRUE(entry()->task == fresh);
  EXPECT_TRUE(entry()->lifecycleWorkId.has_value());

  release(1);
  EXPECT_EQ(entry(), nullptr);
  EXPECT_EQ(trackedWork(), 0);
}

TEST_F(ReconcileRequestTest, ARunTheRegistryCancelsKeepsItsEntryUntilItEnds) {
  struct Case {
    const char* name;
    bool waitOnOwnClock;
  };
  for (const Case& c : {Case{"a reconcile that finishes its step", false},
                        Case{"a reconcile that stops at its next wait", true}}) {
    waitOnOwnClock = c.waitOnOwnClock;
    gates.clear();
    const platform::TaskHandle task = request();
    EXPECT_EQ(trackedWork(), 1) << c.name;
    manual.runUntilIdle();
    if (!c.waitOnOwnClock) {
      EXPECT_NE(entry(), nullptr) << c.name;
      EXPECT_FALSE(task.isFinished()) << c.name;
      release(0);
    }
    EXPECT_TRUE(task.isFinished()) << c.name;
    EXPECT_EQ(entry(), nullptr) << c.name;
    EXPECT_EQ(trackedWork(), 0) << c.name;
  }
}

TEST_F(ReconcileRequestTest, TheStartUpCatchUpOfAFolderAwaitsItsRun) {
  bool checked = false;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    auto checking = coordinator->checkForMissedFiles(ns());
    co_await std::move(checking);
    checked = true;
  });
  manual.runUntilIdle();
  EXPECT_EQ(runs, Strings{started("startup catch-up", false, true, "escalate")});
  EXPECT_FALSE(checked);
  release(0);
  EXPECT_TRUE(checked);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
