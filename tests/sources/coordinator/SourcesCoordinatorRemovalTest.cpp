// The removal of one source through the coordinator, over a real database file with its full-text
// tables, real watchers, the manual executor and clock (for the 10 s bound), an in-memory keychain
// and recording pipeline and meter.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "database/DBWriteError.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Keychain.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CoordinatorWatcherWorld;
using testing_support::ScopedLogLevel;
using Mode = SourcesCoordinator::StartupMode;
using Phase = SourceTimelineRemovalUpdate::Phase;

// Keeps the removal updates in order of arrival. The other two callbacks are overridden empty, so
// namespace and source-list changes caused by a removal do not mix with the notices that
// expectNoticePair counts.
struct RemovalRecorder : SourcesCoordinatorObserver {
  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>&, bool) override {}
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>&) override {}
  void sourcesCoordinatorDidUpdateSourceTimelineRemoval(const SourceTimelineRemovalUpdate& update) override {
    updates.push_back(update);
  }
  std::vector<SourceTimelineRemovalUpdate> updates;
};

// A test adds its rows, calls make, usually bringUp for active sources, then remove when it
// expects a result, or startRemoval and removalError when it expects a throw. Results are read
// from the database file, the coordinator, the lifecycle registry and the calls recorded by the
// pipeline and the meter. Time passes on a manual clock, so the ten-second bound is reached by
// advancing it.
class SourcesCoordinatorRemovalTest : public CoordinatorWatcherWorld {
 protected:
  // The pipeline as a removal sees it: a source stays busy for the time the test gives it; its
  // cancellation may run a step of the test first.
  struct RemovalPipeline : RecordingPipeline {
    using RecordingPipeline::RecordingPipeline;
    // The base class records the call before the hook runs, and the removal stays suspended here
    // until the hook has finished. A test can therefore change the database at a known point:
    // after the cancellation was requested and before the removal goes on.
    asio::awaitable<void> cancelSource(std::int64_t sourceId,
                                       std::optional<std::uint64_t> generation) override {
      co_await RecordingPipeline::cancelSource(sourceId, generation);
      if (duringCancel) co_await duringCancel();
    }
    // The ids are joined into one entry in the order given, so {7, 8} becomes "cancelLLM 7 8" and
    // one comparison checks the ids, their order and that they came in a single request.
    asio::awaitable<void> cancelLLMRequests(std::vector<std::int64_t> noteIds) override {
      std::string call = "cancelLLM";
      for (const std::int64_t id : noteIds) call += " " + std::to_string(id);
      calls.push_back(call);
      co_return;
    }
    // Answers whether the source went quiet within the timeout. With busyFor at 60 s and a timeout
    // of 10 s it sleeps 10 s and returns false; with 5 s it would sleep 5 s and return true. A
    // busy time equal to the limit still counts as quiet.
    asio::awaitable<bool> waitForSourceQuiescence(std::int64_t sourceId,
                                                  std::optional<std::uint64_t> generation,
                                                  std::chrono::duration<double> timeout) override {
      // The call is recorded before any waiting, so a wait that later times out is in the list
      // too. std::to_string prints the floating-point timeout with six decimals, which makes ten
      // seconds "10.000000".
      calls.push_back("wait " + std::to_string(sourceId) + " " +
                      (generation ? std::to_string(*generation) : std::string("<none>")) + " " +
                      std::to_string(timeout.count()));
      // Without a busy time the answer comes without touching the clock, so a removal can complete
      // without time being advanced.
      if (busyFor <= 0s) co_return true;
      // The timeout arrives as floating-point seconds, while std::min needs both arguments of one
      // type, so it is converted to the nanoseconds of busyFor first.
      const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
      co_await clock.sleep(std::min(busyFor, limit));
      co_return busyFor <= limit;
    }
    std::chrono::nanoseconds busyFor{0};
    // Empty by default, in which case cancelSource does no more than the base class.
    std::function<asio::awaitable<void>()> duringCancel;
  };

  // The member initialisers have run by the time this body does, so the shared recorder already
  // exists when it is assigned.
  SourcesCoordinatorRemovalTest() { observer = recorder; }

  // Builds the coordinator in manual mode around this fixture's pipeline and credentials store.
  // The test's own adjustment is applied last, so it can replace any option set before it. Helpers
  // that use the coordinator, such as bringUp and startRemoval, need this call first.
  void make(const std::function<void(SourcesCoordinator::Options&)>& adjust = nullptr) {
    makeCoordinator(Mode::manual, [&](SourcesCoordinator::Options& o) {
      // Catch-ups after a restoration are recorded, not run.
      recordCatchUps(o);
      o.pipeline = &removalPipeline;
      o.feedbinCredentials = &feedbin;
      if (adjust) adjust(o);
    });
  }

  // Items stored as an index session stores them, full-text rows and all.
  void addItems(const SourceIdentity& source, int count) {
    // The items and their full-text rows are written in one visit to the write queue. Item ids are
    // built from the namespace and the index, so the first item of "/elsewhere" is
    // "/elsewhere/0.md", and two sources with different namespaces do not share ids.
    db.onWriteQueue([&] {
      for (int index = 0; index < count; ++index) {
        Item item;
        item.sourceId = source.sourceId;
        item.itemId = source.sourceNamespace + "/" + std::to_string(index) + ".md";
        item.displayName = std::to_string(index) + ".md";
        item.title = "Note " + std::to_string(index);
        item.content = "Some words " + std::to_string(index);
        (void)db->items().upsertItemThrowing(item, "test.item");
      }
      // The full-text rows the store leaves to the index while it is off.
      const std::string own = " FROM items WHERE source_id = " + std::to_string(source.sourceId);
      // Each pair names a full-text table and the item column it is filled from: titles for
      // search_index and title_fuzzy_index, the text for content_index.
      for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
               {"search_index", "title"}, {"title_fuzzy_index", "title"}, {"content_index", "content"}}) {
        // The item's database id is used as the rowid, which is how the tests later find the
        // full-text rows of a source. The NOT IN condition skips items that already have a row, so
        // a row the store did write is not inserted twice.
        db->executeSQL("INSERT INTO " + table + " (rowid, item_id, " + column + ") SELECT id, id, " + column +
                       own + " AND id NOT IN (SELECT rowid FROM " + table + ")");
      }
    });
  }
  // The query should yield a single number, because std::stoll throws on text that does not start
  // with one. Reading through the database file shows what was stored, not what the coordinator
  // holds in memory.
  std::int64_t count(const std::string& sql) {
    return std::stoll(testing_support::queryText(db.file(), sql));
  }
  std::int64_t itemsOf(const SourceIdentity& source) {
    return count("SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(source.sourceId));
  }
  // Meant for a row that exists, since it reads the flag itself; whether a row is gone is checked
  // with COUNT(*) instead.
  bool rowActive(const SourceIdentity& source) {
    return count("SELECT is_active FROM sources WHERE id = " + std::to_string(source.sourceId)) == 1;
  }
  // The lookup result is dereferenced directly, so the namespace must already have a row.
  SourceIdentity identityOf(const std::string& sourceNamespace) {
    return *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(sourceNamespace); });
  }
  // Takes the listing that removeSource expects. It is a snapshot: a test can alter the copy, or
  // the row behind it, to make the two disagree.
  SourceStore::SourceInfo infoOf(const SourceIdentity& source) {
    return *db.onReadQueue([&] { return db->sources().getSourceInfo(source.sourceId); });
  }
  // Registered and listed as active, as the Set's start-up leaves an active source.
  void bringUp(const SourceIdentity& source) {
    onMain([&] {
      (void)registry.registerIdentity(source);
      // The current set is read and extended instead of replaced, so a second call keeps the
      // source brought up by the first.
      std::set<std::string> active = coordinator->activeSourceNamespaces();
      active.insert(source.sourceNamespace);
      coordinator->setActiveSourceNamespaces(std::move(active));
    });
  }

  // Starts the removal; the test moves the clock.
  void startRemoval(const SourceStore::SourceInfo& source) {
    // Clears the previous result first, because one test runs several removals in a row and would
    // otherwise see the finished flag of the one before.
    outcome = {};
    // The coroutine is started on the main executor and reports into outcome. This call does not
    // wait for the end, which lets a test look at the state halfway through a removal.
    onMain([&] { startOnMain(coordinator->removeSource(source), outcome); });
  }
  // For removals that need no clock movement by the test and are expected to return a result.
  SourceDeletionOutcome remove(const SourceStore::SourceInfo& source) {
    startRemoval(source);
    runUntilFinished(outcome.finished, "the removal");
    return outcome.take();
  }
  // The error the removal threw, or a failure of the test.
  std::exception_ptr removalError() {
    // These checks record a failure without stopping the test, and the stored error is returned in
    // either case.
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.error) << "the removal returned";
    return outcome.error;
  }
  // Tells a write error of the database from every other exception, including the PlatformError
  // that a timeout raises.
  static bool isWriteError(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const DBWriteError&) {
      return true;
    } catch (...) {
      return false;
    }
  }
  // Checks domain, code and the full message, since a caller could tell a timeout from other
  // platform errors by any of them. An exception of another type is reported as a failure instead
  // of escaping.
  static void expectTimeout(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const PlatformError& timeout) {
      EXPECT_EQ(timeout.domain, "SourceLifecycle");
      EXPECT_EQ(timeout.code, 1);
      EXPECT_STREQ(timeout.what(), "Source work did not stop within 10 seconds; the source was not deleted.");
    } catch (...) {
      ADD_FAILURE() << "another error";
    }
  }
  // One began and one finished notice of one removal.
  void expectNoticePair(const SourceIdentity& source, bool wasActive) {
    // The count is asserted before the two elements are read, because indexing a shorter vector
    // would be undefined. As an ASSERT in a helper it ends this function and not the calling test.
    ASSERT_EQ(recorder->updates.size(), 2u);
    const SourceTimelineRemovalUpdate& began = recorder->updates[0];
    const SourceTimelineRemovalUpdate& finished = recorder->updates[1];
    EXPECT_EQ(began.phase, Phase::began);
    EXPECT_EQ(finished.phase, Phase::finished);
    // The shared operation id is what links the two notices, so its length is checked once and
    // then the equality.
    EXPECT_EQ(began.operationId.size(), 36u);
    EXPECT_EQ(began.operationId, finished.operationId);
    for (const SourceTimelineRemovalUpdate* update : {&began, &finished}) {
      EXPECT_EQ(update->sourceId, source.sourceId);
      EXPECT_EQ(update->sourceNamespace, source.sourceNamespace);
      EXPECT_EQ(update->setId, "S");
      // Both notices report the state from before the removal. The finished one still says active
      // although the source may have been deactivated or deleted in between.
      EXPECT_EQ(update->wasActive, wasActive);
    }
  }

  std::shared_ptr<RemovalRecorder> recorder = std::make_shared<RemovalRecorder>();
  RemovalPipeline removalPipeline{clock};
  platform::InMemoryKeychain keychain;
  // Declared after the keychain it works on, so it is constructed later and destroyed earlier.
  FeedbinCredentialsStore feedbin{keychain};
  StepOutcome<SourceDeletionOutcome> outcome;
  // Raises logging to the full level for the life of the fixture, as several tests look for
  // particular log lines.
  ScopedLogLevel level{LogLevel::full};
};

// An hour-long run that ends when cancelled.
asio::awaitable<void> sleepUntilCancelled(platform::Clock& clock) {
  // The clock moves when a test advances it, and the test using this does not do so, which leaves
  // cancellation as the way out.
  co_await clock.sleep(std::chrono::hours(1));
}

// Gives the source every kind of running work at once: a watcher, an index preparation, a
// filesystem reconcile and pending AI notes. The second source shows that the cleanup is limited
// to the removed one.
TEST_F(SourcesCoordinatorRemovalTest, AFolderWithRunningWorkIsStoppedAndDeletedWithItsItems) {
  const std::string folder = addBookmarkedFolder("notes");
  const SourceIdentity source = identityOf(folder);
  const SourceIdentity other = addRow("folder", "/elsewhere", false);
  addItems(source, 3);
  addItems(other, 1);
  const std::string ownItems =
      "(SELECT id FROM items WHERE source_id = " + std::to_string(source.sourceId) + ")";
  // The ids are fetched as plain text, such as "1,2,3", before the removal. The subquery above
  // would be empty once the items are deleted, and a check built on it would then pass even with
  // full-text rows left over.
  const std::string ownItemIds = testing_support::queryText(
      db.file(), "SELECT group_concat(id) FROM items WHERE source_id = " + std::to_string(source.sourceId));
  for (const std::string table : {"search_index", "content_index", "title_fuzzy_index"}) {
    // Confirms that the rows are there to begin with, so that the zero counted after the removal
    // means they were deleted.
    ASSERT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE rowid IN " + ownItems), 3) << table;
  }
  // Both hooks replace real work with a long sleep, so the index task and the reconcile are still
  // running when the removal starts and end by being cancelled.
  make([&](SourcesCoordinator::Options& o) {
    o.prepareIndexSessionForTesting = [this](SourcesCoordinator&,
                                             std::string) -> asio::awaitable<IndexSessionPreparationResult> {
      co_await sleepUntilCancelled(clock);
      co_return IndexSessionPreparationResult::noWork();
    };
    o.reconcileSourceForTesting = [this](SourcesCoordinator&, std::string, std::string, bool, bool,
                                         SourcesCoordinator::FilesystemIdentityRepairMode,
                                         SourceRunToken) { return sleepUntilCancelled(clock); };
  });
  bringUp(source);
  ASSERT_EQ(start(folder), Result::started);
  // The tokens are copied before the removal. Later they serve to check that they have become
  // stale, and the pipeline token supplies the generation expected in the recorded calls.
  const std::optional<SourceRunToken> ingestion = registry.token(source.sourceId, SourceRunDomain::ingestion);
  const std::optional<SourceRunToken> pipelineToken =
      registry.token(source.sourceId, SourceRunDomain::pipeline);
  (void)run(coordinator->requestFilesystemReconcile(folder, "test", true, false,
                                                    SourcesCoordinator::FilesystemIdentityRepairMode::live));
  onMain([&] {
    coordinator->addPendingIndexWork(folder, IndexWorkKind::full);
    coordinator->kickIndexQueue();
    SourcesCoordinator::SweepBookkeepingState sweep;
    // Notes 7 and 8 belong to the removed folder and note 9 to the other source, so the expected
    // "cancelLLM 7 8" also proves that foreign notes are left alone.
    sweep.aiPipelineActive[folder] = true;
    sweep.aiPipelinePending[folder] = {7, 8};
    sweep.aiPipelineTotal[folder] = 2;
    sweep.aiPipelinePending["/elsewhere"] = {9};
    coordinator->setSweepBookkeeping(sweep);
  });
  // Without these two checks the test could pass with no work running, and would say nothing about
  // stopping it.
  ASSERT_TRUE(coordinator->currentIndexTask().has_value());
  ASSERT_EQ(coordinator->filesystemReconcileRuns().size(), 1u);

  // Capturing starts just before the removal, so the log lines examined below do not include the
  // setup.
  captureOutput();
  // Both waits answer at once: no clock time is needed.
  const SourceDeletionOutcome removed = remove(infoOf(source));
  ASSERT_TRUE(removed.isDeleted());
  EXPECT_EQ(removed.deletedReport()->sourceId, source.sourceId);
  EXPECT_EQ(removed.deletedReport()->deletedItemCount, 3);

  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE id = " + std::to_string(source.sourceId)), 0);
  EXPECT_EQ(itemsOf(source), 0);
  EXPECT_EQ(itemsOf(other), 1);
  for (const std::string table : {"search_index", "content_index", "title_fuzzy_index"}) {
    // Uses the saved id list, which gives a condition such as "rowid IN (1,2,3)" that still
    // selects the right rows after the items are gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE rowid IN (" + ownItemIds + ")"), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_index"), 1) << "the other source's row stays";
  const std::vector<std::string> lines = output();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("[SourceLifecycle] source delete committed sourceId=" + std::to_string(source.sourceId) +
                     " setId=S") != std::string::npos;
  }));

  // Nothing of the source is left running or listed, and its old tokens stay stale.
  EXPECT_FALSE(registry.isCurrent(*ingestion));
  EXPECT_FALSE(registry.isCurrent(*pipelineToken));
  // The watcher must be gone as well as the row, or it would keep reporting changes for a source
  // that no longer exists.
  EXPECT_EQ(handle(folder), nullptr);
  EXPECT_TRUE(coordinator->filesystemReconcileRuns().empty());
  EXPECT_FALSE(coordinator->activeSourceNamespaces().contains(folder));
  const SourcesCoordinator::SweepBookkeepingState& sweep = coordinator->sweepBookkeeping();
  EXPECT_FALSE(sweep.aiPipelineActive.contains(folder));
  EXPECT_FALSE(sweep.aiPipelinePending.contains(folder));
  EXPECT_FALSE(sweep.aiPipelineTotal.contains(folder));
  // The bookkeeping of the other source must survive, so entries are erased by namespace and the
  // maps are not simply cleared.
  EXPECT_TRUE(sweep.aiPipelinePending.contains("/elsewhere"));
  const std::string id = std::to_string(source.sourceId);
  const std::string generation = std::to_string(pipelineToken->sourceGeneration);
  // Comparing the whole list fixes the order: source work is cancelled, then the pending notes,
  // and the wait comes after both. It also shows that the source was cancelled and waited for with
  // the same generation.
  EXPECT_EQ(removalPipeline.calls,
            (std::vector<std::string>{"cancelSource " + id + " " + generation, "cancelLLM 7 8",
                                      "wait " + id + " " + generation + " 10.000000"}));
  EXPECT_EQ(meter.calls, (std::vector<std::string>{"clear " + id}));
  expectNoticePair(source, true);
}

TEST_F(SourcesCoordinatorRemovalTest, ARowIdNowHoldingAnotherSourceCountsAsAbsentWithoutNotices) {
  const SourceIdentity source = addRow("folder", "/notes");
  // Holds the namespace used by the second case below, so that case finds a row belonging to a
  // different source.
  addRow("folder", "/taken");
  make();
  SourceStore::SourceInfo listed = infoOf(source);
  struct Case {
    std::string field;
    std::function<void(SourceStore::SourceInfo&)> change;
    bool replacementPresent;
  };
  // Each case changes one field of a valid listing so that it no longer matches its row. The
  // expected flag follows the namespace: "/gone" is held by no row and gives false, although the
  // id is still in use. With id 424242 the namespace "/notes" still has a row, so the answer is
  // true.
  const std::vector<Case> cases = {
      {"namespace", [](SourceStore::SourceInfo& s) { s.sourceNamespace = "/gone"; }, false},
      {"namespace held elsewhere", [](SourceStore::SourceInfo& s) { s.sourceNamespace = "/taken"; }, true},
      {"Set", [](SourceStore::SourceInfo& s) { s.setId = "T"; }, true},
      {"type", [](SourceStore::SourceInfo& s) { s.type = "obsidian"; }, true},
      {"id", [](SourceStore::SourceInfo& s) { s.id = 424242; }, true},
  };
  for (const Case& c : cases) {
    // Starts from the unchanged listing each time, so exactly one field differs per case.
    SourceStore::SourceInfo changed = listed;
    c.change(changed);
    EXPECT_EQ(remove(changed), SourceDeletionOutcome::alreadyAbsent(c.replacementPresent)) << c.field;
  }
  // The mismatch is found before any work is stopped, so observers hear nothing, the pipeline is
  // not asked to cancel and the row stays active.
  EXPECT_TRUE(recorder->updates.empty());
  EXPECT_TRUE(removalPipeline.calls.empty());
  EXPECT_EQ(itemsOf(source), 0);
  EXPECT_TRUE(rowActive(source));
}

TEST_F(SourcesCoordinatorRemovalTest, PipelineWorkBeyondTenSecondsRestoresTheActiveSource) {
  const std::string folder = addBookmarkedFolder("notes");
  const SourceIdentity source = identityOf(folder);
  addItems(source, 2);
  make();
  bringUp(source);
  const std::optional<SourceRunToken> before = registry.token(source.sourceId, SourceRunDomain::ingestion);
  // Six times the bound, so the wait ends by the timeout and not because the pipeline went quiet.
  removalPipeline.busyFor = 60s;
  captureOutput();
  startRemoval(infoOf(source));
  // Runs everything that is possible without time passing, which brings the removal up to its wait
  // for the pipeline.
  manual.runUntilIdle();
  EXPECT_FALSE(rowActive(source)) << "deactivated while it waits";
  // Stops one millisecond short of the bound. 9999 ms must leave the removal waiting and the next
  // 1 ms must end it, which pins the limit to exactly ten seconds.
  clock.advance(9999ms);
  EXPECT_FALSE(outcome.finished);
  clock.advance(1ms);
  manual.runUntilIdle();
  expectTimeout(removalError());

  // A timeout happens before anything is deleted, so undoing the removal means activating the row
  // and the namespace again while the items are untouched.
  EXPECT_TRUE(rowActive(source));
  EXPECT_EQ(itemsOf(source), 2);
  EXPECT_TRUE(coordinator->activeSourceNamespaces().contains(folder));
  // Fresh tokens, and a full convergence that brings the watcher back.
  const std::optional<SourceRunToken> after = registry.token(source.sourceId, SourceRunDomain::ingestion);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(registry.isCurrent(*after));
  // The old token must not become valid again with the restoration, otherwise work cancelled for
  // the removal could go on as if it were current.
  EXPECT_FALSE(registry.isCurrent(*before));
  // The watcher returns through separate work after the removal has ended, so the test has to keep
  // running until the handle appears.
  runUntilFinished([&] { return handle(folder) != nullptr; }, "the convergence");
  const std::vector<std::string> lines = output();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(
               "[SourceLifecycle] source delete rolled back sourceId=" + std::to_string(source.sourceId) +
               ": Source work did not stop within 10 seconds") != std::string::npos &&
           line.find(".database - ") != std::string::npos;
  }));
  // A rolled-back removal also ends with a finished notice, so an observer that reacted to the
  // first one is not left waiting.
  expectNoticePair(source, true);
  EXPECT_TRUE(meter.calls.empty());
}

TEST_F(SourcesCoordinatorRemovalTest, AnInactiveSourceWhoseDeletionFailsStaysInactiveAndIsLogged) {
  const SourceIdentity source = addRow("folder", "/off", false);
  make();
  db.onWriteQueue([&] {
    // The trigger aborts the DELETE inside the database. The removal gets past its waits and fails
    // at the last step, unlike the timeouts, which never reach the deletion.
    db->executeSQL(
        "CREATE TRIGGER refuse_delete BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'refused by test'); "
        "END;");
  });
  captureOutput();
  startRemoval(infoOf(source));
  runUntilFinished(outcome.finished, "the removal");
  EXPECT_TRUE(isWriteError(removalError()));
  // The rollback returns to the earlier state, which here was inactive; activating the source
  // would change something the user had not asked for.
  EXPECT_FALSE(rowActive(source));
  EXPECT_FALSE(coordinator->activeSourceNamespaces().contains("/off"));
  const std::vector<std::string> lines = output();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("[SourceLifecycle] source delete rolled back sourceId=" +
                     std::to_string(source.sourceId)) != std::string::npos;
  }));
  expectNoticePair(source, false);
}

TEST_F(SourcesCoordinatorRemovalTest, CancelledWorkThatOutlastsTenSecondsIsAlsoATimeout) {
  const std::string folder = addBookmarkedFolder("notes");
  const SourceIdentity source = identityOf(folder);
  make([&](SourcesCoordinator::Options& o) {
    // An index preparation that ignores its cancellation for 12 s.
    o.prepareIndexSessionForTesting = [this](SourcesCoordinator&,
                                             std::string) -> asio::awaitable<IndexSessionPreparationResult> {
      // The sleep runs on a task of its own and the preparation waits for that task to complete.
      // Cancelling the preparation is therefore not the same as cancelling the sleep, which keeps
      // it alive past the bound.
      const platform::TaskHandle sleeper = platform::coSpawn(main.executor(), clock.sleep(12s));
      co_await sleeper.completion();
      co_return IndexSessionPreparationResult::noWork();
    };
  });
  bringUp(source);
  // The preparation has to be in progress before the removal begins, so full index work is queued
  // and the queue is started here.
  onMain([&] {
    coordinator->addPendingIndexWork(folder, IndexWorkKind::full);
    coordinator->kickIndexQueue();
  });
  // The pipeline is busy too: both waits run side by side, so the refusal comes at 10 s, not 20.
  removalPipeline.busyFor = 60s;
  startRemoval(infoOf(source));
  clock.advance(9999ms);
  // At 9.999 s neither wait has given up. Had they run one after the other, the removal would
  // still be pending after the next millisecond.
  EXPECT_FALSE(outcome.finished);
  clock.advance(1ms);
  manual.runUntilIdle();
  expectTimeout(removalError());
  EXPECT_TRUE(rowActive(source));
  // The restored watcher goes before the stubborn preparation is let run out.
  runUntilFinished([&] { return handle(folder) != nullptr; }, "the convergence");
  teardown(folder);
  // Ten seconds have passed already, so three more bring the clock to 13 s, beyond the 12 s sleep,
  // and the preparation can finish before the fixture is taken down.
  clock.advance(3s);
}

TEST_F(SourcesCoordinatorRemovalTest, ARowGoneAtTheDeactivationEndsAbsentWithTheFinishedNotice) {
  const SourceIdentity source = addRow("folder", "/notes");
  make();
  bringUp(source);
  // The row is removed, and the namespace added again, while the pipeline is cancelled.
  removalPipeline.duringCancel = [this, id = source.sourceId]() -> asio::awaitable<void> {
    // Puts a 9 in front of the id, so row 1 becomes row 91. The listed id then has no row while
    // the namespace still has one, just as if the source had been removed and added again.
    auto move = [&database = db.db(), id] {
      database.executeSQL("UPDATE sources SET id = 9" + std::to_string(id) +
                          " WHERE id = " + std::to_string(id));
    };
    // The hook waits for the write, so the row has moved before cancelSource returns and the
    // removal tries to deactivate it.
    co_await db.db().performWrite(std::move(move));
  };
  // The flag is true because the namespace is found under the new id.
  EXPECT_EQ(remove(infoOf(source)), SourceDeletionOutcome::alreadyAbsent(true));
  // Here the mismatch appears after the first notice was sent, so the second must follow, in
  // contrast to a listing that is already wrong at the start.
  expectNoticePair(source, true);
  EXPECT_TRUE(meter.calls.empty());
}

TEST_F(SourcesCoordinatorRemovalTest, TheLastActiveSourceGoneTheFirstRemainingUserSourceIsActivated) {
  const std::string removed = addBookmarkedFolder("removed");
  const SourceIdentity source = identityOf(removed);
  addRow("chrome", "browser-clips:S", false);
  addRow("mail", "mail:first-by-name", false);
  const std::string zeta = addBookmarkedFolder("zeta");
  const std::string alpha = addBookmarkedFolder("alpha");
  // Leaves the source to be removed as the one active row. The mail source gets the name "A",
  // which would win if names alone decided, and "Zeta" was added before "Alpha", so insertion
  // order would give a different answer too.
  db.onWriteQueue([&] {
    db->executeSQL("UPDATE sources SET is_active = 0 WHERE namespace <> '" + removed +
                   "';"
                   "UPDATE sources SET display_name = 'Zeta' WHERE namespace = '" +
                   zeta +
                   "';"
                   "UPDATE sources SET display_name = 'Alpha' WHERE namespace = '" +
                   alpha +
                   "';"
                   "UPDATE sources SET display_name = 'A' WHERE namespace = 'mail:first-by-name';");
  });
  make();
  bringUp(source);
  ASSERT_TRUE(remove(infoOf(source)).isDeleted());
  // Folder comes before mail, and Alpha before Zeta; Browser Clips is never the one.
  EXPECT_EQ(coordinator->activeSourceNamespaces(), (std::set<std::string>{alpha}));
  // The choice must reach the database as well as the coordinator, and the next line makes sure
  // that no second row was activated with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE is_active = 1 AND namespace = '" + alpha + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE is_active = 1"), 1);
}

TEST_F(SourcesCoordinatorRemovalTest, WithBrowserClipsActiveNothingIsActivated) {
  const SourceIdentity source = addRow("folder", "/notes");
  const SourceIdentity clips = addRow("chrome", "browser-clips:S");
  addRow("folder", "/other", false);
  make();
  bringUp(source);
  // Leaves the coordinator with one active namespace after the removal, so there is no empty set
  // to fill and "/other" stays inactive.
  bringUp(clips);
  ASSERT_TRUE(remove(infoOf(source)).isDeleted());
  EXPECT_EQ(coordinator->activeSourceNamespaces(), (std::set<std::string>{"browser-clips:S"}));
  EXPECT_EQ(count("SELECT is_active FROM sources WHERE namespace = '/other'"), 0);
}

TEST_F(SourcesCoordinatorRemovalTest, AFeedbinSourcesPasswordGoesWithIt) {
  const json config = {{"email", "me@example.com"},
                       {"keychainAccount", "feedbin:me@example.com"},
                       {"refreshInterval", "manual"}};
  const SourceIdentity source = addRow("feedbin", "feedbin:me@example.com", false, config);
  // Two passwords are stored under different accounts. One remaining entry with the value "kept"
  // shows that the deletion went by the account in the source's config and did not clear the whole
  // store.
  feedbin.savePassword("secret", "feedbin:me@example.com");
  feedbin.savePassword("kept", "feedbin:other@example.com");
  make();
  ASSERT_TRUE(remove(infoOf(source)).isDeleted());
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_EQ(feedbin.loadPassword("feedbin:other@example.com"), "kept");
}

TEST_F(SourcesCoordinatorRemovalTest, FeedbinWithoutConfigMakesNoKeychainCallAndAFailedCallOnlyLogs) {
  // Has an email but no keychainAccount, so there is no entry to look for.
  const SourceIdentity bare = addRow("feedbin", "feedbin:bare", false, json{{"email", "x"}});
  const json config = {{"email", "me"}, {"keychainAccount", "feedbin:me"}};
  const SourceIdentity failing = addRow("feedbin", "feedbin:me", false, config);
  make();
  // Any call now fails; the source without an account makes none, so logs nothing.
  keychain.setForcedStatus(platform::kKeychainInteractionNotAllowed);
  captureOutput();
  ASSERT_TRUE(remove(infoOf(bare)).isDeleted());
  std::vector<std::string> lines = output();
  // Captures the lines by reference, so the same helper counts the second capture after lines has
  // been assigned again.
  auto cleanupLines = [&] {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Feedbin credential cleanup failed") != std::string::npos;
    });
  };
  EXPECT_EQ(cleanupLines(), 0);

  captureOutput();
  // The result is still a deletion although the keychain refuses: the database change is committed
  // by then, and a failed cleanup is logged without turning it into an error.
  ASSERT_TRUE(remove(infoOf(failing)).isDeleted());
  lines = output();
  ASSERT_EQ(cleanupLines(), 1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("Source deletion committed but Feedbin credential cleanup failed sourceId=" +
                     std::to_string(failing.sourceId) + ": ") != std::string::npos &&
           line.find(".sources - ") != std::string::npos;
  }));
}

TEST_F(SourcesCoordinatorRemovalTest, BrowserClipsAreRefusedByTheStoreAndComeBackActive) {
  const SourceIdentity clips = addRow("chrome", "browser-clips:S");
  make();
  bringUp(clips);
  // The refusal arrives as an exception, so the removal is started without taking a result, and
  // the error is examined afterwards.
  startRemoval(infoOf(clips));
  runUntilFinished(outcome.finished, "the removal");
  try {
    std::rethrow_exception(removalError());
  } catch (const DBWriteError& refusal) {
    // The operation name identifies the store's protection rule. A write error from another cause
    // would also reach this handler but carry a different name.
    EXPECT_EQ(refusal.operation, "source.delete.protected");
    EXPECT_EQ(refusal.message, "Protected internal and Browser sources cannot be removed");
  }
  // The refusal comes from the store after the removal has begun, so the row and the namespace
  // have to be restored and both notices are sent.
  EXPECT_TRUE(rowActive(clips));
  EXPECT_TRUE(coordinator->activeSourceNamespaces().contains("browser-clips:S"));
  expectNoticePair(clips, true);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
