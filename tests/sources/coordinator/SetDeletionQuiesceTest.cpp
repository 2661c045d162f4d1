// The stop of a Set's sources before the Set is deleted, and the bounded wait for cancelled tasks,
// on the manual executor and clock: a refusal comes at exactly 10 s, a stop that takes 2 s returns
// at 2 s.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics/PlatformError.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::CoordinatorWatcherWorld;
using testing_support::CoordinatorWorld;
using Mode = SourcesCoordinator::StartupMode;
using SourceList = std::vector<SourceStore::SourceInfo>;

// Drives quiesceSourcesForSetDeletion and waitForCancelledTasks on a clock that moves only when a
// test advances it, so that limits can be checked to the millisecond. The fixture swaps in a
// pipeline with a set busy time per source and an index preparation that outlives its
// cancellation, the two kinds of work a quiesce has to wait for. A test registers rows, creates
// the coordinator, starts the stubborn work, and then checks what the quiesce returns or throws.
// Later tests look at the watchers, runs and bookkeeping left behind, and run a whole Set deletion
// on top of the quiesce. This helper reduces a returned source list to its namespaces, in order.
std::vector<std::string> namespacesOf(const SourceList& sources) {
  std::vector<std::string> namespaces;
  for (const SourceStore::SourceInfo& source : sources) namespaces.push_back(source.sourceNamespace);
  return namespaces;
}

// Adds to the shared world what a quiesce must wait for. Work is started first and the clock
// advanced afterwards, so the times in the tests count from the moment the work began.
class SetDeletionQuiesceTest : public CoordinatorWorld {
 protected:
  // The pipeline as the quiesce sees it: each source stays busy for the time the test gives it; a
  // wait answers false once its timeout passes first.
  struct QuiescencePipeline : RecordingPipeline {
    using RecordingPipeline::RecordingPipeline;
    asio::awaitable<bool> waitForSourceQuiescence(std::int64_t sourceId,
                                                  std::optional<std::uint64_t> generation,
                                                  std::chrono::duration<double> timeout) override {
      // The call is recorded before any waiting, so the list shows the order in which waits begin.
      // The timeout is a double count of seconds, which std::to_string prints with six decimals:
      // 10 s becomes "10.000000".
      calls.push_back("wait " + std::to_string(sourceId) + " " +
                      (generation ? std::to_string(*generation) : std::string("<none>")) + " " +
                      std::to_string(timeout.count()));
      const auto busy = busyFor.find(sourceId);
      // A source without an entry counts as idle and is answered at once, without a timer on the
      // manual clock.
      if (busy == busyFor.end()) co_return true;
      const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
      // Sleeps for the shorter of the two times. Busy for 60 s with a 10 s timeout sleeps 10 s and
      // answers false; busy for 2 s sleeps 2 s and answers true. Ending exactly at the timeout
      // still counts as quiet.
      co_await clock.sleep(std::min(busy->second, limit));
      co_return busy->second <= limit;
    }
    std::map<std::int64_t, std::chrono::nanoseconds> busyFor;
  };

  // Both settings must be in place before makeCoordinator, because options() copies the executor
  // when it is called. With "A" current, the Set "S" that most tests stop is not the current one.
  SetDeletionQuiesceTest() {
    utilityExecutor = manual.executor();
    db.defaults().setString("dataSets.currentSetId", "A");
  }

  void makeCoordinator() {
    onMain([&] {
      SourcesCoordinator::Options o = options();
      // Starts from the world's usual options and replaces just the pipeline and the preparation
      // hook, so the other collaborators still record as in the base fixture.
      o.pipeline = &quiet;
      // An index run's preparation lasts as long as the test says, whatever cancels it.
      o.prepareIndexSessionForTesting =
          [this](SourcesCoordinator&, std::string) -> asio::awaitable<IndexSessionPreparationResult> {
        // preparationLasts is read when a preparation begins, so a test has to set it before it
        // kicks the index queue. Reporting no work afterwards ends the run without indexing
        // anything.
        const platform::TaskHandle preparation = stubbornTask(preparationLasts);
        co_await preparation.completion();
        co_return IndexSessionPreparationResult::noWork();
      };
      coordinator = SourcesCoordinator::create(Mode::manual, db.db(), registry, std::move(o));
    });
  }

  // Like addSource, but able to mark the row as internal. The write finishes before the read looks
  // the identity up, and the result is dereferenced unchecked, so the row must exist by then.
  SourceIdentity addRow(const std::string& ns, const std::string& setId, bool active, bool internal = false) {
    SourceRegistrationRequest request;
    request.type = "folder";
    request.sourceNamespace = ns;
    request.setId = setId;
    request.displayName = "Source";
    request.isActive = active;
    request.isInternal = internal;
    db.onWriteQueue([&] { (void)db->sources().registerSource(request); });
    return *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(ns); });
  }

  // A task that ends after the given time whatever cancels it: it only waits for another task.
  platform::TaskHandle stubbornTask(std::chrono::nanoseconds lasting) {
    // Two tasks are needed: cancelling the returned one does not cancel the sleeper, whose timer
    // runs its full time, and the returned task ends only with it.
    const platform::TaskHandle sleeper = platform::coSpawn(main.executor(), clock.sleep(lasting));
    return platform::coSpawn(main.executor(),
                             [sleeper]() -> asio::awaitable<void> { co_await sleeper.completion(); });
  }

  // Starts the quiesce of Set "S" and checks that it ends exactly `at` later, not a moment before.
  void quiesceEndingAt(std::chrono::milliseconds at) {
    // onMain runs the queues until they are idle, so the quiesce has begun and set its timers
    // before the clock moves. The outcome is a member because the task writes into it later, after
    // this call has returned.
    onMain([&] { startOnMain(coordinator->quiesceSourcesForSetDeletion("S"), outcome); });
    // For a limit of 10 s the clock stops at 9999 ms, where the quiesce must still be waiting, and
    // the last millisecond must end it.
    clock.advance(at - 1ms);
    EXPECT_FALSE(outcome.finished);
    clock.advance(1ms);
    ASSERT_TRUE(outcome.finished);
  }

  // An index run of the source, in its Set made current, stuck in its preparation for that long.
  void startStubbornIndexRun(const SourceIdentity& source, std::chrono::nanoseconds lasting) {
    // The current Set and the duration come first, since the preparation hook reads the duration
    // as soon as the kick below starts the run.
    db.defaults().setString("dataSets.currentSetId", source.setId());
    preparationLasts = lasting;
    onMain([&] {
      (void)registry.registerIdentity(source);
      // The kick comes last: the source has to be registered, active and have pending work before
      // the queue is asked to pick it up.
      coordinator->setActiveSourceNamespaces({source.sourceNamespace});
      coordinator->addPendingIndexWork(source.sourceNamespace, IndexWorkKind::full);
      coordinator->kickIndexQueue();
    });
    // Shows that the run really is stuck in its preparation; without it a later quiesce would have
    // no task to wait for and its timing would prove nothing.
    ASSERT_TRUE(coordinator->currentIndexTask().has_value());
  }

  // The refusal the quiesce threw, or a failure of the test.
  static void expectRefusal(StepOutcome<SourceList>& outcome) {
    // take() rethrows what the quiesce threw. Only a PlatformError is caught, so an error of
    // another type leaves the helper and fails the test by itself.
    try {
      (void)outcome.take();
      ADD_FAILURE() << "the quiesce returned";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "SourceLifecycle");
      EXPECT_EQ(error.code, 2);
      EXPECT_STREQ(error.what(), "Set source work did not stop within 10 seconds; the Set was not deleted.");
    }
  }

  QuiescencePipeline quiet{clock};
  std::chrono::nanoseconds preparationLasts{0};
  StepOutcome<SourceList> outcome;
};

// ---- The bounded wait ----------------------------------------------------------------------------------

TEST_F(SetDeletionQuiesceTest, BoundedWaitAnswersAtTheFirstOfTheTasksEndAndTheTimeout) {
  auto wait = [&](std::vector<platform::TaskHandle> tasks, std::chrono::duration<double> timeout) {
    return SourcesCoordinator::waitForCancelledTasks(std::move(tasks), timeout, clock, manual.executor());
  };
  // With no tasks there is nothing to wait for: the answer is true although no time passes, and no
  // timer may stay behind.
  EXPECT_TRUE(run(wait({}, 10s)));
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // A task that never ends: false at 10 s, not before.
  const platform::TaskHandle endless = stubbornTask(24h);
  StepOutcome<bool> never;
  startOnMain(wait({endless}, 10s), never);
  clock.advance(9999ms);
  EXPECT_FALSE(never.finished);
  clock.advance(1ms);
  ASSERT_TRUE(never.finished);
  EXPECT_FALSE(never.take());

  // Tasks that end after 3 s: true then, and the timer is stopped, so nothing waits on.
  const std::size_t timersBefore = clock.pendingTimers();
  StepOutcome<bool> ending;
  startOnMain(wait({stubbornTask(1s), stubbornTask(3s)}, 10s), ending);
  clock.advance(2999ms);
  EXPECT_FALSE(ending.finished);
  clock.advance(1ms);
  ASSERT_TRUE(ending.finished);
  EXPECT_TRUE(ending.take());
  EXPECT_EQ(clock.pendingTimers(), timersBefore);

  // A negative timeout counts as none at all.
  StepOutcome<bool> negative;
  startOnMain(wait({endless}, -5s), negative);
  // The clock does not move here: running the queues alone must bring the answer, and it is false
  // because the task is still running.
  manual.runUntilIdle();
  ASSERT_TRUE(negative.finished);
  EXPECT_FALSE(negative.take());
}

// ---- The quiesce -------------------------------------------------------------------------------------

TEST_F(SetDeletionQuiesceTest, SetWithoutOrdinarySourcesReturnsAnEmptyListAtOnce) {
  // Set "I" holds nothing but an internal source and Set "E" has no row at all; both must give an
  // empty list without a single call to the pipeline.
  addRow("/internal", "I", true, /*internal=*/true);
  makeCoordinator();
  EXPECT_TRUE(run(coordinator->quiesceSourcesForSetDeletion("E")).empty());
  EXPECT_TRUE(run(coordinator->quiesceSourcesForSetDeletion("I")).empty());
  EXPECT_TRUE(quiet.calls.empty());
}

TEST_F(SetDeletionQuiesceTest, StopsEverySourceOfTheSetAndLeavesOtherSetsAlone) {
  const SourceIdentity active = addRow("/a", "S", true);
  const SourceIdentity inactive = addRow("/off", "S", false);
  const SourceIdentity elsewhere = addRow("/b", "T", true);
  makeCoordinator();
  int cancelledWork = 0;
  std::optional<SourceRunToken> ingestion;
  std::optional<SourceRunToken> pipelineToken;
  std::optional<SourceRunToken> tokenElsewhere;
  onMain([&] {
    for (const SourceIdentity& identity : {active, elsewhere}) (void)registry.registerIdentity(identity);
    // The tokens are taken before the quiesce, so that isCurrent can tell afterwards which of them
    // it made stale.
    ingestion = registry.token(active.sourceId, SourceRunDomain::ingestion);
    pipelineToken = registry.token(active.sourceId, SourceRunDomain::pipeline);
    tokenElsewhere = registry.token(elsewhere.sourceId, SourceRunDomain::ingestion);
    (void)registry.registerWork(*pipelineToken, "stage", [&] { ++cancelledWork; });
    (void)registry.registerWork(*tokenElsewhere, "index", [&] { ++cancelledWork; });
  });

  const SourceList sources = run(coordinator->quiesceSourcesForSetDeletion("S"));
  // The inactive source is returned as well: the list holds the Set's ordinary sources, whether or
  // not they were running.
  EXPECT_EQ(namespacesOf(sources), (std::vector<std::string>{"/a", "/off"}));
  EXPECT_FALSE(registry.isCurrent(*ingestion));
  EXPECT_FALSE(registry.isCurrent(*pipelineToken));
  EXPECT_TRUE(registry.isCurrent(*tokenElsewhere));
  // Two pieces of work were registered, one in each Set. A count of 1 means that the stage of "/a"
  // was cancelled and the index work of "/b" was not.
  EXPECT_EQ(cancelledWork, 1);
  // The source without a pipeline token is cancelled and waited for with no generation.
  const std::string generation = std::to_string(pipelineToken->sourceGeneration);
  const std::string a = std::to_string(active.sourceId);
  const std::string off = std::to_string(inactive.sourceId);
  // Both cancellations come before the first wait, so a source is not left running while another
  // is being waited for.
  EXPECT_EQ(quiet.calls,
            (std::vector<std::string>{
                "cancelSource " + a + " " + generation, "cancelSource " + off + " <none>",
                "wait " + a + " " + generation + " 10.000000", "wait " + off + " <none> 10.000000"}));

  // A write of the Set's source that reaches the write queue now is refused as stale.
  Item item;
  // The late write uses the ingestion token from before the quiesce, as a job already on its way
  // to the database would.
  item.sourceId = active.sourceId;
  item.itemId = "late";
  item.displayName = "late";
  const bool stale = db.onWriteQueue([&] {
    return db
        ->performSourceMutation(*ingestion, registry, std::nullopt, /*requireActive=*/true, "test.late-write",
                                [&] { (void)db->items().upsertItemThrowing(item, "test.late-write"); })
        .isStale();
  });
  EXPECT_TRUE(stale);
}

TEST_F(SetDeletionQuiesceTest, CancelledTaskThatIgnoresItsCancellationIsRefusedAtTenSeconds) {
  const SourceIdentity a = addRow("/a", "S", true);
  makeCoordinator();
  // The preparation needs 12 s, 2 s more than the quiesce allows, so the refusal comes while the
  // task is still running.
  startStubbornIndexRun(a, 12s);
  quiesceEndingAt(10s);
  expectRefusal(outcome);
  // Brings the clock to 12 s so that the preparation ends within the test. The fixture's teardown
  // moves it by only 1 s, which would stop at 11 s.
  clock.advance(2s);
}

TEST_F(SetDeletionQuiesceTest, PipelineThatStaysBusyIsRefusedAtTenSecondsThoughEveryTaskEnded) {
  const SourceIdentity a = addRow("/a", "S", true);
  addRow("/b", "S", true);
  makeCoordinator();
  // No index run is started, so the pipeline alone causes the refusal: its wait sleeps for the
  // smaller of 60 s and 10 s and answers false. The other source is idle and answers at once.
  quiet.busyFor[a.sourceId] = 60s;
  quiesceEndingAt(10s);
  expectRefusal(outcome);
}

TEST_F(SetDeletionQuiesceTest, WorkThatStopsAfterTwoSecondsReturnsTheSourcesThen) {
  const SourceIdentity a = addRow("/a", "S", true);
  const SourceIdentity b = addRow("/b", "S", true);
  makeCoordinator();
  startStubbornIndexRun(a, 2s);
  // The index run and the pipeline each need 2 s from the same clock time. The quiesce can end at
  // 2 s only if it waits for both side by side; one after the other would take 4 s.
  quiet.busyFor[b.sourceId] = 2s;
  quiesceEndingAt(2s);
  EXPECT_EQ(namespacesOf(outcome.take()), (std::vector<std::string>{"/a", "/b"}));
  // The bounded wait's timer was stopped with the drain, so nothing is left to fire.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// ---- What a quiesce leaves of a running source ----------------------------------------------------------

class SetDeletionQuiesceRuntimeTest : public CoordinatorWatcherWorld {};

// A run that lasts until it is cancelled, and says so.
asio::awaitable<void> holdUntilCancelled(platform::Clock& clock, std::vector<std::string>& cancelled,
                                         std::string what) {
  // The sleep throws std::system_error when it is cancelled, and that is the only path that
  // records a name. A run that simply lasted its hour would leave no entry.
  try {
    co_await clock.sleep(std::chrono::hours(1));
  } catch (const std::system_error&) {
    cancelled.push_back(what);
    // Rethrown so that the run ends as cancelled and is not taken for one that finished normally.
    throw;
  }
}

TEST_F(SetDeletionQuiesceRuntimeTest, NoWatcherReconcileConvergenceOrPipelineProgressIsLeft) {
  const std::string folder = addBookmarkedFolder("docs");
  addRow("mail", "mail:account", true, nlohmann::json{{"accountPath", (files / "Mail").string()}});
  std::vector<std::string> cancelled;
  makeCoordinator(Mode::manual, [&](SourcesCoordinator::Options& o) {
    o.reconcileSourceForTesting = [this, &cancelled](SourcesCoordinator&, std::string ns, std::string, bool,
                                                     bool, SourcesCoordinator::FilesystemIdentityRepairMode,
                                                     SourceRunToken) {
      // Stands in for the reconcile body, so the run stays open until the quiesce cancels it and
      // then adds "fs" and its namespace to the list.
      return holdUntilCancelled(clock, cancelled, "fs " + ns);
    };
    o.mailReconcileRunBodyForTesting = [this, &cancelled](std::string ns, std::string, std::int64_t,
                                                          std::string) {
      return holdUntilCancelled(clock, cancelled, "mail " + ns);
    };
  });
  activate({folder, "mail:account"});
  // The mail source needs a live ingestion token and the folder a started watcher before the
  // quiesce; otherwise the checks for their absence could pass with nothing stopped.
  ASSERT_TRUE(run(coordinator->lifecycleToken("mail:account", SourceRunDomain::ingestion)).has_value());
  ASSERT_EQ(start(folder), Result::started);
  (void)run(coordinator->requestFilesystemReconcile(folder, "test", false, true,
                                                    SourcesCoordinator::FilesystemIdentityRepairMode::live));
  onMain([&] {
    (void)coordinator->requestMailReconcile("mail:account", "test", std::string("S"));
    (void)coordinator->requestSourceConvergence(folder, SourceConvergenceMode::watcherOnly);
    SourcesCoordinator::SweepBookkeepingState sweeps;
    // "other:ns" has no source in the Set. It gets the same bookkeeping as the two that do, so the
    // test can tell a targeted removal from a full reset.
    for (const std::string& ns : {folder, std::string("mail:account"), std::string("other:ns")}) {
      sweeps.aiPipelineActive[ns] = true;
      sweeps.aiPipelinePaused[ns] = false;
      sweeps.aiPipelinePending[ns] = {1, 2};
      sweeps.aiPipelineTotal[ns] = 2;
    }
    coordinator->setSweepBookkeeping(sweeps);
  });
  ASSERT_EQ(coordinator->filesystemReconcileRuns().size(), 1u);

  EXPECT_EQ(run(coordinator->quiesceSourcesForSetDeletion("S")).size(), 2u);
  EXPECT_EQ(handle(folder), nullptr);
  EXPECT_TRUE(coordinator->sourceWatchers().empty());
  EXPECT_TRUE(coordinator->filesystemReconcileRuns().empty());
  EXPECT_FALSE(coordinator->sourceConvergenceTasks().contains(folder));
  // Sorted because the order in which the two runs are cancelled is not part of the check; "fs"
  // sorts before "mail".
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, (std::vector<std::string>{"fs " + folder, "mail mail:account"}));
  const SourcesCoordinator::SweepBookkeepingState& left = coordinator->sweepBookkeeping();
  // Each map started with three entries, so a size of 1 means that the Set's two namespaces were
  // removed.
  EXPECT_EQ(left.aiPipelineActive.size(), 1u);
  EXPECT_TRUE(left.aiPipelineActive.contains("other:ns"));
  EXPECT_EQ(left.aiPipelinePaused.size(), 1u);
  EXPECT_EQ(left.aiPipelinePending.size(), 1u);
  EXPECT_EQ(left.aiPipelineTotal.size(), 1u);
}

// ---- Through the Set deletion coordinator -------------------------------------------------------------

TEST_F(SetDeletionQuiesceTest, SetDeletionGoesOnAfterTheQuiesceAndStopsAtItsRefusal) {
  // The Sets need rows of their own, because the outcome is read back through the manager's list
  // of Sets. "S" is deleted successfully and "R" is refused.
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 1), ('S', 'Side', 2), "
        "('R', 'Refused', 3);");
  });
  const SourceIdentity side = addRow("/side", "S", true);
  const SourceIdentity refused = addRow("/refused", "R", true);
  makeCoordinator();
  SetManager manager(db.db(), managerOptions([this] { return db.dir().path() / "WebClips"; }));
  platform::InMemoryKeychain keychain;
  FeedbinCredentialsStore feedbin(keychain);
  SetDeletionCoordinator deletion(setDeletionOptions(db.db(), db.file(), manager, awaiter, feedbin));
  onMain([&] {
    deletion.registerSourcesCoordinator(coordinator);
    for (const SourceIdentity& identity : {side, refused}) (void)registry.registerIdentity(identity);
  });
  // Taken before the deletion, so that its going stale shows that deleteSet went through the
  // quiesce.
  const std::optional<SourceRunToken> sideToken = registry.token(side.sourceId, SourceRunDomain::ingestion);

  (void)run(deletion.deleteSet("S"));
  EXPECT_FALSE(registry.isCurrent(*sideToken));
  // Asks the manager afresh at each call, so the same helper shows the list after the successful
  // deletion and after the refused one.
  auto setIds = [&] {
    std::vector<std::string> ids;
    for (const SetManager::DataSet& set : run(manager.listSets())) ids.push_back(set.id);
    return ids;
  };
  EXPECT_EQ(setIds(), (std::vector<std::string>{"A", "R"}));

  startStubbornIndexRun(refused, 12s);
  // Starting the index run made "R" the current Set. Going back to "A" lets the deletion meet a
  // Set that is not current, as it did with "S".
  db.defaults().setString("dataSets.currentSetId", "A");
  bool finished = false;
  std::exception_ptr error;
  // Started without waiting, because the deletion ends only when the clock below reaches the
  // limit. The error is kept so that it can be examined outside the coroutine.
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    try {
      (void)co_await deletion.deleteSet("R");
    } catch (...) {
      error = std::current_exception();
    }
    finished = true;
  });
  // The preparation lasts 12 s, so at 10 s the quiesce refuses and deleteSet passes the refusal on
  // to its caller.
  clock.advance(10s);
  ASSERT_TRUE(finished);
  try {
    std::rethrow_exception(error);
  } catch (const PlatformError& refusal) {
    EXPECT_EQ(refusal.domain, "SourceLifecycle");
    EXPECT_EQ(refusal.code, 2);
  }
  // "R" is still listed: the refusal came before its row was removed.
  EXPECT_EQ(setIds(), (std::vector<std::string>{"A", "R"}));
  // The refused Set's sources are given back to the registry.
  const std::optional<SourceRunToken> again = registry.token(refused.sourceId, SourceRunDomain::ingestion);
  // A new token can be taken and is current, so the source can run again after the failed
  // deletion.
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(registry.isCurrent(*again));
  // Moves the clock from 10 s to 12 s, where the stubborn preparation ends.
  clock.advance(2s);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
