// The settings panes' source commands on a coordinator in manual mode over a real database file:
// the replacement of the active sources, followed through the active-sources notices, and the
// repair of one source, followed through the reconcile and index seams.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings/MailSourceConfig.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using RepairMode = SourcesCoordinator::FilesystemIdentityRepairMode;

// Fixture that keeps two traces. events gets one "kind namespace" entry for each changed namespace
// of a notice, and the inherited requests gets the calls that reach the reconcile and index seams.
// Most checks compare a whole list, so an extra or misplaced entry fails them as well.
class SourceCommandsTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  SourceCommandsTest() {
    // The observer is in place before the coordinator is built, so a notice posted from
    // construction onwards would be recorded too.
    notices =
        center.addObserver(std::string(quorvelActiveSourcesChanged), [this](const platform::Notification& n) {
          const auto event = ActiveSourcesChangeEvent::decode(n);
          ASSERT_TRUE(event.has_value());
          for (const std::string& ns : event->changedNamespaces)
            events.push_back(std::string(toString(event->changeKind)) + " " + ns);
          // Runs inside the delivery, after the notice has been recorded, which lets a test change
          // settings between two steps of one replacement.
          if (onNotice) onNotice();
        });
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      recordCatchUps(o);
      // The file-system run records the repair mode too, which the shared seam folds together.
      o.reconcileSourceForTesting = [this](SourcesCoordinator&, std::string ns, std::string reason,
                                           bool force, bool requireActive, RepairMode mode,
                                           SourceRunToken) -> asio::awaitable<void> {
        // std::to_string turns the bools into 0 or 1, so the flags read as "force=1
        // requireActive=0".
        requests.push_back("fs " + ns + " | " + reason + " | force=" + std::to_string(force) +
                           " requireActive=" + std::to_string(requireActive) +
                           (mode == RepairMode::live ? " live" : " other"));
        // "fs ended" is appended only once the awaited run completes. While a test holds the run,
        // the request is the only entry.
        const platform::TaskHandle run = reconcileTask();
        co_await run.completion();
        requests.push_back("fs ended");
      };
    });
  }

  // A source brought up as the start-up leaves it: active in the row and the runtime, registered.
  SourceIdentity bringUp(const SourceIdentity& identity) {
    EXPECT_TRUE(registry.registerFresh(identity).has_value());
    // activate is given the complete set, so the present namespaces are copied and extended; a
    // second bringUp then keeps the source of the first.
    std::set<std::string> active = coordinator->activeSourceNamespaces();
    active.insert(identity.sourceNamespace);
    activate(std::move(active));
    return identity;
  }
  SourceIdentity identityOf(const std::string& sourceNamespace) {
    // The lookup result is dereferenced directly, so the namespace must already have a row.
    return *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(sourceNamespace); });
  }
  bool rowIsActive(const std::string& sourceNamespace) {
    return db.onReadQueue([&] { return db->sources().getSourceInfo(sourceNamespace); })->isActive;
  }
  SourceIdentity addInternal(const std::string& sourceNamespace) {
    SourceRegistrationRequest request;
    request.type = "chrome";
    request.sourceNamespace = sourceNamespace;
    request.setId = "S";
    request.displayName = "Internal";
    request.isActive = true;
    request.isInternal = true;
    db.onWriteQueue([&] { (void)db->sources().registerSource(request); });
    return identityOf(sourceNamespace);
  }

  // Starts the repair; finished turns true once it returned.
  void startRepair(const std::string& sourceNamespace, bool& finished) {
    // The coroutine gets everything as parameters, which live in its frame, because the lambda
    // object itself is a temporary. The shared pointer keeps the coordinator alive across
    // suspensions, while done is a reference and must outlive the repair.
    platform::coSpawn(
        main.executor(),
        [](std::shared_ptr<SourcesCoordinator> c, std::string ns, bool& done) -> asio::awaitable<void> {
          co_await c->repairSource(std::move(ns));
          done = true;
        }(coordinator, sourceNamespace, finished));
    manual.runUntilIdle();
  }

  Strings events;
  std::function<void()> onNotice;
  // Declared last and therefore destroyed before onNotice and events, which the observer uses.
  platform::NotificationCenter::Observation notices;
};

TEST_F(SourceCommandsTest, AnEmptyListDeactivatesTheUserSourcesInAscendingOrderAndNeverAnInternalOne) {
  // Registered "b" first: the order of the changes is the namespaces', not the rows'.
  const std::string b = addBookmarkedFolder("b");
  const std::string a = addBookmarkedFolder("a");
  bringUp(identityOf(b));
  bringUp(identityOf(a));
  bringUp(addInternal("browser-clips:internal"));
  // Of another Set, and without any row: both ignored.
  addRow("folder", (files / "other").string(), true, std::nullopt, std::nullopt, "T");

  // Neither entry names a source of the current Set, so the wanted set is as empty as with {}.
  run(coordinator->replaceActiveSources({(files / "other").string(), "/nowhere"}));

  EXPECT_EQ(events, (Strings{"removed " + a, "removed " + b}));
  EXPECT_FALSE(rowIsActive(a));
  EXPECT_FALSE(rowIsActive(b));
  EXPECT_TRUE(rowIsActive("browser-clips:internal"));
  EXPECT_TRUE(coordinator->activeSourceNamespaces().contains("browser-clips:internal"));
  EXPECT_TRUE(rowIsActive((files / "other").string()));
}

TEST_F(SourceCommandsTest, TheListedSourcesAreSwitchedOnAfterTheOthersAreSwitchedOff) {
  const std::string a = addBookmarkedFolder("a");
  const std::string b = addBookmarkedFolder("b");
  const std::string c = addBookmarkedFolder("c");
  bringUp(identityOf(a));
  // Written straight to the store, so the rows of b and c start switched off and the later
  // replacement has something to add.
  db.onWriteQueue([&] {
    db->sources().setSourceActive(b, false);
    db->sources().setSourceActive(c, false);
  });

  // Order and duplicates of the argument do not matter.
  run(coordinator->replaceActiveSources({c, b, c}));

  // Active is {a} and wanted is {b, c}: a goes first, then b and c come on in ascending order. The
  // c that is listed twice gives one "added" entry.
  EXPECT_EQ(events, (Strings{"removed " + a, "added " + b, "added " + c}));
  EXPECT_EQ(coordinator->activeSourceNamespaces(), (std::set<std::string>{b, c}));

  // The wanted state is the present one: nothing changes.
  events.clear();
  run(coordinator->replaceActiveSources({b, c}));
  EXPECT_TRUE(events.empty());
}

TEST_F(SourceCommandsTest, ASetSwitchAfterTheFirstChangeStopsTheRest) {
  const std::string a = addBookmarkedFolder("a");
  const std::string b = addBookmarkedFolder("b");
  bringUp(identityOf(a));
  bringUp(identityOf(b));
  // The stored Set changes while the notice about a is being delivered, that is, after a is
  // switched off and before b is touched. The replacement has to look at the current Set again
  // before it goes on.
  onNotice = [this] { db.defaults().setString("dataSets.currentSetId", " T "); };

  run(coordinator->replaceActiveSources({}));

  EXPECT_EQ(events, Strings{"removed " + a});
  EXPECT_FALSE(rowIsActive(a));
  EXPECT_TRUE(rowIsActive(b));
}

TEST_F(SourceCommandsTest, AFolderRepairAwaitsAForcedLiveReconcileAndQueuesNoReindex) {
  const std::string folder = addBookmarkedFolder("Docs");
  bringUp(identityOf(folder));
  holdReconciles = true;
  bool finished = false;
  startRepair(folder, finished);

  // The list has no "fs ended" yet, so the reconcile is still open, which fits finished being
  // false.
  EXPECT_EQ(requests, Strings{"fs " + folder + " | manual repair | force=1 requireActive=0 live"});
  EXPECT_FALSE(finished);
  // The hour on the manual clock lets the held reconcile end. That finished turns true only now
  // shows that the repair waited for it.
  clock.advance(1h);
  manual.runUntilIdle();
  EXPECT_TRUE(finished);
  EXPECT_EQ(requests.back(), "fs ended");
  // Both places are checked: nothing waits in the pending queue, and no "full" request has reached
  // the index seam.
  EXPECT_TRUE(coordinator->pendingFullFor().empty());
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "full " + folder), 0);
}

TEST_F(SourceCommandsTest, ARepairOfANamespaceWithoutARowStartsNoRun) {
  captureOutput();
  run(coordinator->repairSource("/nowhere"));
  const Strings lines = output();
  EXPECT_TRUE(requests.empty());
  // The mail repair below finds this same log line once, so its absence here means that no reindex
  // was queued for the unknown namespace.
  EXPECT_EQ(count(lines, info("indexing", "queueFullReindex for /nowhere")), 0);
}

TEST_F(SourceCommandsTest, AMailRepairAwaitsTheMailReconcileThenQueuesAFullReindex) {
  MailSourceConfig config;
  config.accountPath = (files / "account").string();
  config.accountName = "Work";
  const std::string ns = "mail:work";
  bringUp(addRow("mail", ns, true, config.toDictionary()));
  holdReconciles = true;
  captureOutput();
  bool finished = false;
  startRepair(ns, finished);

  EXPECT_EQ(requests, Strings{"mail " + ns + " | manual repair | S #1"});
  // While the mail reconcile is held, the reindex must not even be pending; it is queued only
  // after the reconcile has ended.
  EXPECT_TRUE(coordinator->pendingFullFor().empty());
  EXPECT_FALSE(finished);
  clock.advance(1h);
  manual.runUntilIdle();
  EXPECT_TRUE(finished);
  const Strings lines = output();
  EXPECT_EQ(count(lines, info("indexing", "queueFullReindex for " + ns)), 1)
      << ::testing::PrintToString(lines);
  // As the last request, the full index run comes after the mail reconcile and not beside it.
  EXPECT_EQ(requests.back(), "full " + ns);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
