/*
 * Drives the switching of sources on and off, the convergence tasks behind it and the read back of
 * a stored row, and checks the order of their effects. The recording pipeline, the observer, the
 * notice handler and the coordinator's test hooks append lines to one shared list, so a test can
 * compare sequences across components. A test typically adds rows, makes the coordinator, brings
 * the runtime to a starting state, acts, drives the executors by hand until idle, and then
 * compares events, log lines, rows and tokens. Held tasks keep a reconcile under way until the
 * test cancels it.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipStorage.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Bookmark.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Convergence = SourcesCoordinator::SourceConvergenceMode;

// A comma is added once the text is non-empty: {"a", "b"} gives "a,b" and no parts give an empty
// string. An empty first part leaves no comma behind.
std::string joined(const Strings& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

// Records each cancellation with what a probe saw at that moment, into the test's one event list.
class EventPipeline : public ProcessingPipelineControl {
 public:
  explicit EventPipeline(Strings& events) : events_(events) {}
  void kick() override { events_.push_back("kick"); }
  asio::awaitable<void> cancelSource(std::int64_t sourceId,
                                     std::optional<std::uint64_t> tokenGeneration) override {
    std::string call = "cancelSource " + std::to_string(sourceId) + " " +
                       (tokenGeneration ? std::to_string(*tokenGeneration) : std::string("none"));
    // The probe is awaited before the line is appended, so whatever is recorded while it waits
    // stands ahead of this line. Without a probe the line ends after the generation.
    if (probe) call += " | " + co_await probe(sourceId);
    events_.push_back(std::move(call));
  }
  // Set by a test to look at the state in the middle of a cancellation. A coroutine lambda's
  // captures live in the closure stored here, not in the coroutine's frame, so this must not be
  // replaced while a cancellation is waiting in it.
  std::function<asio::awaitable<std::string>(std::int64_t)> probe;

 private:
  Strings& events_;
};

class TimelineLoadObserver : public SourcesCoordinatorObserver {
 public:
  explicit TimelineLoadObserver(Strings& events) : events_(events) {}
  void sourcesCoordinatorDidUpdateActiveNamespaces(const Strings&, bool) override {}
  void sourcesCoordinatorDidUpdateActiveSourceList(const Strings&) override {}
  // A phase other than finished is written as began. A finished load of "a" under generation 3
  // gives "timeline finished a generation=3".
  void sourcesCoordinatorDidUpdateSourceTimelineLoad(const SourceTimelineLoadUpdate& update) override {
    events_.push_back(std::string("timeline ") +
                      (update.phase == SourceTimelineLoadUpdate::Phase::finished ? "finished " : "began ") +
                      update.sourceNamespace +
                      " generation=" + std::to_string(update.sourceLifecycleGeneration));
  }

 private:
  Strings& events_;
};

class ActivationTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  // Recording starts before a test makes its coordinator, so notices posted during setup land in
  // the list too. A test that wants the lines of its own action alone clears the list after setup.
  ActivationTest() {
    observer = std::make_shared<TimelineLoadObserver>(events);
    notices =
        center.addObserver(std::string(quorvelActiveSourcesChanged), [this](const platform::Notification& n) {
          // A failed assertion leaves this lambda alone: a notice that does not decode fails the
          // test but adds no line, and the test body goes on.
          const auto event = ActiveSourcesChangeEvent::decode(n);
          ASSERT_TRUE(event.has_value());
          events.push_back("notice " + std::string(toString(event->changeKind)) + " " +
                           joined(event->changedNamespaces) + " " + event->setId);
        });
  }

  // The coordinator with the recording pipeline and index and catch-up hooks.
  void make(const std::function<void(SourcesCoordinator::Options&)>& adjust = nullptr) {
    makeCoordinator(Mode::manual, [this, adjust](SourcesCoordinator::Options& o) {
      o.pipeline = &eventPipeline;
      // An index run's preparation records the kind of work the namespace was queued for.
      o.prepareIndexSessionForTesting =
          [this](SourcesCoordinator& c, std::string ns) -> asio::awaitable<IndexSessionPreparationResult> {
        // Kept when no run descriptor is set or the namespace is not in it, so a run of unknown
        // kind cannot pass for a full or delta one in the event list.
        std::string kind = "unrecorded";
        if (const auto& descriptor = c.currentIndexRunDescriptor()) {
          const auto entry = descriptor->workByNamespace.find(ns);
          if (entry != descriptor->workByNamespace.end())
            kind = std::string(toString(entry->second.workKind));
        }
        events.push_back(kind + " " + ns);
        co_return IndexSessionPreparationResult::noWork();
      };
      o.reconcileSourceForTesting = [this](SourcesCoordinator&, std::string ns, std::string reason, bool,
                                           bool, SourcesCoordinator::FilesystemIdentityRepairMode,
                                           SourceRunToken) -> asio::awaitable<void> {
        events.push_back("fs " + ns + " | " + reason);
        // The flag is read as the reconcile begins, so setting it later does not hold one already
        // under way. Unheld, the reconcile waits on a default handle and is over at once.
        const platform::TaskHandle run = holdReconciles ? held() : platform::TaskHandle();
        co_await run.completion();
      };
      o.mailReconcileRunBodyForTesting = [this](std::string ns, std::string reason, std::int64_t,
                                                std::string setId) -> asio::awaitable<void> {
        events.push_back("mail " + ns + " | " + reason + " | " + setId);
        mailReconcile = holdReconciles ? held() : platform::TaskHandle();
        mailReconciles.push_back(mailReconcile);
        // A copy of the handle in the coroutine's own frame. The member is overwritten when
        // another mail reconcile begins, and this one has to go on waiting for its own task.
        const platform::TaskHandle run = mailReconcile;
        co_await run.completion();
      };
      // Runs after the hooks are set, so a test can override an option chosen above as well as add
      // one.
      if (adjust) adjust(o);
    });
  }

  // Held work ends before the coordinator goes: a task still holding it would release it only
  // when the executor is torn down.
  ~ActivationTest() override {
    for (const platform::TaskHandle& task : heldTasks) task.cancel();
    // Cancelling by itself does not unwind the waiting coroutines; they have to be run once more
    // to let go of what they hold.
    manual.runUntilIdle();
  }

  // A task that lasts until it is cancelled.
  platform::TaskHandle held() {
    // A sleep of 24 hours stands for work without an end. The handle is also kept in heldTasks, so
    // that the destructor can cancel a task the test has left waiting.
    heldTasks.push_back(platform::coSpawn(main.executor(), clock.sleep(24h)));
    return heldTasks.back();
  }

  // The convergence need not be over when this returns. If its watcher start waits on another
  // executor, its task is still listed, which the on-then-off test relies on.
  void toggle(const SourceIdentity& identity, bool active) {
    run(coordinator->toggleSourceActive(identity, active));
  }
  void recheck(const SourceIdentity& identity, const std::string& reason, bool recovery = false) {
    run(coordinator->reconcileExactSourceRuntimeAfterActiveStatePersistence(identity, reason, recovery));
  }
  // By the time this returns the task has run as far as it can without outside help: the
  // superseded-task test finds two mail reconciles under way after two calls. The handle lets a
  // test ask later whether that very request has ended, even when a newer one has taken its place
  // in the map.
  platform::TaskHandle converge(const std::string& sourceNamespace, Convergence mode = Convergence::full) {
    platform::TaskHandle task;
    onMain([&] { task = coordinator->requestSourceConvergence(sourceNamespace, mode); });
    return task;
  }

  // An active source as the start-up leaves it: listed, registered, its watcher running.
  void bringUp(const SourceIdentity& identity) {
    // The assertions below return from this helper alone, so a failed step is reported while the
    // calling test still goes on with a source that is only partly up.
    activate({identity.sourceNamespace});
    ASSERT_TRUE(registry.registerIdentity(identity).has_value());
    ASSERT_EQ(start(identity.sourceNamespace), Result::started);
  }

  // Writes the row off and returns a copy of the identity that says the same; the argument stays
  // as it was. Tests pass on the returned copy, so that identity and row agree before the switch.
  SourceIdentity inactive(const SourceIdentity& identity) {
    db.onWriteQueue([&] { db->sources().setSourceActive(identity.sourceNamespace, false); });
    SourceIdentity off = identity;
    off.isActive = false;
    return off;
  }
  // The row has to exist, since the lookup's result is dereferenced without a check.
  SourceIdentity identityOf(const std::string& sourceNamespace) {
    return *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(sourceNamespace); });
  }
  std::optional<SourceStore::SourceInfo> row(const std::string& sourceNamespace) {
    return db.onReadQueue([&] { return db->sources().getSourceInfo(sourceNamespace); });
  }
  // The counter gives distinct item ids within a test: i1, i2 and so on. Having an item at all is
  // what matters to the tests: a folder with one gets the missed-file check when switched on, a
  // folder without gets a full index and is marked pending.
  void addItem(const SourceIdentity& source) {
    db.onWriteQueue([&] {
      db->executeSQLThrowing("INSERT INTO items (source_id, item_id, display_name, content) VALUES (" +
                                 std::to_string(source.sourceId) + ", 'i" + std::to_string(++items) +
                                 "', 'Item', 'text')",
                             "test.setup");
    });
  }
  // From this call on an update of a sources row is aborted, while inserts and reads still work.
  // Rows therefore have to be in their starting state first, and inactive() cannot be used
  // afterwards.
  void refuseSourceUpdates() {
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "CREATE TRIGGER refuse_source_updates BEFORE UPDATE ON sources "
          "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
          "test.setup");
    });
  }
  // The event lines of one kind ("notice", "full", ...).
  Strings eventsStartingWith(const std::string& prefix) const {
    // Keeps the order in which the events came. The match has no word boundary, so a prefix must
    // not also begin the lines of another kind.
    Strings found;
    for (const std::string& event : events) {
      if (event.starts_with(prefix)) found.push_back(event);
    }
    return found;
  }
  // A line equal to the prefix is not counted. With the prefix "failed: " the line "failed: busy"
  // counts and "failed: " does not, so a match on such a prefix proves that the log gave some
  // detail.
  static std::int64_t countStartingWith(const Strings& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(prefix) && line.size() > prefix.size();
    });
  }
  std::vector<std::string> convergenceTaskNamespaces() const {
    std::vector<std::string> keys;
    for (const auto& [ns, task] : coordinator->sourceConvergenceTasks()) keys.push_back(ns);
    return keys;
  }

  // Declared ahead of eventPipeline, which binds a reference to it when constructed. Members are
  // destroyed in reverse order, so the list also outlives the pipeline.
  Strings events;
  EventPipeline eventPipeline{events};
  platform::NotificationCenter::Observation notices;
  bool holdReconciles = false;
  // Holds the mail reconciles in the order they began, so a test can end an older one while a
  // newer one waits; mailReconcile is just the latest.
  std::vector<platform::TaskHandle> mailReconciles;
  std::vector<platform::TaskHandle> heldTasks;
  platform::TaskHandle mailReconcile;
  int items = 0;
};

// ---- Requests that change nothing -------------------------------------------------------------------

TEST_F(ActivationTest, RequestingTheStateTheRuntimeHasOrASourceOutsideTheCurrentSetDoesNothing) {
  // Row and runtime disagree on purpose, to show which of them a request is compared with.
  // Switching the listed source on and the unlisted one off are requests without effect only if
  // the runtime's list decides.
  const SourceIdentity listedOff = inactive(addRow("folder", (files / "a").string()));  // row off, listed
  const SourceIdentity unlistedOn = addRow("folder", (files / "b").string());           // row on, not listed
  // Off and unlisted, so switching it on would be a real change for a source of the current Set.
  // Its Set is what has to stop the request.
  const SourceIdentity otherSet =
      addRow("folder", (files / "c").string(), false, std::nullopt, std::nullopt, "T");
  const SourceIdentity global(900, "helpdocs", SourceLifecycleOwnership::globalInternal(), "helpdocs", false,
                              true);
  make();
  activate({listedOff.sourceNamespace});
  events.clear();
  captureOutput();

  toggle(listedOff, true);
  toggle(unlistedOn, false);
  toggle(otherSet, true);
  toggle(otherSet, false);
  toggle(global, true);
  toggle(global, false);
  // This identity has no row, yet the call must stay silent: a source of the current Set without a
  // row gets as far as the lookup and logs that it was skipped as absent.
  recheck(global, "test");
  const Strings lines = output();

  // The database is not consulted: the rows keep what they held.
  EXPECT_FALSE(row(listedOff.sourceNamespace)->isActive);
  EXPECT_TRUE(row(unlistedOn.sourceNamespace)->isActive);
  EXPECT_FALSE(row(otherSet.sourceNamespace)->isActive);
  EXPECT_EQ(coordinator->activeSourceList(), Strings{listedOff.sourceNamespace});
  EXPECT_TRUE(events.empty()) << joined(events);
  EXPECT_TRUE(lines.empty()) << joined(lines);
  // The task map could not prove this, because a finished convergence removes its entry there. The
  // token stays behind, so an empty token map shows that no convergence was requested.
  EXPECT_TRUE(coordinator->sourceConvergenceTokens().empty());
}

// ---- Deactivation -----------------------------------------------------------------------------------

TEST_F(ActivationTest, SwitchingAnActiveFolderOffStopsItsRuntimeBeforeTheRowIsWritten) {
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity identity = identityOf(folder);
  make();
  bringUp(identity);
  // Both tokens are read before the switch, which takes them out of the registry; afterwards there
  // would be nothing to take the expected generations from.
  const SourceRunToken ingestion = *registry.token(identity, SourceRunDomain::ingestion);
  const std::uint64_t generation = registry.token(identity, SourceRunDomain::pipeline)->sourceGeneration;
  ASSERT_TRUE(
      registry.registerWork(ingestion, "index", [this] { events.push_back("tracked work cancelled"); }));
  // Looks at the row and the registry from inside cancelSource. The answer "row active=1
  // tokens=none" places the cancellation after the tokens were withdrawn and before the row was
  // written.
  eventPipeline.probe = [this, identity](std::int64_t) -> asio::awaitable<std::string> {
    // The callable owns a copy of the namespace because it is moved into a read that runs
    // elsewhere while this coroutine is suspended.
    auto isActive = [ns = identity.sourceNamespace](SourcesDatabase& d) {
      return d.sources().isSourceActive(ns);
    };
    const bool active = co_await db.db().performRead(std::move(isActive));
    const bool tokens = registry.token(identity, SourceRunDomain::ingestion) ||
                        registry.token(identity, SourceRunDomain::pipeline);
    co_return std::string("row active=") + (active ? "1" : "0") + " tokens=" + (tokens ? "some" : "none");
  };
  onMain([&] { coordinator->addPendingIndexWork(folder, IndexWorkKind::full); });
  events.clear();
  captureOutput();

  toggle(identity, false);
  const Strings lines = output();

  // Its queued index work is gone with it.
  EXPECT_FALSE(coordinator->pendingFullFor().contains(folder));
  const std::string id = std::to_string(identity.sourceId);
  // The list is compared whole, so a queue kick, an index run or a second notice would fail the
  // test as well. The notice comes last: listeners hear of the removal after the work has been
  // cancelled.
  EXPECT_EQ(events,
            (Strings{
                "timeline finished " + folder + " generation=" + std::to_string(ingestion.sourceGeneration),
                "tracked work cancelled",
                "cancelSource " + id + " " + std::to_string(generation) + " | row active=1 tokens=none",
                "notice removed " + folder + " S",
            }));
  EXPECT_FALSE(row(folder)->isActive);
  EXPECT_TRUE(coordinator->activeSourceList().empty());
  EXPECT_EQ(handle(folder), nullptr);
  EXPECT_EQ(count(lines, "🛑 Stopped watcher for: " + folder), 1);
  EXPECT_EQ(count(lines, "🔓 Released security-scoped access for: " + folder), 1);
  // The removal's convergence was awaited and took its entry with it.
  EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty());
  // The token outlasts the task's entry. It is 1 because the removal was the first convergence
  // asked for under this namespace.
  EXPECT_EQ(coordinator->sourceConvergenceTokens().at(folder), 1);
  manual.runUntilIdle();
  EXPECT_EQ(platform::Bookmark::accessCount(folder), 0);
}

TEST_F(ActivationTest, OnThenOffWhileTheFirstWatcherStartIsUnderWayEndsWithoutAWatcher) {
  // The access requests of the watcher start wait on an executor the test drives by hand.
  platform::ManualExecutor utility;
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity identity = inactive(identityOf(folder));
  make([&](SourcesCoordinator::Options& o) { o.utilityExecutor = utility.executor(); });
  captureOutput();

  toggle(identity, true);
  EXPECT_EQ(convergenceTaskNamespaces(), Strings{folder});
  // Kept now because the second switch puts its own task under the same key, after which the map
  // no longer leads to this one.
  const platform::TaskHandle first = coordinator->sourceConvergenceTasks().at(folder);
  toggle(identity, false);

  // The second request's task took the first one's place and removed only its own entry.
  EXPECT_FALSE(first.isFinished());
  EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty());
  // Each of the two requests took a new token. The first task works under 1, finds 2 current when
  // it goes on, and so knows that it has been superseded.
  EXPECT_EQ(coordinator->sourceConvergenceTokens().at(folder), 2);
  EXPECT_EQ(eventsStartingWith("notice"),
            (Strings{"notice added " + folder + " S", "notice removed " + folder + " S"}));

  // The first start goes on to install its watcher; the superseded task still takes it down.
  while (utility.runUntilIdle() + manual.runUntilIdle() > 0) {
  }
  // The loop above ends on a round in which neither executor had anything to run. One pass over
  // each would not do, since work on one can queue more on the other.
  const Strings lines = output();
  EXPECT_TRUE(first.isFinished());
  EXPECT_EQ(count(lines, "✅ Started folder watcher for: " + folder), 1);
  EXPECT_EQ(count(lines, "🛑 Stopped watcher for: " + folder), 1);
  EXPECT_EQ(handle(folder), nullptr);
  EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty());
  EXPECT_FALSE(row(folder)->isActive);
  EXPECT_EQ(platform::Bookmark::accessCount(folder), 0);
  // The coordinator goes before the executor its work was handed to.
  releaseCoordinator();
}

TEST_F(ActivationTest, ASupersededTaskNeverRemovesItsSuccessorsEntry) {
  // A Mail source with items: each convergence waits in its catch-up's reconcile.
  const SourceIdentity mail = addRow("mail", "mail:a");
  addItem(mail);
  make();
  // Listed and registered; without an account folder its watcher cannot start, which changes nothing here.
  activate({"mail:a"});
  ASSERT_TRUE(registry.registerIdentity(mail).has_value());
  holdReconciles = true;

  const platform::TaskHandle first = converge("mail:a");
  const platform::TaskHandle second = converge("mail:a");
  // The second request begins its own reconcile while the first still waits, so the two can be
  // ended one at a time.
  ASSERT_EQ(mailReconciles.size(), 2u);

  // Ending the older one first is the case that matters: the map's entry now belongs to the second
  // task, and a cleanup that went by the namespace alone would erase it.
  mailReconciles[0].cancel();
  manual.runUntilIdle();
  EXPECT_TRUE(first.isFinished());
  ASSERT_EQ(convergenceTaskNamespaces(), Strings{"mail:a"});
  EXPECT_FALSE(coordinator->sourceConvergenceTasks().at("mail:a").isFinished());
  // The superseded catch-up queued nothing.
  EXPECT_TRUE(eventsStartingWith("full").empty());

  mailReconciles[1].cancel();
  manual.runUntilIdle();
  EXPECT_TRUE(second.isFinished());
  EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty());
  // One line and not two: a convergence goes on from its reconcile to the full index only while
  // its token is the current one.
  EXPECT_EQ(eventsStartingWith("full"), Strings{"full mail:a"});
}

TEST_F(ActivationTest, SwitchingOffClearsAPendingActivation) {
  const std::string folder = addBookmarkedFolder("Empty");
  const SourceIdentity identity = inactive(identityOf(folder));
  make();
  toggle(identity, true);
  // Without this the check after switching off could pass on a mark that was never set. The mark
  // comes from the folder having no items.
  ASSERT_TRUE(coordinator->pendingActivationFor().contains(folder));
  toggle(identity, false);
  EXPECT_FALSE(coordinator->pendingActivationFor().contains(folder));
  EXPECT_EQ(handle(folder), nullptr);
}

// ---- Activation -------------------------------------------------------------------------------------

TEST_F(ActivationTest, SwitchingOnWritesFirstThenPublishesAndCatchesUpByKind) {
  struct Case {
    std::string label;
    // Called when the case's turn comes, with the coordinator already made, so a case's row does
    // not exist while earlier cases run.
    std::function<SourceIdentity()> add;
    bool withItems;
    std::function<Strings(const std::string& ns)> catchUp;  // the catch-up requests expected
    // Expected exactly in the two cases without items, whose first full index is still to come.
    bool pending;
  };
  FeedbinSourceConfig feedbin;
  feedbin.email = "reader@example.com";
  feedbin.keychainAccount = "feedbin-1";
  const auto none = [](const std::string&) { return Strings{}; };
  const auto missedFiles = [](const std::string& ns) { return Strings{"fs " + ns + " | startup catch-up"}; };
  const auto fullIndex = [](const std::string& ns) { return Strings{"full " + ns}; };
  const std::vector<Case> cases = {
      {"folder", [&] { return identityOf(addBookmarkedFolder("Folder")); }, true, missedFiles, false},
      {"vault", [&] { return identityOf(addBookmarkedFolder("Vault", "obsidian")); }, true, missedFiles,
       false},
      {"clips", [&] { return addRow("chrome", "browser-clips:S"); }, true, none, false},
      {"feedbin", [&] { return addRow("feedbin", "feedbin:S", true, feedbin.toDictionary()); }, true, none,
       false},
      {"mail", [&] { return addRow("mail", "mail:a"); }, true,
       [](const std::string& ns) {
         // Mail with items makes both requests: the backfill and then the full index queued once
         // it is over.
         return Strings{"mail " + ns + " | reactivation backfill | S", "full " + ns};
       },
       false},
      {"folder without items", [&] { return identityOf(addBookmarkedFolder("Empty")); }, false, fullIndex,
       true},
      {"mail without items", [&] { return addRow("mail", "mail:b"); }, false, fullIndex, true},
  };
  // One coordinator serves the cases in turn, so sources switched on earlier stay active during
  // the later ones. The events are cleared for each case, and the watchers are checked together
  // after the loop.
  make();
  for (const Case& testCase : cases) {
    const SourceIdentity identity = inactive(testCase.add());
    if (testCase.withItems) addItem(identity);
    const std::string& ns = identity.sourceNamespace;
    events.clear();

    toggle(identity, true);
    manual.runUntilIdle();

    EXPECT_TRUE(row(ns)->isActive) << testCase.label;
    EXPECT_TRUE(coordinator->activeSourceNamespaces().contains(ns)) << testCase.label;
    EXPECT_EQ(eventsStartingWith("notice"), Strings{"notice added " + ns + " S"}) << testCase.label;
    Strings requests = eventsStartingWith("full");
    for (const char* kind : {"fs ", "mail "}) {
      for (const std::string& request : eventsStartingWith(kind)) requests.push_back(request);
    }
    Strings expected = testCase.catchUp(ns);
    // The requests were gathered kind by kind and not as they came. With both sides sorted, the
    // comparison covers which requests were made and how many times, but not their order.
    std::sort(requests.begin(), requests.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requests, expected) << testCase.label;
    EXPECT_EQ(coordinator->pendingActivationFor().contains(ns), testCase.pending) << testCase.label;
    EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty()) << testCase.label;
    // Fresh tokens for both domains.
    EXPECT_TRUE(registry.token(identity, SourceRunDomain::ingestion).has_value()) << testCase.label;
    EXPECT_TRUE(registry.token(identity, SourceRunDomain::pipeline).has_value()) << testCase.label;
  }
  // The mail sources are left out here: they have no account folder, so their watchers cannot
  // start.
  EXPECT_NE(handle((files / "Folder").string()), nullptr);
  EXPECT_NE(handle((files / "Vault").string()), nullptr);
  EXPECT_NE(handle("browser-clips:S"), nullptr);
  // The clip queue's catch-up is its recovery pass, after the one its watcher start asks for.
  ASSERT_EQ(feedbinWatchers.size(), 1u);
  EXPECT_TRUE(feedbinWatchers[0]->running);
}

TEST_F(ActivationTest, TheBrowserClipsCatchUpIsARecoveryPassAfterTheWatchersOwn) {
  const SourceIdentity clips = inactive(addRow("chrome", "browser-clips:S"));
  addItem(clips);
  keepAClipQueued(ChromeClipStorage::clipsDirectoryURL());
  make();
  captureOutput();
  toggle(clips, true);
  manual.runUntilIdle();
  // The watcher's start asks for the first pass; the watcher's own first drain request and the
  // catch-up come while a pass runs and coalesce into the passes after it (how many depends on how
  // long each pass takes), never a drain of their own beside it.
  const Strings reasons = passReasons(output(), "browser-clips:S");
  // Guards the two lines below, since front() and begin() + 1 are not valid on an empty list.
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_EQ(reasons.front(), "watcher-start");
  // The expected list is built to the length found: after three passes it holds two entries. The
  // test thus holds for any number of later passes, provided that each has this reason.
  EXPECT_EQ(Strings(reasons.begin() + 1, reasons.end()), Strings(reasons.size() - 1, "coalesced-trigger"));
}

TEST_F(ActivationTest, TheMissedFileCheckIsNotAwaited) {
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity identity = inactive(identityOf(folder));
  addItem(identity);
  // Held so that waiting for the check would show: the convergence would then still be listed at
  // the end of the test.
  holdReconciles = true;
  make();
  toggle(identity, true);
  EXPECT_EQ(eventsStartingWith("fs"), Strings{"fs " + folder + " | startup catch-up"});
  // The reconcile still runs; the convergence is over.
  EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty());
}

TEST_F(ActivationTest, TheMailCatchUpCarriesTheConvergenceToken) {
  const SourceIdentity mail = inactive(addRow("mail", "mail:a"));
  addItem(mail);
  holdReconciles = true;
  make();
  captureOutput();
  toggle(mail, true);
  ASSERT_EQ(eventsStartingWith("mail"), Strings{"mail mail:a | reactivation backfill | S"});
  ASSERT_EQ(coordinator->sourceConvergenceTokens().at("mail:a"), 1);

  // A newer convergence (the Mail watcher restarted) supersedes the catch-up under way: its
  // reconcile ends without a full index.
  converge("mail:a", Convergence::watcherOnly);
  // This is still the first convergence's reconcile, as a watcher-only convergence begins none.
  // When it ends, token 1 is no longer current, so the full index that would have followed is not
  // queued.
  mailReconcile.cancel();
  manual.runUntilIdle();
  const Strings lines = output();
  EXPECT_TRUE(eventsStartingWith("full").empty());
  EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty());
  // Without an account folder the watcher cannot start; the source stays active all the same.
  EXPECT_EQ(count(lines, error("fileWatcher", "Failed to start watcher for active source: mail:a")), 2);
  // The two failures counted above are one per convergence. A mail watcher that cannot start does
  // not switch its source off, unlike a folder that cannot be found.
  EXPECT_TRUE(coordinator->activeSourceNamespaces().contains("mail:a"));
}

TEST_F(ActivationTest, ANamespaceWithoutARowIsMarkedPendingAndFullyIndexed) {
  // Neither a folder nor a row exists at this path; being listed is all that the convergence has
  // to go on.
  const std::string missing = (files / "Missing").string();
  make();
  activate({missing});
  captureOutput();
  converge(missing);
  const Strings lines = output();
  EXPECT_EQ(count(lines, error("fileWatcher", "Failed to start watcher for active source: " + missing)), 1);
  // Queued; without a source row the kick finds no run token and drops it.
  EXPECT_EQ(count(lines, info("indexing", "queueFullReindex for " + missing)), 1);
  EXPECT_TRUE(eventsStartingWith("full").empty());
  EXPECT_TRUE(coordinator->pendingActivationFor().contains(missing));
}

TEST_F(ActivationTest, AWatcherOnlyConvergenceRestartsTheWatcherAndCatchesNothingUp) {
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity identity = identityOf(folder);
  addItem(identity);
  make();
  bringUp(identity);
  // Tells one watcher from the next, so that a replacement can be distinguished from a watcher
  // left running.
  const std::string previous = handle(folder)->identityToken;
  // New tokens: the running watcher no longer belongs to the source's current incarnation.
  ASSERT_TRUE(registry.registerFresh(identity).has_value());
  captureOutput();

  converge(folder, Convergence::watcherOnly);
  const Strings lines = output();
  EXPECT_EQ(count(lines, "🛑 Stopped watcher for: " + folder), 1);
  EXPECT_EQ(count(lines, "✅ Started folder watcher for: " + folder), 1);
  ASSERT_NE(handle(folder), nullptr);
  EXPECT_NE(handle(folder)->identityToken, previous);
  // The folder has an item, so a full convergence would have left a missed-file line here.
  EXPECT_TRUE(events.empty()) << joined(events);
  EXPECT_TRUE(coordinator->pendingActivationFor().empty());
}

TEST_F(ActivationTest, ASyntheticDemoSourceConvergesWithoutWatcherOrCatchUp) {
  // The row has the ordinary folder type; the namespace is what sets this source apart.
  addRow("folder", "public-demo-folder:x");
  make();
  activate({"public-demo-folder:x"});
  captureOutput();
  converge("public-demo-folder:x");
  const Strings lines = output();
  EXPECT_EQ(count(lines, info("fileWatcher",
                              "Skipping convergence side effects for synthetic bundled demo source: "
                              "public-demo-folder:x")),
            1);
  EXPECT_TRUE(coordinator->sourceWatchers().empty());
  EXPECT_TRUE(events.empty()) << joined(events);
  EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty());
}

TEST_F(ActivationTest, SetSourceActiveReturnsAtOnceAndHoldsTheCoordinatorWeakly) {
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity identity = inactive(identityOf(folder));
  make();
  onMain([&] {
    coordinator->setSourceActive(identity, true);
    // Checked in the same step as the call. The switch is a task of its own that cannot begin
    // before this lambda returns, so the list is still empty.
    EXPECT_TRUE(coordinator->activeSourceList().empty());
  });
  EXPECT_TRUE(row(folder)->isActive);
  EXPECT_EQ(coordinator->activeSourceList(), Strings{folder});

  // Released before its task ran: nothing is written.
  const SourceIdentity again = identityOf(folder);
  // Both calls have to share one step. Split in two, the task would run in between and write the
  // row before the coordinator was released.
  onMain([&] {
    coordinator->setSourceActive(again, false);
    coordinator.reset();
  });
  EXPECT_TRUE(row(folder)->isActive);
}

// ---- Activation failure -----------------------------------------------------------------------------

TEST_F(ActivationTest, AFolderThatCannotBeFoundRevertsToInactive) {
  const std::string folder = addBookmarkedFolder("Gone");
  const SourceIdentity identity = inactive(identityOf(folder));
  fs::remove_all(folder);
  make();
  // Stands for an index run under way. Its presence is what makes the failure kick the queue
  // again; the next test has no run and expects no kick.
  const platform::TaskHandle indexRun = held();
  onMain([&] { coordinator->setCurrentIndexTask(indexRun); });
  const std::int64_t epoch = coordinator->indexQueueEpoch();
  captureOutput();

  toggle(identity, true);
  manual.runUntilIdle();
  const Strings lines = output();

  // Read after the reversion, which relies on the ingestion token still being registered then.
  // Switching a source off, by contrast, removes it.
  const auto generation = registry.token(identity, SourceRunDomain::ingestion)->sourceGeneration;
  // The source is first announced as added, because the row is written and published before the
  // watcher start finds the folder gone. The whole list is compared, so it also shows that the
  // reversion asks the pipeline for no cancellation.
  EXPECT_EQ(events, (Strings{
                        "notice added " + folder + " S",
                        "timeline finished " + folder + " generation=" + std::to_string(generation),
                        "notice removed " + folder + " S",
                    }));
  EXPECT_EQ(count(lines, error("sources", "Activation failed; reverting source to inactive: " + folder)), 1);
  // Out of the index queue (a new epoch), and the queue kicked again for the other namespaces.
  EXPECT_EQ(coordinator->indexQueueEpoch(), epoch + 1);
  EXPECT_EQ(count(lines, info("indexing", "kickIndexQueue - starting new task")), 1);
  EXPECT_FALSE(row(folder)->isActive);
  EXPECT_TRUE(coordinator->activeSourceList().empty());
  EXPECT_TRUE(coordinator->pendingActivationFor().empty());
  // A held task lasts 24 hours by itself, so being finished here means that the reversion
  // cancelled it.
  EXPECT_TRUE(indexRun.isFinished());
  EXPECT_FALSE(coordinator->currentIndexTask().has_value());
  EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty());
  EXPECT_TRUE(eventsStartingWith("fs").empty());
}

TEST_F(ActivationTest, AWatchedFolderThatDisappearedIsRevertedAndItsWatcherTornDown) {
  const std::string folder = addBookmarkedFolder("Gone");
  const SourceIdentity identity = identityOf(folder);
  make();
  bringUp(identity);
  fs::remove_all(folder);
  // Re-registered: the running watcher must be replaced, and its folder is gone.
  ASSERT_TRUE(registry.registerFresh(identity).has_value());
  captureOutput();

  converge(folder);
  const Strings lines = output();
  EXPECT_EQ(count(lines, "🛑 Stopped watcher for: " + folder), 1);
  EXPECT_EQ(count(lines, error("sources", "Activation failed; reverting source to inactive: " + folder)), 1);
  EXPECT_EQ(handle(folder), nullptr);
  EXPECT_FALSE(row(folder)->isActive);
  // There is no "added" line, since a convergence of a source already listed does not publish it
  // again.
  EXPECT_EQ(eventsStartingWith("notice"), Strings{"notice removed " + folder + " S"});
  // No index run was under way: nothing to kick.
  EXPECT_EQ(count(lines, info("indexing", "kickIndexQueue - starting new task")), 0);
}

TEST_F(ActivationTest, AnActivationFailureOfASupersededConvergenceChangesNothing) {
  const std::string folder = addBookmarkedFolder("Notes");
  make();
  activate({folder});
  captureOutput();
  run(coordinator->handleActivationFailure(folder, 1));  // no token issued yet
  converge(folder);
  // Now a token exists, but it is not the one passed: converge issued 1. A failure has to name the
  // current convergence before it may revert the source.
  run(coordinator->handleActivationFailure(folder, 7));
  const Strings lines = output();
  EXPECT_EQ(countStartingWith(lines, error("sources", "Activation failed")), 0);
  EXPECT_TRUE(row(folder)->isActive);
  EXPECT_TRUE(coordinator->activeSourceNamespaces().contains(folder));
}

// ---- Stale and failing writes -----------------------------------------------------------------------

TEST_F(ActivationTest, StaleOrFailingActivationWritesChangeNothing) {
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity identity = inactive(identityOf(folder));
  const std::string id = std::to_string(identity.sourceId);
  // Id and namespace still match the row but the type does not, which is enough to make the
  // identity stale.
  SourceIdentity retyped = identity;
  retyped.type = "obsidian";
  make();

  captureOutput();
  toggle(retyped, true);
  Strings lines = output();
  EXPECT_EQ(count(lines, info("sources", "Ignoring stale source reactivation action sourceId=" + id)), 1);

  // From here the identity is right and the write itself is refused, so the second half tests a
  // database error apart from a stale request.
  refuseSourceUpdates();
  captureOutput();
  toggle(identity, true);
  lines = output();
  EXPECT_EQ(countStartingWith(lines, error("database", "Failed to reactivate source sourceId=" + id + ": ")),
            1);

  EXPECT_FALSE(row(folder)->isActive);
  EXPECT_TRUE(coordinator->activeSourceList().empty());
  EXPECT_TRUE(events.empty()) << joined(events);
  // Switching on writes before it registers, so a refused write leaves no token behind to
  // withdraw.
  EXPECT_FALSE(registry.token(identity, SourceRunDomain::ingestion).has_value());
}

TEST_F(ActivationTest, AStaleDeactivationStopsTheRuntimeButWritesAndPostsNothing) {
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity identity = identityOf(folder);
  make();
  bringUp(identity);
  // Another incarnation of the row: the identity no longer matches it.
  db.onWriteQueue([&] { db->executeSQLThrowing("UPDATE sources SET type = 'obsidian'", "test.setup"); });
  captureOutput();
  toggle(identity, false);
  const Strings lines = output();
  EXPECT_EQ(count(lines, info("sources", "Ignoring stale source activation action sourceId=" +
                                             std::to_string(identity.sourceId))),
            1);
  EXPECT_TRUE(row(folder)->isActive);
  // The runtime is stopped before the write finds the mismatch, so the tokens are gone although
  // the row stays on. Unlike after a failed write, the source is not brought back, because the row
  // belongs to another incarnation.
  EXPECT_FALSE(registry.token(identity, SourceRunDomain::ingestion).has_value());
  EXPECT_TRUE(eventsStartingWith("notice").empty());
}

TEST_F(ActivationTest, AFailedDeactivationWriteBringsTheSourceBackWithFreshTokens) {
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity identity = identityOf(folder);
  addItem(identity);
  make();
  bringUp(identity);
  const std::string previous = handle(folder)->identityToken;
  // Copied before the switch, as the old token cannot be read from the registry once it has been
  // withdrawn.
  const auto oldGeneration = registry.token(identity, SourceRunDomain::ingestion)->sourceGeneration;
  refuseSourceUpdates();
  captureOutput();

  toggle(identity, false);
  manual.runUntilIdle();
  const Strings lines = output();
  EXPECT_EQ(countStartingWith(lines, error("database", "Failed to persist source active state sourceId=" +
                                                           std::to_string(identity.sourceId) + ": ")),
            1);
  EXPECT_TRUE(row(folder)->isActive);
  EXPECT_EQ(coordinator->activeSourceList(), Strings{folder});
  // The removal is announced after a successful write alone, so listeners do not hear of a source
  // that went away and came back.
  EXPECT_TRUE(eventsStartingWith("notice").empty());
  // Back under a new generation, with a new watcher and a new catch-up.
  const auto fresh = registry.token(identity, SourceRunDomain::ingestion);
  ASSERT_TRUE(fresh.has_value());
  // A higher generation, and not merely some token, is what marks work still holding the old one
  // as out of date.
  EXPECT_GT(fresh->sourceGeneration, oldGeneration);
  ASSERT_NE(handle(folder), nullptr);
  EXPECT_NE(handle(folder)->identityToken, previous);
  EXPECT_TRUE(registry.isCurrent(handle(folder)->runToken));
  // The item added above makes this the missed-file check; a folder without items would be queued
  // for a full index.
  EXPECT_EQ(eventsStartingWith("fs"), Strings{"fs " + folder + " | startup catch-up"});
}

// ---- The row read back ------------------------------------------------------------------------------

TEST_F(ActivationTest, TheReadBackStopsAtAnotherSetAnAbsentRowOrAnotherIncarnation) {
  const SourceIdentity ofT = addRow("folder", (files / "t").string(), true, std::nullopt, std::nullopt, "T");
  const SourceIdentity retyped = addRow("folder", (files / "r").string());
  // The WHERE clause confines the change to one row, so that the source of Set T still reaches its
  // own case unaltered.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "UPDATE sources SET type = 'obsidian' WHERE id = " + std::to_string(retyped.sourceId), "test.setup");
  });
  const SourceIdentity absent(999, (files / "x").string(), "S", "folder", true, false);
  make();

  struct Case {
    SourceIdentity identity;
    std::string line;
  };
  const std::vector<Case> cases = {
      {ofT, info("sources", "Deferring exact source runtime reconciliation to Set reload sourceId=" +
                                std::to_string(ofT.sourceId) + " reason=r")},
      {absent, info("sources", "Skipping absent exact source runtime reconciliation sourceId=999 reason=r")},
      {retyped, error("sources", "Rejecting exact source runtime reconciliation identity mismatch sourceId=" +
                                     std::to_string(retyped.sourceId) + " reason=r")},
  };
  for (const Case& testCase : cases) {
    captureOutput();
    recheck(testCase.identity, "r");
    const Strings lines = output();
    // The output is compared whole: each case stops at its own obstacle with one line and goes no
    // further.
    EXPECT_EQ(lines, Strings{testCase.line});
  }
  EXPECT_TRUE(events.empty()) << joined(events);
  EXPECT_TRUE(coordinator->activeSourceList().empty());
  EXPECT_TRUE(coordinator->sourceConvergenceTokens().empty());
}

TEST_F(ActivationTest, AReadBackOvertakenByASetSwitchIsSkipped) {
  const SourceIdentity identity = addRow("folder", (files / "a").string());
  // Two ways for the selection to move on during the read: the registry advances while the stored
  // Set stays the same, or the stored Set changes without the registry. Each has to be noticed by
  // itself. The round that stores T comes last because the setting would carry over into a later
  // one.
  for (const bool moveCurrentSet : {false, true}) {
    make();
    captureOutput();
    bool done = false;
    // Posted and not run to its end, because the read back would otherwise finish before the
    // selection could move. Both posts are queued first; this one begins the read, and the next
    // one moves the selection while it is out.
    main.post([&] {
      platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
        co_await coordinator->reconcileExactSourceRuntimeAfterActiveStatePersistence(identity, "r", false);
        done = true;
      });
    });
    // Runs while the read is on the write queue.
    main.post([&] {
      if (moveCurrentSet) {
        db.defaults().setString("dataSets.currentSetId", "T");
      } else {
        registry.advanceSelection(std::nullopt, "test");
      }
    });
    manual.runUntilIdle();
    const Strings lines = output();
    // Confirms that the call came to its end, so the log is complete and no coroutine still refers
    // to the locals of this round.
    ASSERT_TRUE(done);
    EXPECT_EQ(count(lines,
                    info("sources", "Skipping selection-stale exact source runtime reconciliation sourceId=" +
                                        std::to_string(identity.sourceId) + " reason=r")),
              1)
        << moveCurrentSet;
    EXPECT_TRUE(coordinator->activeSourceList().empty());
    onMain([&] { coordinator.reset(); });
  }
}

TEST_F(ActivationTest, AFailedReadBackIsRetriedOnceUnderTheRecoveryOperation) {
  const SourceIdentity identity = addRow("folder", (files / "a").string());
  // Text that is not UTF-8: the strict read refuses the row.
  db.onWriteQueue(
      [&] { db->executeSQLThrowing("UPDATE sources SET display_name = CAST(X'FF' AS TEXT)", "test.setup"); });
  make();
  captureOutput();
  recheck(identity, "r");
  const Strings lines = output();
  // Stops short of the recovery flag, so one prefix finds both attempts in the log.
  const std::string prefix =
      "Exact source runtime reconciliation lookup failed sourceId=" + std::to_string(identity.sourceId) +
      " reason=r ";
  Strings failures;
  for (const std::string& line : lines) {
    if (line.starts_with(error("database", prefix))) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 2u) << joined(lines);
  // The first attempt fails as an ordinary lookup and the second as a recovery. The second failure
  // is not retried again, which is why exactly two lines are expected.
  EXPECT_TRUE(failures[0].starts_with(error("database", prefix + "recovery=false: ")));
  EXPECT_NE(failures[0].find("source.activeState.reconcile.lookup"), std::string::npos);
  EXPECT_TRUE(failures[1].starts_with(error("database", prefix + "recovery=true: ")));
  EXPECT_NE(failures[1].find("source.activeState.reconcile.reload"), std::string::npos);
  EXPECT_TRUE(coordinator->activeSourceList().empty());
}

TEST_F(ActivationTest, AReadBackOfARuntimeAlreadyInLinePostsNothingAndConvergesNothing) {
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity on = identityOf(folder);
  const SourceIdentity off = inactive(addRow("folder", (files / "off").string()));
  make();
  bringUp(on);

  // Index work left over for a source that is off, and the one thing out of line in this runtime.
  // The read back has to drop it without a notice or a convergence.
  onMain([&] { coordinator->addPendingIndexWork(off.sourceNamespace, IndexWorkKind::delta); });
  recheck(on, "r");   // active, listed, current tokens
  recheck(off, "r");  // inactive, unlisted, nothing running but its queued index work
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(coordinator->pendingDeltaFor().contains(off.sourceNamespace));
  EXPECT_TRUE(coordinator->sourceConvergenceTokens().empty());
  EXPECT_NE(handle(folder), nullptr);
}

TEST_F(ActivationTest, AReadBackOfAnActiveRowMissingFromTheRuntimePublishesIt) {
  const std::string folder = addBookmarkedFolder("Notes");
  const SourceIdentity identity = identityOf(folder);
  addItem(identity);
  make();
  // The source was never listed, so the read back has to do what switching on does after its
  // write: publish it, start the watcher and catch up.
  recheck(identity, "r");
  manual.runUntilIdle();
  EXPECT_EQ(eventsStartingWith("notice"), Strings{"notice added " + folder + " S"});
  EXPECT_EQ(coordinator->activeSourceList(), Strings{folder});
  EXPECT_NE(handle(folder), nullptr);
  EXPECT_EQ(coordinator->sourceConvergenceTokens().at(folder), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
