// The index queue on the manual executor and clock over a real SQLite file: kicks, the round-robin
// drain with its pauses and notices, the batch step and the finalisation, cancellation and
// invalidation, resume sessions, and the queue's entry for a full index.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/settings/MailSourceConfig.h"
#include "core/time/DateStringCache.h"
#include "database/ItemNotifications.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "platform/Coroutines.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CoordinatorWorld;
using testing_support::queryText;
using Mode = SourcesCoordinator::StartupMode;
using Result = IndexSessionPreparationResult;
using Strings = std::vector<std::string>;

// Tests steer a run through `scripts`, which decide what a preparation answers, and watch it
// through `notices`, `progressTimes` and `preparations`. The usual order is to add the sources,
// make the coordinator, publish the active namespaces, then queue work and kick. Time moves only
// when a test advances the clock.
class IndexQueueTest : public CoordinatorWorld {
 protected:
  IndexQueueTest() {
    // Utility work goes to the manual executor as well, so that it runs in the test's own steps
    // and not on a thread of its own.
    utilityExecutor = manual.executor();
    db.defaults().setString("dataSets.currentSetId", "S");
    // The observer is registered without a name and filters by hand. Leaving the first letter out
    // of "ndexing" matches the word with a capital or a small i; the activation notice is let
    // through separately.
    observation = center.addObserver("", [this](const platform::Notification& n) {
      if (n.name.find("ndexing") == std::string::npos && n.name != quorvelSourceActivated) return;
      std::string line = n.name;
      // A JSON payload is appended after one space, in the compact form of dump(), which withSet()
      // and withNamespace() reproduce. The cast yields null for a payload of another type, and the
      // line is then the bare name.
      if (const json* info = std::any_cast<json>(&n.payload)) line += " " + info->dump();
      notices.push_back(line);
      if (n.name == quorvelIndexingProgress) {
        // Virtual time since makeCoordinator() ended, so the pauses between batches can be
        // compared exactly.
        progressTimes.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start));
      }
    });
  }
  // The coordinator's options hold lambdas that reach into this fixture. Letting it go here,
  // before the members are destroyed, keeps a late call from finding them gone.
  ~IndexQueueTest() override { releaseCoordinator(); }

  // The coordinator in manual mode; preparations follow `prepared` when a namespace has an entry,
  // else the real one runs.
  void makeCoordinator() {
    onMain([&] {
      SourcesCoordinator::Options o = options();
      o.prepareIndexSessionForTesting = [this](SourcesCoordinator& c,
                                               std::string ns) -> asio::awaitable<Result> {
        // Noted whether or not a script exists, so the list shows how often and in which order the
        // runs prepared their namespaces.
        preparations.push_back(ns);
        const auto script = scripts.find(ns);
        // A namespace without a script answers noWork: it takes part in the run but brings no
        // session.
        if (script == scripts.end()) co_return Result::noWork();
        // The script is a coroutine lambda whose captures live in the closure stored in the map,
        // not in the coroutine. An entry must therefore not be replaced or erased while its
        // preparation is still running.
        co_return co_await script->second(c, ns);
      };
      // Reads `mailReadable` when it is called, so a test can change the answer after the
      // coordinator exists.
      o.mailPermissionProbe = [this](const std::string&) {
        MailPermissionProbeResult probe;
        probe.kind = mailReadable ? MailPermissionProbeResult::Kind::readable
                                  : MailPermissionProbeResult::Kind::permissionDenied;
        return probe;
      };
      coordinator = SourcesCoordinator::create(Mode::manual, db.db(), registry, std::move(o));
    });
    start = clock.steadyNow();
  }

  // An active source of Set "S" with its run tokens, listed as active.
  SourceIdentity addSource(const std::string& type, const std::string& ns, bool active = true,
                           std::optional<std::string> config = std::nullopt) {
    SourceRegistrationRequest request;
    request.type = type;
    request.sourceNamespace = ns;
    request.setId = "S";
    request.displayName = ns;
    request.isActive = active;
    request.config = std::move(config);
    db.onWriteQueue([&] { (void)db->sources().registerSource(request); });
    // The row was written just above, so the identity is there to be taken out of the optional.
    const SourceIdentity identity =
        *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(ns); });
    // An inactive source gets a row and nothing more: no run token and no place in the active
    // list.
    if (active) {
      (void)registry.registerIdentity(identity);
      activeNamespaces.insert(ns);
    }
    return identity;
  }
  // addSource() merely collects names. The coordinator knows nothing of them until this call, and
  // a source added later needs another one.
  void publishActive() {
    onMain([&] { coordinator->setActiveSourceNamespaces(activeNamespaces); });
  }
  // Needs a source that has a token; for an inactive one the optional is empty and must not be
  // dereferenced.
  SourceRunToken tokenOf(const SourceIdentity& source) {
    return *registry.token(source.sourceId, SourceRunDomain::ingestion);
  }

  // A session of `count` stand-in items for the namespace (no rows: the batch step only moves on).
  IndexSession sessionOf(const SourceIdentity& source, std::int64_t count) {
    IndexSession session;
    session.sourceNamespace = source.sourceNamespace;
    session.sourceType = source.type;
    // The token is the one valid at this moment. A test makes a session stale by building it first
    // and renewing or withdrawing the token afterwards.
    session.runToken = tokenOf(source);
    for (std::int64_t i = 0; i < count; ++i) {
      IndexSessionItem item;
      item.file.path = source.sourceNamespace + "/" + std::to_string(i);
      item.itemId = 1000 + i;
      session.items.push_back(std::move(item));
    }
    return session;
  }
  void prepares(const SourceIdentity& source, std::int64_t count) {
    // The session is built when the preparation runs, not here. A second run thus gets a new
    // session with the token valid then and all `count` items, its cursor at the start.
    scripts[source.sourceNamespace] = [this, source, count](SourcesCoordinator&,
                                                            std::string) -> asio::awaitable<Result> {
      co_return Result::prepared(sessionOf(source, count));
    };
  }
  // An answer without a session (noWork, stale, persistenceFailed).
  void preparesAs(const std::string& ns, Result::Kind kind) {
    scripts[ns] = [kind](SourcesCoordinator&, std::string) -> asio::awaitable<Result> {
      co_return Result{kind, std::nullopt};
    };
  }

  // Queues without starting anything; the work waits until kick() or the end of a run that is
  // under way.
  void queue(const std::string& ns, IndexWorkKind kind = IndexWorkKind::full) {
    onMain([&] { coordinator->addPendingIndexWork(ns, kind); });
  }
  void kick() {
    onMain([&] { coordinator->kickIndexQueue(); });
  }
  // Runs the clock until no index task is left (at most a minute of virtual time).
  void drain() {
    // 600 steps of 100 ms make the minute. The loop stops as soon as no task is current, so with
    // an idle coordinator it does not move the clock at all.
    for (int i = 0; i < 600 && coordinator->currentIndexTask(); ++i) clock.advance(100ms);
    ASSERT_FALSE(coordinator->currentIndexTask().has_value());
  }

  // The mark that a finalisation leaves behind. An empty optional tells that the source's session
  // was not completed.
  std::optional<std::string> lastScanCompleted(const SourceIdentity& source) {
    return db.onReadQueue([&] { return db->getKV(source.sourceNamespace, "last_scan_completed"); });
  }
  Strings noticesNamed(std::string_view name) const {
    Strings found;
    for (const std::string& line : notices) {
      // The space, or an exact match, keeps a name from also matching a longer one that starts
      // with it.
      if (line.starts_with(std::string(name) + " ") || line == name) found.push_back(line);
    }
    return found;
  }
  static std::string withSet(std::string_view name) { return std::string(name) + " {\"setId\":\"S\"}"; }
  static std::string withNamespace(std::string_view name, const std::string& ns) {
    return std::string(name) + " " + json{{"namespace", ns}}.dump();
  }
  // The payload of a session batch's progress notice, which stored no item.
  static std::string batchProgress(const std::string& ns) {
    json context = indexingContext(ns, "S");
    context[std::string(kIndexingItemsUnchangedKey)] = true;
    return context.dump();
  }

  std::map<std::string, std::function<asio::awaitable<Result>(SourcesCoordinator&, std::string)>> scripts;
  Strings preparations;
  Strings notices;
  std::vector<std::chrono::milliseconds> progressTimes;
  std::chrono::steady_clock::time_point start;
  std::set<std::string> activeNamespaces;
  bool mailReadable = true;
  // Declared last and so destroyed first among the members, before the lists its callback writes
  // to.
  platform::NotificationCenter::Observation observation;
};

// ---- Kicks -----------------------------------------------------------------------------------------------

TEST_F(IndexQueueTest, KicksStartOneRunOfWhatIsPendingAndDropRequestsWithoutAToken) {
  const SourceIdentity a = addSource("folder", "/a");
  const SourceIdentity b = addSource("folder", "/b");
  makeCoordinator();
  publishActive();

  // Nothing pending: a line, no task, the generation stays.
  ::testing::internal::CaptureStdout();
  kick();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("kickIndexQueue - starting new task"), std::string::npos);
  EXPECT_FALSE(coordinator->currentIndexTask().has_value());
  EXPECT_EQ(coordinator->indexTaskGeneration(), 0);

  // A namespace without a token, alone: no task, nothing pending, the generation moved once.
  queue("/nobody");
  kick();
  EXPECT_FALSE(coordinator->currentIndexTask().has_value());
  // A request whose namespace has no token is dropped for good. Left pending, it would be taken up
  // again at each later kick.
  EXPECT_TRUE(coordinator->pendingFullFor().empty());
  // The generation moves because there was something pending to look at, although no run came of
  // it; the empty kick before left it at 0.
  EXPECT_EQ(coordinator->indexTaskGeneration(), 1);

  // In two sets: one preparation, as full work. A kick during the run only says so; its namespace
  // runs after the run's own kick at its end.
  prepares(a, 1);
  prepares(b, 1);
  // The same namespace now waits both as delta and as full work. The descriptor must show it once,
  // and full wins because it covers more than a delta.
  queue("/a", IndexWorkKind::delta);
  queue("/a", IndexWorkKind::full);
  kick();
  ASSERT_TRUE(coordinator->currentIndexRunDescriptor().has_value());
  EXPECT_EQ(coordinator->currentIndexRunDescriptor()->workByNamespace.at("/a").workKind, IndexWorkKind::full);
  ::testing::internal::CaptureStdout();
  // The running task took its work when it started, so /b cannot join it and has to wait for its
  // end.
  queue("/b");
  kick();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("kickIndexQueue - task already running"), std::string::npos);
  EXPECT_EQ(out.find("kickIndexQueue - starting new task"), std::string::npos);
  drain();
  // /a appears once although it was queued twice, and /b follows without another kick from the
  // test.
  EXPECT_EQ(preparations, (Strings{"/a", "/b"}));
  EXPECT_TRUE(coordinator->pendingFullFor().empty());
}

TEST_F(IndexQueueTest, WorkQueuedWhileARunFindsNothingToDrainStartsWhenItEnds) {
  addSource("folder", "/a");
  const SourceIdentity b = addSource("folder", "/b");
  makeCoordinator();
  publishActive();
  // /a's preparation lasts a second and finds nothing; /b is queued meanwhile.
  scripts["/a"] = [this](SourcesCoordinator&, std::string) -> asio::awaitable<Result> {
    // A sleep in virtual time: the run is still preparing when /b is queued and kicked below.
    co_await clock.sleep(1s);
    co_return Result::noWork();
  };
  prepares(b, 1);
  queue("/a");
  kick();
  queue("/b");
  kick();
  drain();
  // The kick for /b met a running task and started nothing. That /b was prepared after all is due
  // to the check for waiting work at the end of the run, which must happen even when the run had
  // no session to drain.
  EXPECT_EQ(preparations, (Strings{"/a", "/b"}));
  EXPECT_TRUE(lastScanCompleted(b).has_value());
}

// ---- The drain -------------------------------------------------------------------------------------------

TEST_F(IndexQueueTest, SessionsAreServedRoundRobinAndFinalisedWithOneBeganAndOneEndedNotice) {
  const SourceIdentity folder = addSource("folder", "/folder");
  const SourceIdentity mail = addSource("mail", "mail:acct");
  makeCoordinator();
  publishActive();
  // The two sizes are chosen so that both sources need three turns under their different batch
  // sizes, which makes the alternation visible to the end.
  prepares(folder, 12);
  prepares(mail, 120);
  queue("/folder");
  queue("mail:acct");
  ::testing::internal::CaptureStdout();
  kick();
  drain();
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Turns alternate: the folder 5, 5, 2 and Mail 50, 50, 20, each batch followed by 100 ms.
  const std::string progress(quorvelIndexingProgress);
  Strings batches;
  for (const std::string& line : noticesNamed(quorvelIndexingProgress)) {
    batches.push_back(line.find("/folder") != std::string::npos ? "folder" : "mail");
  }
  EXPECT_EQ(batches, (Strings{"folder", "mail", "folder", "mail", "folder", "mail"}));
  std::vector<std::int64_t> times;
  for (const auto time : progressTimes) times.push_back(time.count());
  // Six batches with five pauses between them: the folder's fall at 0, 200 and 400 ms, Mail's at
  // 100, 300 and 500 ms.
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 100, 200, 300, 400, 500}));
  // These two notices belong to the run and come once for both sources, with the Set as payload.
  // The notices checked next belong to a source and carry its namespace.
  EXPECT_EQ(noticesNamed(quorvelIndexingBegan), Strings{withSet(quorvelIndexingBegan)});
  EXPECT_EQ(noticesNamed(quorvelIndexingEnded), Strings{withSet(quorvelIndexingEnded)});
  // In the order of the last batches: the folder's comes at 400 ms, Mail's at 500 ms.
  EXPECT_EQ(noticesNamed(quorvelSourceIndexingEnded),
            (Strings{withNamespace(quorvelSourceIndexingEnded, "/folder"),
                     withNamespace(quorvelSourceIndexingEnded, "mail:acct")}));
  EXPECT_DOUBLE_EQ(coordinator->indexProgress(), 1.0);
  EXPECT_FALSE(coordinator->isIndexing());
  EXPECT_TRUE(coordinator->inFlightIndexNamespaces().empty());
  EXPECT_TRUE(lastScanCompleted(folder).has_value());
  EXPECT_TRUE(lastScanCompleted(mail).has_value());
  for (const std::string ns : {"/folder", "mail:acct"}) {
    EXPECT_NE(out.find("Completed index session for " + ns), std::string::npos) << ns;
    EXPECT_NE(out.find("✅ Recorded scan completion time for: " + ns), std::string::npos) << ns;
  }
  // Every batch woke the pipeline once.
  EXPECT_EQ(std::count(pipeline.calls.begin(), pipeline.calls.end(), "kick"), 6);
}

TEST_F(IndexQueueTest, ASetSwitchDuringDrainingEndsTheRunWithoutNoticeOrRequeue) {
  const SourceIdentity a = addSource("folder", "/a");
  makeCoordinator();
  publishActive();
  prepares(a, 20);
  queue("/a");
  kick();
  // Twenty items make four batches of five, at 0, 100, 200 and 300 ms. At 150 ms two are done and
  // two are left.
  clock.advance(150ms);
  db.defaults().setString("dataSets.currentSetId", "T");
  drain();
  EXPECT_TRUE(noticesNamed(quorvelIndexingEnded).empty());
  // A run that was given up leaves the progress at 0, where a completed one leaves it at 1.
  EXPECT_DOUBLE_EQ(coordinator->indexProgress(), 0.0);
  // The rest is not queued again: the work belonged to the Set that has been left. An epoch bump,
  // tested further down, does put unfinished sessions back.
  EXPECT_TRUE(coordinator->pendingFullFor().empty());
  EXPECT_FALSE(lastScanCompleted(a).has_value());
}

TEST_F(IndexQueueTest, ASourceSwitchedOffWhileDrainingIsDroppedAtItsNextTurn) {
  const SourceIdentity a = addSource("folder", "/a");
  const SourceIdentity b = addSource("folder", "/b");
  makeCoordinator();
  publishActive();
  prepares(a, 20);
  prepares(b, 20);
  queue("/a");
  queue("/b");
  kick();
  clock.advance(150ms);  // /a and /b have had a turn each
  // The list is replaced as a whole, so naming /b alone is what switches /a off. Its row and its
  // token stay as they are.
  onMain([&] { coordinator->setActiveSourceNamespaces({"/b"}); });
  drain();
  // /a got five of its twenty items before it was dropped, and a session cut short must not count
  // as a completed scan.
  EXPECT_FALSE(lastScanCompleted(a).has_value());
  EXPECT_TRUE(lastScanCompleted(b).has_value());
  EXPECT_TRUE(coordinator->pendingFullFor().empty());
  // The run still completed: one ended notice.
  EXPECT_EQ(noticesNamed(quorvelIndexingEnded).size(), 1u);
  // /a's dropped turn took no pause: /b's four batches follow one another 100 ms apart.
  std::vector<std::int64_t> times;
  for (const auto time : progressTimes) times.push_back(time.count());
  // The first notice is /a's, at 0 ms. The other four are /b's, and the one at 200 ms shows that
  // /a's dropped turn, due at that time, cost nothing.
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 100, 200, 300, 400}));
}

TEST_F(IndexQueueTest, FailedPreparationsAndFinalisationsDismissTheRunWithTheirLines) {
  const SourceIdentity a = addSource("folder", "/a");
  const SourceIdentity b = addSource("folder", "/b");
  makeCoordinator();
  publishActive();
  // /a fails in its preparation. The run goes on with /b all the same, so both failures are met in
  // one run.
  preparesAs("/a", Result::Kind::persistenceFailed);
  prepares(b, 3);
  // /b's finalisation refused by the database.
  db.onWriteQueue([&] {
    // The completion time goes into this table, so the trigger lets the batches pass and stops the
    // last step of /b.
    db->executeSQL(
        "CREATE TRIGGER refuse_kv BEFORE INSERT ON orchestrator_kv BEGIN SELECT RAISE(ABORT, 'refused by "
        "test'); "
        "END;");
  });
  queue("/a");
  queue("/b");
  ::testing::internal::CaptureStdout();
  kick();
  drain();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Both reasons are logged, the preparation's and the finalisation's; one failure does not hide
  // the other.
  EXPECT_NE(out.find("Index run dismissed without success because session preparation persistence failed"),
            std::string::npos);
  EXPECT_NE(out.find("Index run dismissed without success because session finalization failed"),
            std::string::npos);
  EXPECT_NE(out.find("Index finalization persistence failed namespace=/b: "), std::string::npos);
  EXPECT_TRUE(noticesNamed(quorvelIndexingEnded).empty());
  // /b's three items were worked through, yet no ended notice may go out for it, since its
  // completion could not be stored.
  EXPECT_TRUE(noticesNamed(quorvelSourceIndexingEnded).empty());
  EXPECT_DOUBLE_EQ(coordinator->indexProgress(), 0.0);
  (void)a;
}

TEST_F(IndexQueueTest, AnEpochBumpDuringDrainingPutsTheUnfinishedSessionsBackAndRunsAgain) {
  const SourceIdentity a = addSource("folder", "/a");
  const SourceIdentity b = addSource("folder", "/b");
  makeCoordinator();
  publishActive();
  prepares(a, 20);
  prepares(b, 20);
  queue("/a");
  // Queued as a delta so that the check below can tell whether a session that is given back keeps
  // its kind.
  queue("/b", IndexWorkKind::delta);
  kick();
  // /a had its batch at 0 ms and the run is now in the pause after it; /b's first turn would come
  // at 100 ms.
  clock.advance(50ms);
  // Another namespace leaves the queue: a new epoch.
  onMain([&] { coordinator->removeNamespaceFromIndexQueue("/other", "test"); });
  // Takes the clock to 150 ms, past the end of that pause, where the run notices that the epoch is
  // no longer its own.
  clock.advance(100ms);
  // The first run gave back both sessions and a second run took them at once.
  EXPECT_EQ(preparations, (Strings{"/a", "/b", "/a", "/b"}));
  // Without the kind being carried along, the second run would do a full index for a source that
  // had asked for a delta.
  EXPECT_EQ(coordinator->currentIndexRunDescriptor()->workByNamespace.at("/b").workKind,
            IndexWorkKind::delta);
  drain();
  // The interrupted run ends silently, so one notice stands for the two runs.
  EXPECT_EQ(noticesNamed(quorvelIndexingEnded).size(), 1u);
}

// ---- The batch step and the finalisation ---------------------------------------------------------------

TEST_F(IndexQueueTest, TheBatchStepMovesTheCursorReportsProgressAndStopsAtTheEnd) {
  const SourceIdentity a = addSource("folder", "/a");
  makeCoordinator();
  publishActive();
  IndexSession session = sessionOf(a, 12);
  std::vector<bool> answers;
  std::vector<double> progress;
  for (int i = 0; i < 3; ++i) {
    // The batch step is called directly, without a run around it, so the session and its cursor
    // are in the test's hands.
    answers.push_back(run(coordinator->processIndexSessionBatch(session, 5, 0, 0, "S")));
    progress.push_back(coordinator->indexProgress());
  }
  // The cursor goes to 5, 10 and 12. The answer turns true with the batch that reaches the end, so
  // no further empty call is needed to find out.
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(progress, (std::vector<double>{5.0 / 12, 10.0 / 12, 1.0}));
  EXPECT_EQ(std::count(pipeline.calls.begin(), pipeline.calls.end(), "kick"), 3);

  // An empty session is done without waking the pipeline; a stale token leaves the cursor alone.
  IndexSession empty = sessionOf(a, 0);
  EXPECT_TRUE(run(coordinator->processIndexSessionBatch(empty, 5, 0, 0, "S")));
  // The count is still that of the three batches above.
  EXPECT_EQ(std::count(pipeline.calls.begin(), pipeline.calls.end(), "kick"), 3);
  // Built before registerFresh() replaces the token on the next line, so this session carries the
  // old one.
  IndexSession stale = sessionOf(a, 12);
  (void)registry.registerFresh(a);
  // True means that the session needs no more turns, not that its items were worked. A stale
  // session answers the same as a finished one, and the untouched cursor tells them apart.
  EXPECT_TRUE(run(coordinator->processIndexSessionBatch(stale, 5, 0, 0, "S")));
  EXPECT_EQ(stale.nextIndex, 0);
}

TEST_F(IndexQueueTest, FinalisingDropsTheTouchedDaysSummariesAndTodaysWhenNoneWasTouched) {
  const SourceIdentity a = addSource("folder", "/a");
  makeCoordinator();
  publishActive();
  const DateStringCache& days = DateStringCache::shared();
  const std::string today = days.dayKey(clock.wallNow());
  // Three days back, so the two keys cannot name the same day.
  const std::string earlier = days.dayKey(clock.wallNow() - 72h);
  db.onWriteQueue([&] {
    db->executeSQL("INSERT INTO daily_summaries (source_id, day, lang, inputs_hash, summary) VALUES (" +
                   std::to_string(a.sourceId) + ", '" + today + "', 'en', 'h', 's'), (" +
                   std::to_string(a.sourceId) + ", '" + earlier + "', 'en', 'h', 's');");
  });
  // A session without items and without days still records its completion.
  EXPECT_TRUE(run(coordinator->finalizeIndexSession("/a", sessionOf(a, 0), 0, 0, "S")));
  // The session names no days, so today's summary is the one removed. Had nothing been dropped,
  // group_concat would list both days.
  EXPECT_EQ(queryText(db.file(), "SELECT group_concat(day) FROM daily_summaries"), earlier);
  EXPECT_TRUE(lastScanCompleted(a).has_value());
  EXPECT_EQ(noticesNamed(quorvelSourceIndexingEnded),
            Strings{withNamespace(quorvelSourceIndexingEnded, "/a")});
}

TEST_F(IndexQueueTest, MailCompletionFollowsItsConfigurationTheProbeAndTheItems) {
  MailSourceConfig config;
  config.accountPath = "/mail/account";
  config.accountName = "Account";
  const auto before = std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000));
  // A known earlier sync time, against which the test can see whether the finalisation wrote a new
  // one.
  config.lastSyncAt = before;
  const SourceIdentity mail = addSource("mail", "mail:acct", true, config.toDictionary().dump());
  makeCoordinator();
  publishActive();
  auto storedSync = [&] {
    return db.onReadQueue([&] { return db->sources().getMailConfig("mail:acct"); })->lastSyncAt;
  };

  // Unreadable and empty: no completion, the last sync kept, a warning, and still true.
  testing_support::ScopedLogLevel level(LogLevel::full);
  mailReadable = false;
  ::testing::internal::CaptureStdout();
  // The answer is true although nothing is recorded: the session is over, and a missing permission
  // is not treated as a failed write.
  EXPECT_TRUE(run(coordinator->finalizeIndexSession("mail:acct", sessionOf(mail, 0), 0, 0, "S")));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Mail index session produced 0 items and no permission; not updating last sync for "
                     "mail:acct"),
            std::string::npos);
  // Finding no mail without the permission to look says nothing about the account. Recording a
  // sync here would make an unread account appear up to date.
  EXPECT_FALSE(lastScanCompleted(mail).has_value());
  EXPECT_EQ(storedSync(), before);

  // Unreadable but with items: both set to now.
  EXPECT_TRUE(run(coordinator->finalizeIndexSession("mail:acct", sessionOf(mail, 3), 0, 0, "S")));
  // Items can only come from mail that was read, so with three of them the probe's refusal no
  // longer counts.
  EXPECT_TRUE(lastScanCompleted(mail).has_value());
  // Exact equality works because the time comes from the virtual clock, which has not moved since
  // the write.
  EXPECT_EQ(storedSync(), clock.wallNow());
}

TEST_F(IndexQueueTest, AFinalisationAnnouncesAPendingActivationAndAStaleOneNothing) {
  const SourceIdentity a = addSource("folder", "/a");
  makeCoordinator();
  publishActive();
  // Pending activation: ended, then activated. (The activation path that marks it needs a watched
  // folder; the mark alone is what counts here.)
  onMain([&] {
    // The accessor is read-only, so the mark is set through a cast. It is done on the main queue,
    // where the coordinator's state is used.
    auto& pending = const_cast<std::set<std::string>&>(coordinator->pendingActivationFor());
    pending.insert("/a");
  });
  // Leaves just what the finalisation announces, so the whole list can be compared.
  notices.clear();
  EXPECT_TRUE(run(coordinator->finalizeIndexSession("/a", sessionOf(a, 1), 0, 0, "S")));
  // The order is part of the check: listeners hear that indexing has ended before they hear that
  // the source is active.
  EXPECT_EQ(notices, (Strings{withNamespace(quorvelSourceIndexingEnded, "/a"),
                              withNamespace(quorvelSourceActivated, "/a")}));
  // The mark is used up, so a later finalisation does not announce the activation a second time.
  EXPECT_FALSE(coordinator->pendingActivationFor().contains("/a"));

  // The source went away before its last write: stale, false, no notice.
  IndexSession session = sessionOf(a, 1);
  (void)registry.invalidateSource(a.sourceId, "/a", "S", {SourceRunDomain::ingestion}, "test");
  notices.clear();
  // False separates a stale session from one that ended without a completion, as Mail without
  // permission did above, where the answer is true.
  EXPECT_FALSE(run(coordinator->finalizeIndexSession("/a", std::move(session), 0, 0, "S")));
  EXPECT_TRUE(notices.empty());
}

// ---- Cancellation and invalidation ----------------------------------------------------------------------

TEST_F(IndexQueueTest, CancellingTheOnlyNamespaceOfADrainingRunStopsItAndStartsNothing) {
  const SourceIdentity a = addSource("folder", "/a");
  makeCoordinator();
  publishActive();
  prepares(a, 20);
  queue("/a");
  kick();
  // The first batch is done and the run sits in the pause before the second.
  clock.advance(50ms);
  ASSERT_TRUE(coordinator->isIndexing());
  // Copied before the cancellation, because afterwards the coordinator no longer names this task.
  const platform::TaskHandle running = *coordinator->currentIndexTask();
  ::testing::internal::CaptureStdout();
  std::optional<platform::TaskHandle> cancelled;
  onMain([&] { cancelled = coordinator->cancelIndexWork("/a", "source-remove:/a"); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(cancelled.has_value());
  // The caller gets the stopped task itself and can wait for it to end before it goes on, for
  // instance with removing the source.
  EXPECT_EQ(*cancelled, running);
  EXPECT_FALSE(coordinator->isIndexing());
  // With no work left the queue counts as idle, so the progress is 1 and not the 0 of a dismissed
  // run.
  EXPECT_DOUBLE_EQ(coordinator->indexProgress(), 1.0);
  EXPECT_NE(out.find("[SourceLifecycle] index restart removed=/a survivors=0 reason=source-remove:/a"),
            std::string::npos);
  EXPECT_FALSE(coordinator->currentIndexTask().has_value());
  drain();
  // drain() found no current task and so did not move the clock. The cancelled task has therefore
  // ended without sitting out its pause.
  EXPECT_TRUE(running.isFinished());
  EXPECT_FALSE(lastScanCompleted(a).has_value());
}

TEST_F(IndexQueueTest, CancellingOneOfThreeNamespacesRestartsTheOtherTwoAtOnce) {
  const SourceIdentity a = addSource("folder", "/a");
  const SourceIdentity b = addSource("folder", "/b");
  const SourceIdentity c = addSource("folder", "/c");
  makeCoordinator();
  publishActive();
  for (const auto* source : {&a, &b, &c}) prepares(*source, 20);
  queue("/a");
  queue("/b", IndexWorkKind::delta);
  queue("/c");
  kick();
  clock.advance(50ms);
  // Taken before the cancellation, as the number to count from.
  const std::int64_t generation = coordinator->indexTaskGeneration();
  // The checks run in the same turn of the main queue as the call, so nothing else can have
  // started the new run in between.
  onMain([&] {
    EXPECT_TRUE(coordinator->cancelIndexWork("/c", "source-remove:/c").has_value());
    // A new run of the survivors, each with its own kind, started within the call.
    ASSERT_TRUE(coordinator->currentIndexRunDescriptor().has_value());
    const auto& work = coordinator->currentIndexRunDescriptor()->workByNamespace;
    EXPECT_EQ(work.size(), 2u);
    EXPECT_EQ(work.at("/a").workKind, IndexWorkKind::full);
    EXPECT_EQ(work.at("/b").workKind, IndexWorkKind::delta);
  });
  // One step for the run that was stopped and one for the run of the two survivors.
  EXPECT_EQ(coordinator->indexTaskGeneration(), generation + 2);
  drain();
  // The new run prepares the survivors again from the start, and both reach their completion.
  EXPECT_TRUE(lastScanCompleted(a).has_value());
  EXPECT_TRUE(lastScanCompleted(b).has_value());
  EXPECT_FALSE(lastScanCompleted(c).has_value());
  // Only queued, with no run: removed, and no task handed back.
  queue("/c");
  // Queued but not kicked, so there is no task to return; the request itself must still disappear.
  onMain([&] { EXPECT_FALSE(coordinator->cancelIndexWork("/c", "source-remove:/c").has_value()); });
  EXPECT_FALSE(coordinator->pendingFullFor().contains("/c"));
}

TEST_F(IndexQueueTest, InvalidatingTheIdleQueueMovesTheEpochAndSaysSoOnlyAtFullLevel) {
  makeCoordinator();
  queue("/a");
  // The same call is made at both levels, so the epoch moves twice while the line is printed once.
  for (const LogLevel level : {LogLevel::focused, LogLevel::full}) {
    testing_support::ScopedLogLevel scoped(level);
    ::testing::internal::CaptureStdout();
    onMain([&] { coordinator->invalidateIndexQueue("set-switch-start"); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Built after the call, so it contains the epoch already raised.
    const std::string line = "SourcesCoordinator: index queue epoch -> " +
                             std::to_string(coordinator->indexQueueEpoch()) + " (set-switch-start)";
    // Compares two truth values: the line has to be there at the full level and has to be absent
    // at the focused one.
    EXPECT_EQ(out.find(line) != std::string::npos, level == LogLevel::full) << out;
  }
  // The quiet invalidation counts as well; the log level decides what is printed, not what is
  // done.
  EXPECT_EQ(coordinator->indexQueueEpoch(), 2);
  EXPECT_DOUBLE_EQ(coordinator->indexProgress(), 1.0);
  EXPECT_TRUE(coordinator->pendingFullFor().empty());
}

// ---- Resume sessions -------------------------------------------------------------------------------------

class ResumeSessionsTest : public IndexQueueTest {
 protected:
  // Items of the source in the given states, newest last.
  void addItems(const SourceIdentity& source, const std::vector<int>& states, bool withFilepath = true) {
    db.onWriteQueue([&] {
      for (const int state : states) {
        // The counter runs on over calls and sources. It gives unique item ids and rising
        // modification times, so an item added later is also the newer one.
        ++items;
        const std::string id = std::to_string(items);
        // NULL leaves the item without a path, which is the case where the display name has to
        // stand in.
        const std::string metadata = withFilepath ? "'{\"filepath\":\"/path/" + id + "\"}'" : "NULL";
        db->executeSQL(
            "INSERT INTO items (source_id, item_id, display_name, content, modified_at, metadata_json, "
            "processing_state) VALUES (" +
            std::to_string(source.sourceId) + ", 'i" + id + "', 'Name " + id + "', 'text', " + id + ", " +
            metadata + ", " + std::to_string(state) + ");");
      }
    });
  }
  int items = 0;
};

TEST_F(ResumeSessionsTest, PendingItemsOfTheActiveSourcesAreWorkedThroughAgain) {
  const SourceIdentity a = addSource("folder", "/a");
  const SourceIdentity b = addSource("folder", "/b");
  // Seven of these nine items are in state 0 or 1, the states a resume takes up, which makes two
  // batches of five and two. The items in 2 and 4 are left alone.
  addItems(a, {0, 1, 0, 0, 1, 0, 0, 2, 4});
  // None of these states is waiting, so /b gets no session.
  addItems(b, {2, 3, 8});
  makeCoordinator();
  publishActive();
  run(coordinator->resumePendingEmbeddingsIfIdle());
  drain();
  // The whole sequence is compared. The source's began notice comes before the run's, two progress
  // notices match the two batches, and /b is not mentioned.
  EXPECT_EQ(notices,
            (Strings{withNamespace(quorvelSourceIndexingBegan, "/a"), withSet(quorvelIndexingBegan),
                     std::string(quorvelIndexingProgress) + " " + batchProgress("/a"),
                     std::string(quorvelIndexingProgress) + " " + batchProgress("/a"),
                     withNamespace(quorvelSourceIndexingEnded, "/a"), withSet(quorvelIndexingEnded)}));
  EXPECT_TRUE(lastScanCompleted(a).has_value());
  // Being active is not enough for a completion: without a session /b is not finalised.
  EXPECT_FALSE(lastScanCompleted(b).has_value());
}

TEST_F(ResumeSessionsTest, AResumeSessionHoldsOnlyWaitingItemsWithTheirPaths) {
  const SourceIdentity a = addSource("folder", "/a");
  const SourceIdentity summarising = addSource("folder", "/summarising");
  // These become items 1 and 2 without a path; the next call adds item 3, the newest, with one.
  addItems(a, {0, 1}, /*withFilepath=*/false);
  addItems(a, {0}, /*withFilepath=*/true);
  addItems(summarising, {3, 4});
  makeCoordinator();
  publishActive();
  const std::optional<IndexSession> session = run(coordinator->prepareResumeSession("/a"));
  ASSERT_TRUE(session.has_value());
  Strings paths;
  for (const IndexSessionItem& item : session->items) paths.push_back(item.file.path);
  // Newest first; without "filepath" the display name stands in.
  EXPECT_EQ(paths, (Strings{"/path/3", "Name 2", "Name 1"}));
  EXPECT_EQ(session->nextIndex, 0);
  // A resume continues stored items and reports no days as touched.
  EXPECT_TRUE(session->affectedDays.empty());
  // An active source whose items are all past the waiting states yields no session, not an empty
  // one.
  EXPECT_FALSE(run(coordinator->prepareResumeSession("/summarising")).has_value());
  // An unknown namespace gives the same answer and is no error.
  EXPECT_FALSE(run(coordinator->prepareResumeSession("/missing")).has_value());
}

TEST_F(ResumeSessionsTest, NothingResumesWhileAnotherRunIndexesOrTitlesAreRegenerated) {
  const SourceIdentity a = addSource("folder", "/a");
  addItems(a, {0});
  makeCoordinator();
  publishActive();
  onMain([&] {
    TitleRegenerationState regenerating;
    regenerating.isRegenerating = true;
    coordinator->setTitleRegeneration(regenerating);
  });
  run(coordinator->resumePendingEmbeddingsIfIdle());
  EXPECT_FALSE(coordinator->currentIndexTask().has_value());
  // The first obstacle is removed before the second is set, so the next refusal can come only from
  // the indexing flag.
  onMain([&] { coordinator->setTitleRegeneration({}); });
  onMain([&] { coordinator->setIsIndexing(true); });
  run(coordinator->resumePendingEmbeddingsIfIdle());
  EXPECT_FALSE(coordinator->currentIndexTask().has_value());
  // Neither refused attempt announced a run that then did not take place.
  EXPECT_TRUE(notices.empty());
}

TEST_F(ResumeSessionsTest, AStaleFinalisationDismissesTheResumeRun) {
  const SourceIdentity a = addSource("folder", "/a");
  addItems(a, {0, 0, 0, 0, 0, 0, 0});  // two batches, with a pause between them
  makeCoordinator();
  publishActive();
  // The run begins while the row is still active and becomes stale under way.
  run(coordinator->resumePendingEmbeddingsIfIdle());
  // The source row switched off under the run: its finalisation write is refused.
  db.onWriteQueue([&] { db->executeSQL("UPDATE sources SET is_active = 0 WHERE namespace = '/a'"); });
  ::testing::internal::CaptureStdout();
  drain();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The coordinator's list and the token were left alone, so both batches go through and the
  // refusal comes with the last write.
  EXPECT_NE(out.find("Resume index run dismissed without success because session finalization failed"),
            std::string::npos);
  EXPECT_TRUE(noticesNamed(quorvelIndexingEnded).empty());
  EXPECT_DOUBLE_EQ(coordinator->indexProgress(), 0.0);
}

TEST_F(ResumeSessionsTest,
       TheStartUpResumesPendingItemsAboutASecondAfterTheCoordinatorIsMadeAndTheFirstSnapshot) {
  const SourceIdentity a = addSource("folder", "/a");
  addItems(a, {0});
  // Made here and not through makeCoordinator(), because this test needs the automatic mode, in
  // which the start-up acts by itself.
  onMain([&] {
    SourcesCoordinator::Options o = options();
    // The start-up's Browser Clips source gets a clip folder of the test's own.
    o.clipsDirectoryURL = [this] { return db.dir().path() / "WebClips"; };
    coordinator = SourcesCoordinator::create(Mode::automatic, db.db(), registry, std::move(o));
    // Set in the same turn of the main queue as the creation, so the start-up cannot get ahead of
    // the list.
    coordinator->setActiveSourceNamespaces(activeNamespaces);
  });
  // One millisecond short of 1.2 seconds. The step after it reaches the delay exactly.
  clock.advance(1199ms);
  EXPECT_TRUE(noticesNamed(quorvelSourceIndexingBegan).empty());
  clock.advance(1ms);
  // The resume reads every item: it leaves the readers to the timeline's first snapshot.
  clock.advance(5s);
  // The delay is long over and still nothing has begun, so time alone does not start the resume.
  // The snapshot notice is the second condition.
  EXPECT_TRUE(noticesNamed(quorvelSourceIndexingBegan).empty());
  post(SourcesCoordinatorVocabulary::kTimelineFirstSnapshotRendered);
  clock.advance(200ms);
  // The resume reads the store on its own threads before it announces the run.
  runUntilFinished([&] { return !noticesNamed(quorvelSourceIndexingBegan).empty(); }, "the resumed run");
  EXPECT_EQ(noticesNamed(quorvelSourceIndexingBegan),
            Strings{withNamespace(quorvelSourceIndexingBegan, "/a")});
}

// ---- The full index entry ------------------------------------------------------------------------------

TEST_F(IndexQueueTest, AFullIndexIsQueuedOnlyForActiveOrdinarySourcesOfTheCurrentSet) {
  addSource("folder", "/a");
  addSource("feedbin", "feedbin:me");
  addSource("folder", "/off", /*active=*/false);
  makeCoordinator();
  // This name has no row at all and is put in the active list, so it can be turned away only
  // because of what it is and not for being inactive.
  activeNamespaces.insert("public-demo-obsidian:x");
  publishActive();
  ::testing::internal::CaptureStdout();
  for (const std::string ns : {"/off", "public-demo-obsidian:x", "feedbin:me"}) {
    // The coordinator and the namespace are passed as parameters, not captured. A coroutine's
    // parameters are kept in its frame, while the captures of this temporary lambda would be gone
    // after the first suspension.
    run([](SourcesCoordinator& c, std::string n) -> asio::awaitable<bool> {
      co_await c.queueFullReindex(std::move(n));
      co_return true;
    }(*coordinator, ns));
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  // The three sources leave neither the queue's line nor a kick, so they were turned away before
  // anything was queued.
  EXPECT_EQ(out.find("queueFullReindex for"), std::string::npos) << out;
  EXPECT_EQ(out.find("kickIndexQueue"), std::string::npos) << out;

  ::testing::internal::CaptureStdout();
  run([](SourcesCoordinator& c) -> asio::awaitable<bool> {
    co_await c.queueFullReindex("/a");
    co_return true;
  }(*coordinator));
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("queueFullReindex for /a"), std::string::npos);
  // The test does not kick: queueFullReindex() does so itself, and the run reaches the
  // preparation.
  EXPECT_EQ(preparations, Strings{"/a"});
}

// The real preparation of a folder of 300 notes, whose library disk fills after 120 of them were
// stored: the run neither ends nor is dismissed; it waits, and once the disk takes writes again it
// prepares the source again, which stores the rest, and ends as a run that succeeded.
TEST_F(IndexQueueTest, AFullDiskHoldsTheRunWhichStoresEveryFileOnceWritesSucceedAgain) {
  constexpr int kNotes = 300;
  const std::filesystem::path folder = db.dir().path() / "Notes";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < kNotes; ++i) {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before anything reads the folder.
    std::ofstream(folder / ("note-" + std::to_string(i) + ".md")) << "Note " << i << " about the trip.";
  }
  const SourceIdentity source = addSource("folder", folder.string());
  const auto stored = [&] {
    return std::stoll(queryText(
        db.file(), "SELECT COUNT(*) FROM items WHERE source_id = " + std::to_string(source.sourceId)));
  };
  int inserts = 0;
  testing_support::WriteStatementTrace trace(db);
  trace.onStatement = [&](std::string_view sql) {
    // The counter rises only for inserts into `items`, because the prefix is tested first.
    // Comparing for equality lets the fault be set once: the second preparation counts on past 120
    // and does not fill the disk again.
    if (sql.starts_with("INSERT INTO items ") && ++inserts == 120) {
      db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
    }
  };
  // Runs the real preparation, but through a script, so that it is still noted in `preparations`.
  scripts[folder.string()] = [](SourcesCoordinator& c, std::string ns) -> asio::awaitable<Result> {
    auto preparing = c.prepareIndexSession(std::move(ns));
    co_return co_await std::move(preparing);
  };
  makeCoordinator();
  publishActive();
  ::testing::internal::CaptureStdout();
  queue(folder.string());
  kick();
  // Ten virtual seconds are far more than the batch pauses need, so a run that gave up on the
  // fault would have ended by now.
  clock.advance(10s);
  EXPECT_EQ(db->storageHealth().fault(), StorageFault::diskFull);
  // A single entry: while the disk is full the run waits and does not prepare the source over and
  // over.
  EXPECT_EQ(preparations, Strings{folder.string()});
  // Checks only that some notes are missing, since how many survive depends on how the writes are
  // grouped.
  EXPECT_LT(stored(), kNotes);
  EXPECT_TRUE(coordinator->currentIndexTask().has_value()) << "the run waits for the disk";

  db->stopFailingWritesForTesting();
  drain();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("dismissed without success"), std::string::npos) << out;
  // The second entry is the new preparation after the disk took writes again, made by the waiting
  // run without a kick from the test.
  EXPECT_EQ(preparations, (Strings{folder.string(), folder.string()}));
  // Exactly 300: the notes stored before the fault are not stored twice, and the ones after it are
  // not lost.
  EXPECT_EQ(stored(), kNotes);
  EXPECT_EQ(noticesNamed(quorvelIndexingEnded), Strings{withSet(quorvelIndexingEnded)});
  EXPECT_EQ(coordinator->indexProgress(), 1.0);
  // SQLite answers with the single word "ok" when its check of the file finds no damage.
  EXPECT_EQ(queryText(db.file(), "PRAGMA integrity_check"), "ok");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
