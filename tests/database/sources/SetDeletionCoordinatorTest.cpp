/*
 * Runs a Set deletion end to end against a real test database, an in-memory keychain, real folders
 * and a clock and queues that move only when the test drives them. A test starts a deletion as a
 * coroutine on the main queue, runs the executor until it is idle, then compares the outcome or
 * stored exception with the rows, folders, passwords, notices and log lines left behind. The fake
 * coordinator answers Set switches through notices and records quiesce and rehydrate calls, and
 * its hooks let a test fail or disturb a deletion midway. The last test swaps the steps for
 * recorders to pin their order.
 */
#include "database/sources/SetDeletionCoordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/diagnostics/PlatformError.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "database/DBWriteError.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::queryText;
using testing_support::TestDatabase;
using Case = SetDeletionCoordinator::Error::Case;
using SourceList = SetDeletionCoordinator::SourceList;

// A stand-in for the source coordinator: it completes every Set switch the way the real one does
// (record the request, then post the finish notice, on the main queue), hands out the Set's
// ordinary sources when asked to quiesce them and records what it was asked.
class FakeSourcesCoordinator : public SetDeletionSourceLifecycle {
 public:
  // The observer callback keeps references to the center and the awaiter, so both must outlive
  // this object. It runs on the main executor, which means a switch completes only while the test
  // is driving that executor.
  FakeSourcesCoordinator(SourcesDatabase& database, platform::NotificationCenter& center,
                         platform::MainQueue& main, SetSwitchAwaiter& awaiter)
      : database_(database),
        observation_(center.addObserver(
            std::string(quorvelCurrentSetChanged), main.executor(),
            [this, &center, &awaiter](const platform::Notification& notification) {
              switchedTo.push_back(SetSwitchNotificationPayload::setId(notification));
              // The request is recorded before this check, so a test that turns completion off
              // still sees which Set was asked for, while the deletion is left waiting for an
              // answer.
              if (!completeSwitches) return;
              // The same request id goes to the awaiter and into the finish notice, which ties the
              // completion to the one switch that asked for it.
              const std::uint64_t requestId = SetSwitchNotificationPayload::switchRequestId(notification);
              awaiter.recordCompletion(requestId);
              center.post(quorvelCurrentSetDidFinishSwitch,
                          SetSwitchNotificationPayload::userInfo(switchedTo.back(), requestId));
            })) {}

  // The call is recorded before the injected error is thrown, so a failed quiesce still counts as
  // asked. The hook runs after the sources are read and before they are returned, which lets a
  // test change the current Set while the deletion is still inside this step.
  asio::awaitable<SourceList> quiesceSourcesForSetDeletion(const std::string& setId) override {
    quiesced.push_back(setId);
    if (quiesceError) std::rethrow_exception(quiesceError);
    auto list = [setId](SourcesDatabase& db) { return db.sources().listSources(false, setId); };
    SourceList sources = co_await database_.performRead(std::move(list));
    if (onQuiesce) onQuiesce();
    co_return sources;
  }
  asio::awaitable<void> registerActiveLifecycleSources(const std::string& setId) override {
    rehydrated.push_back(setId);
    co_return;
  }

  bool completeSwitches = true;
  // Runs once per quiesce call that gets as far as reading the sources; unset means no
  // disturbance.
  std::function<void()> onQuiesce;
  // A null pointer means quiescing succeeds; a set one is rethrown on each call until the test
  // clears it.
  std::exception_ptr quiesceError;
  std::vector<std::string> switchedTo;
  std::vector<std::string> quiesced;
  std::vector<std::string> rehydrated;

 private:
  SourcesDatabase& database_;
  platform::NotificationCenter::Observation observation_;
};

// The main queue, the database's queues, the Set manager's queue and the clock on one manual
// executor that the test thread drives. Sets A (oldest), B and D; D is current and holds a folder
// source, a Feedbin source whose password is in the keychain, its Browser Clips row and items; its
// safety and demo folders exist beside the database file.
class SetDeletionWorld : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  SetDeletionWorld()
      : db(databaseOptions()),
        manager(db.db(), managerOptions([this] { return db.dir().path() / "WebClips"; })),
        awaiter(main, center, clock),
        feedbin(keychain),
        coordinator(std::make_shared<FakeSourcesCoordinator>(db.db(), center, main, awaiter)),
        observation(center.addObserver("", [this](const platform::Notification& notification) {
          // Names are kept in order of arrival, so tests can check the sequence of notices as well
          // as their number.
          events.push_back(notification.name);
          if (notification.name == quorvelDataSetsChanged) {
            // The folders are looked at while the notice is being handled. A check after the
            // deletion could not tell whether they went before or after the notice.
            foldersGoneAtListNotice = !fs::exists(safetyFolder("D")) && !fs::exists(demoFolder("D"));
          }
        })) {
    db.onWriteQueue([&] {
      db->executeSQL(R"sql(
INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 1), ('B', 'Work', 2), ('D', 'Doomed', 3);
INSERT INTO sources (id, type, namespace, set_id, display_name, config, is_active, is_internal) VALUES
  (1, 'chrome', 'browser-clips:A', 'A', 'Browser Clips', NULL, 1, 0),
  (30, 'folder', 'folder:/d', 'D', 'Docs', NULL, 1, 0),
  (31, 'feedbin', 'feedbin:me@example.com', 'D', 'Feedbin',
   '{"email":"me@example.com","keychainAccount":"feedbin:me@example.com"}', 1, 0),
  (32, 'chrome', 'browser-clips:D', 'D', 'Browser Clips', NULL, 1, 0);
INSERT INTO items (id, source_id, item_id, display_name) VALUES (301, 30, 'a', 'a'), (302, 30, 'b', 'b');
)sql");
    });
    // Written straight to the settings, with no notice posted, so the fixture starts on D without
    // any switch being recorded.
    SetManager::persistCurrentSetId("D", db.defaults());
    feedbin.savePassword("secret", "feedbin:me@example.com");
    // A second account that no source uses. It shows that a deletion removes just the password
    // belonging to the deleted Set's source.
    feedbin.savePassword("other", "feedbin:other@example.com");
    // A gets a safety folder too, as the one that must survive when D's is removed.
    for (const std::string set : {"A", "D"}) {
      fs::create_directories(safetyFolder(set));
      std::ofstream(safetyFolder(set) / "clip.md") << "clip";
    }
    fs::create_directories(demoFolder("D") / "notes");
    std::ofstream(demoFolder("D") / "notes" / "welcome.md") << "hello";
    deletion.emplace(coordinatorOptions());
    // Registration runs in a coroutine on the main queue. The closure is a temporary that the
    // coroutine still reads through, which works because run() drives it to the end before the
    // full expression finishes. It returns a bool since run() needs a value to store.
    run([this]() -> asio::awaitable<bool> {
      deletion->registerSourcesCoordinator(coordinator);
      co_return true;
    }());
  }

  SetDeletionCoordinator::Options coordinatorOptions() {
    SetDeletionCoordinator::Options options =
        setDeletionOptions(db.db(), db.file(), manager, awaiter, feedbin);
    // Reads the fixture's field at each call, so a test can take the location away after the
    // coordinator has been built.
    options.databaseFile = [this] { return databaseFile; };
    options.costWarningCleanup = [this](std::int64_t sourceId) -> asio::awaitable<void> {
      clearedCostState.push_back(sourceId);
      co_return;
    };
    return options;
  }

  fs::path safetyFolder(const std::string& set) const { return db.folder() / "BrowserClipsSafety" / set; }
  fs::path demoFolder(const std::string& set) const { return db.folder() / "PublicDemo" / set; }

  // A deletion started from a coroutine on the main queue, as the settings pane starts one.
  struct Pending {
    // Set when deleteSet returned; the error is set instead when it threw. Neither means anything
    // until finished is true.
    std::optional<SetDeletionOutcome> outcome;
    std::exception_ptr error;
    bool finished = false;
  };
  // The shared state is owned by both the coroutine and the caller, so it stays valid whichever
  // lets go first. Nothing is run here: two calls in a row queue two deletions before either makes
  // progress.
  std::shared_ptr<Pending> start(std::string id) {
    auto pending = std::make_shared<Pending>();
    // The lambda captures nothing and takes what it needs as parameters. Those are kept in the
    // coroutine frame, so the coroutine does not depend on the temporary closure.
    platform::coSpawn(main.executor(),
                      [](SetDeletionCoordinator& deletion, std::string target,
                         std::shared_ptr<Pending> into) -> asio::awaitable<void> {
                        try {
                          into->outcome.emplace(co_await deletion.deleteSet(std::move(target)));
                        } catch (...) {
                          // Whatever was thrown is stored for the test thread to rethrow, and
                          // finished is set on this path as well.
                          into->error = std::current_exception();
                        }
                        into->finished = true;
                      }(*deletion, std::move(id), pending));
    return pending;
  }
  // Drives the queues until idle and gives the result as if the call were synchronous, rethrowing
  // a stored error in the test itself. A deletion that still waits, for example on the clock, has
  // no outcome to return, so the process is aborted; tests that expect waiting use start()
  // instead.
  SetDeletionOutcome deleteSet(std::string id) {
    const std::shared_ptr<Pending> pending = start(std::move(id));
    manual.runUntilIdle();
    if (!pending->finished) {
      ADD_FAILURE() << "the deletion did not finish";
      std::abort();
    }
    if (pending->error) std::rethrow_exception(pending->error);
    return *pending->outcome;
  }
  // The coordinator error the deletion threw.
  std::optional<Case> errorOf(std::string id) {
    // Only the coordinator's own error type is caught. A database or platform error goes on to the
    // test, and a deletion that succeeds yields nullopt, which matches no expected case.
    try {
      deleteSet(std::move(id));
    } catch (const SetDeletionCoordinator::Error& error) {
      return error.errorCase();
    }
    ADD_FAILURE() << "no coordinator error";
    return std::nullopt;
  }
  // The coroutine writes into a local of this function by reference. Returning before it finished
  // would leave that reference dangling, so an operation that is not done once the queues are idle
  // aborts the process.
  template <class T>
  T run(asio::awaitable<T> operation) {
    std::optional<T> value;
    platform::coSpawn(main.executor(),
                      [](asio::awaitable<T> inner, std::optional<T>& into) -> asio::awaitable<void> {
                        into.emplace(co_await std::move(inner));
                      }(std::move(operation), value));
    manual.runUntilIdle();
    if (!value) std::abort();
    return std::move(*value);
  }

  std::string setIds() {
    // The inner query sorts first so that the joined ids have a predictable order. With no Sets
    // left the result is compared as an empty string.
    return queryText(db.file(), "SELECT group_concat(id) FROM (SELECT id FROM sets ORDER BY id)");
  }
  std::string currentSet() { return SetManager::currentSetId(db.defaults()); }
  std::size_t count(const std::string& name) const { return std::count(events.begin(), events.end(), name); }

  // Declaration order matters from here on: members are built top to bottom and destroyed in
  // reverse. The keychain precedes the store that uses it, the deletion goes before the objects it
  // refers to, and the observation comes last because its callback writes to events and
  // foldersGoneAtListNotice.
  TestDatabase db;
  SetManager manager;
  SetSwitchAwaiter awaiter;
  platform::InMemoryKeychain keychain;
  FeedbinCredentialsStore feedbin;
  std::shared_ptr<FakeSourcesCoordinator> coordinator;
  std::optional<fs::path> databaseFile = db.file();
  std::vector<std::int64_t> clearedCostState;
  std::vector<std::string> events;
  bool foldersGoneAtListNotice = false;
  std::optional<SetDeletionCoordinator> deletion;
  platform::NotificationCenter::Observation observation;
};

TEST_F(SetDeletionWorld, DeletingTheCurrentSetSwitchesToTheOldestOtherSetThenDeletesAndCleansUp) {
  const testing_support::ScopedLogLevel verbose(LogLevel::full);
  CaptureStdout();
  // The padding is trimmed before the lookup, so the outcome, the log line and the quiesce call
  // below all carry plain "D". A was created at 1 and B at 2, which makes A the fallback.
  const SetDeletionOutcome outcome = deleteSet(" D\n");
  const std::string output = GetCapturedStdout();

  EXPECT_EQ(outcome, SetDeletionOutcome::deleted({"D", {30, 31, 32}, 2}));
  EXPECT_EQ(setIds(), "A,B");
  EXPECT_EQ(currentSet(), "A");
  EXPECT_EQ(coordinator->switchedTo, std::vector<std::string>{"A"});
  EXPECT_EQ(coordinator->quiesced, std::vector<std::string>{"D"});
  // Rehydrating is for deletions that fail; after a successful one there are no sources left to
  // restart.
  EXPECT_TRUE(coordinator->rehydrated.empty());
  // Each source's cost state is cleared, whatever its type; the order is left open.
  EXPECT_THAT(clearedCostState, testing::UnorderedElementsAre(30, 31, 32));

  // The Feedbin source's password goes; another account's stays.
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_EQ(feedbin.loadPassword("feedbin:other@example.com"), "other");
  // The Set's folders go with everything in them; another Set's stay.
  EXPECT_FALSE(fs::exists(safetyFolder("D")));
  EXPECT_FALSE(fs::exists(demoFolder("D")));
  EXPECT_TRUE(fs::exists(safetyFolder("A") / "clip.md"));

  // The switch is announced and finished first; exactly one list notice comes last, once the
  // folders are gone.
  EXPECT_EQ(events, (std::vector<std::string>{std::string(quorvelCurrentSetChanged),
                                              std::string(quorvelCurrentSetDidFinishSwitch),
                                              std::string(quorvelDataSetsChanged)}));
  EXPECT_TRUE(foldersGoneAtListNotice);
  EXPECT_NE(output.find("[SourceLifecycle] Set delete committed setId=D"), std::string::npos) << output;

  // The reservation is released: the same id can be asked again and is now absent.
  EXPECT_EQ(deleteSet("D"), SetDeletionOutcome::alreadyAbsent());
}

TEST_F(SetDeletionWorld, ASetThatIsNotCurrentIsDeletedWithoutASwitch) {
  // Moves the setting off D after the fixture chose it, so the deletion has no reason to look for
  // a fallback.
  SetManager::persistCurrentSetId("B", db.defaults());
  EXPECT_EQ(deleteSet("D"), SetDeletionOutcome::deleted({"D", {30, 31, 32}, 2}));
  EXPECT_EQ(currentSet(), "B");
  EXPECT_TRUE(coordinator->switchedTo.empty());
  EXPECT_EQ(count(std::string(quorvelCurrentSetChanged)), 0u);
  EXPECT_EQ(count(std::string(quorvelDataSetsChanged)), 1u);

  // Even the only listed Set goes when the setting names no listed Set.
  SetManager::persistCurrentSetId("gone", db.defaults());
  // The setting still names "gone", so neither A nor B counts as current. That is why B can be
  // deleted as the last Set here, while a last Set that is current is refused for want of a
  // fallback.
  deleteSet("A");
  EXPECT_EQ(deleteSet("B"), SetDeletionOutcome::deleted({"B", {}, 0}));
  EXPECT_EQ(setIds(), "");
}

TEST_F(SetDeletionWorld, RefusalsBeforeAnythingIsDoneLeaveEverythingAsItWas) {
  // An unknown id (exact match only) is absent: nothing is switched, quiesced, removed or posted.
  for (const std::string id : {"nowhere", "d"}) EXPECT_EQ(deleteSet(id), SetDeletionOutcome::alreadyAbsent());
  // A blank id names no Set.
  EXPECT_EQ(errorOf("  \n"), Case::setNotFound);
  // The current and only Set has no fallback.
  deleteSet("A");
  // With A and B gone, D is both current and alone. Neither of these two deletions needs a switch,
  // which keeps switchedTo empty for the check below.
  deleteSet("B");
  EXPECT_EQ(errorOf("D"), Case::noFallback);

  EXPECT_EQ(setIds(), "D");
  EXPECT_EQ(currentSet(), "D");
  EXPECT_TRUE(coordinator->switchedTo.empty());
  // Both entries come from the preparatory deletions. D is missing, so its refusal came before any
  // of its sources were stopped.
  EXPECT_EQ(coordinator->quiesced, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(fs::exists(demoFolder("D") / "notes" / "welcome.md"));
  EXPECT_EQ(keychain.itemCount(), 2u);
}

TEST_F(SetDeletionWorld, ASecondDeletionOfTheSameSetIsRefusedWhileTheFirstRuns) {
  const auto first = start("D");
  // Queued before the executor runs, so both deletions overlap. The padded id must be trimmed
  // before it is compared with the running one, or this would pass as a different Set.
  const auto second = start(" D ");
  manual.runUntilIdle();
  ASSERT_TRUE(first->finished && second->finished);
  ASSERT_FALSE(first->error);
  EXPECT_TRUE(first->outcome->isDeleted());
  try {
    std::rethrow_exception(second->error);
  } catch (const SetDeletionCoordinator::Error& error) {
    EXPECT_EQ(error.errorCase(), Case::operationAlreadyRunning);
    EXPECT_STREQ(error.what(), "A Set deletion is already in progress.");
  }
  EXPECT_EQ(setIds(), "A,B");
}

TEST_F(SetDeletionWorld, WithoutASourceCoordinatorTheSwitchHappensAndTheSetStays) {
  // Switches are still completed; only the deletion has no coordinator to quiesce with.
  run([this]() -> asio::awaitable<bool> {
    // Only the deletion loses its coordinator. The fixture still holds the fake, whose observer
    // keeps answering switches.
    deletion->registerSourcesCoordinator({});
    co_return true;
  }());
  EXPECT_EQ(errorOf("D"), Case::sourcesUnavailable);
  EXPECT_TRUE(coordinator->quiesced.empty());
  EXPECT_EQ(setIds(), "A,B,D");
  // The missing coordinator is noticed only after the switch has finished, and the switch is not
  // undone.
  EXPECT_EQ(currentSet(), "A");
  EXPECT_EQ(count(std::string(quorvelDataSetsChanged)), 0u);
}

TEST_F(SetDeletionWorld, ASwitchThatNeverFinishesTimesOutAfterTenSeconds) {
  coordinator->completeSwitches = false;
  const auto pending = start("D");
  // Lets the deletion reach its wait before the clock moves. If the wait began only after the nine
  // seconds, its deadline would fall at nineteen and the later one-second step would not reach it.
  manual.runUntilIdle();
  clock.advance(9s);
  manual.runUntilIdle();
  EXPECT_FALSE(pending->finished);
  // Nine seconds plus one reaches the ten-second limit exactly, so the two checks hold the timeout
  // between 9 and 10 seconds.
  clock.advance(1s);
  manual.runUntilIdle();
  ASSERT_TRUE(pending->finished);
  try {
    std::rethrow_exception(pending->error);
  } catch (const SetDeletionCoordinator::Error& error) {
    EXPECT_EQ(error.errorCase(), Case::switchTimedOut);
  }
  // The accepted switch stands; nothing was quiesced or deleted.
  EXPECT_EQ(currentSet(), "A");
  EXPECT_TRUE(coordinator->quiesced.empty());
  EXPECT_EQ(setIds(), "A,B,D");
}

// A switch back to the Set being deleted stops the deletion before the database is touched, whether
// it lands while the sources are quiesced or after the current Set was captured.
TEST_F(SetDeletionWorld, ASwitchBackToTheSetStopsTheDeletionAndRehydratesItsSources) {
  // The setting is changed directly, without a switch request, and before quiescing returns. The
  // check of the current Set that follows quiescing therefore reads D instead of the fallback A.
  coordinator->onQuiesce = [this] { SetManager::persistCurrentSetId("D", db.defaults()); };
  EXPECT_EQ(errorOf("D"), Case::fallbackNotCurrent);
  EXPECT_EQ(coordinator->rehydrated, std::vector<std::string>{"D"});
  EXPECT_EQ(setIds(), "A,B,D");

  // Queued on the write queue during quiescing, the switch back lands just before the deletion's
  // guarded job.
  coordinator->onQuiesce = [this] {
    // The job only waits in the write queue at this point, so the check after quiescing still
    // reads A and the deletion goes on. The job then runs ahead of the guarded one, which compares
    // the captured A with D and stops.
    db->dbQueue().post([this] { SetManager::persistCurrentSetId("D", db.defaults()); });
  };
  // The first attempt left D current, so this one goes through the switch to A again before it is
  // disturbed.
  EXPECT_EQ(errorOf("D"), Case::currentSetChanged);
  // One entry for each failed attempt.
  EXPECT_EQ(coordinator->rehydrated, (std::vector<std::string>{"D", "D"}));
  EXPECT_EQ(setIds(), "A,B,D");
  EXPECT_EQ(queryText(db.file(), "SELECT COUNT(*) FROM items"), "2");
  EXPECT_EQ(keychain.itemCount(), 2u);
  EXPECT_EQ(count(std::string(quorvelDataSetsChanged)), 0u);
}

TEST_F(SetDeletionWorld, QuiescingAndDatabaseErrorsPassThroughAfterTheSourcesAreRehydrated) {
  coordinator->quiesceError =
      std::make_exception_ptr(PlatformError("SourceLifecycle", 2, "Set source work did not stop"));
  try {
    deleteSet("D");
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain, "SourceLifecycle");
    EXPECT_EQ(error.code, 2);
  }
  // The sources are rehydrated even though quiescing itself failed, since some of them may already
  // have been stopped by then.
  EXPECT_EQ(coordinator->rehydrated, std::vector<std::string>{"D"});
  // Lets the second attempt get past quiescing and fail in the database instead. The first attempt
  // already switched to A, so D is no longer current.
  coordinator->quiesceError = nullptr;

  // A temporary trigger exists only on the connection that created it, so it has to be made on the
  // write queue to affect the deletion's own connection. It aborts the removal of the Set row,
  // which is the operation named in the error below.
  db.onWriteQueue([&] {
    db->executeSQL("CREATE TEMP TRIGGER refuse BEFORE DELETE ON sets BEGIN SELECT RAISE(ABORT, 'no'); END;");
  });
  CaptureStdout();
  try {
    deleteSet("D");
    ADD_FAILURE() << "no error";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.operation, "set.delete.row.step");
  }
  const std::string output = GetCapturedStdout();
  EXPECT_NE(output.find("[SourceLifecycle] Set delete rolled back setId=D: DBWriteError(kind: stepFailed, "
                        "operation: set.delete.row.step"),
            std::string::npos)
      << output;
  EXPECT_EQ(coordinator->rehydrated, (std::vector<std::string>{"D", "D"}));
  EXPECT_EQ(setIds(), "A,B,D");
  // Folders and passwords are touched only after a commit, so a rollback leaves them in place.
  EXPECT_TRUE(fs::exists(safetyFolder("D")));
  EXPECT_EQ(keychain.itemCount(), 2u);
  EXPECT_EQ(count(std::string(quorvelDataSetsChanged)), 0u);
}

TEST_F(SetDeletionWorld, PostCommitFileCleanUpSkipsWhatItCannotOrNeedNotTouch) {
  // Missing folders are no error and log nothing.
  CaptureStdout();
  // The fixture creates no folders for B.
  deletion->removePostCommitFiles("B");
  EXPECT_EQ(GetCapturedStdout(), "");

  // An id that could name another folder is never joined to a path: one error line, nothing gone.
  for (const std::string id : {"..", ".hidden", "a/b", ""}) {
    // Joined to the safety folder's parent, ".." would name the folder that holds the database and
    // "a/b" a nested one. Output is captured afresh for each id, so each has to produce its own
    // line.
    CaptureStdout();
    deletion->removePostCommitFiles(id);
    const std::string output = GetCapturedStdout();
    EXPECT_NE(output.find("file cleanup skipped setId=" + id), std::string::npos) << output;
  }
  EXPECT_TRUE(fs::exists(safetyFolder("A") / "clip.md"));
  EXPECT_TRUE(fs::exists(safetyFolder("D") / "clip.md"));

  // Without a database location nothing is removed.
  databaseFile.reset();
  deletion->removePostCommitFiles("D");
  EXPECT_TRUE(fs::exists(safetyFolder("D")));
  EXPECT_TRUE(fs::exists(demoFolder("D")));
}

// Injected steps replace the default wiring one for one; the Feedbin lookup is skipped.
TEST_F(SetDeletionWorld, InjectedDependenciesRunInOrder) {
  std::vector<std::string> calls;
  // Doubles as the request id: 0 stands for a refused switch, any other value is passed on to the
  // wait.
  std::uint64_t switchAnswer = 0;
  SetDeletionCoordinator::Dependencies dependencies;
  dependencies.listSets = [&]() -> asio::awaitable<std::vector<SetManager::DataSet>> {
    calls.push_back("list");
    co_return std::vector<SetManager::DataSet>{{"A", "Main", std::nullopt}, {"D", "Doomed", std::nullopt}};
  };
  dependencies.currentSetId = [&]() -> asio::awaitable<std::string> {
    calls.push_back("current");
    // The count includes the entry just pushed. In the second run the first read happens at size 2
    // and answers D; the reads after the wait and after quiescing happen at sizes 5 and 7 and
    // answer A. While switchAnswer is 0 the answer stays D.
    co_return switchAnswer == 0 || calls.size() < 4 ? "D" : "A";
  };
  dependencies.switchToSet = [&](const std::string& id) -> asio::awaitable<std::uint64_t> {
    calls.push_back("switch " + id);
    co_return switchAnswer;
  };
  dependencies.waitForSwitch = [&](std::uint64_t requestId) -> asio::awaitable<bool> {
    calls.push_back("wait " + std::to_string(requestId));
    co_return true;
  };
  dependencies.quiesceSources = [&](const std::string& id) -> asio::awaitable<SourceList> {
    calls.push_back("quiesce " + id);
    // A Feedbin source is returned on purpose: postCommit still reports 0 accounts, which shows
    // that the lookup of its account did not run.
    SourceStore::SourceInfo feedbinSource;
    feedbinSource.id = 31;
    feedbinSource.type = "feedbin";
    feedbinSource.sourceNamespace = "feedbin:me@example.com";
    co_return SourceList{feedbinSource};
  };
  // Recorded so that an unwanted rehydrate would show up in the compared call lists.
  dependencies.rehydrateSources = [&](const std::string& id) -> asio::awaitable<void> {
    calls.push_back("rehydrate " + id);
    co_return;
  };
  dependencies.deleteAtomically = [&](const std::string& id,
                                      const std::string& captured) -> asio::awaitable<SetDeletionOutcome> {
    calls.push_back("delete " + id + " captured " + captured);
    co_return SetDeletionOutcome::alreadyAbsent();
  };
  dependencies.postCommit = [&](const std::string& id, const SourceList& sources,
                                const std::vector<std::string>& accounts) -> asio::awaitable<void> {
    calls.push_back("postCommit " + id + " sources " + std::to_string(sources.size()) + " accounts " +
                    std::to_string(accounts.size()));
    co_return;
  };
  SetDeletionCoordinator::Options options = coordinatorOptions();
  options.dependencies = dependencies;
  // Replaces the fixture's coordinator, and the registered fake goes with it. The injected quiesce
  // and rehydrate steps stand in for it.
  deletion.emplace(options);

  // A refused switch.
  EXPECT_EQ(errorOf("D"), Case::switchRejected);
  // A refusal ends the deletion at once: there is no wait, and with nothing quiesced there is
  // nothing to rehydrate.
  EXPECT_EQ(calls, (std::vector<std::string>{"list", "current", "switch A"}));

  // A database step that finds the Set gone still runs the clean-up.
  calls.clear();
  switchAnswer = 7;
  EXPECT_EQ(deleteSet("D"), SetDeletionOutcome::alreadyAbsent());
  // The current Set is read three times: to decide on a switch, to confirm the fallback after the
  // wait, and once more after quiescing. The last reading is the value handed to the database step
  // as captured.
  EXPECT_EQ(calls, (std::vector<std::string>{"list", "current", "switch A", "wait 7", "current", "quiesce D",
                                             "current", "delete D captured A",
                                             "postCommit D sources 1 accounts 0"}));
  // Nothing of the default wiring ran.
  EXPECT_EQ(setIds(), "A,B,D");
  EXPECT_EQ(keychain.itemCount(), 2u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
