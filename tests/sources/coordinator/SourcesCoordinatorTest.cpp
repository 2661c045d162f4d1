/*
 * Checks how a SourcesCoordinator is built, reacts to notices and system events, hands out run
 * tokens and passes file batches to another queue. Work on the main queue runs only when a test
 * turns the manual executor or moves the manual clock, so states between two turns can be
 * examined. Settings, arguments and executors that the coordinator takes from its options have to
 * be in place before it is made. Manual mode serves tests that call a method directly, automatic
 * mode those that need its observers and start-up tasks. Results are read from its accessors and
 * from recorded call lists such as events, ai.calls and pipeline.calls.
 */
#include "sources/coordinator/SourcesCoordinator.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "platform/PathMonitor.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/coordinator/CostWarningPresenting.h"
#include "sources/indexing/MailSourceIndexer.h"
#include "sources/mail/MailIndexWorker.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::CoordinatorWorld;
using testing_support::TestDatabase;
using Mode = SourcesCoordinator::StartupMode;

// The returned std::any holds a nlohmann::json. The parameter type turns a braced list of pairs at
// the call into one JSON object first.
std::any setChangedPayload(const nlohmann::json& userInfo) { return userInfo; }

// ---- Construction ---------------------------------------------------------------------------------------

TEST_F(CoordinatorWorld, ManualModeRegistersObservesAndStartsNothing) {
  // The stored Set differs from the one in the notice below, so an observer that was registered
  // after all would have a reason to switch.
  db.defaults().setString("dataSets.currentSetId", "B");
  make(Mode::manual);
  post(SourcesCoordinator::kCurrentSetChanged, setChangedPayload({{"setId", "A"}, {"switchRequestId", 3}}));
  post(SourcesCoordinator::kTitleQueueIdle);
  post(SourcesCoordinator::kItemsMutated);
  power.post(platform::SystemPowerEvent::willSleep);
  // Gives delayed start-up work time to show itself, so that the empty lists below mean something.
  clock.advance(5s);
  manual.runUntilIdle();

  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(coordinator->currentSetTransitionRun().has_value());
  EXPECT_TRUE(meter.calls.empty());
  EXPECT_TRUE(ai.calls.empty());
  EXPECT_FALSE(coordinator->hasPathMonitor());
  EXPECT_FALSE(coordinator->hasAutoAIDaemonTask());
  EXPECT_TRUE(coordinator->browserClipRecoveryIsAllowed());
}

TEST_F(CoordinatorWorld, AutomaticModeRegistersInOrderAndStartsItsTasksOnlyAfterTheCallingTurn) {
  std::vector<std::string> atReturn;
  // events is copied in the same turn in which create returns. Work that is only queued cannot
  // have run by then, so the copy holds just the registrations.
  onMain([&] {
    coordinator = SourcesCoordinator::create(Mode::automatic, db.db(), registry, options());
    atReturn = events;
  });
  EXPECT_EQ(atReturn,
            (std::vector<std::string>{"setDeletion", "costWarning", "orchestrator", "pathMonitor"}));
  EXPECT_TRUE(registeredWeakly);
  // "bootstrap" is missing from the copy but is in the full list now: it ran in a later turn, and
  // once.
  EXPECT_EQ(std::count(events.begin(), events.end(), "bootstrap"), 1);
  EXPECT_TRUE(coordinator->hasPathMonitor());
  EXPECT_TRUE(coordinator->hasAutoAIDaemonTask());
  // The start-up tasks that hold the coordinator for a while (the title model's pause, the resume
  // of pending embeddings after 1.2 s) are over.
  clock.advance(1200ms);

  // An unsatisfied path does nothing; a satisfied one runs a check and the background hook.
  ai.calls.clear();
  pathMonitor->setPath(platform::NetworkPath{platform::NetworkPathStatus::unsatisfied});
  manual.runUntilIdle();
  EXPECT_TRUE(ai.calls.empty());
  pathMonitor->setPath(platform::NetworkPath{platform::NetworkPathStatus::satisfied});
  manual.runUntilIdle();
  EXPECT_EQ(ai.calls, (std::vector<std::string>{"ensureBackgroundProgress"}));

  // The installed cost-warning handler reaches the coordinator while it lives (a warning of no
  // source is stale), and nothing after.
  platform::coSpawn(main.executor(),
                    presenter.handler(CostWarningPresenting::SourceAction::abortProcessing({})));
  manual.runUntilIdle();
  EXPECT_EQ(meter.calls, (std::vector<std::string>{"clear 0"}));
  // Drops the fixture's reference. The start-up tasks have ended by now, so nothing of theirs
  // keeps the coordinator alive, and the handler called next has to cope with its absence.
  onMain([&] { coordinator.reset(); });
  platform::coSpawn(main.executor(),
                    presenter.handler(CostWarningPresenting::SourceAction::continueProcessing({})));
  manual.runUntilIdle();
  // The handler can still be called after the release, but the one earlier entry stays the only
  // one.
  EXPECT_EQ(meter.calls.size(), 1U);
}

TEST_F(CoordinatorWorld, SkipFlagIsAWholeArgumentOrTheVariableWithAnyValue) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> variable;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"quorvel", "--skip-reconciliation"}, std::nullopt, true},
      {{"quorvel", "--skip-reconciliation=1"}, std::nullopt, false},
      {{"quorvel"}, std::string("0"), true},
      {{"quorvel"}, std::string(""), true},
      {{"quorvel"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Arguments and variable are set before make, and each case builds its own coordinator,
    // because the flag is a property of the one just made.
    arguments = c.arguments;
    skipVariable = c.variable;
    make(Mode::manual);
    EXPECT_EQ(coordinator->skipReconciliationFlag(), c.expected)
        << (c.arguments.size() > 1 ? c.arguments[1] : "") << " / " << c.variable.value_or("<unset>");
    onMain([&] { coordinator.reset(); });
  }
}

// ---- Observers
// ---------------------------------------------------------------------------------------------

TEST_F(CoordinatorWorld, SetChangedWithABlankSetIdSwitchesToTheStoredSettingOneTurnAfterDelivery) {
  make(Mode::automatic);
  // The notice carries only blanks as its Set id, so this setting decides, and it is trimmed as
  // well: " B " becomes "B".
  db.defaults().setString("dataSets.currentSetId", " B ");

  bool delivered = false;
  bool switchedAtDelivery = true;
  // The probe is registered after the coordinator's own observer and on the main executor. It
  // looks at the state during delivery, where a switch started directly by the observer would
  // already show.
  auto probe = center.addObserver(std::string(SourcesCoordinator::kCurrentSetChanged), main.executor(),
                                  [&](const platform::Notification&) {
                                    delivered = true;
                                    switchedAtDelivery = coordinator->currentSetTransitionRun().has_value();
                                  });
  main.post([&] {
    center.post(SourcesCoordinator::kCurrentSetChanged,
                setChangedPayload({{"setId", "   "}, {"switchRequestId", " 7 "}}));
  });
  // Stops as soon as the probe has run, which leaves the task that makes the switch still waiting
  // in the queue.
  manual.runUntil([&] { return delivered; });
  EXPECT_FALSE(switchedAtDelivery);
  manual.runUntilIdle();
  // The request id comes as the text " 7 " and arrives as the number 7.
  EXPECT_EQ(coordinator->currentSetTransitionRun(), (SourcesCoordinator::SetTransitionRun{1, "B", 7}));
}

TEST_F(CoordinatorWorld, SetChangedTakesTheTrimmedNoticeIdAndIgnoresABlankOneWithoutASetting) {
  make(Mode::automatic);
  post(SourcesCoordinator::kCurrentSetChanged, setChangedPayload({{"setId", " A "}}));
  post(SourcesCoordinator::kCurrentSetChanged, setChangedPayload({{"switchRequestId", 2}}));
  // The state is still that of the first notice, whose missing request id became 0. Had the second
  // notice counted, its request id 2 would show here.
  EXPECT_EQ(coordinator->currentSetTransitionRun(), (SourcesCoordinator::SetTransitionRun{1, "A", 0}));
}

TEST_F(CoordinatorWorld, ACoordinatorReleasedBetweenDeliveryAndItsTaskDoesNotSwitch) {
  make(Mode::automatic);
  // The start-up title task holds the coordinator until its pause is over.
  clock.advance(1s);
  db.defaults().setString("dataSets.currentSetId", "A");
  bool delivered = false;
  auto probe = center.addObserver(std::string(SourcesCoordinator::kCurrentSetChanged), main.executor(),
                                  [&](const platform::Notification&) { delivered = true; });
  main.post([&] {
    center.post(SourcesCoordinator::kCurrentSetChanged, setChangedPayload({{"setId", "A"}}));
  });
  // Turning the queue to idle would already run the switch; stopping at delivery leaves exactly
  // the gap in which the release has to fall.
  manual.runUntil([&] { return delivered; });
  // Released without turning the queue, since the waiting task would otherwise run with the
  // coordinator still alive.
  coordinator.reset();
  manual.runUntilIdle();
  EXPECT_TRUE(pipeline.calls.empty());

  // Nor does a notice after the release reach anything.
  post(SourcesCoordinator::kCurrentSetChanged, setChangedPayload({{"setId", "A"}}));
  // Covers a second kind of notice, because each observer has to let go of the coordinator.
  post(SourcesCoordinator::kTitleQueueIdle);
  EXPECT_TRUE(pipeline.calls.empty());
  EXPECT_EQ(std::count(events.begin(), events.end(), "titleQueueIdle"), 0);
}

TEST_F(CoordinatorWorld, FirstSnapshotNoticeSetsTheFlag) {
  make(Mode::automatic);
  bool before = true;
  onMain([&] { before = coordinator->startupTimelineFirstSnapshotRendered(); });
  post(SourcesCoordinator::kTimelineFirstSnapshotRendered);
  bool after = false;
  onMain([&] { after = coordinator->startupTimelineFirstSnapshotRendered(); });
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
}

// ---- Run tokens, settings and lookups
// ----------------------------------------------------------------------

TEST_F(CoordinatorWorld, CurrentSetIdentifierTrimsTheSettingAndIsEmptyWithoutOne) {
  make(Mode::manual);
  EXPECT_EQ(coordinator->currentSetIdentifier(), "");
  db.defaults().setString("dataSets.currentSetId", " S \n");
  EXPECT_EQ(coordinator->currentSetIdentifier(), "S");
}

TEST_F(CoordinatorWorld, NamespaceTokenOnlyForAnActiveSourceOfTheCurrentSet) {
  const SourceIdentity other = addSource("/vault/other", "other", true);
  const SourceIdentity inactive = addSource("/vault/off", "S", false);
  const SourceIdentity current = addSource("/vault/current", "S", true);
  // This source is known to the registry, so the refusal of its token below is due to its Set and
  // not to a missing registration.
  ASSERT_TRUE(registry.registerIdentity(other));
  db.defaults().setString("dataSets.currentSetId", "S");
  make(Mode::manual);

  EXPECT_FALSE(run(coordinator->lifecycleToken("/vault/other", SourceRunDomain::ingestion)).has_value());
  EXPECT_FALSE(run(coordinator->lifecycleToken("/vault/off", SourceRunDomain::ingestion)).has_value());
  EXPECT_FALSE(run(coordinator->lifecycleToken("/vault/missing", SourceRunDomain::ingestion)).has_value());
  // Not yet known to the registry: registered on the way.
  const auto token = run(coordinator->lifecycleToken("/vault/current", SourceRunDomain::pipeline));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->sourceId, current.sourceId);
  EXPECT_EQ(token->domain, SourceRunDomain::pipeline);
  // A token alone would not prove much; the registry must also accept it as current, which needs
  // the registration made on the way.
  EXPECT_TRUE(registry.isCurrent(*token));
  (void)inactive;
}

TEST_F(CoordinatorWorld, RowTokenOfASourceKnownUnderAnOlderNamespaceIsOfTheNewNamespace) {
  make(Mode::manual);
  // The registry knows id 42 under the old path, while the row built below carries the new one.
  // The row decides, and the token must not name the old path.
  ASSERT_TRUE(registry.registerIdentity(SourceIdentity(42, "/old/path", "S", "folder", true, false)));
  SourceStore::SourceInfo row;
  row.id = 42;
  row.type = "folder";
  row.sourceNamespace = "/new/path";
  row.setId = "S";
  row.isActive = true;

  std::optional<SourceRunToken> token;
  // No current Set is stored in this test, and the row still gets its token; the lookup by
  // namespace above is the one tied to the current Set.
  onMain([&] { token = coordinator->lifecycleToken(row, SourceRunDomain::ingestion); });
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->sourceNamespace, "/new/path");
  EXPECT_EQ(token->sourceId, 42);

  row.isActive = false;
  onMain([&] { token = coordinator->lifecycleToken(row, SourceRunDomain::ingestion); });
  EXPECT_FALSE(token.has_value());
  row.isActive = true;
  // A new id without a Set: the row is active again, yet it gets no token.
  row.id = 43;
  row.setId = "";
  onMain([&] { token = coordinator->lifecycleToken(row, SourceRunDomain::ingestion); });
  EXPECT_FALSE(token.has_value());
}

TEST_F(CoordinatorWorld, RegisterActiveLifecycleSourcesRegistersEveryActiveSourceOfTheSet) {
  const SourceIdentity a = addSource("/a", "S", true);
  const SourceIdentity off = addSource("/off", "S", false);
  const SourceIdentity elsewhere = addSource("/b", "T", true);
  make(Mode::manual);
  // The lambda captures nothing and gets the coordinator as a parameter, so the coroutine does not
  // depend on the temporary lambda object.
  run([](SourcesCoordinator& c) -> asio::awaitable<bool> {
    co_await c.registerActiveLifecycleSources("S");
    co_return true;
  }(*coordinator));
  // The registry gives a token only for an id it knows, which makes the token a test of
  // registration: a is known, while the inactive source and the one of Set T are not.
  EXPECT_TRUE(registry.token(a.sourceId, SourceRunDomain::ingestion).has_value());
  EXPECT_FALSE(registry.token(off.sourceId, SourceRunDomain::ingestion).has_value());
  EXPECT_FALSE(registry.token(elsewhere.sourceId, SourceRunDomain::ingestion).has_value());
}

TEST(SourcesCoordinatorLabels, ModelDisplayName) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "model"},
      {"qwen-2.5-7b-instruct-q4_k_m", "Qwen 2.5 7B (titles)"},
      {"mxbai-embed-large-v1", "mxbai-embed-large-v1 (embeddings)"},
      {"llama-3", "llama-3"},
      {"", ""},
  };
  // No id and an empty id differ: the first gives "model", the second stays empty. An id without a
  // special label is returned unchanged.
  for (const auto& [id, label] : cases) EXPECT_EQ(SourcesCoordinator::modelDisplayName(id), label);
}

TEST(SourcesCoordinatorLabels, DedupePreservingOrderKeepsFirstOccurrences) {
  using Ids = std::vector<std::int64_t>;
  const std::vector<std::pair<Ids, Ids>> cases = {
      {{3, 1, 3, 2, 1}, {3, 1, 2}}, {{}, {}}, {{5}, {5}}, {{4, 4}, {4}}, {{1, 2, 3}, {1, 2, 3}}};
  // For {3, 1, 3, 2, 1} the second 3 and the second 1 are dropped, which leaves {3, 1, 2}, in the
  // order of first appearance and not sorted.
  for (const auto& [ids, unique] : cases) EXPECT_EQ(SourcesCoordinator::dedupePreservingOrder(ids), unique);
}

TEST_F(CoordinatorWorld, TheMailIndexWorkerIsMadeOnceOnFirstUse) {
  make(Mode::manual);
  onMain([&] {
    MailIndexWorker& worker = coordinator->indexers().mailWorker();
    // Comparing addresses shows that the second call returns the same worker and does not build
    // another.
    EXPECT_EQ(&coordinator->indexers().mailWorker(), &worker);
    EXPECT_EQ(worker.queue().label(), MailIndexWorker::kQueueLabel);
  });
}

TEST_F(CoordinatorWorld, IndexersTableHoldsTheFourTypesAndTheOneMailIndexer) {
  make(Mode::manual);
  onMain([&] {
    const auto& table = coordinator->indexers().byType();
    // ASSERT rather than EXPECT: with a different size the at calls below might throw instead of
    // reporting a plain failure.
    ASSERT_EQ(table.size(), 4u);
    // Pointers are compared, so the table has to refer to the very indexers that the accessors
    // return and not to second instances.
    EXPECT_EQ(table.at("obsidian"), &coordinator->indexers().obsidian());
    EXPECT_EQ(table.at("folder"), &coordinator->indexers().folder());
    EXPECT_EQ(table.at("chrome"), &coordinator->indexers().chrome());
    EXPECT_EQ(table.at("mail"), &coordinator->indexers().mail());
    for (const auto& [type, indexer] : table) EXPECT_EQ(indexer->type(), type);
  });
}

TEST_F(CoordinatorWorld, CancelBackgroundAutoAICancelsTheTaskAndClearsTheCount) {
  make(Mode::manual);
  bool cancelled = false;
  onMain([&] {
    auto task = platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      // The clock is not advanced here, so the sleep can end only by cancellation, which arrives
      // as a thrown system_error.
      try {
        co_await clock.sleep(main.executor(), 1h);
      } catch (const std::system_error&) {
        cancelled = true;
      }
    });
    coordinator->setBackgroundWork(task, 3);
  });
  EXPECT_TRUE(coordinator->backgroundTasksActive());
  onMain([&] { coordinator->cancelBackgroundAutoAI(); });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(coordinator->bgWorkCount(), 0);
  EXPECT_FALSE(coordinator->backgroundTasksActive());
}

TEST_F(CoordinatorWorld, MembersBuiltElsewhereDoNothingOrFailWithoutTheirWork) {
  make(Mode::manual);
  EXPECT_THROW(run(coordinator->syncBrowserClipsFromSafetyFolder()), std::runtime_error);
}

// ---- File batches ------------------------------------------------------------------

TEST_F(CoordinatorWorld, FilesystemBatchIsAppliedOffTheMainQueueWhichStaysFreeMeanwhile) {
  platform::ManualExecutor batches;
  // Has to be set before make, since the coordinator gets its batch queue from the options. This
  // second executor runs only when the test turns it.
  batchExecutor = batches.executor();
  const SourceIdentity a = addSource("/a", "S", true);
  db.defaults().setString("dataSets.currentSetId", "S");
  make(Mode::manual);
  // The request needs a current ingestion token, and asking for one also registers the source with
  // the registry.
  const std::optional<SourceRunToken> token =
      run(coordinator->lifecycleToken("/a", SourceRunDomain::ingestion));
  ASSERT_TRUE(token.has_value());

  WatcherFilesystemNormalizedBatchApplyRequest request;
  request.database = &db.db();
  request.sourceId = a.sourceId;
  request.sourceNamespace = "/a";
  request.sourceType = "folder";
  request.supportedExtensions = {"md"};
  request.runToken = *token;
  request.lifecycleRegistry = &registry;
  std::optional<SourceMutationResult<WatcherFilesystemNormalizedBatchApplyResult>> result;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    result.emplace(co_await coordinator->applyFilesystemBatchOffMain(std::move(request)));
  });
  // Turns only the main queue, so the coroutine gets as far as handing over the batch and then
  // waits.
  manual.runUntilIdle();
  // Nothing ran the batch queue yet: the main queue is free and takes other work.
  bool mainRan = false;
  onMain([&] { mainRan = true; });
  EXPECT_TRUE(mainRan);
  EXPECT_FALSE(result.has_value());
  // The two queues take turns: the batch runs on one, and its result resumes the coroutine on the
  // other. The limit of 20 rounds makes a batch that never ends fail at the assertion below
  // instead of looping for ever.
  for (int turn = 0; turn < 20 && !result; ++turn) {
    batches.runUntilIdle();
    manual.runUntilIdle();
  }
  ASSERT_TRUE(result.has_value());
  // The request names no changed paths, so a batch that is applied correctly reports zero changes.
  EXPECT_EQ(result->value().changedCountForDeltaNotification(), 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
