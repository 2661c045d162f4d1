/*
 * Checks how the coordinator starts a Feedbin watcher, stores the configurations it reports and
 * hands it a new refresh interval. A test writes a source row, makes the coordinator, activates
 * the namespace and, where a watcher is wanted, starts it. Reports and interval changes are worked
 * off on the manual queue, so a test must run that queue until it is idle before it reads the row
 * or the output. A report is stored while its watcher is the installed one, its run token is
 * current and the row is active; otherwise the row keeps its earlier value and, as long as the
 * coordinator lives, a line says so.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings/FeedbinSourceConfig.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

constexpr const char* kFeedbin = "feedbin:reader@example.com";

class FeedbinWatcherTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  // The base values of the row. Later comparisons with `config` therefore mean that nothing was
  // written since the row was added.
  FeedbinWatcherTest() {
    config.email = "reader@example.com";
    config.keychainAccount = "feedbin-1";
    config.refreshInterval = FeedbinRefreshInterval::hourly;
  }

  // Writes the row and keeps its identity, which a test needs to invalidate the run token. The
  // coordinator learns of the source separately, through activate().
  void addFeedbinSource(bool active = true) {
    identity = addRow("feedbin", kFeedbin, active, config.toDictionary());
  }

  // Comparing this optional with a whole configuration covers a missing row and a difference in
  // any compared field at once.
  std::optional<FeedbinSourceConfig> stored() {
    return db.onReadQueue([&] { return db->sources().getFeedbinConfig(std::string(kFeedbin)); });
  }

  // A configuration as a sync reports it.
  FeedbinSourceConfig synced(std::chrono::seconds at) const {
    // A copy is changed so that `config` keeps standing for the row as first written. The
    // differing sync times, such as 1s, 2s and 3s, make each report distinct from it.
    FeedbinSourceConfig reported = config;
    reported.lastSyncAt = std::chrono::system_clock::time_point(at);
    return reported;
  }

  // The report's task runs on the main queue; the output of the whole round is returned.
  std::vector<std::string> reportCapturing(testing_support::FakeFeedbinWatcher& watcher,
                                           const FeedbinSourceConfig& reported) {
    // Capturing begins before the report, and the queue is emptied before the output is taken.
    // Without runUntilIdle() the report's task would not have run, and both its write and its log
    // lines would be missing.
    captureOutput();
    watcher.report(reported);
    manual.runUntilIdle();
    return output();
  }

  std::vector<std::string> changeIntervalCapturing(FeedbinRefreshInterval interval) {
    captureOutput();
    onMain([&] { coordinator->updateFeedbinRefreshInterval(kFeedbin, interval); });
    // The call on the main queue may leave further work behind, such as the write and the
    // watcher's answer, so the queue is emptied before the output is read.
    manual.runUntilIdle();
    return output();
  }

  const std::string staleLine =
      info("sources", std::string("Ignoring stale Feedbin config update for ") + kFeedbin);
  FeedbinSourceConfig config;
  SourceIdentity identity;
};

// ---- Start ---------------------------------------------------------------------------------------------

TEST_F(FeedbinWatcherTest, TheHandlerIsInPlaceBeforeTheWatcherStarts) {
  addFeedbinSource();
  makeCoordinator();
  activate({kFeedbin});
  captureOutput();
  ASSERT_EQ(start(kFeedbin), Result::started);
  const std::vector<std::string> lines = output();
  ASSERT_EQ(feedbinWatchers.size(), 1u);
  // The fake notes at its start whether the handler was set. A handler installed later would miss
  // a report made while the watcher is starting.
  EXPECT_TRUE(feedbinWatchers[0]->handlerSetAtStart);
  EXPECT_EQ(feedbinWatchers[0]->config, config);
  EXPECT_EQ(count(lines, logLine("fileWatcher", "", std::string("Started feedbin watcher for: ") + kFeedbin)),
            1);
  // The coordinator's handle holds the very object the factory made; later this decides whose
  // reports count.
  EXPECT_EQ(handle(kFeedbin)->watcher, feedbinWatchers[0]);
  EXPECT_FALSE(handle(kFeedbin)->didStartSecurityScope);
  EXPECT_EQ(records(),
            (std::vector<UIAutomationEvent::Data>{record("start", kFeedbin, "started", "feedbin")}));
}

TEST_F(FeedbinWatcherTest, AWatcherThatCannotBeMadeOrStartedLeavesNoHandle) {
  addFeedbinSource();
  makeCoordinator();
  activate({kFeedbin});

  // The factory yields no watcher, which is a different failure from a watcher that exists but
  // refuses to start: the two have their own log lines and records.
  makeFeedbinWatchers = false;
  captureOutput();
  EXPECT_EQ(start(kFeedbin), Result::failedToStart);
  EXPECT_EQ(
      count(output(), error("fileWatcher", std::string("Failed to create feedbin watcher for: ") + kFeedbin)),
      1);

  // Making watchers works again, so the second attempt gets past creation and fails in its start.
  makeFeedbinWatchers = true;
  nextFeedbinStartFailure = "sign-in refused";
  captureOutput();
  EXPECT_EQ(start(kFeedbin), Result::failedToStart);
  EXPECT_EQ(count(output(), error("fileWatcher", std::string("Failed to start feedbin watcher for ") +
                                                     kFeedbin + ": sign-in refused")),
            1);
  // Neither failure may leave a handle, since a leftover one would look like a running watcher.
  EXPECT_EQ(handle(kFeedbin), nullptr);
  EXPECT_EQ(records(),
            (std::vector<UIAutomationEvent::Data>{record("start", kFeedbin, "failed-create", "feedbin"),
                                                  record("start", kFeedbin, "failed-start", "feedbin")}));
}

// ---- Reports of the watcher ----------------------------------------------------------------------------

TEST_F(FeedbinWatcherTest, TheInstalledWatchersReportIsStored) {
  addFeedbinSource();
  makeCoordinator();
  activate({kFeedbin});
  ASSERT_EQ(start(kFeedbin), Result::started);
  const FeedbinSourceConfig reported = synced(1'700'000'000s);
  // An accepted report is silent; any line here would mean it was refused or its write failed.
  EXPECT_TRUE(reportCapturing(*feedbinWatchers[0], reported).empty());
  EXPECT_EQ(stored(), std::optional<FeedbinSourceConfig>(reported));
  // The watcher tells of its sync once the report has ended: by then the configuration is stored.
  EXPECT_EQ(feedbinWatchers[0]->reportsEnded, 1u);

  // What its syncs keep goes into the row with the rest.
  FeedbinSourceConfig failedSync = reported;
  // Built on the previous report, so the earlier sync time stays next to the new error. The stored
  // value is the reported configuration as a whole.
  failedSync.lastSyncError = "Feedbin sync failed: Feedbin returned a server error (503).";
  failedSync.toldSkippedEntries = {{"17", "size"}};
  feedbinWatchers[0]->report(failedSync);
  // Still one: report() has only queued its task. The count moves to two after the queue has run,
  // which ties the end of a report to the finished work and not to the call.
  EXPECT_EQ(feedbinWatchers[0]->reportsEnded, 1u);
  manual.runUntilIdle();
  EXPECT_EQ(feedbinWatchers[0]->reportsEnded, 2u);
  EXPECT_EQ(stored(), std::optional<FeedbinSourceConfig>(failedSync));
}

TEST_F(FeedbinWatcherTest, AReplacedOrStoppedWatchersReportIsIgnored) {
  addFeedbinSource();
  makeCoordinator();
  activate({kFeedbin});
  ASSERT_EQ(start(kFeedbin), Result::started);
  // Only the ingestion token is withdrawn and the watcher stays installed, so the next report can
  // be refused for its token alone.
  ASSERT_TRUE(
      registry.invalidateSource(identity.sourceId, kFeedbin, "S", {SourceRunDomain::ingestion}, "test"));
  // Until the next start the old watcher runs under a stale token.
  EXPECT_EQ(count(reportCapturing(*feedbinWatchers[0], synced(1s)), staleLine), 1);
  // A new start under a fresh token makes a second watcher. From here index 0 is the replaced one
  // and index 1 the installed one.
  ASSERT_EQ(start(kFeedbin), Result::started);
  ASSERT_EQ(feedbinWatchers.size(), 2u);

  EXPECT_EQ(count(reportCapturing(*feedbinWatchers[0], synced(2s)), staleLine), 1);
  // After the teardown no watcher is installed, so even the newest one's report is ignored.
  teardown(kFeedbin);
  EXPECT_EQ(count(reportCapturing(*feedbinWatchers[1], synced(3s)), staleLine), 1);
  // The row still has no sync time, so none of the three refused reports got through, not even in
  // part.
  EXPECT_EQ(stored(), std::optional<FeedbinSourceConfig>(config));

  // Once the coordinator is gone a report reaches nothing.
  onMain([&] { coordinator.reset(); });
  // Not even the stale line appears, because it is the coordinator that writes it. The test's own
  // list keeps the watcher alive for this call.
  EXPECT_TRUE(reportCapturing(*feedbinWatchers[1], synced(4s)).empty());
}

TEST_F(FeedbinWatcherTest, ARowSwitchedOffBeforeTheWriteIsRefusedInsideIt) {
  addFeedbinSource();
  makeCoordinator();
  activate({kFeedbin});
  ASSERT_EQ(start(kFeedbin), Result::started);
  // The row is changed behind the coordinator's back: its active list and the run token still look
  // good. The refusal can thus come only from the check made within the write.
  db.onWriteQueue([&] { db->sources().setSourceActive(kFeedbin, false); });
  const std::vector<std::string> lines = reportCapturing(*feedbinWatchers[0], synced(1s));
  EXPECT_EQ(count(lines, staleLine), 1);
  // The registry notes the refused write.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            // One refusal leaves two lines, this one from the registry and the
                            // stale line from the coordinator.
                            return line.find("stale mutation rejected") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(stored(), std::optional<FeedbinSourceConfig>(config));
}

TEST_F(FeedbinWatcherTest, AWriteThatFailsIsLoggedAsADatabaseError) {
  addFeedbinSource();
  makeCoordinator();
  activate({kFeedbin});
  ASSERT_EQ(start(kFeedbin), Result::started);
  FeedbinSourceConfig unstorable = synced(1s);
  // These two bytes cannot occur in valid UTF-8, and nlohmann::json throws by default when it
  // serialises such a string. That makes the write fail without touching the database.
  unstorable.email = "\xff\xfe";
  const std::vector<std::string> lines = reportCapturing(*feedbinWatchers[0], unstorable);
  const std::string prefix =
      error("database", std::string("Feedbin config persistence failed namespace=") + kFeedbin + ": ");
  // Only the beginning is compared, because the error's own text follows the colon.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.starts_with(prefix); }),
            1);
  EXPECT_EQ(stored(), std::optional<FeedbinSourceConfig>(config));
}

// ---- The user's refresh interval -----------------------------------------------------------------------

TEST_F(FeedbinWatcherTest, AnIntervalWithoutARunningWatcherIsStoredOnly) {
  addFeedbinSource();
  makeCoordinator();
  activate({kFeedbin});
  // The source is active but not started. That is a normal state for an interval change, so
  // nothing is logged and no watcher is made for it.
  EXPECT_TRUE(changeIntervalCapturing(FeedbinRefreshInterval::daily).empty());
  FeedbinSourceConfig expected = config;
  expected.refreshInterval = FeedbinRefreshInterval::daily;
  EXPECT_EQ(stored(), std::optional<FeedbinSourceConfig>(expected));
  EXPECT_TRUE(feedbinWatchers.empty());
}

TEST_F(FeedbinWatcherTest, AnIntervalIsStoredThenHandedToTheRunningWatcherWhoseReportIsStoredAgain) {
  addFeedbinSource();
  makeCoordinator();
  activate({kFeedbin});
  ASSERT_EQ(start(kFeedbin), Result::started);
  auto& watcher = *feedbinWatchers[0];
  std::optional<FeedbinSourceConfig> storedWhenTold;
  // Read on the read queue ahead of the report's write, which needs a turn of the main queue first.
  watcher.onIntervalUpdate = [&] {
    // The hook runs while the watcher is being told and queues a read at that moment. It catches
    // the first write, before the report's second write replaces it.
    db->dbReadQueue().post([&] { storedWhenTold = db->sources().getFeedbinConfig(std::string(kFeedbin)); });
  };
  // Gives the watcher a sync time that the row lacks, so the two writes can be told apart.
  watcher.config.lastSyncAt = std::chrono::system_clock::time_point(1'700'000'000s);

  changeIntervalCapturing(FeedbinRefreshInterval::fifteenMinutes);
  EXPECT_EQ(watcher.intervalUpdates,
            (std::vector<FeedbinRefreshInterval>{FeedbinRefreshInterval::fifteenMinutes}));
  // The first write changes the interval and nothing else; it has no sync time yet.
  FeedbinSourceConfig changed = config;
  changed.refreshInterval = FeedbinRefreshInterval::fifteenMinutes;
  EXPECT_EQ(storedWhenTold, std::optional<FeedbinSourceConfig>(changed));
  // The sync time is now in the row too, which shows that the watcher's report was stored after
  // the first write.
  EXPECT_EQ(stored(), std::optional<FeedbinSourceConfig>(watcher.config));
}

TEST_F(FeedbinWatcherTest, AnIntervalForAnInactiveOrUnconfiguredSourceChangesNothing) {
  addFeedbinSource();
  // An active row whose configuration is not a Feedbin one: it has a path and none of the Feedbin
  // fields.
  addRow("feedbin", "feedbin:bare", true, nlohmann::json{{"path", "feedbin:bare"}});
  makeCoordinator();

  // activate() has not been called, so the warning is the whole output and the row stays as it
  // was.
  EXPECT_EQ(changeIntervalCapturing(FeedbinRefreshInterval::daily),
            (std::vector<std::string>{warning(
                "fileWatcher",
                std::string("Ignoring Feedbin interval update for inactive/stale source: ") + kFeedbin)}));
  EXPECT_EQ(stored(), std::optional<FeedbinSourceConfig>(config));

  activate({"feedbin:bare"});
  captureOutput();
  // Written out because changeIntervalCapturing() is bound to the other namespace.
  onMain([&] { coordinator->updateFeedbinRefreshInterval("feedbin:bare", FeedbinRefreshInterval::daily); });
  manual.runUntilIdle();
  EXPECT_TRUE(output().empty());
  // Read as a raw dictionary, since this row holds no Feedbin configuration. The interval must not
  // have been added to it.
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getSourceConfig(std::string("feedbin:bare")); }),
            std::optional<nlohmann::json>(nlohmann::json{{"path", "feedbin:bare"}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
