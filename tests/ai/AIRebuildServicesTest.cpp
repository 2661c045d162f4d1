// The language reprocess and the re-embed over a real database file holding items of two Sets
// with chunks, summaries and tags; settings on a temporary file, an in-memory keychain, the real
// rebuild guard and health monitors, and recording fakes for the helper kill, the pipeline kick,
// the items-mutated writer and the alert presenter. Everything runs on one manual executor.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/AILanguageReprocessService.h"
#include "ai/AIRebuildTestSupport.h"
#include "ai/EmbeddingsReembedService.h"
#include "ai/MixedModeLocalRebuildGuard.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/LanguageSettings.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "platform/Keychain.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::AIRebuildWorld;
using testing_support::TestDatabase;
using Outcome = ReembedResetOutcome;

// Set A: item 10 with a chunk, item 11 without, demo item 12. Set B: item 20 with a chunk.
constexpr std::string_view kLibrary =
    "INSERT INTO sets (id, name) VALUES ('A', 'Main'), ('B', 'Work');"
    "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
    "(1, 'folder', 'folder:a', 'A', 'a', 1, 0), (2, 'folder', 'folder:b', 'B', 'b', 1, 0);"
    "INSERT INTO items (id, source_id, item_id, display_name, title, content, metadata_json, "
    "processing_state, "
    "processing_state_updated_at, title_model, title_model_ts) VALUES "
    "(10, 1, 'a-10', 'n', 't', 'body', '{}', 8, 100, 'Model Title', 50),"
    "(11, 1, 'a-11', 'n', 't', 'body', '{}', 8, 100, 'Model Title', 50),"
    "(12, 1, 'a-12', 'n', 't', 'demo', '{\"bundled_demo_item\":1}', 8, 100, 'Model Title', 50),"
    "(20, 2, 'b-20', 'n', 't', 'body', '{}', 8, 100, 'Model Title', 50);"
    "INSERT INTO chunks (item_id, chunk_index, content) VALUES (10, 0, 'c'), (20, 0, 'c');"
    "INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES "
    "(10, 'en', 'h', 'english'), (10, 'de', 'h', 'deutsch'), (20, 'de', 'h', 'deutsch');";

// Wires both rebuild services to one world and records what they do to it. The order of cancel,
// kill and kick lands in events, the re-embed's change notices in mutations, and the effect on the
// data is read back with query(). Settings, clock, queues, alerts and notification center are
// inherited from AIRebuildWorld, a base class, and so exist before the members here are built.
class RebuildServicesTest : public ::testing::Test, protected AIRebuildWorld {
 protected:
  // databaseOptions() is called while the members are still being built. It may use inherited
  // parts, but not the members declared after db.
  RebuildServicesTest() : db(databaseOptions()) {
    db.onWriteQueue([&] { db->executeSQLThrowing(std::string(kLibrary), "test.setup"); });
    defaults.setString("dataSets.currentSetId", "A");
    // Online is the starting mode of Set A; tests for mixed mode switch it with setMixed().
    setOnline("A");

    OpenRouterHealthMonitor::Options healthOptions;
    healthOptions.mainQueue = &main;
    healthOptions.notificationCenter = &center;
    healthOptions.clock = &clock;
    healthOptions.queueExecutor = manual.executor();
    openRouterHealth = std::make_unique<OpenRouterHealthMonitor>(healthOptions);

    MixedModeLocalRebuildGuard::Options guardOptions;
    guardOptions.defaults = &defaults;
    guardOptions.healthMonitor = monitor.get();
    guardOptions.notificationCenter = &center;
    guardOptions.alertPresenter = &alerts;
    // Read at the time of the call, so a test can shrink memoryBytes after the guard has been
    // built and the next check sees the new size.
    guardOptions.physicalMemoryBytes = [this] { return memoryBytes; };
    guard = std::make_unique<MixedModeLocalRebuildGuard>(std::move(guardOptions));
    // The text records where the notice arrived, so the event comparisons in the tests also check
    // that the cancel was posted on the main queue.
    cancelObservation =
        center.addObserver(std::string(quorvelCancelAllWork), [this](const platform::Notification&) {
          events.push_back(main.isCurrent() ? "cancel on main" : "cancel elsewhere");
        });
  }
  // Drops both services before the clock moves. One second is the wait in holdKill(), so a kill
  // still held when a test ends wakes here, while the fixture's members still exist.
  ~RebuildServicesTest() override {
    reprocess.reset();
    reembed.reset();
    clock.advance(std::chrono::seconds(1));
  }

  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    options.clock = &clock;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    return options;
  }

  void setOnline(const std::string& setId) {
    defaults.setString(AIOperationalModeSettings::userDefaultsKey(setId), "online");
  }
  void setMixed(const std::string& setId) {
    defaults.setString(AIOperationalModeSettings::userDefaultsKey(setId), "mixed");
  }
  // Feeds the keychain that the reprocess service reads. The re-embed service gets its key from
  // the member key instead, so a test has to set the one that belongs to the service it runs.
  void storeKey(const std::string& key) {
    keychain.storePassword(key, OpenRouterAPIKeyStore::kKeychainAccount);
  }
  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  // Gives one text such as "10=8 11=8 12=8 20=8", the state right after setup. The inner query
  // sorts by id to give the text a fixed order.
  std::string states() {
    return query(
        "SELECT group_concat(id || '=' || processing_state, ' ') FROM (SELECT * FROM items ORDER BY id)");
  }

  // What both services take from the world.
  template <class Options>
  void withWorld(Options& options) {
    options.database = &db.db();
    options.defaults = &defaults;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.guard = guard.get();
    options.alertPresenter = &alerts;
    options.openRouterHealth = openRouterHealth.get();
    options.logger = &logger;
    options.queueExecutor = manual.executor();
  }

  // Built on first use and then reused, so repeated calls in a test meet the same object. That is
  // what lets a second call find the first one still running.
  AILanguageReprocessService& reprocessService() {
    if (!reprocess) {
      AILanguageReprocessService::Options options;
      withWorld(options);
      options.keychain = &keychain;
      // The event is recorded before the wait, so a held kill is already visible in events. The
      // coroutine reaches the fixture through the lambda's captured pointer, so the lambda, kept
      // in the service's options, has to outlive a suspended kill.
      options.killHelper = [this]() -> asio::awaitable<void> {
        events.push_back("kill reprocess");
        co_await holdKill();
      };
      options.kick = [this]() -> asio::awaitable<void> {
        events.push_back("kick");
        co_return;
      };
      reprocess = std::make_unique<AILanguageReprocessService>(std::move(options));
    }
    return *reprocess;
  }

  EmbeddingsReembedService& reembedService() {
    if (!reembed) {
      EmbeddingsReembedService::Options options;
      withWorld(options);
      options.killHelperForReembed = [this]() -> asio::awaitable<void> {
        events.push_back("kill reembed");
        co_await holdKill();
      };
      options.kickOrchestrator = [this]() -> asio::awaitable<void> {
        events.push_back("kick");
        co_return;
      };
      // Counts the requests as well as answering them, which lets a test prove that mixed mode
      // never asks for a key.
      options.openRouterAPIKeyProvider = [this]() -> std::optional<std::string> {
        ++keyRequests;
        return key;
      };
      // The change notice has to be delivered on the main queue; this check runs for each notice
      // in every test that causes one.
      options.postItemsMutated = [this](const ReembedResetMutation& mutation) {
        EXPECT_TRUE(main.isCurrent());
        mutations.push_back(mutation);
      };
      reembed = std::make_unique<EmbeddingsReembedService>(std::move(options));
    }
    return *reembed;
  }

  // While holdKills is set, a kill waits for the clock to pass one second: long enough for a
  // second call to arrive.
  asio::awaitable<void> holdKill() {
    // The flag is read when the kill starts. Clearing it later does not release a kill that is
    // already waiting; only the clock does.
    if (holdKills) co_await clock.sleep(manual.executor(), std::chrono::seconds(1));
  }

  TestDatabase db;
  std::unique_ptr<OpenRouterHealthMonitor> openRouterHealth;
  std::unique_ptr<MixedModeLocalRebuildGuard> guard;
  platform::InMemoryKeychain keychainBackend;
  // Takes the backend declared just above, which therefore has to be built first.
  KeychainHelper keychain{std::string(OpenRouterAPIKeyStore::kKeychainService), keychainBackend};
  std::unique_ptr<AILanguageReprocessService> reprocess;
  std::unique_ptr<EmbeddingsReembedService> reembed;
  std::vector<std::string> events;
  std::vector<ReembedResetMutation> mutations;
  // Answer of the re-embed's key provider. Tests use both an empty text and no value at all.
  std::optional<std::string> key = "sk-test";
  int keyRequests = 0;
  bool holdKills = false;
  // Declared last and so destroyed first, before events, which the observer behind it writes to.
  platform::NotificationCenter::Observation cancelObservation;
};

// ---- Language reprocess ------------------------------------------------------------------------

TEST_F(RebuildServicesTest, ReprocessCancelsKillsResetsTheSetInItsLanguageAndKicksOnce) {
  storeKey("sk-test");
  LanguageSettings::set(AILanguage::de, "A", defaults);
  holdKills = true;
  bool first = false;
  bool second = false;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    co_await reprocessService().reprocessAllItems();
    first = true;
  });
  // Takes the first run as far as its held kill: the cancel and the kill are recorded, but nothing
  // has been reset.
  manual.runUntilIdle();
  // A second language change while the first run waits for the helper: no second run.
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    co_await reprocessService().reprocessAllItems();
    second = true;
  });
  manual.runUntilIdle();
  // The second call returns at once instead of queueing behind the first, which is still held.
  EXPECT_TRUE(second);
  EXPECT_FALSE(first);
  // Moving the clock wakes the kill and carries the first run to its end, with no further
  // runUntilIdle() needed.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(first);

  EXPECT_EQ(events, (std::vector<std::string>{"cancel on main", "kill reprocess", "kick"}));
  // Set A's German summaries go; its items restart at embeddingsComplete with a chunk, else pending.
  EXPECT_EQ(query("SELECT group_concat(item_id || lang, ' ') FROM item_summaries"), "10en 20de");
  // Item 10 has a chunk and goes to 2, item 11 has none and goes to 0. The demo item 12 is reset
  // here too, unlike in the re-embed. Item 20 belongs to Set B and stays at 8.
  EXPECT_EQ(states(), "10=2 11=0 12=0 20=8");
  EXPECT_EQ(query("SELECT group_concat(id) FROM items WHERE title_model IS NOT NULL"), "20");
  // The text itself has not changed, so both chunks are kept; the summaries and model titles are
  // what the new language makes stale.
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks"), "2");
  EXPECT_TRUE(alerts.shown.empty());

  // Done: the next language change runs again.
  holdKills = false;
  run(reprocessService().reprocessAllItems());
  // Three events from the first run and three from this one, which shows that the finished run
  // released its running mark.
  EXPECT_EQ(events.size(), 6u);
}

TEST_F(RebuildServicesTest, ReprocessOnlineWithoutAKeyReportsAlertsAndChangesNothing) {
  const std::string before = states();
  // Picks the first button, "Open Settings", which has to post the notice that shows the AI tab.
  // The second half of the test picks "OK", and the notice count stays at 1.
  alerts.choice = 0;
  run(reprocessService().reprocessAllItems());
  const OpenRouterHealthMonitor::Snapshot health = run(openRouterHealth->snapshot());
  ASSERT_TRUE(health.issue.has_value());
  EXPECT_EQ(health.issue->message, "OpenRouter API key required");
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "OpenRouter API key required");
  EXPECT_EQ(alerts.shown[0].message,
            "Online mode needs an OpenRouter API key to regenerate micro summaries, titles, and tags. Add "
            "your key in "
            "Settings \xE2\x86\x92 AI, then retry.");
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Open Settings", "OK"}));
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
  EXPECT_EQ(noticeCount(quorvelShowAITab), 1);
  // The key is checked before any work is cancelled or the helper killed, so a refused run
  // disturbs nothing.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(states(), before);

  // A key of blanks is no key either.
  storeKey("  \n");
  alerts.choice = 1;
  run(reprocessService().reprocessAllItems());
  EXPECT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(noticeCount(quorvelShowAITab), 1);
  EXPECT_TRUE(events.empty());
}

TEST_F(RebuildServicesTest, ReprocessInMixedModeNeedsTheLocalChatModelAndPassesTheGuardFirst) {
  setMixed("A");
  run(reprocessService().reprocessAllItems());
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Local models required");
  EXPECT_EQ(
      alerts.shown[0].message,
      "Mixed mode needs local AI models to regenerate micro summaries, titles, and tags. Install models in "
      "Settings \xE2\x86\x92 AI (Local Models), then retry.");
  EXPECT_TRUE(events.empty());

  // On a machine too small for local AI the guard's own alert is all the user sees.
  memoryBytes = 8'000'000'000ULL;
  run(reprocessService().reprocessAllItems());
  // One more alert, not two: the guard stops the run before the check for local models could show
  // its own alert again.
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, "Mixed mode is unavailable on this computer");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries"), "3");
}

TEST_F(RebuildServicesTest, ReprocessWithoutACurrentSetLogsAndResetsNothing) {
  // With a key in place, a missing key can't be the reason the run stops, so the log line below is
  // really about the blank Set id.
  storeKey("sk-test");
  defaults.setString("dataSets.currentSetId", "  ");
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { run(reprocessService().reprocessAllItems()); });
  bool logged = false;
  for (const std::string& line : lines)
    logged |= line.find("Language reprocess aborted: missing current Set id") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries"), "3");
}

TEST_F(RebuildServicesTest, AFailedReprocessResetIsLoggedAndNotKicked) {
  storeKey("sk-test");
  db.onWriteQueue([&] {
    // SQLite ties a temporary trigger to the connection that created it, so it is set up through
    // the database object the service writes with. It makes the step that changes the processing
    // state fail.
    db->executeSQLThrowing(
        "CREATE TEMP TRIGGER fail_step BEFORE UPDATE OF processing_state ON items BEGIN SELECT RAISE(ABORT, "
        "'refused'); END",
        "test.setup");
  });
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { run(reprocessService().reprocessAllItems()); });
  bool logged = false;
  for (const std::string& line : lines)
    logged |= line.find("Language reprocess aborted: reset transaction failed") != std::string::npos;
  EXPECT_TRUE(logged);
  // The reset comes after cancel and kill, so those two have already happened when it fails. The
  // kick has not.
  EXPECT_EQ(events, (std::vector<std::string>{"cancel on main", "kill reprocess"}));
  // The German summary of item 10 is still there, so its removal does not outlast a failed state
  // change.
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries"), "3");
}

// ---- Re-embed ----------------------------------------------------------------------------------

TEST_F(RebuildServicesTest, ReembedOfTheCurrentSetResetsItsItemsPostsOneEventAndKicks) {
  // Items 10 and 11 are counted; the demo item 12 is left out and keeps state 8. Item 10 goes back
  // to 0 rather than 2, because its chunk is deleted as well.
  EXPECT_EQ(run(reembedService().reembedCurrentSet(false)), Outcome::completed(2));
  EXPECT_EQ(events, (std::vector<std::string>{"cancel on main", "kill reembed", "kick"}));
  EXPECT_EQ(states(), "10=0 11=0 12=8 20=8");
  EXPECT_EQ(query("SELECT group_concat(item_id) FROM chunks"), "20");
  // The AI outputs stay unless asked for.
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries"), "3");
  ASSERT_EQ(mutations.size(), 1u);
  EXPECT_EQ(mutations[0], (ReembedResetMutation{"reembed:A", "A", 2}));
  EXPECT_EQ(keyRequests, 1);
  EXPECT_FALSE(run(reembedService().isRunning()));

  // Items 10 and 11 are already at 0 from the run above and are still counted. With true, the
  // summaries of Set A go in all languages, so both the English and the German one of item 10
  // disappear.
  EXPECT_EQ(run(reembedService().reembedCurrentSet(true)), Outcome::completed(2));
  EXPECT_EQ(query("SELECT group_concat(item_id || lang, ' ') FROM item_summaries"), "20de");
}

TEST_F(RebuildServicesTest, ReembedWithoutACurrentSetResetsEveryNonDemoItem) {
  defaults.remove("dataSets.currentSetId");
  // With no current Set the reset spans both Sets: items 10, 11 and 20 make three. The notice then
  // carries an empty Set id and the key "reembed:all".
  EXPECT_EQ(run(reembedService().reembedCurrentSet(false)), Outcome::completed(3));
  EXPECT_EQ(states(), "10=0 11=0 12=8 20=0");
  ASSERT_EQ(mutations.size(), 1u);
  EXPECT_EQ(mutations[0], (ReembedResetMutation{"reembed:all", "", 3}));
}

TEST_F(RebuildServicesTest, AReembedThatChangesNothingPostsNoEventButStillKicks) {
  defaults.setString("dataSets.currentSetId", "Empty");
  setOnline("Empty");
  // A Set without items is a completed run with count 0, not a refusal, so the kick still follows.
  EXPECT_EQ(run(reembedService().reembedCurrentSet(false)), Outcome::completed(0));
  EXPECT_TRUE(mutations.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"cancel on main", "kill reembed", "kick"}));
}

TEST_F(RebuildServicesTest, ASecondReembedWhileOneRunsIsRefusedAndChangesNothing) {
  holdKills = true;
  std::optional<Outcome> first;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    first = co_await reembedService().reembedCurrentSet(false);
  });
  manual.runUntilIdle();
  EXPECT_TRUE(run(reembedService().isRunning()));
  // The second call is turned away before it cancels or kills anything, as the unchanged list of
  // events below shows.
  EXPECT_EQ(run(reembedService().reembedCurrentSet(false)), Outcome::refused("re-embed already running"));
  // The refusal leaves the running call's flag alone.
  EXPECT_TRUE(run(reembedService().isRunning()));
  EXPECT_EQ(events, (std::vector<std::string>{"cancel on main", "kill reembed"}));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(first, Outcome::completed(2));
  EXPECT_EQ(mutations.size(), 1u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "kick"), 1);
  EXPECT_FALSE(run(reembedService().isRunning()));
}

// One service object goes through all the cases, so each refusal has to give up the running mark,
// or the next call would be refused as already running.
TEST_F(RebuildServicesTest, ReembedRefusalsLeaveNothingResetAndTheServiceIdle) {
  // Online without a key.
  key = "";
  alerts.choice = 0;
  EXPECT_EQ(run(reembedService().reembedCurrentSet(false)), Outcome::refused("missing OpenRouter API key"));
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "OpenRouter API key required");
  EXPECT_EQ(alerts.shown[0].message,
            "Online mode needs an OpenRouter API key to rebuild embeddings. Add your key in Settings "
            "\xE2\x86\x92 AI, "
            "then retry.");
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Open Settings", "OK"}));
  EXPECT_EQ(noticeCount(quorvelShowAITab), 1);
  EXPECT_TRUE(run(openRouterHealth->snapshot()).issue.has_value());
  EXPECT_FALSE(run(reembedService().isRunning()));

  // Mixed mode: the key is never asked for; on a small machine the guard refuses.
  setMixed("A");
  // Starts the count afresh, since the online attempt above has asked for the key.
  keyRequests = 0;
  memoryBytes = 8'000'000'000ULL;
  EXPECT_EQ(run(reembedService().reembedCurrentSet(false)),
            Outcome::refused("local AI hardware unavailable"));
  EXPECT_EQ(keyRequests, 0);
  EXPECT_FALSE(run(reembedService().isRunning()));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(states(), "10=8 11=8 12=8 20=8");

  // Mixed mode on a machine that passes: no key needed.
  memoryBytes = kSixteenGiB;
  // No key at all, yet the run completes, because in mixed mode the provider is not consulted.
  key.reset();
  EXPECT_EQ(run(reembedService().reembedCurrentSet(false)), Outcome::completed(2));
  EXPECT_EQ(keyRequests, 0);
}

TEST_F(RebuildServicesTest, AFailingReembedResetIsRefusedLoggedAndNotKicked) {
  db.onWriteQueue([&] {
    // Fires when the reset deletes the chunk of item 10, the one chunk in Set A.
    db->executeSQLThrowing(
        "CREATE TEMP TRIGGER fail_step BEFORE DELETE ON chunks BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "test.setup");
  });
  std::optional<Outcome> outcome;
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { outcome = run(reembedService().reembedCurrentSet(false)); });
  EXPECT_EQ(outcome, Outcome::refused("reset mutation failed"));
  bool logged = false;
  for (const std::string& line : lines) {
    // Both texts must be on the same printed line: the reason for the abort and the word
    // "database".
    logged |= line.find("Re-embed reset aborted: clearing transaction failed") != std::string::npos &&
              line.find("database") != std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(lines);
  EXPECT_EQ(events, (std::vector<std::string>{"cancel on main", "kill reembed"}));
  EXPECT_TRUE(mutations.empty());
  // The states are as they were before the run, although the failure came in the middle of the
  // reset. The service is idle again too, so a later call is not blocked.
  EXPECT_EQ(states(), "10=8 11=8 12=8 20=8");
  EXPECT_FALSE(run(reembedService().isRunning()));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
