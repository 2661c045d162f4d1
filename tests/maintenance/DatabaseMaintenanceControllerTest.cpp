// The database maintenance controller: its triggers and their coalescing, the idle and pipeline
// gates, the steps a run takes on scripted database figures, and one run on a real database file.
#include "maintenance/DatabaseMaintenanceController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time/UserIdleMonitor.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/Statement.h"
#include "database/sources/SetManager.h"
#include "maintenance/BackupRestore.h"
#include "maintenance/MaintenanceEngine.h"
#include "maintenance/MaintenancePipeline.h"
#include "maintenance/ScriptedMaintenancePipeline.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "support/PrintedLines.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Controller = DatabaseMaintenanceController;
using Trigger = DatabaseMaintenanceTrigger;
using Result = DatabaseMaintenanceActionResult;
using Strings = std::vector<std::string>;

// Sizes are whole bytes, while the day is a double because the settings keep times as fractional
// seconds since 1970.
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;
constexpr double kDay = 86400;

// The figures of the file the run reads, and the outcome of every action, set by the test.
class ScriptedEngine final : public MaintenanceEngine {
 public:
  // Both references are kept: a full vacuum moves the clock and clears a setting. MaintenanceWorld
  // declares the clock and the settings before the engine, so they outlive it.
  ScriptedEngine(platform::ManualClock& clock, platform::UserDefaults& defaults)
      : clock_(clock), defaults_(defaults) {}

  // The caller gets a copy, so figures changed later by a vacuum step do not reach a run that has
  // already read them.
  asio::awaitable<DatabaseMaintenanceMetrics> databaseMaintenanceMetrics() override {
    calls.push_back("metrics");
    co_return metrics;
  }
  // Noted in calls but gives no Result, which is why a plain run shows four calls and reports two
  // actions.
  asio::awaitable<bool> ensureAutoVacuumConfiguredForIncremental() override {
    calls.push_back("ensureAutoVacuum");
    co_return true;
  }
  asio::awaitable<Result> runCheckpoint(SQLiteCheckpointMode mode) override {
    co_return record("checkpoint_" + std::string(toString(mode)), true);
  }
  asio::awaitable<Result> runPragmaOptimizeIfDue() override { co_return record("pragma_optimize", true); }
  asio::awaitable<Result> runFTSOptimizeIfDue() override { co_return record("fts_optimize", true); }
  // Counts failures down, so the first steps fail and later ones succeed. With 1, the first step
  // fails and a second would work, so a run that went on after a failure would show extra steps.
  asio::awaitable<Result> runIncrementalVacuum(std::int64_t pages) override {
    const bool success = incrementalFailures == 0;
    if (incrementalFailures > 0) --incrementalFailures;
    Result result = record("incremental_vacuum(" + std::to_string(pages) + ")", success);
    // The file has changed: figures read now would call for nothing more.
    metrics = DatabaseMaintenanceMetrics{};
    co_return result;
  }
  asio::awaitable<Result> runFullVacuumExclusive() override {
    // Recorded before the clock moves, so startedAt is the beginning of the vacuum and not its
    // end.
    Result result = record("full_vacuum", fullVacuumSucceeds);
    // A vacuum takes a while, and activates incremental auto-vacuum when it succeeds.
    clock_.sleepBlocking(42s);
    // With clearPendingOnVacuum off, the activation stays pending after a good vacuum, and the
    // next run finds it again.
    if (fullVacuumSucceeds && clearPendingOnVacuum)
      defaults_.setBool(Controller::kPendingAutoVacuumActivationKey, false);
    co_return result;
  }

  DatabaseMaintenanceMetrics metrics;
  int incrementalFailures = 0;
  bool fullVacuumSucceeds = true;
  bool clearPendingOnVacuum = true;
  Strings calls;

 private:
  // The duration is 0 for each scripted action; the time a full vacuum takes shows in the run's
  // elapsedMs, which comes from the clock. The name is copied into calls before it is moved into
  // the result.
  Result record(std::string action, bool success) {
    calls.push_back(action);
    return Result{std::move(action), clock_.wallNow(), 0, success, success ? "ok" : "disk I/O error"};
  }

  platform::ManualClock& clock_;
  platform::UserDefaults& defaults_;
};

using ScriptedPipeline = testing_support::ScriptedMaintenancePipeline;

// The lines the controller logged, from its area tag on.
Strings maintenanceLines(const std::function<void()>& body) {
  Strings lines;
  for (const std::string& line : testing_support::printedLines(body)) {
    // What comes before the tag is cut off, so whole lines can be compared, and lines of other
    // areas are dropped.
    const std::size_t tag = line.find("[Maintenance]");
    if (tag != std::string::npos) lines.push_back(line.substr(tag));
  }
  return lines;
}

// elapsedMs is 0 because the manual clock stands still during a scripted run. A run with a full
// vacuum takes 42 s on that clock and needs its own expected text.
std::string completed(std::string_view trigger, int actions, bool failures) {
  return "[Maintenance] run completed (trigger=" + std::string(trigger) +
         ", actions=" + std::to_string(actions) + ", elapsedMs=0, failures=" + (failures ? "true" : "false") +
         ")";
}

constexpr std::string_view kNotIdle = "[Maintenance] skipped (not idle eligible)";

// The main queue and the clock on one manual executor, the runs on a second one, so that a test
// decides when the drain takes what was requested. Nothing is started unless the test starts it:
// the application is inactive with no known background time, which the idle gate lets through.
struct MaintenanceWorld {
  // A database on this world's queues, clock and settings.
  SourcesDatabase::Options databaseOptions() {
    // The database shares the settings with the controller, so the pending auto-vacuum flag of one
    // is the flag the other reads. Its queues run on the manual executor, which settle() drives.
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.clock = &clock;
    return options;
  }

  // Without an argument the run uses the scripted engine. The controller is handed plain pointers,
  // so an engine passed in must live as long as runs can happen.
  void make(MaintenanceEngine* runEngine = nullptr) {
    Controller::Options options;
    options.engine = runEngine != nullptr ? runEngine : &engine;
    options.pipeline = &pipeline;
    options.mainQueue = &main;
    // With the runs on their own executor, driving just the manual one leaves a run in flight with
    // its trigger still queued, which is how a test can look at the queued trigger.
    options.runExecutor = runs.executor();
    options.clock = &clock;
    options.defaults = &defaults;
    options.notificationCenter = &center;
    options.powerEvents = &power;
    options.userActivity = &activity;
    options.idleMonitor = &idle;
    // Notes the Set it was asked for and gives the scripted result. By default that is empty,
    // meaning the backfill had nothing to report.
    options.htmlExtractionBackfill = [this](std::string setId) -> asio::awaitable<std::optional<Result>> {
      backfills.push_back(setId);
      co_return backfillResult;
    };
    // Each report replaces the one before, so after several runs lastResults holds the latest.
    options.runResultsForTesting = [this](const std::vector<Result>& results) { lastResults = results; };
    controller = Controller::create(std::move(options));
  }

  // Runs both executors until neither has anything left.
  void settle() {
    // The sum makes both executors run in each pass, where a logical or would skip the second.
    // Work on one can post to the other, so the loop ends at a pass in which neither ran anything.
    while (manual.runUntilIdle() + runs.runUntilIdle() > 0) {
    }
  }
  // Drives the manual executor until the task is done, so the locals captured by reference stay
  // alive for it. Call it from the test thread, not from a task on the main queue.
  void onMain(const std::function<void()>& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    manual.runUntil([&] { return done; });
  }
  // Makes the request and runs everything it leads to, further runs included, so the result can
  // hold more than one line.
  Strings runOnce(Trigger trigger) {
    return maintenanceLines([&] {
      controller->requestRun(trigger);
      settle();
    });
  }
  Strings actions() const {
    Strings names;
    for (const Result& result : lastResults) names.push_back(result.action);
    return names;
  }

  // Set for the life of the world, so the controller's lines are printed and can be captured.
  testing_support::ScopedLogLevel level{LogLevel::full};
  testing_support::TempDir dir;
  // The order of these members matters: the settings need the folder, the main queue and the clock
  // need the manual executor, and the idle monitor needs four of the members above it. The
  // controller comes last, so it is destroyed first, while all it points to still exists.
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::ManualExecutor manual;
  platform::ManualExecutor runs;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  platform::SystemPowerEvents power;
  platform::UserActivity activity{center, false};
  UserIdleMonitor idle{activity, center, main, clock};
  ScriptedEngine engine{clock, defaults};
  ScriptedPipeline pipeline;
  Strings backfills;
  std::optional<Result> backfillResult;
  std::vector<Result> lastResults;
  std::shared_ptr<Controller> controller;
};

TEST(DatabaseMaintenanceTriggers, RawValuesPrioritiesAndMerging) {
  for (const Trigger trigger :
       {Trigger::scheduler, Trigger::appBackgrounded, Trigger::wake, Trigger::highChurn, Trigger::startup})
    EXPECT_EQ(Controller::triggerFromRawValue(toString(trigger)), trigger);
  // Raw values match exactly: a capital letter or an empty string gives no trigger.
  EXPECT_EQ(Controller::triggerFromRawValue("Scheduler"), std::nullopt);
  EXPECT_EQ(Controller::triggerFromRawValue(""), std::nullopt);

  // The order is what counts, not the numbers: merging keeps the higher of two triggers, so
  // swapping two priorities changes the trigger a merged run reports.
  const std::vector<Trigger> ascending = {Trigger::startup, Trigger::scheduler, Trigger::appBackgrounded,
                                          Trigger::wake, Trigger::highChurn};
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(Controller::triggerPriority(ascending[i - 1]), Controller::triggerPriority(ascending[i]));

  struct Case {
    std::optional<Trigger> queued;
    Trigger incoming;
    Trigger merged;
  };
  // The stronger trigger wins whichever came first: highChurn stays when wake comes in, and
  // replaces scheduler when it comes in itself. With nothing queued, the incoming one is taken.
  for (const Case& c : {Case{std::nullopt, Trigger::startup, Trigger::startup},
                        Case{Trigger::startup, Trigger::scheduler, Trigger::scheduler},
                        Case{Trigger::highChurn, Trigger::wake, Trigger::highChurn},
                        Case{Trigger::appBackgrounded, Trigger::scheduler, Trigger::appBackgrounded},
                        Case{Trigger::wake, Trigger::wake, Trigger::wake},
                        Case{Trigger::scheduler, Trigger::highChurn, Trigger::highChurn}})
    EXPECT_EQ(Controller::mergedTrigger(c.queued, c.incoming), c.merged);
}

TEST(DatabaseMaintenanceStart, StartsOnceAndItsStartupRunEndsAtTheIdleGate) {
  for (const bool requestedByRestore : {true, false}) {
    SCOPED_TRACE(requestedByRestore);
    MaintenanceWorld w;
    w.make();
    if (requestedByRestore) w.defaults.setBool(BackupRestore::kRequestMaintenanceRunKey, true);
    const Strings lines = maintenanceLines([&] {
      w.onMain([&] {
        // The second start must add nothing: three observers and one timer are expected, where a
        // repeated setup would leave twice as many.
        w.controller->start();
        w.controller->start();
      });
      w.settle();
    });
    EXPECT_TRUE(w.idle.started());
    EXPECT_EQ(w.controller->observerCount(), 3u);
    EXPECT_EQ(w.clock.pendingTimers(), 1u);
    // A restore's request is answered by setting the key to false, so the key still exists
    // afterwards. Without a request the key is not written at all.
    EXPECT_TRUE(w.defaults.contains(BackupRestore::kRequestMaintenanceRunKey) == requestedByRestore);
    EXPECT_FALSE(w.defaults.boolean(BackupRestore::kRequestMaintenanceRunKey));
    // One line in both cases, so a restore's request adds no second run. Starting the monitor
    // while the application is inactive notes the background time as now, and 0 s is short of the
    // 90 s the idle gate wants.
    EXPECT_EQ(lines, Strings{std::string(kNotIdle)});
    // The pipeline was not asked, so the idle gate is checked before it.
    EXPECT_EQ(w.pipeline.snapshots, 0);
    EXPECT_FALSE(w.controller->runInFlight());
  }
}

TEST(DatabaseMaintenanceStart, TheTimerTheNoticesAndWakeRequestRunsAndTwoWakesMerge) {
  MaintenanceWorld w;
  w.make();
  w.onMain([&] { w.controller->start(); });
  w.settle();
  // Drives the manual executor alone after the request, so the run is in flight but has not yet
  // taken its trigger. Settling afterwards empties the queue, so the next event starts from
  // nothing.
  auto queuedAfter = [&](const std::function<void()>& request) {
    request();
    w.manual.runUntilIdle();
    const std::optional<Trigger> queued = w.controller->queuedTrigger();
    EXPECT_TRUE(w.controller->runInFlight());
    const Strings lines = maintenanceLines([&] { w.settle(); });
    // One line is one run, whether it was completed or skipped, so each event led to a single run.
    EXPECT_EQ(lines.size(), 1u);
    return queued;
  };

  EXPECT_EQ(queuedAfter([&] { w.clock.advance(Controller::kSchedulerInterval); }), Trigger::scheduler);
  // The timer has been set again after firing; otherwise the second advance below would request
  // nothing.
  EXPECT_EQ(w.clock.pendingTimers(), 1u);
  EXPECT_EQ(queuedAfter([&] { w.center.post(platform::UserActivity::kDidResignActiveNotification); }),
            Trigger::appBackgrounded);
  // One wake of the machine arrives both ways: one run.
  EXPECT_EQ(queuedAfter([&] {
              w.power.post(platform::SystemPowerEvent::didWake);
              w.center.post(quorvelSystemDidWake);
            }),
            Trigger::wake);
  EXPECT_EQ(queuedAfter([&] { w.clock.advance(Controller::kSchedulerInterval); }), Trigger::scheduler);

  // Destroyed with its observers gone and its timer cancelled: later events reach nothing.
  w.controller.reset();
  EXPECT_EQ(w.clock.pendingTimers(), 0u);
  w.center.post(quorvelSystemDidWake);
  w.clock.advance(Controller::kSchedulerInterval);
  EXPECT_EQ(maintenanceLines([&] { w.settle(); }), Strings{});
}

TEST(DatabaseMaintenanceCoalescing, RequestsWaitingForTheDrainMergeIntoOneRun) {
  struct Case {
    Trigger first;
    Trigger second;
    std::string_view runAs;
  };
  for (const Case& c : {Case{Trigger::startup, Trigger::scheduler, "scheduler"},
                        Case{Trigger::highChurn, Trigger::wake, "highChurn"},
                        Case{Trigger::appBackgrounded, Trigger::scheduler, "appBackgrounded"},
                        Case{Trigger::wake, Trigger::wake, "wake"}}) {
    MaintenanceWorld w;
    w.make();
    const Strings lines = maintenanceLines([&] {
      // Both requests are made before any executor runs, so the second finds the first still
      // queued. startup followed by scheduler gives one line, for scheduler.
      w.controller->requestRun(c.first);
      w.controller->requestRun(c.second);
      w.settle();
    });
    EXPECT_EQ(lines, Strings{completed(c.runAs, 2, false)}) << c.runAs;
  }
}

TEST(DatabaseMaintenanceCoalescing, AnyNumberOfRequestsDuringARunGiveExactlyOneMoreRun) {
  MaintenanceWorld w;
  w.make();
  // By the time the run asks for the snapshot it has taken its own trigger, so these requests
  // queue up for the next run. The four merge to highChurn, the strongest, and the later wake and
  // scheduler do not lower it.
  w.pipeline.duringSnapshot = [&] {
    w.controller->requestRun(Trigger::highChurn);
    w.controller->requestRun(Trigger::wake);
    w.controller->requestRun(Trigger::scheduler);
    w.controller->notifyHighChurn(12);
  };
  EXPECT_EQ(w.runOnce(Trigger::startup),
            (Strings{completed("startup", 2, false), completed("highChurn", 2, false)}));
  EXPECT_EQ(w.pipeline.snapshots, 2);
  // The drain must end with the flag down and the queue empty. A flag left up would make the next
  // request wait for a drain that is gone.
  EXPECT_FALSE(w.controller->runInFlight());
  EXPECT_EQ(w.controller->queuedTrigger(), std::nullopt);
  // Idle again: the next request starts a drain of its own.
  EXPECT_EQ(w.runOnce(Trigger::wake), Strings{completed("wake", 2, false)});
}

TEST(DatabaseMaintenanceCoalescing, TheSetManagersHooksRequestHighChurnRuns) {
  MaintenanceWorld w;
  testing_support::TestDatabase db(w.databaseOptions());
  SetManager::Options managerOptions;
  managerOptions.notificationCenter = &w.center;
  managerOptions.mainQueue = &w.main;
  managerOptions.clock = &w.clock;
  managerOptions.queueExecutor = w.manual.executor();
  managerOptions.clipsDirectory = [&] { return db.dir().path() / "WebClips"; };
  SetManager manager(db.db(), std::move(managerOptions));
  db.onWriteQueue(
      [&] { db->executeSQL("INSERT INTO sets (id, name, created_at) VALUES ('a', 'Main', 100)"); });
  // Nothing to activate: the runs are plain ones.
  w.defaults.setBool(Controller::kPendingAutoVacuumActivationKey, false);
  w.make();
  auto rename = [&](std::string name) {
    bool renamed = false;
    // The coroutine holds the name and the flag by reference, so settle() has to finish it before
    // this function returns.
    platform::coSpawn(w.main.executor(), [&]() -> asio::awaitable<void> {
      asio::awaitable<void> operation = manager.renameSet("a", name);
      co_await std::move(operation);
      renamed = true;
    });
    w.settle();
    EXPECT_TRUE(renamed);
  };

  // Nothing answers before the hooks are installed.
  EXPECT_EQ(maintenanceLines([&] { rename("Home"); }), Strings{});
  // The same kind of rename that logged nothing before now gives a run, so the hook is what makes
  // the difference.
  w.controller->installHooks(manager);
  EXPECT_EQ(maintenanceLines([&] { rename("Library"); }), Strings{completed("highChurn", 2, false)});
  // What an import that added items asks for.
  EXPECT_EQ(maintenanceLines([&] {
              manager.enqueueMaintenance(Trigger::highChurn);
              w.settle();
            }),
            Strings{completed("highChurn", 2, false)});
}

TEST(DatabaseMaintenanceGates, TheIdleGateBounds) {
  struct Case {
    const char* name;
    bool active;
    bool backgroundedAtStart;
    std::chrono::seconds since;
    bool eligible;
  };
  // Both bounds are inclusive: 300 s without interaction while active, 90 s since the background
  // time while inactive. Each is tried one second short and exactly met. Inactive with no
  // background time passes at once.
  for (const Case& c :
       {Case{"active 299 s", true, false, 299s, false}, Case{"active 300 s", true, false, 300s, true},
        Case{"inactive, no background time", false, false, 0s, true},
        Case{"inactive 89 s", false, true, 89s, false}, Case{"inactive 90 s", false, true, 90s, true}}) {
    SCOPED_TRACE(c.name);
    MaintenanceWorld w;
    w.make();
    if (c.active) w.activity.setActive(true);
    // A monitor started while the application is inactive notes that time as its background time.
    if (c.backgroundedAtStart) w.idle.start();
    // Recorded at the same clock time as the monitor's start, so the wait below counts the same
    // from the interaction and from the background time.
    w.idle.recordInteraction();
    w.clock.advance(c.since);
    const Strings lines = w.runOnce(Trigger::scheduler);
    EXPECT_EQ(lines, Strings{c.eligible ? completed("scheduler", 2, false) : std::string(kNotIdle)});
    EXPECT_EQ(w.pipeline.snapshots, c.eligible ? 1 : 0);
  }
}

TEST(DatabaseMaintenanceGates, ABusyPipelineSkipsTheRunNamingBothCounts) {
  struct Case {
    std::int64_t online;
    std::int64_t fileIO;
    const char* line;
  };
  for (const Case& c : {Case{1, 0, "[Maintenance] skipped (pipeline busy: online=1, fileIO=0)"},
                        Case{0, 1, "[Maintenance] skipped (pipeline busy: online=0, fileIO=1)"},
                        Case{3, 12, "[Maintenance] skipped (pipeline busy: online=3, fileIO=12)"}}) {
    MaintenanceWorld w;
    w.make();
    // One unit of either kind of work is enough to skip the run, and the line gives both counts
    // even when one is 0.
    w.pipeline.snapshot = {c.online, c.fileIO};
    // highChurn has the highest priority, and still it does not get past a busy pipeline.
    EXPECT_EQ(w.runOnce(Trigger::highChurn), Strings{c.line});
    // Not even the figures are read: the gate comes before any call to the engine.
    EXPECT_EQ(w.engine.calls, Strings{});
  }
}

TEST(DatabaseMaintenanceRun, ARunWithNothingToDoOptimizesAndReportsTwoActions) {
  MaintenanceWorld w;
  w.make();
  // Written out in full instead of through completed(), so the wording of the line is checked
  // against a text of its own.
  EXPECT_EQ(
      w.runOnce(Trigger::scheduler),
      Strings{"[Maintenance] run completed (trigger=scheduler, actions=2, elapsedMs=0, failures=false)"});
  // The order counts: the figures are read before anything that could change them, and the
  // auto-vacuum setting is seen to before the optimizing steps.
  EXPECT_EQ(w.engine.calls, (Strings{"metrics", "ensureAutoVacuum", "pragma_optimize", "fts_optimize"}));
  EXPECT_TRUE(w.pipeline.holdTimeouts.empty());
}

TEST(DatabaseMaintenanceRun, TheCheckpointBounds) {
  struct Case {
    const char* name;
    std::int64_t dbBytes;
    std::int64_t walBytes;
    bool checkpoint;
  };
  // 100 MiB of log is exactly a quarter of 400 MiB. In the third case one byte keeps the log under
  // 64 MiB and also under a quarter of the file, since 256 / 4 = 64. A file size of 0 still allows
  // a checkpoint for a log of 64 MiB.
  for (const Case& c : {Case{"no file size, 64 MiB log", 0, 64 * kMiB, true},
                        Case{"log a quarter of the file", 400 * kMiB, 100 * kMiB, true},
                        Case{"just under both", 256 * kMiB, 64 * kMiB - 1, false},
                        Case{"no file size, log just under 64 MiB", 0, 64 * kMiB - 1, false}}) {
    SCOPED_TRACE(c.name);
    MaintenanceWorld w;
    w.make();
    w.engine.metrics.dbBytes = c.dbBytes;
    w.engine.metrics.walBytes = c.walBytes;
    w.runOnce(Trigger::scheduler);
    Strings expected = {"pragma_optimize", "fts_optimize"};
    // The checkpoint comes before the optimizing steps, so it goes to the front.
    if (c.checkpoint) expected.insert(expected.begin(), "checkpoint_restart");
    EXPECT_EQ(w.actions(), expected);
  }
}

TEST(DatabaseMaintenanceRun, IncrementalVacuumTakesUpToThreeStepsAndStopsAtAFailure) {
  struct Case {
    double ratio;
    std::int64_t reclaimable;
    int failures;
    int steps;
  };
  // A ratio of 0.12 and 64 MiB to reclaim are both needed, and both are inclusive: 0.119, or one
  // byte less, gives no step. A failing first step is still reported, so it counts as one.
  for (const Case& c : {Case{0.12, 64 * kMiB, 0, 3}, Case{0.12, 64 * kMiB, 1, 1},
                        Case{0.119, 64 * kMiB, 0, 0}, Case{0.5, 64 * kMiB - 1, 0, 0}}) {
    MaintenanceWorld w;
    w.make();
    // The engine resets these figures after the first step, so three steps show that the run keeps
    // to what it read at the start.
    w.engine.metrics.freelistRatio = c.ratio;
    w.engine.metrics.reclaimableBytes = c.reclaimable;
    w.engine.incrementalFailures = c.failures;
    const Strings lines = w.runOnce(Trigger::wake);
    Strings expected = {"pragma_optimize", "fts_optimize"};
    for (int i = 0; i < c.steps; ++i) expected.push_back("incremental_vacuum(2048)");
    EXPECT_EQ(w.actions(), expected);
    // A failed step ends the vacuum, not the run.
    EXPECT_EQ(lines, Strings{completed("wake", 2 + c.steps, c.failures > 0)});
  }
}

// A candidate for the full vacuum: fragmented, much to reclaim and large.
DatabaseMaintenanceMetrics fragmentedLargeFile() {
  // These figures also pass the bounds for the incremental vacuum, 0.12 and 64 MiB, so three
  // incremental steps come before the full one. The log size is left at its default, which calls
  // for no checkpoint.
  DatabaseMaintenanceMetrics metrics;
  metrics.freelistRatio = 0.35;
  metrics.reclaimableBytes = 500 * kMiB;
  metrics.dbBytes = 2 * kGiB;
  return metrics;
}

TEST(DatabaseMaintenanceRun, AFullVacuumAtMostWeeklyDecidedOnTheFiguresReadFirst) {
  struct Case {
    double daysSinceLast;
    bool vacuum;
  };
  // Exactly seven days is enough and six is not. In the last case the stored time is 0, so the
  // vacuum is due at once.
  for (const Case& c : {Case{8, true}, Case{7, true}, Case{6, false}, Case{0, true}}) {
    SCOPED_TRACE(c.daysSinceLast);
    MaintenanceWorld w;
    w.make();
    w.engine.metrics = fragmentedLargeFile();
    // Taken before the run, because the vacuum moves the clock by 42 s and the stored time must be
    // the one before that.
    const double now = secondsSince1970(w.clock.wallNow());
    // 0 stands for never.
    const double last = c.daysSinceLast == 0 ? 0 : now - c.daysSinceLast * kDay;
    w.defaults.setDouble(Controller::kLastFullVacuumAtKey, last);
    const Strings lines = w.runOnce(Trigger::scheduler);
    Strings expected = {"pragma_optimize", "fts_optimize", "incremental_vacuum(2048)",
                        "incremental_vacuum(2048)", "incremental_vacuum(2048)"};
    if (c.vacuum) expected.push_back("full_vacuum");
    EXPECT_EQ(w.actions(), expected);
    // The hold on the pipeline is asked for once, with a timeout of 5, and given back once. A run
    // without a full vacuum does not touch it.
    EXPECT_EQ(w.pipeline.holdTimeouts, c.vacuum ? std::vector<double>{5.0} : std::vector<double>{});
    EXPECT_EQ(w.pipeline.releases, c.vacuum ? 1 : 0);
    // The time noted before the vacuum, which took 42 s.
    EXPECT_EQ(w.defaults.doubleValue(Controller::kLastFullVacuumAtKey), c.vacuum ? now : last);
    EXPECT_EQ(lines, Strings{"[Maintenance] run completed (trigger=scheduler, actions=" +
                             std::to_string(expected.size()) + ", elapsedMs=" + (c.vacuum ? "42000" : "0") +
                             ", failures=false)"});
  }
}

TEST(DatabaseMaintenanceRun, APendingActivationForcesAFullVacuumOnEveryEligibleRun) {
  MaintenanceWorld w;
  w.make();
  w.engine.clearPendingOnVacuum = false;
  w.defaults.setBool(Controller::kPendingAutoVacuumActivationKey, true);
  const double now = secondsSince1970(w.clock.wallNow());
  // One day since the last vacuum is within the week, and the default figures describe no
  // fragmented file, so the pending flag alone brings the vacuum about.
  w.defaults.setDouble(Controller::kLastFullVacuumAtKey, now - kDay);
  for (int run = 0; run < 2; ++run) {
    w.runOnce(Trigger::scheduler);
    // No incremental steps: the flag forces the full vacuum and leaves the other decisions to the
    // figures. In the second run the last vacuum is the one just made.
    EXPECT_EQ(w.actions(), (Strings{"pragma_optimize", "fts_optimize", "full_vacuum"}));
  }
  EXPECT_EQ(w.pipeline.releases, 2);
  // Once it is active, the small file gets none.
  w.defaults.setBool(Controller::kPendingAutoVacuumActivationKey, false);
  w.runOnce(Trigger::scheduler);
  EXPECT_EQ(w.actions(), (Strings{"pragma_optimize", "fts_optimize"}));
}

TEST(DatabaseMaintenanceRun, AHoldTimeoutOrAFailedVacuumKeepsTheStoredTime) {
  // First the hold is refused, then it is granted and the vacuum itself fails. Thirty days since
  // the last one make the vacuum due in both.
  for (const bool holdGranted : {false, true}) {
    SCOPED_TRACE(holdGranted);
    MaintenanceWorld w;
    w.make();
    w.engine.metrics = fragmentedLargeFile();
    w.engine.incrementalFailures = 0;
    w.pipeline.grantHold = holdGranted;
    w.engine.fullVacuumSucceeds = false;
    const double last = secondsSince1970(w.clock.wallNow()) - 30 * kDay;
    w.defaults.setDouble(Controller::kLastFullVacuumAtKey, last);
    const Strings lines = w.runOnce(Trigger::highChurn);
    // Two optimizing steps, three incremental ones and the full vacuum, which is reported even
    // when it could not begin.
    ASSERT_EQ(w.lastResults.size(), 6u);
    const Result& vacuum = w.lastResults.back();
    EXPECT_EQ(vacuum.action, "full_vacuum");
    EXPECT_FALSE(vacuum.success);
    if (!holdGranted) {
      EXPECT_EQ(vacuum.durationMs, 0);
      EXPECT_EQ(vacuum.details, "hold_timeout");
      EXPECT_EQ(vacuum.startedAt, w.clock.wallNow());
      // Nothing was held, so nothing may be released; the engine's last call is still an
      // incremental step.
      EXPECT_EQ(w.pipeline.releases, 0);
      EXPECT_EQ(w.engine.calls.back(), "incremental_vacuum(2048)");
    } else {
      // The hold must be given back after a failure too, or the pipeline would stay stopped.
      EXPECT_EQ(w.pipeline.releases, 1);
    }
    // The old time stays, so the vacuum is still due at the next run instead of waiting another
    // week.
    EXPECT_EQ(w.defaults.doubleValue(Controller::kLastFullVacuumAtKey), last);
    ASSERT_EQ(lines.size(), 1u);
    // Parts of the line are checked because the elapsed time differs: 0 when the hold is refused,
    // 42000 when the failing vacuum has run.
    EXPECT_NE(lines[0].find("actions=6, "), std::string::npos);
    EXPECT_NE(lines[0].find("failures=true)"), std::string::npos);
  }
}

TEST(DatabaseMaintenanceRun, TheBackfillRunsForTheTrimmedCurrentSetOnly) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> backfilledFor;
  };
  // Whitespace is trimmed at both ends before the value is judged, so a value of blanks counts as
  // no Set, and the backfill gets "set-1" without its spaces and line break.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{" \n", std::nullopt},
                        Case{"  set-1 \n", "set-1"}}) {
    MaintenanceWorld w;
    w.make();
    if (c.stored) w.defaults.setString(SetManager::kCurrentSetIdKey, *c.stored);
    // Set in all cases, so a backfill that ran without a Set would show up as a third action.
    w.backfillResult = Result{"html_extraction_backfill", w.clock.wallNow(), 0, true, "no_candidates"};
    const Strings lines = w.runOnce(Trigger::scheduler);
    EXPECT_EQ(w.backfills, c.backfilledFor ? Strings{*c.backfilledFor} : Strings{});
    EXPECT_EQ(lines, Strings{completed("scheduler", c.backfilledFor ? 3 : 2, false)});
  }
  // A backfill with nothing to report adds no result.
  MaintenanceWorld w;
  w.make();
  w.defaults.setString(SetManager::kCurrentSetIdKey, "set-1");
  EXPECT_EQ(w.runOnce(Trigger::scheduler), Strings{completed("scheduler", 2, false)});
  EXPECT_EQ(w.backfills, Strings{"set-1"});
}

TEST(DatabaseMaintenanceRun, OnARealFileTheRunActivatesIncrementalAutoVacuum) {
  MaintenanceWorld w;
  // Built on this world's settings, so the flag the new database sets is the one the controller
  // finds and the engine clears.
  testing_support::TestDatabase db(w.databaseOptions());
  // A new file asks for incremental auto-vacuum, which it takes only at a full vacuum.
  ASSERT_EQ(testing_support::queryText(db.file(), "PRAGMA auto_vacuum"), "0");
  ASSERT_TRUE(w.defaults.boolean(Controller::kPendingAutoVacuumActivationKey));
  // About 2 MB of rows are written and deleted, which leaves free pages in the file. That is far
  // below the 64 MiB an incremental vacuum needs, so the pending activation is the reason for the
  // full one.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "CREATE TABLE scratch (x BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO scratch SELECT randomblob(2000) FROM n;"
        "DELETE FROM scratch;",
        "test.scratch");
    // With the log folded in, the run has no checkpoint to make.
    db->checkpointWALOnDBQueue(true);
  });
  ASSERT_NE(testing_support::queryText(db.file(), "PRAGMA freelist_count"), "0");

  SourcesDatabaseMaintenanceEngine engine(db.db());
  w.make(&engine);
  // Here the active side of the gate is passed: 301 s without interaction, with 300 s needed.
  w.activity.setActive(true);
  w.idle.recordInteraction();
  w.clock.advance(301s);
  // The real vacuum does not move the manual clock, and the time noted for it must equal this one.
  const double now = secondsSince1970(w.clock.wallNow());
  const Strings lines = w.runOnce(Trigger::scheduler);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Maintenance] run completed (trigger=scheduler, actions=3, elapsedMs=", 0), 0u);
  EXPECT_NE(lines[0].find("failures=false)"), std::string::npos);
  EXPECT_EQ(w.actions(), (Strings{"pragma_optimize", "fts_optimize", "full_vacuum"}));
  EXPECT_EQ(w.lastResults.back().details, "ok");
  // In SQLite 2 means incremental and 0 means none. The mode of an existing file changes when
  // VACUUM rebuilds it, which also leaves no free pages.
  EXPECT_EQ(testing_support::queryText(db.file(), "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(testing_support::queryText(db.file(), "PRAGMA freelist_count"), "0");
  EXPECT_FALSE(w.defaults.boolean(Controller::kPendingAutoVacuumActivationKey));
  EXPECT_EQ(w.defaults.doubleValue(Controller::kLastFullVacuumAtKey), now);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
