#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/online/CostWarningMetering.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/Signpost.h"
#include "sources/clips/BrowserClipsRuntime.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::string joined(const Strings& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

class HydrationObserver : public SourcesCoordinatorObserver {
 public:
  void sourcesCoordinatorDidUpdateActiveNamespaces(const Strings& namespaces, bool isHydrated) override {
    calls.push_back(joined(namespaces) + (isHydrated ? " hydrated" : " unhydrated"));
  }
  void sourcesCoordinatorDidUpdateActiveSourceList(const Strings&) override {}
  Strings calls;
};

class BootstrapTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  BootstrapTest() { observer = hydration; }

  // The coordinator with every catch-up hook recording; reconcile tasks end when released.
  void make(Mode mode = Mode::automatic) {
    makeCoordinator(mode, [this](SourcesCoordinator::Options& o) {
      o.reconcileSignpostLog = &signposts;
      if (holdSetBootstrap) {
        o.bootstrapSets = [this]() -> asio::awaitable<void> {
          events.push_back("bootstrap");
          co_await setBootstrapGate.completion();
        };
      }
      if (clipsFolderFailure) {
        o.clipsDirectoryURL = [this]() -> fs::path { throw std::runtime_error(*clipsFolderFailure); };
      }
      o.backfillBrowserClipsSafetyFiles = [this](SourcesDatabase&) -> asio::awaitable<void> {
        ++backfills;
        co_return;
      };
      recordCatchUps(o);
    });
  }

  void snapshotRendered() { post(SourcesCoordinator::kTimelineFirstSnapshotRendered); }
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    manual.runUntilIdle();
  }

  std::optional<SourceStore::SourceInfo> row(const std::string& sourceNamespace) {
    return db.onReadQueue([&] { return db->sources().getSourceInfo(sourceNamespace); });
  }
  nlohmann::json config(const std::string& sourceNamespace) {
    return db.onReadQueue([&] { return db->sources().getSourceConfig(sourceNamespace); }).value_or(nlohmann::json());
  }
  void addItem(const SourceIdentity& source) {
    db.onWriteQueue([&] {
      db->executeSQLThrowing("INSERT INTO items (source_id, item_id, display_name, content) VALUES (" +
                                 std::to_string(source.sourceId) + ", 'm1', 'Message', 'text')",
                             "test.setup");
    });
  }
  bool traced(const std::string& mark) const {
    return std::find(traceMarks.begin(), traceMarks.end(), mark) != traceMarks.end();
  }

  std::shared_ptr<HydrationObserver> hydration = std::make_shared<HydrationObserver>();
  platform::SignpostSink signpostSink;
  platform::SignpostLog signposts{"test", "reconcile", true, signpostSink, clock};
  bool holdSetBootstrap = false;
  platform::TaskHandle setBootstrapGate = platform::coSpawn(main.executor(), clock.sleep(24h));
  std::optional<std::string> clipsFolderFailure;
  int backfills = 0;
};

// ---- The pass ------------------------------------------------------------------------------------------

TEST_F(BootstrapTest, APassCreatesTheBrowserClipsSourceLoadsPublishesAndStartsEveryWatcher) {
  const std::string folder = addBookmarkedFolder("Notes");
  keepAClipQueued(ChromeClipStorage::clipsDirectoryURL());
  captureOutput();
  make();
  const Strings lines = output();

  EXPECT_EQ(count(lines, info("sources", "Auto-created Browser Clips source for set S")), 1);
  const auto clips = row("browser-clips:S");
  ASSERT_TRUE(clips.has_value());
  EXPECT_EQ(clips->type, "chrome");
  EXPECT_EQ(clips->displayName, "Browser Clips");
  EXPECT_TRUE(clips->isActive);
  EXPECT_EQ(clips->setId, "S");
  EXPECT_EQ(config("browser-clips:S"), (nlohmann::json{{"clipFolder", ChromeClipStorage::clipsDirectoryURL().string()}}));
  // Registered: the row has run tokens without asking the database again.
  EXPECT_TRUE(registry.token(clips->id, SourceRunDomain::ingestion).has_value());

  const Strings both{folder, "browser-clips:S"};  // sorted
  EXPECT_EQ(coordinator->activeSourceList(), both);
  EXPECT_EQ(coordinator->lifecycleSelectedSetId(), "S");
  EXPECT_EQ(hydration->calls, (Strings{" unhydrated", joined(both) + " unhydrated", joined(both) + " hydrated"}));
  EXPECT_EQ(coordinator->activeSourcesBootstrapState().revision, 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "bootstrap"), 1);
  EXPECT_EQ(meter.replays, 1);
  EXPECT_EQ(backfills, 1);

  EXPECT_EQ(traceMarks.front(), "begin SourcesCoordinator.bootstrapSources");
  EXPECT_TRUE(traced("event ActiveSourcesLoaded | 2 sources"));
  EXPECT_TRUE(traced("end SourcesCoordinator.bootstrapSources"));
  EXPECT_TRUE(traced("event WatcherStart | started — " + folder));
  EXPECT_TRUE(traced("event WatcherStart | started — browser-clips:S"));
  EXPECT_NE(handle(folder), nullptr);
  EXPECT_NE(handle("browser-clips:S"), nullptr);
  EXPECT_EQ(records(UIAutomationEvent::Kind::bootstrap),
            (std::vector<UIAutomationEvent::Data>{{{"phase", "active-sources-hydrated"},
                                                   {"setId", "S"},
                                                   {"activeNamespaceCount", "2"},
                                                   {"runGeneration", "1"}}}));

  // Nothing catches up before the timeline has shown its first snapshot (the clip watcher's start
  // asks for its pass, and the watcher's own first drain request, made meanwhile, for another).
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(passReasons(lines, "browser-clips:S"), (Strings{"watcher-start", "coalesced-trigger"}));
}

TEST_F(BootstrapTest, CatchUpWaitsForTheFirstSnapshotOrTwentySecondsOfItsOwnWait) {
  const std::string folder = addBookmarkedFolder("Notes");
  keepAClipQueued(ChromeClipStorage::clipsDirectoryURL());
  captureOutput();
  make();
  const Strings folderReconcile{startupReconcile(folder)};

  advance(5s);
  EXPECT_TRUE(requests.empty());
  snapshotRendered();
  EXPECT_TRUE(requests.empty());
  advance(200ms);
  EXPECT_EQ(requests, folderReconcile);
  EXPECT_EQ(passReasons(output(), "browser-clips:S"),
            (Strings{"watcher-start", "coalesced-trigger", "startup-catch-up"}));

  // A second coordinator: no snapshot ever comes, so each source goes after 20 seconds.
  onMain([&] { coordinator.reset(); });
  requests.clear();
  make();
  advance(19800ms);
  EXPECT_TRUE(requests.empty());
  advance(200ms);
  EXPECT_EQ(requests, folderReconcile);
}

TEST_F(BootstrapTest, ASnapshotRenderedBeforeTheWaitLetsTheCatchUpGoWithoutSleeping) {
  const std::string folder = addBookmarkedFolder("Notes");
  holdSetBootstrap = true;
  make();
  snapshotRendered();
  setBootstrapGate.cancel();
  manual.runUntilIdle();
  EXPECT_EQ(requests, Strings{startupReconcile(folder)});
}

TEST_F(BootstrapTest, ASetSwitchDuringTheSetBootstrapStopsThePassBeforeItActs) {
  const std::string folder = addBookmarkedFolder("Notes");
  holdSetBootstrap = true;
  make();
  ASSERT_EQ(std::count(events.begin(), events.end(), "bootstrap"), 1);
  onMain([&] { coordinator->invalidateBootstrapRun(); });
  setBootstrapGate.cancel();
  manual.runUntilIdle();

  EXPECT_FALSE(row("browser-clips:S").has_value());
  EXPECT_TRUE(coordinator->activeSourceList().empty());
  EXPECT_FALSE(coordinator->hasHydratedActiveSources());
  EXPECT_EQ(hydration->calls, Strings{" unhydrated"});  // the replay of adding the observer only
  EXPECT_TRUE(coordinator->sourceWatchers().empty());
  EXPECT_EQ(meter.replays, 0);
  // The span ends on the early way out too.
  EXPECT_EQ(traceMarks.back(), "end SourcesCoordinator.bootstrapSources");
}

TEST_F(BootstrapTest, AStartUpTaskOfASupersededPassStopsAtItsNextCheck) {
  const std::string folder = addBookmarkedFolder("Notes");
  keepAClipQueued(ChromeClipStorage::clipsDirectoryURL());
  captureOutput();
  make();
  onMain([&] { coordinator->invalidateBootstrapRun(); });
  snapshotRendered();
  advance(20s);
  EXPECT_TRUE(requests.empty());
  const Strings reasons = passReasons(output(), "browser-clips:S");
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "startup-catch-up"), 0);
  // The recovery loop goes on all the same.
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "periodic-retry"), 2);
}

// ---- Per kind ------------------------------------------------------------------------------------------

TEST_F(BootstrapTest, FeedbinStartsItsWatcherAndDemoNamespacesAreSkippedWithoutCatchUp) {
  FeedbinSourceConfig feedbin;
  feedbin.email = "reader@example.com";
  feedbin.keychainAccount = "feedbin-1";
  addRow("feedbin", "feedbin:S", true, feedbin.toDictionary());
  addRow("folder", "public-demo-folder:x");
  make();
  snapshotRendered();
  advance(20s);

  ASSERT_EQ(feedbinWatchers.size(), 1u);
  EXPECT_TRUE(feedbinWatchers[0]->running);
  EXPECT_TRUE(traced("event WatcherStart | synthetic skip — public-demo-folder:x"));
  EXPECT_EQ(handle("public-demo-folder:x"), nullptr);
  EXPECT_TRUE(requests.empty());
}

TEST_F(BootstrapTest, AFolderWhoseWatcherFailedStillCatchesUp) {
  addRow("folder", (files / "gone").string());
  make();
  snapshotRendered();
  advance(200ms);
  EXPECT_TRUE(traced("event WatcherStart | failedBookmarkResolution — " + (files / "gone").string()));
  EXPECT_EQ(requests,
            Strings{startupReconcile((files / "gone").string())});
}

// ---- Browser Clips source upkeep --------------------------------------------------------------------------

TEST_F(BootstrapTest, WithoutACurrentSetNoBrowserClipsSourceIsCreated) {
  db.defaults().remove("dataSets.currentSetId");
  make();
  EXPECT_FALSE(row("browser-clips:").has_value());
  EXPECT_TRUE(coordinator->hasHydratedActiveSources());
}

TEST_F(BootstrapTest, ARowOfAnotherTypeUnderTheNamespaceIsNeitherReplacedNorRepaired) {
  addRow("folder", "browser-clips:S", false);
  make();
  const auto held = row("browser-clips:S");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->type, "folder");
  EXPECT_EQ(held->displayName, "Source");
}

TEST_F(BootstrapTest, AnExistingInactiveRowIsRepairedAndStaysInactive) {
  addRow("chrome", "browser-clips:S", false, nlohmann::json{{"clipFolder", "/old/place"}});
  captureOutput();
  make();
  const Strings lines = output();
  const auto repaired = row("browser-clips:S");
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->displayName, "Browser Clips");
  EXPECT_EQ(config("browser-clips:S"), (nlohmann::json{{"clipFolder", ChromeClipStorage::clipsDirectoryURL().string()}}));
  EXPECT_FALSE(repaired->isActive);
  EXPECT_EQ(count(lines, info("sources", "Auto-created Browser Clips source for set S")), 0);
  EXPECT_TRUE(coordinator->activeSourceList().empty());
}

TEST_F(BootstrapTest, FailuresOfTheUpkeepAreLoggedAndThePassGoesOn) {
  // The clip folder cannot be had: no source, and the pass still hydrates.
  clipsFolderFailure = "no container";
  captureOutput();
  make();
  Strings lines = output();
  EXPECT_EQ(count(lines, error("sources", "Failed to auto-create Browser Clips source: no container")), 1);
  EXPECT_FALSE(row("browser-clips:S").has_value());
  EXPECT_TRUE(coordinator->hasHydratedActiveSources());

  // A "chrome" row of another Set holds the namespace: creation stops, the repair is refused.
  onMain([&] { coordinator.reset(); });
  clipsFolderFailure.reset();
  addRow("chrome", "browser-clips:S", true, std::nullopt, std::nullopt, "T");
  captureOutput();
  make();
  lines = output();
  const std::string prefix = "Failed to repair Browser source configuration: ";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            return line.starts_with(error("sources", prefix)) && line.size() > error("sources", prefix).size();
                          }),
            1);
  EXPECT_EQ(row("browser-clips:S")->setId, "T");
}

// ---- Mail catch-up ---------------------------------------------------------------------------------------

class MailCatchUpTest : public BootstrapTest {
 protected:
  MailCatchUpTest() {
    make(Mode::manual);
    activate({"mail:a"});
  }
  void catchUp(std::optional<std::string> setId = std::nullopt, std::optional<std::int64_t> convergence = std::nullopt) {
    run([](SourcesCoordinator& c, std::optional<std::string> set, std::optional<std::int64_t> token) -> asio::awaitable<bool> {
      co_await c.performMailActivationCatchUp("mail:a", "startup catch-up", std::move(set), token);
      co_return true;
    }(*coordinator, std::move(setId), convergence));
  }
};

TEST_F(MailCatchUpTest, ASourceNeverImportedIsMarkedPendingAndFullyIndexed) {
  // Queued both times; the kick finds no run token (no row, then a row nobody registered) and
  // drops the request, so no index run prepares it.
  captureOutput();
  catchUp();  // no row at all
  EXPECT_EQ(count(output(), info("indexing", "queueFullReindex for mail:a")), 1);
  EXPECT_TRUE(coordinator->pendingActivationFor().contains("mail:a"));

  addRow("mail", "mail:a");
  captureOutput();
  catchUp();
  EXPECT_EQ(count(output(), info("indexing", "queueFullReindex for mail:a")), 1);
  EXPECT_TRUE(requests.empty());
}

TEST_F(MailCatchUpTest, AnImportedSourceReconcilesAndIsIndexedOnlyWhileItsRunStaysCurrent) {
  const SourceIdentity mail = addRow("mail", "mail:a");
  addItem(mail);
  holdReconciles = true;
  bool done = false;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    co_await coordinator->performMailActivationCatchUp("mail:a", "startup catch-up", " S ", std::nullopt);
    done = true;
  });
  manual.runUntilIdle();
  // The reconcile is awaited.
  EXPECT_EQ(requests, Strings{"mail mail:a | startup catch-up | S #1"});
  EXPECT_FALSE(done);
  advance(1h);
  EXPECT_TRUE(done);
  EXPECT_EQ(requests, (Strings{"mail mail:a | startup catch-up | S #1", "full mail:a"}));
  EXPECT_TRUE(coordinator->pendingActivationFor().empty());

  // Superseded meanwhile by a newer request: its run is no longer the latest, so no index.
  requests.clear();
  done = false;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    co_await coordinator->performMailActivationCatchUp("mail:a", "startup catch-up", std::nullopt,
                                                       std::nullopt);
    done = true;
  });
  manual.runUntilIdle();
  onMain([&] { (void)coordinator->requestMailReconcile("mail:a", "manual repair", std::nullopt); });
  advance(1h);
  EXPECT_TRUE(done);
  EXPECT_EQ(requests,
            (Strings{"mail mail:a | startup catch-up | S #2", "mail mail:a | manual repair | S #3"}));
}

TEST_F(MailCatchUpTest, NothingHappensWithoutARunTokenOrOnceTheCatchUpIsNoLongerCurrent) {
  const SourceIdentity mail = addRow("mail", "mail:a", /*active=*/false);  // inactive row: no token
  addItem(mail);
  catchUp();
  EXPECT_TRUE(requests.empty());

  db.onWriteQueue([&] { (void)db->sources().setSourceActive("mail:a", true); });
  catchUp("T");  // another Set than the current one
  catchUp(std::nullopt, 4);  // a convergence token the coordinator does not hold
  activate({});
  catchUp();  // no longer active
  EXPECT_TRUE(requests.empty());
}

TEST_F(MailCatchUpTest, ASetSwitchOrANewerConvergenceDuringTheReconcileStopsBeforeTheIndex) {
  const SourceIdentity mail = addRow("mail", "mail:a");
  addItem(mail);
  ASSERT_TRUE(registry.registerIdentity(mail).has_value());
  holdReconciles = true;
  // The namespace's next convergence token; its task is cancelled before it starts, so that no
  // watcher is started for the account.
  const auto newConvergenceToken = [&] {
    onMain([&] {
      coordinator->requestSourceConvergence("mail:a", SourcesCoordinator::SourceConvergenceMode::watcherOnly)
          .cancel();
    });
  };
  const std::vector<std::function<void()>> overtakes = {
      [&] { db.defaults().setString("dataSets.currentSetId", "T"); },
      [&] { newConvergenceToken(); },
  };
  for (std::size_t i = 0; i < overtakes.size(); ++i) {
    db.defaults().setString("dataSets.currentSetId", "S");
    newConvergenceToken();
    const std::int64_t token = coordinator->sourceConvergenceTokens().at("mail:a");
    requests.clear();
    bool done = false;
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      co_await coordinator->performMailActivationCatchUp("mail:a", "startup catch-up", std::nullopt, token);
      done = true;
    });
    manual.runUntilIdle();
    ASSERT_EQ(requests.size(), 1u) << i;
    overtakes[i]();
    advance(1h);
    EXPECT_TRUE(done) << i;
    EXPECT_EQ(requests.size(), 1u) << i << ": " << ::testing::PrintToString(requests);
  }
}

// ---- Missed files -----------------------------------------------------------------------------------------

TEST_F(BootstrapTest, CheckForMissedFilesGoesByKindAndAwaitsOnlyReconciles) {
  make(Mode::manual);
  const std::string folder = addBookmarkedFolder("Notes");
  // Registered, as the start-up pass leaves an active source: a Mail request needs its run token.
  ASSERT_TRUE(registry.registerIdentity(addRow("mail", "mail:a")).has_value());
  addRow("chrome", "browser-clips:S");
  activate({"browser-clips:S"});
  keepAClipQueued(ChromeClipStorage::clipsDirectoryURL());
  holdReconciles = true;
  Strings finished;
  auto check = [&](std::string ns) {
    platform::coSpawn(main.executor(), [&, ns]() -> asio::awaitable<void> {
      co_await coordinator->checkForMissedFiles(ns);
      finished.push_back(ns);
    });
  };
  for (const std::string& ns : {std::string("browser-clips:S"), folder, std::string("mail:a"),
                                std::string("public-demo-folder:x")}) {
    check(ns);
  }
  captureOutput();
  manual.runUntilIdle();
  // The clip queue's pass starts its watcher, whose start asks for one more.
  EXPECT_EQ(passReasons(output(), "browser-clips:S"), (Strings{"startup-catch-up", "coalesced-trigger"}));
  // The checks run side by side: the order of their requests means nothing.
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (Strings{startupReconcile(folder), "mail mail:a | startup catch-up | S #1"}));
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (Strings{"browser-clips:S", "public-demo-folder:x"}));
  advance(1h);
  EXPECT_EQ(finished.size(), 4u);

  // Each check is one interval, whatever its way out.
  int begins = 0;
  int completes = 0;
  for (const platform::SignpostRecord& record : signpostSink.records()) {
    if (record.name != "CheckForMissedFiles") continue;
    if (record.type == platform::SignpostType::begin) {
      ++begins;
      EXPECT_TRUE(record.message.starts_with("namespace=") && record.message.ends_with(" detail=startup catch-up"));
    }
    if (record.type == platform::SignpostType::end && record.message == "complete") ++completes;
  }
  EXPECT_EQ(begins, 4);
  EXPECT_EQ(completes, 4);
}

// ---- The recovery loop -----------------------------------------------------------------------------------

TEST_F(BootstrapTest, TheRecoveryLoopAsksEveryTenSecondsForEachActiveBrowserClipsSourceOnly) {
  make(Mode::manual);
  addRow("chrome", "browser-clips:S");
  keepAClipQueued(ChromeClipStorage::clipsDirectoryURL());
  // The other Set's namespace is asked for too, and its pass refused: its Set is not current.
  activate({"browser-clips:S", "browser-clips:T", "/folder"});
  ASSERT_EQ(start("browser-clips:S"), Result::started);
  manual.runUntilIdle();
  captureOutput();
  onMain([&] {
    coordinator->startBrowserClipRecoveryLoopIfNeeded();
    coordinator->startBrowserClipRecoveryLoopIfNeeded();
  });
  advance(9999ms);
  EXPECT_TRUE(passReasons(output(), "browser-clips:S").empty());
  captureOutput();
  advance(1ms);
  EXPECT_EQ(passReasons(output(), "browser-clips:S"), Strings{"periodic-retry"});
  captureOutput();
  advance(10s);
  EXPECT_EQ(passReasons(output(), "browser-clips:S"), Strings{"periodic-retry"});  // one loop, not two

  // Released, the coordinator hears nothing more.
  onMain([&] { coordinator.reset(); });
  captureOutput();
  advance(10s);
  EXPECT_TRUE(passReasons(output(), "browser-clips:S").empty());
}

TEST_F(BootstrapTest, AHostedTestProcessRunsNoRecoveryLoopInAutomaticModeButMayInManualMode) {
  environment.set(BrowserClipsRuntime::kHostedTestVariable, "/x");
  make(Mode::automatic);
  EXPECT_TRUE(coordinator->hasHydratedActiveSources());
  EXPECT_FALSE(coordinator->hasBrowserClipRecoveryLoop());
  // Nor does a request start a pass.
  onMain([&] {
    ASSERT_TRUE(coordinator->activeSourceNamespaces().contains("browser-clips:S"));
    coordinator->requestBrowserClipRecoveryPass("browser-clips:S", "app-active");
    EXPECT_TRUE(coordinator->browserClipDrain().drainTasks.empty());
  });

  onMain([&] { coordinator.reset(); });
  make(Mode::manual);
  onMain([&] { coordinator->startBrowserClipRecoveryLoopIfNeeded(); });
  EXPECT_TRUE(coordinator->hasBrowserClipRecoveryLoop());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
